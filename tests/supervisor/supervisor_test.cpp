// spawn_supervisor, the output relay and shutdown_supervisor with real child processes.
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "support/child_process.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/process_fixtures.h"

namespace nestora {
namespace {

using namespace supervisor_test;
using support::LogCapture;

// Must stay 64 lowercase hex digits: one test matches the value the child stored against that
// pattern. make_app gives it to each App, so the log can be searched for it.
const std::string kSecret = "9f8f60264a92a01d2fe69c38d4d41e0760795e47a187fcc9762d21e1f6ef75f2";

TEST(RelayText, DecodesLossilyAndTrimsTheEnd) {
  struct Case {
    std::string bytes, expected;
  };
  // U+FFFD, the replacement character, in UTF-8. The cases below differ in how many of these a
  // broken sequence yields: a cut but so far valid prefix becomes one, while bytes that cannot
  // start or continue a character become one each.
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal a\xFF is split before the b because a hex escape takes in every hex digit that
  // follows, and b is one. The x used elsewhere is not a hex digit, so those literals need no
  // split. In the surrogate case ED may not be followed by A0, so ED, A0 and 80 each count alone
  // and give three replacements.
  const std::vector<Case> cases = {
      {"ok \t\r\n", "ok"},
      {"  leading stays", "  leading stays"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},                               // truncated: one replacement
      {"\xE2\x82x", fffd + "x"},                        // truncated before a valid byte
      {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong: no valid prefix
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98x", fffd + "x"},                    // maximal prefix of a 4-byte form
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // U+1F600
      {"\xC0\xAF", fffd + fffd},                        // never-valid lead byte
      {"x\xE3\x80\x80\xC2\xA0 ", "x"},                  // ideographic space, no-break space
      {"bad \xFF ", "bad " + fffd},
  };
  // One buffer serves all the cases, so text left over from an earlier call would show up in a
  // later result. Each result is compared before the next call can reuse the buffer.
  std::string scratch;
  for (const auto& c : cases) {
    EXPECT_EQ(relay_text(c.bytes, scratch), c.expected) << hex(c.bytes);
  }
}

TEST(RelayText, TerminationRecordText) {
  // The other tests here search the log for these exact texts, so a change of wording has to be
  // made there as well.
  EXPECT_EQ(termination_text(1, std::nullopt), "terminated unexpectedly: code=Some(1) signal=None");
  EXPECT_EQ(termination_text(std::nullopt, 9), "terminated unexpectedly: code=None signal=Some(9)");
  EXPECT_EQ(termination_text(std::nullopt, std::nullopt), "terminated unexpectedly: code=None signal=None");
}

TEST(OutputLogger, LogsEachStreamWithTargetSupervisor) {
  LogCapture log;
  platform::SidecarCommand cmd;
  cmd.program = helper("script_child");
  // Standard output and standard error reach the relay as separate streams, so the s20 steps keep
  // the writes apart; without them the order listed in `expected` would not be certain.
  cmd.args = {
      "o" + hex("ok\r\n"),
      "s20",
      "e" + hex("bad \xFF\xFE end\n"),
      "s20",
      "o" + hex("caf\xC3\xA9 \t\n\n"),
      "s20",
      "e" + hex("x\xE2\x82\r"),
      "s20",
      "o" + hex("no end"),
      "x1",
  };
  auto s = platform::spawn_sidecar(cmd);
  ASSERT_TRUE(s.ok()) << s.error_text();
  supervisor_output_logger(s->events);  // returns after the termination record

  const std::string fffd = "\xEF\xBF\xBD";
  // The third write ends in two line feeds, so it gives the word and then an empty line, which is
  // logged too. The bare CR ends a line as well, and the last text is logged although no line end
  // follows it.
  const std::vector<std::string> expected = {
      " INFO supervisor: ok",
      " WARN supervisor: bad " + fffd + fffd + " end",
      " INFO supervisor: caf\xC3\xA9",
      " INFO supervisor: ",
      " WARN supervisor: x" + fffd,
      " INFO supervisor: no end",
      "ERROR supervisor: terminated unexpectedly: code=Some(1) signal=None",
  };
  auto lines = log.lines();
  // Has to be an ASSERT: the loop below indexes `lines` by the size of `expected`.
  ASSERT_EQ(lines.size(), expected.size()) << log.text();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(expected[i])) << "line " << i << ": " << lines[i];
  }
  (void)s->child->stop_tree();
}

// Real child processes run under a fake desktop and a fake sleeper. The environment picks the
// program and its script, an App starts it, and the tests then look at the log, the process table,
// the notices and the recorded pauses. The Apps are locals of the test bodies, so they are gone
// before these members are destroyed.
class SupervisorTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole test process. Clearing it before each test also removes a
  // value inherited from the caller's shell, which MissingExecutableIsLoggedAndTolerated depends
  // on, since it never sets the variable itself.
  void SetUp() override {
    ::unsetenv("ZAV_SUPERVISOR_BIN");
    ::unsetenv("NESTORA_HELPER_SCRIPT");
  }
  void TearDown() override {
    ::unsetenv("ZAV_SUPERVISOR_BIN");
    ::unsetenv("NESTORA_HELPER_SCRIPT");
  }

  // The App shares the fixture's desktop and sleeper, so what they recorded can still be read
  // after the App has gone.
  App make_app(Config config = Config{}) {
    App app(std::move(config), Paths{}, desktop, kSecret);
    app.runtime().set_sleeper(sleeper);
    return app;
  }

  // Call this before spawn_supervisor, as the values are read from the environment. Both are
  // overwritten each time, so leaving out `script` also wipes the script of an earlier call in the
  // same test.
  static void use_supervisor(const std::filesystem::path& program, const std::string& script = "") {
    ::setenv("ZAV_SUPERVISOR_BIN", program.c_str(), 1);
    ::setenv("NESTORA_HELPER_SCRIPT", script.c_str(), 1);
  }

  // The pid a script_child printed with its `p` action, the n-th such line (0-based).
  std::optional<pid_t> printed_pid(std::size_t n) {
    // Index n needs n + 1 matching lines, hence the strict comparison. If they do not come in time
    // the result is empty, and callers must check it before use.
    if (!eventually([&] { return log.matching("INFO supervisor: pid ").size() > n; })) return std::nullopt;
    auto line = log.matching("INFO supervisor: pid ")[n];
    // The number is whatever follows the last space: a line ending in \"pid 4321\" gives 4321.
    return static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
  }

  LogCapture log;
  support::TempDir tmp;
  std::shared_ptr<support::FakeDesktop> desktop = std::make_shared<support::FakeDesktop>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
};

TEST_F(SupervisorTest, SecretReachesTheChildAndNowhereElse) {
  const auto secret_file = tmp.path() / "secret";
  // The script stores the variable first, then prints its pid, then stays alive. Once printed_pid
  // returns, the file is therefore ready to be read.
  use_supervisor(helper("script_child"), "fZAV_RELAY_TRUST_SECRET=" + secret_file.string() + " p s20000");
  App app = make_app();
  ASSERT_TRUE(spawn_supervisor(app).ok());
  auto pid = printed_pid(0);
  ASSERT_TRUE(pid.has_value()) << log.text();

  EXPECT_EQ(support::read_file(secret_file), kSecret);
  EXPECT_TRUE(std::regex_match(support::read_file(secret_file), std::regex("[0-9a-f]{64}")));
  // The child has the variable but the test process does not: the secret must go into the child's
  // environment alone, not through a setenv in the shell.
  EXPECT_EQ(std::getenv("ZAV_RELAY_TRUST_SECRET"), nullptr);
  EXPECT_EQ(log.text().find(kSecret), std::string::npos);
  EXPECT_EQ(log.matching(" INFO nestora_desktop: spawning supervisor path=" + helper("script_child").string()).size(),
            1u)
      << log.text();

  shutdown_supervisor(app);
  EXPECT_FALSE(running(*pid));
  // Exactly one pause of 500 ms was asked for. The sleeper only records it, so the test does not
  // wait that long.
  EXPECT_EQ(sleeper->pauses(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  const std::string pid_field = " pid=" + std::to_string(*pid);
  EXPECT_EQ(log.matching("INFO nestora_desktop: shutdown_supervisor: SIGTERM → supervisor" + pid_field).size(), 1u)
      << log.text();
  EXPECT_EQ(log.matching("INFO nestora_desktop: shutdown_supervisor: tree kill succeeded" + pid_field).size(), 1u)
      << log.text();
  // The relay writes this record in its own time, so it is waited for. The wait also has to come
  // before log.clear() below: a record arriving after it would break the count of one line.
  EXPECT_TRUE(wait_for_log(log, "ERROR supervisor: terminated unexpectedly: code=None signal=Some(9)")) << log.text();

  // A second stop finds the slot empty: one DEBUG record, no pause.
  log.clear();
  shutdown_supervisor(app);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(lines[0].ends_with("DEBUG nestora_desktop: shutdown_supervisor: no supervisor child registered"));
  EXPECT_EQ(sleeper->pauses().size(), 1u);
}

TEST_F(SupervisorTest, AnEndRightAfterTheStartIsToldOnceAnOrderedStopNever) {
  {
    // Stopped by the shell moments after its start: no surprise, nothing to tell.
    use_supervisor(helper("script_child"), "s20000");
    App app = make_app();
    ASSERT_TRUE(spawn_supervisor(app).ok());
    shutdown_supervisor(app);
    ASSERT_TRUE(wait_for_log(log, "ERROR supervisor: terminated unexpectedly")) << log.text();
    app.runtime().shutdown(std::chrono::seconds(10));  // the relay task has done all it does
    EXPECT_TRUE(desktop->notices().empty());
  }
  // Drops the records of the first half, so the counts below cover only the two early ends that
  // follow.
  log.clear();
  use_supervisor(helper("script_child"), "x1");
  App app = make_app();
  ASSERT_TRUE(spawn_supervisor(app).ok());
  // The notice is shown some time after spawn_supervisor returns. A timeout gives back a shorter
  // list, which the size check catches before shown[0] is read.
  auto shown = desktop->wait_for_notices(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.title, "ZAV Nestora");
  EXPECT_EQ(shown[0].notice.text,
            "The ZAV Nestora services stopped right after they started, so the tray's actions cannot work now.\n\n"
            "Check ~/.zav/data/nestora/desktop/desktop.log for details, then start ZAV Nestora again.");
  // The search text stops at after_ms= because the number differs from run to run.
  EXPECT_EQ(log.matching("ERROR nestora_desktop: supervisor ended right after its start; the local services are "
                         "down after_ms=").size(),
            1u)
      << log.text();
  // A second early end in the same run (an in-place update's new supervisor) is not told again.
  ASSERT_TRUE(spawn_supervisor(app).ok());
  // Lets the relay tasks finish, so both termination records are in the log and a second notice,
  // if there were one, would already be counted.
  app.runtime().shutdown(std::chrono::seconds(10));
  EXPECT_EQ(log.matching("terminated unexpectedly: code=Some(1)").size(), 2u) << log.text();
  EXPECT_EQ(desktop->notices().size(), 1u);
}

TEST_F(SupervisorTest, ShutdownStopsTheWholeTreeBeforeThePause) {
  use_supervisor(helper("tree_child"));
  App app = make_app();
  ASSERT_TRUE(spawn_supervisor(app).ok());
  ASSERT_TRUE(wait_for_log(log, "INFO supervisor: pids ")) << log.text();
  auto pids = parse_pids(log.matching("INFO supervisor: pids ")[0]);
  ASSERT_EQ(pids.size(), 4u);
  // The guardian does not print its pid, so it is found as the parent of the first printed
  // process. With it the list holds 4 + 1 = 5 pids.
  auto guardian = parent_of(pids[0]);
  ASSERT_TRUE(guardian.has_value());
  pids.push_back(*guardian);
  ASSERT_EQ(alive(pids).size(), 5u);

  shutdown_supervisor(app);  // the recording sleeper returns at once: this is before the pause
  // Checked once, without eventually(): the processes must be gone by the time shutdown_supervisor
  // returns, not some time later.
  EXPECT_EQ(alive(pids), std::vector<pid_t>{});
  EXPECT_EQ(sleeper->pauses().size(), 1u);
  EXPECT_FALSE(app.state().has_supervisor_child());
}

// The guardian (the supervisor's parent) and its keeper (the guardian's parent) watch each
// other: whichever is killed, the other ends the whole tree, daemons that left the session
// included. The guardian's death is the one the shell hears about, with the count.
TEST_F(SupervisorTest, KillingTheGuardianOrItsKeeperLeavesNoSurvivor) {
  for (const bool kill_keeper : {false, true}) {
    SCOPED_TRACE(kill_keeper ? "keeper killed" : "guardian killed");
    log.clear();
    use_supervisor(helper("tree_child"));
    App app = make_app();
    ASSERT_TRUE(spawn_supervisor(app).ok());
    ASSERT_TRUE(wait_for_log(log, "INFO supervisor: pids ")) << log.text();
    auto pids = parse_pids(log.matching("INFO supervisor: pids ")[0]);
    ASSERT_EQ(pids.size(), 4u);
    auto guardian = parent_of(pids[0]);
    ASSERT_TRUE(guardian.has_value());
    auto keeper = parent_of(*guardian);
    ASSERT_TRUE(keeper.has_value());
    pids.push_back(*guardian);
    if (kill_keeper) {
      // Stops the test from sending SIGKILL to itself: with no keeper in between, the guardian's
      // parent is this very process.
      ASSERT_NE(*keeper, ::getpid()) << "nothing stands behind the guardian";
    }
    // The test's own pid must stay out of the list, or the wait for an empty list below could
    // never succeed.
    if (*keeper != ::getpid()) pids.push_back(*keeper);
    // Shows that everything runs before the kill; otherwise an empty list afterwards would prove
    // nothing.
    ASSERT_EQ(alive(pids).size(), pids.size());

    ::kill(kill_keeper ? *keeper : *guardian, SIGKILL);
    EXPECT_TRUE(eventually([&] { return alive(pids).empty(); })) << "still alive: " << alive(pids).size();
    EXPECT_TRUE(wait_for_log(log, "ERROR supervisor: terminated unexpectedly: ")) << log.text();
    // Looked up without a further wait, so the test counts on this record being in the log before
    // the termination record awaited above.
    const auto swept = log.matching("WARN nestora_desktop: process guardian died — its remaining processes were swept");
    if (kill_keeper) {
      EXPECT_TRUE(swept.empty()) << log.text();
    } else {
      ASSERT_EQ(swept.size(), 1u) << log.text();
      // The count is that of the four printed processes. The guardian is not among them; its own
      // end is what the status tells.
      EXPECT_TRUE(swept[0].ends_with(" status=signal: 9 swept=4")) << swept[0];
    }
    shutdown_supervisor(app);
  }
}

TEST_F(SupervisorTest, SpawnWhileRegisteredReplacesTheHandleAndLeavesTheOldChild) {
  use_supervisor(helper("script_child"), "p s20000");
  App app = make_app();
  ASSERT_TRUE(spawn_supervisor(app).ok());
  auto first = printed_pid(0);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(spawn_supervisor(app).ok());
  auto second = printed_pid(1);
  ASSERT_TRUE(second.has_value());

  // Taking the handle empties the slot and moves ownership here. It has to be stored again, or
  // shutdown_supervisor would find no child to stop.
  auto handle = app.state().take_supervisor_child();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(static_cast<pid_t>(handle->pid()), *second);
  app.state().store_supervisor_child(std::move(handle));
  shutdown_supervisor(app);
  EXPECT_FALSE(running(*second));
  // Replacing the handle did not end the first child, and nothing in the App can reach it now. The
  // test kills it itself so that it does not linger until its script runs out.
  EXPECT_TRUE(running(*first));
  ::kill(*first, SIGKILL);
}

TEST_F(SupervisorTest, SpawnFailureIsReturnedWithItsPrefix) {
  // The file exists but has no execute permission, so the exec itself fails. This is an error for
  // the caller, unlike a binary that cannot be found, which the next test expects to be tolerated.
  const auto not_executable = tmp.path() / "zav-nestora";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  std::filesystem::permissions(not_executable,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  use_supervisor(not_executable);
  App app = make_app();
  auto r = spawn_supervisor(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "spawn supervisor: exec " + not_executable.string() + ": Permission denied");
  EXPECT_FALSE(app.state().has_supervisor_child());
}

TEST_F(SupervisorTest, MissingExecutableIsLoggedAndTolerated) {
  Config config;
  config.supervisor_base_name = "nestora-test-absent-supervisor";
  App app = make_app(config);
  auto r = spawn_supervisor(app);
  // Success although nothing was started: only the log record and the empty slot tell the
  // difference.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(log.matching("ERROR nestora_desktop: supervisor binary not found — tray will run without backend").size(),
            1u)
      << log.text();
  EXPECT_FALSE(app.state().has_supervisor_child());
}

TEST_F(SupervisorTest, FallsBackToTheChildKillWhenTheTreeKillCannotBeAsked) {
  use_supervisor(helper("script_child"), "p s20000");
  App app = make_app();
  ASSERT_TRUE(spawn_supervisor(app).ok());
  auto pid = printed_pid(0);
  ASSERT_TRUE(pid.has_value());
  // Asked while the child is known to run; once it has ended, its parent can no longer be looked
  // up.
  auto guardian = parent_of(*pid);
  ASSERT_TRUE(guardian.has_value());

  // Without its guardian the child dies too, and the relay says why it has no exit status.
  ::kill(*guardian, SIGKILL);
  EXPECT_TRUE(wait_for_log(log, "ERROR supervisor: terminated unexpectedly: code=None signal=None")) << log.text();
  EXPECT_EQ(
      log.matching("ERROR supervisor: stream error: wait: the process guardian ended without the child's exit status")
          .size(),
      1u)
      << log.text();

  shutdown_supervisor(app);
  // The kernel may release the dead guardian's control socket a little after its status
  // pipe: the request then either cannot be sent or goes unanswered. Both fall back.
  const std::string pid_field = " pid=" + std::to_string(*pid);
  auto unreachable =
      log.matching(" WARN nestora_desktop: tree kill could not be requested — falling back to child.kill()" +
                   pid_field + " err=process guardian unreachable: ");
  auto unanswered = log.matching(" WARN nestora_desktop: tree kill failed — falling back to child.kill()" + pid_field +
                                 " status=signal: 9");
  // Exactly one of the two records must appear, whichever way the race went: 1 + 0 or 0 + 1. Two
  // would mean that the fallback ran twice.
  EXPECT_EQ(unreachable.size() + unanswered.size(), 1u) << log.text();
  EXPECT_TRUE(log.matching("tree kill succeeded").empty());
  EXPECT_EQ(sleeper->pauses().size(), 1u);
}

}  // namespace
}  // namespace nestora
