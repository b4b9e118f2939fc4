#include "platform/gtk/webview_host.h"

namespace nestora::platform {

Result<std::unique_ptr<WebviewHost>> WebviewHost::start(const std::filesystem::path&, const WindowSpec&, Callbacks) {
  return Error{"the web-view helper is not built yet"};
}

}  // namespace nestora::platform
