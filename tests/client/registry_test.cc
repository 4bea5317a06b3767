#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <fstream>
#include <iterator>

#include "client/velreg.h"
#include "common/client_calls.h"
#include "hostkit/workers.h"
#include "velmar/host_api.h"

namespace velreg {
namespace {

using client_test::CodeOf;
using client_test::Writable;

// A value of every writable type, as SetValue takes it, and the value it
// reads back as.
std::vector<std::pair<Value, Value>> EveryType() {
  std::vector<std::pair<Value, Value>> out;
  for (const TypeInfo& t : AllTypes()) {
    if (!t.writable || t.reads_as == 0) continue;
    Value v;
    switch (t.kind) {
      case ValueKind::kUnsigned: v = Value::Unsigned(t.code, t.width == 1 ? 200 : 60000); break;
      case ValueKind::kSigned: v = Value::Integer(t.code, -100); break;
      case ValueKind::kBool: v = Value::Unsigned(t.code, 1); break;
      case ValueKind::kText: v = Value::Text("text \xC3\xA9", t.code); break;
      case ValueKind::kWideText: v = Value::WideText(u"wide \u00e9", t.code); break;
      case ValueKind::kBytes: v = Value::Bytes(std::vector<uint8_t>(t.width ? t.width : 300, 7), t.code); break;
      case ValueKind::kNone: continue;
    }
    // A value reads back in the type the module reports, with the bytes that
    // type holds (a sign-extended byte stored as an unsigned byte keeps its
    // bit pattern).
    out.push_back({v, Value(t.reads_as, v.data())});
  }
  return out;
}

TEST(Registry, EveryTypeReadsBackInItsReportedType) {
  Registry reg = Registry::InMemory(Writable());
  Key k = reg.root().open("types", true);
  for (const auto& [in, out] : EveryType()) {
    const std::string name = TypeName(in.type());
    k.set(name, in);
    EXPECT_EQ(k.get(name), out) << name;
  }
  // The same values come back through a saved and reloaded image, and by
  // index in the order they were written.
  Registry again = Registry::FromImage(reg.image());
  std::vector<ValueEntry> values = again.root().open("types").values();
  const auto expected = EveryType();
  ASSERT_EQ(values.size(), expected.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].name, TypeName(expected[i].first.type()));
    EXPECT_EQ(values[i].value, expected[i].second) << values[i].name;
  }
}

#if defined(__linux__)
// Threads of this process.
long ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

// The save workers start with the first save that hands them jobs: a large
// save runs on them and reads back whole, and a registry that is only read
// leaves no thread behind its load.
TEST(Registry, SaveWorkersStartWithTheFirstLargeSaveOnly) {
  std::vector<uint8_t> image;
  {
    const long before = ThreadCount();
    Registry reg = Registry::InMemory(Writable());
    Key k = reg.root().open("data", true);
    // Varied bytes, so the tree stream stays past the size a save splits.
    std::vector<uint8_t> bytes(4096);
    uint32_t x = 1;
    for (int i = 0; i < 400; ++i) {
      for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
      k.set("v" + std::to_string(i), Value::Bytes(bytes));
    }
    EXPECT_EQ(ThreadCount(), before);
    image = reg.image();
    if (hostkit::WorkerPool::ConfiguredWorkers() >= 2) {
      EXPECT_GT(ThreadCount(), before);
    }
  }
  // Counted only now: a sanitizer may keep a thread of its own from the
  // first thread a process starts.
  const long before = ThreadCount();
  Registry again = Registry::FromImage(image);
  EXPECT_EQ(again.root().open("data").values().size(), 400u);
  EXPECT_EQ(ThreadCount(), before);
}
#endif

TEST(Registry, ValuesAndGetReadLongNamesAndLargeValuesWhole) {
  // Sizes on both sides of what one read by index, or by name, takes in:
  // names and values that fit, that nearly fill it, and that need a second
  // read; texts on both sides of what a write passes without a heap copy.
  Registry reg = Registry::InMemory(Writable());
  Key k = reg.root().open("sizes", true);
  std::vector<std::pair<std::string, Value>> want;
  int n = 0;
  for (size_t name_len : {1u, 200u, 223u, 224u, 225u, 255u, 256u, 1000u}) {
    for (size_t data_len : {0u, 1u, 478u, 479u, 480u, 481u, 510u, 512u, 990u, 991u, 992u, 993u, 1024u, 5000u}) {
      std::string name = std::to_string(n++) + ":";
      name.resize(name_len < name.size() ? name.size() : name_len, 'n');
      std::vector<uint8_t> bytes(data_len);
      for (size_t i = 0; i < data_len; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + n);
      Value v = data_len % 2 ? Value::Bytes(bytes) : Value::Text(std::string(data_len, 't'));
      k.set(name, v);
      want.push_back({name, v});
    }
  }
  std::vector<ValueEntry> got = k.values();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first) << i;
    EXPECT_EQ(got[i].value, want[i].second) << i;
    EXPECT_EQ(k.get(want[i].first), want[i].second) << i;
  }
  // The visit hands out the same names and values, through buffers it
  // reuses and grows for the large ones.
  std::vector<ValueEntry> visited;
  k.visit_values([&](const ValueView& v) { visited.push_back({std::string(v.name), v.value()}); });
  EXPECT_EQ(visited, got);
}

TEST(Registry, VisitsGiveEveryNameWholeAndEachKeyItsOwnHandle) {
  // Short names of every length around the visit's eight-byte name scan,
  // with bytes whose high bit is set or that are one above zero (the cases
  // a word-wise zero test must not take for a terminator), in a saved and
  // reloaded image.
  Registry reg = Registry::InMemory(Writable());
  Key k = reg.root().open("names", true);
  std::vector<ValueEntry> want;
  const char fill[] = {'\x01', '\x80', '\xFF', 'a', '\x7F', '\xC3'};
  for (size_t len = 0; len <= 25; ++len) {
    std::string name(len, 'x');
    for (size_t i = 0; i < len; ++i) name[i] = fill[(i + len) % sizeof fill];
    if (len > 0) name[0] = static_cast<char>('A' + len);  // unique
    want.push_back({name, Value::Unsigned(kTypeDword, len)});
    k.set(name, want.back().value);
  }
  for (int i = 0; i < 3; ++i) reg.root().open("names\\child " + std::to_string(i) + "\\leaf", true);
  Registry again = Registry::FromImage(reg.image());
  const Key loaded = again.root().open("names");
  std::vector<ValueEntry> visited;
  loaded.visit_values([&](const ValueView& v) { visited.push_back({std::string(v.name), v.value()}); });
  EXPECT_EQ(visited, want);
  EXPECT_EQ(loaded.values(), want);

  // Keys a visit hands out stay the keys they named once it has moved on.
  std::vector<std::pair<Key, size_t>> kept;
  visited.clear();
  loaded.visit([&](const Key& key, size_t depth) { kept.emplace_back(key, depth); },
               [&](const ValueView& v) { visited.push_back({std::string(v.name), v.value()}); });
  EXPECT_EQ(visited, want);
  std::vector<std::pair<std::string, size_t>> paths;
  for (const auto& [key, depth] : kept) paths.emplace_back(key.full_path(), depth);
  const std::string top = "\\root key\\names";
  const std::vector<std::pair<std::string, size_t>> expected = {
      {top, 0},
      {top + "\\child 0", 1}, {top + "\\child 0\\leaf", 2},
      {top + "\\child 1", 1}, {top + "\\child 1\\leaf", 2},
      {top + "\\child 2", 1}, {top + "\\child 2\\leaf", 2},
  };
  EXPECT_EQ(paths, expected);

  // Key names on both sides of what one name read takes in, by name() and
  // in a copy of the subtree.
  const Key sizes = reg.root().open("key sizes", true);
  std::vector<std::string> names;
  for (size_t len : {1u, 254u, 255u, 256u, 1000u}) {
    names.push_back(std::to_string(len) + std::string(len - std::to_string(len).size(), 'k'));
    EXPECT_EQ(sizes.open(names.back(), true).name(), names.back());
  }
  const KeyTree copy = Registry::FromImage(reg.image()).root().open("key sizes").read();
  ASSERT_EQ(copy.keys.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(copy.keys[i].name, names[i]);
}

TEST(Registry, KeysAreCreatedListedAndDeleted) {
  Registry reg = Registry::InMemory(Writable());
  Key root = reg.root();
  EXPECT_EQ(root.name(), "root key");
  Key c = root.open("a/b\\c", true);
  EXPECT_EQ(c.full_path(), "\\root key\\a\\b\\c");
  root.open("a\\second", true);
  std::vector<Key> subs = root.open("a").subkeys();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].name(), "b");
  EXPECT_EQ(subs[1].name(), "second");
  EXPECT_FALSE(root.find("a\\missing"));
  root.remove("a/b");
  EXPECT_FALSE(root.find("a\\b\\c"));
  EXPECT_EQ(root.open("a").subkey_count(), 1u);
}

// Names and values of a key in their order, for comparing whole lists.
std::vector<std::pair<std::string, Value>> Listed(const Key& k) {
  std::vector<std::pair<std::string, Value>> out;
  for (ValueEntry& e : k.values()) out.emplace_back(e.name, e.value);
  return out;
}

TEST(Registry, ReplaceAndRenameKeepTheValuesPlace) {
  Registry reg = Registry::InMemory(Writable());
  Key k = reg.root().open("k", true);
  k.set("a", Value::Unsigned(kTypeByte, 1));
  k.set("port", Value::Unsigned(kTypeWord, 8443));
  k.set("title", Value::Text("x"));
  k.set("z", Value::Bytes({1, 2, 3}));
  k.replace_value("port", Value::Text("8443"));
  k.rename_value("title", "name");
  const std::vector<std::pair<std::string, Value>> expected = {{"a", Value::Unsigned(kTypeByte, 1)},
                                                               {"port", Value::Text("8443")},
                                                               {"name", Value::Text("x")},
                                                               {"z", Value::Bytes({1, 2, 3})}};
  EXPECT_EQ(Listed(k), expected);
  // The order survives the image.
  EXPECT_EQ(Listed(Registry::FromImage(reg.image()).root().open("k")), expected);

  // Refusals change nothing.
  EXPECT_EQ(CodeOf([&] { k.rename_value("missing", "b"); }), ERR_NOT_FOUND);
  EXPECT_EQ(CodeOf([&] { k.replace_value("missing", Value::Text("b")); }), ERR_NOT_FOUND);
  EXPECT_EQ(CodeOf([&] { k.rename_value("a", "z"); }), ERR_BAD_PARAMETER);
  EXPECT_THROW(k.replace_value("port", Value::Text(std::string(70000, 'x'))), LimitError);
  EXPECT_EQ(Listed(k), expected);
}

// A number written over a stored number of another type keeps the stored
// type: it is converted when it fits (a truth value holds any number of its
// width), and refused, the value unchanged, when the stored type would read
// it as another number.
TEST(Registry, NumbersWrittenOverAnotherNumberTypeKeepItOrAreRefused) {
  struct Case {
    Value stored, written;
    std::optional<Value> kept;  // nullopt: refused
  } cases[] = {
      {Value::Unsigned(kTypeWord, 5), Value::Unsigned(kTypeDword, 7), Value::Unsigned(kTypeWord, 7)},
      {Value::Unsigned(kTypeWord, 5), Value::Unsigned(kTypeDword, 70000), std::nullopt},
      {Value::Unsigned(kTypeBool, 1), Value::Unsigned(kTypeDword, 0), Value::Unsigned(kTypeBool, 0)},
      {Value::Unsigned(kTypeBool, 0), Value::Unsigned(kTypeDword, 256), Value::Unsigned(kTypeBool, 256)},
      {Value::Unsigned(kTypeBool, 0), Value::Unsigned(kTypeQword, uint64_t{1} << 32), std::nullopt},
      {Value::Unsigned(kTypeBool, 0), Value::Integer(kTypeLong, -1), std::nullopt},
      {Value::Integer(kTypeLong, 5), Value::Unsigned(kTypeDword, 0xFFFFFFFFu), std::nullopt},
      {Value::Integer(kTypeLong, 5), Value::Integer(kTypeLonglong, -3), Value::Integer(kTypeLong, -3)},
      {Value::Unsigned(kTypeDword, 5), Value::Integer(kTypeLong, -1), std::nullopt},
      {Value::Unsigned(kTypeDword, 5), Value::Unsigned(kTypeQword, uint64_t{1} << 40), std::nullopt},
  };
  Registry reg = Registry::InMemory(Writable());
  Key k = reg.root().open("k", true);
  for (const Case& c : cases) {
    if (k.find_value("v")) k.replace_value("v", c.stored);
    else k.set("v", c.stored);
    SCOPED_TRACE(TypeName(c.stored.type()) + " <- " + TypeName(c.written.type()) + " " +
                 std::to_string(c.written.as_signed()));
    if (c.kept) {
      k.set("v", c.written);
      EXPECT_EQ(k.get("v"), *c.kept);
    } else {
      EXPECT_EQ(CodeOf([&] { k.set("v", c.written); }), ERR_BAD_PARAMETER);
      EXPECT_EQ(k.get("v"), c.stored);
    }
  }
}

TEST(Registry, FailuresCarryTheModulesResultCode) {
  Registry reg = Registry::InMemory(Writable());
  Key root = reg.root();
  root.set("d", Value::Unsigned(kTypeDword, 1));
  struct Case {
    const char* what;
    std::function<void()> f;
    uint32_t code;
  } cases[] = {
      {"missing key", [&] { root.open("nope"); }, ERR_NOT_FOUND},
      {"missing value", [&] { root.get("nope"); }, ERR_NOT_FOUND},
      {"delete missing value", [&] { root.remove_value("nope"); }, ERR_NOT_FOUND},
      {"type outside the table", [&] { root.set("x", Value(16, {1, 0, 0, 0})); }, ERR_BAD_PARAMETER},
      {"short data", [&] { root.set("y", Value(kTypeDword, {1})); }, ERR_BAD_PARAMETER},
      {"write without create", [&] { root.set("z", Value::Unsigned(kTypeDword, 1), false); }, ERR_NOT_FOUND},
      {"key name with separator", [&] { root.write(KeyTree{"", {}, {KeyTree{"a/b", {}, {}}}}); }, ERR_BAD_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.f), c.code) << c.what;

  try {
    root.get("nope");
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("ERR_NOT_FOUND (0x8000D002)"), std::string::npos) << e.what();
    EXPECT_EQ(e.code_name(), "ERR_NOT_FOUND");
  }

  Registry ro = Registry::FromImage(reg.image());  // read-only by default
  EXPECT_EQ(CodeOf([&] { ro.root().set("d", Value::Unsigned(kTypeDword, 2)); }), ERR_READ_ONLY);
  EXPECT_EQ(CodeOf([&] { ro.root().open("new", true); }), ERR_READ_ONLY);
}

TEST(Registry, DamagedOrTruncatedImagesAreRefusedAsBadStore) {
  Registry reg = Registry::InMemory(Writable());
  reg.root().open("k", true).set("s", Value::Text(std::string(3000, 'x')));
  std::vector<uint8_t> image = reg.image();
  std::vector<uint8_t> flipped = image;
  flipped[flipped.size() / 2] ^= 0x10;
  std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(image.size() / 2));
  EXPECT_EQ(CodeOf([&] { Registry::FromImage(flipped); }), ERR_BAD_STORE);
  EXPECT_EQ(CodeOf([&] { Registry::FromImage(cut); }), ERR_BAD_STORE);
  EXPECT_EQ(CodeOf([&] { Registry::FromImage({}); }), ERR_BAD_STORE);
}

TEST(Registry, SnapshotWriteAndCopyReproduceTheSubtree) {
  Registry a = Registry::InMemory(Writable());
  KeyTree t{"ignored", {{"v", Value::Unsigned(kTypeDword, 5)}, {"", Value::Text("default")}},
            {KeyTree{"c", {{"w", Value::WideText(u"x")}}, {KeyTree{"d", {}, {}}}}}};
  a.root().open("src", true).write(t);
  KeyTree back = a.root().open("src").read();
  back.name = t.name;
  EXPECT_EQ(back, t);
  // The subtree visit meets the keys depth first, parents before children,
  // each with its depth and then its values: rebuilt, it is the copy.
  KeyTree visited;
  std::vector<KeyTree*> at_depth;
  a.root().open("src").visit(
      [&](const Key& k, size_t depth) {
        ASSERT_LE(depth, at_depth.size());
        at_depth.resize(depth);
        KeyTree* node = depth == 0 ? &visited : &at_depth.back()->keys.emplace_back();
        node->name = depth == 0 ? t.name : k.name();
        at_depth.push_back(node);
      },
      [&](const ValueView& v) { at_depth.back()->values.push_back({std::string(v.name), v.value()}); });
  EXPECT_EQ(visited, t);

  Registry b = Registry::InMemory(Writable());
  a.root().open("src").copy_to(b.root().open("dst", true));
  KeyTree copied = b.root().open("dst").read();
  copied.name = t.name;
  EXPECT_EQ(copied, t);
  // Copying a key into its own subtree is refused before anything is written.
  EXPECT_EQ(CodeOf([&] { a.root().open("src").copy_to(a.root().open("src\\c")); }), ERR_BAD_PARAMETER);
}

TEST(Registry, FileRegistryWritesBackAtCloseUnlessWriteBackIsOff) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velreg_client_" + std::to_string(::getpid()) + ".img")).string();
  std::filesystem::remove(path);
  OpenOptions create = Writable();
  create.create_new = true;
  {
    Registry reg = Registry::OpenFile(path, create);
    reg.root().set("n", Value::Unsigned(kTypeDword, 1));
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing written yet
    reg.close();
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto size = std::filesystem::file_size(path);
  OpenOptions no_write_back = Writable();
  no_write_back.write_back = false;
  {
    Registry reg = Registry::OpenFile(path, no_write_back);
    EXPECT_EQ(reg.root().get("n").as_unsigned(), 1u);
    reg.root().set("n", Value::Unsigned(kTypeDword, 2));
    reg.flush();  // without write-back only a forced flush writes
  }  // closed without a forced flush: the file keeps the old image
  EXPECT_EQ(Registry::OpenFile(path).root().get("n").as_unsigned(), 1u);
  EXPECT_EQ(std::filesystem::file_size(path), size);
  {
    Registry reg = Registry::OpenFile(path, Writable());
    reg.root().set("n", Value::Unsigned(kTypeDword, 3));
  }  // the destructor writes back too
  EXPECT_EQ(Registry::OpenFile(path).root().get("n").as_unsigned(), 3u);
  EXPECT_EQ(CodeOf([&] { Registry::OpenFile(path + ".missing"); }), ERR_STORE_UNAVAILABLE);
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".lock");
}


// A chain of keys far deeper than any stack-bound walk could take, built
// through the API: reading, writing, both text forms and copying all handle
// it, and the copies compare equal.
TEST(Registry, DeepChainIsReadWrittenAndExportedWithoutRecursion) {
  constexpr size_t kDepth = 10000;
  Registry a = Registry::InMemory(Writable());
  Key k = a.root();
  for (size_t i = 0; i < kDepth; ++i) k = k.open("k", true);
  k.set("bottom", Value::Unsigned(kTypeDword, 7));

  const KeyTree t = a.root().read();
  size_t depth = 1;
  for (const KeyTree* p = &t; !p->keys.empty(); p = &p->keys[0]) ++depth;
  EXPECT_EQ(depth, kDepth + 1);

  Registry b = Registry::InMemory(Writable());
  b.root().write(t);
  EXPECT_EQ(b.root().read(), t);
  EXPECT_EQ(ImportJson(ExportJson(t)), t);
  EXPECT_EQ(ImportReg(ExportReg(t, "root key")), t);

  Registry c = Registry::FromImage(b.image());
  EXPECT_EQ(c.root().read(), t);
  KeyTree copy = t;  // copy, compare and destroy walk iteratively too
  copy.keys[0].keys[0].name = "other";
  EXPECT_FALSE(copy == t);
}

TEST(Registry, DeletingTheRootKeyLeavesAFreshUsableRoot) {
  Registry reg = Registry::InMemory(Writable());
  reg.root().open("a/b", true).set("v", Value::Unsigned(kTypeDword, 1));
  reg.root().remove("");
  Key root = reg.root();  // must not name the deleted key
  EXPECT_EQ(root.name(), "root key");
  EXPECT_EQ(root.subkey_count(), 0u);
  root.set("after", Value::Unsigned(kTypeDword, 2));
  EXPECT_EQ(Registry::FromImage(reg.image()).root().get("after").as_unsigned(), 2u);

  // A registry opened at a start key follows the module to the root key
  // when that key goes with a deleted subtree.
  OpenOptions at = Writable();
  at.create_new = true;
  at.start_path = "x\\y";
  Registry started = Registry::InMemory(at);
  started.root().set("v", Value::Unsigned(kTypeDword, 1));
  started.current().remove("");
  EXPECT_EQ(started.root().full_path(), "\\root key");
}

TEST(Registry, DecodedSizeLimitRefusesLargerImagesAndNamesTheLimit) {
  Registry reg = Registry::InMemory(Writable());
  for (int i = 0; i < 200; ++i) reg.root().open("k" + std::to_string(i), true).set("v", Value::Text("some text"));
  const std::vector<uint8_t> image = reg.image();
  OpenOptions o;
  o.max_decoded_bytes = 1024;
  try {
    Registry::FromImage(image, o);
    ADD_FAILURE() << "an image past the limit loaded";
  } catch (const LimitError& e) {
    EXPECT_NE(std::string(e.what()).find("decoded-size limit 1 KiB"), std::string::npos) << e.what();
  }
  o.max_decoded_bytes = 1u << 20;
  EXPECT_EQ(Registry::FromImage(image, o).root().subkey_count(), 200u);
  o.max_decoded_bytes = 0;
  EXPECT_EQ(Registry::FromImage(image, o).root().subkey_count(), 200u);
  // The default leaves room for ordinary images.
  EXPECT_EQ(Registry::FromImage(image).root().subkey_count(), 200u);
}

// The load-memory limit counts what a load takes: an image past it throws
// LimitError naming the limit, a raised or switched-off limit loads it.
TEST(Registry, LoadMemoryLimitRefusesALoadThatWouldTakeMoreAndNamesTheLimit) {
  Registry reg = Registry::InMemory(Writable());
  for (int i = 0; i < 2000; ++i) reg.root().open("k" + std::to_string(i), true).set("v", Value::Text("some text"));
  const std::vector<uint8_t> image = reg.image();
  OpenOptions o;
  o.max_load_memory = 256u << 10;
  try {
    Registry::FromImage(image, o);
    ADD_FAILURE() << "a load past the memory limit loaded";
  } catch (const LimitError& e) {
    EXPECT_EQ(e.limit(), OpenLimit::kLoadMemory);
    EXPECT_EQ(e.code(), ERR_NO_MEMORY);
    EXPECT_NE(std::string(e.what()).find("load-memory limit 256 KiB"), std::string::npos) << e.what();
  }
  o.max_load_memory = 64u << 20;
  EXPECT_EQ(Registry::FromImage(image, o).root().subkey_count(), 2000u);
  o.max_load_memory = 0;
  EXPECT_EQ(Registry::FromImage(image, o).root().subkey_count(), 2000u);
}

// A flush does not write a tree whose stream passes the decoded-size limit,
// which no open under that limit could load: the store keeps its image.
TEST(Registry, FlushRefusesATreePastTheDecodedSizeLimitBeforeWriting) {
  const std::string path = ::testing::TempDir() + "velreg_flush_limit_" + std::to_string(::getpid()) + ".vreg";
  OpenOptions o = Writable();
  o.create_new = true;
  o.replace_existing = true;
  o.max_decoded_bytes = 16u << 10;
  {
    Registry reg = Registry::OpenFile(path, o);
    reg.root().set("small", Value::Unsigned(kTypeDword, 1));
    reg.flush(true);
    const std::vector<uint8_t> before = ReadStore(path);
    reg.root().set("big", Value::Bytes(std::vector<uint8_t>(20000, 7)));
    try {
      reg.flush(true);
      ADD_FAILURE() << "a tree past the limit was written";
    } catch (const LimitError& e) {
      EXPECT_EQ(e.limit(), OpenLimit::kDecodedSize);
      EXPECT_NE(std::string(e.what()).find("decoded-size limit 16 KiB"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadStore(path), before);
    reg.root().remove_value("big");
    reg.close();
  }
  std::remove(path.c_str());
}

// The defaults' promise: a tree of keys and values loads within
// kLoadBytesPerRegistryByte bytes of memory per decoded byte, so whatever a
// flush writes under the decoded-size default opens under the memory default.
// The shapes are the densest the registry makes: one-letter names holding
// one-byte values, empty texts or nothing, and a deep chain.
TEST(Registry, TreesOfKeysAndValuesLoadWithinTheMemoryTheDefaultsAllowPerDecodedByte) {
  auto name = [](int i) {
    std::string s;
    do {
      s.push_back(static_cast<char>(33 + i % 90));
      i /= 90;
    } while (i != 0);
    return s;
  };
  const std::vector<std::pair<std::string, std::function<void(Key)>>> shapes = {
      {"byte values", [&](Key root) {
         for (int g = 0; g < 20; ++g) {
           Key k = root.open(name(g), true);
           for (int i = 0; i < 1000; ++i) k.set(name(i), Value::Unsigned(kTypeByte, 1));
         }
       }},
      {"empty texts", [&](Key root) {
         for (int g = 0; g < 20; ++g) {
           Key k = root.open(name(g), true);
           for (int i = 0; i < 1000; ++i) k.set(name(i), Value::Text(""));
         }
       }},
      {"empty keys", [&](Key root) {
         for (int g = 0; g < 20; ++g) {
           Key k = root.open(name(g), true);
           for (int i = 0; i < 1000; ++i) k.open(name(i), true);
         }
       }},
      {"deep chain", [&](Key root) {
         Key k = root;
         for (int i = 0; i < 20000; ++i) k = k.open("a", true);
       }},
  };
  for (const auto& [what, fill] : shapes) {
    Registry reg = Registry::InMemory(Writable());
    fill(reg.root());
    const std::vector<uint8_t> image = reg.image();
    // The least decoded-size limit that takes the image is its decoded size.
    OpenOptions o;
    o.max_load_memory = 0;
    uint32_t lo = 0, hi = 64u << 20;
    while (hi - lo > 1) {
      o.max_decoded_bytes = lo + (hi - lo) / 2;
      try {
        Registry::FromImage(image, o);
        hi = o.max_decoded_bytes;
      } catch (const LimitError&) {
        lo = o.max_decoded_bytes;
      }
    }
    o.max_decoded_bytes = hi;
    o.max_load_memory = uint64_t{kLoadBytesPerRegistryByte} * hi;
    EXPECT_NO_THROW(Registry::FromImage(image, o)) << what << ": " << hi << " bytes decoded";
  }
}

}  // namespace
}  // namespace velreg
