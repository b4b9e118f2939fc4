// The Win32 desktop's own rules, on its real message loop (under Wine without a display: the
// icon, the menu and the dialogs are driven on a real display by tests/gui/wine_desktop_test.py).
#include "platform/win32/win32_desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_text.h"

namespace nestora::platform {
namespace {

// Runs the desktop's loop on this thread; `body` runs on a thread of its own once the loop is
// up, and the loop ends (code 7) when it returns.
int run_with(Win32Desktop& desktop, const std::function<void()>& body) {
  std::thread worker;
  RunHandlers handlers;
  handlers.on_ready = [&]() -> Result<void> {
    worker = std::thread([&] {
      body();
      desktop.exit(7);
    });
    return ok();
  };
  handlers.on_exit_requested = [](int) { return true; };
  auto code = desktop.run(std::move(handlers));
  if (worker.joinable()) worker.join();
  return code ? *code : -1;
}

std::wstring clipboard_text() {
  std::wstring text;
  if (!::OpenClipboard(nullptr)) return L"<no clipboard>";
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = chars;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

TEST(Win32Desktop, PostedWorkRunsOnTheLoopThreadInOrderFromAnyThread) {
  auto desktop = Win32Desktop::open();
  ASSERT_TRUE(desktop) << desktop.error_text();
  const auto loop_thread = std::this_thread::get_id();
  std::vector<int> seen;  // loop thread only
  std::atomic<bool> elsewhere{false};
  // More than a window's message queue holds (10000): one wake-up carries any number.
  constexpr int kPosts = 20000;
  const int code = run_with(**desktop, [&] {
    for (int i = 0; i < kPosts; ++i) {
      (*desktop)->post([&, i] {
        if (std::this_thread::get_id() != loop_thread) elsewhere = true;
        seen.push_back(i);
      });
    }
    // Waits for all of it: it goes through the same queue.
    (*desktop)->release_for_exit();
  });
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Win32Desktop, ClipboardHoldsUnicodeTextFromATaskThread) {
  auto desktop = Win32Desktop::open();
  ASSERT_TRUE(desktop) << desktop.error_text();
  const std::string code = "K7\u00e9-\u2192 \U0001F511 & 42";
  Result<void> written = ok();
  std::wstring read_back;
  run_with(**desktop, [&] {
    written = (*desktop)->write_clipboard(code);
    read_back = clipboard_text();
  });
  ASSERT_TRUE(written) << written.error_text();
  EXPECT_EQ(read_back, win::widen(code));
}

}  // namespace
}  // namespace nestora::platform
