#include "update/small_file.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/text.h"

namespace nestora {
namespace {

Error last_os_error(int fallback) {
  const int err = errno != 0 ? errno : fallback;
  return Error{std::error_code(err, std::generic_category()).message()};
}

}  // namespace

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  // Some systems open a folder for reading and then report it as an empty file.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Error{std::make_error_code(std::errc::is_a_directory).message()};
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return last_os_error(ENOENT);
  std::string content;
  char buf[4096];
  for (;;) {
    errno = 0;
    in.read(buf, sizeof buf);
    content.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return last_os_error(EIO);
    if (in.eof()) break;
    if (in.fail()) return last_os_error(EIO);
  }
  if (!text::is_valid_utf8(content)) return Error{"file is not valid UTF-8"};
  return content;
}

Result<void> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The general removal would take an empty folder along; only files are ours to remove.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    return Error{std::make_error_code(std::errc::is_a_directory).message()};
  }
  std::filesystem::remove(path, ec);
  if (ec) return Error{ec.message()};
  return ok();
}

}  // namespace nestora
