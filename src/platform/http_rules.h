// The rules of the HTTP client that do not depend on the transport, shared by each OS's
// transport (http_curl.cpp, http_winhttp.cpp).
#pragma once

#include <string_view>

#include "core/result.h"
#include "platform/http.h"

namespace nestora::http {

// The text of a call that ended because its stop was requested.
inline constexpr std::string_view kStoppedText = "request stopped";

// A character allowed in a header name or a method (an HTTP token).
bool is_token_char(unsigned char c);

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);

// A header that would split into two lines (or is cut at a NUL) must not go out: it could
// smuggle a second header. The text names the header, never its value.
Result<void> check_header(const Header& h);

}  // namespace nestora::http
