// Compression writer: LZSS items (literals and back-references into the
// last W bytes) under 16-bit control words. The output bytes are stored
// format, so each step follows the encoder's rules exactly; in particular
// the history kept between calls depends on the call sizes.
#include <string.h>

#include "filters/filters.h"
#include "filters/internal.h"
#include "filters/match_search.h"
#include "filters/match_tree.h"

uint32_t g_compress_tree_policy = kTreeAuto;

namespace {

constexpr uint32_t kW = kCompressWindow;

// Output side of one call: the output buffer with its fill, flushed to the
// next stage in blocks of exactly kCompressBufSize bytes.
struct Emitter {
  FilterState* st;
  EncoderState* enc;
  StreamContext* ctx;
  uint32_t fill;
  int32_t ok;
};

void Append(Emitter& e, const uint8_t* bytes, uint32_t n) {
  while (n > 0 && e.ok) {
    uint32_t room = kCompressBufSize - e.fill;
    uint32_t take = n < room ? n : room;
    memcpy(e.st->buf + e.fill, bytes, take);
    e.fill += take;
    bytes += take;
    n -= take;
    if (e.fill == kCompressBufSize) {
      e.ok = PassWhole(e.st->next_fn, e.st->buf, kCompressBufSize, e.ctx);
      e.fill = 0;
    }
  }
}

// Writes the control word and the `count` data bytes gathered behind it.
// With room for a whole word in the output buffer the bytes go straight in
// (the pending buffer is copied whole: bytes past `count` land beyond the
// fill and are overwritten before the buffer is passed on); only a word that
// reaches the buffer's end goes through Append, which passes full blocks.
inline void FlushWord(Emitter& e, uint32_t word, uint32_t count) {
  if (e.ok && kCompressBufSize - e.fill >= 2 + kCompressMaxPending) {
    uint8_t* out = e.st->buf + e.fill;
    PutLe16(out, static_cast<uint16_t>(word));
    memcpy(out + 2, e.enc->pending, kCompressMaxPending);
    e.fill += 2 + count;
    return;
  }
  uint8_t out[2 + kCompressMaxPending];
  PutLe16(out, static_cast<uint16_t>(word));
  memcpy(out + 2, e.enc->pending, count);
  Append(e, out, 2u + count);
}

// The control word being filled, its bit count and the number of data bytes
// behind it, kept in locals while a call codes items (the data bytes go to
// the encoder's pending buffer, whose stores could otherwise alias them and
// force a reload per item). Load and Store move them to and from the encoder.
// Here the word's bits sit from bit 0 up in the order they were added (the
// encoder keeps them entering at bit 15, i.e. the same bits shifted to the
// top), so an item's control bits are added with one shift and one test.
struct Word {
  uint32_t control;  // bits so far at 0 .. bits - 1, the first at bit 0
  uint32_t bits;     // 0 .. 15 between items
  uint32_t count;
  uint8_t* pending;
};

inline Word LoadWord(EncoderState* enc) {
  const uint32_t bits = enc->bit_count;
  const uint32_t control = bits != 0 ? static_cast<uint32_t>(enc->control) >> (16 - bits) : 0;
  return Word{control, bits, enc->pending_count, enc->pending};
}

inline void StoreWord(EncoderState* enc, const Word& w) {
  enc->control = static_cast<uint16_t>(w.bits != 0 ? w.control << (16 - w.bits) : 0);
  enc->bit_count = static_cast<uint8_t>(w.bits);
  enc->pending_count = static_cast<uint8_t>(w.count);
}

// Adds an item's `k` control bits (1..4; the first in bit 0 of `v`). A word
// filled by them is written at once with the data bytes gathered so far:
// the item's own data bytes, added after its bits, follow the next word.
inline void AddBits(Emitter& e, Word& w, uint32_t v, uint32_t k) {
  w.control |= v << w.bits;
  w.bits += k;
  if (w.bits >= 16) {
    FlushWord(e, w.control & 0xFFFFu, w.count);
    w.control >>= 16;
    w.bits -= 16;
    w.count = 0;
  }
}

inline void AddData(Word& w, uint32_t byte) { w.pending[w.count++] = static_cast<uint8_t>(byte); }

inline void Link(EncoderState* enc, const uint8_t* buf, uint32_t p) {
  enc->chain[p] = enc->head[buf[p]];
  enc->head[buf[p]] = static_cast<int16_t>(p);
}

inline int16_t Lower(int16_t v, uint32_t by) {
  return v < static_cast<int32_t>(by) ? static_cast<int16_t>(-1) : static_cast<int16_t>(v - by);
}

// Drops `by` positions from the tables: head entries and moved chain
// entries are lowered by `by` (those below it become -1), and the chain
// table moves down with the bytes it describes. A writer that keeps no
// chain (the fast search reads none) leaves it as it is: it is never read,
// and lowering its 18432 entries at every slide cost about 7% of the time
// on inputs that compress well.
void ShiftTables(EncoderState* enc, uint32_t by, bool keep_chain) {
  for (uint32_t i = 0; i < 256; ++i) enc->head[i] = Lower(enc->head[i], by);
  if (keep_chain) {
    for (uint32_t i = by; i < kCompressChainEntries; ++i) enc->chain[i - by] = Lower(enc->chain[i], by);
    for (uint32_t i = kCompressChainEntries - by; i < kCompressChainEntries; ++i) enc->chain[i] = -1;
  }
  MatchIndexShift(enc->index, by);
  MatchTreeShift(enc->tree, by);
}

EncoderState* EnsureEncoder(CompressParams* p) {
  if (p->codec != nullptr) return static_cast<EncoderState*>(p->codec);
  EncoderState* enc = static_cast<EncoderState*>(FilterAlloc(sizeof(EncoderState)));
  if (enc == nullptr) return nullptr;
  memset(enc, 0, sizeof *enc);
  enc->kind = kCodecEncoder;
  p->codec = enc;
  return enc;
}

// The match search's index is made and freed with the tables it follows.
int32_t EnsureTables(EncoderState* enc) {
  if (enc->head != nullptr && enc->chain != nullptr && enc->index != nullptr) return 1;
  if (enc->head == nullptr) {
    enc->head = static_cast<int16_t*>(FilterAlloc(256 * sizeof(int16_t)));
    if (enc->head != nullptr) memset(enc->head, 0xFF, 256 * sizeof(int16_t));
  }
  if (enc->chain == nullptr) {
    enc->chain = static_cast<int16_t*>(FilterAlloc(kCompressChainEntries * sizeof(int16_t)));
    if (enc->chain != nullptr) memset(enc->chain, 0xFF, kCompressChainEntries * sizeof(int16_t));
  }
  if (enc->index == nullptr) enc->index = MatchIndexNew();
  if (enc->head != nullptr && enc->chain != nullptr && enc->index != nullptr) return 1;
  FreeEncoderTables(enc);
  return 0;
}

// The tree is made only once a stream needs it. Null (out of memory): the
// chains go on alone, which gives the same bytes.
int32_t EnsureTree(EncoderState* enc) {
  if (enc->tree == nullptr) enc->tree = MatchTreeNew();
  return enc->tree != nullptr;
}

// The chains' cost is in the lookups every search makes; the tree's in the
// walk every position takes, also inside matches, which grows with the
// matches (on runs and few-letter text its paths get long). So the tree
// takes the stretches where nearly every search finds nothing (random
// bytes: about 1.5 times the chains' speed), the chains the rest. Each index
// catches up on the positions it missed when it is used again (entering at
// most a window of them), so switching changes no result. The choice is
// made per block of searches: a block with few matches sends the next one
// to the tree, and the tree hands back at once when matches come.
constexpr uint32_t kBlockSearches = 4096;
constexpr uint32_t kTreeMaxMatches = 16;    // a block with at most this many moves to the tree
constexpr uint32_t kTreeLeaveMatches = 64;  // the tree leaves once a block has this many

inline void TreeTurn(EncoderState* enc, uint32_t length) {
  if (length >= 3) ++enc->block_matches;
  if (enc->use_tree && enc->block_matches >= kTreeLeaveMatches) {
    enc->use_tree = 0;
  } else if (++enc->block_searches != kBlockSearches) {
    return;
  } else {
    enc->use_tree = enc->block_matches <= kTreeMaxMatches && EnsureTree(enc);
  }
  enc->block_searches = 0;
  enc->block_matches = 0;
}

void PutHeader(FilterState* st, const CompressParams* p) {
  PutFilterHeader(st->buf, kFilterTagCompress);
  PutLe32(st->buf + kFilterHeaderSize, p->window);
  PutLe16(st->buf + kFilterHeaderSize + 4, p->reserved);
  st->header_done = 1;
}

// Emits one match of length m at distance d (1..W) back.
inline void EmitMatch(Emitter& e, Word& w, uint32_t m, uint32_t d) {
  const uint32_t neg = (0x10000u - d) & 0xFFFFu;  // 16-bit two's complement of -d
  if (m <= 5 && d <= 255) {
    // Bits 0, 0, then (m - 2) as two bits, high one first.
    AddBits(e, w, (((m - 2) >> 1) << 2) | (((m - 2) & 1) << 3), 4);
    AddData(w, neg & 255);
  } else {
    AddBits(e, w, 2, 2);  // bits 0, 1
    AddData(w, neg & 255);
    AddData(w, ((neg >> 8) & 31) * 8 + (m <= 9 ? m - 2 : 0));
    if (m >= 10) AddData(w, m - 1);
  }
}

int32_t CompressFinish(FilterState* st, CompressParams* p, uint32_t len, uint32_t* count,
                       StreamContext* ctx) {
  Emitter e = {st, nullptr, ctx, 0, 1};
  if (!st->header_done) {
    PutHeader(st, p);
    e.fill = kCompressHeaderSize;
  } else {
    e.fill = static_cast<uint32_t>(st->cursor - st->buf);
  }
  e.enc = EnsureEncoder(p);
  int32_t ok = 0;
  if (e.enc != nullptr) {
    // End item: bits 0, 1 and the data bytes 255, 0, 0.
    Word w = LoadWord(e.enc);
    AddBits(e, w, 2, 2);
    AddData(w, 255);
    AddData(w, 0);
    AddData(w, 0);
    // Last control word, its first bit at bit 0 (the rest 0); 0 when the
    // end item filled the previous word.
    FlushWord(e, w.control, w.count);
    StoreWord(e.enc, Word{0, 0, 0, nullptr});
    FreeEncoderTables(e.enc);
    if (e.ok) e.ok = PassWhole(st->next_fn, st->buf, e.fill, ctx);
    e.fill = 0;
    ok = e.ok;
  }
  st->cursor = st->buf + e.fill;
  st->finished = 1;
  if (ok) return st->next_fn(nullptr, len, count, ctx);
  return 0;
}

int32_t CompressWriteData(FilterState* st, CompressParams* p, const uint8_t* data, uint32_t len,
                          uint32_t* count, StreamContext* ctx) {
  EncoderState* enc = EnsureEncoder(p);
  if (enc == nullptr) return 0;
  const uint32_t h = p->history != nullptr ? p->history_size : 0;
  const uint64_t total = static_cast<uint64_t>(h) + len;
  if (total > 0xFFFFFFFFull) return 0;
  uint32_t n = static_cast<uint32_t>(total);
  // Working buffer: the retained history followed by the new bytes.
  if (p->history == nullptr || enc->work_cap < n) {
    uint8_t* work = static_cast<uint8_t*>(FilterAlloc(n != 0 ? n : 1));
    if (work == nullptr) return 0;
    if (h != 0) memcpy(work, p->history, h);
    FilterFree(p->history);
    p->history = work;
    enc->work_cap = n != 0 ? n : 1;
  }
  p->history_size = h;
  if (len != 0) memcpy(p->history + h, data, len);

  Emitter e = {st, enc, ctx, 0, 1};
  if (!st->header_done) {
    PutHeader(st, p);
    e.fill = kCompressHeaderSize;
  } else {
    e.fill = static_cast<uint32_t>(st->cursor - st->buf);
  }
  if (!EnsureTables(enc)) return 0;

  // Positions are relative to `base`; a slide advances it by W instead of
  // moving the bytes, which gives the same positions and contents.
  uint8_t* base = p->history;
  uint32_t pos = h;
  if (!st->started && n > h) {
    // The stream's first byte: a literal without a search. Its table entry
    // is made only now that it exists.
    Word w = LoadWord(enc);
    AddBits(e, w, 1, 1);
    AddData(w, base[h]);
    StoreWord(enc, w);
    enc->head[base[h]] = static_cast<int16_t>(h);
    st->started = 1;
    pos = h + 1;
  }
  const MatchSearchFn search = g_compress_match_search;
  // The fast search keeps its own index and reads no chain; the chain is
  // kept for any other search (the reference, and test wrappers of both).
  const bool keep_chain = search != MatchSearchFast;
  // The tree finder shares the fast search's work (see TreeTurn).
  const uint32_t policy = search == MatchSearchFast ? g_compress_tree_policy : kTreeNever;
  if (policy != kTreeAuto) enc->use_tree = policy == kTreeAlways;
  if (enc->use_tree && !EnsureTree(enc)) enc->use_tree = 0;
  Word w = LoadWord(enc);
  for (; pos < n && e.ok; ++pos) {
    if (keep_chain) Link(enc, base, pos);
    const uint32_t maxlen = n - pos < kCompressMaxMatch ? n - pos : kCompressMaxMatch;
    const uint32_t low = pos > kW ? pos - kW : 0;
    const MatchFound best = enc->use_tree ? MatchTreeSearch(enc->tree, base, pos, maxlen, low)
                                          : search(enc->index, base, pos, maxlen, low, enc->chain);
    if (policy == kTreeAuto) TreeTurn(enc, best.length);
    const uint32_t m = best.length;
    const uint32_t d = pos - best.position;
    if (m >= 3 || (m >= 2 && d <= kMatch2Reach)) {
      if (keep_chain) {
        for (uint32_t q = pos + 1; q < pos + m; ++q) Link(enc, base, q);
      }
      EmitMatch(e, w, m, d);
      pos += m - 1;
    } else {
      AddBits(e, w, 1, 1);
      AddData(w, base[pos]);
    }
    if (pos > 2 * kW) {
      ShiftTables(enc, kW, keep_chain);
      base += kW;
      pos -= kW;
      n -= kW;
    }
  }
  StoreWord(enc, w);
  // Retain the history: the last n - W bytes when n > W, else all n.
  const uint32_t drop = n > kW ? kW : 0;
  if (drop != 0) ShiftTables(enc, drop, keep_chain);
  if (base + drop != p->history) memmove(p->history, base + drop, n - drop);
  p->history_size = n - drop;
  st->cursor = st->buf + e.fill;
  if (count != nullptr) *count = e.ok ? len : 0;
  return e.ok;
}

int32_t CompressWrite(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  FilterState* st = FilterEnter(ctx, kFilterTagCompress);
  if (st == nullptr) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  CompressParams* p = static_cast<CompressParams*>(st->params);
  int32_t ok;
  if (st->finished || (data == nullptr && len != kStreamFinish)) {
    ok = st->next_fn(data, len, count, ctx);
  } else if (data == nullptr) {
    ok = CompressFinish(st, p, len, count, ctx);
  } else {
    if (count != nullptr) *count = 0;
    ok = CompressWriteData(st, p, static_cast<const uint8_t*>(data), len, count, ctx);
  }
  FilterLeave(ctx);
  return ok;
}

}  // namespace

int32_t ChainAddCompressWriter(StreamChain* chain) {
  StreamFilter* f = nullptr;
  if (!CompressFilterCreate(&f)) return 0;
  f->state->write_fn = CompressWrite;
  return AddOrRelease(chain, f);
}
