// Memory of a load is bounded by what the image actually holds: crafted
// images that claim huge windows, blocks, element counts, growth steps,
// texts or nesting are loaded under a live-byte limit, and the most memory
// held at once must stay within the bound serial.h states for the decoded
// stream's length.
#include <functional>

#include "host/module.h"
#include "serial_test_util.h"

namespace {

using LoadBoundTest = SerialTest;

// The bound of serial.h: allocated bytes held at once during a load.
long long LoadBound(size_t decoded) {
  return static_cast<long long>(kLoadBytesPerDecodedByte) * static_cast<long long>(decoded) +
         kLoadFixedBytes;
}

int32_t Sink(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  auto* out = static_cast<Bytes*>(ctx->user);
  if (data != nullptr) out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
  if (count != nullptr) *count = len;
  return 1;
}

// A whole image around `stream` (the decoded bytes behind the base header),
// written by the real writers. `tweak` may change the working chain's filter
// parameters before the first byte, to make header fields the writers would
// never choose.
Bytes Image(const Bytes& stream, const std::function<void(StreamChain*)>& tweak = {}) {
  Bytes out = {'Z', 'R', 's', 'w', 0, 0};
  StreamChain* tpl = ChainNew();
  EXPECT_TRUE(ChainAddScrambleWriter(tpl) && ChainAddChecksumWriter(tpl) && ChainAddCompressWriter(tpl));
  StreamIoFn sink = Sink, entry = nullptr;
  StreamChain* work = ChainOpenWrite(tpl, &sink, &entry);
  EXPECT_NE(work, nullptr);
  if (tweak) tweak(work);
  StreamContext ctx = {work, &out};
  uint32_t taken = 0;
  EXPECT_TRUE(entry(const_cast<uint8_t*>(stream.data()), uint32_t(stream.size()), &taken, &ctx));
  EXPECT_TRUE(entry(nullptr, kStreamFinish, nullptr, &ctx));
  ChainClose(work);
  ChainClose(tpl);
  return out;
}

FilterState* StateOf(StreamChain* chain, int32_t tag) {
  for (int32_t i = 0; i < chain->entry_count && chain->entries[i].tag != kFilterTagListEnd; ++i)
    if (chain->entries[i].tag == tag) return chain->entries[i].filter->state;
  return nullptr;
}

// Record bytes of a node: flags, id, properties, end marker.
Bytes Node(uint8_t flags, uint32_t id, const Bytes& props = {}) {
  Bytes b = {flags};
  Le32(b, id);
  Append(b, props);
  Le32(b, PID_SELF);
  return b;
}

// An array property record: id, count, growth step, element bytes.
Bytes Array(uint32_t type, uint32_t number, uint32_t count, uint32_t grow_by, const Bytes& elements) {
  Bytes b;
  Le32(b, PID_ARRAY | (type << PID_TYPE_SHIFT) | number);
  Le16(b, count);
  Le16(b, grow_by);
  Append(b, elements);
  return b;
}

// `depth` nested nodes, each holding `props`; the innermost has no children.
Bytes Nested(size_t depth, const Bytes& props) {
  Bytes records;
  for (size_t i = 0; i < depth; ++i) Append(records, Node(i + 1 < depth ? SERIAL_FLAG_CHILDREN : 0, 0x01000002 + uint32_t(i), props));
  return Frame(records);
}

struct Crafted {
  const char* what;
  std::function<Bytes()> stream;
  std::function<void(StreamChain*)> tweak;
  bool loads;
};

TEST_F(LoadBoundTest, CraftedImagesStayWithinTheStatedBound) {
  const Bytes one_oword(16, 0x11);
  const std::vector<Crafted> cases = {
      {"3,000 nested arrays of one element with growth step 0xFFFF",
       [&] { return Nested(3000, Array(PT_OWORD13, 7, 1, 0xFFFF, one_oword)); }, {}, true},
      {"0xFFFF 16-byte elements claimed, none present",
       [] { return Frame(Node(0, 0x01000002, Array(PT_OWORD13, 7, 0xFFFF, 1, {}))); }, {}, false},
      {"0xFFFF texts claimed, none present",
       [] { return Frame(Node(0, 0x01000002, Array(PT_STRING, 7, 0xFFFF, 0xFFFF, {}))); }, {}, false},
      {"a text of 0xFFFE bytes claimed, none present",
       [] {
         Bytes p;
         Le32(p, (uint32_t{PT_STRING} << PID_TYPE_SHIFT) | 7);
         Le16(p, 0xFFFE);
         return Frame(Node(0, 0x01000002, p));
       },
       {}, false},
      {"200,000 levels of nesting",
       [] { return Nested(200000, {}); }, {}, true},
      {"packed boolean arrays of 0xFFFF elements",
       [] {
         Bytes props;
         for (uint32_t i = 0; i < 8; ++i) Append(props, Array(PT_BOOL, 10 + i, 0xFFFF, 0xFFFF, Bytes(0x2000, 0xA5)));
         return Frame(Node(0, 0x01000002, props));
       },
       {}, true},
      {"a tree stream check block size of 0xFFFFFFFF",
       [] { return Frame(Node(0, 0x01000002), 0, 0xFFFFFFFFu); }, {}, false},
      {"a compression window of 0xFFFFFFFF",
       [] { return Frame(Node(0, 0x01000002)); },
       [](StreamChain* c) { static_cast<CompressParams*>(StateOf(c, kFilterTagCompress)->params)->window = 0xFFFFFFFFu; },
       false},
      {"the largest checksum block size",
       [] { return Frame(Node(0, 0x01000002, Array(PT_BYTE2, 7, 0xFFFF, 1, Bytes(0xFFFF, 3)))); },
       [](StreamChain* c) {
         FilterState* st = StateOf(c, kFilterTagChecksum);
         CountingAlloc::Free(st->buf);
         st->buf = static_cast<uint8_t*>(CountingAlloc::Alloc(kChecksumMaxBlockSize));
         st->cap = kChecksumMaxBlockSize;
         st->cursor = st->buf;
         static_cast<ChecksumParams*>(st->params)->block_size = kChecksumMaxBlockSize;
       },
       true},
  };
  for (const Crafted& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes stream = c.stream();
    const Bytes image = Image(stream, c.tweak);
    const size_t decoded = kFilterHeaderSize + stream.size();
    CountingAlloc::peak_bytes = CountingAlloc::live_bytes;
    CountingAlloc::limit_bytes = CountingAlloc::live_bytes + LoadBound(decoded);
    CountingAlloc::over_limit = 0;
    RegistryData data = {};
    const bool loaded = LoadTreeImage(image.data(), uint32_t(image.size()), &data) != 0;
    CountingAlloc::limit_bytes = 0;
    if (data.root != nullptr) TreeDeleteNode(data.root, nullptr);
    EXPECT_EQ(CountingAlloc::over_limit, 0) << "an allocation passed the bound";
    EXPECT_EQ(loaded, c.loads);
    std::printf("  %-62s decoded %8zu B, peak %10lld B (bound %lld)\n", c.what, decoded,
                CountingAlloc::peak_bytes, LoadBound(decoded));
  }
}

TEST_F(LoadBoundTest, ArraySizedByItsCountSavesItsGrowthStepAgain) {
  const Bytes stream = Frame(Node(SERIAL_FLAG_OWN_VALUE, 0x01000002, Array(PT_OWORD13, 7, 2, 0xFFFF, Bytes(32, 0x22))));
  TreeNode* root = SerialReadTree(nullptr, const_cast<uint8_t*>(stream.data()), uint32_t(stream.size()), nullptr);
  ASSERT_NE(root, nullptr);
  Bytes again(stream.size() + 64);
  uint32_t total = 0;
  ASSERT_TRUE(SerialWriteTree(root, nullptr, nullptr, again.data(), uint32_t(again.size()), &total));
  again.resize(total);
  EXPECT_EQ(again, stream);
  TreeDeleteNode(root, nullptr);
}

// The load reads the chain to its end after the tree: damage in the chain's
// data behind the tree stream (here in the last checksum block, far behind
// the bytes the tree reader takes ahead) refuses the image.
TEST_F(LoadBoundTest, DamageBehindTheTreeStreamIsRefused) {
  Bytes stream = Frame(Node(SERIAL_FLAG_OWN_VALUE, 0x01000002));
  std::mt19937 rng(5);
  for (int i = 0; i < 60000; ++i) stream.push_back(static_cast<uint8_t>(rng()));
  const Bytes image = Image(stream);
  RegistryData data = {};
  ASSERT_NE(LoadTreeImage(image.data(), uint32_t(image.size()), &data), 0u);
  TreeDeleteNode(data.root, nullptr);
  Bytes bad = image;
  bad[bad.size() - 20] ^= 0x10;
  data = {};
  Refusal why = {};
  EXPECT_EQ(LoadTreeImage(bad.data(), uint32_t(bad.size()), &data, &why), 0u);
  EXPECT_EQ(data.root, nullptr);
  EXPECT_EQ(why.layer, kLayerChecksum) << (why.reason ? why.reason : "");
}

}  // namespace
