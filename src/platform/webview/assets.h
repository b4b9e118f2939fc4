// The front-end files compiled into the helper (the table is generated at build time from the
// files of the asset folders).
#pragma once

#include <cstddef>
#include <string_view>

namespace nestora::platform::webview {

struct Asset {
  const char* name;  // file name, no folder
  const char* mime;
  const unsigned char* data;
  std::size_t size;
};

// The asset with this file name, or nullptr.
const Asset* find_asset(std::string_view name);

}  // namespace nestora::platform::webview
