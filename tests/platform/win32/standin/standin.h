// What the stand-in WebView2 runtime (WebView2Loader.dll of the tests) lets a test do: read
// what the program asked of the runtime, act as the page, and make the next step of the chain
// fail. Plain C functions: the DLL carries its own copy of the C++ library.
#pragma once

#include <windows.h>

#ifdef NESTORA_STANDIN_BUILD
#define STANDIN_API extern "C" __declspec(dllexport)
#else
#define STANDIN_API extern "C" __declspec(dllimport)
#endif

// Forgets the record and any planned failure.
STANDIN_API void StandinReset();
// The stand-in's COM objects that are still alive (environments, controllers, views, settings,
// requests, responses, event arguments), and the event handlers they still hold.
STANDIN_API int StandinLiveObjects();
STANDIN_API int StandinHandlersHeld();
// What the program did, one line per step (UTF-8, '\n' after each): "settings <name> <0|1>",
// "filter <uri> <context>", "add <event>", "remove <event>", "bounds <l> <t> <r> <b>",
// "visible <0|1>", "navigate <uri>", "navigation-cancelled <uri>", "document <uri> <status>",
// "post <json>", "focus <reason>", "parent-moved", "close", "wrong-thread <method>". Returns the full length; copies
// what fits into `out` (terminated when size > 0).
STANDIN_API int StandinRecord(char* out, int size);
// The next such step fails with `hr`: "call" (CreateCoreWebView2EnvironmentWithOptions itself
// returns it), "environment" (its completion), "controller" (the controller's completion).
STANDIN_API void StandinFailNext(const char* step, HRESULT hr);
// From now on CreateCoreWebView2EnvironmentWithOptions calls its completion inside the call,
// as the loader may (on or off). StandinReset turns it off.
STANDIN_API void StandinCompleteInside(int on);

// ---- the page (each returns -1 when there is no open web view to act in)

// The page asks for `uri`. Returns the length of "<status> <reason>\r\n<headers>\r\n\r\n<body>"
// and copies what fits; -2 when no filter of the program takes the request (it would go to the
// network), -3 when the program's handler gave no response.
STANDIN_API int StandinRequest(const char* uri, char* out, int size);
// The page starts to leave for `uri`: 1 when the navigation goes on, 0 when the program
// cancelled it.
STANDIN_API int StandinNavigate(const char* uri);
// The page opens a new window (window.open): 1 when the program handled it (nothing opens), 0
// when the runtime would open its own popup.
STANDIN_API int StandinNewWindow(const char* uri);
// The page at `source` posts a message whose JSON text is `json` (window.chrome.webview
// .postMessage). 0 once the program's handlers have seen it.
STANDIN_API int StandinPostMessage(const char* source, const char* json);
// The page calls window.close(). 0 once the program's handlers have seen it.
STANDIN_API int StandinWindowCloseRequested();
// A process of the runtime ended (COREWEBVIEW2_PROCESS_FAILED_KIND): 0 once the program's
// handlers have seen it.
STANDIN_API int StandinProcessFailed(int kind);
// The window that stands for the page's content (a child of the program's window, painted a
// flat colour), or null.
STANDIN_API HWND StandinContentWindow();
