#!/usr/bin/env python3
"""Counts, per request, how often the service's threads and nginx's processes sleep and wake,
their CPU time and their wait in the run queue, while wrk loads each in turn, optionally with
busy loops beside both. It is how the busy-machine figures of docs/performance-notes.md were explained.

    python3 bench/run.py                      # once: builds what this uses
    unshare -n python3 bench/wakeups.py       # as root; knobs below, as environment

Knobs: WAKEUPS_LOOPS (busy loops beside both, default one per core), WAKEUPS_CONNECTIONS (64),
WAKEUPS_PATHS (/ping; comma-separated, /logs too), WAKEUPS_ROUNDS (2), WAKEUPS_SECONDS (3),
WAKEUPS_PRODUCT (build/bench-product/src/tamber-helper: a service that allows the bench
child), WAKEUPS_CHILD (build/release/bench/tamber-bench-child).

Each line is one side's slice: req/s, p99, and per request the CPU time, the run-queue wait
and the voluntary and involuntary context switches of all its threads (from
/proc/PID/task/*/schedstat and status), then the sockets each process held mid-slice, which
shows how the connections were spread. It reports; it asserts nothing.
"""

from __future__ import annotations

import os
import resource
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402  the lab, the servers and wrk of the benchmark table


def setting(name: str, default: str) -> str:
    return os.environ.get(f"WAKEUPS_{name}", default)


def sockets_held(pids: list[int]) -> list[int]:
    held = []
    for pid in pids:
        count = 0
        for fd in Path(f"/proc/{pid}/fd").glob("*"):
            try:
                count += os.readlink(fd).startswith("socket:")
            except OSError:
                pass
        held.append(count)
    return held


def slice_of(lab, name: str, port: int, pids: list[int], path: str, connections: int,
             seconds: int) -> None:
    before = bench.scheduling(pids)
    seen: list[list[int]] = []
    probe = threading.Timer(seconds / 2, lambda: seen.append(sockets_held(pids)))
    probe.start()
    sample = bench.wrk(lab, port, path, connections, seconds)
    probe.join()
    after = bench.scheduling(pids)
    if not sample or not sample.rate:
        print(f"{name:6} {path}: no sample", flush=True)
        return
    n = sample.rate * seconds
    cpu, wait, vol, invol = ((a - b) / n for a, b in zip(after, before))
    print(f"{name:6} {path:5} c{connections}: {sample.rate:9.0f} req/s p99 {sample.p99_us:7.0f} us"
          f" | per request: cpu {cpu:6.0f} ns, run queue {wait:7.0f} ns, switches {vol:.3f}"
          f" voluntary {invol:.3f} involuntary | sockets {seen[0] if seen else '?'}", flush=True)


def main() -> int:
    root = bench.ROOT
    os.environ.setdefault("BENCH_PRODUCT",
                          setting("PRODUCT", str(root / "build/bench-product/src/tamber-helper")))
    os.environ.setdefault("BENCH_CHILD",
                          setting("CHILD", str(root / "build/release/bench/tamber-bench-child")))
    for key in ("BENCH_PRODUCT", "BENCH_CHILD"):
        if not os.access(os.environ[key], os.X_OK):
            bench.note(f"{os.environ[key]} is missing: run python3 bench/run.py once first")
            return 1
    bench.loopback_up()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loops = int(setting("LOOPS", str(os.cpu_count() or 1)))
    connections = int(setting("CONNECTIONS", "64"))
    paths = setting("PATHS", "/ping").split(",")
    rounds = int(setting("ROUNDS", "2"))
    seconds = int(setting("SECONDS", "3"))
    with tempfile.TemporaryDirectory(prefix="tamber-wakeups.") as tmp:
        Path(tmp).chmod(0o755)  # nginx's workers read the static file under it
        lab = bench.Lab(bench.read_knobs(False), Path(tmp))
        try:
            lab.service = bench.start_service(lab, lab.product, "service")
            lab.nginx = bench.start_nginx(lab)
            if not lab.service or not lab.nginx:
                return 1
            # The logs route answers a full ring; nginx serves the very same body.
            client = lab.client()
            client.start(lab.child, "100,80")
            time.sleep(1)
            (lab.tmp / "nginx" / "www" / "logs").write_bytes(client.request("GET", "/logs")[1])
            client.close()
            ours, theirs = [lab.service.pid], bench.nginx_pids(lab)
            with bench.BusyLoops(loops):
                for _ in range(rounds):
                    for path in paths:
                        slice_of(lab, "ours", bench.PORT, ours, path, connections, seconds)
                        slice_of(lab, "nginx", lab.nginx_port, theirs, path, connections, seconds)
        finally:
            lab.end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
