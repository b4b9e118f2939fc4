// The web views' codecs (platform/webview/): the page's bridge messages as each kind of web
// view reads them, the answers the page gets, and the lines between the GTK shell and its
// helper, both ways. Runs in the Linux and the Windows builds: the code is the same for both.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/bridge.h"
#include "platform/webview/dropping_line_splitter.h"
#include "platform/webview/protocol.h"

namespace nestora::platform::webview {
namespace {

// One outcome as one line of text, so a table row states it whole.
std::string shown(const BridgeMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, BridgeInvoke>) {
          return "invoke " + std::to_string(v.id) + " " + v.name + " " + v.args.text();
        } else if constexpr (std::is_same_v<M, BridgeClose>) {
          return "close";
        } else if constexpr (std::is_same_v<M, BridgeRefuse>) {
          return "refuse " + std::to_string(v.id) + ": " + v.error;
        } else {
          return "ignore: " + v.why;
        }
      },
      m);
}

std::string shown(const Result<HelperMessage>& r) {
  if (!r) return "invalid: " + r.error_text();
  return std::visit(
      [](const auto& v) -> std::string {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, HelperInvoke>) {
          return "invoke " + std::to_string(v.id) + " " + v.name + " " + v.args.text();
        } else if constexpr (std::is_same_v<M, HelperReady>) {
          return "ready";
        } else if constexpr (std::is_same_v<M, HelperClipboard>) {
          return "clipboard " + v.text;
        } else {
          return "closed";
        }
      },
      *r);
}

std::string shown(const Result<ShellMessage>& r) {
  if (!r) return "invalid: " + r.error_text();
  return std::visit(
      [](const auto& v) -> std::string {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, ShellResolve>) {
          return "resolve " + std::to_string(v.id) + " " + v.value.text();
        } else if constexpr (std::is_same_v<M, ShellReject>) {
          return "reject " + std::to_string(v.id) + ": " + v.error;
        } else if constexpr (std::is_same_v<M, ShellBrokenAnswer>) {
          return "broken " + std::to_string(v.id) + ": " + v.why;
        } else if constexpr (std::is_same_v<M, ShellFocus>) {
          return "focus";
        } else {
          return "close";
        }
      },
      *r);
}

enum class Reader { webview2, webkit, from_helper, from_shell };

struct Case {
  Reader reader;
  std::string input;
  std::string outcome;  // a trailing "…" asks only for this start
};

std::string read(const Case& c) {
  switch (c.reader) {
    case Reader::webview2: return shown(read_bridge_message(c.input, PageBridge::messages));
    case Reader::webkit: return shown(read_bridge_message(c.input, PageBridge::reply));
    case Reader::from_helper: return shown(read_helper_line(c.input));
    case Reader::from_shell: return shown(read_shell_line(c.input));
  }
  return "";
}

TEST(WebviewCodec, EveryReaderTakesWhatItShouldAndSaysWhyNot) {
  using R = Reader;
  const std::vector<Case> cases = {
      // ---- WebView2: the page numbers its calls.
      // Members keep the page's order; the text reaches the command unchanged.
      {R::webview2,
       R"({"type":"invoke","id":3,"name":"create_agent_cmd","args":{"name":"zoë","password":"","systemPrompt":"a\nb"}})",
       R"(invoke 3 create_agent_cmd {"name":"zoë","password":"","systemPrompt":"a\nb"})"},
      {R::webview2, R"({"type":"invoke","id":18446744073709551615,"name":"x"})", "invoke 18446744073709551615 x null"},
      // Read once into the compact form every hop then passes on.
      {R::webview2, R"( {"type":"invoke", "id":1, "name":"x", "args":[ 1, {"a" : 2.50} ]} )",
       R"(invoke 1 x [1,{"a":2.5}])"},
      {R::webview2, R"({"type":"close"})", "close"},
      // A call with an id is always answered, even when malformed.
      {R::webview2, R"({"type":"invoke","id":4})", "refuse 4: invalid message: missing field `name`"},
      {R::webview2, R"({"type":"invoke","id":5,"name":7})", "refuse 5: invalid message: invalid type…"},
      {R::webview2, R"({"type":"invoke","id":6,"name":"x","args":1,"args":2})",
       "refuse 6: invalid message: duplicate field `args`"},
      // What cannot be answered is ignored, with a reason for the log.
      {R::webview2, "", "ignore: invalid message: …"},
      {R::webview2, "not json", "ignore: invalid message: …"},
      {R::webview2, "[1,2]", "ignore: invalid message: invalid type: sequence, expected a map"},
      {R::webview2, "\"invoke\"", "ignore: invalid message: invalid type…"},
      {R::webview2, "{}", "ignore: invalid message: missing field `type`"},
      {R::webview2, R"({"type":"resolve","id":1})", "ignore: unknown message type: resolve"},
      {R::webview2, R"({"type":7})", "ignore: invalid message: invalid type…"},
      {R::webview2, R"({"type":"invoke","name":"x"})", "ignore: invalid message: missing field `id`"},
      {R::webview2, R"({"type":"invoke","id":"1","name":"x"})", "ignore: invalid message: invalid type…"},
      {R::webview2, R"({"type":"invoke","id":1.5,"name":"x"})", "ignore: invalid message: invalid type…"},
      {R::webview2, R"({"type":"invoke","id":-1,"name":"x"})", "ignore: invalid message: invalid value…"},
      {R::webview2, R"({"type":"close"} trailing)", "ignore: invalid message: …"},

      // ---- WebKitGTK: each call has its own reply, so every fault is answered through it.
      {R::webkit, R"({"type":"invoke","name":"step","args":{"hello":"héllo → ✓"}})",
       R"(invoke 0 step {"hello":"héllo → ✓"})"},
      {R::webkit, R"({"type":"invoke","id":"ignored","name":"x"})", "invoke 0 x null"},
      {R::webkit, "not json", "refuse 0: invalid message: …"},
      {R::webkit, "{}", "refuse 0: invalid message: missing field `type`"},
      // The page closes its window with window.close(); a close message is no call.
      {R::webkit, R"({"type":"close"})", "refuse 0: unknown message type: close"},
      {R::webkit, R"({"type":"invoke"})", "refuse 0: invalid message: missing field `name`"},
      {R::webkit, R"({"type":"invoke","name":"x","args":1,"args":2})",
       "refuse 0: invalid message: duplicate field `args`"},

      // ---- the helper's lines, read by the shell
      {R::from_helper, R"({"type":"ready"})", "ready"},
      {R::from_helper, R"({"type":"invoke","id":7,"name":"create_agent_cmd","args":{"name":"a"}})",
       R"(invoke 7 create_agent_cmd {"name":"a"})"},
      // args pass on as written; strings with brackets, quotes and escaped names do not fool it.
      {R::from_helper, R"({"type":"invoke","id":1,"name":"x","args":{"s":"}]\"{","t":["[",{}]},"z":0})",
       R"(invoke 1 x {"s":"}]\"{","t":["[",{}]})"},
      {R::from_helper, R"({"type":"invoke","id":1,"name":"x","\u0061rgs":"e","args2":1})", R"(invoke 1 x "e")"},
      {R::from_helper,
       "\xEF\xBB\xBF"
       R"( { "args" : -1.5e3 , "type":"invoke","id":2,"name":"y"})",
       "invoke 2 y -1.5e3"},
      {R::from_helper, R"({"type":"invoke","id":1,"name":"x"})", "invoke 1 x null"},
      {R::from_helper, R"({"type":"clipboard","text":"pässword"})", "clipboard pässword"},
      {R::from_helper, R"({"type":"closed"})", "closed"},
      {R::from_helper, "not json", "invalid: …"},
      {R::from_helper, R"({"type":"invoke"})", "invalid: missing field `id`"},
      {R::from_helper, R"({"type":"invoke","id":-1,"name":"x"})",
       "invalid: invalid value: integer `-1`, expected u64…"},
      {R::from_helper, R"({"type":"invoke","id":1,"name":"x","args":1,"args":2})", "invalid: duplicate field `args`"},
      {R::from_helper, R"({"type":"mystery"})", "invalid: unknown type mystery"},
      {R::from_helper, "[1]", "invalid: invalid type: sequence, expected a map"},
      // A repeated type counts as nothing, not as the later one.
      {R::from_helper, R"({"type":"ready","type":"closed"})", "invalid: duplicate field `type`"},
      {R::from_helper, R"({"type":"clipboard"})", "invalid: missing field `text`"},

      // ---- the shell's lines, read by the helper
      {R::from_shell, R"({"type":"resolve","id":7,"value":{"ok":true}})", R"(resolve 7 {"ok":true})"},
      {R::from_shell, R"({"type":"resolve","id":8,"value":null})", "resolve 8 null"},
      {R::from_shell, R"({"type":"reject","id":9,"error":"worker unreachable"})", "reject 9: worker unreachable"},
      {R::from_shell, R"({"type":"focus"})", "focus"},
      {R::from_shell, R"({"type":"close"})", "close"},
      // Once the id is read the call is answered, whatever else the line holds.
      {R::from_shell, R"({"type":"resolve","id":3})", "broken 3: missing field `value`"},
      {R::from_shell, R"({"type":"resolve","id":3,"value":1,"value":2})", "broken 3: duplicate field `value`"},
      {R::from_shell, R"({"type":"reject","id":4,"error":5})", "broken 4: invalid type…"},
      {R::from_shell, R"({"type":"resolve","value":1})", "invalid: missing field `id`"},
      {R::from_shell, R"({"type":"ready"})", "invalid: unknown type ready"},
      {R::from_shell, std::string(R"({"type":"focus"})") + '\0', "invalid: NUL byte in JSON text at offset 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string got = read(c);
    const std::string ellipsis = "…";
    if (c.outcome.size() >= ellipsis.size() &&
        c.outcome.compare(c.outcome.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      const std::string start = c.outcome.substr(0, c.outcome.size() - ellipsis.size());
      EXPECT_EQ(got.substr(0, start.size()), start) << got;
      EXPECT_GT(got.size(), start.size()) << "no reason given";
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

TEST(WebviewCodec, LinesAndAnswersAreTheBytesTheOtherEndReads) {
  auto args = JsonText::read(R"({"name": "zoë", "n": [1, 2.0]})");
  ASSERT_TRUE(args.ok());
  struct Written {
    std::string got;
    std::string want;
  };
  const std::vector<Written> lines = {
      {ready_line(), "{\"type\":\"ready\"}\n"},
      {closed_line(), "{\"type\":\"closed\"}\n"},
      {focus_line(), "{\"type\":\"focus\"}\n"},
      {close_line(), "{\"type\":\"close\"}\n"},
      {invoke_line(7, "create_agent_cmd", *args),
       "{\"type\":\"invoke\",\"id\":7,\"name\":\"create_agent_cmd\",\"args\":{\"name\":\"zoë\",\"n\":[1,2.0]}}\n"},
      {clipboard_line("a \"b\"\n\xff"), "{\"type\":\"clipboard\",\"text\":\"a \\\"b\\\"\\n\xEF\xBF\xBD\"}\n"},
      {answer_line(resolve_message(7, R"({"ok":true})")), "{\"type\":\"resolve\",\"id\":7,\"value\":{\"ok\":true}}\n"},
      // The page's answers: what bridge.js expects.
      {resolve_message(7, R"({"ok":true,"agent_id":"a-1","password":null})"),
       R"({"type":"resolve","id":7,"value":{"ok":true,"agent_id":"a-1","password":null}})"},
      {resolve_message(8, "\"text\""), R"({"type":"resolve","id":8,"value":"text"})"},
      {resolve_message(8, " [ 1 , {\"a\":1,\"a\":2} ] "), R"({"type":"resolve","id":8,"value":[1,{"a":2}]})"},
      {reject_message(9, "worker unreachable: \"x\"\n"),
       R"({"type":"reject","id":9,"error":"worker unreachable: \"x\"\n"})"},
      // Text that is not UTF-8 must not make the answer unreadable for the page.
      {reject_message(11, "bad \xff byte"), "{\"type\":\"reject\",\"id\":11,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& w : lines) {
    EXPECT_EQ(w.got, w.want);
    EXPECT_TRUE(nlohmann::json::accept(w.got)) << w.got;
  }

  // A handler's broken result still answers the call, as a rejection.
  for (const std::string& broken :
       {std::string("{not json"), std::string(), std::string("1 2"), std::string(R"({"a":1})") + '\0'}) {
    const std::string message = resolve_message(10, broken);
    EXPECT_EQ(message.rfind(R"({"type":"reject","id":10,"error":"invalid command result: )", 0), 0u) << message;
  }

  // What one end writes the other reads back as it was.
  EXPECT_EQ(shown(read_helper_line(invoke_line(7, "x", *args).substr(0, invoke_line(7, "x", *args).size() - 1))),
            R"(invoke 7 x {"name":"zoë","n":[1,2.0]})");
  std::string answer = answer_line(resolve_message(12, R"(["→",{"b":null}])"));
  answer.pop_back();
  EXPECT_EQ(shown(read_shell_line(answer)), R"(resolve 12 ["→",{"b":null}])");
}

TEST(WebviewCodec, AnOverlongLineIsDroppedWholeAndTheNextStillArrives) {
  DroppingLineSplitter splitter(4);
  std::vector<DroppingLineSplitter::Item> items;
  for (const char* read : {"abcd\nab", "cdefg", "hi\n\nxy"})
    splitter.feed(read, std::char_traits<char>::length(read), items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].line, "abcd");  // exactly the bound is kept
  EXPECT_EQ(items[0].dropped, 0u);
  EXPECT_EQ(items[1].line, "");
  EXPECT_EQ(items[1].dropped, 9u);  // "abcdefghi", across three reads
  EXPECT_EQ(items[2].line, "");
  EXPECT_EQ(items[2].dropped, 0u);
  EXPECT_EQ(splitter.finish(), 2u);  // "xy" had no end
  EXPECT_EQ(splitter.finish(), 0u);
}

}  // namespace
}  // namespace nestora::platform::webview
