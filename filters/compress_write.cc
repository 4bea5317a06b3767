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
uint64_t g_compress_batch_from = 64 * 1024;

// How a stream's searches run: which search, whether the byte chain is
// kept, how the tree finder shares the work (see TreeTurn).
struct SearchPlan {
  MatchSearchFn search;
  bool keep_chain;
  uint32_t policy;
};


constexpr uint32_t kMaxWorkers = 16;
// A run of calls pays one start (emptied tables, entering its first call's
// history); four 16 KiB calls per worker keep that small and the gathered
// bytes near 64 KiB per worker.
constexpr uint32_t kCallsPerWorker = 4;
constexpr uint32_t kMaxBatchCalls = 256;

struct BatchCall {
  uint32_t offset;   // of the call's bytes in CompressBatch::bytes
  uint32_t length;
  uint32_t history;  // bytes before it that it may refer to
  uint32_t first;    // the stream's first byte opens it (a literal without a search)
  uint32_t* bits;    // its items (ItemOut), in CompressBatch::items
  uint32_t bit_count;
  uint8_t* data;
  uint32_t data_count;
  uint32_t ok;       // coded, and left the history the next call expects
};

struct CompressBatch {
  uint8_t* bytes;      // the first call's history, then the calls' bytes
  uint32_t bytes_cap;
  uint32_t fill;
  uint32_t next_history;  // history of the next call to arrive
  uint32_t calls;
  uint8_t* items;      // the calls' item buffers
  uint32_t items_cap;
  EncoderState* worker[kMaxWorkers];  // worker[0] is the stream's encoder
  uint32_t ranges;     // runs of calls in the batch being coded
  uint32_t ran;        // a batch has been coded: the calls go to the workers for good
  SearchPlan plan;
  BatchCall call[kMaxBatchCalls];
  // The previous batch, coded and not yet written: its items are packed as
  // one more job beside the coding of the next batch, or by the finish.
  uint8_t* held_items;
  uint32_t held_items_cap;
  uint32_t held_calls;
  BatchCall held[kMaxBatchCalls];
  // Where the packing job writes (the arguments of the RunBatch that runs
  // it) and whether it succeeded.
  FilterState* pack_st;
  const CompressParams* pack_p;
  StreamContext* pack_ctx;
  int32_t pack_ok;
};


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
// The byte chain (36 KiB) is made only for a search that reads it: the fast
// search keeps its own index, and a save on several workers would otherwise
// hold one unread chain per worker at its memory peak.
int32_t EnsureTables(EncoderState* enc, bool keep_chain) {
  if (enc->head != nullptr && (enc->chain != nullptr || !keep_chain) && enc->index != nullptr) return 1;
  if (enc->head == nullptr) {
    enc->head = static_cast<int16_t*>(FilterAlloc(256 * sizeof(int16_t)));
    if (enc->head != nullptr) memset(enc->head, 0xFF, 256 * sizeof(int16_t));
  }
  if (enc->chain == nullptr && keep_chain) {
    enc->chain = static_cast<int16_t*>(FilterAlloc(kCompressChainEntries * sizeof(int16_t)));
    if (enc->chain != nullptr) memset(enc->chain, 0xFF, kCompressChainEntries * sizeof(int16_t));
  }
  if (enc->index == nullptr) enc->index = MatchIndexNew();
  if (enc->head != nullptr && (enc->chain != nullptr || !keep_chain) && enc->index != nullptr) return 1;
  FreeEncoderTables(enc);
  return 0;
}

// The tree is made only once a stream needs it. Null (out of memory): the
// chains go on alone, which gives the same bytes.
// Under hold (a worker thread) nothing is made: the wish is noted and the
// tree made before the next batch.
int32_t EnsureTree(EncoderState* enc) {
  if (enc->tree == nullptr) {
    if (enc->hold) {
      enc->tree_wanted = 1;
      return 0;
    }
    enc->tree = MatchTreeNew();
  }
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

// Where the coding loop puts its items: the filter's own output (control
// words and data bytes, flushed in blocks) or, on a worker, a call's items
// kept apart (ItemOut, below) to be written in order afterwards.
struct WordOut {
  Emitter e;
  Word w;
  bool ok() const { return e.ok != 0; }
  void Bits(uint32_t v, uint32_t k) { AddBits(e, w, v, k); }
  void LongBits(uint32_t) { AddBits(e, w, 2, 2); }
  void Data(uint32_t byte) { AddData(w, byte); }
};

// One call's items as a worker codes them: their control bits in order from
// bit 0 of bits[0] up, and their data bytes in order. A long match's two
// bits (0 1) are followed here by a third that the stream does not hold: 1
// when the match has a length byte (three data bytes), so that the packer
// learns an item's size from its bits alone. A call of n positions has at
// most 2n bits (a literal takes 1 per position, a match at most 4 for 2)
// and n data bytes (a match of m >= 2 has at most 3, and 1 when m < 6).
struct ItemOut {
  uint32_t* bits;
  uint32_t bit_count;
  uint64_t acc;       // bits not yet stored, from bit 0
  uint32_t acc_bits;
  uint8_t* data;
  uint32_t data_count;
  bool ok() const { return true; }
  void Bits(uint32_t v, uint32_t k) {
    acc |= static_cast<uint64_t>(v) << acc_bits;
    acc_bits += k;
    bit_count += k;
    if (acc_bits >= 32) {
      bits[(bit_count - acc_bits) >> 5] = static_cast<uint32_t>(acc);
      acc >>= 32;
      acc_bits -= 32;
    }
  }
  void LongBits(uint32_t length_byte) { Bits(2u | length_byte << 2, 3); }
  void Data(uint32_t byte) { data[data_count++] = static_cast<uint8_t>(byte); }
  // Stores the last part word and a zero word behind it (the packer reads
  // up to 4 bits past an item's first).
  void Finish() {
    const uint32_t at = (bit_count - acc_bits) >> 5;
    bits[at] = static_cast<uint32_t>(acc);
    bits[at + 1] = 0;
  }
};

// Words of ItemOut::bits and bytes of ItemOut::data a call of n bytes needs.
inline uint32_t ItemWords(uint32_t n) { return n / 16 + 2; }
// ... and the room for its data bytes, kept a whole number of words so that
// the next call's words stay aligned.
inline uint64_t ItemDataRoom(uint32_t n) { return (static_cast<uint64_t>(n) + 4) & ~3ull; }

// Emits one match of length m at distance d (1..W) back.
template <typename Out>
inline void EmitMatch(Out& out, uint32_t m, uint32_t d) {
  const uint32_t neg = (0x10000u - d) & 0xFFFFu;  // 16-bit two's complement of -d
  if (m <= 5 && d <= 255) {
    // Bits 0, 0, then (m - 2) as two bits, high one first.
    out.Bits((((m - 2) >> 1) << 2) | (((m - 2) & 1) << 3), 4);
    out.Data(neg & 255);
  } else {
    out.LongBits(m >= 10 ? 1u : 0u);  // bits 0, 1
    out.Data(neg & 255);
    out.Data(((neg >> 8) & 31) * 8 + (m <= 9 ? m - 2 : 0));
    if (m >= 10) out.Data(m - 1);
  }
}

inline SearchPlan PlanSearches() {
  const MatchSearchFn search = g_compress_match_search;
  // The fast search keeps its own index and reads no chain; the chain is
  // kept for any other search (the reference, and test wrappers of both).
  // The tree finder shares the fast search's work.
  return SearchPlan{search, search != MatchSearchFast,
                    search == MatchSearchFast ? g_compress_tree_policy : kTreeNever};
}

// The stream's first byte: a literal without a search. Its table entry is
// made only now that it exists.
template <typename Out>
inline void FirstLiteral(EncoderState* enc, const uint8_t* base, uint32_t h, Out& out) {
  out.Bits(1, 1);
  out.Data(base[h]);
  enc->head[base[h]] = static_cast<int16_t>(h);
}

// Codes positions pos .. n - 1 of the buffer at `base` (a call's bytes
// behind the history it may refer to), sliding by W as the stream's rules
// say, and leaves the tables at the history the call retains: the last
// n - W bytes when n > W (n after the slides), else all n. Returns that
// length; `base` then points at its first byte.
template <typename Out>
inline uint32_t CodeCall(EncoderState* enc, const uint8_t*& base, uint32_t pos, uint32_t n,
                         const SearchPlan& plan, Out& out) {
  const MatchSearchFn search = plan.search;
  const bool keep_chain = plan.keep_chain;
  const uint32_t policy = plan.policy;
  if (policy != kTreeAuto) enc->use_tree = policy == kTreeAlways;
  if (enc->use_tree && !EnsureTree(enc)) enc->use_tree = 0;
  for (; pos < n && out.ok(); ++pos) {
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
      EmitMatch(out, m, d);
      pos += m - 1;
    } else {
      out.Bits(1, 1);
      out.Data(base[pos]);
    }
    if (pos > 2 * kW) {
      ShiftTables(enc, kW, keep_chain);
      base += kW;
      pos -= kW;
      n -= kW;
    }
  }
  const uint32_t drop = n > kW ? kW : 0;
  if (drop != 0) ShiftTables(enc, drop, keep_chain);
  base += drop;
  return n - drop;
}

// The history a call of `len` bytes leaves behind `h` bytes of history, as
// CodeCall's slides give it: one slide each time an item ends past 2W
// (items are at most kCompressMaxMatch < W long, and the last ends at n - 1).
inline uint32_t HistoryAfter(uint32_t h, uint32_t len) {
  uint32_t n = h + len;
  if (len != 0) {
    while (n - 1 > 2 * kW) n -= kW;
  }
  return n > kW ? n - kW : n;
}

// The filter's output as the last call left it (the header first).
inline Emitter OpenEmitter(FilterState* st, const CompressParams* p, EncoderState* enc,
                           StreamContext* ctx) {
  Emitter e = {st, enc, ctx, 0, 1};
  if (!st->header_done) {
    PutHeader(st, p);
    e.fill = kCompressHeaderSize;
  } else {
    e.fill = static_cast<uint32_t>(st->cursor - st->buf);
  }
  return e;
}

// ---------------------------------------------------------------------------
// Calls coded side by side. No item reaches past its call's end or further
// back than W, and a search's result depends only on the bytes of its
// window, so a call coded on its own after the history the one-thread writer
// would have kept gives that writer's items. The batch gathers calls (their
// bytes after the history of the first), works out each call's history from
// the call sizes alone (HistoryAfter), and hands contiguous runs of calls to
// the workers, each with tables of its own emptied at the run's start. The
// items come back per call and are written here, in order, through the same
// control-word packing: the output is byte for byte the one-thread output.

bool GrowBlock(uint8_t** block, uint32_t* cap, uint64_t need, uint32_t keep) {
  if (need <= *cap) return true;
  if (need > 0xFFFFFFFFull) return false;
  uint64_t grown = static_cast<uint64_t>(*cap) * 2;
  if (grown < need) grown = need;
  if (grown > 0xFFFFFFFFull) grown = need;
  uint8_t* fresh = static_cast<uint8_t*>(FilterAlloc(static_cast<uint32_t>(grown)));
  if (fresh == nullptr) return false;
  if (keep != 0) memcpy(fresh, *block, keep);
  FilterFree(*block);
  *block = fresh;
  *cap = static_cast<uint32_t>(grown);
  return true;
}

// Empties a worker's tables for a run that starts afresh.
void ResetTables(EncoderState* enc) {
  memset(enc->head, 0xFF, 256 * sizeof(int16_t));
  MatchIndexReset(enc->index);
  MatchTreeReset(enc->tree);
  enc->use_tree = 0;
  enc->block_searches = 0;
  enc->block_matches = 0;
}

// Job `r`: codes the r-th run of calls with worker r's tables.
void CodeRange(void* arg, uint32_t r) {
  CompressBatch* b = static_cast<CompressBatch*>(arg);
  EncoderState* enc = b->worker[r];
  const uint32_t from = r * b->calls / b->ranges;
  const uint32_t to = (r + 1) * b->calls / b->ranges;
  ResetTables(enc);
  for (uint32_t k = from; k < to; ++k) {
    BatchCall& c = b->call[k];
    const uint8_t* base = b->bytes + c.offset - c.history;
    ItemOut out = {c.bits, 0, 0, 0, c.data, 0};
    uint32_t pos = c.history;
    if (c.first) {
      FirstLiteral(enc, base, pos, out);
      ++pos;
    }
    const uint32_t kept = CodeCall(enc, base, pos, c.history + c.length, b->plan, out);
    out.Finish();
    c.bit_count = out.bit_count;
    c.data_count = out.data_count;
    // The history worked out from the sizes must be the one the coding left.
    const uint32_t expect = k + 1 < b->calls ? b->call[k + 1].history : b->next_history;
    c.ok = kept == expect;
    if (!c.ok) return;
  }
}

// The most data bytes one control word gathers (kCompressMaxPending keeps
// room for them), and how far past an item's first data byte the packer
// loads: it moves every item's data as one 4-byte block and keeps 1 to 3.
constexpr uint32_t kMaxWordData = 25;
constexpr uint32_t kPackMove = 4;
static_assert(kMaxWordData - 1 + kPackMove <= kCompressMaxPending,
              "the packer's data move stays in the pending buffer");
// Bytes behind the last call's data that the packer's last move may read.
constexpr uint32_t kPackReadSlack = kPackMove - 1;

// Writes a call's items through the stream's packing, in order. An item's
// kind comes from its first two bits: x 1 a literal (1 bit, 1 data byte),
// 0 0 a short match (4 bits, 1), 1 0 a long match (2 bits and the length
// byte bit, 2 or 3 bytes). The bits wait in a 64-bit register and the
// sizes come from constant tables of four entries, so one item's work
// hangs on the last one's only through a shift: the item-by-item packer,
// which reloaded the bits from memory and branched three ways per item,
// ran alone on the saving thread between batches for about a sixth of a
// save's work on five workers. A save of 100,000 values on five workers,
// best of 10, median of six rounds: 47.5 -> 43.8 ms.
void PackCall(WordOut& out, const BatchCall& c) {
  const uint32_t* word = c.bits;
  const uint8_t* data = c.data;
  // Copies in locals, so that the word's bit and byte counts stay in
  // registers across the items.
  Emitter e = out.e;
  Word w = out.w;
  // ItemOut::Finish leaves a zero word behind the last, so two are there.
  uint64_t acc = static_cast<uint64_t>(word[0]) | static_cast<uint64_t>(word[1]) << 32;
  word += 2;
  uint32_t held = 64;
  for (uint32_t i = 0; i < c.bit_count;) {
    const uint32_t kind = static_cast<uint32_t>(acc & 3u) * 4;
    const uint32_t taken = (0x1314u >> kind) & 15u;  // 00: 4, x1: 1, 10: 3
    const uint32_t sent = (0x1214u >> kind) & 15u;   // 00: 4, x1: 1, 10: 2
    const uint32_t n = 1 + (kind == 8) * (1 + static_cast<uint32_t>((acc >> 2) & 1u));
    AddBits(e, w, static_cast<uint32_t>(acc) & ((1u << sent) - 1), sent);
    memcpy(w.pending + w.count, data, kPackMove);
    w.count += n;
    data += n;
    acc >>= taken;
    held -= taken;
    i += taken;
    // `held` bits are loaded and not taken. Word j is loaded only once more
    // than 32 (j - 1) bits are taken, and at most bit_count are, so j stays
    // at most bit_count / 32 + 1: the zero word ItemOut::Finish leaves.
    if (held < 32) {
      acc |= static_cast<uint64_t>(*word++) << held;
      held += 32;
    }
  }
  out.e = e;
  out.w = w;
}

// Workers 1 .. n - 1 get encoders (and tables) of their own; made here, on
// the stream's thread, as are the prefix chains and trees their last batch
// asked for. Returns how many workers have what they need (at least 1).
uint32_t PrepareWorkers(CompressBatch* b, uint32_t n) {
  uint32_t ready = 1;
  for (; ready < n; ++ready) {
    EncoderState*& w = b->worker[ready];
    if (w == nullptr) {
      w = static_cast<EncoderState*>(FilterAlloc(sizeof(EncoderState)));
      if (w == nullptr) break;
      memset(w, 0, sizeof *w);
      w->kind = kCodecEncoder;
    }
    if (!EnsureTables(w, false)) break;
  }
  for (uint32_t r = 0; r < ready; ++r) {
    EncoderState* w = b->worker[r];
    MatchIndexHold(w->index, 0);
    MatchIndexMakeWanted(w->index);
    if (w->tree_wanted) EnsureTree(w);
    w->tree_wanted = 0;
  }
  return ready;
}

// Writes the held batch's items in order through the stream's packing.
// 0 when the next stage fails.
int32_t PackHeld(CompressBatch* b, FilterState* st, const CompressParams* p, EncoderState* enc,
                 StreamContext* ctx) {
  if (b->held_calls == 0) return 1;
  WordOut out = {OpenEmitter(st, p, enc, ctx), LoadWord(enc)};
  for (uint32_t k = 0; k < b->held_calls && out.ok(); ++k) PackCall(out, b->held[k]);
  StoreWord(enc, out.w);
  st->cursor = st->buf + out.e.fill;
  b->held_calls = 0;
  return out.ok() ? 1 : 0;
}

// Job `j` of a batch: the coding of run j, and past the runs the packing of
// the held batch. The packer touches only the stream's output side (the
// filter's buffer, the encoder's control word and pending bytes, the next
// stages), the coders only their tables and their calls' item buffers, and
// no coder allocates (hold), so the two sides share nothing while they run.
void BatchJob(void* arg, uint32_t j) {
  CompressBatch* b = static_cast<CompressBatch*>(arg);
  if (j < b->ranges) {
    CodeRange(b, j);
  } else {
    b->pack_ok = PackHeld(b, b->pack_st, b->pack_p, b->worker[0], b->pack_ctx);
  }
}

// Codes the gathered calls while the previous batch's items are written;
// the batch then holds the calls just coded (written by the next RunBatch
// or by CompressFinish) and only the history of the next call. Writing
// beside the coding takes the packing off the saving thread's own time
// between batches (a save of 100,000 values on five workers, best of 10,
// median of six rounds: 43.8 -> 37.0 ms), at the cost of a second item
// buffer (about 1 B/value more at the save's peak). 0 when memory runs
// out or the next stage fails.
int32_t RunBatch(FilterState* st, CompressParams* p, EncoderState* enc, StreamContext* ctx) {
  CompressBatch* b = enc->batch;
  if (b->calls == 0) return 1;
  uint64_t need = kPackReadSlack;
  for (uint32_t k = 0; k < b->calls; ++k) {
    need += 4ull * ItemWords(b->call[k].length) + ItemDataRoom(b->call[k].length);
  }
  if (!GrowBlock(&b->items, &b->items_cap, need, 0)) return 0;
  uint8_t* at = b->items;
  for (uint32_t k = 0; k < b->calls; ++k) {
    BatchCall& c = b->call[k];
    c.bits = reinterpret_cast<uint32_t*>(at);  // FilterAlloc blocks are word-aligned
    at += 4u * ItemWords(c.length);
    c.data = at;
    at += ItemDataRoom(c.length);
    c.ok = 0;
  }
  if (!EnsureTables(enc, false)) return 0;
  uint32_t workers = g_chain_run_jobs != nullptr ? g_chain_workers : 1;
  if (workers > kMaxWorkers) workers = kMaxWorkers;
  if (workers > b->calls) workers = b->calls;
  b->ranges = PrepareWorkers(b, workers);
  b->plan = PlanSearches();
  for (uint32_t r = 0; r < b->ranges; ++r) {
    b->worker[r]->hold = 1;
    MatchIndexHold(b->worker[r]->index, 1);
  }
  b->ran = 1;
  b->pack_st = st;
  b->pack_p = p;
  b->pack_ctx = ctx;
  b->pack_ok = 1;
  const uint32_t jobs = b->ranges + (b->held_calls != 0 ? 1 : 0);
  if (jobs > 1 && g_chain_run_jobs != nullptr) {
    g_chain_run_jobs(g_chain_jobs_user, BatchJob, b, jobs);
  } else {
    for (uint32_t j = 0; j < jobs; ++j) BatchJob(b, j);
  }
  for (uint32_t r = 0; r < b->ranges; ++r) {
    b->worker[r]->hold = 0;
    MatchIndexHold(b->worker[r]->index, 0);
  }
  if (!b->pack_ok) return 0;
  for (uint32_t k = 0; k < b->calls; ++k) {
    if (!b->call[k].ok) return 0;
  }

  // The calls just coded become the held batch, their items with them.
  memcpy(b->held, b->call, b->calls * sizeof(BatchCall));
  b->held_calls = b->calls;
  uint8_t* const items = b->items;
  const uint32_t items_cap = b->items_cap;
  b->items = b->held_items;
  b->items_cap = b->held_items_cap;
  b->held_items = items;
  b->held_items_cap = items_cap;
  memmove(b->bytes, b->bytes + b->fill - b->next_history, b->next_history);
  b->fill = b->next_history;
  b->calls = 0;
  return 1;
}

// Once the stream's last batch is coded only the held items are still
// needed: the coders' tables and encoders and the gathered bytes go before
// those items are written. The image is then nearly whole, so this is
// where a save's memory peaks.
void ReleaseCoders(EncoderState* enc) {
  CompressBatch* b = enc->batch;
  for (uint32_t r = 1; r < kMaxWorkers; ++r) {
    if (b->worker[r] == nullptr) continue;
    FreeEncoderTables(b->worker[r]);
    FilterFree(b->worker[r]);
    b->worker[r] = nullptr;
  }
  FreeSearchTables(enc);
  FilterFree(b->bytes);
  b->bytes = nullptr;
  b->bytes_cap = 0;
  b->fill = 0;
  FilterFree(b->items);
  b->items = nullptr;
  b->items_cap = 0;
}

// Codes one call on this thread, behind the history the previous calls
// left in the stream's working buffer.
int32_t CodeOnThisThread(FilterState* st, CompressParams* p, EncoderState* enc, const uint8_t* data,
                         uint32_t len, StreamContext* ctx) {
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

  const SearchPlan plan = PlanSearches();
  if (!EnsureTables(enc, plan.keep_chain)) return 0;
  WordOut out = {OpenEmitter(st, p, enc, ctx), LoadWord(enc)};

  // Positions are relative to `base`; a slide advances it by W instead of
  // moving the bytes, which gives the same positions and contents.
  const uint8_t* base = p->history;
  uint32_t pos = h;
  if (!st->started && n > h) {
    FirstLiteral(enc, base, h, out);
    st->started = 1;
    pos = h + 1;
  }
  const uint32_t kept = CodeCall(enc, base, pos, n, plan, out);
  StoreWord(enc, out.w);
  if (base != p->history) memmove(p->history, base, kept);
  p->history_size = kept;
  st->cursor = st->buf + out.e.fill;
  return out.e.ok;
}

// A stream's calls gathered before any batch was coded, coded here on this
// thread after all, in order, as they would have been coded as they came:
// the stream ended, or its batch filled with calls, short of the size that
// pays for the workers. The batch goes; later calls come through this
// thread too (or start a batch afresh past that size).
int32_t LeaveBatch(FilterState* st, CompressParams* p, EncoderState* enc, StreamContext* ctx) {
  CompressBatch* b = enc->batch;
  // Nothing gathered has been written: the stream starts again with the
  // call that started it, behind the history the batch began with.
  for (uint32_t k = 0; k < b->calls; ++k) {
    if (b->call[k].first) st->started = 0;
  }
  const uint32_t h = b->calls != 0 ? b->call[0].offset : b->fill;
  if (h != 0) {
    p->history = static_cast<uint8_t*>(FilterAlloc(h));
    if (p->history == nullptr) {
      FreeCompressBatch(enc);
      return 0;
    }
    memcpy(p->history, b->bytes, h);
    p->history_size = h;
    enc->work_cap = h;
  }
  int32_t ok = 1;
  for (uint32_t k = 0; k < b->calls && ok; ++k) {
    ok = CodeOnThisThread(st, p, enc, b->bytes + b->call[k].offset, b->call[k].length, ctx);
  }
  FreeCompressBatch(enc);
  return ok;
}

// Input bytes a batch gathers before it is coded: a run of calls per worker.
inline uint64_t BatchGather() {
  const uint32_t workers = g_chain_workers < kMaxWorkers ? g_chain_workers : kMaxWorkers;
  return static_cast<uint64_t>(workers) * kCallsPerWorker * kCompressBufSize;
}

// Room for a batch's bytes: a history of `h` bytes (at most the W + 1 bytes
// a call leaves), then calls up to the batch's size and the one that passes it.
inline uint64_t BatchBytesRoom(uint32_t h) {
  const uint64_t history = h > kW + 1 ? h : kW + 1;
  return history + BatchGather() + kCompressBufSize;
}

// Whether this stream's calls go to the workers from now on: workers are
// installed, the stream has passed the threshold, the fast search runs
// (the others keep a byte chain built call by call) and the batch can be
// made. The batch starts with the history the writer keeps.
bool StartBatch(CompressParams* p, EncoderState* enc) {
  if (g_chain_run_jobs == nullptr || g_chain_workers < 2) return false;
  if (g_compress_match_search != MatchSearchFast) return false;
  // From the stream's first call, or (when a batch could not be made then,
  // or was left) once the stream has passed the size.
  if (enc->stream_in != 0 && enc->stream_in < g_compress_batch_from) return false;
  CompressBatch* b = static_cast<CompressBatch*>(FilterAlloc(sizeof(CompressBatch)));
  if (b == nullptr) return false;
  memset(b, 0, sizeof *b);
  const uint32_t h = p->history != nullptr ? p->history_size : 0;
  // Sized once for a whole batch (a history, the calls up to the batch's
  // size and the call that passes it), so that it does not grow by copies
  // into fresh blocks as the first batch gathers, leaving the old ones as
  // holes in the heap at the save's peak.
  if (!GrowBlock(&b->bytes, &b->bytes_cap, BatchBytesRoom(h), 0)) {
    FilterFree(b);
    return false;
  }
  if (h != 0) memcpy(b->bytes, p->history, h);
  b->fill = h;
  b->next_history = h;
  b->worker[0] = enc;
  enc->batch = b;
  // The stream's own working buffer is no longer needed.
  FilterFree(p->history);
  p->history = nullptr;
  enc->work_cap = 0;
  return true;
}

int32_t BatchWrite(FilterState* st, CompressParams* p, EncoderState* enc, const uint8_t* data,
                   uint32_t len, uint32_t* count, StreamContext* ctx) {
  CompressBatch* b = enc->batch;
  if (!GrowBlock(&b->bytes, &b->bytes_cap, static_cast<uint64_t>(b->fill) + len, b->fill)) return 0;
  if (len != 0) memcpy(b->bytes + b->fill, data, len);
  BatchCall& c = b->call[b->calls++];
  c.offset = b->fill;
  c.length = len;
  c.history = b->next_history;
  c.first = !st->started && len != 0;
  if (c.first) st->started = 1;
  b->fill += len;
  b->next_history = HistoryAfter(c.history, len);
  enc->stream_in += len;
  const uint64_t gathered = b->fill - b->call[0].offset;
  if (b->calls == kMaxBatchCalls || gathered >= BatchGather()) {
    if (!b->ran && enc->stream_in < g_compress_batch_from) {
      if (!LeaveBatch(st, p, enc, ctx)) return 0;
    } else if (!RunBatch(st, p, enc, ctx)) {
      return 0;
    }
  }
  if (count != nullptr) *count = len;
  return 1;
}

int32_t CompressFinish(FilterState* st, CompressParams* p, uint32_t len, uint32_t* count,
                       StreamContext* ctx) {
  EncoderState* enc = EnsureEncoder(p);
  if (enc != nullptr && enc->batch != nullptr && !enc->batch->ran && enc->stream_in < g_compress_batch_from) {
    if (!LeaveBatch(st, p, enc, ctx)) enc = nullptr;
  }
  if (enc != nullptr && enc->batch != nullptr) {
    const bool coded = RunBatch(st, p, enc, ctx) != 0;
    if (coded) ReleaseCoders(enc);
    if (!coded || !PackHeld(enc->batch, st, p, enc, ctx)) enc = nullptr;
  }
  Emitter e = OpenEmitter(st, p, enc, ctx);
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
  if (enc->batch != nullptr || StartBatch(p, enc)) return BatchWrite(st, p, enc, data, len, count, ctx);
  enc->stream_in += len;
  const int32_t ok = CodeOnThisThread(st, p, enc, data, len, ctx);
  if (count != nullptr) *count = ok ? len : 0;
  return ok;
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

void FreeCompressBatch(EncoderState* enc) {
  CompressBatch* b = enc->batch;
  if (b == nullptr) return;
  enc->batch = nullptr;
  for (uint32_t r = 1; r < kMaxWorkers; ++r) {
    if (b->worker[r] == nullptr) continue;
    FreeEncoderTables(b->worker[r]);
    FilterFree(b->worker[r]);
  }
  FilterFree(b->bytes);
  FilterFree(b->items);
  FilterFree(b->held_items);
  FilterFree(b);
}

int32_t ChainAddCompressWriter(StreamChain* chain) {
  StreamFilter* f = nullptr;
  if (!CompressFilterCreate(&f)) return 0;
  f->state->write_fn = CompressWrite;
  return AddOrRelease(chain, f);
}
