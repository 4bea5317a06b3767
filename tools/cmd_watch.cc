// velreg watch: follows an image file or an etcd key and prints each new
// version's changes, as `diff` prints them, until interrupted. velreg log:
// the versions of an etcd key the server still keeps, each with its changes.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/watch.h"
#include "tools/cli_common.h"
#include "tools/image_check.h"
#include "tools/subtree_diff.h"

namespace velreg::tool {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnSignal(int) { g_interrupted = 1; }

struct WatchArgs {
  std::string store;
  std::string key;
  JsonFlags json;
  uint64_t count = 0;     // 0: no bound
  double timeout = 0.0;   // seconds; 0: no bound
};

// The watched key's subtree in an image; nullopt when the image is damaged
// (*damage then names the layer), an empty tree when the image or the key
// does not exist.
std::optional<KeyTree> TreeOf(const StoreVersion& v, const std::string& key, std::string* damage) {
  KeyTree empty;
  if (!v.exists) return empty;
  try {
    OpenOptions o;
    o.hash_names = g.hash_names;
    Registry reg = Registry::FromImage(v.bytes, o);
    auto k = reg.root().find(KeyPath(key));
    return k ? k->read() : empty;
  } catch (const Error& e) {
    const tools::ImageReport r = tools::ExamineImage(v.bytes);
    *damage = r.ok ? e.what() : r.damaged_layer + ": " + r.detail;
    return std::nullopt;
  }
}

int CmdWatch(const WatchArgs& a) {
  struct sigaction sa = {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(a.timeout * 1000.0));
  const bool remote = IsRemoteStoreName(a.store);
  const char* label = remote ? "revision" : "change";
  uint64_t seen = 0;
  KeyTree last;

  // One version: a header line and the differences as `diff` prints them,
  // or one JSON object per line with `diff --json`'s differences.
  auto report = [&](const StoreVersion& v, const std::vector<Difference>* diffs, const std::string* damage) {
    if (a.json.json) {
      nlohmann::ordered_json j;
      j[label] = v.revision;
      if (!v.exists) j["deleted"] = true;
      if (damage) {
        j["damaged"] = *damage;
      } else {
        j["differences"] = nlohmann::ordered_json::array();
        for (const auto& d : *diffs) j["differences"].push_back(DiffJson(d, ValueOptions(a.json)));
      }
      std::cout << j.dump() << "\n";
    } else {
      std::cout << "== " << label << " " << v.revision;
      if (!v.exists) std::cout << ": deleted";
      if (damage) std::cout << ": damaged: " << *damage;
      std::cout << "\n";
      if (diffs)
        for (const auto& d : *diffs) std::cout << DiffLine(d) << "\n";
    }
    std::cout.flush();
  };

  WatchHandlers h;
  h.on_start = [&](const StoreVersion& v) {
    std::string damage;
    auto t = TreeOf(v, a.key, &damage);
    if (t) last = std::move(*t);
    std::cerr << "velreg watch: watching " << a.store << " at " << label << " " << v.revision
              << (v.exists ? "" : " (absent)") << (t ? "" : " (damaged: " + damage + ")") << "\n";
  };
  h.on_change = [&](const StoreVersion& v) {
    std::string damage;
    auto t = TreeOf(v, a.key, &damage);
    if (!t) {
      // The last intact version stays the one later versions are compared to.
      ++seen;
      report(v, nullptr, &damage);
      return;
    }
    std::vector<Difference> diffs;
    Diff(last, *t, diffs);
    // A version that changed nothing below the watched key is none of its
    // changes: it is neither printed nor counted. (The differences point
    // into both trees, so `last` is replaced only after the report.)
    if (!diffs.empty() || !v.exists) {
      ++seen;
      report(v, &diffs, nullptr);
    }
    last = std::move(*t);
  };
  h.on_notice = [](const std::string& text) { std::cerr << "velreg watch: " << text << "\n"; };
  bool timed_out = false;
  h.stop = [&] {
    if (g_interrupted) return true;
    if (a.count && seen >= a.count) return true;
    if (a.timeout > 0 && std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      return true;
    }
    return false;
  };
  WatchStore(a.store, h);
  if (timed_out && a.count && seen < a.count)
    Failed("timed out after " + std::to_string(seen) + " of " + std::to_string(a.count) + " versions");
  return kExitOk;
}

struct LogArgs {
  std::string store;
  std::string key;
  JsonFlags json;
  size_t limit = 1000;
};

// Newest first, each version with what changed from the one before it.
int CmdLog(const LogArgs& a) {
  bool truncated = false;
  const std::vector<StoreVersion> versions = StoreHistory(a.store, a.limit, &truncated);
  if (versions.empty()) NotFound(a.store + ": the etcd key does not exist");
  std::vector<std::optional<KeyTree>> trees;
  std::vector<std::string> damage(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) trees.push_back(TreeOf(versions[i], a.key, &damage[i]));
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (size_t i = 0; i < versions.size(); ++i) {
    const StoreVersion& v = versions[i];
    // The oldest version listed has no predecessor when it created the key.
    const bool first = i + 1 == versions.size();
    const std::optional<KeyTree>* before = nullptr;
    for (size_t j = i + 1; j < versions.size() && !before; ++j)
      if (trees[j]) before = &trees[j];
    std::vector<Difference> diffs;
    if (trees[i] && before) Diff(**before, *trees[i], diffs);
    const char* note = !first                          ? nullptr
                       : !truncated                    ? "created"
                       : versions.size() == a.limit    ? "older versions not listed (--limit)"
                                                       : "oldest kept";
    if (a.json.json) {
      nlohmann::ordered_json j;
      j["revision"] = v.revision;
      j["bytes"] = v.bytes.size();
      if (note) j["note"] = note;
      if (!trees[i]) {
        j["damaged"] = damage[i];
      } else if (!first) {
        j["differences"] = nlohmann::ordered_json::array();
        for (const auto& d : diffs) j["differences"].push_back(DiffJson(d, ValueOptions(a.json)));
      }
      doc.push_back(std::move(j));
      continue;
    }
    std::cout << "== revision " << v.revision << " (" << v.bytes.size() << " bytes)";
    if (note) std::cout << ": " << note;
    if (!trees[i]) std::cout << ": damaged: " << damage[i];
    std::cout << "\n";
    for (const auto& d : diffs) std::cout << DiffLine(d) << "\n";
  }
  if (a.json.json) PrintJson(doc);
  return kExitOk;
}

}  // namespace

void AddLog(CLI::App& app, Runner& run) {
  auto a = std::make_shared<LogArgs>();
  auto* log = app.add_subcommand(
      "log", "List the versions of an etcd key the server still keeps, newest first, each with its changes");
  log->add_option("STORE", a->store, "etcd://HOST:PORT/KEY (or etcds://...; @REV starts there)")->required();
  log->add_option("KEY", a->key, "Key path whose changes are shown (default: the root key)");
  AddJsonFlags(log, a->json);
  log->add_option("--limit", a->limit, "List at most N versions (default 1000)")->check(CLI::PositiveNumber);
  log->callback([a, &run] { run = [a] { return CmdLog(*a); }; });
}

void AddWatch(CLI::App& app, Runner& run) {
  auto a = std::make_shared<WatchArgs>();
  auto* watch = app.add_subcommand(
      "watch", "Follow an image file or etcd key and print each new version's changes until interrupted");
  watch->add_option("STORE", a->store, "Image file or etcd://HOST:PORT/KEY")->required();
  watch->add_option("KEY", a->key, "Key path to follow (default: the root key)");
  AddJsonFlags(watch, a->json);
  watch->add_option("--count", a->count, "Stop after N new versions that change KEY's subtree");
  watch->add_option("--timeout", a->timeout, "Stop after SECONDS (fails when --count was not reached)");
  watch->callback([a, &run] { run = [a] { return CmdWatch(*a); }; });
}

}  // namespace velreg::tool
