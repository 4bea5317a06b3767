// Uses the installed client API: a registry in memory, a value written,
// flushed to an image, loaded again and read back; prints "ok 1280".
#include <velreg/velreg.h>

#include <cstdio>

int main() {
  velreg::OpenOptions o;
  o.writable = true;
  o.create_new = true;
  velreg::Registry reg = velreg::Registry::InMemory(o);
  reg.root().open("settings\\display", true).set("width", velreg::Value::Unsigned(velreg::kTypeDword, 1280));
  std::vector<uint8_t> image = reg.image();
  velreg::Registry back = velreg::Registry::FromImage(std::move(image));
  const uint64_t w = back.root().open("settings\\display").get("width").as_unsigned();
  std::printf("ok %llu\n", static_cast<unsigned long long>(w));
  return w == 1280 ? 0 : 1;
}
