#!/usr/bin/env python3
"""The Windows tray program under Wine, on a private X server with a window manager.

usage: wine_desktop_test.py <windows bin dir> <artifacts dir> [unittest options]

Xvfb (-displayfd) with openbox, a fresh Wine prefix, and the real nestora-desktop.exe with the
supervisor stand-in beside it. Wine shows the notification area as its own small window
("Wine System Tray"); the test clicks the icon there like a user, reads the pixels of the icon,
plays a restarted Explorer with tray_poke.exe, and saves screenshots in the artifacts folder.
The stand-in serves no local services, so actions that need them answer with their error
dialogs. Web addresses the shell opens go to a stand-in browser that only writes them down.
Missing tools are an error, not a reason to skip.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from xtools import XServer, run, stop_process, wait_until

if len(sys.argv) < 3:
    sys.exit(__doc__)
BIN_DIR = os.path.realpath(sys.argv[1])
ARTIFACTS = os.path.realpath(sys.argv[2])
del sys.argv[1:3]

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
TOOLS = ["Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import", "convert", WINE, WINESERVER]
TRAY_TITLE = "Wine System Tray"
# Centres of the menu's rows below the menu window's top edge (Wine's menu font; separators are
# thinner than items): positions 1-3, 5, 7, 8 and 10 of the menu.
# What the shell offers to open when the web view's runtime is missing (webview2_window.h).
WEBVIEW2_DOWNLOAD_URL = "https://developer.microsoft.com/microsoft-edge/webview2/"
MENU_ROWS = {"create_workspace": 11, "create_agent": 28, "pair_device": 45, "open_workspace": 71,
             "check_updates": 97, "version": 114, "quit": 140}


def icon_pixels(path):
    """Pixels of the product icon's blue in a screenshot (the tray's own window is grey and white)."""
    out = run(["convert", path, "txt:-"], timeout=20).stdout
    count = 0
    for m in re.finditer(r"\((\d+),(\d+),(\d+)", out):
        r, g, b = (int(v) for v in m.groups())
        if b > 200 and r < 140 and b - r > 90:
            count += 1
    return count


class WineSession:
    """A fresh Wine prefix whose programs draw on `xserver`."""

    def __init__(self, xserver):
        self.prefix = tempfile.mkdtemp(prefix="nestora-wine-gui.")
        self.env = dict(xserver.env, WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", NO_COLOR="1")
        # Both leave processes behind (the server, Explorer) that would hold a pipe open.
        quiet = {"env": self.env, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        try:
            subprocess.run([WINESERVER, "-p"], timeout=30, check=True, **quiet)
            subprocess.run([WINE, "wineboot", "-i"], timeout=300, check=True, **quiet)
            # Wine hands web addresses to winebrowser, which runs the first Unix program of
            # this list that starts: here one that writes the address down.
            self.opened = os.path.join(self.prefix, "opened-urls")
            browser = os.path.join(self.prefix, "browser")
            with open(browser, "w") as f:
                f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >>'{self.opened}'\n")
            os.chmod(browser, 0o755)
            subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", browser,
                            "/f"], timeout=60, check=True, **quiet)
        except BaseException:
            self.close()
            raise

    def wine(self, *args, timeout=30, check=True):
        return run([WINE, *args], env=self.env, timeout=timeout, check=check)

    def opened_urls(self):
        try:
            with open(self.opened, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def log(self):
        """The shell's log files in the prefix (the user's profile folder under drive_c)."""
        text = ""
        for path in sorted(glob.glob(os.path.join(self.prefix, "drive_c/users/*/.zav/data/nestora/desktop/desktop.log.*"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def processes(self, *names):
        """Pids of this prefix's processes whose command line names one of `names`."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if f"WINEPREFIX={self.prefix}".encode() not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read().decode(errors="replace")
            except OSError:
                continue
            if any(name in cmdline for name in names):
                found.append(int(entry))
        return found

    def close(self):
        run([WINESERVER, "-k"], env=self.env, check=False, timeout=30)
        shutil.rmtree(self.prefix, ignore_errors=True)


class WineDesktopTest(unittest.TestCase):
    """One shell through the user's steps, in order (the test names are numbered for that)."""

    @classmethod
    def setUpClass(cls):
        # Each part is taken down by a class cleanup registered as soon as it exists: those run
        # even when a later step of the set-up fails, so no server or display is left behind.
        missing = [tool for tool in TOOLS if shutil.which(tool) is None]
        if missing:
            raise AssertionError("missing tools: " + ", ".join(missing))
        cls.xserver = XServer(ARTIFACTS, "1024x768x24")
        cls.addClassCleanup(cls.xserver.close)
        cls.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=cls.xserver.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(stop_process, cls.openbox)
        wait_until(lambda: "window id" in cls.xserver.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                                        check=False).stdout, 15, "openbox to manage the screen")
        cls.session = WineSession(cls.xserver)
        cls.addClassCleanup(cls.session.close)
        cls.shell_out = open(os.path.join(cls.session.prefix, "shell.out"), "wb")
        cls.addClassCleanup(cls.shell_out.close)
        cls.addClassCleanup(cls.keep_log)
        cls.shell = subprocess.Popen([WINE, os.path.join(BIN_DIR, "nestora-desktop.exe")], env=cls.session.env,
                                     stdin=subprocess.DEVNULL, stdout=cls.shell_out, stderr=subprocess.STDOUT)
        cls.addClassCleanup(stop_process, cls.shell)

    @classmethod
    def keep_log(cls):
        """The shell's log, kept with the screenshots for whoever reads a failure."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "desktop.log"), "w", encoding="utf-8") as f:
            f.write(cls.session.log())

    # ---- what the user sees

    def tray_window(self):
        wids = self.xserver.search("--onlyvisible", "--name", f"^{TRAY_TITLE}$")
        return wids[0] if wids else None

    def tray_icon_pixels(self, name):
        wid = self.tray_window()
        if not wid:
            return 0
        info = self.xserver.window_info(wid)
        return icon_pixels(self.xserver.screenshot(name, (info["x"], info["y"], info["w"], info["h"])))

    def dialog(self, title, timeout=30):
        try:
            wid = wait_until(lambda: self.xserver.search("--onlyvisible", "--name", f"^{re.escape(title)}$"),
                             timeout, f"a window titled {title!r}")[0]
        except AssertionError:
            self.xserver.screenshot(f"no-{title.replace(' ', '-').lower()}-dialog.png")
            raise
        time.sleep(0.5)  # mapped is not yet drawn
        return wid

    def press_ok(self, wid):
        """Clicks the message box's one button: centred, near the bottom of its client area."""
        info = self.xserver.window_info(wid)
        self.xserver.x("xdotool", "mousemove", "--window", str(wid), str(info["w"] // 2), str(info["h"] - 22),
                       "click", "1")

    def press_key(self, wid, key):
        """Chooses a button of a message box by its underlined letter; the box has the focus once clicked."""
        self.xserver.x("xdotool", "mousemove", "--window", str(wid), "20", "20", "click", "1")
        self.xserver.x("xdotool", "key", key)

    def gone(self, wid, timeout=15):
        wait_until(lambda: not self.xserver.window_info(wid)["viewable"], timeout, f"window {wid} to close")

    def open_menu(self):
        tray = wait_until(self.tray_window, 30, "the notification area")
        # The icon sits at the left of the tray window's client area.
        self.xserver.x("xdotool", "mousemove", "--window", str(tray), "9", "10", "click", "1")

        def menu():
            # Wine's popup menus are override-redirect windows; it may map the same one again.
            for wid in self.xserver.top_windows():
                info = self.xserver.window_info(wid)
                if info["viewable"] and info["override"] and info["h"] > 100:
                    return wid
            return None

        wid = wait_until(menu, 15, "the tray menu")
        time.sleep(0.3)
        return wid

    def choose(self, item):
        menu = self.open_menu()
        self.xserver.x("xdotool", "mousemove", "--window", str(menu), "60", str(MENU_ROWS[item]), "click", "1")

    def wait_for_log(self, text, timeout=30):
        return wait_until(lambda: text in self.session.log(), timeout, f"the log to say {text!r}")

    # ---- the steps

    def test_0_cases_that_need_a_display(self):
        """The C++ cases that need a display (the Wine tests without one leave them out)."""
        result = self.session.wine(os.path.join(BIN_DIR, "test_win32.exe"), "--gtest_brief=1",
                                   "--gtest_filter=Win32Desktop.*", timeout=120, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"\[  PASSED  \] [1-9][0-9]* tests?\.")  # a filter that matched nothing passes too
        # The WebView2 window against the stand-in runtime beside its own test program: every
        # case at the display's 96 DPI, then its size and frame once more at 144 (the next Wine
        # program reads the new LogPixels). Screenshots of the frame land in the artifacts.
        os.makedirs(ARTIFACTS, exist_ok=True)
        for dpi, cases in ((96, "StandInWindow.*:StandInDesktop.*"),
                           (144, "StandInWindow.OpensOneWindowOfTheLogicalSizeWithTheViewFillingIt")):
            with self.subTest(dpi=dpi):
                self.session.wine("reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                                  "/d", str(dpi), "/f")
                try:
                    result = run([WINE, os.path.join(BIN_DIR, "webview2-standin", "test_webview2_standin.exe"),
                                  "--gtest_brief=1", "--gtest_filter=" + cases],
                                 env=dict(self.session.env, NESTORA_TEST_DPI=str(dpi),
                                          NESTORA_TEST_SCREENSHOTS="Z:" + ARTIFACTS),
                                 timeout=180, check=False)
                finally:
                    self.session.wine("reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                                      "REG_DWORD", "/d", "96", "/f")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r"\[  PASSED  \] [1-9][0-9]* tests?\.")
                shot = os.path.join(ARTIFACTS, f"webview2-standin-{dpi}dpi")
                run(["convert", shot + ".bmp", shot + ".png"], timeout=20)
                os.remove(shot + ".bmp")
        # The console's screen, which Wine gives a console only with a display.
        result = self.session.wine(os.path.join(BIN_DIR, "test_platform_win.exe"), "--gtest_brief=1",
                                   "--gtest_filter=WinConsoleScreen.*", timeout=120, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"\[  PASSED  \] [1-9][0-9]* tests?\.")

    def test_1_icon_appears(self):
        self.wait_for_log("tray icon shown in the notification area")
        wait_until(self.tray_window, 30, "the notification area")
        wait_until(lambda: self.tray_icon_pixels("tray-icon.png") > 20, 15, "the icon's pixels in the tray")
        self.xserver.screenshot("desktop-with-tray.png")

    def test_2_click_opens_the_menu(self):
        menu = self.open_menu()
        info = self.xserver.window_info(menu)
        self.xserver.screenshot("tray-menu.png", (info["x"], info["y"], info["w"], info["h"]))
        self.assertGreater(info["w"], 120)
        # A click elsewhere closes it without a choice (the menu's owner took the foreground).
        self.xserver.x("xdotool", "mousemove", "700", "600", "click", "1")
        self.gone(menu)

    def test_3_pair_new_device_shows_its_dialog_and_ok_closes_it(self):
        self.choose("pair_device")
        wid = self.dialog("ZAV Nestora")
        info = self.xserver.window_info(wid)
        self.xserver.screenshot("pairing-dialog.png", (info["x"], info["y"], info["w"], info["h"]))
        self.press_ok(wid)
        self.gone(wid)

    def test_4_icon_comes_back_after_the_taskbar_restarts(self):
        poke = os.path.join(BIN_DIR, "tray_poke.exe")
        self.session.wine(poke, "remove")
        wait_until(lambda: self.tray_icon_pixels("tray-removed.png") == 0, 15, "the icon to be gone")
        self.session.wine(poke, "announce")
        self.wait_for_log("tray icon added again after the taskbar restarted")
        wait_until(lambda: self.tray_icon_pixels("tray-back.png") > 20, 15, "the icon to be back")

    def test_5_create_agent_without_the_runtime_says_what_is_missing(self):
        self.choose("create_agent")
        wid = self.dialog("Create Agent")
        info = self.xserver.window_info(wid)
        self.xserver.screenshot("create-agent-missing-runtime.png", (info["x"], info["y"], info["w"], info["h"]))
        self.wait_for_log("failed to open create-agent window")
        self.assertRegex(self.session.log(), r"ERROR nestora_desktop: failed to open create-agent window err=")
        # No: the box goes and nothing opens.
        self.press_key(wid, "n")
        self.gone(wid)
        time.sleep(1)
        self.assertEqual(self.session.opened_urls(), [])
        self.assertNotIn("WebView2 download page", self.session.log())

    def test_5b_the_missing_runtime_box_opens_the_download_page(self):
        self.choose("create_agent")
        wid = self.dialog("Create Agent")
        self.press_key(wid, "y")
        self.gone(wid)
        wait_until(self.session.opened_urls, 30, "the stand-in browser to be given an address")
        self.assertEqual(self.session.opened_urls(), [WEBVIEW2_DOWNLOAD_URL])
        self.wait_for_log("opened the WebView2 download page")

    def test_6_quit_ends_the_shell_and_the_supervisor_tree(self):
        self.wait_for_log("stand-in worker running")
        self.choose("quit")
        self.assertEqual(self.shell.wait(60), 0)
        wait_until(lambda: not self.session.processes("nestora-desktop.exe", "zav-nestora.exe"), 15,
                   "no shell or supervisor process left")
        self.assertIn("shutdown_supervisor: SIGTERM", self.session.log())

    def test_7_sign_out_takes_the_ordered_exit(self):
        self.shell.wait(60)
        out = open(os.path.join(self.session.prefix, "shell2.out"), "wb")
        shell = subprocess.Popen([WINE, os.path.join(BIN_DIR, "nestora-desktop.exe")], env=self.session.env,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: self.session.log().count("stand-in worker running") >= 2, 30, "the second supervisor")
            self.session.wine("wineboot", "--end-session", timeout=60)
            self.assertEqual(shell.wait(60), 0)
            self.assertIn("received termination signal — shutting down signal=WM_ENDSESSION", self.session.log())
            wait_until(lambda: not self.session.processes("nestora-desktop.exe", "zav-nestora.exe"), 15,
                       "no shell or supervisor process left")
        finally:
            stop_process(shell)
            out.close()

    def test_8_a_supervisor_that_cannot_start_is_shown_in_a_box_before_the_end(self):
        damaged_dir = os.path.join(self.session.prefix, "damaged")
        os.makedirs(damaged_dir, exist_ok=True)
        damaged = os.path.join(damaged_dir, "zav-nestora.exe")
        with open(damaged, "wb") as f:
            f.write(b"MZ but not a program\n")
        out = open(os.path.join(self.session.prefix, "shell3.out"), "wb")
        env = dict(self.session.env, ZAV_SUPERVISOR_BIN="Z:" + damaged.replace("/", "\\"))
        shell = subprocess.Popen([WINE, os.path.join(BIN_DIR, "nestora-desktop.exe")], env=env,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            wid = self.dialog("ZAV Nestora")
            info = self.xserver.window_info(wid)
            self.xserver.screenshot("fatal-start-box.png", (info["x"], info["y"], info["w"], info["h"]))
            self.assertIsNone(shell.poll(), "the shell ended before the box was closed")
            self.assertRegex(self.session.log(), r"ERROR nestora_desktop: fatal err=spawn supervisor: ")
            self.press_ok(wid)
            self.gone(wid)
            self.assertEqual(shell.wait(30), 1)
        finally:
            stop_process(shell)
            out.close()


if __name__ == "__main__":
    unittest.main()
