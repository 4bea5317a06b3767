// Scrambling filter: XORs the stream with the keystream of a 16-bit shift
// register. Scrambling and unscrambling are the same routine, so writer and
// reader agree as long as they run it over the same pieces.
#include <string.h>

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

int32_t ScrambleTag(StreamFilter*) { return FILTER_TAG_SCRAMBLE; }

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
  FilterState* st = FilterEnter(ctx, FILTER_TAG_SCRAMBLE);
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
    PutFilterHeader(head, FILTER_TAG_SCRAMBLE);
    PutLe16(param, Params(st)->reserved);
    st->header_done = 1;
    ok = PassWhole(st->next_fn, head, sizeof head, ctx) &&
         PassWhole(st->next_fn, param, sizeof param, ctx);
  }
  if (ok) ok = EnsureBuffer(st, len);
  if (ok) {
    memcpy(st->buf, data, len);
    ok = ScrambleKeystream(Params(st), st->buf, len);
  }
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
  FilterLeave(ctx);
  return ok;
}

int32_t ScrambleRead(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  FilterState* st = FilterEnter(ctx, FILTER_TAG_SCRAMBLE);
  if (st == nullptr) return 0;
  int32_t ok = EnsureBuffer(st, len);
  uint32_t got = 0;
  if (ok) {
    // Ask for exactly `len`, so the pieces mirror those of the writer.
    ok = st->next_fn(st->buf, len, &got, ctx);
    if (got > len) {  // a source that claims more than it was asked for
      got = 0;
      ok = 0;
    }
  }
  if (ok && got > 0) {
    ok = ScrambleKeystream(Params(st), st->buf, got);
    memcpy(data, st->buf, got);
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

}  // namespace

int32_t ScrambleKeystream(ScrambleParams* params, uint8_t* p, uint32_t n) {
  if (n == 0) return 1;
  KeystreamState* ks = params->keystream;
  uint32_t k = ks != nullptr ? ks->k & 0xFFFFu : kScrambleSeed;
  uint32_t even = ks != nullptr ? ks->even : 1;
  if (!even) {
    // The last word was half used: its high byte serves this first byte,
    // and the register is stepped only after a whole pair.
    *p++ ^= static_cast<uint8_t>(k >> 8);
    --n;
  }
  for (uint32_t pairs = n / 2; pairs > 0; --pairs) {
    p[0] ^= static_cast<uint8_t>(k);
    p[1] ^= static_cast<uint8_t>(k >> 8);
    p += 2;
    k = Step(k);
  }
  if (n & 1u) {
    *p ^= static_cast<uint8_t>(k);
    even = 0;
  } else {
    even = 1;
  }
  if (ks == nullptr) {
    ks = static_cast<KeystreamState*>(FilterAlloc(sizeof(KeystreamState)));
    if (ks == nullptr) return 0;
    params->keystream = ks;
  }
  ks->k = k;
  ks->even = even;
  return 1;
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
