#!/usr/bin/env python3
"""Opens N keep-alive connections to a port, sends one request on each and
reads its answer, then holds them all open until standard input closes."""
import socket
import sys

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed early")
        answer += chunk
    held.append(s)
print(f"holding {len(held)}", flush=True)
sys.stdin.read()
