// Temporary placeholders so the contract links while the filters are built.
#include "filters/filters.h"

// These definitions satisfy the linker and do no filter work: calls that yield a chain return
// null, calls with a numeric result return 0, and no argument is read except the filter creators'
// out pointer.
int32_t ChainSetAllocator(ChainAllocFn, ChainFreeFn) { return 0; }
int32_t ChainInstallHooks(ChainAllocFn, ChainFreeFn, ChainLockFn, ChainLockFn, void*) { return 0; }
StreamChain* ChainNew(void) { return nullptr; }
StreamChain* ChainClone(StreamChain*) { return nullptr; }
int32_t ChainAddFilter(StreamChain*, StreamFilter*) { return 0; }
void ChainClose(StreamChain*) {}
// The entry pointer is not written, so it keeps whatever the caller put there; set it to null
// beforehand and test the returned chain.
StreamChain* ChainOpenWrite(StreamChain*, StreamIoFn*, StreamIoFn*) { return nullptr; }
StreamChain* ChainOpenRead(StreamChain*, StreamIoFn*, StreamIoFn*) { return nullptr; }
int32_t ChainAddBaseWriter(StreamChain*) { return 0; }
int32_t ChainAddCompressWriter(StreamChain*) { return 0; }
int32_t ChainAddChecksumWriter(StreamChain*) { return 0; }
int32_t ChainAddScrambleWriter(StreamChain*) { return 0; }
int32_t ChainAddBaseReader(StreamChain*) { return 0; }
int32_t ChainAddCompressReader(StreamChain*) { return 0; }
int32_t ChainAddChecksumReader(StreamChain*) { return 0; }
int32_t ChainAddScrambleReader(StreamChain*) { return 0; }
// A null out is tolerated. The result is 0 either way, so only the cleared pointer tells a caller
// that no filter exists.
int32_t BaseFilterCreate(StreamFilter** out) { if (out) *out = nullptr; return 0; }
int32_t CompressFilterCreate(StreamFilter** out) { if (out) *out = nullptr; return 0; }
int32_t ChecksumFilterCreate(StreamFilter** out) { if (out) *out = nullptr; return 0; }
int32_t ScrambleFilterCreate(StreamFilter** out) { if (out) *out = nullptr; return 0; }
int32_t ScrambleKeystream(ScrambleParams*, uint8_t*, uint32_t) { return 0; }
