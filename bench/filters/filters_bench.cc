// Compression filter speed (MB/s of uncompressed data) and ratio beside
// zlib's deflate at levels 1 and 6 on the same inputs. The filter is driven
// as the save front-end drives it: 16384-byte calls, then the finishing call.
//
//   build/<dir>/bench/filters/bench_filters --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "filters/match_search.h"
#include "tests/common/memory_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Inputs: configuration-like text, a binary mix of runs, copies and noise,
// and random bytes.
Bytes MakeInput(int kind) {
  // 1 << 20 is 1,048,576 bytes. The fixed seed makes a given kind yield the same bytes on every
  // call, so the filter and zlib benchmarks work on identical data.
  const size_t n = 1 << 20;
  std::mt19937 rng(42);
  Bytes out;
  if (kind == 0) {
    static const char* words[] = {"HKEY ", "value=", "root key\n", "name ", "0x0000001f ",
                                  "Software/", "enabled ", "path ", "\"text\" ", "42\n"};
    while (out.size() < n) {
      const char* w = words[rng() % 10];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  } else if (kind == 1) {
    while (out.size() < n) {
      switch (rng() % 3) {
        case 0: out.insert(out.end(), rng() % 64 + 1, static_cast<uint8_t>(rng())); break;
        case 1: for (uint32_t i = rng() % 64 + 1; i > 0; --i) out.push_back(static_cast<uint8_t>(rng())); break;
        default:
          // Distances run from 1 to 8000, so the size test keeps the source inside the buffer.
          // Until then this case appends nothing and the outer loop draws again.
          if (out.size() > 9000) {
            size_t d = rng() % 8000 + 1, len = rng() % 200 + 3;
            // Copying byte by byte lets the source overlap the output: with d = 3 and len = 7 the
            // last three bytes repeat. The buffer grows with each push, so a fixed d keeps the
            // source moving along.
            for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - d]);
          }
      }
    }
  } else {
    while (out.size() < n) out.push_back(static_cast<uint8_t>(rng()));
  }
  // The appending loops can end past n, by up to 201 bytes after a copy, so the surplus is cut
  // off.
  out.resize(n);
  return out;
}

// Indexed by the benchmark's first argument; the order has to match the branches of MakeInput.
const char* kNames[] = {"text", "mixed", "random"};

Bytes FilterCompress(const Bytes& in) {
  Bytes out;
  memstream::CompressInto(in, 16384, &out);
  return out;
}

// Each read asks for 16384 bytes, so *out needs that much room beyond everything decoded so far,
// even for the last read that returns nothing. Chain setup and teardown happen here and so count
// in the measured time.
size_t FilterDecompress(const Bytes& stream, Bytes* out) {
  StreamChain* tmpl = ChainNew();
  ChainAddCompressReader(tmpl);
  memstream::ByteSource src = {stream.data(), stream.size(), 0};
  StreamIoFn source = memstream::ByteSourceFn, entry = nullptr;
  StreamChain* r = ChainOpenRead(tmpl, &source, &entry);
  StreamContext ctx = {r, &src};
  size_t total = 0;
  for (;;) {
    uint32_t got = 0;
    // A failed read and the end of the stream both end the loop; the caller tells them apart by
    // comparing the total with the expected size.
    if (!entry(out->data() + total, 16384, &got, &ctx) || got == 0) break;
    total += got;
  }
  ChainClose(r);
  ChainClose(tmpl);
  return total;
}

void BM_FilterCompress(benchmark::State& state) {
  // Set before the first chain is made, and in each benchmark that uses chains, since any of them
  // may be selected to run alone.
  ChainSetAllocator(memstream::MallocAlloc, memstream::MallocFree);
  const Bytes in = MakeInput(static_cast<int>(state.range(0)));
  size_t out_size = 0;
  for (auto _ : state) {
    Bytes out = FilterCompress(in);
    out_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  // Input over output, so higher is better: 1,048,576 bytes packed into 262,144 gives 4.00.
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out_size);
  state.SetLabel(kNames[state.range(0)]);
}

// The same with the writer's reference match search (the plain walk of the
// byte chain), the yardstick for the fast search; the output is identical.
void BM_FilterCompressReference(benchmark::State& state) {
  // The search is a global pointer, so it is put back afterwards; otherwise benchmarks run later
  // would compress with the reference search too.
  const MatchSearchFn saved = g_compress_match_search;
  g_compress_match_search = MatchSearchReference;
  BM_FilterCompress(state);
  g_compress_match_search = saved;
}

void BM_FilterDecompress(benchmark::State& state) {
  ChainSetAllocator(memstream::MallocAlloc, memstream::MallocFree);
  const Bytes in = MakeInput(static_cast<int>(state.range(0)));
  const Bytes stream = FilterCompress(in);
  // The extra 16384 bytes give room for the final read, made when the whole input has already been
  // decoded.
  Bytes out(in.size() + 16384);
  for (auto _ : state) {
    size_t n = FilterDecompress(stream, &out);
    // The length is tested first, so memcmp compares exactly the input's size. Both tests run
    // inside the timed loop.
    if (n != in.size() || std::memcmp(out.data(), in.data(), n) != 0) {
      state.SkipWithError("round trip mismatch");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_ZlibCompress(benchmark::State& state) {
  const Bytes in = MakeInput(static_cast<int>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  Bytes out(compressBound(static_cast<uLong>(in.size())));
  uLongf out_size = 0;
  for (auto _ : state) {
    // compress2 takes the capacity in out_size and overwrites it with the packed size, so it is
    // reset before each pass.
    out_size = static_cast<uLongf>(out.size());
    compress2(out.data(), &out_size, in.data(), static_cast<uLong>(in.size()), level);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out_size);
  state.SetLabel(std::string(kNames[state.range(0)]) + " level " + std::to_string(level));
}

void BM_ZlibDecompress(benchmark::State& state) {
  const Bytes in = MakeInput(static_cast<int>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  Bytes packed(compressBound(static_cast<uLong>(in.size())));
  uLongf packed_size = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &packed_size, in.data(), static_cast<uLong>(in.size()), level);
  Bytes out(in.size());
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    uncompress(out.data(), &n, packed.data(), packed_size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(std::string(kNames[state.range(0)]) + " level " + std::to_string(level));
}

BENCHMARK(BM_FilterCompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterCompressReference)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterDecompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// Three inputs times two levels make six runs; range(0) is the input kind and range(1) the zlib
// level.
BENCHMARK(BM_ZlibCompress)->ArgsProduct({{0, 1, 2}, {1, 6}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDecompress)->ArgsProduct({{0, 1, 2}, {1, 6}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
