// The HTTP client on Windows: WinHTTP in synchronous mode, one session per call (so nothing
// is cached or reused between calls).
//
// A blocked synchronous WinHTTP call cannot be woken from another thread everywhere (closing
// the handle does not interrupt it under Wine), so a stop request is noticed between calls.
// Every blocking call is bounded by the request's own limits, the total limit and the stall
// rule included: before each call the per-call limits shrink to what is left of the total and
// of the current stall window, so a stop never waits longer than the limits the caller gave.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/http_rules.h"
#include "platform/windows/win_text.h"

namespace nestora::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr DWORD kMaxRedirects = 10;
// WinHTTP and Winsock report an expired limit under different codes; callers see one text.
constexpr std::string_view kTimedOutText = "Operation timed out";
// The same fallback as the Linux transport when no connect limit is given.
constexpr int kDefaultConnectMs = 300'000;
constexpr int kNoLimit = -1;  // "wait as long as it takes" to WinHttpSetTimeouts

struct HandleDeleter {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

using platform::win::widen_strict;

// Header text goes out as UTF-8 (the caller's bytes); bytes that are not UTF-8 are passed one
// per UTF-16 unit rather than lost.
std::wstring header_text(std::string_view s) {
  if (auto wide = widen_strict(s)) return *wide;
  std::wstring out;
  out.reserve(s.size());
  for (unsigned char c : s) out.push_back(static_cast<wchar_t>(c));
  return out;
}

std::string_view known_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES: return "no more handles could be generated";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "internal error";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported URL scheme";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve host name";
    case ERROR_WINHTTP_INVALID_OPTION: return "invalid option";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "operation cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "redirect failed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS certificate check failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS error";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "TLS certificate from an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "TLS certificate name mismatch";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "TLS certificate expired or not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "invalid TLS certificate";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "TLS certificate revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "TLS certificate revocation check failed";
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return "too many answer headers";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "answer headers too large";
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW: return "answer body too large";
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset";
    case WSAENETUNREACH: return "network unreachable";
    case WSAEHOSTUNREACH: return "host unreachable";
    case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    default: return {};
  }
}

// "<readable text> (<code>)": Windows' own wording where it has one (winhttp.dll carries the
// WinHTTP texts), else a short table, else the bare code.
std::string error_text(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return std::string(kTimedOutText);
  std::string text;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  wchar_t* buffer = nullptr;
  if ((module != nullptr || (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) &&
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr) > 0 &&
      buffer != nullptr) {
    text = platform::win::narrow(buffer);
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = known_text(code);
  if (text.empty()) return "error " + std::to_string(code);
  return text + " (" + std::to_string(code) + ")";
}

Error last_error() { return Error{error_text(GetLastError())}; }

bool is_loopback(std::wstring_view host) {
  if (!host.empty() && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
  if (host == L"127.0.0.1" || host == L"::1") return true;
  return host.size() == 9 &&
         std::equal(host.begin(), host.end(), L"localhost", [](wchar_t a, wchar_t b) { return (a | 0x20) == b; });
}

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The user's proxy as set in Windows' internet settings: a named proxy and its bypass list.
struct UserProxy {
  std::wstring proxy;
  std::wstring bypass;
};

std::optional<std::wstring> settings_text(const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

std::optional<UserProxy> user_proxy() {
  std::optional<UserProxy> out;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    if (config.lpszProxy != nullptr && *config.lpszProxy != L'\0') {
      out = UserProxy{config.lpszProxy, config.lpszProxyBypass != nullptr ? config.lpszProxyBypass : L""};
    }
    for (wchar_t* s : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
      if (s != nullptr) GlobalFree(s);
    }
  }
  if (!out) {
    // The same choice as plain values, as scripts and older tools write it (and the only place
    // Wine keeps it): a proxy switched on, its address and its exceptions.
    DWORD enabled = 0;
    DWORD size = sizeof enabled;
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                     &size) == ERROR_SUCCESS &&
        enabled != 0) {
      if (auto server = settings_text(L"ProxyServer"); server && !server->empty()) {
        out = UserProxy{*server, settings_text(L"ProxyOverride").value_or(L"")};
      }
    }
  }
  if (out) {
    // A redirect may lead from another host to this machine: loopback stays direct whatever
    // the setting says.
    if (!out->bypass.empty()) out->bypass += L';';
    out->bypass += L"<local>;127.0.0.1;localhost;[::1]";
  }
  return out;
}

// The request's limits as WinHTTP per-call values: the connect limit, the total limit and the
// stall rule's windows. While the current window still lacks its bytes a call may not outlast
// it; once it has them, a call may run on to the end of the next one.
class Limits {
 public:
  // Which limit the last blocking call was given, so that its expiry gets that limit's text.
  enum class Bound { None, Connect, Stall, Total };

  explicit Limits(const Request& r) : min_bytes_(r.stall_min_bytes) {
    const auto now = Clock::now();
    if (r.total_timeout) deadline_ = now + std::max(*r.total_timeout, milliseconds(1));
    if (r.connect_timeout) connect_ms_ = clamp_ms(*r.connect_timeout);
    if (r.stall_timeout) {
      window_ = std::max(*r.stall_timeout, milliseconds(1));
      window_end_ = now + *window_;
    }
  }

  // Bytes that went out or came in (request body, answer headers, body).
  void moved(std::uint64_t n) { window_bytes_ += n; }

  // Closes the windows that have ended; an error when one lacked its bytes or the total
  // limit has passed.
  std::optional<Error> check() {
    const auto now = Clock::now();
    while (window_ && now >= window_end_) {
      if (window_bytes_ < min_bytes_) return Error{too_slow_text(min_bytes_, *window_, window_bytes_)};
      window_bytes_ = 0;
      window_end_ += *window_;
    }
    if (deadline_ && now >= *deadline_) return Error{std::string(kTimedOutText)};
    return std::nullopt;
  }

  // Sets every limit of the next blocking call, or says which limit has already passed.
  std::optional<Error> apply(HINTERNET request) {
    if (auto e = check()) return e;
    const auto now = Clock::now();
    const auto ms_until = [now](Clock::time_point t) {
      return static_cast<int>(std::clamp<long long>(std::chrono::ceil<milliseconds>(t - now).count(), 1, 0x7fffffff));
    };
    int wait = kNoLimit;
    wait_bound_ = Bound::None;
    if (window_) {
      wait = ms_until(window_bytes_ >= min_bytes_ ? window_end_ + *window_ : window_end_);
      wait_bound_ = Bound::Stall;
    }
    if (deadline_ && (wait == kNoLimit || ms_until(*deadline_) < wait)) {
      wait = ms_until(*deadline_);
      wait_bound_ = Bound::Total;
    }
    int connect = connect_ms_;
    connect_bound_ = Bound::Connect;
    if (wait != kNoLimit && wait < connect) {
      connect = wait;
      connect_bound_ = wait_bound_;
    }
    if (!WinHttpSetTimeouts(request, connect, connect, wait, wait)) return std::nullopt;  // keeps the earlier limits
    // The receive limit above does not bound the wait for the answer's headers everywhere.
    DWORD header_wait = wait == kNoLimit ? INFINITE : static_cast<DWORD>(wait);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &header_wait, sizeof header_wait);
    return std::nullopt;
  }

  // The text for a blocking call that ran out of time: the limit that bounded it.
  Error expired(bool connecting) const {
    switch (connecting ? connect_bound_ : wait_bound_) {
      case Bound::Stall: return Error{too_slow_text(min_bytes_, *window_, window_bytes_)};
      default: return Error{std::string(kTimedOutText)};
    }
  }

 private:
  static int clamp_ms(milliseconds d) {
    return static_cast<int>(std::clamp<milliseconds::rep>(d.count(), 1, 0x7fffffff));
  }

  std::optional<Clock::time_point> deadline_;
  int connect_ms_ = kDefaultConnectMs;
  std::optional<milliseconds> window_;
  Clock::time_point window_end_{};
  std::uint64_t window_bytes_ = 0;
  std::uint64_t min_bytes_ = 1;
  Bound wait_bound_ = Bound::None;
  Bound connect_bound_ = Bound::Connect;
};

// An answer header as text; nullopt when the answer has none.
std::optional<std::wstring> query_header(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> parse_number(const std::optional<std::wstring>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string narrow;
  for (wchar_t c : *text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    narrow.push_back(static_cast<char>(c));
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  if (ec != std::errc() || end != narrow.data() + narrow.size()) return std::nullopt;
  return value;
}

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, without the fragment
};

Result<Target> crack(const std::string& url) {
  auto wide = widen_strict(url);
  if (!wide || wide->empty()) return Error{"invalid URL"};
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) return Error{"unsupported protocol: only http and https"};
    return Error{error_text(code)};
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Error{"unsupported protocol: only http and https"};
  }
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (t.host.empty()) return Error{"invalid URL: no host"};
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (t.path.empty()) t.path = L"/";
  std::wstring_view extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));  // the fragment stays with the caller
  t.path += extra;
  return t;
}

bool stopped(const Request& r) { return r.stop.stop_requested(); }

// The error for a failed WinHTTP call: a stop asked for meanwhile wins, a limit that has passed
// shows as that limit whatever code the call gave, and a call that ran out of its time shows as
// the limit it was given. `connecting`: the call that connects and sends the request.
Error failure(const Request& r, Limits& limits, DWORD code, bool connecting = false) {
  if (stopped(r)) return Error{std::string(kStoppedText)};
  if (auto e = limits.check()) return *e;
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return limits.expired(connecting);
  return Error{error_text(code)};
}

}  // namespace

void global_init() {
  // WinHTTP needs no process-wide set-up; every call opens its own session.
}

Result<Response> send(const Request& request) {
  if (stopped(request)) return Error{std::string(kStoppedText)};
  Limits limits(request);

  const bool head = request.method == "HEAD";
  const bool sends_body = !head && (request.method == "POST" || !request.body.empty());
  std::wstring header_block;
  for (const auto& h : request.headers) {
    NESTORA_TRY_VOID(check_header(h));
    header_block += header_text(h.name);
    header_block += L": ";
    header_block += header_text(h.value);
    header_block += L"\r\n";
  }
  const Target target = NESTORA_TRY(crack(request.url));
  auto method = widen_strict(request.method);
  if (!method || method->empty() || !std::all_of(request.method.begin(), request.method.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return Error{"invalid request method"};
  }

  std::optional<UserProxy> proxy;
  if (!is_loopback(target.host)) proxy = user_proxy();
  Handle session(proxy ? WinHttpOpen(L"nestora-desktop", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->proxy.c_str(),
                                     proxy->bypass.c_str(), 0)
                       : WinHttpOpen(L"nestora-desktop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last_error();
  Handle connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  if (!connection) return last_error();
  Handle req(WinHttpOpenRequest(connection.get(), method->c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return last_error();
  HINTERNET h = req.get();

  // No cookie jar and no kept connection: each call stands alone, as on Linux.
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  const bool secret =
      std::any_of(request.headers.begin(), request.headers.end(), [](const Header& x) { return x.secret; });
  // A secret must never travel to wherever a redirect points; plain requests follow like
  // the Linux transport does (https to http included).
  DWORD policy = secret ? WINHTTP_OPTION_REDIRECT_POLICY_NEVER : WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
  if (!WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) && secret) return last_error();
  if (!secret) {
    DWORD max_redirects = kMaxRedirects;
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
  }
  if (!header_block.empty() &&
      !WinHttpAddRequestHeaders(h, header_block.c_str(), static_cast<DWORD>(header_block.size()),
                                WINHTTP_ADDREQ_FLAG_ADD)) {
    return last_error();
  }

  if (request.body.size() > 0xffffffffu) return Error{"request body too large"};
  const DWORD body_size = sends_body ? static_cast<DWORD>(request.body.size()) : 0;
  void* body = body_size > 0 ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;

  if (stopped(request)) return Error{std::string(kStoppedText)};
  if (auto e = limits.apply(h)) return *e;
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size, 0)) {
    return failure(request, limits, GetLastError(), true);
  }
  limits.moved(body_size);
  if (stopped(request)) return Error{std::string(kStoppedText)};
  if (auto e = limits.apply(h)) return *e;
  if (!WinHttpReceiveResponse(h, nullptr)) return failure(request, limits, GetLastError());
  limits.moved(query_header(h, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L"").size());

  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return failure(request, limits, GetLastError());
  }
  const auto announced = parse_number(query_header(h, WINHTTP_QUERY_CONTENT_LENGTH));
  if (request.on_headers) {
    try {
      request.on_headers(static_cast<int>(status));
    } catch (...) {
      return Error{"the answer's headers were refused"};
    }
  }

  Response response;
  response.status = static_cast<int>(status);
  // These answers end at their headers, whatever length they announce.
  if (!answer_has_body(request.method, response.status)) return response;
  // Refused before a body byte is read, rather than after reading up to the limit.
  if (request.max_body && announced && *announced > *request.max_body) {
    return Error{too_large_announced_text(*announced, *request.max_body)};
  }
  if (request.reserve_body && announced && !request.on_body_chunk) {
    try {
      response.body.reserve(static_cast<std::size_t>(*announced));
    } catch (...) {
      // An announced size we cannot hold up front: grow as the bytes come instead.
    }
  }

  const auto progress = [&](std::uint64_t received) {
    if (!request.on_progress) return true;
    try {
      return request.on_progress(received, announced.value_or(0));
    } catch (...) {
      return false;
    }
  };
  // A streamed body goes to its consumer in larger pieces: fewer calls for a big download.
  std::vector<char> buffer(request.on_body_chunk ? 256 * 1024 : 64 * 1024);
  std::uint64_t received = 0;
  if (!progress(0)) return Error{"transfer aborted by the progress callback"};
  for (;;) {
    if (stopped(request)) return Error{std::string(kStoppedText)};
    if (auto e = limits.apply(h)) return *e;
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h, &available)) return failure(request, limits, GetLastError());
    if (available == 0) break;
    DWORD got = 0;
    if (!WinHttpReadData(h, buffer.data(), std::min<DWORD>(available, static_cast<DWORD>(buffer.size())), &got)) {
      return failure(request, limits, GetLastError());
    }
    if (got == 0) break;
    limits.moved(got);
    received += got;
    if (request.max_body && received > *request.max_body) return Error{too_large_text(*request.max_body)};
    const std::string_view piece(buffer.data(), got);
    if (request.on_body_chunk) {
      bool keep = false;
      try {
        keep = request.on_body_chunk(BodyChunk{piece, response.status, announced});
      } catch (...) {
        keep = false;
      }
      if (!keep) return Error{"transfer aborted by the body consumer"};
    } else {
      try {
        response.body.append(piece);
      } catch (...) {
        return Error{"out of memory"};
      }
    }
    if (!progress(received)) return Error{"transfer aborted by the progress callback"};
  }
  // WinHTTP ends a body quietly when the peer closes early; a short body is a cut answer.
  if (announced && received < *announced) {
    return Error{"answer cut off after " + std::to_string(received) + " of " + std::to_string(*announced) + " bytes"};
  }
  return response;
}

}  // namespace nestora::http
