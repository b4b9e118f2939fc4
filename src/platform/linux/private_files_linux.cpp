// Files only the user may read: the data folders and the log files in them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/private_files.h"

namespace nestora::platform {

namespace fs = std::filesystem;

namespace {

Error os_error(std::string_view step, int err) { return Error{std::string(step) + ": " + std::strerror(err)}; }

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

Result<void> create_private_directories(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    // Existing folders (and links to folders) are used as they are; mkdir may report an
    // existing one as EACCES or EROFS where the parent is not ours to write.
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error{"create " + prefix.string() + ": " + std::strerror(err == EEXIST ? ENOTDIR : err)};
  }
  return ok();
}

struct AppendFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Result<AppendFile> AppendFile::open(const fs::path& path, bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  auto refuse = [&](int err) -> Result<AppendFile> {
    if (not_regular != nullptr) *not_regular = true;
    return Error{err != 0 ? std::strerror(err) : "not a regular file"};
  };
  // O_NONBLOCK: a fifo without a reader would otherwise hold open() for good.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // ELOOP: a link; ENXIO: a fifo nobody reads; EISDIR: a folder. None of them is a log file.
    if (err == ELOOP || err == ENXIO || err == EISDIR) return refuse(0);
    return Error{std::strerror(err)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(0);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return AppendFile(std::move(impl));
}

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppendFile::AppendFile(AppendFile&& other) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept = default;
AppendFile::~AppendFile() = default;

Result<void> AppendFile::write(std::string_view bytes) {
  if (!impl_) return Error{"the file is not open"};
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    if (n == 0) return Error{"nothing written"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (auto r = create_private_directories(path.parent_path()); !r) return r;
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

Result<void> point_link(const fs::path& link, const fs::path& target) {
  // A relative link: it keeps leading to the file when the folder moves.
  const fs::path temp = link.string() + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(target.filename().c_str(), temp.c_str()) != 0) return Error{std::strerror(errno)};
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{std::strerror(err)};
  }
  return ok();
}

}  // namespace nestora::platform
