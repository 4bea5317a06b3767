// Reading a loaded tree through the client: the comparison's workload
// (bench/common/workload.h) loaded once, then read whole again and again, so
// the read's own cost shows without the load's.
//
//   build/default/bench/compare/bench_visit [--scale N] [benchmark flags]
//   build/default/bench/compare/bench_visit [--scale N] --save FILE
//
// --save writes the workload's image to FILE and runs nothing, for timing
// the tool's readers (`velreg tree`, `velreg export`) on it.
//
//   visit     Key::visit from the root, each value's name and bytes copied
//             out as bench_compare's open+read does
//   values    Key::values of every key, keys found through Key::subkeys
//   read      Key::read: a plain copy of the whole tree
//
// Each reports values per second; the same values come back every time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/workload.h"
#include "client/velreg.h"

namespace {

uint32_t g_scale = 1;

std::vector<uint8_t> WorkloadImage() {
  const bench_workload::Workload w = bench_workload::MakeWorkload(g_scale);
  velreg::OpenOptions o;
  o.writable = true;
  o.create_new = true;
  velreg::Registry built = velreg::Registry::InMemory(o);
  bench_workload::Fill(w, built);
  return built.image();
}

// The workload's image, loaded read-only once for every benchmark.
const velreg::Registry& Loaded() {
  static velreg::Registry reg = velreg::Registry::FromImage(WorkloadImage());
  return reg;
}

void BM_Visit(benchmark::State& state) {
  const velreg::Key root = Loaded().root();
  std::string name;
  std::vector<uint8_t> data;
  uint64_t values = 0;
  for (auto _ : state) {
    root.visit([](const velreg::Key&, size_t) {},
               [&](const velreg::ValueView& v) {
                 name.assign(v.name.data(), v.name.size());
                 data.assign(v.data.begin(), v.data.end());
                 ++values;
               });
  }
  state.SetItemsProcessed(static_cast<int64_t>(values));
}
BENCHMARK(BM_Visit)->Unit(benchmark::kMillisecond);

void BM_Values(benchmark::State& state) {
  const velreg::Key root = Loaded().root();
  uint64_t values = 0;
  for (auto _ : state) {
    std::vector<velreg::Key> stack{root};
    while (!stack.empty()) {
      const velreg::Key k = std::move(stack.back());
      stack.pop_back();
      values += k.values().size();
      for (velreg::Key& c : k.subkeys()) stack.push_back(std::move(c));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(values));
}
BENCHMARK(BM_Values)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  const velreg::Key root = Loaded().root();
  uint64_t values = 0;
  for (auto _ : state) {
    const velreg::KeyTree t = root.read();
    benchmark::DoNotOptimize(t.keys.data());
    values += uint64_t{bench_workload::kKeysPerScale} * bench_workload::kValuesPerKey * g_scale;
  }
  state.SetItemsProcessed(static_cast<int64_t>(values));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // --scale N is ours; the rest go to the benchmark library.
  std::vector<char*> rest{argv[0]};
  const char* save = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      g_scale = static_cast<uint32_t>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
      save = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (save != nullptr) {
    const std::vector<uint8_t> image = WorkloadImage();
    velreg::ReplaceFile(save, std::string(image.begin(), image.end()));
    return 0;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  Loaded();  // built before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
