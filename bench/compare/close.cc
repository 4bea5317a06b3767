// The close of a loaded, fully read registry alone: the comparison's
// workload (bench/common/workload.h) saved to a file once, then opened
// read-only, visited whole, looked up in as bench_compare does, and closed,
// round after round. The open and read are timed, then the close alone.
// With --keep-session 1 another registry stays open throughout, so the
// close leaves the host and its heap in place.
//
//   build/default/bench/compare/bench_close [--scale N] [--rounds N] [--dir DIR]
//
// Prints the median open+read and close times and their ratio, and the
// first round's (bench_compare's close is a fresh process's first).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/workload.h"
#include "client/velreg.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t scale = 1;
  int rounds = 50;
  std::string dir = "/tmp";
  bool keep_session = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--scale") == 0) {
      scale = static_cast<uint32_t>(std::max(1L, std::strtol(argv[i + 1], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = static_cast<int>(std::max(1L, std::strtol(argv[i + 1], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--keep-session") == 0) {
      keep_session = std::strcmp(argv[i + 1], "1") == 0;
    } else if (std::strcmp(argv[i], "--dir") == 0) {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--scale N] [--rounds N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  const std::string file = dir + "/bench_close.vreg";
  const bench_workload::Workload w = bench_workload::MakeWorkload(scale);
  {
    velreg::OpenOptions o;
    o.writable = true;
    o.create_new = true;
    o.replace_existing = true;
    velreg::Registry reg = velreg::Registry::OpenFile(file, o);
    bench_workload::Fill(w, reg);
    reg.flush(true);
  }
  std::optional<velreg::Registry> keeper;
  if (keep_session) keeper.emplace(velreg::Registry::InMemory());
  std::vector<double> read_ms, close_ms;
  uint64_t values = 0;
  std::string name;
  std::vector<uint8_t> data;
  for (int r = 0; r < rounds; ++r) {
    std::optional<velreg::Registry> reg;
    auto t0 = Clock::now();
    reg.emplace(velreg::Registry::OpenFile(file));
    reg->root().visit([](const velreg::Key&, size_t) {},
                      [&](const velreg::ValueView& v) {
                        name.assign(v.name.data(), v.name.size());
                        data.assign(v.data.begin(), v.data.end());
                        ++values;
                      });
    read_ms.push_back(Ms(t0));
    // bench_compare's lookups, which give the keys they pass name indexes.
    {
      const velreg::Key root = reg->root();
      for (uint32_t i : w.lookups) {
        const bench_workload::Entry& e = w.entries[i];
        values += root.open(w.paths[e.key]).get(e.name).data().size() != 0;
      }
    }
    t0 = Clock::now();
    reg.reset();
    close_ms.push_back(Ms(t0));
  }
  std::remove(file.c_str());
  const double read = Median(read_ms), close = Median(close_ms);
  std::printf("scale %u, %d rounds, %llu values read\n", scale, rounds, static_cast<unsigned long long>(values));
  std::printf("open+read ms %8.3f (first %.3f)\nclose ms     %8.3f (first %.3f)\nclose vs open+read %.3f\n", read,
              read_ms[0], close, close_ms[0], close / read);
  return 0;
}
