/*
 * Keeps the process-wide allocator pair and load-thread table that the save and load front-ends
 * consult, and forwards allocator and worker settings to the tree engine and filter chain.
 */
#include "serial/alloc_hooks.h"

#include "serial/serial.h"

SerialAllocFn serial_alloc = nullptr;
SerialFreeFn serial_free = nullptr;

int SerialSetAllocator(SerialAllocFn alloc, SerialFreeFn release, int pass_on) {
  if (alloc == nullptr || release == nullptr) return 0;
  // Repeating the installed pair passes both checks, so a pass-on call that the tree engine
  // refused can be made again.
  if (serial_alloc != nullptr && serial_alloc != alloc) return 0;
  if (serial_free != nullptr && serial_free != release) return 0;
  serial_alloc = alloc;
  serial_free = release;
  return pass_on ? TreeSetAllocator(alloc, release) : 1;
}

int SerialInstallHooks(SerialAllocFn alloc, SerialFreeFn release) {
  return SerialSetAllocator(alloc, release, 1);
}

int SerialClearAllocator(int pass_on) {
  if (serial_alloc == nullptr || serial_free == nullptr) return 0;
  // Emptied before the tree engine is asked, so both stay null even if it returns 0.
  serial_alloc = nullptr;
  serial_free = nullptr;
  return pass_on ? TreeClearAllocator() : 1;
}

int SerialRemoveHooks(int pass_on) { return SerialClearAllocator(pass_on); }

void SerialSetWorkers(ChainRunJobsFn run, void* user, uint32_t workers) { ChainSetWorkers(run, user, workers); }

const HostThreadOps* g_serial_load_thread = nullptr;
uint32_t g_load_pipe_from = kLoadPipeMinImage;

void SerialSetLoadThread(const HostThreadOps* ops) {
  // The load pipe calls these operations without null checks, so a partial table counts as none;
  // `user` may be null.
  const bool whole = ops != nullptr && ops->start != nullptr && ops->join != nullptr && ops->sync_new != nullptr &&
                     ops->sync_free != nullptr && ops->lock != nullptr && ops->unlock != nullptr &&
                     ops->wait != nullptr && ops->wake != nullptr;
  g_serial_load_thread = whole ? ops : nullptr;
}
