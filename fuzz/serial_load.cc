// Fuzz target for the tree reader and the load front-end: the input is read
// once as a bare tree stream and once as a whole image. Neither may crash,
// read out of bounds or leak. Whatever loads and can be written again must
// read back to a tree that writes the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/module.h"
#include "hostkit/workers.h"
#include "serial/serial.h"
#include "tree/tree.h"

namespace {

void* Alloc(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
uint32_t Free(void* p) {
  std::free(p);
  return 1;
}

// The stream of `root` in `out`; false when the writer refuses the tree.
bool Write(TreeNode* root, std::vector<uint8_t>& out) {
  out.assign(1u << 22, 0);
  uint32_t total = 0;
  SerialOptions o = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  if (!SerialWriteTree(root, nullptr, &o, out.data(), static_cast<uint32_t>(out.size()), &total)) {
    return false;
  }
  out.resize(total);
  return true;
}

// Loads `bytes` as an image on one thread and decoding beside the parsing
// (every image size takes that path here): the same tree or the same
// refusal, or a trap.
void CheckPiped(const std::vector<uint8_t>& bytes) {
  static const HostThreadOps* const threads = hostkit::LoadThreadOps();
  if (threads == nullptr || bytes.empty()) return;
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  RegistryData one = {}, two = {};
  Refusal why_one = {}, why_two = {};
  SerialSetLoadThread(nullptr);
  const bool one_ok = LoadTreeImage(bytes.data(), n, &one, &why_one) != 0;
  SerialSetLoadThread(threads);
  g_load_pipe_from = 0;
  const bool two_ok = LoadTreeImage(bytes.data(), n, &two, &why_two) != 0;
  SerialSetLoadThread(nullptr);
  if (one_ok != two_ok || why_one.layer != why_two.layer || why_one.offset != why_two.offset ||
      why_one.image_offset != why_two.image_offset || why_one.reason != why_two.reason) {
    __builtin_trap();
  }
  if (one_ok) {
    std::vector<uint8_t> a, b;
    if (Write(one.root, a) != Write(two.root, b) || a != b) __builtin_trap();
    TreeDeleteNode(one.root, nullptr);
    TreeDeleteNode(two.root, nullptr);
  }
}

void CheckRewrite(TreeNode* root) {
  std::vector<uint8_t> first, second;
  if (!Write(root, first)) return;
  TreeNode* again = SerialReadTree(nullptr, first.data(), static_cast<uint32_t>(first.size()), nullptr);
  if (again == nullptr) __builtin_trap();  // written, but does not read back
  if (!Write(again, second) || second != first) __builtin_trap();
  TreeDeleteNode(again, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = [] {
    SerialInstallHooks(Alloc, Free);
    return true;
  }();
  (void)hooked;
  if (size > (1u << 20)) return 0;
  // Copied so that a read past the input shows up under the sanitizers.
  std::vector<uint8_t> bytes(data, data + size);
  uint32_t n = static_cast<uint32_t>(size);

  if (n != 0) {
    TreeNode* root = SerialReadTree(nullptr, bytes.data(), n, nullptr);
    if (root != nullptr) {
      CheckRewrite(root);
      TreeDeleteNode(root, nullptr);
    }
  }

  CheckPiped(bytes);

  RegistryData reg = {};
  if (LoadTreeImage(n != 0 ? bytes.data() : nullptr, n, &reg)) {
    if (reg.root == nullptr) __builtin_trap();  // success without a tree
    CheckRewrite(reg.root);
    TreeDeleteNode(reg.root, nullptr);
  } else if (reg.root != nullptr) {
    __builtin_trap();  // a refused load must leave the root alone
  }
  return 0;
}
