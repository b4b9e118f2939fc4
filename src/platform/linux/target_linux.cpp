// Constants of the Linux x86-64 build and the running program's identity.
#include "platform/target.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nestora::platform {

std::string platform_key() { return "linux-x86_64"; }
std::string target_triple() { return "x86_64-unknown-linux-gnu"; }
std::string executable_suffix() { return ""; }

std::string installer_path_name() { return "release archive"; }

// getpid cannot fail and its result is positive, so the cast to unsigned keeps the value.
std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> current_exe() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error{"read /proc/self/exe: " + std::generic_category().message(errno)};
    // readlink cuts a long target short without an error, so only a count below the buffer size
    // proves the path whole: 256 bytes in the first buffer means another read with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      // Without this the unused zero bytes would stay in the path.
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace nestora::platform
