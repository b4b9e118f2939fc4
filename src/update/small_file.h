// Reading and removing the small request files of the update subsystem (the update signal,
// the post-restart marker) and the services' version file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace nestora {

// Far above what a request, a marker or a version ever holds (a few hundred bytes), far
// below what would hurt the tray to hold in memory.
inline constexpr std::size_t kSmallFileMaxBytes = 64 * 1024;

// The whole file as text; an error when it cannot be read or is not valid UTF-8. Only a
// regular file at the path itself is read, and only up to kSmallFileMaxBytes: a link, a
// fifo, a device or a folder is refused without waiting on it. Error texts are the OS's own
// ("Is a directory"), "not a regular file", "larger than 65536 bytes" or "file is not valid
// UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Removes the file; a folder is refused. A file that is already gone counts as removed. A
// link is removed itself, never what it names.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace nestora
