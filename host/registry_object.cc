// Life of one registry object: defaults, store preparation, loading or
// creating the tree, positioning the current key, write-back and close, and
// the properties the host cannot serve from the instance data alone.
#include <string.h>

#include "velmar/host_api.h"
#include "host/module.h"
#include "registry/registry.h"
#include "serial/serial.h"
#include "tree/tree.h"

namespace {

constexpr uint32_t ROOT_KEY_NAMELength = sizeof(ROOT_KEY_NAME) - 1;

// The module passes this name to the save front-end: registry images carry
// no name.
constexpr char kImageName[] = "";

void SetCount(uint32_t* count, uint32_t value) {
  if (count) *count = value;
}

// The one-pass save's block grows through the object's memory services; a
// refused growth is kept so that the flush reports it.
struct ImageGrowth {
  RegistryObject* obj;
  uint32_t failure;
};

void* GrowImageBlock(void* ctx, void* block, uint32_t size) {
  ImageGrowth* g = static_cast<ImageGrowth*>(ctx);
  void* grown = nullptr;
  uint32_t rc = HostRealloc(g->obj, &grown, block, size);
  if (!ResultFailed(rc) && grown == nullptr) rc = ERR_NO_MEMORY;
  if (ResultFailed(rc)) {
    g->failure = rc;
    return nullptr;
  }
  return grown;
}

uint32_t MakeRootKey(RegistryData* d) {
  d->root = CreateKeyRecord(nullptr, ROOT_KEY_NAME, ROOT_KEY_NAMELength);
  return d->root ? RESULT_OK : ERR_NO_MEMORY;
}

// LastLoadRefusal's record. Module-wide like the rest of the module's state:
// the module starts no threads and is entered by one thread at a time, and
// thread-local storage would need a runtime the shipped DLL does not link.
Refusal g_load_refusal = {kLayerNone, kRefusalNoOffset, nullptr};

// SetLoadLimit's bound; 0: none.
uint32_t g_load_limit = 0;
uint64_t g_load_memory_limit = 0;
uint32_t g_limit_hit = kLimitNone;

// Reads of the store for the load front-end: each piece must come whole.
// The first failure's result is kept for LoadFromStore to return.
struct StorePieces {
  StoreObject* store;
  uint32_t rc;  // RESULT_OK until a read fails
};

int32_t ReadStorePiece(void* ctx, uint32_t offset, void* data, uint32_t len) {
  StorePieces* s = static_cast<StorePieces*>(ctx);
  uint32_t got = 0;
  const uint32_t rc = StoreRead(s->store, &got, offset, data, len);
  if (ResultFailed(rc)) {
    s->rc = rc;
    return 0;
  }
  if (got != len) {
    s->rc = ERR_READ_INCOMPLETE;
    return 0;
  }
  return 1;
}

// Loads the store's image, read in pieces as the load goes (the image is
// never held whole beside the tree). Says why in g_load_refusal; a store
// that fails or reads short returns its result with no refusal, as when
// the image was read before the load.
uint32_t LoadFromStore(RegistryData* d) {
  Refusal* why = &g_load_refusal;
  if (d->store == nullptr) return ERR_NO_STORE;
  uint64_t size = 0;
  uint32_t rc = StoreGetSize(d->store, &size);
  if (ResultFailed(rc)) return rc;
  // An image of 4 GiB or more cannot be held in one block; refuse it before
  // reserving or reading anything.
  if ((size >> 32) != 0) {
    Refuse(why, kLayerLimit, kRefusalNoOffset, "an image of 4 GiB or more");
    if (g_load_limit != 0) g_limit_hit = kLimitDecoded;
    return ERR_READ_INCOMPLETE;
  }
  // Under a decoded-size limit, an image longer than any that decodes
  // within it is refused before anything is reserved or read.
  if (g_load_limit != 0 && size > ImageBoundForDecoded(g_load_limit)) {
    Refuse(why, kLayerLimit, kRefusalNoOffset, "the image is longer than any within the decoded-size limit");
    g_limit_hit = kLimitDecoded;
    return ERR_BAD_STORE;
  }
  StorePieces pieces = {d->store, RESULT_OK};
  g_load_budget = LoadMemoryBudget{g_load_memory_limit, 0, g_load_memory_limit != 0 ? 1u : 0u, 0};
  uint32_t loaded = LoadTreeImageFrom(ReadStorePiece, &pieces, static_cast<uint32_t>(size), d, why, g_load_limit);
  if (loaded == 0 && g_load_budget.exceeded != 0 && LoadUsesThread(static_cast<uint32_t>(size))) {
    // Decoding beside the parsing takes rings that a load on one thread
    // does not, and the memory limit is set for the one-thread load: a load
    // it refused is made again that way, so that the limit refuses exactly
    // the images it refused before.
    pieces = StorePieces{d->store, RESULT_OK};
    g_load_budget = LoadMemoryBudget{g_load_memory_limit, 0, 1u, 0};
    loaded = LoadTreeImageFrom(ReadStorePiece, &pieces, static_cast<uint32_t>(size), d, why, g_load_limit, true);
  }
  const bool over_memory = g_load_budget.exceeded != 0;
  g_load_budget = LoadMemoryBudget{0, 0, 0, 0};
  if (loaded == 0 && over_memory) {
    // The block refused was refused for the limit, not for want of memory.
    RefusalClear(why);
    Refuse(why, kLayerLimit, kRefusalNoOffset, "the load needs more memory than its memory limit");
    g_limit_hit = kLimitMemory;
    return ERR_NO_MEMORY;
  }
  if (loaded == 0 && why->layer == kLayerLimit) g_limit_hit = kLimitDecoded;
  if (ResultFailed(pieces.rc)) {
    RefusalClear(why);
    return pieces.rc;
  }
  if (loaded == 0) return ERR_BAD_STORE;
  // Only noted: the load stands, and the methods refuse what they cannot walk.
  CheckKeyRecords(d->root, why);
  return RESULT_OK;
}

uint32_t TextGet(char* text, uint32_t* count, void* buffer, uint32_t size) {
  const uint32_t length = text ? static_cast<uint32_t>(strlen(text)) : 0;
  if (buffer == nullptr) {
    SetCount(count, length + 1);
    return RESULT_OK;
  }
  char* out = static_cast<char*>(buffer);
  if (length > 0) {
    const uint32_t need = length + 1;
    if (size < need) {
      SetCount(count, 0);
      return ERR_BUFFER_TOO_SMALL;
    }
    memcpy(out, text, need);
    SetCount(count, need);
    return RESULT_OK;
  }
  if (size == 0) return ERR_BUFFER_TOO_SMALL;
  out[0] = '\0';
  SetCount(count, 1);
  return RESULT_OK;
}

// Replaces *field by a copy of the text in `buffer` (at most `size` bytes,
// up to the first zero). *length receives the new text's length.
uint32_t TextSet(RegistryObject* obj, char** field, uint32_t* count, const void* buffer,
                 uint32_t size, uint32_t* length) {
  *length = 0;
  if (buffer == nullptr) {
    SetCount(count, HOST_TEXT_CAPACITY);
    return RESULT_OK;
  }
  SetCount(count, 0);
  if (size == 0) return ERR_BAD_PARAMETER;
  const char* src = static_cast<const char*>(buffer);
  const void* zero = memchr(src, 0, size);
  const uint32_t len =
      zero ? static_cast<uint32_t>(static_cast<const char*>(zero) - src) : size;
  if (len == UINT32_MAX) return ERR_BAD_PARAMETER;  // no room for a terminator
  void* block = nullptr;
  if (len > 0) {
    uint32_t rc = HostAlloc(obj, &block, len + 1);
    if (ResultFailed(rc)) return rc;
    if (block == nullptr) return ERR_NO_MEMORY;
    memcpy(block, src, len);
    static_cast<char*>(block)[len] = '\0';
  }
  if (*field) HostFree(obj, *field);
  *field = static_cast<char*>(block);
  SetCount(count, len);
  *length = len;
  return RESULT_OK;
}

}  // namespace

const Refusal* LastLoadRefusal(void) { return &g_load_refusal; }

void SetLoadLimit(uint32_t max_decoded_bytes) { g_load_limit = max_decoded_bytes; }

uint64_t LongestImageWithin(uint32_t max_decoded_bytes) { return ImageBoundForDecoded(max_decoded_bytes); }
uint32_t LoadLimit(void) { return g_load_limit; }
void SetLoadMemoryLimit(uint64_t max_bytes) { g_load_memory_limit = max_bytes; }
uint32_t LastLimitHit(void) { return g_limit_hit; }

uint32_t RegistryInit(RegistryObject* obj) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  HostObject* parent = HostGetParent(obj);
  if (parent && !ResultFailed(HostCheckObject(parent, parent))) {
    d->store = parent;
    HostMarkProperty(obj, PROP_STORE_OBJECT, 1);
    d->load_from_store = 1;
  }
  d->write_back = 0;
  d->read_only = 1;
  return RESULT_OK;
}

uint32_t OpenStore(RegistryObject* obj) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  if (d->store_name == nullptr) return ERR_NOT_INITIALISED;
  HostObject* store = nullptr;
  uint32_t rc = HostCreateChild(obj, &store, INTERFACE_STORE, PLUGIN_STORE);
  d->store = store;
  if (!ResultFailed(rc) && store == nullptr) rc = ERR_STORE_UNAVAILABLE;
  if (!ResultFailed(rc)) rc = HostSetString(store, STORE_NAME, d->store_name);
  if (!ResultFailed(rc))
    rc = HostSetDword(store, STORE_OPEN_MODE,
                      d->create_new ? STORE_OPEN_CREATE : STORE_OPEN_EXISTING);
  if (!ResultFailed(rc)) {
    const bool may_write = d->read_only == 0 && d->write_back != 0;
    rc = HostSetDword(store, STORE_ACCESS,
                      may_write ? STORE_ACCESS_READ | STORE_ACCESS_WRITE : STORE_ACCESS_READ);
  }
  if (!ResultFailed(rc)) rc = HostCreateDone(store);
  if (ResultFailed(rc) && d->store != nullptr) {
    HostCloseObject(d->store);
    d->store = nullptr;
  }
  return rc;
}

uint32_t RegistryInitDone(RegistryObject* obj) {
  RefusalClear(&g_load_refusal);
  g_limit_hit = kLimitNone;
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  uint32_t rc = RESULT_OK;

  do {
    if (d->create_new && d->read_only) {
      rc = ERR_NOT_INITIALISED;
      break;
    }

    // Store preparation.
    uint32_t prep = RESULT_OK;
    if (d->store == nullptr) {
      if (d->store_name == nullptr) {
        if (d->write_back || d->load_from_store) {
          rc = ERR_NOT_INITIALISED;
          break;
        }
      } else if (d->load_from_store) {
        prep = OpenStore(obj);
      }
    } else if (d->read_only == 0 && d->write_back) {
      const uint32_t access = HostGetDword(d->store, STORE_ACCESS);
      if ((access & STORE_ACCESS_WRITE) == 0)
        prep = HostSetDword(d->store, STORE_ACCESS, access | STORE_ACCESS_WRITE);
    }
    if (ResultFailed(prep)) {
      rc = prep == ERR_STORE_UNAVAILABLE ? ERR_STORE_UNAVAILABLE : ERR_NOT_INITIALISED;
      break;
    }

    // Tree source.
    if (d->create_new) {
      rc = MakeRootKey(d);
    } else if (d->load_from_store) {
      rc = LoadFromStore(d);
    }
  } while (false);

  if (d->root == nullptr) {
    const uint32_t made = MakeRootKey(d);
    d->current_key = d->root;
    if (ResultFailed(made) && !ResultFailed(rc)) rc = made;
  }
  if (ResultFailed(rc)) return rc;

  if (d->key_path != nullptr && d->key_path[0] != '\0') {
    uint32_t created = 0;
    return WalkKeyPath(d->hash_names, d->root, &d->current_key, d->key_path, d->create_new,
                       d->read_only, &created);
  }
  d->current_key = d->root;
  return RESULT_OK;
}

uint32_t Flush(RegistryObject* obj, uint32_t force) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  if (force == 0 && (d->modified == 0 || d->write_back == 0)) return RESULT_OK;

  uint32_t rc = RESULT_OK;
  if (d->store == nullptr) {
    rc = OpenStore(obj);
    if (ResultFailed(rc)) return rc;
  }
  if (d->root == nullptr) return rc;

  // One pass writes the image into a block from the object's memory that
  // grows as it fills; the store then takes it in one write.
  // Under a decoded-size limit, a tree that decodes past it is not written:
  // no open under that limit could load it.
  g_limit_hit = kLimitNone;
  ImageGrowth growth = {obj, RESULT_OK};
  ImageBuffer out = {nullptr, 0, GrowImageBlock, &growth};
  const uint32_t failed_allocations = g_failed_allocations;
  uint32_t decoded = 0;
  const uint32_t size = SaveTreeImageOnce(d->root, kImageName, &out, &decoded);
  void* block = out.bytes;
  if (size == 0) {
    // The block's growth or a work buffer the save could not get: no
    // memory; anything else the save refused: failed.
    if (ResultFailed(growth.failure)) {
      rc = growth.failure;
    } else {
      rc = g_failed_allocations != failed_allocations ? ERR_NO_MEMORY : ERR_FAILED;
    }
  } else if (g_load_limit != 0 && decoded > g_load_limit) {
    g_limit_hit = kLimitDecoded;
    rc = ERR_FAILED;
  } else {
    const uint32_t access = HostGetDword(d->store, STORE_ACCESS);
    if ((access & STORE_ACCESS_WRITE) == 0)
      rc = HostSetDword(d->store, STORE_ACCESS, access | STORE_ACCESS_WRITE);
    if (!ResultFailed(rc)) rc = StoreWrite(d->store, 0, block, size);
  }

  if (HostGetParent(d->store) == obj) {
    HostCloseObject(d->store);
    d->store = nullptr;
  }
  if (block) HostFree(obj, block);
  return rc;
}

uint32_t RegistryClose(RegistryObject* obj) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  const uint32_t rc = Flush(obj, 0);
  if (d->root) {
    TreeDeleteNode(d->root, nullptr);
    d->root = nullptr;
  }
  d->current_key = nullptr;
  if (d->store_name) HostFree(obj, d->store_name);
  if (d->key_path) HostFree(obj, d->key_path);
  if (d->reserved1) HostFree(obj, d->reserved1);
  d->store_name = nullptr;
  d->key_path = nullptr;
  d->key_path_capacity = 0;
  d->reserved1 = nullptr;
  return rc;
}

// ---------------------------------------------------------------------------
// Properties.

uint32_t WriteBackSetter(HostObject* obj, uint32_t* count, uint32_t, const void* buffer,
                         uint32_t size) {
  SetCount(count, 0);
  RegistryData* d = RegistryDataOf(obj);
  uint32_t value = 0;
  // The switch is a 4-byte word: a shorter buffer would be read past its end.
  if (d == nullptr || buffer == nullptr || size < sizeof value) return ERR_BAD_PARAMETER;
  memcpy(&value, buffer, sizeof value);
  if (value != 0) {
    if (d->store == nullptr && HostQueryState(obj, HOST_STATE_WRITE_BACK_BLOCKED) != 0)
      return ERR_WRITE_BACK_REFUSED;
    d->write_back = 1;
  } else {
    d->write_back = 0;
  }
  SetCount(count, sizeof value);
  return RESULT_OK;
}

uint32_t StoreObjectSetter(HostObject* obj, uint32_t* count, uint32_t, const void* buffer,
                           uint32_t size) {
  SetCount(count, 0);
  RegistryData* d = RegistryDataOf(obj);
  HostObject* ref = nullptr;
  if (d == nullptr || buffer == nullptr || size < sizeof ref) return ERR_BAD_PARAMETER;
  memcpy(&ref, buffer, sizeof ref);
  if (ref != nullptr && ResultFailed(HostCheckObject(obj, ref))) return ERR_BAD_STORE;
  d->store = ref;
  if (ref != nullptr) d->load_from_store = 1;
  SetCount(count, sizeof ref);
  return RESULT_OK;
}

uint32_t KeyPathGetter(HostObject* obj, uint32_t* count, uint32_t, void* buffer, uint32_t size) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  return TextGet(d->key_path, count, buffer, size);
}

uint32_t StoreNameGetter(HostObject* obj, uint32_t* count, uint32_t, void* buffer,
                         uint32_t size) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  return TextGet(d->store_name, count, buffer, size);
}

uint32_t KeyPathSetter(HostObject* obj, uint32_t* count, uint32_t, const void* buffer,
                       uint32_t size) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  uint32_t length = 0;
  uint32_t rc = TextSet(obj, &d->key_path, count, buffer, size, &length);
  if (ResultFailed(rc) || buffer == nullptr) return rc;
  NormaliseSlashes(obj, &d->key_path, 1);
  d->key_path_capacity = d->key_path ? length + 1 : 0;
  return rc;
}

uint32_t StoreNameSetter(HostObject* obj, uint32_t* count, uint32_t, const void* buffer,
                         uint32_t size) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  uint32_t length = 0;
  uint32_t rc = TextSet(obj, &d->store_name, count, buffer, size, &length);
  if (ResultFailed(rc) || buffer == nullptr) return rc;
  if (length > 0) d->load_from_store = 1;
  HostMarkProperty(obj, PROP_STORE_OBJECT, length > 0 ? 1 : 0);
  return rc;
}
