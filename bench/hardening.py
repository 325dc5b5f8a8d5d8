#!/usr/bin/env python3
"""Probes of what outside input can make zrv-mcp (and the simulator) hold or refuse, on loopback.

  bench/hardening.py BUILD_DIR PROBE [options]

Each probe starts its own processes on ephemeral loopback ports, prints one figure per line and
stops them. Probes:

  big-args      64 streamable-HTTP tool calls at once, each with a 4 MiB argument (an array of
                small numbers), against a platform that answers after 2 s: the RSS zrv-mcp adds
                (peak over idle), and how many calls were refused at once (503). --sse: one SSE
                session posting 15 such calls instead.
  big-answer    one tool call (--calls N at once) whose platform answer is 60 MB: 300 rows of
                100,000 zeros where the record has a list of records: zrv-mcp's peak RSS over
                idle, and the calls' outcomes.
  fairness      client A keeps --calls (give 2560) slow calls in flight over 40 session ids; client
                B (another credential) then tries 6 calls: how many B got served.
  streams       pings/s on one session with wrk, then again with --streams idle GET /mcp streams
                on random session ids open past --max-sessions (given 100 here).
  sse-burst     200 tool calls posted at once on one SSE session whose client reads its stream:
                how many answers never arrived (--runs N fresh servers).
  sim           the simulator's own defences: chunk metadata, Transfer-Encoding smuggling, no
                Host, a text/plain POST, the admin endpoint without the token, and a store grown
                by an anonymous client.

CPUs: zrv-mcp on --mcp-cpus (6-7), the simulator on --sim-cpus (8-9), wrk and this script on
--load-cpus (10-14), away from CPUs 0-5.
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from compare import free_port, wait_port

HERE = os.path.dirname(os.path.abspath(__file__))


def open_sse(port):
    """An SSE stream to zrv-mcp on the port once its endpoint event came: the socket, the
    session id and what the stream has sent so far."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"sessionId=" not in data or b"\n\n" not in data.split(b"sessionId=")[1]:
        data += s.recv(4096)
    return s, data.split(b"sessionId=")[1].split(b"\n")[0].decode(), data


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class PeakWatch:
    """Samples a process's RSS every 10 ms; peak() is the largest seen (VmHWM cannot be reset)."""

    def __init__(self, pid):
        self.pid, self.top, self.stop = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                self.top = max(self.top, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.01)

    def peak(self):
        self.stop = True
        self.thread.join()
        return self.top


class FixedPlatform:
    """A platform on loopback that answers every request with one body, after a delay."""

    def __init__(self, body, delay=0.0):
        data = body if isinstance(body, bytes) else body.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if delay:
                    time.sleep(delay)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass

            do_POST = do_GET
            do_DELETE = do_GET

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            request_queue_size = 1024

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class Mcp:
    def __init__(self, a, platform_url, extra=()):
        self.http_port, self.sse_port = free_port(), free_port()
        cmd = ["taskset", "-c", a.mcp_cpus, os.path.join(a.build, "zrv-mcp"), "serve",
               "--base-url", platform_url, "--disable-stdio",
               "--http-addr", f"127.0.0.1:{self.http_port}",
               "--sse-addr", f"127.0.0.1:{self.sse_port}", *extra]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        wait_port(self.http_port)
        wait_port(self.sse_port)
        time.sleep(0.3)

    def rss(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return err


def request(port, method, path, headers=None, body=b"", timeout=60):
    """One HTTP/1.1 exchange on a fresh connection: (status, headers, body) or None."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        if body or method == "POST":
            head += f"Content-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except OSError:
        return None
    finally:
        s.close()
    if not data:
        return None
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return status, head.decode(errors="replace"), rest


def rpc(i, method, params=None):
    m = {"jsonrpc": "2.0", "id": i, "method": method}
    if params is not None:
        m["params"] = params
    return json.dumps(m, separators=(",", ":")).encode()


def initialize(port, auth=None):
    headers = {"Content-Type": "application/json"}
    if auth:
        headers["Authorization"] = auth
    r = request(port, "POST", "/mcp", headers, rpc(1, "initialize", {}))
    sid = [l.split(":", 1)[1].strip() for l in r[1].split("\r\n")
           if l.lower().startswith("mcp-session-id:")]
    return sid[0]


def call(port, session, tool, args, auth=None, body=None, timeout=60):
    headers = {"Content-Type": "application/json", "Mcp-Session-Id": session}
    if auth:
        headers["Authorization"] = auth
    if body is None:
        body = rpc(2, "tools/call", {"name": tool, "arguments": args})
    return request(port, "POST", "/mcp", headers, body, timeout)


def numbers_body(i, mib=4):
    head = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":'
            '"get_organization_by_id","arguments":{"organization_id":"org-1","pad":[' % i)
    n = (mib << 20) - len(head) - 8
    return (head + "0," * (n // 2) + '0]}}}').encode()


def probe_big_args(a):
    platform = FixedPlatform('{"organization":{"id":"org-1","name":"x"}}', delay=2.0)
    mcp = Mcp(a, f"http://127.0.0.1:{platform.port}")
    idle = mcp.rss()
    watch = PeakWatch(mcp.proc.pid)
    outcomes = []
    if a.sse:
        s, sid, _ = open_sse(mcp.sse_port)
        n = 15

        def one(i):
            r = request(mcp.sse_port, "POST", f"/message?sessionId={sid}",
                        {"Content-Type": "application/json"}, numbers_body(i))
            outcomes.append(r[0] if r else 0)
    else:
        session = initialize(mcp.http_port)
        n = 64

        def one(i):
            r = call(mcp.http_port, session, None, None, body=numbers_body(i))
            outcomes.append(r[0] if r else 0)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if a.sse:
        time.sleep(2.5)  # the calls run past their 202s
    peak = watch.peak()
    mcp.stop()
    platform.close()
    what = "sse, 15 calls on one session" if a.sse else "streamable HTTP, 64 calls"
    print(f"big-args ({what}): added {(peak - idle) / 1024:.0f} MiB peak over idle "
          f"({idle / 1024:.0f} MiB); answers {sorted_counts(outcomes)}")


def sorted_counts(xs):
    out = {}
    for x in xs:
        out[x] = out.get(x, 0) + 1
    return dict(sorted(out.items(), key=lambda kv: str(kv[0])))


def probe_big_answer(a):
    row = "[" + ",".join(["0"] * 100000) + "]"
    body = '{"organization":{"id":"org-1","name":"x"},"nodes":[' + ",".join([row] * 300) + "]}"
    platform = FixedPlatform(body)
    mcp = Mcp(a, f"http://127.0.0.1:{platform.port}", ["--timeout", "120"])
    session = initialize(mcp.http_port)
    idle = mcp.rss()
    watch = PeakWatch(mcp.proc.pid)
    outcomes = []

    def one(i):
        r = call(mcp.http_port, session, "get_organization_by_id", {"organization_id": "org-1"},
                 timeout=300)
        if not r:
            outcomes.append("no answer")
            return
        text = r[2].decode(errors="replace")
        outcomes.append("error result: " + json.loads(text)["result"]["content"][0]["text"][:80]
                        if '"isError":true' in text else f"{r[0]}, {len(r[2]) >> 20} MiB")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(a.calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = watch.peak()
    mcp.stop()
    platform.close()
    print(f"big-answer ({len(body) / 1e6:.0f} MB answer, {a.calls} calls at once): peak "
          f"{(peak - idle) / 1024:.0f} MiB over idle; {sorted_counts(outcomes)}")


class Sim:
    def __init__(self, a, extra=()):
        self.port = free_port()
        cmd = ["taskset", "-c", a.sim_cpus, os.path.join(a.build, "zrv-platform-sim"),
               "--addr", f"127.0.0.1:{self.port}", "--threads", "2", *extra]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def raise_nofile():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def probe_fairness(a):
    import asyncio
    raise_nofile()
    sim = Sim(a, ["--latency-ms", "6000"])
    mcp = Mcp(a, sim.url(), ["--timeout", "30"])
    sessions = [initialize(mcp.http_port, "Bearer attacker") for _ in range(40)]
    victim = initialize(mcp.http_port, "Bearer victim")
    body = rpc(2, "tools/call", {"name": "get_organization_by_id",
                                 "arguments": {"organization_id": "org-1"}})

    async def one(session, auth):
        try:
            r, w = await asyncio.open_connection("127.0.0.1", mcp.http_port)
        except OSError:
            return "connect failed"
        head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Mcp-Session-Id: {session}\r\nAuthorization: {auth}\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        w.write(head.encode() + body)
        await w.drain()
        data = await r.read()
        w.close()
        text = data.decode(errors="replace")
        if "-32000" in text:
            return "refused (busy)"
        return "served" if '"result"' in text else "other"

    async def run():
        attack = [asyncio.ensure_future(one(sessions[i % 40], "Bearer attacker"))
                  for i in range(a.calls)]
        await asyncio.sleep(2.0)  # the attack's calls are all in flight
        victims = await asyncio.gather(*[one(victim, "Bearer victim") for _ in range(6)])
        attacked = await asyncio.gather(*attack)
        return victims, attacked

    victims, attacked = asyncio.run(run())
    mcp.stop()
    sim.stop()
    print(f"fairness ({a.calls} slow calls over 40 sessions by one credential, then 6 by "
          f"another): other credential {sorted_counts(victims)}; attacker "
          f"{sorted_counts(attacked)}")


PING_LUA = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Mcp-Session-Id"] = os.getenv("SESSION")
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
function done(summary, latency, requests)
  io.write(string.format("pings/s: %.0f\\n", summary.requests / (summary.duration / 1e6)))
end
"""


def wrk_pings(a, port, session, seconds=5):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(PING_LUA)
    out = subprocess.run(["taskset", "-c", a.load_cpus, "wrk", "-t2", "-c16", f"-d{seconds}s",
                          "-s", f.name, f"http://127.0.0.1:{port}/mcp"],
                         env={**os.environ, "SESSION": session}, capture_output=True, text=True)
    os.unlink(f.name)
    for line in out.stdout.splitlines():
        if line.startswith("pings/s:"):
            return float(line.split()[1])
    return 0.0


def probe_streams(a):
    raise_nofile()
    sim = Sim(a)
    mcp = Mcp(a, sim.url(), ["--max-sessions", "100"])
    session = initialize(mcp.http_port)
    before = wrk_pings(a, mcp.http_port, session)
    streams = []
    for _ in range(a.streams):
        s = socket.create_connection(("127.0.0.1", mcp.http_port))
        s.sendall(f"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Mcp-Session-Id: mcp-session-{uuid.uuid4()}\r\n\r\n".encode())
        streams.append(s)
    for s in streams:
        s.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
    after = wrk_pings(a, mcp.http_port, session)
    for s in streams:
        s.close()
    mcp.stop()
    sim.stop()
    print(f"streams: {before:.0f} pings/s alone, {after:.0f} pings/s with {a.streams} idle GET "
          f"/mcp streams past --max-sessions 100 (x{before / max(after, 1):.2f} slower)")


def probe_sse_burst(a):
    lost = []
    for _ in range(a.runs):
        sim = Sim(a)
        mcp = Mcp(a, sim.url())
        s, sid, buf = open_sse(mcp.sse_port)
        posts = b""
        for i in range(200):
            body = rpc(i, "tools/call", {"name": "list_organizations", "arguments": {}})
            posts += (f"POST /message?sessionId={sid} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
                      ).encode() + body
        poster = socket.create_connection(("127.0.0.1", mcp.sse_port))
        poster.sendall(posts)
        seen = set()
        s.settimeout(5)
        try:
            while len(seen) < 200:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                buf += chunk
                for m in __import__("re").finditer(rb'"jsonrpc":"2.0","id":(\d+)', buf):
                    seen.add(int(m.group(1)))
        except socket.timeout:
            pass
        err = mcp.stop()
        sim.stop()
        lost.append((200 - len(seen), err.count("Event queue full")))
    print(f"sse-burst (200 calls at once on one SSE session, client reading; {a.runs} fresh "
          f"servers): answers never sent per run {[l for l, _ in lost]}, "
          f"'Event queue full' lines {[q for _, q in lost]}")


def probe_sim(a):
    out = []
    sim = Sim(a)
    # Chunk metadata: one connection sends a chunk size line whose extension never ends.
    idle = rss_kib(sim.proc.pid)
    c = socket.create_connection(("127.0.0.1", sim.port))
    c.sendall(b"POST /api/v1/organizations HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
              b"\r\nTransfer-Encoding: chunked\r\n\r\n1;")
    piece = b"x" * (1 << 16)
    end = time.time() + 4.5
    sent = 0
    try:
        while time.time() < end:
            c.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    grown = (rss_kib(sim.proc.pid) - idle) / 1024
    c.close()
    out.append(f"chunk metadata: sent {sent >> 20} MiB in 4.5 s, simulator grew {grown:.0f} MiB")
    # Smuggling through a Transfer-Encoding that does not end in chunked.
    smuggled = b"GET /api/v1/healthcheck HTTP/1.1\r\nHost: x\r\n\r\n"
    c = socket.create_connection(("127.0.0.1", sim.port), timeout=3)
    c.sendall(b"GET /api/v1/healthcheck HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" +
              smuggled)
    data = b""
    try:
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
            if data.count(b"HTTP/1.1 ") >= 2:
                break
    except socket.timeout:
        pass
    c.close()
    lines = [l.decode() for l in data.split(b"\r\n") if l.startswith(b"HTTP/1.1")]
    out.append(f"Transfer-Encoding: gzip (not ending in chunked) with a request behind it: "
               f"{', '.join(lines)} (200: taken, the next request read as its body)")
    raw = socket.create_connection(("127.0.0.1", sim.port), timeout=3)
    raw.sendall(b"GET /api/v1/healthcheck HTTP/1.1\r\n\r\n")
    line = raw.recv(4096).split(b"\r\n")[0].decode()
    raw.close()
    out.append(f"HTTP/1.1 without Host: {line}")
    body = b'{"name":"from a page","description":"d"}'
    r = request(sim.port, "POST", "/api/v1/organizations", {"Content-Type": "text/plain"}, body)
    out.append(f"text/plain POST creating an organization (no token): {r[0]}")
    sim.stop()
    sim = Sim(a, ["--token", "secret", "--admin"])
    r = request(sim.port, "PUT", "/_sim/faults", {"Content-Type": "application/json"},
                b'{"error_rate":1}')
    out.append(f"admin endpoint without the token (--token set): {r[0]}")
    sim.stop()
    sim = Sim(a)
    idle = rss_kib(sim.proc.pid)
    statuses = []
    name = "n" * 1000000
    for i in range(300):
        body = json.dumps({"name": name, "description": "d"}).encode()
        r = request(sim.port, "POST", "/api/v1/organizations", {"Content-Type": "application/json"},
                    body)
        statuses.append(r[0] if r else 0)
    grown = (rss_kib(sim.proc.pid) - idle) / 1024
    sim.stop()
    out.append(f"300 organizations with 1 MB names from an anonymous client: "
               f"{sorted_counts(statuses)}, simulator grew {grown:.0f} MiB")
    for line in out:
        print("sim: " + line)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("build")
    p.add_argument("probe")
    p.add_argument("--sse", action="store_true")
    p.add_argument("--calls", type=int, default=1)
    p.add_argument("--streams", type=int, default=15000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--mcp-cpus", default="6-7")
    p.add_argument("--sim-cpus", default="8-9")
    p.add_argument("--load-cpus", default="10-14")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    {"big-args": probe_big_args, "big-answer": probe_big_answer, "fairness": probe_fairness,
     "streams": probe_streams, "sse-burst": probe_sse_burst, "sim": probe_sim}[a.probe](a)


if __name__ == "__main__":
    main()
