// The in-memory tree engine: a tree of nodes, each named among its siblings by
// a 32-bit PropId and carrying a value of its own plus a list of typed
// property records. The engine knows nothing of keys, names or files; it
// deals in ids, types, links and byte copies.
//
//   TreeSetAllocator(my_alloc, my_free);             // once, before any tree
//   TreeNode* root = TreeCreateNode(nullptr, nullptr, 0x28000001,
//                                   (uintptr_t)"root", 0);
//   TreeProp* p = TreeAddProp(root, nullptr, 0x09000002, 42, 4);
//   uint32_t v = 0;
//   TreeReadValue(p, &v, sizeof v);                  // v == 42
//   TreeDeleteNode(root, nullptr);                   // releases everything
//
// Contract:
// - Failure is a null pointer or a 0 result; there are no error codes. A null
//   record or node makes an operation fail quietly (or do nothing).
// - Every block (node, property cell, text copy, byte block, element storage,
//   side block) comes from `tree_alloc` and goes back through `tree_free`,
//   directly or inside a load arena's large blocks (TreeArena). When an allocation
//   fails, or no allocator pair is installed, the operation fails and the
//   record or tree is left as it was.
// - A record owns every heap block it points to; a node owns its cells, its
//   own value and its whole subtree. Pointers into a deleted subtree are dead.
// - A single text (PT_STRING, PT_WSTRING) given when its cell or node is made
//   is kept in that block, right behind the record, instead of a block of its
//   own; it goes with the record. A text pointer that equals
//   (char*)rec + TreeRecordSize(id) is taken to be such a text and is never
//   released on its own, so code that stores its own text block into a record
//   never places it there: the engine's cells and nodes of these types always
//   reach past their record, and the engine places no copy there. The same
//   holds one unit further on (a byte, two for PT_WSTRING), where a load
//   arena's cells keep their texts and byte blocks (see TreeArena): no text
//   or byte block of a record is placed there either.
// - No walk of the engine recurses per level: depth is bounded only by memory.
// - No locks: a tree must not be edited while another thread reads or edits it.
#ifndef VELREG_TREE_TREE_H
#define VELREG_TREE_TREE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Allocator pair. Both routines are process-wide slots, empty at start.
// `TreeFreeFn` must accept null and then do nothing; its result is ignored.
typedef void* (*TreeAllocFn)(uint32_t size);  // fresh block or null
typedef uint32_t (*TreeFreeFn)(void* block);  // result ignored by the engine

extern TreeAllocFn tree_alloc;
extern TreeFreeFn tree_free;

// 1 installed (also when this very pair is already installed); 0 when either
// routine is null or a different routine already fills a slot.
int TreeSetAllocator(TreeAllocFn alloc, TreeFreeFn release);
// 1 removed; 0 when not both slots were filled (nothing changes then).
int TreeClearAllocator(void);

// ---------------------------------------------------------------------------
// PropId: names a node among its siblings or a property within a node.
//
//   bits   meaning
//     31   ignored in every comparison; cleared whenever an id is stored
//     30   PID_ARRAY: the record holds an array of elements of the type
//  24-29   type code (PT_*)
//   0-23   identifier number (no meaning to the engine)
typedef uint32_t PropId;

inline constexpr uint32_t PID_IGNORED_BIT = 0x80000000u;
inline constexpr uint32_t PID_COMPARE_MASK = 0x7FFFFFFFu;  // bits 0-30
inline constexpr uint32_t PID_ARRAY = 0x40000000u;
inline constexpr uint32_t PID_TYPE_SHIFT = 24;
inline constexpr uint32_t PID_TYPE_MASK = 0x3Fu;  // after the shift
inline constexpr uint32_t PID_NUMBER_MASK = 0x00FFFFFFu;

// As a property id (0 too): the node's own record.
inline constexpr PropId PID_OWN_VALUE = 0x01000000u;
// Carried by every node from its creation, always the last property cell;
// ends property iteration and cannot be deleted on its own.
inline constexpr PropId PID_SELF = 0x09000001u;
// In a NodePath only: selects a child by position (the current node's own
// PT_BYTE7 value, 0 for any other own type) instead of by id.
inline constexpr PropId PID_INDEXED_CHILD = 0x07000001u;

// Type codes. The value area each one needs, and the room of a record
// (id word included, 32-bit pointers; pointer fields widen where pointers are
// wider), are given by TreeRecordSize.
//
//   code  name         value area                              record  slot
//      0  PT_EMPTY     none                                         4     -
//      1  PT_VOID      none                                         4     -
//      2  PT_BYTE2     1 byte                                       6     1
//      3  PT_WORD3     2 bytes                                      6     2
//      4  PT_WORD4     2 bytes                                      6     2
//      5  PT_DWORD5    4 bytes                                      8     4
//      6  PT_BYTE6     1 byte                                       6     1
//      7  PT_BYTE7     1 byte (own record: child index)             6     1
//      8  PT_WORD8     2 bytes                                      6     2
//      9  PT_DWORD9    4 bytes                                      8     4
//     10  PT_BOOL      4 bytes, non-zero is true                    8     4
//     11  PT_QWORD11   8 bytes                                     12     8
//     12  PT_QWORD12   8 bytes                                     12     8
//     13  PT_OWORD13   16 bytes                                    20    16
//     14  PT_DWORD14   4 bytes                                      8     4
//     15  PT_DWORD15   4 bytes                                      8     4
//     16  PT_QWORD16   reserved u32, then 8 bytes                  16     8
//     17  PT_QWORD17   reserved u32, then 8 bytes                  16     8
//     18  PT_DWORD18   4 bytes                                      8     4
//  19-39  -            none                                         4     -
//     40  PT_STRING    pointer to own 8-bit text copy, or null      8   ptr
//     41  PT_WSTRING   pointer to own 16-bit text copy, or null     8   ptr
//     42  PT_BYTES     u32 byte count, pointer to own copy         12  4+ptr
//  43-63  -            none                                         4     -
//    any  +PID_ARRAY   array header                                20     -
enum : uint32_t {
  PT_EMPTY = 0,
  PT_VOID = 1,
  PT_BYTE2 = 2,
  PT_WORD3 = 3,
  PT_WORD4 = 4,
  PT_DWORD5 = 5,
  PT_BYTE6 = 6,
  PT_BYTE7 = 7,
  PT_WORD8 = 8,
  PT_DWORD9 = 9,
  PT_BOOL = 10,
  PT_QWORD11 = 11,
  PT_QWORD12 = 12,
  PT_OWORD13 = 13,
  PT_DWORD14 = 14,
  PT_DWORD15 = 15,
  PT_QWORD16 = 16,
  PT_QWORD17 = 17,
  PT_DWORD18 = 18,
  PT_STRING = 40,
  PT_WSTRING = 41,
  PT_BYTES = 42,
};

// Flag of TreeGetFirstChild and TreeAttachNode: work on the node's siblings.
inline constexpr uint32_t TREE_SIBLINGS = 4;

// TreeInsertElements position that appends.
inline constexpr uint32_t TREE_APPEND = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Records. They are packed to 4 bytes so that the value area follows the id
// word directly (as in the 32-bit layout) and a record takes exactly the room
// TreeRecordSize gives. A record is often allocated with less room than
// sizeof(TreeProp): touch only the fields its type owns, never copy it whole.
// On 64-bit targets the pointer fields may sit at 4-byte alignment: read and
// write them by value (`char* t = rec->v.text;`), never take their address
// or bind a reference to them; an element slot is read with memcpy.
#pragma pack(push, 4)

// (count, pointer) pair: the value area of a PT_BYTES record and one element
// slot of a PT_BYTES array.
struct TreeBytes {
  uint32_t size;  // bytes at data; 0 when data is null
  uint8_t* data;  // record's own copy, or null
};

// Array header (PID_ARRAY set).
struct TreeArray {
  uint32_t count;      // elements in use
  uint32_t capacity;   // elements the storage holds
  uint16_t grow_by;    // capacity added per growth step; 0 is taken as 1
  uint16_t elem_size;  // bytes per element slot
  uint8_t* elements;   // capacity * elem_size bytes, or null
};

// Types 16 and 17: the 8 value bytes follow a reserved word.
struct TreeWide8 {
  uint32_t reserved;
  uint8_t bytes[8];
};

// The value area after the id word. For fixed-width types the value bytes
// start at raw[0] (types 16, 17: at wide8.bytes).
union TreeValue {
  uint8_t raw[16];
  TreeWide8 wide8;
  char* text;        // PT_STRING: zero-terminated, or null
  uint16_t* wtext;   // PT_WSTRING: zero-terminated 16-bit units, or null
  TreeBytes bytes;   // PT_BYTES
  TreeArray array;   // PID_ARRAY
};

struct TreeProp {
  uint32_t id;  // PropId, bit 31 clear
  TreeValue v;
};

#pragma pack(pop)

// One cell of a node's property list: the link, then the record directly
// behind it. Allocated as one block of offsetof(PropCell, prop) +
// TreeRecordSize(id) bytes.
struct PropCell {
  PropCell* next;
  TreeProp prop;
};

// Lookup index of a node with many children or properties: an open-
// addressing table of the children (or cells) by id. Engine-private; a node
// without one is searched along its list, with the same result.
struct TreeIdIndex;
struct TreeNode;

// What only some nodes need, in a block of its own made on first use
// (TreeNodeSideOf) and released with the node: the tail and count of the
// child list, which every node with children has (a first child is refused
// when its parent cannot get a side block), and caches that can be rebuilt
// from the lists: the lookup indexes of large nodes and the blocks a layer
// above keeps beside their records. A node without a side block has no
// children; one whose indexes cannot be made is searched along its lists.
struct TreeNodeSide {
  TreeNode* last_child;      // tail of the child list, null when it is empty
  uint32_t child_count;
  TreeIdIndex* child_index;  // null below the index threshold or out of memory
  TreeIdIndex* prop_index;
  // Blocks from tree_alloc that a layer above keeps beside the node's records
  // (lookup indexes). The engine releases them with the node, releases
  // cells_aux whenever one of the node's cells is deleted, and children_aux
  // whenever a child leaves the node; additions leave both alone.
  void* cells_aux;
  void* children_aux;
};

// A node: its links and counts, then the node's own record directly behind
// first_prop (so TreeNextProp on it yields the first property). Allocated as
// one block of offsetof(TreeNode, own) + TreeRecordSize(id) bytes. Only the
// engine writes these fields; the tail pointers and the side block's indexes
// make appending and finding by id take constant time, whatever a node holds.
struct TreeNode {
  TreeNode* parent;        // null for a root
  TreeNode* first_child;   // child list in insertion order
  TreeNode* next_sibling;
  PropCell* insert_after;  // new cells go behind it (null: at the head)
  TreeNodeSide* side;      // null until first needed
  // The load arena holding this node's block and the cells it was given
  // while the arena was open, or 0 (see TreeArena); bit 0 set once a cell
  // from tree_alloc, or one whose value has blocks from tree_alloc, joined
  // them; bit 1 when the side block is the arena's. Engine-private.
  uintptr_t arena;
  // A place in the cell list that the layer above keeps between calls, so
  // that reading a node's records in order need not walk from the head each
  // time: `cursor` is one of the node's cells (null: none kept) and
  // `cursor_pos` that layer's ordinal for it. The engine clears `cursor`
  // whenever a cell is added or deleted, so a kept cursor always names a
  // live cell whose place in the list has not moved. (Every key that is read
  // uses it, so it stays in the node.)
  TreeProp* cursor;
  uint32_t prop_count;     // cells, PID_SELF included
  uint32_t cursor_pos;
  PropCell* first_prop;    // user properties in creation order, PID_SELF last
  TreeProp own;            // id is the node's id
};

static_assert(offsetof(TreeProp, v) == 4, "value area follows the id word");
static_assert(offsetof(PropCell, prop) == sizeof(PropCell*),
              "a cell's record follows its link");
static_assert(offsetof(TreeNode, own) == offsetof(TreeNode, first_prop) + sizeof(PropCell*),
              "the own record follows first_prop");

// A load's arena: large blocks from tree_alloc from which the nodes, cells,
// values and side blocks a reader makes are cut one behind another, in the
// order they are made, so that the blocks of one load lie together (a
// visit reads them in order) and a tree deletion returns them a few large
// blocks at a time, without a look at any cell.
//
//   TreeArena* arena = TreeArenaOpen();          // null: out of memory
//   TreeNode* root = TreeCreateNodeIn(arena, nullptr, id, value, len);
//   ... TreeCreateNodeIn(arena, root, ...), TreeAddNewProp(node, ...) ...
//   TreeArenaSeal(arena);                        // always, also on failure
//
// - Nodes made by TreeCreateNodeIn come from it, and while it is open so do
//   their side blocks, the cells they get and those cells' texts and byte
//   blocks (kept beside the record; TreeAddNewPropRoom gives a reader the
//   room to fill). Array storage, the texts of nodes' own records that are
//   not kept in place, and indexes keep coming from tree_alloc, and so does
//   everything once the arena is sealed.
// - A value the arena holds that is rewritten after the seal moves to a
//   block from tree_alloc (the same length is written over in place); the
//   arena then lists its cell and releases that block when it goes, unless
//   the cell or its node went first. So deleting a loaded tree never walks
//   its cells, and a value rewritten many times holds one block at a time.
// - A node or cell of the arena deleted on its own stays in the arena until
//   the arena goes; the arena goes (its large blocks back through tree_free)
//   once it is sealed and the last of its nodes is deleted, wherever that
//   node has been moved since. Its memory is therefore bounded by the load.
// - A node keeps its arena when it is moved to another tree; the threading
//   rule covers both trees then.
struct TreeArena;

// An empty, open arena; null when its first block cannot be had.
TreeArena* TreeArenaOpen(void);
// Ends allocation from the arena; releases it at once when no node holds
// it (a load that made nothing, or whose tree was already deleted). Null
// does nothing.
void TreeArenaSeal(TreeArena* arena);

// NodePath: PropId words, one per level below a start node, ending at the
// first word whose bits 0-30 are zero. A null path addresses the start node.
typedef const PropId* NodePath;

// ---------------------------------------------------------------------------
// Navigation. Every (node, path) pair is resolved with TreeFindNode first when
// the path is non-null; a path that leads nowhere makes the operation fail.

// The node the path leads to from `node`; null for a null node or a path that
// leads nowhere. Ties go to the first child in sibling order.
TreeNode* TreeFindNode(TreeNode* node, NodePath path);
TreeNode* TreeGetParent(TreeNode* node, NodePath path);
// first_child; with TREE_SIBLINGS the parent's first_child (null on a root).
TreeNode* TreeGetFirstChild(TreeNode* node, NodePath path, uint32_t flags);
TreeNode* TreeGetNextSibling(TreeNode* node, NodePath path);
// Id 0 or PID_OWN_VALUE (bits 0-30): the own record; otherwise the first cell
// whose id equals `id` (PID_SELF included), or null.
TreeProp* TreeFindProp(TreeNode* node, NodePath path, PropId id);
// The record after `rec` in list order; from a node's own record, the first
// property. Null for a null record, at the end, or before PID_SELF.
// These three are inline: the registry's name lookups call them for every
// record they pass.
inline TreeProp* TreeNextProp(const TreeProp* rec) {
  if (rec == nullptr) return nullptr;
  // Every record sits directly behind the link to the next cell: a cell's
  // `next`, or the node's `first_prop` for the own record.
  PropCell* cell = nullptr;
  memcpy(&cell, reinterpret_cast<const unsigned char*>(rec) - sizeof(PropCell*), sizeof cell);
  if (cell == nullptr || ((cell->prop.id ^ PID_SELF) & PID_COMPARE_MASK) == 0) return nullptr;
  return &cell->prop;
}
// Type code (bits 24-29); 0x01000000 for a null record.
inline int TreePropType(const TreeProp* rec) {
  if (rec == nullptr) return static_cast<int>(PID_OWN_VALUE);
  return static_cast<int>((rec->id >> PID_TYPE_SHIFT) & PID_TYPE_MASK);
}
// Id with bit 31 cleared; 0x01000000 for a null record.
inline uint32_t TreePropId(const TreeProp* rec) {
  if (rec == nullptr) return PID_OWN_VALUE;
  return rec->id & PID_COMPARE_MASK;
}
// The node's side block, made zero-filled when it has none yet; null for a
// null node or when memory for it is missing (the node then keeps no
// indexes or aux blocks, and lookups walk its lists).
TreeNodeSide* TreeNodeSideOf(TreeNode* node);
// Children of the node (0 for a null node).
inline uint32_t TreeChildCount(const TreeNode* node) {
  return node != nullptr && node->side != nullptr ? node->side->child_count : 0;
}
// Bytes a record with this id takes (see the type table).
int TreeRecordSize(PropId id);
// Bytes of a fixed-width scalar of `type` in a value area: 1, 2, 4 (PT_BOOL
// included), 8 or 16; 0 for every other type code. The one table of these
// widths: the serialiser derives its wire widths from it.
uint32_t TreeFixedWidth(uint32_t type);

// Standard CRC-32 of the text's bytes, terminator excluded.
uint32_t NameHash(const char* text);
// The running CRC-32 `crc` advanced over `len` bytes; 0 starts a fresh CRC,
// and a previous result continues it. `bytes` may be null only when len is 0.
uint32_t NameHashUpdate(uint32_t len, const void* bytes, uint32_t crc);

// ---------------------------------------------------------------------------
// Values. A value is passed as one pointer-sized word plus a u32 length:
//   1-, 2-, 4-byte types    the value itself (low bytes); length 0 or width
//   8-, 16-byte types       pointer to the bytes (null stores zeros);
//                           length 0 or width
//   PT_STRING               pointer to 8-bit text (null: no text); bytes to
//                           take, terminator place included; 0 measures
//   PT_WSTRING              pointer to 16-bit text; length in 16-bit units,
//                           terminator place included; 0 measures
//   PT_BYTES                pointer to the bytes; byte count
//   arrays                  pointer to element data; see TreeInsertElements
// Reads always copy into a caller buffer sized in bytes.

// With a null buffer: the bytes the value needs (nothing written). Otherwise
// the bytes written: fixed widths are never cut (too small a buffer gives 0
// and the buffer is untouched); texts and byte blocks are cut to the buffer
// (texts keep a terminator) and the result is then the buffer size. Arrays
// read as their elements laid one behind another (texts each terminated).
uint32_t TreeReadValue(const TreeProp* rec, void* buf, uint32_t size);
// TreeReadValue of the record TreeFindProp finds; 0 if none.
uint32_t TreeReadPropValue(TreeNode* node, NodePath path, PropId id, void* buf, uint32_t size);
// Stores a value by the record's own type. Result: the width, or the length
// stored (units for PT_WSTRING); 0 when refused (wrong length for a fixed
// width, a no-value type, no memory), and the record is then unchanged.
// Array records: non-null data with non-zero length appends elements
// (TreeInsertElements), anything else clears them (TreeClearElements).
uint32_t TreeWriteValue(TreeProp* rec, uintptr_t value, uint32_t len);
// Initialises zero-filled room of TreeRecordSize(id) bytes: stores the id
// (bit 31 cleared) and the value. Result that of the store, 1 for an array
// without initial data, 0 when refused.
int TreeInitValue(TreeProp* rec, PropId id, uintptr_t value, uint32_t len);
// Empty array header with grow_by 1 and elem_size by type; 0 for a type code
// that has no arrays.
int TreeInitArray(TreeProp* rec);
// Inserts elements at `pos` (beyond count, e.g. TREE_APPEND, appends).
// Fixed widths: floor(len / elem_size) elements from `data`. PT_STRING: one
// text of len bytes (0: measured), terminated if its last byte is not zero.
// PT_WSTRING: one text of len 16-bit units (0: measured), terminated if its
// last unit is not zero. PT_BYTES: one block of len bytes.
// Result: bytes stored (terminators included); 0 when refused or out of
// memory, and the record is then unchanged.
uint32_t TreeInsertElements(TreeProp* rec, uint32_t pos, const void* data, uint32_t len);
// Releases every element's text or block and sets count to 0; the storage
// stays for reuse. 0 for a non-array record or type 1.
int TreeClearElements(TreeProp* rec);
// Makes room for `extra` further elements, growing capacity by grow_by steps.
// 1 on success; 0 for a non-array record, on overflow or out of memory (the
// record is then unchanged).
int TreeGrowArray(TreeProp* rec, uint32_t extra);
// Releases the value's heap blocks (not the record's own room).
void TreeFreeValue(TreeProp* rec);


// ---------------------------------------------------------------------------
// Editing. Duplicates are refused with null, never replaced.

// A new node with `id` and the given own value, appended as the last child of
// `parent` (resolved through `path`; a path that leads nowhere makes a root).
// Null when the parent already has a child with this id (so id 0 under a
// parent), or out of memory (a parent's first child needs its side block).
// A refused value leaves the own value empty.
TreeNode* TreeCreateNode(TreeNode* parent, NodePath path, PropId id, uintptr_t value, uint32_t len);
// TreeCreateNode whose node, and the cells it gets while the arena is open,
// come from `arena` (null, or a sealed arena: from tree_alloc). The same
// results; out of memory also when the arena cannot grow.
TreeNode* TreeCreateNodeIn(TreeArena* arena, TreeNode* parent, NodePath path, PropId id, uintptr_t value,
                           uint32_t len);
// A new property in front of PID_SELF (creation order kept). Null when the
// node already has the id (ids 0 and PID_OWN_VALUE always), or out of memory.
// A refused value leaves the record's value zero or empty.
TreeProp* TreeAddProp(TreeNode* node, NodePath path, PropId id, uintptr_t value, uint32_t len);
// TreeAddProp for a caller that already knows the node has no record with
// `id`: the same record, without the search for one (which walks the list
// of a node below the index threshold). Null for a null node, ids 0 and
// PID_OWN_VALUE, or out of memory. A repeated id would make a second record
// that lookups never reach.
TreeProp* TreeAddNewProp(TreeNode* node, PropId id, uintptr_t value, uint32_t len);
// TreeAddNewProp for a PT_STRING, PT_WSTRING or PT_BYTES record (no array)
// whose value the caller writes itself, as a reader copying from its
// stream does: the record's value points to `size` bytes (*data), a text's
// terminator included, which the caller fills. While the node's arena is
// open they lie beside the record in the arena. Null for other types or
// size 0, and as TreeAddNewProp.
TreeProp* TreeAddNewPropRoom(TreeNode* node, PropId id, uint32_t size, uint8_t** data);
// 1 deleted; 0 for PID_SELF, the own record, or a record not in the node.
int TreeDeleteProp(TreeNode* node, NodePath path, TreeProp* rec);
// Deletes the node and its whole subtree, unlinking it from its parent.
// 1 deleted; 0 for a null node or a path that leads nowhere.
int TreeDeleteNode(TreeNode* node, NodePath path);
// Releases all property cells and the own value; the node block stays.
void TreeFreeNodeProps(TreeNode* node);
// Unlinks the node from its parent; it becomes a root with its subtree.
TreeNode* TreeDetachNode(TreeNode* node, NodePath path);
// Moves `node` to be the last child of `target` (null target: a root), or
// with TREE_SIBLINGS the last sibling of `target`. Null, with nothing
// changed, when the new place already holds the node's id, when the node
// would end up below itself, with TREE_SIBLINGS and a parentless target, or
// when the new parent has no children yet and no memory for its side block.
TreeNode* TreeAttachNode(TreeNode* target, NodePath path, TreeNode* node, uint32_t flags);

#endif  // VELREG_TREE_TREE_H
