#include "platform/desktop_factory.h"

#include "platform/headless/headless_desktop.h"

namespace nestora::platform {

std::shared_ptr<Desktop> make_desktop(const Config&) {
  // The one place that names a backend. `auto` would take the GTK desktop when this build
  // carries it and the session has a display; only the console desktop is built so far.
  return std::make_shared<HeadlessDesktop>();
}

}  // namespace nestora::platform
