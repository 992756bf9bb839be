#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/. Run it again after changing a seed here; the
fuzzers' own findings are added to the corpora as files of their own and are not made here."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = b"fuzz-token-42"


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for seed in seeds:
        name = "seed-" + hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(seed)


START_BODIES = [
    b'{"path":"C:\\\\tools\\\\a.exe","arg":"-x"}',
    b'{"arg":"","path":"p","more":[1,{"a":null}]}',
    b'["p","a"]', b'["p"]', b'["a","b","c"]', b'["a","b",]', b'{"path":"p"}', b'{}',
    b'{"path":"a","path":"b"}', b'{"path":"p","arg":["x"]}', b'{"path":null,"arg":"a"}',
    b'', b'  \n{"path":"p","arg":"a"}\n', b'{"path":"p","arg":"a"}x', b'1e400', b'-0.0e-5',
    b'123456789012345678901234567890', b'{"path":1e999,"arg":"a"}', b'"string\\u00e9"',
    b'{"p\\u0061th":"\\ud83d\\ude00","arg":"\\/\\b\\f\\n\\r\\t"}', b'{"path":"\\ud800x"}',
    b'{"path":"\\udc00"}', b'{"path":"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80","arg":"\xff"}',
    b'{"path":"a\x01"}', b'{1:2}', b'{"a" 1}', b'[tru]', b'[nul', b'{"x":[[[[[[[[]]]]]]]]}',
    b'[' * 64 + b']' * 64, b'{"a":' * 32 + b'1' + b'}' * 32, b'true', b'false', b'null',
    b'{"path":"p","arg":"a",}', b'[01]', b'[1.]', b'[-]', b'[1e+]', b'"\\x"', b'"\\u12G4"',
    b'\xef\xbb\xbf{"path":"p","arg":"a"}', b'{"path":"p",\n"arg":\n\n5}',
]

CONTENT_TYPES = [
    b"application/json", b"application/json; charset=utf-8", b"APPLICATION/JSON",
    b"text/plain", b"*/*", b"application/json ; charset=utf-8", b"application/json+x",
    b"application/x+json", b'application/json;  a=b; c="x\\"y"', b"application/json;",
    b'application/json; a="x\ty"', b"application/json;\tcharset=utf-8", b"", b"application/",
]


def route_input(method, target, headers, body=b""):
    out = method + b"\n" + target + b"\n"
    for name, value in headers:
        out += name + b":" + value + b"\n"
    return out + b"\n" + body


TOK = (b"x-tamber-helper-token", TOKEN)
ROUTE_INPUTS = [
    route_input(b"GET", b"/ping", [TOK]),
    route_input(b"GET", b"/ping/extra?x=1", [TOK]),
    route_input(b"GET", b"/logs", [(b"X-Tamber-Helper-Token", TOKEN)]),
    route_input(b"POST", b"/stop", [TOK], b"ignored"),
    route_input(b"POST", b"/start", [TOK], b'{"path":"p","arg":"a"}'),
    route_input(b"POST", b"/start", [TOK, (b"content-type", b"text/plain")], b"{}"),
    route_input(b"POST", b"/start", [TOK], b"\x01not json"),
    route_input(b"POST", b"/start", [(b"x-tamber-helper-token", b"wrong")], b"{"),
    route_input(b"GET", b"/ping", [(b"x-tamber-helper-token", b"\x80")]),
    route_input(b"GET", b"/ping", [(b"x-tamber-helper-token", b"wrong"), TOK]),
    route_input(b"DELETE", b"/logs", []), route_input(b"HEAD", b"/ping", [TOK]),
    route_input(b"GET", b"http://127.0.0.1:47890/ping", [TOK]),
    route_input(b"GET", b"ping", [TOK]), route_input(b"GET", b"/PING", [TOK]),
]


def http1(method, target, headers, body=b"", version=b"HTTP/1.1"):
    out = method + b" " + target + b" " + version + b"\r\n"
    for name, value in headers:
        out += name + b": " + value + b"\r\n"
    return out + b"\r\n" + body


def chunked(body, size=7):
    out = b""
    for k in range(0, len(body), size):
        piece = body[k:k + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


START = b'{"path":"/bin/true","arg":"x"}'
HTTP1 = [
    http1(b"GET", b"/ping", [TOK]),
    http1(b"GET", b"/ping", [TOK]) + http1(b"GET", b"/logs", [TOK]) + http1(b"POST", b"/stop", [TOK]),
    http1(b"POST", b"/start", [TOK, (b"content-length", b"%d" % len(START))], START),
    http1(b"POST", b"/start", [TOK, (b"transfer-encoding", b"chunked")], chunked(START)),
    http1(b"POST", b"/start", [TOK, (b"expect", b"100-continue"),
                               (b"content-length", b"%d" % len(START))], START),
    http1(b"POST", b"/start", [(b"expect", b"100-continue"), (b"content-length", b"5")], b"") +
    http1(b"GET", b"/ping", [TOK]),
    http1(b"POST", b"/stop", [TOK, (b"content-length", b"3")], b"abc") + http1(b"GET", b"/ping", [TOK]),
    http1(b"GET", b"/ping", [TOK], version=b"HTTP/1.0"),
    http1(b"GET", b"http://127.0.0.1/ping", [TOK, (b"connection", b"close")]),
    b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nbad header\r\n\r\n",
    http1(b"POST", b"/start", [TOK, (b"content-length", b"100")], b"{\"path\":"),
]


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value % 128) + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack(fields):
    out = b""
    for name, value in fields:
        out += b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    return out


DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4


def request(stream, method, path, extra=(), end=True):
    fields = [(b":method", method), (b":scheme", b"http"), (b":authority", b"127.0.0.1"),
              (b":path", path)] + list(extra)
    return frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, hpack(fields))


SETTINGS0 = frame(SETTINGS, 0, 0)
ACK = frame(SETTINGS, 1, 0)
H2 = [
    SETTINGS0 + request(1, b"GET", b"/ping", [TOK]),
    SETTINGS0 + ACK + request(1, b"GET", b"/logs", [TOK]) + request(3, b"POST", b"/stop", [TOK]),
    SETTINGS0 + request(1, b"POST", b"/start", [TOK], end=False) +
    frame(DATA, 0, 1, START[:10]) + frame(DATA, END_STREAM, 1, START[10:]),
    SETTINGS0 + request(1, b"POST", b"/start", [TOK, (b"expect", b"100-continue")], end=False) +
    frame(DATA, END_STREAM, 1, START),
    SETTINGS0 + request(1, b"POST", b"/start", [(b"x-tamber-helper-token", b"no")], end=False) +
    frame(DATA, END_STREAM, 1, b"{"),
    SETTINGS0 + request(1, b"GET", b"/ping", [TOK], end=False) + frame(RST, 0, 1, b"\x00\x00\x00\x08"),
    SETTINGS0 + frame(PING, 0, 0, b"12345678") + frame(WINDOW, 0, 0, b"\x00\x01\x00\x00") +
    frame(GOAWAY, 0, 0, b"\x00\x00\x00\x00\x00\x00\x00\x00"),
    SETTINGS0 + frame(HEADERS, END_STREAM, 1, hpack([(b":method", b"GET"), (b":path", b"/ping")])) +
    frame(CONTINUATION, END_HEADERS, 1, hpack([(b":scheme", b"http"), TOK])),
    # The first byte tells the fuzzer to send the bytes in 1-byte pieces.
]
H2 = [b"\x00" + s for s in H2] + [b"\x01" + H2[2], b"\x80" + b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + H2[0][1:]]

CAPTURE = [b"a\r\nb\n", b"a", b"", b"\n", b"a\r\r\n", b"a\r", b"a\rb\n", b"x" * 300 + b"\n",
           b"ok\n\xff bad\nafter\n", b"\xe2\x82\n\xf0\x9f\x98\x80\n\xed\xa0\x80\n\xc0\xaf\n",
           b"\xf4\x90\x80\x80 \xe0\x80 \xc3\n\xc3\xa4\r\n"]
# NUL and k stand for a run of 64 KiB - 8 + k % 16 bytes 'x': what follows lands at the cut.
CAPTURE_AT_CUT = [b"\x00\x08\n", b"\x00\x09\n", b"\x00\x07\xe2\x82\xac\n", b"\x00\x07\xff\xff\n",
                  b"\x00\x08\r\n", b"\x00\x08\r", b"\x00\x07\xe2\x82\n", b"\x00\x06\xf0\x9f\x98",
                  b"\x00\x08\x00\x08\x00\x08x\r\n", b"a\x00\x00b\n"]

write("start_params_fuzzer", START_BODIES)
write("content_type_fuzzer", CONTENT_TYPES)
write("route_dispatch_fuzzer", ROUTE_INPUTS)
write("http1_session_fuzzer", [b"\xff" + s for s in HTTP1] + [b"\x00" + HTTP1[1], b"\x02" + HTTP1[3]])
write("http2_session_fuzzer", H2)
write("capture_fuzzer", [b"\x05" + s for s in CAPTURE] + [b"\x01" + CAPTURE[9]] +
      [b"\x05" + s for s in CAPTURE_AT_CUT])
