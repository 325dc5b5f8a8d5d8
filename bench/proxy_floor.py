#!/usr/bin/env python3
"""What a bare reverse proxy costs on this host: nginx in front of the platform simulator, set
against zrv-mcp on the same simulator. It does none of zrv-mcp's MCP work, so its figures are a
floor for the slow-platform burst and for CPU per call that no proxy on this host goes below.

  bench/proxy_floor.py BUILD_DIR [--rounds N] [--seconds S]

Needs nginx (Debian package nginx-light). Prints, as medians over the rounds:
- the slow-platform burst (1,000 requests in flight, every answer after 100 ms) straight to the
  simulator, through nginx (a new upstream connection per request, as a proxy without a warm
  pool must open) and through zrv-mcp (tools/call, a session each), each on fresh processes;
- CPU microseconds per call at 1 and 16 clients (wrk) for the simulator alone, nginx with a
  kept-alive upstream pool, and zrv-mcp.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

import compare as c

NGINX_CONF = """
worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
worker_rlimit_nofile 20000;
events {{ worker_connections 10000; }}
http {{
  access_log off;
  upstream platform {{ server 127.0.0.1:{sim_port}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    keepalive_requests 1000000;
    {location}
  }}
}}
"""
# A new upstream connection per request, or the kept-alive pool.
FRESH = "location / { proxy_pass http://platform; }"
POOLED = ('location / { proxy_pass http://platform; proxy_http_version 1.1; '
          'proxy_set_header Connection ""; }')


class Nginx:
    def __init__(self, sim_port, location, workers):
        self.dir = tempfile.mkdtemp(prefix="zrv-nginx.")
        self.port = c.free_port()
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(workers=workers, dir=self.dir, sim_port=sim_port,
                                      port=self.port, location=location))
        self.proc = c.Proc(["nginx", "-c", os.path.join(self.dir, "nginx.conf"), "-p", self.dir])
        c.wait_port(self.port)

    def pids(self):
        """The master and its workers."""
        master = self.proc.p.pid
        workers = subprocess.run(["pgrep", "-P", str(master)], capture_output=True,
                                 text=True).stdout.split()
        return [master, *map(int, workers)]

    def stop(self):
        self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def cpu_ticks(pids):
    return sum(sum(c.cpu_ticks(pid)) for pid in pids)


def direct_requests(n):
    return [b"GET " + c.DIRECT_PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"] * n


def status_ok(answer):
    return answer[0].split(b" ", 2)[1] == b"200"


def burst(build, calls, workers, results):
    sim, sim_port = c.start_sim(build, ["--latency-ms", "100"])
    nginx = Nginx(sim_port, FRESH, workers)
    try:
        # The platform's own answers are no tools/call results: a 200 is what counts here.
        direct, _ = c.burst_calls(sim_port, direct_requests(calls), status_ok)
        through, ok = c.burst_calls(nginx.port, direct_requests(calls), status_ok)
        results.setdefault("burst: direct, ms", []).append(direct)
        results.setdefault("burst: through nginx, ms", []).append(through)
        results.setdefault("burst: nginx answers ok", []).append(ok)
    finally:
        nginx.stop()
        sim.stop()
    sim, sim_port = c.start_sim(build, ["--latency-ms", "100"])
    mcp, _, http = c.start_mcp(build, sim_port)
    try:
        requests = [c.post(f"mcp-session-{uuid.uuid4()}", i) for i in range(calls)]
        through, ok = c.burst_calls(http, requests)
        results.setdefault("burst: through zrv-mcp, ms", []).append(through)
        results.setdefault("burst: zrv-mcp answers ok", []).append(ok)
    finally:
        mcp.stop()
        sim.stop()


def cpu_per_call(build, clients, seconds, rounds, workers, results):
    sim, sim_port = c.start_sim(build)
    nginx = Nginx(sim_port, POOLED, workers)
    mcp, _, http = c.start_mcp(build, sim_port)
    direct_script = os.path.join(c.HERE, "report.lua")
    tools_script = os.path.join(c.HERE, "tools_call.lua")
    runs = [("simulator", f"http://127.0.0.1:{sim_port}{c.DIRECT_PATH}", direct_script,
             lambda: [sim.p.pid]),
            ("nginx", f"http://127.0.0.1:{nginx.port}{c.DIRECT_PATH}", direct_script, nginx.pids),
            ("zrv-mcp", f"http://127.0.0.1:{http}/mcp", tools_script, lambda: [mcp.p.pid])]
    try:
        for _ in range(rounds):
            for name, url, script, pids in runs:
                before = cpu_ticks(pids())
                w = c.wrk(url, clients, seconds, script)
                used = cpu_ticks(pids()) - before
                results.setdefault(f"cpu us/call c{clients}: {name}", []).append(
                    used / c.CLK_TCK / w["requests"] * 1e6)
    finally:
        mcp.stop()
        nginx.stop()
        sim.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--burst", type=int, default=1000)
    a = ap.parse_args()
    if not shutil.which("nginx"):
        sys.exit("needs nginx (Debian package nginx-light)")
    workers = os.cpu_count() or 1
    results = {}
    for _ in range(a.rounds):
        burst(a.build, a.burst, workers, results)
    for clients in (1, 16):
        cpu_per_call(a.build, clients, a.seconds, a.rounds, workers, results)
    c.print_table(results)


if __name__ == "__main__":
    main()
