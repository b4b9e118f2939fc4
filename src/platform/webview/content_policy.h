// The content security policy the pages are served with, by every web view that shows them.
#pragma once

#include <string_view>

namespace nestora::platform::webview {

// The page's own files only: no network, no frames or objects from elsewhere. Inline script
// and style stay allowed for the pages' small handlers. (A literal: data() ends in a NUL.)
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; object-src 'none'; base-uri 'none'";

}  // namespace nestora::platform::webview
