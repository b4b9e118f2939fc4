// What the user is told when the WebView2 window cannot open for want of WebView2.
#include <string>

#include "platform/win32/webview2_window.h"

namespace nestora::platform {

WebView2Help webview2_unavailable_help(const Error& err) {
  std::string details = err.text;
  if (details.rfind(kWebView2Unavailable, 0) == 0) details.erase(0, kWebView2Unavailable.size());
  WebView2Help help;
  if (err.kind == ErrorKind::WebView2LoaderMissing) {
    help.text =
        "This window needs the file WebView2Loader.dll, which belongs beside the program and is missing or "
        "damaged. Installing the program again puts it back.\n\nDetails: " +
        details;
  } else {
    // The address stays in the text for whoever cannot open a browser here.
    help.text =
        "This window needs the Microsoft Edge WebView2 Runtime, which is missing on this computer or could not "
        "be started.\n\nInstall the Evergreen WebView2 Runtime from Microsoft: " +
        std::string(kWebView2DownloadUrl) +
        " (choose \"Evergreen Bootstrapper\"), then try again.\n\nDetails: " + details +
        "\n\nOpen the download page now?";
    help.offer_download = true;
  }
  return help;
}

}  // namespace nestora::platform
