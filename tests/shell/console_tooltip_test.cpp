// The console desktop's stand-in for a tooltip: a status line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/headless/headless_desktop.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

// Drives the headless desktop with a temporary file as its output and compares the text it wrote.
// The desktop and contents share one FILE: contents flushes, rewinds and reads to the end, which
// leaves the position there, so later status lines land after what is already written.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(ConsoleTooltip, IntoAFileAtMostOneLineEveryFewSecondsAndNothingOnRestore) {
  std::FILE* out = support::temporary_file();
  ASSERT_NE(out, nullptr);
  auto desktop = std::make_shared<platform::HeadlessDesktop>(nullptr, out);
  desktop->set_tray_tooltip("before the tray");  // no tray yet: ignored
  auto item = desktop->create_menu_item({"quit", "Quit ZAV Nestora", true, std::nullopt});
  ASSERT_TRUE(item.ok());
  platform::TraySpec tray;
  tray.tooltip = "ZAV Nestora";
  tray.menu = {{*item}};
  ASSERT_TRUE(desktop->build_tray(std::move(tray)).ok());
  // Building the tray has written to the same file, so this length marks where the status lines
  // begin.
  const std::size_t menu_length = contents(out).size();

  desktop->set_tray_tooltip("Downloading ZAV Nestora 0.0.73\u2026 10%");
  desktop->set_tray_tooltip("Downloading ZAV Nestora 0.0.73\u2026 40%");  // too soon after the first
  // This is the tooltip the tray was built with, so it counts as the restore.
  desktop->set_tray_tooltip("ZAV Nestora");
  desktop->set_tray_tooltip("Downloading ZAV Nestora 0.0.74\u2026 1.0 MiB");  // a new download starts afresh

  const std::string all = contents(out);
  EXPECT_EQ(all.find("before the tray"), std::string::npos);
  EXPECT_EQ(all.substr(menu_length),
            "Downloading ZAV Nestora 0.0.73\u2026 10%\nDownloading ZAV Nestora 0.0.74\u2026 1.0 MiB\n");
  // The desktop was given this FILE, so it goes before the file is closed.
  desktop.reset();
  std::fclose(out);
}

}  // namespace
}  // namespace nestora
