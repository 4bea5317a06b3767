// One configuration held by four stores in the same run: velreg through its
// client API, SQLite, LMDB and a JSON file (nlohmann-json).
//
//   bench/compare/run                      (builds, then runs at scale 1 and 10)
//   build/default/bench/compare/bench_compare [--reps N] [--scale N] [--dir D]
//       [--only STORE]
//
// Workload: bench/common/workload.h (10,000 keys and 100,000 values per
// scale step, fixed seed, the same for every store).
//
// Phases, each store in a child process of its own per repetition, so no
// store's heap or page cache state reaches another's figures:
//   build    the store's contents made from the workload (velreg: keys and
//            values set on a fresh registry; SQLite: CREATE TABLE and the
//            inserts inside BEGIN; LMDB: puts in a write transaction; JSON:
//            the document tree)
//   save     the contents reach the file durably, as each store makes them
//            durable (velreg: forced flush, which writes a temporary file,
//            syncs it, renames it and syncs the folder; SQLite: COMMIT; LMDB:
//            commit; JSON: the dump written to a temporary file, synced,
//            renamed over the file, and the folder synced, as a careful
//            program writes a file)
//   read     open the file again and read every value
//   lookup   one lookup per value of a value by key path and name, in a fixed
//            random order, on the store opened for reading
//   close    the store opened for reading closed and its memory released
// The reads copy every value's name and bytes out, as an application does
// (velreg: through the subtree visit, which allocates nothing per value).
// Files go to the temporary directory when it is on a disk, else to the
// current directory: a sync there costs what it costs users (--dir
// /dev/shm puts them in memory, where it costs nothing).
// Peak memory is the child's peak resident set minus its resident set when
// it started (the peak is reset first), per value. The file size is that of
// the saved file (LMDB: its data file). Page faults (minor and major) are
// counted per phase.
//
// Saving is compared as build and save together: SQLite writes its pages
// while inserting and LMDB builds its tree in the transaction, velreg does
// its writing when it flushes.
// Each phase's figure is the median over the repetitions. The last lines
// compare velreg with the peers, one per target:
//   target NAME: RATIO (goal GOAL) ok|short
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/sqlite_exec.h"
#include "bench/common/workload.h"
#include "client/velreg.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_workload::Entry;
using bench_workload::PutLe;
using bench_workload::Workload;

// ------------------------------------------------------------ results

enum Phase { kBuild, kSave, kRead, kLookup, kClose, kPhases };
const char* const kPhaseNames[kPhases] = {"build", "save", "open+read", "lookups", "close"};

struct Result {
  double ms[kPhases] = {};
  uint64_t faults[kPhases] = {};
  uint64_t file_bytes = 0;
  uint64_t peak_bytes = 0;
  uint64_t values_read = 0;  // every value must come back
  uint64_t lookups_found = 0;
  char error[200] = {};
};

uint64_t Faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_minflt) + static_cast<uint64_t>(u.ru_majflt);
}

// Times `f` as phase `p` of *res, and counts its page faults.
template <typename F>
void Timed(Result* res, Phase p, F&& f) {
  const uint64_t faults = Faults();
  const auto t0 = Clock::now();
  f();
  res->ms[p] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  res->faults[p] = Faults() - faults;
}

uint64_t StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// What an application does with a value it reads: its name and bytes copied
// out of the store into buffers it reuses.
struct Copy {
  std::string name;
  std::vector<uint8_t> data;
  uint64_t take(const char* n, size_t n_len, const uint8_t* d, size_t d_len) {
    name.assign(n, n_len);
    data.assign(d, d + d_len);
    return !data.empty();
  }
};

// ------------------------------------------------------------ velreg

void RunVelreg(const Workload& w, const std::string& file, Result* res) {
  {
    velreg::OpenOptions o;
    o.writable = true;
    o.create_new = true;
    o.replace_existing = true;
    velreg::Registry reg = velreg::Registry::OpenFile(file, o);
    Timed(res, kBuild, [&] { bench_workload::Fill(w, reg); });
    Timed(res, kSave, [&] { reg.flush(true); });
    reg.close();
  }
  res->file_bytes = fs::file_size(file);

  std::optional<velreg::Registry> reg;
  Timed(res, kRead, [&] {
    reg.emplace(velreg::Registry::OpenFile(file));
    Copy c;
    reg->root().visit([](const velreg::Key&, size_t) {},
                      [&](const velreg::ValueView& v) {
                        res->values_read += c.take(v.name.data(), v.name.size(), v.data.data(), v.data.size());
                      });
  });
  Timed(res, kLookup, [&] {
    const velreg::Key root = reg->root();
    for (uint32_t i : w.lookups) {
      const Entry& e = w.entries[i];
      velreg::Value v = root.open(w.paths[e.key]).get(e.name);
      res->lookups_found += v.data().size() == e.data.size();
    }
  });
  Timed(res, kClose, [&] { reg.reset(); });
}

// ------------------------------------------------------------ SQLite

using bench_sqlite::SqlExec;

sqlite3_stmt* SqlPrepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("sqlite: prepare: ") + sqlite3_errmsg(db));
  return st;
}

void RunSqlite(const Workload& w, const std::string& file, Result* res) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite: open");
  Timed(res, kBuild, [&] {
    SqlExec(db, "BEGIN");
    SqlExec(db,
            "CREATE TABLE kv(path TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, "
            "value BLOB, PRIMARY KEY(path, name))");
    sqlite3_stmt* ins = SqlPrepare(db, "INSERT INTO kv(path, name, type, value) VALUES(?1, ?2, ?3, ?4)");
    for (const Entry& e : w.entries) {
      const std::string& path = w.paths[e.key];
      sqlite3_bind_text(ins, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
      sqlite3_bind_int(ins, 3, static_cast<int>(e.type));
      sqlite3_bind_blob(ins, 4, e.data.data(), static_cast<int>(e.data.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("sqlite: insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  });
  Timed(res, kSave, [&] { SqlExec(db, "COMMIT"); });
  sqlite3_close(db);
  res->file_bytes = fs::file_size(file);

  Timed(res, kRead, [&] {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlite: open");
    sqlite3_stmt* all = SqlPrepare(db, "SELECT path, name, type, value FROM kv");
    Copy c;
    while (sqlite3_step(all) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(all, 1));
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(all, 3));
      (void)sqlite3_column_int(all, 2);
      res->values_read += c.take(name, static_cast<size_t>(sqlite3_column_bytes(all, 1)), data,
                                 static_cast<size_t>(sqlite3_column_bytes(all, 3)));
    }
    sqlite3_finalize(all);
  });
  Timed(res, kLookup, [&] {
    sqlite3_stmt* one = SqlPrepare(db, "SELECT type, value FROM kv WHERE path = ?1 AND name = ?2");
    for (uint32_t i : w.lookups) {
      const Entry& e = w.entries[i];
      const std::string& path = w.paths[e.key];
      sqlite3_bind_text(one, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_text(one, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
      if (sqlite3_step(one) == SQLITE_ROW)
        res->lookups_found += static_cast<size_t>(sqlite3_column_bytes(one, 1)) == e.data.size();
      sqlite3_reset(one);
    }
    sqlite3_finalize(one);
  });
  Timed(res, kClose, [&] { sqlite3_close(db); });
}

// ------------------------------------------------------------ LMDB

void MdbCheck(int rc, const char* what) {
  if (rc != MDB_SUCCESS) throw std::runtime_error(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
}

// Key: path, a zero byte, name. Value: the type byte, then the data.
std::string MdbKey(const Workload& w, const Entry& e) {
  std::string k = w.paths[e.key];
  k.push_back('\0');
  k += e.name;
  return k;
}

MDB_env* MdbOpen(const std::string& file, unsigned flags) {
  MDB_env* env = nullptr;
  MdbCheck(mdb_env_create(&env), "env");
  MdbCheck(mdb_env_set_mapsize(env, size_t{16} << 30), "map size");
  MdbCheck(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | flags, 0644), "open");
  return env;
}

void RunLmdb(const Workload& w, const std::string& file, Result* res) {
  MDB_env* env = MdbOpen(file, 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  Timed(res, kBuild, [&] {
    MdbCheck(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    MdbCheck(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
    std::string val;
    for (const Entry& e : w.entries) {
      std::string k = MdbKey(w, e);
      val.assign(1, static_cast<char>(e.type));
      val.append(e.data.begin(), e.data.end());
      MDB_val mk{k.size(), k.data()}, mv{val.size(), val.data()};
      MdbCheck(mdb_put(txn, dbi, &mk, &mv, 0), "put");
    }
  });
  Timed(res, kSave, [&] { MdbCheck(mdb_txn_commit(txn), "commit"); });
  mdb_env_close(env);
  res->file_bytes = fs::file_size(file);

  Timed(res, kRead, [&] {
    env = MdbOpen(file, MDB_RDONLY);
    MdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
    MdbCheck(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
    MDB_cursor* cur = nullptr;
    MdbCheck(mdb_cursor_open(txn, dbi, &cur), "cursor");
    MDB_val k, v;
    Copy c;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      const char* key = static_cast<const char*>(k.mv_data);
      const size_t path_len = strnlen(key, k.mv_size);
      const size_t name_len = path_len < k.mv_size ? k.mv_size - path_len - 1 : 0;
      res->values_read += c.take(key + path_len + 1, name_len, static_cast<const uint8_t*>(v.mv_data) + 1,
                                 v.mv_size - 1);
    }
    mdb_cursor_close(cur);
  });
  Timed(res, kLookup, [&] {
    for (uint32_t i : w.lookups) {
      const Entry& e = w.entries[i];
      std::string key = MdbKey(w, e);
      MDB_val mk{key.size(), key.data()}, mv;
      if (mdb_get(txn, dbi, &mk, &mv) == MDB_SUCCESS) res->lookups_found += mv.mv_size == e.data.size() + 1;
    }
  });
  Timed(res, kClose, [&] {
    mdb_txn_abort(txn);
    mdb_env_close(env);
  });
}

// ------------------------------------------------------------ JSON

// A key is an object {"values": {name: [type, data]}, "keys": {name: key}};
// integers and bools are numbers, texts strings, byte blocks hex strings.
using nlohmann::json;

json JsonValue(const Entry& e) {
  auto le = [&](int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | e.data[static_cast<size_t>(i)];
    return v;
  };
  switch (e.type) {
    case velreg::kTypeDword: return json::array({e.type, le(4)});
    case velreg::kTypeQword: return json::array({e.type, le(8)});
    case velreg::kTypeBool: return json::array({e.type, le(4) != 0});
    case velreg::kTypeString: return json::array({e.type, std::string(e.data.begin(), e.data.end())});
    case velreg::kTypeWstring: {
      std::string t;
      for (size_t i = 0; i < e.data.size(); i += 2) t.push_back(static_cast<char>(e.data[i]));
      return json::array({e.type, t});
    }
    default: return json::array({e.type, velreg::ToHex(e.data)});
  }
}

// The value's bytes in the client's form again, as the other stores hand
// them out.
std::vector<uint8_t> JsonBytes(const json& v) {
  std::vector<uint8_t> out;
  const uint32_t type = v[0].get<uint32_t>();
  const json& d = v[1];
  if (type == velreg::kTypeString) {
    const std::string& t = d.get_ref<const std::string&>();
    out.assign(t.begin(), t.end());
  } else if (type == velreg::kTypeWstring) {
    for (char ch : d.get_ref<const std::string&>()) PutLe(out, static_cast<uint8_t>(ch), 2);
  } else if (type == velreg::kTypeBinary) {
    out = velreg::FromHex(d.get_ref<const std::string&>());
  } else if (type == velreg::kTypeBool) {
    PutLe(out, d.get<bool>() ? 1 : 0, 4);
  } else {
    PutLe(out, d.get<uint64_t>(), type == velreg::kTypeQword ? 8 : 4);
  }
  return out;
}

size_t JsonSize(const json& v) {
  const json& d = v[1];
  if (d.is_string()) return d.get_ref<const std::string&>().size();
  return d.is_boolean() ? 1 : 8;
}

void Sys(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("json: ") + what + ": " + std::strerror(errno));
}

// `text` replaces the file whole or not at all, and is on the disk when this
// returns: a temporary file beside it, written and synced, renamed over it,
// and the folder synced so that the rename lasts.
void WriteFileDurably(const std::string& file, const std::string& text) {
  const std::string temp = file + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Sys(fd >= 0, "open");
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::close(fd);
    Sys(n > 0, "write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    Sys(false, "fsync");
  }
  Sys(::close(fd) == 0, "close");
  Sys(::rename(temp.c_str(), file.c_str()) == 0, "rename");
  const std::string folder = fs::path(file).parent_path().string();
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Sys(dfd >= 0, "open folder");
  const bool synced = ::fsync(dfd) == 0;
  ::close(dfd);
  Sys(synced, "fsync folder");
}

void RunJson(const Workload& w, const std::string& file, Result* res) {
  {
    json doc;
    Timed(res, kBuild, [&] {
      std::vector<json*> keys(w.paths.size());
      doc = json::object({{"values", json::object()}, {"keys", json::object()}});
      for (size_t k = 0; k < w.paths.size(); ++k) {
        json& parent = w.parent[k] == UINT32_MAX ? doc : *keys[w.parent[k]];
        json& made = parent["keys"][w.names[k]];
        made = json::object({{"values", json::object()}, {"keys", json::object()}});
        keys[k] = &made;
      }
      for (const Entry& e : w.entries) (*keys[e.key])["values"][e.name] = JsonValue(e);
    });
    Timed(res, kSave, [&] { WriteFileDurably(file, doc.dump()); });
  }
  res->file_bytes = fs::file_size(file);

  std::optional<json> doc;
  Timed(res, kRead, [&] {
    std::string text;
    {
      std::ifstream in(file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    doc.emplace(json::parse(text));
    Copy c;
    std::vector<const json*> stack{&*doc};
    while (!stack.empty()) {
      const json* k = stack.back();
      stack.pop_back();
      for (const auto& [name, v] : (*k)["values"].items()) {
        std::vector<uint8_t> bytes = JsonBytes(v);
        res->values_read += c.take(name.data(), name.size(), bytes.data(), bytes.size());
      }
      for (const auto& [name, sub] : (*k)["keys"].items()) stack.push_back(&sub);
    }
  });
  Timed(res, kLookup, [&] {
    for (uint32_t i : w.lookups) {
      const Entry& e = w.entries[i];
      const json* k = &*doc;
      const std::string& path = w.paths[e.key];
      size_t at = 0;
      while (k != nullptr && at <= path.size()) {
        size_t end = path.find('\\', at);
        if (end == std::string::npos) end = path.size();
        const json& keys = (*k)["keys"];
        auto it = keys.find(path.substr(at, end - at));
        k = it == keys.end() ? nullptr : &*it;
        at = end + 1;
      }
      if (k == nullptr) continue;
      const json& values = (*k)["values"];
      auto it = values.find(e.name);
      if (it != values.end()) res->lookups_found += JsonSize(*it) > 0;
    }
  });
  Timed(res, kClose, [&] { doc.reset(); });
}

// ------------------------------------------------------------ driver

struct Store {
  const char* name;
  const char* file;
  std::function<void(const Workload&, const std::string&, Result*)> run;
};

// Runs one store in a child process and returns what it measured.
Result RunChild(const Store& s, const Workload& w, const fs::path& dir) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const std::string file = (dir / s.file).string();
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file + "-lock", ec);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    Result r;
    // Reset the peak resident set to the present one, so that the peak
    // below is this store's alone.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const uint64_t base_kb = StatusKb("VmRSS:");
    try {
      s.run(w, file, &r);
    } catch (const std::exception& e) {
      std::snprintf(r.error, sizeof r.error, "%s", e.what());
    }
    const uint64_t peak_kb = StatusKb("VmHWM:");
    r.peak_bytes = peak_kb > base_kb ? (peak_kb - base_kb) * 1024 : 0;
    const ssize_t n = write(fds[1], &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  Result r;
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof r) std::snprintf(r.error, sizeof r.error, "child ended without a result");
  fs::remove(file, ec);
  fs::remove(file + "-lock", ec);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The default folder for the files: the temporary directory when it is on a
// disk, else the current directory (a tmpfs makes every sync free).
fs::path DefaultBase() {
  constexpr long kTmpfsMagic = 0x01021994;
  const fs::path tmp = fs::temp_directory_path();
  struct statfs st{};
  if (statfs(tmp.c_str(), &st) == 0 && static_cast<long>(st.f_type) != kTmpfsMagic) return tmp;
  return fs::current_path();
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  uint32_t scale = 1;
  fs::path dir;
  std::string only;  // run just this store (for profiling); no targets then
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--scale" && i + 1 < argc) {
      scale = static_cast<uint32_t>(std::clamp(std::atoi(argv[++i]), 1, 100));
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--scale N] [--dir D] [--only STORE]\n", argv[0]);
      return 64;
    }
  }
  dir = (dir.empty() ? DefaultBase() : dir) / ("velreg-compare-" + std::to_string(getpid()));
  fs::create_directories(dir);

  const Workload w = bench_workload::MakeWorkload(scale);
  const Store stores[] = {
      {"velreg", "config.vreg", RunVelreg},
      {"sqlite", "config.sqlite", RunSqlite},
      {"lmdb", "config.mdb", RunLmdb},
      {"json", "config.json", RunJson},
  };
  constexpr size_t kStores = sizeof stores / sizeof stores[0];
  std::vector<Result> runs[kStores];
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t s = 0; s < kStores; ++s) {
      if (!only.empty() && only != stores[s].name) continue;
      Result r = RunChild(stores[s], w, dir);
      if (r.error[0]) {
        std::fprintf(stderr, "%s: %s\n", stores[s].name, r.error);
        return 1;
      }
      if (r.values_read != w.entries.size() || r.lookups_found != w.lookups.size()) {
        std::fprintf(stderr, "%s: read %llu of %zu values, found %llu of %zu lookups\n", stores[s].name,
                     static_cast<unsigned long long>(r.values_read), w.entries.size(),
                     static_cast<unsigned long long>(r.lookups_found), w.lookups.size());
        return 1;
      }
      runs[s].push_back(r);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  const double values = static_cast<double>(w.entries.size());

  if (!only.empty()) {
    for (size_t s = 0; s < kStores; ++s) {
      for (const Result& r : runs[s]) {
        std::printf("%s:", stores[s].name);
        for (int p = 0; p < kPhases; ++p) std::printf(" %s %.1f", kPhaseNames[p], r.ms[p]);
        std::printf(" ms, faults");
        for (int p = 0; p < kPhases; ++p) std::printf(" %llu", static_cast<unsigned long long>(r.faults[p]));
        std::printf(", %llu bytes, peak %.1f B/value\n", static_cast<unsigned long long>(r.file_bytes),
                    static_cast<double>(r.peak_bytes) / values);
      }
    }
    return 0;
  }

  struct Row {
    double ms[kPhases], faults[kPhases], file, peak;
  } rows[kStores];
  for (size_t s = 0; s < kStores; ++s) {
    auto med = [&](auto field) {
      std::vector<double> v;
      for (const Result& r : runs[s]) v.push_back(static_cast<double>(field(r)));
      return Median(v);
    };
    for (int p = 0; p < kPhases; ++p) {
      rows[s].ms[p] = med([p](const Result& r) { return r.ms[p]; });
      rows[s].faults[p] = med([p](const Result& r) { return r.faults[p]; });
    }
    rows[s].file = med([](const Result& r) { return r.file_bytes; });
    rows[s].peak = med([](const Result& r) { return r.peak_bytes; });
  }

  std::printf("workload: scale %u, %zu keys, %zu values, %zu lookups; files in %s; median of %d runs per store\n\n",
              scale, w.paths.size(), w.entries.size(), w.lookups.size(), dir.parent_path().c_str(), reps);
  std::printf("%-8s %9s %8s %11s %12s %11s %9s %12s %13s\n", "store", "build ms", "save ms", "build+save",
              "open+read ms", "lookups ms", "close ms", "file bytes", "peak B/value");
  for (size_t s = 0; s < kStores; ++s) {
    const Row& r = rows[s];
    std::printf("%-8s %9.1f %8.1f %11.1f %12.1f %11.1f %9.1f %12.0f %13.1f\n", stores[s].name, r.ms[kBuild],
                r.ms[kSave], r.ms[kBuild] + r.ms[kSave], r.ms[kRead], r.ms[kLookup], r.ms[kClose], r.file,
                r.peak / values);
  }
  std::printf("\npage faults  %9s %8s %12s %11s %9s\n", "build", "save", "open+read", "lookups", "close");
  for (size_t s = 0; s < kStores; ++s) {
    const Row& r = rows[s];
    std::printf("%-12s %9.0f %8.0f %12.0f %11.0f %9.0f\n", stores[s].name, r.faults[kBuild], r.faults[kSave],
                r.faults[kRead], r.faults[kLookup], r.faults[kClose]);
  }
  std::printf("\n");

  const Row& v = rows[0];
  const Row& sq = rows[1];
  const Row& lm = rows[2];
  const Row& js = rows[3];
  int missed = 0;
  auto target = [&](const char* name, double ratio, double goal) {
    const bool ok = ratio <= goal;
    missed += !ok;
    std::printf("target %s: %.2f (goal %.2f) %s\n", name, ratio, goal, ok ? "ok" : "short");
  };
  // The stores split the work of saving differently (SQLite writes pages
  // while inserting, velreg when it flushes), so saving is compared from the
  // workload in memory to the synced file: build and save together.
  auto saving = [](const Row& r) { return r.ms[kBuild] + r.ms[kSave]; };
  target("open+read vs sqlite", v.ms[kRead] / sq.ms[kRead], 1.0);
  target("open+read vs lmdb", v.ms[kRead] / lm.ms[kRead], 2.0);
  target("close vs own open+read", v.ms[kClose] / v.ms[kRead], 0.1);
  target("build+save vs lmdb", saving(v) / saving(lm), 1.0);
  target("build+save vs sqlite", saving(v) / saving(sq), 1.0);
  target("memory bytes per value", v.peak / values, 165.0);
  target("file vs smallest peer", v.file / std::min({sq.file, lm.file, js.file}), 1.0);
  return missed == 0 ? 0 : 2;
}
