// hostkit's root interface and imports: interface registration, import
// resolution, the module entry calls, and the four imported functions
// (text comparison, stamp source, stamp words, text formatter).
#include "hostkit/internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

namespace hostkit {

namespace {

// Answers the calls a module makes while it is being loaded and afterwards. LoadModule passes the
// root object to the module's entry; through that object the module can register its interface and
// have its import slots filled with the four functions defined here. Registration and resolution
// record on the Host found through the root, but the imports receive no object, so the fixed stamp
// has to be shared by the whole process.
std::optional<uint64_t> g_stamp;

}  // namespace

// --- root interface ---
uint32_t Host::Impl::RegisterInterface(HostRoot* root, uint32_t iface, uint32_t plugin,
                                  uint32_t zero1, uint32_t version, uint32_t vendor,
                                  const LifecycleFn* lifecycle, uint32_t lifecycle_count,
                                  const HostFn* methods, uint32_t method_count,
                                  const PropertyEntry* properties, uint32_t property_count,
                                  uint32_t instance_size, uint32_t zero2) {
  KitObject* o = Obj(root);
  if (!o) return kHostErrBadObject;
  Host* h = o->h.host;
  Registration& r = h->registration_;
  r.calls++;
  r.iface = iface;
  r.plugin = plugin;
  r.zero1 = zero1;
  r.version = version;
  r.vendor = vendor;
  r.lifecycle = lifecycle;
  r.lifecycle_count = lifecycle_count;
  r.methods = methods;
  r.method_count = method_count;
  r.properties = properties;
  r.property_count = property_count;
  r.instance_size = instance_size;
  r.zero2 = zero2;
  // The record is filled in even when the preset result is a failure; this flag tells the two
  // cases apart.
  r.registered = !ResultFailed(h->register_result_);
  return h->register_result_;
}

uint32_t Host::Impl::ResolveImports(HostRoot* root, uint32_t, ImportEntry* table, uint32_t) {
  KitObject* o = Obj(root);
  if (!o) return kHostErrBadObject;
  Host* h = o->h.host;
  h->resolve_calls_++;
  if (!table) return ERR_BAD_PARAMETER;
  for (uint32_t i = 0; i < kMaxImportEntries; ++i) {
    ImportEntry& e = table[i];
    if (!e.slot && e.host_module == 0 && e.function_id == 0) return 0;
    if (!e.slot || h->unresolved_.count(e.function_id)) continue;
    HostFn fn = nullptr;
    if (e.host_module == IMPORT_MODULE_38 && e.function_id == IMP_ID_COMPARE_TEXT)
      fn = reinterpret_cast<HostFn>(h->compare_text_);
    else if (e.host_module == IMPORT_MODULE_3 && e.function_id == IMP_ID_STAMP_SOURCE)
      fn = reinterpret_cast<HostFn>(&StampSource);
    else if (e.host_module == IMPORT_MODULE_1 && e.function_id == IMP_ID_STAMP_WORDS)
      fn = reinterpret_cast<HostFn>(&StampWords);
    else if (e.host_module == IMPORT_MODULE_1 && e.function_id == IMP_ID_FORMAT_TEXT)
      fn = reinterpret_cast<HostFn>(&FormatText);
    if (fn) *e.slot = fn;
  }
  return ERR_BAD_PARAMETER;  // no end record within the bound
}

// --- imports ---
int32_t VELMAR_CALL CompareTextIgnoringCase(const char* a, uint32_t a_count, uint32_t, const char* b,
                                            uint32_t b_count, uint32_t, uint32_t) {
  if (a_count != b_count) return -1;
  if (a_count == 0) return 0;
  if (!a || !b) return -1;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (uint32_t i = 0; i < a_count; ++i) {
    if (lower(a[i]) != lower(b[i])) return -1;
  }
  return 0;
}

uint32_t Host::Impl::StampSource(uint64_t* out) {
  if (!out) return ERR_BAD_PARAMETER;
  if (g_stamp) {
    *out = *g_stamp;
  } else {
    // Counts 100 ns ticks since the clock's epoch, so 1500 ns becomes 15.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    *out = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
  }
  return 0;
}

uint32_t Host::Impl::StampWords(uint64_t stamp, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t* out_high, uint32_t* out_low) {
  // 0x0000000500000007 splits into high 5 and low 7; either output may be null.
  if (out_high) *out_high = static_cast<uint32_t>(stamp >> 32);
  if (out_low) *out_low = static_cast<uint32_t>(stamp);
  return 0;
}

int32_t Host::Impl::FormatText(char* buffer, uint32_t capacity, const char* format, ...) {
  if (!buffer || capacity == 0) return -1;
  if (!format) {
    buffer[0] = '\0';
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  // The result is the full text's length, so a value of at least capacity means truncation:
  // "hello" with capacity 4 stores "hel" and returns 5.
  int n = ::vsnprintf(buffer, capacity, format, ap);
  va_end(ap);
  return n;
}

uint32_t Host::LoadModule(ModuleEntryFn entry, uint32_t* out) {
  // Stored before the call, so UnloadModule still reaches the module after a failed load.
  entry_ = entry;
  loaded_ = true;
  return entry(root(), 100, out);
}

uint32_t Host::UnloadModule() {
  if (!entry_) return 0;
  uint32_t out = 0;
  loaded_ = false;
  return entry_(root(), 101, &out);
}

// An empty value returns StampSource to the clock; zero counts as a fixed stamp.
void Host::SetStamp(std::optional<uint64_t> stamp) { g_stamp = stamp; }

}  // namespace hostkit
