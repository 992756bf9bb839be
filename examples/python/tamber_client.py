#!/usr/bin/env python3
"""Example client of the Tamber helper service: Python 3 standard library, HTTP/1.1.

    TAMBER_HELPER_TOKEN_FILE=/path/to/token python3 tamber_client.py PROGRAM [ARG]

Makes sure the service is what listens on the port, pings it, starts PROGRAM (the program
the service allows, e.g. the demo child /usr/lib/tamber-helper/tamber-demo-child) with ARG
(default: a marker new to this run), waits until its greeting shows in the logs, and stops
it. Without TAMBER_HELPER_TOKEN_FILE the token is read from where the packages put it. The
listener must belong to root, or to the uid in TAMBER_HELPER_SERVICE_UID (a service you run
as yourself).
"""

import http.client
import json
import os
import secrets
import sys
import time

HOST, PORT = "127.0.0.1", 47890
DEFAULT_TOKEN_FILE = (r"C:\ProgramData\Tamber\token" if os.name == "nt"
                      else "/etc/tamber-helper/token")


def read_token(path):
    # utf-8-sig drops a leading byte order mark, which Windows tools may write; the token is
    # the text without it and without surrounding white space.
    try:
        with open(path, encoding="utf-8-sig") as f:
            return f.read().strip()
    except PermissionError:
        sys.exit(f"cannot read {path}: on Linux, join the group that may read it "
                 "(sudo adduser $USER tamber-helper) and log in again")


def check_listener():
    """Exits unless the socket listening on 127.0.0.1:47890 is the service's.

    Anyone may listen on the port while the service is not running; the token must never go
    to such a listener. On Linux /proc/net/tcp (and tcp6, for an IPv4-mapped socket) names
    the owner of every listening socket (state 0A). The Windows check is in the client guide.
    """
    if not sys.platform.startswith("linux"):
        sys.exit("no listener check for this system here: see docs/client-guide.md")
    allowed = {0, int(os.environ.get("TAMBER_HELPER_SERVICE_UID", "0"))}
    owners = set()
    for table, address in (("/proc/net/tcp", "0100007F:BB12"),
                           ("/proc/net/tcp6", "0000000000000000FFFF00000100007F:BB12")):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == address and fields[3] == "0A":
                    owners.add(int(fields[7]))
    if not owners:
        sys.exit(f"nothing listens on {HOST}:{PORT}: is the service running?")
    if not owners <= allowed:
        sys.exit(f"{HOST}:{PORT} is held by uid {min(owners - allowed)}, not by the service: "
                 "the token was not sent")


class Helper:
    """One kept-alive HTTP/1.1 connection, opened again when the service has closed it."""

    def __init__(self, token):
        self.token = token
        self.conn = None

    def request(self, method, path, params=None):
        headers = {"x-tamber-helper-token": self.token}
        body = None
        if params is not None:
            body = json.dumps(params).encode("utf-8")
            headers["content-type"] = "application/json"  # anything but JSON is refused (415)
        for attempt in (1, 2):
            reused = self.conn is not None
            if self.conn is None:
                check_listener()  # before every new connection: the service may have gone
                self.conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                reply = self.conn.getresponse()
                return reply.status, reply.read().decode("utf-8")
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The service closes connections that stay idle (see docs/behaviour.md,
                # "Time limits"): a request on such a one gets no reply at all, so it was never
                # seen. Try once more on a new connection.
                self.conn.close()
                self.conn = None
                if not reused or attempt == 2:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()


def log_entries(body):
    """The entries of a /logs body: each ends with LF, and one more LF stands between two."""
    if body == "":
        return []
    return body[:-1].split("\n\n")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])  # the service resolves against its own directory
    # The log is never cleared: a marker of this run's own tells its greeting from an earlier one.
    arg = sys.argv[2] if len(sys.argv) > 2 else "run-" + secrets.token_hex(4)
    helper = Helper(read_token(os.environ.get("TAMBER_HELPER_TOKEN_FILE", DEFAULT_TOKEN_FILE)))
    try:
        status, text = helper.request("GET", "/ping")
        if status == 401:
            sys.exit("the service refused the token (401)")
        if (status, text) != (200, "ok"):
            sys.exit(f"ping: {status} {text!r}")
        print("ping: ok")

        # 200 with an empty body is the only sign of a start; any text says why not.
        status, text = helper.request("POST", "/start", {"path": program, "arg": arg})
        if status != 200 or text != "":
            sys.exit(f"not started: {status} {text}")
        print(f"started {program} {arg!r}")

        greeting = f"Hello from the Tamber demo child, {arg}!"
        deadline = time.monotonic() + 30
        while True:
            status, text = helper.request("GET", "/logs")
            if status != 200:
                sys.exit(f"logs: {status} {text!r}")
            if greeting in log_entries(text):
                print(f"logs: {greeting}")
                break
            if time.monotonic() > deadline:
                sys.exit(f"no greeting within 30 s; logs: {text!r}")
            time.sleep(0.2)

        status, text = helper.request("POST", "/stop")
        if (status, text) != (200, ""):
            sys.exit(f"stop: {status} {text!r}")
        print("stopped")
    finally:
        helper.close()


if __name__ == "__main__":
    main()
