// A host's thread service for the module: one job on a thread of its own
// beside the calling thread, and a lock with a wake-up for the two to meet.
// The module starts no threads itself and links no thread runtime; a host
// that has threads lends them through this table, and a host without them
// lends none (every operation then runs on the calling thread).
//
//   void* t = ops->start(ops->user, Job, &state);   // null: run it yourself
//   ...
//   ops->join(ops->user, t);
//
// Contract of the host:
// - start runs job(arg) on a thread that serves nothing else until the job
//   returns, so a job may wait for the calling thread without ever waiting
//   for itself; it returns a handle for join, or null when no such thread
//   can be had now (the job is then not run). join waits until the job has
//   returned and releases the handle; every started job is joined once.
// - sync_new makes a lock with one wake-up signal (null when it cannot);
//   sync_free releases one no thread holds or waits on. wait is called with
//   the lock held: it releases it, sleeps until a wake (or spuriously), and
//   takes it again. wake wakes every thread waiting on that sync.
// - The job may call only the operations of this table; it never calls the
//   host's other services.
#ifndef VELREG_BASE_THREAD_OPS_H
#define VELREG_BASE_THREAD_OPS_H

#include <stdint.h>

typedef void (*HostThreadJobFn)(void* arg);

struct HostThreadOps {
  void* user;  // passed to start, join, sync_new and sync_free
  void* (*start)(void* user, HostThreadJobFn job, void* arg);
  void (*join)(void* user, void* handle);
  void* (*sync_new)(void* user);
  void (*sync_free)(void* user, void* sync);
  void (*lock)(void* sync);
  void (*unlock)(void* sync);
  void (*wait)(void* sync);
  void (*wake)(void* sync);
};

#endif  // VELREG_BASE_THREAD_OPS_H
