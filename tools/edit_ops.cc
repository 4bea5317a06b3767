/*
 * Turns command-line or file text into typed values and makes single edits in a registry the
 * caller has already opened. Failures leave through Usage, NotFound and Failed, or as the module's
 * own errors, and SetValue alone hands back a note for the user. Moving and renaming look for a
 * clash first and change the registry afterwards. Nothing here flushes, so several edits can share
 * one loaded image.
 */
#include "tools/edit_ops.h"

#include <algorithm>
#include <stdexcept>

namespace velreg::tool {

namespace {

// Gives "a/b" and "a\b" the same text, so that MoveKey can compare two paths as plain strings.
std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return KeyPath(path);
}

}  // namespace

Value MakeValue(const velreg::TypeInfo& t, const std::string& text, bool whole_content) {
  try {
    if (whole_content) {
      using velreg::ValueKind;
      if (t.kind == ValueKind::kBytes) return Value::Bytes(std::vector<uint8_t>(text.begin(), text.end()), t.code);
      if (t.kind == ValueKind::kText || t.kind == ValueKind::kWideText) return velreg::ParseValue(t, text);
      // For " 42\n" first is 1 and last is 2, so "42" is parsed; text of blanks alone is parsed as
      // empty.
      const size_t first = text.find_first_not_of(" \t\r\n");
      const size_t last = text.find_last_not_of(" \t\r\n");
      return velreg::ParseValue(t, first == std::string::npos ? "" : text.substr(first, last - first + 1));
    }
    return velreg::ParseValue(t, text);
  } catch (const std::invalid_argument& e) {
    Usage(std::string("bad value: ") + e.what());
  }
}

std::optional<std::string> SetValue(Registry& reg, const std::string& key, const std::string& name,
                                    const velreg::TypeInfo& t, const Value& v, bool create, bool retype) {
  Key k = OpenKey(reg, key, create);
  const auto old = k.find_value(name);
  // A stored type equal to t.reads_as counts as a match, so it causes neither a replacement nor a
  // note.
  const bool other_type = old && old->type() != v.type() && old->type() != t.reads_as;
  if (other_type && retype) {
    // Replaced in its place inside the same loaded image: the file sees one
    // change at the flush.
    k.replace_value(name, v);
    return std::nullopt;
  }
  try {
    k.set(name, v, true);
  } catch (const velreg::Error&) {
    // With matching types the error has another cause and passes unchanged; only a type clash gets
    // the --retype hint.
    if (!other_type) throw;
    Failed("value '" + name + "' is stored as " + velreg::TypeName(old->type()) + ", which cannot take a " + t.name +
           " (--retype replaces it)");
  }
  // An existing value keeps its stored type; say so when that happened.
  const auto back = k.find_value(name);
  if (back && back->type() != v.type() && back->type() != t.reads_as)
    return "value '" + name + "' keeps its stored type " + velreg::TypeName(back->type()) + " (--retype changes it)";
  return std::nullopt;
}

void CheckNotWholeTree(const std::string& key, const std::optional<std::string>& name, bool all) {
  // An empty key names the root key: without a value name that is the whole
  // tree, which a mistyped or empty variable should not wipe.
  if (!name && KeyPath(key).empty() && !all)
    Usage("deleting everything below the root key needs --all (KEY \"\" names the root key)");
}

void Remove(Registry& reg, const std::string& key, const std::optional<std::string>& name, bool all) {
  CheckNotWholeTree(key, name, all);
  Key k = OpenKey(reg, key);
  if (name) {
    if (!k.find_value(*name)) NotFound("value '" + *name + "' not found in key '" + key + "'");
    k.remove_value(*name);
  } else {
    reg.root().remove(KeyPath(key));
  }
}

void MakeKey(Registry& reg, const std::string& key) { OpenKey(reg, key, true); }

void MoveKey(Registry& reg, const std::string& from, const std::string& to) {
  const std::string src = Slashes(from), dst = Slashes(to);
  if (src.empty()) Usage("the root key cannot be moved");
  if (dst.empty()) Usage("a key cannot be moved onto the root key");
  Key k = OpenKey(reg, from);
  // With src "a\b", dst "a\b\c" has a separator at index 3 and is refused, while "a\bc" only
  // shares the prefix and passes.
  if (dst == src || (dst.size() > src.size() && dst.compare(0, src.size(), src) == 0 && dst[src.size()] == '\\'))
    Failed("key '" + to + "' lies inside key '" + from + "'");
  // Must come before open(dst, true), which makes the key. The source is removed last, so a copy
  // that throws leaves it in place.
  if (reg.root().find(dst)) Failed("key '" + to + "' already exists");
  k.copy_to(reg.root().open(dst, true));
  reg.root().remove(src);
}

void RenameValue(Registry& reg, const std::string& key, const std::string& name, const std::string& new_name) {
  Key k = OpenKey(reg, key);
  if (!k.find_value(name)) NotFound("value '" + name + "' not found in key '" + key + "'");
  // Without this return the next check would find the value itself and refuse the name as taken.
  if (new_name == name) return;
  if (k.find_value(new_name)) Failed("value '" + new_name + "' already exists in key '" + key + "'");
  k.rename_value(name, new_name);
}

void CopyKey(Registry& reg, const std::string& from, const std::string& to) {
  // Since C++17 the source is opened before the argument is evaluated, so a failure there comes
  // before the target is made.
  OpenKey(reg, from).copy_to(OpenKey(reg, to, true));
}

}  // namespace velreg::tool
