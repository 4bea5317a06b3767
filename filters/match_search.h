// Match search of the compression writer, kept behind one small interface so
// that a faster search can replace the straightforward one as long as it
// finds exactly the same match (the compressed bytes are stored format).
//
// The search walks the chain of earlier positions that hold the byte at `p`,
// newest first: chain[p], chain[chain[p]], ... while the candidate is at or
// above `low` (-1 ends the walk). A candidate's length is 1 plus the number
// of following bytes that agree, capped at `maxlen`. A candidate replaces the
// best only when strictly longer, so among equal lengths the newest wins, and
// the walk stops at a best of `maxlen`.
//
// The writer's chain holds, for every buffer position, the previous buffer
// position with the same byte (-1 when that position has left the buffer).
// So the candidates are exactly the positions c in [low, p) with
// buf[c] == buf[p], and the result is the newest of the longest among them.
// MatchSearchFast finds that same result wherever it is 3 or longer, and
// where it is 2 and at most kMatch2Reach back, from a `MatchIndex` of its
// own; a result of length 1, or of 2 further back, it reports as none
// (length 0), as the writer emits a literal for each. It reads no chain, so
// a writer that uses it need not keep one. Every candidate of length 3 or
// more shares the 3-byte hash of p, and the newest of length 2 is the newest
// position with the same 2 bytes. Once the best so far reaches 8, 16, 32 or 64
// bytes, every candidate that can beat it shares that prefix with p, and a
// long walk goes on along a chain of that prefix. Where those chains are
// kept up to date (inputs with long matches everywhere), a walk starts on
// the longest one whose newest entry is a genuine match of its prefix. After
// a long match the newest few positions are tried first, as the newest to
// reach maxlen wins.
//
// Use, per writer (the index lives as long as the writer's chain table):
//   MatchIndex* x = MatchIndexNew();          // null: out of memory
//   best = search(x, buf, p, maxlen, low, chain);   // after linking p
//   MatchIndexShift(x, by);                   // whenever the tables drop `by`
//   MatchIndexFree(x);
//
// Preconditions of a search: p + maxlen <= bytes in `buf`; maxlen >= 1;
// every position on the chain (where the search reads it) is below p and
// holds the byte at p; all bytes below p + maxlen are final; p never
// decreases between shifts; a stream uses one search throughout.
#ifndef VELREG_FILTERS_MATCH_SEARCH_H
#define VELREG_FILTERS_MATCH_SEARCH_H

#include <stdint.h>

// Farthest back a match of length 2 is worth coding: the writer emits a
// literal for one further back, and MatchSearchFast reports none there.
inline constexpr uint32_t kMatch2Reach = 255;

struct MatchFound {
  uint32_t length;    // 0 when no candidate
  uint32_t position;  // of the best candidate
};

// Auxiliary index of MatchSearchFast. Positions are entered lazily, in
// order, by the search itself; the reference search ignores the index.
struct MatchIndex;

typedef MatchFound (*MatchSearchFn)(MatchIndex* index, const uint8_t* buf, uint32_t p,
                                    uint32_t maxlen, uint32_t low, const int16_t* chain);

// Byte-by-byte walk of the chain; the reference for every other search.
MatchFound MatchSearchReference(MatchIndex* index, const uint8_t* buf, uint32_t p, uint32_t maxlen,
                                uint32_t low, const int16_t* chain);
// Same result from the index for lengths of 3 or more and for length 2 up
// to kMatch2Reach back (the others come back as 0); `chain` is not read. Visits only candidates with the same 3-byte
// hash, skips those that cannot beat the best and compares eight bytes at a
// time. `index` must not be null.
MatchFound MatchSearchFast(MatchIndex* index, const uint8_t* buf, uint32_t p, uint32_t maxlen,
                           uint32_t low, const int16_t* chain);

// A fresh index from the filter library's allocator; null when out of memory.
MatchIndex* MatchIndexNew();
// The buffer dropped its first `by` positions (a slide or the history kept
// at the end of a call); the index follows. Null index: nothing.
void MatchIndexShift(MatchIndex* index, uint32_t by);
void MatchIndexFree(MatchIndex* index);
// Empties the index for a buffer that starts afresh (as MatchIndexNew made
// it), keeping the prefix chains it has already made.
void MatchIndexReset(MatchIndex* index);
// With `hold` nonzero the searches make no prefix chain (the allocator is
// not called; the results are the same, the walks may be longer) and note
// the chains they would have made; MatchIndexMakeWanted, called with the
// hold off, makes those. Both ignore a null index.
void MatchIndexHold(MatchIndex* index, uint32_t hold);
void MatchIndexMakeWanted(MatchIndex* index);

// The search the writer uses (MatchSearchFast unless replaced).
extern MatchSearchFn g_compress_match_search;

// How MatchSearchFast extends a long match: with the widest compare this
// processor has (the default), or (for tests) with the portable one, eight
// bytes at a time. The lengths are the same; an index takes the setting
// when it is made.
enum : uint32_t { kCompareWidest = 0, kComparePortable = 1 };
extern uint32_t g_compress_compare_policy;

#endif  // VELREG_FILTERS_MATCH_SEARCH_H
