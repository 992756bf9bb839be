"""The real tamber-helper executable on its fixed port, for the client tests.

Every process the service starts is ours to end: this process becomes a child subreaper, so
a program the service launched (which keeps running when the service ends) is reparented to
us, not to init, and `Service.close` ends it too. Every wait is bounded.
"""

import ctypes
import os
import secrets
import signal
import socket
import subprocess
import tempfile
import time

HOST = "127.0.0.1"
PORT = 47890
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36

_libc = ctypes.CDLL(None, use_errno=True)
if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class TestFailure(Exception):
    pass


def eventually(condition, seconds=20.0, pause=0.02):
    """True once `condition()` is, False if it is not within `seconds` (generous bounds)."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)


def can_connect():
    try:
        with socket.create_connection((HOST, PORT), timeout=2):
            return True
    except OSError:
        return False


def children_of(pid):
    """Process ids of the living (not yet reaped) children of `pid`."""
    parent = str(pid)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode("ascii", "replace")
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces: the fields after the last ')'.
        fields = stat[stat.rfind(")") + 2 :].split()
        if len(fields) > 1 and fields[1] == parent:
            found.append(int(entry))
    return found


def _our_children():
    return children_of(os.getpid())


def reap_all():
    """Ends and reaps every process that is our child; a failed test leaves nothing running."""
    deadline = time.monotonic() + 20
    while True:
        for pid in _our_children():
            for kill in (os.killpg, os.kill):  # the program's process group, or the process
                try:
                    kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return  # none left
        if pid == 0:
            if time.monotonic() > deadline:
                raise TestFailure("processes left that would not end: %s" % _our_children())
            time.sleep(0.02)


class Service:
    """The service with a fresh random token, listening once the constructor returns."""

    def __init__(self, helper, token_file_text=None):
        self.token = secrets.token_hex(32)
        self.dir = tempfile.TemporaryDirectory(prefix="tamber-client-test-")
        self.token_file = os.path.join(self.dir.name, "token")
        text = token_file_text if token_file_text is not None else self.token + "\n"
        with open(self.token_file, "w", encoding="utf-8", newline="") as f:
            f.write(text.replace("${TOKEN}", self.token))
        os.chmod(self.token_file, 0o600)
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        if can_connect():
            raise TestFailure(f"something already listens on {HOST}:{PORT}")
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [helper, "--auth-token-file", self.token_file],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
                # Should this test be killed, the service goes with it.
                preexec_fn=lambda: _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0),
            )
        if not eventually(lambda: self.process.poll() is not None or can_connect()):
            self.close()
            raise TestFailure("the service did not listen within 20 s")
        if self.process.poll() is not None:
            code = self.process.returncode
            self.close()
            raise TestFailure(f"the service ended with {code}: {self.standard_error()}")

    def standard_error(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        try:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait(timeout=20)
            # A program the service started outlives it and is now our child: end it.
            reap_all()
            if not eventually(lambda: not can_connect()):
                raise TestFailure(f"{HOST}:{PORT} still accepts after the service ended")
        finally:
            self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
