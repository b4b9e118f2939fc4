#!/usr/bin/env python3
"""The GTK shell on an X server of its own (Xvfb, trayer, a private session bus), with the
development supervisor beside it: idle memory and CPU, memory after the create-agent window,
and start-up time against a minimal GTK tray program. Prints `name: value` lines with the
goals beside them; the goals are not enforced here.

The build puts this file in <build>/bench as bench_gtk, next to ../bin with the programs.
"""

import fcntl
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BIN_DIR = "@NESTORA_BENCH_BIN_DIR@"
MINIMAL = os.path.join(BIN_DIR, "minimal_tray")
ICON = os.path.join(BIN_DIR, "..", "share", "icons", "hicolor", "32x32", "apps", "zav-nestora.png")
PORTS_LOCK = "/tmp/nestora-ports.lock"
IDLE_SECONDS = 60
START_RUNS = 5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Timeout(Exception):
    pass


def wait_until(check, timeout, what, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def read_line(stream, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise Timeout(f"timed out after {timeout} s waiting for {what}")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            raise Timeout(f"{what}: the stream ended")
        data += chunk
    return data.decode().strip()


def stop(proc, timeout=20):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / CLOCK_TICKS  # utime + stime


class Session:
    """Xvfb, a private session bus and trayer; `env` reaches them."""

    def __init__(self):
        self.procs = []
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        read_end, write_end = os.pipe()
        self.xvfb = self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x600x24", "-nolisten", "tcp"],
                                pass_fds=[write_end])
        os.close(write_end)
        with os.fdopen(read_end, "rb") as stream:
            display = ":" + read_line(stream, 20, "Xvfb's display")
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        address = read_line(bus.stdout, 10, "the session bus address")
        self.env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("ZAV_SUPERVISOR_BIN", None)
        self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                     "--transparent", "false", "--tint", "0x333333", "--SetDockType", "true"], env=self.env)
        self.trayer = wait_until(lambda: self.x("xdotool", "search", "--onlyvisible", "--class", "trayer").split(),
                                 15, "trayer")[0]

    def _spawn(self, args, **kw):
        proc = subprocess.Popen(args, stdout=kw.pop("stdout", subprocess.DEVNULL), stderr=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def x(self, *args):
        return subprocess.run(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=10).stdout

    def docked_icon(self):
        """The geometry (x, y, w, h) of the window docked in trayer, if one is."""
        out = self.x("xwininfo", "-tree", "-id", self.trayer)
        for m in re.finditer(r"^\s+0x[0-9a-f]+ .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", out, re.M):
            w, h, x, y = map(int, m.groups())
            if w >= 8 and h >= 8:
                return x, y, w, h
        return None

    def close(self):
        for proc in reversed(self.procs):
            stop(proc)


class Shell:
    def __init__(self, session):
        self.home = tempfile.mkdtemp(prefix="nestora-bench-gtk-")
        self.log_path = os.path.join(self.home, "out.log")
        self.log_file = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "nestora-desktop")], env=dict(session.env, HOME=self.home),
                                     cwd=self.home, stdin=subprocess.DEVNULL, stdout=self.log_file,
                                     stderr=subprocess.STDOUT)

    def logged(self, text):
        with open(self.log_path, "rb") as f:
            return text in f.read().decode("utf-8", "replace")

    def supervisor(self):
        # Started through the shell's process-tree guardian, so not necessarily its child.
        return next((pid for pid in descendants(self.proc.pid) if exe_name(pid) == "zav-nestora"), None)

    def close(self):
        tree = descendants(self.proc.pid)
        stop(self.proc)
        self.log_file.close()
        # The tree lets go of the ports before the next start.
        wait_until(lambda: not any(alive(pid) for pid in tree), 20, "the shell's process tree to end")
        shutil.rmtree(self.home, ignore_errors=True)


def shell_ready(session, shell):
    if shell.proc.poll() is not None:
        raise Timeout(f"the shell exited with {shell.proc.returncode}")
    return shell.logged("tray icon shown in the XEmbed notification area") and shell.supervisor() and session.docked_icon()


def wait_shell_ready(session, shell):
    try:
        wait_until(lambda: shell_ready(session, shell), 60, "the shell's tray")
    except Timeout as e:
        with open(shell.log_path, "rb") as f:
            log = f.read().decode("utf-8", "replace")
        raise Timeout(f"{e}: supervisor {shell.supervisor()}, docked {session.docked_icon()}, output:\n{log}") from None


def start_time_shell(session):
    shell = Shell(session)
    try:
        wait_shell_ready(session, shell)
        return time.monotonic() - shell.started
    finally:
        shell.close()


def start_time_minimal(session):
    started = time.monotonic()
    proc = subprocess.Popen([MINIMAL, ICON], env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(session.docked_icon, 30, "the minimal program's icon")
        return time.monotonic() - started
    finally:
        stop(proc)
        wait_until(lambda: not session.docked_icon(), 10, "the minimal icon to leave")


def open_and_close_create_agent(session, shell):
    """Create Agent… through the menu, then Escape in the window; returns once the helper is gone."""
    x, y, w, h = session.docked_icon()
    session.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
    time.sleep(0.5)
    session.x("xdotool", "key", "--delay", "80", "Down", "Down", "Return")
    window = wait_until(lambda: session.x("xdotool", "search", "--onlyvisible", "--name", "^Create Agent$").split(),
                        30, "the Create Agent window")[0]
    time.sleep(1)
    session.x("xdotool", "windowfocus", "--sync", window, "key", "Escape")

    wait_until(lambda: all(exe_name(p) != "nestora-webview" for p in descendants(shell.proc.pid)), 20,
               "the web-view helper to end", 0.1)


def main():
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "dbus-daemon"):
        if not shutil.which(tool):
            sys.exit(f"bench_gtk: {tool} is missing (scripts/deps installs it)")
    lock = open(PORTS_LOCK, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)  # the supervisor binds fixed ports
    session = Session()
    try:
        shell = Shell(session)
        try:
            wait_shell_ready(session, shell)
            cpu_start = cpu_ms(shell.proc.pid)
            time.sleep(max(0, shell.started + IDLE_SECONDS - time.monotonic()))
            idle_rss = rss_mib(shell.proc.pid)
            idle_cpu = (cpu_ms(shell.proc.pid) - cpu_start) * 60 / IDLE_SECONDS
            print(f"gtk_idle_rss_mib: {idle_rss:.1f} (goal <= 32)")
            print(f"gtk_idle_cpu_ms_per_min: {idle_cpu:.1f} (goal <= 30)")
            sys.stdout.flush()
            if os.path.exists(os.path.join(BIN_DIR, "nestora-webview")):
                try:
                    open_and_close_create_agent(session, shell)
                    time.sleep(2)
                    after = rss_mib(shell.proc.pid)
                    print(f"gtk_after_window_rss_mib: {after:.1f} (goal <= {idle_rss + 4:.1f}, idle + 4)")
                except Timeout as e:
                    print(f"gtk_after_window_rss_mib: n/a ({e})")
            else:
                print("gtk_after_window_rss_mib: n/a (nestora-webview is not built)")
        finally:
            shell.close()

        shell_times = [start_time_shell(session) for _ in range(START_RUNS)]
        minimal_times = [start_time_minimal(session) for _ in range(START_RUNS)]
        shell_median, minimal_median = statistics.median(shell_times), statistics.median(minimal_times)
        print(f"gtk_start_ms: {shell_median * 1000:.0f} (median of {START_RUNS})")
        print(f"gtk_minimal_start_ms: {minimal_median * 1000:.0f} (median of {START_RUNS})")
        print(f"gtk_start_vs_minimal: {shell_median / minimal_median:.2f} (goal <= 1.5)")
    finally:
        session.close()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
