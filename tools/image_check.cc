#include "tools/image_check.h"

#include <algorithm>
#include <cstring>

#include "client/velreg.h"
#include "filters/filters.h"
#include "velmar/host_api.h"
#include "serial/serial.h"
#include "base/crc32.h"

namespace velreg::tools {

namespace {

// Decoded tree streams larger than this are refused rather than held.
constexpr size_t kMaxDecodedBytes = size_t{1} << 30;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool IsFilterHeader(const uint8_t* p, int32_t tag) {
  return std::memcmp(p, FILTER_MAGIC, 4) == 0 && U16(p + 4) == static_cast<uint16_t>(tag);
}

// Failure of one layer; the walk stops at the first.
struct Damage {
  std::string layer, detail;
};

// Hands out the scrambled part of the image in the pieces the reading chain
// asks for, unscrambling each piece as the scrambling reader does (the
// keystream depends on the piece sizes).
class Unscrambler {
 public:
  Unscrambler(const std::vector<uint8_t>& image, size_t pos) : image_(image), pos_(pos) {}
  ~Unscrambler() {
    if (params_.keystream) serial_free(params_.keystream);
  }
  Unscrambler(const Unscrambler&) = delete;
  Unscrambler& operator=(const Unscrambler&) = delete;

  bool at_end() const { return pos_ >= image_.size(); }
  size_t pos() const { return pos_; }

  // False when fewer than n bytes remain.
  bool take(uint32_t n, std::vector<uint8_t>& out) {
    if (image_.size() - pos_ < n) return false;
    out.assign(image_.begin() + static_cast<long>(pos_), image_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    if (n && !ScrambleKeystream(&params_, out.data(), n)) throw Error(ERR_NO_MEMORY, "unscramble the image");
    return true;
  }

 private:
  const std::vector<uint8_t>& image_;
  size_t pos_;
  ScrambleParams params_{nullptr, 0};
};

void CheckLayers(const std::vector<uint8_t>& image, ImageReport& r) {
  r.image_bytes = image.size();
  // Image header.
  if (image.size() < IMAGE_HEADER_FIXED) throw Damage{"image header", "the image is shorter than its header"};
  if (std::memcmp(image.data(), IMAGE_MAGIC, 4) != 0) throw Damage{"image header", "no image magic"};
  r.name_length = U16(image.data() + 4);
  r.header_bytes = IMAGE_HEADER_FIXED + r.name_length;
  if (r.header_bytes > image.size()) throw Damage{"image header", "the image name runs past the end"};

  // Scrambling filter header, in the clear.
  size_t pos = r.header_bytes;
  if (image.size() - pos < kFilterHeaderSize + kScrambleParamSize)
    throw Damage{"scrambling", "the image ends inside the scrambling header"};
  if (!IsFilterHeader(image.data() + pos, FILTER_TAG_SCRAMBLE))
    throw Damage{"scrambling", "no scrambling filter header"};
  pos += kFilterHeaderSize + kScrambleParamSize;
  r.scrambled_bytes = static_cast<uint32_t>(image.size() - pos);

  // Checksum layer: its header and blocks, read in the reader's pieces.
  Unscrambler u(image, pos);
  std::vector<uint8_t> piece;
  if (!u.take(kFilterHeaderSize, piece)) throw Damage{"checksum header", "the image ends inside the checksum header"};
  if (!IsFilterHeader(piece.data(), FILTER_TAG_CHECKSUM))
    throw Damage{"checksum header", "no checksum filter header below the scrambling"};
  if (!u.take(kChecksumParamSize, piece)) throw Damage{"checksum header", "the image ends inside the checksum header"};
  r.checksum_block_size = U32(piece.data());
  if (r.checksum_block_size == 0 || r.checksum_block_size > kChecksumMaxBlockSize)
    throw Damage{"checksum header", "block size " + std::to_string(r.checksum_block_size) + " out of range"};

  std::vector<uint8_t> payload;
  for (uint32_t block = 1;; ++block) {
    const std::string layer = "checksum block " + std::to_string(block);
    if (u.at_end()) throw Damage{layer, "missing: the image ends before the last block"};
    std::vector<uint8_t> check, length, data;
    if (!u.take(4, check) || !u.take(2, length)) throw Damage{layer, "truncated block header"};
    const uint32_t n = U16(length.data());
    if (n > r.checksum_block_size)
      throw Damage{layer, "length " + std::to_string(n) + " exceeds the block size"};
    if (!u.take(n, data)) throw Damage{layer, "truncated: the image ends inside the block"};
    if (Crc32Update(kCrc32Preset, data.data(), data.size()) != U32(check.data()))
      throw Damage{layer, "check value mismatch"};
    payload.insert(payload.end(), data.begin(), data.end());
    r.checksum_blocks = block;
    if (n < r.checksum_block_size) break;  // the short block is the last
  }
  r.trailing_bytes = static_cast<uint32_t>(image.size() - u.pos());
  r.compressed_bytes = static_cast<uint32_t>(payload.size());

  // Compression: the filter library's reader decodes it.
  if (payload.size() < kCompressHeaderSize || !IsFilterHeader(payload.data(), FILTER_TAG_COMPRESS))
    throw Damage{"compression", "no compression filter header below the checksums"};
  r.compress_window = U32(payload.data() + kFilterHeaderSize);
  std::vector<uint8_t> stream;
  {
    StreamChain* tpl = ChainNew();
    if (!tpl || !ChainAddCompressReader(tpl)) {
      ChainClose(tpl);
      throw Error(ERR_NO_MEMORY, "set up the decompression");
    }
    StreamIoFn source = ImageMemorySource;
    StreamIoFn entry = nullptr;
    StreamChain* work = ChainOpenRead(tpl, &source, &entry);
    MemoryImage mem{payload.data(), static_cast<uint32_t>(payload.size()), 0};
    StreamContext ctx{work, &mem};
    bool failed = !work || !entry;
    std::vector<uint8_t> buf(WORK_BUFFER_SIZE);
    while (!failed) {
      uint32_t got = 0;
      if (!entry(buf.data(), static_cast<uint32_t>(buf.size()), &got, &ctx)) {
        failed = true;
        break;
      }
      stream.insert(stream.end(), buf.begin(), buf.begin() + got);
      if (stream.size() > kMaxDecodedBytes) failed = true;
      if (got < buf.size()) break;
    }
    ChainClose(work);
    ChainClose(tpl);
    if (failed) throw Damage{"compression", "the compressed stream does not decode"};
  }
  r.decoded_bytes = static_cast<uint32_t>(stream.size());

  // Tree stream: header and the check word after every block.
  if (stream.size() < SERIAL_HEADER_SIZE || U16(stream.data()) != SERIAL_MAGIC)
    throw Damage{"tree stream block 1", "no tree stream header"};
  r.stream_version = U32(stream.data() + 2);
  r.stream_block_size = U32(stream.data() + 6);
  r.stream_bytes = static_cast<uint32_t>(stream.size());
  const uint32_t b = r.stream_block_size;
  if (b == 0) return;  // a stream without check words
  if (b < SERIAL_HEADER_SIZE) throw Damage{"tree stream block 1", "check block size " + std::to_string(b)};
  size_t p = 0;
  for (uint32_t block = 1; p < stream.size(); ++block) {
    const std::string layer = "tree stream block " + std::to_string(block);
    const size_t remaining = stream.size() - p;
    if (remaining <= SERIAL_CHECK_WORD_SIZE) throw Damage{layer, "truncated: no data before the check word"};
    const size_t d = std::min<size_t>(b, remaining - SERIAL_CHECK_WORD_SIZE);
    const size_t skip = block == 1 ? SERIAL_HEADER_SIZE : 0;  // the header is not covered
    if (d < skip) throw Damage{layer, "truncated: the stream ends inside its header"};
    if (Crc32Update(SERIAL_CRC_PRESET, stream.data() + p + skip, d - skip) != U32(stream.data() + p + d))
      throw Damage{layer, "check word mismatch"};
    p += d + SERIAL_CHECK_WORD_SIZE;
    r.stream_blocks = block;
  }
}

void CountTree(const std::vector<uint8_t>& image, ImageReport& r) {
  Registry reg = [&] {
    try {
      return Registry::FromImage(image);
    } catch (const Error& e) {
      if (e.code() != ERR_BAD_STORE) throw;
      throw Damage{"tree shape", "the tree stream's records do not form a registry tree"};
    }
  }();
  // Depth-first over the keys with an explicit stack. The module loads any
  // well-formed tree stream, so a node without a key's count records only
  // shows here, when the walk asks for them: that is damage to the tree's
  // shape, not a failure of the tool.
  std::vector<std::pair<Key, uint64_t>> stack{{reg.root(), 1}};
  try {
    while (!stack.empty()) {
      auto [key, level] = stack.back();
      stack.pop_back();
      ++r.keys;
      r.values += key.value_count();
      r.levels = std::max(r.levels, level);
      for (Key& c : key.subkeys()) stack.emplace_back(c, level + 1);
    }
  } catch (const Error& e) {
    if (e.code() == ERR_NO_MEMORY) throw;
    r.keys = r.values = r.levels = 0;
    throw Damage{"tree shape", std::string("a node is not a registry key: ") + e.what()};
  }
  r.tree_loaded = true;
}

}  // namespace

ImageReport InspectImage(const std::vector<uint8_t>& image) {
  ImageReport r;
  ModuleScope module;  // the chain and keystream allocate from the module's pair
  ChainInstallHooks(serial_alloc, serial_free, nullptr, nullptr, nullptr);
  try {
    CheckLayers(image, r);
    CountTree(image, r);
    r.ok = true;
  } catch (const Damage& d) {
    r.ok = false;
    r.damaged_layer = d.layer;
    r.detail = d.detail;
  }
  return r;
}

}  // namespace velreg::tools
