// Fuzz target for the layer-by-layer image inspection behind `velreg check`
// and `velreg info`: arbitrary bytes as a stored image. The inspection must
// not crash, leak or run away, must report damage rather than throw, and
// must name a damaged layer exactly when it does not pass the image.
#include <cstdint>
#include <vector>

#include "tools/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<uint8_t> image(data, data + size);
  const velreg::tools::ImageReport r = velreg::tools::InspectImage(image);
  if (r.ok == r.damaged_layer.empty() && r.ok == r.tree_loaded) return 0;
  __builtin_trap();
}
