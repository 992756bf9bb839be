#!/usr/bin/env python3
"""Measures the service beside the fastest peers on this machine and prints one table.

    python3 bench/run.py            # or with knobs: BENCH_PAIRS=9 python3 bench/run.py
    python3 bench/run.py --write docs/performance.md   # and writes the tables there, whole

Every figure is taken in this run beside its anchor, taken in the same run, as a ratio. The
machines this runs on are shared and noisy (a single figure can move by a factor of three
within minutes), so the load figures and capture are taken in paired, interleaved rounds:
after a warm-up of each side, short slices of ours and of the anchor alternate, and the
ratio shown is the median of the per-pair ratios, with the lowest and the highest pair. A
change in the machine's load then moves both halves of a pair alike.

It installs what it needs from Debian's packages, builds the release preset and two copies of
the service that allow the bench child (as built, and padded to a large file), and starts and
stops every server itself, on 127.0.0.1 only: the service on its fixed port 47890, nginx on
two other loopback ports. When it may (as root, or with user namespaces), it measures in a
network namespace of its own, so that nothing else on the machine that uses those ports is
disturbed and nothing outside can reach them. It reports; it never fails a build.

After the main table comes the anchors table: ours beside nginx, h2o and a bare epoll floor
(bench/floor.c, built here with gcc: one SO_REUSEPORT listener and epoll loop per thread that
answers every request head with the ping reply, without parsing or a token check), each with
as many workers as the service has loops, under the same loads in rounds whose order rotates,
with each server's own CPU time per request (user and system time from /proc/PID/stat of the
server, its workers and their children, over the requests the load generator saw answered);
then the same with the servers confined to a few cores (taskset) and the load generator on the
others, where the service sizes its loops by the cores it may use.

Reading and changing it: KNOBS lists the settings; each figure is one function named
figure_*() that measures and returns its table rows (Row); measure() runs them while the
servers they need are up, and TABLE_ORDER sets where their rows appear. With --write FILE the
tables also go to FILE as markdown, after a header that says how to run this (PERFORMANCE_INTRO
and the knobs) and what machine the run was on (machine_lines()).
"""

from __future__ import annotations

import csv
import datetime
import hashlib
import http.client
import io
import json
import os
import platform
import random
import re
import resource
import secrets
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parent.parent
PORT = 47890  # the service's fixed port
TOKEN_HEADER = "x-tamber-helper-token"
MIB = 1024 * 1024


# ---- knobs ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Knob:
    name: str
    default: int | str
    meaning: str


KNOBS = (
    Knob("BENCH_PAIRS", 7, "paired rounds of each load figure and of capture"),
    Knob("BENCH_SLICE", 2, "seconds of one side's slice of a load pair"),
    Knob("BENCH_WARMUP", 2, "seconds of load on each side before the pairs"),
    Knob("BENCH_WRK_THREADS", 4, "load generator threads (wrk, h2load)"),
    Knob("BENCH_HASH_MIB", 1024, "size of the hashed file"),
    Knob("BENCH_CAPTURE_LINES", 10_000_000, "lines of 16 bytes per capture"),
    Knob("BENCH_STARTS", 200, "starts for the start-to-reply figure"),
    Knob("BENCH_LARGE_MIB", 200, "size of the large allowed program"),
    Knob("BENCH_LARGE_STARTS", 10, "starts of the large program"),
    Knob("BENCH_IDLE_CONNECTIONS", 10_000, "idle keep-alive connections for the memory figure"),
    Knob("BENCH_NGINX_PORT", 47891, "nginx's HTTP/1.1 port; its HTTP/2 port is the next one"),
    Knob("BENCH_BUILD_DIR", "build/release", "the release build holding the bench programs"),
    Knob("BENCH_BUILD_JOBS", 4, "parallel jobs of the builds before the run"),
    Knob("BENCH_ANCHOR_ROUNDS", 3,
         "rounds of the anchors table (ours, nginx, h2o, the bare epoll floor); 0 leaves it out"),
    Knob("BENCH_CONFINED_CORES", 4,
         "cores the servers are confined to in the anchors table's confined rows (taskset), "
         "the load generator taking the others; 0 leaves those rows out"),
    Knob("BENCH_BUSY", "full,half",
         "busy-machine scenarios after the idle one: 'full' (a busy loop per core), 'half', "
         "or 'none'"),
)
# Knobs of the earlier one-long-run-per-side script, which paired rounds replace.
RETIRED_KNOBS = {"BENCH_DURATION": "BENCH_SLICE", "BENCH_ROUNDS": "BENCH_PAIRS"}


def read_knobs(warn: bool) -> SimpleNamespace:
    """The knobs from the environment, named without BENCH_ and in lower case."""
    values = {}
    for knob in KNOBS:
        text = os.environ.get(knob.name, "")
        value: int | str = knob.default
        if text:
            if isinstance(knob.default, int):
                try:
                    value = int(text)
                except ValueError:
                    if warn:
                        note(f"{knob.name}={text!r} is no whole number; using {knob.default}")
            else:
                value = text
        values[knob.name.removeprefix("BENCH_").lower()] = value
    for old, new in RETIRED_KNOBS.items():
        if warn and os.environ.get(old):
            note(f"{old} is no longer read: the load figures are paired rounds (see {new})")
    return SimpleNamespace(**values)


def usage() -> str:
    lines = [__doc__.strip(), "", "Knobs (environment):"]
    lines += [f"  {f'{k.name}={k.default}':<36} {k.meaning}" for k in KNOBS]
    return "\n".join(lines)


def log(text: str) -> None:
    print(f"== {text}", file=sys.stderr, flush=True)


def note(text: str) -> None:
    print(f"bench: {text}", file=sys.stderr, flush=True)


# ---- the table --------------------------------------------------------------------------

NA = "n/a"


@dataclass
class Row:
    figure: str
    ours: str = ""
    anchor: str = ""
    ratio: str = ""
    goal: str = ""
    met: str = ""
    stolen: str = ""  # the share of CPU time the host took from this machine meanwhile


@dataclass(frozen=True)
class Ratio:
    """Ours over the anchor: the median of per-pair ratios with the lowest and highest pair,
    or a single ratio where the figure is not taken in pairs."""

    median: float
    low: float
    high: float
    paired: bool

    @staticmethod
    def single(ours: Optional[float], anchor: Optional[float]) -> Optional[Ratio]:
        if ours is None or not anchor:
            return None
        return Ratio(ours / anchor, ours / anchor, ours / anchor, paired=False)

    @staticmethod
    def of_pairs(ratios: list[float]) -> Optional[Ratio]:
        if not ratios:
            return None
        return Ratio(statistics.median(ratios), min(ratios), max(ratios), paired=True)

    def text(self) -> str:
        if not self.paired:
            return f"{self.median:.2f}"
        return f"{self.median:.2f} ({self.low:.2f}-{self.high:.2f})"


def num(value: Optional[float], form: str = "{:.0f}") -> str:
    return NA if value is None else form.format(value)


def verdict(value: Optional[float], holds: Callable[[float], bool]) -> str:
    return NA if value is None else ("yes" if holds(value) else "no")


def ratio_text(ratio: Optional[Ratio]) -> str:
    return ratio.text() if ratio else NA


def table_lines(rows: list[Row], knobs: SimpleNamespace, workers: int,
                when: datetime.datetime) -> list[str]:
    """The main table, with the line that says how it was taken above it."""
    lines = [
        f"Tamber helper benchmarks, {when:%Y-%m-%d %H:%M} UTC, {workers} cores ({cpu_model()}); "
        f"load: {knobs.pairs} pairs of {knobs.slice} s slices after {knobs.warmup} s of warm-up "
        f"a side; capture: {knobs.pairs} pairs; paired ratio = median of the pairs "
        "(lowest-highest)",
        "",
        "| figure | ours | anchor | ratio | goal | met | stolen |",
        "|---|---|---|---|---|---|---|",
    ]
    lines += [f"| {r.figure} | {r.ours} | {r.anchor} | {r.ratio} | {r.goal} | {r.met} "
              f"| {r.stolen} |" for r in rows]
    return lines


ANCHORS_TITLE = ("Anchors: req/s, p99 and the servers' own CPU time per request (user + system, "
                 "all their processes and threads), median of the rounds (lowest-highest)")


def anchor_lines(anchor_table: list[str]) -> list[str]:
    return [ANCHORS_TITLE, "", *anchor_table] if anchor_table else []


# ---- docs/performance.md ----------------------------------------------------------------

# What --write puts above the run's tables. It says how the tables are made, so that it stays
# true for every run; what a particular run showed, and why, belongs in
# docs/performance-notes.md, which is written by hand.
PERFORMANCE_INTRO = """\
# Performance

<!-- Written whole by `python3 bench/run.py --write docs/performance.md`: run it again rather
than editing it. What bounds each figure is in performance-notes.md, written by hand. -->

```sh
python3 bench/run.py --write docs/performance.md   # knobs as environment variables; --help lists them
```

One command (Debian's `python3`, standard library only): it installs what it needs from Debian's
packages (`scripts/setup.sh --bench`: nginx, h2o, wrk, h2load from nghttp2-client, Google
Benchmark), builds the release preset and two more copies of the service, `build/bench-product`
whose allowed program is the bench child and `build/bench-product-large` whose allowed program
is the bench child padded to `BENCH_LARGE_MIB` MiB, and prints one table in which every figure
sits beside its anchor, measured in the same run; with `--write FILE` it also writes this file,
whole. It starts and stops every server itself, on 127.0.0.1 only: the service on its fixed port
47890, nginx on 47891 (HTTP/1.1) and 47892 (`http2` cleartext) with as many worker processes as
the service has worker threads. As root (or with user namespaces) it runs them in a network
namespace of its own, so it neither collides with another process on those ports nor is
reachable from outside. It reports; it never fails a build, and no test asserts a time. Run it
on a quiet machine. With the default knobs the main table takes about four minutes, the anchors
table about three more and the busy scenarios about five.

Paired, interleaved rounds: on a shared machine a single figure moves by a factor of three
within minutes, so one long run per side says little. Every load figure (ping over HTTP/1.1
with 64 and 256 connections, ping over HTTP/2, logs) is taken as a warm-up of each side
(`BENCH_WARMUP` s) followed by `BENCH_PAIRS` pairs of `BENCH_SLICE`-second slices, ours and
nginx's, the side that goes first alternating from pair to pair. The ratio column is the median
of the per-pair ratios, with the lowest and the highest pair in brackets, `0.97 (0.91-1.04)`;
the ours and anchor columns are each side's median slice. p99 is a paired ratio in the same
way. Capture is paired with `wc -l` likewise: each pair is the in-process capture benchmark
(three captures of `BENCH_CAPTURE_LINES` lines) and `wc -l` counting the same stream from the
bench child three times. Memory, hashing, start to reply and the log ring are taken once per
side, in the same run. The load figures take `(1 + BENCH_PAIRS) x 2 x BENCH_SLICE` seconds
each.

What is measured: wrk and h2load send the same requests (with the token header) to both servers;
nginx answers ping with `return 200 "ok"` and logs with a static file holding the very body the
service returned for a ring of 100 entries of 80 bytes. Hashing times `openssl dgst -sha256`,
`sha256sum`, a start request naming the file (the mismatch reply, whose digest the script checks)
and `file_sha256` in process, all from the page cache. Capture, start-to-reply and the log ring
are Google Benchmark programs in `bench/` (`tamber-bench`); the start figure starts the tests'
fixture child `BENCH_STARTS` times, each start stopping the child before, beside `posix_spawn`
of the same program after killing and reaping the one before. The large program is the bench
child with `BENCH_LARGE_MIB` MiB of fixed pseudo-random bytes appended (the loader maps only
what the ELF headers name, so it runs unchanged), started `BENCH_LARGE_STARTS` times through
the service that allows it, beside `openssl dgst -sha256` of the same file plus a bare
`posix_spawn` of it; `Shmem` is the growth of that line of `/proc/meminfo` while it runs. Memory
is the resident size (nginx: master and workers added up) idle and with
`BENCH_IDLE_CONNECTIONS` idle keep-alive connections that have each had one reply
(`tamber-hold-connections`).

A busy machine: the desktops this service runs on are rarely idle, so after the idle figures
the script takes both pings, logs and start to reply again under each busy scenario that
`BENCH_BUSY` names, in rows of their own marked `[busy full, N loops]` or `[busy half, N
loops]`: the script starts one shell busy loop at normal priority per core (`full`) or per two
cores (`half`) beside both servers and the load generators, and ends them after the scenario
(each also ends by itself after 15 minutes). `BENCH_BUSY=none` leaves the scenarios out. The
`stolen` column is the share of CPU time that the host took from this machine during each
figure (the `steal` field of `/proc/stat`): a figure taken while it is high says more about
the host than about the service.

After the main table comes the anchors table (`figure_anchors`): the service beside nginx, h2o
(Debian's `h2o`, `file.file` of a 2-byte file) and a bare epoll floor (`bench/floor.c`, built by the script with
gcc: one `SO_REUSEPORT` listener and epoll loop per thread answering every request head with the
ping reply, no parsing and no token check), each with as many workers as the service has loops,
for HTTP/1.1 at 64 and 256 connections and HTTP/2 at 64 x 16 streams: req/s, p99 and each
server's own CPU time per request (user and system time from `/proc/PID/stat` of the server,
its workers and their children, over the requests answered), in `BENCH_ANCHOR_ROUNDS` rounds
whose order rotates; then the same with the servers confined to `BENCH_CONFINED_CORES` cores
with `taskset` and the load generator on the others (`wrk -t8`), the case of a unit with
`CPUAffinity=` or a container with a CPU limit. Either knob at 0 leaves its part out.

The flood figure (a client's ping p99 beside an HPACK flood without a token) comes from a script
of its own, which needs root and cores of its own for each side; it is not part of this run:

```sh
cmake --preset release && cmake --build --preset release
unshare -n python3 bench/flood.py      # as root; --help lists its knobs (BENCH_FLOOD_*)
```

`bench/wakeups.py` (`unshare -n python3 bench/wakeups.py`, as root, after one run of this
script has built what it uses) counts per request the wake-ups, CPU time and run-queue wait of
the service's threads and nginx's processes.
"""


def knob_lines(knobs: SimpleNamespace) -> list[str]:
    """The knobs with their defaults and the values of this run."""
    lines = ["| knob | default | this run | what it sets |", "|---|---|---|---|"]
    for knob in KNOBS:
        value = getattr(knobs, knob.name.removeprefix("BENCH_").lower())
        lines.append(f"| `{knob.name}` | {knob.default} | {value} | {knob.meaning} |")
    return lines


def machine_lines(workers: int, when: datetime.datetime) -> list[str]:
    """What the run's machine was, as far as this process can read it."""
    system = "Linux"
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("PRETTY_NAME="):
                system = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return [
        f"- when: {when:%Y-%m-%d %H:%M} UTC",
        f"- commit: {os.environ.get('BENCH_COMMIT') or 'unknown'}",
        f"- CPU: {cpu_model()}, {os.cpu_count()} cores, of which this run used {workers} "
        "(the service's worker loops, nginx's and h2o's workers)",
        f"- system: {system}, kernel {platform.release()}",
        f"- load average when the run ended: {' '.join(f'{v:.1f}' for v in os.getloadavg())}",
    ]


def performance_markdown(rows: list[Row], anchor_table: list[str], knobs: SimpleNamespace,
                         workers: int, when: datetime.datetime) -> str:
    lines = [PERFORMANCE_INTRO.rstrip("\n"), "", "## Knobs", "",
             "Environment variables, read by `bench/run.py`:", "", *knob_lines(knobs), "",
             "## The run", "", *machine_lines(workers, when), ""]
    if rows:
        lines += [*table_lines(rows, knobs, workers, when), ""]
    else:
        lines += ["Nothing was measured: the run's log on standard error says why.", ""]
    if anchor_table:
        lines += [*anchor_lines(anchor_table)]
    return "\n".join(lines).rstrip("\n") + "\n"


def write_whole(path: Path, text: str) -> None:
    """Replaces `path` with `text` at once, so that a run that fails midway leaves the file
    as it was."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=path.parent, prefix=f".{path.name}.",
                                     delete=False) as out:
        out.write(text)
    os.chmod(out.name, 0o644)
    os.replace(out.name, path)


def commit_text() -> str:
    """The commit measured, and whether the tree held changes beside it."""
    def git(*args: str) -> str:
        done = subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""

    commit = git("rev-parse", "--short=12", "HEAD")
    if not commit:
        return "unknown (no git checkout)"
    subject = git("log", "-1", "--format=%s")
    dirty = " with uncommitted changes" if git("status", "--porcelain", "--untracked-files=no") else ""
    return f"{commit}{dirty} ({subject[:80]})"


def write_target(argv: list[str]) -> Optional[Path]:
    """The file named by --write FILE (or --write=FILE), as an absolute path."""
    for i, arg in enumerate(argv):
        if arg == "--write" and i + 1 < len(argv):
            return Path(argv[i + 1]).resolve()
        if arg.startswith("--write="):
            return Path(arg.removeprefix("--write=")).resolve()
    return None


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


# ---- paired, interleaved rounds ---------------------------------------------------------


@dataclass(frozen=True)
class Sample:
    """One slice of one side: a rate (requests or lines per second) and, for HTTP load, the
    99th percentile latency and the failed requests."""

    rate: float
    p99_us: Optional[float] = None
    errors: int = 0
    requests: Optional[int] = None  # the requests answered in the slice, where told


Side = Callable[[int], Optional[Sample]]  # takes the slice's seconds


@dataclass
class Rounds:
    ours: list[Sample] = field(default_factory=list)
    anchor: list[Sample] = field(default_factory=list)
    pairs: list[tuple[Sample, Sample]] = field(default_factory=list)

    def ratio(self, metric: Callable[[Sample], Optional[float]]) -> Optional[Ratio]:
        ratios = []
        for o, a in self.pairs:
            ov, av = metric(o), metric(a)
            if ov is not None and av:
                ratios.append(ov / av)
        return Ratio.of_pairs(ratios)


def interleaved(ours: Side, anchor: Optional[Side], knobs: SimpleNamespace) -> Rounds:
    """A warm-up of each side, then knobs.pairs pairs of slices. The side that goes first
    alternates from pair to pair, so that neither always runs on the warmer (or the busier)
    machine. Without an anchor, ours alone is measured."""
    rounds = Rounds()
    ours(knobs.warmup)
    if anchor:
        anchor(knobs.warmup)
    for i in range(knobs.pairs):
        if anchor is None:
            o, a = ours(knobs.slice), None
        elif i % 2 == 0:
            o = ours(knobs.slice)
            a = anchor(knobs.slice)
        else:
            a = anchor(knobs.slice)
            o = ours(knobs.slice)
        if o:
            rounds.ours.append(o)
        if a:
            rounds.anchor.append(a)
        if o and a:
            rounds.pairs.append((o, a))
    return rounds


def median_of(samples: list[Sample],
              metric: Callable[[Sample], Optional[float]]) -> Optional[float]:
    values = [v for v in map(metric, samples) if v is not None]
    return statistics.median(values) if values else None


def side_text(samples: list[Sample], metric, with_errors: bool, name: str = "") -> str:
    text = num(median_of(samples, metric))
    errors = sum(s.errors for s in samples)
    if with_errors and errors:
        text += f" ({errors} errors)"
    return f"{text} {name}".rstrip()


def paired_row(figure: str, rounds: Rounds, metric, goal: str, holds, anchor_name: str = "",
               with_errors: bool = True) -> Row:
    """A row of a paired figure: each side's median slice, and the median per-pair ratio."""
    ratio = rounds.ratio(metric)
    return Row(
        figure,
        side_text(rounds.ours, metric, with_errors),
        side_text(rounds.anchor, metric, with_errors, anchor_name),
        ratio_text(ratio),
        goal,
        verdict(ratio.median if ratio else None, holds),
    )


def by_rate(s: Sample) -> Optional[float]:
    return s.rate


def by_p99(s: Sample) -> Optional[float]:
    return s.p99_us


# ---- a busy machine ---------------------------------------------------------------------


def cpu_times() -> Optional[tuple[int, int]]:
    """(stolen, total) jiffies of the whole machine so far, from /proc/stat's first line."""
    try:
        fields = Path("/proc/stat").read_text().splitlines()[0].split()
    except (OSError, IndexError):
        return None
    if fields[0] != "cpu" or len(fields) < 9:
        return None
    # user nice system idle iowait irq softirq steal: guest time is already inside user.
    ticks = [int(v) for v in fields[1:9]]
    return ticks[7], sum(ticks)


def stolen_share(before: Optional[tuple[int, int]], after: Optional[tuple[int, int]]) -> str:
    if before is None or after is None or after[1] <= before[1]:
        return NA
    return f"{100 * (after[0] - before[0]) / (after[1] - before[1]):.0f} %"


def with_stolen_share(rows_of: Callable[[], list[Row]]) -> list[Row]:
    """Takes a figure and notes beside each of its rows how much CPU time the host stole from
    the machine meanwhile, so that a reader can tell a contended run from a quiet one."""
    before = cpu_times()
    rows = rows_of()
    share = stolen_share(before, cpu_times())
    for row in rows:
        row.stolen = share
    return rows


BUSY_LOOPS = {"full": 1.0, "half": 0.5}
BUSY_LOOP_LIMIT_S = 900  # each loop ends by itself after this, whatever becomes of the run


class BusyLoops:
    """Busy loops at normal priority, as a build or a scan beside the service would be: they
    compete for the CPUs with both servers and the load generators alike. Each is a shell
    loop under `timeout`, so none outlives the run even if this script is killed. They stay
    in this script's session, which the servers share: with the kernel's autogroup scheduling
    a loop in a session of its own would weigh as much as both servers and wrk together."""

    def __init__(self, count: int) -> None:
        self.count = count
        self.procs: list[subprocess.Popen] = []

    def __enter__(self) -> "BusyLoops":
        for _ in range(self.count):
            self.procs.append(subprocess.Popen(
                ["timeout", str(BUSY_LOOP_LIMIT_S), "sh", "-c", "while :; do :; done"],
                stdin=subprocess.DEVNULL, process_group=0))
        return self

    def __exit__(self, *_exc) -> None:
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


def busy_scenarios(knobs: SimpleNamespace, cores: int) -> list[tuple[str, int]]:
    """The busy scenarios asked for, as (name, loops)."""
    chosen = []
    for name in str(knobs.busy).split(","):
        name = name.strip()
        if name in ("", "none"):
            continue
        if name not in BUSY_LOOPS:
            note(f"BENCH_BUSY: {name!r} is none of {', '.join(BUSY_LOOPS)}; left out")
            continue
        chosen.append((name, max(1, round(cores * BUSY_LOOPS[name]))))
    return chosen


# ---- processes, HTTP and the machine ----------------------------------------------------


class Lab:
    """What every figure needs: the knobs, the programs, a scratch folder, the token, and the
    servers that are up. Processes started through it are ended when the run ends."""

    def __init__(self, knobs: SimpleNamespace, tmp: Path) -> None:
        self.knobs = knobs
        self.tmp = tmp
        bin_dir = ROOT / knobs.build_dir
        self.inproc = bin_dir / "bench" / "tamber-bench"
        self.holder = bin_dir / "bench" / "tamber-hold-connections"
        self.product = Path(os.environ["BENCH_PRODUCT"])
        self.child = Path(os.environ["BENCH_CHILD"])
        self.large_product = Path(os.environ.get("BENCH_LARGE_PRODUCT", ""))
        self.large_child = Path(os.environ.get("BENCH_LARGE_CHILD", ""))
        # As many as the service runs loops: the CPUs this process may use.
        self.workers = len(os.sched_getaffinity(0)) or os.cpu_count() or 1
        self.nginx_port = knobs.nginx_port
        self.nginx_h2_port = knobs.nginx_port + 1
        self.token = secrets.token_hex(24)
        self.token_file = tmp / "token"
        self.token_file.write_text(self.token)
        self.token_file.chmod(0o600)
        self.service: Optional[subprocess.Popen] = None
        self.nginx: Optional[subprocess.Popen] = None
        self._started: list[subprocess.Popen] = []
        self.anchor_table: list[str] = []  # printed after the main table

    def spawn(self, argv: list, **kwargs) -> subprocess.Popen:
        proc = subprocess.Popen([str(a) for a in argv], **kwargs)
        self._started.append(proc)
        return proc

    def end_all(self) -> None:
        for proc in self._started:
            end(proc)

    def client(self, port: int = PORT) -> Client:
        return Client(port, self.token)


def end(proc: Optional[subprocess.Popen]) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Client:
    """One keep-alive HTTP/1.1 connection to a loopback port, with the token on every request."""

    def __init__(self, port: int, token: str) -> None:
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.token = token

    def request(self, method: str, path: str, body: Optional[dict] = None) -> tuple[int, bytes]:
        headers = {TOKEN_HEADER: self.token}
        data = None
        if body is not None:
            headers["content-type"] = "application/json"
            data = json.dumps(body).encode()
        self.conn.request(method, path, body=data, headers=headers)
        reply = self.conn.getresponse()
        return reply.status, reply.read()

    def start(self, path: Path, arg: str) -> str:
        """The start route's reply: empty when the program was started."""
        return self.request("POST", "/start", {"path": str(path), "arg": arg})[1].decode()

    def close(self) -> None:
        self.conn.close()


def wait_for_port(port: int, seconds: float = 5) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kib(pids: list[int]) -> Optional[int]:
    """The resident sets of the given processes, added up."""
    total = 0
    for pid in pids:
        try:
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            return None
        found = re.search(r"^VmRSS:\s+(\d+)", status, re.M)
        total += int(found.group(1)) if found else 0
    return total


def scheduling(pids: list[int]) -> list[int]:
    """CPU ns, run-queue wait ns, voluntary and involuntary switches, over all the threads of
    the given processes (/proc/PID/task/*/schedstat and status)."""
    totals = [0, 0, 0, 0]
    for pid in pids:
        for task in Path(f"/proc/{pid}/task").glob("*"):
            try:
                cpu, wait, _ = (task / "schedstat").read_text().split()
                status = (task / "status").read_text().splitlines()
            except OSError:
                continue  # a thread that ended meanwhile
            totals[0] += int(cpu)
            totals[1] += int(wait)
            for line in status:
                if line.startswith("voluntary_ctxt_switches"):
                    totals[2] += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches"):
                    totals[3] += int(line.split()[1])
    return totals


def children_of(pid: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # The command name may hold spaces; the fields after its ')' do not.
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def shmem_kib() -> Optional[int]:
    found = re.search(r"^Shmem:\s+(\d+) kB", Path("/proc/meminfo").read_text(), re.M)
    return int(found.group(1)) if found else None


def best_seconds(action: Callable[[], bool], runs: int = 3) -> Optional[float]:
    """The fastest wall time of a few runs of an action that reports its own success."""
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        if not action():
            return None
        s = time.perf_counter() - t0
        best = s if best is None else min(best, s)
    return best


def quiet(argv: list) -> bool:
    done = subprocess.run([str(a) for a in argv], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    return done.returncode == 0


def read_through(path: Path) -> None:
    """Reads a file once, so that every side then reads it from the page cache."""
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def write_random(f, size: int, rng: Callable[[int], bytes] = os.urandom) -> None:
    """Appends `size` bytes from `rng` to an open file, a few MiB at a time."""
    while size > 0:
        chunk = min(size, 8 * MIB)
        f.write(rng(chunk))
        size -= chunk


def run_inproc(lab: Lab, pattern: str, env: dict, *options: str) -> dict[tuple[str, str], float]:
    """The figures of one filter of the in-process benchmarks: {(benchmark, counter): value},
    read from Google Benchmark's CSV."""
    if not os.access(lab.inproc, os.X_OK):
        return {}
    done = subprocess.run(
        [str(lab.inproc), f"--benchmark_filter={pattern}", "--benchmark_format=csv", *options],
        env={**os.environ, **env}, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    text = done.stdout
    head = text.find("name,")
    if head < 0:
        return {}
    figures = {}
    for record in csv.DictReader(io.StringIO(text[head:])):
        name = record["name"].split("/", 1)[0]
        if record.get("error_occurred") == "true":
            continue
        for counter, value in record.items():
            if counter != "name" and value:
                try:
                    figures[(name, counter)] = float(value)
                except ValueError:
                    pass
    return figures


# ---- the load generators ----------------------------------------------------------------


def run_load(argv: list[str], parse: Callable[[str], Optional[Sample]]) -> Optional[Sample]:
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return parse(done.stdout) if done.returncode == 0 else None


def wrk(lab: Lab, port: int, path: str, connections: int, seconds: int) -> Optional[Sample]:
    return run_load(
        ["wrk", f"-t{lab.knobs.wrk_threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
         "-H", f"{TOKEN_HEADER}: {lab.token}", f"http://127.0.0.1:{port}{path}"], parse_wrk)


def parse_wrk(out: str) -> Optional[Sample]:
    rate = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    if not rate:
        return None
    p99 = None
    latency = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
    if latency:
        p99 = float(latency.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6, "m": 6e7}[latency.group(2)]
    errors = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses:\s+(\d+)", out))
    sockets = re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if sockets:
        errors += sum(int(n) for n in sockets.groups())
    total = re.search(r"^\s*(\d+) requests in", out, re.M)
    return Sample(float(rate.group(1)), p99, errors, int(total.group(1)) if total else None)


def h2load(lab: Lab, port: int, path: str, seconds: int) -> Optional[Sample]:
    return run_load(
        ["h2load", f"-t{lab.knobs.wrk_threads}", "-c64", "-m16", f"-D{seconds}",
         "--warm-up-time=500ms", "-H", f"{TOKEN_HEADER}: {lab.token}",
         f"http://127.0.0.1:{port}{path}"], parse_h2load)


def parse_h2load(out: str) -> Optional[Sample]:
    rate = re.search(r"^finished in [^,]+, ([\d.]+) req/s", out, re.M)
    if not rate:
        return None
    errors = 0
    requests = re.search(r"^requests: .* (\d+) failed, (\d+) errored", out, re.M)
    if requests:
        errors += int(requests.group(1)) + int(requests.group(2))
    codes = re.search(r"^status codes: .* (\d+) 4xx, (\d+) 5xx", out, re.M)
    if codes:
        errors += int(codes.group(1)) + int(codes.group(2))
    done = re.search(r"^requests: \d+ total, \d+ started, (\d+) done", out, re.M)
    return Sample(float(rate.group(1)), None, errors, int(done.group(1)) if done else None)


# ---- servers ----------------------------------------------------------------------------


def start_service(lab: Lab, program: Path, name: str) -> Optional[subprocess.Popen]:
    with open(lab.tmp / f"{name}.log", "wb") as out:
        proc = lab.spawn([program, "--auth-token-file", lab.token_file], stdout=out,
                         stderr=subprocess.STDOUT)
    if not wait_for_port(PORT):
        note(f"{name} did not open 127.0.0.1:{PORT}:")
        sys.stderr.write((lab.tmp / f"{name}.log").read_text(errors="replace"))
        end(proc)
        return None
    client = lab.client()
    client.request("GET", "/ping")
    client.close()
    return proc


NGINX_CONF = """\
worker_processes {workers};
worker_rlimit_nofile {nofile};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log warn;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 300s;
  keepalive_requests 1000000000;
  open_file_cache max=16;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    listen 127.0.0.1:{h2_port} http2;
    root {dir}/www;
    location = /ping {{ default_type "text/plain; charset=utf-8"; return 200 "ok"; }}
    location = /logs {{ default_type "text/plain"; }}
  }}
}}
"""


def start_nginx(lab: Lab) -> Optional[subprocess.Popen]:
    """nginx with as many worker processes as the service has worker threads: ping is a
    fixed reply, logs a static file (written by the logs figure)."""
    conf_dir = lab.tmp / "nginx"
    (conf_dir / "www").mkdir(parents=True)
    (conf_dir / "logs").mkdir()
    for d in (conf_dir, conf_dir / "www", conf_dir / "logs"):
        d.chmod(0o755)
    conf = conf_dir / "nginx.conf"
    conf.write_text(NGINX_CONF.format(
        workers=lab.workers, nofile=resource.getrlimit(resource.RLIMIT_NOFILE)[0],
        dir=conf_dir, connections=lab.knobs.idle_connections + 1000, port=lab.nginx_port,
        h2_port=lab.nginx_h2_port))
    with open(lab.tmp / "nginx.err", "wb") as err:
        proc = lab.spawn(["nginx", "-p", conf_dir, "-c", conf, "-e",
                          conf_dir / "logs" / "error.log"], stderr=err)
    if not wait_for_port(lab.nginx_port):
        note("nginx did not start:")
        for f in (lab.tmp / "nginx.err", conf_dir / "logs" / "error.log"):
            if f.exists():
                sys.stderr.write(f.read_text(errors="replace"))
        end(proc)
        return None
    time.sleep(0.5)
    return proc


def nginx_pids(lab: Lab) -> list[int]:
    return [lab.nginx.pid, *children_of(lab.nginx.pid)] if lab.nginx else []


# ---- the figures ------------------------------------------------------------------------


def figure_memory(lab: Lab) -> list[Row]:
    """Resident size idle and with many idle keep-alive connections that have each had one
    reply; nginx's master and workers added up. Taken before any load, in this run."""
    n = lab.knobs.idle_connections
    log(f"memory, idle and with {n} idle keep-alive connections")
    ours_idle = rss_kib([lab.service.pid])
    ours_held = hold_connections(lab, PORT, lambda: [lab.service.pid], lab.token)
    nginx_idle = nginx_held = None
    if lab.nginx:
        nginx_idle = rss_kib(nginx_pids(lab))
        nginx_held = hold_connections(lab, lab.nginx_port, lambda: nginx_pids(lab), None)

    def mib(kib):
        return None if kib is None else kib / 1024

    def more(held, idle):
        return None if held is None or idle is None else (held - idle) / 1024

    idle_o, idle_n = mib(ours_idle), mib(nginx_idle)
    more_o, more_n = more(ours_held, ours_idle), more(nginx_held, nginx_idle)
    held_ratio = Ratio.single(more_o, more_n)
    return [
        Row("memory idle, MiB RSS", num(idle_o, "{:.1f}"), f"{num(idle_n, '{:.1f}')} nginx",
            ratio_text(Ratio.single(idle_o, idle_n)), "< 8", verdict(idle_o, lambda v: v < 8)),
        Row(f"memory +{n} idle conn, MiB more", num(more_o, "{:.1f}"),
            f"{num(more_n, '{:.1f}')} nginx", ratio_text(held_ratio), "<= 1.5x nginx",
            verdict(held_ratio.median if held_ratio else None, lambda r: r <= 1.5)),
    ]


def hold_connections(lab: Lab, port: int, pids: Callable[[], list[int]],
                     token: Optional[str]) -> Optional[int]:
    """The resident size of `pids` while the holder keeps its connections open and idle."""
    argv = [lab.holder, port, lab.knobs.idle_connections, "/ping"] + ([token] if token else [])
    holder = lab.spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    output = []
    held = False
    with selectors.DefaultSelector() as sel:
        sel.register(holder.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + 60
        while not held and time.monotonic() < deadline:
            if not sel.select(timeout=1):
                continue
            line = holder.stdout.readline()
            if not line:
                break
            output.append(line)
            held = line.startswith("held")
    rss = None
    if held:
        time.sleep(0.3)
        rss = rss_kib(pids())
    else:
        note("the connections could not be held: " + "".join(output).strip())
    holder.stdin.close()
    end(holder)
    return rss


def against_nginx(lab: Lab, load: Callable[[int, int], Optional[Sample]],
                  nginx_port: int) -> Rounds:
    """Paired rounds of one load (given a port and seconds) on the service and on nginx."""
    return interleaved(lambda s: load(PORT, s),
                       (lambda s: load(nginx_port, s)) if lab.nginx else None, lab.knobs)


def figure_ping_h1(lab: Lab, connections: int) -> list[Row]:
    log(f"ping, HTTP/1.1, {connections} connections, {lab.knobs.pairs} pairs")
    rounds = against_nginx(lab, lambda port, s: wrk(lab, port, "/ping", connections, s),
                           lab.nginx_port)
    return [
        paired_row(f"ping h1, {connections} conn, req/s", rounds, by_rate, ">= 1.0",
                   lambda r: r >= 1.0),
        paired_row(f"ping h1, {connections} conn, p99 us", rounds, by_p99, "<= 1.0",
                   lambda r: r <= 1.0, with_errors=False),
    ]


def figure_ping_h2(lab: Lab) -> list[Row]:
    log(f"ping, HTTP/2 prior knowledge, 64 connections x 16 streams, {lab.knobs.pairs} pairs")
    rounds = against_nginx(lab, lambda port, s: h2load(lab, port, "/ping", s), lab.nginx_h2_port)
    return [paired_row("ping h2, 64 conn x 16 streams, req/s", rounds, by_rate, ">= 1.0",
                       lambda r: r >= 1.0)]


def figure_logs(lab: Lab, goal: float = 0.8) -> list[Row]:
    """The logs route with a full ring of 100 lines of 80 bytes, beside nginx serving the very
    body the service returned as a static file."""
    log("filling the log ring: 100 lines of 80 bytes")
    client = lab.client()
    reply = client.start(lab.child, "100,80")
    if reply:
        note(f"the service did not start the bench child: {reply}")
    body = b""
    for _ in range(100):
        body = client.request("GET", "/logs")[1]
        if sum(1 for line in body.split(b"\n") if line) >= 100:
            break
        time.sleep(0.05)
    if lab.nginx:
        static = lab.tmp / "nginx" / "www" / "logs"
        static.write_bytes(body)
        static.chmod(0o644)
    log(f"logs, HTTP/1.1, 64 connections, {len(body)}-byte body, {lab.knobs.pairs} pairs")
    rounds = against_nginx(lab, lambda port, s: wrk(lab, port, "/logs", 64, s), lab.nginx_port)
    if lab.nginx:
        theirs = lab.client(lab.nginx_port)
        if theirs.request("GET", "/logs")[1] != client.request("GET", "/logs")[1]:
            note("nginx's logs body differs from the service's")
        theirs.close()
    client.close()
    return [paired_row("logs h1 (100 x 80 B), 64 conn, req/s", rounds, by_rate, f">= {goal}",
                       lambda r: r >= goal, anchor_name="static file")]


def figure_hashing(lab: Lab) -> list[Row]:
    """A large file hashed by openssl, sha256sum, the start route (its mismatch reply) and
    file_sha256 in process, all from the page cache; best of three each."""
    size_mib = lab.knobs.hash_mib
    log(f"hashing a {size_mib} MiB file")
    big = lab.tmp / "big.bin"
    with open(big, "wb") as f:
        write_random(f, size_mib * MIB)
    read_through(big)
    with open(big, "rb") as f:
        want = hashlib.file_digest(f, "sha256").hexdigest()

    openssl_s = best_seconds(lambda: quiet(["openssl", "dgst", "-sha256", big]))
    sha256sum_s = best_seconds(lambda: quiet(["sha256sum", big]))
    client = lab.client()
    replies = []

    def start_route() -> bool:
        replies.append(client.start(big, ""))
        return True

    route_s = best_seconds(start_route)
    client.close()
    if any(f"is: {want}." not in r for r in replies):
        note(f"the start route's mismatch reply does not name the file's digest: {replies[-1]}")
        route_s = None
    inproc = run_inproc(lab, "^BM_file_sha256/", {"TAMBER_BENCH_HASH_FILE": str(big)})
    big.unlink()

    def mibps(seconds):
        return None if seconds is None else size_mib / seconds

    inproc_bps = inproc.get(("BM_file_sha256", "bytes_per_second"))
    openssl, sha256sum = mibps(openssl_s), mibps(sha256sum_s)
    anchor_name, anchor = max([("openssl dgst", openssl or 0), ("sha256sum", sha256sum or 0)],
                              key=lambda named: named[1])
    anchor = anchor or None
    rows = []
    for how, ours in (("start route", mibps(route_s)),
                      ("file_sha256", inproc_bps / MIB if inproc_bps else None)):
        ratio = Ratio.single(ours, anchor)
        rows.append(Row(f"hash {size_mib} MiB, {how}, MiB/s", num(ours),
                        f"{num(anchor)} {anchor_name}", ratio_text(ratio), ">= 0.9",
                        verdict(ratio.median if ratio else None, lambda r: r >= 0.9)))
    rows.append(Row("  openssl dgst / sha256sum, MiB/s", "", f"{num(openssl)} / {num(sha256sum)}"))
    return rows


def figure_large_program(lab: Lab) -> list[Row]:
    """Start to reply for a large allowed program, through the service that allows it, beside
    openssl hashing the same file plus a bare spawn of it; and how much shared memory (the
    kernel's Shmem) the system holds more while the program runs."""
    size_mib = lab.knobs.large_mib
    starts = lab.knobs.large_starts
    figure = f"start to reply, {size_mib} MiB program, med ms"
    shmem_figure = f"  Shmem while the {size_mib} MiB program runs, MiB more"
    if not lab.large_product.is_file() or not lab.large_child.is_file():
        note("no service that allows the large program was built")
        return [Row(figure, NA), Row(shmem_figure, NA)]
    log(f"start to reply for a {size_mib} MiB program, {starts} starts")
    read_through(lab.large_child)
    dgst_s = best_seconds(lambda: quiet(["openssl", "dgst", "-sha256", lab.large_child]))
    spawn = run_inproc(lab, "^BM_bare_spawn", {"TAMBER_BENCH_FIXTURE_CHILD": str(lab.large_child),
                                               "TAMBER_BENCH_FIXTURE_ARG": "wait",
                                               "TAMBER_BENCH_STARTS": str(starts)})
    spawn_us = spawn.get(("BM_bare_spawn", "median_us"))

    service = start_service(lab, lab.large_product, "large-service")
    times_ms: list[float] = []
    shmem_before = shmem_running = None
    if service:
        client = lab.client()
        shmem_before = shmem_kib()
        for _ in range(starts):
            t0 = time.perf_counter()
            reply = client.start(lab.large_child, "wait")
            t1 = time.perf_counter()
            if reply:
                note(f"the service did not start the large program: {reply}")
                break
            times_ms.append((t1 - t0) * 1e3)
        if times_ms:
            shmem_running = shmem_kib()
        client.request("POST", "/stop")
        client.close()
        end(service)

    start_ms = statistics.median(times_ms) if times_ms else None
    dgst_ms = None if dgst_s is None else dgst_s * 1e3
    spawn_ms = None if spawn_us is None else spawn_us / 1e3
    anchor_ms = None if dgst_ms is None or spawn_ms is None else dgst_ms + spawn_ms
    grown = (None if shmem_before is None or shmem_running is None
             else (shmem_running - shmem_before) / 1024)
    ratio = Ratio.single(start_ms, anchor_ms)
    # Run from its own file under a read lease, the program is read once and never copied:
    # what the system's Shmem moves by meanwhile is other processes' doing, a few MiB at most.
    return [
        Row(figure, num(start_ms),
            f"{num(anchor_ms)} = {num(dgst_ms)} openssl dgst"
            f" + {num(spawn_ms, '{:.1f}')} bare spawn",
            ratio_text(ratio), "<= 1.2",
            verdict(None if ratio is None else ratio.median, lambda r: r <= 1.2)),
        Row(shmem_figure, num(grown), f"{size_mib} file size",
            ratio_text(Ratio.single(grown, size_mib)), "< 8, no copy",
            verdict(grown, lambda g: g < 8)),
    ]


def figure_capture(lab: Lab) -> list[Row]:
    """Capture into the log ring (the in-process benchmark: three captures of N lines) in
    pairs with `wc -l` counting the very same stream three times."""
    lines = lab.knobs.capture_lines
    log(f"capture of {lines} lines of 16 bytes, {lab.knobs.pairs} pairs")
    env = {"TAMBER_BENCH_CHILD": str(lab.child), "TAMBER_BENCH_CAPTURE_LINES": str(lines)}

    def ours(_seconds: int) -> Optional[Sample]:
        rate = run_inproc(lab, "^BM_capture_lines", env).get(("BM_capture_lines",
                                                               "lines_per_second"))
        return Sample(rate) if rate else None

    def wc(_seconds: int) -> Optional[Sample]:
        total = 0.0
        for _ in range(3):
            t0 = time.perf_counter()
            child = subprocess.Popen([str(lab.child), f"{lines},16"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
            counter = subprocess.run(["wc", "-l"], stdin=child.stderr, stdout=subprocess.PIPE,
                                     text=True)
            child.stderr.close()
            child.wait()
            total += time.perf_counter() - t0
            if counter.stdout.strip() != str(lines):
                note(f"wc -l counted {counter.stdout.strip()} lines, not {lines}")
                return None
        return Sample(3 * lines / total)

    rounds = interleaved(ours, wc, lab.knobs)
    figure = f"capture {lines / 1e6:g}M lines, lines/s"
    return [paired_row(figure, rounds, by_rate, ">= 0.5", lambda r: r >= 0.5,
                       anchor_name="wc -l", with_errors=False)]


def figure_start_to_reply(lab: Lab) -> list[Row]:
    """The tests' fixture child started again and again in process, each start stopping the
    child before, beside posix_spawn of the same program after killing and reaping the one
    before. The goal is on what the service adds over a bare spawn and hashing the file."""
    n = lab.knobs.starts
    log(f"start to reply over {n} starts")
    env = {"TAMBER_BENCH_STARTS": str(n)}
    figures = run_inproc(lab, "^BM_start_to_reply", env)
    figures.update(run_inproc(lab, "^BM_bare_spawn", env))
    hashing = figures.get(("BM_start_to_reply", "hash_median_us"))
    rows = []
    for stat, counter in (("med", "median_us"), ("p99", "p99_us")):
        ours = figures.get(("BM_start_to_reply", counter))
        bare = figures.get(("BM_bare_spawn", counter))
        over = None if None in (ours, bare, hashing) else ours - bare - hashing
        rows.append(Row(f"start to reply, {stat} us", num(ours), f"{num(bare)} bare spawn",
                        ratio_text(Ratio.single(ours, bare)),
                        f"{num(over, '{:+.0f}')} us over spawn+hash < 1000",
                        verdict(over, lambda v: v < 1000)))
    rows.append(Row("  hashing the fixture child, median us", num(hashing)))
    return rows


def figure_log_ring(lab: Lab) -> list[Row]:
    log("log ring push and text")
    figures = run_inproc(lab, "^BM_log_ring_", {}, "--benchmark_min_time=0.2")
    push = figures.get(("BM_log_ring_push", "items_per_second"))
    push_anchor = figures.get(("BM_log_ring_push_anchor", "items_per_second"))
    text = figures.get(("BM_log_ring_text", "bytes_per_second"))
    text_anchor = figures.get(("BM_log_ring_text_anchor", "bytes_per_second"))

    def mibps(v):
        return None if v is None else v / MIB

    return [
        Row("log ring push (full ring), pushes/s", num(push), f"{num(push_anchor)} deque+mutex",
            ratio_text(Ratio.single(push, push_anchor))),
        Row("log ring text (full ring), MiB/s", num(mibps(text)),
            f"{num(mibps(text_anchor))} plain join", ratio_text(Ratio.single(text, text_anchor))),
    ]


# Where each figure's rows appear in the table.
TABLE_ORDER = ("ping h1 64", "ping h1 256", "ping h2", "logs", "hashing", "capture",
               "start to reply", "large program", "memory", "log ring")


def measure(lab: Lab) -> list[Row]:
    """Runs every figure while the servers it needs are up, and returns the table's rows."""
    log(f"starting the service and nginx ({lab.workers} worker threads and processes)")
    lab.service = start_service(lab, lab.product, "service")
    if not lab.service:
        return []
    lab.nginx = start_nginx(lab)

    rows: dict[str, list[Row]] = {}
    rows["memory"] = figure_memory(lab)  # first: before any load has grown either side
    rows.update(contended_figures(lab))
    busy = busy_scenarios(lab.knobs, lab.workers)
    for name, loops in busy:
        log(f"busy machine, {name}: {loops} busy loops beside both servers")
        with BusyLoops(loops):
            busy_rows = contended_figures(lab, logs_goal=0.9)
        for figure, figure_rows in busy_rows.items():
            for row in figure_rows:
                row.figure = f"[busy {name}, {loops} loops] {row.figure}"
            rows[f"{figure} busy {name}"] = figure_rows
    end(lab.nginx)
    rows["hashing"] = with_stolen_share(lambda: figure_hashing(lab))
    end(lab.service)  # the large program's service takes the port next
    rows["large program"] = with_stolen_share(lambda: figure_large_program(lab))
    rows["capture"] = with_stolen_share(lambda: figure_capture(lab))
    rows["log ring"] = figure_log_ring(lab)
    lab.anchor_table = figure_anchors(lab)  # last: it starts servers of its own on the port
    order = [*TABLE_ORDER]
    for name, _ in busy:
        order += [f"{figure} busy {name}" for figure in CONTENDED_FIGURES]
    return [row for name in order for row in rows.get(name, [])]


# The figures taken on an idle machine and again under each busy scenario.
CONTENDED_FIGURES = ("ping h1 64", "ping h1 256", "ping h2", "logs", "start to reply")


def contended_figures(lab: Lab, logs_goal: float = 0.8) -> dict[str, list[Row]]:
    """The figures that show how the service shares the CPUs: both pings, logs, and start to
    reply, each with the stolen share beside it. Needs the service and nginx up. The busy
    scenarios hold the logs route to a goal of its own (0.9 of nginx's, against 0.8 idle)."""
    return {
        "ping h1 64": with_stolen_share(lambda: figure_ping_h1(lab, 64)),
        "ping h1 256": with_stolen_share(lambda: figure_ping_h1(lab, 256)),
        "logs": with_stolen_share(lambda: figure_logs(lab, logs_goal)),
        "ping h2": with_stolen_share(lambda: figure_ping_h2(lab)),
        "start to reply": with_stolen_share(lambda: figure_start_to_reply(lab)),
    }


# ---- the anchors: ours beside nginx, h2o and a bare epoll floor ----------------------------

H2O_CONF = """\
num-threads: {threads}
user: nobody
error-log: {dir}/error.log
hosts:
  "127.0.0.1:{port}":
    listen:
      host: 127.0.0.1
      port: {port}
    paths:
      /ping:
        file.file: {dir}/ping
"""

# Ports of the anchors table's own servers: nginx (HTTP/1.1, then h2c), h2o (both), the floor.
ANCHOR_NGINX_PORT = 47896
ANCHOR_H2O_PORT = 47898
ANCHOR_FLOOR_PORT = 47899


@dataclass
class AnchorServer:
    """One server of the anchors table: how to reach it and the processes its CPU time is
    counted over (the server, its workers and their children)."""

    name: str
    h1_port: int
    h2_port: Optional[int]
    proc: Optional[subprocess.Popen] = None

    def pids(self) -> list[int]:
        if not self.proc or self.proc.poll() is not None:
            return []
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children_of(pid))
        return found


def cpu_seconds(pids: list[int]) -> float:
    """User and system time of the processes, all their threads included (/proc/PID/stat)."""
    ticks = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
    return ticks / os.sysconf("SC_CLK_TCK")


def taskset(cores: Optional[str]) -> list[str]:
    return ["taskset", "-c", cores] if cores else []


def build_floor(lab: Lab) -> Optional[Path]:
    floor = lab.tmp / "floor"
    if not sh(["gcc", "-O2", "-pthread", "-o", floor, ROOT / "bench" / "floor.c"]):
        note("the floor (bench/floor.c) did not build; its column is left out")
        return None
    return floor


def start_anchor_servers(lab: Lab, placement: str, cores: Optional[str], threads: int,
                         floor: Optional[Path]) -> list[AnchorServer]:
    """Ours, nginx, h2o and the floor, each with `threads` workers, on `cores` if given."""
    servers = []
    prefix = taskset(cores)
    ours = AnchorServer("ours", PORT, PORT)
    with open(lab.tmp / f"anchor-ours-{placement}.log", "wb") as out:
        ours.proc = lab.spawn([*prefix, lab.product, "--auth-token-file", lab.token_file],
                              stdout=out, stderr=subprocess.STDOUT)
    if wait_for_port(PORT):
        servers.append(ours)
    else:
        note(f"the service did not start for the anchors table ({placement})")
    conf_dir = lab.tmp / f"anchor-nginx-{placement}"
    for d in (conf_dir, conf_dir / "www", conf_dir / "logs"):
        d.mkdir(parents=True, exist_ok=True)
        d.chmod(0o755)
    conf = conf_dir / "nginx.conf"
    conf.write_text(NGINX_CONF.format(
        workers=threads, nofile=resource.getrlimit(resource.RLIMIT_NOFILE)[0], dir=conf_dir,
        connections=4096, port=ANCHOR_NGINX_PORT, h2_port=ANCHOR_NGINX_PORT + 1))
    if shutil.which("nginx"):
        nginx = AnchorServer("nginx", ANCHOR_NGINX_PORT, ANCHOR_NGINX_PORT + 1)
        with open(conf_dir / "nginx.err", "wb") as err:
            # Its workers inherit the master's affinity.
            nginx.proc = lab.spawn([*prefix, "nginx", "-p", conf_dir, "-c", conf, "-e",
                                    conf_dir / "logs" / "error.log"], stderr=err)
        if wait_for_port(ANCHOR_NGINX_PORT):
            servers.append(nginx)
        else:
            note(f"nginx did not start for the anchors table ({placement})")
    h2o_dir = lab.tmp / f"anchor-h2o-{placement}"
    h2o_dir.mkdir(parents=True, exist_ok=True)
    h2o_dir.chmod(0o777)  # it writes its log as nobody
    (h2o_dir / "ping").write_text("ok")
    (h2o_dir / "ping").chmod(0o644)
    (h2o_dir / "h2o.conf").write_text(H2O_CONF.format(threads=threads, dir=h2o_dir,
                                                      port=ANCHOR_H2O_PORT))
    if shutil.which("h2o"):
        h2o = AnchorServer("h2o", ANCHOR_H2O_PORT, ANCHOR_H2O_PORT)
        with open(h2o_dir / "h2o.err", "wb") as err:
            h2o.proc = lab.spawn([*prefix, "h2o", "-c", h2o_dir / "h2o.conf"], stdout=err,
                                 stderr=subprocess.STDOUT)
        if wait_for_port(ANCHOR_H2O_PORT):
            servers.append(h2o)
        else:
            note(f"h2o did not start for the anchors table ({placement}); "
                 "scripts/setup.sh --bench installs it")
    else:
        note("no h2o: scripts/setup.sh --bench installs it; its column is left out")
    if floor:
        bare = AnchorServer("floor", ANCHOR_FLOOR_PORT, None)
        bare.proc = lab.spawn([*prefix, floor, ANCHOR_FLOOR_PORT, threads])
        if wait_for_port(ANCHOR_FLOOR_PORT):
            servers.append(bare)
    time.sleep(0.5)
    return servers


@dataclass
class AnchorLoad:
    figure: str
    h2: bool
    connections: int


def anchor_slice(lab: Lab, server: AnchorServer, load: AnchorLoad, seconds: int,
                 load_cores: Optional[str], load_threads: int) -> Optional[tuple[Sample, float]]:
    """One slice of `load` on `server`: the sample and the server's CPU microseconds per
    request answered."""
    port = server.h2_port if load.h2 else server.h1_port
    url = f"http://127.0.0.1:{port}/ping"
    if load.h2:
        argv = [*taskset(load_cores), "h2load", f"-t{load_threads}", f"-c{load.connections}",
                "-m16", f"-D{seconds}", "-H", f"{TOKEN_HEADER}: {lab.token}", url]
        parse = parse_h2load
    else:
        argv = [*taskset(load_cores), "wrk", f"-t{load_threads}", f"-c{load.connections}",
                f"-d{seconds}s", "--latency", "-H", f"{TOKEN_HEADER}: {lab.token}", url]
        parse = parse_wrk
    pids = server.pids()
    before = cpu_seconds(pids)
    sample = run_load(argv, parse)
    used = cpu_seconds(pids) - before
    if not sample or not sample.requests:
        return None
    return sample, used * 1e6 / sample.requests


def spread(values: list[float], form: str) -> str:
    if not values:
        return NA
    mid = form.format(statistics.median(values))
    return mid if len(values) == 1 else \
        f"{mid} ({form.format(min(values))}-{form.format(max(values))})"


def figure_anchors(lab: Lab) -> list[str]:
    """The anchors table: ours, nginx, h2o and the floor under the same loads, each slice's
    CPU time per request from the servers' own /proc/PID/stat, in rounds whose order rotates;
    then the same with the servers confined to a few cores and the load on the others.
    Returns the table's lines."""
    rounds = lab.knobs.anchor_rounds
    if rounds <= 0:
        return []
    floor = build_floor(lab)
    cpus = sorted(os.sched_getaffinity(0))
    placements = [("all cores shared", None, len(cpus), None, lab.knobs.wrk_threads)]
    k = lab.knobs.confined_cores
    if 0 < k < len(cpus):
        servers_on = ",".join(str(c) for c in cpus[:k])
        load_on = ",".join(str(c) for c in cpus[k:])
        placements.append((f"servers on {k} cores, load on the other {len(cpus) - k}",
                           servers_on, k, load_on, min(8, len(cpus) - k)))
    loads = [AnchorLoad("h1 64 conn", False, 64), AnchorLoad("h1 256 conn", False, 256),
             AnchorLoad("h2 64 conn x 16 streams", True, 64)]
    names = ["ours", "nginx", "h2o", "floor"]
    lines = []
    for placement, cores, threads, load_cores, load_threads in placements:
        log(f"anchors, {placement}: {rounds} rounds of {lab.knobs.slice} s slices a server")
        servers = start_anchor_servers(lab, placement.split(",")[0].replace(" ", "-"), cores,
                                       threads, floor)
        try:
            lines += [f"| {placement} | " + " | ".join(names) + " |",
                      "|---|" + "---|" * len(names)]
            for load in loads:
                taking = [sv for sv in servers if not load.h2 or sv.h2_port]
                samples: dict[str, list[tuple[Sample, float]]] = {sv.name: [] for sv in taking}
                for sv in taking:  # a warm-up of each
                    anchor_slice(lab, sv, load, lab.knobs.warmup, load_cores, load_threads)
                for r in range(rounds):
                    order = taking[r % len(taking):] + taking[:r % len(taking)]
                    for sv in order:
                        got = anchor_slice(lab, sv, load, lab.knobs.slice, load_cores,
                                           load_threads)
                        if got:
                            samples[sv.name].append(got)

                def cells(metric, form):
                    out = []
                    for name in names:
                        got = samples.get(name)
                        if got is None:
                            out.append("")
                            continue
                        out.append(spread([v for v in map(metric, got) if v is not None], form))
                    return " | ".join(out)

                lines.append(f"| {load.figure}, req/s | "
                             + cells(lambda g: g[0].rate / 1000, "{:.0f} k") + " |")
                if not load.h2:
                    lines.append(f"| {load.figure}, p99 ms | "
                                 + cells(lambda g: g[0].p99_us and g[0].p99_us / 1000,
                                         "{:.2f}") + " |")
                lines.append(f"| {load.figure}, CPU us/request | "
                             + cells(lambda g: g[1], "{:.1f}") + " |")
            lines.append("")
        finally:
            for sv in servers:
                end(sv.proc)
    return lines


# ---- set-up and build -------------------------------------------------------------------


def sh(argv: list, **kwargs) -> bool:
    """Runs a set-up step with its output on standard error, where the log goes."""
    return subprocess.run([str(a) for a in argv], stdout=sys.stderr, **kwargs).returncode == 0


def sha256_of(path: Path) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def build_product(name: str, digest: str, jobs: int) -> Optional[Path]:
    """A release build of the service alone, allowing the program with this digest."""
    build = ROOT / "build" / name
    ok = sh(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DTAMBER_HELPER_BUILD_TESTS=OFF", "-DTAMBER_HELPER_BUILD_BENCH=OFF",
             f"-DTAMBER_HELPER_EXPECTED_SHA256={digest}"], stderr=sys.stderr)
    ok = ok and sh(["cmake", "--build", build, f"-j{jobs}", "--target", "tamber-helper"])
    return build / "src" / "tamber-helper" if ok else None


def make_large_program(child: Path, size: int) -> Path:
    """The bench child padded to `size` bytes. The kernel loads only what the ELF headers name,
    so the padding changes the file's size and digest, not what runs. The padding is the same
    every time, so the digest, and with it the build that allows it, stays put."""
    large = ROOT / "build" / "bench-large" / f"tamber-bench-child-{size // MIB}m"
    large.parent.mkdir(parents=True, exist_ok=True)
    image = child.read_bytes()
    with open(large, "wb") as f:
        f.write(image)
        write_random(f, size - len(image), random.Random(47890).randbytes)
    large.chmod(0o755)
    return large


def prepare(knobs: SimpleNamespace) -> Optional[dict]:
    """Installs, builds, and returns what the measuring half needs to find (as environment)."""
    log("setting up this machine")
    if not sh(["bash", ROOT / "scripts" / "setup.sh", "--bench"]):
        note("set-up failed")
        return None
    log("building the release preset")
    if not (sh(["cmake", "--preset", "release"], cwd=ROOT, stderr=sys.stderr)
            and sh(["cmake", "--build", "--preset", "release", f"-j{knobs.build_jobs}"],
                   cwd=ROOT)):
        note("the release build failed; nothing measured")
        return None
    child = ROOT / knobs.build_dir / "bench" / "tamber-bench-child"
    if not os.access(child, os.X_OK):
        note(f"{child} was not built; nothing measured")
        return None
    # The service allows one program, fixed at build time. For the logs and capture figures
    # it must run the bench child, so a second release build allows that one.
    digest = sha256_of(child)
    log(f"building the service that allows the bench child ({digest})")
    product = build_product("bench-product", digest, knobs.build_jobs)
    if not product:
        note("the bench build of the service failed; nothing measured")
        return None
    env = {"BENCH_PRODUCT": str(product), "BENCH_CHILD": str(child)}
    # And a third allows the bench child padded to a large file, for the large program figure.
    large = make_large_program(child, knobs.large_mib * MIB)
    large_digest = sha256_of(large)
    log(f"building the service that allows the {knobs.large_mib} MiB program ({large_digest})")
    large_product = build_product("bench-product-large", large_digest, knobs.build_jobs)
    if large_product:
        env.update(BENCH_LARGE_PRODUCT=str(large_product), BENCH_LARGE_CHILD=str(large))
    else:
        note("the build that allows the large program failed; its figure is left out")
    return env


def measure_in_namespace(target: Optional[Path]) -> None:
    """Re-runs this program to measure, in a network namespace of its own where it may."""
    me = [sys.executable, str(Path(__file__).resolve()), "--measure"]
    if target:
        me += ["--write", str(target)]

    def can(*flags: str) -> bool:
        done = subprocess.run(["unshare", *flags, "true"], stderr=subprocess.DEVNULL)
        return done.returncode == 0

    if os.geteuid() == 0 and can("--net"):
        os.execvp("unshare", ["unshare", "--net", "--", *me])
    if can("--user", "--map-root-user", "--net"):
        os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--net", "--", *me])
    log("no network namespace available: measuring on the machine's own loopback")
    os.execv(sys.executable, me)


def loopback_up() -> None:
    shown = subprocess.run(["ip", "-4", "addr", "show", "lo"], capture_output=True, text=True)
    if "127.0.0.1" not in shown.stdout or "state DOWN" in shown.stdout:
        subprocess.run(["ip", "link", "set", "lo", "up"], stderr=subprocess.DEVNULL)


def main(argv: list[str]) -> int:
    if "-h" in argv or "--help" in argv:
        print(usage())
        return 0
    target = write_target(argv)
    if ("--write" in argv or any(a.startswith("--write=") for a in argv)) and not target:
        note("--write needs a file: python3 bench/run.py --write docs/performance.md")
        return 64
    knobs = read_knobs(warn="--measure" not in argv)  # the measuring half says nothing twice
    if "--measure" in argv and "BENCH_PRODUCT" not in os.environ:
        note("--measure is the second half of a run; start with: python3 bench/run.py")
        return 1
    if "--measure" not in argv:
        env = prepare(knobs)
        if env is None:
            return 1
        os.environ.update(env, BENCH_COMMIT=commit_text())
        measure_in_namespace(target)

    loopback_up()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Stop requests end the run through the finally below, which ends every server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    with tempfile.TemporaryDirectory(prefix="tamber-bench.") as tmp:
        Path(tmp).chmod(0o755)  # nginx's workers read the static file under it
        lab = Lab(knobs, Path(tmp))
        try:
            rows = measure(lab)
        except KeyboardInterrupt:
            return 130
        finally:
            lab.end_all()
    when = datetime.datetime.now(datetime.timezone.utc)
    if rows:
        print()
        print("\n".join(table_lines(rows, knobs, lab.workers, when)))
    if lab.anchor_table:
        print()
        print("\n".join(anchor_lines(lab.anchor_table)))
    if target:
        write_whole(target, performance_markdown(rows, lab.anchor_table, knobs, lab.workers,
                                                 when))
        log(f"wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
