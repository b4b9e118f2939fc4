// The HTTP client on Linux for every request but plain http to loopback (http_loopback.cpp):
// libcurl, one easy handle (and its own multi handle, so nothing is cached between calls) per
// request.
//
// libcurl is loaded on its first use (dlopen of its soname, a table of the few functions used
// here), not linked: with its TLS stack and the libraries behind it, it costs the idle tray
// about 7 MiB, while the tray at idle talks to its local services only. The program does not
// list it as a needed library; the Debian package still depends on libcurl4.
//
// The transfer is driven through the multi interface rather than curl_easy_perform so that a
// stop request can wake the wait at once (curl_multi_wakeup); an easy transfer only notices
// a stop at its next progress tick, up to a second later.
//
// Only the header's types and constants are used; every call goes through the table.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.h"
#include "platform/http_rules.h"
#include "platform/linux/http_linux.h"

namespace nestora::http::linux_http {
namespace {

// The soname of the libcurl ABI this file is compiled against (libcurl4).
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlApi;
// Set by load_curl under its one-time set-up, so every caller that got the table from it sees it.
const CurlApi* g_curl = nullptr;

// The functions of libcurl used here, typed by its own header.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Loads libcurl and sets it up (curl_global_init, which is thread-safe in the libcurl of
// Debian 12 and later) on the first call; later calls return the same table or the same
// error. The library stays loaded until the program ends.
Result<const CurlApi*> load_curl() {
  static const Result<const CurlApi*> loaded = []() -> Result<const CurlApi*> {
    const std::string prefix = std::string("libcurl could not be loaded: ");
    void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return Error{prefix + (why != nullptr ? why : kCurlLibrary)};
    }
    static CurlApi api;
    bool complete = true;
    std::string missing;
    const auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr && complete) {
        complete = false;
        missing = name;
      }
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_wakeup, "curl_multi_wakeup");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_strerror, "curl_multi_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    if (!complete) {
      ::dlclose(lib);
      return Error{prefix + kCurlLibrary + " has no " + missing + " (libcurl 7.85 or newer is needed)"};
    }
    g_curl = &api;
    if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return Error{prefix + "curl_global_init: " + api.easy_strerror(code)};
    }
    return &api;
  }();
  return loaded;
}

struct EasyDeleter {
  void operator()(CURL* h) const { g_curl->easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { g_curl->multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { g_curl->slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// State shared with curl's C callbacks. No exception may leave a callback.
struct Transfer {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool stopped = false;
  bool reserved = false;
  bool headers_reported = false;
  bool following_redirects = false;
  bool answer_has_location = false;
  std::optional<std::uint64_t> announced;  // Content-Length of the answer whose headers come in
  // Every byte of every answer, headers included, and of the request body sent: what the
  // stall rule counts.
  std::uint64_t received = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t body_taken = 0;
  // Why a callback ended the transfer on one of the request's bounds; empty otherwise.
  std::string refused;
};

std::optional<std::uint64_t> parse_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// Header lines of every answer come through here, redirects and 1xx answers included; the
// empty line closes one answer's headers. curl follows any 3xx that names a Location.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received += n;
  if (t->headers_reported) return n;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->answer_has_location = false;
    t->announced.reset();
  } else if (line.size() >= 9 && iequals(line.substr(0, 9), "location:")) {
    t->answer_has_location = true;
  } else if (line.size() >= 15 && iequals(line.substr(0, 15), "content-length:")) {
    t->announced = parse_length(line.substr(15));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    g_curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    if (t->following_redirects && status >= 300 && status <= 399 && t->answer_has_location) return n;
    t->headers_reported = true;
    if (t->request->on_headers) {
      try {
        t->request->on_headers(static_cast<int>(status));
      } catch (...) {
        return 0;  // curl ends the transfer with a write error
      }
    }
    // Refused before a body byte is read, rather than after reading up to the limit.
    const auto& max = t->request->max_body;
    if (max && t->announced && *t->announced > *max && answer_has_body(t->request->method, static_cast<int>(status))) {
      t->refused = too_large_announced_text(*t->announced, *max);
      return 0;
    }
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->received += size * count;
  t->body_taken += size * count;
  if (t->request->max_body && t->body_taken > *t->request->max_body) {
    t->refused = too_large_text(*t->request->max_body);
    return 0;
  }
  if (t->request->on_body_chunk) {
    BodyChunk chunk{std::string_view(data, size * count), 0, std::nullopt};
    long status = 0;
    g_curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    chunk.status = static_cast<int>(status);
    curl_off_t announced = -1;
    if (g_curl->easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
      chunk.content_length = static_cast<std::uint64_t>(announced);
    }
    try {
      return t->request->on_body_chunk(chunk) ? size * count : 0;
    } catch (...) {
      return 0;
    }
  }
  if (t->request->reserve_body && !t->reserved) {
    t->reserved = true;
    curl_off_t announced = -1;
    if (g_curl->easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        (!t->request->max_body || static_cast<std::uint64_t>(announced) <= *t->request->max_body)) {
      try {
        t->body.reserve(static_cast<std::size_t>(announced));
      } catch (...) {
        // An announced size we cannot hold up front: grow as the bytes come instead.
      }
    }
  }
  try {
    t->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // curl turns a short write into CURLE_WRITE_ERROR
  }
}

int on_xferinfo(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t, curl_off_t ul_now) {
  auto* t = static_cast<Transfer*>(user);
  t->uploaded = std::max(t->uploaded, static_cast<std::uint64_t>(std::max<curl_off_t>(ul_now, 0)));
  if (t->request->stop.stop_requested()) {
    t->stopped = true;
    return 1;
  }
  if (t->request->on_progress) {
    try {
      if (!t->request->on_progress(static_cast<std::uint64_t>(std::max<curl_off_t>(dl_now, 0)),
                                   static_cast<std::uint64_t>(std::max<curl_off_t>(dl_total, 0)))) {
        return 1;
      }
    } catch (...) {
      return 1;
    }
  }
  return 0;
}

bool has_header(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

// Loopback must never be proxied, whatever the environment says, while other hosts keep the
// environment's proxy and no_proxy settings (setting CURLOPT_NOPROXY replaces the variable).
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  if (env != nullptr && *env != '\0') {
    if (std::string_view(env) == "*") return "*";
    list += ',';
    list += env;
  }
  return list;
}

long clamp_ms(std::chrono::milliseconds d) {
  // 0 means "no limit" to curl; a limit asked for must stay a limit.
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, 0x7fffffff));
}

Result<SlistPtr> build_headers(const Request& r, bool sends_body) {
  curl_slist* raw = nullptr;
  SlistPtr list;
  auto add = [&](const std::string& line) -> bool {
    curl_slist* next = g_curl->slist_append(raw, line.c_str());
    if (next == nullptr) return false;
    raw = next;
    list.release();
    list.reset(raw);
    return true;
  };
  for (const auto& h : r.headers) {
    NESTORA_TRY_VOID(check_header(h));
    // "Name:" would tell curl to drop the header; "Name;" sends it with an empty value.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return Error{"out of memory"};
  }
  if (sends_body) {
    // curl would otherwise label every body as a form and hold large ones for a
    // 100-continue answer.
    if (!has_header(r, "Content-Type") && !add("Content-Type:")) return Error{"out of memory"};
    if (!has_header(r, "Expect") && !add("Expect:")) return Error{"out of memory"};
  }
  return list;
}

std::string transport_text(CURLcode code, const char* errbuf) {
  std::string text(errbuf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = g_curl->easy_strerror(code);
  return text;
}

}  // namespace

Result<Response> send_curl(const Request& request, long max_redirects) {
  if (request.stop.stop_requested()) return Error{std::string(kStoppedText)};
  if (const auto api = load_curl(); !api) return api.error();

  EasyPtr easy(g_curl->easy_init());
  MultiPtr multi(g_curl->multi_init());
  if (!easy || !multi) return Error{"could not create an HTTP transfer"};
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string no_proxy = no_proxy_list();

  const bool head = request.method == "HEAD";
  const bool sends_body = !head && (request.method == "POST" || !request.body.empty());
  NESTORA_TRY(headers, build_headers(request, sends_body));

  g_curl->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  g_curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  g_curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  g_curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  g_curl->easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  if (g_curl->easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return Error{transport_text(CURLE_URL_MALFORMAT, errbuf)};
  }

  const bool secret =
      std::any_of(request.headers.begin(), request.headers.end(), [](const Header& x) { return x.secret; });
  transfer.following_redirects = !secret;
  g_curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, secret ? 0L : 1L);
  g_curl->easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);

  if (head) {
    g_curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    g_curl->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    g_curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") g_curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    g_curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    g_curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers.value()) g_curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers.value().get());

  if (request.total_timeout) g_curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(*request.total_timeout));
  if (request.connect_timeout) {
    g_curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*request.connect_timeout));
  }
  // The stall rule is kept by the loop below, not by curl's low-speed limit: that one compares
  // an average rate with a floor, which a byte every half second keeps above 1 byte/s.

  g_curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  g_curl->easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // A proxy's tunnel answer is not the peer's answer.
  g_curl->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A streamed body goes to its consumer in larger pieces: fewer calls for a big download.
  if (request.on_body_chunk) g_curl->easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  g_curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  g_curl->easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  g_curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  g_curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_xferinfo);
  g_curl->easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  if (g_curl->multi_add_handle(multi.get(), h) != CURLM_OK) return Error{"could not start the HTTP transfer"};

  CURLcode code = CURLE_OK;
  std::string multi_error;
  bool done = false;
  bool stalled = false;
  std::uint64_t stalled_with = 0;  // what the window that fell short brought
  using Clock = std::chrono::steady_clock;
  const auto window =
      std::max(request.stall_timeout.value_or(std::chrono::milliseconds(0)), std::chrono::milliseconds(1));
  auto window_end = Clock::now() + window;
  std::uint64_t moved_before = 0;  // bytes moved when the current window began
  {
    std::stop_callback wake(request.stop, [m = multi.get()] { g_curl->multi_wakeup(m); });
    for (;;) {
      if (request.stop.stop_requested()) {
        transfer.stopped = true;
        break;
      }
      int running = 0;
      CURLMcode mc = g_curl->multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && running == 0) {
        int queued = 0;
        while (CURLMsg* msg = g_curl->multi_info_read(multi.get(), &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
        }
        done = true;
        break;
      }
      int wait_ms = 1000;
      if (mc == CURLM_OK && request.stall_timeout) {
        const auto now = Clock::now();
        if (now >= window_end) {
          const std::uint64_t moved = transfer.received + transfer.uploaded;
          if (moved - moved_before < request.stall_min_bytes) {
            stalled = true;
            stalled_with = moved - moved_before;
            break;
          }
          moved_before = moved;
          window_end += window;
          if (window_end <= now) window_end = now + window;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(window_end - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 1, wait_ms));
      }
      if (mc == CURLM_OK) mc = g_curl->multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        multi_error = g_curl->multi_strerror(mc);
        break;
      }
    }
  }
  g_curl->multi_remove_handle(multi.get(), h);

  if (stalled) return Error{too_slow_text(request.stall_min_bytes, window, stalled_with)};
  if (!done) {
    if (!multi_error.empty()) return Error{multi_error};
    return Error{std::string(kStoppedText)};
  }
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stopped) return Error{std::string(kStoppedText)};
    if (!transfer.refused.empty()) return Error{transfer.refused};
    return Error{transport_text(code, errbuf)};
  }
  long status = 0;
  g_curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return Response{static_cast<int>(status), std::move(transfer.body)};
}

}  // namespace nestora::http::linux_http
