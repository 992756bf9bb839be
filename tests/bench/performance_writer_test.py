#!/usr/bin/env python3
"""The markdown that `bench/run.py --write FILE` writes, from a table of made-up rows: the
header with the command and every knob (its default and the run's value), the machine, the main
table with seven cells a row, the anchors table; and the file replaced whole, or not at all.

    python3 tests/bench/performance_writer_test.py SOURCE_DIR
"""

import datetime
import importlib.util
import os
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

failures = []


def check(what: str, ok: bool, detail: str = "") -> None:
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def load(source: Path):
    found = importlib.util.spec_from_file_location("bench_run", source / "bench" / "run.py")
    module = importlib.util.module_from_spec(found)
    sys.modules["bench_run"] = module  # dataclasses look their module up by name
    found.loader.exec_module(module)
    return module


def cells(line: str) -> list[str]:
    return [c.strip() for c in line.strip().strip("|").split("|")]


def main() -> int:
    bench = load(Path(sys.argv[1]))
    os.environ["BENCH_PAIRS"] = "3"
    os.environ["BENCH_BUSY"] = "none"
    os.environ["BENCH_COMMIT"] = "0123456789ab (a commit)"
    knobs = bench.read_knobs(warn=False)
    rows = [
        bench.Row("ping h1, 64 conn, req/s", "1000", "900", "1.11 (1.00-1.20)", ">= 1.0", "yes",
                  "0 %"),
        bench.Row("  openssl dgst / sha256sum, MiB/s", "", "1102 / 280", "", "", "", "0 %"),
        bench.Row("memory idle, MiB RSS", "6.6", "129.6 nginx", "0.05", "< 8", "yes"),
    ]
    anchors = ["| all cores shared | ours | nginx | h2o | floor |", "|---|---|---|---|---|",
               "| h1 64 conn, req/s | 270 k | 250 k |  | 300 k |", ""]
    when = datetime.datetime(2026, 12, 21, 14, 38, tzinfo=datetime.timezone.utc)
    text = bench.performance_markdown(rows, anchors, knobs, 15, when)
    lines = text.splitlines()

    check("it begins with the header that says how to run it",
          text.startswith(bench.PERFORMANCE_INTRO))
    check("the header names the command that writes it",
          "python3 bench/run.py --write docs/performance.md" in bench.PERFORMANCE_INTRO)
    for knob in bench.KNOBS:
        row = next((cells(l) for l in lines if l.startswith(f"| `{knob.name}` |")), None)
        this_run = getattr(knobs, knob.name.removeprefix("BENCH_").lower())
        check(f"the knob {knob.name} with its default and this run's value",
              row is not None and row[1] == str(knob.default) and row[2] == str(this_run),
              repr(row))
    check("the run's value where it differs from the default",
          "| `BENCH_PAIRS` | 7 | 3 |" in text and "| `BENCH_BUSY` | full,half | none |" in text)
    for label in ("- when: 2026-12-21 14:38 UTC", "- commit: 0123456789ab (a commit)",
                  "- CPU: ", "- system: ", ", kernel "):
        check(f"the machine's line {label.strip()!r}", label in text)

    header = "| figure | ours | anchor | ratio | goal | met | stolen |"
    check("the main table's header", header in lines)
    start = lines.index(header) if header in lines else 0
    body = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        body.append(line)
    check("every row of the main table, in order", [cells(l)[0] for l in body] ==
          [r.figure.strip() for r in rows], repr(body))
    check("seven cells in every row", all(len(cells(l)) == 7 for l in body),
          repr([len(cells(l)) for l in body]))
    check("a figure's leading spaces kept (a sub-row)",
          "|   openssl dgst / sha256sum, MiB/s |" in text)
    check("the anchors table after the main one, under its title",
          bench.ANCHORS_TITLE in lines and anchors[2] in lines
          and lines.index(bench.ANCHORS_TITLE) > start)
    check("one newline at the end", text.endswith("|\n") and not text.endswith("\n\n"))

    empty = bench.performance_markdown([], [], knobs, 15, when)
    check("a run that measured nothing says so, with no empty table",
          "Nothing was measured" in empty and header not in empty)

    with tempfile.TemporaryDirectory() as tmp:
        target = Path(tmp) / "docs" / "performance.md"
        target.parent.mkdir()
        target.write_text("old text that is longer than the new one " * 100)
        bench.write_whole(target, "new\n")
        check("the file replaced whole", target.read_text() == "new\n")
        check("no temporary file left beside it", os.listdir(target.parent) == ["performance.md"],
              repr(os.listdir(target.parent)))
        check("readable by everyone, as a checked-in file is", target.stat().st_mode & 0o777 == 0o644,
              oct(target.stat().st_mode))

    here = Path.cwd()
    check("--write FILE", bench.write_target(["--write", "x.md"]) == here / "x.md")
    check("--write=FILE", bench.write_target(["--measure", "--write=d/x.md"]) == here / "d/x.md")
    check("no --write", bench.write_target(["--measure"]) is None)

    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
