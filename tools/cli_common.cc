// Shared helpers of the velreg tool (see cli_common.h).
#include "tools/cli_common.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <unistd.h>

namespace velreg::tool {

namespace fs = std::filesystem;

[[noreturn]] void Usage(const std::string& m) { throw Failure{kExitUsage, ERR_BAD_PARAMETER, m}; }
[[noreturn]] void NotFound(const std::string& m) { throw Failure{kExitNotFound, ERR_NOT_FOUND, m}; }
[[noreturn]] void Failed(const std::string& m) { throw Failure{kExitFailure, ERR_FAILED, m}; }

std::string CodeText(uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return velreg::ResultName(code) + " (" + hex + ")";
}

// The one place that maps the client's error kinds to exit codes.
int ExitFor(const velreg::Error& e) {
  if (dynamic_cast<const velreg::NotFoundError*>(&e)) return kExitNotFound;
  if (dynamic_cast<const velreg::DamagedError*>(&e)) return kExitDamaged;
  if (dynamic_cast<const velreg::LockedError*>(&e)) return kExitLocked;
  if (dynamic_cast<const velreg::StorageError*>(&e)) return kExitStorage;
  return kExitFailure;
}

Globals g;

void RequireFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": no such image file"};
}

Registry OpenImage(const std::string& path, bool writable) {
  RequireFile(path);
  velreg::OpenOptions o;
  o.writable = writable;
  o.hash_names = g.hash_names;
  return Registry::OpenFile(path, o);
}

Registry CreateImage(const std::string& path) {
  velreg::OpenOptions o;
  o.writable = true;
  o.create_new = true;
  o.hash_names = g.hash_names;
  return Registry::OpenFile(path, o);
}

std::string KeyPath(const std::string& path) {
  const size_t first = path.find_first_not_of("\\/");
  if (first == std::string::npos) return {};
  return path.substr(first, path.find_last_not_of("\\/") - first + 1);
}

Key OpenKey(Registry& reg, const std::string& path, bool create) {
  const std::string p = KeyPath(path);
  if (!create) {
    auto k = reg.root().find(p);
    if (!k) NotFound("key '" + path + "' not found");
    return *k;
  }
  return reg.root().open(p, true);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": cannot be read"};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadInput(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) NotFound(path + ": cannot be read");
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) Failed(path + ": read error");
  return text;
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      Failed(path + ": cannot be written");
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    Failed(path + ": cannot be replaced");
  }
}

std::string ShownName(const std::string& name) { return name.empty() ? "@" : name; }

std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

const velreg::TypeInfo& ParseType(const std::string& name) {
  const velreg::TypeInfo* t = velreg::TypeByName(name);
  if (!t || !t->writable) {
    std::string names;
    for (const auto& i : velreg::AllTypes())
      if (i.writable) names += std::string(names.empty() ? "" : ", ") + i.name;
    Usage("unknown type '" + name + "'; use a type code or one of: " + names);
  }
  return *t;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

velreg::TextFormat ParseFormat(const std::string& f) {
  const std::string l = Lower(f);
  if (l == "json") return velreg::TextFormat::kJson;
  if (l == "reg") return velreg::TextFormat::kReg;
  Usage("unknown format '" + f + "' (json or reg)");
}

}  // namespace velreg::tool
