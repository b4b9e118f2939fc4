/*
 * Checks how the report of a failed installer run is picked up at a later start and shown to the
 * user. A test writes the file through leave_report(), calls take_failed_update_report() and
 * compares the returned clause, the single log record and the file's absence. The dialog is
 * checked separately, on the recording desktop.
 */
#include "update/failed_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "flow_fixture.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;

class FailedUpdateReport : public update_test::FlowFixture {
 protected:
  fs::path report_path() const { return data_dir() / "update-failed"; }
  void leave_report(const std::string& content) {
    // The folder must exist first, or write_file() throws.
    fs::create_directories(data_dir());
    update_test::write_file(report_path(), content);
  }
};

TEST_F(FailedUpdateReport, NoReportIsTheUsualStartAndSaysNothing) {
  EXPECT_EQ(take_failed_update_report(app()), std::nullopt);
  EXPECT_TRUE(records().empty());
}

TEST_F(FailedUpdateReport, IsReadAsOneClauseLoggedAndRemoved) {
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  };
  const std::string e_acute = "\xc3\xa9";
  std::string long_text = "x";
  // Gives 2,001 bytes: x at offset 0, then two-byte characters starting at odd offsets. A cut at
  // 1,000 would split the one at offsets 999 and 1,000, so 999 bytes remain.
  for (int i = 0; i < 1000; ++i) long_text += e_acute;
  const std::vector<Case> cases = {
      {"the installer's sentence",
       "Could not replace C:\\P\\zav-nestora.exe: another program has it open.\r\n",
       "Could not replace C:\\P\\zav-nestora.exe: another program has it open"},
      {"empty", "", "the installer gave no reason"},
      {"white space only", " \r\n", "the installer gave no reason"},
      {"not UTF-8", "held by \xff.", "held by \xef\xbf\xbd"},
      // Cut at 1,000 bytes, never inside a character.
      {"too long", long_text, long_text.substr(0, 999)},
      {"not a report", std::string(65 * 1024, 'a'),
       "the installer's report could not be read: larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one App and one log; clearing it lets each case expect exactly one record.
    logs_.clear();
    leave_report(c.content);
    EXPECT_EQ(take_failed_update_report(app()), c.reason);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].starts_with("ERROR nestora_desktop: update install failed err=")) << r[0];
    EXPECT_FALSE(fs::exists(report_path()));
  }
}

TEST_F(FailedUpdateReport, TheUserIsToldInAnErrorDialog) {
  show_failed_update(app(), "Could not replace C:\\P\\zav-nestora.exe: another program has it open");
  const auto shown = desktop_->notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].notice.title, "ZAV Nestora");
  EXPECT_EQ(shown[0].notice.kind, platform::DialogKind::Error);
  EXPECT_EQ(shown[0].notice.text, "Update failed: Could not replace C:\\P\\zav-nestora.exe: another program has it open");
  EXPECT_FALSE(shown[0].blocking);
}

}  // namespace
}  // namespace nestora
