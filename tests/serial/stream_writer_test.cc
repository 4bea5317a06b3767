// Tree stream writer: exact bytes, block ends, flushing, wire-form limits,
// the id filter and the trees it must refuse.
#include <algorithm>
#include <functional>
#include <memory>

#include "serial_test_util.h"

namespace {

using TreePtr = std::unique_ptr<TreeNode, TreeDeleter>;

// Root (own PT_VOID) with property 0x05000002 = 7 and one child whose own
// value is the text "k".
TreePtr ExampleTree() {
  TreeNode* root = Root(0x01000000);
  Prop(root, 0x05000002, 7, 4);
  Child(root, 0x28000001, Ptr("k"), 0);
  return TreePtr(root);
}

const Bytes kExample = {0xAD, 0xAD, 0x01, 0x00, 0x00, 0x00, 0xFC, 0x03, 0x00, 0x00,  // header
                        0x03, 0x00, 0x00, 0x00, 0x01,                                // root
                        0x02, 0x00, 0x00, 0x05, 0x07, 0x00, 0x00, 0x00,              // property
                        0x01, 0x00, 0x00, 0x09,                                      // marker
                        0x01, 0x01, 0x00, 0x00, 0x28, 0x01, 0x00, 0x6B,              // child
                        0x01, 0x00, 0x00, 0x09,                                      // marker
                        0x1E, 0xCF, 0xC4, 0x91};                                     // check word

using StreamWriterTest = SerialTest;

TEST_F(StreamWriterTest, ExampleTreeGivesExact43BytesWithSiblingsSwitchOffOrOn) {
  TreePtr tree = ExampleTree();
  for (uint32_t siblings : {0u, 1u}) {
    SerialOptions o = {0, nullptr, nullptr, siblings, nullptr, nullptr, 0};
    EXPECT_EQ(WriteStream(tree.get(), &o), kExample) << "siblings " << siblings;
    EXPECT_EQ(o.version, 1u);
  }
}

TEST_F(StreamWriterTest, ExampleStreamReadsBackWithTotal43) {
  uint32_t total = 0;
  TreePtr back(ReadStream(kExample, &total));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(total, 43u);
  EXPECT_EQ(back->own.id, 0x01000000u);
  uint32_t v = 0;
  EXPECT_EQ(TreeReadPropValue(back.get(), nullptr, 0x05000002, &v, 4), 4u);
  EXPECT_EQ(v, 7u);
  ASSERT_NE(back->first_child, nullptr);
  EXPECT_EQ(back->first_child->next_sibling, nullptr);
  const char* child_text = back->first_child->own.v.text;
  EXPECT_STREQ(child_text, "k");
  EXPECT_EQ(DiffTrees(ExampleTree().get(), back.get()), "");
}

TEST_F(StreamWriterTest, DamagedValueOrCheckWordFailsTheReadAndLeavesNothing) {
  std::vector<size_t> offsets = {19};  // the value byte 07
  for (size_t i = 39; i < 43; ++i) offsets.push_back(i);
  for (size_t at : offsets) {
    Bytes s = kExample;
    s[at] = at == 19 ? 0x08 : static_cast<uint8_t>(s[at] ^ 0x40);
    EXPECT_EQ(ReadStream(s), nullptr) << "offset " << at;
    EXPECT_EQ(CountingAlloc::live_blocks, 0) << "offset " << at;
  }
}

// A root with one PT_BYTES property of n bytes has 15 + n record bytes, so
// D = 25 + n data bytes in all.
TreePtr TreeWithDataBytes(uint32_t d) {
  TreeNode* root = Root(0x01000000);
  Bytes payload(d - 25);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  Prop(root, 0x2A000002, Ptr(payload.data()), static_cast<uint32_t>(payload.size()));
  return TreePtr(root);
}

Bytes RecordsOf(const TreeNode* root) {
  TreeBytes b = root->first_prop->prop.v.bytes;
  Bytes r = {0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x2A};
  Le16(r, b.size);
  r.insert(r.end(), b.data, b.data + b.size);
  Le32(r, PID_SELF);
  return r;
}

TEST_F(StreamWriterTest, CheckWordsStandAfterEveryBlockAndOnceAfterTheLastByte) {
  // Data lengths at the first block end, just past it, and last blocks of
  // 1017 to 1020 bytes after two full ones.
  for (uint32_t d : {1019u, 1020u, 1021u, 2040u + 1017, 2040u + 1018, 2040u + 1019,
                     2040u + 1020, 2040u + 1021}) {
    TreePtr tree = TreeWithDataBytes(d);
    Bytes s = WriteStream(tree.get());
    uint32_t words = (d + 1019) / 1020;
    ASSERT_EQ(s.size(), d + 4 * words) << "D " << d;
    EXPECT_EQ(s, Frame(RecordsOf(tree.get()))) << "D " << d;
    uint32_t total = 0;
    TreePtr back(ReadStream(s, &total));
    ASSERT_NE(back, nullptr) << "D " << d;
    EXPECT_EQ(total, s.size());
    EXPECT_EQ(DiffTrees(tree.get(), back.get()), "");
  }
  // The two cases drawn out: 1020 bytes give one word at 1020 (1024 in all);
  // 1021 give a word at 1020, one data byte and its own word.
  Bytes s1020 = WriteStream(TreeWithDataBytes(1020).get());
  Bytes s1021 = WriteStream(TreeWithDataBytes(1021).get());
  ASSERT_EQ(s1020.size(), 1024u);
  ASSERT_EQ(s1021.size(), 1029u);
  uint32_t lone = 0xFFFFFFFFu;
  lone = Crc32Update(lone, &s1021[1024], 1);
  uint32_t stored = s1021[1025] | s1021[1026] << 8 | s1021[1027] << 16 | uint32_t(s1021[1028]) << 24;
  EXPECT_EQ(stored, lone);
}

struct FlushLog {
  std::vector<uint32_t> sizes;
  Bytes bytes;
  uint32_t short_at = 0;  // call number (1-based) that takes one byte too few
};

int32_t LogFlush(void* data, uint32_t len, uint32_t* taken, StreamContext* ctx) {
  auto* log = static_cast<FlushLog*>(ctx->user);
  log->sizes.push_back(len);
  auto* p = static_cast<uint8_t*>(data);
  log->bytes.insert(log->bytes.end(), p, p + len);
  *taken = log->sizes.size() == log->short_at ? len - 1 : len;
  return 1;
}

TEST_F(StreamWriterTest, SixteenByteBufferFlushes16And16And8) {
  TreePtr tree = TreeWithDataBytes(36);  // 36 data bytes + one word = 40
  FlushLog log;
  StreamContext ctx = {nullptr, &log};
  SerialOptions o = {0, nullptr, nullptr, 0, LogFlush, &ctx, 0};
  uint8_t buf[16];
  uint32_t total = 0;
  ASSERT_TRUE(SerialWriteTree(tree.get(), nullptr, &o, buf, sizeof buf, &total));
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(log.sizes, (std::vector<uint32_t>{16, 16, 8}));
  EXPECT_EQ(log.bytes, WriteStream(tree.get()));
}

// The check words are worked out over the bytes where they lie in the
// buffer, so blocks, check words and the header fall across buffer ends at
// every offset here; the stream must not depend on the buffer size, and every
// word must cover its block's data (the first block's without the header).
TEST_F(StreamWriterTest, AnyBufferSizeGivesTheSameStreamAndCheckWords) {
  TreePtr tree = TreeWithDataBytes(5000);
  const Bytes whole = WriteStream(tree.get());
  ASSERT_GT(whole.size(), 4 * 1024u);  // five blocks
  for (uint32_t size : {1u, 3u, 7u, 10u, 11u, 1021u, 1024u, 1025u, 4096u}) {
    FlushLog log;
    StreamContext ctx = {nullptr, &log};
    SerialOptions o = {0, nullptr, nullptr, 0, LogFlush, &ctx};
    std::vector<uint8_t> buf(size);
    uint32_t total = 0;
    ASSERT_TRUE(SerialWriteTree(tree.get(), nullptr, &o, buf.data(), size, &total)) << size;
    EXPECT_EQ(log.bytes, whole) << "buffer of " << size;
  }
  const size_t b = SERIAL_BLOCK_SIZE;
  for (size_t at = 0, block = 0; at < whole.size(); at += b + 4, ++block) {
    const size_t data = std::min(b, whole.size() - at - 4);
    const size_t skip = block == 0 ? SERIAL_HEADER_SIZE : 0;
    const uint32_t reg = Crc32Update(0xFFFFFFFFu, &whole[at + skip], data - skip);
    const uint8_t* w = &whole[at + data];
    EXPECT_EQ(reg, w[0] | w[1] << 8 | w[2] << 16 | uint32_t(w[3]) << 24) << "block " << block;
  }
}

TEST_F(StreamWriterTest, FlushFaultsFailTheWrite) {
  TreePtr tree = TreeWithDataBytes(36);
  uint8_t buf[16];
  uint32_t total = 99;
  // No flush routine and a buffer too small for the stream.
  EXPECT_FALSE(SerialWriteTree(tree.get(), nullptr, nullptr, buf, sizeof buf, &total));
  // A flush that takes too few bytes, in the middle and at the finish.
  for (uint32_t short_at : {1u, 3u}) {
    FlushLog log;
    log.short_at = short_at;
    StreamContext ctx = {nullptr, &log};
    SerialOptions o = {0, nullptr, nullptr, 0, LogFlush, &ctx, 0};
    EXPECT_FALSE(SerialWriteTree(tree.get(), nullptr, &o, buf, sizeof buf, &total)) << short_at;
  }
  // A zero buffer size sets the total to 0; a null start node leaves it.
  total = 99;
  EXPECT_FALSE(SerialWriteTree(tree.get(), nullptr, nullptr, buf, 0, &total));
  EXPECT_EQ(total, 0u);
  total = 99;
  EXPECT_FALSE(SerialWriteTree(nullptr, nullptr, nullptr, buf, sizeof buf, &total));
  const PropId nowhere[] = {0x05000077, 0};
  EXPECT_FALSE(SerialWriteTree(tree.get(), nowhere, nullptr, buf, sizeof buf, &total));
  EXPECT_EQ(total, 99u);
}

// The record bytes of a root whose only property is `rec` (as built by `make`).
struct LimitCase {
  const char* name;
  std::function<void(TreeNode*)> make;
  bool writes;
  Bytes value;  // expected bytes after the property id (prefix), when written
  bool exact = true;  // reads back equal (bools keep only their truth)
};

TEST_F(StreamWriterTest, ValuesAtTheLimitsOfTheWireForm) {
  std::string t0xfffe(0xFFFE, 'a'), t0xffff(0xFFFF, 'a');
  std::u16string w32767(32767, u'w'), w32768(32768, u'w');
  Bytes b0xffff(0xFFFF, 0x5A);
  std::vector<LimitCase> cases = {
      {"text of 0xFFFE bytes", [&](TreeNode* n) { Prop(n, 0x28000002, Ptr(t0xfffe.c_str())); },
       true, {0xFE, 0xFF, 'a'}},
      {"text of 0xFFFF bytes", [&](TreeNode* n) { Prop(n, 0x28000002, Ptr(t0xffff.c_str())); },
       false, {}},
      {"empty text", [](TreeNode* n) { Prop(n, 0x28000002, Ptr("")); }, true, {0x00, 0x00, 0x01}},
      {"null text", [](TreeNode* n) { Prop(n, 0x28000002); }, true, {0xFF, 0xFF, 0x01}},
      {"wide text of 32767 units",
       [&](TreeNode* n) { Prop(n, 0x29000002, Ptr(w32767.c_str())); }, true, {0xFE, 0xFF, 'w', 0}},
      {"wide text of 32768 units",
       [&](TreeNode* n) { Prop(n, 0x29000002, Ptr(w32768.c_str())); }, false, {}},
      {"null wide text", [](TreeNode* n) { Prop(n, 0x29000002); }, true, {0xFF, 0xFF, 0x01}},
      {"byte block of 0xFFFF bytes",
       [&](TreeNode* n) { Prop(n, 0x2A000002, Ptr(b0xffff.data()), 0xFFFF); }, true,
       {0xFF, 0xFF, 0x5A}},
      {"empty byte block", [](TreeNode* n) { Prop(n, 0x2A000002); }, true, {0x00, 0x00, 0x01}},
      {"bool holding 5", [](TreeNode* n) { Prop(n, 0x0A000002, 5, 4); }, true, {0x01, 0x01}, false},
      {"bool array of 9",
       [](TreeNode* n) {
         TreeProp* p = Prop(n, 0x4A000002);
         uint32_t v[9] = {1, 0, 0, 0, 0, 0, 0, 0, 7};
         TreeInsertElements(p, TREE_APPEND, v, sizeof v);
       },
       true, {0x09, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01}, false},
      {"bool array of 80",
       [](TreeNode* n) {
         TreeProp* p = Prop(n, 0x4A000002);
         std::vector<uint32_t> v(80, 0);
         v[79] = 1;
         TreeInsertElements(p, TREE_APPEND, v.data(), 320);
       },
       true, {0x50, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01}},
      {"bool array of 81 (heap-packed)",
       [](TreeNode* n) {
         TreeProp* p = Prop(n, 0x4A000002);
         std::vector<uint32_t> v(81, 1);
         TreeInsertElements(p, TREE_APPEND, v.data(), 324);
       },
       true, {0x51, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0x01, 0x01}},
      {"empty array keeps its growth step",
       [](TreeNode* n) { Prop(n, 0x53000002 | PID_ARRAY)->v.array.grow_by = 0x1234; }, true,
       {0x00, 0x00, 0x34, 0x12, 0x01}},
      {"empty array of type 0 (would never load)",
       [](TreeNode* n) { Prop(n, 0x00000002 | PID_ARRAY); }, false, {}},
      {"array of PT_VOID", [](TreeNode* n) { Prop(n, 0x01000002 | PID_ARRAY); }, false, {}},
      {"scalar of type 19", [](TreeNode* n) { Prop(n, 0x13000002); }, false, {}},
      {"scalar of type 0", [](TreeNode* n) { Prop(n, 0x00000002); }, false, {}},
      {"scalar of type 63", [](TreeNode* n) { Prop(n, 0x3F000002); }, false, {}},
  };
  for (const auto& c : cases) {
    TreePtr tree(Root());
    c.make(tree.get());
    Bytes s = WriteStream(tree.get());
    if (!c.writes) {
      EXPECT_TRUE(s.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(s.empty()) << c.name;
    // The property record starts after header (10), flags (1) and own id (4)
    // and its id (4); the check word at 1020 is skipped by reading records
    // through the reader instead for the long cases.
    ASSERT_GT(s.size(), 19 + c.value.size()) << c.name;
    EXPECT_TRUE(std::equal(c.value.begin(), c.value.end(), s.begin() + 19)) << c.name;
    TreePtr back(ReadStream(s));
    ASSERT_NE(back, nullptr) << c.name;
    if (c.exact) {
      EXPECT_EQ(DiffTrees(tree.get(), back.get()), "") << c.name;
    }
  }
}

TEST_F(StreamWriterTest, BoolArrayReadsBackAsTruthValues) {
  TreePtr tree(Root());
  TreeProp* p = Prop(tree.get(), 0x4A000002);
  std::vector<uint32_t> v = {0, 9, 1, 0, 0xFFFFFFFF, 0, 0, 2, 3, 0};
  TreeInsertElements(p, TREE_APPEND, v.data(), uint32_t(v.size() * 4));
  TreePtr back(ReadStream(WriteStream(tree.get())));
  ASSERT_NE(back, nullptr);
  TreeArray a = back->first_prop->prop.v.array;
  ASSERT_EQ(a.count, v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t got;
    std::memcpy(&got, a.elements + i * 4, 4);
    EXPECT_EQ(got, v[i] != 0 ? 1u : 0u) << i;
  }
}

TEST_F(StreamWriterTest, IdFilterHoldsBackPropertiesAndOwnValues) {
  TreePtr tree = ExampleTree();
  Prop(tree.get(), 0x05000003, 8, 4);
  const PropId empty[] = {0};
  SerialOptions none = {0, empty, nullptr, 0, nullptr, nullptr, 0};
  // Every record: flags without bit 0, the own id alone, no properties.
  Bytes records = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x09,
                   0x00, 0x01, 0x00, 0x00, 0x28, 0x01, 0x00, 0x00, 0x09};
  EXPECT_EQ(WriteStream(tree.get(), &none), Frame(records));

  // Exclude one property by an id that differs only in bit 31.
  const PropId drop[] = {0x85000002, 0};
  SerialOptions ex = {0, nullptr, drop, 0, nullptr, nullptr, 0};
  TreePtr back(ReadStream(WriteStream(tree.get(), &ex)));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(TreeFindProp(back.get(), nullptr, 0x05000002), nullptr);
  EXPECT_NE(TreeFindProp(back.get(), nullptr, 0x05000003), nullptr);

  EXPECT_EQ(SerialIdPasses(nullptr, nullptr, 5), 1);
  EXPECT_EQ(SerialIdPasses(empty, nullptr, 5), 0);
  const PropId own[] = {PID_OWN_VALUE, 0};
  EXPECT_EQ(SerialIdPasses(own, own, PID_OWN_VALUE), 0);
  EXPECT_EQ(SerialIdPasses(own, nullptr, 0x81000000), 1);
}

TEST_F(StreamWriterTest, StartNodeSiblingsAreWrittenOnlyWithTheSwitchOn) {
  TreePtr tree(Root());
  TreeNode* a = Child(tree.get(), 0x05000002, 1, 4);
  Child(tree.get(), 0x05000003, 2, 4);
  Child(a, 0x05000004, 3, 4);
  SerialOptions on = {0, nullptr, nullptr, 1, nullptr, nullptr, 0};
  SerialOptions off = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  Bytes with = WriteStream(a, &on);
  Bytes without = WriteStream(a, &off);
  EXPECT_EQ(with[10], SERIAL_FLAG_OWN_VALUE | SERIAL_FLAG_CHILDREN | SERIAL_FLAG_SIBLINGS);
  EXPECT_EQ(without[10], SERIAL_FLAG_OWN_VALUE | SERIAL_FLAG_CHILDREN);
  EXPECT_GT(with.size(), without.size());
  // The reader refuses a start node with a sibling list: its siblings would
  // become roots that nobody receives.
  EXPECT_EQ(ReadStream(with), nullptr);
  TreePtr back(ReadStream(without));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->first_child->own.id, 0x05000004u);
}

TEST_F(StreamWriterTest, NodeWhoseOwnIdIsTheEndMarkerFailsTheSave) {
  TreePtr tree(Root());
  Child(tree.get(), PID_SELF, 5, 4);
  EXPECT_TRUE(WriteStream(tree.get()).empty());
  EXPECT_EQ(SaveTreeImage(nullptr, 0, tree.get(), ""), 0u);
}

TEST_F(StreamWriterTest, ChildrenAndSiblingListsNestInPreOrder) {
  // root { a { a1, a2 }, b, c { c1 } }: a's record carries the sibling
  // list of b and c; a1 the list of a2; c1 is alone.
  TreePtr tree(Root());
  TreeNode* a = Child(tree.get(), 0x01000002);
  Child(tree.get(), 0x01000003);
  TreeNode* c = Child(tree.get(), 0x01000004);
  Child(a, 0x01000005);
  Child(a, 0x01000006);
  Child(c, 0x01000007);
  auto node = [](uint8_t flags, uint8_t n) {
    return Bytes{flags, n, 0, 0, 1, 0x01, 0, 0, 0x09};  // own PT_VOID, marker
  };
  Bytes r;
  Append(r, node(3, 0));     // root: own value, children
  Append(r, node(7, 2));     // a: first child, with children and siblings
  Append(r, node(5, 5));     // a1: first child of a, has a sibling
  Append(r, node(1, 6));     // a2
  r.push_back(0xFF);         // end of a's children
  Append(r, node(1, 3));     // b
  Append(r, node(3, 4));     // c
  Append(r, node(1, 7));     // c1, alone: no list
  r.push_back(0xFF);         // end of root's children
  EXPECT_EQ(WriteStream(tree.get()), Frame(r));
  TreePtr back(ReadStream(Frame(r)));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(DiffTrees(tree.get(), back.get()), "");
}

}  // namespace

namespace {

// Every record kind the writer places, repeated so records cross block ends:
// numbers of each width, a bool, texts (empty, null, long), wide texts, byte
// blocks (empty and long) and arrays of packed numbers and of texts.
TreePtr TreeOfEveryRecordKind(uint32_t pad, const std::string& text, const std::u16string& wide,
                              const Bytes& block) {
  TreeNode* root = Root(0x01000000);
  Bytes lead(pad, 0x33);
  Prop(root, 0x2A000002, Ptr(lead.data()), pad);
  uint64_t q = 0x1122334455667788ull;
  uint8_t o[16];
  for (int i = 0; i < 16; ++i) o[i] = static_cast<uint8_t>(0xA0 + i);
  uint32_t id = 3;
  for (uint32_t round = 0; round < 12; ++round) {
    Prop(root, 0x02000000 | id++, 0x7F, 1);
    Prop(root, 0x03000000 | id++, 0x1234, 2);
    Prop(root, 0x05000000 | id++, 0xCAFEF00D + round, 4);
    Prop(root, 0x0B000000 | id++, Ptr(&q), 8);
    Prop(root, 0x10000000 | id++, Ptr(&q), 8);
    Prop(root, 0x0D000000 | id++, Ptr(o), 16);
    Prop(root, 0x0A000000 | id++, round % 2, 4);
    Prop(root, 0x28000000 | id++, Ptr(text.c_str() + round * 7));
    Prop(root, 0x28000000 | id++, Ptr(""));
    Prop(root, 0x28000000 | id++);
    Prop(root, 0x29000000 | id++, Ptr(wide.c_str() + round * 5));
    Prop(root, 0x2A000000 | id++, Ptr(block.data()), 3 + round * 13);
    Prop(root, 0x2A000000 | id++);
    TreeProp* words = Prop(root, 0x44000000 | id++);
    uint16_t w[7] = {1, 2, 3, 4, 5, 6, static_cast<uint16_t>(round)};
    TreeInsertElements(words, TREE_APPEND, w, sizeof w);
    TreeProp* texts = Prop(root, 0x68000000 | id++);
    TreeInsertElements(texts, TREE_APPEND, text.c_str(), 0);
  }
  Child(root, 0x28000001, Ptr(text.c_str() + 40), 0);
  return TreePtr(root);
}

}  // namespace

// Records are written whole when they fit the block and the buffer and piece
// by piece when not; moving every record across block ends, and writing
// through buffers of 5 and 1024 bytes as well as a large one, must give the
// same stream, with a check word covering each block, that reads back equal.
TEST_F(StreamWriterTest, EveryRecordKindCrossingBlockEndsGivesOneStream) {
  std::string text(200, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::u16string wide(100, u'w');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(0x3B1 + i);
  Bytes block(200);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 11);
  for (uint32_t pad = 0; pad < 48; ++pad) {
    TreePtr tree = TreeOfEveryRecordKind(pad, text, wide, block);
    const Bytes whole = WriteStream(tree.get());
    ASSERT_GT(whole.size(), 3 * 1024u) << "pad " << pad;
    // Take the check words out and frame the data again: the same stream.
    Bytes records;
    for (size_t at = SERIAL_HEADER_SIZE; at < whole.size();) {
      const size_t data = std::min<size_t>(at == SERIAL_HEADER_SIZE ? 1010 : 1020, whole.size() - at - 4);
      records.insert(records.end(), whole.begin() + at, whole.begin() + at + data);
      at += data + 4;
    }
    EXPECT_EQ(Frame(records), whole) << "pad " << pad;
    for (uint32_t size : {5u, 1024u}) {
      FlushLog log;
      StreamContext ctx = {nullptr, &log};
      SerialOptions o = {0, nullptr, nullptr, 0, LogFlush, &ctx, 0};
      std::vector<uint8_t> buf(size);
      uint32_t total = 0;
      ASSERT_TRUE(SerialWriteTree(tree.get(), nullptr, &o, buf.data(), size, &total)) << size;
      EXPECT_EQ(log.bytes, whole) << "pad " << pad << ", buffer of " << size;
    }
    TreePtr back(ReadStream(whole));
    ASSERT_NE(back, nullptr) << "pad " << pad;
    EXPECT_EQ(DiffTrees(tree.get(), back.get()), "") << "pad " << pad;
  }
}
