// Durable file writes for replacing an executable in place: a fresh file written and flushed
// to stable storage, then renamed over the old one. One header, one file per OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace nestora::platform {

// Creates `path` anew and writes `bytes` to it, flushed to stable storage before returning.
// Whatever lies at `path` is removed first and the file is created exclusively, so a link
// planted under that name is never followed and no other file is written through it. The
// new file takes the permissions of `like` when that exists (an executable stays
// executable), else the defaults for an executable. Errors are the OS's own text.
Result<void> write_new_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                    const std::filesystem::path& like);

// Renames `from` over `to` in one step and records the rename durably in the folder. Errors
// are the OS's own text and mean that `to` is unchanged.
Result<void> rename_over_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nestora::platform
