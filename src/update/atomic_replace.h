// Puts new bytes in place of a file in one step: a temporary file beside the target, written
// and flushed, then renamed over it. A reader of the target sees the old content or the new,
// never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace nestora {

// The temporary file beside `target`: ".<name>-<pid>.tmp". Error when `target` has no parent
// folder.
Result<std::filesystem::path> replacement_temp_path(const std::filesystem::path& target);

// Errors: "target has no parent dir", "write tmp: …" (target unchanged, a partial temporary
// file may stay), "rename: …" (target unchanged, the complete temporary file stays). The
// temporary file is never deleted here: a later run of the same process overwrites it.
// One process must not replace the same target from two threads at once (same temporary name).
Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes);

// atomic_replace in two halves, for a caller that must stop the target's user before the
// rename but wants every write done, and known to work, before it stops anything.
// Writes the temporary file beside `target` and returns its path. Errors as atomic_replace's
// "target has no parent dir" and "write tmp: …"; a partial temporary file is removed.
Result<std::filesystem::path> write_replacement(const std::filesystem::path& target, std::string_view bytes);
// Renames the file from write_replacement over `target`. Errors: "rename: …".
Result<void> put_replacement_in_place(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace nestora
