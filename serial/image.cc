// Save and load front-ends: the image header, the memory sink and source,
// and the filter chains between them and the tree stream.
#include <string.h>

#include "module/registry_data.h"
#include "serial/internal.h"
#include "serial/serial.h"

using namespace serial_internal;

// Reads that drain the reading chain after the tree, at most. A valid image
// has no data behind the tree stream, so the first drain read ends it; the
// bound only keeps a hostile stream from keeping the loop busy.
static constexpr uint32_t kMaxDrainReads = 1u << 18;

static bool AllocatorInstalled() { return serial_alloc != nullptr && serial_free != nullptr; }

uint32_t WriteImageHeader(void* buffer, uint32_t capacity, const char* name) {
  uint32_t n = 0;
  if (name != nullptr) {
    while (n <= IMAGE_MAX_NAME && name[n] != 0) ++n;
    if (n > IMAGE_MAX_NAME) return 0;
  }
  uint32_t h = IMAGE_HEADER_FIXED + n;
  if (buffer != nullptr && capacity >= h) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    memcpy(p, IMAGE_MAGIC, 4);
    PutLe16(p + 4, static_cast<uint16_t>(n));
    if (n != 0) memcpy(p + IMAGE_HEADER_FIXED, name, n);
  }
  return h;
}

uint32_t ParseImageHeader(const void* image, uint32_t length, ImageHeaderInfo* info,
                          char** name_copy) {
  if (name_copy != nullptr) *name_copy = nullptr;
  const uint8_t* p = static_cast<const uint8_t*>(image);
  if (p == nullptr || length < 4) return 0;
  if (info != nullptr) {
    memcpy(info->magic, p, 4);
    info->version = 0;
    info->name_length = 0;
  }
  if (memcmp(p, IMAGE_MAGIC, 4) != 0) return 4;
  if (info != nullptr) info->version = 1;
  if (length < IMAGE_HEADER_FIXED) return 4;
  uint32_t n = GetLe16(p + 4);
  if (info != nullptr) info->name_length = static_cast<uint16_t>(n);
  uint32_t pos = IMAGE_HEADER_FIXED;
  if (n > length - pos) return pos;
  if (name_copy != nullptr && AllocatorInstalled()) {
    char* copy = static_cast<char*>(serial_alloc(n + 1));
    if (copy != nullptr) {
      memset(copy, 0, n + 1);
      memcpy(copy, p + pos, n);
      *name_copy = copy;
    }
  }
  return pos + n;
}

uint32_t ImageHeaderLength(const void* image, uint32_t length) {
  return ParseImageHeader(image, length, nullptr, nullptr);
}

int32_t ImageMemorySink(void* data, uint32_t len, uint32_t* taken, StreamContext* ctx) {
  if (data == nullptr) {
    if (taken != nullptr) *taken = len;
    return 1;
  }
  if (taken != nullptr) *taken = 0;
  if (ctx == nullptr || ctx->user == nullptr) return 0;
  MemoryImage* m = static_cast<MemoryImage*>(ctx->user);
  uint64_t end = static_cast<uint64_t>(m->offset) + len;
  if (end > UINT32_MAX) return 0;
  if (m->bytes != nullptr) {
    if (end > m->limit) return 0;
    memcpy(m->bytes + m->offset, data, len);
  }
  m->offset = static_cast<uint32_t>(end);
  if (taken != nullptr) *taken = len;
  return 1;
}

int32_t ImageMemorySource(void* data, uint32_t len, uint32_t* delivered, StreamContext* ctx) {
  if (delivered != nullptr) *delivered = 0;
  if (data == nullptr) return 1;
  if (ctx == nullptr || ctx->user == nullptr) return 0;
  MemoryImage* m = static_cast<MemoryImage*>(ctx->user);
  uint32_t left = m->offset < m->limit ? m->limit - m->offset : 0;
  uint32_t n = len < left ? len : left;
  if (n != 0) memcpy(data, m->bytes + m->offset, n);
  m->offset += n;
  if (delivered != nullptr) *delivered = n;
  return 1;
}

namespace {

// State of the growing sink: the image so far and where it grows.
struct GrowingImage {
  MemoryImage m;  // bytes and limit mirror out->bytes and out->capacity
  ImageBuffer* out;
};

// Makes out->bytes hold at least `need` bytes, doubling from the present
// capacity (or IMAGE_FIRST_BLOCK). `used` bytes are kept.
bool GrowTo(ImageBuffer* out, uint32_t need, uint32_t used) {
  if (need <= out->capacity && out->bytes != nullptr) return true;
  uint64_t cap = out->capacity != 0 ? out->capacity : IMAGE_FIRST_BLOCK;
  while (cap < need) cap *= 2;
  if (cap > UINT32_MAX) cap = UINT32_MAX;
  const uint32_t size = static_cast<uint32_t>(cap);
  uint8_t* grown;
  if (out->grow != nullptr) {
    grown = static_cast<uint8_t*>(out->grow(out->grow_ctx, out->bytes, size));
    if (grown == nullptr) return false;
  } else {
    grown = static_cast<uint8_t*>(serial_alloc(size));
    if (grown == nullptr) return false;
    if (used != 0) memcpy(grown, out->bytes, used);
    serial_free(out->bytes);
  }
  out->bytes = grown;
  out->capacity = size;
  return true;
}

int32_t ImageGrowingSink(void* data, uint32_t len, uint32_t* taken, StreamContext* ctx) {
  // A call without data is a control call (the finish); it places nothing.
  if (data == nullptr) {
    if (taken != nullptr) *taken = len;
    return 1;
  }
  if (taken != nullptr) *taken = 0;
  if (ctx == nullptr || ctx->user == nullptr) return 0;
  GrowingImage* g = static_cast<GrowingImage*>(ctx->user);
  const uint64_t end = static_cast<uint64_t>(g->m.offset) + len;
  if (end > UINT32_MAX) return 0;
  if (len != 0) {
    if (!GrowTo(g->out, static_cast<uint32_t>(end), g->m.offset)) return 0;
    memcpy(g->out->bytes + g->m.offset, data, len);
  }
  g->m.offset = static_cast<uint32_t>(end);
  if (taken != nullptr) *taken = len;
  return 1;
}

// The tree stream through the open chain behind `entry`, then its finishing
// call; the chain's last stage writes into ctx->user.
bool WriteTreeThroughChain(TreeNode* root, StreamIoFn* entry, StreamContext* ctx, uint32_t* decoded = nullptr) {
  void* work = serial_alloc(WORK_BUFFER_SIZE);
  if (work == nullptr) return false;
  SerialOptions options = {0, nullptr, nullptr, 0, *entry, ctx, 0};
  uint32_t total = 0;
  bool ok = SerialWriteTree(root, nullptr, &options, work, WORK_BUFFER_SIZE, &total) != 0;
  if (decoded != nullptr) *decoded = total > UINT32_MAX - kFilterHeaderSize ? UINT32_MAX : total + kFilterHeaderSize;
  if (ok) ok = (*entry)(nullptr, kStreamFinish, nullptr, ctx) != 0;
  serial_free(work);
  return ok;
}

// The writing chain's template: compression, checksum, scrambling. Null when
// a filter is missing (a weaker image is refused, not saved).
StreamChain* NewWriteTemplate() {
  ChainInstallHooks(serial_alloc, serial_free, nullptr, nullptr, nullptr);
  StreamChain* tmpl = ChainNew();
  if (tmpl == nullptr) return nullptr;
  // Each addition goes in front.
  if (ChainAddScrambleWriter(tmpl) && ChainAddChecksumWriter(tmpl) && ChainAddCompressWriter(tmpl)) {
    return tmpl;
  }
  ChainClose(tmpl);
  return nullptr;
}

}  // namespace

uint32_t SaveImageCore(void* buffer, uint32_t capacity, TreeNode* root, const char* name,
                       StreamIoFn* entry, StreamContext* ctx) {
  if (!AllocatorInstalled() || entry == nullptr || *entry == nullptr || ctx == nullptr) return 0;
  uint32_t h = WriteImageHeader(buffer, capacity, name);
  if (h == 0) return 0;
  MemoryImage m = {static_cast<uint8_t*>(buffer), capacity, h};
  ctx->user = &m;
  const bool ok = WriteTreeThroughChain(root, entry, ctx);
  ctx->user = nullptr;
  return ok ? m.offset : 0;
}

uint32_t SaveTreeImageOnce(TreeNode* root, const char* name, ImageBuffer* out, uint32_t* decoded) {
  if (decoded != nullptr) *decoded = 0;
  if (out == nullptr || !AllocatorInstalled()) return 0;
  const uint32_t h = WriteImageHeader(nullptr, 0, name);
  if (h == 0 || !GrowTo(out, h, 0)) return 0;
  WriteImageHeader(out->bytes, out->capacity, name);
  StreamChain* tmpl = NewWriteTemplate();
  if (tmpl == nullptr) return 0;
  uint32_t result = 0;
  StreamIoFn sink = ImageGrowingSink;
  StreamIoFn entry = nullptr;
  StreamChain* work = ChainOpenWrite(tmpl, &sink, &entry);
  if (work != nullptr && entry != nullptr) {
    GrowingImage g = {{out->bytes, out->capacity, h}, out};
    StreamContext ctx = {work, &g};
    if (WriteTreeThroughChain(root, &entry, &ctx, decoded)) result = g.m.offset;
  }
  if (work != nullptr) ChainClose(work);
  ChainClose(tmpl);
  return result;
}

uint32_t SaveTreeImage(void* buffer, uint32_t capacity, TreeNode* root, const char* name) {
  if (!AllocatorInstalled()) return 0;
  StreamChain* tmpl = NewWriteTemplate();
  if (tmpl == nullptr) return 0;
  uint32_t result = 0;
  StreamIoFn sink = ImageMemorySink;
  StreamIoFn entry = nullptr;
  StreamChain* work = ChainOpenWrite(tmpl, &sink, &entry);
  if (work != nullptr && entry != nullptr) {
    StreamContext ctx = {work, nullptr};
    result = SaveImageCore(buffer, capacity, root, name, &entry, &ctx);
  }
  if (work != nullptr) ChainClose(work);
  ChainClose(tmpl);
  return result;
}

// Reads the chain to its end after the tree: a fault in the chain's data
// behind the tree stream (its last checksum block, the compressor's end
// record) must refuse the image as well. Decoded bytes behind the tree are
// ignored, as the tree reader ignores them.
// `room` (0: no limit) is what the decoded-size limit leaves.
static bool DrainChain(StreamIoFn entry, StreamContext* ctx, void* buffer, Refusal* why, uint32_t limited,
                       uint32_t room) {
  for (uint32_t i = 0; i < kMaxDrainReads; ++i) {
    uint32_t got = 0;
    if (!entry(buffer, WORK_BUFFER_SIZE, &got, ctx)) {
      return Refuse(why, kLayerFilterHeaders, kRefusalNoOffset, "the chain fails behind the tree stream");
    }
    if (got == 0) return true;
    if (limited != 0) {
      if (got > room) {
        return Refuse(why, kLayerLimit, kRefusalNoOffset, "the decoded stream is longer than the decoded-size limit");
      }
      room -= got;
    }
  }
  return Refuse(why, kLayerLimit, kRefusalNoOffset, "decoded data behind the tree stream do not end");
}

// Notes where a refusal at an offset of its layer's stream lies in the image
// (Refusal::image_offset), from the header's length `h` and the readers the
// image's own headers placed, outermost first.
static void NoteImageOffset(uint32_t h, const StreamChain* chain, Refusal* why) {
  if (why == nullptr || why->offset == kRefusalNoOffset) return;
  if (why->layer == kLayerImageHeader) {
    why->image_offset = why->offset;
    return;
  }
  if ((why->layer != kLayerScramble && why->layer != kLayerChecksum) || chain == nullptr || chain->entries == nullptr)
    return;
  const int32_t refusing_tag = why->layer == kLayerScramble ? kFilterTagScramble : kFilterTagChecksum;
  int32_t outermost = 0;
  for (int32_t i = 0; i < chain->entry_count && chain->entries[i].tag != kFilterTagListEnd; ++i) {
    const int32_t p = chain->entries[i].filter->state->position;
    if (p > outermost) outermost = p;
  }
  uint32_t at = h;  // where the stream of the reader at `place` starts in the image
  for (int32_t place = outermost; place > 1; --place) {
    int32_t tag = -1;
    for (int32_t i = 0; i < chain->entry_count && chain->entries[i].tag != kFilterTagListEnd; ++i)
      if (chain->entries[i].filter->state->position == place) tag = chain->entries[i].tag;
    if (tag == refusing_tag) {
      // A scrambling offset counts from its header, a checksum offset from
      // after it.
      const uint32_t header = tag == kFilterTagChecksum ? kFilterHeaderSize + kChecksumParamSize : 0;
      const uint64_t image = static_cast<uint64_t>(at) + header + why->offset;
      if (image < kRefusalNoOffset) why->image_offset = static_cast<uint32_t>(image);
      return;
    }
    if (tag != kFilterTagScramble) return;  // a reader that moves bytes: no place in the image
    at += kFilterHeaderSize + kScrambleParamSize;
  }
}

// Checks the image header; 0 (said in *why) or the header's length.
static uint32_t CheckImageHeaderFields(const void* image, uint32_t length, Refusal* why) {
  ImageHeaderInfo info;
  const uint32_t h = ParseImageHeader(image, length, &info, nullptr);
  REFUSE_IF(h == 0, why, kLayerImageHeader, 0, "the image is shorter than its header");
  REFUSE_IF(info.version == 0, why, kLayerImageHeader, 0, "no image magic");
  REFUSE_IF(h < IMAGE_HEADER_FIXED, why, kLayerImageHeader, 0, "the image is shorter than its header");
  REFUSE_IF(h != IMAGE_HEADER_FIXED + info.name_length, why, kLayerImageHeader, 4,
            "the image name runs past the end of the image");
  return h;
}

static uint32_t CheckImageHeader(const void* image, uint32_t length, Refusal* why) {
  const uint32_t h = CheckImageHeaderFields(image, length, why);
  if (h == 0) NoteImageOffset(0, nullptr, why);
  return h;
}

namespace {

struct LoadPipe;

// An image read in pieces of IMAGE_READ_PIECE bytes through the caller's
// read routine; the reading chain's source hands them out.
struct PieceImage {
  ImageReadFn read;
  void* read_ctx;
  uint8_t* piece;    // the piece being handed out: IMAGE_READ_PIECE bytes
  uint32_t length;   // image length
  uint32_t fetched;  // image bytes read so far (by the calling thread)
  uint32_t at;       // next byte in piece
  uint32_t have;     // bytes in piece
  LoadPipe* pipe;    // null, or the pipe whose ring brings the next pieces
};

// Reads the next piece. False when the read routine fails.
bool FetchPiece(PieceImage* s) {
  const uint32_t left = s->length - s->fetched;
  const uint32_t n = left < IMAGE_READ_PIECE ? left : IMAGE_READ_PIECE;
  s->at = 0;
  s->have = 0;
  if (n == 0) return true;
  if (!s->read(s->read_ctx, s->fetched, s->piece, n)) return false;
  s->fetched += n;
  s->have = n;
  return true;
}

int32_t PipeNextPiece(LoadPipe* p, PieceImage* s);

// Makes the next piece current: 1, 0 at the image's end, -1 when a read
// failed (or a piped load stopped).
int32_t NextPiece(PieceImage* s) {
  if (s->pipe != nullptr) return PipeNextPiece(s->pipe, s);
  if (s->fetched == s->length) return 0;
  return FetchPiece(s) ? 1 : -1;
}

// Takes up to `len` image bytes into `to` (or past them, for a null `to`).
// False when a read fails; *took receives the bytes taken.
bool TakePieces(PieceImage* s, uint8_t* to, uint32_t len, uint32_t* took) {
  uint32_t got = 0;
  while (got < len) {
    if (s->at == s->have) {
      const int32_t next = NextPiece(s);
      if (next == 0) break;
      if (next < 0) {
        *took = got;
        return false;
      }
      continue;
    }
    uint32_t n = s->have - s->at;
    if (n > len - got) n = len - got;
    if (to != nullptr) memcpy(to + got, s->piece + s->at, n);
    s->at += n;
    got += n;
  }
  *took = got;
  return true;
}

// Source of the reading chain over a PieceImage (the context's user word),
// handing out bytes as ImageMemorySource does.
int32_t ImagePieceSource(void* data, uint32_t len, uint32_t* delivered, StreamContext* ctx) {
  if (delivered != nullptr) *delivered = 0;
  if (data == nullptr) return 1;
  if (ctx == nullptr || ctx->user == nullptr) return 0;
  uint32_t got = 0;
  const bool ok = TakePieces(static_cast<PieceImage*>(ctx->user), static_cast<uint8_t*>(data), len, &got);
  if (delivered != nullptr) *delivered = got;
  return ok ? 1 : 0;
}

// ---- Decoding beside parsing ------------------------------------------------
//
// The decoder thread makes the reading chain's calls of WORK_BUFFER_SIZE
// bytes, each into the next slot of a ring, and the parser's refills take
// them in order. A call's refusal goes to a record of the decoder's own and
// is passed on to the caller's record only when the parser takes that
// call, so a refusal the parser would never have reached on one thread is
// never seen. The decoder stops after a call that fails or delivers
// nothing, or when the parser says stop; the parser then drives the chain
// itself for any further call. Every field below is guarded by the lock,
// except those only one thread touches (noted).
struct LoadPipe {
  const HostThreadOps* ops;
  void* sync;
  void* thread;          // the decoder's, or null (parser only)
  StreamIoFn entry;      // the reading chain (the decoder's alone while it runs)
  StreamContext* ctx;
  Refusal* why;          // the caller's record (parser only)
  Refusal decoder_why;   // the chain's record while the decoder drives it
  // Call i of the chain is in slot i % kLoadPipeSlots.
  uint8_t* out;          // kLoadPipeSlots * WORK_BUFFER_SIZE bytes
  uint32_t out_got[kLoadPipeSlots];
  int32_t out_ok[kLoadPipeSlots];
  uint8_t out_noted[kLoadPipeSlots];  // the call first filled decoder_why
  uint32_t made;         // calls finished
  uint32_t taken;        // calls the parser took
  int32_t ended;         // no call comes after the last one made
  int32_t stop;          // the parser takes no more
  int32_t direct;        // the parser drives the chain itself; set by the parser
                         // once the decoder makes no more calls
  // Who sleeps, so that a wake is sent only to a thread that waits for it:
  // a wake-up costs a system call and a switch each time.
  int32_t parser_waits;       // for a call
  int32_t decoder_waits_room; // for a free slot
  int32_t decoder_waits_piece;
  // An image read in pieces: piece j (after those read before the pipe)
  // in slot j % kLoadPipeImagePieces, read by the parser.
  PieceImage* image;     // null for an image held whole
  uint8_t* in;           // kLoadPipeImagePieces * IMAGE_READ_PIECE bytes
  uint32_t in_have[kLoadPipeImagePieces];
  uint32_t in_read;      // pieces read into the ring
  uint32_t in_used;      // pieces the decoder is done with
  int32_t in_holding;    // the decoder hands out piece in_used
  int32_t in_done;       // no piece comes after the last read
  int32_t in_failed;     // the read after the last one failed
};

void Lock(LoadPipe* p) { p->ops->lock(p->sync); }
void Unlock(LoadPipe* p) { p->ops->unlock(p->sync); }

// Reads image pieces into the ring while it has room, on the calling
// thread; called with the lock held, which is let go during each read.
void PipeReadAhead(LoadPipe* p) {
  PieceImage* s = p->image;
  while (s != nullptr && !p->in_done && p->in_read - p->in_used < kLoadPipeImagePieces) {
    const uint32_t left = s->length - s->fetched;
    if (left == 0) {
      p->in_done = 1;
      break;
    }
    const uint32_t n = left < IMAGE_READ_PIECE ? left : IMAGE_READ_PIECE;
    const uint32_t slot = p->in_read % kLoadPipeImagePieces;
    // The slot is free: the decoder takes only slots below in_read.
    Unlock(p);
    const bool ok = s->read(s->read_ctx, s->fetched, p->in + size_t{slot} * IMAGE_READ_PIECE, n) != 0;
    Lock(p);
    if (!ok) {
      p->in_failed = 1;
      p->in_done = 1;
    } else {
      s->fetched += n;
      p->in_have[slot] = n;
      ++p->in_read;
      if (s->fetched == s->length) p->in_done = 1;
    }
    if (p->decoder_waits_piece) p->ops->wake(p->sync);
  }
}

int32_t PipeNextPiece(LoadPipe* p, PieceImage* s) {
  Lock(p);
  if (p->in_holding) {
    ++p->in_used;
    p->in_holding = 0;
  }
  for (;;) {
    if (p->stop && !p->direct) break;
    if (p->in_used != p->in_read || p->in_done) break;
    // The parser, driving the chain itself, reads; the decoder waits for it.
    if (p->direct) {
      PipeReadAhead(p);
    } else {
      p->decoder_waits_piece = 1;
      p->ops->wait(p->sync);
      p->decoder_waits_piece = 0;
    }
  }
  int32_t r;
  if (p->stop && !p->direct) {
    r = -1;
  } else if (p->in_used != p->in_read) {
    const uint32_t slot = p->in_used % kLoadPipeImagePieces;
    s->piece = p->in + size_t{slot} * IMAGE_READ_PIECE;
    s->have = p->in_have[slot];
    s->at = 0;
    p->in_holding = 1;
    r = 1;
  } else {
    r = p->in_failed ? -1 : 0;
  }
  Unlock(p);
  return r;
}

// The decoder thread: the chain's calls into the ring until one fails or
// delivers nothing, or the parser says stop.
void DecodeAhead(void* arg) {
  LoadPipe* p = static_cast<LoadPipe*>(arg);
  Lock(p);
  for (;;) {
    while (!p->stop && p->made - p->taken == kLoadPipeSlots) {
      p->decoder_waits_room = 1;
      p->ops->wait(p->sync);
      p->decoder_waits_room = 0;
    }
    if (p->stop) break;
    const uint32_t slot = p->made % kLoadPipeSlots;
    Unlock(p);
    const bool had = p->decoder_why.layer != kLayerNone;
    uint32_t got = 0;
    const int32_t ok = p->entry(p->out + size_t{slot} * WORK_BUFFER_SIZE, WORK_BUFFER_SIZE, &got, p->ctx);
    const uint8_t noted = !had && p->decoder_why.layer != kLayerNone ? 1 : 0;
    Lock(p);
    p->out_ok[slot] = ok;
    p->out_got[slot] = got;
    p->out_noted[slot] = noted;
    ++p->made;
    if (!ok || got == 0) p->ended = 1;
    if (p->parser_waits) p->ops->wake(p->sync);
    if (p->ended) break;
  }
  Unlock(p);
}

// The parser's refill over a pipe (the context's user word): the next call
// the decoder made, or the chain's own call once the decoder has ended.
int32_t PipeRead(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  LoadPipe* p = static_cast<LoadPipe*>(ctx->user);
  if (p->direct) return p->entry(data, len, count, p->ctx);
  // Every refill of the reader and the drain asks for the work buffer's
  // size, the size the decoder's calls have.
  if (len != WORK_BUFFER_SIZE) {
    return Refuse(p->why, kLayerFilterHeaders, kRefusalNoOffset, "a read of another size than the decoder's");
  }
  Lock(p);
  PipeReadAhead(p);
  while (p->made == p->taken) {
    if (p->image != nullptr && !p->in_done && p->in_read - p->in_used < kLoadPipeImagePieces) {
      PipeReadAhead(p);
    } else {
      p->parser_waits = 1;
      p->ops->wait(p->sync);
      p->parser_waits = 0;
    }
  }
  const uint32_t slot = p->taken % kLoadPipeSlots;
  const int32_t ok = p->out_ok[slot];
  const uint32_t got = p->out_got[slot];
  const bool noted = p->out_noted[slot] != 0;
  Unlock(p);
  // The slot is the parser's until it is given back below.
  if (ok && got != 0) memcpy(data, p->out + size_t{slot} * WORK_BUFFER_SIZE, got);
  if (noted && p->why != nullptr && p->why->layer == kLayerNone) *p->why = p->decoder_why;
  Lock(p);
  ++p->taken;
  const bool last = p->ended && p->taken == p->made;
  // A decoder that filled the ring sleeps until half of it is free again,
  // so it is woken once per half ring rather than once per call.
  if (p->decoder_waits_room && p->made - p->taken <= kLoadPipeSlots / 2) p->ops->wake(p->sync);
  Unlock(p);
  if (last) {
    // The decoder touches the chain no more: its next calls are the parser's.
    p->direct = 1;
    p->ctx->chain->refusal = p->why;
  }
  if (count != nullptr) *count = got;
  return ok;
}

// Ends the decoder (at once, if it still runs) and leaves the chain to the
// parser. The pipe still hands out its pieces read ahead, in order.
void PipeStop(LoadPipe* p) {
  if (p->thread != nullptr) {
    Lock(p);
    p->stop = 1;
    p->ops->wake(p->sync);
    Unlock(p);
    p->ops->join(p->ops->user, p->thread);
    p->thread = nullptr;
  }
  p->direct = 1;
  p->ctx->chain->refusal = p->why;
}

void PipeFree(LoadPipe* p) {
  if (p->sync != nullptr) p->ops->sync_free(p->ops->user, p->sync);
  serial_free(p->in);
  serial_free(p->out);
  serial_free(p);
}

// Sets up a pipe for the load of an image of `length` bytes, makes the
// chain's first call (which places the readers and takes their buffers) on
// this thread, and starts the decoder behind it. Null when the load stays on
// one thread: no thread service, a small image, no memory for the rings, or
// no thread to be had.
LoadPipe* PipeStart(uint32_t length, StreamIoFn entry, StreamContext* ctx, Refusal* why, PieceImage* image) {
  const HostThreadOps* ops = g_serial_load_thread;
  if (!LoadUsesThread(length) || ctx->chain == nullptr) return nullptr;
  LoadPipe* p = static_cast<LoadPipe*>(serial_alloc(sizeof(LoadPipe)));
  if (p == nullptr) return nullptr;
  *p = LoadPipe{};
  p->ops = ops;
  p->entry = entry;
  p->ctx = ctx;
  p->why = why;
  p->decoder_why = Refusal{kLayerNone, kRefusalNoOffset, nullptr};
  p->image = image;
  p->out = static_cast<uint8_t*>(serial_alloc(kLoadPipeSlots * WORK_BUFFER_SIZE));
  if (image != nullptr && p->out != nullptr) {
    p->in = static_cast<uint8_t*>(serial_alloc(kLoadPipeImagePieces * IMAGE_READ_PIECE));
  }
  if (p->out != nullptr && (image == nullptr || p->in != nullptr)) p->sync = ops->sync_new(ops->user);
  if (p->sync == nullptr) {
    PipeFree(p);
    return nullptr;
  }
  uint32_t got = 0;
  p->out_ok[0] = entry(p->out, WORK_BUFFER_SIZE, &got, ctx);
  p->out_got[0] = got;
  p->made = 1;
  p->ended = !p->out_ok[0] || got == 0;
  if (!p->ended) {
    ctx->chain->refusal = &p->decoder_why;
    if (image != nullptr) image->pipe = p;
    p->thread = ops->start(ops->user, DecodeAhead, p);
    if (p->thread == nullptr) {
      // No thread: the first call is handed out, the rest made as usual.
      ctx->chain->refusal = why;
      if (image != nullptr) image->pipe = nullptr;
      p->image = nullptr;  // the pieces are read by the chain's source again
      p->ended = 1;
    }
  }
  return p;
}

// The load after the header is checked: the tree stream through the chain
// behind `entry` (whose source reads ctx->user, set by the caller), the
// chain drained, then `tail` (may be null; false fails the load) before
// the tree is handed over. Header length + stream bytes taken, or 0.
// `length` is the image's; `tail` the image read in pieces, if it is.
uint32_t LoadBody(uint32_t h, uint32_t length, bool one_thread, RegistryData* data, StreamIoFn* entry, StreamContext* ctx,
                  Refusal* why, uint32_t max_decoded, PieceImage* tail) {
  void* work = serial_alloc(WORK_BUFFER_SIZE);
  REFUSE_IF(work == nullptr, why, kLayerNoMemory, kRefusalNoOffset, "no memory for the work buffer");
  LoadPipe* pipe = one_thread ? nullptr : PipeStart(length, *entry, ctx, why, tail);
  StreamContext pipe_ctx = {nullptr, pipe};
  const StreamIoFn read = pipe != nullptr ? PipeRead : *entry;
  StreamContext* read_ctx = pipe != nullptr ? &pipe_ctx : ctx;
  // The base header counts toward the decoded stream as well.
  const uint32_t stream_limit =
      max_decoded == 0 ? 0 : (max_decoded > kFilterHeaderSize ? max_decoded - kFilterHeaderSize : 1);
  SerialOptions options = {0, nullptr, nullptr, 0, read, read_ctx, stream_limit};
  uint32_t total = 0;
  TreeNode* root = SerialReadTree(&options, work, WORK_BUFFER_SIZE, &total, why);
  bool ok = root != nullptr &&
            DrainChain(read, read_ctx, work, why, stream_limit, stream_limit > total ? stream_limit - total : 0);
  if (pipe != nullptr) PipeStop(pipe);
  // Every byte of the image is read, as when it is read whole first, so a
  // read failing anywhere fails the load.
  if (ok && tail != nullptr) {
    uint32_t skipped = 0;
    // Up to the image's end, wherever the pieces come from.
    ok = TakePieces(tail, nullptr, UINT32_MAX, &skipped);
    if (!ok) Refuse(why, kLayerImageHeader, kRefusalNoOffset, "the image could not be read to its end");
  }
  if (pipe != nullptr) {
    if (tail != nullptr) tail->pipe = nullptr;
    PipeFree(pipe);
  }
  if (ok) {
    if (data->root == nullptr) {
      data->root = root;
    } else if (TreeNodeSideOf(data->root) == nullptr) {
      // A node's first child needs the node's side block.
      ok = Refuse(why, kLayerNoMemory, kRefusalNoOffset, "no memory to attach the loaded tree");
    } else if (TreeAttachNode(data->root, nullptr, root, 0) == nullptr) {
      ok = Refuse(why, kLayerTreeStream, 0, "the root already has a child with the loaded root's id");
    }
  }
  if (!ok) NoteImageOffset(h, ctx->chain, why);
  if (!ok && root != nullptr) TreeDeleteNode(root, nullptr);
  serial_free(work);
  if (!ok) return 0;
  uint32_t result = h + total;
  return result != 0 ? result : 1;
}

// Opens the reading chain over `source` and runs `load` with its entry and
// context. 0 (said in why) when the chain cannot be made.
template <typename Load>
uint32_t WithReadingChain(StreamIoFn source, Refusal* why, Load&& load) {
  ChainInstallHooks(serial_alloc, serial_free, nullptr, nullptr, nullptr);
  StreamChain* tmpl = ChainNew();
  REFUSE_IF(tmpl == nullptr, why, kLayerNoMemory, kRefusalNoOffset, "no memory for the reading chain");
  uint32_t result = 0;
  if (ChainAddChecksumReader(tmpl) && ChainAddScrambleReader(tmpl) && ChainAddCompressReader(tmpl)) {
    StreamIoFn entry = nullptr;
    StreamChain* work = ChainOpenRead(tmpl, &source, &entry, why);
    if (work != nullptr && entry != nullptr) {
      StreamContext ctx = {work, nullptr};
      result = load(&entry, &ctx);
    }
    if (work != nullptr) ChainClose(work);
  } else {
    Refuse(why, kLayerNoMemory, kRefusalNoOffset, "no memory for the filter readers");
  }
  ChainClose(tmpl);
  return result;
}

}  // namespace

uint32_t LoadImageCore(const void* image, uint32_t length, RegistryData* data, StreamIoFn* entry,
                       StreamContext* ctx, Refusal* why, uint32_t max_decoded) {
  REFUSE_IF(!AllocatorInstalled(), why, kLayerNoMemory, kRefusalNoOffset, "no allocator installed");
  if (image == nullptr || data == nullptr || entry == nullptr || *entry == nullptr ||
      ctx == nullptr) {
    return Refuse(why, kLayerImageHeader, kRefusalNoOffset, "no image");
  }
  // An image without its magic or whose name runs past its end is refused
  // here rather than handed to the chain from a guessed offset.
  const uint32_t h = CheckImageHeader(image, length, why);
  if (h == 0) return 0;
  MemoryImage m = {const_cast<uint8_t*>(static_cast<const uint8_t*>(image)), length, h};
  ctx->user = &m;
  const uint32_t result = LoadBody(h, length, false, data, entry, ctx, why, max_decoded, nullptr);
  ctx->user = nullptr;
  return result;
}

uint32_t LoadTreeImage(const void* image, uint32_t length, RegistryData* data, Refusal* why,
                       uint32_t max_decoded) {
  RefusalClear(why);
  REFUSE_IF(!AllocatorInstalled(), why, kLayerNoMemory, kRefusalNoOffset, "no allocator installed");
  const uint32_t result = WithReadingChain(ImageMemorySource, why, [&](StreamIoFn* entry, StreamContext* ctx) {
    return LoadImageCore(image, length, data, entry, ctx, why, max_decoded);
  });
  // A reader may have noted a refusal on a path that recovered; a load that
  // succeeded reports none.
  if (result != 0) RefusalClear(why);
  return result;
}

bool LoadUsesThread(uint32_t length) { return g_serial_load_thread != nullptr && length >= g_load_pipe_from; }

uint32_t LoadTreeImageFrom(ImageReadFn read, void* read_ctx, uint32_t length, RegistryData* data,
                           Refusal* why, uint32_t max_decoded, bool one_thread) {
  RefusalClear(why);
  REFUSE_IF(!AllocatorInstalled(), why, kLayerNoMemory, kRefusalNoOffset, "no allocator installed");
  if (read == nullptr || data == nullptr) return Refuse(why, kLayerImageHeader, kRefusalNoOffset, "no image");
  PieceImage s = {read, read_ctx, nullptr, length, 0, 0, 0, nullptr};
  uint8_t* const piece = static_cast<uint8_t*>(serial_alloc(IMAGE_READ_PIECE));
  REFUSE_IF(piece == nullptr, why, kLayerNoMemory, kRefusalNoOffset, "no memory to read the image");
  s.piece = piece;
  uint32_t result = 0;
  // The first piece holds the fixed header (or the whole of a shorter
  // image), which is checked as LoadTreeImage checks it.
  if (!FetchPiece(&s)) {
    Refuse(why, kLayerImageHeader, kRefusalNoOffset, "the image could not be read");
  } else {
    const uint32_t h = CheckImageHeader(s.piece, length, why);
    uint32_t skipped = 0;
    if (h != 0 && !TakePieces(&s, nullptr, h, &skipped)) {
      Refuse(why, kLayerImageHeader, kRefusalNoOffset, "the image could not be read");
    } else if (h != 0) {
      result = WithReadingChain(ImagePieceSource, why, [&](StreamIoFn* entry, StreamContext* ctx) {
        ctx->user = &s;
        const uint32_t r = LoadBody(h, length, one_thread, data, entry, ctx, why, max_decoded, &s);
        ctx->user = nullptr;
        return r;
      });
    }
  }
  serial_free(piece);  // s.piece may point into a piped load's ring by now
  if (result != 0) RefusalClear(why);
  return result;
}
