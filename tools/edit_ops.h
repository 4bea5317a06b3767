// The edits of the velreg tool on an open registry, shared by the single
// commands (set, rm, mkkey, mv, copy) and by apply, which runs many of them
// against one loaded image before one flush. Each throws Failure or
// velreg::Error and changes nothing it has not finished when it fails.
#pragma once

#include <optional>
#include <string>

#include "tools/cli_common.h"

namespace velreg::tool {

// A value of type `t` from the command line's text, or (`whole_content`)
// from a file's content: byte blocks take the bytes as they are, texts the
// text as it is (UTF-8), other types the text with surrounding blanks and
// line ends removed. Bad input is a usage error.
Value MakeValue(const velreg::TypeInfo& t, const std::string& text, bool whole_content);

// Writes a value. An existing value of another type keeps its stored type
// where the module converts, and is refused otherwise, unless `retype`:
// then it is replaced by the new type in its place. Returns a note for the
// user when the stored type was kept.
std::optional<std::string> SetValue(Registry& reg, const std::string& key, const std::string& name,
                                    const velreg::TypeInfo& t, const Value& v, bool create, bool retype);
// Deletes a value, or the key with its subtree when `name` is not given.
// The root key without a value name (KEY "", "\\" or "/") is the whole tree:
// refused as a usage error unless `all`.
void Remove(Registry& reg, const std::string& key, const std::optional<std::string>& name, bool all);
// The check Remove makes first, for callers that want it before opening.
void CheckNotWholeTree(const std::string& key, const std::optional<std::string>& name, bool all);
// Makes a key and any missing keys above it; an existing key is kept.
void MakeKey(Registry& reg, const std::string& key);
// Renames or moves a key with its subtree; the target must not exist and
// must not lie inside the key.
void MoveKey(Registry& reg, const std::string& from, const std::string& to);
// Renames a value, keeping its type, data and place among the key's
// values; the new name must not be taken.
void RenameValue(Registry& reg, const std::string& key, const std::string& name, const std::string& new_name);
// Copies a key's values and subkeys into another key of the same image
// (made when missing).
void CopyKey(Registry& reg, const std::string& from, const std::string& to);

}  // namespace velreg::tool
