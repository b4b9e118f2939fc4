// Text at the edges of the Windows OS layer: environment values and the console, both of
// which Windows keeps in UTF-16 while the program speaks UTF-8.
#include <windows.h>
// windows.h first: these need its types.
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

constexpr const wchar_t* kVar = L"NESTORA_TEST_TEXT_VALUE";

TEST(WinEnvironment, ValuesComeAsUtf8AndUnsetOrInvalidOnesAsNothing) {
  std::string long_utf8;  // longer than the first buffer the value is read into
  for (int i = 0; i < 700; ++i) long_utf8 += "\u00e9";
  struct {
    std::wstring value;
    std::optional<std::string> expected;
  } cases[] = {
      {L"C:\\Users\\Zo\u00eb\\zav-nestora.exe", "C:\\Users\\Zo\u00eb\\zav-nestora.exe"},
      {L"\u2026 \u00b7 \u2192 \U0001F600", "\u2026 \u00b7 \u2192 \U0001F600"},
      {std::wstring(L"a") + wchar_t(0xD800) + L"b", std::nullopt},  // a lone surrogate is not text
      {std::wstring(700, L'\u00e9'), long_utf8},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(kVar, c.value.c_str()));
    EXPECT_EQ(platform::environment_utf8("NESTORA_TEST_TEXT_VALUE"), c.expected);
  }
  ::SetEnvironmentVariableW(kVar, nullptr);
  EXPECT_EQ(platform::environment_utf8("NESTORA_TEST_TEXT_VALUE"), std::nullopt);
}

// What a console shows, read back from its screen: the characters "…", "·" and "→" in a
// console whose output code page is an OEM one (437, where written as UTF-8 bytes they read
// "ΓÇª", "┬╖" and "ΓåÆ"). Wine's console has a screen only with a display, so the Wine test
// run leaves this out and the Win32 desktop's GUI test runs it in its X session.
TEST(WinConsoleScreen, AConsoleShowsTheCharactersWhateverItsCodePage) {
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << "error " << ::GetLastError();
  struct Release {
    ~Release() { ::FreeConsole(); }
  } release;
  ASSERT_TRUE(::SetConsoleOutputCP(437));
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(screen), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  std::FILE* out = ::_fdopen(fd, "wb");
  ASSERT_NE(out, nullptr);

  CONSOLE_SCREEN_BUFFER_INFO before{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(screen, &before) && before.dwSize.X >= 80)
      << "a console without a screen (Wine without a display)";
  const std::string line = "Create Workspace\u2026 Tray 0.0.72 \u00b7 Services 0.0.73 SIGTERM \u2192 supervisor";
  platform::write_console(out, line + "\n");

  std::wstring shown(before.dwSize.X, L'\0');
  DWORD read = 0;
  COORD at{0, before.dwCursorPosition.Y};
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()), at, &read));
  shown.resize(read);
  const std::wstring expected = L"Create Workspace\u2026 Tray 0.0.72 \u00b7 Services 0.0.73 SIGTERM \u2192 supervisor";
  EXPECT_EQ(shown.substr(0, expected.size()), expected);
  std::fclose(out);
}

// Pipes and files keep the UTF-8 bytes: whoever reads them (a test, a log collector) expects
// those.
TEST(WinConsoleText, AFileGetsTheUtf8Bytes) {
  support::TempDir tmp;
  const auto path = tmp.path() / "out.txt";
  std::FILE* f = ::_wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  platform::write_console(f, "SIGTERM \u2192 supervisor\n");
  std::fclose(f);
  EXPECT_EQ(support::read_file(path), "SIGTERM \xE2\x86\x92 supervisor\n");
}

}  // namespace
}  // namespace nestora
