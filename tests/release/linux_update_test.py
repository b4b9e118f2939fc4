#!/usr/bin/env python3
"""An older installation updates itself from a release set, as a user's tray would.

    linux_update_test.py INSTALL SET BASE_URL OLD_VERSION NEW_VERSION

INSTALL is an installed folder of an older release build (bin/nestora-desktop beside its
supervisor, the install marker) that trusts the set's key and reads BASE_URL/latest.json. The
set is served at BASE_URL; the old shell runs headless, is asked to check for updates, answers
the offer with y, and must come back as the new release in the same process. Then it quits.

The address is a fixed loopback port built into the programs, and release programs use the
services' fixed ports, so everything runs in a network namespace of its own (every port is free
there, whatever runs beside the test). Without one (not root, no unshare) the test is skipped
with exit code 77.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

IN_NAMESPACE = "NESTORA_RELEASE_TEST_NAMESPACE"


def enter_namespace():
    if os.environ.get(IN_NAMESPACE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare or not shutil.which("ip"):
        print("linux_update_test: skipped: a network namespace needs root, unshare and ip", file=sys.stderr)
        sys.exit(77)
    probe = subprocess.run([unshare, "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"linux_update_test: skipped: unshare -n fails here: {probe.stderr.strip()}", file=sys.stderr)
        sys.exit(77)
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    os.execve(unshare, [unshare, "-n", sys.executable, *sys.argv], env)


class Shell:
    """The shell on pipes; its whole output is kept for waiting and for failure reports."""

    def __init__(self, program, home):
        env = {"HOME": home, "NO_COLOR": "1", "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.proc = subprocess.Popen([program, "--console"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=home, env=env)
        self.out = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(lambda: self.proc.stdout.read1(65536), b""):
            with self.lock:
                self.out += raw.decode("utf-8", "replace")

    def text(self):
        with self.lock:
            return self.out

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, needle, start=0, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            at = self.text().find(needle, start)
            if at >= 0:
                return at
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"waited {limit} s for {needle!r}; the shell said:\n{self.text()[-6000:]}")


def processes_under(folder):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe.startswith(folder + "/"):
            found.append((int(pid), exe))
    return found


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    enter_namespace()
    install, release_set, base_url, old, new = sys.argv[1:]
    install = os.path.realpath(install)
    port = urllib.parse.urlsplit(base_url).port
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                               "--directory", release_set], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    home = tempfile.mkdtemp(prefix="nestora-release-home.")
    shell = None
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                urllib.request.urlopen(base_url + "/latest.json", timeout=2).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

        shell = Shell(os.path.join(install, "bin", "nestora-desktop"), home)
        shell.wait_for(" INFO supervisor: ")
        shell.wait_for("Version " + old)
        mark = len(shell.text())
        shell.send("check_updates")
        shell.wait_for(f"ZAV Nestora {new} is available. Install and restart now?", mark)
        shell.wait_for("answer [y] ", mark)
        shell.send("y")
        at = shell.wait_for(" INFO nestora_desktop: update installed, restarting", mark, limit=120)
        # The same process now runs the release's own shell.
        shell.wait_for("Version " + new, at, limit=60)
        shell.wait_for(" INFO nestora_desktop: removed the previous installation", at, limit=60)
        with open(os.path.join(install, ".nestora-install"), encoding="utf-8") as f:
            assert new in f.read(), "the install marker names another version"
        with open(os.path.join(install, "bin", "zav-nestora"), "rb") as a, \
                open(os.path.join(release_set, f"zav-nestora-{new}-linux-x86_64"), "rb") as b:
            assert a.read() == b.read(), "the installed supervisor is not the release's"
        assert not os.path.exists(install + ".previous"), "the previous release was kept"

        shell.send("quit")
        code = shell.proc.wait(timeout=30)
        assert code == 0, f"quit ended with {code}:\n{shell.text()[-4000:]}"
        deadline = time.monotonic() + 10
        while processes_under(install) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = processes_under(install)
        assert not left, f"processes outlived the shell: {left}"
        print(f"linux_update_test: {old} updated itself to {new} from the set and quit cleanly")
        return 0
    finally:
        if shell and shell.proc.poll() is None:
            shell.proc.kill()
            shell.proc.wait()
        for pid, _ in processes_under(install):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print(f"linux_update_test: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
