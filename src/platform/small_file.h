// Small files that other programs leave for this one (an update request, a marker, the
// services' version). Whoever can write the folder chooses what lies at the path, so reading
// must neither follow a link there nor wait on a fifo or a device, and must not take in more
// than such a file can sensibly hold.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace nestora::platform {

// The whole content of the regular file at `path`. Refused without reading: a link (not
// followed), a folder ("Is a directory"), anything else that is no regular file ("not a
// regular file": a fifo, a device, a socket) and a file of more than `max_bytes` ("larger
// than <max_bytes> bytes"). Opening never blocks. Other errors are the OS's own text (a
// missing file included).
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace nestora::platform
