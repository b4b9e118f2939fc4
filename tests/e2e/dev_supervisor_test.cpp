// The development supervisor as the shell runs it: a real process tree on loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/child_process.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

using nlohmann::json;
using support::ChildProcess;
using namespace std::chrono_literals;

// The wrong-secret cases cut this at 63 characters and append one, so they rely on its length of
// 64.
constexpr const char* kSecret = "4f1b2cbe4bcba5087eda2491d8219d9bb52b8d4b7bf4011919e95bb745e1717f";

// A listening socket on a kernel-chosen loopback port; closed when the object goes.
struct Listener {
  // Holds a port for the whole life of the object, so that a service given the same number finds
  // it occupied.
  int fd = -1;
  int port = 0;
  explicit Listener(bool reuse_port = false) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    // The option has to be set before bind to have an effect on sharing the port.
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero here, which makes the kernel choose a free one. The number is
    // known only after getsockname below.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      throw std::runtime_error("listener setup failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had been given the number since.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

struct Ports {
  int relay = 0, worker = 0, control = 0;
  std::array<int, 3> all() const { return {relay, worker, control}; }
};

Ports free_ports() {
  const ServicePorts p = test::free_service_ports();
  return {p.relay, p.worker, p.control};
}

// Tells whether something listens on the port, not whether it answers HTTP. Each probe is a real
// connection that the service sees opened and closed at once.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// The limit is checked between calls and does not interrupt a slow condition.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries with a purely numeric name are processes; the rest of /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = support::read_file(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the fields are read after the last. From "42 (a) b) S 7" this yields state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // A zombie has exited and merely waits to be reaped, so it does not count as a running child.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// An empty optional stands for a variable that is not set, which differs from one set to an empty
// string; the start tests use both.
std::unique_ptr<ChildProcess> start_supervisor(const Ports& ports, std::optional<std::string> secret = kSecret,
                                               std::vector<std::string> extra = {}) {
  ChildProcess::Options o;
  o.program = std::string(NESTORA_TEST_BIN_DIR) + "/zav-nestora";
  o.args = {"--relay-port",   std::to_string(ports.relay),  "--worker-port", std::to_string(ports.worker),
            "--control-port", std::to_string(ports.control)};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env["ZAV_RELAY_TRUST_SECRET"] = std::move(secret);
  return std::make_unique<ChildProcess>(std::move(o));
}

// The timeouts, in seconds, turn a hanging service into an empty result, which the tests catch
// with ASSERT_TRUE before they touch the response.
httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(10);
  c.set_write_timeout(5);
  return c;
}

// Gives each test its own supervisor and three services on fresh ports, so message ids and stored
// data start anew. The process ids noted at the start let TearDown find services that outlive
// their parent.
class DevSupervisor : public ::testing::Test {
 protected:
  void SetUp() override { start_tree(); }

  // Replaces the ports, the supervisor and the process list together. A test may call it again
  // once the earlier tree has ended.
  void start_tree() {
    ports_ = free_ports();
    supervisor_ = start_supervisor(ports_, kSecret, {"--services-version", "7.7.7"});
    // The round succeeds when all three ports accept in one pass. Listing the children before that
    // could miss a service that had not been started yet.
    ASSERT_TRUE(eventually([&] {
      for (int p : ports_.all()) {
        if (!accepts_connections(p)) return false;
      }
      return true;
    })) << supervisor_->output();
    services_ = children_of(supervisor_->pid());
    ASSERT_EQ(services_.size(), 3u) << "the services run as child processes";
  }

  void TearDown() override {
    if (!supervisor_) return;
    // A zero wait just asks whether the supervisor has already ended, as it has in tests that stop
    // or kill it themselves.
    if (!supervisor_->wait_exit(0ms)) {
      supervisor_->signal(SIGTERM);
      // SIGTERM gets ten seconds to work before SIGKILL, so a supervisor that ignores it cannot
      // hang the test run.
      if (!supervisor_->wait_exit(10s)) supervisor_->signal(SIGKILL);
      (void)supervisor_->wait_exit(10s);
    }
    // Survivors hold the supervisor's output pipes open, so they go before the reader joins.
    for (pid_t pid : services_) {
      // The saved ids are needed here because orphans get a new parent, and a search by the
      // supervisor's id would no longer find them.
      if (support::process_alive(pid)) {
        ADD_FAILURE() << "service process " << pid << " outlived its supervisor";
        ::kill(pid, SIGKILL);
      }
    }
    supervisor_.reset();
  }

  // The service process listening on `port`, told apart by its own command line.
  pid_t service_on(int port) const {
    for (pid_t pid : services_) {
      std::string cmdline = support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      // The kernel separates arguments with NUL bytes. Once they are spaces, the option and its
      // value can be searched as one string, and the trailing space keeps port 4000 from matching
      // 40001.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find("--port " + std::to_string(port) + " ") != std::string::npos) return pid;
    }
    // Callers must check for a positive id before using it with kill, where -1 addresses every
    // process the user may signal.
    return -1;
  }

  Ports ports_;
  std::unique_ptr<ChildProcess> supervisor_;
  std::vector<pid_t> services_;
};

TEST_F(DevSupervisor, RelayClientHandsOutWorkspaceCodes) {
  auto relay = client(ports_.relay);
  std::set<std::string> codes;
  // Two rounds show that a second request gets a different code, not the first one repeated.
  for (int i = 0; i < 2; ++i) {
    auto res = relay.Post("/api/relay/claim/start", R"({"saas_url":"wss://app.example"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto code = json::parse(res->body).at("pairing_code").get<std::string>();
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}"))) << code;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 2u);

  // Covers an empty body, text that is not JSON, a value that is not an object, a wrong type and a
  // missing field.
  for (const char* body : {"", "not json", "[]", R"({"saas_url":5})", R"({"other":"x"})"}) {
    auto res = relay.Post("/api/relay/claim/start", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_FALSE(res->body.empty());
  }
}

TEST_F(DevSupervisor, WorkerCreatesAgentsOnlyForTheRelaySecret) {
  auto worker = client(ports_.worker);
  const std::string body = R"({"name":"Ada","system_prompt":"\nBe brief."})";
  const std::string secret = kSecret;
  // The near misses are one character short and one too long, so a comparison that stops at the
  // shorter length would be noticed.
  for (const auto& wrong : std::vector<std::optional<std::string>>{std::nullopt, "", "nope", secret.substr(0, 63),
                                                                   secret + "0", std::string(64, '0')}) {
    httplib::Headers h;
    // No header at all and a header with an empty value are separate cases, and both must get 401.
    if (wrong) h.emplace("X-ZAV-Relay-Secret", *wrong);
    auto res = worker.Post("/internal/agent/create", h, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << wrong.value_or("(no header)");
    EXPECT_EQ(res->body, "bad secret\n");
  }

  const httplib::Headers good{{"X-ZAV-Relay-Secret", kSecret}};
  std::set<std::string> ids, tokens;
  for (int i = 0; i < 2; ++i) {
    auto res = worker.Post("/internal/agent/create", good, body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto agent = json::parse(res->body).at("agent");
    // rfind with position 0 tests for a prefix without searching the rest of the string.
    EXPECT_EQ(agent.at("id").get<std::string>().rfind("agent-", 0), 0u);
    EXPECT_EQ(agent.at("name"), "Ada");
    const auto token = agent.at("shared_token").get<std::string>();
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{24}"))) << token;
    ids.insert(agent.at("id").get<std::string>());
    tokens.insert(token);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(tokens.size(), 2u);

  // A token sent by the caller is used as it is, even with a space in it, which the generated form
  // does not allow. The empty prompt is accepted too.
  auto chosen = worker.Post("/internal/agent/create", good,
                            R"({"name":"Bo","system_prompt":"","shared_token":"my pass"})", "application/json");
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 200);
  EXPECT_EQ(json::parse(chosen->body)["agent"]["shared_token"], "my pass");

  // A missing system_prompt is refused although an empty one passes above, so the service has to
  // tell the two apart.
  for (const char* bad : {"", "{", R"({"system_prompt":"p"})", R"({"name":"a"})", R"({"name":1,"system_prompt":"p"})",
                          R"({"name":"a","system_prompt":"p","shared_token":7})"}) {
    auto res = worker.Post("/internal/agent/create", good, bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
}

TEST_F(DevSupervisor, ControlPlaneReportsVersionAndIssuesPairingCodes) {
  auto control = client(ports_.control);
  auto version = control.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // The version is the value start_tree passes with --services-version. Comparing the whole object
  // also rules out extra fields.
  EXPECT_EQ(json::parse(version->body), json({{"version", "7.7.7"}}));

  // Uses the system clock because expires_at is compared as milliseconds since the epoch, which a
  // steady clock does not give.
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long before = now_ms();
  auto res = control.Post("/pairing/issue", R"({"label":"device-1","user_id":"owner"})", "application/json");
  const long long after = now_ms();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto issued = json::parse(res->body);
  EXPECT_TRUE(std::regex_match(issued.at("code").get<std::string>(), std::regex("[0-9]{6}")));
  ASSERT_TRUE(issued.at("expires_at").is_number_unsigned());
  const auto expires = issued["expires_at"].get<long long>();
  // Codes last 900,000 ms, which is 15 minutes. The time of issue lies somewhere between the two
  // readings, so the expiry must fall between before and after, each plus that span.
  EXPECT_GE(expires, before + 900'000);
  EXPECT_LE(expires, after + 900'000);

  for (const char* bad : {"", "[]", R"({"label":"x"})", R"({"user_id":"owner"})", R"({"label":1,"user_id":"o"})"}) {
    auto r = control.Post("/pairing/issue", bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(DevSupervisor, BotMessagesAreStoredAndPrintedWithoutTheToken) {
  auto worker = client(ports_.worker);
  const httplib::Headers bot{{"Authorization", "Bot tok-8c1d"}};
  const std::string path = "/api/bot/channels/ops/messages";
  std::vector<std::string> ids;
  for (const char* content : {"_Downloading…_", "**Done** → 0.0.73\nrestarting"}) {
    auto res = worker.Post(path, bot, json{{"content", content}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    ids.push_back(json::parse(res->body).at("id").get<std::string>());
  }
  // Exact ids can be expected because this test has a fresh worker that has taken no other
  // message.
  EXPECT_EQ(ids, (std::vector<std::string>{"msg-1", "msg-2"}));

  // "Bot " has the right scheme but no token, and "Bearer tok" has a token under the wrong scheme.
  for (const auto& auth : std::vector<std::optional<std::string>>{std::nullopt, "Bot ", "Bearer tok"}) {
    httplib::Headers h;
    if (auth) h.emplace("Authorization", *auth);
    auto res = worker.Post(path, h, R"({"content":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << auth.value_or("(no header)");
  }
  auto bad = worker.Post(path, bot, R"({"text":"x"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto stored = worker.Get(path);
  ASSERT_TRUE(stored);
  // Also shows that the refused posts left nothing behind: just the two accepted messages are
  // there, in order, with the real line break kept.
  EXPECT_EQ(json::parse(stored->body), json::array({"_Downloading…_", "**Done** → 0.0.73\nrestarting"}));
  // A channel without messages answers with an empty array, not an error.
  auto other = worker.Get("/api/bot/channels/elsewhere/messages");
  ASSERT_TRUE(other);
  EXPECT_EQ(json::parse(other->body), json::array());

  // One line per message, the line break escaped so it cannot forge a second record.
  ASSERT_TRUE(supervisor_->wait_for_output("bot message channel=ops: **Done** → 0.0.73\\nrestarting\n"))
      << supervisor_->output();
  // This needs no wait of its own, since the line for the later message has already been seen.
  EXPECT_NE(supervisor_->stdout_text().find("bot message channel=ops: _Downloading…_\n"), std::string::npos);
  // Runs after both lines were printed, so a token or secret logged along with them would be in
  // the output by now.
  EXPECT_EQ(supervisor_->output().find("tok-8c1d"), std::string::npos);
  EXPECT_EQ(supervisor_->output().find(kSecret), std::string::npos);
}

TEST_F(DevSupervisor, StopAllTakesEveryServiceDownButLeavesTheSupervisor) {
  // The ids must be taken before the stop, as service_on reads the command line of a running
  // process.
  const pid_t relay = service_on(ports_.relay);
  const pid_t worker = service_on(ports_.worker);
  ASSERT_GT(relay, 0);
  ASSERT_GT(worker, 0);

  auto res = client(ports_.control).Post("/updater/stop-all");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Down by the time the answer arrives, not some time later.
  EXPECT_FALSE(accepts_connections(ports_.relay));
  EXPECT_FALSE(accepts_connections(ports_.worker));
  EXPECT_FALSE(support::process_alive(relay));
  EXPECT_FALSE(support::process_alive(worker));
  // The control plane follows once its answer is out.
  EXPECT_TRUE(eventually([&] { return !accepts_connections(ports_.control); }));
  EXPECT_TRUE(supervisor_->wait_for_output("all services stopped", 10s)) << supervisor_->output();
  EXPECT_TRUE(children_of(supervisor_->pid()).empty());
  EXPECT_FALSE(supervisor_->wait_exit(0ms)) << "the supervisor stays up until the shell stops it";
  // This word marks the report of a crashed service, so a requested stop must not produce it.
  EXPECT_EQ(supervisor_->output().find("unexpectedly"), std::string::npos) << supervisor_->output();

  // Ending the supervisor must still give exit code 0 when there are no services left to stop.
  supervisor_->signal(SIGTERM);
  EXPECT_EQ(supervisor_->wait_exit(10s), 0) << supervisor_->output();
}

TEST_F(DevSupervisor, TerminationStopsTheServicesAndExitsWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // SIGTERM uses the tree from SetUp. That supervisor is gone by the second round, so SIGINT
    // needs a new one.
    if (sig == SIGINT) start_tree();
    const auto services = services_;
    supervisor_->signal(sig);
    // The checks below do not poll: once the supervisor has exited, its services must already be
    // gone and their ports closed.
    EXPECT_EQ(supervisor_->wait_exit(15s), 0) << supervisor_->output();
    for (pid_t pid : services) EXPECT_FALSE(support::process_alive(pid));
    for (int p : ports_.all()) EXPECT_FALSE(accepts_connections(p)) << p;
  }
}

TEST_F(DevSupervisor, KilledSupervisorTakesItsServicesWithIt) {
  // SIGKILL cannot be caught, so the supervisor gets no chance to stop anything and the services
  // must end without its help.
  supervisor_->signal(SIGKILL);
  ASSERT_TRUE(supervisor_->wait_exit(10s));
  // Polls, because the services may end a little after the supervisor does.
  EXPECT_TRUE(eventually([&] {
    for (pid_t pid : services_) {
      if (support::process_alive(pid)) return false;
    }
    return true;
  }));
  EXPECT_TRUE(eventually([&] {
    for (int p : ports_.all()) {
      if (accepts_connections(p)) return false;
    }
    return true;
  }));
}

TEST_F(DevSupervisor, ACrashedServiceIsReportedAndTheOthersKeepServing) {
  const pid_t worker = service_on(ports_.worker);
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGKILL);
  // Killing the worker directly bypasses the supervisor, which must notice the loss itself and
  // name the service and its process id.
  EXPECT_TRUE(supervisor_->wait_for_output("worker (pid " + std::to_string(worker) + ") exited unexpectedly", 10s))
      << supervisor_->output();
  EXPECT_FALSE(supervisor_->wait_exit(0ms));
  // The control plane stands for the services that were not hit and must still answer.
  auto version = client(ports_.control).Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
}

TEST(DevSupervisorStart, RefusesToRunWithoutTheSecret) {
  // An unset secret and an empty one must be refused alike, with the same message.
  for (const auto& secret : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
    SCOPED_TRACE(secret ? "empty" : "unset");
    const Ports ports = free_ports();
    auto sup = start_supervisor(ports, secret);
    const auto code = sup->wait_exit(10s);
    // A value here means that the process ended by itself within the limit, so a supervisor that
    // kept running would fail at this point.
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_NE(sup->output().find("ZAV_RELAY_TRUST_SECRET is not set"), std::string::npos) << sup->output();
    for (int p : ports.all()) EXPECT_FALSE(accepts_connections(p));
  }
}

// How a test build's shell starts it: no options, the ports in the environment.
TEST(DevSupervisorStart, TakesItsPortsFromTheTestVariableAndRefusesABadOne) {
  // Passes the ports through the environment alone, without the options that start_supervisor
  // adds.
  auto start = [](const std::string& ports) {
    ChildProcess::Options o;
    o.program = std::string(NESTORA_TEST_BIN_DIR) + "/zav-nestora";
    o.env["ZAV_RELAY_TRUST_SECRET"] = kSecret;
    o.env[kTestServicePortsVariable] = ports;
    return std::make_unique<ChildProcess>(std::move(o));
  };
  const ServicePorts chosen = test::free_service_ports();
  const Ports ports{chosen.relay, chosen.worker, chosen.control};
  auto sup = start(test::service_ports_value(chosen));
  ASSERT_TRUE(sup->wait_for_output("zav-nestora: services running", 20s)) << sup->output();
  // No polling here: the message awaited above must not appear until all three ports accept
  // connections.
  for (int p : ports.all()) EXPECT_TRUE(accepts_connections(p)) << p;
  sup->signal(SIGTERM);
  EXPECT_EQ(sup->wait_exit(20s), 0) << sup->output();

  // Two numbers instead of three. The supervisor must exit with code 2 and quote both the variable
  // and its value, so the reader can see what to correct.
  auto bad = start(std::to_string(ports.relay) + "," + std::to_string(ports.worker));
  EXPECT_EQ(bad->wait_exit(10s), 2);
  EXPECT_NE(bad->output().find(std::string("zav-nestora: ") + kTestServicePortsVariable + "=\"" +
                               std::to_string(ports.relay) + "," + std::to_string(ports.worker) +
                               "\": not three ports"),
            std::string::npos)
      << bad->output();
  // These ports served the first supervisor, so this shows that it released them and that the
  // refused start opened none of them.
  for (int p : ports.all()) EXPECT_FALSE(accepts_connections(p)) << p;
}

TEST(DevSupervisorStart, APortInUseStopsTheStartWithAClearError) {
  // A plain listener, and one that allows port sharing as some servers set by default: the
  // supervisor must not quietly share a port with it.
  for (bool reuse_port : {false, true}) {
    SCOPED_TRACE(reuse_port ? "SO_REUSEPORT holder" : "plain holder");
    // Declared before the supervisor and therefore destroyed after it, so the port stays taken for
    // the whole attempt.
    Listener taken(reuse_port);
    Ports ports = free_ports();
    // Just the worker's port is taken, so the other two services could start and the checks on
    // their ports mean something.
    ports.worker = taken.port;
    auto sup = start_supervisor(ports);
    const auto code = sup->wait_exit(20s);
    ASSERT_TRUE(code) << sup->output();
    EXPECT_NE(*code, 0);
    const std::string expected =
        "worker: cannot listen on 127.0.0.1:" + std::to_string(taken.port) + ": address already in use";
    EXPECT_NE(sup->output().find(expected), std::string::npos) << sup->output();
    // One service that cannot listen must bring down the whole start; a relay or control plane
    // left running would still accept here.
    EXPECT_FALSE(accepts_connections(ports.relay));
    EXPECT_FALSE(accepts_connections(ports.control));
  }
}

}  // namespace
}  // namespace nestora
