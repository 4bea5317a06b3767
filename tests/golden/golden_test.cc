// Golden images pin the stored format. Every image in load/ must load as the
// tree its .dump describes, and saving that tree again must give the very
// same bytes; every image in refuse/ must be refused without leaking a
// block. A failure here after a change to the writer means the change alters
// the stored format (see README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/counting_alloc.h"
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

TEST_P(GoldenRefuse, IsRefusedWithoutLeaking) {
  Bytes image, why;
  ASSERT_TRUE(golden::ReadFile(PathOf("refuse", GetParam(), ".vreg"), &image));
  ASSERT_TRUE(golden::ReadFile(PathOf("refuse", GetParam(), ".why"), &why));
  SCOPED_TRACE(std::string(why.begin(), why.end()));

  RegistryData data = {};
  // A vector's data() may be null when empty; hand the loader a real address.
  const uint8_t none = 0;
  const void* bytes = image.empty() ? &none : image.data();
  EXPECT_EQ(LoadTreeImage(bytes, static_cast<uint32_t>(image.size()), &data), 0u);
  EXPECT_EQ(data.root, nullptr);
  if (data.root != nullptr) TreeDeleteNode(data.root, nullptr);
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
