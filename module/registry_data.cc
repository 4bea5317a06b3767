// Module-wide state: the host root and the import slots, written by the
// entry point at load and unload and read by every subsystem.
#include "module/registry_data.h"

HostRoot* g_host_root = nullptr;
uint32_t g_failed_allocations = 0;

HostFn g_imp_compare_text = nullptr;
HostFn g_imp_stamp_source = nullptr;
HostFn g_imp_stamp_words = nullptr;
HostFn g_imp_format_text = nullptr;
