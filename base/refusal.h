// Refusal record: why a decoder refused its input. Every decoder of a stored
// image (the image front-end, the filter header sequence, each filter reader,
// the tree stream reader and the key-record check) takes an optional pointer
// to one of these and fills it where it refuses, so a caller can name the
// layer and the reason without taking the image apart a second time.
//
//   Refusal why = {};
//   if (!LoadTreeImage(image, n, &data, &why))
//     printf("%s at %u: %s\n", RefusalLayerName(why.layer), why.offset, why.reason);
//
// Contract:
// - The first refusal wins: a record that already names a layer is left as it
//   is. A decoder that fails because a layer below it failed (a refill that
//   returned 0) therefore keeps the lower layer's reason, which is the cause.
//   Callers clear the record (RefusalClear) before each decode.
// - A null record is allowed everywhere and costs one test.
// - `reason` points to a constant text, one line, no trailing stop; nothing
//   is allocated, so a refusal can be recorded when memory has run out.
// - Out of memory and a limit exceeded are layers of their own: they say
//   nothing about the image's bytes, which may be intact.
//
// The offset counts bytes of the stream the refusing layer reads:
//   image header     from the first byte of the image
//   checksum         from the first byte after the checksum filter's header
//   compression      from the first byte after the compression filter's header
//   tree stream      from the first byte of the tree stream (check words count)
// and is kRefusalNoOffset where the layer cannot say (the filter header
// sequence, the key records, out of memory).
//
// `image_offset` is the same place as a byte of the stored image, set by
// the load front-end where the layer's stream is the image's own bytes at a
// fixed distance: the image header, and the scrambling and checksum layers
// while nothing but scrambling (which keeps every byte in its place) lies
// between them and the image. The compression layer and the tree stream
// read decoded bytes, which have no place in the image: there, and wherever
// `offset` is kRefusalNoOffset, it is kRefusalNoOffset too.
#ifndef VELREG_BASE_REFUSAL_H
#define VELREG_BASE_REFUSAL_H

#include <stdint.h>

enum RefusalLayer : uint32_t {
  kLayerNone = 0,         // nothing refused
  kLayerImageHeader = 1,  // image magic and name length
  kLayerFilterHeaders = 2,  // the filter header sequence up to the base header
  kLayerScramble = 3,     // scrambling filter
  kLayerChecksum = 4,     // checksum filter: its header and blocks
  kLayerCompress = 5,     // compression filter: its header and item stream
  kLayerTreeStream = 6,   // tree stream: header, check words, node records
  kLayerKeyRecords = 7,   // the loaded tree is not made of key records
  kLayerNoMemory = 8,     // an allocation failed; not damage
  kLayerLimit = 9,        // a configured or built-in bound was exceeded; not damage
};

inline constexpr uint32_t kRefusalNoOffset = 0xFFFFFFFFu;

struct Refusal {
  uint32_t layer;      // RefusalLayer; kLayerNone while nothing was refused
  uint32_t offset;     // see above, or kRefusalNoOffset
  const char* reason;  // constant one-line text; null while nothing was refused
  uint32_t image_offset = kRefusalNoOffset;  // see above
};

inline void RefusalClear(Refusal* why) {
  if (why != nullptr) *why = Refusal{kLayerNone, kRefusalNoOffset, nullptr};
}

// Records the refusal unless the record is null or already filled, and
// returns 0, so a failing path can end in `return Refuse(...)`.
inline int Refuse(Refusal* why, RefusalLayer layer, uint32_t offset, const char* reason) {
  if (why != nullptr && why->layer == kLayerNone) *why = Refusal{layer, offset, reason};
  return 0;
}

// The one-line check: refuse (returning 0 or null from the enclosing
// function) when `cond` holds.
//   REFUSE_IF(size > p->block_size, why, kLayerChecksum, at, "block length exceeds the block size");
#define REFUSE_IF(cond, why, layer, offset, reason) \
  do {                                              \
    if (cond) {                                     \
      Refuse((why), (layer), (offset), (reason));   \
      return 0;                                     \
    }                                               \
  } while (0)

// True for the layers that describe the image's bytes, false for none, out
// of memory and limits.
inline bool RefusalIsDamage(uint32_t layer) {
  return layer != kLayerNone && layer != kLayerNoMemory && layer != kLayerLimit;
}

// Short lower-case name of a layer ("checksum", "out of memory"); "unknown"
// for a value outside the list.
inline const char* RefusalLayerName(uint32_t layer) {
  switch (layer) {
    case kLayerNone: return "none";
    case kLayerImageHeader: return "image header";
    case kLayerFilterHeaders: return "filter headers";
    case kLayerScramble: return "scrambling";
    case kLayerChecksum: return "checksum";
    case kLayerCompress: return "compression";
    case kLayerTreeStream: return "tree stream";
    case kLayerKeyRecords: return "key records";
    case kLayerNoMemory: return "out of memory";
    case kLayerLimit: return "limit exceeded";
    default: return "unknown";
  }
}

#endif  // VELREG_BASE_REFUSAL_H
