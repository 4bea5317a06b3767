// The web editor's page files (tools/web/), built into the tool by
// cmake/embed_files.cmake so an installed velreg serves them without any
// file beside it.
#pragma once

#include <cstddef>

namespace velreg::tool::web {

struct File {
  const char* path;  // "/index.html"
  const unsigned char* data;
  size_t size;
};

extern const File kFiles[];
extern const size_t kFileCount;

}  // namespace velreg::tool::web
