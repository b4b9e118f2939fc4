// The sidecar spawner on Windows against real child processes: output relay, arguments and
// environment, stdin, and the process tree going down with a stop or with the shell. The
// helper programs are found beside this test, or in the folder NESTORA_TEST_HELPERS names.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/process.h"

namespace nestora {
namespace {

using platform::OutputEvent;
using namespace std::chrono_literals;

std::filesystem::path helper(const char* name) {
  wchar_t dir[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"NESTORA_TEST_HELPERS", dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::filesystem::path(std::wstring(dir, n)) / (std::string(name) + ".exe");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / (std::string(name) + ".exe");
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

struct Collected {
  std::vector<std::string> out, err, errors;
  std::optional<OutputEvent> terminated;
  bool terminated_last = true;
};

// Reads the channel to its end; a channel that does not end within `limit` fails the test
// instead of hanging it (the reader is then left behind, blocked).
Collected collect(std::shared_ptr<platform::EventChannel> events, std::chrono::seconds limit = 30s) {
  auto done = std::async(std::launch::async, [events] {
    Collected c;
    while (auto ev = events->next()) {
      if (c.terminated) c.terminated_last = false;
      switch (ev->kind) {
        case OutputEvent::Kind::Stdout: c.out.push_back(ev->data); break;
        case OutputEvent::Kind::Stderr: c.err.push_back(ev->data); break;
        case OutputEvent::Kind::Error: c.errors.push_back(ev->data); break;
        case OutputEvent::Kind::Swept: break;
        case OutputEvent::Kind::Terminated: c.terminated = *ev; break;
      }
    }
    return c;
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the event channel did not end within " << limit.count() << "s";
    static std::vector<std::future<Collected>> stuck;  // its destructor would block
    stuck.push_back(std::move(done));
    return {};
  }
  return done.get();
}

platform::Sidecar spawn(const char* program, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SidecarCommand cmd;
  cmd.program = helper(program);
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  auto s = platform::spawn_sidecar(cmd);
  if (!s) throw std::runtime_error(s.error_text());
  return std::move(*s);
}

// The next `n` stdout lines of the form "<prefix><pid>", as pids.
std::vector<DWORD> read_pids(platform::EventChannel& events, std::size_t n, const std::string& prefix = "pid ") {
  std::vector<DWORD> pids;
  while (pids.size() < n) {
    auto ev = events.next();
    if (!ev) break;
    if (ev->kind != OutputEvent::Kind::Stdout) continue;
    if (ev->data.rfind(prefix, 0) == 0) pids.push_back(std::stoul(ev->data.substr(prefix.size())));
  }
  return pids;
}

// Handles to the processes, taken while they run so a reused pid cannot fool the check.
std::vector<HANDLE> open_all(const std::vector<DWORD>& pids) {
  std::vector<HANDLE> handles;
  for (DWORD pid : pids) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    EXPECT_NE(h, nullptr) << "pid " << pid << " is not running";
    if (h != nullptr) handles.push_back(h);
  }
  return handles;
}

// How many of the processes are still running after `limit`; ends the survivors and closes
// the handles either way.
int survivors(std::vector<HANDLE>& handles, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int alive = 0;
  for (HANDLE h : handles) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(left.count(), 0))) != WAIT_OBJECT_0) {
      ++alive;
      TerminateProcess(h, 9);
    }
    CloseHandle(h);
  }
  handles.clear();
  return alive;
}

TEST(SidecarWin, RelaysLinesStderrAndTheExitCode) {
  auto s = spawn("relay_child", {"o" + hex("ok\r\n"), "e" + hex("warn one\n"), "o" + hex("a\rb\n\n"), "s30",
                                 "e" + hex("no end"), "o" + hex("c\r"), "s30", "o" + hex("\nd"), "x7"});
  auto c = collect(s.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"ok", "a", "b", "", "c", "d"}));
  EXPECT_EQ(c.err, (std::vector<std::string>{"warn one", "no end"}));
  EXPECT_TRUE(c.errors.empty());
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_TRUE(c.terminated_last);
  EXPECT_EQ(c.terminated->code, 7);
  EXPECT_EQ(c.terminated->signal, std::nullopt);
  EXPECT_FALSE(s.events->next().has_value());  // closed for good
}

TEST(SidecarWin, DeliversEverythingWrittenJustBeforeTheExit) {
  // One write larger than a read, then the exit at once: most of it is still in the pipe
  // when the exit is seen.
  constexpr int kLines = 30000;
  auto s = spawn("relay_child", {"n" + std::to_string(kLines), "o" + hex("last"), "x0"});
  auto c = collect(s.events);
  ASSERT_EQ(c.out.size(), kLines + 1u);
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(c.out[i], "line " + std::to_string(i));
  EXPECT_EQ(c.out.back(), "last");
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_TRUE(c.terminated_last);
}

TEST(SidecarWin, SetsTheCommandsVariablesForTheChildOnly) {
  SetEnvironmentVariableW(L"NESTORA_WIN_REPLACED", L"old");
  auto s = spawn("relay_child", {"vNESTORA_WIN_ONLY_CHILD", "vNESTORA_WIN_REPLACED", "vPATH"},
                 {{"NESTORA_WIN_ONLY_CHILD", "a value with spaces"}, {"nestora_win_replaced", "new"}});
  auto c = collect(s.events);
  SetEnvironmentVariableW(L"NESTORA_WIN_REPLACED", nullptr);
  ASSERT_EQ(c.out.size(), 3u);
  EXPECT_EQ(c.out[0], "NESTORA_WIN_ONLY_CHILD=a value with spaces (1)");
  // Names are one variable whatever their case: replaced, not added beside.
  EXPECT_EQ(c.out[1], "NESTORA_WIN_REPLACED=new (1)");
  EXPECT_EQ(c.out[2].rfind("PATH=", 0), 0u) << c.out[2];  // the shell's own environment is passed on
  EXPECT_EQ(GetEnvironmentVariableW(L"NESTORA_WIN_ONLY_CHILD", nullptr, 0), 0u);
}

TEST(SidecarWin, ArgumentsArriveIntact) {
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "trailing \\\\",
      "back\\\\\"quote",
      "\\\\server\\share\\",
      "tab\there",
      "caf\xC3\xA9 \xE2\x80\xA6",
      "a\\b c\\\\d",
  };
  std::vector<std::string> cmd = {"a"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto s = spawn("relay_child", cmd);
  auto c = collect(s.events);
  std::vector<std::string> expected;
  for (const auto& a : args) expected.push_back("[" + a + "]");
  EXPECT_EQ(c.out, expected);
}

TEST(SidecarWin, StdinReachesTheChildAndAClosedReaderIsAnError) {
  auto s = spawn("relay_child", {"r", "x0"});
  ASSERT_TRUE(s.child->write_stdin("hello there\n").ok());
  auto c = collect(s.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"in:hello there"}));
  // Wine closes a dead process's handles a moment after it reports the exit; until then a
  // write still lands in the pipe.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  Result<void> late;
  int tries = 0;
  while ((late = s.child->write_stdin("nobody reads this\n")).ok() && std::chrono::steady_clock::now() < deadline) {
    ++tries;
    Sleep(10);
  }
  std::printf("the write failed after %d writes that went through\n", tries);
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(late.error_text().rfind("write stdin: ", 0), 0u) << late.error_text();
}

TEST(SidecarWin, AMissingProgramIsAnErrorWithTheOsText) {
  platform::SidecarCommand cmd;
  cmd.program = helper("no_such_program");
  auto s = platform::spawn_sidecar(cmd);
  ASSERT_FALSE(s.ok());
  const std::string prefix = "CreateProcessW " + cmd.program.string() + ": ";
  EXPECT_EQ(s.error_text().rfind(prefix, 0), 0u) << s.error_text();
  EXPECT_GT(s.error_text().size(), prefix.size());
}

TEST(SidecarWin, RefusesACommandItCannotPassOn) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  const std::string bad_utf8 = "caf\xE9";
  const std::vector<Case> cases = {
      {{"ok", bad_utf8}, {}, "argument 2 is not valid UTF-8 or holds a NUL"},
      {{std::string("a\0b", 3)}, {}, "argument 1 is not valid UTF-8 or holds a NUL"},
      {{}, {{"A=B", "x"}}, "environment variable name is invalid: \"A=B\""},
      {{}, {{"", "x"}}, "environment variable name is invalid: \"\""},
      {{},
       {{"NESTORA_SECRET", bad_utf8}},
       "environment variable NESTORA_SECRET: the value is not valid UTF-8 or holds a NUL"},
  };
  for (const auto& c : cases) {
    platform::SidecarCommand cmd;
    cmd.program = helper("relay_child");
    cmd.args = c.args;
    cmd.env = c.env;
    auto s = platform::spawn_sidecar(cmd);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_NE(s.error_text().find(c.error), std::string::npos) << s.error_text();
  }
}

TEST(SidecarWin, InheritsNoOtherHandleOfTheShell) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  char value[32];
  std::snprintf(value, sizeof value, "w%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(write_end)));
  auto s = spawn("relay_child", {value, "x0"});
  CloseHandle(write_end);
  // With the write end only ours, closing it ends the pipe; an inherited copy would have
  // carried the child's "x".
  char got = 0;
  DWORD n = 0;
  BOOL read = ReadFile(read_end, &got, 1, &n, nullptr);
  EXPECT_FALSE(read && n == 1) << "the child inherited the shell's pipe";
  CloseHandle(read_end);
  collect(s.events);
}

TEST(SidecarWin, EndsOnceTheChildExitsWhileAGrandchildHoldsThePipes) {
  auto s = spawn("relay_child", {"g60000", "o" + hex("tail without end"), "x5"});
  auto c = collect(s.events);
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_EQ(c.terminated->code, 5);
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[1], "tail without end");
  ASSERT_EQ(c.out[0].rfind("grandchild ", 0), 0u) << c.out[0];
  auto handles = open_all({static_cast<DWORD>(std::stoul(c.out[0].substr(11)))});
  // The child is gone; its kill still ends what it left in the tree.
  EXPECT_TRUE(s.child->kill().ok());
  EXPECT_EQ(survivors(handles, 10s), 0);
}

TEST(SidecarWin, DroppingTheHandleAndChannelLeavesTheChildRunning) {
  std::vector<HANDLE> handles;
  {
    auto s = spawn("tree_node", {"2"});
    handles = open_all(read_pids(*s.events, 2));
    ASSERT_EQ(handles.size(), 2u);
  }
  for (HANDLE h : handles) EXPECT_EQ(WaitForSingleObject(h, 500), static_cast<DWORD>(WAIT_TIMEOUT));
  survivors(handles, 0ms);  // ends them
}

TEST(SidecarWin, StopTreeAndTheFallbackKillLeaveNoSurvivor) {
  auto s = spawn("tree_node", {"4"});
  auto pids = read_pids(*s.events, 4);
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(pids[0], s.child->pid());
  auto handles = open_all(pids);
  // As the shell's shutdown does it: the tree stop, and the kill when it did not succeed.
  const auto start = std::chrono::steady_clock::now();
  const auto stop = s.child->stop_tree();
  const auto stopped = std::chrono::steady_clock::now();
  if (stop.outcome != platform::TreeStop::Outcome::Succeeded) {
    auto killed = s.child->kill();
    EXPECT_TRUE(killed.ok()) << killed.error_text();
  }
  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("stop_tree: outcome %d, detail \"%s\", %lld ms; then kill %lld ms\n", static_cast<int>(stop.outcome),
              stop.detail.c_str(), ms(stopped - start), ms(std::chrono::steady_clock::now() - stopped));
  EXPECT_EQ(survivors(handles, 10s), 0);
  auto c = collect(s.events);
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_TRUE(c.terminated->code.has_value());
}

TEST(SidecarWin, TheTreeDiesWithTheShellWhenTheShellIsKilled) {
  auto shell = spawn("sidecar_shell", {"4", helper("tree_node").string(), "4"});
  auto pids = read_pids(*shell.events, 4);
  ASSERT_EQ(pids.size(), 4u) << "the shell did not relay the tree's pids";
  auto handles = open_all(pids);
  HANDLE shell_process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, shell.child->pid());
  ASSERT_NE(shell_process, nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(TerminateProcess(shell_process, 9));
  EXPECT_EQ(survivors(handles, 20s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("tree gone %lld ms after the shell was killed\n", static_cast<long long>(took.count()));
  WaitForSingleObject(shell_process, 5000);
  CloseHandle(shell_process);
}

}  // namespace
}  // namespace nestora
