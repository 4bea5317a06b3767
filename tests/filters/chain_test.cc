/*
 * Whole save and load runs and single chain calls are checked here, with sink and source functions
 * standing at the far end. A test builds a template chain, and opening it gives a separate work
 * chain that carries the data. On writing, each filter puts its own header into the stream, and
 * the base header ends that sequence. On reading, those headers are matched against the families
 * the template offers. A work chain and its template are closed separately, and passing null
 * selects one shared default template.
 */
#include <gtest/gtest.h>

#include "filter_test_util.h"

using namespace filters_test;

namespace {

FILTER_FIXTURE(ChainTest);

// With no filters added, the base filter still writes its header, so the output is that header
// plus the data. The reader offers three families the stream never names, which must do no harm.
TEST_F(ChainTest, EmptyTemplateWritesBaseHeaderThenDataUnchangedAndReadsBack) {
  const Bytes data = Str("hello, chain");
  auto out = Encode(data, {}, Fixed(5));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Cat(Header(kFilterTagBase), data));
  auto back = Decode(*out, {kCompress, kChecksum, kScramble}, Fixed(100));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST_F(ChainTest, CloneOfTemplateWithoutFiltersIsNull) {
  StreamChain* tmpl = ChainNew();
  EXPECT_EQ(ChainClone(tmpl), nullptr);
  ChainClose(tmpl);
}

TEST_F(ChainTest, AddedFiltersStandInFrontAndClonesKeepTheOrder) {
  StreamChain* tmpl = ChainNew();
  for (Family f : kSaveAdds) ASSERT_TRUE(AddWriter(tmpl, f));
  ASSERT_EQ(tmpl->entry_count, 4);
  EXPECT_EQ(tmpl->entries[0].tag, kFilterTagCompress);
  EXPECT_EQ(tmpl->entries[1].tag, kFilterTagChecksum);
  EXPECT_EQ(tmpl->entries[2].tag, kFilterTagScramble);
  EXPECT_EQ(tmpl->entries[3].tag, kFilterTagListEnd);
  StreamChain* copy = ChainClone(tmpl);
  ASSERT_NE(copy, nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(copy->entries[i].tag, tmpl->entries[i].tag);
    // Entry 3 is the list end, so only the three entries before it are compared by pointer. Equal
    // tags with different filter pointers show that a clone has filters of its own.
    if (i < 3) {
      EXPECT_NE(copy->entries[i].filter, tmpl->entries[i].filter);
    }
  }
  ChainClose(copy);
  ChainClose(tmpl);
}

TEST_F(ChainTest, OpeningTheSameTemplateTwiceAddsTheBaseFilterOnce) {
  StreamChain* tmpl = ChainNew();
  ASSERT_TRUE(ChainAddChecksumWriter(tmpl));
  StreamIoFn sink = SinkFn, entry = nullptr;
  // The first opening puts the base filter into the template itself, which grows from two entries
  // (checksum and list end) to three. The second must find it there and leave the count at three.
  // Positions count from 1 along the chain.
  for (int round = 0; round < 2; ++round) {
    StreamChain* work = ChainOpenWrite(tmpl, &sink, &entry);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->entry_count, 3);
    EXPECT_EQ(work->entries[0].tag, kFilterTagBase);
    EXPECT_EQ(work->entries[0].filter->state->position, 1);
    EXPECT_EQ(work->entries[1].filter->state->position, 2);
    ChainClose(work);
  }
  EXPECT_EQ(tmpl->entry_count, 3);
  ChainClose(tmpl);
}

TEST_F(ChainTest, OpenRefusesMissingPointers) {
  StreamChain* tmpl = ChainNew();
  StreamIoFn fn = SinkFn;
  EXPECT_EQ(ChainOpenWrite(tmpl, nullptr, &fn), nullptr);
  EXPECT_EQ(ChainOpenWrite(tmpl, &fn, nullptr), nullptr);
  EXPECT_EQ(ChainOpenRead(tmpl, nullptr, &fn), nullptr);
  EXPECT_EQ(ChainOpenRead(tmpl, &fn, nullptr), nullptr);
  ChainClose(tmpl);
}

// Header sequences that a reader must decode or refuse. The data after the
// terminating header are "xyz".
struct HeaderCase {
  const char* name;
  Bytes stream;
  bool ok;
};

TEST_F(ChainTest, HeaderSequencesAreReadOrRefused) {
  const Bytes xyz = Str("xyz");
  // The two terminator tags both end the header sequence. The last case stops after the common
  // header, although a scramble header also needs two parameter bytes.
  const HeaderCase cases[] = {
      {"terminator tag 0", Cat(Header(0), xyz), true},
      {"terminator tag 3 reads like tag 0", Cat(Header(kFilterTagEndAlt), xyz), true},
      {"unknown family", Cat(Header(9), Cat(Header(0), xyz)), false},
      {"wrong magic", Cat(Bytes{'Z', 'R', 's', 'x', 0, 0}, xyz), false},
      {"header cut short", Bytes{'Z', 'R', 's'}, false},
      {"empty stream", Bytes{}, false},
      {"scramble header missing its parameters", Header(kFilterTagScramble), false},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.stream, {kCompress, kChecksum, kScramble}, Fixed(64));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // A missing result has already been reported by the comparison above, so the data are compared
    // only when there are some.
    if (c.ok && got) {
      EXPECT_EQ(*got, xyz) << c.name;
    }
  }
}

// A stream that used one family several times is read with a template that
// lists it once; beyond the bound on headers a stream is refused.
TEST_F(ChainTest, RepeatedFamilyIsReadUpToTheHeaderBound) {
  const Bytes data = TextLike(3000, 1);
  // The three values are a small repeat, the last accepted count and the first refused one. The
  // base header comes on top of the k scramble headers, so the middle value shows it does not use
  // up the bound.
  for (uint32_t k : {2u, kChainMaxReadHeaders, kChainMaxReadHeaders + 1}) {
    std::vector<Family> adds(k, kScramble);
    auto out = Encode(data, adds, Fixed(700));
    ASSERT_TRUE(out);
    auto back = Decode(*out, {kScramble}, Fixed(1000));
    if (k <= kChainMaxReadHeaders) {
      ASSERT_TRUE(back) << k;
      EXPECT_EQ(*back, data);
    } else {
      EXPECT_FALSE(back) << k;
    }
  }
  // Here the repeated family is not adjacent, and the reader lists its families in an order unlike
  // the writer's.
  auto twice = Encode(data, {kCompress, kChecksum, kCompress}, Fixed(999));
  ASSERT_TRUE(twice);
  auto back = Decode(*twice, {kChecksum, kCompress}, Fixed(512));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST_F(ChainTest, FinishAsFirstCallEmitsEveryHeaderAndEndRecord) {
  Sink sink;
  auto out = Encode({}, kSaveAdds, Fixed(1), &sink);
  ASSERT_TRUE(out);
  EXPECT_EQ(sink.finishes, 1);
  // Scramble header in clear, then at least the checksum header and block.
  ASSERT_GE(out->size(), 8u + 12u + 6u);
  // The first 8 bytes are the 6-byte header and the 2-byte parameter. The size check before this
  // must stop the test on short output, or these iterators would run past the end.
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 8), Cat(Header(kFilterTagScramble), Le16(0)));
  auto back = Decode(*out, {kScramble, kCompress, kChecksum}, Fixed(16384));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST_F(ChainTest, DefaultChainIsMadeOnFirstUseAndReleasedByCloseNull) {
  ChainClose(nullptr);  // no default chain yet: nothing happens
  // A null template makes the default chain here, and the null passed to the opening call below
  // picks up the same chain.
  ASSERT_TRUE(ChainAddChecksumWriter(nullptr));
  Sink sink;
  StreamIoFn sink_fn = SinkFn, entry = nullptr;
  StreamChain* work = ChainOpenWrite(nullptr, &sink_fn, &entry);
  ASSERT_NE(work, nullptr);
  StreamContext ctx = {work, &sink};
  EXPECT_TRUE(entry(nullptr, kStreamFinish, nullptr, &ctx));
  ChainClose(work);
  // The first of these calls releases the default chain. The second finds none and must do
  // nothing, like the call at the start of the test.
  ChainClose(nullptr);
  ChainClose(nullptr);
}

TEST_F(ChainTest, AllocatorPairIsNotReplacedByADifferentOne) {
  // Setting the pair already in use is accepted. Half a pair, or a different allocation function,
  // must be refused.
  EXPECT_EQ(ChainSetAllocator(TestAlloc, TestFree), 1);
  EXPECT_EQ(ChainSetAllocator(nullptr, TestFree), 0);
  EXPECT_EQ(ChainSetAllocator(TestAlloc, nullptr), 0);
  auto other_alloc = [](uint32_t n) -> void* { return std::malloc(n); };
  EXPECT_EQ(ChainSetAllocator(other_alloc, TestFree), 0);
  // These are static so that the lambdas can count without capturing, which keeps them convertible
  // to plain function pointers.
  static int locks = 0, unlocks = 0;
  auto lock = [](void* u) {
    ++*static_cast<int*>(u);
    ++locks;
  };
  auto unlock = [](void*) { ++unlocks; };
  int user = 0;
  EXPECT_EQ(ChainInstallHooks(TestAlloc, TestFree, lock, unlock, &user), 1);
  EXPECT_EQ(ChainInstallHooks(other_alloc, TestFree, lock, unlock, &user), 0);
  // Two calls have been made, one accepted and one refused, and the lock is taken and released for
  // both. A refusal must therefore not leave the lock held.
  EXPECT_EQ(locks, 2);
  EXPECT_EQ(unlocks, 2);
  EXPECT_EQ(user, 2);
  EXPECT_EQ(ChainInstallHooks(TestAlloc, TestFree, lock, nullptr, &user), 1);
  // A lock without its unlock is accepted but not called, so the count stays at 2.
  EXPECT_EQ(locks, 2);
}

// Every allocation of a save and a load is made to fail in turn: the
// operation reports failure, nothing crashes and every block comes back.
TEST_F(ChainTest, OutOfMemoryAtAnyAllocationFailsCleanly) {
  const Bytes data = Mixed(40000, 3);
  auto good = Encode(data, kSaveAdds, Fixed(16384));
  ASSERT_TRUE(good);
  bool write_done = false, read_done = false;
  // Each round fails a later allocation until the operation succeeds, which means it finished
  // before reaching the failing one. The limit of 400 ends the loop if that never happens, and the
  // flags checked at the end then fail the test.
  for (long n = 0; n < 400 && !(write_done && read_done); ++n) {
    const long live = CountingAlloc::live_blocks;
    if (!write_done) {
      CountingAlloc::FailAt(n + 1);
      auto out = Encode(data, kSaveAdds, Fixed(16384));
      // Failing is switched off before anything else runs, so the checks and the next operation
      // are not hit by it.
      CountingAlloc::FailAt(0);
      if (out) {
        EXPECT_EQ(*out, *good);
        write_done = true;
      }
      EXPECT_EQ(CountingAlloc::live_blocks, live) << "write, failing allocation " << n;
    }
    if (!read_done) {
      CountingAlloc::FailAt(n + 1);
      auto back = Decode(*good, {kCompress, kChecksum, kScramble}, Fixed(16384));
      CountingAlloc::FailAt(0);
      if (back) {
        EXPECT_EQ(*back, data);
        read_done = true;
      }
      EXPECT_EQ(CountingAlloc::live_blocks, live) << "read, failing allocation " << n;
    }
  }
  EXPECT_TRUE(write_done);
  EXPECT_TRUE(read_done);
}

}  // namespace
