// Private files. The data folder holds logs with workspace and pairing codes and, later,
// markers that carry tokens: what this program creates there is for the user's eyes only.
// One implementation file per OS (private_files_linux.cpp, private_files_win.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace nestora::platform {

// Creates `dir` with every missing folder above it, each with access for the owner alone
// (0700 on POSIX). Folders that exist already keep their permissions. Errors are the OS's
// own text.
Result<void> create_private_directories(const std::filesystem::path& dir);

// A file opened for appending; created, when missing, with access for the owner alone (0600
// on POSIX). Opening never waits on what lies at the path (a fifo nobody reads, a device) and
// never follows a link there: anything but a regular file is refused, with `not_regular` set.
class AppendFile {
 public:
  static Result<AppendFile> open(const std::filesystem::path& path, bool* not_regular = nullptr);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();
  // Writes all of `bytes`; an error is the OS's own text.
  Result<void> write(std::string_view bytes);

 private:
  struct Impl;
  explicit AppendFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `bytes` to `path` so that no other user can ever read them: the bytes go to a fresh
// temporary file beside `path`, created private (POSIX mode 0600) and never widened, flushed,
// then renamed over `path`. Missing folders on the way are created private too (0700);
// existing ones are left as they are. A reader sees the old file or the whole new one, never
// a part. Whatever lay at `path` (a link included) is replaced, not written through. Errors
// are the OS's own text; on error `path` is unchanged and no temporary file is left.
Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Makes `link` lead to `target`, a file in the same folder, replacing whatever `link` was in
// one step: a symbolic link on POSIX; a hard link on Windows, where a symbolic link needs a
// privilege users rarely hold. Errors are the OS's own text.
Result<void> point_link(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace nestora::platform
