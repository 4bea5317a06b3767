// The 183-byte metadata block, built at compile time from its fields so the
// layout drawn in host/module.h is the only description of it.
#include "host/module.h"

namespace {

// The array sits in a struct because a constexpr function cannot return a bare array by value.
struct MetadataBytes {
  uint8_t b[MODULE_METADATA_SIZE];
};

// Shifts put the low byte first whatever the machine's byte order: 20 becomes 14 00 00 00 in hex.
// `pos` moves on by 4, so calls must follow the layout's order.
constexpr void PutWord(MetadataBytes& m, uint32_t& pos, uint32_t word) {
  for (uint32_t i = 0; i < 4; ++i) m.b[pos++] = static_cast<uint8_t>(word >> (8 * i));
}

// Callers pass sizeof the array, so the terminating zero is stored too.
constexpr void PutText(MetadataBytes& m, uint32_t& pos, const char* text, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) m.b[pos++] = static_cast<uint8_t>(text[i]);
}

// Standard CRC-32 (reflected 0xEDB88320, preset and final inversion), bit by
// bit: it runs once, at compile time.
constexpr uint32_t Crc32Of(const uint8_t* data, uint32_t len) {
  uint32_t reg = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < len; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return reg ^ 0xFFFFFFFFu;
}

constexpr MetadataBytes MakeMetadata() {
  MetadataBytes m{};
  uint32_t pos = 0;
  PutText(m, pos, MODULE_METADATA_MAGIC, sizeof(MODULE_METADATA_MAGIC));
  PutText(m, pos, MODULE_METADATA_TAG, sizeof(MODULE_METADATA_TAG));
  // A length word counts only the bytes after it: 5 words give 20, covering offsets 20 to 39.
  PutWord(m, pos, MODULE_METADATA_HEAD_WORDS * 4);
  PutWord(m, pos, MODULE_METADATA_FORMAT);
  PutWord(m, pos, 0);
  PutWord(m, pos, 0);
  PutWord(m, pos, PLUGIN_REGISTRY);
  PutWord(m, pos, CODE_PAGE_DEFAULT);
  PutWord(m, pos, MODULE_METADATA_INFO_WORDS * 4);
  PutWord(m, pos, MODULE_METADATA_PROPERTIES);
  PutWord(m, pos, PLUGIN_REGISTRY);
  PutWord(m, pos, 0);
  PutWord(m, pos, REGISTRY_VERSION);
  PutWord(m, pos, VENDOR_ID);
  PutWord(m, pos, 0);
  PutWord(m, pos, 0);
  PutWord(m, pos, INTERFACE_REGISTRY);
  PutWord(m, pos, CODE_PAGE_DEFAULT);
  PutWord(m, pos, PROP_CONSTANT_ONE);
  PutWord(m, pos, MODULE_METADATA_WORD_SIZE);
  PutWord(m, pos, CONSTANT_ONE_VALUE);
  PutWord(m, pos, PROP_DESCRIPTION);
  // The 55 text bytes get no padding, so the next record starts unaligned at 92 + 8 + 55 = 155.
  PutWord(m, pos, sizeof(MODULE_DESCRIPTION));
  PutText(m, pos, MODULE_DESCRIPTION, sizeof(MODULE_DESCRIPTION));
  PutWord(m, pos, PROP_CONSTANT_LIMIT);
  PutWord(m, pos, MODULE_METADATA_WORD_SIZE);
  PutWord(m, pos, CONSTANT_LIMIT_VALUE);
  // `pos` is 167 here, so the CRC covers bytes 0 to 166 and must be taken before its own copies
  // are appended.
  const uint32_t check = Crc32Of(m.b, pos);
  for (uint32_t i = 0; i < MODULE_METADATA_CHECK_COPIES; ++i) PutWord(m, pos, check);
  return m;
}

// Being constexpr, this turns a write past the array's end into a compile error.
constexpr MetadataBytes kBuilt = MakeMetadata();

}  // namespace


// An array cannot be initialised from another, so each byte is listed: 22 groups of 8 reach 175,
// then seven singles. A new block size needs this list changed too, as omitted trailing elements
// would silently be zero.
const uint8_t kModuleMetadata[MODULE_METADATA_SIZE] = {
#define B(i) kBuilt.b[i]
#define B8(i) B(i), B(i + 1), B(i + 2), B(i + 3), B(i + 4), B(i + 5), B(i + 6), B(i + 7)
    B8(0),   B8(8),   B8(16),  B8(24),  B8(32),  B8(40),  B8(48),  B8(56),  B8(64),
    B8(72),  B8(80),  B8(88),  B8(96),  B8(104), B8(112), B8(120), B8(128), B8(136),
    B8(144), B8(152), B8(160), B8(168), B(176),  B(177),  B(178),  B(179),  B(180),
    B(181),  B(182),
#undef B8
#undef B
};
