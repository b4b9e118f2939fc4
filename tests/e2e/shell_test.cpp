// The real shell binary, headless, with a temporary profile folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "build_switches.h"
#include "support/child_process.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

using support::ChildProcess;
using support::TempDir;

// Gives the date part of a day's log name, as year-month-day. It uses gmtime_r because the tests
// expect the shell to name its files by the UTC day, whatever time zone the machine is in.
std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The ten characters of the date and the terminating null fit in 16 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The constructor starts the process, so whatever the shell must find on disk has to exist before
// a Shell is made. The home member is declared ahead of process because members are destroyed in
// reverse order, so the folder object outlives the process object.
struct Shell {
  TempDir home;
  std::unique_ptr<ChildProcess> process;

  using Env = std::map<std::string, std::optional<std::string>>;
  explicit Shell(Env env = {}, std::vector<std::string> args = {}) {
    // emplace leaves a key that is already there alone, so a value the test passed in wins over
    // each default below: {"HOME", ""} stays empty.
    env.emplace("HOME", home.path().string());
    env.emplace("NO_COLOR", "1");
    // The development supervisor beside the shell starts the services on ports of their own.
    env.emplace(kTestServicePortsVariable, test::service_ports_value(test::free_service_ports()));
    // The console desktop, unless a test hands a display on purpose.
    env.emplace("DISPLAY", std::nullopt);
    env.emplace("WAYLAND_DISPLAY", std::nullopt);
    ChildProcess::Options o;
    o.program = std::string(NESTORA_TEST_BIN_DIR) + "/nestora-desktop";
    o.args = std::move(args);
    o.env = std::move(env);
    o.cwd = home.path();
    process = std::make_unique<ChildProcess>(std::move(o));
  }
  // Built from this struct's own home, not from the HOME in the environment. A test that passes
  // another HOME has to build the path itself, as the FIFO test does.
  std::filesystem::path data_dir() const { return home.path() / ".zav" / "data" / "nestora" / "desktop"; }
};

TEST(ShellE2E, LogsToTheDayFileShowsTheMenuAndQuitsWithZero) {
  Shell shell;
  ASSERT_TRUE(shell.process->wait_for_output("Quit ZAV Nestora")) << shell.process->output();
  auto out = shell.process->output();
  EXPECT_NE(out.find("INFO nestora_desktop: logging to file log_dir="), std::string::npos) << out;
  EXPECT_NE(out.find("Create Workspace\u2026"), std::string::npos);
  EXPECT_NE(out.find("Version 0.0.72"), std::string::npos);

  shell.process->write_stdin("quit\n");
  // Waits for the exit before the log file is read, so that the file is complete.
  EXPECT_EQ(shell.process->wait_exit(), 0) << shell.process->output();

  auto log = support::read_file(shell.data_dir() / ("desktop.log." + utc_date()));
  EXPECT_NE(log.find("logging to file"), std::string::npos) << log;
  // ESC followed by [ opens a terminal colour sequence.
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << "colour codes in the file";
}

// Command-line questions are answered at once: no tray, no supervisor, no log file.
TEST(ShellE2E, VersionHelpAndUnknownArgumentsAnswerWithoutStartingTheTray) {
  struct {
    std::vector<std::string> args;
    int code;
    std::string out;  // the whole of standard output
    std::string err;  // found in standard error
  } cases[] = {
      {{"--version"}, 0, std::string("nestora-desktop ") + NESTORA_TEST_OLD_VERSION + "\n", ""},
      {{"--console", "--version"}, 0, std::string("nestora-desktop ") + NESTORA_TEST_OLD_VERSION + "\n", ""},
      {{"--help"}, 0, "", ""},
      {{"--consol"}, 2, "", "nestora-desktop: unknown argument --consol\nusage: nestora-desktop [--console]\n"},
  };
  for (const auto& c : cases) {
    // The last argument names the case and also picks the help branch below, so an option under
    // test has to come last, as in --console --version.
    SCOPED_TRACE(c.args.back());
    Shell shell({}, c.args);
    // Nothing is typed and no signal is sent: the process has to end by itself.
    EXPECT_EQ(shell.process->wait_exit(), c.code) << shell.process->output();
    const auto out = shell.process->stdout_text();
    if (c.args.back() == "--help") {
      EXPECT_THAT(out, ::testing::StartsWith("usage: nestora-desktop [--console]\n"));
      for (const char* option : {"\n  --console  ", "\n  --version  ", "\n  --help  "}) {
        EXPECT_THAT(out, ::testing::HasSubstr(option));
      }
    } else {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_THAT(shell.process->output(), ::testing::HasSubstr(c.err));
    EXPECT_EQ(shell.process->output().find("Quit ZAV Nestora"), std::string::npos);
    // The log folder lies under .zav, so its absence shows that the run ended before logging was
    // set up.
    EXPECT_FALSE(std::filesystem::exists(shell.home.path() / ".zav")) << "it set up logging";
  }
}

TEST(ShellE2E, AMalformedServicePortsValueStopsTheStartWithAClearError) {
  // Two ports where three are wanted. The message expected below spells the variable's name out,
  // so it has to change along with kTestServicePortsVariable.
  Shell shell(Shell::Env{{kTestServicePortsVariable, "41001,41002"}});
  EXPECT_EQ(shell.process->wait_exit(), 2);
  const auto out = shell.process->output();
  EXPECT_NE(out.find("nestora-desktop: NESTORA_TEST_SERVICE_PORTS=\"41001,41002\": not three ports"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Quit ZAV Nestora"), std::string::npos) << out;
}

TEST(ShellE2E, ADisplayThatDoesNotOpenFallsBackToTheConsoleWithOneWarning) {
  // No X server answers on this display number.
  Shell shell(Shell::Env{{"DISPLAY", ":9876"}});
  ASSERT_TRUE(shell.process->wait_for_output("Quit ZAV Nestora")) << shell.process->output();
  shell.process->write_stdin("quit\n");
  EXPECT_EQ(shell.process->wait_exit(), 0) << shell.process->output();
  const auto out = shell.process->output();
  const std::string warning = " WARN nestora_desktop: display unavailable; the tray runs on the console";
  if (NESTORA_WITH_GTK) {
    const auto at = out.find(warning + " err=cannot open display :9876");
    EXPECT_NE(at, std::string::npos) << out;
    // Starts one past the first match so that the same warning is not found twice. If the first
    // search failed, npos + 1 wraps to 0 and the whole output is searched.
    EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << "one warning only:\n" << out;
  } else {
    // Built without GTK, the shell is expected to say nothing about the display, even though
    // DISPLAY is set.
    EXPECT_EQ(out.find(warning), std::string::npos) << out;
  }
}

TEST(ShellE2E, InterruptAndTerminationExitWithZero) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // A fresh shell for each signal, since the one before has exited.
    Shell shell;
    ASSERT_TRUE(shell.process->wait_for_output("Quit ZAV Nestora")) << shell.process->output();
    shell.process->signal(sig);
    EXPECT_EQ(shell.process->wait_exit(), 0) << shell.process->output();
    if (sig == SIGINT) {
      EXPECT_NE(shell.process->output().find(" INFO nestora_desktop: received ctrl_c \u2014 shutting down"),
                std::string::npos)
          << shell.process->output();
    }
  }
}

TEST(ShellE2E, EndOfInputKeepsTheShellRunning) {
  Shell shell;
  ASSERT_TRUE(shell.process->wait_for_output("Quit ZAV Nestora"));
  shell.process->close_stdin();
  // wait_exit gives an empty optional when the time runs out. An exit with code 0 would still hold
  // a value and fail here.
  EXPECT_FALSE(shell.process->wait_exit(std::chrono::milliseconds(1500))) << shell.process->output();
  // With its input closed the shell cannot be told to quit by text, so a signal ends it.
  shell.process->signal(SIGINT);
  EXPECT_EQ(shell.process->wait_exit(), 0);
}

TEST(ShellE2E, NoProfileFolderMeansConsoleOnly) {
  Shell shell(Shell::Env{{"HOME", ""}});
  ASSERT_TRUE(shell.process->wait_for_output("Quit ZAV Nestora")) << shell.process->output();
  shell.process->write_stdin("7\n");  // Quit, by number
  EXPECT_EQ(shell.process->wait_exit(), 0);
  EXPECT_EQ(shell.process->output().find("logging to file"), std::string::npos);
}

// A supervisor that cannot be started ends the start: on the console the reason goes to
// standard error and the log, and no tray is built.
TEST(ShellE2E, ASupervisorThatCannotStartEndsTheStartWithTheReason) {
  TempDir bin;
  // ofstream creates the file without execute permission, so exec fails with "Permission denied"
  // before the contents matter.
  const auto damaged = bin.path() / "zav-nestora";
  { std::ofstream(damaged) << "not a program\n"; }  // and not executable
  Shell shell(Shell::Env{{"ZAV_SUPERVISOR_BIN", damaged.string()}});
  EXPECT_EQ(shell.process->wait_exit(), 1) << shell.process->output();
  const auto out = shell.process->output();
  EXPECT_NE(out.find("nestora-desktop: fatal: spawn supervisor: exec " + damaged.string() + ": Permission denied\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Quit ZAV Nestora"), std::string::npos) << out;
  // The log file is expected even though the start failed, so logging has to be set up before the
  // supervisor is spawned.
  const auto log = support::read_file(shell.data_dir() / ("desktop.log." + utc_date()));
  EXPECT_NE(log.find("ERROR nestora_desktop: fatal err=spawn supervisor: "), std::string::npos) << log;
}

TEST(ShellE2E, AFifoAtTheDaysLogPathFallsBackToTheConsole) {
  // A home of the test's own, because Shell starts the process in its constructor and the FIFO has
  // to be in place by then.
  TempDir home;
  const auto data_dir = home.path() / ".zav" / "data" / "nestora" / "desktop";
  std::filesystem::create_directories(data_dir);
  const auto fifo = data_dir / ("desktop.log." + utc_date());
  // Opening a FIFO for writing normally blocks until a reader comes. A shell that opened this path
  // like a plain file could hang before showing its menu.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

  Shell shell(Shell::Env{{"HOME", home.path().string()}});
  ASSERT_TRUE(shell.process->wait_for_output("Quit ZAV Nestora")) << shell.process->output();
  const auto out = shell.process->output();
  EXPECT_NE(out.find(" WARN nestora_desktop: log file is not a regular file, logging to the console only path=" +
                     fifo.string()),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("logging to file"), std::string::npos) << out;
  shell.process->write_stdin("quit\n");
  EXPECT_EQ(shell.process->wait_exit(), 0) << shell.process->output();
}

// Writes into the child's standard output pipe through a descriptor of our own, without
// blocking, until the pipe holds no more.
void fill_stdout_pipe(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
  // Opening the /proc entry makes a new open file description on the same pipe, so O_NONBLOCK
  // applies to our writes only and the shell's own descriptor keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string junk(4096, '.');
  // Each round writes until the pipe refuses more. The pause lets a read already under way finish,
  // and the next round fills the room it made.
  for (int round = 0; round < 3; ++round) {
    while (::write(fd, junk.data(), junk.size()) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::close(fd);
}

TEST(ShellE2E, AConsoleNobodyReadsDoesNotHoldUpTheExit) {
  // The quit item and the termination signal: both log on the way to stopping the tree.
  for (const std::string how : {"SIGTERM", "quit"}) {
    SCOPED_TRACE(how);
    Shell shell;
    ASSERT_TRUE(
        shell.process->wait_for_output(" INFO supervisor: zav-nestora: services running", std::chrono::seconds(30)))
        << shell.process->output();
    ASSERT_TRUE(shell.process->wait_for_output("Quit ZAV Nestora")) << shell.process->output();
    // Taken while the shell is alive: once it has gone, its descendants can no longer be found
    // through its pid.
    const auto tree = support::descendants(shell.process->pid());
    ASSERT_FALSE(tree.empty());

    // Reading has to stop before the pipe is filled, or the reader would go on emptying it.
    shell.process->hold_stdout();
    fill_stdout_pipe(shell.process->pid());
    if (how == "SIGTERM") {
      shell.process->signal(SIGTERM);
    } else {
      shell.process->write_stdin("quit\n");
    }
    // With the pipe full, a blocking write to standard output would never return, so an exit path
    // that waits for one runs into this limit.
    EXPECT_EQ(shell.process->wait_exit(std::chrono::seconds(30)), 0);
    for (pid_t p : tree) EXPECT_FALSE(support::process_alive(p)) << p << " " << support::proc_cmdline(p);

    // The file still has the exit path's records.
    const auto log = support::read_file(shell.data_dir() / ("desktop.log." + utc_date()));
    // Expected for both ways out: the record is about the SIGTERM sent to the supervisor, not the
    // one the test sends to the shell.
    EXPECT_NE(log.find("shutdown_supervisor: SIGTERM"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace nestora
