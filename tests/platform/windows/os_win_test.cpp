// The Windows OS layer against the real system: random bytes, the profile folder, private
// files and folders, the durable replace, the program's identity and the console reader.
#include <winsock2.h>
#include <windows.h>
// windows.h first: these need its types.
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/file_replace.h"
#include "platform/install.h"
#include "platform/os.h"
#include "platform/private_files.h"
#include "platform/running_mutex.h"
#include "platform/small_file.h"
#include "platform/target.h"
#include "platform/windows/win_text.h"
#include "support/private_acl.h"
#include "support/temp_dir.h"
#include "update/atomic_replace.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::access_rules;
using support::private_access_rules;
using support::read_file;
using support::TempDir;

// A failed assertion here returns from this helper alone, so the calling test runs on without the
// file. The file takes whatever access rules its folder hands down, which the privacy tests use as
// the wide starting point.
void write_file(const fs::path& p, const std::string& bytes) {
  std::FILE* f = ::_wfopen(p.c_str(), L"wb");
  ASSERT_NE(f, nullptr) << p;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// Directory iteration has no fixed order, hence the sort. Callers compare the whole list, so a
// temporary file left behind shows up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Opens `p` the way a running program's file is held: shared for reading, never for delete.
HANDLE hold(const fs::path& p) {
  // Without FILE_SHARE_DELETE, renaming over the file or deleting it fails with a sharing
  // violation, while read_file can still open it. The caller closes the handle; failure is
  // INVALID_HANDLE_VALUE, not null.
  return ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// ---- start-up services and the build's identity ----

TEST(WinOs, RandomBytesFillTheBufferAndDifferBetweenCalls) {
  // Both buffers start as zeros, so an untouched one can be recognised, and at 64 bytes an
  // accidental match is out of the question in practice.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(platform::os_random(a).ok());
  ASSERT_TRUE(platform::os_random(b).ok());
  EXPECT_NE(a, b);
  // The comparison above would also pass if only the second buffer had been filled; this one rules
  // that out.
  EXPECT_NE(a, decltype(a){});
  // The tail of a larger buffer is filled too, and nothing is asked of an empty one.
  std::vector<unsigned char> big(1 << 20);
  // The buffer is 1,048,576 bytes and only its last 64 are compared with zeros, so a fill that
  // stopped early would be caught.
  ASSERT_TRUE(platform::os_random(big).ok());
  EXPECT_NE(std::vector<unsigned char>(big.end() - 64, big.end()), std::vector<unsigned char>(64));
  EXPECT_TRUE(platform::os_random({}).ok());
}

TEST(WinOs, TheProfileFolderIsAnExistingFolder) {
  auto home = platform::user_profile_folder();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute()) << *home;
  EXPECT_TRUE(fs::is_directory(*home)) << *home;
}

TEST(WinOs, TargetConstantsAndTheRunningProgram) {
  // These values hold for a 64-bit x86 build with the MSVC toolchain; building the test for
  // another target means changing them.
  EXPECT_EQ(platform::platform_key(), "windows-x86_64");
  EXPECT_EQ(platform::target_triple(), "x86_64-pc-windows-msvc");
  EXPECT_EQ(platform::executable_suffix(), ".exe");
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe.ok()) << exe.error_text();
  EXPECT_TRUE(exe->is_absolute()) << *exe;
  // Path comparison is case-sensitive here, so the test binary has to be built under exactly this
  // name.
  EXPECT_EQ(exe->filename(), fs::path("test_platform_win.exe"));
  EXPECT_TRUE(fs::is_regular_file(*exe)) << *exe;
}

// ---- the running mutex ----

// Whether `name` is free right now, asked from a thread of its own (a mutex is its owning
// thread's, so the asking thread must not be one that holds it).
bool mutex_free(const std::wstring& name) {
  bool free = false;
  std::thread([&] {
    // Opening, unlike creating, does not bring the mutex into being, so asking about a name leaves
    // no object behind that a later check could trip over.
    HANDLE h = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    // Once the last handle to a mutex is closed its name is gone, so a failed open is read as
    // free.
    if (h == nullptr) {
      free = true;
      return;
    }
    // A zero timeout polls: WAIT_TIMEOUT means another thread owns the mutex, and the answer stays
    // false.
    const DWORD r = ::WaitForSingleObject(h, 0);
    // WAIT_ABANDONED also grants ownership: the last owner ended without releasing. Either way
    // this thread now owns the mutex and must release it before it ends, or the question itself
    // would leave it abandoned.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      free = true;
      ::ReleaseMutex(h);
    }
    ::CloseHandle(h);
  }).join();
  // The join comes before this read, so the thread's write to the flag is complete and there is no
  // data race.
  return free;
}

TEST(WinLoopbackListener, OurOwnListenerIsOursAndAFreePortHasNone) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);

  auto ours = platform::loopback_port_listener(port);
  if (ours.ok()) {
    EXPECT_TRUE(ours->found);
    EXPECT_TRUE(ours->same_user);
  } else {
    // Wine names no owning process for any listener (pid 0): not known, so never refused.
    EXPECT_EQ(ours.error_text(), "the owner of 127.0.0.1:" + std::to_string(port) + " is not known");
  }
  ::closesocket(s);

  auto none = platform::loopback_port_listener(port);
  ASSERT_TRUE(none.ok()) << none.error_text();
  EXPECT_FALSE(none->found);
  ::WSACleanup();
}

TEST(WinRunningMutex, HeldFromTheMomentTheCallReturns) {
  // The process id keeps two test runs on one machine from meeting on the same mutex.
  const std::string name = "Nestora.Test.Running." + std::to_string(::GetCurrentProcessId()) + ".first";
  ASSERT_TRUE(platform::hold_running_mutex(name).ok());
  EXPECT_FALSE(mutex_free(platform::win::widen(name)));

  // In a kernel object name a backslash only follows a known namespace prefix such as Global or
  // Local, so creating this one fails. The error text has to carry both the call and the name.
  auto bad = platform::hold_running_mutex("no-such-namespace\\running");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error_text().starts_with("CreateMutexW no-such-namespace\\running: ")) << bad.error_text();
}

// An earlier run still holds it: the call returns at once, and the mutex is taken as soon as
// the earlier run lets it go, or ends without letting go.
TEST(WinRunningMutex, TakenOnceTheEarlierHolderLetsGoOrEnds) {
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "lets go" : "ends holding it");
    // Each round needs its own name: the mutex from the first round is still held by this process
    // when the second begins.
    const std::wstring name =
        L"Nestora.Test.Running." + std::to_wstring(::GetCurrentProcessId()) + (lets_go ? L".released" : L".abandoned");
    // Both events are manual-reset, so a signal set before the other side starts waiting is not
    // lost.
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread earlier([&] {
      // TRUE asks for ownership at creation, so the thread already owns the mutex when it signals
      // that it is taken.
      HANDLE h = ::CreateMutexW(nullptr, TRUE, name.c_str());
      ::SetEvent(taken);
      ::WaitForSingleObject(go, 30000);
      // Closing the handle does not give up ownership. In the second round the thread ends as
      // owner, and the system marks the mutex abandoned for the next waiter.
      if (lets_go) ::ReleaseMutex(h);
      ::CloseHandle(h);
    });
    // The call under test must come second; without this wait it could take the mutex first and
    // the round would prove nothing.
    ASSERT_EQ(::WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::hold_running_mutex(platform::win::narrow(name)).ok());
    // The earlier thread keeps the mutex for up to 30 seconds unless told to go. A call that
    // waited for it would return only after that time, well past the 5 seconds allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ::SetEvent(go);
    // After the join the earlier thread has released the mutex or ended with it, so it cannot be
    // the holder found below.
    earlier.join();
    // The waiting holder is next in line the moment the earlier one is done with it.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(mutex_free(name));
    ::CloseHandle(go);
    ::CloseHandle(taken);
  }
}

// ---- private folders and files ----

// The log's plain name follows the day's file; pointed again at the file it already names (the
// next start on the same day) it leaves nothing beside it.
TEST(WinLogLink, PointedAgainAtTheSameFileLeavesOnlyTheLink) {
  support::TempDir dir;
  const fs::path day = dir.path() / "desktop.log.2025-03-07";
  std::ofstream(day, std::ios::binary) << "lines\n";
  const fs::path link = dir.path() / "desktop.log";
  for (int start = 0; start < 2; ++start) ASSERT_TRUE(platform::point_link(link, day).ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.log", "desktop.log.2025-03-07"}));
  EXPECT_EQ(support::read_file(link), "lines\n");
}

TEST(WinPrivateFiles, FoldersAreCreatedForTheUserAloneAndExistingOnesKeepTheirRules) {
  TempDir dir;
  // Taken before the call, to show that making folders inside an existing one leaves that one's
  // rules alone.
  const std::string around = access_rules(dir.path());
  ASSERT_TRUE(platform::create_private_directories(dir.path() / "a" / "b" / "c").ok());
  EXPECT_EQ(access_rules(dir.path()), around);
  // Each missing level must be private, not just the last one asked for.
  for (const fs::path& p : {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"}) {
    EXPECT_EQ(access_rules(p), private_access_rules()) << p;
  }
  // Again, and with a trailing separator: nothing to do.
  EXPECT_TRUE(platform::create_private_directories(dir.path() / "a" / "b" / "c").ok());
  // Appending an empty component leaves a trailing separator, so the last component is empty and
  // must not be taken for a folder to create.
  EXPECT_TRUE(platform::create_private_directories(dir.path() / "a" / "b" / "").ok());
  EXPECT_TRUE(platform::create_private_directories({}).ok());

  // A file in the way: an error naming it, and nothing created under it.
  write_file(dir.path() / "file", "x");
  auto r = platform::create_private_directories(dir.path() / "file" / "sub");
  ASSERT_FALSE(r.ok());
  // The message names the component that stood in the way, "file", rather than the whole path
  // asked for.
  EXPECT_TRUE(r.error_text().starts_with("create " + (dir.path() / "file").string() + ": ")) << r.error_text();
  EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

TEST(WinPrivateFiles, AtomicWriteReplacesTheFileAndLeavesItPrivate) {
  TempDir dir;
  const fs::path path = dir.path() / "x" / "y" / "marker";
  // Neither "x" nor "y" exists yet: the write creates the missing parents, and privately, as the
  // check on "x" below shows.
  ASSERT_TRUE(platform::write_private_file_atomically(path, "first").ok());
  EXPECT_EQ(read_file(path), "first");
  EXPECT_EQ(access_rules(path), private_access_rules());
  EXPECT_EQ(access_rules(dir.path() / "x"), private_access_rules());

  // A file already there with wider rules is replaced, not written into.
  const fs::path open = dir.path() / "open-marker";
  write_file(open, "old");
  const std::string wide = access_rules(open);
  // If the inherited rules already equalled the private ones, the check after the write would pass
  // without showing any change.
  ASSERT_NE(wide, private_access_rules());
  ASSERT_TRUE(platform::write_private_file_atomically(open, std::string(200'000, 't')).ok());
  EXPECT_EQ(read_file(open), std::string(200'000, 't'));
  EXPECT_EQ(access_rules(open), private_access_rules());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"open-marker", "x"}));
}

TEST(WinPrivateFiles, AReadOnlyFileAtThePathIsReplacedToo) {
  TempDir dir;
  const fs::path path = dir.path() / "marker";
  write_file(path, "old");
  // Windows refuses a plain replacing move onto a read-only file, so the write has to deal with
  // the attribute for this to succeed.
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  auto r = platform::write_private_file_atomically(path, "new");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"marker"});
}

TEST(WinPrivateFiles, AFailedAtomicWriteLeavesThePathAsItWasAndNoTemporaryFile) {
  // One way for the final rename to fail: arrange puts the obstacle at the path, and check
  // confirms afterwards that it is intact.
  struct Case {
    const char* what;
    std::function<void(const fs::path& path)> arrange;
    std::function<void(const fs::path& path)> check;
  };
  // The second case's lambda stores its handle here by reference and the loop closes it, so it
  // must be declared before the cases and outlive them.
  HANDLE held = INVALID_HANDLE_VALUE;
  const Case cases[] = {
      {"a folder at the path", [](const fs::path& path) { fs::create_directories(path / "inside"); },
       [](const fs::path& path) { EXPECT_TRUE(fs::is_directory(path / "inside")); }},
      {"a file held open without delete sharing",
       [&](const fs::path& path) {
         write_file(path, "held");
         held = hold(path);
         ASSERT_NE(held, INVALID_HANDLE_VALUE);
       },
       [](const fs::path& path) { EXPECT_EQ(read_file(path), "held"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "marker";
    c.arrange(path);
    auto r = platform::write_private_file_atomically(path, "token");
    // Closed before the assertions, because an early return would leave the file open and the
    // temporary folder could not be removed. Resetting the variable keeps a later round from
    // closing the same handle twice.
    if (held != INVALID_HANDLE_VALUE) {
      ::CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
    }
    ASSERT_FALSE(r.ok());
    // The error comes from the rename, the last step, so new contents had already been written
    // somewhere. The listing below shows that they were cleaned up.
    EXPECT_TRUE(r.error_text().starts_with("rename: ")) << r.error_text();
    c.check(path);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"marker"});
  }
}

TEST(WinPrivateFiles, AppendFileCreatesAPrivateFileAndAppends) {
  TempDir dir;
  const fs::path path = dir.path() / "desktop.log.2026-12-17";
  for (const char* part : {"one\n", "two\n"}) {
    // Starts as true so that the check below proves a successful open clears the flag. The first
    // round creates the file, the second appends to it.
    bool not_regular = true;
    auto f = platform::AppendFile::open(path, &not_regular);
    ASSERT_TRUE(f.ok()) << f.error_text();
    EXPECT_FALSE(not_regular);
    ASSERT_TRUE(f->write(part).ok());
  }
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  EXPECT_EQ(access_rules(path), private_access_rules());

  // Two open at once (two loggers, or a second instance): every write lands at the end.
  auto a = platform::AppendFile::open(path);
  auto b = platform::AppendFile::open(path);
  ASSERT_TRUE(a.ok() && b.ok());
  // The file is 8 bytes long when both are opened. If each kept its own position, "b" would be
  // written at byte 8 over "a", and the file would lack a line.
  ASSERT_TRUE(a->write("a\n").ok());
  ASSERT_TRUE(b->write("b\n").ok());
  ASSERT_TRUE(a->write("c\n").ok());
  EXPECT_EQ(read_file(path), "one\ntwo\na\nb\nc\n");
}

TEST(WinPrivateFiles, AppendFileRefusesAFolderAndReportsOtherFailuresPlainly) {
  TempDir dir;
  const fs::path folder = dir.path() / "desktop.log.2026-12-17";
  fs::create_directories(folder / "inside");
  // In both halves of this test the flag starts opposite to the expected value, so an open that
  // left it untouched would fail.
  bool not_regular = false;
  auto r = platform::AppendFile::open(folder, &not_regular);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(not_regular);
  EXPECT_EQ(r.error_text(), "not a regular file");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));

  not_regular = true;
  auto missing = platform::AppendFile::open(dir.path() / "no-such-folder" / "log", &not_regular);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(not_regular);
  // Opening for append does not create missing parent folders, unlike the atomic write.
  EXPECT_FALSE(fs::exists(dir.path() / "no-such-folder"));
}

// The small files other programs leave for the shell: a regular file at the path itself,
// within the bound; a pipe, a folder, a link or a big file is refused without waiting.
TEST(WinSmallFile, OnlyARegularFileWithinTheBoundIsRead) {
  support::TempDir dir;
  const fs::path file = dir.path() / "update-requested";
  write_file(file, std::string(100, 'x'));
  auto read = platform::read_small_file(file, 100);
  ASSERT_TRUE(read.ok()) << read.error_text();
  EXPECT_EQ(*read, std::string(100, 'x'));

  auto big = platform::read_small_file(file, 99);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error_text(), "larger than 99 bytes");

  auto folder = platform::read_small_file(dir.path(), 100);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error_text(), "Is a directory");

  // A pipe nobody writes to: a read would wait for good.
  const std::wstring pipe_name = L"\\\\.\\pipe\\nestora-small-file-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << platform::win::last_error_text();
  auto piped = platform::read_small_file(fs::path(pipe_name), 100);
  ::CloseHandle(pipe);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error_text(), "not a regular file");

  // A symbolic link, where the system lets this user make one.
  const fs::path link = dir.path() / "marker";
  if (::CreateSymbolicLinkW(link.c_str(), file.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    // Windows opens the link itself and refuses it as no regular file; Wine cannot open a link
    // itself and reports it missing. Either way the file it names is not read.
    auto linked = platform::read_small_file(link, 100);
    EXPECT_FALSE(linked.ok()) << *linked;
  }
}

TEST(WinPrivateFiles, TheInstallerFolderIsPrivateUnderLocalAppData) {
  TempDir dir;
  // Copied into a string at once, since changing the environment may invalidate the pointer getenv
  // returned. The optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> old =
      std::getenv("LOCALAPPDATA") ? std::optional<std::string>(std::getenv("LOCALAPPDATA")) : std::nullopt;
  support::set_env("LOCALAPPDATA", dir.path().string());
  auto folder = platform::installer_download_folder();
  // Restored before the first assertion, so a failure here does not leave later tests with a
  // folder that has been removed.
  support::set_env("LOCALAPPDATA", old);
  ASSERT_TRUE(folder.ok()) << folder.error_text();
  EXPECT_EQ(*folder, dir.path() / "nestora" / "installers");
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(access_rules(*folder), private_access_rules());
  EXPECT_EQ(access_rules(dir.path() / "nestora"), private_access_rules());
}

// ---- the durable replace of an executable ----

TEST(WinFileReplace, WritesAFreshFileAndRenamesItOverTheTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora.exe";
  const fs::path fresh = dir.path() / "fresh.exe";
  write_file(target, "old build");
  // Whatever lies at the fresh name goes first.
  write_file(fresh, std::string(100, 'x'));
  const std::string bytes(300'000, 'n');
  ASSERT_TRUE(platform::write_new_file_durably(fresh, bytes, target).ok());
  EXPECT_EQ(read_file(fresh), bytes);
  ASSERT_TRUE(platform::rename_over_durably(fresh, target).ok());
  EXPECT_EQ(read_file(target), bytes);
  // The rename uses up the fresh file: only the target's name is left.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"zav-nestora.exe"});

  // A folder at the fresh name is not removed: an error, and the folder stays.
  fs::create_directories(dir.path() / "busy" / "inside");
  EXPECT_FALSE(platform::write_new_file_durably(dir.path() / "busy", "x", target).ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "busy" / "inside"));
}

TEST(WinFileReplace, AReadOnlyTargetIsReplacedLikeAnyOther) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora.exe";
  write_file(target, "old build");
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  // atomic_replace chooses its own name for the new contents, so the listing below is what shows
  // that it left nothing beside the target.
  auto r = atomic_replace(target, "new build");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read_file(target), "new build");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"zav-nestora.exe"});
}

TEST(WinFileReplace, ATargetARunningProgramHoldsIsLeftUnchanged) {
  TempDir dir;
  const fs::path target = dir.path() / "zav-nestora.exe";
  const fs::path fresh = dir.path() / "fresh.exe";
  write_file(target, "running build");
  write_file(fresh, "new build");
  HANDLE held = hold(target);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Both attempts run while the handle is open, and their results are checked only after it is
  // closed, so a failed check cannot leave the target locked.
  auto r = platform::rename_over_durably(fresh, target);
  auto replaced = atomic_replace(target, "newer build");
  ::CloseHandle(held);
  EXPECT_FALSE(r.ok());
  ASSERT_FALSE(replaced.ok());
  EXPECT_TRUE(replaced.error_text().starts_with("rename: ")) << replaced.error_text();
  EXPECT_EQ(read_file(target), "running build");
  // A failed rename leaves the fresh file in place with its contents, so whoever wrote it still
  // has it to retry or remove.
  EXPECT_EQ(read_file(fresh), "new build");
}

// The self-update's case: the file of a program that is running is replaced while it runs.
TEST(WinFileReplace, TheFileOfARunningProgramIsLeftUnchangedUntilItEnds) {
  TempDir dir;
  const fs::path exe = dir.path() / "zav-nestora.exe";
  auto self = platform::current_exe();
  ASSERT_TRUE(self.ok()) << self.error_text();
  // The helper program must be built into the same folder as this test.
  fs::copy_file(self->parent_path() / "tree_node.exe", exe);
  const std::string before = read_file(exe);
  // The quotes keep a path with spaces as one argument. The string is not const because
  // CreateProcessW may write to the command line buffer.
  std::wstring cmd = L"\"" + exe.wstring() + L"\" 1";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);
  // The result is kept and checked only after the child has been ended, so a failing assertion
  // does not leave it running.
  auto running = atomic_replace(exe, "new build");
  ::TerminateProcess(pi.hProcess, 1);
  // TerminateProcess returns before the process is gone, and its image keeps the file in use until
  // then. Without this wait the second replace could fail by timing alone.
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 10'000), WAIT_OBJECT_0);
  ::CloseHandle(pi.hProcess);
  ASSERT_FALSE(running.ok());
  EXPECT_TRUE(running.error_text().starts_with("rename: ")) << running.error_text();
  EXPECT_EQ(read_file(exe), before);
  // Once it has ended, the same replace goes through.
  auto ended = atomic_replace(exe, "new build");
  ASSERT_TRUE(ended.ok()) << ended.error_text();
  EXPECT_EQ(read_file(exe), "new build");
}

// ---- the console reader on a pipe ----

// A pipe whose read end is a C stream, as the program's standard input would be.
class ConsolePipe {
 public:
  // A failure at any step leaves the stream null, which is why tests check in() before using the
  // pipe.
  ConsolePipe() {
    HANDLE r = nullptr;
    if (!::CreatePipe(&r, &write_, nullptr, 0)) return;
    // Ownership of the read handle passes to the descriptor and then to the stream, so fclose
    // alone closes it. Binary mode keeps the C runtime from turning CR LF into LF before the
    // reader sees it.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
    if (fd < 0) return;
    in_ = ::_fdopen(fd, "rb");
  }
  // Tests declare their reader after the pipe, so the reader is destroyed first, while the stream
  // it was given is still open.
  ~ConsolePipe() {
    close_writer();
    if (in_ != nullptr) std::fclose(in_);
  }
  // A copy would close the same handle and stream a second time.
  ConsolePipe(const ConsolePipe&) = delete;
  ConsolePipe& operator=(const ConsolePipe&) = delete;

  std::FILE* in() const { return in_; }
  void write(const std::string& bytes) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ASSERT_EQ(n, bytes.size());
  }
  void close_writer() {
    // Clearing the handle makes a second call harmless: tests close the writer to signal the end
    // of input, and the destructor calls this again.
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  HANDLE write_ = nullptr;
  std::FILE* in_ = nullptr;
};

// A comparable copy of what the reader returns, so that a whole run of lines can be checked with
// one EXPECT_EQ. Text and flag both count: an over-long line must come with empty text.
struct Read {
  std::string text;
  bool too_long;
  bool operator==(const Read&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print readable lines when a
// comparison fails.
void PrintTo(const Read& r, std::ostream* os) { *os << (r.too_long ? "(too long)" : "\"" + r.text + "\""); }

// Every line up to the end of input; each wait is bounded.
std::vector<Read> read_all(platform::ConsoleReader& reader) {
  std::vector<Read> out;
  // The cap ends the loop even if the reader kept returning lines without reporting the end of
  // input.
  for (int i = 0; i < 100; ++i) {
    // The call runs on its own thread so that the wait can time out. An empty stop token can never
    // be triggered, so only a line or the end of input should end it.
    auto got = std::async(std::launch::async, [&] { return reader.next({}); });
    if (got.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no line and no end of input";
      std::abort();  // the reader still uses this frame
    }
    auto line = got.get();
    if (!line) break;
    out.push_back({line->text, line->too_long});
  }
  return out;
}

TEST(WinConsoleReader, LinesArriveWithoutTheirEndsAndTheLastOneAtTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<Read> lines;
  };
  const Case cases[] = {
      {"CR LF and LF", {"one\r\ntwo\nthree\r\n"}, {{"one", false}, {"two", false}, {"three", false}}},
      {"split across writes", {"on", "e\r", "\ntw", "o\n"}, {{"one", false}, {"two", false}}},
      {"unfinished last line", {"one\r\nlast"}, {{"one", false}, {"last", false}}},
      {"empty lines", {"\r\n\n"}, {{"", false}, {"", false}}},
      {"UTF-8 as is", {"gr\xc3\xbc\xc3\x9f\r\n"}, {{"gr\xc3\xbc\xc3\x9f", false}}},
      // The bound counts the text, not its line end.
      {"at the bound with CR LF", {"12345678\r\n"}, {{"12345678", false}}},
      {"at the bound with LF", {"12345678\n"}, {{"12345678", false}}},
      {"past the bound", {"123456789\r\nok\r\n"}, {{"", true}, {"ok", false}}},
      {"past the bound by one, LF and CR LF", {"123456789\n", "abcdefghi\r\n"}, {{"", true}, {"", true}}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsolePipe pipe;
    ASSERT_NE(pipe.in(), nullptr);
    // With a bound of 8, "12345678" passes even with CR LF, 10 bytes in all, while the 9
    // characters of "123456789" give an empty text with the flag set, and the next line is read as
    // usual.
    auto reader = platform::ConsoleReader::open(pipe.in(), 8);
    ASSERT_TRUE(reader.ok()) << reader.error_text();
    for (const auto& w : c.writes) pipe.write(w);
    // Closing the only write end is what gives the end of input: it completes an unfinished last
    // line and lets read_all return.
    pipe.close_writer();
    EXPECT_EQ(read_all(*reader), c.lines);
  }
}

TEST(WinConsoleReader, AStopEndsAWaitOnASilentPipePromptly) {
  ConsolePipe pipe;
  ASSERT_NE(pipe.in(), nullptr);
  auto reader = platform::ConsoleReader::open(pipe.in(), 1024);
  ASSERT_TRUE(reader.ok()) << reader.error_text();
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return reader->next(stop.get_token()); });
  // Shows that the call is really waiting, so that its return after the stop can be put down to
  // the stop.
  EXPECT_EQ(got.wait_for(200ms), std::future_status::timeout) << "returned with nothing typed";
  stop.request_stop();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the stop did not end the wait";
  // A stop gives the same empty result as the end of input, so a caller that needs to tell them
  // apart has to look at its stop token.
  EXPECT_FALSE(got.get().has_value());
  // A line typed later still arrives for the next caller.
  pipe.write("later\r\n");
  // A stop ends one wait, not the reader: a new call with a fresh token carries on with the same
  // pipe.
  auto later = std::async(std::launch::async, [&] { return reader->next({}); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  auto line = later.get();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "later");
}

TEST(WinConsoleReader, NoStreamIsAnErrorAndAPipeIsNoTerminal) {
  EXPECT_EQ(platform::ConsoleReader::open(nullptr, 8).error_text(), "no console input");
  ConsolePipe pipe;
  ASSERT_NE(pipe.in(), nullptr);
  EXPECT_FALSE(platform::is_terminal(pipe.in()));
  // A null stream is a plain "no" here, whereas open reports it as an error.
  EXPECT_FALSE(platform::is_terminal(nullptr));
}

}  // namespace
}  // namespace nestora
