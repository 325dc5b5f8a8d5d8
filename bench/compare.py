#!/usr/bin/env python3
"""Side-by-side figures of zrv-mcp against the platform simulator on loopback.

Runs wrk against the simulator directly and through zrv-mcp (streamable HTTP tools/call) in
alternating rounds, then the memory, stdio, slow-platform and many-sessions measures, and prints
one table of medians. Called by bench/compare.sh, which builds the release binaries first.

  bench/compare.py BUILD_DIR [--rounds N] [--seconds S] [--only NAME,...] [--mcp-cpus LIST]

--mcp-cpus runs zrv-mcp under taskset on those CPUs (e.g. 0,1), so that a larger host can show
the figures of a smaller one; zrv-mcp starts one loop per CPU it may use.

With --only instructions it counts zrv-mcp's user-space instructions per call under callgrind
instead: slow, but exact enough to compare two builds on a host whose speed drifts.

AUTH (environment), when set, is sent as each call's Authorization header (which zrv-mcp passes
on to the platform), e.g. AUTH="Bearer $(head -c 600 /dev/urandom | base64 -w0)".
"""
import argparse
import asyncio
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = "get_organization_by_id"
ARGS = '{"organization_id":"org-1"}'
AUTH = os.environ.get("AUTH")
DIRECT_PATH = "/api/v1/organizations/org-1"
CLK_TCK = os.sysconf("SC_CLK_TCK")
MCP_PREFIX = []  # taskset and its CPU list, from --mcp-cpus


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


def start_sim(build, extra=()):
    port = free_port()
    sim = Proc([f"{build}/zrv-platform-sim", "--port", str(port), *extra],
               stdout=subprocess.DEVNULL)
    wait_port(port)
    return sim, port


def start_mcp(build, sim_port, stdio=False, extra=()):
    sse, http = free_port(), free_port()
    argv = [*MCP_PREFIX, f"{build}/zrv-mcp", "serve", "--base-url", f"http://127.0.0.1:{sim_port}",
            "--sse-addr", f"127.0.0.1:{sse}", "--http-addr", f"127.0.0.1:{http}", *extra]
    if stdio:
        mcp = Proc(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    else:
        mcp = Proc(argv + ["--disable-stdio"], stdout=subprocess.DEVNULL)
    wait_port(http)
    return mcp, sse, http


WRK_LINE = re.compile(r"requests: (\d+)\s+requests/s: ([\d.]+)\s+p50: ([\d.]+) ms\s+p99: ([\d.]+) ms")


def wrk(url, clients, seconds, script):
    threads = 1 if clients < 2 else 2
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{clients}", f"-d{seconds}s", "-s", script, url],
                         capture_output=True, text=True, env={**os.environ, "TOOL": TOOL, "ARGS": ARGS},
                         check=True).stdout
    m = WRK_LINE.search(out)
    if not m:
        sys.exit("unexpected wrk output:\n" + out)
    return {"requests": int(m[1]), "rps": float(m[2]), "p50": float(m[3]), "p99": float(m[4])}


def throughput(build, rounds, seconds, results):
    """Alternating rounds: the simulator directly, then the same load through zrv-mcp."""
    sim, sim_port = start_sim(build)
    mcp, _, http = start_mcp(build, sim_port)
    try:
        for clients in (1, 16, 64):
            for _ in range(rounds):
                d = wrk(f"http://127.0.0.1:{sim_port}{DIRECT_PATH}", clients, seconds,
                        f"{HERE}/report.lua")
                cpu0 = mcp.cpu_seconds()
                s = wrk(f"http://127.0.0.1:{http}/mcp", clients, seconds, f"{HERE}/tools_call.lua")
                cpu = mcp.cpu_seconds() - cpu0
                results.setdefault(f"direct rps c{clients}", []).append(d["rps"])
                results.setdefault(f"mcp rps c{clients}", []).append(s["rps"])
                results.setdefault(f"ratio c{clients}", []).append(s["rps"] / d["rps"])
                results.setdefault(f"direct p50 c{clients}", []).append(d["p50"])
                results.setdefault(f"mcp p50 c{clients}", []).append(s["p50"])
                results.setdefault(f"cpu us/call c{clients}", []).append(1e6 * cpu / s["requests"])
    finally:
        mcp.stop()
        sim.stop()


def memory(build, streams, results):
    """Idle RSS after start, with N open SSE streams, and after they close."""
    sim, sim_port = start_sim(build)
    mcp, sse, _ = start_mcp(build, sim_port)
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


def stdio(build, calls, results):
    """Pipelined tools/call lines over stdio: calls answered per second."""
    sim, sim_port = start_sim(build)
    mcp, _, _ = start_mcp(build, sim_port, stdio=True)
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


def post(session, call_id):
    body = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
            % (call_id, TOOL, ARGS)).encode()
    auth = b"Authorization: " + AUTH.encode() + b"\r\n" if AUTH else b""
    return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Accept: application/json, text/event-stream\r\n" + auth + b"Mcp-Session-Id: " +
            session.encode() + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" +
            body)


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


def slow_platform(build, calls, latency_args, results):
    """Every platform answer after 100 ms; N calls in flight at once from N sessions, on a fresh
    simulator and zrv-mcp. The same burst of N requests straight to the simulator is the floor it
    is set against."""
    sim, sim_port = start_sim(build, latency_args)
    mcp, _, http = start_mcp(build, sim_port)
    try:
        direct = [(b"GET " + DIRECT_PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                  for _ in range(calls)]
        direct_ms, _ = burst_calls(sim_port, direct)

        peak, sampling = 0, True

        def sample():
            nonlocal peak
            while sampling:
                peak = max(peak, mcp.threads())
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        requests = [post(f"mcp-session-{uuid.uuid4()}", i) for i in range(calls)]
        try:
            elapsed, ok = burst_calls(http, requests)
        finally:
            sampling = False
            sampler.join()
        results.setdefault(f"slow platform: {calls} calls done, ms", []).append(elapsed)
        results.setdefault(f"slow platform: {calls} direct, ms", []).append(direct_ms)
        results.setdefault("slow platform: calls answered ok", []).append(ok)
        results.setdefault("slow platform: peak threads", []).append(peak)
    finally:
        mcp.stop()
        sim.stop()


def instructions(build, calls, results):
    """User-space instructions per tools/call, counted by callgrind over one keep-alive
    connection: a figure the host's speed does not move, for telling small changes apart."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        sys.exit("--only instructions needs valgrind (Debian package valgrind)")
    sim, sim_port = start_sim(build)
    sse, http = free_port(), free_port()
    dumps = tempfile.mkdtemp(prefix="zrv-callgrind.")
    mcp = Proc(["valgrind", "--tool=callgrind", f"--callgrind-out-file={dumps}/out",
                f"{build}/zrv-mcp", "serve", "--base-url", f"http://127.0.0.1:{sim_port}",
                "--sse-addr", f"127.0.0.1:{sse}", "--http-addr", f"127.0.0.1:{http}",
                "--disable-stdio"], stdout=subprocess.DEVNULL)
    try:
        wait_port(http, timeout=60)
        conn = socket.create_connection(("127.0.0.1", http))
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
        for i in range(calls):
            call(i)
        control("-d")  # written as out.1; "out" itself comes only at exit
        conn.close()
        with open(f"{dumps}/out.1") as f:
            total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)[1])
        results.setdefault("user instructions per call (callgrind)", []).append(total / calls)
    finally:
        mcp.stop()
        sim.stop()
        # ZRV_KEEP_CALLGRIND=1 keeps the dumps, for callgrind_annotate.
        if os.environ.get("ZRV_KEEP_CALLGRIND"):
            print("callgrind dumps in", dumps, file=sys.stderr)
        else:
            shutil.rmtree(dumps, ignore_errors=True)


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


def many_sessions(build, sessions, results):
    """N distinct session ids calling once each, 64 at a time."""
    sim, sim_port = start_sim(build)
    mcp, _, http = start_mcp(build, sim_port)
    try:
        time.sleep(0.3)
        rss0 = mcp.rss_mb()

        async def run():
            return await fresh_session_calls(http, sessions, 64)
        ok = asyncio.run(run())
        time.sleep(0.3)
        results[f"{sessions} sessions: calls ok"] = [ok]
        results[f"{sessions} sessions: platform connections after"] = [
            platform_connections(mcp.p.pid, sim_port)]
        results[f"{sessions} sessions: RSS growth MB"] = [mcp.rss_mb() - rss0]
    finally:
        mcp.stop()
        sim.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--streams", type=int, default=10000)
    ap.add_argument("--stdio-calls", type=int, default=20000)
    ap.add_argument("--burst", type=int, default=1000)
    ap.add_argument("--sessions", type=int, default=10000)
    # The simulator's flag that delays every answer by 100 ms.
    ap.add_argument("--latency-args", default="--latency-ms 100")
    ap.add_argument("--instruction-calls", type=int, default=2000)
    # "instructions" is not in the default set: it needs valgrind and runs the proxy 50 times
    # slower.
    ap.add_argument("--only", default="throughput,memory,stdio,slow,sessions")
    ap.add_argument("--mcp-cpus", help="CPU list for zrv-mcp alone, as taskset takes it")
    a = ap.parse_args()
    if a.mcp_cpus:
        if not shutil.which("taskset"):
            sys.exit("--mcp-cpus needs taskset (Debian package util-linux)")
        MCP_PREFIX[:] = ["taskset", "-c", a.mcp_cpus]
    only = set(a.only.split(","))
    results = {}
    if "throughput" in only:
        throughput(a.build, a.rounds, a.seconds, results)
    if "memory" in only:
        for _ in range(a.rounds):
            memory(a.build, a.streams, results)
    if "stdio" in only:
        for _ in range(a.rounds):
            stdio(a.build, a.stdio_calls, results)
    if "slow" in only:
        # Each round on a fresh process: the burst is the first work it sees.
        for _ in range(a.rounds):
            slow_platform(a.build, a.burst, a.latency_args.split(), results)
    if "sessions" in only:
        many_sessions(a.build, a.sessions, results)
    if "instructions" in only:
        instructions(a.build, a.instruction_calls, results)
    print_table(results)


if __name__ == "__main__":
    main()
