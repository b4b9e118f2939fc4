#!/usr/bin/env python3
"""The real tray program on a real X server.

usage: tray_gui_test.py <build bin dir> <artifacts dir> [unittest options]

Run inside its own session bus (dbus-run-session). The shell starts the development
supervisor, whose services take free loopback ports (NESTORA_TEST_SERVICE_PORTS), so the test
runs beside a running copy of the program.

Two setups:
- XEmbed: Xvfb, trayer as the notification area, no StatusNotifier watcher on the bus, so the
  tray falls back to an XEmbed status icon; driven with xdotool like a user would.
- StatusNotifier: a private bus with a small watcher stand-in and no tray at all; the item and
  its exported menu are read and driven over D-Bus.

Missing tools (Xvfb, trayer, xdotool, ...) are an error, not a reason to skip.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from xtools import XServer, read_line_with_deadline, stop_process, wait_until

if __name__ == "__main__" and len(sys.argv) >= 2 and sys.argv[1] == "--sni-watcher":
    BIN_DIR = ARTIFACTS = None
else:
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BIN_DIR = os.path.realpath(sys.argv[1])
    ARTIFACTS = os.path.realpath(sys.argv[2])
    del sys.argv[1:3]

DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "linux",
                             "zav-nestora.desktop")
TOOLS = ["Xvfb", "trayer", "xdotool", "xwininfo", "xprop", "xclip", "import", "convert", "dbus-daemon"]
ANSI = re.compile(r"\x1b\[[0-9;]*m")
SUPERVISOR_READY = "zav-nestora: services running"
XEMBED_SHOWN = "tray icon shown in the XEmbed notification area"
XEMBED_WAITING = "no notification area holds the tray icon; it waits for one"
MENU_LABELS = [
    "Create Workspace\u2026",
    "Create Agent\u2026",
    "Pair new device\u2026",
    None,
    "Open Workspace",
    None,
    "Check for updates\u2026",
    "Version 0.0.72",
    None,
    "Quit ZAV Nestora",
]


class Trayer:
    """The XEmbed notification area: trayer at the top right of the screen."""

    def __init__(self, xserver):
        self.xserver = xserver
        self.proc = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--transparent", "false", "--tint", "0x333333", "--SetDockType", "true"],
            env=xserver.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = wait_until(self._own_window, 15, "trayer's window")

    def _own_window(self):
        for wid in self.xserver.search("--onlyvisible", "--class", "trayer"):
            if self.xserver.pid_of(wid) in (None, self.proc.pid):
                return wid
        return None

    def icons(self):
        """The windows embedded in trayer with a visible size: a docked status icon."""
        out = self.xserver.x("xwininfo", "-tree", "-id", str(self.window), check=False).stdout
        found = []
        for m in re.finditer(r"^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", out, re.M):
            wid, w, h, x, y = int(m.group(1), 16), *map(int, m.group(2, 3, 4, 5))
            if 8 <= w <= 64 and 8 <= h <= 64 and self.xserver.window_info(wid)["viewable"]:
                found.append({"id": wid, "x": x, "y": y, "w": w, "h": h})
        # The innermost window of the nest is the icon itself.
        return found[-1:] if found else []

    def close(self):
        stop_process(self.proc)


# ---------------------------------------------------------------- the shell and what it leaves


def free_service_ports():
    """Three distinct loopback ports that were free a moment ago, as "RELAY,WORKER,CONTROL"."""
    sockets = [socket.socket() for _ in range(3)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return ",".join(str(s.getsockname()[1]) for s in sockets)
    finally:
        for s in sockets:
            s.close()


class Shell:
    """The shell from the build's bin folder, with a home of its own and the supervisor beside it."""

    def __init__(self, env, home):
        self.home = home
        self.log_path = os.path.join(home, "shell-output.log")
        env = dict(env, HOME=home, NESTORA_TEST_SERVICE_PORTS=free_service_ports())
        env.pop("ZAV_SUPERVISOR_BIN", None)  # the development supervisor beside the shell
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "nestora-desktop")], env=env, cwd=home,
                                     stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return ANSI.sub("", f.read().decode("utf-8", "replace"))

    def wait_for_log(self, text, timeout=30):
        def seen():
            if self.proc.poll() is not None and text not in self.log():
                raise AssertionError(f"the shell exited ({self.proc.returncode}) before logging {text!r}:\n{self.log()}")
            return text in self.log()
        try:
            return wait_until(seen, timeout, f"the log line {text!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}; the shell's output:\n{self.log()}") from None

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the shell did not exit within {timeout} s:\n{self.log()}") from None

    def stop(self):
        code = stop_process(self.proc, timeout=20)
        self.log_file.close()
        return code


def survivors(home):
    """Processes of the shell's tree: anything whose environment or command line names the
    temporary home (every process the shell starts inherits it). Not the build's executables
    as such: a copy of the program from the same build may run beside the test, and is not ours."""
    marker = home.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        base = f"/proc/{entry}"
        try:
            exe = os.readlink(f"{base}/exe").removesuffix(" (deleted)")
        except OSError:
            exe = ""
        try:
            with open(f"{base}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue  # already dead, waiting for a parent that is not ours
            with open(f"{base}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"{base}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if marker in cmdline or b"HOME=" + marker + b"\0" in environ:
            found.append((int(entry), exe or cmdline.replace(b"\0", b" ").decode(errors="replace")))
    return found


class ShellFixture:
    """A shell per test; tear-down stops it and asserts that nothing of its tree remains."""

    def start_shell(self, env):
        self.home = tempfile.mkdtemp(prefix="nestora-gui-")
        self.shell = Shell(env, self.home)
        self.addCleanup(self._stop_shell)
        return self.shell

    def _stop_shell(self):
        self.shell.stop()
        try:
            wait_until(lambda: not survivors(self.home), 15, "the shell's tree to end", 0.2)
        except AssertionError:
            left = survivors(self.home)
            for pid, _ in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.fail(f"processes of the shell's tree survived it: {left}\n{self.shell.log()}")
        finally:
            shutil.rmtree(self.home, ignore_errors=True)


# ---------------------------------------------------------------- a start that cannot go on


class FatalStartTest(unittest.TestCase):
    """A supervisor that cannot be started ends the start; the desktop says why before it ends."""

    @classmethod
    def setUpClass(cls):
        cls.xserver = XServer(ARTIFACTS)
        cls.addClassCleanup(cls.xserver.close)

    def test_an_error_dialog_comes_before_the_end(self):
        home = tempfile.mkdtemp(prefix="nestora-gui-")
        self.addCleanup(shutil.rmtree, home, True)
        damaged = os.path.join(home, "zav-nestora")
        with open(damaged, "w") as f:
            f.write("not a program\n")  # and not executable
        out_path = os.path.join(home, "shell-output.log")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([os.path.join(BIN_DIR, "nestora-desktop")], cwd=home, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT,
                                    env=dict(self.xserver.env, HOME=home, NO_COLOR="1", ZAV_SUPERVISOR_BIN=damaged))
        self.addCleanup(stop_process, proc)

        def output():
            with open(out_path, "rb") as f:
                return f.read().decode("utf-8", "replace")

        def dialog():
            if proc.poll() is not None:
                raise AssertionError(f"the shell ended ({proc.returncode}) without a dialog:\n{output()}")
            wids = self.xserver.search("--onlyvisible", "--name", "^ZAV Nestora$")
            return [w for w in wids if self.xserver.window_info(w)["w"] > 100]

        wid = wait_until(dialog, 30, "the error dialog")[0]
        time.sleep(0.3)  # drawn, not just mapped
        info = self.xserver.window_info(wid)
        self.xserver.screenshot("fatal-start-dialog.png", (info["x"], info["y"], info["w"], info["h"]))
        self.assertIn(f"nestora-desktop: fatal: spawn supervisor: exec {damaged}: Permission denied", output())
        self.assertIsNone(proc.poll(), "the shell ended while its dialog was open")
        self.xserver.x("xdotool", "windowfocus", "--sync", str(wid), "key", "Return")
        self.assertEqual(proc.wait(30), 1, output())


# ---------------------------------------------------------------- the XEmbed tray, driven by pointer and keys


class XEmbedTrayTest(ShellFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in TOOLS if not shutil.which(t)]
        if missing:
            raise AssertionError(f"missing tools for the GUI test: {', '.join(missing)} (scripts/deps installs them)")
        # Class cleanups run even when a later step of the set-up fails: nothing is left running.
        cls.xserver = XServer(ARTIFACTS)
        cls.addClassCleanup(cls.xserver.close)
        cls.trayer = Trayer(cls.xserver)
        cls.addClassCleanup(cls.trayer.close)

    def setUp(self):
        self.start_shell(self.xserver.env)
        self.shell.wait_for_log(SUPERVISOR_READY)
        self.shell.wait_for_log(XEMBED_SHOWN)
        self.icon = wait_until(self.trayer.icons, 15, "the icon to dock in trayer")[0]

    def shell_popups(self):
        """Viewable override-redirect windows of the shell (its open menu)."""
        found = []
        for wid in self.xserver.top_windows():
            info = self.xserver.window_info(wid)
            if info["viewable"] and info["override"] and info["w"] > 20 and self.xserver.pid_of(wid) == self.shell.proc.pid:
                found.append(dict(info, id=wid))
        return found

    def open_menu(self):
        x = self.icon["x"] + self.icon["w"] // 2
        y = self.icon["y"] + self.icon["h"] // 2
        self.xserver.x("xdotool", "mousemove", str(x), str(y), "click", "1")
        menu = wait_until(self.shell_popups, 10, "the tray menu to open")[0]
        # The menu takes the keyboard a moment after it maps.
        time.sleep(0.3)
        return menu

    def choose_by_keys(self, position):
        """Chooses the item at `position` (1-based, separators counted) with Down and Return."""
        enabled_before = [label for label in MENU_LABELS[:position - 1] if label and not label.startswith("Version")]
        downs = ["Down"] * (len(enabled_before) + 1)
        self.open_menu()
        self.xserver.x("xdotool", "key", "--delay", "80", *downs, "Return")
        wait_until(lambda: not self.shell_popups(), 10, "the menu to close")

    def assert_carries_our_class_and_icon(self, wid, what):
        """Task switchers find the desktop entry by the window's class, and draw its icon."""
        with open(DESKTOP_ENTRY, encoding="utf-8") as f:
            wm_class = re.search(r"^StartupWMClass=(.+)$", f.read(), re.M)
        self.assertIsNotNone(wm_class, "the desktop entry names the windows' class")
        got = self.xserver.x("xprop", "-id", str(wid), "WM_CLASS").stdout
        self.assertEqual(re.findall(r'"([^"]*)"', got), [wm_class.group(1)] * 2, f"{what}: {got}")
        icon = self.xserver.x("xprop", "-id", str(wid), "_NET_WM_ICON").stdout
        self.assertRegex(icon, r"_NET_WM_ICON\(CARDINAL\) =", f"{what} carries an icon")

    def visible_named(self, title):
        wids = self.xserver.search("--onlyvisible", "--name", f"^{re.escape(title)}$")
        return [w for w in wids if self.xserver.window_info(w)["w"] > 100]

    def test_click_opens_the_menu(self):
        before = {p["id"] for p in self.shell_popups()}
        self.assertFalse(before)
        menu = self.open_menu()
        # Seven items and three separators, not a stray tooltip or an empty popup.
        self.assertGreater(menu["h"], 150, menu)
        self.xserver.screenshot("tray-menu.png")
        self.xserver.x("xdotool", "key", "Escape")
        wait_until(lambda: not self.shell_popups(), 10, "Escape to close the menu")

    def kill_control_plane(self):
        """Ends the control plane of this shell's supervisor (the supervisor does not restart it)."""
        for pid, _ in survivors(self.home):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if b"--service" in args and args[args.index(b"--service") + 1:][:1] == [b"control"]:
                os.kill(pid, signal.SIGKILL)
                return
        self.fail(f"no control plane among the shell's processes:\n{self.shell.log()}")

    def test_menu_fits_the_screen_the_first_time_after_its_label_grew(self):
        # The poller's first label first, so that only the file changes the label below.
        self.shell.wait_for_log("tray version label updated")
        # Shown once at its first size: the menu's window keeps that size while hidden.
        self.open_menu()
        self.xserver.x("xdotool", "key", "Escape")
        wait_until(lambda: not self.shell_popups(), 10, "Escape to close the menu")
        # The file names the services' version only while the control plane gives no answer:
        # with the control plane gone, the next poll takes the long label, the menu hidden.
        nestora = os.path.join(self.home, ".zav", "data", "nestora")
        os.makedirs(nestora, exist_ok=True)
        with open(os.path.join(nestora, "services-version"), "w") as f:
            f.write("0.0.73-preview.20261218+build.4711.long-label\n")
        self.kill_control_plane()
        self.shell.wait_for_log("tray version label updated label=Tray 0.0.72 \u00b7 Services 0.0.73-preview", 60)
        screen_w = int(self.xserver.x("xdotool", "getdisplaygeometry").stdout.split()[0])
        # Hovering asks for the tooltip, which relabels the item while the menu is hidden.
        self.xserver.x("xdotool", "mousemove", str(self.icon["x"] + 2), str(self.icon["y"] + 2),
                       "mousemove", str(self.icon["x"] + self.icon["w"] // 2), str(self.icon["y"] + self.icon["h"] // 2))
        time.sleep(2)
        menu = self.open_menu()
        time.sleep(0.5)  # what a late relabel would do to it has happened by now
        menu = next((p for p in self.shell_popups() if p["id"] == menu["id"]), menu)
        self.xserver.screenshot("tray-menu-long-label.png")
        self.assertLessEqual(menu["x"] + menu["w"], screen_w, menu)
        self.assertGreaterEqual(menu["x"], 0, menu)
        self.xserver.x("xdotool", "key", "Escape")
        wait_until(lambda: not self.shell_popups(), 10, "Escape to close the menu")

    def test_pair_new_device_shows_and_copies_the_code(self):
        self.choose_by_keys(3)
        dialog = wait_until(lambda: self.visible_named("ZAV Nestora"), 20, "the pairing dialog")[0]
        info = self.xserver.window_info(dialog)
        time.sleep(0.3)  # drawn, not just mapped
        self.xserver.screenshot("pairing-dialog.png", (info["x"], info["y"], info["w"], info["h"]))
        clip = self.xserver.x("xclip", "-o", "-selection", "clipboard").stdout
        self.assertRegex(clip, r"^\d{6}$", "the development control plane issues six digits")
        self.assertNotIn("pair device flow failed", self.shell.log())
        self.assert_carries_our_class_and_icon(dialog, "the pairing dialog")

        self.xserver.x("xdotool", "windowfocus", "--sync", str(dialog), "key", "Return")
        wait_until(lambda: not self.visible_named("ZAV Nestora"), 10, "OK to close the dialog")

    def test_create_agent_window_creates_and_is_focused_when_chosen_again(self):
        self.assertTrue(os.path.exists(os.path.join(BIN_DIR, "nestora-webview")), "the GTK build makes the helper")
        self.choose_by_keys(2)
        window = wait_until(lambda: self.visible_named("Create Agent"), 30, "the Create Agent window")[0]
        time.sleep(2.0)  # the page loads and focuses the name field (a loaded machine takes longer)
        name = f"gui-agent-{os.getpid()}"
        chosen = f"kb-{os.getpid()}-words"
        # Keys only, as in the browser: Tab on to the password field, Shift+Tab back to the
        # name field, and a plain Return in the field creates the agent.
        self.xserver.x("xdotool", "windowfocus", "--sync", str(window))
        self.xserver.x("xdotool", "key", "--delay", "80", "Tab")
        self.xserver.x("xdotool", "type", "--delay", "30", chosen)
        self.xserver.x("xdotool", "key", "--delay", "80", "shift+Tab")
        self.xserver.x("xdotool", "type", "--delay", "30", name)
        self.xserver.x("xdotool", "key", "Return")
        self.shell.wait_for_log("agent created id=agent-", 20)
        self.assertRegex(self.shell.log(), rf"agent created id=agent-[0-9a-f]+ name={re.escape(name)}\n")
        time.sleep(0.5)
        info = self.xserver.window_info(window)
        self.xserver.screenshot("create-agent-result.png", (info["x"], info["y"], info["w"], info["h"]))

        # Away from the window, then the same item again: the one window comes back to the front.
        self.xserver.x("xdotool", "windowfocus", "--sync", str(self.trayer.window))
        self.choose_by_keys(2)

        def focused_on_window():
            focus = int(self.xserver.x("xdotool", "getwindowfocus", "-f").stdout.strip() or 0)
            return focus == window or hex(focus) in self.xserver.x("xwininfo", "-tree", "-id", str(window)).stdout
        wait_until(focused_on_window, 10, "the Create Agent window to get the focus")
        self.assertEqual(self.visible_named("Create Agent"), [window])
        self.assertNotIn("failed to open create-agent window", self.shell.log())
        self.assert_carries_our_class_and_icon(window, "the Create Agent window")

        # The password is shown once: copied, it must outlive the window (no clipboard
        # manager runs here). The panel sits above the focused name field: Shift+Tab reaches
        # the password's copy button.
        self.xserver.x("xdotool", "windowfocus", "--sync", str(window))
        self.xserver.x("xdotool", "key", "--delay", "80", "shift+Tab", "space")
        password = wait_until(lambda: self.xserver.x("xclip", "-o", "-selection", "clipboard", check=False).stdout,
                              10, "the password on the clipboard")
        self.assertEqual(password, chosen, "the password typed after the first Tab, shown in the result")
        self.xserver.x("xdotool", "key", "Escape")
        wait_until(lambda: not self.visible_named("Create Agent"), 10, "Escape to close the window")
        wait_until(lambda: "nestora-webview" not in self.xserver.x(
            "ps", "--ppid", str(self.shell.proc.pid), "-o", "comm=", check=False).stdout, 10, "the helper to end")
        after = self.xserver.x("xclip", "-o", "-selection", "clipboard", check=False)
        self.assertEqual(after.stdout, password, f"the clipboard after the window closed: {after.stderr}")

    def test_icon_docks_again_in_a_new_tray(self):
        self.assertNotIn(XEMBED_WAITING, self.shell.log())
        self.__class__.trayer.close()
        wait_until(lambda: not self.xserver.search("--onlyvisible", "--class", "trayer"), 10, "trayer to go")
        # The log says what is true: no tray holds the icon now, until the new one docks it.
        self.shell.wait_for_log(XEMBED_WAITING, 15)
        self.assertEqual(self.shell.log().count(XEMBED_SHOWN), 1, self.shell.log())
        self.__class__.trayer = Trayer(self.xserver)
        icon = wait_until(self.trayer.icons, 20, "the icon to dock in the new trayer")[0]
        wait_until(lambda: self.shell.log().count(XEMBED_SHOWN) == 2, 10, "the log to say the icon docked again")
        time.sleep(0.5)
        crop = self.xserver.screenshot("tray-redocked.png", (icon["x"], icon["y"], icon["w"], icon["h"]))
        # The product icon is blue on trayer's dark grey: blue must clearly win somewhere.
        blue = self.xserver.x("convert", crop, "-fx", "b-r>0.3 && b>0.5", "-format", "%[fx:maxima.r]", "info:").stdout
        self.assertEqual(blue.strip(), "1", "the docked icon shows the product's blue")
        self.icon = icon
        self.open_menu()
        self.xserver.x("xdotool", "key", "Escape")

    def test_quit_from_the_menu_ends_everything(self):
        menu = self.open_menu()
        # The last entry sits at the bottom of the menu.
        self.xserver.x("xdotool", "mousemove", str(menu["x"] + menu["w"] // 2),
                       str(menu["y"] + menu["h"] - 14), "click", "1")
        self.assertEqual(self.shell.wait_exit(30), 0, self.shell.log())
        wait_until(lambda: not survivors(self.home), 10, "the supervisor tree to be gone")
        self.assertIn("shutdown_supervisor", self.shell.log())


class DisplayLossTest(ShellFixture, unittest.TestCase):
    """The X server ends under a running tray (the session ends, the server crashes)."""

    def test_display_loss_takes_the_ordered_exit_and_says_why(self):
        xserver = XServer(ARTIFACTS)
        self.addCleanup(xserver.close)
        trayer = Trayer(xserver)
        self.addCleanup(trayer.close)
        shell = self.start_shell(xserver.env)
        shell.wait_for_log(SUPERVISOR_READY)
        shell.wait_for_log(XEMBED_SHOWN)
        xserver.proc.kill()
        xserver.proc.wait(10)
        self.assertEqual(shell.wait_exit(30), 1, shell.log())
        log = shell.log()
        self.assertRegex(log, r"ERROR nestora_desktop: display connection lost — shutting down err=lost the "
                              r"connection to the X server :\d+", log)
        # The supervisor was stopped by the shell itself, not swept after it died.
        lost_at = log.index("display connection lost")
        self.assertIn("shutdown_supervisor: SIGTERM → supervisor", log[lost_at:])
        self.assertIn("shutdown_supervisor: tree kill succeeded", log[lost_at:])
        wait_until(lambda: not survivors(self.home), 10, "the supervisor tree to be gone")


# ---------------------------------------------------------------- the StatusNotifier item, over D-Bus only


WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def run_sni_watcher(address):
    """A StatusNotifierWatcher stand-in that claims a host is present, so that items register."""
    from gi.repository import Gio, GLib

    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    iface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    items = []

    def emit(name, value):
        conn.emit_signal(None, "/StatusNotifierWatcher", iface.name, name, value)

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            if item not in items:
                items.append(item)
            invocation.return_value(None)
            emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        else:
            invocation.return_value(None)

    def on_get(connection, sender, path, interface, prop):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[prop]

    def on_owner_changed(connection, sender, path, interface, signal_name, params):
        name, _old, new = params.unpack()
        if new:
            return
        for item in [i for i in items if i.startswith(name + "/")]:
            items.remove(item)
            emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))

    conn.register_object("/StatusNotifierWatcher", iface, on_call, on_get, None)
    conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                          None, Gio.DBusSignalFlags.NONE, on_owner_changed)
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None, Gio.DBusCallFlags.NONE, 5000, None)
    emit("StatusNotifierHostRegistered", None)
    GLib.MainLoop().run()


class StatusNotifierTest(ShellFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        cls.Gio, cls.GLib = Gio, GLib
        # Class cleanups run even when a later step of the set-up fails: nothing is left running.
        cls.xserver = XServer(ARTIFACTS)
        cls.addClassCleanup(cls.xserver.close)
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls.bus.stdout.close)
        cls.addClassCleanup(stop_process, cls.bus)
        address = read_line_with_deadline(cls.bus.stdout, 10, "the private bus's address")
        cls.env = dict(cls.xserver.env, DBUS_SESSION_BUS_ADDRESS=address)
        cls.conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        cls.addClassCleanup(cls.conn.close_sync, None)
        cls.address = address
        # The tests start the watcher again; whichever runs at the end is stopped.
        cls.addClassCleanup(lambda: getattr(cls, "watcher", None) and stop_process(cls.watcher))
        cls.start_watcher()

    @classmethod
    def watcher_owned(cls):
        return cls.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        ("(s)", ("org.kde.StatusNotifierWatcher",)))[0]

    @classmethod
    def start_watcher(cls):
        cls.watcher = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sni-watcher", cls.address],
                                       env=cls.env)
        wait_until(cls.watcher_owned, 10, "the watcher stand-in to own its name")

    @classmethod
    def call(cls, dest, path, iface, method, args=None, reply=None):
        params = cls.GLib.Variant(*args) if args else None
        result = cls.conn.call_sync(dest, path, iface, method, params,
                                    cls.GLib.VariantType.new(reply) if reply else None,
                                    cls.Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack() if result is not None else None

    def registered_items(self):
        return self.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                         "Get", ("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")))[0]

    def test_item_and_menu_over_dbus_and_quit_through_it(self):
        # On a busy machine the library loses its bus race by itself now and then; the item
        # registers anyway (see the next test), so a second indicator is no failure here.
        self.check_item_menu_and_quit(self.env)

    def test_item_registers_when_the_library_gets_its_bus_late(self):
        # The library's watcher lookup answers before its own bus: it then neither registers
        # nor falls back, and the shell has to create the item again.
        shim = os.path.join(BIN_DIR, "..", "test-helpers", "liblate_bus_shim.so")
        self.assertTrue(os.path.exists(shim), f"{shim} is built with the tests")
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), os.path.realpath(shim)]))
        self.check_item_menu_and_quit(dict(self.env, LD_PRELOAD=preload))
        self.assertIn("tray icon not shown yet; creating it again", self.shell.log())

    def test_item_moves_to_a_host_that_appears_after_the_tray(self):
        # At a session's start the host may come after the tray: the XEmbed icon shows at once,
        # and the item registers as soon as a host appears.
        stop_process(type(self).watcher)
        wait_until(lambda: not self.watcher_owned(), 10, "the watcher stand-in to be gone")
        try:
            self.start_shell(self.env)
            # Neither a StatusNotifier host nor a notification area: the icon waits, and the
            # log says so rather than that it shows.
            self.shell.wait_for_log(XEMBED_WAITING)
            self.shell.wait_for_log(SUPERVISOR_READY)
            self.assertNotIn(XEMBED_SHOWN, self.shell.log())
        finally:
            type(self).start_watcher()
        self.check_item_menu_and_quit(self.env, started=True)
        self.assertIn("a StatusNotifier host appeared; the tray icon moves to it", self.shell.log())

    def check_item_menu_and_quit(self, env, started=False):
        if not started:
            self.start_shell(env)
            self.shell.wait_for_log(SUPERVISOR_READY)
        try:
            item = wait_until(self.registered_items, 20, "the shell's item to register")[0]
        except AssertionError as e:
            raise AssertionError(f"{e}; the shell's output:\n{self.shell.log()}") from None
        bus_name, path = item[:item.index("/")], item[item.index("/"):]

        props = self.call(bus_name, path, "org.freedesktop.DBus.Properties", "GetAll",
                          ("(s)", ("org.kde.StatusNotifierItem",)))[0]
        self.assertEqual(props["Title"], "ZAV Nestora")
        self.assertEqual(props["IconName"], "zav-nestora")
        self.assertTrue(props["Id"], props)
        self.assertEqual(props["Status"], "Active")

        _revision, layout = self.call(bus_name, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                                      ("(iias)", (0, -1, [])))
        entries = layout[2]
        got = [None if e[1].get("type") == "separator" else e[1].get("label") for e in entries]
        self.assertEqual(got, MENU_LABELS)
        by_label = {e[1].get("label"): e for e in entries}
        self.assertFalse(by_label["Version 0.0.72"][1].get("enabled", True))
        for label in ("Create Agent\u2026", "Quit ZAV Nestora"):
            self.assertTrue(by_label[label][1].get("enabled", True), label)
        shortcuts = {label: e[1].get("shortcut") for label, e in by_label.items() if label}
        self.assertEqual(shortcuts, {label: None for label in MENU_LABELS if label} |
                         {"Open Workspace": [["Control", "o"]], "Quit ZAV Nestora": [["Control", "q"]]})
        if not started:
            self.assertNotIn(XEMBED_SHOWN, self.shell.log())
            self.assertNotIn(XEMBED_WAITING, self.shell.log())

        quit_id = by_label["Quit ZAV Nestora"][0]
        self.call(bus_name, props["Menu"], "com.canonical.dbusmenu", "Event",
                  ("(isvu)", (quit_id, "clicked", self.GLib.Variant("i", 0), 0)))
        self.assertEqual(self.shell.wait_exit(30), 0, self.shell.log())
        wait_until(lambda: not survivors(self.home), 10, "the supervisor tree to be gone")
        wait_until(lambda: not self.registered_items(), 10, "the item to leave the watcher")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--sni-watcher":
        run_sni_watcher(sys.argv[2])
    else:
        unittest.main(verbosity=2)
