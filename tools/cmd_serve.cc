// velreg serve: a local web editor for one image file or etcd key.
//
// The server listens on the loopback addresses only and answers nobody but
// the person who started it: the URL it prints carries a random 128-bit
// token, exchanged at the first visit for an HttpOnly, SameSite=Strict
// session cookie that every later request must show. Every request's Host
// must name the loopback address and port (a page on another site that
// rebinds its name to 127.0.0.1 is refused), every write's Origin must be
// this server's, and no CORS header is ever sent. The page's own files are
// built into the tool (tools/web_files.h).
//
// The JSON API under /api/ answers with the documents of the commands'
// --json output (tools/command_core.h), each read carrying the version of
// the image it was made from (a hash of the image's bytes). A write names
// the version it was made against in If-Match; when the stored image is no
// longer that version it is refused with 409 and the differences between
// the two. Writes run the apply script and import code paths against the
// image loaded under the writer lock, which is held for that write alone.
// Changes made elsewhere reach open pages through /api/events
// (server-sent events fed by the store's watch).
#include <httplib.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "client/watch.h"
#include "tools/apply_script.h"
#include "tools/cli_common.h"
#include "tools/command_core.h"
#include "tools/image_check.h"
#include "tools/serve_guard.h"
#include "tools/subtree_diff.h"
#include "tools/web_files.h"

extern char** environ;

namespace velreg::tool {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kSecretBytes = 16;        // 128 bits
constexpr size_t kRememberedVersions = 16;  // images kept to show a conflict's differences
constexpr size_t kRememberedEvents = 64;    // changes an event stream can catch up on
constexpr auto kEventKeepAlive = std::chrono::seconds(10);
constexpr size_t kServerThreads = 16;
// Each open page holds one thread with its event stream: at most half the
// threads do, so requests are still answered with many pages open.
constexpr int kMaxEventStreams = kServerThreads / 2;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Failed("no random numbers from the system (getrandom)");
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Compares secrets in time independent of where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The version of an image: 64-bit FNV-1a of its bytes, with its length.
std::string VersionOf(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  char text[48];
  std::snprintf(text, sizeof text, "%zx-%016llx", bytes.size(), static_cast<unsigned long long>(h));
  return text;
}

constexpr const char* kAbsent = "absent";

struct HttpError {
  int status;
  Json body;
};

[[noreturn]] void Refuse(int status, const std::string& message) { throw HttpError{status, Json{{"error", message}}}; }

int StatusFor(int exit_code) {
  switch (exit_code) {
    case kExitUsage: return 400;
    case kExitNotFound: return 404;
    case kExitDamaged: return 422;
    case kExitLocked: return 423;
    case kExitConflict: return 409;
    case kExitLimit: return 413;
    case kExitStorage: return 503;
    default: return 422;  // the request was understood and refused
  }
}

class Service {
 public:
  Service(std::string store, bool writable) : store_(std::move(store)), writable_(writable) {}

  const std::string& store() const { return store_; }
  bool writable() const { return writable_; }

  // The stored image now, remembered under its version.
  struct Snapshot {
    std::vector<uint8_t> bytes;
    std::string version;
    bool exists = true;
  };
  Snapshot Load() {
    Snapshot s;
    if (!velreg::IsRemoteStoreName(store_) && !ImageExists(store_)) {
      s.exists = false;
      s.version = kAbsent;
      return s;
    }
    s.bytes = ReadFile(store_);
    s.version = VersionOf(s.bytes);
    Remember(s.version, s.bytes);
    return s;
  }

  // The snapshot's image in memory; a writable one takes edits that go
  // nowhere (dry runs).
  Registry Open(const Snapshot& s, bool writable = false) {
    if (!s.exists) throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, store_ + ": no such image"};
    velreg::OpenOptions o;
    o.writable = writable;
    o.hash_names = g.hash_names;
    o.max_decoded_bytes = g.max_decoded;
    return Registry::FromImage(s.bytes, o);
  }

  void Remember(const std::string& version, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& r : recent_)
      if (r.first == version) return;
    recent_.emplace_back(version, bytes);
    if (recent_.size() > kRememberedVersions) recent_.pop_front();
  }
  std::optional<std::vector<uint8_t>> Recall(const std::string& version) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& r : recent_)
      if (r.first == version) return r.second;
    return std::nullopt;
  }

  // The root trees of two images' differences, as diff --json lists them;
  // null when either cannot be read.
  Json Differences(const std::optional<std::vector<uint8_t>>& a, const std::vector<uint8_t>& b) {
    if (!a) return nullptr;
    try {
      velreg::OpenOptions o;
      o.max_decoded_bytes = g.max_decoded;
      const KeyTree ta = a->empty() ? KeyTree{} : Registry::FromImage(*a, o).root().read();
      const KeyTree tb = b.empty() ? KeyTree{} : Registry::FromImage(b, o).root().read();
      return DiffsJson(ta, tb);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  static Json DiffsJson(const KeyTree& a, const KeyTree& b) {
    std::vector<Difference> diffs;
    Diff(a, b, diffs);
    Json out = Json::array();
    for (const auto& d : diffs) out.push_back(DiffJson(d, Options()));
    return out;
  }

  static velreg::JsonValueOptions Options() {
    velreg::JsonValueOptions o;
    o.type_names = true;
    o.qword_strings = true;  // 64-bit integers stay exact in the page's numbers
    return o;
  }

  [[noreturn]] void Conflict(const std::string& client_version, const Snapshot& now) {
    Json body;
    body["error"] = "the image changed since version " + client_version + " was read (now " + now.version +
                    "); nothing was written";
    body["version"] = now.version;
    body["differences"] = Differences(client_version == kAbsent ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{})
                                                                 : Recall(client_version),
                                      now.bytes);
    throw HttpError{409, body};
  }

  // One write: the edit made on the image loaded under the writer lock,
  // refused when that image is not `client_version`. A dry run makes the
  // edit on a copy and writes nothing. Answers the edit's differences and
  // the version written.
  Json Write(const std::string& client_version, bool dry_run, const std::function<void(Registry&)>& edit) {
    if (!writable_ && !dry_run) Refuse(403, "read-only: start velreg serve with --writable to change the image");
    if (client_version.empty()) Refuse(428, "a write must name the version it was made against (If-Match)");
    Json out;
    if (dry_run) {
      const Snapshot s = Load();
      if (s.version != client_version) Conflict(client_version, s);
      Registry reg = Open(s, true);
      const KeyTree before = reg.root().read();
      edit(reg);
      out["dry_run"] = true;
      out["differences"] = DiffsJson(before, reg.root().read());
      out["version"] = s.version;
      return out;
    }
    std::lock_guard<std::mutex> writes(write_m_);  // one write of this server at a time
    try {
      Registry reg = OpenImage(store_, true);  // takes the writer lock until close
      const Snapshot s = Load();
      if (s.version != client_version) {
        reg.close();
        Conflict(client_version, s);
      }
      const KeyTree before = reg.root().read();
      edit(reg);
      out["differences"] = DiffsJson(before, reg.root().read());
      reg.flush(true);
      // Read under the lock, so the version answered is this write's.
      out["version"] = Load().version;
      reg.close();
    } catch (const velreg::ConflictError&) {
      Conflict(client_version, Load());  // an etcd store changed between the load and the write
    }
    return out;
  }

  // Live changes: the watch thread records each new version; event streams
  // send what they have not sent yet.
  struct Event {
    uint64_t seq;
    std::string data;
  };
  void Publish(Json event) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back({++seq_, event.dump(-1, ' ', false, Json::error_handler_t::replace)});
    if (events_.size() > kRememberedEvents) events_.pop_front();
    changed_.notify_all();
  }
  uint64_t Seq() {
    std::lock_guard<std::mutex> lock(m_);
    return seq_;
  }
  // Events after `after`, waiting up to `wait` for one.
  std::vector<Event> EventsAfter(uint64_t after, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_);
    changed_.wait_for(lock, wait, [&] { return seq_ > after || g_stop; });
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.seq > after) out.push_back(e);
    return out;
  }
  void WakeAll() { changed_.notify_all(); }

 private:
  std::string store_;
  bool writable_;
  std::mutex m_;
  std::mutex write_m_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::vector<uint8_t>>> recent_;
  std::deque<Event> events_;
  uint64_t seq_ = 0;
};

// Follows the store and publishes each new version with its differences
// from the last one that could be read.
void FollowStore(Service& svc) {
  std::optional<std::vector<uint8_t>> last;
  auto publish = [&](const StoreVersion& v) {
    const std::vector<uint8_t> bytes = v.exists ? v.bytes : std::vector<uint8_t>{};
    const std::string version = v.exists ? VersionOf(bytes) : kAbsent;
    svc.Remember(version, bytes);
    Json e;
    e["version"] = version;
    e["differences"] = svc.Differences(last, bytes);
    if (!e["differences"].is_null() || !v.exists) last = bytes;
    svc.Publish(std::move(e));
  };
  WatchHandlers h;
  h.on_start = [&](const StoreVersion& v) { last = v.exists ? v.bytes : std::vector<uint8_t>{}; };
  h.on_change = publish;
  h.on_notice = [](const std::string& text) { std::cerr << "velreg serve: " << text << "\n"; };
  h.stop = [] { return g_stop.load(); };
  try {
    WatchStore(svc.store(), h);
  } catch (const std::exception& e) {
    // Without a watch the image is polled for new versions.
    std::cerr << "velreg serve: cannot watch " << svc.store() << " (" << e.what() << "); polling it instead\n";
    std::string seen;
    while (!g_stop) {
      try {
        const auto s = svc.Load();
        if (!seen.empty() && s.version != seen) {
          StoreVersion v;
          v.exists = s.exists;
          v.bytes = s.bytes;
          publish(v);
        }
        seen = s.version;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

const web::File* FindFile(const std::string& path) {
  for (size_t i = 0; i < web::kFileCount; ++i)
    if (path == web::kFiles[i].path) return &web::kFiles[i];
  return nullptr;
}

std::string ContentType(const std::string& path) {
  auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Any name or text of the image may be in the body: invalid UTF-8 comes
  // out replaced rather than failing the answer.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

bool Flag(const httplib::Request& req, const char* name) {
  const std::string v = req.get_param_value(name);
  return v == "1" || v == "true";
}

std::string Param(const httplib::Request& req, const char* name) {
  const std::string v = req.get_param_value(name);
  if (v.find('\0') != std::string::npos) Refuse(400, std::string("parameter ") + name + " holds a NUL character");
  return v;
}

std::string IfMatch(const httplib::Request& req) {
  std::string v = req.get_header_value("If-Match");
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

class Front {
 public:
  Front(Service& svc, int port, ConnectionGuard& guard)
      : svc_(svc), guard_(guard), token_(RandomHex(kSecretBytes)), session_(RandomHex(kSecretBytes)) {
    for (const char* h : {"127.0.0.1", "[::1]", "localhost"}) hosts_.push_back(std::string(h) + ":" + std::to_string(port));
    // Cookies are not kept apart by port: each server names its own.
    cookie_ = "velreg_session_" + std::to_string(port);
  }
  const std::string& token() const { return token_; }

  void Install(httplib::Server& s) {
    // Bodies are the text inputs of apply and import, bounded as the
    // commands bound them.
    const uint64_t text_limit = TextInputLimit();
    const size_t body_limit = static_cast<size_t>(
        std::min<uint64_t>(text_limit ? text_limit : uint64_t{velreg::kDefaultMaxDecodedBytes} * kTextInputPerDecoded,
                           SIZE_MAX));
    s.set_payload_max_length(body_limit);
    body_limit_ = body_limit;
    s.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Secure(res);
      if (!Admit(req, res)) return httplib::Server::HandlerResponse::Handled;
      guard_.HeadRead(req.remote_addr, req.remote_port, req.method == "POST");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      guard_.Answered(req.remote_addr, req.remote_port);
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      Secure(res);
      if (res.body.empty()) SendJson(res, res.status, Json{{"error", "HTTP status " + std::to_string(res.status)}});
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { Static(res, "/index.html"); });
    for (size_t i = 0; i < web::kFileCount; ++i) {
      const std::string path = web::kFiles[i].path;
      s.Get(path, [path](const httplib::Request&, httplib::Response& res) { Static(res, path); });
    }
    Api(s, "/api/info", [this](const httplib::Request&, Json& out) {
      const auto snap = svc_.Load();
      out["store"] = svc_.store();
      out["writable"] = svc_.writable();
      out["version"] = snap.version;
      if (!snap.exists) {
        out["ok"] = false;
        out["detail"] = "no such image";
        return;
      }
      const Json info = InfoJson(svc_.store(), velreg::tools::ExamineImage(snap.bytes, g.max_decoded));
      for (const auto& [k, v] : info.items())
        if (k != "file") out[k] = v;
    });
    Api(s, "/api/check", [this](const httplib::Request&, Json& out) {
      const auto snap = svc_.Load();
      out = CheckJson(svc_.store(), velreg::tools::ExamineImage(snap.bytes, g.max_decoded));
      out["version"] = snap.version;
    });
    Api(s, "/api/types", [](const httplib::Request&, Json& out) {
      static const char* const kKinds[] = {"unsigned", "signed", "bool", "text", "wide_text", "bytes", "none"};
      out["types"] = Json::array();
      for (const auto& t : velreg::AllTypes()) {
        if (!t.writable || t.reads_as != t.code) continue;  // what reads back as itself
        out["types"].push_back(
            {{"code", t.code}, {"name", t.name}, {"kind", kKinds[static_cast<int>(t.kind)]}, {"width", t.width}});
      }
      out["limits"] = {{"text_bytes", velreg::kMaxTextBytes},
                       {"wide_text_units", velreg::kMaxWideTextUnits},
                       {"block_bytes", velreg::kMaxBlockBytes}};
    });
    Api(s, "/api/ls", [this](const httplib::Request& req, Json& out) {
      const auto snap = svc_.Load();
      Registry reg = svc_.Open(snap);
      const std::string key = Param(req, "key");
      out = LsJson(reg, key, Service::Options());
      // The page shows each value's size in bytes as stored.
      const auto values = OpenKey(reg, key).values();
      for (size_t i = 0; i < values.size() && i < out["values"].size(); ++i)
        out["values"][i]["size"] = values[i].value.data().size();
      out["version"] = snap.version;
    });
    Api(s, "/api/tree", [this](const httplib::Request& req, Json& out) {
      // One key's subkeys with their own counts: the page's tree opens a key
      // at a time.
      const auto snap = svc_.Load();
      Registry reg = svc_.Open(snap);
      const std::string key = Param(req, "key");
      const Key k = OpenKey(reg, key);
      std::string path = KeyPath(key);
      std::replace(path.begin(), path.end(), '/', '\\');
      out["key"] = velreg::NameToJson(path);
      out["keys"] = Json::array();
      for (const Key& c : k.subkeys())
        out["keys"].push_back({{"name", velreg::NameToJson(c.name())}, {"keys", c.subkey_count()}, {"values", c.value_count()}});
      out["values"] = k.value_count();
      out["version"] = snap.version;
    });
    Api(s, "/api/get", [this](const httplib::Request& req, Json& out) {
      const auto snap = svc_.Load();
      Registry reg = svc_.Open(snap);
      const std::string key = Param(req, "key"), name = Param(req, "name");
      const auto v = OpenKey(reg, key).find_value(name);
      if (!v) NotFound("value '" + name + "' not found in key '" + key + "'");
      out = velreg::ValueToJson({name, *v}, Service::Options());
      out["size"] = v->data().size();
      out["version"] = snap.version;
    });
    s.Get("/api/raw", [this](const httplib::Request& req, httplib::Response& res) {
      Answer(res, [&] {
        const auto snap = svc_.Load();
        Registry reg = svc_.Open(snap);
        const std::string key = Param(req, "key"), name = Param(req, "name");
        const auto v = OpenKey(reg, key).find_value(name);
        if (!v) NotFound("value '" + name + "' not found in key '" + key + "'");
        res.set_header("ETag", "\"" + snap.version + "\"");
        res.set_header("Content-Disposition", "attachment; filename=\"value.bin\"");
        res.set_content(std::string(v->data().begin(), v->data().end()), "application/octet-stream");
      });
    });
    Api(s, "/api/find", [this](const httplib::Request& req, Json& out) {
      const auto snap = svc_.Load();
      Registry reg = svc_.Open(snap);
      FindOptions o;
      o.pattern = Param(req, "pattern");
      o.key = Param(req, "key");
      o.glob = Flag(req, "glob");
      o.ignore_case = Flag(req, "ignore_case");
      o.keys = Flag(req, "keys");
      o.names = Flag(req, "names");
      o.texts = Flag(req, "texts");
      out["matches"] = Json::array();
      FindMatches(reg, o, [&](const std::string& key, const std::string* value, const char* what) {
        out["matches"].push_back(FindMatchJson(key, value, what));
      });
      out["version"] = snap.version;
    });
    s.Get("/api/export", [this](const httplib::Request& req, httplib::Response& res) {
      Answer(res, [&] {
        const auto snap = svc_.Load();
        Registry reg = svc_.Open(snap);
        RegeditFlags rf;
        rf.windows_key = Param(req, "windows_key");
        rf.keep_unmappable = Flag(req, "keep_unmappable");
        std::string format = Lower(Param(req, "format"));
        if (format.empty()) format = "json";
        const std::string text = ExportText(reg, Param(req, "key"), format, rf);
        res.set_header("ETag", "\"" + snap.version + "\"");
        const std::string file = format == "json" ? "export.json" : "export.reg";
        res.set_header("Content-Disposition", "attachment; filename=\"" + file + "\"");
        res.set_content(text, format == "json" ? "application/json" : format == "reg" ? "text/plain; charset=utf-8"
                                                                                       : "application/octet-stream");
      });
    });
    Post(s, "/api/apply", [this](const httplib::Request& req, Json& out) {
      size_t applied = 0;
      out = svc_.Write(IfMatch(req), Flag(req, "dry_run"), [&](Registry& reg) { applied = ApplyScript(reg, req.body); });
      out["applied"] = applied;
    });
    Post(s, "/api/import", [this](const httplib::Request& req, Json& out) {
      RegeditFlags rf;
      const size_t hives = req.get_param_value_count("hive");
      for (size_t i = 0; i < hives; ++i) rf.hives.push_back(req.get_param_value("hive", i));
      rf.strip_hive = Flag(req, "strip_hive");
      rf.keep_unmappable = Flag(req, "keep_unmappable");
      const ImportEdits in = ReadImport(req.body, "import", Param(req, "format"), rf);
      const std::string at = Param(req, "at");
      const bool replace = Flag(req, "replace");
      size_t kept = 0;
      out = svc_.Write(IfMatch(req), Flag(req, "dry_run"), [&](Registry& reg) { kept = ApplyImport(reg, in, at, replace); });
      out["kept_as_bytes"] = kept;
    });
    s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (++streams_ > kMaxEventStreams) {
        --streams_;
        SendJson(res, 503, Json{{"error", "too many pages follow this server's changes; close one"}});
        return;
      }
      res.set_header("Cache-Control", "no-store");
      auto seen = std::make_shared<uint64_t>(svc_.Seq());
      // A page names the version it shows (since=): a change it missed
      // before the stream began comes first.
      auto since = std::make_shared<std::string>(req.get_param_value("since"));
      res.set_chunked_content_provider("text/event-stream", [this, seen, since](size_t, httplib::DataSink& sink) {
        if (g_stop) return false;
        std::string chunk;
        if (!since->empty()) {
          try {
            const auto now = svc_.Load();
            if (now.version != *since) {
              Json e;
              e["version"] = now.version;
              e["differences"] = svc_.Differences(*since == kAbsent ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{})
                                                                     : svc_.Recall(*since),
                                                  now.bytes);
              chunk = "event: change\ndata: " + e.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
            }
          } catch (const std::exception&) {
          }
          since->clear();
          if (!chunk.empty()) return sink.write(chunk.data(), chunk.size());
        }
        const auto events = svc_.EventsAfter(*seen, std::chrono::duration_cast<std::chrono::milliseconds>(kEventKeepAlive));
        for (const auto& e : events) {
          chunk += "event: change\ndata: " + e.data + "\n\n";
          *seen = e.seq;
        }
        if (chunk.empty()) chunk = ": still here\n\n";
        return !g_stop && sink.is_writable() && sink.write(chunk.data(), chunk.size());
      }, [this](bool) { --streams_; });
    });
  }

 private:
  // Headers every answer carries: no framing, no sniffing, no caching, no
  // referrer (the first URL holds the token), and a page that runs only its
  // own files.
  static void Secure(httplib::Response& res) {
    if (res.has_header("Content-Security-Policy")) return;  // an error answer after the checks
    res.set_header("Content-Security-Policy", "default-src 'self'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
  }

  // The checks in front of every route: Host, then the token or the session
  // cookie, then for writes the Origin.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (req.get_header_value_count("Host") != 1 || std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
      SendJson(res, 403, Json{{"error", "refused: the Host header does not name this server"}});
      return false;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      SendJson(res, 405, Json{{"error", "method not allowed"}});
      return false;
    }
    if (req.has_param("token")) {
      if (req.method != "GET" || !SameSecret(req.get_param_value("token"), token_)) {
        SendJson(res, 403, Json{{"error", "refused: wrong token"}});
        return false;
      }
      res.set_header("Set-Cookie", cookie_ + "=" + session_ + "; HttpOnly; SameSite=Strict; Path=/");
      res.set_redirect("/", 303);  // the token leaves the address bar
      return false;
    }
    if (!HasSession(req)) {
      if (req.path == "/" || req.path == "/index.html") {
        res.status = 403;
        res.set_content("velreg serve: open the URL the command printed (it carries the access token).\n",
                        "text/plain; charset=utf-8");
      } else {
        SendJson(res, 403, Json{{"error", "refused: no session (open the URL velreg serve printed)"}});
      }
      return false;
    }
    if (req.method == "POST") {
      // Bodies come with their length, so the body limit holds before a
      // byte is read.
      if (req.has_header("Transfer-Encoding") || req.get_header_value_count("Content-Length") > 1) {
        SendJson(res, 411, Json{{"error", "a request body must come with its Content-Length"}});
        return false;
      }
      // A stated length above the limit is refused before any of it is
      // read (the library would otherwise read and drop all of it).
      const std::string length = req.get_header_value("Content-Length");
      if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos ||
          (!length.empty() && std::stoull(length) > body_limit_)) {
        SendJson(res, 413, Json{{"error", "a request body may hold at most " + velreg::LimitText(body_limit_)}});
        return false;
      }
      const std::string origin = req.get_header_value("Origin");
      if (std::find(hosts_.begin(), hosts_.end(), origin.rfind("http://", 0) == 0 ? origin.substr(7) : "") ==
          hosts_.end()) {
        SendJson(res, 403, Json{{"error", "refused: a write must come from this server's page (Origin)"}});
        return false;
      }
    }
    return true;
  }

  bool HasSession(const httplib::Request& req) const {
    const std::string cookies = req.get_header_value("Cookie");
    const std::string want = cookie_ + "=";
    size_t pos = 0;
    while (pos < cookies.size()) {
      size_t end = cookies.find(';', pos);
      if (end == std::string::npos) end = cookies.size();
      std::string item = cookies.substr(pos, end - pos);
      const size_t first = item.find_first_not_of(' ');
      item = first == std::string::npos ? "" : item.substr(first);
      if (item.rfind(want, 0) == 0 && SameSecret(item.substr(want.size()), session_)) return true;
      pos = end + 1;
    }
    return false;
  }

  static void Static(httplib::Response& res, const std::string& path) {
    const web::File* f = FindFile(path);
    if (!f) {
      SendJson(res, 404, Json{{"error", "not found"}});
      return;
    }
    res.set_content(reinterpret_cast<const char*>(f->data), f->size, ContentType(path).c_str());
  }

  // Runs a handler, turning each failure into its status and message.
  static void Answer(httplib::Response& res, const std::function<void()>& run) {
    try {
      run();
    } catch (const HttpError& e) {
      SendJson(res, e.status, e.body);
    } catch (const Failure& f) {
      SendJson(res, StatusFor(f.exit_code),
               Json{{"error", f.code && f.exit_code != kExitUsage ? f.message + ": " + CodeText(f.code) : f.message}});
    } catch (const velreg::DamagedError& e) {
      Json body{{"error", e.what()}, {"damaged", true}};
      if (e.refusal()) {
        body["damaged_layer"] = e.refusal()->layer;
        if (e.refusal()->offset) body["offset"] = *e.refusal()->offset;
        body["detail"] = e.refusal()->reason;
      }
      SendJson(res, 422, body);
    } catch (const velreg::Error& e) {
      SendJson(res, StatusFor(ExitFor(e)), Json{{"error", e.what()}});
    } catch (const velreg::FormatLimitError& e) {
      SendJson(res, 413, Json{{"error", e.what()}});
    } catch (const velreg::FormatError& e) {
      SendJson(res, 400, Json{{"error", e.what()}});
    } catch (const nlohmann::json::exception& e) {
      SendJson(res, 400, Json{{"error", e.what()}});
    } catch (const std::bad_alloc&) {
      SendJson(res, 507, Json{{"error", "out of memory"}});
    } catch (const std::exception& e) {
      SendJson(res, 500, Json{{"error", e.what()}});
    }
  }

  using JsonHandler = std::function<void(const httplib::Request&, Json&)>;
  static void Api(httplib::Server& s, const char* path, JsonHandler h) {
    s.Get(path, [h](const httplib::Request& req, httplib::Response& res) {
      Answer(res, [&] {
        Json out;
        h(req, out);
        if (out.contains("version")) res.set_header("ETag", "\"" + out["version"].get<std::string>() + "\"");
        SendJson(res, 200, out);
      });
    });
  }
  void Post(httplib::Server& s, const char* path, JsonHandler h) {
    s.Post(path, [this, h](const httplib::Request& req, httplib::Response& res) {
      guard_.Busy(req.remote_addr, req.remote_port);  // the body is in
      Answer(res, [&] {
        Json out;
        h(req, out);
        SendJson(res, 200, out);
      });
    });
  }

  Service& svc_;
  ConnectionGuard& guard_;
  std::atomic<int> streams_{0};  // event streams open now, of both servers
  size_t body_limit_ = 0;
  std::string token_, session_, cookie_;
  std::vector<std::string> hosts_;
};

void OpenBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::cerr << "velreg serve: could not start a browser (xdg-open); open the URL above\n";
    return;
  }
  std::thread([pid] {
    int status;
    ::waitpid(pid, &status, 0);  // no zombie left behind
  }).detach();
}

int CmdServe(const std::string& store, int port, bool writable, bool open) {
  if (port < 0 || port > 65535) Usage("--port takes 0 to 65535");
  if (!velreg::IsRemoteStoreName(store)) RequireFile(store);
  if (writable && velreg::IsRemoteStoreName(store)) {
    // A past version (STORE@REV) reads only: refused here, rather than
    // serving a page that offers edits every write would refuse.
    velreg::OpenOptions o;
    o.writable = true;
    o.write_back = false;
    try {
      Registry::OpenFile(store, o).close();
    } catch (const velreg::Error& e) {
      if (e.code_name() == "ERR_STORE_PERMISSION" && store.find('@') != std::string::npos)
        Usage(store + " names a past version, which reads only: start velreg serve without --writable");
      throw;
    }
  }
  Service svc(store, writable);
  // Refuse a store that cannot be read at all before printing a URL; a
  // damaged image is served, as a banner.
  svc.Load();

  httplib::Server v4, v6;
  if (port == 0) {
    port = v4.bind_to_any_port("127.0.0.1");
    if (port <= 0) Failed("cannot listen on 127.0.0.1");
  } else if (!v4.bind_to_port("127.0.0.1", port)) {
    Failed("cannot listen on 127.0.0.1:" + std::to_string(port) + " (in use?)");
  }
  ConnectionGuard guard(port);
  Front front(svc, port, guard);
  front.Install(v4);
  front.Install(v6);
  const bool have_v6 = v6.bind_to_port("::1", port);

  struct sigaction sa = {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::thread watcher([&] { FollowStore(svc); });
  std::thread t4([&] { v4.listen_after_bind(); });
  std::thread t6;
  if (have_v6) t6 = std::thread([&] { v6.listen_after_bind(); });

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + front.token();
  std::cout << url << std::endl;
  std::cerr << "velreg serve: " << store << (writable ? ", writable" : ", read-only") << "; on 127.0.0.1"
            << (have_v6 ? " and [::1]" : "") << " port " << port << "; Ctrl-C stops\n";
  if (open) OpenBrowser(url);

  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  svc.WakeAll();
  v4.stop();
  if (have_v6) v6.stop();
  t4.join();
  if (t6.joinable()) t6.join();
  watcher.join();
  return kExitOk;
}

}  // namespace

void AddServe(CLI::App& app, Runner& run) {
  struct Args {
    std::string store;
    int port = 0;
    bool writable = false, open = false;
  };
  auto a = std::make_shared<Args>();
  auto* serve = app.add_subcommand("serve", "Edit an image or etcd key in the browser (a local web editor)");
  serve->add_option("STORE", a->store, "Image file or etcd://HOST:PORT/KEY")->required();
  serve->add_option("--port", a->port, "Port on 127.0.0.1 and [::1] (default: any free port)");
  serve->add_flag("--writable", a->writable, "Allow changes (default: read-only)");
  serve->add_flag("--open", a->open, "Open the page in the desktop's browser");
  serve->footer(
      "Prints the page's URL, which carries a one-off access token; only that URL opens it.\n"
      "Stops at Ctrl-C (SIGINT) or SIGTERM.");
  serve->callback([a, &run] { run = [a] { return CmdServe(a->store, a->port, a->writable, a->open); }; });
}

}  // namespace velreg::tool
