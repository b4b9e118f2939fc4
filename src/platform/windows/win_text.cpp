/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into UTF-8 messages. Each
 * conversion calls the system twice, first to measure and then to fill a string of that size.
 * Error texts arrive as UTF-16 and go through narrow() before they are trimmed.
 */
#include "platform/windows/win_text.h"

#include <windows.h>

namespace nestora::platform::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length means no terminator is counted: "é" is two bytes in and one unit out.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::wstring> widen_strict(std::string_view utf8) {
  // The system call fails on zero length, so without this test empty input would come back as
  // invalid.
  if (utf8.empty()) return std::wstring();
  const int n =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::string error_text(unsigned long code, TextLanguage language) {
  // 0 lets the system choose: the user's language, then the system's.
  const DWORD language_id = language == TextLanguage::English ? MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT) : 0;
  wchar_t* buf = nullptr;
  // No arguments are passed, so placeholders such as %1 must stay as they are.
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, language_id, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  // The system allocated this buffer, so it is released with LocalFree.
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// Call this before any other Win32 call, which may overwrite the thread's last error.
std::string last_error_text(TextLanguage language) { return error_text(::GetLastError(), language); }

}  // namespace nestora::platform::win
