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
// Preconditions: p + maxlen <= bytes in `buf`; maxlen >= 1; every position on
// the chain is below p and holds the byte at p.
#ifndef VELREG_FILTERS_MATCH_SEARCH_H
#define VELREG_FILTERS_MATCH_SEARCH_H

#include <stdint.h>

struct MatchFound {
  uint32_t length;    // 0 when no candidate
  uint32_t position;  // of the best candidate
};

typedef MatchFound (*MatchSearchFn)(const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                                    const int16_t* chain);

// Byte-by-byte walk; the reference for every other search.
MatchFound MatchSearchReference(const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                                const int16_t* chain);
// Same result, faster: skips candidates that cannot beat the best and
// compares eight bytes at a time.
MatchFound MatchSearchFast(const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                           const int16_t* chain);

// The search the writer uses (MatchSearchFast unless replaced).
extern MatchSearchFn g_compress_match_search;

#endif  // VELREG_FILTERS_MATCH_SEARCH_H
