// hostkit's etcd client: one key of an etcd cluster holding a registry
// image, reached through etcd's v3 JSON gateway (POST /v3/kv/range,
// /v3/kv/txn, /v3/watch and /v3/auth/authenticate; keys and values travel
// base64-encoded). The store objects of hostkit use it for store names of
// the form
//
//   etcd://HOST:PORT[,HOST:PORT...]/KEY[@REV][?OPTION=VALUE&...][@REV]
//   etcds://...   the same over https (TLS)
//
// with the options (values percent-decoded)
//
//   max_request_bytes=N   the server's request limit (default 1572864, the
//                         etcd default; a server raises it with
//                         --max-request-bytes)
//   connect_timeout_ms=N  time to reach one member (default 2000)
//   timeout_ms=N          time for one whole request to one member (default
//                         10000)
//   ca_file=PATH          etcds: the CA certificates that sign the servers'
//                         certificates (default: the system's)
//   cert_file=PATH, key_file=PATH
//                         etcds: the client certificate and its key, for a
//                         server started with --client-cert-auth
//   user=NAME             authenticate as this etcd user; the password is
//                         read from the environment variable named by
//   password_env=VAR      (default VELREG_ETCD_PASSWORD) or from the first
//   password_file=PATH    line of a file. A password is never part of the
//                         name, and no message ever holds it or the token.
//
// KEY is the rest of the path, percent-escapes (%2F, %3F, %40, ...)
// decoded; it must not be empty. A trailing @REV (digits, after the key or
// at the very end of the name) names the image as it was at that etcd
// revision: such an Address reads only, and writing through it fails.
//
// Several endpoints name members of one cluster: a request that cannot
// reach one member, or that one member cannot serve (no leader, timed out),
// goes to the next; the member that answered last is asked first next time.
// A request is sent to at most every member once per round and to no more
// than three rounds, each member bounded by the timeouts, so a call returns
// within (members x timeout_ms x 3) at worst and usually within one
// timeout. Certificates are always verified (peer and host name); a TLS
// failure never falls back to plain http. Proxies from the environment are
// not used, so a name always reaches the hosts it names.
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
// written and the status is kHostErrStoreConflict. A transaction resent to
// another member after the first one went away lands once: if the first
// attempt committed, the key holds exactly these bytes and that counts as
// written.
//
// Failures are named (hostkit.h): kHostErrStoreIo (no member reachable, no
// answer within the timeout, an answer that is not etcd's),
// kHostErrStoreLimit (a request above the server's limit, refused before it
// is sent), kHostErrStoreConflict, kHostErrStoreTls (a certificate not
// trusted or not for the host, a TLS handshake or certificate file that
// failed), kHostErrStorePermission (wrong user or password, a user whose
// roles do not allow the read or write, a write through an @REV name) and
// kHostErrStoreCompacted (an @REV the server no longer keeps, or one not
// reached yet); Status::message says what happened in words. No call waits
// longer than its timeouts, except Watch, which runs until its stop test
// says so.
//
// In a build without libcurl (VELREG_ETCD_STORE off) the names still parse
// and every call fails with kHostErrStoreIo, saying so. Threads: calls are
// independent; libcurl's global setup runs once, guarded, and the cache of
// auth tokens and preferred members is guarded.
#ifndef VELREG_HOSTKIT_ETCD_H
#define VELREG_HOSTKIT_ETCD_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace hostkit::etcd {

inline constexpr char kNamePrefix[] = "etcd://";
inline constexpr char kTlsNamePrefix[] = "etcds://";
// Where the password of user=NAME comes from when the name does not say.
inline constexpr char kDefaultPasswordEnv[] = "VELREG_ETCD_PASSWORD";
// Members named in one store name, at most.
inline constexpr size_t kMaxEndpoints = 16;

// etcd's own default for --max-request-bytes (1.5 MiB).
inline constexpr uint64_t kDefaultMaxRequestBytes = 1572864;
inline constexpr uint32_t kDefaultConnectTimeoutMs = 2000;
inline constexpr uint32_t kDefaultRequestTimeoutMs = 10000;

// Bytes a put transaction adds beyond its value and twice its key (the
// compare and the put each carry the key): request framing and numbers,
// rounded up generously so a refused-before-sending check never passes an
// image the server would refuse.
inline constexpr uint64_t kTxnOverheadBytes = 512;

struct HostPort {
  std::string host;  // as written in the name (name or IPv4 address)
  uint16_t port = 0;
};

struct Address {
  std::vector<HostPort> endpoints;  // one or more members, in the name's order
  bool tls = false;                 // etcds://
  std::string key;                  // decoded
  int64_t revision = 0;             // > 0: the image as it was then (read-only)
  uint64_t max_request_bytes = kDefaultMaxRequestBytes;
  uint32_t connect_timeout_ms = kDefaultConnectTimeoutMs;
  uint32_t request_timeout_ms = kDefaultRequestTimeoutMs;
  std::string ca_file, cert_file, key_file;
  std::string user;                  // empty: no authentication
  std::string password_env = kDefaultPasswordEnv;
  std::string password_file;         // set: read from here instead

  // "HOST:PORT" or "HOST:PORT,HOST:PORT,...": the members, for messages.
  std::string Endpoint() const;
};

// True when `name` begins with "etcd://" or "etcds://".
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
  int64_t create_revision = 0;
  int64_t revision = 0;      // the cluster's revision when it was read
  std::vector<uint8_t> value;
};

// Reads the key. A missing key is not a failure: *out says exists = false.
Status Get(const Address& a, Version* out);

// Writes `value` (refused for an Address with a revision) if the key's modification revision is still `expected`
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

// The versions of the key still kept, newest first: the version at the
// Address's revision (or the current one), then each earlier one back to
// the key's creation or to the oldest revision the server kept (*truncated
// is then set), at most `limit` of them. A key that does not exist gives an
// empty list.
Status History(const Address& a, size_t limit, std::vector<Version>* out, bool* truncated);

// Splits etcd's watch stream (a sequence of JSON objects, cut anywhere by
// the transport) into whole messages, each handed to `on_message`, which
// returns false to end the stream. Braces are counted outside strings.
class MessageSplitter {
 public:
  explicit MessageSplitter(size_t max_message_bytes) : max_(max_message_bytes) {}
  enum class Result { kMore, kStopped, kMalformed, kTooLong };
  Result Feed(const char* data, size_t n, const std::function<bool(const std::string&)>& on_message);

 private:
  size_t max_;
  std::string pending_;
  size_t scanned_ = 0;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false;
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
