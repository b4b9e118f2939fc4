#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>

#include "core/utf8_path.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
constexpr bool kUtf16Paths = std::is_same_v<fs::path::value_type, wchar_t>;

// What the file system stores under a name made from UTF-8 is what a listing reads back, and
// it converts to the same text: the Windows library would read a plain std::string in the
// ANSI code page and make "ZoÃ«" of "Zoë".
TEST(Utf8Path, NonAsciiNamesReachTheFileSystemAndComeBack) {
  support::TempDir tmp;
  const char* names[] = {"Zo\u00eb", "\u2026 \u00b7 \u2192", "\u4e2d\u6587", "smile \U0001F600", "plain"};
  for (const char* name : names) {
    const fs::path dir = tmp.path() / path_from_utf8(name);
    ASSERT_TRUE(fs::create_directory(dir)) << name;
    std::ofstream(dir / "zav-nestora.exe") << "x";
    EXPECT_TRUE(fs::exists(path_from_utf8(path_to_utf8(tmp.path()) + "/" + name + "/zav-nestora.exe"))) << name;
  }
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(tmp.path())) listed.insert(path_to_utf8(entry.path().filename()));
  EXPECT_EQ(listed, std::set<std::string>(std::begin(names), std::end(names)));
  if constexpr (kUtf16Paths) {
    EXPECT_EQ(path_from_utf8("C:\\Users\\Zo\u00eb").native(), L"C:\\Users\\Zo\u00eb");
    EXPECT_EQ(path_from_utf8("\U0001F600").native(), std::wstring(L"\xD83D\xDE00"));
  }
}

// Text that is not well-formed and names that are not text neither throw nor vanish.
TEST(Utf8Path, IllFormedInputIsKeptOrReplacedNeverThrown) {
  if constexpr (kUtf16Paths) {
    EXPECT_EQ(path_from_utf8("a\xff" "b\xed\xa0\x80").native(), L"a\uFFFDb\uFFFD\uFFFD\uFFFD");
    const fs::path lone(std::wstring{L'a', wchar_t(0xD800), L'b', wchar_t(0xDC00)});
    EXPECT_EQ(path_to_utf8(lone), "a\uFFFDb\uFFFD");
  } else {
    // POSIX names are bytes: a name in another encoding is still a name.
    EXPECT_EQ(path_from_utf8("a\xff" "b").native(), "a\xff" "b");
    EXPECT_EQ(path_to_utf8(fs::path("a\xff" "b")), "a\xff" "b");
  }
  EXPECT_EQ(path_to_utf8(path_from_utf8("")), "");
}

}  // namespace
}  // namespace nestora
