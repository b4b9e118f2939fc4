// The tray's local actions against real loopback servers and the recording desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/create_agent.h"
#include "actions/pairing.h"
#include "actions/workspace.h"
#include "core/text.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace nestora {
namespace {

using test::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Handed to each App built here; the agent tests expect it back in the X-ZAV-Relay-Secret header.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The user sees this one text for every kind of workspace failure; what went wrong is told, if at
// all, only in the log.
const std::string kWorkspaceError =
    "Could not reach the local relay-client on port 8787.\n\nCheck ~/.zav/data/nestora/desktop/desktop.log for "
    "details.";

// One loopback server, one recording desktop and an App wired to both. The member order matters:
// the App's configuration reads server.url(), so the server must be built before it, and the App
// is destroyed before the server it talks to.
struct Fixture {
  LoopbackServer server;
  std::shared_ptr<support::FakeDesktop> desktop = std::make_shared<support::FakeDesktop>();
  App app;

  // With `refused` the App points at a port nobody listens on, while the server member still runs
  // and simply receives nothing. The limit bounds each local action, so tests of a peer that never
  // answers pass a short one.
  explicit Fixture(bool refused = false, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000))
      : app(make_config(refused ? "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) : server.url(),
                        limit),
            Paths{}, desktop, kSecret) {}

  // How the peer answers POST `path`: status 0 is nobody listening (set up through the
  // constructor), -1 a peer that never answers, else a fixed reply.
  void answer(const std::string& path, int status, const std::string& body) {
    // Status 0 registers no route, because the App does not talk to this server then.
    if (status == -1) {
      server.silent("POST", path);
    } else if (status > 0) {
      server.reply("POST", path, status, body, "application/json");
    }
  }

  // The relay, worker and control addresses share one base, so a single server can play all three
  // and tests tell them apart by path. The two example addresses are not contacted here: one
  // appears in the notice text, the other in the request body.
  static Config make_config(const std::string& base, std::chrono::milliseconds limit) {
    Config c = Config::product();
    c.relay_url = c.worker_url = c.control_url = base;
    c.web_client_url = "https://web.example.test";
    c.saas_url = "wss://web.example.test";
    c.local_action_timeout = limit;
    return c;
  }
};

// ---------------------------------------------------------------- workspace

struct WorkspaceCase {
  const char* name;
  int status;  // 0: nobody listening; -1: silent
  const char* body;
  const char* log;  // expected record, or "" for none
  bool success;
};

// Success needs a 2xx reply whose pairing_code is a string. Transport failures and other statuses
// show the error notice and log one ERROR; a 2xx reply with an unusable body shows the same notice
// but logs nothing, which is why those rows have an empty `log`.
TEST(CreateWorkspace, OutcomeTable) {
  const WorkspaceCase cases[] = {
      {"refused", 0, "", "ERROR nestora_desktop: claim/start request failed err=", false},
      {"silent past the limit", -1, "", "ERROR nestora_desktop: claim/start request failed err=", false},
      {"500", 500, "boom", "ERROR nestora_desktop: claim/start non-2xx status=500 Internal Server Error", false},
      {"404", 404, "no such route", "claim/start non-2xx status=404 Not Found", false},
      {"numeric code", 200, R"({"pairing_code":42})", "", false},
      {"empty object", 200, "{}", "", false},
      {"empty body", 200, "", "", false},
      {"204 has no body", 204, "", "", false},
      {"not json", 200, "<html>", "", false},
      {"201 with more members", 201, R"({"pairing_code":" ZK-42 ","other":1})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    // The short limit lets the silent row end after 400 ms instead of the default ten seconds.
    Fixture f(c.status == 0, std::chrono::milliseconds(400));
    f.answer("/api/relay/claim/start", c.status, c.body);
    create_workspace(f.app);

    auto notices = f.desktop->notices();
    ASSERT_EQ(notices.size(), 1u);
    // The workspace notice is blocking, unlike the one from pairing.
    EXPECT_TRUE(notices[0].blocking);
    if (c.success) {
      EXPECT_EQ(notices[0].notice.title, "New workspace ready");
      // The code is shown and copied exactly as received: ` ZK-42 ` keeps its own spaces, hence
      // the two spaces after the colon and the one before the line break.
      EXPECT_EQ(notices[0].notice.text,
                "Workspace code:  ZK-42 \n\nAlready copied to your clipboard.\n\nOpen https://web.example.test, sign "
                "in, then\n\"Add workspace\" \u2192 paste this code to finish setup.");
      EXPECT_EQ(f.desktop->clipboard(), std::vector<std::string>{" ZK-42 "});
    } else {
      EXPECT_EQ(notices[0].notice.title, "Couldn't create workspace");
      EXPECT_EQ(notices[0].notice.text, kWorkspaceError);
      EXPECT_THAT(f.desktop->clipboard(), IsEmpty());
    }
    // An empty expectation is tested by its first character, and then demands that the program
    // logged no record at all, not merely no error.
    if (*c.log) {
      EXPECT_EQ(logs.matching(c.log).size(), 1u) << logs.text();
    } else {
      EXPECT_THAT(logs.matching("nestora_desktop"), IsEmpty()) << logs.text();
    }
  }
}

// The relay gets the saas_url and nothing more. A clipboard that fails costs one WARN record; the
// notice with the code still appears, so the user can read it there.
TEST(CreateWorkspace, SendsOnlySaasUrlAndSurvivesAClipboardFailure) {
  support::LogCapture logs;
  Fixture f;
  f.server.reply("POST", "/api/relay/claim/start", 200, R"({"pairing_code":"ABCD-1234"})", "application/json");
  f.desktop->fail_clipboard("no clipboard owner");
  create_workspace(f.app);

  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"saas_url":"wss://web.example.test"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The secret belongs to calls to the worker and must not reach the relay endpoint.
  EXPECT_FALSE(requests[0].has_header("X-ZAV-Relay-Secret"));
  EXPECT_EQ(logs.matching(" WARN nestora_desktop: clipboard write failed err=no clipboard owner").size(), 1u);
  auto notices = f.desktop->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0].notice.text, StartsWith("Workspace code: ABCD-1234\n\nAlready copied"));
}

// ---------------------------------------------------------------- pairing

TEST(PairDevice, MinutesLeftTruncatesTowardZeroAndNeverGoesNegative) {
  // A realistic time in milliseconds, large enough that the rows with a past expiry still give a
  // positive number before the cast to unsigned. Division drops the rest: 299'999 ms is 4 minutes,
  // not 5, and 30'000 ms is 0.
  const std::int64_t now = 1'700'000'000'000;
  struct {
    std::int64_t ahead_ms;
    std::int64_t minutes;
  } cases[] = {{900'000, 15}, {299'999, 4}, {30'000, 0}, {0, 0}, {-3'600'000, 0}, {-1, 0}, {60'000, 1}};
  for (auto c : cases) {
    EXPECT_EQ(minutes_left(static_cast<std::uint64_t>(now + c.ahead_ms), now), c.minutes) << c.ahead_ms;
  }
  // This expiry does not fit a signed 64-bit integer, so plain signed subtraction would take it
  // for the past. Its minutes do fit: 18446744073709551615 / 60000 is 307445734561825.
  EXPECT_EQ(minutes_left(UINT64_MAX, 0), static_cast<std::int64_t>(UINT64_MAX / 60000));
}

// Covers the pairing dialog from the reply to the exact text. Rows fall into four groups: a usable
// code, a status outside 2xx that is quoted with its body, a 2xx reply that does not parse, and a
// peer that cannot be reached in time. Only the first group fills the clipboard, and each of the
// others logs one ERROR.
TEST(PairDevice, DialogTable) {
  // The clock and the expiry times in the rows share this instant, so the remaining time is exact:
  // 900'000 ms gives 15 minutes and 30'000 ms gives 0.
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  const std::uint64_t now_ms = 1'700'000'000'123;
  struct Case {
    const char* name;
    int status;  // 0: refused, -1: silent
    std::string body;
    std::string dialog;  // exact text, or a prefix when it ends with "…"
  } cases[] = {
      {"15 minutes", 200, R"({"code":"482913","expires_at":)" + std::to_string(now_ms + 900'000) + "}",
       "Pair new device\n\n  482913\n\nThis code is valid for ~15 minutes and has been copied to the clipboard.\n\n"
       "Open the ZAV client on the device you want to pair, choose 'Pair', and paste the code."},
      {"30 seconds", 201, R"({"expires_at":)" + std::to_string(now_ms + 30'000) + R"(,"code":"1","extra":true})",
       "Pair new device\n\n  1\n\nThis code is valid for ~0 minutes…"},
      {"an hour ago", 200, R"({"code":"9","expires_at":)" + std::to_string(now_ms - 3'600'000) + "}",
       "Pair new device\n\n  9\n\nThis code is valid for ~0 minutes…"},
      {"404", 404, "no such route",
       "Could not issue a pairing code:\n\nissue endpoint returned 404 Not Found: no such route"},
      {"503 empty", 503, "", "Could not issue a pairing code:\n\nissue endpoint returned 503 Service Unavailable: "},
      {"503 not UTF-8", 503, "no \xff route",
       "Could not issue a pairing code:\n\nissue endpoint returned 503 Service Unavailable: no \uFFFD route"},
      {"expires_at string", 200, R"({"code":"1","expires_at":"5"})", "Could not issue a pairing code:\n\nparse: …"},
      {"expires_at negative", 200, R"({"code":"1","expires_at":-5})", "Could not issue a pairing code:\n\nparse: …"},
      {"expires_at fraction", 200, R"({"code":"1","expires_at":5.5})", "Could not issue a pairing code:\n\nparse: …"},
      {"code missing", 200, R"({"expires_at":5})", "Could not issue a pairing code:\n\nparse: …"},
      {"204", 204, "", "Could not issue a pairing code:\n\nparse: …"},
      {"refused", 0, "", "Could not issue a pairing code:\n\ncontrol plane unreachable: …"},
      {"silent", -1, "", "Could not issue a pairing code:\n\ncontrol plane unreachable: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    Fixture f(c.status == 0, std::chrono::milliseconds(400));
    // Without a frozen clock the few milliseconds spent on the request would turn 15 minutes into
    // 14.
    f.app.runtime().set_clock([fixed] { return fixed; });
    f.answer("/pairing/issue", c.status, c.body);
    pair_device(f.app);

    auto notices = f.desktop->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].blocking);
    EXPECT_EQ(notices[0].notice.title, "ZAV Nestora");
    std::string expected = c.dialog;
    const std::string ellipsis = "\u2026";
    // The marker is compared as a string because it takes three bytes in UTF-8; resizing by its
    // size removes the whole character rather than leaving a broken tail.
    bool prefix = expected.size() >= ellipsis.size() && expected.ends_with(ellipsis);
    if (prefix) {
      expected.resize(expected.size() - ellipsis.size());
      EXPECT_THAT(notices[0].notice.text, StartsWith(expected));
    } else {
      EXPECT_EQ(notices[0].notice.text, expected);
    }
    // The expected text itself tells success from failure, so the rows need no extra flag.
    bool failed = expected.starts_with("Could not");
    EXPECT_EQ(logs.matching("ERROR nestora_desktop: pair device flow failed err=").size(), failed ? 1u : 0u)
        << logs.text();
    // Matters for the row whose body holds the byte 0xff: it must be replaced by U+FFFD before the
    // text reaches either the log or the dialog.
    EXPECT_TRUE(text::is_valid_utf8(logs.text())) << logs.text();
    EXPECT_TRUE(text::is_valid_utf8(notices[0].notice.text));
    EXPECT_EQ(f.desktop->clipboard().size(), failed ? 0u : 1u);
  }
}

// Pins the request body and shows that a failed copy does not spoil the flow: one WARN record, and
// still one notice with the code.
TEST(PairDevice, RequestBodyAndClipboardFailure) {
  support::LogCapture logs;
  Fixture f;
  // The 999 ms are there to show truncation: the label uses whole seconds, 1700000000, not the
  // rounded 1700000001. The reply's expiry lies exactly 900'000 ms later, hence the 15 minutes
  // below.
  f.app.runtime().set_clock(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999)); });
  f.server.reply("POST", "/pairing/issue", 200, R"({"code":"7","expires_at":1700000900999})", "application/json");
  f.desktop->fail_clipboard("denied");
  pair_device(f.app);
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"label":"device-1700000000","user_id":"owner"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logs.matching(" WARN nestora_desktop: failed to copy pair code to clipboard err=denied").size(), 1u);
  ASSERT_EQ(f.desktop->notices().size(), 1u);
  EXPECT_THAT(f.desktop->notices()[0].notice.text, HasSubstr("valid for ~15 minutes and has been copied"));
}

// ---------------------------------------------------------------- create_agent_cmd

TEST(CreateAgentCmd, ResultTable) {
  // A call can end in three ways: resolved with ok true, resolved with ok false when the name is
  // blank or the worker answers with an error status, or rejected when the arguments are not
  // UTF-8, the worker is unreachable or a 2xx body is not JSON.
  struct Case {
    const char* name;
    // Name, system prompt and password, in that order. The rows show that name and password are
    // trimmed, ` claude ` becoming `claude`, while the prompt is sent unchanged, blank lines
    // included. A password of blanks leaves shared_token out of the request, and the result then
    // carries the one the worker made.
    CreateAgentArgs args;
    int status;  // 0: refused
    std::string response;
    // Empty for arguments turned away before sending, and also for the refused row, where the
    // request goes to another port.
    std::string request_body;  // "" when no request may reach the worker
    std::string result;        // the resolved JSON, or "reject:" + prefix
  } cases[] = {
      {"name of spaces",
       {"   ", "p", "pw"},
       200,
       "{}",
       "",
       R"({"ok":false,"error":"name required","agent_id":null,"agent_name":null,"password":null})"},
      {"password of spaces",
       {" claude ", "Be brief.", " \t "},
       200,
       R"({"agent":{"id":"a1","name":"claude","shared_token":"gen-123"}})",
       R"({"name":"claude","system_prompt":"Be brief."})",
       R"({"ok":true,"error":null,"agent_id":"a1","agent_name":"claude","password":"gen-123"})"},
      {"chosen password, prompt with leading blank lines",
       {"claude", "\n\n  You are claude.\n", " s3cret "},
       200,
       R"({"agent":{"id":"a2","name":"claude","shared_token":"s3cret"}})",
       R"({"name":"claude","shared_token":"s3cret","system_prompt":"\n\n  You are claude.\n"})",
       R"({"ok":true,"error":null,"agent_id":"a2","agent_name":"claude","password":"s3cret"})"},
      {"201 without shared_token",
       {"n", "", ""},
       201,
       R"({"agent":{"id":"a3","name":"n"}})",
       R"({"name":"n","system_prompt":""})",
       R"({"ok":true,"error":null,"agent_id":"a3","agent_name":"n","password":null})"},
      {"flat object",
       {"n", "", ""},
       200,
       R"({"id":"a4","name":"n"})",
       R"({"name":"n","system_prompt":""})",
       R"({"ok":true,"error":null,"agent_id":null,"agent_name":null,"password":null})"},
      {"403 empty body",
       {"n", "", ""},
       403,
       "",
       R"({"name":"n","system_prompt":""})",
       R"({"ok":false,"error":"worker 403 Forbidden: ","agent_id":null,"agent_name":null,"password":null})"},
      {"401 bad secret",
       {"n", "", ""},
       401,
       "bad secret",
       R"({"name":"n","system_prompt":""})",
       R"({"ok":false,"error":"worker 401 Unauthorized: bad secret","agent_id":null,"agent_name":null,"password":null})"},
      {"2xx not json", {"n", "", ""}, 200, "<html>", R"({"name":"n","system_prompt":""})", "reject:"},
      {"refused", {"n", "", ""}, 0, "", "", "reject:worker unreachable: "},
      {"name not UTF-8",
       {"caf\xe9", "", ""},
       200,
       "{}",
       "",
       "reject:invalid arguments for create_agent_cmd: name is not valid UTF-8"},
      {"prompt not UTF-8",
       {"n", "\xff", ""},
       200,
       "{}",
       "",
       "reject:invalid arguments for create_agent_cmd: systemPrompt is not valid UTF-8"},
      {"500 body not UTF-8",
       {"n", "", ""},
       500,
       std::string("bad \x00\xff body", 11),
       R"({"name":"n","system_prompt":""})",
       "{\"ok\":false,\"error\":\"worker 500 Internal Server Error: bad \\u0000\uFFFD body\",\"agent_id\":null,"
       "\"agent_name\":null,\"password\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.status == 0);
    // For rows rejected before sending, the route is set up all the same, so a request sent by
    // mistake would be recorded and caught below.
    f.answer("/internal/agent/create", c.status, c.response);
    auto result = create_agent_cmd(f.app, c.args);
    if (c.result.starts_with("reject:")) {
      ASSERT_FALSE(result.ok());
      // Seven characters are `reject:`. The row for a 2xx reply that is not JSON has nothing after
      // them, and an empty prefix matches every text, so the next check makes sure there is a
      // message at all.
      EXPECT_THAT(result.error_text(), StartsWith(c.result.substr(7)));
      EXPECT_FALSE(result.error_text().empty());
    } else {
      ASSERT_TRUE(result.ok()) << result.error_text();
      // Compared as text, so the member order and the explicit nulls are part of what is checked.
      // A zero byte in a worker's body comes out as an escape, and an invalid byte as U+FFFD.
      EXPECT_EQ(result->to_json(), c.result);
    }
    auto requests = f.server.requests();
    if (c.request_body.empty()) {
      EXPECT_THAT(requests, IsEmpty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, c.request_body);
      EXPECT_EQ(requests[0].header("X-ZAV-Relay-Secret"), kSecret);
      EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    }
  }
}

// Two limits on the worker call: it stays with the address it was given, and it ends when the
// configured time is up.
TEST(CreateAgentCmd, NeverFollowsARedirectWithTheSecretAndIsBounded) {
  Fixture f(false, std::chrono::milliseconds(400));
  f.server.post("/internal/agent/create", [](const httplib::Request&, httplib::Response& res) {
    // Status 307 asks a client to repeat the same method and body at the new address, so following
    // it would send the POST again.
    res.status = 307;
    res.set_header("Location", "/elsewhere");
  });
  // The target would answer with success, so a followed redirect would show up in the result as
  // well as in the request count.
  f.server.reply("POST", "/elsewhere", 200, R"({"agent":{"id":"x"}})", "application/json");
  auto result = create_agent_cmd(f.app, {"n", "", ""});
  // An HTTP status is an answer from the worker, so the call resolves with ok false; the timeout
  // further down gives no answer and is an error of the call itself.
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->ok);
  EXPECT_THAT(*result->error, StartsWith("worker 307 Temporary Redirect: "));
  EXPECT_EQ(f.server.request_count(), 1u);

  // A second fixture, so the request count above stays untouched and the limit can be shorter.
  Fixture silent(false, std::chrono::milliseconds(300));
  silent.server.silent("POST", "/internal/agent/create");
  auto timed_out = create_agent_cmd(silent.app, {"n", "", ""});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_THAT(timed_out.error_text(), StartsWith("worker unreachable: "));
}

// The three members must be present and must be strings: a missing one, a null, a number, an array
// in place of the object and plain text are each refused with the same opening words.
TEST(CreateAgentCmd, BridgeRejectsArgumentsThatAreNotThreeStrings) {
  const char* bad[] = {
      R"({"systemPrompt":"","password":""})",
      R"({"name":"n","password":""})",
      R"({"name":"n","systemPrompt":"","password":null})",
      R"({"name":1,"systemPrompt":"","password":""})",
      R"(["n","",""])",
      "not json",
  };
  // An argument text over the bound is turned away before it is parsed.
  const std::string huge = R"({"name":"n","systemPrompt":")" + std::string(1 << 20, 'x') + R"(","password":""})";
  // The filler alone is 1 MiB, so the JSON around it puts the text over the bound. It is otherwise
  // well formed, which leaves the length as the only reason to refuse it.
  auto too_long = parse_create_agent_args(huge);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error_text(), "invalid arguments for create_agent_cmd: longer than 1 MiB");
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    auto parsed = parse_create_agent_args(args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error_text(), StartsWith("invalid arguments for create_agent_cmd: "));
  }
  // An empty name passes here, because only the shape is checked at this stage; create_agent_cmd
  // itself answers `name required`. An unknown member does no harm.
  auto good = parse_create_agent_args(R"({"name":"","systemPrompt":"p","password":"x","extra":1})");
  ASSERT_TRUE(good.ok()) << good.error_text();
  EXPECT_EQ(good->system_prompt, "p");
  EXPECT_EQ(good->password, "x");
}

// The entry used by the page returns nothing and answers through one of two callbacks. One good
// and one bad call show that both callbacks are used, each exactly as often as expected.
TEST(CreateAgentCmd, IpcEntryAnswersThroughTheReplyFromATask) {
  Fixture f;
  f.server.reply("POST", "/internal/agent/create", 200, R"({"agent":{"id":"a","name":"n","shared_token":"t"}})",
                 "application/json");
  // The callbacks may run on another thread, so `answers` is touched only under this mutex.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  // Makes a callback that marks its text with the way it was called. The prefix is captured by
  // value since the parameter is gone once `record` returns; the mutex, the condition variable and
  // the list are captured by reference and must live until the answers are in.
  auto record = [&](std::string prefix) {
    return [&, prefix](std::string text) {
      std::lock_guard lock(mu);
      answers.push_back(prefix + text);
      cv.notify_all();
    };
  };
  handle_create_agent_ipc(f.app, R"({"name":"n","systemPrompt":"","password":""})",
                          {record("resolve:"), record("reject:")});
  handle_create_agent_ipc(f.app, R"({"name":"n"})", {record("resolve:"), record("reject:")});
  std::unique_lock lock(mu);
  // The predicate also covers answers that arrived before the wait began, and the lock is held
  // again when it returns, so the list can be read below.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
  // The two calls may finish in either order.
  EXPECT_THAT(answers, ::testing::UnorderedElementsAre(
                           R"(resolve:{"ok":true,"error":null,"agent_id":"a","agent_name":"n","password":"t"})",
                           StartsWith("reject:invalid arguments for create_agent_cmd: ")));
}

// The page's call must always be answered: a worker whose error body is not UTF-8 once threw
// inside the task and left the call waiting for ever.
TEST(CreateAgentCmd, IpcAnswersAWorkerErrorBodyThatIsNotUtf8) {
  Fixture f;
  // The length must be given: built from the pointer alone, the string would end at the zero byte
  // after `bad ` and the invalid byte would not be sent. The eleven bytes include both.
  f.server.reply("POST", "/internal/agent/create", 500, std::string("bad \x00\xff body", 11), "text/plain");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  auto record = [&](std::string prefix) {
    return [&, prefix](std::string text) {
      std::lock_guard lock(mu);
      answers.push_back(prefix + text);
      cv.notify_all();
    };
  };
  handle_create_agent_ipc(f.app, R"({"name":"n","systemPrompt":"","password":""})",
                          {record("resolve:"), record("reject:")});
  std::unique_lock lock(mu);
  // The time limit turns a call that is not answered into a failed test instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !answers.empty(); }));
  EXPECT_EQ(answers.at(0),
            "resolve:{\"ok\":false,\"error\":\"worker 500 Internal Server Error: bad \\u0000\uFFFD body\","
            "\"agent_id\":null,\"agent_name\":null,\"password\":null}");
}

// ---------------------------------------------------------------- exit

// Requests cut short because the program is ending are not failures: no dialog, no ERROR.
TEST(Actions, ARequestStoppedByTheExitShowsNothing) {
  support::LogCapture logs;
#ifdef _WIN32
  // A blocked WinHTTP call notices the stop only when its limit ends it; the calls must still
  // end as stopped, not as failed.
  Fixture f(false, std::chrono::milliseconds(2'000));
#else
  // The limit is far beyond the ten seconds given to the shutdown, so the requests can end in time
  // only because of the stop, not by running out.
  Fixture f(false, std::chrono::milliseconds(60'000));
#endif
  f.server.silent("POST", "/api/relay/claim/start");
  f.server.silent("POST", "/pairing/issue");
  // The tasks hold their own copies of the App; what they show is still seen through the desktop
  // shared with the fixture.
  App app = f.app;
  f.app.runtime().spawn("create_workspace", [app](std::stop_token) { create_workspace(app); });
  f.app.runtime().spawn("pair_device", [app](std::stop_token) { pair_device(app); });
  // Both requests must be on their way before the shutdown, or the tasks might be stopped without
  // having sent anything and the test would prove nothing about interrupted calls.
  ASSERT_TRUE(f.server.wait_for_requests(2));
  EXPECT_EQ(f.app.runtime().shutdown(std::chrono::seconds(10)), 0u);
  EXPECT_THAT(f.desktop->notices(), IsEmpty());
  EXPECT_THAT(logs.matching("ERROR"), IsEmpty()) << logs.text();
  // A stop must not be logged as a warning either, so the absence of ERROR alone is not enough.
  EXPECT_THAT(logs.matching("WARN"), IsEmpty()) << logs.text();
}

// Needs no server, since opening the window makes no request; the recording desktop keeps what was
// asked for.
TEST(CreateAgentWindow, OpensTheCreateAgentPage) {
  auto desktop = std::make_shared<support::FakeDesktop>();
  App app(Config::product(), Paths{}, desktop, kSecret);
  ASSERT_TRUE(open_create_agent_window(app).ok());
  ASSERT_EQ(desktop->windows().size(), 1u);
  auto w = desktop->windows()[0];
  EXPECT_EQ(w.label, "create-agent");
  EXPECT_EQ(w.title, "Create Agent");
  EXPECT_EQ(w.page, "create-agent.html");
  EXPECT_EQ(w.width, 440);
  EXPECT_EQ(w.height, 460);
}

}  // namespace
}  // namespace nestora
