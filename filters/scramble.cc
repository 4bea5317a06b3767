// Scrambling filter: XORs the stream with the keystream of a 16-bit shift
// register. Scrambling and unscrambling are the same routine, so writer and
// reader agree as long as they run it over the same pieces.
#include <string.h>

#include <atomic>

#include "filters/filters.h"
#include "filters/internal.h"

namespace {

ScrambleParams* Params(FilterState* st) { return static_cast<ScrambleParams*>(st->params); }

int32_t ScrambleRelease(StreamFilter* filter) {
  if (--filter->refs > 0) return filter->refs;
  if (filter->state != nullptr && filter->state->params != nullptr) {
    FilterFree(Params(filter->state)->keystream);
    FilterFree(filter->state->params);
  }
  FilterSkeletonFree(filter);
  return 0;
}

int32_t ScrambleTag(StreamFilter*) { return kFilterTagScramble; }

int32_t ScrambleClone(StreamFilter* filter, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = nullptr;
  if (!ScrambleFilterCreate(&f)) return 0;
  FilterCopySlots(filter, f);
  *out = f;
  return 1;
}

// Makes the work buffer hold at least `len` bytes; it never shrinks.
int32_t EnsureBuffer(FilterState* st, uint32_t len) {
  if (len <= st->cap) return 1;
  FilterFree(st->buf);
  st->buf = static_cast<uint8_t*>(FilterAlloc(len));
  st->cap = st->buf != nullptr ? len : 0;
  st->cursor = st->buf;
  return st->buf != nullptr;
}

int32_t ScrambleWrite(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  FilterState* st = FilterEnter(ctx, kFilterTagScramble);
  if (st == nullptr) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  int32_t ok;
  if (data == nullptr) {
    ok = st->next_fn(nullptr, len, count, ctx);
    FilterLeave(ctx);
    return ok;
  }
  ok = 1;
  if (!st->header_done) {
    uint8_t head[kFilterHeaderSize];
    uint8_t param[kScrambleParamSize];
    PutFilterHeader(head, kFilterTagScramble);
    PutLe16(param, Params(st)->reserved);
    st->header_done = 1;
    ok = PassWhole(st->next_fn, head, sizeof head, ctx) &&
         PassWhole(st->next_fn, param, sizeof param, ctx);
  }
  if (ok) ok = EnsureBuffer(st, len);
  // Copied and scrambled in one pass; the caller's bytes stay as they are.
  if (ok) ok = ScrambleKeystreamFrom(Params(st), st->buf, static_cast<const uint8_t*>(data), len);
  if (ok) {
    ok = st->next_fn(st->buf, len, count, ctx);
  } else if (count != nullptr) {
    *count = 0;
  }
  FilterLeave(ctx);
  return ok;
}

int32_t ScrambleReadHeader(StreamFilter* filter, StreamChain*, const uint8_t*, uint32_t header_len,
                           StreamContext* ctx) {
  if (header_len < kFilterHeaderSize) return 0;
  ctx->chain->ops->enter(ctx->chain);
  FilterState* st = filter->state;
  uint8_t param[kScrambleParamSize];
  const int32_t ok = ReadWhole(st->next_fn, param, sizeof param, ctx);
  if (ok) Params(st)->reserved = GetLe16(param);
  if (!ok) Refuse(ChainWhy(ctx), kLayerScramble, 0, "the data end inside the scrambling header");
  FilterLeave(ctx);
  return ok;
}

int32_t ScrambleRead(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  FilterState* st = FilterEnter(ctx, kFilterTagScramble);
  if (st == nullptr) return 0;
  Refusal* why = ChainWhy(ctx);
  // The bytes are read into the caller's buffer and unscrambled there: no
  // buffer of the filter's own and no copy. Ask for exactly `len`, so the
  // pieces mirror those of the writer.
  uint32_t got = 0;
  int32_t ok = st->next_fn(data, len, &got, ctx);
  if (got > len) {  // a source that claims more than it was asked for
    got = 0;
    ok = Refuse(why, kLayerScramble, kRefusalNoOffset, "the source delivered more than asked");
  }
  if (ok && got > 0) {
    ok = ScrambleKeystream(Params(st), static_cast<uint8_t*>(data), got);
    if (!ok) Refuse(why, kLayerNoMemory, kRefusalNoOffset, "no memory for the keystream state");
  }
  if (count != nullptr) *count = got;
  FilterLeave(ctx);
  return ok;
}

int32_t ScrambleCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out);

StreamFilter* NewScrambleReader() {
  StreamFilter* f = nullptr;
  if (!ScrambleFilterCreate(&f)) return nullptr;
  f->state->read_fn = ScrambleRead;
  f->ops->read_header = ScrambleReadHeader;
  f->ops->clone_for_read = ScrambleCloneForRead;
  return f;
}

int32_t ScrambleCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = NewScrambleReader();
  if (f == nullptr || !AddOrRelease(chain, f)) return 0;
  *out = f;
  return 1;
}

inline uint32_t Step(uint32_t k) { return (k >> 1) | (((k ^ (k >> 1)) & 1u) << 15); }

inline uint32_t TableWord(const KeystreamState* ks, uint32_t index) {
  return ks->table[2 * index] | static_cast<uint32_t>(ks->table[2 * index + 1]) << 8;
}

// Fills the table with the period that starts at k. Steps 1 to 15 from a
// word each take their new top bit from two bits of that word (bit j and
// bit j + 1 for step j + 1), so they are worked out from it directly.
void BuildTable(KeystreamState* ks, uint32_t k) {
  uint32_t i = 0;
  while (i < kKeystreamPeriod) {
    const uint32_t fresh = (k ^ (k >> 1)) & 0x7FFFu;
    for (uint32_t s = 0; s < 15 && i < kKeystreamPeriod; ++s, ++i) {
      const uint32_t w = s == 0 ? k : ((k >> s) | ((fresh & ((1u << s) - 1)) << (16 - s))) & 0xFFFFu;
      ks->table[2 * i] = static_cast<uint8_t>(w);
      ks->table[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
    k = ((k >> 15) | (fresh << 1)) & 0xFFFFu;
  }
  for (uint32_t j = 2 * kKeystreamPeriod; j < kKeystreamTableSize; ++j) {
    ks->table[j] = ks->table[j - 2 * kKeystreamPeriod];
  }
  ks->table_start = TableWord(ks, 0);
  ks->table_index = 0;
  ks->table_ready = 1;
}

typedef uint8_t Lane __attribute__((vector_size(32)));

// Writes n bytes from `from` XORed with the table from byte offset o (even,
// below the period) to p (the same place or one that does not overlap) and
// returns the offset after them. Always inlined into the two entry points
// below, each compiled for its own vector width.
__attribute__((always_inline)) inline uint32_t XorTable(const uint8_t* table, uint8_t* p, const uint8_t* from,
                                                        uint32_t n, uint32_t o) {
  constexpr uint32_t kBytes = 2 * kKeystreamPeriod;
  constexpr uint32_t kStride = 2 * sizeof(Lane);
  static_assert(kKeystreamTableSize >= kBytes + 2 * sizeof(Lane), "table must run on past the period");
  while (n >= kStride) {
    Lane a, b, ka, kb;
    memcpy(&a, from, sizeof a);
    memcpy(&b, from + sizeof a, sizeof b);
    memcpy(&ka, table + o, sizeof ka);
    memcpy(&kb, table + o + sizeof ka, sizeof kb);
    a ^= ka;
    b ^= kb;
    memcpy(p, &a, sizeof a);
    memcpy(p + sizeof a, &b, sizeof b);
    p += kStride;
    from += kStride;
    n -= kStride;
    o += kStride;
    if (o >= kBytes) o -= kBytes;
  }
  for (; n > 0; --n) {
    *p++ = *from++ ^ table[o++];
    if (o == kBytes) o = 0;
  }
  return o;
}

uint32_t XorTablePlain(const uint8_t* table, uint8_t* p, const uint8_t* from, uint32_t n, uint32_t o) {
  return XorTable(table, p, from, n, o);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint32_t XorTableAvx2(const uint8_t* table, uint8_t* p, const uint8_t* from,
                                                     uint32_t n, uint32_t o) {
  return XorTable(table, p, from, n, o);
}

// 0 until the processor has been asked, then 1 or 2. The answer never
// changes, so threads asking at the same time all store the same value; the
// atomic (relaxed, no ordering needed) keeps that from being a data race.
std::atomic<int> g_have_avx2{0};

bool HaveAvx2() {
  int have = g_have_avx2.load(std::memory_order_relaxed);
  if (have == 0) {
    __builtin_cpu_init();
    have = __builtin_cpu_supports("avx2") ? 2 : 1;
    g_have_avx2.store(have, std::memory_order_relaxed);
  }
  return have == 2;
}
#endif

uint32_t XorKeystream(const uint8_t* table, uint8_t* p, const uint8_t* from, uint32_t n, uint32_t o) {
#if defined(__x86_64__) || defined(__i386__)
  if (n >= 64 && HaveAvx2()) return XorTableAvx2(table, p, from, n, o);
#endif
  return XorTablePlain(table, p, from, n, o);
}

}  // namespace

int32_t ScrambleKeystreamFrom(ScrambleParams* params, uint8_t* p, const uint8_t* from, uint32_t n) {
  if (n == 0) return 1;
  KeystreamState* ks = params->keystream;
  if (ks == nullptr) {
    ks = static_cast<KeystreamState*>(FilterAlloc(sizeof(KeystreamState)));
    if (ks == nullptr) {
      if (p != from) memcpy(p, from, n);
      // No state to keep: run the register directly, so the bytes change
      // as the call would have changed them.
      uint32_t k = kScrambleSeed;
      for (; n >= 2; n -= 2, p += 2, k = Step(k)) {
        p[0] ^= static_cast<uint8_t>(k);
        p[1] ^= static_cast<uint8_t>(k >> 8);
      }
      if (n != 0) *p ^= static_cast<uint8_t>(k);
      return 0;
    }
    ks->k = kScrambleSeed;
    ks->even = 1;
    ks->table_ready = 0;
    params->keystream = ks;
  }
  const uint32_t k = ks->k & 0xFFFFu;
  // The table follows the register; a register set from outside (or a
  // fresh state) starts a new one.
  if (!ks->table_ready || ks->table_index >= kKeystreamPeriod || TableWord(ks, ks->table_index) != k) {
    BuildTable(ks, k);
  }
  uint32_t index = ks->table_index;
  if (!ks->even) {
    // The last word was half used: its high byte serves this first byte,
    // and the register is stepped only after a whole pair.
    *p++ = *from++ ^ ks->table[2 * index + 1];
    --n;
  }
  // Each pair takes the word's low then high byte and steps the register,
  // which is the table read on from the word's low byte.
  const uint32_t pairs = n / 2;
  if (pairs != 0) {
    XorKeystream(ks->table, p, from, 2 * pairs, 2 * index);
    p += 2 * pairs;
    from += 2 * pairs;
    index = (index + pairs) % kKeystreamPeriod;
  }
  if (n & 1u) {
    *p = *from ^ ks->table[2 * index];
    ks->even = 0;
  } else {
    ks->even = 1;
  }
  ks->table_index = index;
  ks->k = TableWord(ks, index);
  return 1;
}

int32_t ScrambleKeystream(ScrambleParams* params, uint8_t* p, uint32_t n) {
  return ScrambleKeystreamFrom(params, p, p, n);
}

int32_t ScrambleFilterCreate(StreamFilter** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  static const FamilyOps kFamily = {ScrambleRelease, ScrambleTag, ScrambleClone};
  ScrambleParams* p = static_cast<ScrambleParams*>(FilterAlloc(sizeof(ScrambleParams)));
  if (p == nullptr) return 0;
  StreamFilter* f = FilterSkeletonNew(kFamily, kScrambleBufSize);
  if (f == nullptr) {
    FilterFree(p);
    return 0;
  }
  p->keystream = nullptr;
  p->reserved = 0;
  f->state->params = p;
  *out = f;
  return 1;
}

int32_t ChainAddScrambleWriter(StreamChain* chain) {
  StreamFilter* f = nullptr;
  if (!ScrambleFilterCreate(&f)) return 0;
  f->state->write_fn = ScrambleWrite;
  return AddOrRelease(chain, f);
}

int32_t ChainAddScrambleReader(StreamChain* chain) {
  StreamFilter* f = NewScrambleReader();
  if (f == nullptr) return 0;
  return AddOrRelease(chain, f);
}
