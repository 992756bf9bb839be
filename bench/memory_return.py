#!/usr/bin/env python3
"""Measures whether the service gives memory back: its resident size idle, at the peak of a
burst, and 5 s after the burst's clients have gone, for three bursts, with the log ring full
(100 entries of 64 KiB, so a /logs reply is 6.5 MB):

  - 20 clients that ask for /logs and never read (a small receive buffer each), then go;
  - 200 clients that each pipeline 3 /logs and read them slowly, then go;
  - 10,000 connections that each get one ping reply and stay open, then all go.

The goal is the resident size 5 s after the clients have gone within 2 x idle + 10 MiB.

    python3 bench/run.py                         # once: builds what this uses
    unshare -n python3 bench/memory_return.py    # as root; knobs below, as environment

Knobs: MEMORY_PRODUCT (build/bench-product/src/tamber-helper: a service that allows the bench
child), MEMORY_CHILD (build/release/bench/tamber-bench-child), MEMORY_BURST (10000
connections), MEMORY_SETTLE (5 seconds after the clients have gone).

It reports; it asserts nothing.
"""

from __future__ import annotations

import os
import resource
import selectors
import socket
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402  the lab, the service's start and its client

ROOT = bench.ROOT
RING_ENTRY = 64 * 1024
RING_ENTRIES = 100


def setting(name: str, default: str) -> str:
    return os.environ.get(f"MEMORY_{name}", default)


def connect(small_buffer: bool = False) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", bench.PORT))
    return s


def request(token: str, path: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nhost: x\r\n{bench.TOKEN_HEADER}: {token}\r\n\r\n".encode()


def reset(s: socket.socket) -> None:
    """Closes with a reset, as a client that goes away without reading does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def fill_ring(lab: bench.Lab) -> int:
    """Starts the bench child writing the ring full of 64 KiB lines; the size of /logs then."""
    client = lab.client()
    reply = client.start(lab.child, f"{RING_ENTRIES * 2},{RING_ENTRY},end")
    if reply:
        bench.note(f"the bench child did not start: {reply}")
    size = 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        _, body = client.request("GET", "/logs")
        size = len(body)
        if body.endswith(b"end\n") or body.endswith(b"end"):
            break
        time.sleep(0.2)
    client.close()
    return size


def burst_non_reading(lab: bench.Lab, pid: int) -> int:
    clients = []
    for _ in range(20):
        s = connect(small_buffer=True)
        s.sendall(request(lab.token, "/logs"))
        clients.append(s)
    time.sleep(2)
    peak = bench.rss_kib([pid]) or 0
    for s in clients:
        reset(s)
    return peak


def reply_size(lab: bench.Lab) -> int:
    """The bytes of one /logs reply, head and body."""
    with connect() as s:
        s.sendall(request(lab.token, "/logs"))
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        head, _, body = got.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        return len(head) + 4 + length


def burst_pipelining(lab: bench.Lab, pid: int) -> int:
    each = reply_size(lab)
    clients = []
    for _ in range(200):
        s = connect()
        s.setblocking(False)
        try:
            s.sendall(request(lab.token, "/logs") * 3)
        except BlockingIOError:
            pass
        clients.append(s)
    peak = 0
    # Read slowly: a little from each in turn, so that replies wait for the clients.
    with selectors.DefaultSelector() as sel:
        for s in clients:
            sel.register(s, selectors.EVENT_READ)
        left = {s: 3 * each for s in clients}
        deadline = time.monotonic() + 120
        rounds = 0
        while left and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                try:
                    data = s.recv(256 * 1024)
                except BlockingIOError:
                    continue
                except ConnectionError:
                    data = b""
                if not data or left[s] - len(data) <= 0:
                    sel.unregister(s)
                    left.pop(s, None)
                    continue
                left[s] -= len(data)
            rounds += 1
            if rounds % 20 == 0:
                peak = max(peak, bench.rss_kib([pid]) or 0)
            time.sleep(0.005)
    peak = max(peak, bench.rss_kib([pid]) or 0)
    for s in clients:
        s.close()
    return peak


def burst_connections(lab: bench.Lab, pid: int, count: int) -> int:
    clients = []
    ping = request(lab.token, "/ping")
    for _ in range(count):
        try:
            s = connect()
        except OSError as e:
            bench.note(f"connection {len(clients)}: {e}")
            break
        s.sendall(ping)
        clients.append(s)
    for s in clients:
        s.settimeout(30)
        try:
            s.recv(4096)
        except OSError:
            pass
    peak = bench.rss_kib([pid]) or 0
    for s in clients:
        s.close()
    return peak


def main() -> int:
    product = Path(setting("PRODUCT", str(ROOT / "build/bench-product/src/tamber-helper")))
    child = Path(setting("CHILD", str(ROOT / "build/release/bench/tamber-bench-child")))
    burst = int(setting("BURST", "10000"))
    settle = float(setting("SETTLE", "5"))
    for program in (product, child):
        if not os.access(program, os.X_OK):
            bench.note(f"{program} is missing: run python3 bench/run.py once, or set the knobs")
            return 1
    bench.loopback_up()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.environ.update(BENCH_PRODUCT=str(product), BENCH_CHILD=str(child))
    knobs = bench.read_knobs(warn=False)
    with tempfile.TemporaryDirectory(prefix="tamber-memory.") as tmp:
        lab = bench.Lab(knobs, Path(tmp))
        try:
            service = bench.start_service(lab, product, "service")
            if service is None:
                return 1
            time.sleep(1)
            idle = bench.rss_kib([service.pid]) or 0
            logs = fill_ring(lab)
            time.sleep(1)
            full = bench.rss_kib([service.pid]) or 0
            print(f"idle {idle / 1024:.1f} MiB; with the ring full ({logs / 1e6:.1f} MB a "
                  f"/logs reply) {full / 1024:.1f} MiB; goal after each burst <= "
                  f"{(2 * full + 10 * 1024) / 1024:.1f} MiB (2 x that + 10 MiB)")
            print("| burst | peak MiB | after MiB | goal MiB | met |")
            print("|---|---|---|---|---|")
            bursts = [
                ("20 clients asking for /logs, never reading", burst_non_reading),
                ("200 clients pipelining 3 /logs, reading slowly", burst_pipelining),
                (f"{burst} connections, one ping each",
                 lambda lab_, pid: burst_connections(lab_, pid, burst)),
            ]
            for name, run_burst in bursts:
                peak = run_burst(lab, service.pid)
                time.sleep(settle)
                after = bench.rss_kib([service.pid]) or 0
                goal = 2 * full + 10 * 1024
                print(f"| {name} | {peak / 1024:.1f} | {after / 1024:.1f} | {goal / 1024:.1f} "
                      f"| {'yes' if after <= goal else 'no'} |", flush=True)
        finally:
            lab.end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
