#!/usr/bin/env python3
"""Runs one example client against the real service, as its reader would.

    example_test.py HELPER DEMO_CHILD COMMAND...
    example_test.py HELPER DEMO_CHILD --go SOURCE_DIR WORK_DIR

The client gets the token file's path in TAMBER_HELPER_TOKEN_FILE and the demo child's path
as its argument. The token file starts with a byte order mark and ends with CR LF, as a
Windows tool may write it: a client that does not drop them sends the wrong token. The
client must end with 0 and have printed the greeting; afterwards the service's logs must
hold the greeting (so it really started the program) and the service must have no child
left (so it really stopped it). With --go the client is first built offline with the Go
toolchain, its caches under WORK_DIR.
"""

import http.client
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HOST, PORT, Service, TestFailure, children_of  # noqa: E402

GREETING = "Hello from the Tamber demo child, world!"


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


def main():
    helper, demo_child, *command = sys.argv[1:]
    if command[:1] == ["--go"]:
        command = build_go(*command[1:3])
    elif shutil.which(command[0]) is None:
        raise TestFailure(f"{command[0]} not found: scripts/setup.sh installs it")
    with Service(helper, token_file_text="\ufeff${TOKEN}\r\n") as service:
        env = dict(os.environ, TAMBER_HELPER_TOKEN_FILE=service.token_file)
        done = subprocess.run(command + [os.path.abspath(demo_child)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300)
        print(done.stdout, end="")
        print(done.stderr, end="", file=sys.stderr)
        problems = []
        if done.returncode != 0:
            problems.append(f"the client ended with {done.returncode}")
        if GREETING not in done.stdout:
            problems.append("the client did not print the greeting")
        status, body = logs(service.token)
        if status != 200 or GREETING + "\n" not in body:
            problems.append(f"the service's logs hold no greeting: {status} {body!r}")
        left = children_of(service.process.pid)
        if left:
            problems.append(f"the program still runs after the client's stop: {left}")
    if problems:
        raise TestFailure("; ".join(problems))
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except (TestFailure, OSError, subprocess.TimeoutExpired) as e:
        print(f"FAIL {e}")
        sys.exit(1)
