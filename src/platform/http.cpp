// What both transports share: the request rules that do not depend on the transport, the
// shorthands, and reason phrases for error texts and log fields ("404 Not Found").
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.h"
#include "platform/http_rules.h"

namespace nestora::http {
namespace {

// The returned view points at a string literal, so it stays valid for the whole run and callers
// need not copy it.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty view marks a code without a phrase, such as 306 or 599; status_text tests for it,
    // so a new case must not return an empty string.
    default: return {};
  }
}

}  // namespace

// Takes an unsigned char so that bytes from 0x80 up stay positive and fall outside each range;
// check_header casts for this reason.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'A' (0x41)
  // becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // The view built from the literal leaves out its terminating NUL, so a NUL byte is not found and
  // is refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// ASCII letters differ between cases only in bit 0x20, so 'C' (0x43) and 'c' (0x63) both compare
// as 0x63.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

Result<void> check_header(const Header& h) {
  // The empty test is needed because std::all_of is true for an empty range.
  if (h.name.empty() ||
      !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return Error{"invalid header name"};
  }
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it. An empty value passes.
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    // The name can be quoted here because it has already passed the token check, so it holds no
    // line break itself.
    return Error{"invalid value for header `" + h.name + "`: line break or NUL"};
  }
  return ok();
}

namespace {

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string too_slow_text(std::uint64_t min_bytes, std::chrono::milliseconds window, std::uint64_t got) {
  if (got == 0) return "too slow: nothing received for " + duration_text(window);
  return "too slow: fewer than " + std::to_string(min_bytes) + " bytes in " + duration_text(window);
}

std::string too_large_announced_text(std::uint64_t announced, std::uint64_t limit) {
  return "answer too large: " + std::to_string(announced) + " bytes announced, at most " + std::to_string(limit) +
         " taken";
}

std::string too_large_text(std::uint64_t limit) {
  return "answer too large: more than " + std::to_string(limit) + " bytes";
}

bool answer_has_body(std::string_view method, int status) { return method != "HEAD" && status != 204 && status != 304; }

// Matches the whole text, so an error that wraps or extends kStoppedText no longer counts as
// stopped.
bool is_stopped(const Error& error) { return error.text == kStoppedText; }

// Sets no timeout, so only `stop` bounds the wait from this side.
Result<Response> get(const std::string& url, std::stop_token stop) {
  Request r;
  r.url = url;
  r.stop = std::move(stop);
  return send(r);
}

Result<Response> post_json(const std::string& url, std::string body, std::vector<Header> headers,
                           std::optional<std::chrono::milliseconds> total_timeout, std::stop_token stop) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  // A caller-given Content-Type would be sent twice; the JSON one is the one meant here.
  std::erase_if(r.headers, [](const Header& h) { return iequals(h.name, "Content-Type"); });
  // The last field marks the header as not secret, so it does not by itself keep the request from
  // following redirects.
  r.headers.push_back({"Content-Type", "application/json", false});
  r.total_timeout = total_timeout;
  r.stop = std::move(stop);
  return send(r);
}

// 404 gives "404 Not Found"; 599 has no phrase and gives "599", without a trailing space.
std::string status_text(int status) {
  std::string text = std::to_string(status);
  if (const auto phrase = reason_phrase(status); !phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace nestora::http
