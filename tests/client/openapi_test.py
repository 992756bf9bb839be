#!/usr/bin/env python3
"""Sends every example of the OpenAPI description to the real service and checks the reply.

    openapi_test.py OPENAPI_YAML HELPER DEMO_CHILD

Each example is a case (the description's info.description says how one is read): it runs
on a freshly started service, once over HTTP/1.1 (http.client) and once over HTTP/2 with
prior knowledge (curl), and its reply must have the documented status, exactly the
documented content type (none for a response without content) and the example's body, and
match the response schema's const and pattern. The cases come from the document alone, so
the description cannot drift from the service unnoticed.
"""

import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import HOST, PORT, Service, TestFailure  # noqa: E402

PROTOCOLS = ("HTTP/1.1", "HTTP/2")
REQUEST_KEYS = {"method", "path", "headers", "body", "protocols", "given"}
EXAMPLE_KEYS = {"summary", "description", "value", "x-request", "x-match", "x-headers"}
# What the HTTP layer adds to every reply; any other header must be documented.
FRAMING_HEADERS = {"content-type", "content-length", "connection"}
SCHEMA_CHECKS = {"type", "description", "const", "pattern"}
TOKEN_HEADER = "x-tamber-helper-token"


class Case:
    def __init__(self, operation_id, name, method, path, status, media_type, example, body):
        self.id = f"{operation_id}/{name}"
        self.operation_id = operation_id
        self.method = method
        self.path = path
        self.status = status
        self.media_type = media_type  # None: a response without content
        self.example = example
        self.request = example.get("x-request", {})
        self.body_example = body  # (media type, value) of the request body example, or None
        self.schema = {}
        self.headers = {}  # the response's documented headers, by lower-case name

    @property
    def protocols(self):
        return self.request.get("protocols", list(PROTOCOLS))


def resolve(document, ref):
    node = document
    for part in ref.removeprefix("#/").split("/"):
        node = node[part]
    return node


def load_cases(document):
    """Every response example of the document as a case, with its structure checked."""
    cases = {}
    problems = []
    for path, item in document["paths"].items():
        for method, operation in item.items():
            op_id = operation["operationId"]
            body_examples = {}
            for media_type, media in (
                operation.get("requestBody", {}).get("content", {}).items()
            ):
                for name, example in media.get("examples", {}).items():
                    body_examples[name] = (media_type, example["value"])
            used = set()
            for status, response in operation["responses"].items():
                found = []
                for media_type, media in response.get("content", {}).items():
                    for name, example in media.get("examples", {}).items():
                        found.append((media_type, media.get("schema", {}), name, example))
                for name, example in response.get("x-examples", {}).items():
                    if "content" in response:
                        problems.append(f"{op_id} {status}: x-examples beside content")
                    found.append((None, {}, name, example))
                if not found:
                    problems.append(f"{op_id} {status}: no example")
                for media_type, schema, name, example in found:
                    case = Case(op_id, name, method.upper(), path, int(status), media_type,
                                example, body_examples.get(name))
                    case.schema = schema
                    for header, described in response.get("headers", {}).items():
                        if "$ref" in described:
                            described = resolve(document, described["$ref"])
                        case.headers[header.lower()] = described
                    if case.id in cases:
                        problems.append(f"{case.id}: the name is used twice")
                    if set(example) - EXAMPLE_KEYS:
                        problems.append(f"{case.id}: unknown keys {set(example) - EXAMPLE_KEYS}")
                    if set(case.request) - REQUEST_KEYS:
                        problems.append(
                            f"{case.id}: unknown x-request keys {set(case.request) - REQUEST_KEYS}")
                    if set(case.schema) - SCHEMA_CHECKS:
                        problems.append(f"{case.id}: schema keywords this test cannot check: "
                                        f"{set(case.schema) - SCHEMA_CHECKS}")
                    if media_type is not None and "value" not in example:
                        problems.append(f"{case.id}: no value")
                    if case.body_example and "body" in case.request:
                        problems.append(f"{case.id}: a body example and x-request.body")
                    used.add(name)
                    cases[case.id] = case
            for name in set(body_examples) - used:
                problems.append(f"{op_id}: request body example {name} has no response example")
    for case in cases.values():
        for given in case.request.get("given", []):
            if given not in cases:
                problems.append(f"{case.id}: given case {given} does not exist")
    if problems:
        raise TestFailure("the description's examples are malformed:\n  " + "\n  ".join(problems))
    return cases


class Placeholders:
    def __init__(self, values):
        self.values = values

    def text(self, s):
        return re.sub(r"\$\{([A-Z_0-9]+)\}", lambda m: self.values[m.group(1)], s)

    def json_text(self, s):
        """In a raw body: each placeholder as it is written inside a JSON string."""
        return re.sub(r"\$\{([A-Z_0-9]+)\}",
                      lambda m: json.dumps(self.values[m.group(1)])[1:-1], s)

    def value(self, v):
        if isinstance(v, str):
            return self.text(v)
        if isinstance(v, list):
            return [self.value(x) for x in v]
        if isinstance(v, dict):
            return {self.text(k): self.value(x) for k, x in v.items()}
        return v


def build_request(case, ph):
    """Method, path, header list (name, bytes) and body (bytes or None) of a case."""
    headers = {TOKEN_HEADER: "${TOKEN}"}
    body = None
    if case.body_example:
        media_type, value = case.body_example
        headers["content-type"] = media_type
        body = json.dumps(ph.value(value)).encode("utf-8")
    if "body" in case.request:
        body = ph.json_text(case.request["body"]).encode("utf-8")
    for name, value in case.request.get("headers", {}).items():
        headers.pop(name.lower(), None)
        if value is not None:
            headers[name.lower()] = value
    header_list = []
    for name, value in headers.items():
        if isinstance(value, dict):
            value = value["repeat"] * value["times"]
        header_list.append((name, ph.text(value).encode("latin-1")))
    return (case.request.get("method", case.method), case.request.get("path", case.path),
            header_list, body)


class Reply:
    def __init__(self, protocol, status, headers, body):
        self.protocol = protocol
        self.status = status
        self.headers = headers  # (lower-case name, value), in order
        self.body = body

    def values(self, name):
        return [value for n, value in self.headers if n == name]


def send_http1(method, path, headers, body):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        names = {name for name, _ in headers}
        for name, value in headers:
            conn.putheader(name, value)
        if body is not None and "content-length" not in names and "transfer-encoding" not in names:
            conn.putheader("content-length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        protocol = {10: "HTTP/1.0", 11: "HTTP/1.1"}.get(response.version, str(response.version))
        return Reply(protocol, response.status,
                     [(name.lower(), value) for name, value in response.getheaders()],
                     response.read())
    finally:
        conn.close()


def send_http2(method, path, headers, body):
    with tempfile.TemporaryDirectory(prefix="tamber-h2-") as d:
        head_file, body_file = os.path.join(d, "head"), os.path.join(d, "body")
        args = [b"curl", b"-sS", b"--http2-prior-knowledge", b"--path-as-is", b"--max-time", b"60",
                b"-o", body_file.encode(), b"-D", head_file.encode(), b"-X", method.encode(),
                b"-H", b"User-Agent:", b"-H", b"Accept:"]
        names = {name for name, _ in headers}
        for name, value in headers:
            args += [b"-H", name.encode() + b": " + value]
        if body is not None:
            request_body = os.path.join(d, "request")
            with open(request_body, "wb") as f:
                f.write(body)
            args += [b"--data-binary", b"@" + request_body.encode()]
            if "content-type" not in names:  # curl would add a form content type
                args += [b"-H", b"Content-Type:"]
        args.append(f"http://{HOST}:{PORT}{path}".encode())
        done = subprocess.run(args, capture_output=True, timeout=120)
        if done.returncode != 0:
            raise TestFailure(f"curl failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        with open(head_file, "rb") as f:
            blocks = f.read().decode("latin-1").replace("\r\n", "\n").strip("\n").split("\n\n")
        lines = blocks[-1].split("\n")
        protocol, status = lines[0].split()[:2]
        headers = [(name.strip().lower(), value.strip())
                   for name, value in (line.split(":", 1) for line in lines[1:])]
        with open(body_file, "rb") as f:
            return Reply(protocol, int(status), headers, f.read())


def check(case, reply, ph):
    """What is wrong with `reply` for `case`, or nothing."""
    expected_body = ph.text(case.example.get("value", ""))
    problems = []
    if reply.status != case.status:
        problems.append(f"status {reply.status}, documented {case.status}")
    expected_types = [case.media_type] if case.media_type else []
    if reply.values("content-type") != expected_types:
        problems.append(f"content type {reply.values('content-type')}, documented {expected_types}")
    for name, described in case.headers.items():
        values = reply.values(name)
        if len(values) > 1 or (described.get("required") and not values):
            problems.append(f"header {name}: {values}, documented once")
        header_schema = described.get("schema", {})
        for value in values:
            if "const" in header_schema and value != header_schema["const"]:
                problems.append(f"header {name}: {value!r}, documented {header_schema['const']!r}")
            if "enum" in header_schema and value not in header_schema["enum"]:
                problems.append(f"header {name}: {value!r}, not one of {header_schema['enum']}")
    for name, expected in case.example.get("x-headers", {}).items():
        if reply.values(name.lower()) != [ph.text(expected)]:
            problems.append(f"header {name}: {reply.values(name.lower())}, the example says "
                            f"{expected!r}")
    undocumented = {n for n, _ in reply.headers} - FRAMING_HEADERS - set(case.headers)
    if undocumented:
        problems.append(f"undocumented headers: {sorted(undocumented)}")
    try:
        body = reply.body.decode("utf-8")
    except UnicodeDecodeError:
        problems.append(f"body is not UTF-8: {reply.body!r}")
        return problems
    if case.example.get("x-match") == "prefix":
        if not body.startswith(expected_body):
            problems.append(f"body {body!r} does not start with {expected_body!r}")
    elif body != expected_body:
        problems.append(f"body {body!r}, documented {expected_body!r}")
    if "const" in case.schema and body != case.schema["const"]:
        problems.append(f"body {body!r} is not the schema's const {case.schema['const']!r}")
    if "pattern" in case.schema and not re.search(case.schema["pattern"], body):
        problems.append(f"body {body!r} does not match the schema's pattern")
    return problems


def run_case(case, protocol, ph):
    send = send_http1 if protocol == "HTTP/1.1" else send_http2
    request = build_request(case, ph)
    # A program goes on writing: ask again until its first lines are there (bounded).
    deadline = time.monotonic() + (30 if case.example.get("x-match") == "prefix" else 0)
    while True:
        reply = send(*request)
        problems = check(case, reply, ph)
        if not problems or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if reply.protocol != protocol:
        problems.append(f"answered over {reply.protocol}")
    return problems


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    openapi, helper, demo_child = sys.argv[1:4]
    with open(openapi, encoding="utf-8") as f:
        document = yaml.safe_load(f)
    if not document.get("openapi", "").startswith("3.1."):
        raise TestFailure("not an OpenAPI 3.1 document")
    cases = load_cases(document)
    failures = 0
    ran = 0
    for protocol in PROTOCOLS:
        for case in cases.values():
            if protocol not in case.protocols:
                continue
            ran += 1
            service = Service(helper)
            try:
                ph = Placeholders({
                    "TOKEN": service.token,
                    "DEMO_CHILD": os.path.abspath(demo_child),
                    "ALLOWED_SHA256": sha256_of(demo_child),
                    "OTHER_PROGRAM": os.path.abspath(helper),
                    "OTHER_SHA256": sha256_of(helper),
                })
                problems = []
                for given in case.request.get("given", []):
                    problems += [f"given {given}: {p}" for p in run_case(cases[given], protocol, ph)]
                if not problems:
                    problems = run_case(case, protocol, ph)
            except (OSError, http.client.HTTPException, subprocess.TimeoutExpired, TestFailure) as e:
                problems = [f"{type(e).__name__}: {e}"]
            finally:
                service.close()
            if problems:
                failures += 1
                print(f"FAIL {protocol} {case.id} ({case.status}):")
                for p in problems:
                    print(f"       {p}")
            else:
                print(f"ok   {protocol} {case.id} ({case.status})")
    print(f"{ran - failures} of {ran} cases as documented")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except TestFailure as e:
        print(f"FAIL {e}")
        sys.exit(1)
