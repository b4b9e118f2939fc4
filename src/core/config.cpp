#include "core/config.h"

#include <array>
#include <charconv>

#include "build_settings.h"

namespace nestora {

Config Config::product() {
  Config c;
  // These six members have no default initializer; one not assigned here stays empty.
  c.version = NESTORA_BUILD_VERSION;
  c.identifier = NESTORA_BUILD_APP_IDENTIFIER;
  c.web_client_url = NESTORA_BUILD_WEB_CLIENT_URL;
  c.saas_url = NESTORA_BUILD_SAAS_URL;
  c.release_manifest_url = NESTORA_BUILD_RELEASE_MANIFEST_URL;
  c.update_pubkey = NESTORA_BUILD_UPDATE_PUBKEY;
  return c;
}

Result<ServicePorts> parse_service_ports(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Error{std::string(kTestServicePortsVariable) + "=\"" + std::string(text) + "\": " + why +
                 " (expected RELAY,WORKER,CONTROL: three distinct ports from 1 to 65535)"};
  };
  std::array<int, 3> port{};
  std::string_view rest = text;
  for (std::size_t i = 0; i < port.size(); ++i) {
    const auto comma = rest.find(',');
    if ((comma == std::string_view::npos) != (i == port.size() - 1)) return bad("not three ports");
    const std::string_view part = rest.substr(0, comma);
    const char* end = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), end, port[i]);
    if (part.empty() || ec != std::errc() || ptr != end || port[i] < 1 || port[i] > 65535) {
      std::string why = "\"";  // built in steps: GCC 12 at -O3 warns about `"…" + std::string`
      why.append(part).append("\" is not a port");
      return bad(why);
    }
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  if (port[0] == port[1] || port[0] == port[2] || port[1] == port[2]) return bad("a port is named twice");
  return ServicePorts{port[0], port[1], port[2]};
}

void use_service_ports(Config& config, const ServicePorts& ports) {
  auto address = [](int p) { return std::string("http://127.0.0.1:").append(std::to_string(p)); };
  config.relay_url = address(ports.relay);
  config.worker_url = address(ports.worker);
  config.control_url = address(ports.control);
}

}  // namespace nestora
