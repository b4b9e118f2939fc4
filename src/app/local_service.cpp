#include "app/local_service.h"
#include "platform/os.h"

#include <charconv>


namespace nestora {

std::optional<std::uint16_t> loopback_port(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  std::string_view rest(url);
  if (rest.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  if (colon == std::string_view::npos) return std::uint16_t{80};
  const auto digits = rest.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> other_account_holding(const std::string& url) {
  auto port = loopback_port(url);
  if (!port) return std::nullopt;
  auto listener = platform::loopback_port_listener(*port);
  // Not knowing (Wine lists every listener without its process) is no reason to refuse the
  // user's action, nor one to write a record at every call.
  if (!listener) return std::nullopt;
  if (!listener->found || listener->same_user) return std::nullopt;
  return listener->account.empty() ? std::string("another account") : "user " + listener->account;
}

Result<void> check_local_listener(const App& app, const std::string& url) {
  auto holder = other_account_holding(url);
  if (!holder) return ok();
  return Error{"another account's " + app.config().product_name + " holds the local ports (127.0.0.1:" +
               std::to_string(*loopback_port(url)) + " belongs to " + *holder + ")"};
}

Result<http::Response> send_local(const App& app, const http::Request& request) {
  if (auto mine = check_local_listener(app, request.url); !mine) return mine.error();
  return http::send(request);
}

}  // namespace nestora
