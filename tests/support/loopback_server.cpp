#include "support/loopback_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>

namespace nestora::test {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

LoopbackServer::LoopbackServer() {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { this->dispatch(req, res); };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Patch(".*", dispatch);
  server_.Delete(".*", dispatch);
  server_.Options(".*", dispatch);
  // Short keep-alive so an idle connection never holds a worker for long.
  server_.set_keep_alive_timeout(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: could not bind 127.0.0.1");
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    loop_ended_ = true;
  });
  // stop() is a no-op until the accept loop runs, so a fixture destroyed before that would
  // never end: wait for the loop (clients could connect earlier; the socket already listens).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_.is_running() && !loop_ended_) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fputs("loopback server: accept loop did not start\n", stderr);
      std::abort();  // the thread still uses this object: no way to unwind safely
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (loop_ended_) {
    thread_.join();
    throw std::runtime_error("loopback server: could not serve on 127.0.0.1");
  }
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();  // release silent and waiting handlers first: stop() waits for them
  server_.stop();
  thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::on(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard lock(mu_);
  // The old route is removed and the new one goes to the end, so registering again also gives a
  // route the highest priority in dispatch().
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  routes_.push_back(Route{method, pattern, std::move(handler)});
}

void LoopbackServer::reply(const std::string& method, const std::string& pattern, int status, std::string body,
                           std::string content_type) {
  on(method, pattern,
     [status, body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                              httplib::Response& res) {
       res.status = status;
       res.set_content(body, content_type.c_str());
     });
}

void LoopbackServer::silent(const std::string& method, const std::string& pattern) {
  on(method, pattern, [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu_);
    // The wait releases the mutex, so other requests are still recorded and routed while this one
    // is held.
    cv_.wait(lock, [this] { return stopping_; });
    res.status = 503;
  });
}

void LoopbackServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // The handler is copied out under the lock and run after it is released. Silent handlers and
  // wait_for_shutdown() take the same mutex, so calling them with it held would deadlock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // For a target of "/a?x=1&y=2" the stored query is "x=1&y=2", without the question mark.
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.headers = req.headers;
    rec.body = req.body;
    requests_.push_back(std::move(rec));
    // Only the route lookup treats HEAD as GET; the recorded method stays "HEAD".
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    // Searched from the newest route back, so when several patterns match, the last one registered
    // wins: ".*" added after "/version" takes over "/version" as well.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == method && std::regex_match(req.path, std::regex(it->pattern))) {
        handler = it->handler;
        break;
      }
    }
  }
  // Wakes wait_for_requests() before the handler runs, so a test can see a request whose answer is
  // still being held.
  cv_.notify_all();
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("no handler for " + req.method + " " + req.path, "text/plain");
  }
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition looks at the total since construction, so requests that came before the call
  // count as well.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool LoopbackServer::wait_for_shutdown(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [this] { return stopping_; });
  // Tells the two ways out of the wait apart: false means that the limit passed without a
  // shutdown.
  return stopping_;
}

namespace {

#ifdef _WIN32
using Socket = SOCKET;
using AddrLen = int;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
using AddrLen = socklen_t;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
#endif

}  // namespace

namespace {

// A loopback socket bound to a free port, not listening: connecting is refused. Ports handed
// out as free are taken from below the range the system picks listeners' ports from (bind to
// port 0: 32768 and up on Linux, 49152 and up on Windows), where every test server here gets
// its port. A port chosen here and let go is then not taken a moment later by another test's
// server running in parallel, which would make "nobody listens" untrue.
constexpr int kChosenPortsFrom = 20000;
constexpr int kChosenPortsTo = 32000;

// Test programs run side by side, and a port one of them chose is free again until the
// services it starts bind it. So that two programs never choose the same one, a chosen port
// is also locked in a folder all test programs share, and stays locked until the program ends
// (the system drops the lock then, also after a crash). Where no lock can be taken, the bind
// alone decides.
bool reserve(int port) {
#ifdef _WIN32
  (void)port;
  return true;
#else
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "nestora-test-ports";
    ::mkdir(d.c_str(), 0777);
    return d;
  }();
  const std::string file = (dir / (std::to_string(port) + ".lock")).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;  // another test program holds it
  }
  return true;  // the descriptor stays open: the lock lasts as long as this program
#endif
}

struct BoundPort {
  Socket fd = kNoSocket;
  int port = 0;
  BoundPort() {
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> in_range(kChosenPortsFrom, kChosenPortsTo - 1);
    for (int attempt = 0; attempt < 200 && port == 0; ++attempt) try_bind(in_range(pick));
    if (port == 0) try_bind(0);  // all taken: any port the system gives
    if (port == 0) throw std::runtime_error("loopback port: bind failed");
  }
  ~BoundPort() { close_socket(fd); }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;

 private:
  void try_bind(int wanted) {
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) throw std::runtime_error("loopback port: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(wanted));
    AddrLen len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close_socket(s);
      return;
    }
    if (wanted != 0 && !reserve(wanted)) {
      close_socket(s);
      return;
    }
    fd = s;
    port = ntohs(addr.sin_port);
  }
};

}  // namespace

int unused_loopback_port() { return BoundPort().port; }

ServicePorts free_service_ports() {
  // Held together while chosen, so the three differ.
  BoundPort relay, worker, control;
  return {relay.port, worker.port, control.port};
}

std::string service_ports_value(const ServicePorts& ports) {
  return std::to_string(ports.relay) + "," + std::to_string(ports.worker) + "," + std::to_string(ports.control);
}

}  // namespace nestora::test
