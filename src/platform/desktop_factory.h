// Picks the desktop backend for this session.
#pragma once

#include <memory>

#include "core/config.h"
#include "platform/desktop.h"

namespace nestora::platform {

std::shared_ptr<Desktop> make_desktop(const Config& config);

}  // namespace nestora::platform
