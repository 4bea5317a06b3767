// Tree stream reader: edge cases of the format, refill handling, and hostile
// streams refused without a crash or a leak.
#include <memory>

#include "serial_test_util.h"

namespace {

using TreePtr = std::unique_ptr<TreeNode, TreeDeleter>;
using StreamReaderTest = SerialTest;

// Record bytes of a node: flags, own id, then `rest` (own value, properties,
// marker and below), as given.
Bytes Rec(uint8_t flags, uint32_t id, const Bytes& rest = {}) {
  Bytes b = {flags};
  Le32(b, id);
  Append(b, rest);
  return b;
}
Bytes Marker() {
  Bytes b;
  Le32(b, PID_SELF);
  return b;
}
Bytes PropBytes(uint32_t id, const Bytes& value) {
  Bytes b;
  Le32(b, id);
  Append(b, value);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) Append(b, p);
  return b;
}

// A plain root: no own value, no properties.
const Bytes kBareRoot = Cat({Rec(0, 0x01000000), Marker()});

TEST_F(StreamReaderTest, FormatEdgeCasesReadAsTheFormatSays) {
  // PT_BOOL byte 02 is kept as 2.
  {
    TreePtr t(ReadStream(Frame(Cat({Rec(0, 0x01000000), PropBytes(0x0A000002, {2}), Marker()}))));
    ASSERT_NE(t, nullptr);
    uint32_t v = 0;
    std::memcpy(&v, t->first_prop->prop.v.raw, 4);
    EXPECT_EQ(v, 2u);
  }
  // PT_WSTRING of byte length 3 reads as one unit.
  {
    TreePtr t(ReadStream(
        Frame(Cat({Rec(0, 0x01000000), PropBytes(0x29000002, {3, 0, 'a', 0, 'b'}), Marker()}))));
    ASSERT_NE(t, nullptr);
    const uint16_t* w = t->first_prop->prop.v.wtext;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0);
  }
  // PT_STRING FF FF is a null text, 00 00 an empty one.
  {
    TreePtr t(ReadStream(Frame(Cat({Rec(0, 0x01000000), PropBytes(0x28000002, {0xFF, 0xFF}),
                                    PropBytes(0x28000003, {0, 0}), Marker()}))));
    ASSERT_NE(t, nullptr);
    const char* null_text = t->first_prop->prop.v.text;
    const char* empty_text = t->first_prop->next->prop.v.text;
    EXPECT_EQ(null_text, nullptr);
    ASSERT_NE(empty_text, nullptr);
    EXPECT_STREQ(empty_text, "");
  }
  // An empty array of type 19 is taken with its growth step.
  {
    TreePtr t(ReadStream(
        Frame(Cat({Rec(0, 0x01000000), PropBytes(0x53000002, {0, 0, 9, 0}), Marker()}))));
    ASSERT_NE(t, nullptr);
    TreeArray a = t->first_prop->prop.v.array;
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.grow_by, 9);
  }
  // A non-empty array restores the growth step but holds only its count.
  {
    TreePtr t(ReadStream(Frame(
        Cat({Rec(0, 0x01000000), PropBytes(0x45000002, {2, 0, 5, 0, 1, 0, 0, 0, 2, 0, 0, 0}),
             Marker()}))));
    ASSERT_NE(t, nullptr);
    TreeArray a = t->first_prop->prop.v.array;
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.grow_by, 5);
    EXPECT_EQ(a.capacity, 2u);
  }
  // Block size 0: no check words anywhere.
  {
    TreePtr t(ReadStream(Frame(kBareRoot, 0, 0)));
    EXPECT_NE(t, nullptr);
  }
}

TEST_F(StreamReaderTest, BytesAfterTheLastCheckWordAreIgnoredAndNotCounted) {
  Bytes s = Frame(kBareRoot);
  size_t n = s.size();
  s.insert(s.end(), {1, 2, 3, 4, 5});
  uint32_t total = 0;
  TreePtr t(ReadStream(s, &total));
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(total, n);
}

TEST_F(StreamReaderTest, DataEndingAtABlockEndNeedNoFurtherWord) {
  // 1020 data bytes: the single word is verified when the block completes.
  Bytes payload(1020 - 25, 0x33);
  Bytes value;
  Le16(value, static_cast<uint32_t>(payload.size()));
  Append(value, payload);
  Bytes s = Frame(Cat({Rec(1, 0x01000000), PropBytes(0x2A000002, value), Marker()}));
  ASSERT_EQ(s.size(), 1024u);
  uint32_t total = 0;
  TreePtr t(ReadStream(s, &total));
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(total, 1024u);
}

struct Hostile {
  const char* name;
  Bytes stream;
};

TEST_F(StreamReaderTest, HostileStreamsAreRefusedWithoutLeaks) {
  Bytes child = Cat({Rec(0, 0x05000002), Marker()});
  std::vector<Hostile> cases = {
      {"wrong magic", [] { Bytes s = Frame(kBareRoot); s[0] = 0xAC; return s; }()},
      {"version 2", Frame(kBareRoot, 1020, 1020, 2)},
      {"short header", Bytes{0xAD, 0xAD, 1, 0, 0}},
      {"check word mismatch", [] { Bytes s = Frame(kBareRoot); s.back() ^= 1; return s; }()},
      {"missing last check word", [] { Bytes s = Frame(kBareRoot); s.resize(s.size() - 4); return s; }()},
      {"duplicate property id",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x05000002, {1, 0, 0, 0}),
                  PropBytes(0x05000002, {2, 0, 0, 0}), Marker()}))},
      {"property id 0", Frame(Cat({Rec(0, 0x01000000), PropBytes(0, {}), Marker()}))},
      {"property id of the own value",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(PID_OWN_VALUE, {}), Marker()}))},
      {"duplicate child id",
       Frame(Cat({Rec(2, 0x01000000), Marker(), Rec(4, 0x05000002), Marker(), child, Bytes{0xFF}}))},
      {"child id 0 under a parent",
       Frame(Cat({Rec(2, 0x01000000), Marker(), Rec(0, 0), Marker()}))},
      {"start node with a sibling list",
       Frame(Cat({Rec(6, 0x01000000), Marker(), child, Rec(0, 0x05000003), Marker(), Bytes{0xFF}}))},
      {"sibling list ending where a 0xFF is due",
       Frame(Cat({Rec(2, 0x01000000), Marker(), Rec(4, 0x05000002), Marker()}))},
      {"sibling list ending where a further sibling is due",
       Frame(Cat({Rec(2, 0x01000000), Marker(), Rec(4, 0x05000002), Marker(),
                  Cat({Rec(0, 0x05000003), Marker()})}))},
      {"children promised, none follow", Frame(Cat({Rec(2, 0x01000000), Marker()}))},
      {"scalar of type 0", Frame(Cat({Rec(0, 0x01000000), PropBytes(0x00000002, {}), Marker()}))},
      {"scalar of type 19", Frame(Cat({Rec(0, 0x01000000), PropBytes(0x13000002, {}), Marker()}))},
      {"scalar of type 43", Frame(Cat({Rec(0, 0x01000000), PropBytes(0x2B000002, {}), Marker()}))},
      {"own value of type 63", Frame(Cat({Rec(1, 0x3F000000), Marker()}))},
      {"array of type 0",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x40000002, {0, 0, 1, 0}), Marker()}))},
      {"non-empty array of type 19",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x53000002, {1, 0, 1, 0, 0}), Marker()}))},
      {"non-empty array of PT_VOID",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x41000002, {1, 0, 1, 0}), Marker()}))},
      {"text cut short",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x28000002, {5, 0, 'a', 'b'})}))},
      {"array of texts cut short",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x68000002, {3, 0, 1, 0, 1, 0, 'a', 2, 0, 'b'})}))},
      {"byte block cut short",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x2A000002, {9, 0, 1, 2})}))},
      {"packed bools cut short",
       Frame(Cat({Rec(0, 0x01000000), PropBytes(0x4A000002, {0x60, 0, 1, 0, 0xFF})}))},
  };
  for (uint8_t bit = 3; bit < 8; ++bit) {
    cases.push_back({"reserved flag bit",
                     Frame(Cat({Rec(static_cast<uint8_t>(1u << bit), 0x01000000), Marker()}))});
  }
  for (uint32_t b = 1; b <= 9; ++b) {
    cases.push_back({"block size 1 to 9 in the header", Frame(kBareRoot, b, b)});
    cases.push_back({"block size 1 to 9, stream framed at 1020", Frame(kBareRoot, 1020, b)});
  }
  for (const auto& c : cases) {
    uint32_t total = 0;
    EXPECT_EQ(ReadStream(c.stream, &total), nullptr) << c.name;
    EXPECT_LE(total, c.stream.size()) << c.name;
    EXPECT_EQ(CountingAlloc::live_blocks, 0) << c.name;
  }
}

// Repeated property ids are caught however far apart they stand and however
// many other ids the node holds (ids whose hashes collide, a node past the
// index threshold); distinct ids all load, each record found by its id.
TEST_F(StreamReaderTest, RepeatedPropertyIdsAreRefusedAtAnyDistance) {
  auto node_with = [](uint32_t n, int repeat_of) {
    Bytes props;
    for (uint32_t k = 0; k < n; ++k) Append(props, PropBytes(0x05000002 + k, {uint8_t(k), 0, 0, 0}));
    if (repeat_of >= 0) Append(props, PropBytes(0x05000002 + uint32_t(repeat_of), {9, 9, 9, 9}));
    return Frame(Cat({Rec(0, 0x01000000), props, Marker()}));
  };
  for (uint32_t n : {1u, 2u, 63u, 64u, 65u, 700u}) {
    TreePtr whole(ReadStream(node_with(n, -1)));
    ASSERT_NE(whole, nullptr) << n;
    EXPECT_EQ(whole->prop_count, n + 1) << n;  // PID_SELF included
    for (uint32_t k = 0; k < n; ++k) {
      const TreeProp* rec = TreeFindProp(whole.get(), nullptr, 0x05000002 + k);
      ASSERT_NE(rec, nullptr) << n << " " << k;
      EXPECT_EQ(rec->v.raw[0], uint8_t(k)) << n << " " << k;
    }
    const long held = CountingAlloc::live_blocks;
    for (int repeat_of : {0, int(n / 2), int(n - 1)}) {
      Refusal why = {};
      Bytes s = node_with(n, repeat_of);
      EXPECT_EQ(SerialReadTree(nullptr, s.data(), uint32_t(s.size()), nullptr, &why), nullptr);
      EXPECT_EQ(why.layer, kLayerTreeStream) << n << " " << repeat_of;
      EXPECT_STREQ(why.reason, "a property id that is reserved or repeated in its node");
      EXPECT_EQ(CountingAlloc::live_blocks, held);
    }
  }
}

TEST_F(StreamReaderTest, EveryTruncationFailsAndLeavesNothing) {
  RandomTree gen(7);
  TreePtr tree(gen.Make(20, 4, 3));
  Bytes s = WriteStream(tree.get());
  ASSERT_FALSE(s.empty());
  long base = CountingAlloc::live_blocks;
  for (size_t n = 1; n < s.size(); ++n) {
    Bytes cut(s.begin(), s.begin() + static_cast<long>(n));
    ASSERT_EQ(ReadStream(cut), nullptr) << "length " << n;
    ASSERT_EQ(CountingAlloc::live_blocks, base) << "length " << n;
  }
  EXPECT_EQ(SerialReadTree(nullptr, nullptr, 10, nullptr), nullptr);
  EXPECT_EQ(SerialReadTree(nullptr, s.data(), 0, nullptr), nullptr);
}

// Hands out a stream held in memory in pieces of at most `piece` bytes.
struct PieceSource {
  const Bytes* stream;
  size_t at = 0;
  uint32_t piece;
  int fail_at_call = 0;  // 1-based call that fails, 0 = none
  int calls = 0;
  bool overclaim = false;  // report one byte more than asked
};

int32_t PieceRefill(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  auto* src = static_cast<PieceSource*>(ctx->user);
  *count = 0;
  if (++src->calls == src->fail_at_call) return 0;
  size_t n = std::min<size_t>({len, src->piece, src->stream->size() - src->at});
  std::memcpy(data, src->stream->data() + src->at, n);
  src->at += n;
  *count = src->overclaim ? len + 1 : static_cast<uint32_t>(n);
  return 1;
}

TEST_F(StreamReaderTest, RefillClaimingMoreThanTheBufferFailsTheRead) {
  RandomTree gen(13);
  TreePtr tree(gen.Make(20, 3, 3));
  Bytes s = WriteStream(tree.get());
  PieceSource src{&s, 0, 0xFFFFFFFFu};
  src.overclaim = true;
  StreamContext ctx = {nullptr, &src};
  SerialOptions o = {0, nullptr, nullptr, 0, PieceRefill, &ctx, 0};
  uint8_t work[256];
  TreePtr back(SerialReadTree(&o, work, sizeof work, nullptr));
  EXPECT_EQ(back, nullptr);
}

TEST_F(StreamReaderTest, RefilledPiecesOfAnySizeGiveTheSameTree) {
  RandomTree gen(11);
  TreePtr tree(gen.Make(40, 4, 3));
  Bytes s = WriteStream(tree.get());
  for (uint32_t buffer : {1u, 2u, 3u, 4u, 5u, 7u, 10u, 16u, 1019u, 1020u, 1024u, 16384u}) {
    for (uint32_t piece : {1u, 3u, 1000u, 0xFFFFFFFFu}) {
      PieceSource src{&s, 0, piece};
      StreamContext ctx = {nullptr, &src};
      SerialOptions o = {0, nullptr, nullptr, 0, PieceRefill, &ctx, 0};
      std::vector<uint8_t> work(buffer);
      uint32_t total = 0;
      TreePtr back(SerialReadTree(&o, work.data(), buffer, &total));
      ASSERT_NE(back, nullptr) << "buffer " << buffer << " piece " << piece;
      EXPECT_EQ(total, s.size());
      EXPECT_EQ(o.version, 1u);
      EXPECT_EQ(DiffTrees(tree.get(), back.get()), "");
    }
  }
}

TEST_F(StreamReaderTest, TextsAndByteBlocksComeFromTheLoadsArenaWhereverTheyAreCut) {
  // Values far longer than the pieces and blocks they arrive in: each is
  // cut by refills and block ends, and still read into the arena beside
  // its record, so the load takes a few large blocks however it arrives.
  TreePtr tree(Root());
  const std::string text(300, 't');
  const std::vector<uint16_t> wide(201, 0x263A);
  const Bytes block(250, 0xB7);
  for (uint32_t i = 0; i < 100; ++i) {
    TreeNode* key = Child(tree.get(), 0x01000100 + i);
    Prop(key, 0x28000002, Ptr(text.c_str()), 0);
    std::vector<uint16_t> w(wide);
    w.back() = 0;
    Prop(key, 0x29000003, Ptr(w.data()), 0);
    Prop(key, 0x2A000004, Ptr(block.data()), static_cast<uint32_t>(block.size()));
    Prop(key, 0x28000005, 0, 0);  // no text
  }
  const Bytes s = WriteStream(tree.get());
  for (uint32_t buffer : {7u, 1019u, 16384u}) {
    PieceSource src{&s, 0, 3};
    StreamContext ctx = {nullptr, &src};
    SerialOptions o = {0, nullptr, nullptr, 0, PieceRefill, &ctx, 0};
    std::vector<uint8_t> work(buffer);
    const long calls = CountingAlloc::calls;
    TreePtr back(SerialReadTree(&o, work.data(), buffer, nullptr));
    ASSERT_NE(back, nullptr) << buffer;
    EXPECT_LT(CountingAlloc::calls - calls, 20) << buffer;
    EXPECT_EQ(DiffTrees(tree.get(), back.get()), "") << buffer;
  }
}

// The check register may be brought up to date in spans rather than byte by
// byte; a span lost or counted twice at a refill or a block end would let
// damage through (or refuse a sound stream). Every byte behind the header,
// flipped in turn, must be refused however the stream arrives.
TEST_F(StreamReaderTest, AFlippedByteIsRefusedWhateverTheRefillPieces) {
  RandomTree gen(14);
  TreePtr tree(gen.Make(20, 4, 3));
  const Bytes s = WriteStream(tree.get());
  ASSERT_GT(s.size(), 2 * (SERIAL_BLOCK_SIZE + 4)) << "the stream should span several blocks";
  const long base = CountingAlloc::live_blocks;
  const struct { uint32_t buffer, piece; } ways[] = {{7, 3}, {1019, 1000}, {16384, 0xFFFFFFFFu}};
  for (const auto& way : ways) {
    for (size_t at = SERIAL_HEADER_SIZE; at < s.size(); ++at) {
      Bytes bad = s;
      bad[at] ^= static_cast<uint8_t>(1u << (at % 8));
      PieceSource src{&bad, 0, way.piece};
      StreamContext ctx = {nullptr, &src};
      SerialOptions o = {0, nullptr, nullptr, 0, PieceRefill, &ctx, 0};
      std::vector<uint8_t> work(way.buffer);
      TreePtr back(SerialReadTree(&o, work.data(), way.buffer, nullptr));
      ASSERT_EQ(back, nullptr) << "byte " << at << " buffer " << way.buffer;
      ASSERT_EQ(CountingAlloc::live_blocks, base);
    }
  }
}

// Texts are handed to the tree engine straight from the work buffer when
// they lie whole in it and in one check block, and read the long way when
// they straddle a block or buffer end. Both must give the bytes the stream
// holds: embedded zero bytes kept, a wide text's odd last byte dropped, null
// and empty texts told apart, for properties and a node's own text alike.
TEST_F(StreamReaderTest, TextsReadTheSameWhereverTheyFallInTheStream) {
  struct Text {
    uint32_t id;
    bool null;
    Bytes bytes;
  };
  std::vector<Text> texts;
  for (uint32_t k = 0; k < 240; ++k) {
    const bool wide = k % 3 == 1;
    Text t = {(wide ? 0x29000002u : 0x28000002u) + k, k % 17 == 5, {}};
    for (uint32_t i = 0; i < (wide ? k % 51 : k % 70); ++i) t.bytes.push_back(uint8_t('a' + (i + k) % 26));
    if (k % 5 == 0 && t.bytes.size() > 4) t.bytes[3] = 0;
    texts.push_back(t);
  }
  auto value = [](const Text& t) {
    Bytes v;
    if (t.null) return Bytes{0xFF, 0xFF};
    Le16(v, uint32_t(t.bytes.size()));
    Append(v, t.bytes);
    return v;
  };
  const Bytes own_text = {'k', 'e', 'y', 0, 'x'};
  Bytes props;
  for (const Text& t : texts) Append(props, PropBytes(t.id, value(t)));
  Bytes own = {uint8_t(own_text.size()), 0};
  Append(own, own_text);
  const Bytes s = Frame(Cat({Rec(1, 0x28000000, own), props, Marker()}));
  // The bytes a record must hold: the text's bytes (wide: whole units) and a
  // zero terminator unit.
  // Text pointers may sit at 4-byte offsets in a record: copied bytewise.
  auto text_of = [](const TreeProp& rec) {
    const void* p;
    std::memcpy(&p, rec.v.raw, sizeof p);
    return p;
  };
  auto expect = [&](const Text& t, const TreeProp* rec) -> std::string {
    const bool wide = (t.id >> 24) == 0x29;
    const void* got = text_of(*rec);
    if (t.null) return got == nullptr ? "" : "not null";
    if (got == nullptr) return "null";
    const size_t n = wide ? t.bytes.size() / 2 * 2 : t.bytes.size();
    Bytes want(t.bytes.begin(), t.bytes.begin() + long(n));
    want.insert(want.end(), wide ? 2 : 1, 0);
    return std::memcmp(got, want.data(), want.size()) == 0 ? "" : "other bytes";
  };
  const struct { uint32_t buffer, piece; } ways[] = {{0, 0}, {7, 3}, {64, 1000}, {1019, 1000}, {16384, 5000}};
  for (const auto& way : ways) {
    TreePtr back;
    PieceSource src{&s, 0, way.piece};
    StreamContext ctx = {nullptr, &src};
    std::vector<uint8_t> work(way.buffer);
    if (way.buffer == 0) {
      back.reset(ReadStream(s));
    } else {
      SerialOptions o = {0, nullptr, nullptr, 0, PieceRefill, &ctx, 0};
      back.reset(SerialReadTree(&o, work.data(), way.buffer, nullptr));
    }
    ASSERT_NE(back, nullptr) << "buffer " << way.buffer;
    ASSERT_NE(text_of(back->own), nullptr);
    EXPECT_EQ(std::memcmp(text_of(back->own), "key\0x", 6), 0) << "buffer " << way.buffer;
    for (const Text& t : texts) {
      const TreeProp* rec = TreeFindProp(back.get(), nullptr, t.id);
      ASSERT_NE(rec, nullptr) << t.id;
      EXPECT_EQ(expect(t, rec), "") << "id " << std::hex << t.id << " buffer " << std::dec << way.buffer;
    }
  }
}

TEST_F(StreamReaderTest, FailingRefillFailsTheRead) {
  RandomTree gen(12);
  TreePtr tree(gen.Make(30, 4, 3));
  Bytes s = WriteStream(tree.get());
  long base = CountingAlloc::live_blocks;
  // Every refill call in turn fails, the one after the last byte included.
  for (int fail_at = 1;; ++fail_at) {
    PieceSource src{&s, 0, 64, fail_at};
    StreamContext ctx = {nullptr, &src};
    SerialOptions o = {0, nullptr, nullptr, 0, PieceRefill, &ctx, 0};
    uint8_t work[64];
    TreePtr back(SerialReadTree(&o, work, sizeof work, nullptr));
    if (src.calls < fail_at) {
      EXPECT_NE(back, nullptr);  // the failure was never reached
      break;
    }
    EXPECT_EQ(back, nullptr) << "refill " << fail_at;
    ASSERT_EQ(CountingAlloc::live_blocks, base);
  }
}

TEST_F(StreamReaderTest, AllocationFailureAnywhereFailsCleanly) {
  RandomTree gen(13);
  TreePtr tree(gen.Make(25, 4, 4));
  Bytes s = WriteStream(tree.get());
  long base = CountingAlloc::live_blocks;
  for (long n = 1;; ++n) {
    CountingAlloc::FailAt(n);
    TreePtr back(ReadStream(s));
    bool failed = CountingAlloc::failures != 0;
    CountingAlloc::FailAt(0);
    CountingAlloc::failures = 0;
    if (!failed) {
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(DiffTrees(tree.get(), back.get()), "");
      break;
    }
    EXPECT_EQ(back, nullptr) << "allocation " << n;
    ASSERT_EQ(CountingAlloc::live_blocks, base) << "allocation " << n;
  }
}

// Records of `depth` nested nodes, each the only child of the one before.
Bytes DeepRecords(size_t depth, bool close) {
  Bytes r;
  r.reserve(depth * 9);
  for (size_t i = 0; i < depth; ++i) {
    Append(r, Rec(static_cast<uint8_t>(i + 1 < depth || !close ? 3 : 1), i == 0 ? 0x01000000 : 0x01000002));
    Append(r, Marker());
  }
  return r;
}

TEST_F(StreamReaderTest, HostileDeepNestingFailsCleanlyWhenMemoryRunsOut) {
  // 300,000 levels that never end: the reader's stack lives on the heap, so
  // running out of memory (here: a refused allocation deep down) or out of
  // data fails without exhausting the call stack or leaking.
  Bytes s = Frame(DeepRecords(300000, false));
  // Nodes, cells and side blocks come from the load's arena, whose blocks
  // grow to 8 MiB: the 10th allocation falls deep down.
  CountingAlloc::FailAt(10);
  EXPECT_EQ(ReadStream(s), nullptr);
  EXPECT_EQ(CountingAlloc::failures, 1);
  CountingAlloc::FailAt(0);
  EXPECT_EQ(CountingAlloc::live_blocks, 0);
  EXPECT_EQ(ReadStream(s), nullptr);  // runs out of data instead
}

TEST_F(StreamReaderTest, MillionLevelTreeWritesAndReads) {
  const size_t depth = 1000000;
  TreePtr tree(Root());
  TreeNode* n = tree.get();
  for (size_t i = 1; i < depth; ++i) n = Child(n, 0x01000002);
  Bytes s = WriteStream(tree.get());
  ASSERT_EQ(s, Frame(DeepRecords(depth, true)));
  TreePtr back(ReadStream(s));
  ASSERT_NE(back, nullptr);
  size_t levels = 0;
  for (const TreeNode* m = back.get(); m != nullptr; m = m->first_child) ++levels;
  EXPECT_EQ(levels, depth);
}

}  // namespace
