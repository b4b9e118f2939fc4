// Text at the Win32 boundary: the program is UTF-8 inside, Windows speaks UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nestora::platform::win {

std::wstring widen(std::string_view utf8);
// Strict: nothing when `utf8` is not valid UTF-8, where widen() would put U+FFFD. For text that
// is passed on (a command line, a URL) rather than shown.
std::optional<std::wstring> widen_strict(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The language a system text is asked for in.
enum class TextLanguage {
  // The log's language, so that its records read the same on every machine.
  English,
  // The user's own, as the system picks it.
  User,
};

// The system's text for a Win32 error code, without its trailing period and line end;
// "error <code>" where the system has none (Wine lacks many).
std::string error_text(unsigned long code, TextLanguage language = TextLanguage::English);
// The same for GetLastError().
std::string last_error_text(TextLanguage language = TextLanguage::English);

}  // namespace nestora::platform::win
