// Binary-tree match finder: the compression writer's match search without a
// walk over every candidate. It gives exactly the reference walk's result
// (the newest of the longest matches in the window, lengths 2 up to maxlen;
// a single byte in common is reported as none, length 0), and keeps its own
// tree, so it reads no byte chain.
//
// One tree per 2-byte key holds the window's positions with that key,
// ordered by the bytes that follow (the first kCompressMaxMatch of them) and
// heap-ordered by position: each new position is entered as the root, the
// old tree split around it. The path it takes from the root therefore
// visits candidates newest first, and the newest position of every length
// of agreement lies on it (the positions that share a prefix with p are a
// run in the order, and the newest of a run is the ancestor of the rest), so
// keeping a candidate only when strictly longer gives the newest of the
// longest. Positions older than the window sit below the window's positions
// and end a path. A candidate that agrees with the new position on all
// kCompressMaxMatch bytes is taken out: the new one is as good for every
// later search and newer.
//
// A position enters the tree only once its kCompressMaxMatch bytes are in
// the buffer (its order is not known before). Near the end of a call the
// last positions wait for the next call; a search there compares them one
// by one (they are the newest candidates) and walks the tree without
// entering itself.
//
// Use, per writer (made and freed with the writer's other tables; the
// writer hands it the stretches of input where it is the faster):
//   MatchTree* t = MatchTreeNew();            // null: out of memory
//   best = MatchTreeSearch(t, buf, p, maxlen, low);
//   MatchTreeShift(t, by);                    // whenever the buffer drops `by`
//   MatchTreeFree(t);
//
// Preconditions of a search: maxlen >= 1; bytes below p + maxlen are in
// `buf` and final, and when maxlen < kCompressMaxMatch the buffer ends at
// p + maxlen (the writer's maxlen is min(bytes left, kCompressMaxMatch));
// `low` is p - W or 0; p never decreases between shifts, and every position
// the writer passes over between searches lies inside a match it found.
#ifndef VELREG_FILTERS_MATCH_TREE_H
#define VELREG_FILTERS_MATCH_TREE_H

#include <stdint.h>

#include "filters/match_search.h"

struct MatchTree;

MatchFound MatchTreeSearch(MatchTree* tree, const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low);

// A fresh tree from the filter library's allocator; null when out of memory.
MatchTree* MatchTreeNew();
// The buffer dropped its first `by` positions; the tree follows. Null: nothing.
void MatchTreeShift(MatchTree* tree, uint32_t by);
void MatchTreeFree(MatchTree* tree);
// Empties the tree for a buffer that starts afresh. Null: nothing.
void MatchTreeReset(MatchTree* tree);

// How the compression writer shares MatchSearchFast's searches with the
// tree: by the matches it finds (the default), or (for tests) all to the
// tree, or none.
enum : uint32_t { kTreeAuto = 0, kTreeAlways = 1, kTreeNever = 2 };
extern uint32_t g_compress_tree_policy;

#endif  // VELREG_FILTERS_MATCH_TREE_H
