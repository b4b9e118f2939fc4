// Text at the Win32 boundary: the program is UTF-8 inside, Windows speaks UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace nestora::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code, without its trailing period and line end;
// "error <code>" where the system has none (Wine lacks many).
std::string error_text(unsigned long code);
// The same for GetLastError().
std::string last_error_text();

}  // namespace nestora::platform::win
