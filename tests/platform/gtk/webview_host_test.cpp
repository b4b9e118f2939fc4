// The web-view host against the real helper program and a real WebKit on a virtual display:
// page calls through the bridge and their answers, the window's end from either side, no
// process left behind, navigation out of the page refused. A scripted stand-in for the
// helper covers what the real one never sends (broken lines) and one that will not end.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/webview_host.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CommandReply;
using platform::WebviewHost;
using platform::WindowSpec;
using support::ChildProcess;

// The host's events as the GTK desktop fills them: answers come back through the process's
// main context, which the tests turn.
WebviewHost::Callbacks callbacks(std::function<void(const std::string&, const std::string&, CommandReply)> invoke,
                                 std::function<void()> closed) {
  WebviewHost::Callbacks c;
  c.invoke = std::move(invoke);
  c.closed = std::move(closed);
  c.post_to_ui = platform::post_to_gtk_main;
  return c;
}

fs::path probe_helper() { return fs::path(NESTORA_TEST_BIN_DIR).parent_path() / "test-helpers" / "webview_probe"; }

// ---------------------------------------------------------------- the virtual display

// Starts `program` with `args`, which prints one line on its standard output when it is
// ready (Xvfb's display number, the bus's address); that line, or an error.
std::string start_and_read_line(std::unique_ptr<ChildProcess>& child, const std::string& program,
                                std::vector<std::string> args) {
  gchar* found = g_find_program_in_path(program.c_str());
  if (found == nullptr) return "error: " + program + " is not installed (scripts/deps installs it)";
  std::string path = found;
  g_free(found);
  child = std::make_unique<ChildProcess>(ChildProcess::Options{path, std::move(args), {}, {}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = child->stdout_text();
    if (auto end = out.find('\n'); end != std::string::npos) return out.substr(0, end);
    std::this_thread::sleep_for(20ms);
  }
  return "error: " + program + " printed nothing in 20 s: " + child->output();
}

// One Xvfb display and one session bus for the whole test program, started on first use. An
// empty text when they run, else what went wrong: a missing Xvfb fails the tests loudly.
const std::string& virtual_display() {
  static std::unique_ptr<ChildProcess> xvfb, bus;
  static const std::string problem = [] {
    std::string number =
        start_and_read_line(xvfb, "Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (number.rfind("error: ", 0) == 0) return number;
    std::string address = start_and_read_line(bus, "dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (address.rfind("error: ", 0) == 0) return address;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    // For a helper built with AddressSanitizer: library caches it never frees (the file
    // names them) are no leak of ours.
    std::string lsan = getenv("LSAN_OPTIONS") != nullptr ? std::string(getenv("LSAN_OPTIONS")) + ":" : "";
    setenv("LSAN_OPTIONS", (lsan + "suppressions=" NESTORA_TEST_SOURCE_DIR "/tests/lsan.supp").c_str(), 1);
    return std::string();
  }();
  return problem;
}

bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// ---------------------------------------------------------------- the fixture

struct Call {
  std::string name;
  std::string args;
  CommandReply reply;
};

class WebviewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(virtual_display(), "");
    // Wakes the loop now and then, so a wait checks its condition even when nothing happens.
    tick_ = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }
  void TearDown() override {
    host_.reset();
    g_source_remove(tick_);
    // Answers posted to the loop after a host went: let them run into nothing.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  WindowSpec spec(const std::string& page) {
    return WindowSpec{.label = "create-agent",
                      .title = "Create Agent",
                      .page = page,
                      .width = 440,
                      .height = 460,
                      .command = {},
                      .fields = {}};
  }

  void start(const std::string& page, const fs::path& helper = probe_helper()) {
    auto started = WebviewHost::start(helper, spec(page),
                                      callbacks(
                                          [this](const std::string& name, const std::string& args, CommandReply reply) {
                                            calls_.push_back(Call{name, args, std::move(reply)});
                                          },
                                          [this] { ++closed_; }));
    ASSERT_TRUE(started.ok()) << started.error_text();
    host_ = std::move(started.value());
    helper_pid_ = find_helper(helper);
    ASSERT_GT(helper_pid_, 0) << "no helper process found";
  }

  static pid_t find_helper(const fs::path& helper) {
    for (pid_t pid : support::descendants(getpid())) {
      // A script's command line starts with its interpreter.
      if (support::proc_cmdline(pid).find(helper.string() + " --label ") != std::string::npos) return pid;
    }
    return -1;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }

  Call next_call() {
    if (!run_until([this] { return !calls_.empty(); })) {
      ADD_FAILURE() << "the page made no call";
      return Call{"", "", CommandReply(nullptr, nullptr)};
    }
    Call c = std::move(calls_.front());
    calls_.pop_front();
    return c;
  }

  std::unique_ptr<WebviewHost> host_;
  std::deque<Call> calls_;
  int closed_ = 0;
  pid_t helper_pid_ = -1;
  guint tick_ = 0;
};

// ---------------------------------------------------------------- the real helper

TEST_F(WebviewHostTest, PageCallsGetTheShellsAnswersAndThePageClosesItsWindow) {
  start("probe.html");

  // The page's first report: its own script ran, a missing file failed to load, and text
  // written in the page arrives as the same UTF-8.
  Call c = next_call();
  EXPECT_EQ(c.name, "step");
  EXPECT_EQ(c.args, R"({"hello":"héllo → ✓","missing":"error"})");
  EXPECT_TRUE(host_->focus().ok());

  // Commands answer from task threads.
  std::thread([reply = c.reply] { reply.resolve(R"({"a":[1,2.5,{"b":null}],"s":"x\ny","u":"→"})"); }).join();
  c = next_call();
  EXPECT_EQ(c.args, R"({"resolved":{"a":[1,2.5,{"b":null}],"s":"x\ny","u":"→"}})");

  struct Answer {
    std::function<void(const CommandReply&)> give;
    std::string page_saw;  // the page's next report
  };
  const std::vector<Answer> answers = {
      {[](const CommandReply& r) { r.reject("worker unreachable: connection refused"); },
       R"({"rejected":"worker unreachable: connection refused"})"},
      {[](const CommandReply& r) { r.resolve(R"("just text")"); }, R"({"resolved":"just text"})"},
      {[](const CommandReply& r) { r.resolve("null"); }, R"({"resolved":null})"},
      // A handler's broken result must not leave the page waiting.
      {[](const CommandReply& r) { r.resolve("{not json"); }, "{\"rejected\":\"invalid command result: "},
      // Too long for one line of the protocol: the helper would drop it and the page wait.
      {[](const CommandReply& r) { r.resolve('"' + std::string(1100000, 'x') + '"'); },
       R"({"rejected":"the command result is longer than 1 MiB"})"},
  };
  for (const auto& a : answers) {
    a.give(c.reply);
    c = next_call();
    EXPECT_EQ(c.args.substr(0, a.page_saw.size()), a.page_saw);
  }

  c.reply.resolve(R"({"do":"close"})");
  ASSERT_TRUE(run_until([this] { return closed_ == 1; }));
  // Collected by the host without waiting for its end.
  EXPECT_TRUE(run_until([this] { return gone(helper_pid_); }, 5s));
  run_until([] { return false; }, 200ms);
  EXPECT_EQ(closed_, 1);
  EXPECT_FALSE(host_->focus().ok());
}

TEST_F(WebviewHostTest, EndingTheHostWithTheWindowOpenLeavesNoProcess) {
  support::LogCapture log;
  start("probe.html");
  Call c = next_call();
  std::vector<pid_t> webkit = support::descendants(helper_pid_);
  EXPECT_FALSE(webkit.empty()) << "expected WebKit's own processes below the helper";

  host_.reset();
  EXPECT_TRUE(gone(helper_pid_));
  for (pid_t pid : webkit) {
    EXPECT_TRUE(run_until([pid] { return !support::process_alive(pid); }, 10s)) << support::proc_cmdline(pid);
  }
  // The helper ended by itself; it was not killed.
  EXPECT_TRUE(log.matching("killed").empty()) << log.text();

  // An answer that comes after the host is gone goes nowhere.
  c.reply.resolve("{}");
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(closed_, 0);
}

TEST_F(WebviewHostTest, CloseFromTheShellEndsTheWindowWithACallPending) {
  start("probe.html");
  Call c = next_call();
  host_->close();
  ASSERT_TRUE(run_until([this] { return closed_ == 1; }));
  EXPECT_TRUE(run_until([this] { return gone(helper_pid_); }, 5s));
  c.reply.resolve("{}");  // too late: ignored
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(closed_, 1);
}

TEST_F(WebviewHostTest, ThePageCannotLeaveOrReachTheNetwork) {
  test::LoopbackServer server;
  start("navigate.html");
  Call c = next_call();
  ASSERT_EQ(c.name, "where");
  c.reply.resolve(R"({"url":")" + server.url() + R"("})");

  c = next_call();
  EXPECT_EQ(c.name, "stayed");
  EXPECT_EQ(c.args, R"({"href":"nestora://app/navigate.html","tries":["fetch failed"]})");
  EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------- a stand-in helper

TEST_F(WebviewHostTest, BrokenLinesAreIgnoredAndAHelperThatWillNotEndIsKilled) {
  support::TempDir dir;
  // A descriptor this process leaves open across exec: the helper must not get it.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  const fs::path script = dir.path() / "helper";
  const fs::path answer = dir.path() / "answer";
  const fs::path fds = dir.path() / "fds";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "[ -e /proc/$$/fd/" << leak[0] << " ] && echo leaked > '" << fds.string() << "'\n"
        << "printf '%s\\n' 'not json' '{\"type\":\"invoke\"}' '{\"type\":\"invoke\",\"id\":-1,\"name\":\"x\"}' "
           "'{\"type\":\"mystery\"}' '[1]' '{\"type\":\"ready\",\"type\":\"closed\"}'\n"
        << "head -c 1100000 /dev/zero | tr '\\0' x; echo\n"
        << "printf '%s\\n' '{\"type\":\"invoke\",\"id\":7,\"name\":\"create_agent_cmd\",\"args\":{\"name\":\"a\"}}'\n"
        << "IFS= read -r line; printf '%s\\n' \"$line\" > '" << answer.string() << "'\n"
        << "printf '%s\\n' '{\"type\":\"closed\"}'\n"
        << "trap '' TERM\n"
        << "exec sleep 60\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  support::LogCapture log;
  start("probe.html", script);
  ::close(leak[0]);
  ::close(leak[1]);

  Call c = next_call();
  EXPECT_EQ(c.name, "create_agent_cmd");
  EXPECT_EQ(c.args, R"({"name":"a"})");
  EXPECT_EQ(closed_, 0) << "a line with a repeated type counts as nothing";
  c.reply.resolve(R"({"ok":true})");
  ASSERT_TRUE(run_until([this] { return closed_ == 1; }));
  EXPECT_EQ(support::read_file(answer), "{\"type\":\"resolve\",\"id\":7,\"value\":{\"ok\":true}}\n");
  EXPECT_FALSE(fs::exists(fds)) << "the helper inherited a descriptor";
  EXPECT_EQ(log.matching("invalid line").size(), 6u) << log.text();
  EXPECT_EQ(log.matching("longer than 1 MiB").size(), 1u) << log.text();

  // It ignores both the close and the end of its input.
  host_.reset();
  EXPECT_TRUE(gone(helper_pid_));
  EXPECT_EQ(log.matching("killed").size(), 1u);
}

// A helper that calls but never reads its answers: 10 MiB of them must not pile up in the
// tray, and a helper that does not keep up has no working window left.
TEST_F(WebviewHostTest, AHelperThatDoesNotReadItsAnswersIsEnded) {
  support::TempDir dir;
  const fs::path script = dir.path() / "helper";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "i=0\n"
        << "while [ $i -lt 20 ]; do i=$((i+1)); printf '{\"type\":\"invoke\",\"id\":%d,\"name\":\"x\"}\\n' $i; done\n"
        << "exec sleep 60\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  support::LogCapture log;
  std::size_t answered = 0;
  auto started = WebviewHost::start(script, spec("probe.html"),
                                    callbacks(
                                        [&answered](const std::string&, const std::string&, CommandReply reply) {
                                          ++answered;
                                          reply.resolve('"' + std::string(512 * 1024, 'a') + '"');
                                        },
                                        [this] { ++closed_; }));
  ASSERT_TRUE(started.ok()) << started.error_text();
  host_ = std::move(started.value());
  helper_pid_ = find_helper(script);

  // Without a bound this waits out its limit while the tray's memory grows.
  ASSERT_TRUE(run_until([this] { return closed_ == 1; })) << "answered " << answered << " calls\n" << log.text();
  EXPECT_TRUE(run_until([this] { return gone(helper_pid_); }, 5s));
  EXPECT_EQ(log.matching("does not read its answers").size(), 1u) << log.text();
}

TEST_F(WebviewHostTest, AHelperThatCannotStartIsAnError) {
  auto started = WebviewHost::start("/nonexistent/nestora-webview", spec("probe.html"), {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error_text().rfind("start the web-view helper: ", 0), 0u) << started.error_text();
}

}  // namespace
}  // namespace nestora
