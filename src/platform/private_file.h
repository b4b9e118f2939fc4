// Files that hold a credential: readable and writable by the current user only, from the
// moment they exist. One header, one file per OS.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace nestora::platform {

// Writes `bytes` to `path` so that no other user can ever read them: the bytes go to a fresh
// temporary file beside `path`, created private (POSIX mode 0600) and never widened, flushed,
// then renamed over `path`. Missing folders on the way are created private too (0700);
// existing ones are left as they are. A reader sees the old file or the whole new one, never
// a part. Whatever lay at `path` (a link included) is replaced, not written through. Errors
// are the OS's own text; on error `path` is unchanged and no temporary file is left.
Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nestora::platform
