#!/usr/bin/env python3
"""Generates a TypeScript client from the OpenAPI description and drives the real service.

    generated_client_test.py OPENAPI_YAML HELPER DEMO_CHILD WORK_DIR

openapi-typescript writes the types, tsc (TypeScript 5, strict) compiles generated/client.ts
against them, and the result runs on Node against a freshly started service: ping, a refused
start, a start and its greeting in the logs, a stop, a wrong token. The tools come from
tests/client/node_modules (scripts/setup.sh); WORK_DIR holds what is generated.
"""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service, TestFailure  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "node_modules", ".bin")


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    print(done.stdout, end="")
    print(done.stderr, end="", file=sys.stderr)
    if done.returncode != 0:
        raise TestFailure(f"{os.path.basename(args[0])} ended with {done.returncode}")
    return done


def main():
    openapi, helper, demo_child, work = (os.path.abspath(a) for a in sys.argv[1:5])
    if not os.access(os.path.join(BIN, "openapi-typescript"), os.X_OK):
        raise TestFailure(f"{BIN} has no openapi-typescript: scripts/setup.sh installs it")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.symlink(os.path.join(HERE, "node_modules"), os.path.join(work, "node_modules"))
    with open(os.path.join(work, "package.json"), "w") as f:
        json.dump({"private": True, "type": "module"}, f)
    with open(os.path.join(work, "tsconfig.json"), "w") as f:
        json.dump({"compilerOptions": {"strict": True, "target": "ES2022", "module": "NodeNext",
                                       "moduleResolution": "NodeNext", "types": ["node"],
                                       "lib": ["ES2022", "DOM"], "noEmitOnError": True},
                   "files": ["client.ts"]}, f)
    shutil.copy(os.path.join(HERE, "generated", "client.ts"), work)
    run([os.path.join(BIN, "openapi-typescript"), openapi, "-o", os.path.join(work, "api.d.ts")])
    run([os.path.join(BIN, "tsc"), "-p", work])
    with Service(helper) as service:
        env = dict(os.environ, TAMBER_HELPER_TOKEN=service.token,
                   DEMO_CHILD=os.path.abspath(demo_child), OTHER_PROGRAM=sys.executable)
        run(["node", os.path.join(work, "client.js")], env=env, cwd=work)
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except (TestFailure, OSError, subprocess.TimeoutExpired) as e:
        print(f"FAIL {e}")
        sys.exit(1)
