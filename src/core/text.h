// Text helpers shared by the actions and the version label.
#pragma once

#include <string>
#include <string_view>

namespace nestora::text {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text, or at
// its end only.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace nestora::text
