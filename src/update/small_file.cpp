#include "update/small_file.h"

#include <system_error>

#include "core/text.h"
#include "platform/small_file.h"

namespace nestora {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto content = platform::read_small_file(path, kSmallFileMaxBytes);
  if (!content) return content.error();
  if (!text::is_valid_utf8(*content)) return Error{"file is not valid UTF-8"};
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
