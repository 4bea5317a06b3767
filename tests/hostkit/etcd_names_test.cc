// etcd store names and the base64 of the gateway's bodies: what a name
// selects, which names are refused, and bytes that survive the round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/etcd.h"

namespace {

namespace etcd = hostkit::etcd;

TEST(EtcdNames, NamesSelectHostPortKeyAndOptions) {
  etcd::Address a;
  std::string why;
  ASSERT_TRUE(etcd::ParseName("etcd://127.0.0.1:2379/app", &a, &why)) << why;
  ASSERT_EQ(a.endpoints.size(), 1u);
  EXPECT_EQ(a.endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(a.endpoints[0].port, 2379);
  EXPECT_FALSE(a.tls);
  EXPECT_EQ(a.revision, 0);
  EXPECT_EQ(a.key, "app");
  EXPECT_EQ(a.max_request_bytes, etcd::kDefaultMaxRequestBytes);
  EXPECT_EQ(a.request_timeout_ms, etcd::kDefaultRequestTimeoutMs);

  ASSERT_TRUE(etcd::ParseName(
      "etcd://cfg.internal:12379/site/a%3Fb%25?max_request_bytes=10485760&timeout_ms=250&connect_timeout_ms=50", &a,
      &why))
      << why;
  EXPECT_EQ(a.Endpoint(), "cfg.internal:12379");
  EXPECT_EQ(a.key, "site/a?b%");  // slashes kept, escapes decoded
  EXPECT_EQ(a.max_request_bytes, 10485760u);
  EXPECT_EQ(a.request_timeout_ms, 250u);
  EXPECT_EQ(a.connect_timeout_ms, 50u);

  // A cluster over TLS with a user, and a past revision at either place.
  ASSERT_TRUE(etcd::ParseName("etcds://10.0.0.1:2379,10.0.0.2:2379,h3:2380/app@42?ca_file=%2Fetc%2Fca%20x.pem&"
                              "cert_file=c.pem&key_file=k.pem&user=ops&password_file=%2Frun%2Fpw",
                              &a, &why))
      << why;
  EXPECT_TRUE(a.tls);
  EXPECT_EQ(a.Endpoint(), "10.0.0.1:2379,10.0.0.2:2379,h3:2380");
  EXPECT_EQ(a.key, "app");
  EXPECT_EQ(a.revision, 42);
  EXPECT_EQ(a.ca_file, "/etc/ca x.pem");
  EXPECT_EQ(a.cert_file, "c.pem");
  EXPECT_EQ(a.key_file, "k.pem");
  EXPECT_EQ(a.user, "ops");
  EXPECT_EQ(a.password_file, "/run/pw");
  ASSERT_TRUE(etcd::ParseName("etcd://h:1/app?user=ops@7", &a, &why)) << why;
  EXPECT_EQ(a.revision, 7);
  EXPECT_EQ(a.user, "ops");
  EXPECT_EQ(a.password_env, etcd::kDefaultPasswordEnv);
  ASSERT_TRUE(etcd::ParseName("etcd://h:1/mail%40host", &a, &why)) << why;
  EXPECT_EQ(a.key, "mail@host");
  EXPECT_EQ(a.revision, 0);
  ASSERT_TRUE(etcd::ParseName("etcd://h:1/a@b", &a, &why)) << why;  // not digits: part of the key
  EXPECT_EQ(a.key, "a@b");
}

TEST(EtcdNames, APasswordInTheNameIsRefusedWithoutRepeatingIt) {
  for (const char* name : {"etcd://ops:s3cret@127.0.0.1:2379/app", "etcd://127.0.0.1:2379/app?user=ops&password=s3cret",
                           "etcds://127.0.0.1:2379/app?password=s3cret%zz"}) {
    etcd::Address a;
    std::string why;
    EXPECT_FALSE(etcd::ParseName(name, &a, &why)) << name;
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    EXPECT_NE(why.find("password_env"), std::string::npos) << why;
  }
}

// The watch stream arrives cut anywhere: several messages in one read, a
// message over several reads, braces and quotes inside strings.
TEST(EtcdNames, WatchStreamSplitsIntoWholeMessagesHoweverItIsCut) {
  const std::vector<std::string> messages = {R"({"result":{"header":{"revision":"5"}}})",
                                             R"({"result":{"events":[{"kv":{"key":"a}{\"b"}}]}})",
                                             R"({"result":{"x":"\\"}})", R"({"error":{"message":"gone"}})"};
  std::string stream;
  for (const auto& m : messages) stream += m + "\n";
  // Whole stream in one read, then every split point into two reads.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    etcd::MessageSplitter s(1 << 20);
    std::vector<std::string> got;
    auto take = [&](const std::string& m) {
      got.push_back(m.substr(m.find('{')));
      return true;
    };
    ASSERT_EQ(s.Feed(stream.data(), cut, take), etcd::MessageSplitter::Result::kMore);
    ASSERT_EQ(s.Feed(stream.data() + cut, stream.size() - cut, take), etcd::MessageSplitter::Result::kMore);
    ASSERT_EQ(got, messages) << "cut at " << cut;
  }
  etcd::MessageSplitter s(1 << 20);
  int seen = 0;
  EXPECT_EQ(s.Feed(stream.data(), stream.size(), [&](const std::string&) { return ++seen < 2; }),
            etcd::MessageSplitter::Result::kStopped);
  EXPECT_EQ(seen, 2);
  etcd::MessageSplitter bad(1 << 20);
  EXPECT_EQ(bad.Feed("{}}", 3, [](const std::string&) { return true; }), etcd::MessageSplitter::Result::kMalformed);
  etcd::MessageSplitter small(8);
  EXPECT_EQ(small.Feed("{\"abcdefgh\"}", 12, [](const std::string&) { return true; }),
            etcd::MessageSplitter::Result::kTooLong);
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
      {"etcd://user@127.0.0.1:2379/app", "does not go before the host"},
      {"etcd://127.0.0.1:2379,/app", "no HOST:PORT"},
      {"etcd://127.0.0.1:2379/app@0", "bad revision"},
      {"etcd://127.0.0.1:2379/app?ca_file=ca.pem", "needs an etcds:// name"},
      {"etcds://127.0.0.1:2379/app?cert_file=c.pem", "go together"},
      {"etcd://127.0.0.1:2379/app?password_env=PW", "without user=NAME"},
      {"etcd://127.0.0.1:2379/app?user=a&password_env=PW&password_file=f", "twice"},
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
