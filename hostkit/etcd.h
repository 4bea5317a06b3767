// hostkit's etcd client: one key of an etcd cluster holding a registry
// image, reached through etcd's v3 JSON gateway (POST /v3/kv/range,
// /v3/kv/txn and /v3/watch; keys and values travel base64-encoded). The
// store objects of hostkit use it for store names of the form
//
//   etcd://HOST:PORT/KEY[?OPTION=VALUE&...]
//
// with the options
//
//   max_request_bytes=N   the server's request limit (default 1572864, the
//                         etcd default; a server raises it with
//                         --max-request-bytes)
//   connect_timeout_ms=N  time to reach the server (default 2000)
//   timeout_ms=N          time for one whole request (default 10000)
//
// KEY is the rest of the path, percent-escapes (%2F, %3F, ...) decoded; it
// must not be empty. Only plain http is spoken; proxies from the environment
// are not used, so a name always reaches the host it names.
//
//   hostkit::etcd::Address a;
//   std::string why;
//   if (!hostkit::etcd::ParseName("etcd://127.0.0.1:2379/app", &a, &why)) ...
//   hostkit::etcd::Version v;
//   hostkit::etcd::Status st = hostkit::etcd::Get(a, &v);
//   if (st.ok()) st = hostkit::etcd::PutIfUnchanged(a, bytes, v.mod_revision, &v.mod_revision);
//
// No lost update: PutIfUnchanged writes in one transaction that first
// compares the key's modification revision with the one the caller read (0:
// the key must not exist); when another writer got there first nothing is
// written and the status is kHostErrStoreConflict.
//
// Failures are named: kHostErrStoreIo (server unreachable, no answer within
// the timeout, an answer that is not etcd's), kHostErrStoreLimit (a request
// above the server's limit, refused before it is sent), and
// kHostErrStoreConflict; Status::message says what happened in words. No call
// waits longer than its timeouts, except Watch, which runs until its stop
// test says so.
//
// In a build without libcurl (VELREG_ETCD_STORE off) the names still parse
// and every call fails with kHostErrStoreIo, saying so. Threads: calls are
// independent; libcurl's global setup runs once, guarded.
#ifndef VELREG_HOSTKIT_ETCD_H
#define VELREG_HOSTKIT_ETCD_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace hostkit::etcd {

inline constexpr char kNamePrefix[] = "etcd://";

// etcd's own default for --max-request-bytes (1.5 MiB).
inline constexpr uint64_t kDefaultMaxRequestBytes = 1572864;
inline constexpr uint32_t kDefaultConnectTimeoutMs = 2000;
inline constexpr uint32_t kDefaultRequestTimeoutMs = 10000;

// Bytes a put transaction adds beyond its value and twice its key (the
// compare and the put each carry the key): request framing and numbers,
// rounded up generously so a refused-before-sending check never passes an
// image the server would refuse.
inline constexpr uint64_t kTxnOverheadBytes = 512;

struct Address {
  std::string host;  // as written in the name (name or IPv4 address)
  uint16_t port = 0;
  std::string key;   // decoded
  uint64_t max_request_bytes = kDefaultMaxRequestBytes;
  uint32_t connect_timeout_ms = kDefaultConnectTimeoutMs;
  uint32_t request_timeout_ms = kDefaultRequestTimeoutMs;

  std::string Endpoint() const;  // "HOST:PORT"
};

// True when `name` begins with "etcd://".
bool IsName(const std::string& name);

// Parses a store name; false with *error saying what is wrong (and *out
// unspecified) for a malformed one.
bool ParseName(const std::string& name, Address* out, std::string* error);

// True when this build can talk to etcd.
bool Available();

struct Status {
  uint32_t code = 0;  // 0, or one of kHostErrStore* (hostkit.h)
  std::string message;
  bool ok() const { return code == 0; }
};

struct Version {
  bool exists = false;
  int64_t mod_revision = 0;  // 0 when the key does not exist
  int64_t revision = 0;      // the cluster's revision when it was read
  std::vector<uint8_t> value;
};

// Reads the key. A missing key is not a failure: *out says exists = false.
Status Get(const Address& a, Version* out);

// Writes `value` if the key's modification revision is still `expected`
// (0: only if the key does not exist). On success *new_revision is the
// revision of the write; on failure nothing changed on the server. A key
// that already holds exactly `value` (an earlier attempt whose answer was
// lost, or the same change made by another writer) counts as written, with
// that version's revision.
Status PutIfUnchanged(const Address& a, const std::vector<uint8_t>& value, int64_t expected,
                      int64_t* new_revision);

// Deletes the key whatever its revision (tests and tools).
Status Delete(const Address& a);

struct WatchEvent {
  int64_t mod_revision = 0;  // revision of the change
  bool deleted = false;
  std::vector<uint8_t> value;  // the new value (empty for a delete)
};

// Streams every change of the key from `start_revision` on, calling
// `on_event` for each in order. `stop` is polled while waiting (at least
// once a second); Watch returns ok when it said true. It also returns, with
// a failure, when the connection breaks, when the server cancels the watch
// (for a start revision already compacted away the message says so and
// *compacted is set), or when it cannot connect. The caller may start again
// from the revision after the last event it saw.
Status Watch(const Address& a, int64_t start_revision,
             const std::function<void(const WatchEvent&)>& on_event,
             const std::function<bool()>& stop, bool* compacted = nullptr);

// Base64 of the gateway's JSON bodies (standard alphabet, padded). Decode
// is false for text that is not base64.
std::string Base64Encode(const uint8_t* data, size_t size);
bool Base64Decode(const std::string& text, std::vector<uint8_t>* out);

}  // namespace hostkit::etcd

#endif  // VELREG_HOSTKIT_ETCD_H
