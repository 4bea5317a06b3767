#include "dll/pe_file.h"

#include <cstddef>

namespace {

//   offset  size  content (DOS header)
//        0     2  "MZ"
//       60     4  file offset of the PE signature
// then "PE\0\0", the 20-byte file header (machine at 0, section count at 2,
// symbol table's file offset at 8, symbol count at 12, optional header size
// at 16, characteristics at 18), the optional header (magic 0x10B at 0,
// entry point at 16, image base at 28, directory count at 92, directories
// of 8 bytes from 96) and the 40-byte section headers (virtual size at 8,
// virtual address at 12, raw size at 16, raw offset at 20).
//
// A COFF symbol is 18 bytes: the name (8 bytes inline, or 4 zero bytes and
// an offset into the string table), the value at 8 (offset in its
// section), the section number at 12 (from 1), the storage class at 16 and
// the count of auxiliary records that follow at 17. The string table
// follows the symbols; its first 4 bytes hold its size, themselves
// included.
constexpr uint32_t kDosLfanew = 60;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint16_t kOptionalMagic32 = 0x010B;
constexpr uint32_t kOptEntry = 16;
constexpr uint32_t kOptImageBase = 28;
constexpr uint32_t kOptDirCount = 92;
constexpr uint32_t kOptDirs = 96;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kResourceDirSize = 16;  // entry counts at 12 (named) and 14 (by id)
constexpr uint32_t kResourceEntrySize = 8;
constexpr uint32_t kResourceSubdir = 0x80000000u;
constexpr uint32_t kMaxResourceEntries = 4096;
constexpr uint32_t kSymbolSize = 18;
constexpr uint32_t kSymbolNameInline = 8;
constexpr uint8_t kSymbolClassExternal = 2;

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  bool Has(uint64_t off, uint64_t n) const { return off <= b_.size() && n <= b_.size() - off; }
  // Callers check Has() first; every offset then lies within the file.
  uint8_t U8(uint64_t off) const { return b_[static_cast<size_t>(off)]; }
  uint16_t U16(uint64_t off) const { return static_cast<uint16_t>(U8(off) | (U8(off + 1) << 8)); }
  uint32_t U32(uint64_t off) const {
    return U16(off) | (static_cast<uint32_t>(U16(off + 2)) << 16);
  }

 private:
  const std::vector<uint8_t>& b_;
};

struct Layout {
  PeHeaders headers;
  uint32_t sections = 0;
  uint64_t section_table = 0;
  uint32_t symbol_table = 0;  // file offset; 0 when the image is stripped
  uint32_t symbols = 0;
};

bool Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

bool ReadLayout(const std::vector<uint8_t>& file, Layout* l, std::string* error) {
  Reader r(file);
  if (!r.Has(0, 64) || file[0] != 'M' || file[1] != 'Z') return Fail(error, "no DOS header");
  const uint64_t pe = r.U32(kDosLfanew);
  if (!r.Has(pe, 4 + kFileHeaderSize) || r.U32(pe) != kPeSignature) {
    return Fail(error, "no PE signature");
  }
  const uint64_t fh = pe + 4;
  l->headers.machine = r.U16(fh);
  l->sections = r.U16(fh + 2);
  l->symbol_table = r.U32(fh + 8);
  l->symbols = r.U32(fh + 12);
  const uint32_t opt_size = r.U16(fh + 16);
  l->headers.characteristics = r.U16(fh + 18);
  const uint64_t opt = fh + kFileHeaderSize;
  if (opt_size < kOptDirs || !r.Has(opt, opt_size)) return Fail(error, "short optional header");
  if (r.U16(opt) != kOptionalMagic32) return Fail(error, "not a 32-bit optional header");
  l->headers.entry_rva = r.U32(opt + kOptEntry);
  l->headers.image_base = r.U32(opt + kOptImageBase);
  uint32_t dirs = r.U32(opt + kOptDirCount);
  if (dirs > kPeDirCount) dirs = kPeDirCount;
  if (kOptDirs + uint64_t{8} * dirs > opt_size) return Fail(error, "directories beyond the header");
  for (uint32_t i = 0; i < dirs; ++i) {
    l->headers.dirs[i].rva = r.U32(opt + kOptDirs + 8 * i);
    l->headers.dirs[i].size = r.U32(opt + kOptDirs + 8 * i + 4);
  }
  l->section_table = opt + opt_size;
  if (!r.Has(l->section_table, uint64_t{kSectionHeaderSize} * l->sections))
    return Fail(error, "section table beyond the file");
  return true;
}

// File offset of `n` bytes at `rva`, or false when no section holds them.
bool RvaToOffset(const std::vector<uint8_t>& file, const Layout& l, uint32_t rva, uint32_t n,
                 uint64_t* off) {
  Reader r(file);
  for (uint32_t i = 0; i < l.sections; ++i) {
    const uint64_t s = l.section_table + uint64_t{kSectionHeaderSize} * i;
    const uint32_t va = r.U32(s + 12);
    const uint32_t raw_size = r.U32(s + 16);
    const uint32_t raw = r.U32(s + 20);
    if (rva >= va && uint64_t{rva} + n <= uint64_t{va} + raw_size) {
      *off = uint64_t{raw} + (rva - va);
      return r.Has(*off, n);
    }
  }
  return false;
}

// The entry of directory `dir` (file offset) with this id, or, with
// `any`, the first entry; its raw offset word.
bool FindEntry(const std::vector<uint8_t>& file, uint64_t dir, uint32_t id, bool any,
               uint32_t* target) {
  Reader r(file);
  if (!r.Has(dir, kResourceDirSize)) return false;
  const uint32_t count = uint32_t{r.U16(dir + 12)} + r.U16(dir + 14);
  if (count > kMaxResourceEntries) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = dir + kResourceDirSize + uint64_t{kResourceEntrySize} * i;
    if (!r.Has(e, kResourceEntrySize)) return false;
    if (any || r.U32(e) == id) {
      *target = r.U32(e + 4);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadPeHeaders(const std::vector<uint8_t>& file, PeHeaders* out, std::string* error) {
  Layout l;
  if (!ReadLayout(file, &l, error)) return false;
  *out = l.headers;
  return true;
}

bool FindPeSymbol(const std::vector<uint8_t>& file, const std::string& name, uint32_t* rva,
                  std::string* error) {
  Layout l;
  if (!ReadLayout(file, &l, error)) return false;
  Reader r(file);
  const uint64_t table = l.symbol_table;
  const uint64_t strings = table + uint64_t{kSymbolSize} * l.symbols;
  if (table == 0 || !r.Has(table, strings - table + 4)) return Fail(error, "no symbol table");
  const uint32_t strings_size = r.U32(strings);
  if (strings_size < 4 || !r.Has(strings, strings_size))
    return Fail(error, "string table beyond the file");
  for (uint64_t i = 0; i < l.symbols; i += 1 + r.U8(table + kSymbolSize * i + 17)) {
    const uint64_t s = table + kSymbolSize * i;
    std::string symbol;
    if (r.U32(s) != 0) {
      for (uint32_t k = 0; k < kSymbolNameInline && r.U8(s + k) != 0; ++k)
        symbol.push_back(static_cast<char>(r.U8(s + k)));
    } else {
      // A name in the string table ends at its NUL, which must lie inside.
      uint64_t at = strings + r.U32(s + 4);
      const uint64_t end = strings + strings_size;
      while (at < end && r.U8(at) != 0) symbol.push_back(static_cast<char>(r.U8(at++)));
      if (at >= end) return Fail(error, "symbol name beyond the string table");
    }
    const uint16_t section = r.U16(s + 12);
    if (symbol != name || r.U8(s + 16) != kSymbolClassExternal || section == 0 ||
        section > l.sections) {
      continue;
    }
    *rva = r.U32(l.section_table + uint64_t{kSectionHeaderSize} * (section - 1) + 12) +
           r.U32(s + 8);
    return true;
  }
  return Fail(error, "no such symbol");
}

bool FindPeResource(const std::vector<uint8_t>& file, uint32_t type, uint32_t id,
                    std::vector<uint8_t>* out, std::string* error) {
  Layout l;
  if (!ReadLayout(file, &l, error)) return false;
  const PeDirectory& rd = l.headers.dirs[kPeDirResource];
  uint64_t base = 0;
  if (rd.rva == 0 || !RvaToOffset(file, l, rd.rva, rd.size, &base))
    return Fail(error, "no resource directory");
  // Three levels: type, id, language; each but the last points to a
  // subdirectory, the last to a data entry (data RVA, size).
  uint32_t t = 0;
  if (!FindEntry(file, base, type, false, &t) || !(t & kResourceSubdir))
    return Fail(error, "no resource of that type");
  uint32_t n = 0;
  if (!FindEntry(file, base + (t & ~kResourceSubdir), id, false, &n) || !(n & kResourceSubdir))
    return Fail(error, "no resource with that id");
  uint32_t lang = 0;
  if (!FindEntry(file, base + (n & ~kResourceSubdir), 0, true, &lang) || (lang & kResourceSubdir))
    return Fail(error, "no language entry");
  Reader r(file);
  const uint64_t leaf = base + lang;
  if (!r.Has(leaf, 16)) return Fail(error, "data entry beyond the file");
  const uint32_t data_rva = r.U32(leaf);
  const uint32_t size = r.U32(leaf + 4);
  uint64_t data = 0;
  if (!RvaToOffset(file, l, data_rva, size, &data))
    return Fail(error, "resource data outside every section");
  out->assign(file.begin() + static_cast<std::ptrdiff_t>(data),
              file.begin() + static_cast<std::ptrdiff_t>(data + size));
  return true;
}
