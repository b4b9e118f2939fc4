#include "update/atomic_replace.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>

#include "fixtures.h"
#include "platform/target.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::TempDir;
using update_test::write_file;

std::string temp_name(const std::string& name) {
  return "." + name + "-" + std::to_string(platform::current_process_id()) + ".tmp";
}

#ifndef _WIN32
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p.string());
  return st;
}
#endif

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicReplace, TempFileLiesBesideTheTargetUnderTheProcessId) {
  auto p = replacement_temp_path("/opt/nestora/zav-nestora.exe");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, fs::path("/opt/nestora") / temp_name("zav-nestora.exe"));
  EXPECT_EQ(*replacement_temp_path("zav-nestora"), fs::path(temp_name("zav-nestora")));
#ifdef _WIN32
  // Windows names are UTF-16 and kept as they are; one that is not valid UTF-16 (an unpaired
  // surrogate) is replaced by a fixed one.
  const std::wstring pid = std::to_wstring(platform::current_process_id());
  EXPECT_EQ(*replacement_temp_path(fs::path(L"C:/opt/zav-nestor\u00e4 \u65e5\u672c.exe")),
            fs::path(L"C:/opt") / (L".zav-nestor\u00e4 \u65e5\u672c.exe-" + pid + L".tmp"));
  EXPECT_EQ(*replacement_temp_path(fs::path(L"C:/opt/a\xD800"
                                            L"b")),
            fs::path(L"C:/opt") / temp_name("update"));
#else
  // A name that is not UTF-8 is replaced by a fixed one.
  EXPECT_EQ(*replacement_temp_path("/opt/\xff\xfe"), fs::path("/opt") / temp_name("update"));
#endif

  for (const char* target : {"/", ""}) {
    auto none = replacement_temp_path(target);
    ASSERT_FALSE(none.ok()) << target;
    EXPECT_EQ(none.error_text(), "target has no parent dir");
    EXPECT_EQ(atomic_replace(target, "x").error_text(), "target has no parent dir");
  }
}

#ifndef _WIN32
// File modes, umask, inodes and symbolic links are POSIX matters.
TEST(AtomicReplace, SwapsTheContentKeepsTheModeAndLeavesNoTempFile) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora";
  write_file(target, "old build");
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  const auto old_inode = stat_of(target).st_ino;
  // A leftover from an earlier failed run of this process is overwritten, not appended to.
  write_file(dir.path() / temp_name("zav-nestora"), std::string(100, 'x'));

  const mode_t saved = ::umask(077);
  auto r = atomic_replace(target, "new build");
  ::umask(saved);

  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read_file(target), "new build");
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0751u);
  EXPECT_NE(stat_of(target).st_ino, old_inode);  // a new file renamed in, not the old one rewritten
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"zav-nestora"});
}

TEST(AtomicReplace, AMissingTargetIsCreatedAsAnExecutable) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora";
  const mode_t saved = ::umask(022);
  auto r = atomic_replace(target, "first build");
  ::umask(saved);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read_file(target), "first build");
  EXPECT_EQ(stat_of(target).st_mode & 0777, 0755u);
}

TEST(AtomicReplace, NeverWritesThroughALinkPlantedAtTheTempName) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora";
  const fs::path victim = dir.path() / "victim";
  const fs::path hard_victim = dir.path() / "hard-victim";
  write_file(target, "old");
  write_file(victim, "precious");
  write_file(hard_victim, "also precious");

  fs::create_symlink(victim, dir.path() / temp_name("zav-nestora"));
  ASSERT_TRUE(atomic_replace(target, "new").ok());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(stat_of(target).st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));

  fs::create_hard_link(hard_victim, dir.path() / temp_name("zav-nestora"));
  ASSERT_TRUE(atomic_replace(target, "newer").ok());
  EXPECT_EQ(read_file(hard_victim), "also precious");
  EXPECT_EQ(read_file(target), "newer");
}
#endif

TEST(AtomicReplace, SwapsTheContentAndLeavesNoTempFile) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora.exe";
  write_file(target, "old build");
  // A leftover from an earlier failed run of this process is overwritten, not appended to.
  write_file(dir.path() / temp_name("zav-nestora.exe"), std::string(100, 'x'));

  auto r = atomic_replace(target, "new build");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read_file(target), "new build");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"zav-nestora.exe"});
  // And a missing target is created.
  ASSERT_TRUE(atomic_replace(dir.path() / "fresh.exe", "first build").ok());
  EXPECT_EQ(read_file(dir.path() / "fresh.exe"), "first build");
}

#ifdef _WIN32
// A running program's file is held open without delete sharing: the rename is refused and
// the program's file stays as it was.
TEST(AtomicReplace, AFileHeldOpenByARunningProgramIsLeftAsItWas) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora.exe";
  write_file(target, "running build");
  HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto r = atomic_replace(target, "new build");
  ::CloseHandle(held);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_text().starts_with("rename: ")) << r.error_text();
  EXPECT_EQ(read_file(target), "running build");
  EXPECT_EQ(read_file(dir.path() / temp_name("zav-nestora.exe")), "new build");
}
#endif

TEST(AtomicReplace, ARefusedRenameLeavesTheTargetAndTheCompleteTempFile) {
  TempDir dir;
  // Tests run as root, so permissions do not stop a write; a non-empty folder under the
  // target's name stops the rename.
  const fs::path target = dir.path() / "zav-nestora";
  fs::create_directories(target / "inside");
  const std::string bytes(300'000, 'n');

  auto r = atomic_replace(target, bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_text().starts_with("rename: ")) << r.error_text();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(read_file(dir.path() / temp_name("zav-nestora")), bytes);
}

TEST(AtomicReplace, AnUnwritableTempNameLeavesTheTargetAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora";
  write_file(target, "old");
  fs::create_directories(dir.path() / temp_name("zav-nestora") / "inside");

  auto r = atomic_replace(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_text().starts_with("write tmp: ")) << r.error_text();
  EXPECT_EQ(read_file(target), "old");
}

}  // namespace
}  // namespace nestora
