// The rules of the HTTP client that do not depend on the transport, shared by each OS's
// transport (http_curl.cpp, http_winhttp.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/http.h"

namespace nestora::http {

// The text of a call that ended because its stop was requested.
inline constexpr std::string_view kStoppedText = "request stopped";

// The texts of the request's own bounds, the same on every transport: "too slow: nothing
// received for 60 s" (the window brought no byte), "too slow: fewer than 4096 bytes in 10 s",
// "answer too large: 2097152 bytes announced, at most 1048576 taken", "answer too large: more
// than 1048576 bytes".
std::string too_slow_text(std::uint64_t min_bytes, std::chrono::milliseconds window, std::uint64_t got);
std::string too_large_announced_text(std::uint64_t announced, std::uint64_t limit);
std::string too_large_text(std::uint64_t limit);

// Whether an answer with this status to this method carries a body, whatever length it
// announces (HEAD, 204 and 304 end at their headers).
bool answer_has_body(std::string_view method, int status);

// A character allowed in a header name or a method (an HTTP token).
bool is_token_char(unsigned char c);

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);

// A header that would split into two lines (or is cut at a NUL) must not go out: it could
// smuggle a second header. The text names the header, never its value.
Result<void> check_header(const Header& h);

}  // namespace nestora::http
