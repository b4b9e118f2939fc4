/*
 * Checks how the in-place update manifest is read, first as a parse of literal text and then over
 * HTTP from a loopback server. The parse tests hand JSON to parse_inplace_manifest and look at the
 * fields or at a piece of the error text. The fetch tests call fetch_inplace_manifest and use the
 * prefix of the error to tell a failed transfer from a body that does not parse. Each test builds
 * its own input or server, so none depends on another having run.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace nestora {
namespace {

// One row of the table below. Rows are filled by position and all three members are strings, so
// swapping two of them still compiles.
struct ParseCase {
  std::string name;
  std::string body;
  std::string error;  // a part of the expected error text; empty when the body must parse
};

TEST(ParseInPlaceManifest, FollowsTheReadingRulesAtEveryLevel) {
  // A complete entry for the last row, spliced in after the second "k" key. The "}}}" that follows
  // it there closes platforms, supervisor and the document.
  const std::string entry = R"({"url":"https://r/x","signature":"c2ln"})";
  // Members the reader knows may appear once, even when both values are equal, while unknown ones
  // may repeat. The keys under platforms are data, so a repeated key replaces the earlier entry.
  // The last row fixes the order of the checks: its first "k" has url twice and no signature, yet
  // the body parses, so an entry may be judged only once a later one can no longer replace it.
  const std::vector<ParseCase> cases = {
      {"only version", R"({"version":"0.0.73"})", ""},
      {"supervisor null", R"({"version":"0.0.73","supervisor":null})", ""},
      {"whitespace after the value", "{\"version\":\"0.0.73\"} \n\t\r\n", ""},
      {"unknown member twice", R"({"version":"1","notes":"a","notes":"b"})", ""},
      {"unknown member inside an entry",
       R"({"version":"1","supervisor":{"platforms":{"k":{"url":"u","signature":"s","size":3}}}})", ""},
      {"missing version", R"({"supervisor":null})", "missing field `version`"},
      {"version twice", R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {"version a number", R"({"version":73})", "invalid type"},
      {"desktop_changed a string", R"({"version":"1","desktop_changed":"true"})", "invalid type"},
      {"desktop_changed null", R"({"version":"1","desktop_changed":null})", "invalid type"},
      {"desktop_changed twice", R"({"version":"1","desktop_changed":true,"desktop_changed":true})", "duplicate field"},
      {"supervisor twice", R"({"version":"1","supervisor":null,"supervisor":null})", "duplicate field `supervisor`"},
      {"supervisor a string", R"({"version":"1","supervisor":"yes"})", "invalid type"},
      {"platforms missing", R"({"version":"1","supervisor":{}})", "missing field `platforms`"},
      {"platforms twice", R"({"version":"1","supervisor":{"platforms":{},"platforms":{}}})",
       "duplicate field `platforms`"},
      {"platforms an array", R"({"version":"1","supervisor":{"platforms":[]}})", "invalid type"},
      {"entry not an object", R"({"version":"1","supervisor":{"platforms":{"k":"u"}}})", "invalid type"},
      {"entry without signature", R"({"version":"1","supervisor":{"platforms":{"k":{"url":"u"}}}})",
       "missing field `signature`"},
      {"entry url twice", R"({"version":"1","supervisor":{"platforms":{"k":{"url":"u","url":"v","signature":"s"}}}})",
       "duplicate field `url`"},
      {"entry url a number", R"({"version":"1","supervisor":{"platforms":{"k":{"url":1,"signature":"s"}}}})",
       "invalid type"},
      {"entry signature null", R"({"version":"1","supervisor":{"platforms":{"k":{"url":"u","signature":null}}}})",
       "invalid type"},
      {"text after the value", R"({"version":"1"} x)", "parse error"},
      {"a second value", R"({"version":"1"}{})", "parse error"},
      {"not an object", R"(["0.0.73"])", "invalid type"},
      {"empty body", "", "parse error"},
      {"HTML", "<html><body>404 Not Found</body></html>", "parse error"},
      {"not UTF-8", "{\"version\":\"\xff\"}", "parse error"},
      {"a broken earlier entry is replaced by a later one",
       R"({"version":"1","supervisor":{"platforms":{"k":{"url":"u","url":"v"},"k":)" + entry + "}}}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_inplace_manifest(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error_text();
    } else {
      // ASSERT leaves the whole test, so an unexpected success here also skips the rows after it.
      ASSERT_FALSE(got.ok());
      // Matching a part leaves the rest of the message free to change; the "invalid type" rows do
      // not pin which type is named.
      EXPECT_NE(got.error_text().find(c.error), std::string::npos) << got.error_text();
    }
  }
}

TEST(ParseInPlaceManifest, ReadsTheThreeMembersAndIgnoresTheInstallerUpdatersOwn) {
  // The installer-based updater keeps its notes, date and its own `platforms` map in the
  // same document; none of them may leak into the in-place reading.
  auto m = parse_inplace_manifest(R"({
    "version": "0.0.73",
    "notes": "fixes",
    "pub_date": "2025-03-01T10:00:00Z",
    "platforms": {"windows-x86_64": {"signature": "installer-sig", "url": "https://r/setup.exe"}},
    "supervisor": {"platforms": {
      "linux-x86_64": {"url": "https://r/old", "signature": "b2xk"},
      "windows-x86_64": {"url": "https://r/zav-nestora.exe", "signature": "c2ln"},
      "linux-x86_64": {"url": "https://r/zav-nestora", "signature": "bmV3"}
    }},
    "desktop_changed": true
  })");
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(m.ok()) << m.error_text();
  EXPECT_EQ(m->version, "0.0.73");
  EXPECT_TRUE(m->desktop_changed);
  ASSERT_TRUE(m->supervisor.has_value());
  // Three entries are given but linux-x86_64 appears twice, which leaves two keys.
  ASSERT_EQ(m->supervisor->platforms.size(), 2u);
  // The top-level platforms map has the same key with setup.exe, so this URL shows that the nested
  // map was the one read.
  EXPECT_EQ(m->supervisor->platforms.at("windows-x86_64").url, "https://r/zav-nestora.exe");
  EXPECT_EQ(m->supervisor->platforms.at("windows-x86_64").signature, "c2ln");
  // A key given twice keeps the later entry.
  EXPECT_EQ(m->supervisor->platforms.at("linux-x86_64").url, "https://r/zav-nestora");
  EXPECT_EQ(m->supervisor->platforms.at("linux-x86_64").signature, "bmV3");

  // A null supervisor reads as no value, and a missing desktop_changed reads as false.
  auto bare = parse_inplace_manifest(R"({"version":"0.0.72","supervisor":null})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->supervisor.has_value());
  EXPECT_FALSE(bare->desktop_changed);
}

TEST(FetchInPlaceManifest, ReadsTheBodyWhateverTheStatus) {
  test::LoopbackServer server;
  server.reply("GET", "/ok/latest.json", 200, R"({"version":"0.0.73"})", "application/json");
  // The status is not looked at: a manifest served with 500 still reads.
  server.reply("GET", "/odd/latest.json", 500, R"({"version":"0.0.74"})", "application/json");
  // This one fails because its body is HTML, not because of the 404, hence the parse prefix
  // expected below.
  server.reply("GET", "/gone/latest.json", 404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html");

  auto ok = fetch_inplace_manifest(server.url() + "/ok/latest.json");
  ASSERT_TRUE(ok.ok()) << ok.error_text();
  EXPECT_EQ(ok->version, "0.0.73");
  auto odd = fetch_inplace_manifest(server.url() + "/odd/latest.json");
  ASSERT_TRUE(odd.ok()) << odd.error_text();
  EXPECT_EQ(odd->version, "0.0.74");

  auto gone = fetch_inplace_manifest(server.url() + "/gone/latest.json");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error_text().starts_with("manifest parse: ")) << gone.error_text();

  // Three fetches must make exactly three requests; a retry after the 500 or after the failed
  // parse would raise the count.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/ok/latest.json");
}

TEST(FetchInPlaceManifest, TellsARefusedRequestFromABodyBrokenOff) {
  // Nothing is expected to listen on this port, so the connection fails before there is any body
  // to parse.
  auto refused =
      fetch_inplace_manifest("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/latest.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error_text().starts_with("manifest fetch: ")) << refused.error_text();

  test::LoopbackServer server;
  server.get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes, sends 14, then drops the connection.
    res.set_content_provider(1000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // The provider is called again with the offset moved on by what was written: 0 the first
      // time, then 14, where returning false ends the response early.
      if (offset == 0) sink.write("{\"version\":\"0.", 14);
      return offset == 0;
    });
  });
  // The response had already begun, so the shortened body counts as a parse error and not as a
  // fetch error.
  auto cut = fetch_inplace_manifest(server.url() + "/latest.json");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error_text().starts_with("manifest parse: ")) << cut.error_text();
}

TEST(FetchInPlaceManifest, APeerThatNeverAnswersEndsAsAFetchError) {
  test::LoopbackServer server;
  server.silent("GET", "/latest.json");
  TransferBounds bounds;
  bounds.connect_timeout = std::chrono::seconds(5);
  // The short stall limit keeps the test quick. Only the kind of error is checked, not the time
  // taken.
  bounds.stall_timeout = std::chrono::seconds(1);
  auto got = fetch_inplace_manifest(server.url() + "/latest.json", bounds);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error_text().starts_with("manifest fetch: ")) << got.error_text();
}

}  // namespace
}  // namespace nestora
