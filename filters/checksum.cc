// Checksum filter: cuts the stream into blocks, each led by the CRC-32
// register over its data and its length, and refuses a block whose check
// value does not match on reading.
#include <string.h>

#include "filters/filters.h"
#include "filters/internal.h"
#include "base/crc32.h"

namespace {

ChecksumParams* Params(FilterState* st) { return static_cast<ChecksumParams*>(st->params); }

int32_t ChecksumRelease(StreamFilter* filter) {
  if (--filter->refs > 0) return filter->refs;
  if (filter->state != nullptr) FilterFree(filter->state->params);
  FilterSkeletonFree(filter);
  return 0;
}

int32_t ChecksumTag(StreamFilter*) { return kFilterTagChecksum; }

int32_t ChecksumClone(StreamFilter* filter, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = nullptr;
  if (!ChecksumFilterCreate(&f)) return 0;
  FilterCopySlots(filter, f);
  *out = f;
  return 1;
}

// Passes one block of n bytes at `block` (check value, length, data) on as
// three calls.
int32_t PassBlock(FilterState* st, ChecksumParams* p, const uint8_t* block, uint32_t n, StreamContext* ctx) {
  uint8_t check[4];
  uint8_t length[2];
  PutLe32(check, Crc32Update(kCrc32Preset, block, n));
  PutLe16(length, static_cast<uint16_t>(n));
  const int32_t ok = PassWhole(st->next_fn, check, 4, ctx) &&
                     PassWhole(st->next_fn, length, 2, ctx) &&
                     PassWhole(st->next_fn, block, n, ctx);
  p->fill = 0;
  p->reg = kCrc32Preset;
  st->cursor = st->buf;
  return ok;
}

int32_t ChecksumWrite(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  FilterState* st = FilterEnter(ctx, kFilterTagChecksum);
  if (st == nullptr) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  ChecksumParams* p = Params(st);
  int32_t ok = 1;
  if (data == nullptr) {
    if (!st->finished && len == kStreamFinish) {
      ok = PassBlock(st, p, st->buf, p->fill, ctx);
      st->finished = 1;
    }
    if (ok) ok = st->next_fn(nullptr, len, count, ctx);
    FilterLeave(ctx);
    return ok;
  }
  uint32_t copied = 0;
  if (!st->header_done) {
    uint8_t head[kFilterHeaderSize];
    uint8_t param[kChecksumParamSize];
    PutFilterHeader(head, kFilterTagChecksum);
    PutLe32(param, p->block_size);
    PutLe16(param + 4, p->reserved);
    st->header_done = 1;
    ok = PassWhole(st->next_fn, head, sizeof head, ctx) &&
         PassWhole(st->next_fn, param, sizeof param, ctx);
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  while (ok && copied < len) {
    if (p->fill == 0 && len - copied >= p->block_size) {
      // A whole block in the caller's bytes goes on from there, uncopied.
      // As with a copied block, the bytes count as taken even if passing
      // them on fails.
      ok = PassBlock(st, p, src + copied, p->block_size, ctx);
      copied += p->block_size;
      continue;
    }
    uint32_t n = p->block_size - p->fill;
    if (n > len - copied) n = len - copied;
    memcpy(st->buf + p->fill, src + copied, n);
    p->fill += n;
    st->cursor = st->buf + p->fill;
    copied += n;
    if (p->fill == p->block_size) ok = PassBlock(st, p, st->buf, p->fill, ctx);
  }
  if (count != nullptr) *count = copied;
  FilterLeave(ctx);
  return ok;
}

int32_t ChecksumReadHeader(StreamFilter* filter, StreamChain*, const uint8_t*, uint32_t header_len,
                           StreamContext* ctx) {
  if (header_len != kFilterHeaderSize) return 0;
  Refusal* why = ChainWhy(ctx);
  ctx->chain->ops->enter(ctx->chain);
  FilterState* st = filter->state;
  ChecksumParams* p = Params(st);
  uint8_t param[kChecksumParamSize];
  int32_t ok = ReadWhole(st->next_fn, param, sizeof param, ctx);
  if (!ok) Refuse(why, kLayerChecksum, 0, "the data end inside the checksum header");
  if (ok) {
    const uint32_t size = GetLe32(param);
    // The block buffer is sized from the stream: take only sizes that a
    // 16-bit block length can fill.
    ok = size != 0 && size <= kChecksumMaxBlockSize;
    if (!ok) Refuse(why, kLayerChecksum, 0, "block size out of range (1 to 65535)");
    if (ok) {
      p->block_size = size;
      p->reserved = GetLe16(param + 4);
      p->taken = 0;
      FilterFree(st->buf);
      st->buf = static_cast<uint8_t*>(FilterAlloc(size));
      st->cap = st->buf != nullptr ? size : 0;
      st->cursor = st->buf;
      st->avail = 0;
      ok = st->buf != nullptr;
      if (!ok) Refuse(why, kLayerNoMemory, kRefusalNoOffset, "no memory for the checksum block buffer");
    }
  }
  FilterLeave(ctx);
  return ok;
}

// Reads the next block into `to` (room for the block size). Returns 1 with
// *n its length, 1 with *ended set at the clean end of the data, or 0 on a
// damaged or truncated block (said in the chain's refusal record).
int32_t ReadBlock(FilterState* st, ChecksumParams* p, uint8_t* to, uint32_t* n, int32_t* ended,
                  StreamContext* ctx) {
  Refusal* why = ChainWhy(ctx);
  const uint32_t at = p->taken;  // offset of this block's check value
  uint8_t check[4];
  uint8_t length[2];
  uint32_t got = 0;
  *n = 0;
  *ended = 0;
  if (!st->next_fn(check, 4, &got, ctx)) return 0;
  if (got == 0) {  // the stream ended after a whole block
    *ended = 1;
    return 1;
  }
  REFUSE_IF(got != 4 || !ReadWhole(st->next_fn, length, 2, ctx), why, kLayerChecksum, at,
            "the data end inside a block header");
  const uint32_t size = GetLe16(length);
  REFUSE_IF(size > p->block_size, why, kLayerChecksum, at, "block length exceeds the block size");
  REFUSE_IF(!ReadWhole(st->next_fn, to, size, ctx), why, kLayerChecksum, at,
            "the data end inside a block");
  // An empty block carries the register's start value; any other value is
  // damage, not an end marker.
  REFUSE_IF(Crc32Update(kCrc32Preset, to, size) != GetLe32(check), why, kLayerChecksum, at,
            "check value mismatch");
  p->taken = at + kChecksumBlockHeader + size;
  *n = size;
  *ended = size == 0;
  return 1;
}

int32_t ChecksumRead(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  FilterState* st = FilterEnter(ctx, kFilterTagChecksum);
  if (st == nullptr) return 0;
  ChecksumParams* p = Params(st);
  uint8_t* dst = static_cast<uint8_t*>(data);
  uint32_t delivered = 0;
  int32_t ok = 1;
  bool short_block = false;
  while (delivered < len && !st->finished) {
    if (st->avail > 0) {
      uint32_t n = st->avail < len - delivered ? st->avail : len - delivered;
      memcpy(dst + delivered, st->cursor, n);
      st->cursor += n;
      st->avail -= n;
      delivered += n;
      continue;
    }
    // A short block is delivered in the call that read it, and the call
    // ends with it, so a reader upstream sees its bytes before the end.
    if (short_block) break;
    // With room for a whole block the block goes straight to the caller
    // (checked there before it counts as delivered); otherwise through the
    // block buffer.
    const bool direct = len - delivered >= p->block_size;
    uint32_t n = 0;
    int32_t ended = 0;
    if (!ReadBlock(st, p, direct ? dst + delivered : st->buf, &n, &ended, ctx)) {
      st->finished = 1;
      ok = 0;
      break;
    }
    if (ended) {
      st->finished = 1;
      break;
    }
    short_block = n < p->block_size;
    if (direct) {
      delivered += n;
    } else {
      st->avail = n;
      st->cursor = st->buf;
    }
  }
  if (count != nullptr) *count = delivered;
  FilterLeave(ctx);
  return ok;
}

int32_t ChecksumCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out);

StreamFilter* NewChecksumReader() {
  StreamFilter* f = nullptr;
  if (!ChecksumFilterCreate(&f)) return nullptr;
  f->state->read_fn = ChecksumRead;
  f->ops->read_header = ChecksumReadHeader;
  f->ops->clone_for_read = ChecksumCloneForRead;
  return f;
}

int32_t ChecksumCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = NewChecksumReader();
  if (f == nullptr || !AddOrRelease(chain, f)) return 0;
  *out = f;
  return 1;
}

}  // namespace

int32_t ChecksumFilterCreate(StreamFilter** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  static const FamilyOps kFamily = {ChecksumRelease, ChecksumTag, ChecksumClone};
  ChecksumParams* p = static_cast<ChecksumParams*>(FilterAlloc(sizeof(ChecksumParams)));
  if (p == nullptr) return 0;
  StreamFilter* f = FilterSkeletonNew(kFamily, kChecksumBlockSize);
  if (f == nullptr) {
    FilterFree(p);
    return 0;
  }
  p->fill = 0;
  p->reg = kCrc32Preset;
  p->block_size = kChecksumBlockSize;
  p->reserved = 0;
  p->taken = 0;
  f->state->params = p;
  *out = f;
  return 1;
}

int32_t ChainAddChecksumWriter(StreamChain* chain) {
  StreamFilter* f = nullptr;
  if (!ChecksumFilterCreate(&f)) return 0;
  f->state->write_fn = ChecksumWrite;
  return AddOrRelease(chain, f);
}

int32_t ChainAddChecksumReader(StreamChain* chain) {
  StreamFilter* f = NewChecksumReader();
  if (f == nullptr) return 0;
  return AddOrRelease(chain, f);
}
