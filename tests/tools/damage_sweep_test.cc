// Damage sweeps over images the velreg tool makes: a small one (the bundled
// example) and one of about 5,000 keys. Every single-bit flip of the small
// image, a sample of 5,000 flips of the large one, and truncations are
// loaded through the client API and examined as `velreg check` examines
// them. Each must be refused by both, naming the same layer, or load the
// identical tree; never a different tree. The identical tree is the only
// outcome allowed for a flip in one of the reserved words no check covers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "client/velreg.h"
#include "common/sanitizer.h"
#include "filters/filters.h"
#include "serial/serial.h"
#include "tools/image_check.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int Tool(const std::string& args) {
  const int status = std::system((std::string("'") + VELREG_CLI_PATH + "' " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Offsets of the header fields a change may leave harmless: the reserved
// words no check covers, the scrambling header's (in the clear) and the
// checksum header's (scrambled, but before the first checked block), which
// both readers keep without using; and the checksum block size.
bool InUncheckedField(size_t byte, size_t name_length) {
  const size_t scramble = IMAGE_HEADER_FIXED + name_length;  // scrambling filter header
  const size_t reserved1 = scramble + kFilterHeaderSize;     // its reserved u16
  const size_t checksum = reserved1 + kScrambleParamSize;    // checksum header, scrambled
  const size_t reserved2 = checksum + kFilterHeaderSize + 4;  // after its block size
  // The checksum block size: any size above the image's blocks reads the
  // same blocks (the last, short block ends the layer), so on an image of
  // one block a changed size may load the identical tree.
  const size_t block_size = checksum + kFilterHeaderSize;
  return (byte >= reserved1 && byte < reserved1 + 2) || (byte >= reserved2 && byte < reserved2 + 2) ||
         (byte >= block_size && byte < block_size + 4);
}

class DamageSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("velreg_sweep_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const fs::path small = dir_ / "small.vreg";
    ASSERT_EQ(Tool("create '" + small.string() + "'"), 0);
    ASSERT_EQ(Tool("import '" + small.string() + "' '" VELREG_EXAMPLE_CONFIG "'"), 0);
    small_ = ReadAll(small);
    // About 5,000 keys in 50 groups, each with a few values.
    std::string json = R"({"velreg": 1, "root": {"name": "root key", "values": [], "keys": [)";
    for (int g = 0; g < 50; ++g) {
      json += std::string(g ? "," : "") + R"({"name": "group )" + std::to_string(g) + R"(", "values": [], "keys": [)";
      for (int k = 0; k < 100; ++k) {
        json += std::string(k ? "," : "") + R"({"name": "item )" + std::to_string(k) + R"(", "values": [)" +
                R"({"name": "id", "type": 4, "value": )" + std::to_string(g * 100 + k) + "}," +
                R"({"name": "label", "type": 9, "value": "entry )" + std::to_string(k * 7919 % 1000) + R"("}], "keys": []})";
      }
      json += "]}";
    }
    json += "]}}";
    const fs::path src = dir_ / "large.json", large = dir_ / "large.vreg";
    std::ofstream(src) << json;
    ASSERT_EQ(Tool("create '" + large.string() + "'"), 0);
    ASSERT_EQ(Tool("import '" + large.string() + "' '" + src.string() + "'"), 0);
    large_ = ReadAll(large);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The tree an intact image holds, as the writer saves it again.
  static Bytes Resaved(const Bytes& image) { return velreg::Registry::FromImage(image).image(); }

  // One damaged image: refused by both with the same layer, or the identical
  // tree. Returns true when it loaded.
  // `with_check` false: the load alone (the check runs the same loader; the
  // large sweeps ask it for a share of their cases, to stay within CI time).
  static bool Judge(const Bytes& damaged, const Bytes& original_tree, const std::string& what,
                    bool with_check = true) {
    std::string load_layer;
    Bytes tree;
    try {
      tree = velreg::Registry::FromImage(damaged).image();
    } catch (const velreg::DamagedError& e) {
      load_layer = e.refusal() ? e.refusal()->layer : "(no layer)";
    }
    if (!with_check) {
      if (load_layer.empty()) {
        EXPECT_EQ(tree, original_tree) << what << ": loads as a different tree";
      }
      return load_layer.empty();
    }
    const velreg::tools::ImageReport r = velreg::tools::ExamineImage(damaged);
    if (load_layer.empty()) {
      EXPECT_TRUE(r.ok) << what << ": loads, but check says " << r.damaged_layer;
      EXPECT_EQ(tree, original_tree) << what << ": loads as a different tree";
      return true;
    }
    EXPECT_FALSE(r.ok) << what << ": refused by the load (" << load_layer << ") but passed by check";
    EXPECT_EQ(r.damaged_layer, load_layer) << what;
    return false;
  }

  static inline fs::path dir_;
  static inline Bytes small_, large_;
};

TEST_F(DamageSweep, EverySingleBitFlipOfASmallImage) {
  ASSERT_GT(small_.size(), 100u);
  const Bytes tree = Resaved(small_);
  size_t loaded = 0;
  for (size_t bit = 0; bit < small_.size() * 8; ++bit) {
    Bytes d = small_;
    d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const bool in_unchecked = InUncheckedField(bit / 8, 0);
    const bool ok = Judge(d, tree, "bit " + std::to_string(bit));
    if (ok) {
      ++loaded;
      EXPECT_TRUE(in_unchecked) << "bit " << bit << " of byte " << bit / 8 << " loads: a field no check covers";
    }
  }
  // The 32 bits of the two reserved words, and block sizes that still hold
  // the image's one block.
  EXPECT_GE(loaded, 32u);
}

// Each flip of the large image is a full load; the sanitizer build, many
// times slower, takes a fifth of the sample so its CI pass stays short (the
// plain builds take all of it).
constexpr int kLargeImageFlips = kAddressSanitizer ? 1000 : 5000;

TEST_F(DamageSweep, SampledBitFlipsOfAFiveThousandKeyImage) {
  ASSERT_GT(large_.size(), 20000u);
  const Bytes tree = Resaved(large_);
  std::mt19937_64 rng(20261223);
  std::uniform_int_distribution<size_t> pick(0, large_.size() * 8 - 1);
  for (int i = 0; i < kLargeImageFlips; ++i) {
    const size_t bit = pick(rng);
    Bytes d = large_;
    d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (Judge(d, tree, "bit " + std::to_string(bit), i % 5 == 0)) {
      EXPECT_TRUE(InUncheckedField(bit / 8, 0)) << "bit " << bit << " loads";
    }
  }
}

TEST_F(DamageSweep, TruncationsAreRefusedByLoadAndCheckAlike) {
  // Every truncation of the small image; of the large one every length in
  // its first and last 512 bytes (headers, the last blocks and the end
  // record) and every 499th between, the check asked for every 5th.
  for (const Bytes* image : {&small_, &large_}) {
    const Bytes tree = Resaved(*image);
    const size_t n = image->size();
    size_t tried = 0;
    for (size_t len = 0; len < n; ++len) {
      const bool large = image == &large_;
      if (large && len > 512 && len + 512 < n && len % 499 != 0) continue;
      const Bytes cut(image->begin(), image->begin() + static_cast<long>(len));
      EXPECT_FALSE(Judge(cut, tree, "length " + std::to_string(len) + " of " + std::to_string(n),
                         !large || tried++ % 5 == 0))
          << "a truncated image loads";
    }
  }
}

}  // namespace
