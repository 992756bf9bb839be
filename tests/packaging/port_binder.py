#!/usr/bin/env python3
"""Plays the ordinary user who wants the service's port: binds 127.0.0.1:47890 (and 0.0.0.0:47890,
which takes the loopback address's connections too) over and over, plain, with SO_REUSEADDR,
with SO_REUSEPORT and with both, until STOP exists.

    port_binder.py OUT STOP

Records in the folder OUT: `attempts`, how many rounds of binds it tried (rewritten as it goes);
`bound`, a line for each bind that succeeded; `received`, every byte that any connection to a
port it bound sent it. Once bound it listens and takes every connection until STOP exists.
"""

import os
import socket
import sys
import time

ADDRESSES = ("127.0.0.1", "0.0.0.0")
OPTIONS = ((), (socket.SO_REUSEADDR,), (socket.SO_REUSEPORT,),
           (socket.SO_REUSEADDR, socket.SO_REUSEPORT))


def main():
    out, stop = sys.argv[1], sys.argv[2]

    def record(name, data, mode="ab"):
        with open(os.path.join(out, name), mode) as f:
            f.write(data)

    def serve(listener):
        listener.listen(64)
        listener.settimeout(0.2)
        while not os.path.exists(stop):
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(2)
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    record("received", data)
            except OSError:
                pass
            conn.close()

    attempts = 0
    record("attempts", b"0\n", "wb")
    while not os.path.exists(stop):
        for address in ADDRESSES:
            for options in OPTIONS:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                for option in options:
                    s.setsockopt(socket.SOL_SOCKET, option, 1)
                try:
                    s.bind((address, 47890))
                except OSError:
                    s.close()
                    continue
                record("bound", f"{time.time():.3f} {address} {options}\n".encode())
                serve(s)
                s.close()
        attempts += 1
        if attempts % 50 == 0:
            record("attempts", f"{attempts}\n".encode(), "wb")
        time.sleep(0.001)
    record("attempts", f"{attempts}\n".encode(), "wb")


if __name__ == "__main__":
    main()
