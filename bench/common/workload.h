// The configuration the store comparison and the kernel benchmarks share:
// fixed (seeded) keys and values, and the velreg registry that holds them.
//
// Per scale step: 10,000 keys in three levels (10, 100, the rest spread over
// the 100 second-level keys) holding ten values each: 40% dwords, 30% texts
// of 8 to 40 bytes, 10% wide texts, 10% byte blocks of 16 to 256 random
// bytes, 5% qwords, 5% bools. Scale N has N times the keys and values (the
// third level grows) and N times the lookups.
#ifndef VELREG_BENCH_COMMON_WORKLOAD_H
#define VELREG_BENCH_COMMON_WORKLOAD_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "client/velreg.h"

namespace bench_workload {

inline constexpr uint32_t kKeysPerScale = 10000;
inline constexpr uint32_t kValuesPerKey = 10;
inline constexpr uint32_t kLookupsPerScale = 100000;

struct Entry {
  uint32_t key;  // index into Workload::paths
  std::string name;
  uint32_t type;              // velreg interface type code
  std::vector<uint8_t> data;  // as the client passes it: integers little-endian,
                              // texts without terminator, wide texts UTF-16LE
};

struct Workload {
  std::vector<std::string> paths;  // "area 3\group 31\item 317"
  std::vector<uint32_t> parent;    // index of the parent key, or UINT32_MAX
  std::vector<std::string> names;  // last segment of each path
  std::vector<Entry> entries;      // key by key, in key order
  std::vector<uint32_t> lookups;   // indices into entries
};

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

inline std::string Phrase(Rng& r, size_t min_len, size_t max_len) {
  static const char* const kWords[] = {"alpha",  "beta",    "display", "network", "timeout", "colour",
                                       "server", "profile", "window",  "cache",   "update",  "policy",
                                       "user",   "path",    "limit",   "retry",   "font",    "scale"};
  const size_t want = min_len + r.below(static_cast<uint32_t>(max_len - min_len + 1));
  std::string s;
  while (s.size() < want) {
    if (!s.empty()) s += ' ';
    s += kWords[r.below(sizeof kWords / sizeof kWords[0])];
    if (r.below(4) == 0) s += std::to_string(r.below(1000));
  }
  s.resize(want);
  return s;
}

inline void PutLe(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Scale 1 is the same workload, byte for byte, at every scale's start.
inline Workload MakeWorkload(uint32_t scale = 1) {
  Workload w;
  Rng r{20261223};
  const uint32_t keys = kKeysPerScale * scale;
  auto add_key = [&](uint32_t parent, std::string name) {
    w.paths.push_back(parent == UINT32_MAX ? name : w.paths[parent] + "\\" + name);
    w.parent.push_back(parent);
    w.names.push_back(std::move(name));
  };
  for (uint32_t i = 0; i < 10; ++i) add_key(UINT32_MAX, "area " + std::to_string(i));
  for (uint32_t i = 0; i < 100; ++i) add_key(i / 10, "group " + std::to_string(i));
  for (uint32_t i = 0; w.paths.size() < keys; ++i) add_key(10 + i % 100, "item " + std::to_string(i));

  static const char* const kNames[] = {"enabled", "title", "port",  "label", "fingerprint",
                                       "timeout", "host",  "size",  "flags", "comment"};
  w.entries.reserve(static_cast<size_t>(keys) * kValuesPerKey);
  for (uint32_t k = 0; k < keys; ++k) {
    for (uint32_t j = 0; j < kValuesPerKey; ++j) {
      Entry e;
      e.key = k;
      e.name = std::string(kNames[j]) + " " + std::to_string(r.below(100));
      e.name += "." + std::to_string(j);  // unique within the key
      const uint32_t pick = r.below(100);
      if (pick < 40) {
        e.type = velreg::kTypeDword;
        PutLe(e.data, r.next(), 4);
      } else if (pick < 70) {
        e.type = velreg::kTypeString;
        std::string t = Phrase(r, 8, 40);
        e.data.assign(t.begin(), t.end());
      } else if (pick < 80) {
        e.type = velreg::kTypeWstring;
        std::string t = Phrase(r, 8, 40);
        for (char c : t) PutLe(e.data, static_cast<uint8_t>(c), 2);
      } else if (pick < 90) {
        e.type = velreg::kTypeBinary;
        const uint32_t n = 16 + r.below(241);
        for (uint32_t i = 0; i < n; ++i) e.data.push_back(static_cast<uint8_t>(r.next() >> 7));
      } else if (pick < 95) {
        e.type = velreg::kTypeQword;
        PutLe(e.data, (static_cast<uint64_t>(r.next()) << 32) | r.next(), 8);
      } else {
        e.type = velreg::kTypeBool;
        PutLe(e.data, r.below(2), 4);
      }
      w.entries.push_back(std::move(e));
    }
  }
  const uint32_t lookups = kLookupsPerScale * scale;
  for (uint32_t i = 0; i < lookups; ++i) w.lookups.push_back(r.below(static_cast<uint32_t>(w.entries.size())));
  return w;
}

// Sets every key and value of the workload in `reg`, through the client API.
inline void Fill(const Workload& w, const velreg::Registry& reg) {
  const velreg::Key root = reg.root();
  std::vector<velreg::Key> keys;
  keys.reserve(w.paths.size());
  for (size_t k = 0; k < w.paths.size(); ++k) {
    const uint32_t p = w.parent[k];
    keys.push_back(p == UINT32_MAX ? root.open(w.names[k], true) : keys[p].open(w.names[k], true));
  }
  for (const Entry& e : w.entries) keys[e.key].set(e.name, velreg::Value(e.type, e.data));
}

}  // namespace bench_workload

#endif  // VELREG_BENCH_COMMON_WORKLOAD_H
