// The logger's way to the file system, made of the OS layer's private files (log_files.cpp).
#pragma once

#include "core/log.h"

namespace nestora::platform {

// The logger's file system: AppendFile, create_private_directories, release_unused_memory.
logging::FileSystem log_file_system();

}  // namespace nestora::platform
