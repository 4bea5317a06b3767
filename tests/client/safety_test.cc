// The client API's guards against lost and misplaced data: stale keys,
// names with NUL characters, threads, the writer lock, open-or-create,
// explicit replacing, and failed writes at close and destruction.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/velreg.h"
#include "common/client_calls.h"
#include "velmar/host_api.h"

namespace velreg {
namespace {

namespace fs = std::filesystem;

using client_test::CodeOf;
using client_test::Writable;

// Builds the 32-bit integer value used as payload throughout. Tests read it back with
// as_unsigned() or compare whole Values.
Value Dword(uint64_t v) { return Value::Unsigned(kTypeDword, v); }

// Gives each test a directory of its own, so tests that use the same file name, such as img.vreg,
// never meet each other's images or locks.
class ClientFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velreg_client_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST(ClientKeys, KeysOfDeletedKeysThrowInsteadOfReadingFreedMemory) {
  // Each way a key goes: itself, its parent, the root key, through another
  // Key for the same key.
  struct Case {
    const char* how;
    // Receives both the registry and the Key under test, because some cases delete through the Key
    // and others go round it. An empty path removes the key it is called on.
    std::function<void(Registry&, Key&)> remove;
  } cases[] = {
      {"by its own handle", [](Registry&, Key& k) { k.remove(""); }},
      {"by its parent", [](Registry& r, Key&) { r.root().remove("a"); }},
      {"with the root key", [](Registry& r, Key&) { r.root().remove(""); }},
      {"through another Key", [](Registry& r, Key&) { r.root().open("a/b").remove(""); }},
  };
  for (const Case& c : cases) {
    // A new registry for each case, since the previous one has deleted a/b, its parent or the
    // root's contents.
    Registry reg = Registry::InMemory(Writable());
    Key b = reg.root().open("a/b", true);
    b.set("v", Dword(1));
    // A second key for copy_to, so that the deleted key is tried both as source and as
    // destination.
    Key keep = reg.root().open("keep", true);
    c.remove(reg, b);
    const std::vector<std::function<void()>> uses = {
        [&] { b.name(); },         [&] { b.full_path(); },         [&] { b.value_count(); },
        [&] { b.subkeys(); },      [&] { b.values(); },            [&] { b.get("v"); },
        [&] { b.find_value("v"); }, [&] { b.set("v", Dword(2)); }, [&] { b.remove_value("v"); },
        [&] { b.open("x", true); }, [&] { b.read(); },             [&] { b.copy_to(keep); },
        [&] { keep.copy_to(b); },
    };
    // Each use has its own try block, so one that wrongly succeeds is recorded by index and the
    // rest still run. An exception of another type is not caught here and fails the test.
    for (size_t i = 0; i < uses.size(); ++i) {
      try {
        uses[i]();
        ADD_FAILURE() << c.how << ": use " << i << " of a deleted key went through";
      } catch (const NotFoundError& e) {
        EXPECT_EQ(e.code(), ERR_NOT_FOUND);
      }
    }
    // Keys made after the deletion work, even where a new key may take the
    // freed node's place.
    Key again = reg.root().open("a/b", true);
    again.set("v", Dword(3));
    EXPECT_EQ(again.get("v").as_unsigned(), 3u) << c.how;
    // Looks the key up afresh by path, without the create flag, to show that the new value is in
    // the tree and not just reachable through the Key that wrote it.
    EXPECT_EQ(reg.root().open("a/b").get("v").as_unsigned(), 3u) << c.how;
  }
}

TEST(ClientKeys, AVisitWhoseCallbackClosesTheRegistryStopsWithAnError) {
  // The visit reads on after each callback; a registry closed by one must
  // fail that read, not reach the released tree.
  struct Case {
    const char* when;
    std::function<void(Registry&, const Key&)> visit;
  } cases[] = {
      {"at a key", [](Registry& r, const Key& k) { k.visit([&](const Key&, size_t) { r.close(); }, [](const ValueView&) {}); }},
      {"at a subkey", [](Registry& r, const Key& k) {
         k.visit([&](const Key&, size_t depth) { if (depth == 1) r.close(); }, [](const ValueView&) {});
       }},
      {"at a value", [](Registry& r, const Key& k) { k.visit([](const Key&, size_t) {}, [&](const ValueView&) { r.close(); }); }},
      {"at a value of one key", [](Registry& r, const Key& k) { k.visit_values([&](const ValueView&) { r.close(); }); }},
  };
  for (const Case& c : cases) {
    Registry reg = Registry::InMemory(Writable());
    Key k = reg.root().open("a", true);
    // Several values are needed: after a callback closes the registry at the first, the visit
    // still has more to read and must notice.
    for (int i = 0; i < 3; ++i) k.set("v" + std::to_string(i), Dword(i));
    // Gives the visit something below its starting key, so the case that closes at depth 1 is
    // reached.
    k.open("b\\c", true).set("w", Dword(1));
    EXPECT_EQ(CodeOf([&] { c.visit(reg, k); }), ERR_NOT_INITIALISED) << c.when;
  }
}

TEST(ClientNames, NamesWithNulAreRefusedEverywhere) {
  Registry reg = Registry::InMemory(Writable());
  Key k = reg.root().open("k", true);
  k.set("config version", Dword(3));
  // The length is passed explicitly because construction from a plain literal would stop at the
  // NUL. It is 14 characters for "config version", one NUL and 4 for "evil", 19 in all.
  const std::string evil("config version\0evil", 19);
  const std::string evil_key("k\0x", 3);
  const std::vector<std::function<void()>> entries = {
      [&] { k.set(evil, Dword(9)); },
      [&] { k.get(evil); },
      [&] { k.find_value(evil); },
      [&] { k.remove_value(evil); },
      [&] { reg.root().open(evil_key, true); },
      [&] { reg.root().find(evil_key); },
      [&] { reg.root().remove(evil_key); },
      [&] { k.write(KeyTree{"t", {{evil, Dword(9)}}, {}}); },
      [&] { k.write(KeyTree{"t", {}, {KeyTree{evil_key, {}, {}}}}); },
  };
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(CodeOf(entries[i]), ERR_BAD_PARAMETER) << i;
  // A name cut at its NUL would have hit the real entry: set would have made this 9, and
  // remove_value would have deleted it. The counts below show that no refused call left a value or
  // subkey behind.
  EXPECT_EQ(k.get("config version").as_unsigned(), 3u);
  EXPECT_EQ(k.value_count(), 1u);
  EXPECT_EQ(reg.root().subkey_count(), 1u);
}

// Several threads, each on registries of its own (memory and file), and two
// more sharing one registry: the process-wide lock keeps the module and the
// shared host consistent (the tsan preset runs this under ThreadSanitizer).
TEST_F(ClientFiles, ThreadsOnSeveralRegistriesAtOnce) {
  constexpr int kThreads = 4, kRounds = 5, kValues = 40;
  Registry shared = Registry::InMemory(Writable());
  std::vector<std::thread> threads;
  // One slot per thread: 0 to 3 for the file threads, 4 and 5 for the two sharing a registry. The
  // vector is sized before any thread starts and each thread writes only its own slot, so the
  // slots need no lock. They are checked after the joins.
  std::vector<std::string> failures(kThreads + 2);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. The rest is captured by reference
    // and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      try {
        const std::string path = P("t" + std::to_string(t) + ".vreg");
        for (int round = 0; round < kRounds; ++round) {
          OpenOptions o = Writable();
          // Round 0 creates the file and later rounds reopen it, so the keys r0 to r4 pile up in
          // one image.
          o.create_if_missing = true;
          Registry file = Registry::OpenFile(path, o);
          Registry mem = Registry::InMemory(Writable());
          Key k = file.root().open("r" + std::to_string(round), true);
          for (int i = 0; i < kValues; ++i) {
            k.set("v" + std::to_string(i), Dword(static_cast<uint64_t>(i * t)));
            mem.root().open("m", true).set("v", Dword(static_cast<uint64_t>(i)));
          }
          Registry copy = Registry::FromImage(mem.image());
          // The loop overwrites the same value 40 times, so the image must hold the last one, 39.
          if (copy.root().open("m").get("v").as_unsigned() != kValues - 1) failures[t] = "memory copy";
          // Closing here writes the round back and gives up the writer lock before the next round
          // opens the same path. A failed write throws and lands in this thread's slot.
          file.close();
        }
        Registry back = Registry::OpenFile(path);
        if (back.root().subkey_count() != kRounds) failures[t] = "rounds missing";
        // Checks the last value of the last round: thread 3 stored 39 * 3 = 117 there.
        if (back.root().open("r4").get("v39").as_unsigned() != static_cast<uint64_t>(39 * t)) failures[t] = "value";
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 200; ++i) {
          // The threads use different keys, s0 and s1, so neither deletes the other's key, yet
          // both change the subkeys of the same root.
          Key k = shared.root().open("s" + std::to_string(t), true);
          k.set("n", Dword(static_cast<uint64_t>(i)));
          // Deletes at i = 0, 50, 100 and 150, and the next pass creates the key again, which
          // mixes creation and removal with the other thread's writes.
          if (i % 50 == 0) k.remove("");
        }
      } catch (const std::exception& e) {
        failures[kThreads + t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

TEST_F(ClientFiles, SecondWriterWaitsForTheLockThenFailsNamedWhileReadersGoOn) {
  const std::string img = P("img.vreg");
  OpenOptions o = Writable();
  o.create_if_missing = true;
  Registry first = Registry::OpenFile(img, o);
  first.root().set("n", Dword(1));
  // Puts n into the file while the writer stays open, so the reader below can find it.
  first.flush(true);

  OpenOptions second = Writable();
  second.lock_wait_ms = 100;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Registry::OpenFile(img, second), LockedError);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the open really waited out lock_wait_ms. The upper one is loose,
  // to allow for a slow machine while still catching an open that hangs.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Readers do not wait.
  EXPECT_EQ(Registry::OpenFile(img).root().get("n").as_unsigned(), 1u);

  first.close();
  // The same options that failed above now succeed, because close released the lock.
  Registry next = Registry::OpenFile(img, second);
  EXPECT_EQ(next.root().get("n").as_unsigned(), 1u);
}

TEST_F(ClientFiles, OpenOrCreateAndExplicitReplace) {
  const std::string img = P("img.vreg");
  OpenOptions open_or_create = Writable();
  open_or_create.create_if_missing = true;
  {
    Registry reg = Registry::OpenFile(img, open_or_create);  // no file yet: fresh
    // No explicit close: the registry's destruction at the end of this block writes n and frees
    // the lock for the next open.
    reg.root().set("n", Dword(1));
  }
  {
    Registry reg = Registry::OpenFile(img, open_or_create);  // the file's image
    EXPECT_EQ(reg.root().get("n").as_unsigned(), 1u);
  }
  OpenOptions fresh = Writable();
  fresh.create_new = true;
  EXPECT_EQ(CodeOf([&] { Registry::OpenFile(img, fresh); }), ERR_FAILED);  // would replace silently
  EXPECT_EQ(Registry::OpenFile(img).root().get("n").as_unsigned(), 1u);
  fresh.replace_existing = true;
  // Replacing takes both flags, create_new and replace_existing. Nothing is set before close, yet
  // the old n must be gone afterwards.
  Registry::OpenFile(img, fresh).close();
  EXPECT_FALSE(Registry::OpenFile(img).root().find_value("n"));

  // A read-only image file is refused for writing, and kept.
  ::chmod(img.c_str(), 0444);
  try {
    Registry::OpenFile(img, Writable());
    ADD_FAILURE() << "a read-only image was opened for writing";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.sys_errno(), EACCES);
  }
}

// A write that fails at close is reported; at destruction it is said on
// standard error. The file size limit makes the write fail.
TEST_F(ClientFiles, FailedWriteBackAtCloseThrowsAndAtDestructionIsReported) {
  const std::string img = P("img.vreg");
  std::string big;
  uint32_t x = 7;
  // A fixed seed gives the same varied bytes on every run. Unsigned arithmetic wraps, and the top
  // byte of the state is taken: the first state is 3429651764, which gives 204. The 20000 bytes
  // are far more than the 8192 allowed below.
  for (int i = 0; i < 20000; ++i) big.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
  OpenOptions o = Writable();
  o.create_if_missing = true;
  Registry::OpenFile(img, o).close();
  const auto before = fs::file_size(img);

  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  struct rlimit small = old_limit;
  small.rlim_cur = 8192;
  // The limit holds for the whole process, so it is in force only while f runs. f must not let an
  // exception out, or the restoring call would be skipped.
  auto limited = [&](const std::function<void()>& f) {
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    f();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
  };

  // Held in an optional so that reset() can run the destructor at a chosen moment, under the limit
  // and with standard error captured.
  std::optional<Registry> reg = Registry::OpenFile(img, Writable());
  reg->root().set("big", Value::Bytes(std::vector<uint8_t>(big.begin(), big.end())));
  limited([&] {
    try {
      reg->close();
      ADD_FAILURE() << "close reported success";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.sys_errno(), EFBIG);
    }
  });
  EXPECT_EQ(reg->root().find_value("big")->data().size(), big.size());  // still open, change kept

  testing::internal::CaptureStderr();
  // The failed close left the change pending, so destruction tries the write again and fails the
  // same way, this time with a message in place of an exception.
  limited([&] { reg.reset(); });
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("changes to '" + img + "' were not written"), std::string::npos) << said;
  EXPECT_NE(said.find("EFBIG"), std::string::npos) << said;
  // Neither failed write may have damaged or shortened the image that was there before.
  EXPECT_EQ(fs::file_size(img), before);
  // The writer lock went with the registry.
  OpenOptions quick = Writable();
  // With no waiting time, a lock left behind would make this open fail at once.
  quick.lock_wait_ms = 0;
  EXPECT_NO_THROW(Registry::OpenFile(img, quick));
}

TEST(ClientLimits, NamesValuesAndFullKeysAreRefusedWithTheLimit) {
  Registry reg = Registry::InMemory(Writable());
  Key k = reg.root().open("k", true);
  // Passes only if f throws a LimitError whose message contains the text, so the limit must be
  // named to the caller.
  auto says = [](const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "accepted; expected: " << text;
    } catch (const LimitError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  const std::string longest(kMaxTextBytes, 'n');
  // Everything up to the first refusal sits exactly at its limit and must be accepted. The refused
  // calls then go one unit over.
  k.set(longest, Dword(1));
  k.set("text", Value::Text(std::string(kMaxTextBytes, 't')));
  k.set("wide", Value::WideText(std::u16string(kMaxWideTextUnits, u'w')));
  k.set("block", Value::Bytes(std::vector<uint8_t>(kMaxBlockBytes, 1)));
  k.open(longest, true);
  says([&] { k.set(longest + "n", Dword(1)); }, "names of at most 65534 bytes");
  says([&] { k.open("a\\" + longest + "n", true); }, "names of at most 65534 bytes");
  says([&] { k.set("t", Value::Text(std::string(kMaxTextBytes + 1, 't'))); }, "at most 65534");
  says([&] { k.set("w", Value::WideText(std::u16string(kMaxWideTextUnits + 1, u'w'))); }, "at most 32767");
  says([&] { k.set("b", Value::Bytes(std::vector<uint8_t>(kMaxBlockBytes + 1, 1))); }, "at most 65535");
  // Everything that was accepted is written.
  EXPECT_EQ(Registry::FromImage(reg.image()).root().open("k").value_count(), 4u);

  // A key without room for another subkey says so, not "no memory".
  Key wide = reg.root().open("wide", true);
  uint32_t made = 0;
  try {
    // made counts successful creations, since it is not incremented when open throws. The bound of
    // 70000 only ends the loop if no limit is met.
    for (; made < 70000; ++made) wide.open("k" + std::to_string(made), true);
    ADD_FAILURE() << "no subkey limit met";
  } catch (const LimitError& e) {
    EXPECT_NE(std::string(e.what()).find("can take no more subkeys"), std::string::npos) << e.what();
  }
  EXPECT_EQ(wide.subkey_count(), made);

  // Nor does a key without room for another value.
  Key many = reg.root().open("many", true);
  made = 0;
  try {
    for (; made < 40000; ++made) many.set("v" + std::to_string(made), Dword(made));
    ADD_FAILURE() << "no value limit met";
  } catch (const LimitError& e) {
    EXPECT_NE(std::string(e.what()).find("can take no more values (it holds 32766)"), std::string::npos)
        << e.what();
  }
  // The refused value must not be counted: with 32766 held, the last one stored is v32765.
  EXPECT_EQ(many.value_count(), made);
  many.set("v1", Dword(5));  // an existing value is still written
  EXPECT_EQ(many.get("v1"), Dword(5));
}

}  // namespace
}  // namespace velreg
