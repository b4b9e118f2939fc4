#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nestora {
namespace {

struct DecodeCase {
  std::string input;
  std::optional<std::string> decoded;  // nothing: an error is expected
};

TEST(Base64Strict, AcceptsOnlyCanonicalPaddedStandardBase64) {
  const std::vector<DecodeCase> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zg", std::nullopt},        // padding missing
      {"Zg=", std::nullopt},       // padding short
      {"Zh==", std::nullopt},      // unused bits set
      {"Zm9=", std::nullopt},      // unused bits set
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zm9v", std::nullopt},  // padding before the end
      {"Zm9v\n", std::nullopt},    // trailing line break
      {"Zm\n9", std::nullopt},     // line break inside
      {"Zm 9", std::nullopt},      // space inside
      {"Zm9-", std::nullopt},      // URL-safe alphabet
  };
  for (const auto& c : cases) {
    auto got = base64_decode_strict(c.input);
    if (c.decoded) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error_text();
      EXPECT_EQ(*got, *c.decoded) << c.input;
      EXPECT_EQ(base64_encode(*c.decoded), c.input);
    } else {
      EXPECT_FALSE(got.ok()) << c.input;
    }
  }
  EXPECT_EQ(base64_decode_strict("Zm\n9").error_text(), "invalid byte 0x0a at offset 2");
}

}  // namespace
}  // namespace nestora
