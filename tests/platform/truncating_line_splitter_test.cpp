/*
 * Checks how a stream of output, arriving in arbitrary reads, is turned into lines. A table of
 * cases runs each stream through a fresh splitter into a vector of events, calling feed for each
 * read and then finish, and compares the delivered lines with the expected ones. A separate test
 * feeds two splitters in turn into one shared batch, where lines must keep their kind and the
 * order in which they were completed.
 */
#include "platform/truncating_line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nestora::platform {
namespace {

struct SplitCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> reads;  // the stream as it arrives, read by read
  std::vector<std::string> lines;  // what the reader gets, the last one at the stream's end
};

// Builds the expected text of a cut line: the kept bytes, then the marker with the number of bytes
// left out. The marker comes on top of the limit, so a cut line can be longer than kMaxLineBytes.
std::string cut(std::size_t kept, char fill, std::size_t left_out) {
  return std::string(kept, fill) + std::string(kCutMarkerStart) + std::to_string(left_out) + std::string(kCutMarkerEnd);
}

// Ten bytes over the limit, so the marker must say 10.
const std::string kLong = std::string(kMaxLineBytes + 10, 'x');
// A two-byte character straddling the limit: the cut backs off before it.
const std::string kStraddle = std::string(kMaxLineBytes - 1, 'y') + "\xC3\xA9" + "z";

class TruncatingLineSplitterTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TruncatingLineSplitterTable, DeliversEveryLineOnce) {
  const auto& c = GetParam();
  TruncatingLineSplitter splitter(OutputEvent::Kind::Stdout);
  std::vector<OutputEvent> events;
  for (const auto& r : c.reads) splitter.feed(r.data(), r.size(), events);
  // Must follow the last feed: with "a\nrest", "rest" has no end and is delivered only here. A
  // stream that ended its last line gains no extra empty one.
  splitter.finish(events);
  std::vector<std::string> lines;
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, OutputEvent::Kind::Stdout);
    lines.push_back(e.data);
  }
  EXPECT_EQ(lines, c.lines);
}

// In EmptyLines, "\n\r\n\r" holds three ends: LF, CRLF and CR. In CutNeverSplitsACharacter the
// two-byte character and the "z" are left out, which makes 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncatingLineSplitterTable,
    ::testing::Values(SplitCase{"Lf", {"a\nb\n"}, {"a", "b"}}, SplitCase{"CrAndCrLf", {"a\rb\r\nc\n"}, {"a", "b", "c"}},
                      SplitCase{"CrLfAcrossTwoReads", {"a\r", "\nb\n"}, {"a", "b"}},
                      SplitCase{"CrAtTheEndOfARead", {"a\r", "b\n"}, {"a", "b"}},
                      SplitCase{"EmptyLines", {"\n\r\n\r"}, {"", "", ""}},
                      SplitCase{"LineAcrossReads", {"ab", "c", "d\n"}, {"abcd"}},
                      SplitCase{"LineAcrossReadsThenWholeLines", {"ab", "c\nd\r\ne"}, {"abc", "d", "e"}},
                      SplitCase{"InvalidUtf8PassesAsBytes", {"\xff\xfe ok\n"}, {"\xff\xfe ok"}},
                      SplitCase{"LastLineWithoutAnEnd", {"a\nrest"}, {"a", "rest"}}, SplitCase{"NothingAtAll", {}, {}},
                      SplitCase{"OverlongLineIsCut", {kLong + "\n"}, {cut(kMaxLineBytes, 'x', 10)}},
                      SplitCase{"OverlongLineAcrossReadsIsCut",
                                {kLong.substr(0, 100), kLong.substr(100), "\nnext\n"},
                                {cut(kMaxLineBytes, 'x', 10), "next"}},
                      SplitCase{"CutNeverSplitsACharacter", {kStraddle + "\r\n"}, {cut(kMaxLineBytes - 1, 'y', 3)}},
                      SplitCase{"UnfinishedOverlongLineAtTheEnd", {kLong}, {cut(kMaxLineBytes, 'x', 10)}}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

// Reads pile up in one batch until its reader takes them; each line keeps its own bytes.
TEST(TruncatingLineSplitter, LinesOfSeveralReadsShareABatch) {
  // Each splitter holds its own unfinished line, so "tw" waits in out while err delivers "oops",
  // and "two" therefore comes after it.
  TruncatingLineSplitter out(OutputEvent::Kind::Stdout), err(OutputEvent::Kind::Stderr);
  OutputBatch batch;
  for (const auto& [splitter, read] :
       {std::pair{&out, "one\ntw"}, std::pair{&err, "oops\n"}, std::pair{&out, "o\nthree\n"}}) {
    splitter->feed(read, std::string_view(read).size(), batch);
  }
  std::vector<std::pair<OutputEvent::Kind, std::string>> lines;
  for (const auto& entry : batch.entries()) lines.emplace_back(entry.kind, std::string(batch.line(entry)));
  using K = OutputEvent::Kind;
  EXPECT_EQ(lines, (std::vector<std::pair<K, std::string>>{
                       {K::Stdout, "one"}, {K::Stderr, "oops"}, {K::Stdout, "two"}, {K::Stdout, "three"}}));
}

}  // namespace
}  // namespace nestora::platform
