// hostkit's object model: the host, its objects, their parent and child
// links and lifecycle, and the properties of registry objects read and
// written from the registered property table.
#include "hostkit/internal.h"

#include <string.h>

namespace hostkit {

// --- object services ---
uint32_t Host::Impl::QueryState(HostObject* self, uint32_t question) {
  KitObject* o = Obj(self);
  if (!o) return 0;
  Host* h = o->h.host;
  return Guard([&] {
    // The question is only recorded; the answer is the same query_answer_ whatever was asked.
    h->queries_.push_back(question);
    return h->query_answer_;
  });
}

uint32_t Host::Impl::GetDword(HostObject* self, uint32_t id) {
  KitObject* o = Obj(self);
  if (!o) return 0;
  return Guard([&]() -> uint32_t {
    // A store keeps its dwords in its own map, where an id never set reads as 0. Other kinds go
    // through the property table.
    if (o->kind == kStore) {
      auto it = o->dwords.find(id);
      return it == o->dwords.end() ? 0 : it->second;
    }
    uint32_t v = 0;
    uint32_t count = 0;
    // A failed read also yields 0, so the caller cannot tell it from a property that holds 0.
    if (ResultFailed(o->h.host->GetProperty(self, id, &v, 4, &count))) return 0;
    return v;
  });
}

uint32_t Host::Impl::SetDword(HostObject* self, uint32_t id, uint32_t value) {
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  return Guard([&]() -> uint32_t {
    Host* h = o->h.host;
    if (o->kind == kStore) {
      uint32_t code;
      // Checked before the map changes, so an injected failure leaves the old value in place.
      if (h->ShouldFailStore(StoreOp::SetDword, &code)) return code;
      o->dwords[id] = value;
      return 0;
    }
    uint32_t count = 0;
    return h->SetProperty(self, id, &value, 4, &count);
  });
}

HostObject* Host::Impl::GetParent(HostObject* self, uint32_t) {
  KitObject* o = Obj(self);
  // An object directly under the root reports no parent, which keeps the root from being handed
  // out.
  if (!o || !o->parent || o->parent->kind == kRoot) return nullptr;
  return &o->parent->h.base;
}

uint32_t Host::Impl::CreateChild(HostObject* self, HostObject** out, uint32_t iface,
                            uint32_t plugin, uint32_t) {
  if (out) *out = nullptr;
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  if (!out) return ERR_BAD_PARAMETER;
  return Guard([&]() -> uint32_t {
    Host* h = o->h.host;
    // Interface and plugin must match as a pair; a store interface asked of the registry plugin
    // ends in kHostErrNoInterface.
    if (iface == INTERFACE_STORE && plugin == PLUGIN_STORE) {
      uint32_t code;
      if (h->ShouldFailStore(StoreOp::Create, &code)) return code;
      // The store becomes a child of the calling object, so it closes with it at the latest. It is
      // not bound to any contents until CreateDone runs on it.
      KitObject* s = h->NewObject(kStore, o);
      *out = &s->h.base;
      return 0;
    }
    if (iface == INTERFACE_REGISTRY && plugin == PLUGIN_REGISTRY) {
      return h->CreateObject(out, self);
    }
    return kHostErrNoInterface;
  });
}

uint32_t Host::Impl::CreateDone(HostObject* self) {
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  return Guard([&] { return o->h.host->CreateDone(self); });
}

uint32_t Host::Impl::CheckObject(HostObject* self, HostObject* candidate, uint32_t iface, uint32_t,
                            uint32_t, uint32_t) {
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  // The candidate is looked up by address rather than dereferenced, so a pointer this host does
  // not know gives null here.
  KitObject* c = o->h.host->Find(candidate);
  if (iface == INTERFACE_STORE && c && c->kind == kStore) return 0;
  return kHostErrNoInterface;
}

uint32_t Host::Impl::CloseObject(HostObject* self) {
  KitObject* o = Obj(self);
  if (!o || o->kind == kRoot) return kHostErrBadObject;
  return Guard([&] { return o->h.host->CloseInternal(o); });
}

uint32_t Host::Impl::SetString(HostObject* self, uint32_t* out_count, uint32_t id, const char* text,
                          uint32_t size, uint32_t) {
  if (out_count) *out_count = 0;
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  return Guard([&]() -> uint32_t {
    Host* h = o->h.host;
    std::string value;
    // A size of 0 means the text ends at its NUL; otherwise size is an upper limit and an earlier
    // NUL still ends it. The five bytes "abc\0d" give "abc".
    if (text) value = size ? std::string(text, ::strnlen(text, size)) : std::string(text);
    if (o->kind == kStore) {
      uint32_t code;
      if (h->ShouldFailStore(StoreOp::SetString, &code)) return code;
      // The fault counter above has already ticked, so a call with an unsupported id still counts
      // as a SetString operation.
      if (id != STORE_NAME) return kHostErrNoProperty;
      o->name = value;
      // A store's count leaves out the terminator, while the registry path below passes it in the
      // size: "abc" counts 3 here and is sent as 4 bytes there.
      if (out_count) *out_count = static_cast<uint32_t>(value.size());
      return 0;
    }
    return h->SetProperty(self, id, text ? value.c_str() : nullptr,
                          static_cast<uint32_t>(value.size() + 1), out_count);
  });
}

uint32_t Host::Impl::MarkProperty(HostObject* self, uint32_t id, uint32_t on) {
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  return Guard([&] {
    o->h.host->marks_.emplace_back(id, on);
    return 0u;
  });
}

Host::Host(bool check_blocks) : check_blocks_(check_blocks) {
  // The block list is circular with blocks_ as its sentinel: it is empty when the sentinel points
  // to itself, which is the test that ends the release loop in the destructor.
  blocks_.prev = blocks_.next = &blocks_;
  root_ = NewObject(kRoot, nullptr);
}

Host::~Host() {
  // Registry objects first (their close may still write to a store), then
  // whatever stores remain; children go with their parents.
  for (int kind : {kRegistry, kStore}) {
    // Closing erases the object and its children from objects_, which invalidates the iterator, so
    // the scan starts again after each close until no top-level object of this kind is left.
    for (bool again = true; again;) {
      again = false;
      for (auto& [key, obj] : objects_) {
        if (obj->kind == kind && (obj->parent == root_ || obj->parent == nullptr)) {
          CloseInternal(obj.get());
          again = true;
          break;
        }
      }
    }
  }
  // Closing a registry object calls through registration_.lifecycle, so the unload has to wait
  // until the closes above are done.
  if (loaded_) UnloadModule();
  while (blocks_.next != &blocks_) ReleaseBlock(blocks_.next);
  ReleaseSlabs();
  found_key_ = nullptr;
  found_ = nullptr;
  objects_.clear();
}

HostRoot* Host::root() { return &root_->h.base; }

KitObject* Host::Find(const HostObject* obj) const {
  // A one-entry cache spares repeated lookups of the same object the map search. Destroy must
  // clear it, or a freed object would still be found here.
  if (obj != nullptr && obj == found_key_) return found_;
  auto it = objects_.find(obj);
  if (it == objects_.end()) return nullptr;
  found_key_ = obj;
  found_ = it->second.get();
  return found_;
}

KitObject* Host::NewObject(int kind, KitObject* parent) {
  auto o = std::make_unique<KitObject>();
  KitObject* p = o.get();
  p->kind = kind;
  p->h.host = this;
  p->h.self = p;
  p->h.base.services = Impl::tables().services;
  if (kind == kRoot) p->h.base.iface = Impl::tables().root_iface;
  if (kind == kStore) p->h.base.iface = Impl::tables().store_iface;
  if (kind == kRegistry) p->h.base.iface = registration_.methods;
  // Only the root has no parent; an object created without one is placed under the root.
  p->parent = parent ? parent : (kind == kRoot ? nullptr : root_);
  if (p->parent) p->parent->children.push_back(p);
  // The key is the address of the base inside the heap object, which stays put when the unique_ptr
  // moves, so p remains valid too.
  objects_.emplace(&p->h.base, std::move(o));
  return p;
}

void Host::Destroy(KitObject* o) {
  // Only the link from the parent is undone here. Children would keep a dangling parent pointer,
  // so CloseInternal empties the list before it calls this.
  if (o->parent) {
    auto& c = o->parent->children;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i] == o) {
        c.erase(c.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  ::free(o->instance);
  found_key_ = nullptr;
  found_ = nullptr;
  // Erasing the map entry frees o, so this comes last.
  objects_.erase(&o->h.base);
}

uint32_t Host::CloseInternal(KitObject* o) {
  // A close can come back to the same object, for instance from its own lifecycle slot; the flag
  // turns that second call into a no-op instead of a double free.
  if (o->closing) return 0;
  o->closing = true;
  uint32_t rc = 0;
  if (o->kind == kRegistry) {
    // Slot 5 runs while the instance and the children still exist, so it can use both. Its result
    // is returned but does not stop the teardown.
    if (registration_.lifecycle && registration_.lifecycle_count > 5 &&
        registration_.lifecycle[5]) {
      rc = registration_.lifecycle[5](&o->h.base);
    }
  } else if (o->kind == kStore) {
    store_closes_++;
  }
  // Children the object still holds (a store it opened itself) close with it.
  while (!o->children.empty()) CloseInternal(o->children.back());
  // Each closed child has unlinked itself in Destroy, which is what ended the loop, so nothing
  // names o as its parent any more.
  Destroy(o);
  return rc;
}

bool Host::IsLive(const HostObject* obj) const { return Find(obj) != nullptr; }

HostObject* Host::ParentOf(HostObject* obj) const {
  KitObject* o = Find(obj);
  if (!o || !o->parent || o->parent->kind == kRoot) return nullptr;
  return &o->parent->h.base;
}

// Returns a copy of the list, so a caller may close children while walking it; the pointer to a
// closed child is then stale.
std::vector<HostObject*> Host::ChildrenOf(HostObject* obj) const {
  std::vector<HostObject*> out;
  if (KitObject* o = Find(obj))
    for (KitObject* c : o->children) out.push_back(&c->h.base);
  return out;
}

uint32_t Host::CreateObject(HostObject** out, HostObject* parent) {
  if (out) *out = nullptr;
  if (!out) return ERR_BAD_PARAMETER;
  if (!registration_.registered) return kHostErrNoInterface;
  KitObject* p = nullptr;
  // A null parent means the root, but a non-null one that is not live is refused.
  if (parent && !(p = Find(parent))) return kHostErrBadObject;
  KitObject* o = NewObject(kRegistry, p);
  // The instance starts zeroed. A size of 0 still asks for one byte, so that a null result can
  // only mean out of memory.
  o->instance = ::calloc(1, registration_.instance_size ? registration_.instance_size : 1);
  if (!o->instance) {
    Destroy(o);
    return ERR_NO_MEMORY;
  }
  // Set before slot 2 runs, because that slot receives only the object and reaches its instance
  // through data.
  o->h.base.data = o->instance;
  *out = &o->h.base;
  // Whatever slot 2 returns, the object stays live and *out stays set, so after a failure the
  // caller still has an object to close.
  if (registration_.lifecycle && registration_.lifecycle_count > 2 && registration_.lifecycle[2])
    return registration_.lifecycle[2](*out);
  return 0;
}

uint32_t Host::CreateDone(HostObject* obj) {
  KitObject* o = Find(obj);
  if (!o) return kHostErrBadObject;
  if (o->kind == kRegistry) {
    // Set before slot 3 runs and kept even if it fails, whereas a store is marked done only once
    // it has opened.
    o->done = true;
    if (registration_.lifecycle && registration_.lifecycle_count > 3 &&
        registration_.lifecycle[3])
      return registration_.lifecycle[3](obj);
    return 0;
  }
  if (o->kind != kStore) return kHostErrBadObject;
  return OpenStoreObject(o);
}

uint32_t Host::CloseObject(HostObject* obj) {
  KitObject* o = Find(obj);
  if (!o || o->kind == kRoot) return kHostErrBadObject;
  return CloseInternal(o);
}

const PropertyEntry* Host::FindProperty(uint32_t id) const {
  if (!registration_.properties) return nullptr;
  // A linear scan in table order: with duplicate ids the first entry wins.
  for (uint32_t i = 0; i < registration_.property_count; ++i)
    if (registration_.properties[i].id == id) return &registration_.properties[i];
  return nullptr;
}

uint32_t Host::GetProperty(HostObject* obj, uint32_t id, void* buf, uint32_t size,
                           uint32_t* count) {
  KitObject* o = Find(obj);
  if (!o || o->kind != kRegistry) return kHostErrBadObject;
  const PropertyEntry* e = FindProperty(id);
  if (!e) return kHostErrNoProperty;
  // A getter decides itself what the count holds.
  if (e->getter) return e->getter(obj, count, id, buf, size);
  if (count) *count = 0;
  const void* src = nullptr;
  uint32_t value_word = static_cast<uint32_t>(e->value);
  // The flags decide what e->value means: an offset into the instance, an address, or the value
  // itself. They are tested in that order, so READ wins when several are set.
  if (e->flags & PROP_FLAG_READ) {
    // The field must end within the instance: with an instance of 16 bytes, offset 12 and size 4
    // fit, while offset 13 would end at 17 and is refused.
    if (e->value + e->size > registration_.instance_size) return kHostErrNoProperty;
    src = static_cast<const uint8_t*>(o->instance) + e->value;
  } else if (e->flags & PROP_FLAG_POINTER) {
    src = reinterpret_cast<const void*>(e->value);
  } else if (e->flags & PROP_FLAG_VALUE) {
    // value_word holds four bytes, so a larger size would copy past it.
    if (e->size > 4) return kHostErrNoProperty;
    src = &value_word;
  } else {
    return kHostErrNoProperty;
  }
  // A null buffer asks for the size alone; GetString relies on this for its first call.
  if (!buf) {
    if (count) *count = e->size;
    return 0;
  }
  // Nothing is copied in part: a short buffer stays untouched and the count stays 0.
  if (size < e->size) return ERR_BUFFER_TOO_SMALL;
  ::memcpy(buf, src, e->size);
  if (count) *count = e->size;
  return 0;
}

uint32_t Host::SetProperty(HostObject* obj, uint32_t id, const void* buf, uint32_t size,
                           uint32_t* count) {
  KitObject* o = Find(obj);
  if (!o || o->kind != kRegistry) return kHostErrBadObject;
  const PropertyEntry* e = FindProperty(id);
  if (!e) return kHostErrNoProperty;
  // A setter takes over completely: the write flag, size and bounds checks below do not apply to
  // it.
  if (e->setter) return e->setter(obj, count, id, buf, size);
  if (count) *count = 0;
  if (!(e->flags & PROP_FLAG_WRITE)) return kHostErrPropertyReadOnly;
  // A larger buffer is accepted, but only the first e->size bytes are stored.
  if (!buf || size < e->size) return ERR_BAD_PARAMETER;
  if (e->value + e->size > registration_.instance_size) return kHostErrNoProperty;
  ::memcpy(static_cast<uint8_t*>(o->instance) + e->value, buf, e->size);
  if (count) *count = e->size;
  return 0;
}

uint32_t Host::GetDword(HostObject* obj, uint32_t id, uint32_t* value) {
  *value = 0;
  uint32_t count = 0;
  // Without a getter, a property wider than four bytes fails with ERR_BUFFER_TOO_SMALL and *value
  // stays 0.
  return GetProperty(obj, id, value, 4, &count);
}

uint32_t Host::SetDword(HostObject* obj, uint32_t id, uint32_t value) {
  uint32_t count = 0;
  return SetProperty(obj, id, &value, 4, &count);
}

uint32_t Host::GetPointer(HostObject* obj, uint32_t id, void** value) {
  *value = nullptr;
  uint32_t count = 0;
  return GetProperty(obj, id, value, sizeof(void*), &count);
}

uint32_t Host::SetPointer(HostObject* obj, uint32_t id, const void* value) {
  uint32_t count = 0;
  // Passes the address of the parameter, so the pointer itself is stored and not what it points
  // to.
  return SetProperty(obj, id, &value, sizeof(void*), &count);
}

uint32_t Host::GetString(HostObject* obj, uint32_t id, std::string* value) {
  value->clear();
  uint32_t need = 0;
  uint32_t rc = GetProperty(obj, id, nullptr, 0, &need);
  if (ResultFailed(rc)) return rc;
  // At least one byte, so that data() is not null and the second call is not taken for another
  // size query.
  std::vector<char> buf(need ? need : 1, '\0');
  uint32_t got = 0;
  rc = GetProperty(obj, id, buf.data(), static_cast<uint32_t>(buf.size()), &got);
  if (ResultFailed(rc)) return rc;
  // Stops at the first NUL or at the buffer's end, so a property without a terminator is not read
  // past its size.
  value->assign(buf.data(), ::strnlen(buf.data(), buf.size()));
  return rc;
}

uint32_t Host::SetString(HostObject* obj, uint32_t id, const std::string& value) {
  uint32_t count = 0;
  // The extra byte sends the terminator along: "abc" goes as 4 bytes.
  return SetProperty(obj, id, value.c_str(), static_cast<uint32_t>(value.size() + 1), &count);
}

HostFn Host::Method(uint32_t slot) const {
  // A slot past the table, or no table at all, gives null, so callers must check before calling.
  if (!registration_.methods || slot >= registration_.method_count) return nullptr;
  return registration_.methods[slot];
}

}  // namespace hostkit
