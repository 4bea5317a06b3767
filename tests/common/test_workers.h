// Save workers for the byte-identity suites. VELREG_TEST_WORKERS names how
// many threads compress a stream (0: one per processor this process may
// use; unset or 1: none, the one-thread writer). With workers, every stream
// gathers its calls for them from its first byte, so small inputs take the
// workers' path too. ctest runs these suites once per setting.
#ifndef VELREG_TESTS_COMMON_TEST_WORKERS_H
#define VELREG_TESTS_COMMON_TEST_WORKERS_H

#include <cstdint>
#include <cstdlib>

#include "filters/filters.h"
#include "filters/internal.h"
#include "hostkit/workers.h"

namespace test_workers {

inline uint32_t Requested() {
  const char* v = std::getenv("VELREG_TEST_WORKERS");
  if (v == nullptr || *v == '\0') return 1;
  const long n = std::strtol(v, nullptr, 10);
  if (n == 0) return hostkit::WorkerPool::MachineWorkers();
  return n > 0 && n <= 64 ? static_cast<uint32_t>(n) : 1;
}

inline void RunOnPool(void* pool, ChainJobFn job, void* arg, uint32_t count) {
  static_cast<hostkit::WorkerPool*>(pool)->Run(job, arg, count);
}

// The workers in force for this test program: 1 for none.
inline uint32_t Install() {
  static hostkit::WorkerPool pool(Requested());
  if (pool.workers() < 2) return 1;
  ChainSetWorkers(RunOnPool, &pool, pool.workers());
  g_compress_batch_from = 0;
  return pool.workers();
}

inline const uint32_t kWorkers = Install();

}  // namespace test_workers

#endif  // VELREG_TESTS_COMMON_TEST_WORKERS_H
