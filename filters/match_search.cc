#include "filters/match_search.h"

#include <string.h>

#include "filters/filters.h"
#include "filters/internal.h"

MatchSearchFn g_compress_match_search = MatchSearchFast;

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

// The index keeps positions as their stream offset modulo 2^16, so a shift
// only moves `origin` and no table entry ever needs rewriting. An entry is
// read back as the newest buffer position below the reader with those low
// bits; that position is genuine only when it is within the window and holds
// the entry's key, and both are checked before an entry is trusted: every
// position below the reader has been entered, so a position in the window
// that holds the key is the newest one with it, and the true entry is then
// that very position (two positions with the same low bits are 2^16 apart,
// further than the window).
//
// Measured (bench_filters BM_FilterCompress, 1 MiB inputs in 16384-byte
// calls, median of 5, both builds on the same machine in one session, MB/s):
//                         text   mixed  random
//   chain walk, 1-byte skip 19.3   36.2   10.0
//   this index              30.3   55.2   25.3
// and bench_serial BM_SaveFill (a saved registry of 1.33 MB stream) went
// from 94.0 ms to 39.2 ms. The 3-byte chain visits only candidates that can
// reach length 3; on the text input it still sees about 80 per search. A
// second chain on 8-byte prefixes halved those visits but cost more to keep
// than it saved on the mixed input (55 -> 44 MB/s), so it was left out.
struct MatchIndex {
  uint32_t origin;  // stream offset of buffer position 0, modulo 2^16
  uint32_t next;    // first buffer position not yet entered
  uint16_t head2[1u << 16];         // by the 2 bytes at a position: newest such position
  uint16_t head3[1u << 14];         // by hash of the 3 bytes at a position: newest
  uint16_t link3[1u << 14];         // by position mod 2^14: distance back to the previous
                                    // position with the same 3-byte hash, 0 for none in the window
};

namespace {

constexpr uint32_t kW = kCompressWindow;
constexpr uint32_t kHash3Bits = 14;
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

// The buffer position an entry names, seen from position q: q minus the
// distance back to the newest position with the entry's low bits. Negative
// when that lies before the buffer; an entry naming q itself names nothing.
inline int32_t Resolve(const MatchIndex* x, uint32_t q, uint32_t entry) {
  const uint32_t back = (Stamp(x, q) - entry) & kPosMask;
  if (back == 0) return -1;
  return static_cast<int32_t>(q) - static_cast<int32_t>(back);
}

// Enters position q (its 3 bytes must exist).
inline void Enter(MatchIndex* x, const uint8_t* buf, uint32_t q) {
  const uint8_t* s = buf + q;
  const uint16_t stamp = static_cast<uint16_t>(Stamp(x, q));
  x->head2[Key2(s)] = stamp;
  const uint32_t h = Hash3(s);
  // Link to the previous position with this hash when the entry is genuine
  // (see above). Worked out without branches: on random input the outcome
  // is a coin toss and mispredictions cost more than the work.
  const uint32_t back = (stamp - x->head3[h]) & kPosMask;
  const uint32_t in_window = static_cast<uint32_t>(back - 1 < kW) & static_cast<uint32_t>(back <= q);
  const uint32_t prev = in_window ? q - back : q;
  const uint32_t genuine = in_window & static_cast<uint32_t>(Hash3(buf + prev) == h);
  x->link3[stamp & kLinkMask] = static_cast<uint16_t>(genuine ? back : 0);
  x->head3[h] = stamp;
}

// Length of agreement of a and b from offset `from`, capped at maxlen.
inline uint32_t AgreeFrom(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t maxlen) {
  uint32_t len = from;
  while (len + 8 <= maxlen) {
    const uint64_t v = Load64(a + len) ^ Load64(b + len);
    if (v != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return len + static_cast<uint32_t>(__builtin_ctzll(v)) / 8;
      } else {
        break;  // fall back to bytes to find the first difference
      }
    }
    len += 8;
  }
  while (len < maxlen && a[len] == b[len]) ++len;
  return len;
}

}  // namespace

MatchIndex* MatchIndexNew() {
  MatchIndex* x = static_cast<MatchIndex*>(FilterAlloc(sizeof(MatchIndex)));
  if (x != nullptr) memset(x, 0, sizeof *x);
  return x;
}

void MatchIndexShift(MatchIndex* x, uint32_t by) {
  if (x == nullptr) return;
  x->origin = (x->origin + by) & kPosMask;
  x->next = x->next > by ? x->next - by : 0;
}

void MatchIndexFree(MatchIndex* x) { FilterFree(x); }

MatchFound MatchSearchFast(MatchIndex* x, const uint8_t* buf, uint32_t p, uint32_t maxlen,
                           uint32_t low, const int16_t* chain) {
  const uint8_t* here = buf + p;
  const int32_t lo = static_cast<int32_t>(low);
  if (maxlen >= 2) {
    // Every position below p has its 3 bytes now (q + 2 <= p + 1 < p + maxlen).
    for (uint32_t q = x->next; q < p; ++q) Enter(x, buf, q);
    if (x->next < p) x->next = p;
  }
  if (maxlen >= 3) {
    // Candidates of length 3 or more: the chain of positions with p's hash.
    MatchFound best = {0, 0};
    const uint32_t h = Hash3(here);
    int32_t c = Resolve(x, p, x->head3[h]);
    if (c >= lo && Hash3(buf + c) == h) {
      for (;;) {
        const uint8_t* cand = buf + c;
        // A longer match must also agree on the 4 bytes ending at offset
        // best.length (best.length < maxlen here, so all are inside).
        if (best.length == 0 || Load32(cand + best.length - 3) == Load32(here + best.length - 3)) {
          const uint32_t len = AgreeFrom(here, cand, 0, maxlen);
          if (len >= 3 && len > best.length) {
            best.length = len;
            best.position = static_cast<uint32_t>(c);
            if (len == maxlen) break;
          }
        }
        const uint32_t back = x->link3[Stamp(x, static_cast<uint32_t>(c)) & kLinkMask];
        if (back == 0) break;
        c -= static_cast<int32_t>(back);
        if (c < lo) break;
      }
    }
    if (best.length != 0) return best;
  }
  if (maxlen >= 2) {
    // The newest position with p's 2 bytes has length exactly 2 now.
    const int32_t c = Resolve(x, p, x->head2[Key2(here)]);
    if (c >= lo && buf[c] == here[0] && buf[c + 1] == here[1]) {
      return MatchFound{2, static_cast<uint32_t>(c)};
    }
  }
  // Length 1: the newest position with p's byte, if any is in the window.
  const int32_t c = chain[p];
  if (c >= 0 && c >= lo) return MatchFound{1, static_cast<uint32_t>(c)};
  return MatchFound{0, 0};
}
