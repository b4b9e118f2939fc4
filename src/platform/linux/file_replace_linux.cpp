#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nestora::platform {
namespace {

Error os_error(int err) { return Error{std::strerror(err)}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closing can report a late write error (NFS, quota); it counts.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Result<void> write_new_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                    const std::filesystem::path& like) {
  // Unlink, then create exclusively: O_EXCL refuses to open anything that is already there,
  // link or not, so neither a symlink nor a hard link to another file can be written through.
  // Truncating in place (O_TRUNC) would clobber the linked file.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);

  struct stat st {};
  const bool keep_mode = ::stat(like.c_str(), &st) == 0;
  const mode_t mode = keep_mode ? (st.st_mode & 0777) : 0777;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : mode));
  if (fd.get() < 0) return os_error(errno);
  // The umask applied at creation must not take bits away from the file being replaced.
  if (keep_mode && ::fchmod(fd.get(), mode) != 0) return os_error(errno);

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Without this a power cut after the rename can leave an empty or partial executable under
  // the target's name.
  if (::fsync(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);
  return ok();
}

Result<void> rename_over_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  // The rename lives in the folder's entry table; flushing the folder makes it survive a power
  // cut. The new file is in place by now, so a failure here is not reported as a failed
  // replacement: the caller would restore a state that no longer exists.
  std::filesystem::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace nestora::platform
