// The test builds' ports variable: what it accepts, and the error for anything else.
#include <gtest/gtest.h>

#include "core/config.h"

namespace nestora {
namespace {

// An empty piece still counts as a piece: "41001,,65535" has three and fails on the middle one,
// while "41001,41002" fails on the count. 65535 is the highest port accepted and 65536 the first
// one refused.
TEST(ServicePorts, ParsedOrRefusedWithWhatWasExpected) {
  const std::string expected = " (expected RELAY,WORKER,CONTROL: three distinct ports from 1 to 65535)";
  struct {
    const char* text;
    const char* error;  // nullptr: accepted as 41001, 41002, 65535
  } cases[] = {
      {"41001,41002,65535", nullptr},
      {"41001,41002", "not three ports"},
      {"41001,41002,65535,1", "not three ports"},
      {"", "not three ports"},
      {"41001,,65535", "\"\" is not a port"},
      {"41001,41002,65536", "\"65536\" is not a port"},
      {"0,41002,65535", "\"0\" is not a port"},
      {"41001, 41002,65535", "\" 41002\" is not a port"},
      {"41001,41002,65535x", "\"65535x\" is not a port"},
      {"41001,41002,41001", "a port is named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_service_ports(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error_text();
      // The three numbers differ, so ports applied in the wrong order would show up as a wrong
      // address.
      Config config = Config::product();
      use_service_ports(config, *parsed);
      EXPECT_EQ(config.relay_url, "http://127.0.0.1:41001");
      EXPECT_EQ(config.worker_url, "http://127.0.0.1:41002");
      EXPECT_EQ(config.control_url, "http://127.0.0.1:65535");
    } else {
      ASSERT_FALSE(parsed);
      // The message quotes the whole variable before the reason, so an empty value reads
      // NESTORA_TEST_SERVICE_PORTS="": not three ports, followed by the expected form.
      EXPECT_EQ(parsed.error_text(), std::string("NESTORA_TEST_SERVICE_PORTS=\"") + c.text + "\": " + c.error + expected);
    }
  }
}

}  // namespace
}  // namespace nestora
