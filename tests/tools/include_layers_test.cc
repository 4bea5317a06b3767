// The folders' include rules: each folder includes only the folders below
// it, so the tool reaches the module through the client alone and no layer
// depends on one above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(IncludeLayers, EveryFolderIncludesOnlyTheFoldersBelowIt) {
  // Folder -> the folders its files may include (besides its own).
  const std::map<std::string, std::set<std::string>> allowed = {
      {"base", {}},
      {"velmar", {}},
      {"tree", {"base"}},
      {"filters", {"base"}},
      {"module", {"velmar"}},
      {"registry", {"base", "module", "tree", "velmar"}},
      {"serial", {"base", "filters", "module", "tree"}},
      {"host", {"base", "module", "registry", "serial", "tree", "velmar"}},
      {"hostkit", {"base", "velmar"}},
      {"client", {"host", "hostkit", "velmar"}},
      {"tools", {"client", "velmar"}},
  };
  const std::regex include(R"(^\s*#\s*include\s+"([^/"]+)/([^"]+)\")");
  size_t files = 0;
  for (const auto& [folder, may] : allowed) {
    for (const auto& entry : fs::directory_iterator(fs::path(VELREG_SOURCE_DIR) / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cc") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (size_t n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, include) || m[1] == folder) continue;
        const std::string where = folder + "/" + entry.path().filename().string() + ":" + std::to_string(n);
        EXPECT_TRUE(may.count(m[1])) << where << " includes " << m[1] << "/" << m[2];
        // The client reaches the module only through its entry header.
        if (folder == "client" && m[1] == "host") {
          EXPECT_EQ(m[2], "module.h") << where;
        }
        // hostkit takes from base only the thread service's table it fills.
        if (folder == "hostkit" && m[1] == "base") {
          EXPECT_EQ(m[2], "thread_ops.h") << where;
        }
      }
    }
  }
  EXPECT_GT(files, 50u);
}

}  // namespace
