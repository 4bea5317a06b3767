// What `velreg check` and `velreg info` say of a stored registry image.
//
//   velreg::tools::ImageReport r = velreg::tools::ExamineImage(bytes);
//   if (!r.ok) std::cerr << r.damaged_layer << ": " << r.detail << "\n";
//
// The image is loaded through the client API, the way every other command
// loads it, and the verdict is the loader's: the layer that refused the image
// (image header, filter headers, scrambling, checksum, compression, tree
// stream, key records), the offset in that layer's stream when it knows one,
// and its reason. Nothing here parses the image a second time, so the check
// accepts exactly what the loader accepts. A loaded tree with nodes that are
// not key records (which the registry methods refuse to walk) is no damage to
// the image: it passes with a note and is not counted. A loaded tree of key
// records is read whole, every value as `ls` and `export` read it; a value
// they cannot read fails the check in the layer kValuesLayer, with the
// reader's message. An image refused for want of memory or past a limit is not
// damaged: that throws (velreg::Error with ERR_NO_MEMORY, velreg::LimitError)
// like any other failure of the machine.
#ifndef VELREG_TOOLS_IMAGE_CHECK_H
#define VELREG_TOOLS_IMAGE_CHECK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/velreg.h"

namespace velreg::tools {

// The layer named when the tree loads but a value in it cannot be read.
inline constexpr const char* kValuesLayer = "values";

struct ImageReport {
  bool ok = false;
  std::string damaged_layer;      // the loader's layer: "checksum", "tree stream", ...
  std::optional<uint32_t> offset;  // in that layer's stream, when known
  // The same place as a byte of the image, for the layers whose stream maps
  // onto the file (image header, scrambling, checksum).
  std::optional<uint32_t> file_offset;
  std::string detail;             // the loader's reason

  uint64_t image_bytes = 0;

  // Passed, but the key-record check refused the tree ("key records: ...").
  std::string note;

  bool tree_loaded = false;  // the tree loaded and was counted
  uint64_t keys = 0;
  uint64_t values = 0;
  uint64_t levels = 0;
};

// Loads the image under the decoded-size limit `max_decoded_bytes` and the
// load-memory limit `max_load_memory` (0: none), as every command loads it.
ImageReport ExamineImage(const std::vector<uint8_t>& image, uint32_t max_decoded_bytes = kDefaultMaxDecodedBytes,
                         uint64_t max_load_memory = kDefaultMaxLoadMemory);

// "checksum at byte 1030 (file byte 1050): check value mismatch"
std::string DamageText(const ImageReport& r);

}  // namespace velreg::tools

#endif  // VELREG_TOOLS_IMAGE_CHECK_H
