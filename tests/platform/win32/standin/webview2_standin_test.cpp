// The WebView2 window's life against the stand-in runtime beside this program (standin.h):
// what it asks of the runtime, what the page gets through its handlers, the bridge, every way
// the window closes and every way the chain fails. After each of them the stand-in must have
// no object alive and no handler held: a leak fails the test.
#include <windows.h>
// windows.h first.
#include <objbase.h>

#include <WebView2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/content_policy.h"
#include "platform/win32/webview2_page.h"
#include "platform/win32/webview2_window.h"
#include "platform/win32/win32_desktop.h"
#include "platform/windows/win_text.h"
#include "standin.h"
#include "support/log_capture.h"

namespace nestora::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr wchar_t kWindowClass[] = L"NestoraWebView2Window";
constexpr char kPage[] = "https://nestora.invalid/create-agent.html";
const std::string kLoaded = std::string("document ") + kPage + " 200";

WindowSpec create_agent_spec() {
  WindowSpec spec;
  spec.label = "create-agent";
  spec.title = "Create Agent";
  spec.page = "create-agent.html";
  spec.width = 440;
  spec.height = 460;
  return spec;
}

std::string record() {
  std::string out(static_cast<std::size_t>(StandinRecord(nullptr, 0)) + 1, '\0');
  out.resize(static_cast<std::size_t>(StandinRecord(out.data(), static_cast<int>(out.size()))));
  return out;
}

std::vector<std::string> lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(record());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The messages the program posted to the page, read back as JSON.
std::vector<Json> posted() {
  std::vector<Json> out;
  for (const auto& text : lines_starting("post ")) out.push_back(Json::parse(text));
  return out;
}

// The web-view windows of this process (the product may be running beside the test).
std::vector<HWND> our_windows() {
  std::vector<HWND> found;
  for (HWND w = ::FindWindowExW(nullptr, nullptr, kWindowClass, nullptr); w != nullptr;
       w = ::FindWindowExW(nullptr, w, kWindowClass, nullptr)) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId()) found.push_back(w);
  }
  return found;
}

std::wstring title_of(HWND w) {
  wchar_t buf[256] = {};
  ::GetWindowTextW(w, buf, 256);
  return buf;
}

// The window's way back to its thread when no desktop runs it (post_to_ui): work posted
// from any thread waits here until pump_until runs it on the window's thread.
struct PostedWork {
  std::mutex mu;
  std::deque<std::function<void()>> queue;

  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(fn));
  }
  // One item, oldest first; false when there is none.
  bool run_one() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) return false;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
    return true;
  }
};
PostedWork& posted_work() {
  static PostedWork work;
  return work;
}

// Runs this thread's messages and posted work until `done` holds, or for at most `limit`.
// `done` is asked after every message, so a test can act between two steps of the runtime.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (!done() && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    while (!done() && posted_work().run_one()) {
    }
    if (!done()) ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

bool loaded() { return record().find(kLoaded) != std::string::npos; }

// Nothing of the stand-in's is still alive: the program released every object and handler.
void expect_nothing_left() {
  EXPECT_TRUE(pump_until([] { return StandinLiveObjects() == 0; }, 5s))
      << StandinLiveObjects() << " objects of the runtime are still alive\n"
      << record();
  EXPECT_EQ(StandinHandlersHeld(), 0) << record();
  EXPECT_TRUE(our_windows().empty());
  EXPECT_TRUE(lines_starting("wrong-thread ").empty()) << "the runtime was called from another thread";
}

// ---------------------------------------------------------------- the window by itself

// The window's thread: COM as a single-threaded apartment and a message loop (pump_until),
// as the desktop's main thread has them.
class StandInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    com_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    StandinReset();
    ASSERT_EQ(StandinLiveObjects(), 0) << "a test before left objects alive";
  }
  void TearDown() override {
    window_.reset();
    pump_until([] { return StandinLiveObjects() == 0; }, 5s);
    if (com_) ::CoUninitialize();
  }

  Result<std::unique_ptr<WebView2Window>> open() {
    WebView2Callbacks callbacks;
    callbacks.invoke = [this](const std::string& name, const std::string& args, CommandReply reply) {
      calls_.push_back(name + " " + args.substr(0, 60));
      if (on_invoke_) {
        on_invoke_(name, args, std::move(reply));
      } else {
        reply.resolve(R"({"echo":)" + args + "}");
      }
    };
    callbacks.closed = [this] { ++closed_; };
    callbacks.post_to_ui = [](std::function<void()> fn) { posted_work().post(std::move(fn)); };
    callbacks.failed = [this](const Error& err) {
      failures_.push_back(err.text);
      failure_kinds_.push_back(err.kind);
    };
    return WebView2Window::open(create_agent_spec(), std::move(callbacks));
  }

  // Opens the window and waits for its page.
  void open_page() {
    auto w = open();
    ASSERT_TRUE(w) << w.error_text();
    window_ = std::move(*w);
    ASSERT_TRUE(pump_until(loaded)) << record();
  }

  bool com_ = false;
  std::unique_ptr<WebView2Window> window_;
  std::function<void(const std::string&, const std::string&, CommandReply)> on_invoke_;
  std::vector<std::string> calls_;
  int closed_ = 0;
  std::vector<std::string> failures_;
  std::vector<ErrorKind> failure_kinds_;
};

// The display's DPI the caller set up (the GUI test runs the cases at 96 and at 144), if any.
unsigned expected_dpi() {
  const char* v = std::getenv("NESTORA_TEST_DPI");
  return v != nullptr ? static_cast<unsigned>(std::atoi(v)) : 0;
}

// The window as it is on the screen, with its frame, as a 24-bit BMP file.
bool save_screenshot(HWND w, const std::wstring& path) {
  RECT r{};
  ::GetWindowRect(w, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(mem, bitmap);
  ::BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  ::GdiFlush();
  const DWORD row = ((width * 3 + 3) / 4) * 4;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + row * height;
  bool written = false;
  if (std::FILE* f = ::_wfopen(path.c_str(), L"wb")) {
    written = std::fwrite(&file, sizeof file, 1, f) == 1 &&
              std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, f) == 1 &&
              std::fwrite(bits, row * height, 1, f) == 1;
    written = std::fclose(f) == 0 && written;
  }
  ::SelectObject(mem, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  return written;
}

TEST_F(StandInWindow, OpensOneWindowOfTheLogicalSizeWithTheViewFillingIt) {
  open_page();
  const auto windows = our_windows();
  ASSERT_EQ(windows.size(), 1u);
  HWND w = windows[0];
  EXPECT_EQ(title_of(w), L"Create Agent");
  EXPECT_TRUE(::IsWindowVisible(w));
  EXPECT_EQ(::GetParent(w), nullptr);
  const unsigned dpi = ::GetDpiForWindow(w);
  if (expected_dpi() != 0) {
    EXPECT_EQ(dpi, expected_dpi());
  }
  const auto size = webview2::scale_for_dpi({440, 460}, dpi);
  RECT client{};
  ::GetClientRect(w, &client);
  EXPECT_EQ(client.right - client.left, size.width);
  EXPECT_EQ(client.bottom - client.top, size.height);

  // The frame with the stand-in's flat content in it, for whoever looks at the artifacts; the
  // middle of the client area is the content's colour when the view covers it.
  if (const char* dir = std::getenv("NESTORA_TEST_SCREENSHOTS")) {
    ::RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    pump_until([] { return false; }, 300ms);
    const std::wstring path = win::widen(dir) + L"\\webview2-standin-" + std::to_wstring(dpi) + L"dpi.bmp";
    EXPECT_TRUE(save_screenshot(w, path));
    POINT middle{client.right / 2, client.bottom / 2};
    ::ClientToScreen(w, &middle);
    HDC screen = ::GetDC(nullptr);
    EXPECT_EQ(::GetPixel(screen, middle.x, middle.y), RGB(0x20, 0xa0, 0x60));
    ::ReleaseDC(nullptr, screen);
  }

  // The controller fills the client area, is shown, and the content with it.
  const auto bounds = lines_starting("bounds ");
  ASSERT_FALSE(bounds.empty()) << record();
  char want[64];
  std::snprintf(want, sizeof want, "0 0 %ld %ld", client.right, client.bottom);
  EXPECT_EQ(bounds.back(), want);
  EXPECT_EQ(lines_starting("visible "), std::vector<std::string>{"1"});
  HWND content = StandinContentWindow();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(::GetParent(content), w);
  EXPECT_TRUE(::IsWindowVisible(content));

  // A new size reaches the controller, a new place its popups.
  ::SetWindowPos(w, nullptr, 0, 0, 700, 650, SWP_NOMOVE | SWP_NOZORDER);
  ::GetClientRect(w, &client);
  std::snprintf(want, sizeof want, "0 0 %ld %ld", client.right, client.bottom);
  EXPECT_EQ(lines_starting("bounds ").back(), want);
  const std::size_t moved = lines_starting("parent-moved").size();
  RECT frame{};
  ::GetWindowRect(w, &frame);
  ::SetWindowPos(w, nullptr, frame.left + 40, frame.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_GT(lines_starting("parent-moved").size(), moved);
  EXPECT_EQ(lines_starting("bounds ").back(), want) << "a move is no new size";

  // What the page may do, in the runtime's settings; the runtime's profile in the user's folder.
  const std::vector<std::string> settings = lines_starting("settings ");
  for (const char* s :
       {"IsWebMessageEnabled 1", "AreDevToolsEnabled 0", "AreDefaultContextMenusEnabled 0", "IsStatusBarEnabled 0",
        "IsZoomControlEnabled 0", "AreHostObjectsAllowed 0", "AreBrowserAcceleratorKeysEnabled 0"}) {
    EXPECT_THAT(settings, ::testing::Contains(std::string(s)));
  }
  const auto created = lines_starting("create-environment ");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0], StartsWith("browser=(installed) data="));
  EXPECT_THAT(created[0], HasSubstr("\\nestora\\webview2"));
  EXPECT_EQ(lines_starting("navigate "), std::vector<std::string>{kPage});
  EXPECT_TRUE(closed_ == 0 && failures_.empty());
}

// The page as it is served through the program's handler, split into its parts.
struct Served {
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

std::optional<Served> request(const std::string& uri, int* code = nullptr) {
  const int n = StandinRequest(uri.c_str(), nullptr, 0);
  if (code != nullptr) *code = n;
  if (n < 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  text.resize(static_cast<std::size_t>(StandinRequest(uri.c_str(), text.data(), static_cast<int>(text.size()))));
  Served s;
  const std::size_t line_end = text.find("\r\n");
  const std::size_t head_end = text.find("\r\n\r\n", line_end);
  s.status = std::stoi(text.substr(0, text.find(' ')));
  s.reason = text.substr(text.find(' ') + 1, line_end - text.find(' ') - 1);
  s.headers = text.substr(line_end + 2, head_end - line_end - 2);
  s.body = text.substr(head_end + 4);
  return s;
}

std::string header(const std::string& headers, const std::string& name) {
  const std::string key = name + ": ";
  std::size_t at = headers.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return headers.substr(at, headers.find("\r\n", at) - at);
}

TEST_F(StandInWindow, ThePageComesThroughTheProgramsHandlerAndCannotLeave) {
  open_page();
  // The one filter: the program's origin, every kind of request.
  EXPECT_EQ(lines_starting("filter "), std::vector<std::string>{"https://nestora.invalid/* " +
                                                                std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)});
  for (const auto& [uri, file] :
       {std::pair{std::string(kPage), std::string("create-agent.html")},
        std::pair{std::string("https://nestora.invalid/bridge.js"), std::string("bridge.js")}}) {
    SCOPED_TRACE(uri);
    auto page = request(uri);
    ASSERT_TRUE(page);
    const auto expected = webview2::respond(uri);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->reason, "OK");
    EXPECT_EQ(header(page->headers, "Content-Type"), header(expected.headers, "Content-Type"));
    EXPECT_THAT(header(page->headers, "Content-Type"), HasSubstr("; charset=utf-8"));
    EXPECT_EQ(header(page->headers, "Content-Security-Policy"), webview::kContentPolicy);
    EXPECT_EQ(page->body, std::string(reinterpret_cast<const char*>(expected.body), expected.size));
    EXPECT_FALSE(page->body.empty());
  }
  // A file the program does not have is not found; an address elsewhere is not the program's to
  // answer (the page's policy keeps it from being fetched at all).
  auto missing = request("https://nestora.invalid/missing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  int code = 0;
  EXPECT_FALSE(request("https://elsewhere.example/create-agent.html", &code));
  EXPECT_EQ(code, -2);

  // Navigations away are cancelled; within the origin they go on.
  for (const char* uri : {"https://elsewhere.example/", "http://nestora.invalid/create-agent.html", "about:blank",
                          "file:///C:/windows/win.ini", "https://nestora.invalid.example.com/"}) {
    EXPECT_EQ(StandinNavigate(uri), 0) << uri;
  }
  EXPECT_EQ(StandinNavigate("https://nestora.invalid/create-agent.html#top"), 1);
  // New windows are refused by being handled: nothing opens, neither here nor in a browser.
  EXPECT_EQ(StandinNewWindow("https://elsewhere.example/"), 1);
  EXPECT_EQ(StandinNewWindow("https://nestora.invalid/create-agent.html"), 1);
  EXPECT_EQ(our_windows().size(), 1u);
}

// What the program posted to the page, as answers to calls.
std::vector<Json> answers() {
  std::vector<Json> out;
  for (auto& m : posted()) {
    if (m.value("type", "") == "resolve" || m.value("type", "") == "reject") out.push_back(m);
  }
  return out;
}

void page_posts(const std::string& json, const char* source = kPage) {
  ASSERT_EQ(StandinPostMessage(source, json.c_str()), 0) << "the web view is gone";
}

TEST_F(StandInWindow, ACallFromThePageIsAnsweredOnceWithItsIdFromAnyThread) {
  std::vector<std::thread> threads;
  on_invoke_ = [&](const std::string& name, const std::string& args, CommandReply reply) {
    if (name == "later") {
      // Answered from another thread, a moment later.
      threads.emplace_back([reply, args] {
        std::this_thread::sleep_for(20ms);
        reply.resolve(args);
        reply.resolve("\"twice\"");  // only the first answer counts
      });
      return;
    }
    reply.reject("no command named " + name);
  };
  open_page();
  page_posts(R"({"type":"invoke","id":41,"name":"later","args":{"name":"zoë","n":1}})");
  page_posts(R"({"type":"invoke","id":42,"name":"nope"})");
  ASSERT_TRUE(pump_until([] { return answers().size() >= 2; })) << record();
  pump_until([] { return false; }, 100ms);
  for (auto& t : threads) t.join();
  pump_until([] { return false; }, 50ms);
  const auto got = answers();
  ASSERT_EQ(got.size(), 2u) << record();
  EXPECT_TRUE(lines_starting("wrong-thread ").empty()) << "answers went to the page from another thread";
  EXPECT_THAT(calls_, ::testing::ElementsAre(R"(later {"name":"zoë","n":1})", "nope null"));
  for (const Json& a : got) {
    if (a["id"] == 41) {
      EXPECT_EQ(a, Json::parse(R"({"type":"resolve","id":41,"value":{"name":"zoë","n":1}})"));
    } else {
      EXPECT_EQ(a, Json::parse(R"({"type":"reject","id":42,"error":"no command named nope"})"));
    }
  }
}

TEST_F(StandInWindow, WhatThePageMayNotCallIsAnsweredOrIgnoredAsOnLinux) {
  open_page();
  // Broken calls with an id are answered at once without reaching a command; the rest, and
  // messages from another page, are ignored.
  page_posts(R"({"type":"invoke","id":4})");
  page_posts(R"("not an object")");
  page_posts(R"({"type":"resolve","id":5})");
  page_posts(R"({"type":"invoke","id":6,"name":"x"})", "https://elsewhere.example/");
  // A call longer than 1 MiB is refused, as the Linux window refuses it.
  page_posts(R"({"type":"invoke","id":7,"name":"big","args":")" + std::string(1024 * 1024, 'a') + R"("})");
  // An answer longer than 1 MiB becomes a rejection.
  on_invoke_ = [](const std::string&, const std::string&, CommandReply reply) {
    reply.resolve("\"" + std::string(1024 * 1024, 'b') + "\"");
  };
  page_posts(R"({"type":"invoke","id":8,"name":"huge"})");
  ASSERT_TRUE(pump_until([] { return answers().size() >= 3; })) << record().substr(0, 4000);
  pump_until([] { return false; }, 100ms);
  const auto got = answers();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["id"], 4);
  EXPECT_EQ(got[0]["type"], "reject");
  EXPECT_THAT(got[0]["error"].get<std::string>(), StartsWith("invalid message: missing field `name`"));
  EXPECT_EQ(got[1], Json::parse(R"({"type":"reject","id":7,"error":"the call is longer than 1 MiB"})"));
  EXPECT_EQ(got[2], Json::parse(R"({"type":"reject","id":8,"error":"the command result is longer than 1 MiB"})"));
  EXPECT_THAT(calls_, ::testing::ElementsAre("huge null"));
}

TEST_F(StandInWindow, AnAnswerForAClosedWindowIsDropped) {
  std::optional<CommandReply> held;
  on_invoke_ = [&](const std::string&, const std::string&, CommandReply reply) { held = std::move(reply); };
  open_page();
  page_posts(R"({"type":"invoke","id":1,"name":"slow"})");
  ASSERT_TRUE(held);
  window_->close();
  // Asked after the close: not run (on Linux the window is gone at once).
  page_posts(R"({"type":"invoke","id":2,"name":"late"})");
  ASSERT_TRUE(pump_until([this] { return closed_ == 1; }));
  std::thread([&] { held->resolve("true"); }).join();
  held.reset();
  window_.reset();
  pump_until([] { return false; }, 50ms);
  EXPECT_TRUE(answers().empty()) << record();
  EXPECT_EQ(calls_.size(), 1u);
  expect_nothing_left();
}

TEST_F(StandInWindow, EveryWayOfClosingLeavesNothingOfTheRuntime) {
  struct Case {
    const char* name;
    std::function<void(WebView2Window&)> close;
  };
  for (const Case& c : {
           Case{"window.close() in the page", [](WebView2Window&) { ASSERT_EQ(StandinWindowCloseRequested(), 0); }},
           Case{"the bridge's close message", [](WebView2Window&) { page_posts(R"({"type":"close"})"); }},
           Case{"the close button", [](WebView2Window&) { ::PostMessageW(our_windows().at(0), WM_CLOSE, 0, 0); }},
           Case{"the owner", [](WebView2Window& w) { w.close(); }},
       }) {
    SCOPED_TRACE(c.name);
    StandinReset();
    closed_ = 0;
    open_page();
    c.close(*window_);
    ASSERT_TRUE(pump_until([this] { return closed_ == 1; })) << record();
    EXPECT_TRUE(failures_.empty());
    EXPECT_EQ(lines_starting("close").size(), 1u) << "the controller is closed once";
    // The page is gone with it.
    EXPECT_EQ(StandinPostMessage(kPage, R"({"type":"close"})"), -1);
    window_.reset();
    expect_nothing_left();
    EXPECT_EQ(closed_, 1);
  }
  // The owner letting the window go before the runtime answered, or between its two answers:
  // the late answers find nobody and leave nothing.
  for (const char* until : {"create-environment", "create-controller"}) {
    SCOPED_TRACE(std::string("let go after ") + until);
    StandinReset();
    closed_ = 0;
    auto w = open();
    ASSERT_TRUE(w) << w.error_text();
    ASSERT_TRUE(pump_until([until] { return !lines_starting(until).empty(); })) << record();
    w->reset();
    expect_nothing_left();
    EXPECT_TRUE(lines_starting("navigate ").empty()) << record();
    EXPECT_EQ(closed_, 0);
  }
  // The owner letting the window go while it is open is quiet, and as clean.
  StandinReset();
  closed_ = 0;
  open_page();
  window_.reset();
  expect_nothing_left();
  EXPECT_EQ(closed_, 0);
}

TEST_F(StandInWindow, AFailedStepOfTheChainClosesTheWindowAndTheNextOpenStartsAfresh) {
  struct Case {
    const char* step;
    HRESULT hr;
    const char* error;
  };
  for (const Case& c :
       {Case{"environment", E_FAIL, "starting the WebView2 Runtime failed: 0x80004005"},
        Case{"controller", E_ACCESSDENIED, "creating the web view failed: 0x80070005"},
        Case{"controller", HRESULT_FROM_WIN32(ERROR_INVALID_STATE), "creating the web view failed: 0x8007139F"}}) {
    SCOPED_TRACE(std::string(c.step) + " " + c.error);
    StandinReset();
    closed_ = 0;
    failures_.clear();
    failure_kinds_.clear();
    StandinFailNext(c.step, c.hr);
    auto w = open();
    ASSERT_TRUE(w) << w.error_text();
    window_ = std::move(*w);
    ASSERT_TRUE(pump_until([this] { return closed_ == 1; })) << record();
    EXPECT_THAT(failures_, ::testing::ElementsAre(std::string(kWebView2Unavailable) + c.error));
    EXPECT_THAT(failure_kinds_, ::testing::ElementsAre(ErrorKind::WebView2RuntimeMissing));
    EXPECT_THAT(webview2_unavailable_help(Error{failures_.at(0), failure_kinds_.at(0)}).text,
                HasSubstr("Evergreen WebView2 Runtime"));
    EXPECT_TRUE(lines_starting("navigate ").empty());
    window_.reset();
    expect_nothing_left();

    // Nothing of the failure stays in the way.
    StandinReset();
    open_page();
    window_.reset();
    expect_nothing_left();
  }
}

TEST_F(StandInWindow, OnlyTheEndOfTheBrowserProcessTakesTheWindowDown) {
  open_page();
  // A page's own process ending leaves the window; the runtime starts a new one.
  ASSERT_EQ(StandinProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED), 0);
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(closed_, 0);
  EXPECT_EQ(our_windows().size(), 1u);
  ASSERT_EQ(StandinProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED), 0);
  ASSERT_TRUE(pump_until([this] { return closed_ == 1; }));
  EXPECT_THAT(failures_, ::testing::ElementsAre(std::string(kWebView2Unavailable) + "the WebView2 Runtime stopped"));
  EXPECT_THAT(failure_kinds_, ::testing::ElementsAre(ErrorKind::WebView2RuntimeMissing));
  window_.reset();
  expect_nothing_left();
}

TEST_F(StandInWindow, AnEnvironmentMadeInsideTheCallOpensTheWindowAllTheSame) {
  StandinCompleteInside(1);
  open_page();
  EXPECT_EQ(our_windows().size(), 1u);
  EXPECT_EQ(lines_starting("create-controller").size(), 1u);
  window_.reset();
  expect_nothing_left();
}

// Failures that come before there is a window: no display needed.
class StandInLoader : public StandInWindow {};

TEST_F(StandInLoader, ARuntimeThatRefusesToStartIsAnErrorOfOpenAndNothingIsLeft) {
  struct Case {
    HRESULT hr;
    const char* error;
  };
  for (const bool inside : {false, true}) {
    for (const Case& c :
         {Case{HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
               "no WebView2 Runtime is installed (CreateCoreWebView2EnvironmentWithOptions: 0x80070002)"},
          Case{E_ACCESSDENIED,
               "the WebView2 Runtime could not be started (CreateCoreWebView2EnvironmentWithOptions: 0x80070005)"}}) {
      // The refusal as the call's result, or as its completion inside the call.
      SCOPED_TRACE(std::string(c.error) + (inside ? " (completed inside the call)" : ""));
      StandinReset();
      StandinCompleteInside(inside ? 1 : 0);
      StandinFailNext(inside ? "environment" : "call", c.hr);
      auto w = open();
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error_text(), std::string(kWebView2Unavailable) + c.error);
      EXPECT_EQ(w.error().kind, ErrorKind::WebView2RuntimeMissing);
      EXPECT_TRUE(failures_.empty() && closed_ == 0) << "no callback after a failed open";
      expect_nothing_left();
      // The next open asks the runtime again.
      StandinReset();
      StandinFailNext("call", c.hr);
      ASSERT_FALSE(open());
      EXPECT_EQ(lines_starting("create-environment ").size(), 1u);
    }
  }
}

// ---------------------------------------------------------------- in the desktop

// The Win32 desktop's loop on this thread; the test's steps run on a thread of their own and
// hand what touches the window or the page to the loop (main()).
class StandInDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinReset();
    ASSERT_EQ(StandinLiveObjects(), 0) << "a test before left objects alive";
    auto d = Win32Desktop::open();
    ASSERT_TRUE(d) << d.error_text();
    desktop_ = *d;
  }

  // Runs `body` while the loop runs; the loop ends (code 7) when it returns.
  int run(const std::function<void()>& body) {
    std::thread worker;
    RunHandlers handlers;
    handlers.on_ready = [&]() -> Result<void> {
      worker = std::thread([&] {
        body();
        desktop_->exit(7);
      });
      return ok();
    };
    handlers.on_exit_requested = [](int) { return true; };
    auto code = desktop_->run(std::move(handlers));
    if (worker.joinable()) worker.join();
    return code ? *code : -1;
  }

  // Runs `fn` on the loop's thread and returns its result.
  template <class F>
  auto main(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    desktop_->post([&task] { task(); });
    // The task refers to this frame: without an answer the only way out is to end the program.
    if (result.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "the desktop's loop did not run a step within a minute\n");
      std::_Exit(3);
    }
    return result.get();
  }

  bool wait_main(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!main(done)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  Result<void> open() {
    return main([this] { return desktop_->open_or_focus_window(create_agent_spec()); });
  }

  // The message box of this process titled `title`, once it is there.
  HWND dialog(const wchar_t* title) {
    HWND found = nullptr;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (found == nullptr && std::chrono::steady_clock::now() < end) {
      for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", title); w != nullptr;
           w = ::FindWindowExW(nullptr, w, L"#32770", title)) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        if (pid == ::GetCurrentProcessId()) found = w;
      }
      if (found == nullptr) std::this_thread::sleep_for(20ms);
    }
    return found;
  }

  std::shared_ptr<Win32Desktop> desktop_;
};

TEST_F(StandInDesktop, OpensOnceByLabelAndThePageReachesTheCommandTable) {
  desktop_->register_command("echo", [](const std::string& args, CommandReply reply) { reply.resolve(args); });
  desktop_->register_command("throws", [](const std::string&, CommandReply) { throw std::runtime_error("no disk"); });
  desktop_->register_command("forgets", [](const std::string&, CommandReply) {});
  run([&] {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error_text();
    ASSERT_TRUE(wait_main(loaded)) << record();
    // A second open brings the same window back, even from the task bar.
    main([] { return ::ShowWindow(our_windows().at(0), SW_MINIMIZE); });
    ASSERT_TRUE(open());
    main([] {
      EXPECT_EQ(our_windows().size(), 1u);
      EXPECT_FALSE(::IsIconic(our_windows().at(0)));
      EXPECT_EQ(lines_starting("create-environment ").size(), 1u);
      return 0;
    });

    main([] {
      page_posts(R"({"type":"invoke","id":1,"name":"echo","args":["a",{"b":null}]})");
      page_posts(R"({"type":"invoke","id":2,"name":"missing"})");
      page_posts(R"({"type":"invoke","id":3,"name":"throws"})");
      page_posts(R"({"type":"invoke","id":4,"name":"forgets"})");
      return 0;
    });
    ASSERT_TRUE(wait_main([] { return answers().size() >= 4; })) << record();
    const auto got = main([] { return answers(); });
    ASSERT_EQ(got.size(), 4u);
    std::map<int, Json> by_id;
    for (const Json& a : got) by_id[a["id"].get<int>()] = a;
    EXPECT_EQ(by_id[1], Json::parse(R"({"type":"resolve","id":1,"value":["a",{"b":null}]})"));
    EXPECT_EQ(by_id[2], Json::parse(R"({"type":"reject","id":2,"error":"no command named missing"})"));
    EXPECT_EQ(by_id[3], Json::parse(R"({"type":"reject","id":3,"error":"no disk"})"));
    EXPECT_EQ(by_id[4]["error"], CommandReply::kUnanswered);
  });
}

TEST_F(StandInDesktop, LeavingWithTheWindowOpenLeavesNothingOfTheRuntime) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release_for_exit" : "quit");
    StandinReset();
    if (!release) {
      auto d = Win32Desktop::open();
      ASSERT_TRUE(d) << d.error_text();
      desktop_ = *d;
    }
    const int code = run([&] {
      ASSERT_TRUE(open());
      ASSERT_TRUE(wait_main(loaded)) << record();
      if (release) {
        desktop_->release_for_exit();
        EXPECT_TRUE(main([] { return our_windows().empty(); }));
        EXPECT_EQ(StandinLiveObjects(), 0) << record();
      }
    });
    EXPECT_EQ(code, 7);
    // The loop is over: nothing may be waiting in it either.
    EXPECT_TRUE(our_windows().empty());
    EXPECT_EQ(StandinLiveObjects(), 0) << record();
    EXPECT_EQ(StandinHandlersHeld(), 0) << record();
    EXPECT_EQ(lines_starting("close").size(), 1u);
  }
}

TEST_F(StandInDesktop, AChainThatFailsSaysWhatIsMissingAndTheNextOpenTriesAgain) {
  struct Case {
    const char* step;
    HRESULT hr;
    const char* error;
  };
  support::LogCapture log;
  for (const Case& c : {
           Case{"call", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                "no WebView2 Runtime is installed (CreateCoreWebView2EnvironmentWithOptions: 0x80070002)"},
           Case{"environment", E_FAIL, "starting the WebView2 Runtime failed: 0x80004005"},
           Case{"controller", E_OUTOFMEMORY, "creating the web view failed: 0x8007000E"},
       }) {
    SCOPED_TRACE(c.step);
    StandinReset();
    log.clear();
    StandinFailNext(c.step, c.hr);
    const Error err{std::string(kWebView2Unavailable) + c.error, ErrorKind::WebView2RuntimeMissing};
    run([&] {
      auto opened = open();
      // Refused in the call itself, open() says so; later, the window goes on its own.
      if (std::string(c.step) == "call") {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error_text(), err.text);
      } else {
        ASSERT_TRUE(opened) << opened.error_text();
      }
      HWND box = dialog(L"Create Agent");
      ASSERT_NE(box, nullptr) << "no error dialog";
      wchar_t text[2048] = {};
      ::GetDlgItemTextW(box, 0xFFFF, text, 2048);
      const WebView2Help help = webview2_unavailable_help(err);
      EXPECT_EQ(win::narrow(text), help.text);
      // A missing runtime's box asks whether to open the download page: No, here.
      ::PostMessageW(box, WM_COMMAND, help.offer_download ? IDNO : IDOK, 0);
      EXPECT_TRUE(wait_main([] { return our_windows().empty() && StandinLiveObjects() == 0; })) << record();
      EXPECT_EQ(StandinHandlersHeld(), 0);
      if (std::string(c.step) != "call") {
        EXPECT_EQ(log.matching("failed to open create-agent window").size(), 1u) << log.text();
        EXPECT_THAT(log.text(), HasSubstr(c.error));
      }

      // Nothing of the failure is in the way of the next open.
      StandinReset();
      ASSERT_TRUE(open());
      EXPECT_TRUE(wait_main(loaded)) << record();
      desktop_->release_for_exit();
    });
    EXPECT_EQ(StandinLiveObjects(), 0);
    auto d = Win32Desktop::open();
    ASSERT_TRUE(d) << d.error_text();
    desktop_ = *d;
  }
}

}  // namespace
}  // namespace nestora::platform
