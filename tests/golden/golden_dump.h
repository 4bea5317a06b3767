// Shared by the golden-file test and its generator: a stable, human-readable
// text dump of a tree, and whole-file reading and writing.
//
// Dump format, one line per record, nodes in stored order (parent before
// children, children in sibling order):
//
//   node <depth> <id> <type> <value>
//     prop <id> <type> <value>
//
// Ids are 8 hex digits. Fixed-width values are little-endian numbers in hex
// (16-byte values as their bytes in stored order), bools true/false, texts
// quoted with escapes (wide texts as UTF-8, unpaired surrogates as \uXXXX),
// byte blocks as hex, null texts as null. An array is
// <type>[count] grow <step>: followed by its elements. A rendering longer
// than kDumpMaxValue characters keeps its head and names its full length and
// CRC-32, so long values still pin every byte without bloating the file.
#ifndef VELREG_TESTS_GOLDEN_GOLDEN_DUMP_H
#define VELREG_TESTS_GOLDEN_GOLDEN_DUMP_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "tree/tree.h"

namespace golden {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kDumpMaxValue = 160;
inline constexpr size_t kDumpHead = 96;

inline const char* TypeName(uint32_t type) {
  static const char* const fixed[19] = {"empty",   "void",    "byte2",   "word3",   "word4",
                                        "dword5",  "byte6",   "byte7",   "word8",   "dword9",
                                        "bool",    "qword11", "qword12", "oword13", "dword14",
                                        "dword15", "qword16", "qword17", "dword18"};
  if (type < 19) return fixed[type];
  if (type == PT_STRING) return "string";
  if (type == PT_WSTRING) return "wstring";
  if (type == PT_BYTES) return "bytes";
  return "unknown";
}

inline uint32_t FixedWidth(uint32_t type) {
  static const uint32_t widths[19] = {0, 0, 1, 2, 2, 4, 1, 1, 2, 4, 4, 8, 8, 16, 4, 4, 8, 8, 4};
  return type < 19 ? widths[type] : 0;
}

inline std::string Hex(uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

inline std::string HexBytes(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline void AppendUtf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline void AppendEscaped(std::string& s, uint32_t c) {
  char buf[12];
  if (c == '"' || c == '\\') {
    s += '\\';
    s += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    s += buf;
  } else {
    s += static_cast<char>(c);
  }
}

// 8-bit texts: printable ASCII as is, every other byte as \xNN (the bytes
// carry no encoding the store knows of).
inline std::string QuoteText(const char* t) {
  if (t == nullptr) return "null";
  std::string s = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p != 0; ++p) {
    if (*p >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(*p));
      s += buf;
    } else {
      AppendEscaped(s, *p);
    }
  }
  return s + "\"";
}

inline std::string QuoteWide(const uint16_t* t) {
  if (t == nullptr) return "null";
  std::string s = "L\"";
  for (size_t i = 0; t[i] != 0; ++i) {
    uint32_t u = t[i];
    if (u >= 0xD800 && u < 0xDC00 && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000) {
      AppendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (t[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
      s += buf;
    } else if (u < 0x80) {
      AppendEscaped(s, u);
    } else {
      AppendUtf8(s, u);
    }
  }
  return s + "\"";
}

inline const void* LoadPtr(const uint8_t* slot) {
  const void* p;
  std::memcpy(&p, slot, sizeof p);
  return p;
}

// One value of `type` held in a value area or element slot.
inline std::string ScalarText(uint32_t type, const uint8_t* v) {
  switch (type) {
    case PT_STRING:
      return QuoteText(static_cast<const char*>(LoadPtr(v)));
    case PT_WSTRING:
      return QuoteWide(static_cast<const uint16_t*>(LoadPtr(v)));
    case PT_BYTES: {
      TreeBytes b;
      std::memcpy(&b, v, sizeof b);
      return "[" + std::to_string(b.size) + "]" + HexBytes(b.data, b.size);
    }
    case PT_BOOL: {
      uint32_t x;
      std::memcpy(&x, v, 4);
      return x != 0 ? "true" : "false";
    }
    case PT_OWORD13:
      return HexBytes(v, 16);
    default: {
      const uint32_t w = FixedWidth(type);
      if (w == 0) return "-";
      uint64_t x = 0;
      for (uint32_t i = w; i-- > 0;) x = x << 8 | v[i];
      return Hex(x, static_cast<int>(2 * w));
    }
  }
}

inline std::string Bounded(std::string s) {
  if (s.size() <= kDumpMaxValue) return s;
  char tail[64];
  std::snprintf(tail, sizeof tail, "... (%zu chars, crc32 %08x)", s.size(),
                Crc32Update(0xFFFFFFFFu, s.data(), s.size()) ^ 0xFFFFFFFFu);
  s.resize(kDumpHead);
  return s + tail;
}

inline std::string RecordText(const TreeProp* rec) {
  const uint32_t id = rec->id;
  const uint32_t type = (id >> PID_TYPE_SHIFT) & PID_TYPE_MASK;
  char idbuf[16];
  std::snprintf(idbuf, sizeof idbuf, "%08x ", id);
  std::string s = idbuf;
  s += TypeName(type);
  if (id & PID_ARRAY) {
    const TreeArray a = rec->v.array;  // copy: the record is packed
    std::string body;
    for (uint32_t i = 0; i < a.count; ++i) {
      body += ' ';
      body += ScalarText(type, a.elements + size_t(i) * a.elem_size);
    }
    s += "[" + std::to_string(a.count) + "] grow " + std::to_string(a.grow_by) + ":";
    return s + Bounded(body);
  }
  if (type == PT_EMPTY || type == PT_VOID) return s;
  const uint8_t* v = (type == PT_QWORD16 || type == PT_QWORD17) ? rec->v.wide8.bytes : rec->v.raw;
  return s + " " + Bounded(ScalarText(type, v));
}

// The dump of `root` and its subtree (iterative: trees may be deep).
inline std::string Dump(const TreeNode* root) {
  std::string out;
  std::vector<std::pair<const TreeNode*, uint32_t>> todo;
  if (root != nullptr) todo.push_back({root, 0});
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    out += "node " + std::to_string(depth) + " " + RecordText(&node->own) + "\n";
    for (const TreeProp* p = TreeNextProp(&node->own); p != nullptr; p = TreeNextProp(p)) {
      out += "  prop " + RecordText(p) + "\n";
    }
    std::vector<const TreeNode*> kids;
    for (const TreeNode* c = node->first_child; c != nullptr; c = c->next_sibling) kids.push_back(c);
    for (size_t i = kids.size(); i-- > 0;) todo.push_back({kids[i], depth + 1});
  }
  return out;
}

inline bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

inline bool WriteFile(const std::string& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

}  // namespace golden

#endif  // VELREG_TESTS_GOLDEN_GOLDEN_DUMP_H
