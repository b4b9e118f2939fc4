// The Windows install step's first half, apart from the process end that follows it, so that
// it can be tried on its own.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace nestora::platform::win {

struct StartedInstaller {
  std::filesystem::path program;  // the installer under its .exe name
  std::uint32_t pid = 0;
};

// Gives the downloaded installer an .exe name beside it and starts it with
// `/S /RUN /D=<root>`: on its own (no console, no handle of ours, outside our job where the
// job allows it, in a process group of its own), so that it outlives this process.
Result<StartedInstaller> start_installer(const std::filesystem::path& root, const std::filesystem::path& downloaded);

}  // namespace nestora::platform::win
