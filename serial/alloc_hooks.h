// The serialisation layer's allocator slots and the operations that fill and
// empty them. The module entry installs the host's heap once at load
// (SerialInstallHooks) and removes it at unload (SerialRemoveHooks(1)); with
// the pass-on flag the same pair is handed to the tree engine, so one call
// binds both libraries.
//
//   if (!SerialInstallHooks(host_alloc_hook, host_free_hook)) -> refuse load
//   ...
//   SerialRemoveHooks(1);
//
// Contract: the slots are process-wide and unguarded; they are written only
// at load and unload. A refused install leaves every slot as it was, except
// that the serialisation slots stay filled when only the tree engine refuses
// the pair under pass-on (the caller then sees 0).
#ifndef VELREG_SERIAL_ALLOC_HOOKS_H
#define VELREG_SERIAL_ALLOC_HOOKS_H

#include <stdint.h>

#include "base/thread_ops.h"
#include "filters/filters.h"
#include "tree/tree.h"

typedef TreeAllocFn SerialAllocFn;  // fresh block or null
typedef TreeFreeFn SerialFreeFn;    // must accept null; result ignored

// Work buffers of the save and load front-ends come from this pair; the
// front-ends refuse to run while it is empty.
extern SerialAllocFn serial_alloc;
extern SerialFreeFn serial_free;

// 0 when either routine is null or a different routine fills a slot (nothing
// changes). Otherwise fills both slots; the result is 1, or with pass-on
// that of TreeSetAllocator(alloc, release).
int SerialSetAllocator(SerialAllocFn alloc, SerialFreeFn release, int pass_on);
// SerialSetAllocator with pass-on.
int SerialInstallHooks(SerialAllocFn alloc, SerialFreeFn release);
// 0 when not both slots are filled (the tree engine's slots untouched).
// Otherwise empties both; the result is 1, or with pass-on that of
// TreeClearAllocator().
int SerialClearAllocator(int pass_on);
// SerialClearAllocator with the same flag.
int SerialRemoveHooks(int pass_on);

// The host's worker threads for the saves' compression, handed on to the
// filter chain (ChainSetWorkers); null run or fewer than 2 workers: the
// saves stay on the calling thread. Written only while no save runs.
void SerialSetWorkers(ChainRunJobsFn run, void* user, uint32_t workers);

// The host's thread service for large loads (base/thread_ops.h): with it, a
// load of an image of at least kLoadPipeMinImage bytes decodes on a thread
// of its own beside the parsing (serial/serial.h). Null, or a table with an
// operation missing: every load stays on the calling thread. The table must
// outlive its installation; written only while no load runs.
void SerialSetLoadThread(const HostThreadOps* ops);
extern const HostThreadOps* g_serial_load_thread;
// Images from this many bytes on decode beside their parsing
// (kLoadPipeMinImage). Tests and fuzzing lower it, so small images take
// that path too.
extern uint32_t g_load_pipe_from;

#endif  // VELREG_SERIAL_ALLOC_HOOKS_H
