// http::send on Linux, and its loopback transport: plain http to 127.0.0.1, localhost or ::1
// goes through cpp-httplib's client, every other request through libcurl (http_curl.cpp).
//
// At idle the tray only talks to its local services, which need neither TLS nor a proxy, so
// the tray need not map libcurl and the TLS stack behind it for them. The client keeps the
// facade's rules as the curl transport keeps them: a fresh connection per call, no proxy,
// the same limits (connect, total, the stall rule's windows, the body cap) and the texts
// curl gives for the failures a loopback peer can cause ("Failed to connect to 127.0.0.1
// port 9 after 0 ms: Couldn't connect to server", "Operation timed out after 300
// milliseconds with 0 bytes received", "Empty reply from server", …).
//
// The request runs on the calling thread; a watchdog thread keeps the limits and the stop
// request, and ends a request that breaks one by shutting its socket down (the only thing
// cpp-httplib lets another thread do to a request in flight).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <sys/socket.h>

// cpp-httplib's single header (fetched by scripts/linux-deps), compiled here without TLS or
// compression, so it links neither OpenSSL nor zlib nor brotli. Its namespace is renamed:
// the test programs link Debian's own build of the library (with OpenSSL, so its classes have
// another layout) beside this one.
#define CPPHTTPLIB_NO_DEFAULT_USER_AGENT               // curl sends none either
#define CPPHTTPLIB_SEND_FLAGS MSG_NOSIGNAL             // a peer gone away is an error, not SIGPIPE
#define httplib nestora_plain_httplib
#include "plain_httplib.h"

#include "platform/http.h"
#include "platform/http_rules.h"
#include "platform/linux/http_linux.h"

namespace nestora::http {

Result<Response> send(const Request& request) {
  if (request.stop.stop_requested()) return Error{std::string(kStoppedText)};
  if (linux_http::loopback_target(request.url)) return linux_http::send_loopback(request);
  return linux_http::send_curl(request, linux_http::kMaxRedirects);
}

// libcurl is set up when it is first loaded (http_curl.cpp); the loopback client needs nothing.
void global_init() {}

}  // namespace nestora::http

namespace nestora::http::linux_http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// curl's default limit for making a connection.
constexpr milliseconds kDefaultConnectTimeout{300'000};
// cpp-httplib ends a read or a write that waits this long; the watchdog's limits come first.
constexpr std::chrono::hours kSocketWait{24};

bool is_loopback_host(std::string_view host, bool bracketed) {
  if (bracketed) return host == "::1";
  return host == "127.0.0.1" || iequals(host, "localhost");
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string_view origin_of(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", start + 3));
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Header bytes of an answer as they came on the wire (status line, fields, empty line), for
// the stall rule, which counts header bytes like body bytes.
std::uint64_t header_bytes(const httplib::Response& res) {
  std::uint64_t n = res.version.size() + 1 + std::to_string(res.status).size() + 1 + res.reason.size() + 2 + 2;
  for (const auto& [name, value] : res.headers) n += name.size() + 2 + value.size() + 2;
  return n;
}

// The limits of one request, shared by its hops (a redirect on loopback is a new connection
// of the same request): the total limit and the stall rule's windows run from the request's
// start.
struct Limits {
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  std::optional<milliseconds> window;
  std::uint64_t min_bytes = 1;
  Clock::time_point window_end;
  std::uint64_t moved_before = 0;  // bytes moved when the current window began
  // Every byte of every answer, headers included, and of the request body sent.
  std::atomic<std::uint64_t> moved{0};
};

enum class Ended { no, stopped, timed_out, stalled };

// Keeps the limits and the stop request of one hop on a thread of its own, and ends the hop
// when one of them is broken.
class Watchdog {
 public:
  Watchdog(Limits& limits, httplib::ClientImpl& client, const std::stop_token& stop)
      : limits_(limits), client_(client), wake_(stop, Wake{this}), thread_([this] { run(); }) {}
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Ends the thread; after it, why() and the figures below hold still.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Ended why() const { return ended_; }
  long long elapsed_ms() const { return elapsed_ms_; }
  std::uint64_t stalled_with() const { return stalled_with_; }
  // Seen by the request's own callbacks, so that they stop taking bytes at once.
  bool ended() const { return ended_flag_.load(std::memory_order_acquire); }

 private:
  struct Wake {
    Watchdog* self;
    void operator()() const {
      {
        std::lock_guard lock(self->mutex_);
        self->stop_requested_ = true;
      }
      self->cv_.notify_all();
    }
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!done_ && ended_ == Ended::no) {
      std::optional<Clock::time_point> wake;
      if (limits_.deadline) wake = *limits_.deadline;
      if (limits_.window) wake = wake ? std::min(*wake, limits_.window_end) : limits_.window_end;
      const auto woken = [this] { return done_ || stop_requested_; };
      if (wake) {
        cv_.wait_until(lock, *wake, woken);
      } else {
        cv_.wait(lock, woken);
      }
      if (done_) return;
      const auto now = Clock::now();
      if (stop_requested_) {
        ended_ = Ended::stopped;
      } else if (limits_.deadline && now >= *limits_.deadline) {
        ended_ = Ended::timed_out;
      } else if (limits_.window && now >= limits_.window_end) {
        const std::uint64_t moved = limits_.moved.load(std::memory_order_relaxed);
        if (moved - limits_.moved_before < limits_.min_bytes) {
          ended_ = Ended::stalled;
          stalled_with_ = moved - limits_.moved_before;
        } else {
          limits_.moved_before = moved;
          limits_.window_end += *limits_.window;
          if (limits_.window_end <= now) limits_.window_end = now + *limits_.window;
        }
      }
    }
    if (done_) return;
    elapsed_ms_ = ms_since(limits_.start);
    ended_flag_.store(true, std::memory_order_release);
    // The client may still be connecting (it answers stop() once it has its socket) or not
    // yet have begun: ask again until the request has ended.
    while (!done_) {
      lock.unlock();
      client_.stop();
      lock.lock();
      cv_.wait_for(lock, milliseconds(20), [this] { return done_; });
    }
  }

  Limits& limits_;
  httplib::ClientImpl& client_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool stop_requested_ = false;
  Ended ended_ = Ended::no;
  std::atomic<bool> ended_flag_{false};
  long long elapsed_ms_ = 0;
  std::uint64_t stalled_with_ = 0;
  std::stop_callback<Wake> wake_;
  std::thread thread_;  // last: it starts once everything above is in place
};

// What one hop (one connection, one answer) came to.
struct Hop {
  Result<Response> result = Error{""};
  std::optional<std::string> redirect;  // the Location to follow
  int status = 0;                       // the answer's status
};

std::string timed_out_text(long long elapsed_ms, std::uint64_t body, std::optional<std::uint64_t> announced) {
  std::string text = "Operation timed out after " + std::to_string(elapsed_ms) + " milliseconds with " +
                     std::to_string(body);
  if (announced) text += " out of " + std::to_string(*announced);
  return text + " bytes received";
}

Hop send_hop(const Request& request, const LoopbackTarget& target, const std::string& method,
             const std::string& body, bool follow, Limits& limits) {
  Hop hop;
  const auto hop_start = Clock::now();

  httplib::ClientImpl client(target.host, target.port);
  client.set_keep_alive(false);
  client.set_follow_location(false);
  client.set_tcp_nodelay(true);  // as curl does
  milliseconds connect = request.connect_timeout.value_or(kDefaultConnectTimeout);
  // A connection still being made answers the watchdog only when it is made or given up.
  if (limits.deadline) {
    connect = std::min(connect, std::chrono::ceil<milliseconds>(*limits.deadline - hop_start));
  }
  if (limits.window) connect = std::min(connect, *limits.window);
  connect = std::max(connect, milliseconds(1));
  client.set_connection_timeout(connect);
  client.set_read_timeout(kSocketWait);
  client.set_write_timeout(kSocketWait);

  httplib::Request req;
  req.method = method;
  req.path = target.target;
  bool has_host = false;
  for (const auto& h : request.headers) {
    has_host = has_host || iequals(h.name, "Host");
    req.headers.emplace(h.name, h.value);
  }
  if (!has_host) req.headers.emplace("Host", target.authority);
  const bool head = method == "HEAD";
  if (!head && !body.empty()) {
    // Given as a provider rather than as the body, which cpp-httplib would label text/plain:
    // a body goes out with the Content-Type the caller gave, or none.
    req.content_length_ = body.size();
    req.content_provider_ = [&body, &limits](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      const std::size_t n = std::min(length, body.size() - offset);
      if (!sink.write(body.data() + offset, n)) return false;
      limits.moved.fetch_add(n, std::memory_order_relaxed);
      return true;
    };
  }

  Watchdog watchdog(limits, client, request.stop);

  int status = 0;
  bool headers_in = false;     // this hop's answer has its headers
  bool headers_done = false;   // ...and they have been dealt with (or the answer ended at them)
  bool ended_at_headers = false;
  std::optional<std::uint64_t> announced;
  std::uint64_t body_taken = 0;
  std::string collected;
  std::string refused;  // the text of a bound or a callback that ended the answer

  // The answer's headers: a redirect to follow, the final answer's hook, the announced size.
  // False ends the answer here.
  const auto take_headers = [&](const httplib::Response& res) -> bool {
    headers_in = true;
    headers_done = true;
    status = res.status;
    hop.status = status;
    limits.moved.fetch_add(header_bytes(res), std::memory_order_relaxed);
    if (follow && status >= 300 && status <= 399 && res.has_header("Location")) {
      hop.redirect = res.get_header_value("Location");
      return false;
    }
    if (res.has_header("Content-Length")) {
      const std::string value = res.get_header_value("Content-Length");
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) announced = n;
    }
    if (request.on_headers) {
      try {
        request.on_headers(status);
      } catch (...) {
        refused = "Failed writing header";
        return false;
      }
    }
    if (!answer_has_body(method, status)) {
      // A 304 may repeat the length of the document it stands for; no body follows.
      ended_at_headers = true;
      return false;
    }
    const auto& max = request.max_body;
    if (max && announced && *announced > *max) {
      refused = too_large_announced_text(*announced, *max);
      return false;
    }
    if (request.reserve_body && !request.on_body_chunk && announced && *announced > 0) {
      try {
        collected.reserve(static_cast<std::size_t>(*announced));
      } catch (...) {
        // An announced size we cannot hold up front: grow as the bytes come instead.
      }
    }
    return true;
  };
  req.response_handler = take_headers;
  req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) -> bool {
    if (watchdog.ended()) return false;
    limits.moved.fetch_add(n, std::memory_order_relaxed);
    body_taken += n;
    if (request.max_body && body_taken > *request.max_body) {
      refused = too_large_text(*request.max_body);
      return false;
    }
    try {
      if (request.on_body_chunk) {
        if (!request.on_body_chunk(BodyChunk{std::string_view(data, n), status, announced})) {
          refused = "Failure writing output to destination";
          return false;
        }
      } else {
        collected.append(data, n);
      }
    } catch (...) {
      refused = "Failure writing output to destination";
      return false;
    }
    if (request.on_progress) {
      bool go_on = false;
      try {
        go_on = request.on_progress(body_taken, announced.value_or(0));
      } catch (...) {
      }
      if (!go_on) {
        refused = "Callback aborted";
        return false;
      }
    }
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool sent = client.send(req, res, error);
  watchdog.finish();

  // HEAD and 204 answers end at their headers without reaching the handler.
  if (sent && !headers_done && !take_headers(res)) sent = !hop.redirect && refused.empty();
  if (hop.redirect) return hop;

  if (!sent && !ended_at_headers) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - hop_start).count();
    switch (watchdog.why()) {
      case Ended::stopped: hop.result = Error{std::string(kStoppedText)}; return hop;
      case Ended::timed_out: hop.result = Error{timed_out_text(watchdog.elapsed_ms(), body_taken, announced)}; return hop;
      case Ended::stalled:
        hop.result = Error{too_slow_text(limits.min_bytes, *limits.window, watchdog.stalled_with())};
        return hop;
      case Ended::no: break;
    }
    if (!refused.empty()) {
      hop.result = Error{refused};
      return hop;
    }
    std::string text;
    switch (error) {
      case httplib::Error::Connection:
        text = "Failed to connect to " + target.host + " port " + std::to_string(target.port) + " after " +
               std::to_string(elapsed) + " ms: Couldn't connect to server";
        break;
      case httplib::Error::ConnectionTimeout:
        text = "Connection timed out after " + std::to_string(elapsed) + " milliseconds";
        break;
      case httplib::Error::Read:
        if (!headers_in) {
          text = "Empty reply from server";
        } else if (announced && *announced > body_taken) {
          text = "transfer closed with " + std::to_string(*announced - body_taken) + " bytes remaining to read";
        } else {
          text = "transfer closed with outstanding read data remaining";
        }
        break;
      case httplib::Error::Write: text = "Send failure: Broken pipe"; break;
      default: text = httplib::to_string(error); break;
    }
    hop.result = Error{std::move(text)};
    return hop;
  }
  hop.result = Response{status, std::move(collected)};
  return hop;
}

}  // namespace

std::optional<LoopbackTarget> loopback_target(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  // Spaces, controls and other bytes that curl would encode or refuse stay curl's to handle.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == '\\';
      })) {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = rest.substr(authority_end);
  tail = tail.substr(0, tail.find('#'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port_part;  // after the colon; none: no port given
  bool has_port = false;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    bracketed = true;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_part = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_part = authority.substr(colon + 1);
    }
  }
  if (!is_loopback_host(host, bracketed)) return std::nullopt;
  LoopbackTarget target;
  if (has_port) {
    const auto port = parse_port(port_part);
    if (!port) return std::nullopt;
    target.port = *port;
  }
  target.host = std::string(host);
  target.authority = std::string(authority);
  if (tail.empty()) {
    target.target = "/";
  } else if (tail.front() == '?') {
    target.target = "/" + std::string(tail);
  } else {
    target.target = std::string(tail);
  }
  return target;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (location.empty()) return std::nullopt;
  // An absolute address: a scheme (letters, digits, + - .) and a colon before any / ? #.
  const std::size_t colon = location.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < location.find_first_of("/?#") &&
      std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
      })) {
    return std::string(location);
  }
  const std::string_view origin = origin_of(base);
  if (location.starts_with("//")) return "http:" + std::string(location);
  if (location.front() == '/') return std::string(origin) + std::string(location);
  std::string_view path = base.substr(origin.size());
  path = path.substr(0, path.find('#'));
  if (location.front() == '?') return std::string(origin) + std::string(path.substr(0, path.find('?'))) + std::string(location);
  path = path.substr(0, path.find('?'));
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
  return std::string(origin) + std::string(dir) + std::string(location);
}

Result<Response> send_loopback(const Request& request) {
  for (const auto& h : request.headers) NESTORA_TRY_VOID(check_header(h));
  const bool secret = std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) { return h.secret; });

  Limits limits;
  if (request.total_timeout) limits.deadline = limits.start + std::max(*request.total_timeout, milliseconds(1));
  if (request.stall_timeout) {
    limits.window = std::max(*request.stall_timeout, milliseconds(1));
    limits.window_end = limits.start + *limits.window;
    limits.min_bytes = request.stall_min_bytes;
  }

  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  for (long redirects = 0;; ++redirects) {
    const auto target = loopback_target(url);
    if (!target) {
      // A redirect away from loopback (or to https): libcurl takes the rest of the request.
      Request rest = request;
      rest.url = url;
      rest.method = method;
      rest.body = body;
      if (limits.deadline) {
        rest.total_timeout =
            std::max(std::chrono::ceil<milliseconds>(*limits.deadline - Clock::now()), milliseconds(1));
      }
      return send_curl(rest, kMaxRedirects - redirects);
    }
    Hop hop;
    try {
      hop = send_hop(request, *target, method, body, !secret, limits);
    } catch (const std::exception& e) {
      // No thread for the watchdog, or no memory: the call fails like any transport failure.
      return Error{std::string("could not make the HTTP request: ") + e.what()};
    }
    if (!hop.redirect) return std::move(hop.result);
    if (redirects == kMaxRedirects) return Error{"Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
    const auto next = resolve_location(url, *hop.redirect);
    if (!next) return Error{"Failed to follow the redirect"};
    url = *next;
    // As curl does: a POST answered with 301, 302 or 303 is asked again with GET and no body,
    // and so is anything but HEAD answered with 303.
    if ((method == "POST" && hop.status >= 301 && hop.status <= 303) || (hop.status == 303 && method != "HEAD")) {
      method = "GET";
      body.clear();
    }
  }
}

}  // namespace nestora::http::linux_http
