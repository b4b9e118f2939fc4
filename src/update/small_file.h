// Reading and removing the small request files of the update subsystem (the update signal,
// the post-restart marker).
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace nestora {

// The whole file as text; an error when it cannot be read (a folder included) or is not
// valid UTF-8. Error texts
// are the OS's own ("Is a directory") or "file is not valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Removes the file; a folder is refused. A file that is already gone counts as removed.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace nestora
