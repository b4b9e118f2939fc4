#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/small_file.h"

namespace nestora::platform {

namespace {

Error larger_than(std::size_t max_bytes) { return Error{"larger than " + std::to_string(max_bytes) + " bytes"}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd file;
  // O_NONBLOCK: opening a fifo for reading would otherwise wait for a writer. O_NOFOLLOW: a
  // link at the path is refused (ELOOP) rather than read through.
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) {
    if (errno == ELOOP) return Error{"not a regular file"};
    return Error{std::strerror(errno)};
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error{std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return Error{std::make_error_code(std::errc::is_a_directory).message()};
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > max_bytes) return larger_than(max_bytes);

  // The size can change while we read (a writer still at work): the bound holds for what is
  // actually read, not for what fstat said.
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return larger_than(max_bytes);
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace nestora::platform
