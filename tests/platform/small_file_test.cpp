// Reading the small files other programs leave for the shell: only a regular file at the
// path itself, never through a link, never waiting on a fifo, never more than the bound.
#include "platform/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nestora::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(ReadSmallFile, OnlyARegularFileWithinTheBoundIsRead) {
  constexpr std::size_t kMax = 100;
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& dir)> make;
    std::string expected;  // the content, or "error: <text>"
  };
  const std::vector<Case> cases = {
      {"regular", [](auto& at, auto&) { write(at, "0.0.73\n"); }, "0.0.73\n"},
      {"empty", [](auto& at, auto&) { write(at, ""); }, ""},
      {"exactly the bound", [](auto& at, auto&) { write(at, std::string(kMax, 'x')); }, std::string(kMax, 'x')},
      {"one byte over", [](auto& at, auto&) { write(at, std::string(kMax + 1, 'x')); }, "error: larger than 100 bytes"},
      {"big", [](auto& at, auto&) { write(at, std::string(4 << 20, 'x')); }, "error: larger than 100 bytes"},
      {"missing", [](auto&, auto&) {}, "error: No such file or directory"},
      {"folder", [](auto& at, auto&) { fs::create_directory(at); }, "error: Is a directory"},
      // A link is refused even when what it names would be fine to read.
      {"link to a regular file",
       [](auto& at, auto& dir) {
         write(dir / "elsewhere", "0.0.73");
         fs::create_symlink(dir / "elsewhere", at);
       },
       "error: not a regular file"},
      {"link to /dev/zero", [](auto& at, auto&) { fs::create_symlink("/dev/zero", at); }, "error: not a regular file"},
      {"dangling link", [](auto& at, auto& dir) { fs::create_symlink(dir / "nothing", at); },
       "error: not a regular file"},
      // Nobody writes to it: an open that waited for a writer would never return.
      {"fifo", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "error: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const fs::path at = dir.path() / "services-version";
    c.make(at, dir.path());
    auto read = read_small_file(at, kMax);
    EXPECT_EQ(read ? *read : "error: " + read.error_text(), c.expected);
  }
  // A device named directly is no file either.
  auto device = read_small_file("/dev/zero", kMax);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error_text(), "not a regular file");
}

}  // namespace
}  // namespace nestora::platform
