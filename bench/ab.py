#!/usr/bin/env python3
"""Two or more zrv-mcp builds against one simulator, in alternating wrk rounds: CPU per call (user
and system, from /proc) and calls per second, medians. On a host whose speed drifts, builds
measured side by side in turns compare more fairly than runs made one after the other.

  bench/ab.py ROUNDS CLIENTS BUILD_DIR [BUILD_DIR ...]

A BUILD_DIR may end in @TUNABLES to run that zrv-mcp with GLIBC_TUNABLES set, e.g.
build@glibc.malloc.trim_threshold=4194304. The simulator comes from the first BUILD_DIR.
ROUND_SECONDS (environment, default 4) sets the length of a round. ROAD (environment) is how
zrv-mcp reaches the simulator: https (default; the host name localhost with the throw-away
certificates of scripts/make-certs.sh) or http.

A BUILD_DIR may also be followed, in the same argument, by zrv-mcp flags, so that one build runs
with and without a setting side by side: "build --audit-log={tmp}/audit.log". {certs} is the
run's throw-away certificate directory and {tmp} a directory removed at the end; with
--listen-tls-cert among the flags the calls go over https (wrk does not check the certificate).
TOOL and ARGS (environment) pick the call (default compare.py's); CONNECTION_CLOSE=1 sends each
call on a new connection, so that calls/s is new connections/s.

CPUs: MCP_CPUS, SIM_CPUS and LOAD_CPUS (environment; e.g. 6,7 8-11 12-14) pin zrv-mcp, the
simulator and wrk with this script; unset, nothing is pinned.
"""
import os
import shutil
import statistics
import sys
import tempfile

import compare as C


def start(build, sim_port, road, dirs):
    """zrv-mcp of `build` (a directory, then its flags), and the URL its calls go to."""
    words = build.split()
    path, _, tunables = words[0].partition("@")
    flags = [w.format(**dirs) for w in words[1:]]
    env = dict(os.environ)
    if tunables:
        os.environ["GLIBC_TUNABLES"] = tunables
    try:
        mcp, sse, http = C.start_mcp(path, sim_port, road=road, extra=flags)
    finally:
        os.environ.clear()
        os.environ.update(env)
    tls = any(f.startswith("--listen-tls-cert") for f in flags)
    return mcp, f"{'https' if tls else 'http'}://127.0.0.1:{http}/mcp"


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    rounds, clients, builds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    seconds = int(os.environ.get("ROUND_SECONDS", "4"))
    C.CPUS.update(mcp=os.environ.get("MCP_CPUS"), sim=os.environ.get("SIM_CPUS"),
                  load=os.environ.get("LOAD_CPUS"))
    if C.CPUS["load"]:
        os.sched_setaffinity(0, C.expand(C.CPUS["load"]))
    call = {"TOOL": os.environ.get("TOOL", C.TOOL), "ARGS": os.environ.get("ARGS", C.ARGS)}
    if os.environ.get("CONNECTION_CLOSE"):
        call["CONNECTION_CLOSE"] = "1"
    certs = C.make_certs(tempfile.mkdtemp(prefix="zrv-bench-certs."))
    tmp = tempfile.mkdtemp(prefix="zrv-bench-tmp.")
    road = C.Road(os.environ.get("ROAD", "https"), certs)
    sim, sim_port = C.start_sim(builds[0].split()[0].partition("@")[0], road.sim_args())
    procs = []
    try:
        procs = [start(b, sim_port, road, {"certs": certs, "tmp": tmp}) for b in builds]
        got = {b: {"user": [], "sys": [], "rps": []} for b in builds}
        for _ in range(rounds):
            for b, (mcp, url) in zip(builds, procs):
                before = mcp.cpu_ticks()
                w = C.wrk(url, clients, seconds, f"{C.HERE}/tools_call.lua", env=call)
                after = mcp.cpu_ticks()
                per_call = 1e6 / C.CLK_TCK / w["requests"]
                got[b]["user"].append((after[0] - before[0]) * per_call)
                got[b]["sys"].append((after[1] - before[1]) * per_call)
                got[b]["rps"].append(w["rps"])
        width = max(len(b) for b in builds)
        for b in builds:
            m = {k: statistics.median(v) for k, v in got[b].items()}
            print(f"{b:<{width}}  user {m['user']:.1f} us/call  system {m['sys']:.1f} us/call  "
                  f"{m['rps']:.0f} calls/s   rounds, user: " +
                  " ".join(f"{x:.1f}" for x in got[b]["user"]))
    finally:
        for mcp, _ in procs:
            mcp.stop()
        sim.stop()
        shutil.rmtree(certs, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
