#!/usr/bin/env python3
"""Requests beside slow and hung storage: dirserve, nginx and python3's
http.server in one run, serving a directory with a FUSE folder in it.

The folder is share/, a mount of the suite's test file system
(tests/support/stall_fs.c): opening slow* takes 2 s and so does each read,
stuck* never answers (10 minutes), everything else answers at once. The
served directory itself is on the ordinary (cached) local disk.

  bench/stalled_storage.py [--dirserve BINARY] [--servers dirserve,nginx,python]
                           [--results FILE] [--quick]

Without --dirserve it builds dirserve (Release) in bench/build as bench/run
does. It installs what is missing (wrk, nginx, fuse3, libfuse3-dev,
chromium, ...), builds stall_fs beside it, and as root runs inside a network
namespace of its own. What is measured, per server:

- slow_small: 4 curl clients fetch share/slow.bin over and over while 150
  requests of a small local file run one at a time, each with curl on a new
  connection: how many took over 0.5 s, and the worst. Which loop a
  connection lands on varies, so --rounds N repeats this and hung_open.
- slow_wrk: the same 4 clients, and 32 keep-alive clients (wrk, 10 s) on the
  share's fast file: wrk's worst latency and its 99th percentile.
- page: 7 cold loads in headless Chromium of a page of 60 pictures, one of
  them share/slow.png: the time until the other 59 have arrived.
- hung_open: 2 clients wait on share/stuck.bin (their opens hang), then 12
  small local files one at a time on new connections (3 s each at most): how
  many were answered, and the worst time.
- stop: SIGTERM while 2 clients download share/slow-long.bin: the time until
  the process has ended (dirserve's grace is 5 s).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the server classes of the side-by-side benchmark)

SLOW_MS = 2000
STUCK_MS = 600_000
SLOW_CLIENTS = 4
SMALL_REQUESTS = 150
WRK_CONNECTIONS = 32
PAGE_PICTURES = 60
PAGE_LOADS = 7
HUNG_CLIENTS = 2
HUNG_PROBES = 12
PROMPT_S = 0.5

log = bench.log


# --------------------------------------------------------------------------
# Setting up: packages, builds, the network namespace


def prepare(args):
    # Each package, and the command or file that shows it is there (Node.js
    # may come from elsewhere, with npm inside it).
    wanted = ["wrk:wrk", "nginx:nginx", "python3:python3", "curl:curl", "fuse3:fusermount3",
              "libfuse3-dev:/usr/include/fuse3/fuse.h", "pkg-config:pkg-config", "chromium:chromium",
              "nodejs:node", "npm:npm", "cmake:cmake", "g++:g++", "iproute2:ip", "util-linux:unshare"]
    need = []
    for entry in wanted:
        package, probe = entry.split(":", 1)
        there = os.path.exists(probe) if probe.startswith("/") else shutil.which(probe) is not None
        if not there:
            need.append(package)
    if need:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        log(f"Installing: {' '.join(need)}")
        subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + need, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=sys.stderr)
    build = os.path.join(HERE, "build")
    os.makedirs(build, exist_ok=True)
    if not args.dirserve:
        log(f"Building dirserve (Release) in {build}")
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DDIRSERVE_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(build, "build.log"), "wb") as out:
            r = subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 1), "--target", "dirserve"],
                               stdout=out, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            sys.exit(f"building dirserve failed: see {build}/build.log")
        args.dirserve = os.path.join(build, "dirserve")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True,
                           check=True).stdout.split()
    stall_fs = os.path.join(build, "stall_fs")
    subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", stall_fs,
                    os.path.join(REPO, "tests", "support", "stall_fs.c")] + flags, check=True)
    browser_tests = os.path.join(REPO, "tests", "browser")
    if not os.path.isdir(os.path.join(browser_tests, "node_modules", "playwright-core")):
        subprocess.run(["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund"], cwd=browser_tests,
                       check=True, stdout=sys.stderr)
    return stall_fs


def enter_netns():
    """As root, runs this script again in a network namespace of its own."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        log("Not root: running in the shared network namespace")
        return
    argv = [sys.executable, os.path.abspath(__file__), "--in-netns"] + sys.argv[1:]
    os.execvp("unshare", ["unshare", "--net", "--"] + argv)


def inside_netns():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for setting in ["net.ipv4.ip_local_port_range=10000 65000", "net.ipv4.tcp_tw_reuse=1",
                    "net.core.somaxconn=4096"]:
        subprocess.run(["sysctl", "-qw", setting], capture_output=True)


# --------------------------------------------------------------------------
# The fixture and the FUSE folder


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def make_fixture(work):
    root = os.path.join(work, "root")
    backing = os.path.join(work, "backing")
    os.makedirs(os.path.join(root, "pictures"))
    os.makedirs(os.path.join(root, "share"))
    os.makedirs(backing)
    with open(os.path.join(root, "small.png"), "wb") as f:
        f.write(os.urandom(1024))
    names = []
    stalled_at = PAGE_PICTURES // 6  # among the first a browser asks for
    for i in range(PAGE_PICTURES):
        if i == stalled_at:
            names.append("share/slow.png")
            continue
        name = f"pictures/{i:02d}.png"
        with open(os.path.join(root, name), "wb") as f:
            f.write(png(64, 64, ((i * 37) % 256, (i * 91) % 256, (i * 53) % 256)))
        names.append(name)
    with open(os.path.join(root, "page.html"), "w") as f:
        f.write("<!doctype html><title>pictures</title>\n" +
                "\n".join(f'<img src="{n}" width="64" height="64">' for n in names) + "\n")
    files = {"slow.bin": os.urandom(64 * 1024), "slow-long.bin": os.urandom(4 * 1024 * 1024),
             "slow.png": png(64, 64, (200, 30, 30)), "stuck.bin": os.urandom(4096), "fast.bin": os.urandom(1024)}
    for name, content in files.items():
        with open(os.path.join(backing, name), "wb") as f:
            f.write(content)
    return root, backing


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


class StallMount:
    def __init__(self, binary, backing, point):
        self.binary, self.backing, self.point = binary, backing, point
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary, f"--slow-ms={SLOW_MS}", f"--stuck-ms={STUCK_MS}",
                                      self.backing, self.point, "-f"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not mounted(self.point):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("stall_fs did not mount")
            time.sleep(0.01)

    def stop(self):
        """Ends the file system; its stalled and hung calls fail at once."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if mounted(self.point):
            subprocess.run(["umount", "-l", self.point])


# --------------------------------------------------------------------------
# Clients


class CurlLoop:
    """count clients, each fetching url with curl over and over until stopped."""

    def __init__(self, url, count, max_time=60):
        self.url, self.max_time = url, max_time
        self.stop_flag = threading.Event()
        self.procs = {}
        self.lock = threading.Lock()
        self.fetches = 0
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def run(self, i):
        while not self.stop_flag.is_set():
            p = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-m", str(self.max_time), self.url])
            with self.lock:
                self.procs[i] = p
            p.wait()
            with self.lock:
                self.fetches += 1

    def stop(self):
        self.stop_flag.set()
        with self.lock:
            for p in self.procs.values():
                if p.poll() is None:
                    p.kill()
        for t in self.threads:
            t.join()


def curl_time(url, max_time):
    """(seconds, answered) of one GET with curl on a new connection."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", str(max_time), "-w", "%{time_total} %{http_code}",
                        url], capture_output=True, text=True)
    parts = r.stdout.split()
    t = float(parts[0]) if parts else float(max_time)
    return t, r.returncode == 0 and parts[1:] == ["200"]


# --------------------------------------------------------------------------
# Scenarios


def slow_small(server):
    slow = CurlLoop(server.url("/share/slow.bin"), SLOW_CLIENTS)
    try:
        time.sleep(1.0)
        times, failed = [], 0
        for _ in range(SMALL_REQUESTS):
            t, ok = curl_time(server.url("/small.png"), 15)
            times.append(t)
            failed += 0 if ok else 1
    finally:
        slow.stop()
    return {"over": sum(1 for t in times if t > PROMPT_S), "worst_ms": max(times) * 1000,
            "median_ms": statistics.median(times) * 1000, "failed": failed, "slow_fetches": slow.fetches}


def slow_wrk(server, duration):
    slow = CurlLoop(server.url("/share/slow.bin"), SLOW_CLIENTS)
    try:
        time.sleep(1.0)
        cmd = ["wrk", "-t", "4", "-c", str(WRK_CONNECTIONS), "-d", f"{duration}s", "--timeout", "10s",
               "-s", os.path.join(HERE, "report.lua"), server.url("/share/fast.bin")]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60).stdout
    finally:
        slow.stop()
    for line in out.splitlines():
        if line.startswith("WRKJSON "):
            r = json.loads(line[len("WRKJSON "):])
            errors = sum(r[k] for k in ("connect_err", "read_err", "write_err", "status_err", "timeout_err"))
            return {"max_ms": r["max_us"] / 1000, "p99_ms": r["p99_us"] / 1000, "requests": r["requests"],
                    "errors": errors}
    return {"error": "wrk gave no result"}


def page(server, loads):
    r = subprocess.run(["node", os.path.join(HERE, "stalled_page.mjs"), server.url("/page.html"), str(loads),
                        "share/slow.png"], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        return {"error": r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "node failed"}
    loads_seen = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    others = [x["others_ms"] for x in loads_seen]
    return {"others_ms": others, "stalled_ms": [x["stalled_ms"] for x in loads_seen],
            "within": sum(1 for t in others if t <= PROMPT_S * 1000),
            "shown": [x["shown"] for x in loads_seen]}


def hung_open(server):
    hung = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-m", "600", server.url("/share/stuck.bin")])
            for _ in range(HUNG_CLIENTS)]
    try:
        time.sleep(1.0)
        results = [curl_time(server.url("/small.png"), 3) for _ in range(HUNG_PROBES)]
    finally:
        for p in hung:
            p.kill()
            p.wait()
    answered = [t for t, ok in results if ok]
    return {"answered": len(answered), "worst_ms": max(t for t, _ in results) * 1000,
            "first_ms": results[0][0] * 1000}


def stop_time(server):
    slow = CurlLoop(server.url("/share/slow-long.bin"), 2)
    try:
        time.sleep(1.5)
        t0 = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            server.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            return {"exit_s": None}
        return {"exit_s": time.monotonic() - t0}
    finally:
        slow.stop()


# --------------------------------------------------------------------------
# The report


def fmt_ms(v):
    if v is None:
        return "–"
    return f"{v:.0f} ms" if v >= 10 else f"{v:.1f} ms"


def render(names, results, noise, args):
    out = ["# Requests beside slow and hung storage", ""]
    out.append(f"`bench/stalled_storage.py`, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
               f"{os.cpu_count()} CPUs; load average {noise['load_before']:.1f} before, "
               f"{noise['load_after']:.1f} after; CPU time stolen by the host: {noise['steal'] * 100:.1f}%.")
    out.append(f"share/ is a FUSE mount (tests/support/stall_fs.c): opens and reads of slow* take "
               f"{SLOW_MS / 1000:g} s each, opens of stuck* hang; the small file is 1 KiB on the local disk.")
    out.append("")
    out.append("| measure | " + " | ".join(names) + " |")
    out.append("|---" * (len(names) + 1) + "|")

    def row(label, cell):
        cells = []
        for n in names:
            r = results.get(n, {})
            try:
                cells.append(cell(r))
            except (KeyError, TypeError, ValueError):
                cells.append(r.get("error", "–") if isinstance(r, dict) else "–")
        out.append(f"| {label} | " + " | ".join(cells) + " |")

    def each(r, key, cell):
        return " / ".join(cell(x) for x in r[key])

    row(f"{SLOW_CLIENTS} clients on slow.bin: small files over {PROMPT_S:g} s, of {SMALL_REQUESTS}",
        lambda r: each(r, "slow_small", lambda x: f"{x['over']}" + (f" ({x['failed']} failed)" if x["failed"] else "")))
    row("… the worst small file", lambda r: each(r, "slow_small", lambda x: fmt_ms(x["worst_ms"])))
    row("… the median small file", lambda r: each(r, "slow_small", lambda x: fmt_ms(x["median_ms"])))
    row(f"{WRK_CONNECTIONS} keep-alive clients on the share's fast file beside them: worst latency",
        lambda r: fmt_ms(r["slow_wrk"]["max_ms"]) + (f" ({r['slow_wrk']['errors']} errors)"
                                                     if r["slow_wrk"]["errors"] else ""))
    row("… 99th percentile", lambda r: fmt_ms(r["slow_wrk"]["p99_ms"]))
    row("… requests answered", lambda r: f"{r['slow_wrk']['requests']:,}")
    row(f"Chromium, {PAGE_PICTURES} pictures, 1 slow: loads whose other {PAGE_PICTURES - 1} arrived within "
        f"{PROMPT_S:g} s",
        lambda r: f"{r['page']['within']} of {len(r['page']['others_ms'])}")
    row(f"… time until the other {PAGE_PICTURES - 1} arrived, each load",
        lambda r: " / ".join(f"{t / 1000:.2f}" for t in r["page"]["others_ms"]) + " s")
    row(f"{HUNG_CLIENTS} opens hung: small files answered within 3 s, of {HUNG_PROBES}",
        lambda r: each(r, "hung_open", lambda x: f"{x['answered']}"))
    row("… the worst small file", lambda r: each(r, "hung_open", lambda x: fmt_ms(x["worst_ms"])))
    row("SIGTERM while 2 clients download a slow file: time to exit",
        lambda r: "did not exit in 120 s" if r["stop"]["exit_s"] is None else f"{r['stop']['exit_s']:.2f} s")
    if args.rounds > 1:
        out.append("")
        out.append(f"The small-file measures were taken {args.rounds} times; their cells give each round, "
                   "in order.")
    out.append("")
    out.append("Bounds of the change this measures: 0 of the small files over 0.5 s, the keep-alive clients' "
               "worst under 100 ms, each page load's other pictures within 0.5 s, a small file within 0.5 s "
               "beside hung opens, and an exit within the 5 s grace.")
    return "\n".join(out) + "\n"


# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--stall-fs", help=argparse.SUPPRESS)
    ap.add_argument("--dirserve", help="the dirserve binary (default: build it in bench/build)")
    ap.add_argument("--servers", default="dirserve,nginx,python", help="comma-separated, of dirserve,nginx,python")
    ap.add_argument("--results", help="also write the report as Markdown to this file")
    ap.add_argument("--quick", action="store_true", help="3 page loads and 3 s of wrk")
    ap.add_argument("--rounds", type=int, default=1,
                    help="repeat the small-file measures (beside slow.bin and beside hung opens) N times")
    args = ap.parse_args()
    if args.dirserve:
        args.dirserve = os.path.abspath(args.dirserve)
    if not args.in_netns:
        args.stall_fs = prepare(args)
        sys.argv += ["--dirserve", args.dirserve, "--stall-fs", args.stall_fs]
        enter_netns()
    else:
        inside_netns()

    loads = 3 if args.quick else PAGE_LOADS
    duration = 3 if args.quick else 10
    work = tempfile.mkdtemp(prefix="dirserve-stalled-")
    root, backing = make_fixture(work)
    share = os.path.join(root, "share")
    mount = StallMount(args.stall_fs, backing, share)
    classes = {"dirserve": lambda: bench.Dirserve(root, work, args.dirserve), "nginx": lambda: bench.Nginx(root, work),
               "python": lambda: bench.PythonHttp(root, work)}
    names = [n for n in args.servers.split(",") if n in classes]
    results = {}
    load_before = os.getloadavg()[0]
    cpu_before = bench.cpu_times()
    try:
        mount.start()
        for name in names:
            r = results.setdefault(name, {})
            server = classes[name]()
            log(f"== {name}")
            server.start()
            try:
                for _ in range(args.rounds):
                    log("  small files beside 4 clients on slow.bin")
                    r.setdefault("slow_small", []).append(slow_small(server))
                    log(f"    {r['slow_small'][-1]}")
                log("  keep-alive clients beside them")
                r["slow_wrk"] = slow_wrk(server, duration)
                log(f"    {r['slow_wrk']}")
                log("  Chromium page loads")
                r["page"] = page(server, loads)
                log(f"    {r['page']}")
                log("  SIGTERM while clients download a slow file")
                r["stop"] = stop_time(server)
                log(f"    {r['stop']}")
            finally:
                server.stop()
            # A new server for the hung opens; then a new mount, which ends them.
            for _ in range(args.rounds):
                server = classes[name]()
                server.start()
                try:
                    log("  small files beside hung opens")
                    r.setdefault("hung_open", []).append(hung_open(server))
                    log(f"    {r['hung_open'][-1]}")
                finally:
                    server.proc.send_signal(signal.SIGTERM)
                    mount.stop()
                    server.stop()
                    mount.start()
    finally:
        mount.stop()
        shutil.rmtree(work, ignore_errors=True)
    noise = {"load_before": load_before, "load_after": os.getloadavg()[0],
             "steal": bench.steal_share(cpu_before, bench.cpu_times())}
    report = render(names, results, noise, args)
    print(report)
    if args.results:
        with open(args.results, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
