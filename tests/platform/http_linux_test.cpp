// The Linux build's two transports: plain http to loopback goes through the built-in client,
// everything else through libcurl, loaded on first use. The loopback client must answer as
// libcurl does, so each peer below is asked through both and the texts compared.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/linux/http_linux.h"
#include "support/loopback_server.h"

namespace nestora::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A TCP peer that answers every connection with a fixed script, byte for byte, for the answers
// a well-behaved server never gives (no answer at all, a body cut short). After the script it
// closes the connection, or holds it open until the fixture ends.
class RawPeer {
 public:
  RawPeer(std::string reply, bool hold, int family = AF_INET) : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request's head, then the script.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (hold_) {
        held_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }

  std::string reply_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;  // touched by the serving thread only, until it is joined
  std::thread thread_;
};

// Elapsed times differ from run to run and between the transports.
std::string without_times(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(after \d+ (ms|milliseconds))"), "after N $1");
}

bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(HttpLoopback, FailsWithCurlsTextsForTheSamePeer) {
  const std::string cut_length = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
  const std::string cut_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  const std::string ok_body = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string loop = "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;  // empty: nothing, then close or hold
    bool hold;
    std::string host = "127.0.0.1";
    int family = AF_INET;
    std::function<void(Request&)> adjust = nullptr;
    bool refused = false;  // the peer's port is closed
  };
  std::vector<Case> cases = {
      {"refused", "", false, "127.0.0.1", AF_INET, nullptr, true},
      {"refused by name", "", false, "localhost", AF_INET, nullptr, true},
      {"closed without an answer", "", false},
      {"body cut short of its length", cut_length, false},
      {"chunked body cut short", cut_chunked, false},
      {"silent past the total limit", "", true, "127.0.0.1", AF_INET, [](Request& r) { r.total_timeout = 300ms; }},
      {"part of the body, then silent past the total limit", cut_length, true, "127.0.0.1", AF_INET,
       [](Request& r) { r.total_timeout = 300ms; }},
      {"redirects without end", loop, false},
      {"progress callback says stop", ok_body, false, "127.0.0.1", AF_INET,
       [](Request& r) { r.on_progress = [](std::uint64_t, std::uint64_t) { return false; }; }},
      {"body consumer says stop", ok_body, false, "127.0.0.1", AF_INET,
       [](Request& r) { r.on_body_chunk = [](const BodyChunk&) { return false; }; }},
  };
  if (ipv6_loopback()) {
    cases.push_back({"refused on ::1", "", false, "[::1]", AF_INET6, nullptr, true});
    cases.push_back({"closed without an answer on ::1", "", false, "[::1]", AF_INET6});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.reply, c.hold, c.family);
    ASSERT_NE(peer.port(), 0);
    const int port = c.refused ? test::unused_loopback_port() : peer.port();
    Request r;
    r.url = "http://" + c.host + ":" + std::to_string(port) + "/x";
    r.total_timeout = 20s;  // a backstop: every case ends long before
    if (c.adjust) c.adjust(r);
    ASSERT_TRUE(linux_http::loopback_target(r.url));
    const auto loopback = send(r);
    const auto curl = linux_http::send_curl(r, linux_http::kMaxRedirects);
    ASSERT_FALSE(loopback.ok());
    ASSERT_FALSE(curl.ok());
    EXPECT_EQ(without_times(loopback.error_text()), without_times(curl.error_text()));
  }
}

// The same limits as libcurl's transport, with the stall rule over redirects and header bytes.
TEST(HttpLoopback, TheLimitsRunFromTheRequestsStartAcrossRedirects) {
  test::LoopbackServer server;
  // Three hops of 150 ms each before the answer: each within a 200 ms window on its own, but
  // over a 300 ms total.
  server.get("/hop/[0-9]", [&server](const httplib::Request& req, httplib::Response& res) {
    server.wait_for_shutdown(150ms);
    const int left = req.path.back() - '0';
    if (left == 0) {
      res.set_content("end", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  Request r;
  r.url = server.url() + "/hop/2";
  r.total_timeout = 300ms;
  auto got = send(r);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error_text(), StartsWith("Operation timed out after "));

  r.total_timeout = 5s;
  r.stall_timeout = 400ms;
  got = send(r);
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(got->body, "end");
}

// A loopback server's redirect to another host leaves the loopback client: libcurl, loaded for
// it, takes the rest of the request, with the environment's proxy (the name never resolves;
// the proxy answers).
TEST(HttpLoopback, ARedirectAwayFromLoopbackGoesThroughLibcurl) {
  test::LoopbackServer proxy;
  proxy.reply("GET", ".*", 200, "via proxy");
  test::LoopbackServer server;
  server.get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://nestora-redirect-check.invalid/x", 302);
  });
  const char* old = std::getenv("http_proxy");
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  auto got = get(server.url() + "/away");
  if (saved) {
    ::setenv("http_proxy", saved->c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(got->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_THAT(proxy.requests()[0].path, HasSubstr("nestora-redirect-check.invalid"));
}

// Which addresses the loopback client takes: only plain http to the three loopback names, and
// nothing it would read differently from curl. A mistake here sends a request past the proxy
// or to the wrong host.
TEST(HttpLoopback, TakesOnlyPlainHttpToTheLoopbackNames) {
  struct Case {
    const char* url;
    std::optional<std::string> target;  // none: libcurl's
    std::uint16_t port = 80;
  } cases[] = {
      {"http://127.0.0.1:8080/version", "/version", 8080},
      {"HTTP://LocalHost:9/a?b=1#frag", "/a?b=1", 9},
      {"http://[::1]:8999", "/", 8999},
      {"http://127.0.0.1?q=1", "/?q=1"},
      {"https://127.0.0.1:8080/", std::nullopt},
      {"http://127.0.0.1.example.com/", std::nullopt},
      {"http://localhost.example.com/", std::nullopt},
      {"http://127.0.0.2/", std::nullopt},
      {"http://example.com/?127.0.0.1", std::nullopt},
      {"http://example.com#@127.0.0.1/", std::nullopt},
      {"http://user@127.0.0.1/", std::nullopt},
      {"http://127.0.0.1@example.com/", std::nullopt},
      {"http://127.0.0.1:0/", std::nullopt},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:/", std::nullopt},
      {"http://::1/", std::nullopt},
      {"http://127.0.0.1/a b", std::nullopt},
      {"http://127.0.0.1/caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = linux_http::loopback_target(c.url);
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (got) {
      EXPECT_EQ(got->target, *c.target);
      EXPECT_EQ(got->port, c.port);
    }
  }
  const std::pair<const char*, const char*> locations[] = {
      {"/new", "http://127.0.0.1:9/new"},
      {"other", "http://127.0.0.1:9/dir/other"},
      {"?page=2", "http://127.0.0.1:9/dir/doc?page=2"},
      {"//example.com/x", "http://example.com/x"},
      {"https://example.com/x", "https://example.com/x"},
  };
  for (const auto& [location, resolved] : locations) {
    EXPECT_EQ(linux_http::resolve_location("http://127.0.0.1:9/dir/doc?x=1", location), resolved) << location;
  }
}

}  // namespace
}  // namespace nestora::http
