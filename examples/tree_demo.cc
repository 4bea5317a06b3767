// tree_demo: builds a small configuration tree holding a value of every type,
// and an array of every type, then prints it depth first.
//
//   $ tree_demo
//   node 28000001 "root key"
//     prop 09000002 PT_DWORD9 = 1234 ...
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tree/tree.h"

namespace {

// Installs an allocator, builds a sample tree and prints it. main creates the nodes and
// properties; Print then walks the nodes with its own stack and hands each property to Value,
// which takes the type from the id and chooses a formatter by it. Scalars are read through
// TreeReadValue into a buffer, while array elements are read straight from the tree's storage. The
// allocator has to be set before the first node is created and is cleared only after the tree is
// deleted.
void* HeapAlloc(uint32_t size) { return std::malloc(size); }
uint32_t HeapFree(void* block) {
  std::free(block);
  return 1;
}

uint32_t TypeOf(uint32_t id) { return (id >> PID_TYPE_SHIFT) & PID_TYPE_MASK; }

const char* TypeName(uint32_t type) {
  static const char* const kFixed[] = {"PT_EMPTY",   "PT_VOID",    "PT_BYTE2",   "PT_WORD3",   "PT_WORD4",
                                       "PT_DWORD5",  "PT_BYTE6",   "PT_BYTE7",   "PT_WORD8",   "PT_DWORD9",
                                       "PT_BOOL",    "PT_QWORD11", "PT_QWORD12", "PT_OWORD13", "PT_DWORD14",
                                       "PT_DWORD15", "PT_QWORD16", "PT_QWORD17", "PT_DWORD18"};
  // The table is indexed by type number, so its order must follow the PT_ values: 9 gives
  // PT_DWORD9. The text and byte-block types lie outside it and are compared one by one.
  if (type < sizeof kFixed / sizeof kFixed[0]) return kFixed[type];
  if (type == PT_STRING) return "PT_STRING";
  if (type == PT_WSTRING) return "PT_WSTRING";
  if (type == PT_BYTES) return "PT_BYTES";
  return "PT_NONE";
}

// Zero means that the type has no fixed width, and Value uses that to tell text and byte blocks
// from numbers. Types 5, 9, 10, 14, 15 and 18 reach the default and get 4.
uint32_t Width(uint32_t type) {
  switch (type) {
    case 2: case 6: case 7: return 1;
    case 3: case 4: case 8: return 2;
    case 11: case 12: case 16: case 17: return 8;
    case 13: return 16;
    default: return (type >= 5 && type <= 18) ? 4 : 0;
  }
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

std::string Fixed(uint32_t type, const uint8_t* p) {
  uint32_t w = Width(type);
  uint64_t v = 0;
  if (w <= 8) {
    // v starts at zero and receives only w bytes, which gives the right number on a little-endian
    // machine: bytes 00 11 with w = 2 make 0x1100, printed as 4352.
    std::memcpy(&v, p, w);
    if (type == PT_BOOL) return v ? "true" : "false";
    if (w == 8) {
      char b[24];
      std::snprintf(b, sizeof b, "0x%016" PRIx64, v);
      return b;
    }
    return std::to_string(v);
  }
  // Sixteen bytes do not fit in v, so they are printed in memory order, not as one number.
  return "0x" + Hex(p, w);
}

std::string Wide(const uint8_t* p, size_t units) {
  std::string out = "L\"";
  for (size_t i = 0; i < units; ++i) {
    uint16_t u;
    std::memcpy(&u, p + 2 * i, 2);
    if (u >= 0x20 && u < 0x7F) {
      out += static_cast<char>(u);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      out += b;
    }
  }
  return out + "\"";
}

std::string Value(const TreeProp* p) {
  uint32_t type = TypeOf(p->id);
  // The first call, without a buffer, gives the size. The two extra bytes start as zero, so the
  // buffer has storage even for a size of 0 and there is room for a terminator behind the value.
  std::vector<uint8_t> buf(TreeReadValue(p, nullptr, 0) + 2);
  uint32_t n = TreeReadValue(p, buf.data(), static_cast<uint32_t>(buf.size()));
  if ((p->id & PID_ARRAY) == 0) {
    if (Width(type) != 0) return Fixed(type, buf.data());
    if (type == PT_STRING) return n ? "\"" + std::string(reinterpret_cast<char*>(buf.data())) + "\"" : "(no text)";
    // n counts bytes and includes the terminating unit: for the five-unit sample, 10 / 2 - 1
    // leaves 4 units to print.
    if (type == PT_WSTRING) return n ? Wide(buf.data(), n / 2 - 1) : "(no text)";
    if (type == PT_BYTES) return n ? "0x" + Hex(buf.data(), n) : "(no bytes)";
    return "(no value)";
  }
  const TreeArray& a = p->v.array;
  std::string out = "[";
  for (uint32_t i = 0; i < a.count; ++i) {
    const uint8_t* slot = a.elements + static_cast<size_t>(i) * a.elem_size;
    if (i) out += ", ";
    if (Width(type) != 0) {
      out += Fixed(type, slot);
    } else if (type == PT_STRING || type == PT_WSTRING) {
      const uint8_t* text;
      // A text slot holds a pointer, not the characters, so the text itself stays in the tree and
      // is only read here.
      std::memcpy(&text, slot, sizeof text);
      if (type == PT_STRING) {
        out += "\"" + std::string(reinterpret_cast<const char*>(text)) + "\"";
      } else {
        size_t units = 0;
        uint16_t u;
        while (std::memcpy(&u, text + 2 * units, 2), u != 0) ++units;
        out += Wide(text, units);
      }
    } else if (type == PT_BYTES) {
      TreeBytes b;
      std::memcpy(&b, slot, sizeof b);
      out += "0x" + Hex(b.data, b.size);
    }
  }
  return out + "]";
}

void Print(TreeNode* root) {
  // Depth first with an explicit stack of (node, depth).
  std::vector<std::pair<TreeNode*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    std::string indent(2 * static_cast<size_t>(depth), ' ');
    TreeProp* own = TreeFindProp(node, nullptr, PID_OWN_VALUE);
    std::printf("%snode %08" PRIx32 " %s = %s\n", indent.c_str(), TreePropId(own), TypeName(TypeOf(own->id)),
                Value(own).c_str());
    // Starts behind the own value, which the node line has already shown; a property ahead of it
    // in the list would not be printed.
    for (TreeProp* p = TreeNextProp(own); p != nullptr; p = TreeNextProp(p)) {
      std::printf("%s  prop %08" PRIx32 " %s%s = %s\n", indent.c_str(), TreePropId(p), TypeName(TypeOf(p->id)),
                  (p->id & PID_ARRAY) ? "[]" : "", Value(p).c_str());
    }
    std::vector<TreeNode*> children;
    for (TreeNode* c = TreeGetFirstChild(node, nullptr, 0); c != nullptr; c = TreeGetNextSibling(c, nullptr)) {
      children.push_back(c);
    }
    // Pushed last child first, so that the first child ends up on top and is printed with its
    // whole subtree before its siblings.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, depth + 1});
  }
}

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

int main() {
  if (!TreeSetAllocator(HeapAlloc, HeapFree)) return 1;

  const uint8_t sixteen[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint64_t big = 0x0123456789abcdefULL;
  const uint16_t wide[] = {'c', 'a', 'f', 0xE9, 0};
  const uint8_t blob[] = {0xde, 0xad, 0xbe, 0xef};

  TreeNode* root = TreeCreateNode(nullptr, nullptr, 0x28000001, W("root key"), 0);
  TreeNode* scalars = TreeCreateNode(root, nullptr, 0x28000002, W("scalars"), 0);
  TreeNode* arrays = TreeCreateNode(root, nullptr, 0x28000003, W("arrays"), 0);
  if (!root || !scalars || !arrays) return 1;

  // Counts up across both nodes so that each property gets its own number: in the loop the scalars
  // take 0x10, 0x12 and so on, the arrays 0x11, 0x13 and so on.
  uint32_t number = 0x10;
  for (uint32_t type = PT_BYTE2; type <= PT_DWORD18; ++type) {
    uint32_t w = Width(type);
    // Values up to four bytes wide are passed as the number itself, from 202 for type 2 to 218 for
    // type 18, so they fit even in one byte. Wider ones are passed by address.
    uintptr_t value = w <= 4 ? uintptr_t{200 + type} : (w == 8 ? W(&big) : W(sixteen));
    if (type == PT_BOOL) value = 1;
    TreeAddProp(scalars, nullptr, (type << PID_TYPE_SHIFT) | number++, value, 0);

    TreeProp* arr = TreeAddProp(arrays, nullptr, PID_ARRAY | (type << PID_TYPE_SHIFT) | number++, 0, 0);
    TreeInsertElements(arr, TREE_APPEND, sixteen, 16);
  }
  TreeAddProp(scalars, nullptr, (PT_STRING << PID_TYPE_SHIFT) | number++, W("hello, tree"), 0);
  TreeAddProp(scalars, nullptr, (PT_WSTRING << PID_TYPE_SHIFT) | number++, W(wide), 0);
  TreeAddProp(scalars, nullptr, (PT_BYTES << PID_TYPE_SHIFT) | number++, W(blob), sizeof blob);

  TreeProp* texts = TreeAddProp(arrays, nullptr, PID_ARRAY | (PT_STRING << PID_TYPE_SHIFT) | number++, 0, 0);
  TreeInsertElements(texts, TREE_APPEND, "alpha", 0);
  TreeInsertElements(texts, TREE_APPEND, "beta", 0);
  TreeProp* wtexts = TreeAddProp(arrays, nullptr, PID_ARRAY | (PT_WSTRING << PID_TYPE_SHIFT) | number++, 0, 0);
  TreeInsertElements(wtexts, TREE_APPEND, wide, 0);
  TreeInsertElements(wtexts, TREE_APPEND, wide, 2);
  TreeProp* blocks = TreeAddProp(arrays, nullptr, PID_ARRAY | (PT_BYTES << PID_TYPE_SHIFT) | number++, 0, 0);
  TreeInsertElements(blocks, TREE_APPEND, blob, 2);
  TreeInsertElements(blocks, TREE_APPEND, blob, 4);

  // A node whose own value picks a child by position in a path.
  TreeNode* picker = TreeCreateNode(root, nullptr, (PT_BYTE7 << PID_TYPE_SHIFT) | 0x20, 1, 0);
  TreeCreateNode(picker, nullptr, 0x28000021, W("first"), 0);
  TreeCreateNode(picker, nullptr, 0x28000022, W("second"), 0);

  Print(root);

  const PropId path[] = {(PT_BYTE7 << PID_TYPE_SHIFT) | 0x20, PID_INDEXED_CHILD, 0};
  TreeNode* picked = TreeFindNode(root, path);
  char name[32] = {};
  TreeReadValue(TreeFindProp(picked, nullptr, PID_OWN_VALUE), name, sizeof name);
  std::printf("path {picker, indexed child} -> \"%s\"\n", name);
  std::printf("name hash of \"root key\": %08" PRIx32 "\n", NameHash("root key"));

  TreeDeleteNode(root, nullptr);
  TreeClearAllocator();
  return 0;
}
