#!/usr/bin/env python3
"""Round trips of small messages through a TCP port whose far end echoes.

Usage: rtt.py PORT [COUNT]; prints "median_ms p99_ms"."""
import socket
import sys
import time

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
msg = b"x" * 64
times = []
for _ in range(count):
    t = time.perf_counter()
    s.sendall(msg)
    got = 0
    while got < len(msg):
        chunk = s.recv(len(msg) - got)
        if not chunk:
            sys.exit("connection closed")
        got += len(chunk)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(f"{times[len(times) // 2]:.3f} {times[int(len(times) * 0.99)]:.3f}")
