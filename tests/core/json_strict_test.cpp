/*
 * Checks the strict JSON reader mainly through two probes that turn a document into something easy
 * to compare. One reads a fixed set of members and gives a summary or the first error text; the
 * other walks the parsed value and collects the pointers of repeated members. A repeat alone does
 * not fail the parse: it becomes an error when a strict accessor asks for that member, so the
 * tables hold both tolerated and refused repeats. Later tests pass NUL bytes and deep nesting to
 * the reader and to the manifest and create-agent parsers built on it, then cover message form,
 * lenient lookup and object lifetime.
 */
#include "core/json_strict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "actions/create_agent.h"
#include "update/manifest.h"

namespace nestora::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A small manifest-shaped reader that exercises every accessor the way callers use them:
// "version=0.1 size=5 flag=- sup=[linux:u1,win:u2]" on success, the error text otherwise.
std::string read(std::string_view text) {
  // Parser failures get the prefix "parse: " and accessor failures do not, so an expected text
  // also tells which stage refused the document.
  auto doc = Document::parse(text);
  if (!doc) return "parse: " + doc.error_text();
  // A document such as ["version"] is valid JSON and passes the parser; it is refused here,
  // because the root has to be an object.
  auto root = doc->root();
  if (!root) return root.error_text();
  auto version = root->string("version");
  if (!version) return version.error_text();
  std::string out = "version=" + *version;
  // Size may be absent but is read with the accessor for required members, so its presence is
  // tested first. A null counts as present and would go on to u64.
  if (root->raw().contains("size")) {
    auto size = root->u64("size");
    if (!size) return size.error_text();
    out += " size=" + std::to_string(*size);
  }
  // Two layers: the outer result holds an error for a wrong type, the inner optional is empty for
  // an absent or null flag. Hence the double dereference for the value itself.
  auto flag = root->optional_boolean("flag");
  if (!flag) return flag.error_text();
  out += std::string(" flag=") + (!flag->has_value() ? "-" : **flag ? "true" : "false");
  auto note = root->optional_string("note");
  if (!note) return note.error_text();
  if (*note) out += " note=" + **note;
  auto sup = root->optional_object("supervisor");
  if (!sup) return sup.error_text();
  if (*sup) {
    auto platforms = (*sup)->object("platforms");
    if (!platforms) return platforms.error_text();
    // The platform names come from the document, so they are listed rather than looked up. Each
    // value has to be an object: "linux":"u" fails here, before its url is asked for. A repeated
    // name arrives once, with its later value.
    auto members = platforms->object_members();
    if (!members) return members.error_text();
    out += " sup=[";
    for (std::size_t i = 0; i < members->size(); ++i) {
      auto url = (*members)[i].second.string("url");
      if (!url) return url.error_text();
      out += (i ? "," : "") + (*members)[i].first + ":" + *url;
    }
    out += "]";
  }
  return out;
}

TEST(JsonStrict, ReadingRules) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Some rows sit right at a limit. 18446744073709551615 is the largest u64; one more no longer
  // fits an integer, is parsed as floating point and is refused as such. 1e3 is refused too,
  // although its value is whole, because its notation makes it a floating point number. In
  // {"version":"0.1"} x the object takes 17 columns and the space one, so the stray letter is at
  // column 19. In error paths a slash in a name becomes ~1 and a tilde ~0.
  const Case cases[] = {
      // accepted
      {R"({"version":"0.1"})", "version=0.1 flag=-"},
      {" \n{\"version\":\"0.1\"}\r\n\t ", "version=0.1 flag=-"},
      {R"({"version":"0.1","flag":true,"note":"n"})", "version=0.1 flag=true note=n"},
      {R"({"version":"0.1","flag":null,"note":null,"supervisor":null})", "version=0.1 flag=-"},
      {R"({"version":"0.1","size":0})", "version=0.1 size=0 flag=-"},
      {R"({"version":"0.1","size":18446744073709551615})", "version=0.1 size=18446744073709551615 flag=-"},
      {R"({"version":"0.1","extra":1,"extra":[2],"platforms":{}})", "version=0.1 flag=-"},
      {R"({"version":"0.1","supervisor":{"platforms":{"linux":{"url":"u1"},"win":{"url":"u2"}}}})",
       "version=0.1 flag=- sup=[linux:u1,win:u2]"},
      // a repeated map key keeps the later entry, in the first one's place
      {R"({"version":"0.1","supervisor":{"platforms":{"linux":{"url":"old"},"win":{"url":"u2"},"linux":{"url":"new"}}}})",
       "version=0.1 flag=- sup=[linux:new,win:u2]"},
      // a repeat inside the replaced entry does not count against the kept one
      {R"({"version":"0.1","supervisor":{"platforms":{"linux":{"url":"a","url":"b"},"linux":{"url":"c"}}}})",
       "version=0.1 flag=- sup=[linux:c]"},
      // refused: repeated listed members, at any depth
      {R"({"version":"0.1","version":"0.2"})", "duplicate field `version`"},
      {R"({"version":"0.1","flag":null,"flag":true})", "duplicate field `flag`"},
      {R"({"version":"0.1","supervisor":{"platforms":{},"platforms":{}}})",
       "duplicate field `platforms` at /supervisor"},
      {R"({"version":"0.1","supervisor":{"platforms":{"linux":{"url":"a","url":"b"}}}})",
       "duplicate field `url` at /supervisor/platforms/linux"},
      // ... also when siblings follow the repeat (the parent map grows and its members move)
      {R"({"version":"1","supervisor":{"platforms":{},"platforms":{}},"x":1})",
       "duplicate field `platforms` at /supervisor"},
      // a repeat inside the self-updater's own map is not blamed on the supervisor block
      {R"({"version":"1","platforms":{"w":{"url":1,"url":2}},"notes":"n","supervisor":{"platforms":{"k":{"url":"u","signature":"s"}}}})",
       "version=1 flag=- sup=[k:u]"},
      // refused: missing and wrongly typed members, never coerced
      {R"({})", "missing field `version`"},
      {R"({"version":null})", "invalid type: null, expected a string at /version"},
      {R"({"version":5})", "invalid type: integer `5`, expected a string at /version"},
      {R"({"version":"0.1","size":"5"})", "invalid type: string \"5\", expected u64 at /size"},
      {R"({"version":"0.1","size":1.9})", "invalid type: floating point `1.9`, expected u64 at /size"},
      {R"({"version":"0.1","size":1e3})", "invalid type: floating point `1000.0`, expected u64 at /size"},
      {R"({"version":"0.1","size":-1})", "invalid value: integer `-1`, expected u64 at /size"},
      {R"({"version":"0.1","size":18446744073709551616})", "invalid type: floating point"},
      {R"({"version":"0.1","flag":"true"})", "invalid type: string \"true\", expected a boolean at /flag"},
      {R"({"version":"0.1","flag":1})", "invalid type: integer `1`, expected a boolean at /flag"},
      {R"({"version":"0.1","note":false})", "invalid type: boolean `false`, expected a string at /note"},
      {R"({"version":"0.1","supervisor":[]})", "invalid type: sequence, expected a map at /supervisor"},
      {R"({"version":"0.1","supervisor":{}})", "missing field `platforms` at /supervisor"},
      {R"({"version":"0.1","supervisor":{"platforms":{"linux":"u"}}})",
       "invalid type: string \"u\", expected a map at /supervisor/platforms/linux"},
      {R"({"version":"0.1","supervisor":{"platforms":{"a/b~c":{}}}})",
       "missing field `url` at /supervisor/platforms/a~1b~0c"},
      // a member name from the document keeps the text on one line
      {R"({"version":"0.1","supervisor":{"platforms":{"lin\nux\u0001\t":{}}}})",
       "missing field `url` at /supervisor/platforms/lin\\nux\\u0001\\t"},
      {R"({"version":"0.1","supervisor":{"platforms":{"a\rb":"u"}}})",
       "invalid type: string \"u\", expected a map at /supervisor/platforms/a\\rb"},
      {R"(["version"])", "invalid type: sequence, expected a map"},
      // refused by the parser
      {R"({"version":"0.1"} x)", "parse: parse error at line 1, column 19"},
      {R"({"version":"0.1"}{})", "parse: parse error"},
      {"", "parse: parse error"},
      {"<!DOCTYPE html><html><body>404 Not Found</body></html>", "parse: parse error at line 1, column 1"},
      {"{\"version\":\"\xff\"}", "parse: parse error"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, so a row can leave out the parser's own wording after "parse:
    // parse error".
    EXPECT_THAT(read(c.text), StartsWith(c.expected)) << c.text;
  }
}

// Every member pointer of the document that the reader reports as given more than once.
std::set<std::string> duplicates_of(std::string_view text) {
  // A failed parse comes back as a set with the error text as its one entry, so it shows up in the
  // comparison instead of passing for a document without repeats.
  auto doc = Document::parse(text);
  if (!doc) return {"parse: " + doc.error_text()};
  std::set<std::string> found;
  // A std::function rather than auto, because the lambda has to call itself by name.
  std::function<void(const nlohmann::ordered_json&, const std::string&)> walk = [&](const nlohmann::ordered_json& v,
                                                                                    const std::string& at) {
    if (v.is_object()) {
      for (const auto& [key, child] : v.items()) {
        std::string member = at + "/";
        // Escapes the name as JSON Pointer does, tilde to ~0 and slash to ~1. Without it the
        // member "a/b" and the member b inside a would share the pointer /a/b; escaped, the first
        // becomes /a~1b.
        for (char c : key) member += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        if (doc->duplicated(member)) found.insert(member);
        walk(child, member);
      }
    } else if (v.is_array()) {
      // Array elements have no name to repeat, so they are only walked through; their index
      // becomes part of the pointer, as in /list/0/k.
      for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], at + "/" + std::to_string(i));
    }
  };
  walk(doc->value(), "");
  return found;
}

TEST(JsonStrict, RepeatsAreTiedToTheirPlaceWhateverFollows) {
  std::string many = "{";
  // Builds members m0 to m39, each holding k, and only m3 holds it twice. The many later siblings
  // make the parent grow after the repeat was noted, yet the result must be /m3/k alone.
  for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i) + "\":{\"k\":1" + (i == 3 ? ",\"k\":2" : "") + "},";
  many += "\"end\":{\"k\":{\"k\":1}}}";
  struct Case {
    std::string text;
    std::set<std::string> expected;
  };
  // Names such as k and l2 recur in several places, so a repeat remembered by name, or by an
  // address that later changes, would surface at a wrong pointer.
  const Case cases[] = {
      {R"({"a":{"b":{"c":1,"c":2},"d":1},"e":{"f":1}})", {"/a/b/c"}},
      {R"({"l1":{"l2":{"l3":{"k":1,"k":2},"s3":{"k":1}},"s2":{"k":1}},"s1":{"k":1},"s0":{"k":{"k":1}}})",
       {"/l1/l2/l3/k"}},
      {R"({"l1":{"l2":{"l3":{"k":1},"l3":{"k":1}},"s2":{"k":1},"s2b":1},"s1":{"k":1},"s1b":[{"k":1}]})", {"/l1/l2/l3"}},
      {R"({"l1":{"l2":{"k":1},"s2":{"k":1}},"l1":{"l2":{"k":1}},"s1":{"k":1,"k":1},"s1b":{}})", {"/l1", "/s1/k"}},
      {R"({"list":[{"k":1,"k":2},{"k":3}],"more":[{"k":1}],"last":{"k":1}})", {"/list/0/k"}},
      {R"([{"a":1},{"a":1,"a":2},{"a":1},[{"b":{"c":0,"c":0}},{"b":1}]])", {"/1/a", "/3/0/b/c"}},
      // a replaced value takes its repeats with it; repeats inside the replacement count
      {R"({"p":{"q":{"r":1,"r":2},"s":1},"p":{"q":{"r":3}},"t":1})", {"/p"}},
      {R"({"p":{"q":{"r":1,"r":2}},"p":{"q":{"r":3,"r":4},"s":1},"t":{"r":1}})", {"/p", "/p/q/r"}},
      {R"({"a/b":{"~":1,"~":2},"a":{"b":{"~":1}},"c":1})", {"/a~1b/~0"}},
      {many, {"/m3/k"}},
  };
  for (const auto& c : cases) {
    // Comparing whole sets catches a repeat that was missed as well as one reported where there is
    // none.
    EXPECT_EQ(duplicates_of(c.text), c.expected) << c.text;
  }
}

TEST(JsonStrict, NulByteIsNeverJson) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; a plain C string would end at the NUL and look
  // like a valid document. The first object takes 20 bytes, offsets 0 to 19, so the NUL is
  // reported at offset 20 and nothing after it is read as JSON.
  const std::string smuggled = "{\"version\":\"0.0.73\"}\0{\"version\":\"0.0.72\",\"desktop_changed\":true} garbage"s;
  EXPECT_EQ(read(smuggled), "parse: NUL byte in JSON text at offset 20");
  EXPECT_EQ(read("{\"version\":\"0.1\"}\0"s), "parse: NUL byte in JSON text at offset 17");
  EXPECT_EQ(read("\0"s), "parse: NUL byte in JSON text at offset 0");
  EXPECT_EQ(read("{\"version\":\"a\0b\"}"s), "parse: NUL byte in JSON text at offset 13");
  // The escaped form is an ordinary character.
  EXPECT_EQ(read(R"({"version":"a\u0000b"})"), "version=a"s + '\0' + "b flag=-");
}

// Puts a 0 inside depth copies of the opening and closing text: nested(2, "[", "]") gives [[0]].
// An opening text may itself hold more than one level.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonStrict, NestingIsBoundedAt512Levels) {
  // The top-level object is the first level.
  EXPECT_EQ(read(R"({"version":"0.1","deep":)" + nested(511, "[", "]") + "}"), "version=0.1 flag=-");
  // Objects count like arrays: the outer object plus 511 makes 512 levels and passes, while 512
  // more inside it make 513 and fail. The member after the deep value checks that reading goes on
  // normally once the levels are closed.
  EXPECT_EQ(read(R"({"version":"0.1","deep":)" + nested(511, R"({"a":)", "}") + R"(,"x":1})"), "version=0.1 flag=-");
  EXPECT_EQ(read(R"({"version":"0.1","deep":)" + nested(512, "[", "]") + "}"), "parse: nesting deeper than 512 levels");
  EXPECT_EQ(read(R"({"version":"0.1","deep":)" + nested(512, R"({"a":)", "}") + "}"),
            "parse: nesting deeper than 512 levels");
  // What a control plane once answered to GET /version: valid JSON, far too deep.
  EXPECT_EQ(read(R"({"version":)" + nested(200000, "[", "]") + R"(,"x":1})"), "parse: nesting deeper than 512 levels");
  // Each copy opens an array and an object, so this is 200000 levels deep. The text starts with an
  // array, yet the depth is the error reported, because parsing fails before the root is asked
  // for.
  EXPECT_EQ(read(nested(100000, R"([{"a":)", "}]")), "parse: nesting deeper than 512 levels");
  // Depth, not size: a long flat list is fine.
  std::string flat = R"({"version":"0.1","flat":[)";
  // Each empty array sits at level 3, below the object and the list. Closing one has to give its
  // level back, or the 10001 arrays would add up past the limit.
  for (int i = 0; i < 10000; ++i) flat += "[],";
  EXPECT_EQ(read(flat + "[]]}"), "version=0.1 flag=-");
}

TEST(JsonStrict, EveryReaderOfOutsideTextIsBounded) {
  using namespace std::string_literals;
  // Has the other members that the create-agent arguments are tested with, so the depth is what
  // stands out as wrong; the manifest parser gets the same text.
  const std::string deep =
      R"({"version":)" + nested(200000, "[", "]") + R"(,"name":"n","systemPrompt":"p","password":""})";
  const std::string nul = "{\"version\":\"1\",\"name\":\"n\",\"systemPrompt\":\"p\",\"password\":\"\"}\0 x"s;

  auto manifest = parse_inplace_manifest(deep);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error_text(), "nesting deeper than 512 levels");
  manifest = parse_inplace_manifest(nul);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error_text(), "NUL byte in JSON text at offset 59");

  // The create-agent command's arguments: from the page, or typed as a JSON line on the console.
  auto args = parse_create_agent_args(deep);
  // The command puts its own name in front and passes the reader's text on unchanged. The offset
  // 59 is the length of the complete object before the NUL.
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error_text(), "invalid arguments for create_agent_cmd: nesting deeper than 512 levels");
  args = parse_create_agent_args(nul);
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error_text(), "invalid arguments for create_agent_cmd: NUL byte in JSON text at offset 59");
}

TEST(JsonStrict, ParserMessagesStayShortOnOneLineAndValidUtf8) {
  // A string that never closes, with 10000 letters on each side of a raw line break. A message
  // that quoted what was read so far would be far too long, hence the limit of 220 bytes below.
  const std::string unterminated = "\"" + std::string(10000, 'a') + "\n" + std::string(10000, 'b');
  // Neither 0xff nor a 0xc3 followed by a quote is valid UTF-8. Copied raw into the message, these
  // bytes would make the dump below throw.
  const std::string broken_utf8 = "{\"a\":\"\xff\xc3\"}";
  for (const std::string& text : {unterminated, broken_utf8, std::string("<html>\n<body>\n404\n</body>\n</html>\n")}) {
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_THAT(doc.error_text(), Not(HasSubstr("\n")));
    EXPECT_LE(doc.error_text().size(), 220u);
    EXPECT_THAT(doc.error_text(), Not(HasSubstr("json.exception")));
    // The text must itself be valid UTF-8 to go into a log line or a JSON message.
    EXPECT_NO_THROW((void)nlohmann::json(doc.error_text()).dump()) << doc.error_text();
  }
}

TEST(JsonStrict, LenientLookupAndBareValues) {
  auto doc = Document::parse(R"({"code":"A","code":"B","n":1,"agent":{"id":"x"},"list":["s",7,-2,true]})");
  ASSERT_TRUE(doc.ok()) << doc.error_text();
  auto root = doc->root();
  ASSERT_TRUE(root.ok());
  // The lenient lookup never reports an error: a repeated member gives its later value, and a
  // wrong type gives nothing, just like an absent member. The repeat can still be asked for
  // through duplicated.
  EXPECT_EQ(root->string_if_present("code"), "B");  // the later value, no error
  EXPECT_EQ(root->string_if_present("n"), std::nullopt);
  EXPECT_EQ(root->string_if_present("absent"), std::nullopt);
  EXPECT_TRUE(doc->duplicated("/code"));
  EXPECT_FALSE(doc->duplicated("/n"));

  // Objects outlive their document.
  std::optional<Object> agent;
  {
    // The inner document is destroyed at the end of this block while agent is used after it, so an
    // Object must not depend on memory that goes away with its document.
    auto inner = Document::parse(R"({"agent":{"id":"x"}})");
    ASSERT_TRUE(inner.ok());
    auto o = inner->root()->object("agent");
    ASSERT_TRUE(o.ok());
    agent = *o;
  }
  EXPECT_EQ(agent->string_if_present("id"), "x");

  // Bare values carry no pointer, so their errors end without a place. The 7 is refused as a
  // string for its type, while -2 is an integer outside the range of u64 and is called an invalid
  // value instead.
  const auto& list = doc->value()["list"];
  EXPECT_EQ(*as_string(list[0]), "s");
  EXPECT_EQ(as_string(list[1]).error_text(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(*as_u64(list[1]), 7u);
  EXPECT_EQ(as_u64(list[2]).error_text(), "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(*as_boolean(list[3]), true);
}

}  // namespace
}  // namespace nestora::json
