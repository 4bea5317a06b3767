// Worker threads the host lends the module for its saves: a fixed set of
// threads that run a batch of jobs and return when all are done (the
// filters' ChainRunJobsFn shape, which the client installs through
// SetSaveWorkers in host/module.h); and the thread service for its loads
// (base/thread_ops.h, installed through SetLoadThreads), where each job gets
// a thread of its own.
//
//   hostkit::WorkerPool pool(hostkit::WorkerPool::MachineWorkers());
//   pool.Run(job, arg, n);          // job(arg, 0) .. job(arg, n - 1), then returns
//
// Threads: Run may be called from any thread. One batch runs at a time; a
// Run that finds the pool busy runs its jobs on its own thread, so callers
// never wait for each other's batches. The calling thread always takes
// part. The pool's threads start with it and end with it.
#ifndef VELREG_HOSTKIT_WORKERS_H
#define VELREG_HOSTKIT_WORKERS_H

#include <stdint.h>

#include <memory>

#include "base/thread_ops.h"

namespace hostkit {

// The thread service for the module's loads: every start makes a new thread
// that runs that job alone (a pool's thread could be busy with another
// batch, and the job waits for its caller), so a start fails only when the
// system refuses a thread. The lock is a mutex with a condition variable.
// Null on Windows, where hostkit starts no thread.
const HostThreadOps* LoadThreadOps();
// LoadThreadOps(), or null when VELREG_LOAD_THREAD is 0 or this process may
// use only one processor (the decoder would only take turns with the
// parser).
const HostThreadOps* ConfiguredLoadThreadOps();

class WorkerPool {
 public:
  typedef void (*JobFn)(void* arg, uint32_t index);

  // `workers` counts the calling thread: 1 (or 0) starts no thread. Fewer
  // threads start when the system refuses more.
  explicit WorkerPool(uint32_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that run a batch, the caller's included.
  uint32_t workers() const;
  // Calls job(arg, i) once for every i below count and returns when every
  // call has returned.
  void Run(JobFn job, void* arg, uint32_t count);

  // The processors this process may run on (its affinity mask), at least 1.
  static uint32_t MachineWorkers();
  // The number of workers to use: VELREG_SAVE_WORKERS when it holds a
  // number from 1 to 64, else MachineWorkers().
  static uint32_t ConfiguredWorkers();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace hostkit

#endif  // VELREG_HOSTKIT_WORKERS_H
