// hostkit's etcd client over libcurl: one POST per call to the v3 JSON
// gateway, bodies made and read with nlohmann-json.
#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "hostkit/etcd.h"
#include "hostkit/hostkit.h"

namespace hostkit::etcd {

namespace {

using nlohmann::json;

// A gateway answer larger than this is not etcd's answer to our requests
// (the value itself is bounded by the server's request limit).
constexpr size_t kMaxResponseBytes = size_t{1} << 30;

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

// Sets up a POST of `body` to `path` on the server; `timeout_ms` 0 means no
// overall limit (the watch stream).
bool Prepare(Easy& e, const Address& a, const char* path, const std::string& body, uint32_t timeout_ms) {
  if (!e.c) return false;
  const std::string url = "http://" + a.Endpoint() + path;
  e.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // From here each step runs only while ok is still true: the first option libcurl refuses skips
  // the rest and makes the result false.
  bool ok = e.headers != nullptr;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_PROXY, "") == CURLE_OK;  // never the environment's proxy
  // Without this libcurl may time out name lookups with a signal, which does not work in a program
  // with several threads.
  ok = ok && curl_easy_setopt(e.c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_HTTPHEADER, e.headers) == CURLE_OK;
  // The size has to be set before the body, because COPYPOSTFIELDS copies as many bytes as this
  // option says and would otherwise stop at a NUL. The copy also means `body` need not outlive
  // this call.
  ok = ok && curl_easy_setopt(e.c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(a.connect_timeout_ms)) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK;
  // A watch can stay silent for long with no overall timeout; the probes let TCP notice a peer
  // that has vanished.
  ok = ok && curl_easy_setopt(e.c, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e.c, CURLOPT_ERRORBUFFER, e.error) == CURLE_OK;
  return ok;
}

Status TransferFailure(const Easy& e, CURLcode rc, const Address& a) {
  // The buffer starts zeroed, so an empty first byte means libcurl wrote no detail, and its
  // generic text for the code is used instead.
  const std::string detail = e.error[0] ? e.error : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Fail(kHostErrStoreIo, "cannot reach etcd at " + a.Endpoint() + ": " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl returns the same code for a slow connect and for a slow request, so the message
      // gives both limits.
      return Fail(kHostErrStoreIo, "etcd at " + a.Endpoint() + " did not answer in time (connect " +
                                       std::to_string(a.connect_timeout_ms) + " ms, request " +
                                       std::to_string(a.request_timeout_ms) + " ms): " + detail);
    default:
      return Fail(kHostErrStoreIo, "request to etcd at " + a.Endpoint() + " failed: " + detail);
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

// One request with a JSON answer. A non-200 answer is a failure naming the
// server's message; one that says the request is too large is a limit
// failure, since the server's limit is lower than the name says.
Status Call(const Address& a, const char* path, const json& request, json* answer) {
  if (!Available()) return Fail(kHostErrStoreIo, "this build has no etcd store (built without libcurl)");
  Easy e;
  std::string body = request.dump();
  std::string response;
  if (!Prepare(e, a, path, body, a.request_timeout_ms) ||
      curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, &Collect) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &response) != CURLE_OK)
    return Fail(kHostErrStoreIo, "cannot set up a request to etcd at " + a.Endpoint());
  const CURLcode rc = curl_easy_perform(e.c);
  // This covers transport alone: an HTTP error status still arrives as CURLE_OK and is judged by
  // `status` below.
  if (rc != CURLE_OK) return TransferFailure(e, rc, a);
  long status = 0;
  curl_easy_getinfo(e.c, CURLINFO_RESPONSE_CODE, &status);
  // With exceptions off, text that does not parse gives a discarded value, which both paths below
  // test. An error page that is not JSON is then quoted by its first 200 bytes.
  json j = json::parse(response, nullptr, /*allow_exceptions=*/false);
  if (status != 200) {
    const std::string text = j.is_discarded() ? response.substr(0, 200) : ErrorText(j);
    // The limit failure is recognised by the server's wording, so a refusal phrased differently
    // comes out as kHostErrStoreIo below.
    if (text.find("too large") != std::string::npos)
      return Fail(kHostErrStoreLimit, "etcd at " + a.Endpoint() + " refused the request as too large (" + text +
                                          "); the server's --max-request-bytes is below the store name's "
                                          "max_request_bytes=" + std::to_string(a.max_request_bytes));
    return Fail(kHostErrStoreIo, "etcd at " + a.Endpoint() + " answered HTTP " + std::to_string(status) + ": " + text);
  }
  if (j.is_discarded() || !j.is_object())
    return Fail(kHostErrStoreIo, "etcd at " + a.Endpoint() + " sent an answer that is not JSON");
  *answer = std::move(j);
  return {};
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

// *out is reset first and `exists` is set last, so a failure leaves `exists` false even when
// `revision` was already filled in.
Status Get(const Address& a, Version* out) {
  *out = Version{};
  json answer;
  // Without a range_end the request covers this one key, so an answer with several entries is
  // treated as malformed below.
  Status st = Call(a, "/v3/kv/range", json{{"key", Key64(a)}}, &answer);
  if (!st.ok()) return st;
  if (answer.contains("header") && !Int(answer["header"], "revision", &out->revision))
    return BadAnswer(a, "range answer");
  auto kvs = answer.find("kvs");
  // No "kvs" means no such key: success, with the cluster's revision filled in and mod_revision 0,
  // ready to be passed to PutIfUnchanged as "must not exist".
  if (kvs == answer.end()) return {};
  if (!kvs->is_array() || kvs->size() != 1 || !(*kvs)[0].is_object()) return BadAnswer(a, "range answer");
  const json& kv = (*kvs)[0];
  // Zero is refused too, because PutIfUnchanged would read it as "the key must not exist".
  if (!Int(kv, "mod_revision", &out->mod_revision) || out->mod_revision <= 0 || !Bytes(kv, "value", &out->value))
    return BadAnswer(a, "range answer");
  out->exists = true;
  return {};
}

Status PutIfUnchanged(const Address& a, const std::vector<uint8_t>& value, int64_t expected,
                      int64_t* new_revision) {
  // A value of 1,000,000 bytes under a 3-byte key counts as 1,000,000 + 6 + 512 = 1,000,518, below
  // the default limit of 1,572,864. The sizes are those before base64.
  const uint64_t request_bytes = value.size() + 2 * uint64_t{a.key.size()} + kTxnOverheadBytes;
  if (request_bytes > a.max_request_bytes)
    return Fail(kHostErrStoreLimit,
                "image of " + std::to_string(value.size()) + " bytes is too large for one etcd request: the limit is " +
                    std::to_string(a.max_request_bytes) + " bytes (" + std::to_string(request_bytes) +
                    " needed); start etcd with a larger --max-request-bytes and name it in the store name "
                    "as ?max_request_bytes=N");
  const std::string key = Key64(a);
  // etcd gives a key that does not exist a create revision of 0, so that comparison stands for
  // "must not exist". Otherwise the modification revision is compared, which changes with each
  // write to the key.
  json compare = expected == 0
                     ? json{{"key", key}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}}
                     : json{{"key", key}, {"target", "MOD"}, {"result", "EQUAL"},
                            {"mod_revision", std::to_string(expected)}};
  // The server runs one of the two branches atomically with the compare, so no writer can slip in
  // between. The read in "failure" therefore shows the key exactly as the failed compare saw it,
  // without a second request.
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
  // The gateway omits false booleans, so a missing "succeeded" means the compare failed. After a
  // success the header's revision is the one this put created, hence the key's new mod_revision.
  if (answer.value("succeeded", false)) {
    if (new_revision) *new_revision = revision;
    return {};
  }
  // The failure branch read the key as it is now, to say what happened.
  int64_t now = 0;
  std::vector<uint8_t> held;
  const json* kvs = nullptr;
  // The path looked for is responses[0].response_range.kvs[0]. For a key that is gone there is no
  // "kvs", so the pointer stays null and `now` stays 0.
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
  // With expected 7, a key now at revision 9 reads "another writer changed it", and one that is
  // gone reads "deleted".
  std::string what = expected == 0 ? "the key was created by another writer"
                                   : now == 0 ? "the key was deleted by another writer"
                                              : "another writer changed it";
  return Fail(kHostErrStoreConflict,
              "the image at etcd key '" + a.key + "' changed since it was loaded: " + what + " (loaded revision " +
                  std::to_string(expected) + ", now " + std::to_string(now) +
                  "); nothing was written; load it again and repeat the change");
}

// One key, as in Get. Deleting a key that does not exist succeeds as well, and the answer's
// content is not looked at.
Status Delete(const Address& a) {
  json answer;
  return Call(a, "/v3/kv/deleterange", json{{"key", Key64(a)}}, &answer);
}

namespace {

// The watch stream: a sequence of JSON objects ({"result": ...} or
// {"error": ...}). Bytes are gathered until an object is complete, found by
// counting braces outside strings.
struct WatchState {
  // These three point at Watch's own arguments, which stay valid because Watch blocks until the
  // transfer is over.
  const Address* a = nullptr;
  const std::function<void(const WatchEvent&)>* on_event = nullptr;
  const std::function<bool()>* stop = nullptr;
  // Bytes received but not yet handled. The first `scanned` of them have been examined, and depth,
  // in_string and escaped describe the position right after those.
  std::string pending;
  size_t scanned = 0;
  int depth = 0;
  bool in_string = false, escaped = false;
  Status failure;
  bool compacted = false;
  bool stopped = false;

  // Handles one complete message; false ends the stream.
  bool Message(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      failure = BadAnswer(*a, "watch message");
      return false;
    }
    if (j.contains("error")) {
      failure = Fail(kHostErrStoreIo, "etcd at " + a->Endpoint() + " ended the watch: " + ErrorText(j["error"]));
      return false;
    }
    const json& r = j.contains("result") ? j["result"] : j;
    int64_t compact = 0;
    // Stays 0 when absent, which tells an ordinary cancellation from one caused by compaction.
    Int(r, "compact_revision", &compact);
    if (r.value("canceled", false)) {
      compacted = compact > 0;
      failure = Fail(kHostErrStoreIo, compacted ? "etcd compacted the revisions the watch asked for (now from " +
                                                      std::to_string(compact) + ")"
                                                : "etcd cancelled the watch: " + r.value("cancel_reason", std::string()));
      return false;
    }
    auto events = r.find("events");
    // The server's confirmation that the watch was created carries no events; the stream goes on.
    if (events == r.end()) return true;
    if (!events->is_array()) {
      failure = BadAnswer(*a, "watch event list");
      return false;
    }
    // Events are handed over one by one from inside curl_easy_perform, so those ahead of a
    // malformed one have already reached on_event.
    for (const json& ev : *events) {
      WatchEvent out;
      // `ev` is const, and operator[] on a const json requires the key to be there, so contains
      // has to be tested first.
      if (!ev.is_object() || !ev.contains("kv") || !ev["kv"].is_object()) {
        failure = BadAnswer(*a, "watch event");
        return false;
      }
      // The gateway omits the type of a put, so an absent type counts as one.
      out.deleted = ev.value("type", std::string()) == "DELETE";
      if (!Int(ev["kv"], "mod_revision", &out.mod_revision) || !Bytes(ev["kv"], "value", &out.value)) {
        failure = BadAnswer(*a, "watch event");
        return false;
      }
      (*on_event)(out);
    }
    return true;
  }

  // Chunks may end anywhere. After `{"result":{"a` all 13 bytes are scanned, with depth 2 and
  // in_string true; the next chunk `":1}}` resumes there, and its last brace, at index 17, brings
  // depth to 0 and completes an 18-byte message.
  bool Feed(const char* data, size_t n) {
    pending.append(data, n);
    for (; scanned < pending.size(); ++scanned) {
      const char c = pending[scanned];
      if (in_string) {
        // In "a\"}" the quote after the backslash does not close the string, so the brace behind
        // it is not counted.
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (--depth == 0) {
          const std::string message = pending.substr(0, scanned + 1);
          // What follows the message stays for the next round; a newline between objects ends up
          // in front of the next one, where the JSON parser skips it.
          pending.erase(0, scanned + 1);
          scanned = 0;
          if (!Message(message)) return false;
          // Restart the scan of what is left at its first byte.
          scanned = static_cast<size_t>(-1);
        } else if (depth < 0) {
          failure = BadAnswer(*a, "watch stream");
          return false;
        }
      }
      // Bounds the memory taken by an object that is never closed.
      if (pending.size() > kMaxResponseBytes) {
        failure = BadAnswer(*a, "watch stream (message too long)");
        return false;
      }
    }
    return true;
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

Status Watch(const Address& a, int64_t start_revision, const std::function<void(const WatchEvent&)>& on_event,
             const std::function<bool()>& stop, bool* compacted) {
  if (compacted) *compacted = false;
  Easy e;
  WatchState w;
  w.a = &a;
  w.on_event = &on_event;
  w.stop = &stop;
  json request = {{"create_request", {{"key", Key64(a)}, {"start_revision", std::to_string(start_revision)}}}};
  const std::string body = request.dump();
  // NOPROGRESS must be switched off: by default libcurl makes no progress calls, and `stop` would
  // not be polled.
  if (!Prepare(e, a, "/v3/watch", body, 0) ||
      curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, &WatchWrite) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &w) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_XFERINFOFUNCTION, &WatchProgress) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_XFERINFODATA, &w) != CURLE_OK ||
      curl_easy_setopt(e.c, CURLOPT_NOPROGRESS, 0L) != CURLE_OK)
    return Fail(kHostErrStoreIo, "cannot set up a watch on etcd at " + a.Endpoint());
  const CURLcode rc = curl_easy_perform(e.c);
  // The order matters. A requested stop and a rejected message both end the transfer with a
  // libcurl error as well, so `stopped` and then `failure` are consulted before rc.
  if (w.stopped) return {};
  if (compacted) *compacted = w.compacted;
  if (!w.failure.ok()) return w.failure;
  if (rc != CURLE_OK) return TransferFailure(e, rc, a);
  long status = 0;
  curl_easy_getinfo(e.c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return Fail(kHostErrStoreIo, "etcd at " + a.Endpoint() + " refused the watch: HTTP " + std::to_string(status));
  // Even an orderly close by the server is a failure, since ok is kept for a stop the caller asked
  // for.
  return Fail(kHostErrStoreIo, "etcd at " + a.Endpoint() + " closed the watch stream");
}

}  // namespace hostkit::etcd
