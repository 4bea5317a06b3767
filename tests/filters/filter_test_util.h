// Test helpers for the filter chain: a counting, fault-injecting allocator,
// memory sinks and sources that record call sizes, and encode/decode
// drivers for whole chains and for single filters placed on their own.
#ifndef VELREG_TESTS_FILTERS_FILTER_TEST_UTIL_H
#define VELREG_TESTS_FILTERS_FILTER_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/counting_alloc.h"
#include "common/test_workers.h"
#include "filters/filters.h"

namespace filters_test {

using Bytes = std::vector<uint8_t>;


// The counting pair of tests/common (live blocks, failing the n-th
// allocation) under the names the filter tests use.
inline constexpr auto TestAlloc = CountingAlloc::Alloc;
inline constexpr auto TestFree = CountingAlloc::Free;
inline void InstallTestAllocator() { ChainSetAllocator(TestAlloc, TestFree); }

// Sink: collects bytes and the size of every data call.
struct Sink {
  Bytes bytes;
  std::vector<uint32_t> calls;
  int finishes = 0;
};
inline int32_t SinkFn(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  Sink* s = static_cast<Sink*>(ctx->user);
  if (data == nullptr) {
    if (len == kStreamFinish) ++s->finishes;
    if (count != nullptr) *count = len;
    return 1;
  }
  const uint8_t* b = static_cast<const uint8_t*>(data);
  s->bytes.insert(s->bytes.end(), b, b + len);
  s->calls.push_back(len);
  if (count != nullptr) *count = len;
  return 1;
}

// Source: hands out bytes and records the size of every request.
struct Source {
  Bytes bytes;
  size_t offset = 0;
  std::vector<uint32_t> asks;
  uint32_t empty_first = 0;  // deliver nothing for this many calls first
  uint32_t max_piece = 0;    // deliver at most this many bytes a call (0: as asked)
};
inline int32_t SourceFn(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  Source* s = static_cast<Source*>(ctx->user);
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  s->asks.push_back(len);
  if (s->empty_first > 0) {
    --s->empty_first;
    return 1;
  }
  size_t n = std::min<size_t>(len, s->bytes.size() - s->offset);
  if (s->max_piece != 0) n = std::min<size_t>(n, s->max_piece);
  if (n != 0) std::memcpy(data, s->bytes.data() + s->offset, n);
  s->offset += n;
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return 1;
}

enum Family { kCompress, kChecksum, kScramble };

inline int32_t AddWriter(StreamChain* c, Family f) {
  switch (f) {
    case kCompress: return ChainAddCompressWriter(c);
    case kChecksum: return ChainAddChecksumWriter(c);
    case kScramble: return ChainAddScrambleWriter(c);
  }
  return 0;
}
inline int32_t AddReader(StreamChain* c, Family f) {
  switch (f) {
    case kCompress: return ChainAddCompressReader(c);
    case kChecksum: return ChainAddChecksumReader(c);
    case kScramble: return ChainAddScrambleReader(c);
  }
  return 0;
}

// The save order: additions go in front, so this lists compression,
// checksum, scrambling.
inline const std::vector<Family> kSaveAdds = {kScramble, kChecksum, kCompress};

// Call sizes: returns the size of the next call given what is left.
using Splitter = std::function<uint32_t(size_t left)>;
inline Splitter Fixed(uint32_t n) {
  return [n](size_t left) { return static_cast<uint32_t>(std::min<size_t>(n, left)); };
}
inline Splitter Random(uint32_t seed, uint32_t max) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, max](size_t left) {
    uint32_t n = std::uniform_int_distribution<uint32_t>(1, max)(*rng);
    return static_cast<uint32_t>(std::min<size_t>(n, left));
  };
}

// Writes `input` through a chain whose template got `adds` in this order.
inline std::optional<Bytes> Encode(const Bytes& input, const std::vector<Family>& adds,
                                   const Splitter& split, Sink* sink_out = nullptr) {
  StreamChain* tmpl = ChainNew();
  if (tmpl == nullptr) return std::nullopt;
  for (Family f : adds) {
    if (!AddWriter(tmpl, f)) {
      ChainClose(tmpl);
      return std::nullopt;
    }
  }
  Sink sink;
  StreamIoFn sink_fn = SinkFn, entry = nullptr;
  StreamChain* work = ChainOpenWrite(tmpl, &sink_fn, &entry);
  bool ok = work != nullptr && entry != nullptr;
  if (ok) {
    StreamContext ctx = {work, &sink};
    size_t off = 0;
    while (ok && off < input.size()) {
      uint32_t n = split(input.size() - off);
      uint32_t taken = 0;
      ok = entry(const_cast<uint8_t*>(input.data() + off), n, &taken, &ctx) && taken == n;
      off += n;
    }
    ok = ok && entry(nullptr, kStreamFinish, nullptr, &ctx);
  }
  if (work != nullptr) ChainClose(work);
  ChainClose(tmpl);
  if (!ok) return std::nullopt;
  if (sink_out != nullptr) *sink_out = sink;
  return sink.bytes;
}

// Reads a stream back through a template listing `adds` readers; reads in
// calls sized by `split` until a call delivers fewer than asked and the next
// delivers nothing. Null when a read fails.
inline std::optional<Bytes> Decode(const Bytes& stream, const std::vector<Family>& adds,
                                   const Splitter& split, Source* src_out = nullptr,
                                   Refusal* why = nullptr) {
  StreamChain* tmpl = ChainNew();
  if (tmpl == nullptr) return std::nullopt;
  for (Family f : adds) {
    if (!AddReader(tmpl, f)) {
      ChainClose(tmpl);
      return std::nullopt;
    }
  }
  Source src;
  src.bytes = stream;
  StreamIoFn src_fn = SourceFn, entry = nullptr;
  StreamChain* work = ChainOpenRead(tmpl, &src_fn, &entry, why);
  std::optional<Bytes> out;
  if (work != nullptr && entry != nullptr) {
    StreamContext ctx = {work, &src};
    Bytes got;
    bool ok = true;
    // Bounded: every productive call delivers at least one byte.
    for (size_t guard = 0; guard < stream.size() * 64 + 64; ++guard) {
      uint32_t want = split(SIZE_MAX);
      Bytes buf(want);
      uint32_t n = 0;
      if (!entry(buf.data(), want, &n, &ctx)) {
        ok = false;
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      if (n == 0) break;
    }
    if (ok) out = got;
  }
  if (work != nullptr) ChainClose(work);
  ChainClose(tmpl);
  if (src_out != nullptr) *src_out = src;
  return out;
}

// A single filter placed on its own at position 1 of a fresh chain, feeding
// a sink or drawing from a source: lets a test see one family's bytes.
struct Bare {
  StreamChain* chain = nullptr;
  StreamFilter* filter = nullptr;
  StreamContext ctx = {nullptr, nullptr};
  Sink sink;
  Source source;

  Bare(Family f, bool writer) {
    chain = ChainNew();
    if (writer) {
      AddWriter(chain, f);
    } else {
      AddReader(chain, f);
    }
    filter = chain->entries[0].filter;
    filter->state->position = 1;
    filter->state->next_fn = SinkFn;
    ctx = {chain, writer ? static_cast<void*>(&sink) : static_cast<void*>(&source)};
    if (!writer) filter->state->next_fn = SourceFn;
  }
  ~Bare() { ChainClose(chain); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  int32_t Write(const Bytes& b) {
    uint32_t taken = 0;
    return filter->state->write_fn(const_cast<uint8_t*>(b.data()), static_cast<uint32_t>(b.size()),
                                   &taken, &ctx) &&
           taken == b.size();
  }
  int32_t Finish() { return filter->state->write_fn(nullptr, kStreamFinish, nullptr, &ctx); }

  // Reader: feeds `stream`; consumes the 6 magic+tag bytes as the base
  // filter would and runs read_header.
  int32_t Open(const Bytes& stream) {
    source.bytes = stream;
    source.offset = kFilterHeaderSize;
    return filter->ops->read_header(filter, chain, stream.data(), kFilterHeaderSize, &ctx);
  }
  // One read call; nullopt when it fails.
  std::optional<Bytes> Read(uint32_t len, uint32_t* got_on_failure = nullptr) {
    Bytes buf(len);
    uint32_t n = 0;
    if (!filter->state->read_fn(buf.data(), len, &n, &ctx)) {
      if (got_on_failure != nullptr) *got_on_failure = n;
      return std::nullopt;
    }
    buf.resize(n);
    return buf;
  }
};

inline Bytes Header(int32_t tag) {
  return {'Z', 'R', 's', 'w', static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes Le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Inputs of different character: text-like, random, runs.
inline Bytes TextLike(size_t n, uint32_t seed) {
  static const char* words[] = {"key ", "value ", "root ", "name ", "data\n", "0x1f ", "registry ",
                                "path/", "a", "the "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}
inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}
inline Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    switch (rng() % 3) {
      case 0: out.insert(out.end(), rng() % 300 + 1, static_cast<uint8_t>(rng())); break;
      case 1: { Bytes r = RandomBytes(rng() % 200 + 1, static_cast<uint32_t>(rng())); out.insert(out.end(), r.begin(), r.end()); break; }
      default: {
        if (out.size() > 10) {
          size_t d = rng() % std::min<size_t>(out.size(), 9000) + 1;
          size_t len = rng() % 300 + 2;
          for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - d]);
        }
      }
    }
  }
  out.resize(n);
  return out;
}

// Test fixture base: installs the allocator and checks that every block
// was returned.
#define FILTER_FIXTURE(Name)                                                  \
  class Name : public ::testing::Test {                                       \
   protected:                                                                 \
    void SetUp() override {                                                   \
      filters_test::InstallTestAllocator();                                   \
      CountingAlloc::FailAt(0);                                               \
      live_at_start_ = CountingAlloc::live_blocks;                            \
    }                                                                         \
    void TearDown() override {                                                \
      CountingAlloc::FailAt(0);                                               \
      EXPECT_EQ(CountingAlloc::live_blocks, live_at_start_) << "leaked blocks";\
    }                                                                         \
    long live_at_start_ = 0;                                                  \
  }

}  // namespace filters_test

#endif  // VELREG_TESTS_FILTERS_FILTER_TEST_UTIL_H
