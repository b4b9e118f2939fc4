#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace nestora::platform {
namespace {

Error os_error(std::string_view step, int err) { return Error{std::string(step) + ": " + std::strerror(err)}; }

// Creates each missing folder of the chain with mode 0700, outermost first.
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return os_error("create folder " + dir.string(), ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create folder " + dir.string(), errno);
  return ok();
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (auto r = create_private_dirs(path.parent_path()); !r) return r;
  const std::filesystem::path tmp = temporary_beside(path);
  // O_EXCL with O_NOFOLLOW: a name planted in advance (a link to another file) is refused
  // rather than written through. The mode is set at creation, so there is no moment in
  // which the file is readable by others.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("create " + tmp.string(), errno);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto r = write_all(fd, bytes); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(os_error("flush", errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error("close", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error("rename", err);
  }
  return ok();
}

}  // namespace nestora::platform
