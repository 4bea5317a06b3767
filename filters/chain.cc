// The chain object, its operation table, the allocator slots, the shared
// filter skeleton and the base filter that writes and parses the header
// sequence.
#include <string.h>

#include "filters/filters.h"
#include "filters/internal.h"

namespace {

// Links stream filters into a chain, so that one read or write call passes from filter to filter.
// Opening clones a template chain, sets positions and links each next_fn. Each filter raises the
// chain depth while it runs and finds its own state by that depth. For writing, the whole order is
// fixed at opening; for reading, only the base filter is placed, and the headers it meets attach
// further readers behind it. An allocator must be set first, since without one no chain can be
// made.
ChainAllocFn g_alloc = nullptr;
ChainFreeFn g_free = nullptr;
StreamChain* g_default_chain = nullptr;

StreamChain* DefaultChain() {
  if (g_default_chain == nullptr) g_default_chain = ChainNew();
  return g_default_chain;
}

// ---- chain operations -----------------------------------------------------

int32_t ChainRelease(StreamChain* chain) {
  if (--chain->refs > 0) return chain->refs;
  if (chain->entries != nullptr) {
    for (int32_t i = 0; i < chain->entry_count; ++i) {
      StreamFilter* f = chain->entries[i].filter;
      if (chain->entries[i].tag != kFilterTagListEnd && f != nullptr) f->ops->release(f);
    }
    FilterFree(chain->entries);
  }
  FilterFree(chain->ops);
  FilterFree(chain);
  return 0;
}

int32_t ChainHasFilter(StreamChain* chain, int32_t tag) {
  if (chain->entries == nullptr) return 0;
  for (int32_t i = 0; i < chain->entry_count && chain->entries[i].tag != kFilterTagListEnd; ++i) {
    if (chain->entries[i].tag == tag) return 1;
  }
  return 0;
}

FilterState* ChainFindState(StreamChain* chain, int32_t tag) {
  if (chain->entries == nullptr) return nullptr;
  for (int32_t i = 0; i < chain->entry_count && chain->entries[i].tag != kFilterTagListEnd; ++i) {
    const ChainEntry& e = chain->entries[i];
    // Filters of one family share a tag, so the position decides: with checksum filters at 2 and
    // 3, depth 3 selects the second. A spare reader at position 0 does not match while a filter is
    // running.
    if (e.tag == tag && e.filter->state->position == chain->depth) return e.filter->state;
  }
  return nullptr;
}

// First entry with `tag` and, when `unplaced_only`, position 0.
StreamFilter* FirstWithTag(StreamChain* chain, int32_t tag, bool unplaced_only) {
  if (chain->entries == nullptr) return nullptr;
  for (int32_t i = 0; i < chain->entry_count && chain->entries[i].tag != kFilterTagListEnd; ++i) {
    const ChainEntry& e = chain->entries[i];
    if (e.tag == tag && (!unplaced_only || e.filter->state->position == 0)) return e.filter;
  }
  return nullptr;
}

int32_t ChainAttach(StreamChain* chain, int32_t tag, int32_t caller_tag, const uint8_t* header,
                    uint32_t header_len, StreamContext* ctx) {
  Refusal* why = chain->refusal;
  // The caller is found by depth, so this has to run while it is still entered, between its
  // FilterEnter and FilterLeave.
  FilterState* caller = ChainFindState(chain, caller_tag);
  REFUSE_IF(caller == nullptr, why, kLayerFilterHeaders, kRefusalNoOffset,
            "no placed reader of the family that met the header");
  StreamFilter* reader = FirstWithTag(chain, tag, false);
  REFUSE_IF(reader == nullptr, why, kLayerFilterHeaders, kRefusalNoOffset,
            "a filter header names a family the reading chain does not list");
  if (reader->state->position != 0) {
    // The stream uses this family again: make another reader of it.
    StreamFilter* extra = nullptr;
    REFUSE_IF(reader->ops->clone_for_read == nullptr, why, kLayerFilterHeaders, kRefusalNoOffset,
              "a filter family is used twice and its reader cannot be repeated");
    REFUSE_IF(!reader->ops->clone_for_read(reader, chain, &extra) || extra == nullptr, why,
              kLayerNoMemory, kRefusalNoOffset, "no memory for another filter reader");
    // clone_for_read has already put the new reader into the chain's list, in front, so it is
    // found by its position of 0. caller points to a filter's state, not into the list, and stays
    // valid when the list is replaced.
    reader = FirstWithTag(chain, tag, true);
    if (reader == nullptr) return 0;
  }
  FilterState* rs = reader->state;
  // The new reader goes directly behind the caller. With base at 1 and checksum at 2, another
  // reader takes 2 and checksum moves to 3.
  const int32_t place = caller->position + 1;
  // Positions of placed filters are 1..k without gaps, so moving every
  // filter at or below the new place one step down resolves each collision.
  StreamFilter* moved = nullptr;
  for (int32_t i = 0; i < chain->entry_count && chain->entries[i].tag != kFilterTagListEnd; ++i) {
    FilterState* s = chain->entries[i].filter->state;
    if (s == rs || s->position == 0 || s->position < place) continue;
    if (s->position == place) moved = chain->entries[i].filter;
    s->position += 1;
  }
  rs->position = place;
  // The new reader draws from the filter it displaced or, if there was none, from the caller's
  // former source. That old next_fn has to be read before the next line overwrites it.
  rs->next_fn = moved != nullptr ? moved->state->read_fn : caller->next_fn;
  caller->next_fn = rs->read_fn;
  REFUSE_IF(reader->ops->read_header == nullptr, why, kLayerFilterHeaders, kRefusalNoOffset,
            "a filter reader without a header reader");
  // Comes after the linking because a header reader may fetch its parameters through next_fn, as
  // ChecksumReadHeader does.
  return reader->ops->read_header(reader, chain, header, header_len, ctx);
}

// depth is the position of the filter now running. Each enter needs its leave, or later lookups
// would select the wrong filter.
int32_t ChainEnter(StreamChain* chain) { return ++chain->depth; }
int32_t ChainLeave(StreamChain* chain) { return --chain->depth; }

// ---- base filter ------------------------------------------------------------

int32_t BaseRelease(StreamFilter* filter) {
  if (--filter->refs > 0) return filter->refs;
  FilterSkeletonFree(filter);
  return 0;
}

int32_t BaseTag(StreamFilter*) { return kFilterTagBase; }

// The clone gets fresh state: position, next_fn and header_done are not carried over, only the
// function slots that make it a reader or a writer.
int32_t BaseClone(StreamFilter* filter, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = nullptr;
  if (!BaseFilterCreate(&f)) return 0;
  FilterCopySlots(filter, f);
  *out = f;
  return 1;
}

// The base header has no parameters to fetch, and BaseRead handles its tag without calling attach.
int32_t BaseReadHeader(StreamFilter*, StreamChain*, const uint8_t*, uint32_t, StreamContext*) {
  return 1;
}

// The first call sends the header ahead of the data, even when it is only a finish call with null
// data, so an empty stream gets a header too.
int32_t BaseWrite(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  FilterState* st = FilterEnter(ctx, kFilterTagBase);
  if (st == nullptr) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  int32_t ok = 1;
  if (!st->header_done) {
    uint8_t hdr[kFilterHeaderSize];
    PutFilterHeader(hdr, kFilterTagBase);
    st->header_done = 1;
    ok = PassWhole(st->next_fn, hdr, kFilterHeaderSize, ctx);
  }
  if (ok) {
    ok = st->next_fn(data, len, count, ctx);
  } else if (count != nullptr) {
    *count = 0;
  }
  FilterLeave(ctx);
  return ok;
}

int32_t BaseRead(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  FilterState* st = FilterEnter(ctx, kFilterTagBase);
  if (st == nullptr) return 0;
  int32_t ok = 0;
  if (st->header_done) {
    ok = st->next_fn(data, len, count, ctx);
  } else {
    // Each pass places one reader; the bound keeps a stream from stacking
    // readers without limit.
    // A failing read below has said why already; the first reason is kept.
    Refusal* why = ChainWhy(ctx);
    // The limit counts attached readers, so the loop makes one pass more: with a limit of 3, a
    // fourth header is still read but has to be the one that ends the sequence.
    for (uint32_t placed = 0; placed <= kChainMaxReadHeaders; ++placed) {
      uint8_t hdr[kFilterHeaderSize];
      // next_fn is fetched anew in each pass: after an attach it is the new reader, so the next
      // header arrives already decoded by it.
      if (!ReadWhole(st->next_fn, hdr, kFilterHeaderSize, ctx)) {
        Refuse(why, kLayerFilterHeaders, kRefusalNoOffset, "the data end inside a filter header");
        break;
      }
      if (memcmp(hdr, kFilterMagic, 4) != 0) {
        Refuse(why, kLayerFilterHeaders, kRefusalNoOffset,
               "a filter header without its magic (no base header before the data)");
        break;
      }
      const int32_t tag = GetLe16(hdr + 4);
      if (tag == kFilterTagBase || tag == kFilterTagEndAlt) {
        ok = st->next_fn(data, len, count, ctx);
        st->header_done = 1;
        break;
      }
      if (placed == kChainMaxReadHeaders) {
        Refuse(why, kLayerLimit, kRefusalNoOffset, "more filter headers than a reading chain stacks");
        break;
      }
      if (!ctx->chain->ops->attach(ctx->chain, tag, kFilterTagBase, hdr, kFilterHeaderSize, ctx)) {
        break;
      }
    }
  }
  FilterLeave(ctx);
  return ok;
}

int32_t BaseCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out);

StreamFilter* NewBaseReader() {
  StreamFilter* f = nullptr;
  if (!BaseFilterCreate(&f)) return nullptr;
  f->state->read_fn = BaseRead;
  f->ops->read_header = BaseReadHeader;
  f->ops->clone_for_read = BaseCloneForRead;
  return f;
}

int32_t BaseCloneForRead(StreamFilter*, StreamChain* chain, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = NewBaseReader();
  if (f == nullptr || !AddOrRelease(chain, f)) return 0;
  *out = f;
  return 1;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------

ChainRunJobsFn g_chain_run_jobs = nullptr;
void* g_chain_jobs_user = nullptr;
uint32_t g_chain_workers = 1;

void ChainSetWorkers(ChainRunJobsFn run, void* user, uint32_t workers) {
  const bool usable = run != nullptr && workers >= 2;
  g_chain_run_jobs = usable ? run : nullptr;
  g_chain_jobs_user = usable ? user : nullptr;
  g_chain_workers = usable ? workers : 1;
}

void* FilterAlloc(uint32_t size) { return g_alloc != nullptr ? g_alloc(size) : nullptr; }

// Refuses a size that does not fit in 32 bits; cutting it down would turn 0x100000008 into a block
// of 8 bytes.
void* FilterAllocWide(uint64_t size) {
  if (size > 0xFFFFFFFFull) return nullptr;
  return FilterAlloc(static_cast<uint32_t>(size));
}

void FilterFree(void* block) {
  if (block != nullptr && g_free != nullptr) g_free(block);
}

// A partial transfer counts as failure. The cast is needed because one function type serves both
// reading and writing.
int32_t PassWhole(StreamIoFn fn, const void* data, uint32_t len, StreamContext* ctx) {
  uint32_t taken = 0;
  if (!fn(const_cast<void*>(data), len, &taken, ctx)) return 0;
  return taken == len ? 1 : 0;
}

int32_t ReadWhole(StreamIoFn fn, void* data, uint32_t len, StreamContext* ctx) {
  uint32_t got = 0;
  if (!fn(data, len, &got, ctx)) return 0;
  return got == len ? 1 : 0;
}

// Serves chains and filters alike through a bare pointer, so the count has to stay the first
// member of both. The increment is not atomic.
int32_t RefAddRef(void* object) {
  int32_t* refs = static_cast<int32_t*>(object);
  return ++*refs;
}

StreamFilter* FilterSkeletonNew(const FamilyOps& family, uint32_t buf_size) {
  StreamFilter* f = static_cast<StreamFilter*>(FilterAlloc(sizeof(StreamFilter)));
  FilterOps* ops = static_cast<FilterOps*>(FilterAlloc(sizeof(FilterOps)));
  FilterState* st = static_cast<FilterState*>(FilterAlloc(sizeof(FilterState)));
  uint8_t* buf = buf_size != 0 ? static_cast<uint8_t*>(FilterAlloc(buf_size)) : nullptr;
  if (f == nullptr || ops == nullptr || st == nullptr || (buf_size != 0 && buf == nullptr)) {
    FilterFree(buf);
    FilterFree(st);
    FilterFree(ops);
    FilterFree(f);
    return nullptr;
  }
  memset(st, 0, sizeof *st);
  st->buf = buf;
  st->cap = buf_size;
  st->cursor = buf;
  ops->add_ref = RefAddRef;
  ops->release = family.release;
  ops->tag = family.tag;
  ops->read_header = nullptr;
  ops->clone_for_read = nullptr;
  ops->clone = family.clone;
  f->refs = 1;
  f->state = st;
  f->ops = ops;
  return f;
}

// params is not freed here: a family that uses it has to free it first, while state still exists,
// as ChecksumRelease does.
void FilterSkeletonFree(StreamFilter* filter) {
  if (filter->state != nullptr) FilterFree(filter->state->buf);
  FilterFree(filter->state);
  FilterFree(filter->ops);
  FilterFree(filter);
}

void FilterCopySlots(const StreamFilter* from, StreamFilter* to) {
  to->ops->read_header = from->ops->read_header;
  to->ops->clone_for_read = from->ops->clone_for_read;
  to->state->read_fn = from->state->read_fn;
  to->state->write_fn = from->state->write_fn;
}

FilterState* FilterEnter(StreamContext* ctx, int32_t tag) {
  StreamChain* chain = ctx->chain;
  // The depth is raised first because find_state compares positions with it. On failure it is
  // lowered again, so a caller that gets null must not call FilterLeave.
  chain->ops->enter(chain);
  FilterState* st = chain->ops->find_state(chain, tag);
  if (st == nullptr) chain->ops->leave(chain);
  return st;
}

void FilterLeave(StreamContext* ctx) { ctx->chain->ops->leave(ctx->chain); }

// Takes over the caller's reference either way: the chain holds it on success, and on failure it
// is released here, so the caller must not release the filter itself.
int32_t AddOrRelease(StreamChain* chain, StreamFilter* filter) {
  if (ChainAddFilter(chain, filter)) return 1;
  filter->ops->release(filter);
  return 0;
}

// ---- public operations ------------------------------------------------------

int32_t ChainSetAllocator(ChainAllocFn alloc, ChainFreeFn release) {
  if (alloc == nullptr || release == nullptr) return 0;
  // Setting the same functions again is accepted, a change is not, so a block goes back through
  // the pair that supplied it.
  if (g_alloc != nullptr && g_alloc != alloc) return 0;
  if (g_free != nullptr && g_free != release) return 0;
  g_alloc = alloc;
  g_free = release;
  return 1;
}

int32_t ChainInstallHooks(ChainAllocFn alloc, ChainFreeFn release, ChainLockFn lock,
                          ChainLockFn unlock, void* user) {
  if (lock != nullptr && unlock != nullptr) {
    lock(user);
    const int32_t r = ChainSetAllocator(alloc, release);
    unlock(user);
    return r;
  }
  return ChainSetAllocator(alloc, release);
}

StreamChain* ChainNew(void) {
  StreamChain* c = static_cast<StreamChain*>(FilterAlloc(sizeof(StreamChain)));
  ChainOps* ops = static_cast<ChainOps*>(FilterAlloc(sizeof(ChainOps)));
  if (c == nullptr || ops == nullptr) {
    FilterFree(ops);
    FilterFree(c);
    return nullptr;
  }
  ops->add_ref = RefAddRef;
  ops->release = ChainRelease;
  ops->has_filter = ChainHasFilter;
  ops->find_state = ChainFindState;
  ops->attach = ChainAttach;
  ops->enter = ChainEnter;
  ops->leave = ChainLeave;
  c->refs = 1;
  c->depth = 0;
  c->entries = nullptr;
  c->entry_count = 0;
  c->ops = ops;
  c->refusal = nullptr;
  return c;
}

// A null chain means the default chain. On failure the filter still belongs to the caller.
int32_t ChainAddFilter(StreamChain* chain, StreamFilter* filter) {
  if (chain == nullptr) chain = DefaultChain();
  if (chain == nullptr || filter == nullptr) return 0;
  if (chain->entries == nullptr) {
    ChainEntry* list = static_cast<ChainEntry*>(FilterAlloc(sizeof(ChainEntry)));
    if (list == nullptr) return 0;
    list[0].tag = kFilterTagListEnd;
    list[0].filter = nullptr;
    chain->entries = list;
    chain->entry_count = 1;
  }
  const uint64_t bytes = (static_cast<uint64_t>(chain->entry_count) + 1) * sizeof(ChainEntry);
  ChainEntry* grown = static_cast<ChainEntry*>(FilterAllocWide(bytes));
  if (grown == nullptr) return 0;
  // Copying to grown + 1 puts the new filter in front and keeps the end marker last: adding
  // checksum and then base gives base, checksum, marker. The old list is freed only afterwards, so
  // a failed allocation loses no entry.
  memcpy(grown + 1, chain->entries, static_cast<size_t>(chain->entry_count) * sizeof(ChainEntry));
  grown[0].tag = filter->ops->tag(filter);
  grown[0].filter = filter;
  FilterFree(chain->entries);
  chain->entries = grown;
  chain->entry_count += 1;
  return 1;
}

StreamChain* ChainClone(StreamChain* tmpl) {
  if (tmpl == nullptr) return ChainNew();
  StreamChain* copy = ChainNew();
  if (copy == nullptr) return nullptr;
  // The end marker counts as an entry, so fewer than 2 means no filters. Such a template fails,
  // while a null one gives an empty chain.
  if (tmpl->entries == nullptr || tmpl->entry_count < 2) {
    copy->ops->release(copy);
    return nullptr;
  }
  // Last filter first: each addition goes in front, so the order is kept.
  for (int32_t i = tmpl->entry_count - 2; i >= 0; --i) {
    StreamFilter* src = tmpl->entries[i].filter;
    StreamFilter* fresh = nullptr;
    if (!src->ops->clone(src, &fresh) || fresh == nullptr || !ChainAddFilter(copy, fresh)) {
      // fresh is still owned here, since it did not get into the list; releasing copy frees the
      // filters added in earlier rounds.
      if (fresh != nullptr) fresh->ops->release(fresh);
      copy->ops->release(copy);
      return nullptr;
    }
  }
  return copy;
}

void ChainClose(StreamChain* chain) {
  if (chain == nullptr) {
    if (g_default_chain != nullptr) {
      StreamChain* c = g_default_chain;
      // Cleared before the release so that the global does not point to a freed chain; a later
      // DefaultChain call builds a new one.
      g_default_chain = nullptr;
      c->ops->release(c);
    }
    return;
  }
  chain->ops->release(chain);
}

StreamChain* ChainOpenWrite(StreamChain* tmpl, StreamIoFn* sink, StreamIoFn* entry) {
  if (sink == nullptr || entry == nullptr) return nullptr;
  *entry = nullptr;
  if (tmpl == nullptr) tmpl = DefaultChain();
  if (tmpl == nullptr) return nullptr;
  // A missing base writer is added to the template itself, in front of its other filters, and
  // stays there for later opens.
  if (!tmpl->ops->has_filter(tmpl, kFilterTagBase) && !ChainAddBaseWriter(tmpl)) return nullptr;
  StreamChain* work = ChainClone(tmpl);
  if (work == nullptr) return nullptr;
  const int32_t filters = work->entry_count - 1;
  for (int32_t i = 0; i < filters; ++i) {
    FilterState* st = work->entries[i].filter->state;
    st->position = i + 1;
    // Each filter passes on to the one behind it, the last to the sink: with base and checksum,
    // BaseWrite calls ChecksumWrite, which calls the sink. The checksum header therefore reaches
    // the sink before the base header.
    st->next_fn = i + 1 < filters ? work->entries[i + 1].filter->state->write_fn : *sink;
  }
  *entry = work->entries[0].filter->state->write_fn;
  return work;
}

StreamChain* ChainOpenRead(StreamChain* tmpl, StreamIoFn* source, StreamIoFn* entry,
                           Refusal* why) {
  if (source == nullptr || entry == nullptr) return nullptr;
  *entry = nullptr;
  if (tmpl == nullptr) tmpl = DefaultChain();
  REFUSE_IF(tmpl == nullptr, why, kLayerNoMemory, kRefusalNoOffset, "no memory for the default chain");
  if (!tmpl->ops->has_filter(tmpl, kFilterTagBase)) ChainAddBaseReader(tmpl);
  REFUSE_IF(!tmpl->ops->has_filter(tmpl, kFilterTagBase), why, kLayerNoMemory, kRefusalNoOffset,
            "no memory for the base reader");
  StreamChain* work = ChainClone(tmpl);
  REFUSE_IF(work == nullptr, why, kLayerNoMemory, kRefusalNoOffset, "no memory for the reading chain");
  // Only the pointer is kept, so the record has to outlive the reads on this chain.
  work->refusal = why;
  for (int32_t i = 0; i < work->entry_count - 1; ++i) {
    const ChainEntry& e = work->entries[i];
    if (e.tag == kFilterTagBase) {
      // The entry call runs at depth 1, so the base reader has to be the first entry for its
      // position to match. It is when it was added last.
      e.filter->state->position = i + 1;
      e.filter->state->next_fn = *source;
      *entry = e.filter->state->read_fn;
    } else {
      // Position 0 marks a spare that waits until ChainAttach meets a header naming its family.
      e.filter->state->position = 0;
    }
  }
  return work;
}

// The base filter stores no data, so it asks for no buffer. The result has no read or write
// function yet; the functions that add it to a chain set those.
int32_t BaseFilterCreate(StreamFilter** out) {
  if (out == nullptr) return 0;
  static const FamilyOps kFamily = {BaseRelease, BaseTag, BaseClone};
  *out = FilterSkeletonNew(kFamily, 0);
  return *out != nullptr ? 1 : 0;
}

int32_t ChainAddBaseWriter(StreamChain* chain) {
  StreamFilter* f = nullptr;
  if (!BaseFilterCreate(&f)) return 0;
  f->state->write_fn = BaseWrite;
  return AddOrRelease(chain, f);
}

int32_t ChainAddBaseReader(StreamChain* chain) {
  StreamFilter* f = NewBaseReader();
  if (f == nullptr) return 0;
  return AddOrRelease(chain, f);
}
