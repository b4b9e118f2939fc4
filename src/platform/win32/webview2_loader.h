// WebView2Loader.dll: the SDK's small library that finds the installed WebView2 Runtime and
// starts it. It is loaded at run time from the program's folder, never linked, so a machine
// without it still runs the tray.
#pragma once

#include <windows.h>
// windows.h first: WebView2.h needs its types.
#include <WebView2.h>

#include "core/result.h"

namespace nestora::platform::webview2 {

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader's entry points the window uses.
struct Loader {
  CreateEnvironmentFn create_environment = nullptr;
};

// Main thread. Loads WebView2Loader.dll from beside the program on the first call that finds
// it; it stays loaded from then on, as the runtime's objects may call back into it. A missing
// or damaged loader is an error of kind WebView2LoaderMissing.
Result<Loader> load_loader();

}  // namespace nestora::platform::webview2
