// The script of velreg apply, read and applied to an open registry.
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
#include "tools/apply_script.h"

#include <cctype>

#include "tools/edit_ops.h"

namespace velreg::tool {
namespace {

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      const char c = line[i++];
      if (c == '\'') {
        const size_t close = line.find('\'', i);
        if (close == std::string_view::npos) Usage("a quote ' is not closed");
        word.append(line.substr(i, close - i));
        i = close + 1;
      } else if (c == '"') {
        while (true) {
          if (i == line.size()) Usage("a quote \" is not closed");
          const char q = line[i++];
          if (q == '"') break;
          if (q != '\\') {
            word.push_back(q);
            continue;
          }
          if (i == line.size()) Usage("a line ends inside an escape");
          const char e = line[i++];
          switch (e) {
            case 'n': word.push_back('\n'); break;
            case 'r': word.push_back('\r'); break;
            case 't': word.push_back('\t'); break;
            case '\\': word.push_back('\\'); break;
            case '"': word.push_back('"'); break;
            case 'x': {
              if (i + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
                  !std::isxdigit(static_cast<unsigned char>(line[i + 1])))
                Usage("\\x needs two hex digits");
              word.push_back(static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16)));
              i += 2;
              break;
            }
            default: Usage(std::string("unknown escape \\") + e);
          }
        }
      } else {
        word.push_back(c);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

void Expect(const std::vector<std::string>& w, size_t least, size_t most, const char* form) {
  if (w.size() < least || w.size() > most) Usage(std::string("expected: ") + form);
}

void ApplyLine(Registry& reg, std::vector<std::string> w) {
  const std::string op = w[0];
  if (op == "set") {
    bool create = false, retype = false;
    while (w.size() > 1 && w[1].size() > 1 && w[1][0] == '-') {
      if (w[1] == "-c" || w[1] == "--create") create = true;
      else if (w[1] == "--retype") retype = true;
      else Usage("unknown option '" + w[1] + "' for set");
      w.erase(w.begin() + 1);
    }
    Expect(w, 5, 5, "set [-c] [--retype] KEY NAME TYPE VALUE");
    const velreg::TypeInfo& t = ParseType(w[3]);
    SetValue(reg, w[1], w[2], t, MakeValue(t, w[4], false), create, retype);
  } else if (op == "rm") {
    const bool all = w.size() > 1 && w[1] == "--all";
    if (all) w.erase(w.begin() + 1);
    Expect(w, 2, 3, "rm [--all] KEY [NAME]");
    Remove(reg, w[1], w.size() == 3 ? std::optional<std::string>(w[2]) : std::nullopt, all);
  } else if (op == "mkkey") {
    Expect(w, 2, 2, "mkkey KEY");
    MakeKey(reg, w[1]);
  } else if (op == "mv") {
    Expect(w, 3, 4, "mv FROM TO | mv KEY NAME NEWNAME");
    if (w.size() == 3) MoveKey(reg, w[1], w[2]);
    else RenameValue(reg, w[1], w[2], w[3]);
  } else if (op == "copy") {
    Expect(w, 3, 3, "copy FROM TO");
    CopyKey(reg, w[1], w[2]);
  } else {
    Usage("unknown edit '" + op + "' (set, rm, mkkey, mv or copy)");
  }
}

}  // namespace

size_t ApplyScript(Registry& reg, std::string_view text) {
  // A byte-order mark some editors put at the start of a UTF-8 file.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t line_no = 0, applied = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = "line " + std::to_string(line_no) + ": ";
    try {
      const auto words = SplitWords(line);
      if (words.empty() || words[0][0] == '#') continue;
      ApplyLine(reg, words);
      ++applied;
    } catch (const Failure& f) {
      // A bad line is the script's fault, not the command line's: it fails
      // the run (exit 1) rather than counting as a usage error.
      throw Failure{f.exit_code == kExitUsage ? kExitFailure : f.exit_code, f.code, where + f.message};
    } catch (const velreg::Error& e) {
      throw Failure{ExitFor(e), 0, where + e.what()};
    } catch (const std::invalid_argument& e) {
      throw Failure{kExitFailure, ERR_BAD_PARAMETER, where + e.what()};
    }
  }
  return applied;
}

}  // namespace velreg::tool
