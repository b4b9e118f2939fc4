// What this build runs on: the constants of its target and the identity of the running
// program. One definition file per OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace nestora::platform {

std::string platform_key();       // "linux-x86_64" / "windows-x86_64"
std::string target_triple();      // "x86_64-unknown-linux-gnu" / "x86_64-pc-windows-msvc"
std::string executable_suffix();  // "" / ".exe"
// How the whole application is updated when the supervisor cannot be replaced alone, as the
// log names it: "release archive" / "NSIS".
std::string installer_path_name();

std::uint32_t current_process_id();
// Full path of the running executable.
Result<std::filesystem::path> current_exe();

}  // namespace nestora::platform
