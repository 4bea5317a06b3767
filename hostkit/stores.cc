// hostkit's store objects: memory stores (named "mem:..." or anonymous),
// file stores and etcd stores, their read, write and size slots, and store
// fault injection.
#include "hostkit/internal.h"

#include <errno.h>
#include <string.h>

#include "hostkit/file_io.h"

namespace hostkit {

namespace {

// A missing file of a store opened to create it reads as empty until the
// first write makes it.
bool ReadStoreFile(KitObject* s, std::vector<uint8_t>* out, SystemError* err) {
  SystemError e;
  if (ReadFileContents(s->path, out, &e)) return true;
  if (e.sys_errno == ENOENT && s->dwords[STORE_OPEN_MODE] == STORE_OPEN_CREATE) {
    out->clear();
    return true;
  }
  *err = e;
  return false;
}

}  // namespace

// --- store interface ---
uint32_t Host::Impl::Contents(KitObject* s, std::vector<uint8_t>* scratch, std::vector<uint8_t>** out) {
  *out = nullptr;
  if (s->mem) {
    *out = s->mem.get();
    return 0;
  }
  if (RemoteImage* r = s->remote.get()) {
    if (!r->fetched) {
      etcd::Version v;
      const etcd::Status st = etcd::Get(r->address, &v);
      if (!st.ok()) {
        s->h.host->store_error_ = st.message;
        return st.code;
      }
      r->fetched = true;
      r->exists = v.exists;
      r->revision = v.mod_revision;
      r->bytes = std::move(v.value);
    }
    if (!r->exists && s->dwords[STORE_OPEN_MODE] != STORE_OPEN_CREATE) {
      s->h.host->store_error_ = "etcd key '" + r->address.key + "' does not exist at " + r->address.Endpoint();
      return ERR_STORE_UNAVAILABLE;
    }
    *out = &r->bytes;
    return 0;
  }
  if (!ReadStoreFile(s, scratch, &s->h.host->last_system_error_)) return ERR_STORE_UNAVAILABLE;
  *out = scratch;
  return 0;
}

// Writes the next image of an etcd store if its key still holds the version
// the registry read; on success that write becomes the version held.
uint32_t Host::Impl::WriteRemote(KitObject* s, const std::vector<uint8_t>& next) {
  RemoteImage* r = s->remote.get();
  int64_t revision = 0;
  const etcd::Status st = etcd::PutIfUnchanged(r->address, next, r->exists ? r->revision : 0, &revision);
  if (!st.ok()) {
    s->h.host->store_error_ = st.message;
    return st.code;
  }
  r->exists = true;
  r->revision = revision;
  r->bytes = next;
  return 0;
}

uint32_t Host::Impl::StoreReadImpl(HostObject* self, uint32_t* out_count, uint32_t lo, uint32_t hi,
                              void* buffer, uint32_t size) {
  if (out_count) *out_count = 0;
  return StoreCall(self, StoreOp::Read, true, [&](KitObject* s, Host* h) -> uint32_t {
    if (size && !buffer) return ERR_BAD_PARAMETER;
    uint64_t off = (uint64_t{hi} << 32) | lo;
    if (s->file) {
      // Straight into the module's buffer: a load holds its image once, not
      // also a copy of the whole file. A load reads from offset 0 upward, and
      // the file opened for the read at 0 serves the reads after it, so a
      // writer renaming a new image over the path meanwhile cannot mix two
      // images. A missing file of a store that may create it reads as empty.
      uint32_t got = 0;
      SystemError e;
      if (off == 0 || !s->reading) {
        if (!s->reading) s->reading = std::make_unique<OpenedFile>();
        if (!s->reading->Open(s->path, &e)) s->reading.reset();
      }
      if (!s->reading || !s->reading->ReadAt(off, buffer, size, &got, &e)) {
        s->reading.reset();
        if (e.sys_errno != ENOENT || s->dwords[STORE_OPEN_MODE] != STORE_OPEN_CREATE) {
          h->last_system_error_ = e;
          return ERR_STORE_UNAVAILABLE;
        }
        got = 0;
      }
      if (got < size) s->reading.reset();  // the file's end: the load is done with it
      got = got > h->short_read_ ? got - h->short_read_ : 0;
      if (out_count) *out_count = got;
      return 0;
    }
    std::vector<uint8_t> scratch;
    std::vector<uint8_t>* c = nullptr;
    if (uint32_t rc = Contents(s, &scratch, &c)) return rc;
    uint64_t n = off < c->size() ? c->size() - off : 0;
    if (n > size) n = size;
    n = n > h->short_read_ ? n - h->short_read_ : 0;
    if (n) ::memcpy(buffer, c->data() + off, static_cast<size_t>(n));
    if (out_count) *out_count = static_cast<uint32_t>(n);
    return 0;
  });
}

uint32_t Host::Impl::StoreWriteImpl(HostObject* self, uint32_t* out_count, uint32_t lo, uint32_t hi,
                               const void* buffer, uint32_t size) {
  if (out_count) *out_count = 0;
  return StoreCall(self, StoreOp::Write, true, [&](KitObject* s, Host* h) -> uint32_t {
    if ((s->dwords[STORE_ACCESS] & STORE_ACCESS_WRITE) == 0) return kHostErrAccessDenied;
    if (size && !buffer) return ERR_BAD_PARAMETER;
    uint64_t off = (uint64_t{hi} << 32) | lo;
    if (off + size > kMaxStoreBytes) return ERR_BAD_PARAMETER;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    s->reading.reset();  // reads after a write see the file it made
    if (off == 0 && s->file) {
      // A write from the start replaces the whole image, so the file goes
      // straight from the module's buffer: neither the old contents nor a
      // copy of the new ones are held (a flush writes its image this way).
      // A missing file is refused unless the store may create it, as a read
      // of it would be.
      uint64_t old_size = 0;
      SystemError e;
      if (!FileContentsSize(s->path, &old_size, &e) &&
          (e.sys_errno != ENOENT || s->dwords[STORE_OPEN_MODE] != STORE_OPEN_CREATE)) {
        h->last_system_error_ = e;
        return ERR_STORE_UNAVAILABLE;
      }
      if (!ReplaceFileContents(s->path, p, size, &h->last_system_error_)) return ERR_STORE_UNAVAILABLE;
      h->store_writes_++;
      if (out_count) *out_count = size;
      return 0;
    }
    std::vector<uint8_t> scratch;
    std::vector<uint8_t>* c = nullptr;
    if (uint32_t rc = Contents(s, &scratch, &c)) return rc;
    std::vector<uint8_t> next(c->begin(), c->begin() + static_cast<ptrdiff_t>(
                                                        off < c->size() ? off : c->size()));
    next.resize(static_cast<size_t>(off), 0);
    next.insert(next.end(), p, p + size);
    if (s->mem) {
      *s->mem = std::move(next);
    } else if (s->remote) {
      if (uint32_t rc = WriteRemote(s, next)) return rc;
    } else if (!ReplaceFileContents(s->path, next, &h->last_system_error_)) {
      return ERR_STORE_UNAVAILABLE;
    }
    h->store_writes_++;
    if (out_count) *out_count = size;
    return 0;
  });
}

uint32_t Host::Impl::StoreGetSizeImpl(HostObject* self, uint64_t* out_size, uint32_t) {
  if (out_size) *out_size = 0;
  return StoreCall(self, StoreOp::GetSize, out_size != nullptr, [&](KitObject* s, Host* h) -> uint32_t {
    if (h->size_override_) {
      *out_size = *h->size_override_;
      return 0;
    }
    if (s->mem) {
      *out_size = s->mem->size();
      return 0;
    }
    // A file's size comes from the file system: the module sizes its read
    // (and refuses what it will not hold) before anything is read.
    if (s->file) {
      SystemError e;
      if (FileContentsSize(s->path, out_size, &e)) return 0;
      if (e.sys_errno == ENOENT && s->dwords[STORE_OPEN_MODE] == STORE_OPEN_CREATE) {
        *out_size = 0;
        return 0;
      }
      h->last_system_error_ = e;
      return ERR_STORE_UNAVAILABLE;
    }
    std::vector<uint8_t> scratch;
    std::vector<uint8_t>* c = nullptr;
    if (uint32_t rc = Contents(s, &scratch, &c)) return rc;
    *out_size = c->size();
    return 0;
  });
}

// Init-done of a store object: binds it to its named memory store or its
// file, creating either when the open mode allows.
uint32_t Host::OpenStoreObject(KitObject* o) {
  uint32_t code;
  if (ShouldFailStore(StoreOp::CreateDone, &code)) return code;
  uint32_t mode = o->dwords[STORE_OPEN_MODE];
  if (mode != STORE_OPEN_EXISTING && mode != STORE_OPEN_CREATE) return ERR_BAD_PARAMETER;
  if (o->name.empty()) return ERR_STORE_UNAVAILABLE;
  if (o->name.rfind(kMemoryStorePrefix, 0) == 0) {
    auto it = named_stores_.find(o->name);
    if (it == named_stores_.end()) {
      if (mode != STORE_OPEN_CREATE) return ERR_STORE_UNAVAILABLE;
      it = named_stores_.emplace(o->name, std::make_shared<std::vector<uint8_t>>()).first;
    }
    o->mem = it->second;
  } else if (etcd::IsName(o->name)) {
    // The key is read when the module first asks for the size, a read or a
    // write; a registry object's stores of one name share what it read.
    KitObject* owner = o->parent && o->parent->kind == kRegistry ? o->parent : nullptr;
    std::shared_ptr<RemoteImage> image;
    if (owner) {
      auto it = owner->remote_images.find(o->name);
      if (it != owner->remote_images.end()) image = it->second;
    }
    if (!image) {
      image = std::make_shared<RemoteImage>();
      if (!etcd::ParseName(o->name, &image->address, &store_error_)) return ERR_STORE_UNAVAILABLE;
      if (owner) owner->remote_images.emplace(o->name, image);
    }
    o->remote = std::move(image);
  } else {
    // Bound to the file the name leads to, so every write replaces a
    // symbolic link's target, not the link. A missing file is made by the
    // first write, not here: no reader ever meets an empty image file.
    std::string path;
    if (!ResolveImagePath(o->name, &path, &last_system_error_)) return ERR_STORE_UNAVAILABLE;
    SystemError e;
    if (!IsRegularFile(path, &e) && (e.sys_errno != ENOENT || mode != STORE_OPEN_CREATE)) {
      last_system_error_ = e;
      return ERR_STORE_UNAVAILABLE;
    }
    o->file = true;
    o->path = path;
  }
  o->done = true;
  return 0;
}

HostObject* Host::CreateMemoryStore(std::vector<uint8_t> bytes, HostObject* parent) {
  KitObject* p = parent ? Find(parent) : nullptr;
  KitObject* s = NewObject(kStore, p);
  s->mem = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  s->dwords[STORE_ACCESS] = STORE_ACCESS_READ | STORE_ACCESS_WRITE;
  s->done = true;
  return &s->h.base;
}

HostObject* Host::CreateFileStore(const std::string& path, uint32_t open_mode,
                                  HostObject* parent) {
  KitObject* p = parent ? Find(parent) : nullptr;
  KitObject* s = NewObject(kStore, p);
  s->name = path;
  s->dwords[STORE_OPEN_MODE] = open_mode;
  s->dwords[STORE_ACCESS] = STORE_ACCESS_READ | STORE_ACCESS_WRITE;
  if (ResultFailed(CreateDone(&s->h.base))) {
    Destroy(s);
    return nullptr;
  }
  return &s->h.base;
}

bool Host::IsStore(const HostObject* obj) const {
  KitObject* o = Find(obj);
  return o && o->kind == kStore;
}

std::vector<uint8_t>* Host::StoreBytes(HostObject* store) {
  KitObject* o = Find(store);
  return (o && o->kind == kStore && o->mem) ? o->mem.get() : nullptr;
}

std::vector<uint8_t>* Host::NamedStoreBytes(const std::string& name) {
  auto it = named_stores_.find(name);
  return it == named_stores_.end() ? nullptr : it->second.get();
}

std::string Host::StoreName(HostObject* store) const {
  KitObject* o = Find(store);
  return o ? o->name : std::string();
}

uint32_t Host::StoreDword(HostObject* store, uint32_t id) const {
  KitObject* o = Find(store);
  if (!o) return 0;
  auto it = o->dwords.find(id);
  return it == o->dwords.end() ? 0 : it->second;
}

const char* HostCodeName(uint32_t code) {
  switch (code) {
    case kHostErrNoInterface: return "ERR_NO_INTERFACE";
    case kHostErrNoProperty: return "ERR_NO_PROPERTY";
    case kHostErrPropertyReadOnly: return "ERR_PROPERTY_READ_ONLY";
    case kHostErrAccessDenied: return "ERR_ACCESS_DENIED";
    case kHostErrBadObject: return "ERR_BAD_OBJECT";
    case kHostErrNoMethod: return "ERR_NO_METHOD";
    case kHostErrBadBlock: return "ERR_BAD_BLOCK";
    case kHostErrStoreConflict: return "ERR_STORE_CONFLICT";
    case kHostErrStoreIo: return "ERR_STORE_IO";
    case kHostErrStoreLimit: return "ERR_STORE_LIMIT";
    case kHostErrStoreTls: return "ERR_STORE_TLS";
    case kHostErrStorePermission: return "ERR_STORE_PERMISSION";
    case kHostErrStoreCompacted: return "ERR_STORE_COMPACTED";
    default: return nullptr;
  }
}

void Host::FailStoreOp(StoreOp op, uint32_t code, uint32_t nth) {
  store_failures_[op] = {nth, code};
}

void Host::ClearStoreFailures() { store_failures_.clear(); }

bool Host::ShouldFailStore(StoreOp op, uint32_t* code) {
  auto it = store_failures_.find(op);
  if (it == store_failures_.end()) return false;
  if (--it->second.first == 0) {
    *code = it->second.second;
    store_failures_.erase(it);
    return true;
  }
  return false;
}

}  // namespace hostkit
