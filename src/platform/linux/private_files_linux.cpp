// Files only the user may read: the data folders and the log files in them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/os.h"

namespace nestora::platform {

namespace fs = std::filesystem;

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
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> AppendFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    if (n == 0) return Error{"nothing written"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

logging::FileSystem log_file_system() {
  class File final : public logging::LogFile {
   public:
    explicit File(AppendFile f) : f_(std::move(f)) {}
    Result<void> write(std::string_view bytes) override { return f_.write(bytes); }

   private:
    AppendFile f_;
  };
  logging::FileSystem files;
  files.open_append = [](const fs::path& path, bool* not_regular) -> Result<std::unique_ptr<logging::LogFile>> {
    auto opened = AppendFile::open(path, not_regular);
    if (!opened) return opened.error();
    return std::unique_ptr<logging::LogFile>(std::make_unique<File>(std::move(*opened)));
  };
  files.create_private_directories = [](const fs::path& dir) { return create_private_directories(dir); };
  files.release_unused_memory = [] { release_unused_memory(); };
  return files;
}

}  // namespace nestora::platform
