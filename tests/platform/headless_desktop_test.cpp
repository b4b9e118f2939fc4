// The console desktop over a real pipe: a window is the form its spec describes, questions
// from task threads wait for their line, and commands are named by data alone.
#include "platform/headless/headless_desktop.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace nestora::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Drives a HeadlessDesktop whose input is a pipe and whose output is a temporary file, then checks
// the text it prints. The desktop runs on its own thread after start(), while the test thread
// writes lines with type() and polls the output with wait_for(). Windows are opened inside post(),
// with a promise carrying the result back, whereas ask() is called straight from another thread.
struct Console {
  int fds[2] = {-1, -1};
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  std::shared_ptr<HeadlessDesktop> desktop;
  std::thread loop;

  Console() {
    EXPECT_EQ(::pipe(fds), 0);
    in = ::fdopen(fds[0], "r");
    out = support::temporary_file();
    desktop = std::make_shared<HeadlessDesktop>(in, out);
  }
  void start() {
    loop = std::thread([this] {
      RunHandlers h;
      h.on_ready = [] { return ok(); };
      EXPECT_TRUE(desktop->run(std::move(h)).ok());
    });
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string text() {
    std::fflush(out);
    std::rewind(out);
    std::string all;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) all.append(buf, n);
    return all;
  }
  // Searches everything printed so far, so text from an earlier step matches at once; a needle
  // must be unique to the step it waits for.
  bool wait_for(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~Console() {
    // Has to come before the join, which waits for run() to return. The streams are closed only
    // after the join and the reset, since the desktop was built on them.
    desktop->exit(0);
    if (loop.joinable()) loop.join();
    desktop.reset();
    ::close(fds[1]);
    std::fclose(in);
    std::fclose(out);
  }
};

TEST(ConsoleDesktop, AWindowIsTheFormOfItsSpecSentToItsCommand) {
  Console c;
  c.desktop->register_command("echo", [](const std::string& args, CommandReply r) { r.resolve(args); });
  // Drops its reply unresolved, which is what produces the "ended without an answer" rejection
  // below.
  c.desktop->register_command("forget", [](const std::string&, CommandReply) {});
  c.start();
  WindowSpec spec;
  spec.label = "w";
  spec.title = "Form";
  spec.command = "echo";
  spec.fields = {{"a", "First", ""}, {"b", "Second", "a hint"}};
  std::promise<Result<void>> opened;
  c.desktop->post([&] { opened.set_value(c.desktop->open_or_focus_window(spec)); });
  ASSERT_TRUE(opened.get_future().get().ok());
  c.type("one\n");
  // The typed "one" is not echoed into the output file, so the second prompt follows "First: "
  // directly. Only a non-empty hint adds parentheses.
  ASSERT_TRUE(c.wait_for("\n[Form]\nFirst: Second (a hint): ")) << c.text();
  c.type("two\n");
  EXPECT_TRUE(c.wait_for("echo result: {\"a\":\"one\",\"b\":\"two\"}\n")) << c.text();

  // Two commands: a bare JSON line names none of them; one named before it is called.
  c.type("{\"x\":1}\nforget {\"x\":1}\n");
  EXPECT_TRUE(c.wait_for("more than one command accepts JSON input")) << c.text();
  EXPECT_TRUE(c.wait_for("forget rejected: command ended without an answer\n")) << c.text();

  // A form closed while it asks takes no more lines, and the next open asks afresh.
  std::promise<Result<void>> reopened;
  c.desktop->post([&] {
    (void)c.desktop->open_or_focus_window(spec);
    c.desktop->close_window("w");
    reopened.set_value(c.desktop->open_or_focus_window(spec));
  });
  ASSERT_TRUE(reopened.get_future().get().ok());
  // The first prompt was still waiting on its line, so the closing notice lands right behind it.
  EXPECT_TRUE(c.wait_for("First: [Form] closed\n\n[Form]\nFirst: ")) << c.text();

  // A window without fields has nothing the console can show.
  WindowSpec page;
  page.label = "p";
  page.page = "index.html";
  std::promise<Result<void>> refused;
  c.desktop->post([&] { refused.set_value(c.desktop->open_or_focus_window(page)); });
  EXPECT_EQ(refused.get_future().get().error_text(), "the console has no view for index.html");
}

TEST(ConsoleDesktop, AQuestionFromATaskWaitsForItsLineAndEndOfInputCancelsTheNext) {
  Console c;
  c.start();
  Question q;
  q.title = "Update available";
  q.text = "Install?";
  auto first = std::async(std::launch::async, [&] { return c.desktop->ask(q); });
  ASSERT_TRUE(c.wait_for("answer [y] Yes / [n] No / [c] Cancel: ")) << c.text();
  // Padding and upper case are deliberate: the answer still has to count as Yes.
  c.type(" YES \n");
  EXPECT_EQ(first.get(), Answer::Yes);
  ::close(c.fds[1]);
  // Keeps the destructor from closing a descriptor number that may have been reused since.
  c.fds[1] = -1;
  auto second = std::async(std::launch::async, [&] { return c.desktop->ask(q); });
  EXPECT_EQ(second.get(), Answer::Cancel);
}

}  // namespace
}  // namespace nestora::platform
