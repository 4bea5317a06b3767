// Loads that decode on a thread of their own beside the parsing: the same
// trees, refusals and reads as a load on one thread, on intact, damaged,
// cut and unreadable images; allocation failures; a thread service that has
// no thread; and only the calling thread ever allocating.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostkit/workers.h"
#include "module/registry_data.h"
#include "serial_test_util.h"

namespace {

using TreePtr = std::unique_ptr<TreeNode, TreeDeleter>;

// The counting pair, refusing (and counting) any allocation made off the
// thread that runs the test: the decoder thread must never allocate, nor
// read the image (both are host services, which a host need not make safe
// for two threads at once).
std::thread::id g_test_thread;
std::atomic<int> g_foreign_allocations{0};
std::atomic<int> g_foreign_reads{0};
void* ThreadCheckedAlloc(uint32_t size) {
  if (std::this_thread::get_id() != g_test_thread) {
    ++g_foreign_allocations;
    return nullptr;
  }
  return CountingAlloc::Alloc(size);
}
uint32_t ThreadCheckedFree(void* block) { return CountingAlloc::Free(block); }

// hostkit's thread service, counting the jobs started; `refuse` makes
// every start fail, as a host out of threads does.
struct CountedOps {
  HostThreadOps ops;
  const HostThreadOps* real;
  int starts = 0;
  int joins = 0;
  bool refuse = false;
};
CountedOps g_ops;

void* CountedStart(void*, HostThreadJobFn job, void* arg) {
  if (g_ops.refuse) return nullptr;
  void* t = g_ops.real->start(g_ops.real->user, job, arg);
  if (t != nullptr) ++g_ops.starts;
  return t;
}
void CountedJoin(void*, void* handle) {
  ++g_ops.joins;
  g_ops.real->join(g_ops.real->user, handle);
}
void* RealSyncNew(void*) { return g_ops.real->sync_new(g_ops.real->user); }
void RealSyncFree(void*, void* sync) { g_ops.real->sync_free(g_ops.real->user, sync); }

class LoadPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ops = CountedOps{};
    const HostThreadOps* real = hostkit::LoadThreadOps();
    if (real == nullptr) GTEST_SKIP() << "hostkit starts no thread on this system";
    g_ops.real = real;
    g_ops.ops = *real;
    g_ops.ops.start = CountedStart;
    g_ops.ops.join = CountedJoin;
    g_ops.ops.sync_new = RealSyncNew;
    g_ops.ops.sync_free = RealSyncFree;
    g_test_thread = std::this_thread::get_id();
    g_foreign_allocations = 0;
    g_foreign_reads = 0;
    CountingAlloc::Reset();
    SerialRemoveHooks(1);  // the other suites leave the counting pair itself
    ASSERT_TRUE(SerialInstallHooks(ThreadCheckedAlloc, ThreadCheckedFree));
    ChainInstallHooks(ThreadCheckedAlloc, ThreadCheckedFree, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    if (g_ops.real == nullptr) return;
    SerialSetLoadThread(nullptr);
    CountingAlloc::FailAt(0);
    SerialRemoveHooks(1);
    EXPECT_EQ(CountingAlloc::live_blocks, 0) << "blocks leaked";
    EXPECT_EQ(g_foreign_allocations.load(), 0) << "allocations off the loading thread";
    EXPECT_EQ(g_foreign_reads.load(), 0) << "image reads off the loading thread";
    EXPECT_EQ(g_ops.starts, g_ops.joins) << "decoder threads not joined";
  }
  static void Piped(bool on) { SerialSetLoadThread(on ? &g_ops.ops : nullptr); }
};

Bytes Save(TreeNode* root) {
  const uint32_t n = SaveTreeImage(nullptr, 0, root, "");
  Bytes image(n);
  if (n == 0 || SaveTreeImage(image.data(), n, root, "") != n) return {};
  return image;
}

// An image holding `stream` as its tree stream, whatever the bytes: the
// writing chain of a save, fed in work-buffer pieces. Damage placed in the
// stream passes every layer below it and reaches the tree reader.
Bytes ImageOfStream(const Bytes& stream) {
  StreamChain* tmpl = ChainNew();
  EXPECT_TRUE(ChainAddScrambleWriter(tmpl) && ChainAddChecksumWriter(tmpl) && ChainAddCompressWriter(tmpl));
  Bytes image(stream.size() + stream.size() / 4 + (1u << 20));
  MemoryImage m = {image.data(), static_cast<uint32_t>(image.size()), WriteImageHeader(image.data(), 64, "")};
  StreamIoFn sink = ImageMemorySink;
  StreamIoFn entry = nullptr;
  StreamChain* work = ChainOpenWrite(tmpl, &sink, &entry);
  StreamContext ctx = {work, &m};
  bool ok = work != nullptr;
  for (size_t at = 0; ok && at < stream.size(); at += WORK_BUFFER_SIZE) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(WORK_BUFFER_SIZE, stream.size() - at));
    uint32_t taken = 0;
    ok = entry(const_cast<uint8_t*>(stream.data() + at), n, &taken, &ctx) && taken == n;
  }
  ok = ok && entry(nullptr, kStreamFinish, nullptr, &ctx);
  if (work != nullptr) ChainClose(work);
  ChainClose(tmpl);
  EXPECT_TRUE(ok);
  image.resize(ok ? m.offset : 0);
  return image;
}

// ReadPiece, refusing a read off the thread that runs the test.
int32_t ThreadCheckedReadPiece(void* ctx, uint32_t offset, void* data, uint32_t len) {
  if (std::this_thread::get_id() != g_test_thread) {
    ++g_foreign_reads;
    return 0;
  }
  return ReadPiece(ctx, offset, data, len);
}

struct Outcome {
  TreePtr tree;
  Refusal why = {};
  std::vector<std::pair<uint32_t, uint32_t>> asked;
};

Outcome LoadWhole(const Bytes& image, uint32_t max_decoded = 0) {
  Outcome o;
  RegistryData data = {};
  const uint8_t none = 0;
  LoadTreeImage(image.empty() ? &none : image.data(), uint32_t(image.size()), &data, &o.why, max_decoded);
  o.tree.reset(data.root);
  return o;
}

Outcome LoadInPieces(const Bytes& image, size_t fail_at = 0) {
  Outcome o;
  PieceReads reads{&image, {}, fail_at};
  RegistryData data = {};
  LoadTreeImageFrom(ThreadCheckedReadPiece, &reads, uint32_t(image.size()), &data, &o.why);
  o.tree.reset(data.root);
  o.asked = std::move(reads.asked);
  return o;
}

void ExpectSame(const Outcome& piped, const Outcome& alone, const std::string& what) {
  ASSERT_EQ(piped.tree == nullptr, alone.tree == nullptr) << what;
  if (alone.tree != nullptr) {
    EXPECT_EQ(DiffTrees(alone.tree.get(), piped.tree.get()), "") << what;
  }
  EXPECT_EQ(piped.why.layer, alone.why.layer) << what;
  EXPECT_EQ(piped.why.offset, alone.why.offset) << what;
  EXPECT_EQ(piped.why.image_offset, alone.why.image_offset) << what;
  EXPECT_STREQ(piped.why.reason, alone.why.reason) << what;
}

TreeNode* LargeTree(uint32_t seed) {
  RandomTree gen(seed);
  return gen.Make(6000, 8, 5);
}

// Intact, damaged at several depths in every layer, cut, and with bytes
// behind the chain: each load, held whole and read in pieces, gives the tree
// or the refusal (layer, offsets, reason) the one-thread load gives, and an
// image that loads is read the same way, piece for piece.
TEST_F(LoadPipeTest, PipedLoadsGiveWhatOneThreadGives) {
  TreePtr tree(LargeTree(41));
  const Bytes image = Save(tree.get());
  ASSERT_GE(image.size(), 2u * kLoadPipeMinImage);
  const Bytes stream = WriteStream(tree.get());
  ASSERT_GT(stream.size(), 40u * WORK_BUFFER_SIZE);

  std::vector<std::pair<std::string, Bytes>> cases = {{"intact", image}};
  // Scrambled bytes: the checksum layer refuses, on the decoder's side
  // (past the first call) or on the parser's (inside it).
  for (size_t at : {size_t{40}, size_t{9000}, image.size() / 3, image.size() / 2, image.size() - 3000,
                    image.size() - 2}) {
    Bytes bad = image;
    bad[at] ^= 0x5A;
    cases.push_back({"image byte " + std::to_string(at), bad});
  }
  // Tree stream bytes behind intact layers: the parser refuses while the
  // decoder runs ahead (or has already ended).
  for (size_t at : {size_t{11}, size_t{5000}, stream.size() / 4, stream.size() / 2, stream.size() - 5}) {
    Bytes bad = stream;
    bad[at] ^= 0x10;
    cases.push_back({"stream byte " + std::to_string(at), ImageOfStream(bad)});
  }
  // Both, the image byte a few calls behind the stream byte: the parser's
  // refusal comes first, though the decoder, running ahead, meets the
  // damage below it before the parser gets there.
  for (size_t at : {size_t{5000}, stream.size() / 4}) {
    Bytes bad = stream;
    bad[at] ^= 0x10;
    Bytes both = ImageOfStream(bad);
    const double ratio = double(both.size()) / double(stream.size());
    both[size_t(double(at + 3 * WORK_BUFFER_SIZE) * ratio)] ^= 0x5A;
    cases.push_back({"stream byte " + std::to_string(at) + " and an image byte behind it", both});
  }
  cases.push_back({"stream cut", ImageOfStream(Bytes(stream.begin(), stream.begin() + long(stream.size() / 2)))});
  cases.push_back({"stream with bytes behind it", [&] {
                     Bytes more = stream;
                     more.insert(more.end(), 100000, 0x33);
                     return ImageOfStream(more);
                   }()});
  for (size_t n : {size_t{kLoadPipeMinImage} + 7, image.size() / 2, image.size() - 1}) {
    cases.push_back({"image cut at " + std::to_string(n), Bytes(image.begin(), image.begin() + long(n))});
  }
  cases.push_back({"image with bytes behind it", [&] {
                     Bytes more = image;
                     more.insert(more.end(), 3 * IMAGE_READ_PIECE, 0x5A);
                     return more;
                   }()});

  for (const auto& [name, bytes] : cases) {
    ASSERT_GE(bytes.size(), kLoadPipeMinImage) << name;
    Piped(false);
    Outcome whole = LoadWhole(bytes);
    Outcome pieces = LoadInPieces(bytes);
    Piped(true);
    Outcome whole_piped = LoadWhole(bytes);
    Outcome pieces_piped = LoadInPieces(bytes);
    ExpectSame(whole_piped, whole, name + ", held whole");
    ExpectSame(pieces_piped, pieces, name + ", in pieces");
    if (pieces.tree != nullptr) {
      EXPECT_EQ(pieces_piped.asked, pieces.asked) << name;
    }
    // The damage reaches the layer it was placed for.
    if (name.rfind("stream byte", 0) == 0) {
      EXPECT_EQ(whole.why.layer, kLayerTreeStream) << name;
    }
    if (name.rfind("image byte", 0) == 0) {
      EXPECT_EQ(whole.why.layer, kLayerChecksum) << name;
    }
  }

  // A decoded-size limit stops the parser while the decoder runs ahead of
  // it, or refuses only the bytes behind the tree stream.
  const uint32_t decoded = uint32_t(stream.size()) + kFilterHeaderSize;
  for (uint32_t limit : {decoded / 3, decoded - 1, decoded}) {
    Piped(false);
    Outcome alone = LoadWhole(image, limit);
    Piped(true);
    ExpectSame(LoadWhole(image, limit), alone, "decoded-size limit " + std::to_string(limit));
    EXPECT_EQ(alone.why.layer, limit < decoded ? kLayerLimit : kLayerNone) << limit;
  }
}

// A read that fails anywhere fails the piped load as it fails the one-thread
// load, with nothing left behind and the decoder ended.
TEST_F(LoadPipeTest, AFailingReadFailsThePipedLoad) {
  TreePtr tree(LargeTree(42));
  Bytes image = Save(tree.get());
  image.insert(image.end(), IMAGE_READ_PIECE + 5, 0x5A);
  Piped(false);
  const size_t reads = LoadInPieces(image).asked.size();
  ASSERT_GT(reads, 4u);
  for (size_t fail_at = 1; fail_at <= reads; ++fail_at) {
    Piped(false);
    Outcome alone = LoadInPieces(image, fail_at);
    Piped(true);
    Outcome piped = LoadInPieces(image, fail_at);
    ExpectSame(piped, alone, "read " + std::to_string(fail_at));
    EXPECT_EQ(piped.tree, nullptr);
  }
}

// An allocation refused anywhere (the rings included) fails the load with
// kLayerNoMemory and leaves nothing, or, for the rings' own blocks, leaves
// the load to one thread, which then loads the tree.
TEST_F(LoadPipeTest, AllocationFailureAnywhereFailsThePipedLoadCleanly) {
  TreePtr tree(LargeTree(43));
  const Bytes image = Save(tree.get());
  Piped(true);
  const long base = CountingAlloc::live_blocks;
  for (int in_pieces = 0; in_pieces < 2; ++in_pieces) {
    // Every one of the first allocations (the chain, the rings, the first
    // call, the tree's first blocks), then a spread over the rest.
    const long before = CountingAlloc::calls;
    ASSERT_NE((in_pieces ? LoadInPieces(image) : LoadWhole(image)).tree, nullptr);
    const long all = CountingAlloc::calls - before;
    std::vector<long> picks;
    for (long n = 1; n <= all + 1; n += n < 48 ? 1 : all / 24 + 1) picks.push_back(n);
    picks.push_back(all);
    picks.push_back(all + 1);
    for (long n : picks) {
      CountingAlloc::failures = 0;
      CountingAlloc::FailAt(n);
      Outcome o = in_pieces ? LoadInPieces(image) : LoadWhole(image);
      const bool failed = CountingAlloc::failures != 0;
      const bool loaded = o.tree != nullptr;
      CountingAlloc::FailAt(0);
      const std::string what = (in_pieces ? "pieces, allocation " : "whole, allocation ") + std::to_string(n);
      if (o.tree != nullptr) {
        EXPECT_EQ(DiffTrees(tree.get(), o.tree.get()), "") << what;
        EXPECT_EQ(o.why.layer, kLayerNone) << what;
      } else {
        EXPECT_EQ(o.why.layer, kLayerNoMemory) << what;
      }
      o.tree.reset();
      ASSERT_EQ(CountingAlloc::live_blocks, base) << what;
      if (!failed) {
        EXPECT_TRUE(loaded) << what;
      }
    }
  }
}

// Small images stay on the calling thread; a host that has no thread to
// give leaves large ones there too, and they load all the same.
TEST_F(LoadPipeTest, SmallImagesAndARefusedThreadLoadOnTheCallingThread) {
  TreePtr big(LargeTree(44));
  RandomTree gen(45);
  TreePtr tiny(gen.Make(50, 4, 3));
  const Bytes large = Save(big.get());
  const Bytes little = Save(tiny.get());
  ASSERT_LT(little.size(), kLoadPipeMinImage);
  Piped(true);
  Outcome o = LoadInPieces(little);
  ASSERT_NE(o.tree, nullptr);
  EXPECT_EQ(g_ops.starts, 0);
  o = LoadInPieces(large);
  ASSERT_NE(o.tree, nullptr);
  EXPECT_EQ(g_ops.starts, 1);
  g_ops.refuse = true;
  o = LoadInPieces(large);
  ASSERT_NE(o.tree, nullptr);
  EXPECT_EQ(DiffTrees(big.get(), o.tree.get()), "");
  EXPECT_EQ(g_ops.starts, 1);
}

}  // namespace
