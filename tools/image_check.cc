#include "tools/image_check.h"

#include <algorithm>
#include <utility>

#include "client/velreg.h"
#include "velmar/host_api.h"

namespace velreg::tools {

namespace {

void Refused(ImageReport& r, const Refusal& why) {
  r.ok = false;
  r.damaged_layer = why.layer;
  r.offset = why.offset;
  r.file_offset = why.file_offset;
  r.detail = why.reason;
}

// Depth-first over the keys with an explicit stack, reading every value as
// ls and export read them: a tree whose values a command cannot read is no
// tree the commands can use, whatever the layers below said of it.
void CountTree(const Registry& reg, ImageReport& r) {
  std::vector<std::pair<Key, uint64_t>> stack{{reg.root(), 1}};
  try {
    while (!stack.empty()) {
      auto [key, level] = stack.back();
      stack.pop_back();
      ++r.keys;
      r.values += key.values().size();
      r.levels = std::max(r.levels, level);
      for (Key& c : key.subkeys()) stack.emplace_back(c, level + 1);
    }
  } catch (const Error& e) {
    if (e.code() == ERR_NO_MEMORY) throw;
    Refused(r, Refusal{kValuesLayer, std::nullopt, e.what(), std::nullopt});
    return;
  }
  r.tree_loaded = true;
}

}  // namespace

ImageReport ExamineImage(const std::vector<uint8_t>& image, uint32_t max_decoded_bytes, uint64_t max_load_memory) {
  ImageReport r;
  r.image_bytes = image.size();
  std::optional<Registry> reg;
  OpenOptions o;
  o.max_decoded_bytes = max_decoded_bytes;
  o.max_load_memory = max_load_memory;
  try {
    reg.emplace(Registry::FromImage(image, o));
  } catch (const DamagedError& e) {
    if (!e.refusal()) throw;
    Refused(r, *e.refusal());
    return r;
  }
  if (const auto& why = reg->key_record_refusal()) {
    r.ok = true;
    r.note = why->layer + ": " + why->reason;
    return r;
  }
  r.ok = true;
  CountTree(*reg, r);
  return r;
}

std::string DamageText(const ImageReport& r) {
  std::string at;
  if (r.offset) at = " at byte " + std::to_string(*r.offset);
  if (r.file_offset && r.file_offset != r.offset) at += " (file byte " + std::to_string(*r.file_offset) + ")";
  return r.damaged_layer + at + ": " + r.detail;
}

}  // namespace velreg::tools
