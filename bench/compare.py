#!/usr/bin/env python3
"""zrv-mcp beside nginx as a reverse proxy to the same platform simulator, on loopback.

  bench/compare.py BUILD_DIR [--roads https,http] [--rounds N] [--seconds S] [--quick] ...

Roads: "https" is the road deployments take, a platform named by a host name with TLS
(https://localhost:PORT; the simulator serves the throw-away certificates of
scripts/make-certs.sh and zrv-mcp trusts their CA with --tls-ca-cert); "http" is plain
http://localhost:PORT beside it. --roads picks one or both (default both).

On each road one simulator serves both proxies, which are measured in the same alternating
rounds (the order flips every round), and the tables give medians:
- throughput: wrk for --seconds at each client count (--clients, default 1,16,64,256,1024).
  zrv-mcp gets streamable-HTTP tools/call; a client count of 16 or more is spread over 16 MCP
  sessions (one per wrk thread; zrv-mcp takes at most 64 calls in flight per session), fewer
  clients have a session each. nginx gets the GET that the tool call makes to the platform.
  Per road and client count: calls/s of each and their ratio; CPU per call of each (user and
  system time from /proc/PID/stat, nginx's master and workers together) and their ratio;
  p50/p99; new platform connections per call (connections the simulator accepted during the
  run, from its /_sim/stats counter, over the calls of the run; the run follows a warm-up run
  at the same client count, so this is the steady state); calls/s at 1,024 clients over 64.
  A call counts only if its answer is a 200 and, for tools/call, a result without isError.
- slow: the slow-platform burst (--burst calls in flight at once, every platform answer after
  100 ms) on a fresh simulator and a fresh proxy, then a second burst on the same processes;
  zrv-mcp gets a new session per call. Each burst's time over nginx's.
- memory, stdio and sessions, on the first road: RSS idle, with --streams SSE streams and after
  they close; pipelined stdio calls per second; --sessions distinct sessions calling once.
- instructions (not in the default set: it needs valgrind and is slow): zrv-mcp's user-space
  instructions per call under callgrind, a figure the host's speed does not move.

nginx: as many workers as it has CPUs, HTTP/1.1 to the platform with an upstream pool of
`keepalive 1024` idle connections per worker (no fewer than the calls one worker can have in
flight at the largest client count, so a finished request never closes a connection while its
worker is busy), keepalive_requests and keepalive_timeout raised past any run's length. With
TLS upstream it speaks TLS 1.2 and 1.3 as zrv-mcp does (Debian 12's nginx leaves 1.3 out by
default), checks the certificate against the same CA and the name localhost, sends SNI and
reuses TLS sessions. Its upstream is the address 127.0.0.1, as nginx resolves names only
once at start.

CPUs (when the host has 12 or more; each can be set, an empty list turns pinning off):
zrv-mcp on --mcp-cpus (0,1; it starts a loop per CPU), nginx on --nginx-cpus (2,3), the
simulator on --sim-cpus (4-7, --sim-threads 4), wrk and this script on --load-cpus (8-11).

--ops adds a second zrv-mcp to the throughput rotation, started with --ops-addr, whose /metrics a
thread of this script fetches every second while the rounds run (on --load-cpus); its table sets
it beside the first, round by round: the cost of the metrics and the scrapes. --ops-sample FILE
keeps its last /metrics text.

--answer-style loose makes the simulator answer the same JSON values with other bytes, so
zrv-mcp cannot pass answers through and decodes and writes each one. --sim-build takes the
simulator from another build directory than zrv-mcp. --direct adds the simulator alone to the
throughput rotation, which shows whether it bounds the proxies.

AUTH (environment), when set, is sent as each call's Authorization header (which zrv-mcp passes
on to the platform), e.g. AUTH="Bearer $(head -c 600 /dev/urandom | base64 -w0)".

Needs nginx (Debian package nginx-light or nginx), wrk, openssl and taskset (util-linux).
"""
import argparse
import asyncio
import http.client
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOL = "get_organization_by_id"
ARGS = '{"organization_id":"org-1"}'
AUTH = os.environ.get("AUTH")
DIRECT_PATH = "/api/v1/organizations/org-1"
CLK_TCK = os.sysconf("SC_CLK_TCK")
SESSIONS = 16  # the MCP sessions that larger client counts are spread over
# CPU lists by role ("mcp", "nginx", "sim", "load"), filled in by main(); none: not pinned.
CPUS = {}


def pinned(role):
    cpus = CPUS.get(role)
    return ["taskset", "-c", cpus] if cpus else []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on 127.0.0.1:{port}")


def cpu_ticks(pid):
    """(user, system) CPU time of the process so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def print_table(results):
    """Each measure's median and all its rounds, one line each."""
    if not results:
        return
    width = max(len(k) for k in results)
    print(f"{'measure':<{width}}  {'median':>10}  all rounds")
    for k, v in results.items():
        print(f"{k:<{width}}  {statistics.median(v):>10.2f}  " + " ".join(f"{x:.2f}" for x in v))


class Proc:
    """A child process stopped (and waited for) when the benchmark ends."""

    def __init__(self, argv, **kw):
        self.p = subprocess.Popen(argv, stderr=subprocess.DEVNULL, **kw)

    def status(self, key):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def rss_mb(self):
        return self.status("VmRSS") / 1024

    def fds(self):
        return len(os.listdir(f"/proc/{self.p.pid}/fd"))

    def threads(self):
        return self.status("Threads")

    def pids(self):
        return [self.p.pid]

    def cpu_ticks(self):
        return cpu_ticks(self.p.pid)

    def cpu_seconds(self):
        return sum(self.cpu_ticks()) / CLK_TCK

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Road:
    """How zrv-mcp and nginx reach the platform: "https" or "http", to the host name localhost."""

    def __init__(self, name, certs=None):
        self.name = name
        self.tls = name == "https"
        self.certs = certs

    def sim_args(self):
        if not self.tls:
            return []
        return ["--tls-cert", f"{self.certs}/server.pem", "--tls-key", f"{self.certs}/server-key.pem"]

    def base_url(self, port):
        return f"{self.name}://localhost:{port}"

    def mcp_args(self):
        return ["--tls-ca-cert", f"{self.certs}/ca.pem"] if self.tls else []

    def connect(self, port):
        """A connection to the simulator for its admin endpoint."""
        if not self.tls:
            return http.client.HTTPConnection("localhost", port, timeout=10)
        context = ssl.create_default_context(cafile=f"{self.certs}/ca.pem")
        return http.client.HTTPSConnection("localhost", port, timeout=10, context=context)


def make_certs(into):
    subprocess.run(["bash", f"{ROOT}/scripts/make-certs.sh", into], check=True,
                   stdout=subprocess.DEVNULL)
    return into


def start_sim(build, extra=(), admin=False):
    port = free_port()
    argv = [*pinned("sim"), f"{build}/zrv-platform-sim", "--port", str(port), *extra]
    sim = Proc(argv + (["--admin"] if admin else []), stdout=subprocess.DEVNULL)
    wait_port(port)
    return sim, port


def start_mcp(build, sim_port, stdio=False, extra=(), road=None):
    """zrv-mcp on the simulator's port: over the road, or plain http to 127.0.0.1 without one."""
    sse, http_port = free_port(), free_port()
    base = road.base_url(sim_port) if road else f"http://127.0.0.1:{sim_port}"
    argv = [*pinned("mcp"), f"{build}/zrv-mcp", "serve", "--base-url", base,
            "--sse-addr", f"127.0.0.1:{sse}", "--http-addr", f"127.0.0.1:{http_port}",
            *(road.mcp_args() if road else []), *extra]
    if stdio:
        mcp = Proc(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    else:
        mcp = Proc(argv + ["--disable-stdio"], stdout=subprocess.DEVNULL)
    wait_port(http_port)
    return mcp, sse, http_port


NGINX_CONF = """
worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
worker_rlimit_nofile 20000;
events {{ worker_connections 10000; }}
http {{
  access_log off;
  upstream platform {{
    server 127.0.0.1:{sim_port};
    keepalive {keepalive};
    keepalive_requests 100000000;
    keepalive_timeout 300s;
  }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    keepalive_requests 100000000;
    location / {{
      proxy_pass {scheme}://platform;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      {tls}
    }}
  }}
}}
"""
# TLS 1.2 and 1.3, as zrv-mcp speaks them (nginx before 1.23.4, Debian 12's among them, leaves
# TLS 1.3 out of its upstream protocols by default, and would otherwise resume TLS 1.2 sessions
# with no key exchange, which zrv-mcp's TLS 1.3 handshakes always make).
NGINX_TLS = """proxy_ssl_protocols TLSv1.2 TLSv1.3;
      proxy_ssl_server_name on;
      proxy_ssl_name localhost;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate {ca};
      proxy_ssl_session_reuse on;"""
NGINX_KEEPALIVE = 1024


class Nginx:
    """nginx as a reverse proxy to the simulator over the road, with a kept-alive upstream pool."""

    def __init__(self, road, sim_port):
        self.dir = tempfile.mkdtemp(prefix="zrv-nginx.")
        self.port = free_port()
        cpus = CPUS.get("nginx")
        workers = len(expand(cpus)) if cpus else len(os.sched_getaffinity(0))
        tls = NGINX_TLS.format(ca=f"{road.certs}/ca.pem") if road.tls else ""
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(workers=workers, dir=self.dir, sim_port=sim_port,
                                      port=self.port, keepalive=NGINX_KEEPALIVE,
                                      scheme=road.name, tls=tls))
        self.proc = Proc([*pinned("nginx"), "nginx", "-c", os.path.join(self.dir, "nginx.conf"),
                          "-p", self.dir])
        wait_port(self.port)

    def pids(self):
        """The master and its workers."""
        master = self.proc.p.pid
        with open(f"/proc/{master}/task/{master}/children") as f:
            return [master, *map(int, f.read().split())]

    def stop(self):
        self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def expand(cpu_list):
    """The CPU numbers of a list such as 0,2-4."""
    out = set()
    for part in cpu_list.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def cpu_ticks_of(pids):
    return sum(sum(cpu_ticks(pid)) for pid in pids)


WRK_LINE = re.compile(r"requests: (\d+)\s+requests/s: ([\d.]+)\s+p50: ([\d.]+) ms\s+"
                      r"p99: ([\d.]+) ms(?:\s+failed: (\d+))?")


def wrk(url, clients, seconds, script, threads=None, env=None):
    threads = threads or (1 if clients < 2 else 2)
    out = subprocess.run([*pinned("load"), "wrk", f"-t{threads}", f"-c{clients}", f"-d{seconds}s",
                          "--timeout", "10s", "-s", script, url], capture_output=True, text=True,
                         env={**os.environ, "TOOL": TOOL, "ARGS": ARGS, **(env or {})},
                         check=True).stdout
    m = WRK_LINE.search(out)
    if not m:
        sys.exit("unexpected wrk output:\n" + out)
    return {"requests": int(m[1]), "rps": float(m[2]), "p50": float(m[3]), "p99": float(m[4]),
            "failed": int(m[5] or 0)}


def accepted(road, port):
    """Connections the simulator has accepted so far, this question's own included."""
    conn = road.connect(port)
    try:
        conn.request("GET", "/_sim/stats")
        return json.loads(conn.getresponse().read())["accepted"]
    finally:
        conn.close()


def accepted_during(road, port, work):
    """What work() gives, and the connections the simulator accepted meanwhile."""
    before = accepted(road, port)
    got = work()
    return got, accepted(road, port) - before - 1  # the second question's own connection


class Target:
    """One thing wrk drives on a road: zrv-mcp, nginx or the simulator alone."""

    def __init__(self, name, url, mode, pids):
        self.name, self.url, self.mode, self.pids = name, url, mode, pids

    def run(self, road, sim_port, clients, seconds):
        before = cpu_ticks_of(self.pids())
        w, new = accepted_during(road, sim_port, lambda: wrk(
            self.url, clients, seconds, f"{HERE}/calls.lua", min(clients, SESSIONS),
            {"MODE": self.mode}))
        used = cpu_ticks_of(self.pids()) - before
        calls = max(w["requests"], 1)
        return {"rps": w["rps"], "cpu": 1e6 * used / CLK_TCK / calls, "p50": w["p50"],
                "p99": w["p99"], "conns": new / calls, "failed": w["failed"]}


def sim_extra(a, latency=False):
    extra = ["--threads", str(a.sim_threads), "--answer-style", a.answer_style]
    return extra + (a.latency_args.split() if latency else [])


class Scraper(threading.Thread):
    """Fetches http://127.0.0.1:PORT/metrics every second until stopped; keeps the last text."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.last, self.scrapes, self.done = port, "", 0, threading.Event()

    def run(self):
        while not self.done.wait(1.0):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            try:
                conn.request("GET", "/metrics")
                res = conn.getresponse()
                body = res.read().decode()
                if res.status == 200:
                    self.last, self.scrapes = body, self.scrapes + 1
            except OSError:
                pass
            finally:
                conn.close()

    def stop(self):
        self.done.set()
        self.join()


def throughput(a, roads, results):
    """Every road's simulator, nginx and zrv-mcp run at once; the rounds alternate over them."""
    procs, targets, scrapers = [], [], []
    try:
        for road in roads:
            sim, sim_port = start_sim(a.sim_build, road.sim_args() + sim_extra(a), admin=True)
            procs.append(sim)
            nginx = Nginx(road, sim_port)
            procs.append(nginx)
            mcp, _, http_port = start_mcp(a.build, sim_port, road=road)
            procs.append(mcp)
            road.sim_port = sim_port
            targets += [(road, Target("zrv-mcp", f"http://127.0.0.1:{http_port}/mcp", "mcp",
                                      mcp.pids)),
                        (road, Target("nginx", f"http://127.0.0.1:{nginx.port}{DIRECT_PATH}",
                                      "platform", nginx.pids))]
            if a.ops:
                ops_port = free_port()
                ops, _, ops_http = start_mcp(a.build, sim_port, road=road,
                                             extra=["--ops-addr", f"127.0.0.1:{ops_port}"])
                procs.append(ops)
                wait_port(ops_port)
                scraper = Scraper(ops_port)
                scraper.start()
                scrapers.append(scraper)
                targets.append((road, Target("zrv-mcp+ops", f"http://127.0.0.1:{ops_http}/mcp",
                                             "mcp", ops.pids)))
            if a.direct:
                targets.append((road, Target(
                    "simulator", f"{road.base_url(sim_port).replace('localhost', '127.0.0.1')}"
                    f"{DIRECT_PATH}", "platform", sim.pids)))
        for clients in a.clients:
            for road, t in targets:  # warm-up: connections, pools and caches at this count
                t.run(road, road.sim_port, clients, 1)
            for r in range(a.rounds):
                for road, t in (targets if r % 2 == 0 else targets[::-1]):
                    got = t.run(road, road.sim_port, clients, a.seconds)
                    for k, v in got.items():
                        results.setdefault((road.name, clients, t.name, k), []).append(v)
    finally:
        for s in scrapers:
            s.stop()
            results.setdefault("scrapes", []).append(s.scrapes)
            if s.last:
                results["ops sample"] = s.last
        for p in reversed(procs):
            p.stop()


def post(session, call_id):
    body = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
            % (call_id, TOOL, ARGS)).encode()
    auth = b"Authorization: " + AUTH.encode() + b"\r\n" if AUTH else b""
    return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Accept: application/json, text/event-stream\r\n" + auth + b"Mcp-Session-Id: " +
            session.encode() + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" +
            body)


def platform_get():
    auth = b"Authorization: " + AUTH.encode() + b"\r\n" if AUTH else b""
    return b"GET " + DIRECT_PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"\r\n"


async def fresh_session_calls(port, n, at_once):
    """N calls, each from a new session id, at most at_once of them in flight; how many were ok."""
    sem = asyncio.Semaphore(at_once)

    async def limited(i):
        async with sem:
            return await one_call(port, f"mcp-session-{uuid.uuid4()}", i)
    return sum(await asyncio.gather(*(limited(i) for i in range(n))))


async def one_call(port, session, call_id):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(post(session, call_id))
        await writer.drain()
        return await answer_of(reader)
    finally:
        writer.close()


async def answer_of(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head)[1])
    body = await reader.readexactly(length)
    return head.split(b" ", 2)[1] == b"200" and call_ok(body)


def call_ok(body):
    """A tools/call answer that is a result, and not a tool error: a JSON-RPC error (a limit
    reached, say) has no "result" member."""
    return b'"result":' in body and b'"isError":true' not in body


def burst_calls(port, requests, ok=None):
    """Opens a connection per request first (not timed), then sends them all at once and waits
    for every answer: (ms from the first send to the last answer, answers ok). Plain sockets on
    one epoll, so that the client's own cost stays small beside what it measures. `ok` judges
    an answer (head, body, bytes used); by default it must be a tools/call result."""
    ok = ok or answer_ok
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in requests]
    ep = select.epoll()
    try:
        got = {}
        for c in conns:
            c.setblocking(False)
            ep.register(c.fileno(), select.EPOLLIN)
            got[c.fileno()] = b""
        by_fd = {c.fileno(): c for c in conns}
        start = time.monotonic()
        for c, request in zip(conns, requests):
            c.sendall(request)  # small enough for an empty socket buffer
        oks, pending = 0, len(conns)
        while pending:
            for fd, _ in ep.poll():
                data = by_fd[fd].recv(65536)
                got[fd] += data
                answer = whole_answer(got[fd])
                if data and answer is None:
                    continue
                ep.unregister(fd)
                pending -= 1
                oks += bool(answer) and ok(answer)
        return (time.monotonic() - start) * 1000, oks
    finally:
        ep.close()
        for c in conns:
            c.close()


def whole_answer(data):
    """(head, body, bytes used) of the first whole HTTP answer in data, or None while it is still
    arriving."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = data[:end]
    length = int(re.search(rb"(?i)content-length: *(\d+)", head)[1])
    used = end + 4 + length
    return (head, data[end + 4:used], used) if len(data) >= used else None


def answer_ok(answer):
    head, body, _ = answer
    return head.split(b" ", 2)[1] == b"200" and call_ok(body)


def status_ok(answer):
    return answer[0].split(b" ", 2)[1] == b"200"


def slow_platform(a, road, flip, results):
    """Every platform answer after 100 ms; --burst requests in flight at once, on a fresh
    simulator and a fresh proxy (zrv-mcp: a new session per call), then a second burst on the
    same processes."""
    order = ["zrv-mcp", "nginx"]
    for name in (order[::-1] if flip else order):
        sim, sim_port = start_sim(a.sim_build, road.sim_args() + sim_extra(a, latency=True),
                                  admin=True)
        proxy = None
        try:
            if name == "nginx":
                proxy = Nginx(road, sim_port)
                port, ok = proxy.port, status_ok
                requests = lambda: [platform_get()] * a.burst  # noqa: E731
            else:
                proxy, _, port = start_mcp(a.build, sim_port, road=road)
                ok = answer_ok
                requests = lambda: [post(f"mcp-session-{uuid.uuid4()}", i)  # noqa: E731
                                    for i in range(a.burst)]
            for burst in ("fresh", "second"):
                batch = requests()
                (ms, oks), new = accepted_during(road, sim_port,
                                                 lambda: burst_calls(port, batch, ok))
                key = (road.name, "burst " + burst, name)
                results.setdefault(key + ("ms",), []).append(ms)
                results.setdefault(key + ("ok",), []).append(oks)
                results.setdefault(key + ("conns",), []).append(new / a.burst)
        finally:
            if proxy:
                proxy.stop()
            sim.stop()


def memory(a, road, results):
    """Idle RSS after start, with N open SSE streams, and after they close."""
    sim, sim_port = start_sim(a.sim_build, road.sim_args() + sim_extra(a))
    mcp, sse, _ = start_mcp(a.build, sim_port, road=road)
    streams = a.streams
    try:
        time.sleep(0.5)
        idle = mcp.rss_mb()
        idle_fds = mcp.fds()
        results.setdefault("idle RSS MB", []).append(idle)
        holder = subprocess.Popen([sys.executable, f"{HERE}/sse_streams.py", "127.0.0.1", str(sse),
                                   str(streams)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        line = holder.stdout.readline().strip()
        if not line.startswith("open"):
            sys.exit("SSE streams did not open: " + line)
        results.setdefault(f"RSS MB with {streams} SSE streams", []).append(mcp.rss_mb())
        holder.stdin.close()
        holder.wait()
        # Measured once the server has seen every stream end (a bounded wait), and after the
        # second without closes that the server waits before it gives memory back.
        end = time.monotonic() + 15
        while mcp.fds() > idle_fds + 4 and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(1.5)
        results.setdefault(f"RSS MB after {streams} streams closed", []).append(mcp.rss_mb())
    finally:
        mcp.stop()
        sim.stop()


def stdio(a, road, results):
    """Pipelined tools/call lines over stdio: calls answered per second."""
    sim, sim_port = start_sim(a.sim_build, road.sim_args() + sim_extra(a))
    mcp, _, _ = start_mcp(a.build, sim_port, stdio=True, road=road)
    calls = a.stdio_calls
    try:
        head = [
            {"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
        ]
        call = '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}\n'
        data = "".join(json.dumps(m) + "\n" for m in head)
        data += "".join(call % (i, TOOL, ARGS) for i in range(1, calls + 1))
        start = time.monotonic()
        # Written from a thread: the answers must be read while the calls are still going in.
        writer = threading.Thread(target=lambda: (mcp.p.stdin.write(data.encode()),
                                                  mcp.p.stdin.flush()))
        writer.start()
        answered = 0
        for line in mcp.p.stdout:
            if b'"result"' in line or b'"error"' in line:
                answered += 1
                if answered == calls + 1:
                    break
        elapsed = time.monotonic() - start
        writer.join()
        results.setdefault("stdio tools/call per s", []).append(calls / elapsed)
    finally:
        mcp.stop()
        sim.stop()


def instructions(a, road, results, ops=False):
    """User-space instructions per tools/call, counted by callgrind over one keep-alive
    connection: a figure the host's speed does not move, for telling small changes apart.
    With ops: zrv-mcp runs with --ops-addr, and the instructions of one /metrics scrape are
    counted too."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        sys.exit("--only instructions needs valgrind (Debian package valgrind)")
    sim, sim_port = start_sim(a.sim_build, road.sim_args() + sim_extra(a))
    sse, http_port, ops_port = free_port(), free_port(), free_port()
    dumps = tempfile.mkdtemp(prefix="zrv-callgrind.")
    mcp = Proc(["valgrind", "--tool=callgrind", f"--callgrind-out-file={dumps}/out",
                f"{a.build}/zrv-mcp", "serve", "--base-url", road.base_url(sim_port),
                *road.mcp_args(), "--sse-addr", f"127.0.0.1:{sse}",
                "--http-addr", f"127.0.0.1:{http_port}", "--disable-stdio",
                *(["--ops-addr", f"127.0.0.1:{ops_port}"] if ops else [])],
               stdout=subprocess.DEVNULL)
    label = " with --ops-addr" if ops else ""
    try:
        wait_port(http_port, timeout=60)
        conn = socket.create_connection(("127.0.0.1", http_port))
        session = f"mcp-session-{uuid.uuid4()}"
        rest = b""

        def call(i):
            nonlocal rest
            conn.sendall(post(session, i))
            while (answer := whole_answer(rest)) is None:
                data = conn.recv(65536)
                if not data:
                    sys.exit("zrv-mcp closed the connection")
                rest += data
            if not answer_ok(answer):
                sys.exit("a call failed: " + rest[:200].decode(errors="replace"))
            rest = rest[answer[2]:]

        def control(command):
            subprocess.run(["callgrind_control", command, str(mcp.p.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        for i in range(200):  # warm: connections, pools and caches
            call(i)
        control("-z")
        for i in range(a.instruction_calls):
            call(i)
        control("-d")  # written as out.1; "out" itself comes only at exit
        conn.close()

        def total(dump):
            with open(f"{dumps}/{dump}") as f:
                return int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)[1])
        results.setdefault(f"user instructions per call{label} (callgrind)", []).append(
            total("out.1") / a.instruction_calls)
        if ops:
            for _ in range(3):  # warm
                scrape(ops_port)
            control("-z")
            for _ in range(10):
                scrape(ops_port)
            control("-d")
            results.setdefault("user instructions per /metrics scrape (callgrind)", []).append(
                total("out.2") / 10)
    finally:
        mcp.stop()
        sim.stop()
        # ZRV_KEEP_CALLGRIND=1 keeps the dumps, for callgrind_annotate.
        if os.environ.get("ZRV_KEEP_CALLGRIND"):
            print("callgrind dumps in", dumps, file=sys.stderr)
        else:
            shutil.rmtree(dumps, ignore_errors=True)


def scrape(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", "/metrics")
        res = conn.getresponse()
        res.read()
        if res.status != 200:
            sys.exit(f"/metrics answered {res.status}")
    finally:
        conn.close()


def platform_connections(pid, sim_port):
    """Established TCP connections of the process to the simulator's port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    n = 0
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            remote_port = int(cols[2].split(":")[1], 16)
            if remote_port == sim_port and cols[3] == "01" and cols[9] in inodes:
                n += 1
    return n


def many_sessions(a, road, results):
    """N distinct session ids calling once each, 64 at a time."""
    sim, sim_port = start_sim(a.sim_build, road.sim_args() + sim_extra(a))
    mcp, _, http_port = start_mcp(a.build, sim_port, road=road)
    sessions = a.sessions
    try:
        time.sleep(0.3)
        rss0 = mcp.rss_mb()
        ok = asyncio.run(fresh_session_calls(http_port, sessions, 64))
        time.sleep(0.3)
        results[f"{sessions} sessions: calls ok"] = [ok]
        results[f"{sessions} sessions: platform connections after"] = [
            platform_connections(mcp.p.pid, sim_port)]
        results[f"{sessions} sessions: RSS growth MB"] = [mcp.rss_mb() - rss0]
    finally:
        mcp.stop()
        sim.stop()


def median(results, *key):
    v = results.get(key)
    return statistics.median(v) if v else float("nan")


def ratio(results, road, clients, measure, first="zrv-mcp", second="nginx"):
    """Median of the rounds' first ÷ second, each round's two runs side by side."""
    z = results.get((road, clients, first, measure), [])
    n = results.get((road, clients, second, measure), [])
    pairs = [x / y for x, y in zip(z, n) if y]
    return statistics.median(pairs) if pairs else float("nan"), pairs


def print_throughput(a, roads, results):
    for road in roads:
        r = road.name
        print(f"\n{r}://localhost road, answers {a.answer_style}: medians of {a.rounds} rounds of "
              f"{a.seconds} s")
        print("| clients | zrv-mcp calls/s | nginx calls/s | ratio | zrv-mcp µs/call | "
              "nginx µs/call | ratio | zrv-mcp p50 / p99 ms | nginx p50 / p99 ms | "
              "new conns/call zrv-mcp / nginx | failed zrv-mcp / nginx | ratio of calls/s, "
              "rounds |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for c in a.clients:
            def m(who, k):
                return median(results, r, c, who, k)
            rps, rounds = ratio(results, r, c, "rps")
            cpu, _ = ratio(results, r, c, "cpu")
            print(f"| {c} | {m('zrv-mcp', 'rps'):.0f} | {m('nginx', 'rps'):.0f} | {rps:.2f} | "
                  f"{m('zrv-mcp', 'cpu'):.1f} | {m('nginx', 'cpu'):.1f} | {cpu:.2f} | "
                  f"{m('zrv-mcp', 'p50'):.2f} / {m('zrv-mcp', 'p99'):.2f} | "
                  f"{m('nginx', 'p50'):.2f} / {m('nginx', 'p99'):.2f} | "
                  f"{m('zrv-mcp', 'conns'):.3f} / {m('nginx', 'conns'):.3f} | "
                  f"{m('zrv-mcp', 'failed'):.0f} / {m('nginx', 'failed'):.0f} | "
                  + " ".join(f"{x:.2f}" for x in rounds) + " |")
        if a.direct:
            print("simulator alone, calls/s: " + ", ".join(
                f"c{c} {median(results, r, c, 'simulator', 'rps'):.0f}" for c in a.clients))
        if a.ops:
            print(f"\nzrv-mcp with --ops-addr, /metrics scraped every second, beside zrv-mcp "
                  f"without (scrapes: {sum(results.get('scrapes', []))})")
            print("| clients | calls/s without | calls/s with | ratio | µs/call without | "
                  "µs/call with | ratio | ratio of calls/s, rounds | ratio of µs/call, rounds |")
            print("|---:|---:|---:|---:|---:|---:|---:|---|---|")
            for c in a.clients:
                rps, rps_rounds = ratio(results, r, c, "rps", "zrv-mcp+ops", "zrv-mcp")
                cpu, cpu_rounds = ratio(results, r, c, "cpu", "zrv-mcp+ops", "zrv-mcp")
                print(f"| {c} | {median(results, r, c, 'zrv-mcp', 'rps'):.0f} | "
                      f"{median(results, r, c, 'zrv-mcp+ops', 'rps'):.0f} | {rps:.3f} | "
                      f"{median(results, r, c, 'zrv-mcp', 'cpu'):.2f} | "
                      f"{median(results, r, c, 'zrv-mcp+ops', 'cpu'):.2f} | {cpu:.3f} | "
                      + " ".join(f"{x:.3f}" for x in rps_rounds) + " | "
                      + " ".join(f"{x:.3f}" for x in cpu_rounds) + " |")
        if 64 in a.clients and 1024 in a.clients:
            print("calls/s at 1,024 clients ÷ at 64: " + ", ".join(
                f"{who} {median(results, r, 1024, who, 'rps') / median(results, r, 64, who, 'rps'):.2f}"
                for who in ("zrv-mcp", "nginx")))


def print_bursts(a, roads, results):
    for road in roads:
        r = road.name
        print(f"\n{r}://localhost road, slow platform ({a.burst} calls at once, "
              f"{a.latency_args}), answers {a.answer_style}: medians of {a.burst_rounds} rounds")
        print("| burst | zrv-mcp ms | nginx ms | ratio | new conns/call zrv-mcp / nginx | "
              "answered ok zrv-mcp / nginx | ratio, rounds |")
        print("|---|---:|---:|---:|---:|---:|---|")
        for burst in ("fresh", "second"):
            b = "burst " + burst
            mid, rounds = ratio(results, r, b, "ms")
            print(f"| {'fresh processes' if burst == 'fresh' else 'second burst'} | "
                  f"{median(results, r, b, 'zrv-mcp', 'ms'):.0f} | "
                  f"{median(results, r, b, 'nginx', 'ms'):.0f} | {mid:.2f} | "
                  f"{median(results, r, b, 'zrv-mcp', 'conns'):.2f} / "
                  f"{median(results, r, b, 'nginx', 'conns'):.2f} | "
                  f"{median(results, r, b, 'zrv-mcp', 'ok'):.0f} / "
                  f"{median(results, r, b, 'nginx', 'ok'):.0f} | "
                  + " ".join(f"{x:.2f}" for x in rounds) + " |")


def main():
    ap = argparse.ArgumentParser(description="zrv-mcp beside nginx on the platform simulator",
                                 epilog="See the top of this file for what is measured.")
    ap.add_argument("build", help="build directory with zrv-mcp (and zrv-platform-sim)")
    ap.add_argument("--sim-build", help="build directory of zrv-platform-sim (default: build)")
    ap.add_argument("--roads", default="https,http", help="https, http or both (default)")
    ap.add_argument("--quick", action="store_true",
                    help="one round of 2 s at 1, 64 and 1,024 clients, one burst round; "
                         "throughput and slow only")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--clients", default="1,16,64,256,1024")
    ap.add_argument("--burst", type=int, default=1000)
    ap.add_argument("--burst-rounds", type=int, help="default: --rounds")
    ap.add_argument("--answer-style", choices=("exact", "loose"), default="exact")
    ap.add_argument("--direct", action="store_true", help="the simulator alone in the rotation too")
    ap.add_argument("--ops", action="store_true",
                    help="a second zrv-mcp with --ops-addr, scraped every second, in the rotation")
    ap.add_argument("--ops-sample", help="with --ops: where to write its last /metrics text")
    ap.add_argument("--streams", type=int, default=10000)
    ap.add_argument("--stdio-calls", type=int, default=20000)
    ap.add_argument("--sessions", type=int, default=10000)
    # The simulator's flag that delays every answer by 100 ms.
    ap.add_argument("--latency-args", default="--latency-ms 100")
    ap.add_argument("--instruction-calls", type=int, default=2000)
    # "instructions" is not in the default set: it needs valgrind and runs the proxy 50 times
    # slower.
    ap.add_argument("--only", default="throughput,slow,memory,stdio,sessions")
    many = (os.cpu_count() or 1) >= 12
    ap.add_argument("--mcp-cpus", default="0,1" if many else "")
    ap.add_argument("--nginx-cpus", default="2,3" if many else "")
    ap.add_argument("--sim-cpus", default="4-7" if many else "")
    ap.add_argument("--load-cpus", default="8-11" if many else "")
    ap.add_argument("--sim-threads", type=int, default=4)
    a = ap.parse_args()
    if a.quick:
        a.rounds, a.seconds, a.clients = 1, 2, "1,64,1024"
        a.only = "throughput,slow"
    a.clients = [int(c) for c in a.clients.split(",")]
    a.burst_rounds = a.burst_rounds or a.rounds
    a.sim_build = a.sim_build or a.build
    only = set(a.only.split(","))
    for tool in ("wrk", "nginx", "openssl") + (("taskset",) if many else ()):
        if not shutil.which(tool):
            sys.exit(f"needs {tool} (see the top of bench/compare.py)")
    CPUS.update(mcp=a.mcp_cpus, nginx=a.nginx_cpus, sim=a.sim_cpus, load=a.load_cpus)
    if a.load_cpus:
        os.sched_setaffinity(0, expand(a.load_cpus))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    certs = tempfile.mkdtemp(prefix="zrv-bench-certs.")
    try:
        make_certs(certs)
        roads = [Road(name, certs) for name in a.roads.split(",")]
        results, others = {}, {}
        if "throughput" in only:
            throughput(a, roads, results)
        if "slow" in only:
            for i in range(a.burst_rounds):  # fresh processes each round
                for road in roads:
                    slow_platform(a, road, i % 2 == 1, results)
        first = roads[0]
        if "memory" in only:
            for _ in range(a.rounds):
                memory(a, first, others)
        if "stdio" in only:
            for _ in range(a.rounds):
                stdio(a, first, others)
        if "sessions" in only:
            many_sessions(a, first, others)
        if "instructions" in only:
            instructions(a, first, others)
            if a.ops:
                instructions(a, first, others, ops=True)
    finally:
        shutil.rmtree(certs, ignore_errors=True)
    print(f"zrv-mcp on CPUs {a.mcp_cpus or 'any'}, nginx on {a.nginx_cpus or 'any'}, simulator on "
          f"{a.sim_cpus or 'any'} ({a.sim_threads} threads), wrk on {a.load_cpus or 'any'}")
    if "throughput" in only:
        print_throughput(a, roads, results)
        if a.ops_sample and results.get("ops sample"):
            with open(a.ops_sample, "w") as f:
                f.write(results["ops sample"])
    if "slow" in only:
        print_bursts(a, roads, results)
    if others:
        print(f"\n{first.name}://localhost road, answers {a.answer_style}:")
        print_table(others)


if __name__ == "__main__":
    main()
