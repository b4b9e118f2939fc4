// A small HTTP client facade. Every call builds a fresh client (no connection is reused
// between calls), as the shell's calls expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace nestora::http {

struct Header {
  std::string name;
  std::string value;
  // A secret header's value never reaches a log or an error text, and a request carrying
  // one never follows a redirect (the 3xx answer is returned as is).
  bool secret = false;
};

// One piece of a streamed answer body.
struct BodyChunk {
  std::string_view bytes;
  int status = 0;                               // the answer's HTTP status
  std::optional<std::uint64_t> content_length;  // announced length; none without Content-Length
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as is. A POST/PUT/PATCH without a Content-Type header goes out without one.
  std::string body;
  // Whole request, from connecting to the last body byte. None: wait as long as it takes.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fail when no connection is made within this time.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Fail when fewer than `stall_min_bytes` bytes arrive in a window of this length, windows
  // counted back to back from the start of the request (the wait for the answer included,
  // headers and body bytes alike). With the default of one byte it ends a peer gone quiet; a
  // higher floor also ends one that trickles a byte now and then to keep the call alive.
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::uint64_t stall_min_bytes = 1;
  // The largest answer body taken, in bytes. An announced Content-Length above it fails as
  // soon as the headers are in, before any body byte is read; a body without a length that
  // grows past it is cut off there. Either way the call fails with "answer too large: …".
  std::optional<std::uint64_t> max_body;
  // Abort when stop is requested (the shell is ending); the call returns "request stopped".
  std::stop_token stop;
  // Called from time to time with the body bytes received so far and the announced total
  // (0 when unknown); return false to abort. The body is still collected whole.
  std::function<bool(std::uint64_t received, std::uint64_t total)> on_progress;
  // Called once, when the final answer's status line and headers are in (an interim 1xx
  // answer, or a redirect that is being followed, does not count), before any body byte.
  // A failure after it is the answer being cut off, not the request failing.
  std::function<void(int status)> on_headers;
  // Reserve the announced Content-Length before the body arrives: one buffer of the final
  // size for a large download instead of one that keeps doubling. The body is still read
  // to its real end.
  bool reserve_body = false;
  // Streams the body instead of collecting it: called with every piece as it arrives, and
  // Response::body stays empty. Return false to abort the transfer (the call then fails).
  // Bodies of redirects that are followed never reach it.
  std::function<bool(const BodyChunk&)> on_body_chunk;
};

struct Response {
  int status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// Sends the request. An error is a transport failure (refused, timed out, reset, bad URL,
// stopped, a header that cannot be sent), with the transport's own text; any HTTP status is
// a Response. Only http and https addresses are accepted. Plain requests follow up to 10
// redirects. Loopback addresses (127.0.0.1, localhost, ::1) never go through a proxy set in
// the environment; other hosts keep the environment's proxy settings.
Result<Response> send(const Request& request);

// Shorthands.
Result<Response> get(const std::string& url, std::stop_token stop = {});
// POST with Content-Type: application/json.
Result<Response> post_json(const std::string& url, std::string body, std::vector<Header> headers = {},
                           std::optional<std::chrono::milliseconds> total_timeout = std::nullopt,
                           std::stop_token stop = {});

// True when the call ended because its stop was requested (the program is ending), not
// because of the peer or the network: nothing to report to the user.
bool is_stopped(const Error& error);

// "404 Not Found", "503 Service Unavailable", "599" for a code without a standard phrase.
std::string status_text(int status);

// Process-wide set-up of the transport library. Call once at start-up before any thread;
// later calls (and `send` itself) are harmless.
void global_init();

}  // namespace nestora::http
