// The sidecar spawner against real child processes: line splitting, event order, exit
// status, and the process tree that it stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/process_fixtures.h"

namespace nestora {
namespace {

using platform::OutputEvent;
using namespace supervisor_test;

// One run's events sorted by kind. Order is kept within each list but not between them, so a test
// can't compare the timing of stdout and stderr lines.
struct Collected {
  std::vector<std::string> out, err, errors;
  std::vector<OutputEvent> swept;
  std::optional<OutputEvent> terminated;
  bool terminated_last = true;
};

// Drains the channel until next() gives nothing. Called before stop_tree(), it relies on the child
// ending by itself.
Collected collect(platform::EventChannel& events) {
  Collected c;
  while (auto ev = events.next()) {
    // Checked before the switch, so the first Terminated event doesn't clear the flag but anything
    // after it does, a second Terminated included.
    if (c.terminated) c.terminated_last = false;
    switch (ev->kind) {
      case OutputEvent::Kind::Stdout: c.out.push_back(ev->data); break;
      case OutputEvent::Kind::Stderr: c.err.push_back(ev->data); break;
      case OutputEvent::Kind::Error: c.errors.push_back(ev->data); break;
      case OutputEvent::Kind::Swept: c.swept.push_back(*ev); break;
      case OutputEvent::Kind::Terminated: c.terminated = *ev; break;
    }
  }
  return c;
}

// Throws because GoogleTest's ASSERT macros need a function returning void; the exception fails
// the calling test.
platform::Sidecar spawn(std::vector<std::string> args) {
  platform::SidecarCommand cmd;
  cmd.program = helper("script_child");
  cmd.args = std::move(args);
  auto s = platform::spawn_sidecar(cmd);
  if (!s) throw std::runtime_error(s.error_text());
  return std::move(*s);
}

// The first letter of an argument picks the action: o and e write to stdout and stderr, s pauses,
// x ends with that exit code.
TEST(Sidecar, SplitsLinesAtLfCrAndCrLfAcrossReads) {
  // Each action is one write; the pauses make the reader see the pieces separately.
  auto s = spawn({
      "o" + hex("ok\r\n"),
      "e" + hex("warn one\n"),
      "o" + hex("a\rb\n\n"),
      "o" + hex("c\r"),
      "s30",
      "o" + hex("\nd"),
      "s30",
      "e" + hex("bad \xff\xfe"),
      "s30",
      "e" + hex("\r\n"),
      "o" + hex("e\r\r\n  spaced  \n"),
      "o" + hex("tail"),
      "x3",
  });
  auto c = collect(*s.events);
  // The LF after the pause completes the CR behind "c", so no empty line appears there. "d" then
  // joins the "e" of a later write into "de", and in "\r\r\n" the first CR ends "de" while the CR
  // LF ends an empty line. "tail" has no line end and is still delivered.
  EXPECT_EQ(c.out, (std::vector<std::string>{"ok", "a", "b", "", "c", "de", "", "  spaced  ", "tail"}));
  // The CR LF for "bad" comes after stdout has been written to, so the two streams must keep
  // separate unfinished lines.
  EXPECT_EQ(c.err, (std::vector<std::string>{"warn one", "bad \xff\xfe"}));
  EXPECT_TRUE(c.errors.empty());
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_TRUE(c.terminated_last);
  EXPECT_EQ(c.terminated->code, 3);
  EXPECT_EQ(c.terminated->signal, std::nullopt);
  EXPECT_FALSE(s.events->next().has_value());  // closed for good
  (void)s.child->stop_tree();
}

// An r action writes a repeat count of the bytes given in hex after the x: 71 is 'q', 78 is 'x',
// 61 is 'a' and 7a is 'z'.
TEST(Sidecar, CutsOverlongLinesWithAMarkerAndKeepsTheSplittingRules) {
  const std::string e_acute = "\xC3\xA9";
  auto s = spawn({
      "r65536x71", "o" + hex("\n"),                 // exactly at the limit: whole
      "r200000x78", "s30", "o" + hex("\nshort\n"),  // the end comes in a later read
      // A cut that would split a two-byte character backs off to the character's start;
      // the CR LF after it, across two reads, is still one line end.
      "r1x61", "r40000xc3a9", "o" + hex("\r"), "s30", "o" + hex("\nnext\n"),
      "r70000x7a",  // unfinished when the child exits
  });
  auto c = collect(*s.events);
  std::string accents;
  // After the one-byte "a", 65535 bytes of the limit remain, which hold 32767 whole two-byte
  // characters. That keeps 65535 of the line's 80001 bytes and leaves out 14466.
  for (int i = 0; i < 32767; ++i) accents += e_acute;
  const std::vector<std::string> expected = {
      std::string(65536, 'q'),
      std::string(65536, 'x') + " \xE2\x80\xA6[truncated 134464 bytes]",
      "short",
      "a" + accents + " \xE2\x80\xA6[truncated 14466 bytes]",
      "next",
      std::string(65536, 'z') + " \xE2\x80\xA6[truncated 4464 bytes]",
  };
  // Fatal, because the loop below indexes both vectors by the expected size.
  ASSERT_EQ(c.out.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(c.out[i].size(), expected[i].size()) << "line " << i;
    // Compared inside EXPECT_TRUE so that a mismatch prints only the two ends of a line, not 64
    // KiB of it.
    EXPECT_TRUE(c.out[i] == expected[i]) << "line " << i << " starts " << c.out[i].substr(0, 20) << " ends "
                                         << c.out[i].substr(c.out[i].size() -
                                                            std::min<std::size_t>(c.out[i].size(), 40));
  }
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_EQ(c.terminated->code, 0);
  (void)s.child->stop_tree();
}

// An exit code and a signal exclude each other: a killed child has an empty code, not 0. What it
// wrote before the signal must still arrive.
TEST(Sidecar, ReportsTheSignalThatEndedTheChild) {
  auto s = spawn({"o" + hex("before\n"), "k9"});
  auto c = collect(*s.events);
  EXPECT_EQ(c.out, std::vector<std::string>{"before"});
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_EQ(c.terminated->code, std::nullopt);
  EXPECT_EQ(c.terminated->signal, 9);
  (void)s.child->stop_tree();
}

TEST(Sidecar, LongOutputArrivesWhole) {
  // More than one read's worth, with a line across every read boundary.
  const std::string line(999, 'x');
  // Each action writes 300 lines of 999 characters, about 300,000 bytes. Two of them make the 600
  // lines expected below.
  auto s = spawn({"l300x999", "l300x999"});
  auto c = collect(*s.events);
  ASSERT_EQ(c.out.size(), 600u);
  for (const auto& l : c.out) ASSERT_EQ(l, line);
  (void)s.child->stop_tree();
}

TEST(Sidecar, StdinReachesTheChildAndDroppingTheHandleClosesIt) {
  auto s = spawn({"c", "o" + hex("done\n")});
  ASSERT_TRUE(s.child->write_stdin("hello\n").ok());
  const pid_t pid = static_cast<pid_t>(s.child->pid());
  // The child is still copying stdin here. If it had already ended, the reset below would show
  // nothing about closing the handle.
  EXPECT_TRUE(running(pid));
  s.child.reset();  // closes stdin: the child copies, writes "done" and ends by itself
  // The channel outlives the child handle: lines and exit code are still read after the reset.
  auto c = collect(*s.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"hello", "done"}));
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_EQ(c.terminated->code, 0);
}

// A program that can't be executed fails spawn_sidecar() itself, with the path and the system's
// reason in the text, so the caller has no channel to read.
TEST(Sidecar, StartErrorsAreReported) {
  platform::SidecarCommand cmd;
  cmd.program = "/nonexistent-nestora-dir/zav-nestora";
  auto r = platform::spawn_sidecar(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "exec /nonexistent-nestora-dir/zav-nestora: No such file or directory");
}

TEST(Sidecar, EnvironmentIsAddedForTheChildOnly) {
  support::TempDir tmp;
  platform::SidecarCommand cmd;
  cmd.program = helper("script_child");
  // An f action writes the value of the named variable, as the child sees it, to the path after
  // the equals sign. HOME covers replacing a variable that usually exists already.
  cmd.args = {"fNESTORA_SIDE_VALUE=" + (tmp.path() / "v").string(), "fHOME=" + (tmp.path() / "home").string()};
  cmd.env = {{"NESTORA_SIDE_VALUE", "only-here"}, {"HOME", "/replaced"}};
  auto s = platform::spawn_sidecar(cmd);
  ASSERT_TRUE(s.ok()) << s.error_text();
  // The events aren't needed, but draining them waits for the child's end, so both files are
  // written before they are read.
  collect(*s->events);
  EXPECT_EQ(support::read_file(tmp.path() / "v"), "only-here");
  EXPECT_EQ(support::read_file(tmp.path() / "home"), "/replaced");
  EXPECT_EQ(std::getenv("NESTORA_SIDE_VALUE"), nullptr);
  (void)s->child->stop_tree();
}

TEST(ProcessTree, StopEndsEveryDescendantIncludingSetsidAndOrphans) {
  auto tree = spawn_tree();
  ASSERT_TRUE(tree.has_value());
  auto* s = &tree->sidecar;
  const auto& pids = tree->pids;
  EXPECT_EQ(pids[0], static_cast<pid_t>(s->child->pid()));
  // Looked up while the root still runs, since its parent can't be found once it is gone.
  auto guardian = parent_of(pids[0]);
  ASSERT_TRUE(guardian.has_value());
  // All four must run first, or the empty list after the stop would prove nothing.
  ASSERT_EQ(alive(pids).size(), 4u);

  auto stop = s->child->stop_tree();
  EXPECT_EQ(stop.outcome, platform::TreeStop::Outcome::Succeeded) << stop.detail;
  // Gone by the time the stop returns, not merely dying, and the guardian with them.
  EXPECT_EQ(alive(pids), std::vector<pid_t>{});
  EXPECT_FALSE(running(*guardian));

  // What was queued before the stop stays readable after it, and the root's end is reported as
  // SIGKILL.
  auto c = collect(*s->events);
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_EQ(c.terminated->signal, SIGKILL);
}

TEST(ProcessTree, DescendantsLeftByAnEndedChildAreStoppedToo) {
  platform::SidecarCommand cmd;
  cmd.program = helper("tree_child");
  cmd.args = {"0"};  // the root exits as soon as it has printed; the other three stay
  auto s = platform::spawn_sidecar(cmd);
  ASSERT_TRUE(s.ok()) << s.error_text();
  // The events end with the root even though three descendants live on. Stopping must therefore
  // work from more than the root's pid, which has already exited.
  auto c = collect(*s->events);
  ASSERT_FALSE(c.out.empty());
  auto pids = parse_pids(c.out[0]);
  ASSERT_EQ(pids.size(), 4u);
  ASSERT_TRUE(c.terminated.has_value());
  EXPECT_EQ(c.terminated->code, 0);
  EXPECT_EQ(alive(pids).size(), 3u);

  auto stop = s->child->stop_tree();
  EXPECT_EQ(stop.outcome, platform::TreeStop::Outcome::Succeeded) << stop.detail;
  EXPECT_EQ(alive(pids), std::vector<pid_t>{});
}

TEST(ProcessTree, TreeEndsWhenTheShellIsKilled) {
  support::ChildProcess shell({helper("tree_shell"), {helper("tree_child").string()}, {}, std::nullopt});
  ASSERT_TRUE(shell.wait_for_output("pids ")) << shell.output();
  // The word "pids " can arrive before the numbers do, so this polls until all four can be parsed.
  ASSERT_TRUE(eventually([&] { return parse_pids(shell.stdout_text()).size() == 4; })) << shell.output();
  auto pids = parse_pids(shell.stdout_text());
  auto guardian = parent_of(pids[0]);
  ASSERT_TRUE(guardian.has_value());
  auto keeper = parent_of(*guardian);
  ASSERT_TRUE(keeper.has_value());
  pids.push_back(*guardian);
  // If the guardian is a direct child of the shell, the keeper is the shell itself, which the test
  // kills. Only a separate process joins the list that has to become empty.
  if (*keeper != shell.pid()) pids.push_back(*keeper);
  ASSERT_EQ(alive(pids).size(), pids.size());

  // SIGKILL can't be handled, so the shell runs no cleanup of its own. No call marks the end of
  // the tree here, hence the polling.
  shell.signal(SIGKILL);
  EXPECT_TRUE(eventually([&] { return alive(pids).empty(); })) << "still alive: " << alive(pids).size();
}

}  // namespace
}  // namespace nestora
