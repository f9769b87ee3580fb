#!/usr/bin/python3
"""`rq4076 serve` on one simulated switch, measured from outside: a query's round trip over each protocol
beside a bare echo server's (bench_serve rtt), `lxi benchmark` over VXI-11 and raw, and 32 clients at once
(bench_serve load) with the server's CPU time. Prints the figures as one JSON object.

Usage: serve.py [--quick] BUILD_DIR

As root it runs in a network namespace of its own, where the server answers the portmapper on port 111
as `lxi` needs for VXI-11; otherwise it uses free ports and leaves the VXI-11 `lxi` figure out.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

quick = "--quick" in sys.argv[1:]
build = os.path.abspath([a for a in sys.argv[1:] if a != "--quick"][0])
ROUND_TRIPS = 400 if quick else 10000
LXI_REQUESTS = 100 if quick else 5000
CLIENTS = 32
QUERIES = 50 if quick else 1000
CONF = ("[manager]\nmemory-log = off\n[instrument]\nresource = USB0::0x1A2B::0x4076::SN0001::INSTR\n"
        "idn = RQ Switches RQ4076-A SN0001 1.0\nposition = PORT2\n")


def cpu_seconds(pid):
    """The process's user and system time so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lxi_rate(args):
    out = subprocess.run(["lxi", "benchmark", "-a", "127.0.0.1", "-c", str(LXI_REQUESTS), *args],
                         capture_output=True, text=True, timeout=300).stdout
    found = re.search(r"Result: ([0-9.]+) requests/second", out)
    if not found:
        sys.exit("lxi benchmark %s gave no result: %s" % (" ".join(args), out[-200:]))
    return float(found.group(1))


def main():
    own_namespace = os.environ.get("RQ4076_BENCH_NETNS") == "1"
    if os.geteuid() == 0 and not own_namespace:
        os.environ["RQ4076_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable, *sys.argv])
    if own_namespace:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        options = []
    else:
        options = ["--portmap-port", "0", "--vxi11-port", "0", "--hislip-port", "0", "--raw-base-port", "25025"]
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as conf:
        conf.write(CONF)
        conf.flush()
        env = dict(os.environ, RQ4076_SIM_CONFIG=conf.name,
                   RQ4076_VISA_LIBRARY=os.path.join(build, "sim", "librq4076sim.so"))
        env.pop("RQ4076_SIM_LOG", None)
        server = subprocess.Popen([os.path.join(build, "rq4076"), "serve", "--max-clients", "64", *options],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            return measure(server)
        finally:
            server.terminate()
            server.wait(10)


def measure(server):
    line = server.stdout.readline().rstrip("\n").split("\t")
    if len(line) < 5:
        sys.exit("rq4076 serve did not start")
    # Ports from the resource strings: "TCPIP::h,P::inst0::INSTR" names its port unless it is the default.
    port = lambda text, default: int(re.match(r"TCPIP::[^:,]+(?:,(\d+))?::", text).group(1) or default)
    raw = int(line[4].split("::")[2])
    vxi11, hislip = port(line[1], 9010), port(line[3], 4880)
    bench = os.path.join(build, "bench", "bench_serve")
    figures = {}
    out = subprocess.run([bench, "rtt", str(ROUND_TRIPS), str(raw), str(vxi11), str(hislip), str(server.pid)],
                         capture_output=True, text=True, check=True, timeout=300).stdout
    for row in out.splitlines():
        name, server_ns, echo_ns, ratio = row.split()
        figures["rtt_" + name] = {"server_us": int(server_ns) / 1e3, "echo_us": int(echo_ns) / 1e3,
                                  "ratio": float(ratio)}
    os.sched_setaffinity(server.pid, os.sched_getaffinity(0))  # pinned for the round trips only
    figures["lxi_raw"] = lxi_rate(["-r", "-p", str(raw)])
    figures["lxi_vxi11"] = lxi_rate([]) if vxi11 == 9010 else None
    before, t0 = cpu_seconds(server.pid), time.monotonic()
    out = subprocess.run([bench, "load", str(CLIENTS), str(QUERIES), str(raw), str(vxi11), str(hislip)],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        sys.exit("bench_serve load: " + out.stdout + out.stderr)
    cpu = cpu_seconds(server.pid) - before
    words = out.stdout.split()
    load = dict(zip(words[::2], words[1::2]))
    queries = int(load["queries"])
    figures["load"] = {"clients": CLIENTS, "queries": queries, "qps": queries / float(load["seconds"]),
                       "p50_ms": int(load["p50_ns"]) / 1e6, "p99_ms": int(load["p99_ns"]) / 1e6,
                       "cpu_us_per_query": cpu / queries * 1e6, "wall_s": time.monotonic() - t0}
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
