/*
 * Drives a module's entry point through one fixed script and records the outcome as data, not by
 * stopping at the first mismatch. RunSession builds a one-use Session; Run pins the host's time
 * stamp, and Script then loads the module, fills a writable object, dumps it as text, flushes and
 * closes it, and dumps a fresh object on the same store for comparison. The table from
 * ScriptValues feeds both the writing and the reading back. Each result passes through Expect or
 * ExpectOk into report_, and a failed check ends the script only where the module did not load or
 * the main object could not be made. The map roots_ keeps each object's root key, because the
 * script later moves an object's current key.
 */
#include "dll/session.h"

#include <stdio.h>
#include <string.h>

#include <map>

#include "host/module.h"  // FlushFn, REASON_LOAD
#include "hostkit/hostkit.h"
#include "module/registry_interface.h"

namespace {

// Used twice: as the host's stamp while the script runs, where its halves 01d9c0ff and ee123456
// end up in the generated value name, and as the data of app\storage : stamp. A new number
// therefore changes the image.
constexpr uint64_t kFixedStamp = 0x01D9C0FFEE123456ull;

// Interface type codes the script writes (the host's numbering).
enum : uint32_t {
  T_BYTE = 2,
  T_WORD = 3,
  T_DWORD = 4,
  T_QWORD = 5,
  // The script writes this type as four bytes holding 0 or 1.
  T_BOOL = 6,
  T_CHAR = 7,
  // One 16-bit code unit, so two bytes.
  T_WCHAR = 8,
  // The data includes the closing zero byte, so even an empty string has one byte.
  T_STRING = 9,
  T_WSTRING = 10,
  T_DWORD_ALIAS = 12,  // stored as a dword, read back as T_DWORD
  T_DWORD13 = 13,
  T_DWORD14 = 14,
  T_BYTE_ALIAS = 15,  // stored as a byte, read back as T_BYTE
  T_SHORT = 17,
  T_LONG = 18,
  T_LONGLONG = 19,
  T_QWORD30 = 30,
  T_LONGLONG_ALIAS = 32,  // read back as T_LONGLONG
  T_BINARY = 48,
  T_BINARY12 = 51,  // exactly 12 bytes, read back as T_BINARY
};

// Two lower-case digits per byte in memory order, high half first: the dword 1280, stored as 00 05
// 00 00, gives "00050000". Zero bytes give an empty string.
std::string Hex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The number is kept beside the name; a code for which ResultCodeName gives null is shown as the
// number alone, such as 0x0000ABCD.
std::string Code(uint32_t rc) {
  const char* name = ResultCodeName(rc);
  char buf[32];
  snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(rc));
  return name ? std::string(name) + " (" + buf + ")" : std::string(buf);
}

// One value the script writes: where, under what name and type, its bytes,
// and the type the interface reports when it is read back.
struct ScriptValue {
  // Path from the root key, without a leading backslash.
  const char* key;
  const char* name;
  uint32_t type;
  std::vector<uint8_t> data;
  // Differs from type for the aliases and for T_BINARY12: "height" is written as 12 and must come
  // back as 4, "triple" is written as 51 and must come back as 48.
  uint32_t read_type;
};

// Shifts the bytes out instead of copying memory, so the result does not depend on the machine's
// byte order. The cast to 64 bits extends the sign, which keeps negative values right: int16_t -12
// becomes ...FFF4 and gives f4 ff.
template <typename T>
std::vector<uint8_t> LittleEndian(T v) {
  std::vector<uint8_t> out(sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i)
    out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return out;
}

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s) + 1); }

// Two bytes per code unit, low byte first, whatever the size of wchar_t: u00fc gives fc 00. The
// end is tested after the push, so the closing zero unit is part of the data.
std::vector<uint8_t> WideText(const char16_t* s) {
  std::vector<uint8_t> out;
  for (;; ++s) {
    out.push_back(static_cast<uint8_t>(*s & 0xFF));
    out.push_back(static_cast<uint8_t>(*s >> 8));
    if (*s == 0) break;
  }
  return out;
}

// The keys named here must exist before the values are written, since BuildTree opens them without
// creating them. The number of entries under app\storage, six, also decides the index in the
// generated name.
std::vector<ScriptValue> ScriptValues() {
  return {
      {"app", "product", T_STRING, Text("Harbour Monitor"), T_STRING},
      {"app", "config version", T_DWORD, LittleEndian<uint32_t>(3), T_DWORD},
      {"app\\display", "width", T_DWORD, LittleEndian<uint32_t>(1280), T_DWORD},
      {"app\\display", "height", T_DWORD_ALIAS, LittleEndian<uint32_t>(720), T_DWORD},
      {"app\\display", "fullscreen", T_BOOL, LittleEndian<uint32_t>(0), T_BOOL},
      {"app\\display", "gamma offset", T_SHORT, LittleEndian<int16_t>(-12), T_SHORT},
      {"app\\display", "title", T_WSTRING, WideText(u"Hafen\u00fcbersicht"), T_WSTRING},
      {"app\\display", "depth", T_BYTE, LittleEndian<uint8_t>(24), T_BYTE},
      {"app\\display", "contrast", T_CHAR, LittleEndian<int8_t>(-3), T_CHAR},
      {"app\\display", "palette", T_BINARY, {0x1e, 0x1e, 0x2e, 0xf5, 0xc2, 0xe7}, T_BINARY},
      {"app\\network", "host", T_STRING, Text("tide.example.org"), T_STRING},
      {"app\\network", "port", T_WORD, LittleEndian<uint16_t>(8443), T_WORD},
      {"app\\network", "retries", T_BYTE_ALIAS, LittleEndian<uint8_t>(5), T_BYTE},
      {"app\\network", "timeout ms", T_LONG, LittleEndian<int32_t>(-15000), T_LONG},
      {"app\\network", "use tls", T_BOOL, LittleEndian<uint32_t>(1), T_BOOL},
      {"app\\network", "code unit", T_WCHAR, LittleEndian<uint16_t>(0x00FC), T_WCHAR},
      {"app\\network", "flags 13", T_DWORD13, LittleEndian<uint32_t>(0x13131313u), T_DWORD13},
      {"app\\network", "flags 14", T_DWORD14, LittleEndian<uint32_t>(0x14141414u), T_DWORD14},
      {"app\\network\\proxy", "enabled", T_BOOL, LittleEndian<uint32_t>(0), T_BOOL},
      {"app\\network\\proxy", "address", T_STRING, Text(""), T_STRING},
      {"app\\network\\old", "host", T_STRING, Text("ebb.example.org"), T_STRING},
      {"app\\storage", "quota bytes", T_QWORD, LittleEndian<uint64_t>(17179869184ull), T_QWORD},
      {"app\\storage", "oldest sample", T_LONGLONG, LittleEndian<int64_t>(-86400), T_LONGLONG},
      {"app\\storage", "newest sample", T_LONGLONG_ALIAS, LittleEndian<int64_t>(86400), T_LONGLONG},
      {"app\\storage", "stamp", T_QWORD30, LittleEndian<uint64_t>(kFixedStamp), T_QWORD30},
      {"app\\storage",
       "archive key",
       T_BINARY,
       {0x8f, 0x3a, 0x9c, 0x2e, 0x51, 0xd0, 0x4b, 0x7a, 0x66, 0xe1, 0xf0, 0xc3, 0xb2, 0xa9, 0x9d,
        0x17},
       T_BINARY},
      {"app\\storage", "triple", T_BINARY12, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, T_BINARY},
      {"scratch\\deep\\deeper", "gone", T_DWORD, LittleEndian<uint32_t>(1), T_DWORD},
  };
}

class Session {
 public:
  Session(ModuleEntryFn entry, const std::string& image_path,
          const std::function<std::string()>& os_notifications)
      : entry_(entry), path_(image_path), os_notifications_(os_notifications) {}

  // The stamp is set through a static function and so is not tied to host_; it is set before the
  // first module call and cleared after the last one, so that later users of the host get no fixed
  // stamp. The report is moved out, so a Session can run only once.
  SessionReport Run() {
    hostkit::Host::SetStamp(kFixedStamp);
    Script();
    hostkit::Host::SetStamp(std::nullopt);
    return std::move(report_);
  }

 private:
  void Expect(bool ok, const std::string& what) {
    ++report_.checks;
    if (!ok) report_.failures.push_back(what);
  }
  // Returns the outcome so that a caller can stop where the next step needs this one's result;
  // elsewhere the result is ignored and the failure is just recorded.
  bool ExpectOk(uint32_t rc, const std::string& what) {
    Expect(rc == RESULT_OK, what + ": " + Code(rc));
    return rc == RESULT_OK;
  }

  void Script() {
    // Starts as a value that fails the check below, so a module that answers 1 but leaves the
    // result unset is noticed.
    uint32_t out = 0xFFFFFFFFu;
    uint32_t answer = host_.LoadModule(entry_, &out);
    Expect(answer == 1 && out == 0, "load (reason " + std::to_string(REASON_LOAD) + ") answered " +
                                        std::to_string(answer) + ", " + Code(out));
    if (answer != 1) return;
    const hostkit::Registration& reg = host_.registration();
    Expect(reg.registered && reg.iface == INTERFACE_REGISTRY && reg.plugin == PLUGIN_REGISTRY &&
               reg.version == REGISTRY_VERSION && reg.vendor == VENDOR_ID,
           "registration names interface 13, plugin 7, version 1, vendor 100");
    // The 56 bytes hold for 4-byte pointers; a build with wider pointers compares with
    // REGISTRY_INSTANCE_SIZE instead.
    Expect(reg.lifecycle_count == 12 && reg.method_count == 23 && reg.property_count == 12 &&
               reg.instance_size == (sizeof(void*) == 4 ? 56u : REGISTRY_INSTANCE_SIZE),
           "registration: 12 lifecycle slots, 23 methods, 12 properties, 56 bytes per object "
           "(got " +
               std::to_string(reg.lifecycle_count) + ", " + std::to_string(reg.method_count) +
               ", " + std::to_string(reg.property_count) + ", " +
               std::to_string(reg.instance_size) + ")");

    // Taken just before the notifications, so the host calls made while loading do not count. An
    // empty function is allowed and skips the step.
    const uint64_t calls_before = host_.service_calls();
    if (os_notifications_) {
      const std::string problem = os_notifications_();
      Expect(problem.empty(), "operating-system notifications: " + problem);
    }
    Expect(host_.service_calls() == calls_before,
           "the operating system's calls of the entry point made no host call");

    ::remove(path_.c_str());
    HostObject* a = MakeObject(path_, true);
    if (a == nullptr) return;
    BuildTree(a);
    CopyThroughSecondObject(a);
    Delete(a);
    // Taken after the last change and while the object is still open, since the key handles belong
    // to it. This text is what the reloaded tree must match.
    const std::string before = Dump(a, roots_[a], "");
    ExpectOk(host_.Call<FlushFn>(a, MethodSlot::Flush, 1u), "flush to " + path_);
    ExpectOk(host_.CloseObject(a), "close the writing object");

    // The writer is closed by now, so this tree comes from the store. If the object cannot be
    // made, report_.tree stays empty, but the module is still unloaded.
    HostObject* c = MakeObject(path_, false);
    if (c != nullptr) {
      report_.tree = Dump(c, roots_[c], "");
      Expect(report_.tree == before,
             "the reloaded tree equals the tree that was flushed:\n--- flushed\n" + before +
                 "--- reloaded\n" + report_.tree);
      ExpectOk(host_.CloseObject(c), "close the reloaded object");
    }
    // Unloading comes after the last object is closed, and the blocks are counted after unloading,
    // so memory the module gives back only at unload is not reported as left over.
    Expect(host_.UnloadModule() == 1, "unload (reason 101) answers 1");
    Expect(host_.live_blocks() == 0,
           "no host block is left after the session (" + std::to_string(host_.live_blocks()) + ")");
  }

  // A registry object on the file store `name`: writable with a fresh tree,
  // or loading the stored image read-only.
  HostObject* MakeObject(const std::string& name, bool writable) {
    HostObject* obj = nullptr;
    if (!ExpectOk(host_.CreateObject(&obj), "create a registry object")) return nullptr;
    // The properties are set before CreateDone, which acts on them. The reading object sets only
    // the store name and relies on the module's defaults for the other three.
    if (writable) {
      ExpectOk(host_.SetDword(obj, PROP_READ_ONLY, 0), "read-only off");
      ExpectOk(host_.SetDword(obj, PROP_CREATE_NEW, 1), "create-new on");
      ExpectOk(host_.SetDword(obj, PROP_WRITE_BACK, 1), "write-back on");
    }
    ExpectOk(host_.SetString(obj, PROP_STORE_NAME, name), "store name " + name);
    if (!ExpectOk(host_.CreateDone(obj), "init-done on " + name)) return nullptr;
    // Without a start path the current key is the root key; keep it, since
    // the script moves the current key later.
    void* root = nullptr;
    ExpectOk(host_.GetPointer(obj, PROP_CURRENT_KEY, &root), "current key of a new object");
    // Entries are not removed when an object is closed. If a later object gets the same address,
    // this assignment replaces the old root.
    roots_[obj] = static_cast<KeyHandle>(root);
    return obj;
  }

  // Paths start at the root key (the current key moves during the script).
  KeyHandle Open(HostObject* obj, const char* path, uint32_t create) {
    KeyHandle key = nullptr;
    ExpectOk(host_.Call<OpenKeyFn>(obj, MethodSlot::OpenKey, &key, roots_[obj], path, create),
             std::string(create ? "create key " : "open key ") + path);
    return key;
  }

  void BuildTree(HostObject* a) {
    // Parents such as app and app\network come into being on the way to these paths. The order
    // matters: proxy is made before old, so Delete can address old as subkey 1 of app\network.
    for (const char* path : {"app\\display", "app\\network\\proxy", "app\\network\\old",
                             "app\\storage", "scratch\\deep\\deeper"}) {
      Open(a, path, 1);
    }
    const std::vector<ScriptValue> values = ScriptValues();
    // All values are written before the first is read back, so a write that spoils an earlier
    // value shows up. The last argument is 1 for these new values and 0 for the rewrite of "port"
    // below.
    for (const ScriptValue& v : values) {
      KeyHandle key = Open(a, v.key, 0);
      ExpectOk(host_.Call<SetValueFn>(a, MethodSlot::SetValue, key, v.name, v.type,
                                      static_cast<const void*>(v.data.data()),
                                      static_cast<uint32_t>(v.data.size()), 1u),
               std::string("set ") + v.key + " : " + v.name);
    }
    for (const ScriptValue& v : values) CheckValue(a, v, v.data);
    // Rewriting a value keeps its place and takes the new data.
    KeyHandle network = Open(a, "app\\network", 0);
    uint16_t port = 9443;
    ExpectOk(host_.Call<SetValueFn>(a, MethodSlot::SetValue, network, "port", T_WORD,
                                    static_cast<const void*>(&port), 2u, 0u),
             "rewrite app\\network : port");
    // Appending by index generates a name from the host's stamp and
    // formatter (both imports), so it crosses the module boundary in both
    // directions.
    KeyHandle storage = Open(a, "app\\storage", 0);
    // The count is also the index just past the last value, so writing there appends, and the same
    // index then finds the new name.
    uint32_t count = 0;
    ExpectOk(host_.Call<GetValueCountFn>(a, MethodSlot::GetValueCount, &count, storage),
             "count app\\storage values");
    uint32_t appended = 0xA11CE;
    ExpectOk(host_.Call<SetValueByIndexFn>(a, MethodSlot::SetValueByIndex, storage, count, T_DWORD,
                                           static_cast<const void*>(&appended), 4u, 1u),
             "append a value with a generated name");
    char name[64] = {};
    uint32_t n = 0;
    ExpectOk(host_.Call<GetValueNameFn>(a, MethodSlot::GetValueName, &n, storage, count, name,
                                        static_cast<uint32_t>(sizeof name)),
             "name of the appended value");
    // Index in four decimal digits, then the high and low halves of the stamp: with six values
    // already in app\storage this is 0006_key_01d9c0ff_ee123456. It matches only while Run has the
    // stamp pinned.
    char expected[64];
    snprintf(expected, sizeof expected, "%04d_key_%08x_%08x", static_cast<int>(count),
             static_cast<unsigned>(kFixedStamp >> 32), static_cast<unsigned>(kFixedStamp));
    Expect(strcmp(name, expected) == 0,
           std::string("generated name is ") + expected + ", got " + name);

    // 9443 is 0x24E3, so the bytes expected are e3 24.
    std::vector<uint8_t> new_port = LittleEndian<uint16_t>(9443);
    CheckValue(a, {"app\\network", "port", T_WORD, new_port, T_WORD}, new_port);

    char path[128] = {};
    KeyHandle proxy = Open(a, "app\\network\\proxy", 0);
    // The last argument 1 asks for the full path from the root key; Dump passes 0 and gets the
    // key's own name.
    ExpectOk(host_.Call<GetKeyNameFn>(a, MethodSlot::GetKeyName, &n, proxy, path,
                                      static_cast<uint32_t>(sizeof path), 1u),
             "full path of app\\network\\proxy");
    Expect(strcmp(path, "\\root key\\app\\network\\proxy") == 0,
           std::string("full path of the proxy key, got '") + path + "'");
  }

  // Opens the key afresh by path, and compares with `data`, not with v.data. The value read must
  // begin with those bytes; a longer one passes. Values added to the script must fit the 256-byte
  // buffers here and in Dump; the longest now is the wide title, 15 units or 30 bytes.
  void CheckValue(HostObject* obj, const ScriptValue& v, const std::vector<uint8_t>& data) {
    KeyHandle key = Open(obj, v.key, 0);
    uint8_t buf[256] = {};
    uint32_t size = 0;
    uint32_t type = 0;
    const std::string what = std::string("read ") + v.key + " : " + v.name;
    if (!ExpectOk(
            host_.Call<GetValueFn>(obj, MethodSlot::GetValue, &size, key, v.name, &type,
                                   static_cast<void*>(buf), static_cast<uint32_t>(sizeof buf)),
            what)) {
      return;
    }
    Expect(type == v.read_type,
           what + ": type " + std::to_string(type) + ", expected " + std::to_string(v.read_type));
    Expect(size >= data.size() && memcmp(buf, data.data(), data.size()) == 0,
           what + ": data " + Hex(buf, size) + ", expected " + Hex(data.data(), data.size()));
  }

  // A second object on a memory store takes a copy of app\network; its
  // proxy key then comes back into a new key of the first object.
  void CopyThroughSecondObject(HostObject* a) {
    HostObject* b = MakeObject("mem:mirror", true);
    if (b == nullptr) return;
    KeyHandle network = Open(a, "app\\network", 0);
    // The null key handle selects the second object's root, so the contents of app\network, its
    // values and its subkeys, land directly under that root.
    ExpectOk(host_.Call<CopyKeyToFn>(a, MethodSlot::CopyKeyTo, network, b,
                                     static_cast<KeyHandle>(nullptr)),
             "copy app\\network into the second object's root");
    KeyHandle mirror = Open(a, "app\\mirror", 1);
    // CopyPathTo takes a target object but no target key, and the copy goes to that object's
    // current key. The current key of the first object stays here afterwards, which is why Open
    // starts from roots_.
    ExpectOk(host_.Call<SetCurrentKeyFn>(a, MethodSlot::SetCurrentKey, mirror),
             "make app\\mirror the current key");
    ExpectOk(host_.Call<CopyPathToFn>(b, MethodSlot::CopyPathTo, "proxy", a),
             "copy the second object's proxy key into app\\mirror");
    const std::string copied = Dump(b, roots_[b], "");
    // Both patterns follow Dump's layout: a key line ends with the key's name, and a value line
    // gives name, type and data, here type 9 for a T_STRING, as in "host: 9 = 74696465...".
    Expect(copied.find("\\proxy\n") != std::string::npos &&
               copied.find("host: 9 = ") != std::string::npos,
           "the second object holds the copied keys and values:\n" + copied);
    ExpectOk(host_.CloseObject(b), "close the second object");

    uint32_t values = 0;
    ExpectOk(host_.Call<GetValueCountFn>(a, MethodSlot::GetValueCount, &values, mirror),
             "count app\\mirror values");
    // The two are "enabled" and "address". They sit in app\mirror itself, which shows that the
    // key's contents were copied and not a subkey named proxy.
    Expect(values == 2, "app\\mirror holds the proxy's 2 values, got " + std::to_string(values));
  }

  // Runs after the copying, so the second object still received "retries" and "old". Indexes count
  // from zero.
  void Delete(HostObject* a) {
    KeyHandle network = Open(a, "app\\network", 0);
    ExpectOk(host_.Call<DeleteValueFn>(a, MethodSlot::DeleteValue, network, "retries"),
             "delete value app\\network : retries");
    KeyHandle display = Open(a, "app\\display", 0);
    ExpectOk(host_.Call<DeleteValueByIndexFn>(a, MethodSlot::DeleteValueByIndex, display, 1u),
             "delete value 1 of app\\display");
    // This key still has the subkey "deeper" with a value in it, so the call must remove a whole
    // subtree.
    ExpectOk(host_.Call<DeleteKeyFn>(a, MethodSlot::DeleteKey, roots_[a], "scratch\\deep"),
             "delete key scratch\\deep");
    // "old" is the second child of app\network (after "proxy").
    ExpectOk(host_.Call<DeleteSubkeyFn>(a, MethodSlot::DeleteSubkey, network, 1u),
             "delete subkey 1 of app\\network");
    uint32_t n = 0;
    uint8_t buf[8];
    uint32_t type = 0;
    // Expect is used here because success would be the failure; just ERR_NOT_FOUND passes, not any
    // other error.
    Expect(host_.Call<GetValueFn>(a, MethodSlot::GetValue, &n, network, "retries", &type,
                                  static_cast<void*>(buf), 8u) == ERR_NOT_FOUND,
           "a deleted value is gone");
    KeyHandle gone = nullptr;
    Expect(host_.Call<OpenKeyFn>(a, MethodSlot::OpenKey, &gone, roots_[a], "app\\network\\old",
                                 0u) == ERR_NOT_FOUND,
           "a deleted key is gone");
  }

  // The subtree below `key` as text: one line per key (its full path) and
  // per value (name, reported type, data in hex). Depth is the script's own.
  std::string Dump(HostObject* obj, KeyHandle key, const std::string& path) {
    std::string out;
    char name[256];
    uint32_t n = 0;
    if (!ExpectOk(host_.Call<GetKeyNameFn>(obj, MethodSlot::GetKeyName, &n, key, name,
                                           static_cast<uint32_t>(sizeof name), 0u),
                  "key name in " + path)) {
      return out;
    }
    // Copied now because the loop below reuses `name` for the value names.
    const std::string here = path + "\\" + name;
    out += here + "\n";
    uint32_t values = 0;
    ExpectOk(host_.Call<GetValueCountFn>(obj, MethodSlot::GetValueCount, &values, key),
             "value count of " + here);
    for (uint32_t i = 0; i < values; ++i) {
      uint8_t buf[256] = {};
      uint32_t size = 0;
      uint32_t type = 0;
      ExpectOk(host_.Call<GetValueNameFn>(obj, MethodSlot::GetValueName, &n, key, i, name,
                                          static_cast<uint32_t>(sizeof name)),
               "value name " + std::to_string(i) + " of " + here);
      ExpectOk(
          host_.Call<GetValueByIndexFn>(obj, MethodSlot::GetValueByIndex, &size, key, i, &type,
                                        static_cast<void*>(buf), static_cast<uint32_t>(sizeof buf)),
          "value " + std::to_string(i) + " of " + here);
      out += "  " + std::string(name) + ": " + std::to_string(type) + " = " + Hex(buf, size) + "\n";
    }
    uint32_t keys = 0;
    ExpectOk(host_.Call<GetSubkeyCountFn>(obj, MethodSlot::GetSubkeyCount, &keys, key),
             "subkey count of " + here);
    for (uint32_t i = 0; i < keys; ++i) {
      KeyHandle child = nullptr;
      // A subkey that cannot be fetched is recorded and left out, so a null handle is not passed
      // down.
      if (ExpectOk(host_.Call<GetSubkeyFn>(obj, MethodSlot::GetSubkey, &child, key, i),
                   "subkey " + std::to_string(i) + " of " + here)) {
        out += Dump(obj, child, here);
      }
    }
    return out;
  }

  // One host serves all the objects of a session, so its count of live blocks covers every one of
  // them.
  hostkit::Host host_;
  ModuleEntryFn entry_;
  std::string path_;
  std::function<std::string()> os_notifications_;
  SessionReport report_;
  // Root key of each object, filled by MakeObject; looking up an object that did not come from
  // there would add a null key.
  std::map<HostObject*, KeyHandle> roots_;
};

}  // namespace

// The temporary Session lasts until Run has returned, and the report is moved out of it before it
// goes.
SessionReport RunSession(ModuleEntryFn entry, const std::string& image_path,
                         const std::function<std::string()>& os_notifications) {
  return Session(entry, image_path, os_notifications).Run();
}
