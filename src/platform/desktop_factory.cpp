#include "platform/desktop_factory.h"

#include "platform/headless/headless_desktop.h"

namespace nestora::platform {

std::shared_ptr<Desktop> make_desktop(const Config& config) {
  // Only the console desktop is built so far; a session with a display gets it too.
  return std::make_shared<HeadlessDesktop>(config.product_name);
}

}  // namespace nestora::platform
