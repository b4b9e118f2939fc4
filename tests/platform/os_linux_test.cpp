// The Linux OS layer's small services that the other tests do not reach.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

// A PATH whose only xdg-open is a script of the test's making.
class FakeOpener {
 public:
  explicit FakeOpener(const std::string& body) {
    const auto script = dir_.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    support::set_env("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }
  ~FakeOpener() { support::set_env("PATH", old_path_); }
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  std::string old_path_;
};

TEST(OpenWithSystem, AnOpenerThatFailsIsAnErrorWithItsStatus) {
  // xdg-open's word for "no program to open it with" is exit status 3.
  FakeOpener opener("exit 3");
  auto r = platform::open_with_system("https://web.example.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "xdg-open: exit status 3");
}

TEST(OpenWithSystem, AnOpenerThatSucceedsOrStaysBusyHandedTheAddressOver) {
  {
    FakeOpener opener("echo \"$1\" > \"$(dirname \"$0\")/got\"");
    auto r = platform::open_with_system("https://web.example.test/a");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->value_or(""), "xdg-open");
    EXPECT_EQ(support::read_file(opener.dir() / "got"), "https://web.example.test/a\n");
  }
  {
    // A browser run in the foreground by the opener: still busy when the wait ends.
    FakeOpener opener("exec sleep 3");
    auto r = platform::open_with_system("https://web.example.test", std::chrono::milliseconds(200));
    ASSERT_TRUE(r.ok()) << r.error_text();
  }
}

}  // namespace
}  // namespace nestora

#endif
