#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_server.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace nestora::http {
namespace {

using test::LoopbackServer;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

// The stall rule's text, the same on both transports.
constexpr const char* kStallText = "too slow";

// Leaves the method, limits and hooks at their defaults, so a test sets only what it is about.
Request to(std::string url, std::vector<Header> headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before the variable is changed, since the pointer from getenv may not
  // survive a later setenv.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value.c_str());
  }
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly after another test had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // A null value removes the variable, which is how the destructor restores one that did not exist
  // before.
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value != nullptr ? value : "");  // an empty value removes it
#else
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
#endif
  }

  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  // Without a value when the variable was not set at all, which is not the same as set but empty.
  std::optional<std::string> old_;
};

TEST(Http, StatusAndBodyComeBackAsTheServerSentThem) {
  LoopbackServer server;
  struct Case {
    int status;
    std::string body;
  };
  // 404 and 500 are in the list because an HTTP error status is still a successful exchange: the
  // result is ok() and carries the status and body. Only success() tells them apart.
  const Case cases[] = {{200, "ok"}, {201, "{\"id\":1}"}, {204, ""}, {404, "no such route"}, {500, "boom"}};
  for (const auto& c : cases) {
    server.reply("GET", "/s" + std::to_string(c.status), c.status, c.body);
    auto r = get(server.url() + "/s" + std::to_string(c.status));
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body) << c.status;
    // Integer division picks the class of the status: 201 / 100 is 2 and counts as success, 404 /
    // 100 is 4 and does not.
    EXPECT_EQ(r->success(), c.status / 100 == 2) << c.status;
  }
}

// A 304 may repeat the length of the document it stands for; neither answer has a body.
TEST(Http, AnswersWithoutBodyIgnoreTheirAnnouncedLength) {
  LoopbackServer server;
  for (const int status : {204, 304}) {
    const std::string path = "/s" + std::to_string(status);
    server.get(path, [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // Promises ten bytes that never come. A client that believed the header would wait for them
      // or report a cut-off body.
      res.set_header("Content-Length", "10");
    });
    auto r = get(server.url() + path);
    ASSERT_TRUE(r.ok()) << status << ": " << r.error_text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "");
  }
}

TEST(Http, PostJsonSendsBodyAndHeadersAsGiven) {
  LoopbackServer server;
  server.reply("POST", "/p", 200, "{}");
  auto r = post_json(server.url() + "/p", R"({"a":"→"})", {{"Authorization", "Bot tok", true}});
  ASSERT_TRUE(r.ok()) << r.error_text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":"→"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Exactly one: the JSON type has to replace whatever default the transport would add, not join
  // it.
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bot tok");
  // curl can add "Expect: 100-continue" to a POST on its own and then hold the body back until the
  // server agrees.
  EXPECT_FALSE(reqs[0].has_header("Expect"));
}

TEST(Http, PostWithoutBodyCarriesNoContentType) {
  LoopbackServer server;
  server.reply("POST", "/stop", 200, "");
  Request req;
  req.method = "POST";
  req.url = server.url() + "/stop";
  auto r = send(req);
  ASSERT_TRUE(r.ok()) << r.error_text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // curl labels a POST as form data unless told otherwise, so the client has to suppress that
  // default.
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST(Http, OtherMethodsSendTheirBodyAndHeadGetsNone) {
  LoopbackServer server;
  // The HEAD request is served by this GET route too, so its answer describes 1000 bytes that are
  // not sent; the client must not wait for them.
  server.reply("GET", "/doc", 200, std::string(1000, 'x'));
  server.reply("PUT", "/doc", 200, "stored");
  Request head = to(server.url() + "/doc");
  head.method = "HEAD";
  auto h = send(head);
  ASSERT_TRUE(h.ok()) << h.error_text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");

  Request put = to(server.url() + "/doc", {{"X-Label", "Küche →", false}});
  put.method = "PUT";
  put.body = "abc";
  auto p = send(put);
  ASSERT_TRUE(p.ok()) << p.error_text();
  EXPECT_EQ(p->body, "stored");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "abc");
  // A body alone does not bring a Content-Type; post_json adds one, while send() leaves it to the
  // caller.
  EXPECT_FALSE(reqs[1].has_header("Content-Type"));
  EXPECT_EQ(reqs[1].header("X-Label"), "Küche →");  // UTF-8 bytes as given
}

TEST(Http, RefusedConnectionGivesTheTransportText) {
  // Nothing listens on this port, so the connection is refused at once instead of running into a
  // time limit.
  auto r = get("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error_text().empty());
  // The transport's message has to fit on one line.
  EXPECT_THAT(r.error_text(), Not(HasSubstr("\n")));
}

TEST(Http, BadAddressesAreErrors) {
  // file and ftp are schemes that curl itself can handle, so the client has to refuse them:
  // otherwise the file address would return a local file as if it were an answer.
  for (const char* url : {"", "not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto r = get(url);
    EXPECT_FALSE(r.ok()) << url;
    if (!r.ok()) {
      EXPECT_FALSE(r.error_text().empty()) << url;
    }
  }
}

TEST(Http, TimeLimitsEndARequestToASilentPeer) {
  LoopbackServer server;
  server.silent("GET", "/hang");
  // Headers and the first bytes, then silence until the fixture ends.
  server.get("/stalled", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&server](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first", 5);
      server.wait_for_shutdown(30s);
      return false;
    });
  });
  // A byte every 100 ms: never stalled, so only the total limit can end it.
  server.get("/trickle", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&server](std::size_t, httplib::DataSink& sink) {
      return !server.wait_for_shutdown(100ms) && sink.write("x", 1);
    });
  });
  const auto request = [&](const char* path, std::optional<std::chrono::milliseconds> total,
                           std::optional<std::chrono::milliseconds> stall) {
    Request r = to(server.url() + path);
    r.total_timeout = total;
    r.stall_timeout = stall;
    return r;
  };
  struct Case {
    Request request;
    const char* text;
    std::vector<int> headers_seen;
  } cases[] = {
      {request("/hang", 300ms, std::nullopt), "timed out", {}},
      {request("/hang", std::nullopt, 200ms), kStallText, {}},
      {request("/stalled", std::nullopt, 200ms), kStallText, {200}},
      {request("/trickle", 1500ms, 1s), "timed out", {200}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    std::vector<int> seen;
    c.request.on_headers = [&](int status) { seen.push_back(status); };
    const auto started = std::chrono::steady_clock::now();
    auto r = send(c.request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error_text(), HasSubstr(c.text));
    EXPECT_EQ(seen, c.headers_seen);
    // The request's own limit ended it, not a transport default (WinHTTP waits 30 s).
    EXPECT_LT(took, 15s);
  }
}

// The request's bounds against hosts that trickle, go quiet, announce more than the caller
// takes or never end. Each fails with the bound's own text, the same on both transports.
TEST(Http, BoundsEndHostileAnswers) {
  LoopbackServer server;
  server.silent("GET", "/silent");
  // Headers, then a byte every 100 ms for as long as the client listens: never quiet for long,
  // far below a floor of 64 bytes a second.
  server.get("/trickle", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&server](std::size_t, httplib::DataSink& sink) {
      return !server.wait_for_shutdown(100ms) && sink.write("x", 1);
    });
  });
  const std::string sized(256 * 1024, 's');
  server.reply("GET", "/sized", 200, sized);
  // No length, no end: 16 KiB pieces for as long as the client takes them.
  server.get("/endless", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&server](std::size_t, httplib::DataSink& sink) {
      static const std::string piece(16 * 1024, 'e');
      return !server.wait_for_shutdown(0ms) && sink.write(piece.data(), piece.size());
    });
  });

  constexpr std::uint64_t kMax = 64 * 1024;
  struct Case {
    const char* path;
    std::optional<std::chrono::milliseconds> stall;
    std::uint64_t min_bytes;
    std::optional<std::uint64_t> max_body;
    const char* error;  // nullptr: the whole body arrives
  } cases[] = {
      {"/trickle", 1s, 64, std::nullopt, "too slow: fewer than 64 bytes in 1 s"},
      {"/silent", 300ms, 64, std::nullopt, "too slow: nothing received for 300 ms"},
      {"/sized", std::nullopt, 1, kMax, "answer too large: 262144 bytes announced, at most 65536 taken"},
      {"/sized", std::nullopt, 1, sized.size(), nullptr},
      {"/endless", std::nullopt, 1, kMax, "answer too large: more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (streamed ? " streamed" : " collected"));
      Request r = to(server.url() + c.path);
      r.stall_timeout = c.stall;
      r.stall_min_bytes = c.min_bytes;
      r.max_body = c.max_body;
      // Backstops only, so that a bound that does not hold fails the case instead of hanging
      // it or filling the memory: neither comes near where the bounds end a call.
      r.total_timeout = 20s;
      r.on_progress = [](std::uint64_t received, std::uint64_t) { return received < 64u * 1024 * 1024; };
      std::uint64_t consumed = 0;
      if (streamed) {
        r.on_body_chunk = [&](const BodyChunk& chunk) {
          consumed += chunk.bytes.size();
          return true;
        };
      }
      auto got = send(r);
      if (c.error == nullptr) {
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ(streamed ? consumed : got->body.size(), sized.size());
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error_text(), c.error);
      // Nothing past the limit reaches the caller; an announced excess not one byte.
      if (c.max_body) {
        EXPECT_LE(consumed, std::string_view(c.path) == "/sized" ? 0 : *c.max_body);
      }
    }
  }
}

TEST(Http, StopRequestAbortsASilentRequest) {
  LoopbackServer server;
  server.silent("GET", "/hang");
  std::stop_source stop;
  Request req;
  req.url = server.url() + "/hang";
  req.stop = stop.get_token();
#ifdef _WIN32
  // A blocked WinHTTP call notices the stop only when its limit ends it; the call still
  // reports the stop, not the limit.
  req.total_timeout = 2s;
#else
  // Only a backstop: a working stop ends the call long before.
  req.total_timeout = 60s;
#endif
  // Waits until the server has the request, so the stop hits a call that is really in flight and
  // not one that has yet to start. Declared after server and stop, the thread is joined before
  // either is destroyed.
  std::jthread stopper([&] {
    if (server.wait_for_requests(1)) stop.request_stop();
  });
  auto r = send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "request stopped");

  // Already stopped: nothing is sent.
  auto again = send(req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error_text(), "request stopped");
  EXPECT_TRUE(is_stopped(r.error()));
  EXPECT_TRUE(is_stopped(again.error()));
  // A refused connection is also an error but not a stop, so callers can tell a cancelled request
  // from a failed one.
  EXPECT_FALSE(is_stopped(send(to("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()))).error()));
  // Only the first send reached this server: the repeat with the stopped token never left, and the
  // refused request went to another port.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Http, RedirectsAreFollowedUnlessASecretHeaderIsSent) {
  LoopbackServer server;
  server.get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  server.reply("GET", "/new", 200, "new");

  auto plain = send(to(server.url() + "/old", {{"X-Trace", "1", false}}));
  ASSERT_TRUE(plain.ok()) << plain.error_text();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "new");
  // One request for /old and one for /new.
  EXPECT_EQ(server.request_count(), 2u);

  // The third member marks the header as secret. With such a header the client hands the 302 back
  // as the answer instead of following it, so the secret is not carried on to whatever address the
  // redirect names.
  auto secret = send(to(server.url() + "/old", {{"X-ZAV-Relay-Secret", "s3cr3t", true}}));
  ASSERT_TRUE(secret.ok()) << secret.error_text();
  EXPECT_EQ(secret->status, 302);
  EXPECT_EQ(server.request_count(), 3u);  // /new was not asked for again

  // /r/N redirects N times before it answers.
  LoopbackServer chain;
  chain.get("/r/[0-9]+", [](const httplib::Request& req, httplib::Response& res) {
    // Drops the three characters "/r/": for /r/10 that leaves "10", and the answer redirects to
    // /r/9.
    const int left = std::stoi(req.path.substr(3));
    if (left == 0) {
      res.set_content("end", "text/plain");
    } else {
      res.set_redirect("/r/" + std::to_string(left - 1), 302);
    }
  });
  // Ten redirects are the most that are followed: /r/10 reaches /r/0 after exactly ten, while
  // /r/11 needs one more and ends as an error, not as the last 302.
  auto ten = get(chain.url() + "/r/10");
  ASSERT_TRUE(ten.ok()) << ten.error_text();
  EXPECT_EQ(ten->body, "end");
  EXPECT_FALSE(get(chain.url() + "/r/11").ok());
}

// The headers hook marks the point from which a failure is the answer being cut off: only
// the final answer counts, and a body broken before its first byte comes after it.
TEST(Http, HeadersHookSeesOnlyTheFinalAnswer) {
  LoopbackServer server;
  const int nobody = test::unused_loopback_port();
  server.get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  server.get("/away", [nobody](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(nobody) + "/x", 302);
  });
  server.reply("GET", "/new", 200, "new");
  server.get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Returning false on the first call breaks the connection after the headers are out but before
    // any byte of the body.
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink&) { return false; });
  });
  server.get("/cut-sized", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100 bytes and sends none, so the missing length itself shows that the body was cut
    // off.
    res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  });
  // /old reports 200 alone, because the 302 on the way is not the final answer. /away reports
  // nothing: its 302 leads to a port nobody listens on, so no final answer ever arrives. The cut
  // bodies report 200 and fail all the same, which is how a caller knows that the answer had
  // begun.
  struct Case {
    const char* path;
    bool succeeds;
    std::vector<int> seen;
  } cases[] = {
      {"/new", true, {200}},
      {"/old", true, {200}},
      {"/away", false, {}},
      {"/cut-sized", false, {200}},
#ifndef _WIN32
      // WinHTTP under Wine takes a chunked body closed before its last chunk for a whole one.
      {"/cut", false, {200}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<int> seen;
    Request r = to(server.url() + c.path);
    r.on_headers = [&](int status) { seen.push_back(status); };
    auto got = send(r);
    EXPECT_EQ(got.ok(), c.succeeds) << (got.ok() ? "" : got.error_text());
    EXPECT_EQ(seen, c.seen);
  }
}

#ifndef _WIN32
TEST(Http, LoopbackBypassesTheEnvironmentProxyOtherHostsDoNot) {
  LoopbackServer target;
  target.reply("GET", "/v", 200, "direct");
  LoopbackServer proxy;  // answers anything it is asked as a proxy
  // The pattern matches any path, including the absolute address a client puts in the request line
  // when it talks to a proxy.
  proxy.reply("GET", ".*", 200, "via proxy");

  // Lower case on purpose: curl ignores HTTP_PROXY in capitals, so that spelling would leave the
  // proxy unused and the loopback check would prove nothing.
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv https_proxy("HTTPS_PROXY", proxy.url());
  ScopedEnv all_proxy("ALL_PROXY", proxy.url());
  ScopedEnv no_proxy("no_proxy", "");

  // Both the address and the name are tried, since a bypass that compared only numeric addresses
  // would miss localhost.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = get("http://" + host + ":" + std::to_string(target.port()) + "/v");
    ASSERT_TRUE(r.ok()) << host << ": " << r.error_text();
    EXPECT_EQ(r->body, "direct") << host;
  }
  // The body already shows where the answer came from; this also rules out a first attempt through
  // the proxy.
  EXPECT_EQ(proxy.request_count(), 0u);

  // The same variables still steer other hosts (the name never resolves; the proxy answers).
  auto other = get("http://nestora-proxy-check.invalid/x");
  ASSERT_TRUE(other.ok()) << other.error_text();
  EXPECT_EQ(other->body, "via proxy");
}
#else
// Sets values of the user's internet settings (where Windows keeps the proxy a user chose)
// for one test and puts the old ones back.
class ScopedInternetSettings {
 public:
  // Opens the settings key, or the named subkey below it, and creates it when absent. On failure
  // key_ stays null, and the caller has to check ok() before calling set().
  explicit ScopedInternetSettings(const std::wstring& subkey = L"") {
    std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    if (!subkey.empty()) path += L"\\" + subkey;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~ScopedInternetSettings() {
    if (key_ == nullptr) return;
    // Newest first, so the oldest copy is written last. Had ProxyEnable been set twice, saved_
    // would hold the user's value and then the first test value, and this order ends on the
    // user's.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->existed) {
        RegSetValueExW(key_, it->name.c_str(), 0, it->type, it->data.data(), static_cast<DWORD>(it->data.size()));
      } else {
        // A value that was not there before is deleted, since writing an empty one would leave a
        // setting the user never made.
        RegDeleteValueW(key_, it->name.c_str());
      }
    }
    RegCloseKey(key_);
  }
  ScopedInternetSettings(const ScopedInternetSettings&) = delete;
  ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;

  bool ok() const { return key_ != nullptr; }
  // Each overload saves the old value before it writes; the other way round, the test's own value
  // would be restored.
  bool set(const wchar_t* name, DWORD value) {
    save(name);
    return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
  }
  bool set(const wchar_t* name, const std::wstring& value) {
    // The size given to the registry is in bytes and includes the terminating null: a text of 14
    // characters takes (14 + 1) * 2 = 30 bytes.
    save(name);
    return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  bool set(const wchar_t* name, const std::vector<BYTE>& value) {
    save(name);
    return RegSetValueExW(key_, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size())) == ERROR_SUCCESS;
  }

 private:
  // The type is kept with the raw bytes, so a value returns exactly as it was even if the test
  // stored another type under its name.
  struct Saved {
    std::wstring name;
    bool existed = false;
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  void save(const wchar_t* name) {
    Saved s;
    s.name = name;
    DWORD size = 0;
    // Asks for the size alone first; the second query then fills a buffer of that size, and the
    // last resize trims it to what was really returned. If this query fails, existed stays false
    // and the destructor deletes the value.
    if (RegQueryValueExW(key_, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
      s.data.resize(size);
      s.existed = RegQueryValueExW(key_, name, nullptr, &s.type, s.data.data(), &size) == ERROR_SUCCESS;
      s.data.resize(size);
    }
    saved_.push_back(std::move(s));
  }

  // Owned by this object and closed in its destructor; null means that the key could not be opened
  // and there is nothing to restore.
  HKEY key_ = nullptr;
  std::vector<Saved> saved_;
};

// The connection settings Windows' own settings pages save: a header (format 0x46, a change
// counter, flags: 2 = named proxy), then the proxy, its exceptions and a script address, each
// as a length and its bytes.
std::vector<BYTE> connection_settings(const std::string& proxy, const std::string& bypass) {
  std::vector<BYTE> blob;
  const auto put = [&](DWORD v) {
    // Lowest byte first, whatever the host's byte order: 0x46 becomes 46 00 00 00.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  const auto put_text = [&](const std::string& text) {
    // The length counts bytes and no terminator follows the text: a proxy of 14 characters is
    // written as 0E 00 00 00 and then its 14 bytes.
    put(static_cast<DWORD>(text.size()));
    blob.insert(blob.end(), text.begin(), text.end());
  };
  put(0x46);
  put(1);
  put(2);
  put_text(proxy);
  put_text(bypass);
  put_text("");
  blob.resize(blob.size() + 32, 0);
  return blob;
}

TEST(Http, LoopbackBypassesTheUserProxyOtherHostsDoNot) {
  LoopbackServer target;
  target.reply("GET", "/v", 200, "direct");
  LoopbackServer proxy;  // answers anything it is asked as a proxy
  proxy.reply("GET", ".*", 200, "via proxy");
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  // The user's bypass list neither names loopback nor is needed for it.
  const std::string bypass = "*.direct.invalid";

  // The same choice as the settings pages store it, and as plain values (what scripts set).
  for (const bool as_values : {false, true}) {
    SCOPED_TRACE(as_values ? "plain values" : "connection settings");
    // Created inside the loop, so the first pass is undone before the second starts and each form
    // of the setting is tested by itself.
    ScopedInternetSettings settings;
    ScopedInternetSettings connections(L"Connections");
    ASSERT_TRUE(settings.ok() && connections.ok());
    if (as_values) {
      ASSERT_TRUE(settings.set(L"ProxyEnable", 1));
      // Widening character by character is enough here, because the address and the bypass pattern
      // are plain ASCII.
      ASSERT_TRUE(settings.set(L"ProxyServer", std::wstring(address.begin(), address.end())));
      ASSERT_TRUE(settings.set(L"ProxyOverride", std::wstring(bypass.begin(), bypass.end())));
    } else {
      // Switches the plain setting off, so the proxy can be found only through the stored
      // connection settings.
      ASSERT_TRUE(settings.set(L"ProxyEnable", 0));
      ASSERT_TRUE(connections.set(L"DefaultConnectionSettings", connection_settings(address, bypass)));
    }
    // The proxy server lives through both passes and its count keeps growing, so each pass
    // compares against its own start.
    const std::size_t before = proxy.request_count();

    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto r = get("http://" + host + ":" + std::to_string(target.port()) + "/v");
      ASSERT_TRUE(r.ok()) << host << ": " << r.error_text();
      EXPECT_EQ(r->body, "direct") << host;
    }
    EXPECT_EQ(proxy.request_count(), before);

    // Another host goes through the proxy (the name never resolves; the proxy answers), asked
    // in the absolute form a proxy expects.
    auto other = get("http://nestora-proxy-check.invalid/x");
    ASSERT_TRUE(other.ok()) << other.error_text();
    EXPECT_EQ(other->body, "via proxy");
    // ASSERT, because the next check reads the last recorded request and needs this one to be
    // there.
    ASSERT_EQ(proxy.request_count(), before + 1);
    // Naming the default port is optional in the absolute form, so either spelling is accepted.
    EXPECT_THAT(proxy.requests().back().path,
                AnyOf("http://nestora-proxy-check.invalid/x", "http://nestora-proxy-check.invalid:80/x"));

    // A host on the user's bypass list is asked directly: its name does not resolve.
    auto bypassed = get("http://host.direct.invalid/x");
    EXPECT_FALSE(bypassed.ok());
    // The failure alone could also come from the proxy; the unchanged count shows that it was not
    // asked.
    EXPECT_EQ(proxy.request_count(), before + 1);
  }
}
#endif

TEST(Http, HeaderThatWouldSplitIsRefusedWithoutShowingItsValue) {
  LoopbackServer server;
  server.reply("POST", "/m", 200, "");
  // Line breaks would end the header early and let the rest pass as another one, and a null byte
  // would cut it short in C strings. The last value gives its length, 9, because a plain literal
  // would stop at the null: "Bot abc" is 7, then the null and "b".
  for (const std::string& value :
       {std::string("Bot abc\r\nX-Injected: 1"), std::string("Bot abc\ndef"), std::string("Bot abc\0b", 9)}) {
    auto r = post_json(server.url() + "/m", "{}", {{"Authorization", value, true}});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error_text(), HasSubstr("Authorization"));
    // The error names the header but must not repeat its value, which may be a token that would
    // end up in a log.
    EXPECT_THAT(r.error_text(), Not(HasSubstr("abc")));
  }
  // A space is not allowed in a header name, so names are checked as well as values.
  auto bad_name = send(to(server.url() + "/m", {{"Bad Name", "v", false}}));
  EXPECT_FALSE(bad_name.ok());
  // All four requests were refused before anything was sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(Http, LargeBodiesArriveWholeAndProgressCanAbort) {
  LoopbackServer server;
  const std::string big(256 * 1024, 'x');
  server.reply("GET", "/big", 200, big);
  std::uint64_t last = 0;
  Request req = to(server.url() + "/big");
  // The hook's return value decides whether the transfer goes on; true lets it continue.
  req.on_progress = [&](std::uint64_t got, std::uint64_t) {
    last = got;
    return true;
  };
  auto r = send(req);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->body, big);
  // Only an upper bound, since the last report need not come at the very end of the body.
  EXPECT_LE(last, big.size());

  Request reserved = to(server.url() + "/big");
  // Reserving memory for the body up front must not change what arrives.
  reserved.reserve_body = true;
  auto whole = send(reserved);
  ASSERT_TRUE(whole.ok()) << whole.error_text();
  EXPECT_EQ(whole->body, big);

  // The same request with a hook that refuses: send() has to fail even though the server would
  // deliver everything.
  req.on_progress = [](std::uint64_t, std::uint64_t) { return false; };
  auto aborted = send(req);
  EXPECT_FALSE(aborted.ok());
}

TEST(Http, StreamedBodyReachesTheConsumerAndItCanAbort) {
  LoopbackServer server;
  std::string big(300 * 1024, 'x');
  // Every 997th byte gets a letter that depends on its position, 'a' at 0 and 'j' at 997 (997 % 26
  // is 9). In a body of nothing but x, swapped chunks would go unnoticed.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  server.reply("GET", "/big", 200, big);
  server.get("/chunked", [&big](const httplib::Request&, httplib::Response& res) {
    // A status other than 200, so a chunk that merely carried a default would be caught.
    res.status = 203;
    res.set_chunked_content_provider("text/plain", [&big](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      // Hands out at most 64 KiB per call: the 307200 bytes go out as four full pieces and one of
      // 45056.
      return sink.write(big.data() + offset, std::min<std::size_t>(64 * 1024, big.size() - offset));
    });
  });
  struct Case {
    const char* path;
    int status;
    // A chunked answer announces no length, so the consumer gets none rather than 0 or a guess.
    std::optional<std::uint64_t> length;
  } cases[] = {{"/big", 200, big.size()}, {"/chunked", 203, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string streamed;
    Request req = to(server.url() + c.path);
    req.on_body_chunk = [&](const BodyChunk& chunk) {
      streamed.append(chunk.bytes);
      EXPECT_EQ(chunk.status, c.status);
      EXPECT_EQ(chunk.content_length, c.length);
      return true;
    };
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->status, c.status);
    // With a consumer set, the bytes go to it alone and the result's body stays empty.
    EXPECT_EQ(r->body, "");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 300 KiB of text.
    EXPECT_TRUE(streamed == big) << streamed.size() << " bytes";

    // A consumer that returns false makes the whole request an error, even though the status was
    // fine.
    req.on_body_chunk = [&](const BodyChunk&) { return false; };
    EXPECT_FALSE(send(req).ok());
  }
}

TEST(StatusText, CodeAndStandardPhrase) {
  // The rows 299, 599 and 0 have no standard phrase: the text is then the number alone, with no
  // trailing space.
  const std::pair<int, const char*> cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {201, "201 Created"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299"},
      {599, "599"},
      {0, "0"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace nestora::http
