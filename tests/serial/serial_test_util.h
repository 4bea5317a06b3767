// Shared helpers of the serialisation tests: a fixture that installs the
// counting allocator and checks for leaks, tree building and comparison,
// random trees, and a framer that turns hand-written record bytes into a
// tree stream with header and check words.
#ifndef VELREG_TESTS_SERIAL_SERIAL_TEST_UTIL_H
#define VELREG_TESTS_SERIAL_SERIAL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/counting_alloc.h"
#include "serial/serial.h"
#include "base/crc32.h"
#include "tree/tree.h"

using Bytes = std::vector<uint8_t>;

// Installs the counting pair for the serialisation layer, the tree engine and
// the chain library; every test must return every block it took.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CountingAlloc::Reset();
    ASSERT_TRUE(SerialInstallHooks(CountingAlloc::Alloc, CountingAlloc::Free));
    ChainInstallHooks(CountingAlloc::Alloc, CountingAlloc::Free, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    CountingAlloc::FailAt(0);
    EXPECT_EQ(CountingAlloc::live_blocks, 0) << "blocks leaked";
  }
};

// --- byte helpers ----------------------------------------------------------

inline void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The stream for hand-written record bytes: header (with `header_block` as
// the block size field) and a check word after every `block` data bytes, the
// header counting toward the first block without being covered.
inline Bytes Frame(const Bytes& records, uint32_t block = 1020, uint32_t header_block = 1020,
                   uint32_t version = 1) {
  Bytes data = {0xAD, 0xAD};
  Le32(data, version);
  Le32(data, header_block);
  Append(data, records);
  Bytes out;
  uint32_t crc = 0xFFFFFFFFu, fill = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i >= 10) crc = Crc32Update(crc, &data[i], 1);
    out.push_back(data[i]);
    if (block != 0 && ++fill == block) {
      Le32(out, crc);
      crc = 0xFFFFFFFFu;
      fill = 0;
    }
  }
  if (block != 0 && fill != 0) Le32(out, crc);
  return out;
}

// --- tree building -----------------------------------------------------------

inline TreeNode* Root(PropId id = 0x01000000, uintptr_t v = 0, uint32_t len = 0) {
  return TreeCreateNode(nullptr, nullptr, id, v, len);
}
inline TreeNode* Child(TreeNode* parent, PropId id, uintptr_t v = 0, uint32_t len = 0) {
  return TreeCreateNode(parent, nullptr, id, v, len);
}
inline TreeProp* Prop(TreeNode* n, PropId id, uintptr_t v = 0, uint32_t len = 0) {
  return TreeAddProp(n, nullptr, id, v, len);
}
inline uintptr_t Ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct TreeDeleter {
  void operator()(TreeNode* n) const {
    if (n != nullptr) TreeDeleteNode(n, nullptr);
  }
};

// --- comparison --------------------------------------------------------------

inline uint32_t TypeOf(uint32_t id) { return (id >> 24) & 0x3F; }

inline size_t UnitLen(const uint16_t* t) {
  size_t n = 0;
  while (t[n] != 0) ++n;
  return n;
}

// Empty text when equal, else what differs. Compares one value of `type`
// held in the value area (scalar) or element slot at a and b.
inline std::string DiffValue(uint32_t type, const uint8_t* a, const uint8_t* b) {
  auto ptr = [](const uint8_t* p) {
    const void* q;
    std::memcpy(&q, p, sizeof q);
    return q;
  };
  switch (type) {
    case PT_STRING: {
      auto* x = static_cast<const char*>(ptr(a));
      auto* y = static_cast<const char*>(ptr(b));
      if ((x == nullptr) != (y == nullptr)) return "text null-ness";
      if (x != nullptr && std::strcmp(x, y) != 0) return "text";
      return "";
    }
    case PT_WSTRING: {
      auto* x = static_cast<const uint16_t*>(ptr(a));
      auto* y = static_cast<const uint16_t*>(ptr(b));
      if ((x == nullptr) != (y == nullptr)) return "wide text null-ness";
      if (x == nullptr) return "";
      size_t n = UnitLen(x);
      if (n != UnitLen(y) || std::memcmp(x, y, 2 * n) != 0) return "wide text";
      return "";
    }
    case PT_BYTES: {
      TreeBytes x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      if (x.size != y.size) return "byte count";
      if (x.size != 0 && std::memcmp(x.data, y.data, x.size) != 0) return "bytes";
      return "";
    }
    default: {
      static const uint32_t widths[19] = {0, 0, 1, 2, 2, 4, 1, 1, 2, 4, 4, 8, 8, 16, 4, 4, 8, 8, 4};
      uint32_t w = type < 19 ? widths[type] : 0;
      if (w != 0 && std::memcmp(a, b, w) != 0) return "fixed value";
      return "";
    }
  }
}

inline std::string DiffRecord(const TreeProp* a, const TreeProp* b) {
  if (a->id != b->id) return "id";
  uint32_t type = TypeOf(a->id);
  if (a->id & PID_ARRAY) {
    TreeArray x = a->v.array;  // copies: the records are packed
    TreeArray y = b->v.array;
    if (x.count != y.count) return "element count";
    if (x.grow_by != y.grow_by) return "growth step";
    for (uint32_t i = 0; i < x.count; ++i) {
      std::string d = DiffValue(type, x.elements + size_t(i) * x.elem_size,
                                y.elements + size_t(i) * y.elem_size);
      if (!d.empty()) return "element " + std::to_string(i) + ": " + d;
    }
    return "";
  }
  const uint8_t* va = (type == 16 || type == 17) ? a->v.wide8.bytes : a->v.raw;
  const uint8_t* vb = (type == 16 || type == 17) ? b->v.wide8.bytes : b->v.raw;
  return DiffValue(type, va, vb);
}

// Empty when the trees are equal in ids, types, values, growth steps and the
// order of children and properties; walks without recursion.
inline std::string DiffTrees(const TreeNode* a, const TreeNode* b) {
  std::vector<std::pair<const TreeNode*, const TreeNode*>> todo = {{a, b}};
  size_t visited = 0;
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    ++visited;
    std::string where = " at node " + std::to_string(visited);
    if ((x == nullptr) != (y == nullptr)) return "node presence" + where;
    if (x == nullptr) continue;
    std::string d = DiffRecord(&x->own, &y->own);
    if (!d.empty()) return "own record: " + d + where;
    const PropCell* p = x->first_prop;
    const PropCell* q = y->first_prop;
    for (; p != nullptr && q != nullptr; p = p->next, q = q->next) {
      d = DiffRecord(&p->prop, &q->prop);
      if (!d.empty()) return "property: " + d + where;
    }
    if ((p == nullptr) != (q == nullptr)) return "property count" + where;
    // Children in order: push in reverse so the first is compared first.
    std::vector<const TreeNode*> xs, ys;
    for (const TreeNode* c = x->first_child; c; c = c->next_sibling) xs.push_back(c);
    for (const TreeNode* c = y->first_child; c; c = c->next_sibling) ys.push_back(c);
    if (xs.size() != ys.size()) return "child count" + where;
    for (size_t i = xs.size(); i-- > 0;) todo.push_back({xs[i], ys[i]});
  }
  return "";
}

// --- random trees ------------------------------------------------------------

// Adds a property (or own value when `own` is given) of a random type, arrays
// of every element type included, with random growth steps.
class RandomTree {
 public:
  explicit RandomTree(uint32_t seed) : rng_(seed) {}

  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  std::string Text(uint32_t max) {
    std::string s(Pick(max + 1), 'x');
    for (auto& c : s) c = static_cast<char>('a' + Pick(26));
    return s;
  }

  static constexpr uint32_t kTypes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                        12, 13, 14, 15, 16, 17, 18, 40, 41, 42};

  // Fills the value of a freshly made record of `type` (scalar or array).
  void FillRecord(TreeProp* rec) {
    uint32_t type = TypeOf(rec->id);
    if (rec->id & PID_ARRAY) {
      rec->v.array.grow_by = static_cast<uint16_t>(1 + Pick(40));
      uint32_t n = Pick(4) == 0 ? Pick(200) : Pick(6);
      for (uint32_t i = 0; i < n; ++i) AppendElement(rec, type);
      return;
    }
    WriteScalar(rec, type);
  }

  void WriteScalar(TreeProp* rec, uint32_t type) {
    uint8_t buf[16];
    for (auto& b : buf) b = static_cast<uint8_t>(Pick(256));
    switch (type) {
      case 1: return;
      case 2: case 6: case 7: TreeWriteValue(rec, buf[0], 1); return;
      case 3: case 4: case 8: TreeWriteValue(rec, buf[0] | buf[1] << 8, 2); return;
      case 10: TreeWriteValue(rec, Pick(2), 4); return;
      case 5: case 9: case 14: case 15: case 18: TreeWriteValue(rec, Pick(0xFFFFFFFFu), 4); return;
      case 11: case 12: case 16: case 17: TreeWriteValue(rec, Ptr(buf), 8); return;
      case 13: TreeWriteValue(rec, Ptr(buf), 16); return;
      case 40: {
        if (Pick(8) == 0) return;  // null text
        std::string s = Text(Pick(10) == 0 ? 3000 : 20);
        TreeWriteValue(rec, Ptr(s.c_str()), 0);
        return;
      }
      case 41: {
        if (Pick(8) == 0) return;
        std::u16string s(Pick(30), u'x');
        for (auto& c : s) c = static_cast<char16_t>(1 + Pick(0xFFFE));
        TreeWriteValue(rec, Ptr(s.c_str()), 0);
        return;
      }
      case 42: {
        Bytes b(Pick(10) == 0 ? Pick(5000) : Pick(20));
        for (auto& x : b) x = static_cast<uint8_t>(Pick(256));
        TreeWriteValue(rec, Ptr(b.data()), static_cast<uint32_t>(b.size()));
        return;
      }
    }
  }

  void AppendElement(TreeProp* rec, uint32_t type) {
    uint8_t buf[16];
    for (auto& b : buf) b = static_cast<uint8_t>(Pick(256));
    static const uint32_t widths[19] = {0, 0, 1, 2, 2, 4, 1, 1, 2, 4, 4, 8, 8, 16, 4, 4, 8, 8, 4};
    if (type == 10) {
      uint32_t v = Pick(2);
      TreeInsertElements(rec, TREE_APPEND, &v, 4);
    } else if (type < 19) {
      TreeInsertElements(rec, TREE_APPEND, buf, widths[type]);
    } else if (type == 40) {
      std::string s = Text(12);
      TreeInsertElements(rec, TREE_APPEND, s.c_str(), 0);
    } else if (type == 41) {
      std::u16string s(Pick(8), u'y');
      for (auto& c : s) c = static_cast<char16_t>(1 + Pick(0xFFFE));
      TreeInsertElements(rec, TREE_APPEND, s.c_str(), 0);
    } else if (type == 42) {
      Bytes b(1 + Pick(12));
      for (auto& x : b) x = static_cast<uint8_t>(Pick(256));
      TreeInsertElements(rec, TREE_APPEND, b.data(), static_cast<uint32_t>(b.size()));
    }
  }

  PropId RandomId(uint32_t number) {
    uint32_t type = kTypes[Pick(std::size(kTypes))];
    bool array = type != 1 && Pick(4) == 0;
    return (array ? PID_ARRAY : 0) | type << 24 | (number & 0xFFFFFF);
  }

  // A tree of about `nodes` nodes; `fanout` bounds the children per node.
  TreeNode* Make(uint32_t nodes, uint32_t fanout, uint32_t max_props) {
    TreeNode* root = Root(0x28000001, Ptr("root key"), 0);
    std::vector<TreeNode*> all = {root};
    while (all.size() < nodes) {
      TreeNode* parent = all[Pick(static_cast<uint32_t>(all.size()))];
      uint32_t kids = 0;
      for (TreeNode* c = parent->first_child; c; c = c->next_sibling) ++kids;
      if (kids >= fanout) continue;
      TreeNode* n = Child(parent, RandomId(kids + 2));
      if (n == nullptr) continue;
      if (!(n->own.id & PID_ARRAY)) WriteScalar(&n->own, TypeOf(n->own.id));
      else FillRecord(&n->own);
      uint32_t props = Pick(max_props + 1);
      for (uint32_t i = 0; i < props; ++i) {
        TreeProp* p = Prop(n, RandomId(i + 2));
        if (p != nullptr) FillRecord(p);
      }
      all.push_back(n);
    }
    return root;
  }

 private:
  std::mt19937 rng_;
};

// --- stream helpers ------------------------------------------------------------

// Writes the stream of `node` into one large buffer (no flush routine).
inline Bytes WriteStream(TreeNode* node, SerialOptions* options = nullptr) {
  Bytes buf(1u << 24);
  uint32_t total = 0;
  SerialOptions local = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  if (options == nullptr) options = &local;
  if (!SerialWriteTree(node, nullptr, options, buf.data(), static_cast<uint32_t>(buf.size()),
                       &total)) {
    return {};
  }
  buf.resize(total);
  return buf;
}

// Reads a whole stream held in memory (no refill routine).
inline TreeNode* ReadStream(Bytes stream, uint32_t* total = nullptr) {
  if (stream.empty()) stream.push_back(0);  // a valid, empty-looking buffer
  return SerialReadTree(nullptr, stream.data(), static_cast<uint32_t>(stream.size()), total);
}

// --- images read in pieces ------------------------------------------------------

// Hands out an image in the pieces the load asks for, recording each ask;
// the read numbered `fail_at` (1-based, 0: none) fails.
struct PieceReads {
  const Bytes* image;
  std::vector<std::pair<uint32_t, uint32_t>> asked;  // offset, length
  size_t fail_at = 0;
};

inline int32_t ReadPiece(void* ctx, uint32_t offset, void* data, uint32_t len) {
  auto* r = static_cast<PieceReads*>(ctx);
  r->asked.emplace_back(offset, len);
  if (r->asked.size() == r->fail_at || uint64_t{offset} + len > r->image->size()) return 0;
  std::memcpy(data, r->image->data() + offset, len);
  return 1;
}

#endif  // VELREG_TESTS_SERIAL_SERIAL_TEST_UTIL_H
