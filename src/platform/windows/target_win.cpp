// Constants of the Windows x86-64 build and the running program's identity.
#include <windows.h>

#include "platform/target.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

std::string platform_key() { return "windows-x86_64"; }
std::string target_triple() { return "x86_64-pc-windows-msvc"; }
std::string executable_suffix() { return ".exe"; }

std::string installer_path_name() { return "NSIS"; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Result<std::filesystem::path> current_exe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error{"GetModuleFileNameW: " + win::last_error_text()};
    // A full buffer means the name may have been cut: try again with more room.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return Error{"GetModuleFileNameW: the path is too long"};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace nestora::platform
