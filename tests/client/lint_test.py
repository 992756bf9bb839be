#!/usr/bin/env python3
"""Lints the OpenAPI description with Redocly and Spectral, and fails on any warning.

    lint_test.py OPENAPI_YAML

Both linters come from tests/client/node_modules (scripts/setup.sh installs the versions
pinned in package-lock.json there), with the rule sets beside this file: Redocly's
`recommended`, Spectral's `spectral:oas`. Each linter's own report is printed.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "node_modules", ".bin")
# Offline, as the tests run: no usage report, no look for a newer version.
ENV = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true")


def tool(name):
    path = os.path.join(BIN, name)
    if not os.access(path, os.X_OK):
        sys.exit(f"FAIL {path} is missing: scripts/setup.sh installs it (npm ci in {HERE})")
    return path


def main():
    openapi = os.path.abspath(sys.argv[1])
    problems = []

    redocly = subprocess.run(
        [tool("redocly"), "lint", "--config", os.path.join(HERE, "redocly.yaml"),
         "--format=json", openapi],
        capture_output=True, text=True, timeout=300, env=ENV)
    try:
        report = json.loads(redocly.stdout)
        totals = report["totals"]
    except (ValueError, KeyError):
        problems.append(f"redocly gave no report ({redocly.returncode}): {redocly.stderr}")
    else:
        for problem in report.get("problems", []):
            where = problem.get("location", [{}])[0].get("pointer", "")
            print(f"redocly {problem.get('severity')}: {problem.get('message')} at {where}")
        if redocly.returncode != 0 or totals["errors"] or totals["warnings"]:
            problems.append(f"redocly: {totals['errors']} errors, {totals['warnings']} warnings")

    # --fail-severity=warn: a warning fails as an error does.
    spectral = subprocess.run(
        [tool("spectral"), "lint", "--ruleset", os.path.join(HERE, ".spectral.yaml"),
         "--fail-severity=warn", openapi],
        capture_output=True, text=True, timeout=300, env=ENV)
    print(spectral.stdout, end="")
    if spectral.returncode != 0:
        problems.append(f"spectral ended with {spectral.returncode}: {spectral.stderr}")

    if problems:
        print("FAIL " + "; ".join(problems))
        sys.exit(1)
    print("ok: redocly and spectral find nothing")


if __name__ == "__main__":
    main()
