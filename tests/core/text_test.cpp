#include <gtest/gtest.h>

#include "core/text.h"

namespace nestora {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct {
    const char* in;
    const char* both;
    const char* end;
  } cases[] = {
      {"  claude \t\r\n", "claude", "  claude"},
      {"\u3000\u00a0name\u2028\u2003", "name", "\u3000\u00a0name"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not White_Space
      {" \xff\xfe ", "\xff\xfe", " \xff\xfe"},                                       // invalid bytes stay
      {"\n\n", "", ""},
      {"", "", ""},
      {"caf\u00e9 ", "caf\u00e9", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
  }
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(text::is_valid_utf8("0.0.72 \u00b7 \u2192"));
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace nestora
