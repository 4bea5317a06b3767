// Golden images pin the stored format. Every image in load/ must load as the
// tree its .dump describes, and saving that tree again must give the very
// same bytes; every image in refuse/ must be refused without leaking a
// block, and by the layer that holds its fault (kRefusingLayer). A failure here after a change to the writer means the change alters
// the stored format (see README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/test_workers.h"
#include "common/counting_alloc.h"
#include "common/layer_parser.h"
#include "golden_dump.h"
#include "host/module.h"
#include "serial/serial.h"

namespace {

namespace fs = std::filesystem;
using golden::Bytes;

// Image names (without .vreg) in one folder, sorted.
std::vector<std::string> Images(const char* folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(VELREG_GOLDEN_DIR) / folder, ec)) {
    if (e.path().extension() == ".vreg") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The layer that refuses each image in refuse/. A fault the format cannot
// see where it was put shows in the first layer that can: a flipped
// compressed byte decodes to bytes whose tree stream check word no longer
// matches, a missing compression end item or last checksum block leaves the
// tree stream short.
const std::map<std::string, RefusalLayer> kRefusingLayer = {
    {"base_header_missing", kLayerFilterHeaders},
    {"base_unknown_tag", kLayerFilterHeaders},
    {"checksum_bad_magic", kLayerFilterHeaders},
    {"checksum_block_length_past_end", kLayerChecksum},
    {"checksum_block_size_huge", kLayerChecksum},
    {"checksum_block_size_too_small", kLayerChecksum},
    {"checksum_block_size_zero", kLayerChecksum},
    {"checksum_check_value_wrong", kLayerChecksum},
    {"checksum_last_block_missing", kLayerTreeStream},
    {"compress_bad_magic", kLayerFilterHeaders},
    {"compress_byte_flipped", kLayerTreeStream},
    {"compress_distance_before_start", kLayerCompress},
    {"compress_no_end_item", kLayerTreeStream},
    {"compress_window_too_large", kLayerCompress},
    {"compress_window_zero", kLayerCompress},
    {"empty", kLayerImageHeader},
    {"image_bad_magic", kLayerImageHeader},
    {"image_header_only", kLayerFilterHeaders},
    {"image_name_past_end", kLayerImageHeader},
    {"scramble_bad_magic", kLayerFilterHeaders},
    {"scramble_unknown_tag", kLayerFilterHeaders},
    {"scrambled_byte_flipped", kLayerChecksum},
    {"stream_bad_magic", kLayerTreeStream},
    {"stream_bad_version", kLayerTreeStream},
    {"stream_block_size_hostile", kLayerTreeStream},
    {"stream_check_word_wrong", kLayerTreeStream},
    {"stream_reserved_flags", kLayerTreeStream},
    {"stream_text_past_end", kLayerTreeStream},
    {"stream_truncated", kLayerTreeStream},
    {"truncated_half", kLayerChecksum},
    {"truncated_last_byte", kLayerChecksum},
};

std::string PathOf(const char* folder, const std::string& name, const char* ext) {
  return (fs::path(VELREG_GOLDEN_DIR) / folder / (name + ext)).string();
}

class GoldenTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    CountingAlloc::Reset();
    ASSERT_TRUE(SerialInstallHooks(CountingAlloc::Alloc, CountingAlloc::Free));
    ChainInstallHooks(CountingAlloc::Alloc, CountingAlloc::Free, nullptr, nullptr, nullptr);
  }
  void TearDown() override { EXPECT_EQ(CountingAlloc::live_blocks, 0) << "blocks leaked"; }
};

using GoldenLoad = GoldenTest;
using GoldenRefuse = GoldenTest;

TEST_P(GoldenLoad, LoadsAsItsDumpAndSavesToTheSameBytes) {
  Bytes image, dump;
  ASSERT_TRUE(golden::ReadFile(PathOf("load", GetParam(), ".vreg"), &image));
  ASSERT_TRUE(golden::ReadFile(PathOf("load", GetParam(), ".dump"), &dump));

  RegistryData data = {};
  ASSERT_NE(LoadTreeImage(image.data(), static_cast<uint32_t>(image.size()), &data), 0u);
  ASSERT_NE(data.root, nullptr);
  EXPECT_EQ(golden::Dump(data.root), std::string(dump.begin(), dump.end()));

  // The image header's name is not part of the tree; save with the one read.
  char* name = nullptr;
  ASSERT_NE(ParseImageHeader(image.data(), static_cast<uint32_t>(image.size()), nullptr, &name), 0u);
  ASSERT_NE(name, nullptr);
  const uint32_t n = SaveTreeImage(nullptr, 0, data.root, name);
  EXPECT_EQ(n, image.size()) << "measured size differs from the golden image";
  Bytes again(n);
  EXPECT_EQ(SaveTreeImage(again.data(), n, data.root, name), n);
  // The one-pass save writes the same bytes.
  ImageBuffer once = {nullptr, 0, nullptr, nullptr};
  const uint32_t once_n = SaveTreeImageOnce(data.root, name, &once);
  EXPECT_TRUE(once_n == n && std::equal(again.begin(), again.end(), once.bytes))
      << "one-pass save differs from the golden image";
  serial_free(once.bytes);
  serial_free(name);
  TreeDeleteNode(data.root, nullptr);

  if (again != image) {
    auto diff = std::mismatch(again.begin(), again.end(), image.begin(), image.end());
    ADD_FAILURE() << "saved bytes differ from the golden image from offset "
                  << (diff.first - again.begin()) << " (saved " << again.size() << ", golden "
                  << image.size() << " bytes)";
  }
}

// Taken apart by a parser written apart from the libraries, every layer of
// the image passes, and the tree stream it leaves reads as the dump.
TEST_P(GoldenLoad, PassesAnIndependentLayerParser) {
  Bytes image, dump;
  ASSERT_TRUE(golden::ReadFile(PathOf("load", GetParam(), ".vreg"), &image));
  ASSERT_TRUE(golden::ReadFile(PathOf("load", GetParam(), ".dump"), &dump));
  layer_parser::Parsed p = layer_parser::Parse(image);
  ASSERT_EQ(p.error, "");
  EXPECT_GE(p.checksum_blocks, 1u);
  TreeNode* root = SerialReadTree(nullptr, p.stream.data(), static_cast<uint32_t>(p.stream.size()), nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(golden::Dump(root), std::string(dump.begin(), dump.end()));
  TreeDeleteNode(root, nullptr);
  // And it is no parser that passes anything: a byte changed in the last
  // checksum block's data is caught.
  Bytes bad = image;
  bad[bad.size() - 2] ^= 0x01;
  EXPECT_NE(layer_parser::Parse(bad).error, "");
}

TEST_P(GoldenRefuse, IsRefusedWithoutLeaking) {
  Bytes image, why;
  ASSERT_TRUE(golden::ReadFile(PathOf("refuse", GetParam(), ".vreg"), &image));
  ASSERT_TRUE(golden::ReadFile(PathOf("refuse", GetParam(), ".why"), &why));
  SCOPED_TRACE(std::string(why.begin(), why.end()));

  RegistryData data = {};
  // A vector's data() may be null when empty; hand the loader a real address.
  const uint8_t none = 0;
  const void* bytes = image.empty() ? &none : image.data();
  Refusal refusal = {};
  EXPECT_EQ(LoadTreeImage(bytes, static_cast<uint32_t>(image.size()), &data, &refusal), 0u);
  EXPECT_EQ(data.root, nullptr);
  if (data.root != nullptr) TreeDeleteNode(data.root, nullptr);

  const auto expected = kRefusingLayer.find(GetParam());
  ASSERT_NE(expected, kRefusingLayer.end()) << "no expected layer for " << GetParam();
  EXPECT_STREQ(RefusalLayerName(refusal.layer), RefusalLayerName(expected->second))
      << (refusal.reason ? refusal.reason : "no reason given");
  EXPECT_NE(refusal.reason, nullptr);
  // Every golden fault is damage to the image, never a shortage of memory.
  EXPECT_TRUE(RefusalIsDamage(refusal.layer));
}

// The table names only images that exist, so a renamed image cannot leave a
// stale entry that no longer tests anything.
TEST(GoldenFiles, EveryRefusingLayerEntryNamesAnImage) {
  const std::vector<std::string> names = Images("refuse");
  for (const auto& [name, layer] : kRefusingLayer) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;
  }
}

std::string ParamName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Golden, GoldenLoad, ::testing::ValuesIn(Images("load")), ParamName);
INSTANTIATE_TEST_SUITE_P(Golden, GoldenRefuse, ::testing::ValuesIn(Images("refuse")), ParamName);

// A missing or half-copied folder would otherwise pass silently.
TEST(GoldenFiles, BothFoldersHoldImagesWithTheirCompanionFiles) {
  for (const char* folder : {"load", "refuse"}) {
    const std::vector<std::string> names = Images(folder);
    EXPECT_FALSE(names.empty()) << folder << "/ holds no images";
    const char* companion = std::string(folder) == "load" ? ".dump" : ".why";
    for (const std::string& n : names) {
      EXPECT_TRUE(fs::exists(PathOf(folder, n, companion))) << folder << "/" << n << companion;
    }
  }
}

}  // namespace
