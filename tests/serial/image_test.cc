// Save and load front-ends: measured and filled images, round trips of
// random trees through the whole filter chain, damage and truncation, the
// image header, and allocation failure.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/test_workers.h"
#include "common/item_decoder.h"
#include "common/keystream_model.h"
#include "common/memory_stream.h"
#include "host/module.h"
#include "serial_test_util.h"

namespace {

using TreePtr = std::unique_ptr<TreeNode, TreeDeleter>;
using ImageTest = SerialTest;

Bytes Save(TreeNode* root, const char* name = "") {
  uint32_t n = SaveTreeImage(nullptr, 0, root, name);
  if (n == 0) return {};
  Bytes image(n);
  if (SaveTreeImage(image.data(), n, root, name) != n) return {};
  return image;
}

// Loads into a fresh RegistryData; the tree, or null.
TreeNode* Load(const Bytes& image) {
  RegistryData data = {};
  if (!LoadTreeImage(image.data(), static_cast<uint32_t>(image.size()), &data)) {
    EXPECT_EQ(data.root, nullptr);
    return nullptr;
  }
  return data.root;
}

TEST_F(ImageTest, MeasuredSizeEqualsFilledSizeAndOneByteShortFails) {
  RandomTree gen(1);
  TreePtr tree(gen.Make(50, 5, 4));
  uint32_t n = SaveTreeImage(nullptr, 0, tree.get(), "");
  ASSERT_GT(n, 0u);
  Bytes image(n + 8, 0xEE);
  EXPECT_EQ(SaveTreeImage(image.data(), n, tree.get(), ""), n);
  EXPECT_EQ(image[n], 0xEE);  // nothing written past the image
  EXPECT_EQ(SaveTreeImage(image.data(), n - 1, tree.get(), ""), 0u);
  EXPECT_EQ(SaveTreeImage(image.data(), 5, tree.get(), ""), 0u);  // not even the header
  // "ZRsw" 00 00, then the scrambling filter's header, also opening with
  // the magic.
  const Bytes head = {'Z', 'R', 's', 'w', 0, 0, 'Z', 'R', 's', 'w', 4, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), image.begin()));
}


// The image is the tree stream (siblings off) behind the base header, pushed
// in pieces of the work buffer's size through compression, then checksum
// blocks, then scrambling, behind the 6-byte image header. Every layer is
// taken apart here by hand.
TEST_F(ImageTest, ImageLayersAreCompressionThenChecksumThenScrambling) {
  RandomTree gen(31);
  TreePtr tree(gen.Make(2500, 6, 5));
  const Bytes stream = WriteStream(tree.get());
  ASSERT_GT(stream.size(), 3u * WORK_BUFFER_SIZE);
  const Bytes image = Save(tree.get());
  ASSERT_FALSE(image.empty());

  const Bytes magic = {'Z', 'R', 's', 'w'};
  auto header = [&](uint8_t tag) {
    Bytes h = magic;
    h.push_back(tag);
    h.push_back(0);
    return h;
  };
  Bytes expect_front = {'Z', 'R', 's', 'w', 0, 0};
  Append(expect_front, header(4));
  Le16(expect_front, 0);
  ASSERT_TRUE(std::equal(expect_front.begin(), expect_front.end(), image.begin()));

  // Unscramble: every piece the scrambler got before the last is of even
  // length, so the keystream runs as over one call.
  Bytes plain(image.begin() + 14, image.end());
  keystream_model::Xor(plain.data(), plain.size());

  // Checksum layer: header, then blocks of 1024 bytes and a short last one.
  Bytes expect_checksum = header(2);
  Le32(expect_checksum, 1024);
  Le16(expect_checksum, 0);
  ASSERT_TRUE(std::equal(expect_checksum.begin(), expect_checksum.end(), plain.begin()));
  Bytes payload;
  size_t at = 12;
  bool last_seen = false;
  while (at < plain.size()) {
    ASSERT_FALSE(last_seen) << "bytes after the short last block";
    ASSERT_LE(at + 6, plain.size());
    const uint32_t check = plain[at] | plain[at + 1] << 8 | plain[at + 2] << 16 |
                           static_cast<uint32_t>(plain[at + 3]) << 24;
    const uint32_t n = plain[at + 4] | plain[at + 5] << 8;
    ASSERT_LE(at + 6 + n, plain.size());
    ASSERT_LE(n, 1024u);
    EXPECT_EQ(check, Crc32Update(0xFFFFFFFFu, plain.data() + at + 6, n)) << "block at " << at;
    payload.insert(payload.end(), plain.begin() + static_cast<long>(at + 6),
                   plain.begin() + static_cast<long>(at + 6 + n));
    last_seen = n < 1024;
    at += 6 + n;
  }
  EXPECT_TRUE(last_seen);

  // Compression layer: its header, then items that decode to the base
  // header and the tree stream.
  Bytes expect_compress = header(1);
  Le32(expect_compress, 8192);
  Le16(expect_compress, 0);
  ASSERT_TRUE(std::equal(expect_compress.begin(), expect_compress.end(), payload.begin()));
  const item_decoder::Decoded inflated = item_decoder::Decode(payload, 12, 8192);
  ASSERT_TRUE(inflated.ended && !inflated.fails);
  Bytes expect_data = header(0);
  Append(expect_data, stream);
  EXPECT_TRUE(inflated.out == expect_data);

  // The compressed bytes depend on the call split: they are those of the
  // base header as one call and the stream in work-buffer pieces.
  StreamChain* tmpl = ChainNew();
  ASSERT_NE(tmpl, nullptr);
  ASSERT_TRUE(ChainAddCompressWriter(tmpl));
  Bytes sunk;
  StreamIoFn sink = memstream::VectorSink;
  StreamIoFn entry = nullptr;
  StreamChain* work = ChainOpenWrite(tmpl, &sink, &entry);
  ASSERT_NE(work, nullptr);
  StreamContext ctx = {work, &sunk};
  for (size_t off = 0; off < stream.size(); off += WORK_BUFFER_SIZE) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(WORK_BUFFER_SIZE, stream.size() - off));
    uint32_t taken = 0;
    ASSERT_TRUE(entry(const_cast<uint8_t*>(stream.data() + off), n, &taken, &ctx));
  }
  ASSERT_TRUE(entry(nullptr, kStreamFinish, nullptr, &ctx));
  ChainClose(work);
  ChainClose(tmpl);
  EXPECT_TRUE(sunk == payload);
}

TEST_F(ImageTest, RandomTreesRoundTripThroughFullImages) {
  struct Shape {
    uint32_t nodes, fanout, props;
  };
  // Small, wide, deep-ish and large enough to cross many 16384-byte pieces.
  const Shape shapes[] = {{1, 1, 0}, {2, 1, 6}, {40, 40, 2}, {300, 2, 3}, {3000, 8, 5}};
  uint32_t seed = 100;
  for (const Shape& sh : shapes) {
    for (int round = 0; round < 3; ++round, ++seed) {
      RandomTree gen(seed);
      TreePtr tree(gen.Make(sh.nodes, sh.fanout, sh.props));
      Bytes image = Save(tree.get());
      ASSERT_FALSE(image.empty()) << "seed " << seed;
      TreePtr back(Load(image));
      ASSERT_NE(back, nullptr) << "seed " << seed;
      EXPECT_EQ(DiffTrees(tree.get(), back.get()), "") << "seed " << seed;
      EXPECT_EQ(Save(back.get()), image) << "seed " << seed;  // saving again is stable
    }
  }
}

// One-pass save through a block that starts at `first` bytes (0: none);
// `grow` as in ImageBuffer. Empty on failure.
Bytes SaveOnce(TreeNode* root, uint32_t first, ImageGrowFn grow = nullptr) {
  uint32_t held = first;
  ImageBuffer out = {nullptr, 0, grow, &held};
  if (first != 0) {
    out.bytes = static_cast<uint8_t*>(serial_alloc(first));
    out.capacity = first;
  }
  const uint32_t n = SaveTreeImageOnce(root, "", &out);
  Bytes image = n != 0 ? Bytes(out.bytes, out.bytes + n) : Bytes();
  serial_free(out.bytes);
  return image;
}

// A grow routine that moves the block on every call, as a host's may; it
// keeps what the block held (its capacity in *ctx).
void* MovingGrow(void* ctx, void* block, uint32_t size) {
  uint32_t* held = static_cast<uint32_t*>(ctx);
  void* grown = serial_alloc(size);
  if (grown == nullptr) return nullptr;
  if (block != nullptr) {
    memcpy(grown, block, *held);
    serial_free(block);
  }
  *held = size;
  return grown;
}

TEST_F(ImageTest, OnePassSaveGivesTheBytesOfTheMeasuredSave) {
  struct Shape {
    uint32_t nodes, fanout, props;
  };
  // From a single node to images of several 64 KiB blocks.
  const Shape shapes[] = {{1, 1, 0}, {40, 40, 2}, {300, 2, 3}, {3000, 8, 5}, {12000, 10, 6}};
  uint32_t seed = 700;
  for (const Shape& sh : shapes) {
    for (int round = 0; round < 2; ++round, ++seed) {
      RandomTree gen(seed);
      TreePtr tree(gen.Make(sh.nodes, sh.fanout, sh.props));
      const Bytes two_pass = Save(tree.get());
      ASSERT_FALSE(two_pass.empty()) << "seed " << seed;
      EXPECT_EQ(SaveOnce(tree.get(), 0), two_pass) << "seed " << seed;
      // A block too small even for the image header, grown many times.
      EXPECT_EQ(SaveOnce(tree.get(), 3, MovingGrow), two_pass) << "seed " << seed;
    }
  }
}

TEST_F(ImageTest, LargeStreamCrossesManyPieces) {
  RandomTree gen(5);
  TreePtr tree(gen.Make(20000, 10, 6));
  Bytes stream = WriteStream(tree.get());
  ASSERT_GT(stream.size(), 20u * WORK_BUFFER_SIZE);
  TreePtr back(Load(Save(tree.get())));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(DiffTrees(tree.get(), back.get()), "");
}

// Image offsets of the filter-header fields the reader ignores or that leave
// the decoded data alone: behind the 6-byte image header stands the
// scrambling header (magic, tag, reserved) in the clear, then, XORed byte
// for byte, the checksum header (magic, tag, block size, reserved).
constexpr size_t kScrambleReserved = 6 + 6;     // 2 bytes
constexpr size_t kChecksumBlockSize = 6 + 8 + 6;  // 4 bytes
constexpr size_t kChecksumReserved = 6 + 8 + 10;  // 2 bytes

// Loads every single-byte change of `image` (at each offset after the image
// header, XOR each value in `flips`): only the listed fields may load, and
// then only as the saved tree.
void CheckDamage(const TreeNode* tree, const Bytes& image, const std::vector<uint32_t>& flips) {
  const uint32_t block_size = 1024;
  // The checksum filter's output behind the 26 header bytes is b blocks of
  // 6 + n bytes: b - 1 full ones and a last one of P mod 1024 bytes.
  const size_t body = image.size() - 26;
  size_t payload = 0;
  for (size_t b = 1; 6 * b <= body; ++b) {
    if ((body - 6 * b) / block_size + 1 == b) payload = body - 6 * b;
  }
  const uint32_t largest_block = static_cast<uint32_t>(payload >= block_size ? block_size : payload);
  const long base = CountingAlloc::live_blocks;
  for (size_t at = 6; at < image.size(); ++at) {
    for (uint32_t flip : flips) {
      Bytes bad = image;
      bad[at] = static_cast<uint8_t>(bad[at] ^ flip);
      TreePtr back(Load(bad));
      std::string where = "offset " + std::to_string(at) + " xor " + std::to_string(flip);
      bool reserved = (at >= kScrambleReserved && at < kScrambleReserved + 2) ||
                      (at >= kChecksumReserved && at < kChecksumReserved + 2);
      bool block_field = at >= kChecksumBlockSize && at < kChecksumBlockSize + 4;
      if (reserved) {
        ASSERT_NE(back, nullptr) << where;
        EXPECT_EQ(DiffTrees(tree, back.get()), "") << where;
      } else if (block_field) {
        // The XOR reaches the plain block size unchanged: a size that no
        // longer holds the largest block must fail; one that holds every
        // block may load, but only as the same tree.
        uint32_t changed = block_size ^ (flip << (8 * (at - kChecksumBlockSize)));
        if (changed < largest_block) {
          EXPECT_EQ(back, nullptr) << where;
        } else if (back != nullptr) {
          EXPECT_EQ(DiffTrees(tree, back.get()), "") << where;
        }
      } else {
        EXPECT_EQ(back, nullptr) << where;
      }
      back.reset();
      ASSERT_EQ(CountingAlloc::live_blocks, base) << where;
    }
  }
}

TEST_F(ImageTest, NoSingleByteDamageLoadsAsADifferentTree) {
  // A small image with every possible change, a larger one (several
  // checksum blocks) with three changes per byte.
  TreePtr small(Root(0x28000001, Ptr("root key")));
  Prop(Child(small.get(), 0x28000002, Ptr("k")), 0x05000003, 42, 4);
  std::vector<uint32_t> all;
  for (uint32_t v = 1; v < 256; ++v) all.push_back(v);
  CheckDamage(small.get(), Save(small.get()), all);

  RandomTree gen(21);
  TreePtr tree(gen.Make(60, 4, 3));
  Bytes image = Save(tree.get());
  ASSERT_GT(image.size(), 2u * (26 + 1030));
  CheckDamage(tree.get(), image, {0x01, 0x80, 0xFF});
}

TEST_F(ImageTest, EveryTruncationFailsOrYieldsTheWholeTree) {
  RandomTree gen(22);
  TreePtr tree(gen.Make(30, 4, 3));
  Bytes image = Save(tree.get());
  const long base = CountingAlloc::live_blocks;
  for (size_t n = 0; n < image.size(); ++n) {
    Bytes cut(image.begin(), image.begin() + static_cast<long>(n));
    TreePtr back(Load(cut));
    if (back != nullptr) {
      EXPECT_EQ(DiffTrees(tree.get(), back.get()), "") << "length " << n;
    }
    back.reset();
    ASSERT_EQ(CountingAlloc::live_blocks, base) << "length " << n;
  }
  // The first half in particular.
  EXPECT_EQ(Load(Bytes(image.begin(), image.begin() + static_cast<long>(image.size() / 2))),
            nullptr);
}

// What a load made of an image: the tree (or null) and the refusal.
struct Outcome {
  TreePtr tree;
  Refusal why = {};
};

Outcome LoadWhole(const Bytes& image) {
  Outcome o;
  RegistryData data = {};
  const uint8_t none = 0;
  LoadTreeImage(image.empty() ? &none : image.data(), uint32_t(image.size()), &data, &o.why);
  o.tree.reset(data.root);
  return o;
}

Outcome LoadInPieces(const Bytes& image, PieceReads* reads) {
  Outcome o;
  RegistryData data = {};
  LoadTreeImageFrom(ReadPiece, reads, uint32_t(image.size()), &data, &o.why);
  o.tree.reset(data.root);
  return o;
}

// Read in pieces, an image loads or is refused exactly as when it is held
// whole: the same tree, or the same layer, offset and reason; and every byte
// of it is asked for once, in order, in pieces no larger than the piece
// size (bytes behind the chain's end included).
TEST_F(ImageTest, ImageReadInPiecesLoadsAsTheWholeImage) {
  RandomTree gen(31);
  TreePtr tree(gen.Make(1500, 8, 5));
  const Bytes big = Save(tree.get());
  ASSERT_GT(big.size(), 2u * IMAGE_READ_PIECE);
  TreePtr small_tree(Root());
  Prop(small_tree.get(), 0x05000002, 9, 4);
  const std::string long_name(0xFFFF, 'n');  // the header alone passes a piece's end
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"large", big},
      {"long name", Save(small_tree.get(), long_name.c_str())},
      {"bytes behind the chain", [&] { Bytes b = big; b.insert(b.end(), 70000, 0x5A); return b; }()},
      {"bytes behind a short chain", [&] { Bytes b = Save(small_tree.get()); b.insert(b.end(), 70000, 0x5A); return b; }()},
  };
  for (size_t n : {size_t{0}, size_t{3}, size_t{5}, size_t{6}, size_t{40}, big.size() / 2, big.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(n), Bytes(big.begin(), big.begin() + long(n))});
  }
  for (size_t at = 6; at < big.size(); at += 9973) {
    Bytes bad = big;
    bad[at] ^= 0x21;
    cases.push_back({"flip at " + std::to_string(at), bad});
  }
  const long base = CountingAlloc::live_blocks;
  for (const auto& [name, image] : cases) {
    PieceReads reads{&image, {}, 0};
    Outcome whole = LoadWhole(image);
    Outcome pieces = LoadInPieces(image, &reads);
    EXPECT_EQ(pieces.tree == nullptr, whole.tree == nullptr) << name;
    if (whole.tree != nullptr && pieces.tree != nullptr) {
      EXPECT_EQ(DiffTrees(whole.tree.get(), pieces.tree.get()), "") << name;
    }
    EXPECT_EQ(pieces.why.layer, whole.why.layer) << name;
    EXPECT_EQ(pieces.why.offset, whole.why.offset) << name;
    EXPECT_STREQ(pieces.why.reason, whole.why.reason) << name;
    if (whole.tree != nullptr) {
      uint64_t next = 0;
      for (const auto& [offset, len] : reads.asked) {
        EXPECT_EQ(offset, next) << name;
        EXPECT_LE(len, IMAGE_READ_PIECE) << name;
        next = uint64_t{offset} + len;
      }
      EXPECT_EQ(next, image.size()) << name;
    }
    whole.tree.reset();
    pieces.tree.reset();
    ASSERT_EQ(CountingAlloc::live_blocks, base) << name;
  }
}

// A read that fails anywhere, the read of bytes behind the chain's end
// included, fails the load and leaves nothing.
TEST_F(ImageTest, AFailingPieceReadFailsTheLoad) {
  RandomTree gen(32);
  TreePtr tree(gen.Make(1500, 8, 5));
  Bytes image = Save(tree.get());
  image.insert(image.end(), IMAGE_READ_PIECE, 0x5A);
  PieceReads all{&image, {}, 0};
  ASSERT_NE(LoadInPieces(image, &all).tree, nullptr);
  ASSERT_GT(all.asked.size(), 3u);
  const long base = CountingAlloc::live_blocks;
  for (size_t fail_at = 1; fail_at <= all.asked.size(); ++fail_at) {
    PieceReads reads{&image, {}, fail_at};
    Outcome o = LoadInPieces(image, &reads);
    EXPECT_EQ(o.tree, nullptr) << "read " << fail_at;
    EXPECT_NE(o.why.layer, kLayerNone) << "read " << fail_at;
    o.tree.reset();
    ASSERT_EQ(CountingAlloc::live_blocks, base) << "read " << fail_at;
  }
}

TEST_F(ImageTest, ImageHeaderCarriesANameThatLoadingSkips) {
  TreePtr tree(Root());
  Prop(tree.get(), 0x05000002, 9, 4);
  Bytes named = Save(tree.get(), "abc");
  Bytes plain = Save(tree.get());
  ASSERT_EQ(named.size(), plain.size() + 3);
  EXPECT_EQ(Bytes(named.begin(), named.begin() + 9), (Bytes{'Z', 'R', 's', 'w', 3, 0, 'a', 'b', 'c'}));
  EXPECT_TRUE(std::equal(plain.begin() + 6, plain.end(), named.begin() + 9));
  TreePtr back(Load(named));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(DiffTrees(tree.get(), back.get()), "");

  ImageHeaderInfo info = {};
  char* name = nullptr;
  EXPECT_EQ(ParseImageHeader(named.data(), uint32_t(named.size()), &info, &name), 9u);
  EXPECT_EQ(info.version, 1);
  EXPECT_EQ(info.name_length, 3);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "abc");
  serial_free(name);
  EXPECT_EQ(WriteImageHeader(nullptr, 0, nullptr), 6u);
  std::string too_long(0x10000, 'n');
  EXPECT_EQ(WriteImageHeader(nullptr, 0, too_long.c_str()), 0u);
  EXPECT_EQ(SaveTreeImage(nullptr, 0, tree.get(), too_long.c_str()), 0u);
}

TEST_F(ImageTest, HeaderParsingFollowsWhatIsPresent) {
  struct Case {
    Bytes image;
    uint32_t length;
  } cases[] = {
      {{}, 0},
      {{'Z', 'R', 's'}, 0},
      {{'Z', 'R', 's', 'x', 0, 0}, 4},  // no magic
      {{'Z', 'R', 's', 'w', 0}, 4},     // no room for the name length
      {{'Z', 'R', 's', 'w', 5, 0, 'a'}, 6},  // name runs past the end
      {{'Z', 'R', 's', 'w', 1, 0, 'a'}, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageHeaderLength(c.image.data(), uint32_t(c.image.size())), c.length);
  }
}

TEST_F(ImageTest, BadImageHeadersAreRefusedAtOnce) {
  TreePtr tree(Root());
  Bytes good = Save(tree.get());
  Bytes no_magic = good;
  no_magic[3] = 'x';
  Bytes name_past_end = good;
  name_past_end[4] = 0xFF;
  for (const Bytes& b : {no_magic, name_past_end, Bytes{}, Bytes{'Z', 'R', 's', 'w'}}) {
    EXPECT_EQ(Load(b), nullptr);
  }
  RegistryData data = {};
  EXPECT_EQ(LoadTreeImage(nullptr, 10, &data), 0u);
  EXPECT_EQ(LoadTreeImage(good.data(), uint32_t(good.size()), nullptr), 0u);
}

TEST_F(ImageTest, LoadIntoARegistryWithARootAttachesTheTreeAsLastChild) {
  TreePtr saved(Root(0x05000009, 1, 4));
  Bytes image = Save(saved.get());
  RegistryData data = {};
  data.root = Root();
  Child(data.root, 0x05000001);
  ASSERT_NE(LoadTreeImage(image.data(), uint32_t(image.size()), &data), 0u);
  ASSERT_NE(data.root->first_child->next_sibling, nullptr);
  EXPECT_EQ(data.root->first_child->next_sibling->own.id, 0x05000009u);
  // A second load meets a child with the same id: refused, nothing leaked,
  // the existing tree unchanged.
  long before = CountingAlloc::live_blocks;
  EXPECT_EQ(LoadTreeImage(image.data(), uint32_t(image.size()), &data), 0u);
  EXPECT_EQ(CountingAlloc::live_blocks, before);
  EXPECT_EQ(data.root->first_child->next_sibling->next_sibling, nullptr);
  TreeDeleteNode(data.root, nullptr);
}

TEST_F(ImageTest, FrontEndsRefuseToWorkWithoutTheAllocator) {
  TreePtr tree(Root());
  Bytes image = Save(tree.get());
  ASSERT_EQ(SerialRemoveHooks(0), 1);  // only the serialisation pair
  RegistryData data = {};
  EXPECT_EQ(SaveTreeImage(nullptr, 0, tree.get(), ""), 0u);
  EXPECT_EQ(LoadTreeImage(image.data(), uint32_t(image.size()), &data), 0u);
  EXPECT_EQ(data.root, nullptr);
  ASSERT_TRUE(SerialInstallHooks(CountingAlloc::Alloc, CountingAlloc::Free));
}

TEST_F(ImageTest, AllocationFailureAnywhereFailsSaveAndLoadCleanly) {
  RandomTree gen(23);
  TreePtr tree(gen.Make(20, 4, 3));
  Bytes image = Save(tree.get());
  const long base = CountingAlloc::live_blocks;
  for (int phase = 0; phase < 3; ++phase) {
    for (long n = 1;; ++n) {
      CountingAlloc::failures = 0;
      CountingAlloc::FailAt(n);
      Bytes out(image.size());
      TreeNode* back = nullptr;
      bool ok;
      if (phase == 0) {
        ok = SaveTreeImage(out.data(), uint32_t(out.size()), tree.get(), "") == image.size();
      } else if (phase == 1) {
        out = SaveOnce(tree.get(), 0);
        ok = !out.empty();
        if (!ok) out.assign(image.size(), 0);
      } else {
        RegistryData data = {};
        Refusal why = {};
        ok = LoadTreeImage(image.data(), uint32_t(image.size()), &data, &why) != 0;
        back = data.root;
        // A refused allocation is never reported as damage to the image.
        if (!ok) {
          EXPECT_EQ(why.layer, kLayerNoMemory) << "allocation " << n << ": " << RefusalLayerName(why.layer)
                                               << ": " << (why.reason ? why.reason : "no reason");
        } else {
          EXPECT_EQ(why.layer, kLayerNone);
        }
      }
      bool failed = CountingAlloc::failures != 0;
      CountingAlloc::FailAt(0);
      if (back != nullptr) {
        EXPECT_EQ(DiffTrees(tree.get(), back), "");
        TreeDeleteNode(back, nullptr);
      }
      ASSERT_EQ(CountingAlloc::live_blocks, base) << "phase " << phase << " allocation " << n;
      if (!failed) {
        EXPECT_TRUE(ok);
        if (phase < 2) {
          EXPECT_EQ(out, image);
        }
        break;
      }
      // With save workers, memory for them that is refused only keeps the
      // save on fewer threads: it then succeeds with the same bytes.
      if (ok && phase < 2 && test_workers::kWorkers > 1) {
        EXPECT_EQ(out, image) << "phase " << phase << " allocation " << n;
        continue;
      }
      EXPECT_FALSE(ok) << "phase " << phase << " allocation " << n;
    }
  }
}

// The reading chain places a second reader for a family the stream uses
// twice, so an image whose chain held the checksum filter twice loads, and
// says nothing went wrong.
TEST_F(ImageTest, ImageWithTheChecksumFilterTwiceLoads) {
  RandomTree gen(41);
  TreePtr tree(gen.Make(300, 4, 3));
  StreamChain* tmpl = ChainNew();
  ASSERT_NE(tmpl, nullptr);
  ASSERT_TRUE(ChainAddScrambleWriter(tmpl) && ChainAddChecksumWriter(tmpl) &&
              ChainAddChecksumWriter(tmpl) && ChainAddCompressWriter(tmpl));
  StreamIoFn sink = ImageMemorySink, entry = nullptr;
  StreamChain* work = ChainOpenWrite(tmpl, &sink, &entry);
  ASSERT_NE(work, nullptr);
  StreamContext ctx = {work, nullptr};
  const uint32_t n = SaveImageCore(nullptr, 0, tree.get(), "", &entry, &ctx);
  ChainClose(work);
  ASSERT_NE(n, 0u);
  Bytes image(n);
  work = ChainOpenWrite(tmpl, &sink, &entry);
  ctx = {work, nullptr};
  ASSERT_EQ(SaveImageCore(image.data(), n, tree.get(), "", &entry, &ctx), n);
  ChainClose(work);
  ChainClose(tmpl);

  RegistryData data = {};
  Refusal why = {kLayerChecksum, 0, "stale"};
  ASSERT_NE(LoadTreeImage(image.data(), n, &data, &why), 0u) << RefusalLayerName(why.layer) << ": " << why.reason;
  EXPECT_EQ(why.layer, kLayerNone);
  EXPECT_EQ(DiffTrees(tree.get(), data.root), "");
  TreeDeleteNode(data.root, nullptr);
}

TEST_F(ImageTest, MillionLevelTreeSavesAndLoads) {
  const size_t depth = 1000000;
  TreePtr tree(Root());
  TreeNode* n = tree.get();
  for (size_t i = 1; i < depth; ++i) n = Child(n, 0x05000002, i, 4);
  TreePtr back(Load(Save(tree.get())));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(DiffTrees(tree.get(), back.get()), "");
}

}  // namespace
