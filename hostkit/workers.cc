// The save workers. On Windows hostkit starts no thread (its test host
// drives the module as the DLL, which has no workers): the pool is the
// calling thread alone.
#include "hostkit/workers.h"

#if !defined(_WIN32)
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>
#endif

#if defined(__linux__)
#include <sched.h>
#endif

namespace hostkit {

#if defined(_WIN32)

struct WorkerPool::State {};
WorkerPool::WorkerPool(uint32_t) : s_(new State) {}
WorkerPool::~WorkerPool() = default;
uint32_t WorkerPool::workers() const { return 1; }
void WorkerPool::Run(JobFn job, void* arg, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) job(arg, i);
}
uint32_t WorkerPool::MachineWorkers() { return 1; }
uint32_t WorkerPool::ConfiguredWorkers() { return 1; }
const HostThreadOps* LoadThreadOps() { return nullptr; }
const HostThreadOps* ConfiguredLoadThreadOps() { return nullptr; }

#else

struct WorkerPool::State {
  std::mutex run_mutex;  // held by the Run whose batch the threads serve
  std::mutex m;          // guards the fields below
  std::condition_variable start;
  std::condition_variable finished;
  uint64_t generation = 0;  // counts batches; a thread serves each once
  bool stop = false;
  JobFn job = nullptr;
  void* arg = nullptr;
  uint32_t count = 0;
  uint32_t busy = 0;  // threads still inside the current batch
  std::atomic<uint32_t> next{0};  // next job index to take
  std::vector<std::thread> threads;

  // Takes jobs until none is left.
  void Drain(JobFn j, void* a, uint32_t n) {
    for (uint32_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      j(a, i);
    }
  }

  void Serve() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      start.wait(lock, [&] { return stop || generation != seen; });
      if (stop) return;
      seen = generation;
      const JobFn j = job;
      void* const a = arg;
      const uint32_t n = count;
      lock.unlock();
      Drain(j, a, n);
      lock.lock();
      if (--busy == 0) finished.notify_one();
    }
  }
};

WorkerPool::WorkerPool(uint32_t workers) : s_(new State) {
  for (uint32_t i = 1; i < workers; ++i) {
    try {
      s_->threads.emplace_back([s = s_.get()] { s->Serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->stop = true;
  }
  s_->start.notify_all();
  for (std::thread& t : s_->threads) t.join();
}

uint32_t WorkerPool::workers() const { return static_cast<uint32_t>(s_->threads.size()) + 1; }

void WorkerPool::Run(JobFn job, void* arg, uint32_t count) {
  std::unique_lock<std::mutex> mine(s_->run_mutex, std::try_to_lock);
  if (!mine.owns_lock() || s_->threads.empty() || count < 2) {
    for (uint32_t i = 0; i < count; ++i) job(arg, i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->job = job;
    s_->arg = arg;
    s_->count = count;
    s_->next.store(0, std::memory_order_relaxed);
    s_->busy = static_cast<uint32_t>(s_->threads.size());
    ++s_->generation;
  }
  s_->start.notify_all();
  s_->Drain(job, arg, count);
  // Every thread passes through the batch (taking nothing when it is late),
  // so no thread still reads this batch's job when the next one is set.
  std::unique_lock<std::mutex> lock(s_->m);
  s_->finished.wait(lock, [&] { return s_->busy == 0; });
}

uint32_t WorkerPool::MachineWorkers() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

uint32_t WorkerPool::ConfiguredWorkers() {
  if (const char* v = std::getenv("VELREG_SAVE_WORKERS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= 64) return static_cast<uint32_t>(n);
  }
  return MachineWorkers();
}

namespace {

struct LoadSync {
  std::mutex m;
  std::condition_variable cv;
};

// The lock is held across calls of the table, so it is taken and let go by
// hand rather than through a scoped guard.
void* StartLoadJob(void*, HostThreadJobFn job, void* arg) {
  try {
    return new std::thread(job, arg);
  } catch (const std::exception&) {
    return nullptr;
  }
}
void JoinLoadJob(void*, void* handle) {
  auto* t = static_cast<std::thread*>(handle);
  t->join();
  delete t;
}
void* NewLoadSync(void*) { return new (std::nothrow) LoadSync; }
void FreeLoadSync(void*, void* sync) { delete static_cast<LoadSync*>(sync); }
void LockLoadSync(void* sync) { static_cast<LoadSync*>(sync)->m.lock(); }
void UnlockLoadSync(void* sync) { static_cast<LoadSync*>(sync)->m.unlock(); }
void WaitLoadSync(void* sync) {
  auto* s = static_cast<LoadSync*>(sync);
  std::unique_lock<std::mutex> held(s->m, std::adopt_lock);
  s->cv.wait(held);
  held.release();  // the caller still holds the lock
}
void WakeLoadSync(void* sync) { static_cast<LoadSync*>(sync)->cv.notify_all(); }

constexpr HostThreadOps kLoadThreadOps = {nullptr,      StartLoadJob,   JoinLoadJob,  NewLoadSync, FreeLoadSync,
                                          LockLoadSync, UnlockLoadSync, WaitLoadSync, WakeLoadSync};

}  // namespace

const HostThreadOps* LoadThreadOps() { return &kLoadThreadOps; }

const HostThreadOps* ConfiguredLoadThreadOps() {
  if (const char* v = std::getenv("VELREG_LOAD_THREAD")) {
    if (v[0] == '0' && v[1] == '\0') return nullptr;
  }
  return WorkerPool::MachineWorkers() >= 2 ? LoadThreadOps() : nullptr;
}

#endif

}  // namespace hostkit
