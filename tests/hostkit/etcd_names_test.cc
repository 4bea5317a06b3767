// etcd store names and the base64 of the gateway's bodies: what a name
// selects, which names are refused, and bytes that survive the round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/etcd.h"

namespace {

namespace etcd = hostkit::etcd;

// Feeds fixed names to the parser and fixed or generated bytes to the base64 pair. ParseName fills
// an Address when it accepts a name and a reason when it refuses one, so good names are checked
// field by field and bad ones by a piece of the reason. The encoder and decoder are run against
// each other and also against known texts, since matching mistakes in both would cancel out.
TEST(EtcdNames, NamesSelectHostPortKeyAndOptions) {
  etcd::Address a;
  std::string why;
  ASSERT_TRUE(etcd::ParseName("etcd://127.0.0.1:2379/app", &a, &why)) << why;
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 2379);
  EXPECT_EQ(a.key, "app");
  EXPECT_EQ(a.max_request_bytes, etcd::kDefaultMaxRequestBytes);
  EXPECT_EQ(a.request_timeout_ms, etcd::kDefaultRequestTimeoutMs);

  // The Address is reused, so this parse must replace the values left by the first. The escaped
  // %3F becomes part of the key; only the bare ? starts the options.
  ASSERT_TRUE(etcd::ParseName(
      "etcd://cfg.internal:12379/site/a%3Fb%25?max_request_bytes=10485760&timeout_ms=250&connect_timeout_ms=50", &a,
      &why))
      << why;
  EXPECT_EQ(a.host, "cfg.internal");
  EXPECT_EQ(a.key, "site/a?b%");  // slashes kept, escapes decoded
  EXPECT_EQ(a.max_request_bytes, 10485760u);
  EXPECT_EQ(a.request_timeout_ms, 250u);
  EXPECT_EQ(a.connect_timeout_ms, 50u);
}

TEST(EtcdNames, MalformedNamesAreRefusedWithTheReason) {
  const struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"etcd://127.0.0.1:2379", "no key"},
      {"etcd://127.0.0.1:2379/", "empty key"},
      {"etcd://127.0.0.1/app", "no HOST:PORT"},
      {"etcd://:2379/app", "no HOST:PORT"},
      {"etcd://127.0.0.1:0/app", "bad port"},
      {"etcd://127.0.0.1:70000/app", "bad port"},
      {"etcd://127.0.0.1:23x9/app", "bad port"},
      {"etcd://user@127.0.0.1:2379/app", "unsupported host"},
      {"etcd://127.0.0.1:2379/a%4", "%-escape"},
      {"etcd://127.0.0.1:2379/a%zz", "%-escape"},
      {"etcd://127.0.0.1:2379/app?max_request_bytes=0", "max_request_bytes"},
      {"etcd://127.0.0.1:2379/app?timeout_ms=", "timeout_ms"},
      {"etcd://127.0.0.1:2379/app?retries=3", "unknown option 'retries'"},
      {"http://127.0.0.1:2379/app", "not an etcd store name"},
  };
  for (const auto& c : cases) {
    etcd::Address a;
    std::string why;
    EXPECT_FALSE(etcd::ParseName(c.name, &a, &why)) << c.name;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
  }
}

TEST(EtcdNames, Base64RoundTripsEveryTailLengthAndRefusesNonBase64) {
  std::vector<uint8_t> bytes;
  // One byte longer each round, from empty to 299 bytes, so the last group holds one, two or three
  // bytes in turn.
  for (int n = 0; n < 300; ++n) {
    const std::string text = etcd::Base64Encode(bytes.data(), bytes.size());
    EXPECT_EQ(text.size() % 4, 0u);
    std::vector<uint8_t> back;
    ASSERT_TRUE(etcd::Base64Decode(text, &back)) << text;
    ASSERT_EQ(back, bytes) << n;
    // 37 is odd, so the first 256 bytes take every value once, starting 11, 48, 85.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
  EXPECT_EQ(etcd::Base64Encode(reinterpret_cast<const uint8_t*>("foobar"), 6), "Zm9vYmFy");
  EXPECT_EQ(etcd::Base64Encode(reinterpret_cast<const uint8_t*>("fo"), 2), "Zm8=");
  // In turn: a length that isn't a multiple of four, data after padding, a single digit with too
  // few bits for a byte, a character outside the alphabet, padding in front, and a second group
  // after a padded one.
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm9v!mFy", "=m8=", "Zm8=Zm8="}) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(etcd::Base64Decode(bad, &out)) << bad;
  }
}

}  // namespace
