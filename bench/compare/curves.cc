// Cost per item as one key grows: N values in one key, and N subkeys of one
// key, through the client API. Per size: setting (creating) every item,
// loading the saved image, and looking every item up by name; each as time
// per item. Linear work shows as a flat column.
//
//   build/default/bench/compare/bench_curves
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/velreg.h"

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

}  // namespace

int main() {
  std::printf("%-8s %7s %12s %12s %12s %12s\n", "items", "N", "set us/item", "save us/item", "load us/item",
              "find us/item");
  for (size_t n : {1000, 4000, 16000}) Row("values", n, false);
  for (size_t n : {1000, 10000, 65000}) Row("subkeys", n, true);
  return 0;
}
