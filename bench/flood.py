#!/usr/bin/env python3
"""How a well-behaved client's pings fare while other connections flood the service with
HPACK references and no token, beside the same client's pings on the idle service.

    cmake --preset release && cmake --build --preset release   # once
    unshare -n python3 bench/flood.py                          # as root; knobs below

It starts the release service with a token file, and three kinds of process, each pinned to
cores of its own: the service, the flood (tamber-hpack-flood: BENCH_FLOOD_CONNECTIONS
connections, each a thread, that put a 4,000-byte field into the server's HPACK table and then
send 16 KB header blocks of references to it, without a token; the service ends each such
connection with a GOAWAY (ENHANCE_YOUR_CALM) as soon as the first block's decoded fields pass
its bound, so the flood connects again and again) and the client (tamber-ping-times: one
keep-alive HTTP/1.1 connection held for the whole run, a ping with the token every
BENCH_FLOOD_PAUSE_MS).

After a warm-up, idle and flooded slices of BENCH_FLOOD_PINGS pings alternate in
BENCH_FLOOD_PAIRS pairs, the side that goes first alternating from pair to pair, so that a
change in the machine's load moves both halves of a pair alike. Each flooded slice starts the
flood afresh and waits until it is under way. Each line is one slice: the ping's p50, p99 and
max, the CPU time of the service's threads and their wait in the run queue, and for a flooded
slice the flood's connections and header blocks sent per second (most blocks are still unread
when the service ends their connection; the connections are what it served). The summary gives
the median idle and flooded p99, the median of the per-pair differences (lowest-highest), and
whether that is within BENCH_FLOOD_GOAL_MS. It reports; it asserts nothing.

Knobs (environment): BENCH_FLOOD_CONNECTIONS (15), BENCH_FLOOD_PAIRS (7), BENCH_FLOOD_PINGS
(500), BENCH_FLOOD_PAUSE_MS (2), BENCH_FLOOD_GOAL_MS (10), BENCH_BUILD_DIR (build/release),
BENCH_FLOOD_SERVICE (the service measured: BENCH_BUILD_DIR/src/tamber-helper, or another build
of it to compare), and the cores as taskset lists: BENCH_FLOOD_SERVICE_CPUS,
BENCH_FLOOD_FLOOD_CPUS, BENCH_FLOOD_PING_CPUS (by default the first half of the cores, all but
the last of the rest, and the last; "" leaves a process unpinned).
"""

from __future__ import annotations

import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402  the service's port, waiting for it, ending processes, threads' times


def knob(name: str, default: int) -> int:
    text = os.environ.get(f"BENCH_FLOOD_{name}", "")
    try:
        return int(text) if text else default
    except ValueError:
        bench.note(f"BENCH_FLOOD_{name}={text!r} is no whole number; using {default}")
        return default


def default_cpus() -> dict[str, str]:
    n = os.cpu_count() or 1
    if n < 4:
        return {"SERVICE": "", "FLOOD": "", "PING": ""}
    half = n // 2
    return {"SERVICE": f"0-{half - 1}", "FLOOD": f"{half}-{n - 2}", "PING": str(n - 1)}


def cpu_list(text: str) -> set[int]:
    cpus: set[int] = set()
    for part in filter(None, text.split(",")):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def pinned(argv: list, cpus: str, **kwargs) -> subprocess.Popen:
    chosen = cpu_list(cpus)
    return subprocess.Popen([str(a) for a in argv],
                            preexec_fn=(lambda: os.sched_setaffinity(0, chosen)) if chosen else None,
                            **kwargs)


@dataclass(frozen=True)
class Slice:
    p50: float
    p99: float
    max: float
    service_cpu_s: float
    service_wait_s: float
    connections_per_s: float = 0
    blocks_per_s: float = 0


class Pinger:
    def __init__(self, program: Path, token: str, pause_ms: int, cpus: str) -> None:
        self.proc = pinned([program, bench.PORT, token, pause_ms], cpus, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)

    def time(self, pings: int) -> Optional[tuple[float, float, float]]:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(f"{pings}\n")
        self.proc.stdin.flush()
        words = self.proc.stdout.readline().split()
        if len(words) != 6:
            bench.note("the pinging client failed")
            return None
        return float(words[1]), float(words[3]), float(words[5])

    def close(self) -> None:
        if self.proc.stdin:
            self.proc.stdin.close()
        bench.end(self.proc)


def measured(pinger: Pinger, service: int, pings: int):
    """The pings' times and what the service's threads spent meanwhile."""
    before = bench.scheduling([service])
    times = pinger.time(pings)
    after = bench.scheduling([service])
    return times, (after[0] - before[0]) / 1e9, (after[1] - before[1]) / 1e9


def idle_slice(pinger: Pinger, service: int, pings: int) -> Optional[Slice]:
    times, cpu, wait = measured(pinger, service, pings)
    return Slice(*times, cpu, wait) if times else None


def flooded_slice(pinger: Pinger, service: int, pings: int, flooder: Path, connections: int,
                  cpus: str) -> Optional[Slice]:
    flood = pinned([flooder, bench.PORT, connections], cpus, stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, text=True)
    assert flood.stdin and flood.stdout
    try:
        if flood.stdout.readline().strip() != "flooding":
            bench.note("the flood did not get under way")
            return None
        times, cpu, wait = measured(pinger, service, pings)
        flood.stdin.close()
        words = flood.stdout.readline().split()
        flood.wait(timeout=30)
    finally:
        bench.end(flood)
    if not times or len(words) != 6:
        return None
    seconds = float(words[5])
    # The flood's connections close with it; the next idle slice begins once they are gone.
    time.sleep(0.2)
    return Slice(*times, cpu, wait, int(words[1]) / seconds, int(words[3]) / seconds)


def line(name: str, s: Slice) -> str:
    text = (f"{name:7} ping ms: p50 {s.p50:6.3f} p99 {s.p99:7.3f} max {s.max:7.3f} | service: cpu "
            f"{s.service_cpu_s:5.2f} s, run queue {s.service_wait_s:5.2f} s")
    if s.blocks_per_s:
        text += (f" | flood: {s.connections_per_s:6.0f} connections/s, {s.blocks_per_s:7.0f} "
                 "header blocks of 16 KB sent/s")
    return text


def main() -> int:
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__.strip())
        return 0
    build = bench.ROOT / os.environ.get("BENCH_BUILD_DIR", "build/release")
    service_program = Path(os.environ.get("BENCH_FLOOD_SERVICE", build / "src" / "tamber-helper"))
    flooder = build / "bench" / "tamber-hpack-flood"
    ping_times = build / "bench" / "tamber-ping-times"
    for program in (service_program, flooder, ping_times):
        if not os.access(program, os.X_OK):
            bench.note(f"{program} is missing: build the release preset first")
            return 1
    connections = knob("CONNECTIONS", 15)
    pairs = knob("PAIRS", 7)
    pings = knob("PINGS", 500)
    pause_ms = knob("PAUSE_MS", 2)
    goal_ms = knob("GOAL_MS", 10)
    cpus = {k: os.environ.get(f"BENCH_FLOOD_{k}_CPUS", v) for k, v in default_cpus().items()}

    bench.loopback_up()
    if os.geteuid() == 0:
        # In a namespace of its own nothing else holds the port; no connection of the flood may
        # be given it as its own end either.
        try:
            Path("/proc/sys/net/ipv4/ip_local_reserved_ports").write_text(str(bench.PORT))
        except OSError:
            pass
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"HPACK flood beside a pinging client, {os.cpu_count()} cores, load {load}; cores: "
          f"service {cpus['SERVICE'] or 'any'}, flood {cpus['FLOOD'] or 'any'}, client "
          f"{cpus['PING'] or 'any'}; {connections} flooding connections; {pairs} pairs of "
          f"{pings} pings {pause_ms} ms apart", flush=True)

    with tempfile.TemporaryDirectory(prefix="tamber-flood.") as tmp:
        token = secrets.token_hex(24)
        token_file = Path(tmp) / "token"
        token_file.write_text(token)
        token_file.chmod(0o600)
        with open(Path(tmp) / "service.log", "wb") as out:
            service = pinned([service_program, "--auth-token-file", token_file],
                             cpus["SERVICE"], stdout=out, stderr=subprocess.STDOUT)
        pinger: Optional[Pinger] = None
        try:
            if not bench.wait_for_port(bench.PORT):
                bench.note(f"the service did not open 127.0.0.1:{bench.PORT}")
                return 1
            pinger = Pinger(ping_times, token, pause_ms, cpus["PING"])
            idle = lambda: idle_slice(pinger, service.pid, pings)  # noqa: E731
            flooded = lambda: flooded_slice(pinger, service.pid, pings, flooder,  # noqa: E731
                                            connections, cpus["FLOOD"])
            # A warm-up of each side.
            if not idle() or not flooded():
                return 1
            results: list[tuple[Slice, Slice]] = []
            for i in range(pairs):
                if i % 2 == 0:
                    a, b = idle(), flooded()
                else:
                    b, a = flooded(), idle()
                if not a or not b:
                    return 1
                print(line("idle", a), flush=True)
                print(line("flooded", b), flush=True)
                results.append((a, b))
        finally:
            if pinger:
                pinger.close()
            bench.end(service)

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    differences = [b.p99 - a.p99 for a, b in results]
    median = statistics.median(differences)
    print(f"idle p99 {statistics.median(a.p99 for a, _ in results):.3f} ms, flooded p99 "
          f"{statistics.median(b.p99 for _, b in results):.3f} ms (medians of {pairs} slices); "
          f"flooded - idle, per pair: {median:+.3f} ms ({min(differences):+.3f} to "
          f"{max(differences):+.3f}); within {goal_ms} ms: {'yes' if median <= goal_ms else 'no'}"
          f"; flood {statistics.median(b.connections_per_s for _, b in results):.0f} "
          f"connections/s, {statistics.median(b.blocks_per_s for _, b in results):.0f} header "
          f"blocks sent/s; load {load}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
