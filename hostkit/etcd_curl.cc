// hostkit's etcd client over libcurl: one POST per call to the v3 JSON
// gateway, bodies made and read with nlohmann-json.
#include <curl/curl.h>

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "hostkit/etcd.h"
#include "hostkit/hostkit.h"

namespace hostkit::etcd {

namespace {

using nlohmann::json;

// A gateway answer larger than this is not etcd's answer to our requests
// (the value itself is bounded by the server's request limit).
constexpr size_t kMaxResponseBytes = size_t{1} << 30;
// Rounds over the members while some member answers that it cannot serve
// the request just now (an election under way), and the pause between them.
constexpr int kMaxRounds = 3;
constexpr int kRoundPauseMs = 200;
// A password file is read up to this many bytes.
constexpr size_t kMaxPasswordBytes = 4096;

// libcurl's global setup is not guaranteed to be thread-safe, so call_once runs it a single time
// and makes a second thread that arrives meanwhile wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns what one request needs. libcurl keeps bare pointers to the header list and the error
// buffer, so the object must stay in place until curl_easy_perform has returned, and a copy would
// free the handle and the list twice.
struct Easy {
  CURL* c = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    GlobalInit();
    // May yield null; the constructor reports nothing, and Prepare turns it into a failure.
    c = curl_easy_init();
  }
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (c) curl_easy_cleanup(c);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

Status Fail(uint32_t code, std::string message) { return Status{code, std::move(message)}; }

std::string Member(const Address& a, size_t i) {
  return a.endpoints[i].host + ":" + std::to_string(a.endpoints[i].port);
}

// What a process remembers per cluster (its members, scheme and user): the
// member that answered last, and the auth token.
struct ClusterMemo {
  size_t preferred = 0;
  std::string token;
};

std::mutex& MemoMutex() {
  static std::mutex m;
  return m;
}

ClusterMemo& Memo(const Address& a) {
  static std::map<std::string, ClusterMemo>* memos = new std::map<std::string, ClusterMemo>();
  return (*memos)[std::string(a.tls ? "s|" : "p|") + a.Endpoint() + "|" + a.user];
}

size_t Preferred(const Address& a) {
  std::lock_guard<std::mutex> g(MemoMutex());
  return Memo(a).preferred % a.endpoints.size();
}

void Prefer(const Address& a, size_t i) {
  std::lock_guard<std::mutex> g(MemoMutex());
  Memo(a).preferred = i;
}

std::string CachedToken(const Address& a) {
  std::lock_guard<std::mutex> g(MemoMutex());
  return Memo(a).token;
}

void CacheToken(const Address& a, const std::string& token) {
  std::lock_guard<std::mutex> g(MemoMutex());
  Memo(a).token = token;
}

// Sets up a POST of `body` to `path` on member `member`; `timeout_ms` 0
// means no overall limit (the watch stream). `token` goes in the
// Authorization header when not empty.
bool Prepare(Easy& e, const Address& a, size_t member, const char* path, const std::string& body,
             uint32_t timeout_ms, const std::string& token) {
  if (!e.c) return false;
  const std::string url = (a.tls ? "https://" : "http://") + Member(a, member) + path;
  e.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (e.headers && !token.empty()) {
    curl_slist* more = curl_slist_append(e.headers, ("Authorization: " + token).c_str());
    if (!more) return false;
    e.headers = more;
  }
  bool ok = e.headers != nullptr;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  // The scheme is fixed by the name: an etcds:// name never talks plain
  // http, not even after a redirect (which is not followed anyway).
  ok = ok && curl_easy_setopt(e.c, CURLOPT_PROTOCOLS_STR, a.tls ? "https" : "http") == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_PROXY, "") == CURLE_OK;  // never the environment's proxy
  ok = ok && curl_easy_setopt(e.c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_HTTPHEADER, e.headers) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(a.connect_timeout_ms)) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_ERRORBUFFER, e.error) == CURLE_OK;
  if (a.tls) {
    ok = ok && curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e.c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!a.ca_file.empty()) ok = ok && curl_easy_setopt(e.c, CURLOPT_CAINFO, a.ca_file.c_str()) == CURLE_OK;
    if (!a.cert_file.empty()) {
      ok = ok && curl_easy_setopt(e.c, CURLOPT_SSLCERT, a.cert_file.c_str()) == CURLE_OK;
      ok = ok && curl_easy_setopt(e.c, CURLOPT_SSLKEY, a.key_file.c_str()) == CURLE_OK;
    }
  }
  return ok;
}

// How one attempt at one member ended.
enum class Outcome {
  kDone,        // an answer to act on (success or a refusal that every member would give)
  kNextMember,  // this member could not be reached or cannot serve now: ask the next
  kRetryLater,  // this member answered that the cluster cannot serve now (no leader)
};

Status TransferFailure(const Easy& e, CURLcode rc, const Address& a, size_t member, Outcome* outcome) {
  const std::string detail = e.error[0] ? e.error : curl_easy_strerror(rc);
  const std::string at = "etcd at " + Member(a, member);
  *outcome = Outcome::kNextMember;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Fail(kHostErrStoreIo, "cannot reach " + at + ": " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      return Fail(kHostErrStoreIo, at + " did not answer in time (connect " + std::to_string(a.connect_timeout_ms) +
                                       " ms, request " + std::to_string(a.request_timeout_ms) + " ms): " + detail);
    // TLS failures are never passed over: a certificate that does not
    // verify is a finding, not a member to skip.
    case CURLE_PEER_FAILED_VERIFICATION:
      *outcome = Outcome::kDone;
      return Fail(kHostErrStoreTls, "TLS: the certificate of " + at + " was not accepted (" + detail +
                                        "); check ca_file and that the certificate names the host");
    case CURLE_SSL_CACERT_BADFILE:
      *outcome = Outcome::kDone;
      return Fail(kHostErrStoreTls, "TLS: cannot use ca_file '" + a.ca_file + "': " + detail);
    case CURLE_SSL_CERTPROBLEM:
      *outcome = Outcome::kDone;
      return Fail(kHostErrStoreTls, "TLS: cannot use the client certificate '" + a.cert_file + "' and key '" +
                                        a.key_file + "': " + detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CIPHER:
      *outcome = Outcome::kDone;
      return Fail(kHostErrStoreTls, "TLS handshake with " + at + " failed (" + detail +
                                        "; a server that asks for a client certificate needs cert_file and "
                                        "key_file, and an etcds:// name needs a server that speaks TLS)");
    case CURLE_UNSUPPORTED_PROTOCOL:
      *outcome = Outcome::kDone;
      return Fail(kHostErrStoreIo, "request to " + at + " failed: " + detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      // Under TLS 1.3 a server that wants a client certificate takes the
      // handshake and then drops the connection, which looks like this.
      if (a.tls && a.cert_file.empty())
        return Fail(kHostErrStoreIo, "request to " + at + " failed: " + detail +
                                         " (a server started with --client-cert-auth drops connections without a "
                                         "client certificate: name cert_file and key_file)");
      return Fail(kHostErrStoreIo, "request to " + at + " failed: " + detail);
    default:
      return Fail(kHostErrStoreIo, "request to " + at + " failed: " + detail);
  }
}

// Write callback for Call: gathers the body piece by piece. A return other than n makes
// curl_easy_perform fail, which Call reports through TransferFailure.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (out->size() + n > kMaxResponseBytes) return 0;  // ends the transfer with a write error
  out->append(data, n);
  return n;
}

// Text of an error answer: the gateway sends {"error": ..., "message": ...,
// "code": N} (etcd 3.4 "error", later versions "message").
std::string ErrorText(const json& j) {
  // When both fields are strings, "message" wins. find gives end() on a value that is not an
  // object, so such an answer falls through to its plain JSON text.
  for (const char* field : {"message", "error"}) {
    auto it = j.find(field);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return j.dump();
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// An answer saying the token is missing, unknown or expired.
bool TokenRefused(const std::string& text) {
  return Contains(text, "invalid auth token") || Contains(text, "user name is empty") ||
         Contains(text, "auth token is expired") || Contains(text, "token is expired");
}

// One POST to one member; *answer is the JSON object of a 200 answer, and
// *text the server's error message otherwise.
Status Post(const Address& a, size_t member, const char* path, const std::string& body, const std::string& token,
            json* answer, long* http, std::string* text, Outcome* outcome) {
  Easy e;
  std::string response;
  *outcome = Outcome::kDone;
  if (!Prepare(e, a, member, path, body, a.request_timeout_ms, token) ||
      curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, &Collect) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &response) != CURLE_OK)
    return Fail(kHostErrStoreIo, "cannot set up a request to etcd at " + Member(a, member));
  const CURLcode rc = curl_easy_perform(e.c);
  if (rc != CURLE_OK) return TransferFailure(e, rc, a, member, outcome);
  *http = 0;
  curl_easy_getinfo(e.c, CURLINFO_RESPONSE_CODE, http);
  json j = json::parse(response, nullptr, /*allow_exceptions=*/false);
  if (*http != 200) {
    *text = j.is_discarded() ? response.substr(0, 200) : ErrorText(j);
    return Fail(kHostErrStoreIo, "etcd at " + Member(a, member) + " answered HTTP " + std::to_string(*http) + ": " + *text);
  }
  if (j.is_discarded() || !j.is_object()) {
    *outcome = Outcome::kNextMember;
    return Fail(kHostErrStoreIo, "etcd at " + Member(a, member) + " sent an answer that is not JSON");
  }
  *answer = std::move(j);
  return {};
}

// The password of the name's user, from its variable or file. Messages
// name where it was looked for, never what was found.
Status Password(const Address& a, std::string* out) {
  if (!a.password_file.empty()) {
    std::FILE* f = std::fopen(a.password_file.c_str(), "rb");
    if (!f)
      return Fail(kHostErrStorePermission, "etcd user '" + a.user + "': cannot read the password file '" +
                                               a.password_file + "': " + std::strerror(errno));
    char buf[kMaxPasswordBytes];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::string text(buf, n);
    std::memset(buf, 0, sizeof buf);
    text = text.substr(0, text.find_first_of("\r\n"));
    *out = std::move(text);
  } else {
    const char* v = std::getenv(a.password_env.c_str());
    if (!v)
      return Fail(kHostErrStorePermission,
                  "etcd user '" + a.user + "': the password variable " + a.password_env + " is not set");
    *out = v;
  }
  return {};
}

// etcd's JSON gateway refuses every request that comes with a client
// certificate once authentication is on: the two do not combine there.
constexpr char kGatewayCommonName[] = "CommonName of client sending a request against gateway";

Status GatewayCertificateRefusal(const Address& a, size_t member) {
  return Fail(kHostErrStorePermission,
              "etcd at " + Member(a, member) +
                  " has authentication on and refuses requests that carry a client certificate through its JSON "
                  "gateway; drop cert_file and key_file (and --client-cert-auth) and authenticate with user=NAME");
}

// Asks member `member` for a token for the name's user.
Status Authenticate(const Address& a, size_t member, std::string* token, Outcome* outcome) {
  *outcome = Outcome::kDone;
  std::string password;
  Status st = Password(a, &password);
  if (!st.ok()) return st;
  json answer;
  long http = 0;
  std::string text;
  st = Post(a, member, "/v3/auth/authenticate", json{{"name", a.user}, {"password", password}}.dump(), "", &answer,
            &http, &text, outcome);
  // The answer is quoted in messages: one that echoes the request (a server
  // that is not etcd, or a proxy before it) must not carry the password.
  if (!password.empty()) {
    const std::string escaped = json(password).dump();
    for (const std::string& secret : {password, escaped.substr(1, escaped.size() - 2)})
      for (std::string* s : {&text, &st.message})
        for (size_t at; (at = s->find(secret)) != std::string::npos;) s->replace(at, secret.size(), "(password)");
  }
  password.assign(password.size(), '\0');
  if (!st.ok()) {
    if (http == 0 || http >= 500) {
      if (http >= 500) *outcome = Outcome::kRetryLater;
      return st;
    }
    if (Contains(text, kGatewayCommonName)) return GatewayCertificateRefusal(a, member);
    if (Contains(text, "authentication is not enabled"))
      return Fail(kHostErrStorePermission, "etcd at " + Member(a, member) + " has authentication turned off, but the "
                                               "store name names user '" + a.user + "'");
    return Fail(kHostErrStorePermission,
                "etcd at " + Member(a, member) + " refused user '" + a.user + "' (" + text + ")");
  }
  auto it = answer.find("token");
  if (it == answer.end() || !it->is_string() || it->get<std::string>().empty())
    return Fail(kHostErrStoreIo, "etcd at " + Member(a, member) + " sent no token for user '" + a.user + "'");
  *token = it->get<std::string>();
  return {};
}

// A refusal every member would give, in the words the caller needs.
Status Refusal(const Address& a, size_t member, long http, const std::string& text, const Status& raw) {
  if (Contains(text, "too large"))
    return Fail(kHostErrStoreLimit, "etcd at " + Member(a, member) + " refused the request as too large (" + text +
                                        "); the server's --max-request-bytes is below the store name's "
                                        "max_request_bytes=" + std::to_string(a.max_request_bytes));
  if (Contains(text, kGatewayCommonName)) return GatewayCertificateRefusal(a, member);
  if (Contains(text, "permission denied"))
    return Fail(kHostErrStorePermission,
                "etcd at " + Member(a, member) + ": permission denied: " +
                    (a.user.empty() ? std::string("authentication is on and the store name names no user")
                                    : "the roles of user '" + a.user + "' do not allow this on key '" + a.key + "'"));
  if (TokenRefused(text))
    return Fail(kHostErrStorePermission,
                "etcd at " + Member(a, member) + " asks for authentication (" + text + "); " +
                    (a.user.empty() ? std::string("name the user with ?user=NAME")
                                    : "it refused the token of user '" + a.user + "' even after renewing it"));
  if (Contains(text, "required revision has been compacted"))
    return Fail(kHostErrStoreCompacted, "revision " + std::to_string(a.revision) + " of etcd key '" + a.key +
                                            "' was compacted away: the server no longer keeps it");
  if (Contains(text, "required revision is a future revision"))
    return Fail(kHostErrStoreCompacted,
                "revision " + std::to_string(a.revision) + " of etcd key '" + a.key + "' is not reached yet");
  (void)http;
  return raw;
}

// One request with a JSON answer, to the members in turn: the one that
// answered last first, then the others, for up to kMaxRounds rounds while
// some member says the cluster cannot serve just now.
Status Call(const Address& a, const char* path, const json& request, json* answer) {
  if (!Available()) return Fail(kHostErrStoreIo, "this build has no etcd store (built without libcurl)");
  if (a.endpoints.empty()) return Fail(kHostErrStoreIo, "etcd store name without a member");
  const std::string body = request.dump();
  const size_t n = a.endpoints.size();
  const size_t first = Preferred(a);
  std::vector<std::string> failures(n);
  bool authenticated_again = false;
  for (int round = 0; round < kMaxRounds; ++round) {
    bool later = false;
    for (size_t step = 0; step < n; ++step) {
      const size_t m = (first + step) % n;
      Outcome outcome = Outcome::kDone;
      std::string token;
      if (!a.user.empty()) {
        token = CachedToken(a);
        if (token.empty()) {
          Status st = Authenticate(a, m, &token, &outcome);
          if (!st.ok()) {
            if (outcome == Outcome::kDone) return st;
            later |= outcome == Outcome::kRetryLater;
            failures[m] = st.message;
            continue;
          }
          CacheToken(a, token);
        }
      }
      long http = 0;
      std::string text;
      Status st = Post(a, m, path, body, token, answer, &http, &text, &outcome);
      if (st.ok()) {
        Prefer(a, m);
        return st;
      }
      if (http != 0 && !a.user.empty() && TokenRefused(text) && !authenticated_again) {
        // The token expired (or the member restarted and forgot it): once
        // per call, ask for a new one and send again.
        authenticated_again = true;
        CacheToken(a, "");
        --step;
        continue;
      }
      if (http >= 500 || outcome != Outcome::kDone) {
        later |= http >= 500;
        failures[m] = st.message;
        continue;
      }
      return Refusal(a, m, http, text, st);
    }
    if (!later) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRoundPauseMs));
  }
  if (n == 1) return Fail(kHostErrStoreIo, failures[0]);
  std::string all;
  for (size_t m = 0; m < n; ++m) all += (m ? "; " : "") + failures[m];
  return Fail(kHostErrStoreIo, "no member of the etcd cluster " + a.Endpoint() +
                                   " served the request (a cluster needs most of its members up): " + all);
}

// The gateway writes 64-bit numbers as strings; absent means 0.
bool Int(const json& j, const char* field, int64_t* out) {
  *out = 0;
  auto it = j.find(field);
  if (it == j.end()) return true;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (!it->is_string()) return false;
  // stoll stops at the first character it cannot use. For "12x" it takes 2 of 3 characters, so the
  // result is false although *out already holds 12; callers must go by the return value. Text
  // without digits or beyond 64 bits throws and also gives false.
  const std::string s = it->get<std::string>();
  try {
    size_t used = 0;
    *out = std::stoll(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// An absent field reads as an empty value and not as an error, since the gateway leaves empty
// fields out; a delete event has no value either. A field that is present must be a base64 string.
bool Bytes(const json& j, const char* field, std::vector<uint8_t>* out) {
  out->clear();
  auto it = j.find(field);
  if (it == j.end()) return true;
  return it->is_string() && Base64Decode(it->get<std::string>(), out);
}

// The key in the form the gateway expects: "app" becomes "YXBw".
std::string Key64(const Address& a) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(a.key.data()), a.key.size());
}

Status BadAnswer(const Address& a, const char* what) {
  return Fail(kHostErrStoreIo, "etcd at " + a.Endpoint() + " sent a malformed " + what);
}

}  // namespace

bool Available() { return true; }

namespace {

// The key as it was at `revision` (0: now).
Status GetAt(const Address& a, int64_t revision, Version* out) {
  *out = Version{};
  json request = {{"key", Key64(a)}};
  if (revision > 0) request["revision"] = std::to_string(revision);
  json answer;
  Status st = Call(a, "/v3/kv/range", request, &answer);
  if (!st.ok()) {
    if (st.code == kHostErrStoreCompacted && revision != a.revision)
      st.message = "revision " + std::to_string(revision) + " of etcd key '" + a.key + "' was compacted away";
    return st;
  }
  if (answer.contains("header") && !Int(answer["header"], "revision", &out->revision))
    return BadAnswer(a, "range answer");
  auto kvs = answer.find("kvs");
  if (kvs == answer.end()) return {};
  if (!kvs->is_array() || kvs->size() != 1 || !(*kvs)[0].is_object()) return BadAnswer(a, "range answer");
  const json& kv = (*kvs)[0];
  if (!Int(kv, "mod_revision", &out->mod_revision) || out->mod_revision <= 0 ||
      !Int(kv, "create_revision", &out->create_revision) || !Bytes(kv, "value", &out->value))
    return BadAnswer(a, "range answer");
  out->exists = true;
  return {};
}

}  // namespace

Status Get(const Address& a, Version* out) { return GetAt(a, a.revision, out); }

Status History(const Address& a, size_t limit, std::vector<Version>* out, bool* truncated) {
  out->clear();
  *truncated = false;
  Version v;
  Status st = GetAt(a, a.revision, &v);
  if (!st.ok() || !v.exists) return st;
  // Each version's predecessor is the key as it was just before the
  // version's own revision; revisions only go down, so this ends.
  while (out->size() < limit) {
    const int64_t created = v.create_revision, modified = v.mod_revision;
    out->push_back(std::move(v));
    if (modified <= created || modified <= 1) return {};
    st = GetAt(a, modified - 1, &v);
    if (st.code == kHostErrStoreCompacted) {
      *truncated = true;
      return {};
    }
    if (!st.ok()) return st;
    if (!v.exists) return {};
  }
  *truncated = true;
  return {};
}

Status PutIfUnchanged(const Address& a, const std::vector<uint8_t>& value, int64_t expected,
                      int64_t* new_revision) {
  if (a.revision > 0)
    return Fail(kHostErrStorePermission, "etcd key '" + a.key + "' at revision " + std::to_string(a.revision) +
                                             " is a past version: it is read-only (a name without @REV writes)");
  const uint64_t request_bytes = value.size() + 2 * uint64_t{a.key.size()} + kTxnOverheadBytes;
  if (request_bytes > a.max_request_bytes)
    return Fail(kHostErrStoreLimit,
                "image of " + std::to_string(value.size()) + " bytes is too large for one etcd request: the limit is " +
                    std::to_string(a.max_request_bytes) + " bytes (" + std::to_string(request_bytes) +
                    " needed); start etcd with a larger --max-request-bytes and name it in the store name "
                    "as ?max_request_bytes=N");
  const std::string key = Key64(a);
  json compare = expected == 0
                     ? json{{"key", key}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}}
                     : json{{"key", key}, {"target", "MOD"}, {"result", "EQUAL"},
                            {"mod_revision", std::to_string(expected)}};
  json request = {
      {"compare", json::array({compare})},
      {"success", json::array({json{{"request_put", {{"key", key}, {"value", Base64Encode(value.data(), value.size())}}}}})},
      {"failure", json::array({json{{"request_range", {{"key", key}}}}})},
  };
  json answer;
  Status st = Call(a, "/v3/kv/txn", request, &answer);
  if (!st.ok()) return st;
  int64_t revision = 0;
  if (!answer.contains("header") || !Int(answer["header"], "revision", &revision)) return BadAnswer(a, "txn answer");
  if (answer.value("succeeded", false)) {
    if (new_revision) *new_revision = revision;
    return {};
  }
  // The failure branch read the key as it is now, to say what happened.
  int64_t now = 0;
  std::vector<uint8_t> held;
  const json* kvs = nullptr;
  if (auto r = answer.find("responses"); r != answer.end() && r->is_array() && !r->empty() && (*r)[0].is_object()) {
    const json& rr = (*r)[0];
    if (auto it = rr.find("response_range"); it != rr.end() && it->is_object() && it->contains("kvs"))
      kvs = &(*it)["kvs"];
  }
  if (kvs && kvs->is_array() && !kvs->empty() && (*kvs)[0].is_object()) {
    if (!Int((*kvs)[0], "mod_revision", &now) || !Bytes((*kvs)[0], "value", &held)) now = 0;
  }
  // The key already holds exactly these bytes: an earlier attempt whose
  // answer was lost (a timeout, a server that died after committing) or an
  // identical change by another writer. Nothing would be lost by it, so it
  // counts as written.
  if (now > 0 && held == value) {
    if (new_revision) *new_revision = now;
    return {};
  }
  std::string what = expected == 0 ? "the key was created by another writer"
                                   : now == 0 ? "the key was deleted by another writer"
                                              : "another writer changed it";
  return Fail(kHostErrStoreConflict,
              "the image at etcd key '" + a.key + "' changed since it was loaded: " + what + " (loaded revision " +
                  std::to_string(expected) + ", now " + std::to_string(now) +
                  "); nothing was written; load it again and repeat the change");
}

Status Delete(const Address& a) {
  if (a.revision > 0) return Fail(kHostErrStorePermission, "a past version of etcd key '" + a.key + "' is read-only");
  json answer;
  return Call(a, "/v3/kv/deleterange", json{{"key", Key64(a)}}, &answer);
}

namespace {

// The watch stream's messages ({"result": ...} or {"error": ...}), each
// turned into events.
struct WatchState {
  const Address* a = nullptr;
  size_t member = 0;
  const std::function<void(const WatchEvent&)>* on_event = nullptr;
  const std::function<bool()>* stop = nullptr;
  MessageSplitter splitter{kMaxResponseBytes};
  Status failure;
  bool compacted = false;
  bool stopped = false;
  bool created = false;  // the server accepted the watch

  // Handles one complete message; false ends the stream.
  bool Message(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      failure = BadAnswer(*a, "watch message");
      return false;
    }
    if (j.contains("error")) {
      const std::string why = ErrorText(j["error"]);
      failure = Contains(why, "permission denied") || TokenRefused(why)
                    ? Fail(kHostErrStorePermission, "etcd at " + Member(*a, member) + " refused the watch: " + why)
                    : Fail(kHostErrStoreIo, "etcd at " + Member(*a, member) + " ended the watch: " + why);
      return false;
    }
    const json& r = j.contains("result") ? j["result"] : j;
    int64_t compact = 0;
    Int(r, "compact_revision", &compact);
    if (r.value("canceled", false)) {
      compacted = compact > 0;
      const std::string reason = r.value("cancel_reason", std::string());
      failure = compacted ? Fail(kHostErrStoreCompacted, "etcd compacted the revisions the watch asked for (now from " +
                                                             std::to_string(compact) + ")")
                : Contains(reason, "permission denied")
                    ? Fail(kHostErrStorePermission, "etcd cancelled the watch: " + reason)
                    : Fail(kHostErrStoreIo, "etcd cancelled the watch: " + reason);
      return false;
    }
    created = true;
    auto events = r.find("events");
    if (events == r.end()) return true;
    if (!events->is_array()) {
      failure = BadAnswer(*a, "watch event list");
      return false;
    }
    for (const json& ev : *events) {
      WatchEvent out;
      if (!ev.is_object() || !ev.contains("kv") || !ev["kv"].is_object()) {
        failure = BadAnswer(*a, "watch event");
        return false;
      }
      out.deleted = ev.value("type", std::string()) == "DELETE";
      if (!Int(ev["kv"], "mod_revision", &out.mod_revision) || !Bytes(ev["kv"], "value", &out.value)) {
        failure = BadAnswer(*a, "watch event");
        return false;
      }
      (*on_event)(out);
    }
    return true;
  }

  bool Feed(const char* data, size_t n) {
    switch (splitter.Feed(data, n, [this](const std::string& m) { return Message(m); })) {
      case MessageSplitter::Result::kMore: return true;
      case MessageSplitter::Result::kStopped: return false;
      case MessageSplitter::Result::kMalformed: failure = BadAnswer(*a, "watch stream"); return false;
      case MessageSplitter::Result::kTooLong: failure = BadAnswer(*a, "watch stream (message too long)"); return false;
    }
    return false;
  }
};

size_t WatchWrite(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<WatchState*>(user);
  const size_t n = size * count;
  // An exception must not unwind through libcurl's C code, so it becomes a failure and a short
  // count, which ends the transfer.
  try {
    return w->Feed(data, n) ? n : 0;
  } catch (...) {
    w->failure = Fail(kHostErrStoreIo, "out of memory reading the watch stream");
    return 0;
  }
}

// libcurl calls this during the transfer, about once a second when idle. A nonzero return aborts
// it with an error code, and `stopped` lets Watch tell that from a real failure.
int WatchProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<WatchState*>(user);
  if ((*w->stop)()) {
    w->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

namespace {

// One watch on one member; *reached says the member answered at all.
Status WatchMember(const Address& a, size_t member, int64_t start_revision,
                   const std::function<void(const WatchEvent&)>& on_event, const std::function<bool()>& stop,
                   bool* compacted, Outcome* outcome) {
  *outcome = Outcome::kDone;
  std::string token;
  if (!a.user.empty()) {
    token = CachedToken(a);
    if (token.empty()) {
      Status st = Authenticate(a, member, &token, outcome);
      if (!st.ok()) return st;
      CacheToken(a, token);
    }
  }
  Easy e;
  WatchState w;
  w.a = &a;
  w.member = member;
  w.on_event = &on_event;
  w.stop = &stop;
  json request = {{"create_request", {{"key", Key64(a)}, {"start_revision", std::to_string(start_revision)}}}};
  const std::string body = request.dump();
  if (!Prepare(e, a, member, "/v3/watch", body, 0, token) ||
      curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, &WatchWrite) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &w) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_XFERINFOFUNCTION, &WatchProgress) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_XFERINFODATA, &w) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_NOPROGRESS, 0L) != CURLE_OK)
    return Fail(kHostErrStoreIo, "cannot set up a watch on etcd at " + Member(a, member));
  const CURLcode rc = curl_easy_perform(e.c);
  if (w.stopped) return {};
  if (compacted) *compacted = w.compacted;
  if (!w.failure.ok()) {
    if (TokenRefused(w.failure.message)) CacheToken(a, "");
    return w.failure;
  }
  if (rc != CURLE_OK) {
    Status st = TransferFailure(e, rc, a, member, outcome);
    // A stream that was running and broke is the caller's to start again;
    // only a member that never took the watch is passed over here.
    if (w.created) *outcome = Outcome::kDone;
    return st;
  }
  long status = 0;
  curl_easy_getinfo(e.c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    if (status >= 500) *outcome = Outcome::kNextMember;
    return Fail(kHostErrStoreIo, "etcd at " + Member(a, member) + " refused the watch: HTTP " + std::to_string(status));
  }
  return Fail(kHostErrStoreIo, "etcd at " + Member(a, member) + " closed the watch stream");
}

}  // namespace

Status Watch(const Address& a, int64_t start_revision, const std::function<void(const WatchEvent&)>& on_event,
             const std::function<bool()>& stop, bool* compacted) {
  if (compacted) *compacted = false;
  if (a.endpoints.empty()) return Fail(kHostErrStoreIo, "etcd store name without a member");
  const size_t n = a.endpoints.size(), first = Preferred(a);
  Status st;
  for (size_t step = 0; step < n; ++step) {
    const size_t m = (first + step) % n;
    Outcome outcome = Outcome::kDone;
    st = WatchMember(a, m, start_revision, on_event, stop, compacted, &outcome);
    if (outcome == Outcome::kDone) {
      if (st.ok() || st.code != kHostErrStoreIo) return st;
      // The stream ran on this member and then broke: the next attempt
      // starts with the next member, which is likely still up.
      Prefer(a, (m + 1) % n);
      return st;
    }
    if (stop()) return {};
  }
  return st;
}

}  // namespace hostkit::etcd
