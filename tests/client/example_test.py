#!/usr/bin/env python3
"""Runs one example client against the real service, as its reader would.

    example_test.py [--foreign-listener] HELPER DEMO_CHILD COMMAND...
    example_test.py [--foreign-listener] HELPER DEMO_CHILD --go SOURCE_DIR WORK_DIR

The client gets the token file's path in TAMBER_HELPER_TOKEN_FILE and the demo child's path
as its argument. The token file starts with a byte order mark and ends with CR LF, as a
Windows tool may write it: a client that does not drop them sends the wrong token. The
client runs twice against one service: each run must end with 0 and print the greeting with
a marker of its own, never one an earlier run left in the log (which is never cleared);
afterwards the service's logs must hold every greeting printed (so it really started the
program) and the service must have no child left (so it really stopped it). With --go the
client is first built offline with the Go toolchain, its caches under WORK_DIR.

With --foreign-listener there is no service: a listener of another user (nobody) holds the
port, once over IPv4 and once as an IPv4-mapped IPv6 socket, and records what reaches it.
The client must end non-zero saying who holds the port, and the listener must never have
been sent the token (nor any connection). This needs root, to listen as another user.
"""

import http.client
import os
import re
import secrets
import select
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HOST, PORT, Service, TestFailure, can_connect, children_of, eventually  # noqa: E402

GREETING = re.compile(r"Hello from the Tamber demo child, (run-[0-9a-f]{8})!")
NOBODY = 65534
SKIPPED = 77

# Listens on the port as given (AF_INET or AF_INET6 address) and reports every connection
# and every byte received on standard output, hex-encoded, one line each.
LISTENER = r"""
import socket, sys
family, address = (socket.AF_INET6, "::ffff:127.0.0.1") if sys.argv[1] == "6" else (socket.AF_INET, "127.0.0.1")
server = socket.socket(family)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((address, int(sys.argv[2])))
server.listen()
print("listening", flush=True)
while True:
    conn, _ = server.accept()
    print("connection", flush=True)
    conn.settimeout(5)
    try:
        while data := conn.recv(65536):
            print("data " + data.hex(), flush=True)
    except OSError:
        pass
    conn.close()
"""


def build_go(source_dir, work_dir):
    go = shutil.which("go")
    if go is None:
        raise TestFailure("go not found: scripts/setup.sh installs golang-go")
    os.makedirs(work_dir, exist_ok=True)
    env = dict(os.environ,
               GOCACHE=os.path.join(work_dir, "cache"),
               GOPATH=os.path.join(work_dir, "path"),
               GOPROXY="off", GOSUMDB="off", GOFLAGS="-mod=readonly", GOTOOLCHAIN="local",
               GO111MODULE="on", CGO_ENABLED="0")
    program = os.path.join(work_dir, "tamber-client")
    done = subprocess.run([go, "build", "-o", program, "."], cwd=source_dir, env=env,
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise TestFailure(f"go build failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return [program]


def logs(token):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
    try:
        conn.request("GET", "/logs", headers={"x-tamber-helper-token": token})
        reply = conn.getresponse()
        return reply.status, reply.read().decode("utf-8")
    finally:
        conn.close()


def run_client(command, demo_child, token_file):
    env = dict(os.environ, TAMBER_HELPER_TOKEN_FILE=token_file)
    env.pop("TAMBER_HELPER_SERVICE_UID", None)
    done = subprocess.run(command + [os.path.abspath(demo_child)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    print(done.stdout, end="")
    print(done.stderr, end="", file=sys.stderr)
    return done


def against_the_service(helper, demo_child, command):
    problems = []
    markers = []
    with Service(helper, token_file_text="\ufeff${TOKEN}\r\n") as service:
        for run in (1, 2):
            done = run_client(command, demo_child, service.token_file)
            if done.returncode != 0:
                problems.append(f"run {run}: the client ended with {done.returncode}")
            printed = GREETING.findall(done.stdout)
            if not printed:
                problems.append(f"run {run}: the client printed no greeting with a marker")
            markers += printed
        if len(set(markers)) != len(markers):
            problems.append(f"a greeting's marker came twice, so one run may have passed on "
                            f"another's line: {markers}")
        status, body = logs(service.token)
        entries = body[:-1].split("\n\n") if body else []
        for marker in markers:
            if status != 200 or f"Hello from the Tamber demo child, {marker}!" not in entries:
                problems.append(f"the service's logs hold no greeting for {marker}: "
                                f"{status} {body!r}")
        left = children_of(service.process.pid)
        if left:
            problems.append(f"the program still runs after the client's stop: {left}")
    return problems


def against_a_foreign_listener(demo_child, command):
    if os.geteuid() != 0:
        print("SKIP: listening as another user takes root")
        sys.exit(SKIPPED)
    if can_connect():
        raise TestFailure(f"something already listens on {HOST}:{PORT}")
    problems = []
    token = secrets.token_hex(32)
    with tempfile.TemporaryDirectory(prefix="tamber-client-test-") as folder:
        token_file = os.path.join(folder, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        for family in ("4", "6"):
            listener = subprocess.Popen(
                ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                 sys.executable, "-c", LISTENER, family, str(PORT)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            try:
                ready, _, _ = select.select([listener.stdout], [], [], 30)
                if not ready or listener.stdout.readline() != "listening\n":
                    raise TestFailure(f"the IPv{family} listener of uid {NOBODY} did not start")
                done = run_client(command, demo_child, token_file)
                if done.returncode == 0:
                    problems.append(f"IPv{family}: the client ended with 0")
                if f"held by uid {NOBODY}, not by the service" not in done.stderr:
                    problems.append(f"IPv{family}: the client did not say who holds the port: "
                                    f"{done.stderr!r}")
            finally:
                listener.kill()
                seen = listener.communicate(timeout=30)[0].splitlines()
            if not eventually(lambda: not can_connect()):
                raise TestFailure(f"{HOST}:{PORT} still accepts after the listener ended")
            received = b"".join(bytes.fromhex(line[5:]) for line in seen
                                if line.startswith("data "))
            if token.encode() in received:
                problems.append(f"IPv{family}: the listener of uid {NOBODY} got the token")
            if "connection" in seen:
                problems.append(f"IPv{family}: the client connected to the listener of uid "
                                f"{NOBODY} ({len(received)} bytes)")
    return problems


def main():
    args = sys.argv[1:]
    foreign = args[:1] == ["--foreign-listener"]
    if foreign:
        args = args[1:]
    helper, demo_child, *command = args
    if command[:1] == ["--go"]:
        command = build_go(*command[1:3])
    elif shutil.which(command[0]) is None:
        raise TestFailure(f"{command[0]} not found: scripts/setup.sh installs it")
    if foreign:
        problems = against_a_foreign_listener(demo_child, command)
    else:
        problems = against_the_service(helper, demo_child, command)
    if problems:
        raise TestFailure("; ".join(problems))
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except (TestFailure, OSError, subprocess.TimeoutExpired) as e:
        print(f"FAIL {e}")
        sys.exit(1)
