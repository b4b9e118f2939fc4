#!/usr/bin/env python3
"""The GTK shell on an X server of its own (Xvfb, trayer, a private session bus), with the
development supervisor beside it: idle memory (RSS and PSS) and CPU, the libraries mapped at
idle, memory after the create-agent window has closed, and start-up time against a minimal
GTK tray program; with the create-agent window open, the memory of the shell's whole process
tree and the time from the menu choice to the page's first paint. Prints `name: value` lines
with the goals beside them; the goals are not enforced here.

The build puts this file in <build>/bench as bench_gtk, next to ../bin with the programs.

    bench_gtk [--compare BUILD] [--compare-label NAME] [--idle-runs N] [--start-runs N]
              [--window-runs N] [--window-only]

--compare (or NESTORA_BENCH_COMPARE) measures another build too (its build folder or its bin
folder, e.g. an unchanged build of the previous commit) in the same session, the two builds
taking turns run by run; its figures carry the prefix NAME_ (default "base"). --window-only
measures the create-agent window's figures alone.
"""

import argparse
import array
import fcntl
import os
import re
import select
import shutil
import signal
import statistics
import struct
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


# Libraries the idle tray should not map: a TLS stack and what only updates need.
IDLE_UNWANTED = ("libcurl", "libssl", "libcrypto", "libgnutls", "libarchive")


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


def smaps_rollup_mib(pid):
    """Rss and Pss of the whole process, in MiB, from /proc/<pid>/smaps_rollup."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Pss") and rest.strip().endswith("kB"):
                figures[name.lower()] = int(rest.split()[0]) / 1024
    return figures


def mapped_libraries(pid):
    """The file names of the shared objects the process maps, sorted."""
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and parts[5].startswith("/") and ".so" in os.path.basename(parts[5]):
                names.add(os.path.basename(parts[5].strip()))
    return sorted(names)


def spread_text(values, scale=1.0, unit=""):
    values = sorted(v * scale for v in values)
    return f"median of {len(values)}; spread {values[0]:.0f}{unit}-{values[-1]:.0f}{unit}"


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
    def __init__(self, session, bin_dir=BIN_DIR):
        self.home = tempfile.mkdtemp(prefix="nestora-bench-gtk-")
        self.log_path = os.path.join(self.home, "out.log")
        self.log_file = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(bin_dir, "nestora-desktop")], env=dict(session.env, HOME=self.home),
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


def start_time_shell(session, bin_dir=BIN_DIR):
    shell = Shell(session, bin_dir)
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


class Build:
    """A build to measure: its bin folder and the prefix of its figures' names."""

    def __init__(self, bin_dir, prefix=""):
        self.bin_dir = bin_dir
        self.prefix = prefix
        self.idle = []  # one dict of figures per idle run


def builds_to_measure(args):
    builds = [Build(BIN_DIR)]
    other = args.compare or os.environ.get("NESTORA_BENCH_COMPARE", "")
    if other:
        bin_dir = other if os.path.exists(os.path.join(other, "nestora-desktop")) else os.path.join(other, "bin")
        if not os.path.exists(os.path.join(bin_dir, "nestora-desktop")):
            sys.exit(f"bench_gtk: no nestora-desktop in {other} or {bin_dir}")
        builds.append(Build(bin_dir, args.compare_label + "_"))
    return builds


def idle_run(session, build):
    """One start of the shell: idle figures after IDLE_SECONDS, then the create-agent window
    opened and closed, and the shell's memory after it."""
    figures = {}
    shell = Shell(session, build.bin_dir)
    try:
        wait_shell_ready(session, shell)
        cpu_start = cpu_ms(shell.proc.pid)
        time.sleep(max(0, shell.started + IDLE_SECONDS - time.monotonic()))
        figures["rss"] = rss_mib(shell.proc.pid)
        figures["pss"] = smaps_rollup_mib(shell.proc.pid).get("pss", float("nan"))
        figures["cpu"] = (cpu_ms(shell.proc.pid) - cpu_start) * 60 / IDLE_SECONDS
        figures["libraries"] = mapped_libraries(shell.proc.pid)
        if os.path.exists(os.path.join(build.bin_dir, "nestora-webview")):
            try:
                open_and_close_create_agent(session, shell)
                time.sleep(2)
                figures["after_window_rss"] = rss_mib(shell.proc.pid)
            except Timeout as e:
                figures["after_window_rss"] = f"n/a ({e})"
        else:
            figures["after_window_rss"] = "n/a (nestora-webview is not built)"
    finally:
        shell.close()
    return figures


def report_idle(build):
    p, runs = build.prefix, build.idle
    n = f"median of {len(runs)}" if len(runs) > 1 else "one run"
    median = lambda key: statistics.median(r[key] for r in runs)  # noqa: E731
    rss_spread = f"; spread {min(r['rss'] for r in runs):.1f}-{max(r['rss'] for r in runs):.1f}" if len(runs) > 1 else ""
    print(f"{p}gtk_idle_rss_mib: {median('rss'):.1f} ({n}{rss_spread}; goal <= 30)")
    print(f"{p}gtk_idle_pss_mib: {median('pss'):.1f} ({n})")
    print(f"{p}gtk_idle_cpu_ms_per_min: {median('cpu'):.1f} ({n}; goal <= 30)")
    libraries = runs[-1]["libraries"]
    unwanted = [lib for lib in libraries if lib.startswith(IDLE_UNWANTED)]
    print(f"{p}gtk_idle_library_count: {len(libraries)}")
    print(f"{p}idle_libraries: {' '.join(libraries)}")
    print(f"{p}gtk_idle_unwanted_libraries: {' '.join(unwanted) or 'none'} (goal: none of {', '.join(IDLE_UNWANTED)})")
    after = [r["after_window_rss"] for r in runs if isinstance(r["after_window_rss"], float)]
    if after:
        idle = median("rss")
        print(f"{p}gtk_after_window_rss_mib: {statistics.median(after):.1f} (goal <= {idle + 4:.1f}, idle + 4)")
    else:
        print(f"{p}gtk_after_window_rss_mib: {runs[-1]['after_window_rss']}")
    sys.stdout.flush()


def report_library_changes(builds):
    """What the other build maps at idle that this one does not, and the other way round."""
    if len(builds) < 2:
        return
    this, other = set(builds[0].idle[-1]["libraries"]), set(builds[1].idle[-1]["libraries"])
    print(f"idle_libraries_gone_vs_{builds[1].prefix.rstrip('_')}: {' '.join(sorted(other - this)) or 'none'}")
    print(f"idle_libraries_new_vs_{builds[1].prefix.rstrip('_')}: {' '.join(sorted(this - other)) or 'none'}")


def start_times(session, builds, runs):
    """Start-up of each build and of the minimal program, taking turns in every round (the
    order rotating from round to round), so that drift of the machine is shared alike."""
    contenders = [(b.prefix, lambda b=b: start_time_shell(session, b.bin_dir)) for b in builds]
    contenders.append(("minimal", lambda: start_time_minimal(session)))
    times = {name: [] for name, _ in contenders}
    for i in range(runs):
        for name, measure in contenders[i % len(contenders):] + contenders[:i % len(contenders)]:
            times[name].append(measure())
    minimal = statistics.median(times["minimal"])
    print(f"gtk_minimal_start_ms: {minimal * 1000:.0f} ({spread_text(times['minimal'], 1000)})")
    for b in builds:
        shell = statistics.median(times[b.prefix])
        print(f"{b.prefix}gtk_start_ms: {shell * 1000:.0f} ({spread_text(times[b.prefix], 1000)})")
        print(f"{b.prefix}gtk_start_vs_minimal: {shell / minimal:.2f} (goal <= 1.5)")


# ---------------------------------------------------------------- the create-agent window open

WINDOW_RUNS = 5
# The create-agent page's background (frontend/create-agent.html). Until WebKit's first frame
# the window shows anything but this.
PAGE_BACKGROUND = (0x16, 0x17, 0x1F)
# After the first paint: the page's script has run and WebKit's start-up work is done.
WINDOW_SETTLE_SECONDS = 3
# The processes of the shell's tree by program; everything else (the supervisor and its
# worker) counts as "supervisor".
TREE_PARTS = {"nestora-desktop": "shell", "nestora-webview": "helper", "WebKitWebProcess": "web",
              "WebKitNetworkProcess": "network"}


PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
PAGEMAP_PRESENT = 1 << 63
PAGEMAP_PFN = (1 << 55) - 1
PAGEMAP_CHUNK_PAGES = 1 << 16


def resident_ranges(pid):
    """The address ranges of the process's mappings that hold resident pages, from smaps."""
    ranges = []
    start = end = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                low, high = head.split("-")
                start, end = int(low, 16), int(high, 16)
            elif head == "Rss:" and int(line.split()[1]) > 0:
                ranges.append((start, end))
    return ranges


def resident_frames(pid, frames):
    """Adds the physical frame of each resident page of the process to `frames`. Without
    CAP_SYS_ADMIN the kernel shows every frame as 0."""
    with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for start, end in resident_ranges(pid):
            page = start // PAGE_SIZE
            last = end // PAGE_SIZE
            while page < last:
                count = min(PAGEMAP_CHUNK_PAGES, last - page)
                pagemap.seek(page * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read(count * 8))
                frames.update(entry & PAGEMAP_PFN for entry in entries if entry & PAGEMAP_PRESENT)
                page += count


def tree_memory_mib(pid):
    """The PSS of the process and all its descendants by part (TREE_PARTS), their RSS, and the
    tree's own memory: every page resident in it counted once (None where frame numbers are
    hidden). PSS splits each shared page among the processes that map it, other programs' too:
    another WebKit program running beside the bench lowers it, RSS and the tree's own memory
    stay. On a machine where no other program maps the tree's pages, PSS comes to the tree's
    own memory less the share of common libraries (libc, GLib) other processes map too."""
    parts = dict.fromkeys(list(TREE_PARTS.values()) + ["supervisor"], 0.0)
    rss = 0.0
    frames = set()
    for p in [pid] + descendants(pid):
        try:
            figures = smaps_rollup_mib(p)
            resident_frames(p, frames)
        except OSError:
            continue  # ended since it was listed
        parts[TREE_PARTS.get(exe_name(p), "supervisor")] += figures.get("pss", 0.0)
        rss += figures.get("rss", 0.0)
    frames.discard(0)
    own = len(frames) * PAGE_SIZE / (1 << 20) if frames else None
    return parts, rss, own


def grab_screen(session):
    """The screen as (width, height, pixel(x, y) -> (r, g, b)), from xwd. The window is taken from
    the screen, not by its id: a window that reaches past the screen's edge cannot be read."""
    data = subprocess.run(["xwd", "-root", "-silent"], env=session.env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=10).stdout
    if len(data) < 100:
        raise Timeout("xwd gave no image")
    (header_size, _, _, _, width, height, _, byte_order, _, _, _, bits_per_pixel, bytes_per_line, _,
     red_mask, green_mask, blue_mask, _, _, colours) = struct.unpack(">20I", data[:80])
    # 32 bits a pixel, or 24 once another program has run on Xvfb's screen.
    if bits_per_pixel not in (24, 32):
        raise Timeout(f"xwd: {bits_per_pixel} bits per pixel; a 24-bit screen is needed")
    size = bits_per_pixel // 8
    start = header_size + colours * 12
    endian = "little" if byte_order == 0 else "big"

    def channel(value, mask):
        return (value & mask) >> ((mask & -mask).bit_length() - 1)

    def pixel(x, y):
        at = start + y * bytes_per_line + x * size
        value = int.from_bytes(data[at:at + size], endian)
        return channel(value, red_mask), channel(value, green_mask), channel(value, blue_mask)

    return width, height, pixel


def page_painted(session, geometry):
    """Whether the page shows in the window: its background on most of a grid of points over
    the window's part of the screen."""
    width, height, pixel = grab_screen(session)
    x0, y0, w, h = geometry
    points = [(x, y) for x in range(max(x0, 0) + 4, min(x0 + w, width) - 4, 24)
              for y in range(max(y0, 0) + 4, min(y0 + h, height) - 4, 24)]
    return bool(points) and sum(pixel(x, y) == PAGE_BACKGROUND for x, y in points) * 2 >= len(points)


def window_geometry(session, window):
    out = session.x("xdotool", "getwindowgeometry", "--shell", window)
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def helper_gone(shell):
    return all(exe_name(p) != "nestora-webview" for p in descendants(shell.proc.pid))


def window_run(session, bin_dir):
    """One shell of the build in bin_dir: Create Agent… through the menu; the times from the
    choice to the window's mapping and to the page's first paint, then the tree's PSS with the
    window open. Returns (map_s, paint_s, (pss_parts, rss, own))."""
    shell = Shell(session, bin_dir)
    try:
        wait_shell_ready(session, shell)
        time.sleep(1)  # the shell's own start-up has settled, as when a user gets to the menu
        x, y, w, h = session.docked_icon()
        session.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        time.sleep(0.5)
        session.x("xdotool", "key", "--delay", "80", "Down", "Down")
        time.sleep(0.2)
        chosen = time.monotonic()
        session.x("xdotool", "key", "Return")
        window = wait_until(lambda: session.x("xdotool", "search", "--onlyvisible", "--name", "^Create Agent$").split(),
                            30, "the Create Agent window", 0.005)[0]
        mapped = time.monotonic() - chosen
        geometry = window_geometry(session, window)
        wait_until(lambda: page_painted(session, geometry), 30, "the page's first paint", 0.005)
        painted = time.monotonic() - chosen
        time.sleep(WINDOW_SETTLE_SECONDS)
        memory = tree_memory_mib(shell.proc.pid)
        session.x("xdotool", "windowfocus", "--sync", window, "key", "Escape")
        wait_until(lambda: helper_gone(shell), 20, "the web-view helper to end", 0.1)
        return mapped, painted, memory
    finally:
        shell.close()


def window_figure(values, scale=1.0, digits=0, goal=None):
    """`median (median of n; spread low-high[; goal ...])`"""
    values = sorted(v * scale for v in values)
    goal = f"; goal {goal}" if goal else ""
    return (f"{statistics.median(values):.{digits}f} (median of {len(values)}; "
            f"spread {values[0]:.{digits}f}-{values[-1]:.{digits}f}{goal})")


def print_window_figures(prefix, runs, with_goals):
    pss = [sum(parts.values()) for _, _, (parts, _, _) in runs]
    names = runs[0][2][0].keys()
    by_part = ", ".join(f"{name} {statistics.median(m[0][name] for _, _, m in runs):.1f}" for name in names)
    print(f"{prefix}gtk_window_tree_pss_mib: {window_figure(pss, digits=1, goal=with_goals and '<= 150')}")
    print(f"{prefix}gtk_window_tree_pss_parts_mib: {by_part} (medians)")
    print(f"{prefix}gtk_window_tree_rss_mib: {window_figure([rss for _, _, (_, rss, _) in runs], digits=1)}")
    own = [o for _, _, (_, _, o) in runs if o is not None]
    print(f"{prefix}gtk_window_tree_own_mib: "
          f"{window_figure(own, digits=1) if own else 'n/a (frame numbers need root)'}")
    print(f"{prefix}gtk_window_map_ms: {window_figure([m for m, _, _ in runs], 1000)}")
    paint = [p for _, p, _ in runs]
    print(f"{prefix}gtk_window_first_paint_ms: {window_figure(paint, 1000, goal=with_goals and '<= 800')}")
    sys.stdout.flush()


def report_window_figures(session, builds, runs):
    """The window figures of each build, the builds taking turns run by run (which goes first
    alternating), so that a change in the machine's load falls on all alike."""
    builds = [b for b in builds if os.path.exists(os.path.join(b.bin_dir, "nestora-webview"))]
    if not builds:
        print("gtk_window_tree_pss_mib: n/a (nestora-webview is not built)")
        return
    results = {b.prefix: [] for b in builds}
    try:
        for i in range(runs):
            for build in builds if i % 2 == 0 else reversed(builds):
                results[build.prefix].append(window_run(session, build.bin_dir))
    except Timeout as e:
        print(f"gtk_window_tree_pss_mib: n/a ({e})")
        return
    for build in builds:
        print_window_figures(build.prefix, results[build.prefix], with_goals=not build.prefix)


def main():
    parser = argparse.ArgumentParser(description="GTK tray benchmark")
    parser.add_argument("--compare", default="", help="another build (its folder or bin folder) to measure alike")
    parser.add_argument("--compare-label", default="base", help="prefix of the other build's figures")
    parser.add_argument("--idle-runs", type=int, default=1, help="idle runs of each build")
    parser.add_argument("--start-runs", type=int, default=START_RUNS, help="start-up runs of each program")
    parser.add_argument("--window-runs", type=int, default=WINDOW_RUNS, help="create-agent window runs of each build")
    parser.add_argument("--window-only", action="store_true", help="the create-agent window's figures only")
    args = parser.parse_args()
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "dbus-daemon"):
        if not shutil.which(tool):
            sys.exit(f"bench_gtk: {tool} is missing (scripts/deps installs it)")
    builds = builds_to_measure(args)
    lock = open(PORTS_LOCK, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)  # the supervisor binds fixed ports
    session = Session()
    try:
        if args.window_only:
            report_window_figures(session, builds, args.window_runs)
            return 0
        for i in range(args.idle_runs):
            for build in builds if i % 2 == 0 else reversed(builds):
                build.idle.append(idle_run(session, build))
        for build in builds:
            report_idle(build)
        report_library_changes(builds)
        start_times(session, builds, args.start_runs)
        sys.stdout.flush()
        report_window_figures(session, builds, args.window_runs)
    finally:
        session.close()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
