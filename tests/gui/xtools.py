"""What the GUI tests share: polling with a deadline, child processes that always end, and a
private Xvfb with the xdotool / xwininfo / ImageMagick calls the tests drive it with."""

import os
import re
import select
import subprocess
import time


def wait_until(check, timeout, what, interval=0.1):
    """Polls `check` until it returns something truthy; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def run(args, env=None, timeout=10, check=True):
    result = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL at the deadline; returns the exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    return proc.returncode


def read_line_with_deadline(stream, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            raise AssertionError(f"{what}: the stream ended")
        data += chunk
    return data.decode().strip()


# ---------------------------------------------------------------- the X server and its windows


class XServer:
    """Xvfb on the first free display number (it picks one itself through -displayfd)."""

    def __init__(self, artifacts, size="1024x600x24"):
        self.artifacts = artifacts
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=[write_end],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        with os.fdopen(read_end, "rb") as stream:
            number = read_line_with_deadline(stream, 20, "Xvfb to report its display")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)

    def x(self, *args, check=True, timeout=10):
        return run(list(args), env=self.env, check=check, timeout=timeout)

    def window_info(self, wid):
        out = self.x("xwininfo", "-id", str(wid), check=False).stdout
        info = {"viewable": "IsViewable" in out, "override": "Override Redirect State: yes" in out}
        for key, name in [("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"), ("w", "Width"), ("h", "Height")]:
            m = re.search(rf"{name}:\s+(-?\d+)", out)
            info[key] = int(m.group(1)) if m else 0
        return info

    def top_windows(self):
        out = self.x("xwininfo", "-root", "-children").stdout
        return [int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+)", out, re.M)]

    def pid_of(self, wid):
        out = self.x("xprop", "-id", str(wid), "_NET_WM_PID", check=False).stdout
        m = re.search(r"= (\d+)", out)
        return int(m.group(1)) if m else None

    def search(self, *args):
        result = self.x("xdotool", "search", *args, check=False)
        return [int(w) for w in result.stdout.split()]

    def screenshot(self, name, crop=None):
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, name)
        self.x("import", "-window", "root", path, timeout=20)
        if crop:
            x, y, w, h = crop
            self.x("convert", path, "-crop", f"{w}x{h}+{max(x, 0)}+{max(y, 0)}", "+repage", path, timeout=20)
        return path

    def close(self):
        stop_process(self.proc)
