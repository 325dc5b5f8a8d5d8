#!/usr/bin/env python3
"""A faulty stand-in for the platform, for bench/soak.sh: serves the few records the soak's tool
calls ask for on loopback, each answer after a random delay, and a share of them as faults.

Usage: soak_platform.py PORT [--latency-ms MEAN] [--error-share S] [--slow-share S] [--slow-s SECS]
  latency:  exponentially distributed with the given mean (default 20 ms)
  errors:   that share of answers (default 0.05) is split evenly between a 500 with a JSON error
            body, a 503 with a text body, and a 200 whose JSON breaks off halfway
  slow:     that share of answers (default 0.005) waits SECS (default 3) first, longer than the
            server's time limit in the soak, so the call times out
"""
import argparse
import json
import random
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NODES = [
    {"id": f"node-{i}", "organization_id": "org-1", "cluster_id": "cls-1", "name": f"hv-{i}",
     "description": "node", "ip_address": f"10.0.0.{10 + i}", "wol_mac": f"52:54:00:00:00:1{i}",
     "creation": "2024-03-01T09:00:00Z", "alive": True, "last_seen": "2026-12-15T04:00:00Z",
     "joining": False} for i in (1, 2)]
ORG = {"organization": {"id": "org-1", "name": "Acme", "creation": "2024-03-01T08:00:00Z",
                        "description": "Acme Corp."},
       "datacenters": [{"id": "dc-1", "organization_id": "org-1", "name": "Berlin",
                        "location": {"latitude": 52.52, "longitude": 13.405},
                        "creation": "2024-03-01T08:10:00Z", "description": "main site"}],
       "clusters": [{"id": "cls-1", "organization_id": "org-1", "datacenter_id": "dc-1",
                     "name": "prod", "creation": "2024-03-01T08:20:00Z",
                     "description": "production", "node_count": 2, "fault_tolerance": 0,
                     "standalone": False, "leader_id": "node-1", "has_leader": True}],
       "nodes": NODES}
ROUTES = {
    "/api/v1/organizations/org-1": json.dumps(ORG),
    "/api/v1/organizations": json.dumps([ORG]),
    "/api/v1/clusters/cls-1/hardware": json.dumps(
        {"partial": False, "vcpus": 64, "memory_gb": 512, "storage_gb": 8192}),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--latency-ms", type=float, default=20.0)
    ap.add_argument("--error-share", type=float, default=0.05)
    ap.add_argument("--slow-share", type=float, default=0.005)
    ap.add_argument("--slow-s", type=float, default=3.0)
    opts = ap.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, ctype="application/json"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            r = random.random()
            delay = random.expovariate(1000.0 / opts.latency_ms) if opts.latency_ms > 0 else 0
            if r < opts.slow_share:
                delay = opts.slow_s
            time.sleep(delay)
            body = ROUTES.get(self.path.split("?")[0])
            if body is None:
                return self.answer(404, '{"code":404,"message":"not found"}')
            r = random.random()
            share = opts.error_share / 3
            if r < share:
                return self.answer(500, '{"code":500,"message":"internal error"}')
            if r < 2 * share:
                return self.answer(503, "upstream unavailable", "text/plain")
            if r < 3 * share:
                return self.answer(200, body[: len(body) // 2])
            self.answer(200, body)

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # The server gave up on the answer (its time limit): expected under these faults.
            if not isinstance(sys.exc_info()[1], ConnectionError):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", opts.port), Handler)
    print(f"faulty platform at http://127.0.0.1:{opts.port}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
