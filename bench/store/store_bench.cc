// Open, read, write and save a configuration held by velreg on a file store,
// beside SQLite holding the same data in a file, measured in one run.
//
//   build/default/bench/store/bench_store
//   VELREG_BENCH_DIR=/some/dir build/default/bench/store/bench_store   (where the files go)
//
// The configuration: N keys (1,000 and 10,000) below "root key" in three or
// four levels (ten top keys, ten children per key), each key holding 5 to 10
// values of mixed types (dwords, short texts, short wide texts, byte blocks of
// 8 to 32 bytes). SQLite holds it as the table
//   kv(path TEXT, name TEXT, type INTEGER, value BLOB, PRIMARY KEY(path, name))
// with the interface type code and the bytes a client passes (integers
// little-endian, texts without terminator, wide texts as UTF-16LE units).
//
// Steps, each per store and size (times per whole step):
//   open    velreg: open the file and load the image, then close (frees the tree);
//           SQLite: open the file, prepare the statements (reads the schema), close
//   get     every value by its key path and name, on an open store
//   set     1,000 values spread over the configuration get new contents;
//           SQLite: BEGIN and 1,000 upserts (the COMMIT is left untimed)
//   flush   velreg: write the image to the file (temporary file, fsync,
//           rename); SQLite: COMMIT of the 1,000 upserts (made untimed)
//   cycle   open, get every value, set 1,000, flush, close
// Both stores run with their defaults, so both sync the file on every save.
//
// Stores: "velreg" goes through the C++ client API (client/velreg.h), as an
// application would; "velreg-direct" drives the module's method table
// through hostkit without the client layer, to show what the client costs;
// "sqlite" is the peer. After the run a summary prints each step's time per
// store, the ratios velreg / SQLite and the file sizes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/common/sqlite_exec.h"
#include "client/velreg.h"
#include "velmar/host_api.h"
#include "host/module.h"
#include "hostkit/hostkit.h"
#include "registry/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFanout = 10;
constexpr size_t kWrites = 1000;

// ------------------------------------------------------------ configuration

struct ValueTemplate {
  const char* name;
  uint32_t type;
};

// A key holds the first 5 to 10 of these.
constexpr ValueTemplate kTemplates[] = {
    {"enabled", velreg::kTypeDword},       {"title", velreg::kTypeString},
    {"port", velreg::kTypeDword},          {"label", velreg::kTypeWstring},
    {"fingerprint", velreg::kTypeBinary},  {"timeout ms", velreg::kTypeDword},
    {"host", velreg::kTypeString},         {"display name", velreg::kTypeWstring},
    {"colour", velreg::kTypeBinary},       {"retries", velreg::kTypeDword},
};

constexpr const char* kLevelNames[] = {"section", "group", "entry", "item", "leaf"};

struct Entry {
  size_t key;  // index into Config::paths
  std::string name;
  velreg::Value value;
};

struct Config {
  uint32_t keys = 0;
  std::vector<std::string> paths;  // "section 3\group 31\entry 317"
  std::vector<Entry> entries;      // every value, key by key
  std::vector<size_t> writes;      // indices into entries, kWrites of them
};

uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// The value of template `t` for seed `seed`; `rev` > 0 gives the contents a
// write puts there (same type, similar size, different bytes).
velreg::Value MakeValue(uint32_t type, uint32_t seed, uint32_t rev) {
  const uint32_t h = Mix(seed * 2654435761u + rev);
  switch (type) {
    case velreg::kTypeDword:
      return velreg::Value::Unsigned(velreg::kTypeDword, h % 100000u);
    case velreg::kTypeString:
      return velreg::Value::Text((rev ? "changed " : "value ") + std::to_string(h % 1000000u) +
                                 (h % 3 == 0 ? " for the display" : ""));
    case velreg::kTypeWstring: {
      std::u16string w = rev ? u"Geändert " : u"Übersicht ";
      for (char c : std::to_string(h % 100000u)) w.push_back(static_cast<char16_t>(c));
      return velreg::Value::WideText(w);
    }
    default: {
      std::vector<uint8_t> b(8 + h % 25);
      uint32_t x = h;
      for (uint8_t& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 24);
      }
      return velreg::Value::Bytes(std::move(b));
    }
  }
}

Config MakeConfig(uint32_t keys) {
  Config c;
  c.keys = keys;
  c.paths.reserve(keys);
  for (uint32_t i = 0; i < keys; ++i) {
    // Keys 0..9 sit below the root key; key i >= 10 below key i / 10 - 1.
    std::string path;
    uint32_t level = 0;
    if (i >= kFanout) {
      const uint32_t parent = i / kFanout - 1;
      path = c.paths[parent] + "\\";
      level = static_cast<uint32_t>(std::count(path.begin(), path.end(), '\\'));
    }
    path += std::string(kLevelNames[std::min<uint32_t>(level, 4)]) + " " + std::to_string(i);
    c.paths.push_back(std::move(path));
    const uint32_t count = 5 + Mix(i) % 6;
    for (uint32_t j = 0; j < count; ++j)
      c.entries.push_back({i, kTemplates[j].name, MakeValue(kTemplates[j].type, i * 16 + j, 0)});
  }
  const size_t step = c.entries.size() / kWrites;
  for (size_t w = 0; w < kWrites; ++w) c.writes.push_back(w * step + (Mix(static_cast<uint32_t>(w)) % step));
  return c;
}

// The new contents of write number `w` in round `round` (>= 1).
velreg::Value WriteValue(const Config& c, size_t w, uint32_t round) {
  const Entry& e = c.entries[c.writes[w]];
  return MakeValue(e.value.type(), static_cast<uint32_t>(c.writes[w]), round);
}

// ------------------------------------------------------------ fixture files

struct Fixture {
  Config config;
  std::string image_path;
  std::string db_path;
  uint64_t image_bytes = 0;  // sizes right after the files were made
  uint64_t db_bytes = 0;
};

fs::path BenchDir() {
  static fs::path dir = [] {
    fs::path d;
    if (const char* env = std::getenv("VELREG_BENCH_DIR"); env && *env)
      d = env;
    else
      d = fs::temp_directory_path() / ("velreg-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

using bench_sqlite::SqlExec;

void SqlCheck(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db));
}

constexpr char kSelect[] = "SELECT type, value FROM kv WHERE path = ?1 AND name = ?2";
constexpr char kUpsert[] =
    "INSERT INTO kv(path, name, type, value) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(path, name) DO UPDATE SET type = excluded.type, value = excluded.value";

// An open SQLite connection with both statements prepared.
struct Sql {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* upsert = nullptr;

  explicit Sql(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      std::string m = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw std::runtime_error("sqlite: open " + path + ": " + m);
    }
  }
  void Prepare() {
    SqlCheck(db, sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr), "prepare select");
    SqlCheck(db, sqlite3_prepare_v2(db, kUpsert, -1, &upsert, nullptr), "prepare upsert");
  }
  ~Sql() {
    sqlite3_finalize(select);
    sqlite3_finalize(upsert);
    sqlite3_close(db);
  }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  velreg::Value Get(const std::string& path, const std::string& name) {
    sqlite3_reset(select);
    sqlite3_bind_text(select, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(select, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(select);
    if (rc != SQLITE_ROW) throw std::runtime_error("sqlite: no value " + path + " " + name);
    const auto type = static_cast<uint32_t>(sqlite3_column_int64(select, 0));
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
    const int n = sqlite3_column_bytes(select, 1);
    return velreg::Value(type, std::vector<uint8_t>(p, p + n));
  }
  void Set(const std::string& path, const std::string& name, const velreg::Value& v) {
    sqlite3_reset(upsert);
    sqlite3_bind_text(upsert, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 3, v.type());
    sqlite3_bind_blob(upsert, 4, v.data().data(), static_cast<int>(v.data().size()), SQLITE_STATIC);
    SqlCheck(db, sqlite3_step(upsert), "upsert");
  }
};

void BuildVelreg(const Fixture& f) {
  velreg::OpenOptions o;
  o.writable = true;
  o.create_new = true;
  o.replace_existing = true;
  velreg::Registry reg = velreg::Registry::OpenFile(f.image_path, o);
  velreg::Key root = reg.root();
  std::vector<velreg::Key> keys;
  keys.reserve(f.config.paths.size());
  for (const std::string& p : f.config.paths) keys.push_back(root.open(p, true));
  for (const Entry& e : f.config.entries) keys[e.key].set(e.name, e.value);
  reg.flush(true);
  reg.close();
}

void BuildSqlite(const Fixture& f) {
  fs::remove(f.db_path);
  Sql s(f.db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  SqlExec(s.db,
          "CREATE TABLE kv(path TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, "
          "value BLOB, PRIMARY KEY(path, name))");
  s.Prepare();
  SqlExec(s.db, "BEGIN");
  for (const Entry& e : f.config.entries) s.Set(f.config.paths[e.key], e.name, e.value);
  SqlExec(s.db, "COMMIT");
}

// Reads both files back once, so no figure comes from a store that lost data.
void Verify(const Fixture& f) {
  velreg::Registry reg = velreg::Registry::OpenFile(f.image_path);
  velreg::Key root = reg.root();
  Sql s(f.db_path);
  s.Prepare();
  for (const Entry& e : f.config.entries) {
    const std::string& p = f.config.paths[e.key];
    if (!(root.open(p).get(e.name) == e.value) || !(s.Get(p, e.name) == e.value))
      throw std::runtime_error("fixture read back differs at " + p + " " + e.name);
  }
}

std::map<int64_t, Fixture>& Fixtures() {
  static std::map<int64_t, Fixture> made;
  return made;
}

const Fixture& GetFixture(int64_t keys) {
  std::map<int64_t, Fixture>& made = Fixtures();
  auto it = made.find(keys);
  if (it != made.end()) return it->second;
  Fixture f;
  f.config = MakeConfig(static_cast<uint32_t>(keys));
  f.image_path = (BenchDir() / ("config-" + std::to_string(keys) + ".vreg")).string();
  f.db_path = (BenchDir() / ("config-" + std::to_string(keys) + ".sqlite")).string();
  BuildVelreg(f);
  BuildSqlite(f);
  Verify(f);
  f.image_bytes = fs::file_size(f.image_path);
  f.db_bytes = fs::file_size(f.db_path);
  return made.emplace(keys, std::move(f)).first->second;
}

void Fail(benchmark::State& state, const std::exception& e) { state.SkipWithError(e.what()); }

// ------------------------------------------------------------ velreg, client API

velreg::Registry OpenClient(const Fixture& f) {
  velreg::OpenOptions o;
  o.writable = true;
  return velreg::Registry::OpenFile(f.image_path, o);
}

size_t ClientGetAll(const Fixture& f, const velreg::Key& root) {
  size_t bytes = 0;
  for (const Entry& e : f.config.entries) {
    velreg::Value v = root.open(f.config.paths[e.key]).get(e.name);
    bytes += v.data().size();
    benchmark::DoNotOptimize(v);
  }
  return bytes;
}

void ClientSetAll(const Fixture& f, const velreg::Key& root, const std::vector<velreg::Value>& vals) {
  for (size_t w = 0; w < kWrites; ++w) {
    const Entry& e = f.config.entries[f.config.writes[w]];
    root.open(f.config.paths[e.key]).set(e.name, vals[w]);
  }
}

std::vector<velreg::Value> Round(const Fixture& f, uint32_t round) {
  std::vector<velreg::Value> v;
  v.reserve(kWrites);
  for (size_t w = 0; w < kWrites; ++w) v.push_back(WriteValue(f.config, w, round));
  return v;
}

void VelregOpen(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    velreg::ModuleScope module;  // the module stays loaded, as in an application
    for (auto _ : state) {
      velreg::Registry reg = OpenClient(f);
      reg.close();
    }
    state.counters["file_bytes"] = static_cast<double>(f.image_bytes);
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void VelregGet(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    velreg::Registry reg = OpenClient(f);
    velreg::Key root = reg.root();
    for (auto _ : state) benchmark::DoNotOptimize(ClientGetAll(f, root));
    state.counters["values"] = static_cast<double>(f.config.entries.size());
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void VelregSet(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    velreg::Registry reg = OpenClient(f);
    velreg::Key root = reg.root();
    size_t n = 0;
    for (auto _ : state) ClientSetAll(f, root, rounds[n++ % 2]);
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void VelregFlush(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    velreg::Registry reg = OpenClient(f);
    velreg::Key root = reg.root();
    size_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      ClientSetAll(f, root, rounds[n++ % 2]);
      state.ResumeTiming();
      reg.flush(true);
    }
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void VelregCycle(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    velreg::ModuleScope module;
    size_t n = 0;
    for (auto _ : state) {
      velreg::Registry reg = OpenClient(f);
      velreg::Key root = reg.root();
      benchmark::DoNotOptimize(ClientGetAll(f, root));
      ClientSetAll(f, root, rounds[n++ % 2]);
      reg.flush(true);
      reg.close();
    }
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

// ------------------------------------------------------------ velreg, method table

// One hostkit host with the module loaded and one registry object on the
// fixture's file, driven through the registered tables only.
class Direct {
 public:
  Direct() {
    uint32_t out = 0;
    if (!host_.LoadModule(ModuleEntry, &out)) throw std::runtime_error("load the registry module");
  }
  ~Direct() {
    Close();
    host_.UnloadModule();
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  void Open(const std::string& path) {
    Check(host_.CreateObject(&obj_), "create object");
    Check(host_.SetDword(obj_, PROP_READ_ONLY, 0u), "set read-only");
    Check(host_.SetString(obj_, PROP_STORE_NAME, path), "set store name");
    Check(host_.CreateDone(obj_), "open");
    void* current = nullptr;
    Check(host_.GetPointer(obj_, PROP_CURRENT_KEY, &current), "current key");
    root_ = static_cast<KeyHandle>(current);
  }
  void Close() {
    if (obj_) Check(host_.CloseObject(obj_), "close");
    obj_ = nullptr;
  }
  KeyHandle Key(const std::string& path) {
    KeyHandle k = nullptr;
    Check(host_.Call<OpenKeyFn>(obj_, MethodSlot::OpenKey, &k, root_, path.c_str(), 0u), "open key");
    return k;
  }
  uint32_t Get(const std::string& path, const std::string& name) {
    uint32_t size = 0, type = 0;
    Check(host_.Call<GetValueFn>(obj_, MethodSlot::GetValue, &size, Key(path), name.c_str(), &type,
                                 static_cast<void*>(buf_), static_cast<uint32_t>(sizeof buf_)),
          "get value");
    return size;
  }
  void Set(const std::string& path, const std::string& name, const velreg::Value& v) {
    // The interface takes texts with their terminator.
    const velreg::TypeInfo* t = v.info();
    const uint32_t extra = t->kind == velreg::ValueKind::kText ? 1 : t->kind == velreg::ValueKind::kWideText ? 2 : 0;
    std::copy(v.data().begin(), v.data().end(), buf_);
    std::fill_n(buf_ + v.data().size(), extra, uint8_t{0});
    Check(host_.Call<SetValueFn>(obj_, MethodSlot::SetValue, Key(path), name.c_str(), v.type(),
                                 static_cast<const void*>(buf_), static_cast<uint32_t>(v.data().size() + extra), 1u),
          "set value");
  }
  void Flush() { Check(host_.Call<FlushFn>(obj_, MethodSlot::Flush, 1u), "flush"); }

 private:
  static void Check(uint32_t rc, const char* what) {
    if (ResultFailed(rc)) throw std::runtime_error(std::string("velreg-direct: ") + what + ": " + velreg::ResultName(rc));
  }
  hostkit::Host host_{/*check_blocks=*/false};
  HostObject* obj_ = nullptr;
  KeyHandle root_ = nullptr;
  uint8_t buf_[256] = {};
};

size_t DirectGetAll(const Fixture& f, Direct& d) {
  size_t bytes = 0;
  for (const Entry& e : f.config.entries) bytes += d.Get(f.config.paths[e.key], e.name);
  return bytes;
}

void DirectSetAll(const Fixture& f, Direct& d, const std::vector<velreg::Value>& vals) {
  for (size_t w = 0; w < kWrites; ++w) {
    const Entry& e = f.config.entries[f.config.writes[w]];
    d.Set(f.config.paths[e.key], e.name, vals[w]);
  }
}

void DirectOpen(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    Direct d;
    for (auto _ : state) {
      d.Open(f.image_path);
      d.Close();
    }
    state.counters["file_bytes"] = static_cast<double>(f.image_bytes);
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void DirectGet(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    Direct d;
    d.Open(f.image_path);
    for (auto _ : state) benchmark::DoNotOptimize(DirectGetAll(f, d));
    state.counters["values"] = static_cast<double>(f.config.entries.size());
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void DirectSet(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    Direct d;
    d.Open(f.image_path);
    size_t n = 0;
    for (auto _ : state) DirectSetAll(f, d, rounds[n++ % 2]);
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void DirectFlush(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    Direct d;
    d.Open(f.image_path);
    size_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      DirectSetAll(f, d, rounds[n++ % 2]);
      state.ResumeTiming();
      d.Flush();
    }
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void DirectCycle(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    Direct d;
    size_t n = 0;
    for (auto _ : state) {
      d.Open(f.image_path);
      benchmark::DoNotOptimize(DirectGetAll(f, d));
      DirectSetAll(f, d, rounds[n++ % 2]);
      d.Flush();
      d.Close();
    }
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

// ------------------------------------------------------------ SQLite

// Reads every value inside one read transaction, as a program loading its
// configuration would; with `autocommit` each SELECT is a transaction of its
// own and takes and drops the file lock (SQLite's default behaviour).
size_t SqlGetAll(const Fixture& f, Sql& s, bool autocommit = false) {
  if (!autocommit) SqlExec(s.db, "BEGIN");
  size_t bytes = 0;
  for (const Entry& e : f.config.entries) {
    velreg::Value v = s.Get(f.config.paths[e.key], e.name);
    bytes += v.data().size();
    benchmark::DoNotOptimize(v);
  }
  // The statement holds the read open until it is reset.
  sqlite3_reset(s.select);
  if (!autocommit) SqlExec(s.db, "COMMIT");
  return bytes;
}

void SqlSetAll(const Fixture& f, Sql& s, const std::vector<velreg::Value>& vals) {
  SqlExec(s.db, "BEGIN");
  for (size_t w = 0; w < kWrites; ++w) {
    const Entry& e = f.config.entries[f.config.writes[w]];
    s.Set(f.config.paths[e.key], e.name, vals[w]);
  }
}

void SqliteOpen(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    for (auto _ : state) {
      Sql s(f.db_path);
      s.Prepare();
    }
    state.counters["file_bytes"] = static_cast<double>(f.db_bytes);
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void SqliteGet(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    Sql s(f.db_path);
    s.Prepare();
    for (auto _ : state) benchmark::DoNotOptimize(SqlGetAll(f, s));
    state.counters["values"] = static_cast<double>(f.config.entries.size());
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void SqliteGetAutocommit(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    Sql s(f.db_path);
    s.Prepare();
    for (auto _ : state) benchmark::DoNotOptimize(SqlGetAll(f, s, true));
    state.counters["values"] = static_cast<double>(f.config.entries.size());
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void SqliteSet(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    Sql s(f.db_path);
    s.Prepare();
    size_t n = 0;
    for (auto _ : state) {
      SqlSetAll(f, s, rounds[n++ % 2]);
      state.PauseTiming();
      SqlExec(s.db, "COMMIT");
      state.ResumeTiming();
    }
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void SqliteFlush(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    Sql s(f.db_path);
    s.Prepare();
    size_t n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      SqlSetAll(f, s, rounds[n++ % 2]);
      state.ResumeTiming();
      SqlExec(s.db, "COMMIT");
    }
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

void SqliteCycle(benchmark::State& state) {
  try {
    const Fixture& f = GetFixture(state.range(0));
    const std::vector<velreg::Value> rounds[2] = {Round(f, 1), Round(f, 2)};
    size_t n = 0;
    for (auto _ : state) {
      Sql s(f.db_path);
      s.Prepare();
      benchmark::DoNotOptimize(SqlGetAll(f, s));
      SqlSetAll(f, s, rounds[n++ % 2]);
      SqlExec(s.db, "COMMIT");
    }
  } catch (const std::exception& e) {
    Fail(state, e);
  }
}

// ------------------------------------------------------------ summary

constexpr const char* kStores[] = {"velreg", "velreg-direct", "sqlite"};
constexpr const char* kSteps[] = {"open", "get", "get-autocommit", "set", "flush", "cycle"};
constexpr int64_t kSizes[] = {1000, 10000};

// Prints as the console reporter does and keeps each run's mean real time
// per iteration (the fastest repetition when there are several).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so a saved run reads as plain text.
  SummaryReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto [it, fresh] = seconds_.emplace(r.run_name.str(), t);
      if (!fresh) it->second = std::min(it->second, t);
    }
  }

  void PrintSummary() const {
    std::printf("\nSummary: milliseconds per step; ratio = velreg / SQLite (below 1: velreg faster)\n");
    std::printf("(open: velreg loads the whole image, SQLite reads only its schema)\n");
    std::printf("%-14s %6s %10s %10s %10s %9s %9s\n", "step", "keys", "velreg", "direct", "sqlite", "ratio",
                "direct/sq");
    for (int64_t n : kSizes) {
      for (const char* step : kSteps) {
        double t[3] = {-1, -1, -1};
        for (int s = 0; s < 3; ++s) {
          // The autocommit row sets velreg's one read path against it.
          const std::string own = s < 2 && std::string(step) == "get-autocommit" ? "get" : step;
          auto it = seconds_.find(std::string(kStores[s]) + "/" + own + "/" + std::to_string(n));
          if (it != seconds_.end()) t[s] = it->second * 1e3;
        }
        if (t[0] < 0 && t[1] < 0 && t[2] < 0) continue;
        std::printf("%-14s %6lld %s %s %s %s %s\n", step, static_cast<long long>(n), Ms(t[0]).c_str(),
                    Ms(t[1]).c_str(), Ms(t[2]).c_str(), Ratio(t[0], t[2]).c_str(), Ratio(t[1], t[2]).c_str());
      }
    }
  }

 private:
  static std::string Ms(double ms) {
    char b[32];
    if (ms < 0) return "         -";
    std::snprintf(b, sizeof b, "%10.3f", ms);
    return b;
  }
  static std::string Ratio(double a, double b) {
    char buf[32];
    if (a < 0 || b <= 0) return "        -";
    std::snprintf(buf, sizeof buf, "%9.2f", a / b);
    return buf;
  }
  std::map<std::string, double> seconds_;
};

void PrintSizes() {
  std::printf("\nFile sizes after the files were made (bytes)\n");
  std::printf("%6s %8s %12s %12s %9s\n", "keys", "values", "velreg", "sqlite", "ratio");
  for (const auto& [n, f] : Fixtures()) {
    std::printf("%6lld %8zu %12llu %12llu %9.2f\n", static_cast<long long>(n), f.config.entries.size(),
                static_cast<unsigned long long>(f.image_bytes), static_cast<unsigned long long>(f.db_bytes),
                static_cast<double>(f.image_bytes) / static_cast<double>(f.db_bytes));
  }
}

void Register(const char* store, const char* step, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark((std::string(store) + "/" + step).c_str(), fn)
      ->Unit(benchmark::kMillisecond)
      ->Arg(kSizes[0])
      ->Arg(kSizes[1]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Step by step, so each step's three stores are printed together.
  void (*const fns[5][3])(benchmark::State&) = {
      {VelregOpen, DirectOpen, SqliteOpen},     {VelregGet, DirectGet, SqliteGet},
      {VelregSet, DirectSet, SqliteSet},        {VelregFlush, DirectFlush, SqliteFlush},
      {VelregCycle, DirectCycle, SqliteCycle},
  };
  const char* const names[5] = {"open", "get", "set", "flush", "cycle"};
  for (int step = 0; step < 5; ++step) {
    for (int s = 0; s < 3; ++s) Register(kStores[s], names[step], fns[step][s]);
    if (step == 1) Register("sqlite", "get-autocommit", SqliteGetAutocommit);
  }

  std::printf("files in %s\n", BenchDir().string().c_str());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  PrintSizes();
  benchmark::Shutdown();
  if (!std::getenv("VELREG_BENCH_DIR")) {
    std::error_code ec;
    fs::remove_all(BenchDir(), ec);
  }
  return 0;
}
