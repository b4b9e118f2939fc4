// The real shell, headless, with the development supervisor beside it on free ports: the
// supervisor's tree, its output, and every tray action end to end.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/child_process.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

using namespace std::chrono_literals;
using support::ChildProcess;
using support::TempDir;
using ::testing::HasSubstr;

const std::filesystem::path kBinDir = NESTORA_TEST_BIN_DIR;

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A shell started from `bin_dir` (the build's own, or a copy laid out by the test), its
// services on `ports`.
struct Tray {
  TempDir home;
  ServicePorts ports;
  std::unique_ptr<ChildProcess> shell;

  explicit Tray(const std::filesystem::path& bin_dir = kBinDir, ServicePorts services = test::free_service_ports())
      : ports(services) {
    // The system's opener says whether a browser took the address; this machine has none,
    // so a stand-in takes it.
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ChildProcess::Options o;
    o.program = bin_dir / "nestora-desktop";
    o.env = {{"HOME", home.path().string()},
             {"NO_COLOR", "1"},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"ZAV_SUPERVISOR_BIN", std::nullopt},
             {kTestServicePortsVariable, test::service_ports_value(ports)},
             {"PATH", bin.string() + ":/usr/bin:/bin"}};
    o.cwd = home.path();
    shell = std::make_unique<ChildProcess>(std::move(o));
  }

  bool wait_ready() {
    return shell->wait_for_output(" INFO supervisor: zav-nestora: services running", 30s) &&
           shell->wait_for_output("Quit ZAV Nestora", 10s);
  }

  pid_t supervisor_pid() const {
    for (pid_t p : support::descendants(shell->pid())) {
      auto cmd = support::proc_cmdline(p);
      if (cmd.ends_with("/zav-nestora") || cmd == "zav-nestora") return p;
    }
    return -1;
  }

  // Sends a choice and waits for `expected` to appear after it.
  bool choose(const std::string& line, const std::string& expected) {
    shell->write_stdin(line + "\n");
    return shell->wait_for_output(expected, 20s);
  }
};

TEST(TrayE2E, SupervisorRunsWithTheSecretAndQuitLeavesNoProcess) {
  Tray tray;
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();
  auto out = tray.shell->output();
  EXPECT_THAT(out, HasSubstr(" INFO nestora_desktop: spawning supervisor path="));
  EXPECT_THAT(out, HasSubstr(" INFO nestora_desktop: in-place update target verified"));

  auto tree = support::descendants(tray.shell->pid());
  ASSERT_GE(tree.size(), 4u) << "supervisor and its three services";
  pid_t sup = tray.supervisor_pid();
  ASSERT_GT(sup, 0);
  auto secret = support::proc_env(sup, "ZAV_RELAY_TRUST_SECRET");
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(std::regex_match(*secret, std::regex("^[0-9a-f]{64}$"))) << *secret;
  EXPECT_FALSE(support::proc_env(tray.shell->pid(), "ZAV_RELAY_TRUST_SECRET").has_value());
  EXPECT_EQ(out.find(*secret), std::string::npos) << "the secret reached the console";

  tray.shell->write_stdin("quit\n");
  EXPECT_EQ(tray.shell->wait_exit(30s), 0) << tray.shell->output();
  for (pid_t p : tree) EXPECT_FALSE(support::process_alive(p)) << p << " " << support::proc_cmdline(p);
  EXPECT_THAT(tray.shell->output(),
              HasSubstr(" INFO nestora_desktop: shutdown_supervisor: SIGTERM \u2192 supervisor pid="));
  for (int port : {tray.ports.relay, tray.ports.worker, tray.ports.control}) EXPECT_FALSE(port_open(port)) << port;
}

TEST(TrayE2E, KilledShellTakesTheTreeWithIt) {
  Tray tray;
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();
  auto tree = support::descendants(tray.shell->pid());
  ASSERT_GE(tree.size(), 4u);
  tray.shell->signal(SIGKILL);
  ASSERT_TRUE(tray.shell->wait_exit(10s).has_value());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto any_alive = [&] {
    for (pid_t p : tree) {
      if (support::process_alive(p)) return true;
    }
    return false;
  };
  while (any_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(any_alive());
}

TEST(TrayE2E, StaleTripleNamedCopyIsReapedAtStart) {
  TempDir install;
  for (const char* name : {"nestora-desktop", "zav-nestora"}) {
    std::filesystem::copy_file(kBinDir / name, install.path() / name);
  }
  auto stale = install.path() / "zav-nestora-x86_64-unknown-linux-gnu";
  std::filesystem::copy_file(kBinDir / "zav-nestora", stale);

  Tray tray(install.path());
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_THAT(
      tray.shell->output(),
      HasSubstr(" WARN nestora_desktop: reaped stale supervisor binary from previous install stale=" + stale.string()));
  tray.shell->write_stdin("quit\n");
  EXPECT_EQ(tray.shell->wait_exit(30s), 0);
}

TEST(TrayE2E, EveryTrayActionAgainstTheRealServices) {
  Tray tray;
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();

  EXPECT_TRUE(tray.choose("create_workspace", "New workspace ready")) << tray.shell->output();
  EXPECT_TRUE(tray.shell->wait_for_output("\u2502 Workspace code: ", 5s));
  EXPECT_TRUE(tray.shell->wait_for_output("\u2502 Already copied to your clipboard.", 5s));

  EXPECT_TRUE(tray.choose("3", "\u2502 Pair new device")) << tray.shell->output();
  EXPECT_TRUE(tray.shell->wait_for_output(" minutes and has been copied to the clipboard.", 5s));
  EXPECT_TRUE(std::regex_search(tray.shell->output(), std::regex("valid for ~1[45] minutes")));

  EXPECT_TRUE(tray.choose("open_workspace", "[open] https://")) << tray.shell->output();

  // The page's command through a JSON line, then through the console form.
  EXPECT_TRUE(
      tray.choose(R"({"name":" claude ","systemPrompt":"Be brief.","password":""})", "create_agent_cmd result: "))
      << tray.shell->output();
  EXPECT_TRUE(std::regex_search(
      tray.shell->output(),
      std::regex(
          R"(create_agent_cmd result: \{"ok":true,"error":null,"agent_id":"[^"]+","agent_name":"claude","password":"[^"]+"\})")))
      << tray.shell->output();

  tray.shell->write_stdin("create_agent\n");
  ASSERT_TRUE(tray.shell->wait_for_output("Name: ", 10s));
  tray.shell->write_stdin("helper\n");
  ASSERT_TRUE(tray.shell->wait_for_output("leave blank to auto-generate): ", 10s));
  tray.shell->write_stdin("hunter2\n");
  ASSERT_TRUE(tray.shell->wait_for_output("System prompt (SOUL.md): ", 10s));
  tray.shell->write_stdin("You help.\n");
  EXPECT_TRUE(tray.shell->wait_for_output(R"("agent_name":"helper","password":"hunter2"})", 20s))
      << tray.shell->output();

  // The version item is disabled: choosing it does nothing, and the shell still answers.
  EXPECT_TRUE(tray.choose("version\nmenu", "Version 0.0.72  [version]  (disabled)"));
  EXPECT_EQ(tray.shell->output().find("unknown choice: version"), std::string::npos);

  tray.shell->write_stdin("quit\n");
  EXPECT_EQ(tray.shell->wait_exit(30s), 0) << tray.shell->output();
}

// The shell talks to its local services over plain loopback HTTP without libcurl: after its
// start and a call to each kind of service, it maps no TLS library, no libcurl and no
// libarchive (both are loaded only for a request to another host or an update).
TEST(TrayE2E, LoopbackCallsMapNoTlsStackNoCurlAndNoArchive) {
  Tray tray;
  ASSERT_TRUE(tray.wait_ready()) << tray.shell->output();
  EXPECT_TRUE(tray.choose("create_workspace", "New workspace ready")) << tray.shell->output();
  EXPECT_TRUE(tray.choose("3", "\u2502 Pair new device")) << tray.shell->output();
  EXPECT_TRUE(tray.choose(R"({"name":"maps","systemPrompt":"","password":""})", "create_agent_cmd result: "))
      << tray.shell->output();

  std::ifstream maps("/proc/" + std::to_string(tray.shell->pid()) + "/maps");
  ASSERT_TRUE(maps.is_open());
  std::set<std::string> mapped;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) mapped.insert(line.substr(slash + 1));
  }
  ASSERT_TRUE(std::any_of(mapped.begin(), mapped.end(), [](const std::string& l) { return l.starts_with("libc.so"); }));
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libgnutls", "libarchive", "libnghttp2"}) {
    for (const auto& m : mapped) EXPECT_FALSE(m.starts_with(lib)) << m;
  }

  tray.shell->write_stdin("quit\n");
  EXPECT_EQ(tray.shell->wait_exit(30s), 0) << tray.shell->output();
}

// ---------------------------------------------------------------- the console itself

// The shell alone in a folder of its own: no supervisor starts, so the console is all there
// is to talk to, and the services are whatever the test puts on `ports`.
struct ConsoleShell {
  TempDir install;
  std::unique_ptr<Tray> tray;

  explicit ConsoleShell(ServicePorts ports = test::free_service_ports()) {
    std::filesystem::copy_file(kBinDir / "nestora-desktop", install.path() / "nestora-desktop");
    tray = std::make_unique<Tray>(install.path(), ports);
  }
  ChildProcess& shell() { return *tray->shell; }
  bool wait_menu() { return shell().wait_for_output("Quit ZAV Nestora", 20s); }
  std::size_t count(const std::string& needle) {
    auto out = shell().output();
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  // Asks for the menu and waits until it has been printed once more: the console still reads.
  bool still_answers() {
    auto before = count("Quit ZAV Nestora");
    shell().write_stdin("menu\n");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count("Quit ZAV Nestora") > before) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void quit() {
    shell().write_stdin("quit\n");
    EXPECT_EQ(shell().wait_exit(30s), 0) << shell().output();
  }
};

// One of the services, answering from the test (or holding every request until the test ends
// when `hold` is set), on a free port.
struct StubService {
  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  bool ending = false;

  int port = 0;

  StubService(const std::string& path, bool hold, std::string answer = "{}") {
    server.Post(path, [this, hold, answer](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      bodies.push_back(req.body);
      cv.notify_all();
      if (hold) cv.wait_for(lock, 60s, [&] { return ending; });
      res.set_content(answer, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("no free loopback port");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop() that comes before the accept loop runs is lost and join() would wait for ever.
    for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(10ms);
    if (!server.is_running()) throw std::runtime_error("port " + std::to_string(port) + ": the server did not start");
  }
  ~StubService() {
    {
      std::lock_guard lock(mu);
      ending = true;
    }
    cv.notify_all();
    server.stop();
    thread.join();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return bodies.size() >= n; });
  }
};

// Answers typed before their questions are asked still go to the form, in order, and none
// of them is taken for a menu choice ("7" is Quit) or a command line.
TEST(ConsoleE2E, AnswersTypedAheadGoToTheFormInOrder) {
  StubService worker("/internal/agent/create", false, R"({"agent":{"id":"a1","name":"helper","shared_token":"7"}})");
  ServicePorts ports = test::free_service_ports();
  ports.worker = worker.port;
  ConsoleShell console(ports);
  ASSERT_TRUE(console.wait_menu()) << console.shell().output();
  console.shell().write_stdin("create_agent\nhelper\n7\n{not a command}\n");
  ASSERT_TRUE(console.shell().wait_for_output("create_agent_cmd result: ", 20s)) << console.shell().output();
  ASSERT_TRUE(worker.wait_for(1));
  {
    std::lock_guard lock(worker.mu);
    EXPECT_EQ(worker.bodies.at(0), R"({"name":"helper","shared_token":"7","system_prompt":"{not a command}"})");
  }
  auto out = console.shell().output();
  EXPECT_EQ(out.find("unknown choice"), std::string::npos) << out;
  EXPECT_EQ(out.find("rejected"), std::string::npos) << out;
  EXPECT_TRUE(console.still_answers()) << console.shell().output();
  console.quit();
}

// Text that is not UTF-8 (a Latin-1 terminal) gets a clear error and the tray keeps running.
TEST(ConsoleE2E, ALatinOneNameIsRefusedAndTheTrayKeepsRunning) {
  ConsoleShell console;
  ASSERT_TRUE(console.wait_menu()) << console.shell().output();
  console.shell().write_stdin("create_agent\ncaf\xe9\n\nprompt\n");
  EXPECT_TRUE(console.shell().wait_for_output("[Create Agent] Name is not valid UTF-8 text; nothing was sent", 20s))
      << console.shell().output();
  console.shell().write_stdin("{\"name\":\"caf\xe9\",\"systemPrompt\":\"\",\"password\":\"\"}\n");
  EXPECT_TRUE(
      console.shell().wait_for_output("create_agent_cmd rejected: invalid arguments for create_agent_cmd: ", 20s))
      << console.shell().output();
  EXPECT_TRUE(console.still_answers()) << console.shell().output();
  console.quit();
}

// A line over 1 MiB is refused as soon as it passes the bound, before its end arrives, and
// the console goes on with the next line.
TEST(ConsoleE2E, AnOverlongLineIsRefusedEarly) {
  ConsoleShell console;
  ASSERT_TRUE(console.wait_menu()) << console.shell().output();
  const std::string refused = "input line longer than 1 MiB: ignored";
  console.shell().write_stdin(std::string(2 << 20, 'x'));
  EXPECT_TRUE(console.shell().wait_for_output(refused, 20s)) << "no error before the line ended";
  console.shell().write_stdin("\n");
  EXPECT_TRUE(console.still_answers());

  console.shell().write_stdin(R"({"name":")" + std::string(2 << 20, 'n') + R"(","systemPrompt":"","password":""})" +
                              "\n");
  EXPECT_TRUE(console.still_answers());
  EXPECT_EQ(console.count(refused), 2u);
  EXPECT_EQ(console.shell().output().find("create_agent_cmd"), std::string::npos);
  EXPECT_EQ(console.shell().output().find("unknown choice"), std::string::npos);
  console.quit();
}

// Quit while requests are in flight: they are stopped because the program is ending, which
// is no failure to show.
TEST(ConsoleE2E, QuitWithRequestsInFlightShowsNoFailure) {
  StubService relay("/api/relay/claim/start", true);
  StubService control("/pairing/issue", true);
  ServicePorts ports = test::free_service_ports();
  ports.relay = relay.port;
  ports.control = control.port;
  ConsoleShell console(ports);
  ASSERT_TRUE(console.wait_menu()) << console.shell().output();
  console.shell().write_stdin("create_workspace\npair_device\n");
  ASSERT_TRUE(relay.wait_for(1));
  ASSERT_TRUE(control.wait_for(1));
  console.quit();
  auto out = console.shell().output();
  for (const char* shown :
       {"Couldn't create workspace", "Could not issue a pairing code", "request failed", "flow failed"}) {
    EXPECT_EQ(out.find(shown), std::string::npos) << shown << "\n" << out;
  }
}

// Started in the background of a terminal, the shell must not stop itself by reading it:
// its console counts as closed, and the rest runs.
TEST(ConsoleE2E, StartedInTheBackgroundOfATerminalItKeepsRunning) {
  TempDir install;
  TempDir home;
  std::filesystem::copy_file(kBinDir / "nestora-desktop", install.path() / "nestora-desktop");
  const std::string program = (install.path() / "nestora-desktop").string();

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);

  // Its version poller asks a control plane of its own, never a running copy's.
  std::vector<std::string> env_text = {
      "HOME=" + home.path().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin",
      std::string(kTestServicePortsVariable) + "=" + test::service_ports_value(test::free_service_ports())};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};

  // A session of its own on the terminal, whose leader stays in the foreground while the
  // shell runs in a background group, as `nestora-desktop &` in an interactive shell does.
  pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setsid();
    int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(2);
    pid_t shell = ::fork();
    if (shell == 0) {
      ::setpgid(0, 0);
      ::dup2(slave, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::chdir(home.path().c_str());
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(shell, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(out[1]);
  // Whatever happens below, nothing of the session outlives the test.
  struct Reaper {
    pid_t leader;
    int fds[2];
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        for (pid_t p : support::descendants(leader)) ::kill(p, SIGKILL);
        ::kill(leader, SIGKILL);
        ::waitpid(leader, nullptr, 0);
      }
      for (int fd : fds) ::close(fd);
    }
  } reaper{leader, {out[0], master}};
  // Someone types at the terminal (for the foreground program): the input is there to read.
  ASSERT_EQ(::write(master, "ls\n", 3), 3);

  std::string text;
  auto read_until = [&](const std::string& needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    return text.find(needle) != std::string::npos;
  };
  auto shell_pid = [&]() -> pid_t {
    auto below = support::descendants(leader);
    return below.empty() ? -1 : below.front();
  };

  EXPECT_TRUE(read_until("Quit ZAV Nestora", 20s)) << text;
  EXPECT_TRUE(read_until("the terminal belongs to another job: console input is not read", 10s)) << text;
  // A stopped shell would hold the termination signal until continued.
  pid_t shell = -1;
  for (int i = 0; i < 100 && shell < 0; ++i, std::this_thread::sleep_for(20ms)) shell = shell_pid();
  ASSERT_GT(shell, 0);
  ::kill(shell, SIGTERM);
  EXPECT_TRUE(read_until("shutting down", 10s)) << text;
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  pid_t done = 0;
  while ((done = ::waitpid(leader, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(done, 0) << "the shell did not end\n" << text;
  reaper.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
}

}  // namespace
}  // namespace nestora
