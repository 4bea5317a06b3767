// Save and load of a registry-like tree: 100 keys with 100 subkeys each
// (10,100 keys), every key named by text and carrying a name hash and a few
// values of mixed types (numbers, texts, byte blocks, a wide text, an array).
//
//   build/default/bench/serial/bench_serial
//
// Throughput counts the bytes of the tree stream (the decoded payload), so
// save and load figures compare directly; the image size is reported beside.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/module.h"
#include "serial/serial.h"
#include "tree/tree.h"

namespace {

// A request for 0 bytes asks malloc for 1, because malloc(0) may return null and would then look
// like a failed allocation.
void* Alloc(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
uint32_t Free(void* p) {
  std::free(p);
  return 1;
}

// TreeAddProp and TreeCreateNode take the value as one integer argument: numbers go in directly,
// while texts, blocks and the 64-bit number go in as an address made here.
uintptr_t Ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Gives a key 4 to 7 values, chosen by the seed alone, so every run builds the same tree. The
// conditions nest: seed 4 adds one extra value, seed 8 two and seed 16 all three.
void AddValues(TreeNode* key, uint32_t seed) {
  char text[64];
  uint8_t bytes[48];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  std::snprintf(text, sizeof text, "value text %u for the configuration", seed);
  TreeAddProp(key, nullptr, 0x05000002, NameHash(text), 4);
  TreeAddProp(key, nullptr, 0x09000010, seed, 4);
  TreeAddProp(key, nullptr, 0x28000011, Ptr(text), 0);
  // The length runs from 16 to 47 (seed 31 gives 47), so it stays inside the 48-byte buffer.
  TreeAddProp(key, nullptr, 0x2A000012, Ptr(bytes), 16 + seed % 32);
  if (seed % 4 == 0) {
    uint64_t q = uint64_t{seed} * 0x9E3779B97F4A7C15ull;
    TreeAddProp(key, nullptr, 0x0B000013, Ptr(&q), 8);
  }
  if (seed % 8 == 0) {
    const char16_t wide[] = u"wide text value";
    TreeAddProp(key, nullptr, 0x29000014, Ptr(wide), 0);
  }
  if (seed % 16 == 0) {
    // The array value is created empty, then filled by one append. The size passed there is in
    // bytes, 48 for twelve 32-bit elements; seed 16 stores 16 to 27.
    TreeProp* a = TreeAddProp(key, nullptr, 0x45000015, 0, 0);
    uint32_t v[12];
    for (uint32_t i = 0; i < 12; ++i) v[i] = seed + i;
    TreeInsertElements(a, TREE_APPEND, v, sizeof v);
  }
}

// The caller owns the returned tree and releases it with TreeDeleteNode.
TreeNode* MakeTree() {
  // A static initialiser runs once per process, so the hooks go in before the first node is
  // created and later calls skip this.
  static bool hooked = SerialInstallHooks(Alloc, Free) != 0;
  (void)hooked;
  TreeNode* root = TreeCreateNode(nullptr, nullptr, 0x28000001, Ptr("root key"), 0);
  char name[32];
  // Runs on across both levels: section i gets 101 * i and its entry j gets 101 * i + 1 + j,
  // ending at 10099. The root gets no values.
  uint32_t seed = 0;
  for (uint32_t i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "section %03u", i);
    // Ids start at 2, after the root's 1. They reach only 101, so the OR never touches the high
    // bits.
    TreeNode* k = TreeCreateNode(root, nullptr, 0x28000000 | (i + 2), Ptr(name), 0);
    AddValues(k, seed++);
    for (uint32_t j = 0; j < 100; ++j) {
      std::snprintf(name, sizeof name, "entry %03u.%03u", i, j);
      TreeNode* s = TreeCreateNode(k, nullptr, 0x28000000 | (j + 2), Ptr(name), 0);
      AddValues(s, seed++);
    }
  }
  return root;
}

// Writes the whole tree into a scratch buffer of 16 MiB just to learn the stream length. Callers
// do this after their timed loop.
uint32_t StreamSize(TreeNode* root) {
  std::vector<uint8_t> buf(1u << 24);
  uint32_t total = 0;
  SerialOptions o = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  SerialWriteTree(root, nullptr, &o, buf.data(), static_cast<uint32_t>(buf.size()), &total);
  return total;
}

void Report(benchmark::State& state, uint32_t stream, uint32_t image) {
  // Widening to 64 bits first keeps the product from wrapping: 5,000 iterations over 1 MB already
  // exceed 32 bits.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * stream);
  state.counters["stream_bytes"] = stream;
  state.counters["image_bytes"] = image;
}

// What a registry flush does: measure, then fill.
void BM_SaveMeasureAndFill(benchmark::State& state) {
  TreeNode* root = MakeTree();
  uint32_t size = SaveTreeImage(nullptr, 0, root, "");
  std::vector<uint8_t> image(size);
  for (auto _ : state) {
    // Measuring again is part of the timed work. The tree has not changed since the buffer was
    // sized, so the image still fits.
    uint32_t n = SaveTreeImage(nullptr, 0, root, "");
    if (SaveTreeImage(image.data(), n, root, "") != n) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(image.data());
  }
  Report(state, StreamSize(root), size);
  TreeDeleteNode(root, nullptr);
}
BENCHMARK(BM_SaveMeasureAndFill)->Unit(benchmark::kMillisecond);

// Measures once outside the loop, so the gap to BM_SaveMeasureAndFill is the cost of the measuring
// pass.
void BM_SaveFill(benchmark::State& state) {
  TreeNode* root = MakeTree();
  uint32_t size = SaveTreeImage(nullptr, 0, root, "");
  std::vector<uint8_t> image(size);
  for (auto _ : state) {
    if (SaveTreeImage(image.data(), size, root, "") != size) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(image.data());
  }
  Report(state, StreamSize(root), size);
  TreeDeleteNode(root, nullptr);
}
BENCHMARK(BM_SaveFill)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  TreeNode* root = MakeTree();
  uint32_t size = SaveTreeImage(nullptr, 0, root, "");
  std::vector<uint8_t> image(size);
  SaveTreeImage(image.data(), size, root, "");
  for (auto _ : state) {
    RegistryData data = {};
    if (!LoadTreeImage(image.data(), size, &data)) state.SkipWithError("load failed");
    state.PauseTiming();
    // Each load builds a new tree; it is freed with the clock stopped, so the figure covers
    // loading only.
    TreeDeleteNode(data.root, nullptr);
    state.ResumeTiming();
  }
  Report(state, StreamSize(root), size);
  TreeDeleteNode(root, nullptr);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// The tree stream alone, without the filter chain.
void BM_WriteStream(benchmark::State& state) {
  TreeNode* root = MakeTree();
  std::vector<uint8_t> buf(1u << 24);
  uint32_t total = 0;
  for (auto _ : state) {
    SerialOptions o = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
    if (!SerialWriteTree(root, nullptr, &o, buf.data(), static_cast<uint32_t>(buf.size()), &total)) {
      state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  // No image is made here, so its size is reported as 0.
  Report(state, total, 0);
  TreeDeleteNode(root, nullptr);
}
BENCHMARK(BM_WriteStream)->Unit(benchmark::kMillisecond);

void BM_ReadStream(benchmark::State& state) {
  TreeNode* root = MakeTree();
  std::vector<uint8_t> buf(1u << 24);
  uint32_t total = 0;
  SerialOptions o = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  // Written once before timing; the reads below get only the total bytes filled, not the whole
  // buffer.
  SerialWriteTree(root, nullptr, &o, buf.data(), static_cast<uint32_t>(buf.size()), &total);
  for (auto _ : state) {
    TreeNode* back = SerialReadTree(nullptr, buf.data(), total, nullptr);
    if (back == nullptr) state.SkipWithError("read failed");
    state.PauseTiming();
    TreeDeleteNode(back, nullptr);
    state.ResumeTiming();
  }
  Report(state, total, 0);
  TreeDeleteNode(root, nullptr);
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
