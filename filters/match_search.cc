#include "filters/match_search.h"

#include <string.h>

MatchSearchFn g_compress_match_search = MatchSearchFast;

MatchFound MatchSearchReference(const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                                const int16_t* chain) {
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

namespace {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Length of agreement of a and b from offset `from`, capped at maxlen.
inline uint32_t AgreeFrom(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t maxlen) {
  uint32_t len = from;
  while (len + 8 <= maxlen) {
    const uint64_t x = Load64(a + len) ^ Load64(b + len);
    if (x != 0) {
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return len + static_cast<uint32_t>(__builtin_ctzll(x)) / 8;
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

MatchFound MatchSearchFast(const uint8_t* buf, uint32_t p, uint32_t maxlen, uint32_t low,
                           const int16_t* chain) {
  MatchFound best = {0, 0};
  const uint8_t* here = buf + p;
  for (int32_t c = chain[p]; c >= 0 && static_cast<uint32_t>(c) >= low; c = chain[c]) {
    const uint8_t* cand = buf + c;
    // A longer match must also agree at offset best.length.
    if (best.length != 0 && cand[best.length] != here[best.length]) continue;
    const uint32_t len = AgreeFrom(here, cand, 1, maxlen);
    if (len > best.length) {
      best.length = len;
      best.position = static_cast<uint32_t>(c);
      if (len == maxlen) break;
    }
  }
  return best;
}
