// Picks the desktop backend for this session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "platform/desktop.h"

namespace nestora::platform {

struct DesktopChoice {
  std::shared_ptr<Desktop> desktop;
  // Why a desktop with a display was not available, for the log once it is set up.
  std::optional<std::string> fallback_reason;
};

// The Win32 desktop on Windows; the GTK desktop when this build carries it and the session
// has a display that opens; the console desktop otherwise, or whenever `console` asks for it.
// Main thread, before anything else touches the display.
DesktopChoice make_desktop(const Config& config, bool console = false);

}  // namespace nestora::platform
