// A real HTTP server on 127.0.0.1 for tests: binds port 0 when constructed, serves on its
// own thread, records every request it receives, and stops in its destructor.
//
//   nestora::test::LoopbackServer server;
//   server.post("/pairing/issue", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"code":"ABC","expires_at":1})", "application/json");
//   });
//   server.reply("GET", "/version", 503, "down");     // fixed answer
//   server.silent("POST", "/updater/stop-all");       // accepts, never answers
//   ... call server.url() + "/pairing/issue" ...
//   EXPECT_EQ(server.requests().at(0).body, R"({"label":...})");
//
// Handlers may be added at any time, also while requests are served; a later handler for the
// same method and pattern replaces the earlier one. Patterns are regular expressions matched
// against the whole path (as cpp-httplib does); a request that matches nothing gets 404 and is
// still recorded. A silent route holds its request until the fixture is destroyed, so a test
// never hangs on it; the server serves at most 8 requests at the same time.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"

namespace nestora::test {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query string
  std::string query;  // "a=1&b=2", empty when none
  // Names compare case-insensitively; cpp-httplib adds REMOTE_ADDR, REMOTE_PORT and
  // LOCAL_ADDR/LOCAL_PORT entries of its own.
  httplib::Headers headers;
  std::string body;

  // The first value of a header, "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer();  // throws std::runtime_error when no port can be bound
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;

  // Registers a handler. `method` is "GET", "POST", "PUT", "PATCH", "DELETE" or "OPTIONS"
  // (HEAD is served by the GET handler).
  void on(const std::string& method, const std::string& pattern, Handler handler);
  void get(const std::string& pattern, Handler handler) { on("GET", pattern, std::move(handler)); }
  void post(const std::string& pattern, Handler handler) { on("POST", pattern, std::move(handler)); }
  // A fixed answer.
  void reply(const std::string& method, const std::string& pattern, int status, std::string body,
             std::string content_type = "text/plain");
  // A silent peer: the connection is accepted and the request read, but no answer comes
  // until the fixture is destroyed.
  void silent(const std::string& method, const std::string& pattern);

  // Every request received so far, in arrival order (recorded before its handler runs). A
  // copy: keep it in a variable before looping over one request's headers.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // For handlers that must hold their answer: waits up to `limit`, returns true at once
  // (and early) when the fixture is being destroyed.
  bool wait_for_shutdown(std::chrono::milliseconds limit) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> loop_ended_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
};

// A loopback port that nothing listens on (bound once, then closed), for "connection
// refused" cases.
int unused_loopback_port();

// Ports for the local services of a shell or a development supervisor under test: three
// distinct loopback ports that were free a moment ago, let go for the program to bind. The
// program learns them from kTestServicePortsVariable, whose value service_ports_value() makes.
ServicePorts free_service_ports();
std::string service_ports_value(const ServicePorts& ports);

}  // namespace nestora::test
