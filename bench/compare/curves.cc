// Cost per item as one key grows: N values in one key, and N subkeys of one
// key, through the client API. Per size: setting (creating) every item,
// loading the saved image, and looking every item up by name; each as time
// per item. Linear work shows as a flat column. The values go up to the most
// one key holds (32,766).
//
// A second table drives the module's methods from a hostkit host directly:
// once with no text comparison (as the client's host), once with a host
// comparison that ignores letter case, with names hashed and not. Only the
// last must walk a key's records for every lookup (the host may call texts
// of any bytes equal), so its columns grow with the key.
//
//   build/default/bench/compare/bench_curves
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/velreg.h"
#include "host/module.h"
#include "hostkit/hostkit.h"

namespace {

using Clock = std::chrono::steady_clock;

double UsPer(Clock::time_point a, Clock::time_point b, size_t n) {
  return std::chrono::duration<double, std::micro>(b - a).count() / static_cast<double>(n);
}

std::string Name(size_t i) { return "item " + std::to_string(i); }

void Row(const char* what, size_t n, bool subkeys) {
  velreg::OpenOptions o;
  o.writable = true;
  o.create_new = true;
  velreg::Registry reg = velreg::Registry::InMemory(o);
  const velreg::Key key = reg.root().open("wide", true);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (subkeys) {
      key.open(Name(i), true);
    } else {
      key.set(Name(i), velreg::Value::Unsigned(velreg::kTypeDword, i));
    }
  }
  const auto t1 = Clock::now();
  std::vector<uint8_t> image = reg.image();
  const auto t2 = Clock::now();
  velreg::Registry back = velreg::Registry::FromImage(image);
  const auto t3 = Clock::now();
  const velreg::Key k = back.root().open("wide");
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) found += subkeys ? k.find(Name(i)).has_value() : k.find_value(Name(i)).has_value();
  const auto t4 = Clock::now();
  std::printf("%-8s %7zu %12.2f %12.2f %12.2f %12.2f%s\n", what, n, UsPer(t0, t1, n), UsPer(t1, t2, n),
              UsPer(t2, t3, n), UsPer(t3, t4, n), found == n ? "" : "  (lookups missed)");
}

// N values set into one key and found again, and N subkeys, through the
// method table of a module loaded into its own host.
void HostRow(const char* what, size_t n, ImpCompareTextFn compare, bool hash_names) {
  hostkit::Host host(/*check_blocks=*/false);
  host.SetCompareText(compare);
  uint32_t out = 0;
  HostObject* o = nullptr;
  if (host.LoadModule(ModuleEntry, &out) != 1 || host.CreateObject(&o) != 0) {
    std::printf("%s: the module does not load\n", what);
    return;
  }
  host.SetDword(o, PROP_READ_ONLY, 0);
  host.SetDword(o, PROP_HASH_NAMES, hash_names ? 1 : 0);
  host.CreateDone(o);
  KeyHandle vals = nullptr;
  KeyHandle kids = nullptr;
  host.Call<OpenKeyFn>(o, MethodSlot::OpenKey, &vals, static_cast<KeyHandle>(nullptr), "vals", 1u);
  host.Call<OpenKeyFn>(o, MethodSlot::OpenKey, &kids, static_cast<KeyHandle>(nullptr), "kids", 1u);
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back(Name(i));
  size_t failed = 0;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = static_cast<uint32_t>(i);
    failed += host.Call<SetValueFn>(o, MethodSlot::SetValue, vals, names[i].c_str(), 4u,
                                    static_cast<const void*>(&v), 4u, 1u) != 0;
  }
  const auto t1 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    uint32_t size = 0;
    failed += host.Call<GetValueFn>(o, MethodSlot::GetValue, &size, vals, names[i].c_str(),
                                    static_cast<uint32_t*>(nullptr), static_cast<void*>(&v), 4u) != 0;
  }
  const auto t2 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    KeyHandle k = nullptr;
    failed += host.Call<OpenKeyFn>(o, MethodSlot::OpenKey, &k, kids, names[i].c_str(), 1u) != 0;
  }
  const auto t3 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    KeyHandle k = nullptr;
    failed += host.Call<OpenKeyFn>(o, MethodSlot::OpenKey, &k, kids, names[i].c_str(), 0u) != 0;
  }
  const auto t4 = Clock::now();
  host.CloseObject(o);
  std::printf("%-22s %6zu %12.2f %12.2f %12.2f %12.2f%s\n", what, n, UsPer(t0, t1, n), UsPer(t1, t2, n),
              UsPer(t2, t3, n), UsPer(t3, t4, n), failed == 0 ? "" : "  (calls failed)");
}

}  // namespace

int main() {
  std::printf("%-8s %7s %12s %12s %12s %12s\n", "items", "N", "set us/item", "save us/item", "load us/item",
              "find us/item");
  for (size_t n : {1000, 4000, 16000, 32766}) Row("values", n, false);
  for (size_t n : {1000, 10000, 65000}) Row("subkeys", n, true);

  std::printf("\n%-22s %6s %12s %12s %12s %12s\n", "host comparison", "N", "set us/value", "find us/value",
              "set us/key", "find us/key");
  for (size_t n : {1000, 4000, 16000}) {
    HostRow("bytes (none resolved)", n, nullptr, false);
    HostRow("ignoring case", n, &hostkit::CompareTextIgnoringCase, false);
    HostRow("ignoring case, hashed", n, &hostkit::CompareTextIgnoringCase, true);
  }
  return 0;
}
