// The WebView2 window: what it serves, where it may go, its size for a DPI, and opening it
// where WebView2 cannot run. Wine has no WebView2 Runtime, so no page is shown here: open() is
// checked up to the runtime's refusal. The page's bridge is read and answered by the web views'
// shared codec (tests/platform/webview_codec_test.cpp).
#include <windows.h>
// windows.h first.
#include <objbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/webview/content_policy.h"
#include "platform/win32/webview2_page.h"
#include "platform/win32/webview2_window.h"
#include "platform/windows/win_text.h"
#include "support/temp_dir.h"

namespace nestora::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has to match the class name the window registers; with another name the FindWindowW checks below
// would pass whatever was left open.
constexpr wchar_t kWindowClass[] = L"NestoraWebView2Window";
// Carries the report path to the copied program and at the same time switches on the test meant
// for it.
constexpr char kAloneVariable[] = "NESTORA_TEST_WEBVIEW2_ALONE";

// Widened first, because a path built from char text on Windows is read in the active code page.
fs::path source_dir() { return fs::path(win::widen(NESTORA_TEST_SOURCE_DIR)); }

// Picks one value out of the header block, or "" if the name is absent: from "Content-Type:
// text/html\r\n" it returns "text/html". For a last header without CR LF the length runs past the
// end, and substr() stops at the end of the text.
std::string header(const webview2::PageResponse& r, const std::string& name) {
  const std::string key = name + ": ";
  std::size_t at = r.headers.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.headers.substr(at, r.headers.find("\r\n", at) - at);
}

// The response holds a pointer and a size, so the copy goes by size and doesn't look for a
// terminating zero.
std::string body(const webview2::PageResponse& r) { return std::string(reinterpret_cast<const char*>(r.body), r.size); }

// ---------------------------------------------------------------- addresses and files

TEST(WebView2Page, OnlyTheOriginIsTheWindowsOwn) {
  EXPECT_EQ(webview2::page_url("create-agent.html"), "https://nestora.invalid/create-agent.html");
  for (const char* url : {"https://nestora.invalid/", "https://nestora.invalid/create-agent.html",
                          "https://nestora.invalid/create-agent.html?a=1#top"}) {
    EXPECT_TRUE(webview2::is_own_url(url)) << url;
  }
  // Near misses: no slash after the host, another scheme, a longer host name, the origin further
  // along in the text, and a user part before the host. A comparison with the origin therefore has
  // to include the scheme and the closing slash.
  for (const char* url :
       {"", "about:blank", "https://nestora.invalid", "http://nestora.invalid/create-agent.html",
        "https://nestora.invalid.example.com/create-agent.html", "https://evil.example/https://nestora.invalid/",
        "https://user@nestora.invalid/", "data:text/html,hi", "file:///C:/create-agent.html"}) {
    EXPECT_FALSE(webview2::is_own_url(url)) << url;
  }
}

TEST(WebView2Page, ServesTheCompiledInFilesAsUtf8WithThePolicy) {
  struct Case {
    const char* url;
    const char* file;
    const char* type;
  };
  for (const Case& c : {Case{"https://nestora.invalid/create-agent.html", "create-agent.html", "text/html"},
                        Case{"https://nestora.invalid/create-agent.html?x=1#f", "create-agent.html", "text/html"},
                        Case{"https://nestora.invalid/bridge.js", "bridge.js", "text/javascript"},
                        Case{"https://nestora.invalid/index.html", "index.html", "text/html"}}) {
    SCOPED_TRACE(c.url);
    const auto r = webview2::respond(c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(header(r, "Content-Type"), std::string(c.type) + "; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Security-Policy"), webview::kContentPolicy);
    EXPECT_EQ(body(r), support::read_file(source_dir() / "frontend" / c.file));
  }
  EXPECT_THAT(std::string(webview::kContentPolicy), StartsWith("default-src 'self';"));
}

TEST(WebView2Page, AnythingElseIsNotFound) {
  // Names match exactly: the bare root doesn't stand for index.html, ".." isn't resolved, and
  // upper case doesn't find the lower-case file. The first four have the right origin and fail on
  // the path alone.
  for (const char* url :
       {"https://nestora.invalid/", "https://nestora.invalid/missing.html",
        "https://nestora.invalid/frontend/create-agent.html", "https://nestora.invalid/../create-agent.html",
        "https://nestora.invalid/CREATE-AGENT.HTML", "https://elsewhere.example/create-agent.html", "about:blank"}) {
    SCOPED_TRACE(url);
    const auto r = webview2::respond(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(body(r), "404 Not Found");
    // The policy header goes only with served files; header() gives "" when it is missing.
    EXPECT_EQ(header(r, "Content-Security-Policy"), "");
  }
}

// ---------------------------------------------------------------- size

TEST(WebView2Window, InnerSizeFollowsTheMonitorsDpi) {
  struct Case {
    unsigned dpi;
    int width;
    int height;
  };
  // Sizes are given for 96 DPI and scale by dpi / 96: at 120, 440 becomes 440 * 120 / 96 = 550 and
  // 460 becomes 575. A DPI of 0 counts as 96, so the window doesn't shrink to nothing.
  for (const Case& c : {Case{96, 440, 460}, Case{120, 550, 575}, Case{144, 660, 690}, Case{168, 770, 805},
                        Case{192, 880, 920}, Case{0, 440, 460}}) {
    SCOPED_TRACE(c.dpi);
    const auto s = webview2::scale_for_dpi({440, 460}, c.dpi);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
  }
  // 125% of an odd size rounds to the nearest pixel.
  EXPECT_EQ(webview2::scale_for_dpi({441, 1}, 120).width, 551);
  // The exact values are 551.25 above and 1.25 here, and both go down to the whole pixel; rounding
  // up would give 552 and 2.
  EXPECT_EQ(webview2::scale_for_dpi({1, 1}, 120).width, 1);
}

// ---------------------------------------------------------------- opening without WebView2

WindowSpec create_agent_spec() {
  // Width and height are the 96 DPI size used in the table above.
  WindowSpec spec;
  spec.label = "create-agent";
  spec.title = "Create Agent";
  spec.page = "create-agent.html";
  spec.width = 440;
  spec.height = 460;
  return spec;
}

// The window's thread: COM as a single-threaded apartment, as the desktop sets it up.
class WebView2Open : public ::testing::Test {
 protected:
  // CoInitializeEx also succeeds, with S_FALSE, when the thread already has this apartment, and
  // that too must be balanced by CoUninitialize. A failure must not be, so the result is kept for
  // TearDown().
  void SetUp() override { com_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
  void TearDown() override {
    if (com_) ::CoUninitialize();
  }

  // Opens the window; no callback may be called when open() fails.
  Result<std::unique_ptr<WebView2Window>> open() {
    WebView2Callbacks callbacks;
    callbacks.invoke = [this](const std::string&, const std::string&, CommandReply) { ++calls_; };
    callbacks.closed = [this] { ++calls_; };
    callbacks.failed = [this](const Error&) { ++calls_; };
    return WebView2Window::open(create_agent_spec(), std::move(callbacks));
  }

  // Lets the window's messages run, as the desktop's loop would.
  static void pump() {
    MSG msg;
    // The null window handle takes messages for every window of this thread. PeekMessageW doesn't
    // wait, so the loop ends as soon as the queue is empty.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  // Set only if this fixture's CoInitializeEx succeeded and is owed a CoUninitialize.
  bool com_ = false;
  int calls_ = 0;
};

TEST_F(WebView2Open, WithoutTheRuntimeItFailsCleanlyAndLeavesNoWindow) {
  ASSERT_TRUE(fs::exists(fs::path(win::widen(NESTORA_TEST_BIN_DIR)) / "WebView2Loader.dll"))
      << "the build copies the loader beside the test program";
  auto window = open();
  if (window) GTEST_SKIP() << "a WebView2 Runtime is installed here";
  EXPECT_THAT(window.error_text(), StartsWith(std::string(kWebView2Unavailable)));
  EXPECT_EQ(window.error().kind, ErrorKind::WebView2RuntimeMissing);
  // The runtime's HRESULT in full, as 0x%08X.
  const std::string& err = window.error_text();
  const std::size_t at = err.find("(CreateCoreWebView2EnvironmentWithOptions: 0x");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string code = err.substr(at + 45);
  ASSERT_EQ(code.size(), 9u) << err;
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), 8u) << err;
  EXPECT_EQ(code.back(), ')') << err;
  pump();
  EXPECT_EQ(::FindWindowW(kWindowClass, nullptr), nullptr);
  EXPECT_EQ(calls_, 0);
  // The runtime's profile folder is made before it is asked for.
  wchar_t local[MAX_PATH];
  ASSERT_GT(::GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  EXPECT_TRUE(fs::is_directory(fs::path(local) / L"nestora" / L"webview2"));

  // A second try meets the same refusal: nothing of the first stays in the way.
  auto again = open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text(), window.error_text());
  EXPECT_EQ(::FindWindowW(kWindowClass, nullptr), nullptr);
}

// Run by the next test in a copy of this program that has no loader beside it; it leaves the
// error in the file the variable names, so the caller knows it ran.
TEST_F(WebView2Open, AloneWithoutTheLoader) {
  const char* report = std::getenv(kAloneVariable);
  if (report == nullptr) GTEST_SKIP() << "runs in a copy of the program (next test)";
  auto window = open();
  ASSERT_FALSE(window);
  EXPECT_THAT(window.error_text(), StartsWith(std::string(kWebView2Unavailable) + "cannot load WebView2Loader.dll"));
  EXPECT_EQ(window.error().kind, ErrorKind::WebView2LoaderMissing);
  EXPECT_EQ(::FindWindowW(kWindowClass, nullptr), nullptr);
  EXPECT_EQ(calls_, 0);
  const WebView2Help help = webview2_unavailable_help(window.error());
  EXPECT_THAT(help.text, HasSubstr("WebView2Loader.dll"));
  EXPECT_THAT(help.text, HasSubstr("Details: cannot load WebView2Loader.dll"));
  // Microsoft's page does not bring back a file of the program's own.
  EXPECT_FALSE(help.offer_download);
  EXPECT_THAT(help.text, ::testing::Not(HasSubstr("download page")));
  std::FILE* f = ::_wfopen(win::widen(report).c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fputs(window.error_text().c_str(), f);
  std::fclose(f);
}

TEST(WebView2Window, WithoutTheLoaderBesideTheProgramItSaysSo) {
  support::TempDir dir;
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // Windows looks for a DLL first in the directory of the running program, so a copy in an empty
  // folder doesn't find the loader that the build puts beside the original.
  const fs::path copy = dir.path() / L"webview2-alone.exe";
  fs::copy_file(self, copy);
  ASSERT_FALSE(fs::exists(dir.path() / L"WebView2Loader.dll"));

  const fs::path report = dir.path() / L"report.txt";
  // Set in this process because CreateProcessW below gets no environment block and the copy
  // inherits ours.
  support::set_env(kAloneVariable, win::narrow(report.native()));
  // CreateProcessW may write into the command line, so it needs a buffer of its own and not a
  // literal. The quotes keep a path with spaces in one piece, and the filter limits the copy to
  // the one test.
  std::wstring command =
      L"\"" + copy.native() + L"\" --gtest_filter=WebView2Open.AloneWithoutTheLoader --gtest_brief=1";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The copy also starts with the empty folder as its current directory, which is another place
  // Windows searches for DLLs.
  const BOOL started =
      ::CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.path().c_str(), &si, &pi);
  // Removed before the start is checked: a failed ASSERT returns at once and would leave the
  // variable set for later tests in this process.
  support::set_env(kAloneVariable, std::nullopt);
  ASSERT_TRUE(started) << win::last_error_text();
  const DWORD waited = ::WaitForSingleObject(pi.hProcess, 120'000);
  // Starts as a failure, so an exit code that can't be read doesn't count as success.
  DWORD code = 1;
  // A copy that hangs is ended here so that it doesn't outlive the test. The timeout is asserted
  // only after both handles are closed, because ASSERT returns from the function.
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the copy did not finish within two minutes";
  EXPECT_EQ(code, 0u) << "the copy's test failed (its output is above)";
  // Exit code 0 isn't enough, as a skipped test ends with 0 too. Only the report shows that the
  // copy reached open() and was refused for the missing loader.
  EXPECT_THAT(support::read_file(report), StartsWith(std::string(kWebView2Unavailable) + "cannot load"))
      << "the copy did not run its test";
}

TEST(WebView2Window, HelpSaysWhatIsMissingAndWhereToGetIt) {
  const Error err{std::string(kWebView2Unavailable) +
                      "no WebView2 Runtime is installed (CreateCoreWebView2EnvironmentWithOptions: 0x80070002)",
                  ErrorKind::WebView2RuntimeMissing};
  const WebView2Help help = webview2_unavailable_help(err);
  EXPECT_THAT(help.text, HasSubstr("Evergreen WebView2 Runtime"));
  EXPECT_THAT(help.text, HasSubstr("https://developer.microsoft.com/microsoft-edge/webview2/"));
  EXPECT_THAT(help.text, HasSubstr("Details: no WebView2 Runtime is installed"));
  EXPECT_THAT(help.text, ::testing::Not(HasSubstr(std::string(kWebView2Unavailable))));
  // The box's Yes button opens the page: the question is what the user reads last.
  EXPECT_TRUE(help.offer_download);
  EXPECT_THAT(help.text, ::testing::EndsWith("\n\nOpen the download page now?"));
}

}  // namespace
}  // namespace nestora::platform
