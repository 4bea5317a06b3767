/*
 * Compares a module's metadata block with the layout and constants this program was built with,
 * and returns one line of text per mismatch; an empty list means the block matches. The size is
 * tested first because everything after it reads at fixed offsets without bounds checks. The later
 * checks all run even when one fails.
 */
#include "dll/metadata_check.h"

#include <string.h>

#include "host/module.h"
#include "velmar/host_api.h"

namespace {

// Least significant byte first: 14 00 00 00 in hex gives 20. Built from single bytes, so the
// offset needs no alignment, but off + 3 must lie inside the block.
uint32_t Word(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Standard CRC-32 (reflected 0xEDB88320, preset and final inversion).
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

}  // namespace

std::vector<std::string> CheckModuleMetadata(const std::vector<uint8_t>& b) {
  std::vector<std::string> problems;
  if (b.size() != MODULE_METADATA_SIZE) {
    problems.push_back("metadata block is " + std::to_string(b.size()) + " bytes, not " +
                       std::to_string(MODULE_METADATA_SIZE));
    return problems;
  }
  // The sizes passed in count the terminating NUL, so "Velmar" is compared over 7 bytes.
  auto text = [&](size_t off, const char* want, size_t size) {
    if (memcmp(b.data() + off, want, size) != 0)
      problems.push_back("text at offset " + std::to_string(off) + " is not \"" + want + "\"");
  };
  auto word = [&](size_t off, uint32_t want) {
    const uint32_t got = Word(b, off);
    if (got != want)
      problems.push_back("word at offset " + std::to_string(off) + " is " + std::to_string(got) +
                         ", expected " + std::to_string(want));
  };
  text(0, "Velmar", 7);
  text(7, "metadata", 9);
  const uint32_t first[] = {20, 1, 0, 0, PLUGIN_REGISTRY, CODE_PAGE_DEFAULT};
  // Six words fill offsets 16 to 39; the ten of the second group fill 40 to 79.
  for (size_t i = 0; i < 6; ++i) word(16 + 4 * i, first[i]);
  const uint32_t second[] = {36,
                             3,
                             PLUGIN_REGISTRY,
                             0,
                             REGISTRY_VERSION,
                             VENDOR_ID,
                             0,
                             0,
                             INTERFACE_REGISTRY,
                             CODE_PAGE_DEFAULT};
  for (size_t i = 0; i < 10; ++i) word(40 + 4 * i, second[i]);
  // Three property records: id, size, value bytes.
  word(80, PROP_CONSTANT_ONE);
  word(84, 4);
  word(88, 1);
  word(92, PROP_DESCRIPTION);
  // The next record is expected at 155, which leaves 55 bytes for the text from 100; a description
  // of another length moves the offsets below.
  word(96, sizeof(MODULE_DESCRIPTION));
  text(100, MODULE_DESCRIPTION, sizeof(MODULE_DESCRIPTION));
  word(155, PROP_CONSTANT_LIMIT);
  word(159, 4);
  word(163, 0x7FFF);
  const uint32_t check = Crc32(b.data(), MODULE_METADATA_CHECK_OFFSET);
  // The checksum covers only the bytes ahead of its own offset and is expected four times in a
  // row.
  for (size_t i = 0; i < 4; ++i) word(MODULE_METADATA_CHECK_OFFSET + 4 * i, check);
  return problems;
}
