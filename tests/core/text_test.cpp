/*
 * Checks the UTF-8 helpers and the line splitter through their visible results. The helper tests
 * walk tables of input and expected output, so a new case is a new row. The splitter tests feed
 * chunks that need not end at a line break and collect finished lines in one vector across calls,
 * so each expected size counts from the start of the test. Text after the last newline comes out
 * through finish().
 */
#include <gtest/gtest.h>

#include "core/text.h"

#include <string>
#include <vector>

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
      {" \xff\xfe ", "\xff\xfe", " \xff\xfe"},                                         // invalid bytes stay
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
  // In order: a byte that UTF-8 does not use, an overlong NUL, the surrogate U+D800, a sequence
  // cut short, and U+110000, one past the last code point.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}

TEST(Text, LossyDecodingReplacesEachIllFormedPartOnce) {
  struct {
    // These are std::string because one row contains a NUL, which would end a C string. Its
    // explicit lengths differ by two, 11 and 13, as one bad byte becomes the three bytes of
    // U+FFFD.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \u00e9\u2192\U0001F600", "plain \u00e9\u2192\U0001F600"},
      {std::string("bad \x00\xff body", 11), std::string("bad \x00\uFFFD body", 13)},  // NUL is text
      {"no \xff route", "no \uFFFD route"},
      {"caf\xe9", "caf\uFFFD"},  // Latin-1
      {"\xe2\x82", "\uFFFD"},    // truncated: one maximal part
      {"\xe2\x82x", "\uFFFDx"},
      {"\xc0\x80", "\uFFFD\uFFFD"},                      // overlong lead never starts a sequence
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(text::is_valid_utf8(text::lossy_utf8(c.in)));
  }
}

TEST(RefusingLineSplitter, SplitsLinesAndKeepsTheUnterminatedRestForTheEnd) {
  text::RefusingLineSplitter lines(16);
  std::vector<text::RefusingLineSplitter::Line> out;
  lines.feed("one\ntw", out);
  lines.feed("o\r\n\nthr", out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "one");
  // The newline alone ends a line, so the carriage return stays in the text.
  EXPECT_EQ(out[1].text, "two\r");
  EXPECT_EQ(out[2].text, "");
  auto rest = lines.finish();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->text, "thr");
  EXPECT_FALSE(lines.finish().has_value());
}

// A long line arriving in small reads is scanned once, not once per read.
TEST(RefusingLineSplitter, ScansEachByteOnce) {
  const std::size_t limit = 1 << 20;
  text::RefusingLineSplitter lines(limit);
  std::vector<text::RefusingLineSplitter::Line> out;
  const std::string chunk(4096, 'x');
  std::size_t fed = 0;
  // 256 chunks of 4096 bytes fill the limit exactly. Rescanning the held text on each read would
  // cost about 134 million bytes instead of one million.
  while (fed + chunk.size() <= limit) {
    lines.feed(chunk, out);
    fed += chunk.size();
  }
  lines.feed("\n", out);
  ++fed;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text.size(), limit);
  EXPECT_FALSE(out[0].too_long);
  EXPECT_LE(lines.bytes_scanned(), fed);
}

TEST(RefusingLineSplitter, AnOverlongLineIsReportedAtTheBoundAndNotHeld) {
  text::RefusingLineSplitter lines(1000);
  std::vector<text::RefusingLineSplitter::Line> out;
  lines.feed(std::string(1000, 'a'), out);
  EXPECT_TRUE(out.empty()) << "a line of exactly the bound is still a line";
  lines.feed("b", out);
  ASSERT_EQ(out.size(), 1u) << "reported before its end arrives";
  EXPECT_TRUE(out[0].too_long);
  EXPECT_TRUE(out[0].text.empty());
  for (int i = 0; i < 100; ++i) {
    lines.feed(std::string(4096, 'c'), out);
    EXPECT_EQ(lines.held(), 0u);
  }
  // "tail" still belongs to the line already reported, so "next" is the one new entry.
  lines.feed("tail\nnext\n", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].text, "next");
  EXPECT_FALSE(out[1].too_long);

  // Cut off by the end of input while over the bound: nothing more to report.
  lines.feed(std::string(2000, 'd'), out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_FALSE(lines.finish().has_value());
}

}  // namespace
}  // namespace nestora
