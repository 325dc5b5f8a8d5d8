#!/usr/bin/env python3
"""Opens N SSE streams to a running zrv-mcp, waits for each endpoint event, then holds them open
until stdin closes. Prints "open N" once every stream has its endpoint event."""
import resource
import socket
import sys

host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
streams = []
for _ in range(n):
    s = socket.create_connection((host, port))
    s.sendall(b"GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    streams.append(s)
for s in streams:
    data = b""
    while b"event: endpoint" not in data:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("stream closed early")
        data += chunk
print("open", len(streams), flush=True)
sys.stdin.read()
