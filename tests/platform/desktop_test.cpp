// The rules the Desktop base keeps for every backend, through the recording fake.
#include "platform/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fake_desktop.h"
#include "support/log_capture.h"

namespace nestora::platform {
namespace {

using support::FakeDesktop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

WindowSpec window(const std::string& label) {
  WindowSpec w;
  w.label = label;
  w.title = label;
  return w;
}
Question question(const std::string& title) {
  Question q;
  q.title = title;
  return q;
}
Notice notice(const std::string& title) { return Notice{title, "text"}; }

// The exits must wait their turn behind posted work. exit(1) is asked while allow is false and is
// refused, the posted task sets allow, and exit(7) is then asked and accepted. If the veto were
// asked inside exit() itself, 7 would be refused too, because the task could not have run yet.
TEST(DesktopExit, TheVetoIsAskedBeforeEveryExitAndAVetoedOneKeepsTheLoopRunning) {
  FakeDesktop d;
  d.use_event_loop();
  std::vector<int> asked;
  std::vector<int> ended;
  bool allow = false;
  RunHandlers h;
  h.on_ready = [&]() -> Result<void> {
    d.exit(1);                      // vetoed
    d.post([&] { allow = true; });  // still runs: the loop goes on
    d.exit(7);
    return ok();
  };
  h.on_exit_requested = [&](int code) {
    asked.push_back(code);
    return allow;
  };
  h.on_exit = [&](int code) { ended.push_back(code); };
  auto code = d.run(std::move(h));
  ASSERT_TRUE(code.ok()) << code.error_text();
  EXPECT_EQ(*code, 7);
  EXPECT_THAT(asked, ElementsAre(1, 7));
  // on_exit hears only of the exit that goes through; the vetoed 1 leaves no trace here or in
  // d.exits().
  EXPECT_THAT(ended, ElementsAre(7));
  EXPECT_THAT(d.exits(), ElementsAre(7));
  EXPECT_EQ(d.restarts(), 0);
}

TEST(DesktopExit, ARestartPassesTheSameVeto) {
  FakeDesktop d;
  d.use_event_loop();
  int asked = 0;
  RunHandlers h;
  h.on_ready = [&]() -> Result<void> {
    d.restart();
    d.restart();
    return ok();
  };
  // Refuses the first request and accepts the second, so asked ends at 2 while just one restart is
  // carried out.
  h.on_exit_requested = [&](int) { return ++asked == 2; };
  auto code = d.run(std::move(h));
  ASSERT_TRUE(code.ok()) << code.error_text();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(d.restarts(), 1);
  // An accepted restart reaches the backend as a restart, not as an exit with some code.
  EXPECT_THAT(d.exits(), IsEmpty());
}

// Every call gets exactly one answer, whatever its handler does.
TEST(DesktopCommands, EveryCallIsAnsweredExactlyOnce) {
  struct Case {
    const char* name;
    CommandHandler handler;
    std::string answer;
  };
  // The first answer wins and later ones are dropped, even when the later one comes from an
  // exception. An exception's text becomes the rejection with invalid UTF-8 replaced: the byte FF
  // turns into EF BF BD, which is U+FFFD. The thrown 42 carries no text, so the rejection is built
  // from the command's name. A handler that drops its reply unanswered still causes a rejection.
  const Case cases[] = {
      {"resolves twice",
       [](const std::string&, CommandReply r) {
         r.resolve("1");
         r.resolve("2");
       },
       "resolve:1"},
      {"rejects then resolves",
       [](const std::string&, CommandReply r) {
         r.reject("no");
         r.resolve("2");
       },
       "reject:no"},
      {"throws", [](const std::string&, CommandReply) { throw std::runtime_error("bad \xff text"); },
       "reject:bad \xEF\xBF\xBD text"},
      {"throws after resolving",
       [](const std::string&, CommandReply r) {
         r.resolve("1");
         throw std::runtime_error("x");
       },
       "resolve:1"},
      {"throws something else", [](const std::string&, CommandReply) { throw 42; }, "reject:cmd failed"},
      {"forgets", [](const std::string&, CommandReply) {}, "reject:command ended without an answer"},
      {"echoes", [](const std::string& args, CommandReply r) { r.resolve(args); }, "resolve:{\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d;
    d.register_command("cmd", c.handler);
    std::vector<std::string> answers;
    d.invoke("cmd", R"({"a":1})",
             CommandReply([&](std::string s) { answers.push_back("resolve:" + s); },
                          [&](std::string s) { answers.push_back("reject:" + s); }));
    // ElementsAre also checks the length, so a second answer fails the case just as a missing one
    // does.
    EXPECT_THAT(answers, ElementsAre(c.answer));
  }
}

TEST(DesktopCommands, AReplyKeptForLaterIsAnsweredByItsHolderAndAnUnknownCommandIsRejected) {
  FakeDesktop d;
  std::optional<CommandReply> kept;
  // Copying the reply out keeps the call open after the handler returns; without a surviving copy
  // it would be rejected at once, as in the "forgets" case above.
  d.register_command("later", [&](const std::string&, CommandReply r) { kept = r; });
  std::mutex mu;
  std::vector<std::string> answers;
  auto sink = [&](const char* prefix) {
    // prefix is captured by value because it is a parameter of sink and is gone once sink returns;
    // mu and answers belong to the test and can be held by reference.
    return [&, prefix](std::string s) {
      std::lock_guard lock(mu);
      answers.push_back(prefix + s);
    };
  };
  d.invoke("later", "{}", CommandReply(sink("resolve:"), sink("reject:")));
  EXPECT_THAT(answers, IsEmpty());
  // join() makes sure the answer from the other thread is recorded before the next call adds its
  // own, which fixes the order checked below.
  std::thread([&] { kept->resolve("done"); }).join();
  kept.reset();  // the last copy, already answered: nothing more
  d.invoke("missing", "{}", CommandReply(sink("resolve:"), sink("reject:")));
  EXPECT_THAT(answers, ElementsAre("resolve:done", "reject:no command named missing"));
}

TEST(DesktopWindows, OneWindowPerLabelUntilItCloses) {
  FakeDesktop d;
  const WindowSpec a = window("a");
  const WindowSpec b = window("b");
  ASSERT_TRUE(d.open_or_focus_window(a).ok());
  ASSERT_TRUE(d.open_or_focus_window(a).ok());
  ASSERT_TRUE(d.open_or_focus_window(b).ok());
  // windows() holds what was built, so the second request for "a" adds nothing there and shows up
  // in focused() instead.
  EXPECT_THAT(d.windows(), SizeIs(2));
  ASSERT_THAT(d.focused(), SizeIs(1));
  EXPECT_EQ(d.focused()[0].label, "a");

  d.close_window("a");
  ASSERT_TRUE(d.open_or_focus_window(a).ok());
  // Closing takes nothing out of windows(): a, b and the rebuilt a make 3. The count grows because
  // "a" was free again and had to be built rather than focused.
  EXPECT_THAT(d.windows(), SizeIs(3));

  // A window that failed to build holds no label.
  d.fail_open_window("no display");
  const WindowSpec c = window("c");
  EXPECT_EQ(d.open_or_focus_window(c).error_text(), "no display");
  d.fail_open_window(std::nullopt);
  ASSERT_TRUE(d.open_or_focus_window(c).ok());
  EXPECT_THAT(d.windows(), SizeIs(4));
  // Still just the early focus of "a": the retry for "c" built a window, so the failed attempt did
  // not leave its label taken.
  EXPECT_THAT(d.focused(), SizeIs(1));

  EXPECT_FALSE(d.open_or_focus_window(WindowSpec{}).ok());
}

// The closed event frees the label at once, but the window object goes later, from the loop:
// by then a newer window may hold the label, and it must stay.
TEST(DesktopWindows, ALateRemovalOfAClosedWindowLeavesTheNewerOneUnderItsLabel) {
  FakeDesktop d;
  d.use_event_loop();
  Result<void> first = ok(), second = ok(), third = Error{"not run"};
  RunHandlers h;
  h.on_ready = [&]() -> Result<void> {
    first = d.open_or_focus_window(window("a"));
    d.window_events("a").closed();
    second = d.open_or_focus_window(window("a"));  // the label is free again: a new window
    // Queued behind the first window's removal.
    d.post([&] {
      third = d.open_or_focus_window(window("a"));
      d.exit(0);
    });
    return ok();
  };
  ASSERT_TRUE(d.run(std::move(h)).ok());
  ASSERT_TRUE(first.ok() && second.ok()) << first.error_text() << second.error_text();
  EXPECT_TRUE(third.ok()) << third.error_text();
  EXPECT_THAT(d.windows(), SizeIs(2));
  EXPECT_THAT(d.focused(), SizeIs(1));
}

// close_window asks the window; its closed event frees the label. The windows still open when
// the loop ends are destroyed then, without their closed event.
TEST(DesktopWindows, CloseAsksTheWindowAndTheLoopsEndDestroysTheRest) {
  FakeDesktop d;
  d.use_event_loop();
  int live_before_exit = -1;
  RunHandlers h;
  h.on_ready = [&]() -> Result<void> {
    EXPECT_TRUE(d.open_or_focus_window(window("a")).ok());
    EXPECT_TRUE(d.open_or_focus_window(window("b")).ok());
    d.close_window("a");
    d.close_window("never opened");
    EXPECT_TRUE(d.open_or_focus_window(window("a")).ok());  // built anew
    EXPECT_TRUE(d.open_or_focus_window(window("b")).ok());  // still open: focused
    d.post([&] {
      live_before_exit = d.live_windows();
      d.exit(0);
    });
    return ok();
  };
  ASSERT_TRUE(d.run(std::move(h)).ok());
  EXPECT_THAT(d.windows(), SizeIs(3));
  ASSERT_THAT(d.focused(), SizeIs(1));
  EXPECT_EQ(d.focused()[0].label, "b");
  EXPECT_EQ(live_before_exit, 2);
  EXPECT_EQ(d.live_windows(), 0);
}

// A task thread waits for the main thread's answer; the main thread itself cannot wait for
// what only it could do, and gets Cancel with an ERROR instead of a deadlock.
TEST(DesktopPostAndWait, TaskThreadsWaitForTheMainThreadWhichItselfNeverWaits) {
  support::LogCapture logs;
  FakeDesktop d;
  d.use_event_loop();
  d.queue_answer(Answer::Yes);
  // Both variables start at the opposite of what is expected, so an ask() that never assigned its
  // result could not pass.
  Answer on_main = Answer::Yes;
  Answer on_task = Answer::Cancel;
  std::thread task;
  RunHandlers h;
  h.on_ready = [&]() -> Result<void> {
    // on_ready runs on the main thread, so this returns Cancel without reaching the backend and
    // leaves the queued Yes for the task's question.
    on_main = d.ask(question("from main"));
    d.show_notice_blocking(notice("main notice"));
    // The task's waits can be served only after on_ready returns and the loop runs. Its exit(0)
    // comes last, so the loop stays alive until both waits are over.
    task = std::thread([&] {
      on_task = d.ask(question("from task"));
      d.show_notice_blocking(notice("task notice"));
      d.exit(0);
    });
    return ok();
  };
  auto code = d.run(std::move(h));
  task.join();
  ASSERT_TRUE(code.ok()) << code.error_text();
  EXPECT_EQ(on_main, Answer::Cancel);
  EXPECT_EQ(on_task, Answer::Yes);
  ASSERT_THAT(d.questions(), SizeIs(1));
  EXPECT_EQ(d.questions()[0].title, "from task");
  auto shown = d.notices();
  ASSERT_THAT(shown, SizeIs(2));
  EXPECT_EQ(shown[0].notice.title, "main notice");
  // On the main thread the notice is still shown, but without blocking; only the task's notice
  // keeps its wait.
  EXPECT_FALSE(shown[0].blocking);
  EXPECT_EQ(shown[1].notice.title, "task notice");
  EXPECT_TRUE(shown[1].blocking);
  // One ERROR for the question and one for the notice that the main thread tried to wait for.
  EXPECT_THAT(logs.matching("ERROR"), SizeIs(2)) << logs.text();
}

// A question that the loop never reaches is answered Cancel when the loop ends.
TEST(DesktopPostAndWait, AQuestionLeftWhenTheLoopEndsIsCancelled) {
  FakeDesktop d;
  d.use_event_loop();
  d.queue_answer(Answer::Yes);
  Answer answer = Answer::Yes;
  std::thread task;
  RunHandlers h;
  h.on_ready = [&]() -> Result<void> {
    d.exit(0);  // queued first: the loop ends before the question's turn
    // Whether the question is queued behind the exit or arrives after the loop has ended, it must
    // come back as Cancel.
    task = std::thread([&] { answer = d.ask(question("too late")); });
    return ok();
  };
  auto code = d.run(std::move(h));
  // This join would hang if ending the loop left a waiting question without an answer.
  task.join();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(answer, Answer::Cancel);
  // The backend was never asked, so the queued Yes had no chance to be used.
  EXPECT_THAT(d.questions(), IsEmpty());
}

}  // namespace
}  // namespace nestora::platform
