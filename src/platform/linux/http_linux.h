// The two HTTP transports of the Linux build behind http::send:
//   - plain http to a loopback address (the local services, the worker, a test's release host)
//     goes through cpp-httplib's client, compiled into the program without TLS or compression
//     (http_loopback.cpp), so the tray that only polls its local services maps no TLS stack;
//   - every other request (https, other hosts, the environment's proxies) goes through libcurl,
//     loaded on its first use (http_curl.cpp).
// Both keep the facade's rules (http.h, http_rules.h) and curl's error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/http.h"

namespace nestora::http::linux_http {

// A plain http address on loopback, split the way the loopback client needs it.
struct LoopbackTarget {
  std::string host;       // as written, without brackets: "127.0.0.1", "localhost", "::1"
  std::uint16_t port = 80;
  std::string authority;  // the Host header: the address's host and port as written
  std::string target;     // path and query, "/" when the address has none; no fragment
};

// The target of `url` when it is plain http to 127.0.0.1, localhost or ::1 (the hosts that
// never go through a proxy) and simple enough to send without curl: no user name, a port of
// 1 to 65535, no space or control character. Anything else: nothing (curl takes it).
std::optional<LoopbackTarget> loopback_target(std::string_view url);

// The absolute address a Location header leads to from `base` (an absolute http address);
// nothing when it cannot be resolved here.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// The loopback transport; `request.url` must have a loopback_target.
Result<Response> send_loopback(const Request& request);

// The libcurl transport, following at most `max_redirects` redirects.
Result<Response> send_curl(const Request& request, long max_redirects);

// The largest number of redirects a plain request follows.
inline constexpr long kMaxRedirects = 10;

}  // namespace nestora::http::linux_http
