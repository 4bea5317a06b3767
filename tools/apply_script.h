// The edit script of velreg apply, shared by the command and its fuzz target.
//
// The script holds one edit per line, with words split at blanks:
//   set [-c|--create] [--retype] KEY NAME TYPE VALUE
//   rm [--all] KEY [NAME]   (--all needed for the root key without NAME)
//   mkkey KEY
//   mv FROM TO            (a key)
//   mv KEY NAME NEWNAME   (a value, renamed in its place)
//   copy FROM TO
// A word may be quoted: "..." with \" \\ \n \r \t and \xHH escapes, or
// '...' taken as it is; "" is the empty word (the root key, the empty
// value name). Blank lines and lines starting with # are skipped. The first
// failing line stops the run with its number, before anything is written.
#pragma once

#include <cstddef>
#include <string_view>

#include "tools/cli_common.h"

namespace velreg::tool {

// Applies every edit of `text` to `reg` in order (a UTF-8 byte-order mark at
// its start is skipped) and returns how many there were. The first failing
// line throws a Failure naming its number (a usage fault of the line exits 1,
// not 64); what the lines before it changed stays in `reg`, unflushed.
size_t ApplyScript(Registry& reg, std::string_view text);

}  // namespace velreg::tool
