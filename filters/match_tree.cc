#include "filters/match_tree.h"

#include <string.h>

#include "filters/filters.h"
#include "filters/internal.h"

namespace {

constexpr uint32_t kW = kCompressWindow;
constexpr uint32_t kFull = kCompressMaxMatch;  // bytes that order the tree
// Node slots by position modulo kSlots; a slot is reused only by a position
// kSlots later, when its owner has left every later window.
constexpr uint32_t kSlots = 1u << 14;
static_assert(kSlots > kW + 1, "a window's positions need a slot each");
// Entries hold whole offsets, origin + q; 0 is empty and lies below every
// window, as origin starts above it.
constexpr uint32_t kOriginStart = 1u << 16;
// Past this the offsets are lowered by whole multiples of kSlots.
constexpr uint32_t kOriginLimit = 0xF0000000u;

}  // namespace

struct MatchTree {
  uint32_t origin;            // offset of buffer position 0, plus kOriginStart
  uint32_t next;              // first buffer position not yet in the tree
  uint32_t root[1u << 16];    // by a position's 2 bytes: the tree's root, as origin + q
  uint32_t child[2 * kSlots]; // per slot: [0] the smaller subtree, [1] the larger
};

namespace {

inline uint64_t Load64(const uint8_t* s) {
  uint64_t v;
  memcpy(&v, s, sizeof v);
  return v;
}

inline uint32_t Key2(const uint8_t* s) { return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8); }

// Length of agreement of a and b from offset `from`, capped at cap.
inline uint32_t Agree(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t cap) {
  uint32_t len = from;
  while (len + 8 <= cap) {
    const uint64_t v = Load64(a + len) ^ Load64(b + len);
    if (v != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return len + static_cast<uint32_t>(__builtin_ctzll(v)) / 8;
      } else {
        break;
      }
    }
    len += 8;
  }
  while (len < cap && a[len] == b[len]) ++len;
  return len;
}

inline uint32_t* Children(MatchTree* t, uint32_t q) { return t->child + 2 * ((t->origin + q) & (kSlots - 1)); }

// Enters q (its kFull bytes are in the buffer) as the root of its key's
// tree, splitting the old tree around it; nodes below `low` are cut off.
// With `best` non-null, also keeps the newest of the longest candidates in
// it (from length 2 on; the caller starts it at none).
inline void Enter(MatchTree* t, const uint8_t* buf, uint32_t q, uint32_t low, MatchFound* best) {
  const uint8_t* here = buf + q;
  uint32_t* const root = &t->root[Key2(here)];
  uint32_t entry = *root;
  const uint32_t at = t->origin + q;
  *root = at;
  uint32_t* kids = Children(t, q);
  uint32_t* smaller = &kids[0];  // where the next node below q goes
  uint32_t* larger = &kids[1];   // and the next one above it
  uint32_t len_smaller = 2, len_larger = 2;  // a tree's nodes share 2 bytes
  const uint32_t reach = q - low;
  for (;;) {
    const uint32_t back = at - entry;
    if (back > reach) break;  // empty, or older than the window with all below it
    const uint32_t c = q - back;
    const uint8_t* cand = buf + c;
    const uint32_t len = Agree(here, cand, len_smaller < len_larger ? len_smaller : len_larger, kFull);
    if (best != nullptr && len > best->length) {
      best->length = len;
      best->position = c;
    }
    uint32_t* ck = Children(t, c);
    if (len == kFull) {
      // c is no better than q for any later search: q takes its place.
      *smaller = ck[0];
      *larger = ck[1];
      return;
    }
    if (cand[len] < here[len]) {
      *smaller = entry;
      smaller = &ck[1];
      entry = ck[1];
      len_smaller = len;
    } else {
      *larger = entry;
      larger = &ck[0];
      entry = ck[0];
      len_larger = len;
    }
  }
  *smaller = 0;
  *larger = 0;
}

// The tree's part of a search that may not enter p: the walk from the root
// without changes, lengths capped at maxlen (< kFull). Only candidates
// longer than `best` replace it.
inline void Find(MatchTree* t, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low, MatchFound* best) {
  const uint8_t* here = buf + p;
  uint32_t entry = t->root[Key2(here)];
  const uint32_t at = t->origin + p;
  uint32_t len_smaller = 2, len_larger = 2;
  const uint32_t reach = p - low;
  for (;;) {
    const uint32_t back = at - entry;
    if (back > reach) return;
    const uint32_t c = p - back;
    const uint8_t* cand = buf + c;
    const uint32_t len = Agree(here, cand, len_smaller < len_larger ? len_smaller : len_larger, maxlen);
    if (len > best->length) {
      best->length = len;
      best->position = c;
    }
    if (len >= maxlen) return;  // the newest to reach maxlen
    const uint32_t* ck = Children(t, c);
    if (cand[len] < here[len]) {
      entry = ck[1];
      len_smaller = len;
    } else {
      entry = ck[0];
      len_larger = len;
    }
  }
}

}  // namespace

MatchTree* MatchTreeNew() {
  MatchTree* t = static_cast<MatchTree*>(FilterAlloc(sizeof(MatchTree)));
  if (t != nullptr) {
    memset(t, 0, sizeof *t);
    t->origin = kOriginStart;
  }
  return t;
}

void MatchTreeShift(MatchTree* t, uint32_t by) {
  if (t == nullptr) return;
  t->origin += by;
  if (t->origin > kOriginLimit) {
    // Far into a long stream: lower every entry by a whole number of slot
    // rounds (slots keep their positions); entries that would fall below
    // the start were out of every window and become empty.
    const uint32_t drop = (t->origin - kOriginStart) & ~(kSlots - 1);
    for (uint32_t& e : t->root) e = e > drop ? e - drop : 0;
    for (uint32_t& e : t->child) e = e > drop ? e - drop : 0;
    t->origin -= drop;
  }
  t->next = t->next > by ? t->next - by : 0;
}

void MatchTreeReset(MatchTree* t) {
  if (t == nullptr) return;
  memset(t, 0, sizeof *t);
  t->origin = kOriginStart;
}

void MatchTreeFree(MatchTree* t) { FilterFree(t); }

MatchFound MatchTreeSearch(MatchTree* t, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low) {
  // Positions that can enter now: those with kFull bytes in the buffer.
  // The buffer ends at p + maxlen unless maxlen is kFull.
  const uint32_t ready = maxlen >= kFull ? p + 1 : (p + maxlen >= kFull ? p + maxlen - (kFull - 1) : 0);
  // Positions below the window are never candidates again: not entered.
  uint32_t q = t->next > low ? t->next : low;
  const uint32_t skipped_end = ready < p ? ready : p;
  for (; q < skipped_end; ++q) Enter(t, buf, q, low, nullptr);
  if (t->next < skipped_end) t->next = skipped_end;
  MatchFound best = {0, 0};
  if (maxlen >= kFull) {
    Enter(t, buf, p, low, &best);
    t->next = p + 1;
    return best;
  }
  if (maxlen < 2) return best;
  // The positions still waiting are newer than every node: newest first.
  const uint32_t wait_from = t->next > low ? t->next : low;
  const uint8_t* here = buf + p;
  for (uint32_t c = p; c-- > wait_from;) {
    if (buf[c] != here[0] || buf[c + 1] != here[1]) continue;
    const uint32_t len = Agree(here, buf + c, 2, maxlen);
    if (len > best.length) {
      best.length = len;
      best.position = c;
      if (len == maxlen) return best;
    }
  }
  Find(t, buf, p, maxlen, low, &best);
  return best;
}
