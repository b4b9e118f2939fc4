// The line protocol between the GTK shell and its web-view helper (gtk/webview/README.md):
// one JSON object per line, both ways. Every line of it is written and read here. The answers
// the shell sends are the bridge's answer messages (bridge.h) as lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "platform/webview/json_text.h"

namespace nestora::platform::webview {

// The longest line, "\n" not counted; a longer one is dropped by the reader
// (DroppingLineSplitter) on either end.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// ---- from the helper (each with its "\n")

std::string ready_line();
std::string invoke_line(std::uint64_t id, std::string_view name, const JsonText& args);
std::string clipboard_line(std::string_view text);
std::string closed_line();

struct HelperReady {};
struct HelperInvoke {
  std::uint64_t id = 0;
  std::string name;
  JsonText args;  // null when the line had none
};
struct HelperClipboard {
  std::string text;
};
struct HelperClosed {};
using HelperMessage = std::variant<HelperReady, HelperInvoke, HelperClipboard, HelperClosed>;

// A line from the helper (without its "\n"); the error says what is wrong with it.
Result<HelperMessage> read_helper_line(std::string_view line);

// ---- from the shell

// A bridge answer message (resolve_message, reject_message) as a line.
std::string answer_line(std::string message);
std::string focus_line();
std::string close_line();

struct ShellResolve {
  std::uint64_t id = 0;
  JsonText value;
};
struct ShellReject {
  std::uint64_t id = 0;
  std::string error;
};
// An answer whose id could be read and nothing else: the call it names is still answered
// (rejected), so the page does not wait; `why` is for the log.
struct ShellBrokenAnswer {
  std::uint64_t id = 0;
  std::string why;
};
struct ShellFocus {};
struct ShellClose {};
using ShellMessage = std::variant<ShellResolve, ShellReject, ShellBrokenAnswer, ShellFocus, ShellClose>;

// A line from the shell (without its "\n"); the error says what is wrong with it.
Result<ShellMessage> read_shell_line(std::string_view line);

}  // namespace nestora::platform::webview
