// Fuzz target for the registry interface: the input is decoded into a
// sequence of method calls with their arguments on two registry objects in
// one hostkit host, a writable one (W) and a read-only one (R, loaded from
// an image of W and reloaded on request). After every call:
//   - every key's stored subkey and value counts equal the numbers of
//     subkeys and values it really holds;
//   - every handle a call returned names a key of its object's tree and
//     answers a name query;
//   - R's tree is unchanged (it writes the same tree stream as when it was
//     loaded), and R is never marked modified;
//   - a value that was just set successfully reads back.
// On a flush call and at the end, W's stored image is loaded into a fresh
// object and must write the very same image again (flush and reload give an
// equal tree). Every block the module took is given back when the objects
// are closed.
//
// Handles of keys a call deleted are dropped from the pool, as a client must
// drop them: the interface does not detect stale handles.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/module.h"
#include "hostkit/hostkit.h"
#include "registry/registry.h"
#include "serial/serial.h"
#include "tree/tree.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "registry_calls: invariant broken: %s\n", what);
  __builtin_trap();
}

// Reads the input front to back; past its end every read gives 0.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t small(uint32_t bound) { return bound != 0 ? byte() % bound : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
    return v;
  }
  // Bytes of the given length (or fewer at the end).
  std::vector<uint8_t> bytes(size_t len) {
    if (len > n) len = n;
    std::vector<uint8_t> out(p, p + len);
    p += len;
    n -= len;
    return out;
  }
};

// Names and paths drawn mostly from a few fixed words so that calls meet the
// same keys and values again; sometimes raw input bytes.
std::string Text(Input& in) {
  static const char* const kWords[] = {"",    "a",   "b",      "a\\b",   "b/c", "\\a",
                                       "a\\", "x\\y\\z", "A", "0000_key_00000000_00000000", "c", "a\\b\\c"};
  const uint32_t k = in.byte();
  if (k < 224) return kWords[k % (sizeof kWords / sizeof kWords[0])];
  std::vector<uint8_t> raw = in.bytes(in.small(24));
  std::string s(raw.begin(), raw.end());
  return s.substr(0, s.find('\0'));  // names are zero-terminated texts
}

// Types the interface takes, and some it does not.
uint32_t Type(Input& in) {
  static const uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 29, 48, 0, 64, 0xFFFFFFFFu};
  return kTypes[in.small(sizeof kTypes / sizeof kTypes[0])];
}

struct Object {
  HostObject* obj = nullptr;
  HostObject* store = nullptr;  // memory store the object saves to
  std::vector<KeyHandle> handles;
  bool read_only = false;
  std::vector<uint8_t> image;  // R: the tree stream it must keep writing
};

hostkit::Host* TheHost() {
  static hostkit::Host* host = [] {
    hostkit::Host::SetStamp(0x1234);
    auto* h = new hostkit::Host();
    uint32_t out = 0;
    if (h->LoadModule(ModuleEntry, &out) != 1) Fail("module load");
    return h;
  }();
  return host;
}

RegistryData* Data(const Object& o) { return static_cast<RegistryData*>(o.obj->data); }

std::vector<uint8_t> ImageOf(TreeNode* root) {
  const uint32_t n = SaveTreeImage(nullptr, 0, root, "");
  std::vector<uint8_t> out(n);
  if (n == 0 || SaveTreeImage(out.data(), n, root, "") != n) Fail("the tree does not save");
  return out;
}

// The tree stream of `root` (no filters): cheap enough to take after every
// call, and equal exactly when the trees are.
std::vector<uint8_t> StreamOf(TreeNode* root) {
  static std::vector<uint8_t> buffer(1u << 22);
  uint32_t total = 0;
  SerialOptions o = {0, nullptr, nullptr, 1, nullptr, nullptr, 0};
  if (!SerialWriteTree(root, nullptr, &o, buffer.data(), uint32_t(buffer.size()), &total)) Fail("the tree does not write");
  return std::vector<uint8_t>(buffer.begin(), buffer.begin() + total);
}

// Every key of the tree, depth-first (explicit stack).
std::vector<TreeNode*> Keys(TreeNode* root) {
  std::vector<TreeNode*> out, todo;
  if (root != nullptr) todo.push_back(root);
  while (!todo.empty()) {
    TreeNode* n = todo.back();
    todo.pop_back();
    out.push_back(n);
    for (TreeNode* c = n->first_child; c != nullptr; c = c->next_sibling) todo.push_back(c);
  }
  return out;
}

class Session {
 public:
  explicit Session(hostkit::Host& h) : h_(h) {}

  bool Open(Object& o, bool read_only, std::vector<uint8_t> image, bool fresh) {
    o.read_only = read_only;
    o.handles.clear();
    if (h_.CreateObject(&o.obj) != 0) return false;
    // Not the object's child: the module closes a store of its own after a
    // flush.
    o.store = h_.CreateMemoryStore(std::move(image));
    h_.SetPointer(o.obj, PROP_STORE_OBJECT, o.store);
    h_.SetDword(o.obj, PROP_READ_ONLY, read_only ? 1 : 0);
    if (fresh) {
      h_.SetDword(o.obj, PROP_CREATE_NEW, 1);
      h_.SetDword(o.obj, PROP_LOAD_FROM_STORE, 0);
    }
    if (h_.CreateDone(o.obj) != 0) return false;
    if (read_only) o.image = StreamOf(Data(o)->root);
    return true;
  }

  void Close(Object& o) {
    if (o.obj != nullptr) h_.CloseObject(o.obj);
    if (o.store != nullptr) h_.CloseObject(o.store);
    o = Object{};
  }

  // W's image as its store holds it after a forced flush.
  std::vector<uint8_t> Flushed(Object& o) {
    if (h_.Call<FlushFn>(o.obj, MethodSlot::Flush, 1u) != 0) Fail("forced flush of W");
    std::vector<uint8_t>* bytes = h_.StoreBytes(o.store);
    if (bytes == nullptr) Fail("W's store");
    return *bytes;
  }

  // Flush and reload give an equal tree: the reloaded tree writes the image
  // that was stored.
  void CheckReload(Object& w) {
    std::vector<uint8_t> stored = Flushed(w);
    Object again;
    if (!Open(again, true, stored, false)) Fail("W's stored image does not load");
    if (ImageOf(Data(again)->root) != stored) Fail("flush and reload give another tree");
    Close(again);
  }

  void CheckObject(Object& o) {
    RegistryData* d = Data(o);
    std::vector<TreeNode*> keys = Keys(d->root);
    std::unordered_set<TreeNode*> live(keys.begin(), keys.end());
    for (TreeNode* k : keys) {
      uint32_t subkeys = 0, values = 0;
      for (TreeNode* c = k->first_child; c != nullptr; c = c->next_sibling) ++subkeys;
      // A value is a name hash followed by the name of the same slot (and
      // its data); the key's own bookkeeping records use other slots.
      for (PropCell* c = k->first_prop; c != nullptr; c = c->next) {
        const uint32_t id = c->prop.id & PID_COMPARE_MASK;
        if ((id & 0xFFFF0000u) != VALUE_HASH_BASE || id >= KEY_VALUE_COUNT || c->next == nullptr) continue;
        if ((c->next->prop.id & PID_COMPARE_MASK) != VALUE_NAME_BASE + (id & REG_SLOT_MASK)) continue;
        ++values;
        c = c->next;
      }
      uint32_t n = 0;
      if (h_.Call<GetSubkeyCountFn>(o.obj, MethodSlot::GetSubkeyCount, &n, k) != 0 || n != subkeys)
        Fail("stored subkey count differs from the subkeys held");
      if (h_.Call<GetValueCountFn>(o.obj, MethodSlot::GetValueCount, &n, k) != 0 || n != values)
        Fail("stored value count differs from the values held");
    }
    // Handles of deleted keys go; the others must answer.
    std::vector<KeyHandle> kept;
    for (KeyHandle k : o.handles) {
      if (live.count(k) == 0) continue;
      uint32_t size = 0;
      if (h_.Call<GetKeyNameFn>(o.obj, MethodSlot::GetKeyName, &size, k, static_cast<char*>(nullptr), 0u, 1u) != 0 ||
          size == 0)
        Fail("a live handle does not answer a path query");
      kept.push_back(k);
    }
    o.handles.swap(kept);
    if (d->current_key != nullptr && live.count(d->current_key) == 0) Fail("current key is not in the tree");
    if (o.read_only) {
      if (d->modified != 0) Fail("read-only object marked modified");
      if (StreamOf(d->root) != o.image) Fail("read-only object's tree changed");
    }
  }

  KeyHandle Handle(Input& in, const Object& o) {
    const uint32_t k = in.byte();
    if (k < 32 || o.handles.empty()) return nullptr;  // the current key
    return o.handles[k % o.handles.size()];
  }

  void Returned(Object& o, uint32_t rc, KeyHandle k) {
    if (rc != 0) return;
    if (k == nullptr) Fail("a call succeeded without a handle");
    std::vector<TreeNode*> keys = Keys(Data(o)->root);
    bool found = false;
    for (TreeNode* n : keys) found = found || n == k;
    if (!found) Fail("a returned handle is not a key of the object's tree");
    if (o.handles.size() < 64) o.handles.push_back(k);
  }

  void Step(Input& in, Object& w, Object& r) {
    Object& o = (in.byte() & 3) == 3 ? r : w;
    Object& other = &o == &w ? r : w;
    RegistryObject* obj = o.obj;
    const uint32_t op = in.small(25);
    KeyHandle key = Handle(in, o);
    KeyHandle out = nullptr;
    uint32_t size = 0, type = 0;
    switch (op) {
      case 0: {
        std::string path = Text(in);
        uint32_t rc = h_.Call<OpenKeyFn>(obj, MethodSlot::OpenKey, &out, key, path.c_str(), in.small(2));
        Returned(o, rc, out);
        break;
      }
      case 1: {
        uint32_t rc = h_.Call<GetSubkeyFn>(obj, MethodSlot::GetSubkey, &out, key, in.small(6));
        Returned(o, rc, out);
        break;
      }
      case 2: {
        uint32_t rc = h_.Call<GetNextKeyFn>(obj, MethodSlot::GetNextKey, &out, key);
        Returned(o, rc, out);
        break;
      }
      case 3:
        h_.Call<CloseKeyFn>(obj, MethodSlot::CloseKey, key);
        break;
      case 4: case 5: {
        std::vector<char> buf(in.small(40));
        const uint32_t full = in.small(2);
        if (op == 4)
          h_.Call<GetKeyNameFn>(obj, MethodSlot::GetKeyName, &size, key, buf.empty() ? nullptr : buf.data(),
                                uint32_t(buf.size()), full);
        else
          h_.Call<GetSubkeyNameFn>(obj, MethodSlot::GetSubkeyName, &size, key, in.small(6),
                                   buf.empty() ? nullptr : buf.data(), uint32_t(buf.size()), full);
        break;
      }
      case 6: case 7: case 8: {
        std::vector<uint8_t> buf(in.small(48));
        void* p = buf.empty() ? nullptr : buf.data();
        if (op == 6) {
          std::string name = Text(in);
          h_.Call<GetValueFn>(obj, MethodSlot::GetValue, &size, key, name.c_str(), &type, p, uint32_t(buf.size()));
        } else if (op == 7) {
          h_.Call<GetValueByIndexFn>(obj, MethodSlot::GetValueByIndex, &size, key, in.small(6), &type, p,
                                     uint32_t(buf.size()));
        } else {
          h_.Call<GetValueNameFn>(obj, MethodSlot::GetValueName, &size, key, in.small(6), static_cast<char*>(p),
                                  uint32_t(buf.size()));
        }
        break;
      }
      case 9: case 10: {
        const uint32_t t = Type(in);
        std::vector<uint8_t> data = in.bytes(in.small(40));
        const size_t given = data.size();
        // Size 0 asks the module to measure a text: the bytes end in a
        // terminator, as the caller must provide (three zeros hold a whole
        // zero unit of a wide text whatever the length).
        data.resize(given + 3, 0);
        // The size never passes the bytes given; with no data it may be
        // anything, since the module must not read through a null pointer.
        const bool null_data = (in.byte() & 7) == 0;
        const uint32_t sz = null_data ? in.small(12) : in.small(uint32_t(given) + 1);
        const void* p = null_data ? nullptr : data.data();
        const uint32_t create = in.small(2);
        if (op == 9) {
          std::string name = Text(in);
          uint32_t rc = h_.Call<SetValueFn>(obj, MethodSlot::SetValue, key, name.c_str(), t, p, sz, create);
          if (rc == 0) {
            // Without asking for the type: a stored type that has no
            // interface type (29) reads as missing when the type is asked.
            uint8_t buf[64];
            uint32_t got = h_.Call<GetValueFn>(obj, MethodSlot::GetValue, &size, key, name.c_str(),
                                               static_cast<uint32_t*>(nullptr), buf, uint32_t(sizeof buf));
            if (got != 0 && got != ERR_BUFFER_TOO_SMALL) Fail("a value just set does not read back");
          }
        } else {
          h_.Call<SetValueByIndexFn>(obj, MethodSlot::SetValueByIndex, key, in.small(6), t, p, sz, create);
        }
        break;
      }
      case 11:
        h_.Call<GetSubkeyCountFn>(obj, MethodSlot::GetSubkeyCount, &size, key);
        break;
      case 12:
        h_.Call<GetValueCountFn>(obj, MethodSlot::GetValueCount, &size, key);
        break;
      case 13: {
        std::string path = Text(in);
        h_.Call<DeleteKeyFn>(obj, MethodSlot::DeleteKey, key, path.c_str());
        break;
      }
      case 14:
        h_.Call<DeleteSubkeyFn>(obj, MethodSlot::DeleteSubkey, key, in.small(6));
        break;
      case 15: {
        std::string name = Text(in);
        h_.Call<DeleteValueFn>(obj, MethodSlot::DeleteValue, key, name.c_str());
        break;
      }
      case 16:
        h_.Call<DeleteValueByIndexFn>(obj, MethodSlot::DeleteValueByIndex, key, in.small(6));
        break;
      case 17:
        h_.Call<ClearCurrentKeyFn>(obj, MethodSlot::ClearCurrentKey);
        break;
      case 18: {
        const bool same = in.small(2) == 0;
        Object& dst = same ? o : other;
        KeyHandle to = Handle(in, dst);
        h_.Call<CopyKeyToFn>(obj, MethodSlot::CopyKeyTo, key, dst.obj, to);
        break;
      }
      case 19: {
        std::string path = Text(in);
        h_.Call<CopyPathToFn>(obj, MethodSlot::CopyPathTo, path.c_str(), other.obj);
        break;
      }
      case 20:
        h_.Call<SetCurrentKeyFn>(obj, MethodSlot::SetCurrentKey, key);
        break;
      case 21: {
        std::string name = Text(in);
        h_.Call<SetCurrentKeyByNameFn>(obj, MethodSlot::SetCurrentKeyByName, name.c_str());
        break;
      }
      case 22:
        if (&o == &w) CheckReload(w);
        break;
      case 23: {
        // R again from W's present image.
        std::vector<uint8_t> stored = Flushed(w);
        Close(r);
        if (!Open(r, true, stored, false)) Fail("W's stored image does not load as R");
        break;
      }
      default: {
        // A handle of one object passed to the other: the interface may
        // refuse it but must not break either tree (R refuses every change).
        if (o.handles.empty()) break;
        KeyHandle foreign = o.handles[in.small(uint32_t(o.handles.size()))];
        h_.Call<SetCurrentKeyFn>(other.obj, MethodSlot::SetCurrentKey, foreign);
        break;
      }
    }
  }

 private:
  hostkit::Host& h_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  hostkit::Host& h = *TheHost();
  const size_t blocks_before = h.live_blocks();
  {
    Session s(h);
    Object w, r;
    if (!s.Open(w, false, {}, true)) Fail("a fresh writable object");
    if (!s.Open(r, true, s.Flushed(w), false)) Fail("the read-only object");
    Input in{data, size};
    for (int steps = 0; in.n != 0 && steps < 400; ++steps) {
      s.Step(in, w, r);
      s.CheckObject(w);
      s.CheckObject(r);
    }
    s.CheckReload(w);
    s.Close(r);
    s.Close(w);
  }
  if (h.live_blocks() != blocks_before) Fail("blocks not given back after close");
  return 0;
}
