/*
 * Finds the WebView2 loader library next to the running program, loads it and looks up the one
 * function that creates an environment.
 */
#include "platform/win32/webview2_loader.h"

#include <filesystem>
#include <string>

#include "platform/target.h"
#include "platform/win32/webview2_window.h"
#include "platform/windows/win_text.h"

namespace nestora::platform::webview2 {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

// The prefix and the kind belong together: webview2_unavailable_help strips the one and picks its
// reinstall text by the other.
Error loader_missing(const std::string& what) {
  return Error{std::string(kWebView2Unavailable) + what, ErrorKind::WebView2LoaderMissing};
}

}  // namespace

Result<Loader> load_loader() {
  static Loader loaded;
  // Set only once everything has succeeded, so a failed call is tried afresh the next time.
  if (loaded.create_environment != nullptr) return loaded;
  // The folder of the running program, where the loader is installed beside it.
  const fs::path path = NESTORA_TRY(current_exe()).parent_path() / kLoaderName;
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return loader_missing("cannot load WebView2Loader.dll beside the program (" + win::narrow(path.native()) +
                          "): " + win::last_error_text());
  }
  // The step through void* keeps GCC from warning about a cast between unlike function types.
  auto* fn = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (fn == nullptr) {
    ::FreeLibrary(module);
    return loader_missing("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  }
  loaded.create_environment = fn;
  return loaded;
}

}  // namespace nestora::platform::webview2
