// Compression reader: decodes the item stream into an output area that keeps
// the last W delivered bytes in front of the bytes being produced.
//
// Area layout for one read call of `len` bytes (size W + len + spare):
//   [0, W)            the W bytes before the previous call's area end
//   [W, W + pending)  bytes decoded beyond the previous delivery
//   [W + pending, …)  bytes decoded now; decoding stops at W + len, and a
//                     match may run past it by up to kCompressMaxMatch - 1
//                     bytes and its copy's last move a little further,
//                     which the spare (kCompressAreaSpare) covers
// Every back-reference is checked against W and against the bytes decoded
// so far in the stream before it is copied, so the copy never leaves the area.
#include <string.h>

#include "filters/filters.h"
#include "filters/internal.h"

namespace {

// Input side of one read call.
struct Input {
  FilterState* st;
  DecoderState* dec;
  StreamContext* ctx;
  bool first_chunk;  // no chunk read yet in this call
};

enum Fetch { kByte, kEnd, kFail };

Fetch RefillAndTake(Input& in, uint8_t* b) {
  FilterState* st = in.st;
  const uint32_t ask = in.first_chunk ? kCompressBufSize : in.dec->last_chunk;
  in.first_chunk = false;
  if (ask == 0) return kEnd;
  uint32_t got = 0;
  if (!st->next_fn(st->buf, ask, &got, in.ctx)) return kFail;
  if (got > ask) {
    Refuse(ChainWhy(in.ctx), kLayerCompress, kRefusalNoOffset, "the layer below delivered more than asked");
    return kFail;
  }
  if (got == 0) return kEnd;
  in.dec->consumed += st->avail;
  st->avail = got;
  st->cursor = st->buf;
  in.dec->last_chunk = got;
  *b = *st->cursor++;
  return kByte;
}

inline Fetch TakeByte(Input& in, uint8_t* b) {
  FilterState* st = in.st;
  if (st->cursor < st->buf + st->avail) {
    *b = *st->cursor++;
    return kByte;
  }
  return RefillAndTake(in, b);
}

Fetch LoadControl(Input& in) {
  uint8_t lo = 0, hi = 0;
  Fetch f = TakeByte(in, &lo);
  if (f == kByte) f = TakeByte(in, &hi);
  if (f != kByte) return f;
  in.dec->control = static_cast<uint16_t>(lo | (hi << 8));
  in.dec->bits_left = 16;
  return kByte;
}

// Takes one control bit; loads the next word as soon as the 16th is taken.
inline Fetch TakeBit(Input& in, uint32_t* bit) {
  DecoderState* dec = in.dec;
  *bit = dec->control & 1u;
  dec->control = static_cast<uint16_t>(dec->control >> 1);
  if (--dec->bits_left == 0) return LoadControl(in);
  return kByte;
}

// The widest block move of the decoder: a match copy from 16 or more bytes
// back, and the fast loop's literal run.
constexpr uint32_t kMoveBytes = 16;

// Room behind the output area's limit. Decoding stops at the limit, but an
// item that starts before it finishes: a match starting at the last byte
// before the limit runs kCompressMaxMatch - 1 bytes past it, and the last
// move of its copy up to kMoveBytes - 1 more. A literal run's move, from
// below the limit, reaches less far.
constexpr uint32_t kCompressAreaSpare = (kCompressMaxMatch - 1) + (kMoveBytes - 1);
static_assert(kCompressAreaSpare == 270, "a changed match length or move width moves the spare");
static_assert(kMoveBytes - 1 <= kCompressAreaSpare, "a literal run's move stays in the spare");

// Copies a match of `length` bytes from `dist` back. Distances of 16 and
// more move 16 bytes at a time, 8 to 15 8 bytes at a time (each load lies
// wholly behind the bytes already written); the last move may run up to 15
// bytes past the match, into the area's spare room, and those bytes are
// rewritten by whatever follows.
inline void CopyMatch(uint8_t* to, uint32_t dist, uint32_t length) {
  const uint8_t* from = to - dist;
  if (dist >= kMoveBytes) {
    uint32_t i = 0;
    do {
      uint8_t v[kMoveBytes];
      memcpy(v, from + i, kMoveBytes);
      memcpy(to + i, v, kMoveBytes);
      i += kMoveBytes;
    } while (i < length);
  } else if (dist >= 8) {
    for (uint32_t i = 0; i < length; i += 8) {
      uint64_t v;
      memcpy(&v, from + i, 8);
      memcpy(to + i, &v, 8);
    }
  } else if (dist == 1) {
    memset(to, *from, length);
  } else {
    // Byte by byte, so that a distance below the length repeats bytes.
    for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
  }
}

// Input bytes the fast loop wants in hand before a pass. Its literal run
// moves kMoveBytes and takes at most one literal per control bit but the
// word's last; the item after the run reads at most a control word and
// then three data bytes (a long match with its length byte; a literal on
// the word's last bit reads a control word and one).
constexpr uint32_t kControlBits = 16;
constexpr uint32_t kControlWordBytes = 2;
constexpr uint32_t kMaxItemDataBytes = 3;
constexpr uint32_t kMaxLiteralRun = kControlBits - 1;
static_assert(kMaxLiteralRun <= kMoveBytes, "one move carries a whole literal run");
constexpr uint32_t kFastInput = kMaxLiteralRun + kControlWordBytes + kMaxItemDataBytes > kMoveBytes
                                    ? kMaxLiteralRun + kControlWordBytes + kMaxItemDataBytes
                                    : kMoveBytes;
static_assert(kFastInput == 20, "a changed item layout moves the fast loop's input margin");

enum FastStop { kFastMore, kFastEnd, kFastFail };

// Decodes items while the input buffer holds kFastInput bytes and the
// output is below the limit, without the per-byte refill checks of the
// general loop; it stops at the same item boundaries and leaves the same
// state (input position, control word, bits left, bytes decoded) as that
// loop would.
FastStop FastItems(FilterState* st, DecoderState* dec, uint8_t* area, uint32_t* out_pos, uint32_t limit,
                   uint32_t w) {
  const uint8_t* ip = st->cursor;
  const uint8_t* const iend = st->buf + st->avail;
  uint32_t bits = dec->control;
  uint32_t left = dec->bits_left;
  uint32_t out = *out_pos;
  const uint32_t out_start = out;
  // A match may reach back to the stream's first byte and no further.
  // Before W bytes are decoded, `floor` is that byte's index in the area;
  // after, out - dist >= floor follows from dist <= W. So a match costs one
  // comparison, and the bytes decoded are counted once, when the loop ends.
  const uint32_t floor = out_start - dec->decoded;
  FastStop stop = kFastMore;
  uint8_t scratch[kMoveBytes];
  while (out < limit && static_cast<uint32_t>(iend - ip) >= kFastInput) {
    // Each pass takes the literals before the next match (none when the
    // word's next bit is 0), then that match: the literal-or-match branch
    // that would otherwise open every item is mispredicted about as often
    // as not, while copying no literals costs one move.
    uint32_t run = static_cast<uint32_t>(__builtin_ctz(~bits));
    if (run >= left) run = left - 1;  // the word's last bit: see below
    if (run > limit - out) run = limit - out;
    // run <= 15; area and input have room. With no literals the move goes
    // to a scratch block, so that it leaves nothing in the area for the
    // match's loads to wait on.
    uint8_t* const to = run != 0 ? area + out : scratch;
    memcpy(to, ip, kMoveBytes);
    ip += run;
    out += run;
    bits >>= run;
    left -= run;
    if (out >= limit) break;
    if (bits & 1u) {
      // A literal on the word's last bit: its byte follows the next word.
      area[out++] = ip[2];
      bits = static_cast<uint32_t>(ip[0]) | static_cast<uint32_t>(ip[1]) << 8;
      ip += 3;
      left = 16;
      continue;
    }
    // A match: 2 control bits (0 1, long) or 4 (0 0 h l, short), read from
    // this word and, past its end, from the next.
    // With more than 4 bits left in the word (most matches) the next word
    // is not needed, and not loading it keeps the load off the chain from
    // one item's position to the next.
    uint32_t peek, is_long, k;
    const uint8_t* dp = ip;
    if (left > 4) {
      peek = bits;
      is_long = (peek >> 1) & 1u;
      k = 4 - 2 * is_long;
      bits >>= k;
      left -= k;
    } else {
      peek = bits | (static_cast<uint32_t>(ip[0]) | static_cast<uint32_t>(ip[1]) << 8) << left;
      is_long = (peek >> 1) & 1u;
      k = 4 - 2 * is_long;
      const bool reload = k >= left;
      dp = ip + (reload ? 2 : 0);
      bits = reload ? (peek >> left) >> (k - left) : bits >> k;
      left = reload ? 16 - (k - left) : left - k;
    }
    const uint32_t a = dp[0], c = dp[1];
    uint32_t length, dist;
    if (is_long) {
      dist = 8192u - ((c >> 3) * 256u + a);
      length = (c & 7u) + 2;
      ip = dp + 2;
      if ((c & 7u) == 0) {
        const uint32_t n = *ip++;
        if (n == 0) {
          stop = kFastEnd;
          break;
        }
        if (n == 1) continue;  // a long match of length byte 1 copies nothing
        length = n + 1;
      }
    } else {
      dist = 256u - a;
      length = 2 + ((peek >> 1) & 2u) + ((peek >> 3) & 1u);
      ip = dp + 1;
    }
    if (dist > w || out - dist < floor) {
      stop = kFastFail;
      break;
    }
    CopyMatch(area + out, dist, length);
    out += length;
  }
  st->cursor = const_cast<uint8_t*>(ip);
  dec->control = static_cast<uint16_t>(bits);
  dec->bits_left = static_cast<uint8_t>(left);
  const uint32_t decoded = dec->decoded + (out - out_start);
  dec->decoded = decoded < w ? decoded : w;
  *out_pos = out;
  return stop;
}

int32_t CompressReadHeader(StreamFilter* filter, StreamChain*, const uint8_t*, uint32_t header_len,
                           StreamContext* ctx) {
  if (header_len != kFilterHeaderSize) return 0;
  Refusal* why = ChainWhy(ctx);
  ctx->chain->ops->enter(ctx->chain);
  FilterState* st = filter->state;
  CompressParams* p = static_cast<CompressParams*>(st->params);
  uint8_t param[kCompressParamSize];
  int32_t ok = ReadWhole(st->next_fn, param, sizeof param, ctx);
  if (!ok) Refuse(why, kLayerCompress, 0, "the data end inside the compression header");
  if (ok) {
    // The output area is sized from W: take only windows that the writer's
    // items can use (no distance exceeds 8192).
    const uint32_t w = GetLe32(param);
    ok = w != 0 && w <= kCompressMaxWindow;
    if (!ok) Refuse(why, kLayerCompress, 0, "window out of range (1 to 8192)");
    if (ok) {
      p->window = w;
      p->reserved = GetLe16(param + 4);
    }
  }
  FilterLeave(ctx);
  return ok;
}

// Makes the area for a call of `len` bytes and moves the kept bytes to its
// front. Returns the area or null (said in *why).
uint8_t* PrepareArea(CompressParams* p, uint32_t len, Refusal* why) {
  const uint32_t w = p->window;
  const uint64_t need64 = static_cast<uint64_t>(w) + len + kCompressAreaSpare;
  REFUSE_IF(need64 > 0xFFFFFFFFull, why, kLayerLimit, kRefusalNoOffset,
            "a read request too large for the output area");
  const uint32_t need = static_cast<uint32_t>(need64);
  if (p->history != nullptr && p->history_size >= need) {
    memmove(p->history, p->area_end - w, static_cast<size_t>(w) + p->pending);
    return p->history;
  }
  uint8_t* area = static_cast<uint8_t*>(FilterAlloc(need));
  REFUSE_IF(area == nullptr, why, kLayerNoMemory, kRefusalNoOffset, "no memory for the output area");
  if (p->history != nullptr) {
    memcpy(area, p->area_end - w, static_cast<size_t>(w) + p->pending);
    FilterFree(p->history);
  } else {
    memset(area, 0, w);
  }
  p->history = area;
  p->history_size = need;
  p->area_end = area + w;
  return area;
}

int32_t CompressRead(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  FilterState* st = FilterEnter(ctx, kFilterTagCompress);
  if (st == nullptr) return 0;
  CompressParams* p = static_cast<CompressParams*>(st->params);
  DecoderState* dec = static_cast<DecoderState*>(p->codec);
  if (dec != nullptr && dec->failed) {
    FilterLeave(ctx);
    return 0;
  }
  if (st->finished) {
    FilterLeave(ctx);
    return 1;
  }
  Refusal* why = ChainWhy(ctx);
  if (dec == nullptr) {
    dec = static_cast<DecoderState*>(FilterAlloc(sizeof(DecoderState)));
    if (dec == nullptr) {
      Refuse(why, kLayerNoMemory, kRefusalNoOffset, "no memory for the decoder state");
      FilterLeave(ctx);
      return 0;
    }
    memset(dec, 0, sizeof *dec);
    dec->kind = kCodecDecoder;
    p->codec = dec;
  }
  uint8_t* area = PrepareArea(p, len, why);
  if (area == nullptr) {
    FilterLeave(ctx);
    return 0;
  }
  const uint32_t w = p->window;
  uint32_t out = w + p->pending;
  const uint32_t limit = w + len;
  Input in = {st, dec, ctx, true};
  bool fail = false;
  bool end = false;

  if (!st->started) {
    st->started = 1;
    const Fetch f = LoadControl(in);
    if (f == kFail) fail = true;
    if (f == kEnd) end = true;
  }
  // One item per pass; an input that ends inside an item ends the stream
  // without that item. While the input buffer holds enough bytes the fast
  // loop takes the items; this one takes those near the buffer's end.
  while (out < limit && !fail && !end) {
    if (st->started && !st->finished) {
      const FastStop stop = FastItems(st, dec, area, &out, limit, w);
      if (stop == kFastFail) {
        Refuse(why, kLayerCompress, dec->consumed + static_cast<uint32_t>(st->cursor - st->buf),
               "a match reaches back beyond the window or before the start of the data");
        fail = true;
        break;
      }
      if (stop == kFastEnd) {
        st->finished = 1;
        break;
      }
      if (out >= limit) break;
    }
    uint32_t bit = 0;
    uint8_t a = 0, b = 0, c = 0;
    Fetch f = TakeBit(in, &bit);
    uint32_t length = 0, dist = 0;
    if (f == kByte && bit == 1) {
      f = TakeByte(in, &a);
      if (f == kByte) {
        area[out++] = a;
        if (dec->decoded < w) ++dec->decoded;
        continue;
      }
    } else if (f == kByte) {
      f = TakeBit(in, &bit);
      if (f == kByte && bit == 0) {
        uint32_t hb = 0, lb = 0;
        f = TakeBit(in, &hb);
        if (f == kByte) f = TakeBit(in, &lb);
        if (f == kByte) f = TakeByte(in, &c);
        length = 2 + 2 * hb + lb;
        dist = 256u - c;
      } else if (f == kByte) {
        f = TakeByte(in, &a);
        if (f == kByte) f = TakeByte(in, &b);
        if (f == kByte) {
          dist = 8192u - ((static_cast<uint32_t>(b) >> 3) * 256u + a);
          if ((b & 7u) != 0) {
            length = (b & 7u) + 2;
          } else {
            f = TakeByte(in, &c);
            if (f == kByte && c == 0) {
              st->finished = 1;
              break;
            }
            length = c == 1 ? 0 : c + 1u;
          }
        }
      }
    }
    if (f == kFail) {
      fail = true;
      break;
    }
    if (f == kEnd) {
      end = true;
      break;
    }
    if (length == 0) continue;  // a long match of length byte 1 copies nothing
    if (dist > w || dist > dec->decoded) {
      const uint32_t at = dec->consumed + static_cast<uint32_t>(st->cursor - st->buf);
      Refuse(why, kLayerCompress, at,
             dist > w ? "a match reaches back beyond the window" : "a match reaches before the start of the data");
      fail = true;
      break;
    }
    CopyMatch(area + out, dist, length);
    out += length;
    dec->decoded = dec->decoded + length < w ? dec->decoded + length : w;
  }
  if (end) st->finished = 1;
  if (fail) {
    dec->failed = 1;
    FilterLeave(ctx);
    return 0;
  }
  const uint32_t produced = out - w;
  const uint32_t n = produced < len ? produced : len;
  memcpy(data, area + w, n);
  p->pending = produced - n;
  p->area_end = area + limit;
  if (count != nullptr) *count = n;
  FilterLeave(ctx);
  return 1;
}

int32_t CompressCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out);

StreamFilter* NewCompressReader() {
  StreamFilter* f = nullptr;
  if (!CompressFilterCreate(&f)) return nullptr;
  f->state->read_fn = CompressRead;
  f->ops->read_header = CompressReadHeader;
  f->ops->clone_for_read = CompressCloneForRead;
  return f;
}

int32_t CompressCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = NewCompressReader();
  if (f == nullptr || !AddOrRelease(chain, f)) return 0;
  *out = f;
  return 1;
}

}  // namespace

int32_t ChainAddCompressReader(StreamChain* chain) {
  StreamFilter* f = NewCompressReader();
  if (f == nullptr) return 0;
  return AddOrRelease(chain, f);
}
