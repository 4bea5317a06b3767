#include "filters/match_search.h"

#include <string.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "filters/filters.h"
#include "filters/internal.h"

MatchSearchFn g_compress_match_search = MatchSearchFast;
uint32_t g_compress_compare_policy = kCompareWidest;

MatchFound MatchSearchReference(MatchIndex*, const uint8_t* buf, uint32_t p, uint32_t maxlen,
                                uint32_t low, const int16_t* chain) {
  MatchFound best = {0, 0};
  for (int32_t c = chain[p]; c >= 0 && static_cast<uint32_t>(c) >= low; c = chain[c]) {
    const uint32_t cand = static_cast<uint32_t>(c);
    uint32_t len = 1;
    while (len < maxlen && buf[p + len] == buf[cand + len]) ++len;
    if (len > best.length) {
      best.length = len;
      best.position = cand;
      if (len == maxlen) break;
    }
  }
  return best;
}

// Hash widths of the 3-byte chain's heads and of the longer chains' heads.
// The 3-byte heads are read by every search: a wider table puts fewer other
// keys on a chain, which on structured data with many distinct short keys
// saves more visits than the larger table costs. The longer chains hold
// fewer distinct prefixes and are read far less often, so narrower heads
// there keep their memory down.
constexpr uint32_t kHash3Bits = 15;
constexpr uint32_t kLevelHashBits = 13;

// Length of agreement of a and b from `from` (where they are known to
// agree so far) up to `maxlen`, at least 32 bytes on.
typedef uint32_t (*AgreeFn)(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t maxlen);

// The index keeps positions as stream offsets (plus a start value), so a
// shift only moves `origin` and no table entry needs rewriting: the heads of
// the hash chains hold whole offsets, the links distances back, the 2-byte
// table offsets modulo 2^8 (the writer codes a match of 2 only up to 255
// back, see ShortMatch). Positions below the window of a search are never
// entered late: nothing can find them again.
//
// The 2-byte table answers the searches that can only find a match of 2
// without walking; the 3-byte chain visits only candidates that can reach
// length 3, yet on text still sees about 80 per search. A chain on a longer
// prefix kept for every position would cut those visits but costs more to
// keep, per position, than it saves on mixed input, so the chains on longer
// prefixes below are entered only when a long walk is expected to repay it
// (bench/README.md has the figures).
struct MatchIndex {
  AgreeFn agree_wide;  // the processor's wide compare, null for none
  uint32_t origin;  // stream offset of buffer position 0, plus kOriginStart
  uint32_t next;    // first buffer position not yet entered
  uint32_t last_length;  // length the previous search found
  uint8_t head2[1u << 16];          // by the 2 bytes at a position: newest such position, low 8 bits
  uint32_t head3[1u << kHash3Bits];  // by hash of the 3 bytes at a position: newest, as origin + q
  uint16_t link3[1u << 14];         // by position mod 2^14: distance back to the previous
                                    // position with the same 3-byte hash, 0 for none in the window
  // Chains on longer prefixes, entered only once a search needs them and
  // made only then (null before, and when out of memory: a walk that cannot
  // move to a chain goes on along the one it is on, with the same result).
  // Inputs with short matches never make the longer ones, which keeps the
  // writer's memory down.
  struct Level {
    uint32_t next;                  // first buffer position not yet entered
    uint32_t head[1u << kLevelHashBits];  // by hash of the prefix: newest such position, as origin + q
    uint16_t link[1u << 14];        // as link3, for this prefix
  };
  Level* level[4];
  // While nonzero the index makes no level (a search may run on a thread
  // where the allocator must not be called); the levels a walk would have
  // moved to are marked in `wanted`, for MatchIndexMakeWanted.
  uint32_t hold;
  uint32_t wanted;
};

namespace {

constexpr uint32_t kW = kCompressWindow;
constexpr uint32_t kLinkMask = (1u << 14) - 1;
constexpr uint32_t kPosMask = 0xFFFF;
// A link slot is reused only by a position 2^14 later, when the position
// that owned it has left every later search's window.
static_assert(kLinkMask + 1 > kW, "link ring must outlast the window");
// Two positions with the same 16-bit stamp are further apart than the window.
static_assert(kW < kPosMask, "stamps must tell the positions of a window apart");

inline uint32_t Load32(const uint8_t* s) {
  uint32_t v;
  memcpy(&v, s, sizeof v);
  return v;
}

inline uint64_t Load64(const uint8_t* s) {
  uint64_t v;
  memcpy(&v, s, sizeof v);
  return v;
}

inline uint32_t Key2(const uint8_t* s) { return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8); }

inline uint32_t Hash3(const uint8_t* s) {
  const uint32_t v = Key2(s) | (static_cast<uint32_t>(s[2]) << 16);
  return (v * 2654435761u) >> (32 - kHash3Bits);
}

inline uint32_t Stamp(const MatchIndex* x, uint32_t q) { return (x->origin + q) & kPosMask; }

// The hash chains' heads hold whole offsets (origin + q), so an entry never
// stands for a later position than the one that made it, and a head within
// the window is always genuine. An empty head (0) lies further back than
// any window, as origin starts above it.
constexpr uint32_t kOriginStart = 1u << 16;

// Distance back from q to a head entry, or something above the window.
inline uint32_t HeadBack(const MatchIndex* x, uint32_t q, uint32_t entry) { return x->origin + q - entry; }

// The low 8 bits of position q's offset, as the 2-byte table keeps them.
inline uint8_t Stamp2(const MatchIndex* x, uint32_t q) { return static_cast<uint8_t>(x->origin + q); }

// The position a 2-byte entry names, seen from position q: the one at most
// 255 back with the entry's low bits. Negative when that lies before the
// buffer; an entry naming q itself names nothing (its position is 256 back).
inline int32_t Resolve2(const MatchIndex* x, uint32_t q, uint8_t entry) {
  const uint32_t back = static_cast<uint8_t>(Stamp2(x, q) - entry);
  if (back == 0) return -1;
  return static_cast<int32_t>(q) - static_cast<int32_t>(back);
}

// Enters positions from .. to - 1 in order (their 3 bytes must exist).
inline void EnterRange(MatchIndex* x, const uint8_t* buf, uint32_t from, uint32_t to) {
  // The offsets are kept in locals: the table stores could otherwise alias
  // `origin` and force a reload per position.
  const uint32_t origin = x->origin;
  uint8_t* const head2 = x->head2;
  uint32_t* const head3 = x->head3;
  uint16_t* const link3 = x->link3;
  uint32_t prev = ~0u;  // hash of the position entered just before
  for (uint32_t q = from; q < to; ++q) {
    const uint8_t* s = buf + q;
    const uint16_t stamp = static_cast<uint16_t>((origin + q) & kPosMask);
    head2[Key2(s)] = static_cast<uint8_t>(stamp);
    const uint32_t h = Hash3(s);
    uint32_t link = 1;  // same hash as the position before: that one
    if (h != prev) {
      // Link to the previous position with this hash when it is in the
      // window and the buffer. Worked out without branches: on random
      // input the outcome is a coin toss and mispredictions cost more than
      // the work. Within a run of one key the head is not read back at
      // all: reading a head just stored waits for the store.
      const uint32_t back = origin + q - head3[h];
      const uint32_t in_window = static_cast<uint32_t>(back - 1 < kW) & static_cast<uint32_t>(back <= q);
      link = in_window ? back : 0;
    }
    link3[stamp & kLinkMask] = static_cast<uint16_t>(link);
    head3[h] = origin + q;
    prev = h;
  }
}

// Prefix lengths of the longer chains. Once the best match of a search
// reaches one of them, every candidate that can still beat it shares that
// many bytes with p, so the walk goes on along that prefix's chain from the
// best candidate instead of along the 3-byte one: on text with long matches
// and on inputs of few distinct bytes the 3-byte chain holds most of the
// window, the longer ones few positions.
// Keeping a longer chain costs about as much per position as a few visits,
// which short walks never repay, so a walk moves only after a few visits
// and when WorthMoving expects it to save more than entering costs. The
// few is small: on text of two letters, where nearly every walk ends up on
// a longer chain, waiting longer only adds visits (two visits against
// eight: about 10-15% faster there, text and the tree stream unchanged).
constexpr uint32_t kLevels = 4;
constexpr uint32_t kLevelAfterVisits = 2;
constexpr uint32_t kLevelLength[kLevels] = {8, 16, 32, 64};

// Positions with the same prefix must share a hash, and little more is asked
// of it: a chain that also holds other positions only costs visits, which
// the comparisons sort out. So the hash takes the first and the last 8 bytes
// of the prefix and the 8 in its middle.
inline uint32_t HashLevel(const uint8_t* s, uint32_t level) {
  const uint32_t k = kLevelLength[level];
  uint64_t h = Load64(s) * 0x9E3779B97F4A7C15ull;
  if (k > 8) h = (h ^ Load64(s + k - 8)) * 0xC2B2AE3D27D4EB4Full;
  if (k > 16) h = (h ^ Load64(s + k / 2 - 4)) * 0x165667B19E3779F9ull;
  return static_cast<uint32_t>((h ^ (h >> 29)) >> (64 - kLevelHashBits));
}

// Enters position q at a level (its prefix must exist); as Enter.
inline void EnterLevel(MatchIndex* x, const uint8_t* buf, uint32_t q, uint32_t level) {
  MatchIndex::Level& v = *x->level[level];
  const uint16_t stamp = static_cast<uint16_t>(Stamp(x, q));
  const uint32_t h = HashLevel(buf + q, level);
  const uint32_t back = HeadBack(x, q, v.head[h]);
  const uint32_t in_window = static_cast<uint32_t>(back - 1 < kW) & static_cast<uint32_t>(back <= q);
  v.link[stamp & kLinkMask] = static_cast<uint16_t>(in_window ? back : 0);
  v.head[h] = x->origin + q;
}

// Enters every position of the window up to `last` at a level, in order
// (the level must exist). Positions below the window are never candidates
// again and are skipped.
inline void CatchUpLevel(MatchIndex* x, const uint8_t* buf, uint32_t low, uint32_t last, uint32_t level) {
  MatchIndex::Level& v = *x->level[level];
  for (uint32_t q = v.next > low ? v.next : low; q <= last; ++q) EnterLevel(x, buf, q, level);
  if (v.next < last + 1) v.next = last + 1;
}

// Makes a level on first use, empty (its heads lie further back than any
// window). False when out of memory.
inline bool MakeLevel(MatchIndex* x, uint32_t level) {
  if (x->level[level] != nullptr) return true;
  if (x->hold) {
    x->wanted |= 1u << level;
    return false;
  }
  MatchIndex::Level* v = static_cast<MatchIndex::Level*>(FilterAlloc(sizeof(MatchIndex::Level)));
  if (v == nullptr) return false;
  memset(v, 0, sizeof *v);
  x->level[level] = v;
  return true;
}

// Whether moving to a level's chain is likely to save more visits than
// entering the positions it lacks costs (about one visit each): the visits
// left on the current chain are guessed from how far back the walk came in
// the visits made so far.
inline bool WorthMoving(const MatchIndex* x, uint32_t p, uint32_t c, uint32_t low, uint32_t visits,
                        uint32_t level) {
  const uint32_t next = x->level[level] != nullptr ? x->level[level]->next : 0;
  const uint32_t missing = next > low ? (p > next ? p - next : 0) : p - low;
  const uint32_t covered = p - c;  // >= 1
  const uint32_t expected = (visits + 1) * (p - low) / covered;
  return expected > visits + 1 + missing / 8;
}

// A compare that has gone this far from where it started without a
// difference is likely on a long match, and goes on with the index's wide
// compare when there are at least kWideLeft bytes left for it. Most
// compares end within a few bytes and never pay for the call.
constexpr uint32_t kWideAfter = 16;
constexpr uint32_t kWideLeft = 32;

// Length of agreement of a and b from offset `from`, capped at maxlen.
inline uint32_t AgreeFrom(const MatchIndex* x, const uint8_t* a, const uint8_t* b, uint32_t from,
                          uint32_t maxlen) {
  uint32_t len = from;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    for (const uint32_t end = from + kWideAfter; len < end && len + 8 <= maxlen; len += 8) {
      const uint64_t v = Load64(a + len) ^ Load64(b + len);
      if (v != 0) return len + static_cast<uint32_t>(__builtin_ctzll(v)) / 8;
    }
    if (x->agree_wide != nullptr && len + kWideLeft <= maxlen) return x->agree_wide(a, b, len, maxlen);
    for (; len + 8 <= maxlen; len += 8) {
      const uint64_t v = Load64(a + len) ^ Load64(b + len);
      if (v != 0) return len + static_cast<uint32_t>(__builtin_ctzll(v)) / 8;
    }
  }
  while (len < maxlen && a[len] == b[len]) ++len;
  return len;
}

// A walk may start on a prefix chain instead of the 3-byte one when the
// newest position with p's prefix of that length is a genuine match of it:
// the result is then at least that long, so every candidate that can beat
// it shares the prefix and is on that chain. Tried from the longest prefix
// down, and only on chains that lack at most kStartLag positions (catching
// up a chain that has fallen far behind costs more than the walk saves);
// on text of few letters, where nearly every search ends on a prefix chain,
// this skips the visits on the shorter chains. Returns the level plus one
// and sets *c to that newest position, or 0 when no chain qualifies.
constexpr uint32_t kStartLag = 256;

inline uint32_t StartAtLevel(MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                             int32_t* c) {
  const uint8_t* here = buf + p;
  for (uint32_t level = kLevels; level-- > 0;) {
    const uint32_t k = kLevelLength[level];
    if (x->level[level] == nullptr) continue;
    MatchIndex::Level& v = *x->level[level];
    if (maxlen < k || v.next <= low || p - v.next > kStartLag) continue;
    CatchUpLevel(x, buf, low, p - 1, level);
    const uint32_t back = HeadBack(x, p, v.head[HashLevel(here, level)]);
    // The newest entry must lie in [low, p), as every candidate must.
    if (back - 1 >= kW || back > p - low) continue;
    if (AgreeFrom(x, here, here - back, 0, k) == k) {
      *c = static_cast<int32_t>(p - back);
      return level + 1;
    }
  }
  return 0;
}

// Searches after a result of at least this length try the newest positions
// first, this many of them.
constexpr uint32_t kQuickAfter = 32;
constexpr uint32_t kQuickCandidates = 16;

MatchFound SearchIndex(MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low);
MatchFound ShortMatch(const MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low);

// The match of 2 named by `entry`, p's 2-byte table entry (see ShortMatch).
inline MatchFound MatchOf2(const MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t low, uint8_t entry) {
  const uint8_t* here = buf + p;
  const int32_t c = Resolve2(x, p, entry);
  if (c >= static_cast<int32_t>(low) && buf[c] == here[0] && buf[c + 1] == here[1]) {
    return MatchFound{2, static_cast<uint32_t>(c)};
  }
  return MatchFound{0, 0};
}
MatchFound OffsetWalk(const MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                      MatchFound best, uint32_t from);
MatchFound RunSearch(const MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                     uint32_t run, int32_t c);

// Searches at a run of equal bytes go by whole runs (RunSearch) instead of
// by single positions when the run is long, or when it is at least
// kRunSearchFrom long and the key where it ends is rare in the window (the
// first step of RunSearch walks that key's chain). A short run's end is
// common on text of few letters, and the prefix chains serve those better.
constexpr uint32_t kRunSearchFrom = 8;
constexpr uint32_t kRunSearchAlways = 48;

// Number of leading bytes of s equal to b, at most cap.
inline uint32_t RunLength(const uint8_t* s, uint8_t b, uint32_t cap) {
  const uint64_t all = 0x0101010101010101ull * b;
  uint32_t n = 0;
  while (n + 8 <= cap) {
    const uint64_t v = Load64(s + n) ^ all;
    if (v != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return n + static_cast<uint32_t>(__builtin_ctzll(v)) / 8;
      } else {
        break;
      }
    }
    n += 8;
  }
  while (n < cap && s[n] == b) ++n;
  return n;
}

// A walk that has gone this many visits without a longer match, and has no
// longer prefix chain to move to, moves on to the chain at the best's
// length (OffsetWalk). On structured data a short key such as a record's
// type bytes is on nearly every record while the key shifted to the best's
// end is rare, so moving early pays.
constexpr uint32_t kOffsetAfterIdle = 16;
constexpr uint32_t kOffsetSparseBack = 512;

#if defined(__x86_64__) || defined(__i386__)
// Wide compares for AgreeFrom. Each is called with at least 32 bytes left
// (from + 32 <= maxlen) and reads no byte at or past maxlen.
__attribute__((target("avx2"))) uint32_t AgreeAvx2(const uint8_t* a, const uint8_t* b, uint32_t from,
                                                  uint32_t maxlen) {
  uint32_t len = from;
  for (; len + 32 <= maxlen; len += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + len));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + len));
    const uint32_t same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)));
    if (same != 0xFFFFFFFFu) return len + static_cast<uint32_t>(__builtin_ctz(~same));
  }
  if (len == maxlen) return len;
  // The last 32 bytes before maxlen: those below len are known to agree.
  const uint32_t last = maxlen - 32;
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + last));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + last));
  const uint32_t same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)));
  return same != 0xFFFFFFFFu ? last + static_cast<uint32_t>(__builtin_ctz(~same)) : maxlen;
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) uint32_t AgreeAvx512(const uint8_t* a, const uint8_t* b,
                                                                 uint32_t from, uint32_t maxlen) {
  uint32_t len = from;
  for (; len + 64 <= maxlen; len += 64) {
    const __m512i va = _mm512_loadu_si512(a + len);
    const __m512i vb = _mm512_loadu_si512(b + len);
    const uint64_t differ = _mm512_cmpneq_epi8_mask(va, vb);
    if (differ != 0) return len + static_cast<uint32_t>(__builtin_ctzll(differ));
  }
  if (len == maxlen) return len;
  // The rest, fewer than 64 bytes: a masked load reads none past maxlen.
  const __mmask64 rest = (1ull << (maxlen - len)) - 1;
  const __m512i va = _mm512_maskz_loadu_epi8(rest, a + len);
  const __m512i vb = _mm512_maskz_loadu_epi8(rest, b + len);
  const uint64_t differ = _mm512_cmpneq_epi8_mask(va, vb);
  return differ != 0 ? len + static_cast<uint32_t>(__builtin_ctzll(differ)) : maxlen;
}
#endif

// The widest compare this processor has, asked once: null until asked, then
// a compare or NoWide. Threads asking at the same time all store the same
// value; the atomic (relaxed, no ordering needed) keeps that from being a
// data race.
uint32_t NoWide(const uint8_t*, const uint8_t*, uint32_t, uint32_t) { return 0; }
std::atomic<AgreeFn> g_widest{nullptr};

AgreeFn WidestAgree() {
  AgreeFn f = g_widest.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = NoWide;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) f = AgreeAvx2;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512bw")) f = AgreeAvx512;
#endif
#endif
    g_widest.store(f, std::memory_order_relaxed);
  }
  return f != NoWide ? f : nullptr;
}

template <uint32_t N>
void LowerHeads(uint32_t (&heads)[N], uint32_t drop) {
  for (uint32_t& e : heads) e = e > drop ? e - drop : 0;
}

}  // namespace

MatchIndex* MatchIndexNew() {
  MatchIndex* x = static_cast<MatchIndex*>(FilterAlloc(sizeof(MatchIndex)));
  if (x != nullptr) {
    memset(x, 0, sizeof *x);
    x->origin = kOriginStart;
    x->agree_wide = g_compress_compare_policy == kCompareWidest ? WidestAgree() : nullptr;
  }
  return x;
}

void MatchIndexShift(MatchIndex* x, uint32_t by) {
  if (x == nullptr) return;
  x->origin += by;
  if (x->origin > 0xF0000000u) {
    // Far into a long stream: take whole multiples of 2^16 off the offsets
    // (the 16-bit stamps keep their meaning); heads that drop below the
    // start were out of every window and become empty.
    const uint32_t drop = (x->origin - kOriginStart) & ~kPosMask;
    LowerHeads(x->head3, drop);
    for (MatchIndex::Level* v : x->level) {
      if (v != nullptr) LowerHeads(v->head, drop);
    }
    x->origin -= drop;
  }
  x->next = x->next > by ? x->next - by : 0;
  for (MatchIndex::Level* v : x->level) {
    if (v != nullptr) v->next = v->next > by ? v->next - by : 0;
  }
}

void MatchIndexReset(MatchIndex* x) {
  if (x == nullptr) return;
  MatchIndex::Level* levels[4];
  memcpy(levels, x->level, sizeof levels);
  const AgreeFn agree = x->agree_wide;
  const uint32_t hold = x->hold, wanted = x->wanted;
  memset(x, 0, sizeof *x);
  x->origin = kOriginStart;
  x->agree_wide = agree;
  x->hold = hold;
  x->wanted = wanted;
  for (uint32_t i = 0; i < 4; ++i) {
    if (levels[i] != nullptr) memset(levels[i], 0, sizeof *levels[i]);
    x->level[i] = levels[i];
  }
}

void MatchIndexHold(MatchIndex* x, uint32_t hold) {
  if (x != nullptr) x->hold = hold;
}

void MatchIndexMakeWanted(MatchIndex* x) {
  if (x == nullptr || x->hold) return;
  for (uint32_t i = 0; i < 4; ++i) {
    if (x->wanted & (1u << i)) MakeLevel(x, i);
  }
  x->wanted = 0;
}

void MatchIndexFree(MatchIndex* x) {
  if (x == nullptr) return;
  for (MatchIndex::Level* v : x->level) FilterFree(v);
  FilterFree(x);
}

MatchFound MatchSearchFast(MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen,
                           uint32_t low, const int16_t*) {
  const uint8_t* here = buf + p;
  if (x->last_length >= kQuickAfter && maxlen >= 2) {
    // After a long match the input is likely to repeat at a short distance
    // (runs, short periods): the newest few positions are tried first, and
    // the newest of them to reach maxlen is the answer outright (from
    // maxlen 2 on: a single byte in common is no match). The index
    // is then not needed, and its entries wait for a search that needs them.
    const uint32_t reach = p - low < kQuickCandidates ? p - low : kQuickCandidates;
    for (uint32_t j = 1; j <= reach; ++j) {
      const uint8_t* cand = here - j;
      if (cand[0] == here[0] && AgreeFrom(x, here, cand, 1, maxlen) == maxlen) {
        x->last_length = maxlen;
        return MatchFound{maxlen, p - j};
      }
    }
  }
  const MatchFound found = SearchIndex(x, buf, p, maxlen, low);
  x->last_length = found.length;
  return found;
}

namespace {

// The walk of a search whose 3-byte chain has an entry in the window: c,
// the chain's newest entry (at or above low). Returns the best of length 3
// or more, or length 0.
__attribute__((noinline)) MatchFound Walk(MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen,
                                          uint32_t low, int32_t c) {
  const uint8_t* here = buf + p;
  MatchFound best = {0, 0};
  const uint16_t* link = x->link3;
  uint32_t level = 0;  // the next longer chain to move to
  uint32_t visits = 0, idle = 0;
  const uint32_t run = here[0] == here[1] && here[1] == here[2] ? RunLength(here, here[0], maxlen) : 0;
  if (run >= kRunSearchAlways ||
      (run >= kRunSearchFrom &&
       (run == maxlen || HeadBack(x, p, x->head3[Hash3(here + run - 2)]) > kOffsetSparseBack))) {
    best = RunSearch(x, buf, p, maxlen, low, run, c);
  } else {
    if (x->last_length >= kLevelLength[0] && maxlen >= kLevelLength[0]) {
      level = StartAtLevel(x, buf, p, maxlen, low, &c);
      if (level != 0) link = x->level[level - 1]->link;
    }
    // The masked first-8-byte compare of the walk (little-endian order
    // puts byte i at bits 8i .. 8i + 7); `need` covers the bytes a
    // candidate must share with p to beat the best.
    const bool wide = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && maxlen >= 8;
    const uint64_t here8 = wide ? Load64(here) : 0;
    uint64_t need = 0xFFFFFF;
    // A head within the window is genuine (heads hold whole offsets), so
    // c has p's hash and the walk starts without checking it: on random
    // input that check was a dependent read for nearly every search.
    // The walk goes by whole offsets (origin + c): the link slot is then
    // one mask away, which keeps the chain of dependent reads short.
    const uint32_t origin = x->origin;
    const uint32_t t_low = origin + low;
    for (uint32_t t = origin + static_cast<uint32_t>(c);; ++visits, ++idle) {
      const uint32_t cq = t - origin;
      if (idle >= kOffsetAfterIdle && best.length >= 3 &&
          (level == kLevels || best.length < kLevelLength[level])) {
        // Worth it only when that chain is sparse: its newest entry lies
        // far back. Otherwise look again after as many visits.
        const uint32_t key_back = HeadBack(x, p, x->head3[Hash3(here + best.length - 2)]);
        if (key_back > kOffsetSparseBack) {
          best = OffsetWalk(x, buf, p, maxlen, low, best, cq);
          break;
        }
        idle = 0;
      }
      const uint8_t* cand = buf + cq;
      // A longer match must agree on bytes 0 .. best.length (0 .. 2 while
      // there is none: the chain also holds other keys with p's hash).
      // Within the first 8 bytes one masked compare tells exactly whether
      // the candidate can beat the best, and gives its length unless all 8 agree;
      // beyond them it must at least agree on the 8 bytes ending at offset
      // best.length (best.length < maxlen here, so all are inside).
      uint32_t len = 0;
      if (wide) {
        if (best.length < 8) {
          const uint64_t v = Load64(cand) ^ here8;
          if ((v & need) == 0) {
            len = v != 0 ? static_cast<uint32_t>(__builtin_ctzll(v)) / 8 : AgreeFrom(x, here, cand, 8, maxlen);
          }
        } else if (Load64(cand + best.length - 7) == Load64(here + best.length - 7)) {
          len = AgreeFrom(x, here, cand, 0, maxlen);
        }
      } else if (best.length == 0 || Load32(cand + best.length - 3) == Load32(here + best.length - 3)) {
        len = AgreeFrom(x, here, cand, 0, maxlen);
      }
      if (len >= 3 && len > best.length) {
        best.length = len;
        best.position = cq;
        need = len >= 7 ? ~0ull : (1ull << (8 * (len + 1))) - 1;
        idle = 0;
        if (len == maxlen) break;
        if (level < kLevels && len >= kLevelLength[level] && visits >= kLevelAfterVisits) {
          // Move to the longest chain whose prefix c shares with p,
          // from c on: the candidates newer than c have been seen. Every
          // position below p has that prefix's bytes (maxlen >= len).
          uint32_t to = level;
          while (to + 1 < kLevels && len >= kLevelLength[to + 1]) ++to;
          if (WorthMoving(x, p, cq, low, visits, to) && MakeLevel(x, to)) {
            CatchUpLevel(x, buf, low, p - 1, to);
            link = x->level[to]->link;
            level = to + 1;
          }
        }
      }
      const uint32_t back = link[t & kLinkMask];
      if (back == 0) break;
      t -= back;
      if (t < t_low) break;
    }
  }
  return best;
}

MatchFound SearchIndex(MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low) {
  const uint8_t* here = buf + p;
  if (maxlen >= 2) {
    // Every position below p has its 3 bytes now (q + 2 <= p + 1 < p + maxlen).
    // Positions below the window are never candidates again, so entering
    // starts at the window when the index has fallen behind it; every
    // position of the window is then entered, which the entries rely on.
    EnterRange(x, buf, x->next > low ? x->next : low, p);
    if (x->next < p) x->next = p;
  }
  if (maxlen >= 3) {
    // Candidates of length 3 or more: the chain of positions with p's hash.
    const uint32_t h = Hash3(here);
    const uint32_t head_back = HeadBack(x, p, x->head3[h]);
    // Read now, beside the head: most searches of random input end up
    // asking for a match of 2, and the two reads then overlap.
    const uint8_t entry2 = x->head2[Key2(here)];
    const uint32_t in_window = static_cast<uint32_t>(head_back - 1 < kW) & static_cast<uint32_t>(head_back <= p);
    // Most searches of random stretches find the chain empty; they skip
    // the walk's function and its setup.
    MatchFound found = {0, 0};
    if (in_window && p - head_back >= low) found = Walk(x, buf, p, maxlen, low, static_cast<int32_t>(p - head_back));
    if (found.length == 0) found = MatchOf2(x, buf, p, low, entry2);
    // p itself is entered now, with the hash and head already in hand (its
    // 3 bytes exist); the next search then starts at p + 1.
    x->head2[Key2(here)] = Stamp2(x, p);
    x->link3[Stamp(x, p) & kLinkMask] = static_cast<uint16_t>(in_window ? head_back : 0);
    x->head3[h] = x->origin + p;
    x->next = p + 1;
    return found;
  }
  return ShortMatch(x, buf, p, maxlen, low);
}

// The rest of a walk, for inputs where the prefix chains stay long (long
// stretches of one byte with rare others). A candidate d that beats a best
// of length L agrees with p on bytes L - 2 .. L, so position d + L - 2 has
// the 3-byte hash of position p + L - 2: the candidates are read off that
// hash's chain, which holds few positions when byte L is a rare one. Those
// whose position d + L - 2 is p or later are not entered yet and are tried
// one by one. `from` is the newest candidate not yet seen; everything newer
// has been. Each longer match found restarts the reading at its length.
MatchFound OffsetWalk(const MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                      MatchFound best, uint32_t from) {
  const uint8_t* here = buf + p;
  // Candidates at or below `next` remain; -1 once none does.
  int64_t next = from;
  auto better = [&](uint32_t d) {
    const uint8_t* cand = buf + d;
    if (Load32(cand + best.length - 3) != Load32(here + best.length - 3)) return false;
    const uint32_t len = AgreeFrom(x, here, cand, 0, maxlen);
    if (len <= best.length) return false;
    best.length = len;
    best.position = d;
    return true;
  };
  while (next >= static_cast<int64_t>(low) && best.length < maxlen) {
    const uint32_t shift = best.length - 2;  // best.length < maxlen, so p + shift + 2 is inside
    // Candidates whose shifted position is p or later, newest first.
    const int64_t near = static_cast<int64_t>(p) - shift;
    bool improved = false;
    for (; next >= near && next >= static_cast<int64_t>(low); --next) {
      if (better(static_cast<uint32_t>(next))) {
        --next;
        improved = true;
        break;
      }
    }
    if (improved) continue;
    if (next < static_cast<int64_t>(low)) break;
    // The older ones: the chain of the hash at p + shift, from its newest
    // entry below p, skipping the candidates already seen.
    const uint32_t key = p + shift;
    const uint32_t h = Hash3(buf + key);
    const uint32_t head_back = HeadBack(x, p, x->head3[h]);
    if (head_back - 1 >= kW || head_back > p) break;
    int64_t q = static_cast<int64_t>(p) - head_back;  // shifted position of a candidate
    if (Hash3(buf + q) != h) break;
    for (;;) {
      const int64_t d = q - shift;
      if (d < static_cast<int64_t>(low)) {
        next = -1;
        break;
      }
      if (d <= next && better(static_cast<uint32_t>(d))) {
        next = d - 1;
        improved = true;
        break;
      }
      const uint32_t back = x->link3[Stamp(x, static_cast<uint32_t>(q)) & kLinkMask];
      if (back == 0) {
        next = -1;
        break;
      }
      q -= back;
    }
    if (!improved) break;
  }
  return best;
}

// Search at p where a run of `run` copies of one byte b starts (run >= 3,
// at most maxlen; the byte after it, if within maxlen, is not b). A
// candidate's length follows from its own run of b: shorter runs give their
// length, longer ones give `run`, and only a run of exactly `run` followed
// by p's next bytes gives more. So:
// - Longer than `run`: such a candidate d has b at d .. d + run - 1 and p's
//   next byte at d + run, which lies in p's run unless d + run < p; the
//   candidates are therefore all below p - run, and OffsetWalk finds them
//   (its first shifted key, b b and p's next byte, is rare where runs are
//   long).
// - Otherwise the newest candidate with a run of at least `run` wins, or,
//   when there is none, the newest of the longest shorter runs. Positions of
//   one run of b (of 3 or more) follow each other on the 3-byte chain with
//   nothing between them, so the walk takes a whole run per step: the
//   newest position whose run reaches `run`, else the run's first position,
//   whose run is the longest in it; then on from the first position.
// `c` is the chain's newest entry (in the window, with p's hash).
MatchFound RunSearch(const MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                     uint32_t run, int32_t c) {
  const uint8_t* here = buf + p;
  const uint8_t b = here[0];
  const int32_t lo = static_cast<int32_t>(low);
  if (run < maxlen && p >= low + run + 1) {
    const MatchFound longer = OffsetWalk(x, buf, p, maxlen, low, MatchFound{run, 0}, p - run - 1);
    if (longer.length > run) return longer;
  }
  if (p > low && buf[p - 1] == b) return MatchFound{run, p - 1};  // its run is run + 1 (or reaches maxlen)
  MatchFound best = {0, 0};
  const uint64_t all = 0x0101010101010101ull * b;
  while (c >= lo) {
    const uint8_t* cand = buf + c;
    if (cand[0] == b && cand[1] == b && cand[2] == b) {
      // The run through c: its length from c (only how it compares with
      // `run` matters) and its first position in the window.
      const uint32_t rc = RunLength(cand, b, run);
      if (rc >= run) return MatchFound{run, static_cast<uint32_t>(c)};
      int32_t s = c;
      while (s - 8 >= lo && Load64(buf + s - 8) == all) s -= 8;
      while (s > lo && buf[s - 1] == b) --s;
      const uint32_t need = run - rc;  // how far back from c the run reaches `run`
      if (static_cast<uint32_t>(c - s) >= need) return MatchFound{run, static_cast<uint32_t>(c) - need};
      const uint32_t len = rc + static_cast<uint32_t>(c - s);
      if (len > best.length) best = MatchFound{len, static_cast<uint32_t>(s)};
      c = s;
    }
    // A position of another key with the same hash, or the run's first
    // position: on to the next older entry.
    const uint32_t back = x->link3[Stamp(x, static_cast<uint32_t>(c)) & kLinkMask];
    if (back == 0) break;
    c -= static_cast<int32_t>(back);
  }
  return best;
}

// Results below length 3. Length 2: the newest position with p's 2 bytes,
// whose length is exactly 2 when no candidate reaches 3, when it is at most
// kMatch2Reach back. The table keeps only its low 8 bits: every position of
// the window has been entered, so a position at most 255 back that holds
// p's 2 bytes is the newest one with them, and the entry names exactly that
// one; when the newest lies further back, the position the entry names
// holds other bytes (or lies outside the window) and there is no result. A
// single byte in common is reported as no match.
static_assert(kMatch2Reach == 255, "the 2-byte table's 8-bit entries reach 255 back");
MatchFound ShortMatch(const MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low) {
  if (maxlen >= 2) return MatchOf2(x, buf, p, low, x->head2[Key2(buf + p)]);
  return MatchFound{0, 0};
}

}  // namespace
