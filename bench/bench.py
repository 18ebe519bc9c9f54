#!/usr/bin/env python3
"""Side-by-side load benchmark of dirserve against nginx, lighttpd and
python3's http.server on one fixture directory.

Started by bench/run, which installs the tools, builds dirserve in Release
and (as root) moves everything into a private network namespace. Every
server runs for the whole benchmark; scenarios are measured round by round,
each server in turn (the order rotates), and the tables report medians.

With --cores N every server (all its processes and threads) is pinned to the
same N CPUs, the first N this benchmark may run on, and the load clients and
the benchmark itself to the others.
"""

import argparse
import ctypes
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")
BIG_SIZE = 256 * 1024 * 1024
HUGE_SIZE = 4 * 1024 * 1024 * 1024  # sparse: no disk, page cache only while read
REAL_SIZE = 1024 * 1024 * 1024  # the curl scenario's real file, kept in the page cache
DOWNLOADERS = 4
LISTING_ENTRIES = 10_000

PORT_NGINX = 9080
PORT_LIGHTTPD = 9081
PORT_PYTHON = 9082
PORT_MEMORY_FLOOR = 9083
PORT_FILE_FLOOR = 9084
PORT_HEAD_FLOOR = 9085


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# /proc accounting


def children_of(pid):
    """All live descendants of pid (nginx workers, for instance)."""
    found = []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        kids = []
    for k in kids:
        found.append(k)
        found.extend(children_of(k))
    return found


def cpu_seconds(pid):
    """utime+stime of a process, all its threads (live and exited) included."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            data = f.read()
    except OSError:
        return 0.0
    fields = data[data.rindex(")") + 2 :].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def thread_count(pid):
    return status_kib(pid, "Threads")


def task_ids(pids):
    """(pid, tid) of every live thread of these processes."""
    out = []
    for pid in pids:
        try:
            out.extend((pid, int(t)) for t in os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return out


def task_switches(pids):
    """(pid, tid) -> [voluntary, nonvoluntary] context switches of every live
    thread, and the nanoseconds it has spent runnable but waiting for a CPU
    (schedstat's run delay; 0 where the kernel keeps none). /proc/PID/status
    alone gives the main thread's only; a thread that has exited is no longer
    listed, and its switches are lost to this count."""
    out = {}
    for key in task_ids(pids):
        pid, tid = key
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                v = [0, 0, 0]
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        v[0] = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        v[1] = int(line.split()[1])
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    v[2] = int(f.read().split()[1])
            except (OSError, IndexError, ValueError):
                pass
            out[key] = v
        except OSError:
            pass
    return out


def task_cpus(pids):
    """The distinct Cpus_allowed_list values of every live thread, with counts."""
    seen = {}
    for pid, tid in task_ids(pids):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("Cpus_allowed_list:"):
                        v = line.split(":", 1)[1].strip()
                        seen[v] = seen.get(v, 0) + 1
        except OSError:
            pass
    return seen


def cpu_list(cpus):
    """[0, 1, 2, 5] -> "0-2,5", the form taskset and /proc use."""
    cpus = sorted(cpus)
    parts = []
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


def split_cpus(n):
    """The first n CPUs this process may run on for the servers, the rest for
    the load clients; None if there are not enough."""
    allowed = sorted(os.sched_getaffinity(0))
    if n < 1 or len(allowed) < n + 1:
        return None, allowed
    return allowed[:n], allowed[n:]


def cpu_times():
    """(stolen, total) CPU time of the whole machine so far, in ticks, from
    /proc/stat: on a virtual machine, steal is time the host gave our CPUs
    to others while they had work, the noise no load average shows."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
    except (OSError, ValueError):
        return 0, 0
    # user nice system idle iowait irq softirq steal (guest time is in user)
    return (fields[7] if len(fields) > 7 else 0), sum(fields[:8])


def steal_share(before, after):
    """The share of the machine's CPU time stolen between two cpu_times()."""
    total = after[1] - before[1]
    return (after[0] - before[0]) / total if total > 0 else 0.0


# Set by --cores: the CPUs the servers run on and the CPUs the clients run on.
SERVER_CPUS = None
CLIENT_CPUS = None
# Set by --client-threads: wrk's threads, in place of the rule below.
CLIENT_THREADS = None


def pin_to(cpus):
    """A preexec_fn that pins the child (and everything it starts) to cpus."""
    if not cpus:
        return None
    cpus = set(cpus)
    return lambda: os.sched_setaffinity(0, cpus)


# --------------------------------------------------------------------------
# Servers


class Server:
    name = ""
    port = 0
    floor = False  # a reference server: only in the scenarios marked for the floor

    def __init__(self, root, work):
        self.root = root
        self.work = work
        self.proc = None

    def pids(self):
        if self.proc is None or self.proc.poll() is not None:
            return []
        return [self.proc.pid] + children_of(self.proc.pid)

    def cpu(self):
        return sum(cpu_seconds(p) for p in self.pids())

    def rss_kib(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids())

    def hwm_kib(self):
        return sum(status_kib(p, "VmHWM") for p in self.pids())

    def threads(self):
        return sum(thread_count(p) for p in self.pids())

    def switches(self):
        return task_switches(self.pids())

    def popen(self, args, **kw):
        return subprocess.Popen(args, preexec_fn=pin_to(SERVER_CPUS), **kw)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError(f"{self.name} exited during startup; see {self.work}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not start listening on {self.port}")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=8)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)

    def version(self):
        return ""


class Dirserve(Server):
    name = "dirserve"

    def __init__(self, root, work, binary, name="dirserve"):
        super().__init__(root, work)
        self.binary = binary
        self.name = name

    def start(self):
        # An empty PATH directory: no browser opener is found.
        nobin = os.path.join(self.work, "nobin")
        os.makedirs(nobin, exist_ok=True)
        env = {"PATH": nobin, "HOME": self.work, "LANG": "C.UTF-8"}
        self.out_path = os.path.join(self.work, f"{self.name}.out")
        out = open(self.out_path, "wb")
        err = open(os.path.join(self.work, f"{self.name}.err"), "wb")
        self.proc = self.popen(
            [self.binary], cwd=self.root, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err
        )
        deadline = time.monotonic() + 15
        banner = re.compile(rb"Starting server on http://localhost:(\d+)")
        while time.monotonic() < deadline:
            with open(self.out_path, "rb") as f:
                m = banner.search(f.read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                raise RuntimeError(f"dirserve exited with {self.proc.returncode} before its banner")
            time.sleep(0.05)
        else:
            raise RuntimeError("dirserve printed no banner within 15 s")
        self.wait_ready()


class Nginx(Server):
    name = "nginx"
    port = PORT_NGINX

    def start(self):
        d = os.path.join(self.work, "nginx")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        temps = "\n".join(
            f"    {k}_temp_path {d}/{k}_temp;" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        )
        workers = len(SERVER_CPUS) if SERVER_CPUS else "auto"
        with open(conf, "w") as f:
            f.write(
                f"""user root;
worker_processes {workers};
worker_rlimit_nofile 65536;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 2048; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    autoindex on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
{temps}
    server {{
        listen 127.0.0.1:{self.port} backlog=4096;
        root {self.root};
    }}
}}
"""
            )
        self.proc = self.popen(
            ["nginx", "-p", d + "/", "-e", f"{d}/error.log", "-c", conf, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(d, "stderr.log"), "wb"),
        )
        self.wait_ready()

    def version(self):
        r = subprocess.run(["nginx", "-v"], capture_output=True, text=True)
        return r.stderr.strip().replace("nginx version: ", "")


class Lighttpd(Server):
    name = "lighttpd"
    port = PORT_LIGHTTPD

    def start(self):
        d = os.path.join(self.work, "lighttpd")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(
                f"""server.document-root = "{self.root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{d}/error.log"
server.max-fds = 65536
server.max-connections = 16384
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.listen-backlog = 4096
dir-listing.activate = "enable"
mimetype.assign = (
    ".txt" => "text/plain; charset=utf-8",
    ".html" => "text/html",
    ".bin" => "application/octet-stream",
    ".png" => "image/png",
    "" => "application/octet-stream"
)
"""
            )
        self.proc = self.popen(
            ["lighttpd", "-D", "-f", conf],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(d, "stderr.log"), "wb"),
        )
        self.wait_ready()

    def version(self):
        r = subprocess.run(["lighttpd", "-v"], capture_output=True, text=True)
        m = re.search(r"lighttpd/(\S+)", r.stdout)
        return m.group(1) if m else ""


class PythonHttp(Server):
    name = "python"
    port = PORT_PYTHON

    def start(self):
        py = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        self.python = py
        self.proc = self.popen(
            [py, "-m", "http.server", str(self.port), "--bind", "127.0.0.1", "--directory", self.root],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,  # it logs every request
        )
        self.wait_ready()

    def version(self):
        r = subprocess.run([self.python, "--version"], capture_output=True, text=True)
        return r.stdout.strip().replace("Python ", "")


class Floor(Server):
    """bench/floor_server.c: one epoll loop on one thread, a yardstick for the
    1 KiB keep-alive scenarios (see that file)."""

    floor = True

    def __init__(self, root, work, binary, mode):
        super().__init__(root, work)
        self.binary = binary
        self.mode = mode
        self.name = f"{mode} floor"
        self.port = {"memory": PORT_MEMORY_FLOOR, "file": PORT_FILE_FLOOR, "head": PORT_HEAD_FLOOR}[mode]

    def start(self):
        args = [self.binary, self.mode, str(self.port)] + ([self.root] if self.mode != "memory" else [])
        self.proc = self.popen(
            args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.work, f"{self.mode}-floor.err"), "wb"),
        )
        self.wait_ready()


# --------------------------------------------------------------------------
# Fixture


def make_fixture(root, huge_cached, curl_files=False):
    os.makedirs(root, exist_ok=True)
    small = os.urandom(1024)
    with open(os.path.join(root, "1k.png"), "wb") as f:
        f.write(small)
    # The same bytes under an extension no table knows: the content is sniffed.
    with open(os.path.join(root, "1k.bin"), "wb") as f:
        f.write(small)
    with open(os.path.join(root, "64k.png"), "wb") as f:
        f.write(os.urandom(64 * 1024))
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"0123456789")
    with open(os.path.join(root, "256m.bin"), "wb") as f:
        chunk = 8 * 1024 * 1024
        for _ in range(BIG_SIZE // chunk):
            f.write(os.urandom(chunk))
    # All holes: reads come from zeroed page-cache pages, nothing on disk.
    with open(os.path.join(root, "4g.bin"), "wb") as f:
        f.truncate(HUGE_SIZE)
    if curl_files:
        # The sparse files are made fresh for each measurement (see
        # fresh_sparse_files); the real one is read into the page cache below.
        chunk = os.urandom(8 * 1024 * 1024)
        with open(os.path.join(root, "real1g.bin"), "wb") as f:
            for _ in range(REAL_SIZE // len(chunk)):
                f.write(chunk)
    many = os.path.join(root, "many")
    os.makedirs(many, exist_ok=True)
    for i in range(LISTING_ENTRIES):
        with open(os.path.join(many, f"file-{i:05d}.txt"), "wb") as f:
            f.write(b"entry %d\n" % i)
    # One fixed modification time for every file, so every server answers
    # with the same Last-Modified.
    stamp = time.time() - 3600
    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames:
            os.utime(os.path.join(dirpath, n), (stamp, stamp))
    # Pull the big file into the page cache.
    with open(os.path.join(root, "256m.bin"), "rb") as f:
        while f.read(16 * 1024 * 1024):
            pass
    if curl_files:
        with open(os.path.join(root, "real1g.bin"), "rb") as f:
            while f.read(16 * 1024 * 1024):
                pass
    if huge_cached:
        # Reading a hole the first time fills the page cache with zeroed pages
        # on the sending server's CPU; done here, every server finds it cached.
        buf = bytearray(16 * 1024 * 1024)
        with open(os.path.join(root, "4g.bin"), "rb", buffering=0) as f:
            while f.readinto(buf):
                pass


# --------------------------------------------------------------------------
# Scenarios


@dataclass
class Scenario:
    key: str
    title: str
    path: str
    conns: int
    headers: list = field(default_factory=list)
    unit: str = "req"  # "req": requests/s; "bytes": bytes/s
    expect: int = 200
    python: bool = False  # python's http.server takes part
    show_p99: bool = False
    sample_memory: bool = False
    floor: bool = False  # the floor servers take part (when they run)
    downloads: bool = False  # measured alone, then while DOWNLOADERS clients fetch /4g.bin
    curl: bool = False  # measured alone, then during each of CURL_CASES


SCENARIOS = [
    Scenario("k1_c1", "1 KiB file, keep-alive, 1 connection", "/1k.png", 1, python=True),
    Scenario("k1_c16", "1 KiB file, keep-alive, 16 connections", "/1k.png", 16, python=True, floor=True),
    Scenario("k1_c128", "1 KiB file, keep-alive, 128 connections", "/1k.png", 128, floor=True),
    Scenario("k1_c1024", "1 KiB file, keep-alive, 1,024 connections", "/1k.png", 1024, sample_memory=True,
             floor=True),
    Scenario("k64_c16", "64 KiB file, 16 connections", "/64k.png", 16, python=True, show_p99=True),
    Scenario("range1", "single range bytes=0-99 of the 64 KiB file, 16 connections", "/64k.png", 16,
             headers=["Range: bytes=0-99"], expect=206, show_p99=True),
    Scenario("range2", "two-part multipart range of the 64 KiB file, 16 connections", "/64k.png", 16,
             headers=["Range: bytes=0-99,200-299"], expect=206, show_p99=True),
    Scenario("big_c1", "256 MiB file, 1 connection", "/256m.bin", 1, unit="bytes", python=True),
    Scenario("big_c4", "256 MiB file, 4 connections", "/256m.bin", 4, unit="bytes"),
    Scenario("listing", "10,000-entry directory listing, 4 connections", "/many/", 4, python=True, show_p99=True),
    Scenario("notmod", "304 revalidation (If-Modified-Since), 16 connections", "/1k.png", 16,
             headers=["If-Modified-Since: {lm}"], expect=304, python=True),
    Scenario("close", "new connection per request (Connection: close), 16 connections", "/1k.png", 16,
             headers=["Connection: close"], python=True),
    # python's http.server answers HTTP/1.0 and closes every connection: its
    # 64 clients could not keep their connections, so it sits this one out.
    Scenario("k1_dl", "small file while large downloads run: 1 KiB file, keep-alive, 64 connections, alone "
             f"and while {DOWNLOADERS} clients download a 4 GiB file", "/1k.png", 64, downloads=True),
]


SCENARIOS.append(
    Scenario("k1_curl", "small file while curl downloads run: 1 KiB file, keep-alive, 64 connections, alone, "
             f"while {DOWNLOADERS} curl clients (and then {DOWNLOADERS} bench/downloader.c clients) download "
             "sparse 4 GiB files never read before, and a real 1 GiB file in the page cache", "/1k.png", 64,
             curl=True))

# The download cases of the curl scenario, in the order measured: (key,
# client, file). client: "curl" (keep-alive, writes to /dev/null, as a
# browser reads) or "downloader" (bench/downloader.c, Connection: close, reads
# into a buffer); file: "sparse" (fresh sparse 4 GiB files whose holes nobody
# has read, one per download) or "cached" (the real 1 GiB file, in the page
# cache).
CURL_CASES = [("curl_sparse", "curl", "sparse"), ("curl_cached", "curl", "cached"),
              ("dl_sparse", "downloader", "sparse"), ("dl_cached", "downloader", "cached")]
CURL_FILE_TITLES = {"sparse": "sparse 4 GiB, holes never read before", "cached": "real 1 GiB, in the page cache"}
# Fresh sparse files made for each client and measurement: more than a client
# downloads in one (it takes them in turn, and starts again after the last).
SPARSE_PER_CLIENT = 8


# Run only when named with --only: the 1 KiB keep-alive scenarios on the same
# bytes under an extension no table knows, so that the content is sniffed.
SNIFFED_SCENARIOS = [
    Scenario("k1b_c16", "1 KiB file of an unknown extension (sniffed), keep-alive, 16 connections", "/1k.bin", 16,
             floor=True),
    Scenario("k1b_c128", "1 KiB file of an unknown extension (sniffed), keep-alive, 128 connections", "/1k.bin",
             128, floor=True),
    Scenario("k1b_c1024", "1 KiB file of an unknown extension (sniffed), keep-alive, 1,024 connections",
             "/1k.bin", 1024, floor=True),
]


def probe(server, path, headers):
    """One request with http.client: (status, body length, headers)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        h = {}
        for line in headers:
            k, v = line.split(": ", 1)
            h[k] = v
        conn.request("GET", path, headers=h)
        r = conn.getresponse()
        body = r.read()
        return r.status, len(body), dict(r.getheaders())
    except Exception as e:  # noqa: BLE001 - reported in the table
        return f"error: {e}", 0, {}
    finally:
        conn.close()


def client_threads(conns, cores):
    """wrk threads. Sharing the CPUs with the servers: a third of the machine at
    most, never more than connections. On CPUs of their own (--cores): one per
    client CPU at most, and a number that divides the connections, so every
    thread has as many connections as the others. --client-threads sets the
    count (at most one per connection)."""
    if CLIENT_THREADS:
        return max(1, min(conns, CLIENT_THREADS))
    if CLIENT_CPUS:
        n = max(1, min(conns, len(CLIENT_CPUS)))
        while conns % n:
            n -= 1
        return n
    return max(1, min(conns, cores // 3 if cores >= 6 else 1))


def run_wrk(server, sc, headers, duration, cores, timeout_s, sampler=None):
    threads = client_threads(sc.conns, cores)
    cmd = ["wrk", "-t", str(threads), "-c", str(sc.conns), "-d", f"{duration}s", "--timeout", f"{timeout_s}s",
           "-s", os.path.join(HERE, "report.lua")]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(server.url(sc.path))
    sw0 = server.switches()
    cpu0 = server.cpu()
    # wrk is the only child that ends during the measurement: its CPU time.
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    stop = threading.Event()
    peak = {"rss": 0, "threads": 0}
    seen = set()  # threads seen during the measurement

    def sample():
        while not stop.is_set():
            if sampler:
                peak["rss"] = max(peak["rss"], server.rss_kib())
                peak["threads"] = max(peak["threads"], server.threads())
            seen.update(task_ids(server.pids()))
            stop.wait(0.05)

    th = threading.Thread(target=sample, daemon=True)
    th.start()
    try:
        # With --cores, wrk inherits the benchmark's own CPUs: the clients' ones.
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + timeout_s + 30)
        text = out.stdout
        if out.returncode != 0:
            log(f"wrk failed: {out.stderr.strip() or out.stdout.strip()}")
    except subprocess.TimeoutExpired as e:
        text = (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        log(f"wrk did not finish in time against {server.name}")
    finally:
        stop.set()
        if th:
            th.join()
    wall = time.monotonic() - t0
    cpu = server.cpu() - cpu0
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    client_cpu = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
    sw1 = server.switches()
    vol = sum(v[0] - sw0.get(k, (0, 0, 0))[0] for k, v in sw1.items())
    invol = sum(v[1] - sw0.get(k, (0, 0, 0))[1] for k, v in sw1.items())
    # The server's threads' time waiting for a CPU, summed, per second.
    cpu_wait = sum(v[2] - sw0.get(k, (0, 0, 0))[2] for k, v in sw1.items()) / 1e6 / wall
    # Threads that exited before the second reading: their switches are not
    # counted, so the figure is then a lower bound.
    lost = len((set(sw0) | seen) - set(sw1))
    m = re.search(r"^WRKJSON (.*)$", text, re.M)
    if not m:
        return {"error": "wrk gave no result", "cpu": cpu, "cpus": cpu / wall if wall > 0 else None,
                "wall": wall, "switches": vol + invol,
                "lost_threads": lost}
    r = json.loads(m.group(1))
    secs = r["duration_us"] / 1e6
    res = {
        "rate": (r["bytes"] if sc.unit == "bytes" else r["requests"]) / secs,
        "requests": r["requests"],
        "bytes": r["bytes"],
        "p99_ms": r["p99_us"] / 1000.0,
        "p50_ms": r["p50_us"] / 1000.0,
        "max_ms": r["max_us"] / 1000.0,
        "cpu": cpu,
        # CPUs kept busy: CPU-seconds per second of wall time.
        "cpus": cpu / wall if wall > 0 else None,
        "errors": r["connect_err"] + r["read_err"] + r["write_err"] + r["status_err"] + r["timeout_err"],
        "status_err": r["status_err"],
        "timeouts": r["timeout_err"],
        "switches": vol + invol,
        "invol": invol,
        "lost_threads": lost,
        "cpu_wait_ms": cpu_wait,
        # The CPUs the client kept busy, as the server's.
        "client_cpus": client_cpu / wall if wall > 0 else None,
    }
    res["sw_per_req"] = (vol + invol) / r["requests"] if r["requests"] else None
    res["invol_per_req"] = invol / r["requests"] if r["requests"] else None
    res["per_cpu"] = (res["bytes"] if sc.unit == "bytes" else res["requests"]) / cpu if cpu > 0 else float("inf")
    if sampler:
        res["peak_rss"] = peak["rss"]
        res["peak_threads"] = peak["threads"]
        res["hwm"] = server.hwm_kib()
    return res


def io_count(pid, field):
    """A field of /proc/PID/io (rchar: bytes read with read(2); wchar: bytes
    written), 0 when the process is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def read_chars(pid):
    return io_count(pid, "rchar")


def settle(server, sc, memory_log):
    """The pause between two measurements; with memory_log, the server's
    resident set and thread count after it, to see what a scenario leaves
    behind."""
    time.sleep(0.2)
    if memory_log:
        log(f"    {server.name} after {sc.key}: {server.rss_kib()} KiB resident, {server.threads()} threads")


def run_downloads(server, sc, duration, cores, downloader):
    """The same wrk measurement twice: alone, then while DOWNLOADERS clients
    download /4g.bin over and over as fast as the server sends it. The
    downloaders run where wrk does (the client CPUs under --cores) and start
    half a second before the second measurement, so they are in full flow for
    the whole of it; their throughput is their bytes read over that window."""
    alone = run_wrk(server, sc, [], duration, cores, 5)
    time.sleep(0.2)
    during, got, secs, exited = measure_while(server, sc, duration, cores,
                                              [[downloader, str(server.port), "/4g.bin"]] * DOWNLOADERS,
                                              read_chars)
    for part in (alone, during):
        # No reply in the whole window: wrk's percentiles of no samples read 0.
        if part.get("requests") == 0:
            part["p99_ms"] = part["max_ms"] = None
            part["none_answered"] = True
    return {"alone": alone, "during": during, "dl_rate": got / secs if secs > 0 else None, "dl_bytes": got,
            "dl_exited": exited}


def measure_while(server, sc, duration, cores, commands, bytes_of):
    """wrk while one process per command runs (DOWNLOADERS of them), started
    half a second before it: wrk's result, the bytes the processes moved
    during it (bytes_of a pid), its wall time and how many processes had
    exited by its end."""
    procs = []
    try:
        for command in commands:
            procs.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        b0 = sum(bytes_of(p.pid) for p in procs)
        t0 = time.monotonic()
        during = run_wrk(server, sc, [], duration, cores, 5)
        secs = time.monotonic() - t0
        got = sum(bytes_of(p.pid) for p in procs) - b0
        exited = sum(1 for p in procs if p.poll() is not None)
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
    return during, got, secs, exited


def write_chars(pid):
    """The bytes the process has written (curl's to /dev/null)."""
    return io_count(pid, "wchar")


_libc = None


def cached_bytes(path):
    """How many bytes of the file are in the page cache (mincore(2) over a
    mapping of it)."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
        _libc.mmap.restype = ctypes.c_void_p
        _libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_long]
        _libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
        _libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        if size == 0:
            return 0
        page = os.sysconf("SC_PAGE_SIZE")
        addr = _libc.mmap(None, size, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED
        if addr in (None, ctypes.c_void_p(-1).value):
            return 0
        try:
            vec = (ctypes.c_ubyte * ((size + page - 1) // page))()
            if _libc.mincore(addr, size, vec) != 0:
                return 0
            return sum(v & 1 for v in vec) * page
        finally:
            _libc.munmap(addr, size)
    finally:
        os.close(fd)


def ensure_cached(path):
    """Reads the file through once unless mincore says it is all in the page
    cache already: the bytes that were missing."""
    size = os.path.getsize(path)
    missing = size - cached_bytes(path)
    if missing > 0:
        with open(path, "rb") as f:
            while f.read(16 * 1024 * 1024):
                pass
    return missing


class FreshSparse:
    """Sparse 4 GiB files that nobody has read, SPARSE_PER_CLIENT for each of
    DOWNLOADERS clients, made in root/fresh for one measurement: every page a
    server sends of them is a hole read for the first time, whoever measured
    before. While the measurement runs their pages are dropped from the page
    cache every tenth of a second behind the readers (they are read once, so
    this only keeps the machine's memory free), and the files are removed
    after it."""

    def __init__(self, root, tag):
        self.dir = os.path.join(root, "fresh")
        os.makedirs(self.dir, exist_ok=True)
        self.paths = []  # per client: the URL paths
        self.files = []
        for c in range(DOWNLOADERS):
            mine = []
            for i in range(SPARSE_PER_CLIENT):
                name = f"{tag}-{c}-{i}.bin"
                full = os.path.join(self.dir, name)
                with open(full, "wb") as f:
                    f.truncate(HUGE_SIZE)
                self.files.append(full)
                mine.append(f"/fresh/{name}")
            self.paths.append(mine)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._drop, daemon=True)

    def _drop(self):
        while not self.stop.wait(0.1):
            for full in self.files:
                try:
                    fd = os.open(full, os.O_RDONLY)
                except OSError:
                    continue
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        for full in self.files:
            try:
                os.unlink(full)
            except OSError:
                pass


def run_curl(server, sc, duration, cores, root, downloader, serial):
    """wrk alone, then while DOWNLOADERS download clients run, for each of
    CURL_CASES: curl processes download over and over on one keep-alive
    connection each (as a browser reads: curl writes the body to /dev/null),
    bench/downloader.c processes on a new connection per download; the sparse
    files are fresh for every measurement (FreshSparse), the real file is
    checked to be all in the page cache first. The clients start half a
    second before the measurement; their throughput is the bytes they moved
    (curl: wrote, the downloader: read) over its window."""
    out = {"alone": run_wrk(server, sc, [], duration, cores, 5)}
    for key, client, file in CURL_CASES:
        if client == "downloader" and not downloader:
            continue
        time.sleep(0.2)
        fresh = None
        if file == "sparse":
            fresh = FreshSparse(root, f"{serial}-{server.name}-{key}")
            paths = fresh.paths
        else:
            out[f"{key}_missing"] = ensure_cached(os.path.join(root, "real1g.bin"))
            paths = [["/real1g.bin"]] * DOWNLOADERS
        commands = []
        for c, mine in enumerate(paths):
            if client == "curl":
                config = os.path.join(server.work, f"curl-{key}-{c}.conf")
                with open(config, "w") as f:
                    for i in range(200):
                        f.write(f'url = "{server.url(mine[i % len(mine)])}"\noutput = "/dev/null"\n')
                commands.append(["curl", "-s", "-K", config])
            else:
                commands.append([downloader, str(server.port)] + mine)
        bytes_of = write_chars if client == "curl" else read_chars
        if fresh:
            with fresh:
                during, got, secs, exited = measure_while(server, sc, duration, cores, commands, bytes_of)
        else:
            during, got, secs, exited = measure_while(server, sc, duration, cores, commands, bytes_of)
        if during.get("requests") == 0:
            during["p99_ms"] = during["max_ms"] = None
            during["none_answered"] = True
        out[key] = during
        out[f"{key}_rate"] = got / secs if secs > 0 else None
        out[f"{key}_exited"] = exited
    return out


def fmt_wait(ms):
    return "-" if ms is None else f"{ms:,.0f} ms/s"


def render_curl(sc, names, results, answers):
    """The small-file-while-downloads section: a row per server and download
    case, with the p99 alone beside it."""
    out = [f"## {sc.title[0].upper()}{sc.title[1:]}\n"]
    out.append(f"`GET {sc.path}` from wrk ({sc.conns} keep-alive connections), first alone, then while "
               f"{DOWNLOADERS} download clients (on the load clients' CPUs) each download one file after "
               "another: `curl` on one keep-alive connection, writing to /dev/null (as a browser reads), or "
               "`bench/downloader.c` on a new connection per download (`Connection: close`), reading into a "
               "buffer. Files: *sparse*, sparse 4 GiB files made fresh for every measurement, a different "
               "one for each download, so every hole a server sends is read for the first time whoever "
               "measured before (the kernel zero-fills a new page for each, a stand-in for any slow file "
               "read; their pages are dropped from the page cache behind the readers and the files "
               "removed after the measurement); *cached*, a real 1 GiB file, checked with mincore(2) to be "
               "all in the page cache before each measurement. The downloads start half a second before "
               "each measurement.\n")
    cols = ["server", "downloads", "p99 ms alone", "p99 ms during", "max ms during", "p99 during / alone",
            "downloads bytes/s", "±", "req/s alone", "req/s during", "CPUs alone", "CPUs during",
            "CPU wait alone", "CPU wait during", "errors"]
    out.append("| " + " | ".join(cols) + " |")
    out.append("|" + "---|" * len(cols))

    def runs_of(name):
        return results.get((sc.key, name)) or []

    def med(name, part, key):
        return median([r[part].get(key) for r in runs_of(name) if part in r])

    def medv(name, key):
        return median([r.get(key) for r in runs_of(name)])

    for key, client, file in CURL_CASES:
        for n in names:
            runs = runs_of(n)
            if not runs or not any(key in r for r in runs):
                continue
            row = [n, f"{client}, {file}", fmt_ms(med(n, "alone", "p99_ms")), fmt_ms(med(n, key, "p99_ms")),
                   fmt_ms(med(n, key, "max_ms")), fmt_ratio(med(n, key, "p99_ms"), med(n, "alone", "p99_ms")),
                   fmt_rate(medv(n, f"{key}_rate"), "bytes"), spread([r.get(f"{key}_rate") for r in runs]),
                   fmt_rate(med(n, "alone", "rate"), "req"), fmt_rate(med(n, key, "rate"), "req"),
                   fmt_cpus(med(n, "alone", "cpus")), fmt_cpus(med(n, key, "cpus")),
                   fmt_wait(med(n, "alone", "cpu_wait_ms")), fmt_wait(med(n, key, "cpu_wait_ms"))]
            errs = sum((r[key].get("errors", 0) or 0) for r in runs if key in r)
            row.append(str(errs))
            out.append("| " + " | ".join(row) + " |")
    out.append("")
    answered = [f"{n}: {answers[(sc.key, n)][0]}, {answers[(sc.key, n)][1]} B" for n in names
                if (sc.key, n) in answers]
    out.append("Answer to the small request: " + "; ".join(answered) + ".\n")
    line = []
    for key, client, file in CURL_CASES:
        d = med("dirserve", key, "p99_ms")
        for peer in ("dirserve-base", "nginx", "lighttpd"):
            if (sc.key, peer) in results and d is not None and med(peer, key, "p99_ms") is not None:
                line.append(f"{client}, {file}: dirserve / {peer} p99 {fmt_ratio(d, med(peer, key, 'p99_ms'))}, "
                            f"downloads {fmt_ratio(medv('dirserve', f'{key}_rate'), medv(peer, f'{key}_rate'))}")
    if line:
        out.append("; ".join(line) + "\n")
    missing = max((r.get(f"{k}_missing", 0) for n in names for r in runs_of(n) for k, _, f in CURL_CASES
                   if f == "cached"), default=0)
    found = ("found it all in the page cache every time" if not missing else
             f"found up to {missing / 2**20:.0f} MiB of it missing, read in again before that measurement")
    out.append("Medians over rounds, ± half the range of the downloads' rate across rounds; downloads bytes/s: "
               "the clients' bytes during the measurement (curl: written, the downloader: read), summed, over "
               f"its wall time. Before the cached measurements mincore(2) {found}. CPU wait: the time the "
               "server's threads (all of them, summed) spent ready to run but waiting for a CPU, in ms per "
               "second of the measurement (the run delay in /proc/PID/task/TID/schedstat): what the "
               "downloads' and the clients' CPU use takes from the server's small requests.\n")
    return out


# --------------------------------------------------------------------------
# Reporting


def fmt_rate(v, unit):
    if v is None:
        return "-"
    if unit == "bytes":
        return f"{v / 1e9:.2f} GB/s"
    if v >= 1e5:
        return f"{v:,.0f}"
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}x"


def fmt_cpus(v):
    """CPU-seconds per second of wall time: how many CPUs were kept busy."""
    return "-" if v is None else f"{v:.2f}"


def fmt_ms(v):
    if v is None:
        return "-"
    return f"{v:.2f}" if v < 100 else f"{v:,.0f}"


def fmt_per_cpu(v, unit):
    if v is None:
        return "-"
    if v == float("inf"):
        return "inf"
    return f"{v / 1e9:.2f} GB" if unit == "bytes" else f"{v:,.0f}"


def fmt_sw(v):
    """Switches per request: three significant digits, whole numbers from 100."""
    if v is None:
        return "-"
    if v >= 100:
        return f"{v:,.0f}"
    return f"{v:#.3g}"


def median(vals):
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


def spread(vals):
    vals = [v for v in vals if v is not None]
    if len(vals) < 2:
        return ""
    m = statistics.median(vals)
    return f"±{(max(vals) - min(vals)) / 2 / m * 100:.0f}%" if m else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dirserve", required=True, help="the dirserve binary")
    ap.add_argument("--quick", action="store_true", help="short runs, one round")
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--duration", type=int, help="whole seconds per measurement")
    ap.add_argument("--servers", help="comma-separated, of dirserve,nginx,lighttpd,python,memory-floor,file-floor,"
                                      "head-floor (default: the first four, and the floors with --cores 1)")
    ap.add_argument("--floor", help="the floor_server binary (built by bench/run)")
    ap.add_argument("--downloader", help="the downloader binary (built by bench/run), for the downloads scenario")
    ap.add_argument("--baseline", help="another dirserve binary (an earlier build), measured beside it as "
                                       "dirserve-base; several, comma-separated, as dirserve-base, "
                                       "dirserve-base2, ...")
    ap.add_argument("--only", help="comma-separated scenario keys")
    ap.add_argument("--client-threads", type=int, metavar="N",
                    help="wrk threads (default: a third of the CPUs it shares with the servers, or one per client CPU with --cores)")
    ap.add_argument("--memory-log", action="store_true",
                    help="log each server's resident set and threads after every measurement")
    ap.add_argument("--results", help="write the report as Markdown to this file")
    ap.add_argument("--cores", type=int, metavar="N",
                    help="pin every server to the same N CPUs (nginx with N workers) and the load clients "
                         "to the other CPUs")
    args = ap.parse_args()

    global SERVER_CPUS, CLIENT_CPUS, CLIENT_THREADS
    CLIENT_THREADS = args.client_threads
    if args.cores is not None:
        if args.cores < 1:
            sys.exit("bench.py: --cores needs a count of at least 1")
        srv, cli = split_cpus(args.cores)
        if srv is None:
            allowed = cli
            sys.exit(f"bench.py: --cores {args.cores} needs at least {args.cores + 1} CPUs "
                     f"({args.cores} for the servers, at least one for the load clients); this "
                     f"benchmark may run on {len(allowed)} ({cpu_list(allowed)})")
        SERVER_CPUS, CLIENT_CPUS = srv, cli
        # The benchmark's own work (probes, sampling /proc) stays off the servers' CPUs too.
        os.sched_setaffinity(0, set(cli))
        log(f"servers on CPU(s) {cpu_list(srv)}, load clients on CPU(s) {cpu_list(cli)}")

    cores = os.cpu_count() or 1
    load_before = os.getloadavg()
    cpu_before = cpu_times()
    rounds = args.rounds or (1 if args.quick else 5)
    duration = args.duration or (2 if args.quick else 5)
    py_duration = min(duration, 3)
    if args.servers:
        wanted = args.servers.split(",")
    else:
        # The floors are one thread each: a yardstick on one CPU only.
        wanted = ["dirserve", "nginx", "lighttpd", "python"]
        if SERVER_CPUS and len(SERVER_CPUS) == 1 and args.floor:
            wanted += ["memory-floor", "file-floor", "head-floor"]
    baselines = {}
    for i, binary in enumerate(args.baseline.split(",") if args.baseline else []):
        baselines["dirserve-base" + (str(i + 1) if i else "")] = binary
    for i, name in enumerate(baselines):
        if name not in wanted:
            wanted.insert(1 + i, name)
    if any(w.endswith("-floor") for w in wanted) and not args.floor:
        sys.exit("bench.py: the floor servers need --floor BINARY")
    scenarios = [s for s in SCENARIOS + (SNIFFED_SCENARIOS if args.only else [])
                 if not args.only or s.key in args.only.split(",")]
    if not args.downloader and any(s.downloads for s in scenarios):
        log("no --downloader: the downloads scenario is left out")
        scenarios = [s for s in scenarios if not s.downloads]

    work = tempfile.mkdtemp(prefix="dirserve-bench-")
    root = os.path.join(work, "root")
    servers = []
    try:
        log(f"fixture in {root}")
        make_fixture(root, any(s.downloads for s in scenarios), any(s.curl for s in scenarios))
        classes = {"dirserve": lambda: Dirserve(root, work, args.dirserve),
                   "nginx": lambda: Nginx(root, work),
                   "lighttpd": lambda: Lighttpd(root, work), "python": lambda: PythonHttp(root, work),
                   "memory-floor": lambda: Floor(root, work, args.floor, "memory"),
                   "file-floor": lambda: Floor(root, work, args.floor, "file"),
                   "head-floor": lambda: Floor(root, work, args.floor, "head")}
        for name, binary in baselines.items():
            classes[name] = lambda binary=binary, name=name: Dirserve(root, work, binary, name)
        for name in wanted:
            s = classes[name]()
            s.start()
            servers.append(s)
            log(f"{s.name} on port {s.port}")

        # Where each server's threads may run, checked on every live thread.
        placement = {}
        for s in servers:
            placement[s.name] = task_cpus(s.pids())
            if SERVER_CPUS:
                wrong = {k: v for k, v in placement[s.name].items() if k != cpu_list(SERVER_CPUS)}
                if wrong:
                    raise RuntimeError(f"{s.name} has threads outside CPU(s) {cpu_list(SERVER_CPUS)}: {wrong}")

        # Idle memory: after one small request each, so lazily built tables are in.
        for s in servers:
            probe(s, "/small.txt", [])
        time.sleep(0.5)
        idle = {s.name: s.rss_kib() for s in servers}

        # Per server: the Last-Modified of the 1 KiB file, and what each scenario answers.
        lm = {}
        for s in servers:
            _, _, h = probe(s, "/1k.png", [])
            lm[s.name] = h.get("Last-Modified", "")
        answers = {}
        for sc in scenarios:
            for s in servers:
                if s.floor and not sc.floor:
                    continue
                hs = [h.format(lm=lm[s.name]) for h in sc.headers]
                st, n, h = probe(s, sc.path, hs)
                answers[(sc.key, s.name)] = (st, n, h.get("Content-Type", ""))

        # Warm-up, not recorded.
        for s in servers:
            warm = Scenario("warm", "", "/1k.png", 16)
            run_wrk(s, warm, [], 1 if args.quick else 2, cores, 5)

        results = {}  # (scenario, server) -> list of runs
        for rnd in range(rounds):
            log(f"round {rnd + 1}/{rounds}" + (f" (CPU time stolen by the host in the last round: "
                                                f"{100 * steal_share(round_start, cpu_times()):.1f}%)"
                                                if rnd else ""))
            round_start = cpu_times()
            for i, sc in enumerate(scenarios):
                order = servers[(rnd + i) % len(servers):] + servers[: (rnd + i) % len(servers)]
                for s in order:
                    if s.name == "python" and not sc.python:
                        continue
                    if s.floor and not sc.floor:
                        continue
                    if not s.alive():
                        continue
                    if sc.curl:
                        if s.name == "python":
                            continue
                        r = run_curl(s, sc, duration, cores, root, args.downloader, rnd)
                        results.setdefault((sc.key, s.name), []).append(r)
                        log(f"  {sc.key:9s} {s.name:9s} alone p99 {fmt_ms(r['alone'].get('p99_ms'))} ms; "
                            + "; ".join(f"{k} p99 {fmt_ms(r[k].get('p99_ms'))} max "
                                        f"{fmt_ms(r[k].get('max_ms'))} ms, "
                                        f"{fmt_rate(r[k + '_rate'], 'bytes')}"
                                        + (f" ({r[k + '_exited']} client(s) exited)" if r[k + '_exited'] else "")
                                        for k, _, _ in CURL_CASES if k in r))
                        settle(s, sc, args.memory_log)
                        continue
                    if sc.downloads:
                        r = run_downloads(s, sc, duration, cores, args.downloader)
                        results.setdefault((sc.key, s.name), []).append(r)
                        a, d = r["alone"], r["during"]
                        log(f"  {sc.key:9s} {s.name:9s} alone {fmt_rate(a.get('rate'), 'req'):>9s} req/s "
                            f"p99 {fmt_ms(a.get('p99_ms'))} max {fmt_ms(a.get('max_ms'))} ms; during "
                            f"{fmt_rate(d.get('rate'), 'req'):>9s} req/s p99 {fmt_ms(d.get('p99_ms'))} "
                            f"max {fmt_ms(d.get('max_ms'))} ms; downloads {fmt_rate(r['dl_rate'], 'bytes')} "
                            f"errors {a.get('errors', '-')}/{d.get('errors', '-')}"
                            + (f" ({r['dl_exited']} downloader(s) exited)" if r["dl_exited"] else ""))
                        settle(s, sc, args.memory_log)
                        continue
                    hs = [h.format(lm=lm[s.name]) for h in sc.headers]
                    d = py_duration if s.name == "python" else duration
                    r = run_wrk(s, sc, hs, d, cores, 10 if s.name == "python" else 5, sampler=sc.sample_memory)
                    results.setdefault((sc.key, s.name), []).append(r)
                    lost = f" ({r['lost_threads']} thread(s) exited: a lower bound)" if r.get("lost_threads") else ""
                    log(f"  {sc.key:9s} {s.name:9s} {fmt_rate(r.get('rate'), sc.unit):>14s} "
                        f"CPUs {fmt_cpus(r.get('cpus'))} cpu {r.get('cpu', 0):6.2f}s per CPU-s {fmt_per_cpu(r.get('per_cpu'), sc.unit):>9s} "
                        f"client CPUs {fmt_cpus(r.get('client_cpus'))} switches/req {fmt_sw(r.get('sw_per_req'))} "
                        f"(invol. {fmt_sw(r.get('invol_per_req'))}){lost} errors {r.get('errors', '-')}")
                    settle(s, sc, args.memory_log)
        after = {s.name: s.rss_kib() for s in servers}
        loads = (load_before, os.getloadavg(), steal_share(cpu_before, cpu_times()))
        report = render(servers, scenarios, results, answers, idle, after, cores, rounds, duration, py_duration,
                        loads, placement)
        print(report)
        if args.results:
            with open(args.results, "w") as f:
                f.write(report)
            log(f"wrote {args.results}")
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


def render(servers, scenarios, results, answers, idle, after, cores, rounds, duration, py_duration, loads,
           placement):
    names = [s.name for s in servers if not s.floor]
    floors = [s.name for s in servers if s.floor]
    out = []
    cpu_model = ""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
            cpu_model = m.group(1) if m else ""
    except OSError:
        pass
    versions = ", ".join(f"{s.name} {s.version()}" for s in servers if s.version())
    if SERVER_CPUS:
        n = len(SERVER_CPUS)
        out.append(f"# dirserve benchmark results, every server on the same {n} CPU{'s' if n > 1 else ''}\n")
        out.append(f"Written by `bench/run --cores {n}` (the full run with the servers pinned; "
                   f"`bench/run` alone gives the run on all CPUs, in `bench/RESULTS.md`); "
                   f"`bench/run --quick --cores {n}` gives a fast look. "
                   "Ratios are dirserve's figure divided by the peer's, from the same run.\n")
    else:
        out.append("# dirserve benchmark results\n")
        out.append("Written by `bench/run` (the full run, no options); `bench/run --quick` gives a fast look, "
                   "`bench/run --only k1_c16,listing --servers dirserve,nginx` a partial one, "
                   "`bench/run --cores N` the full run with every server pinned to the same N CPUs "
                   "(in `bench/RESULTS-coresN.md`). "
                   "Ratios are dirserve's figure divided by the peer's, from the same run.\n")
    out.append(f"- Date: {time.strftime('%Y-%m-%d %H:%M %Z')}")
    out.append(f"- Machine: {cores} cores ({cpu_model}), Linux {os.uname().release}, "
               f"{os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') // 2**30} GiB")
    out.append(f"- Peers: {versions}")
    out.append(f"- Load average (1 min) before the run {loads[0][0]:.1f}, after it {loads[1][0]:.1f} "
               f"(the benchmark's own load included; other work on the machine adds noise); CPU time "
               f"stolen by the host over the run (steal in /proc/stat, on a virtual machine): "
               f"{100 * loads[2]:.1f}% of the machine's")
    if SERVER_CPUS:
        n = len(SERVER_CPUS)
        threads = ", ".join(f"{k}: {sum(v.values())}" for k, v in placement.items())
        out.append(f"- CPUs: every server pinned to CPU{'s' if n > 1 else ''} {cpu_list(SERVER_CPUS)} "
                   f"(the first {n} of the {n + len(CLIENT_CPUS)} the benchmark may run on; nginx with "
                   f"`worker_processes {n};`), the load clients (wrk) and the benchmark's own sampling on "
                   f"CPUs {cpu_list(CLIENT_CPUS)}. Checked on every thread of every server at start "
                   f"(threads then: {threads}). The pinning keeps the benchmark off the servers' CPUs, not "
                   f"other work on the machine; loopback's receive processing for the clients runs partly on "
                   f"the sending server's CPU, as it does without pinning.")
    out.append(f"- {rounds} round(s), {duration:g} s per measurement ({py_duration:g} s for python), "
               f"servers measured in turn with rotating order; figures are medians, ± is half the "
               f"range across rounds, best is the highest round (other load on the machine only lowers "
               f"figures, so best is the steadier estimate when ± is large). "
               + (f"Client: wrk with one thread per client CPU at most ({len(CLIENT_CPUS)}), as many as "
                  f"divide the connections evenly, on the same machine, over loopback."
                  if CLIENT_CPUS else
                  f"Client: wrk with up to {client_threads(10**6, cores)} threads on the "
                  f"same machine, over loopback."))
    if floors:
        out.append(f"- Floors: {', '.join(floors)}: reference servers from `bench/floor_server.c` (built by "
                   "`bench/run`, never part of dirserve), each one epoll loop on one thread, in the 1 KiB "
                   "keep-alive scenarios at 16, 128 and 1,024 connections. The memory floor answers every GET "
                   "with the same 1 KiB body from memory (the TCP path alone); the file floor opens, `fstat`-s, "
                   "`pread`-s and closes the requested file for every request and answers with Content-Length "
                   "and its bytes (the least a server that keeps no file handle can do); the head floor does "
                   "the same and writes the header lines dirserve's file reply carries (Accept-Ranges, "
                   "Cache-Control, Content-Type, Last-Modified and Date: 211 bytes of head against 40), so "
                   "the two file floors differ by what those bytes cost. They run with "
                   "`--cores 1` only and are left out of the other tables.")
    out.append("- CPUs: the CPUs the server kept busy, its CPU-seconds (utime+stime, all threads and worker "
               "processes) per second of wall time over the measurement; an idle CPU shows as a figure below "
               "the count the server may run on. ")
    out.append("- CPU s: the server's utime+stime over the measurement (all threads and worker processes); "
               "per CPU-s: requests (or bytes) per second of server CPU.")
    out.append("- switches/req: the server's context switches (voluntary + nonvoluntary, summed over every "
               "thread of the server and its worker processes from `/proc/PID/task/TID/status`, read before "
               "and after the measurement) divided by the requests completed; invol./req is the nonvoluntary "
               "(preempted) part. A thread that exits during the measurement takes its switches with it; "
               "where that happened the figure is a lower bound, marked ≥ (python's http.server starts a "
               "thread per connection).")
    out.append("")

    def med(sc, name, key):
        runs = results.get((sc.key, name))
        if not runs:
            return None
        return median([r.get(key) for r in runs])

    def sw_cell(sc, name, key):
        runs = results.get((sc.key, name)) or []
        v = median([r.get(key) for r in runs])
        if v is None:
            return "-"
        return ("≥" if any(r.get("lost_threads") for r in runs) else "") + fmt_sw(v)

    summary = []
    for sc in scenarios:
        if sc.downloads or sc.curl:
            continue
        unit = "bytes/s" if sc.unit == "bytes" else "req/s"
        out.append(f"## {sc.title}\n")
        out.append(f"`GET {sc.path}`" + "".join(f" `{h}`" for h in sc.headers) + "\n")
        cols = ["server", unit, "±", "best", "CPUs", "CPU s", f"{'bytes' if sc.unit == 'bytes' else 'req'}/CPU-s",
                "switches/req", "invol./req"]
        if sc.show_p99 or sc.conns <= 16:
            cols.append("p99 ms")
        cols += ["errors", "answer"]
        out.append("| " + " | ".join(cols) + " |")
        out.append("|" + "---|" * len(cols))
        for n in names + floors:
            runs = results.get((sc.key, n))
            st, ln, ctype = answers.get((sc.key, n), ("-", 0, ""))
            if not runs:
                continue
            rate = med(sc, n, "rate")
            per = med(sc, n, "per_cpu")
            best = max((r.get("rate") or 0) for r in runs)
            row = [n, fmt_rate(rate, sc.unit), spread([r.get("rate") for r in runs]), fmt_rate(best, sc.unit),
                   fmt_cpus(med(sc, n, "cpus")), f"{med(sc, n, 'cpu'):.2f}",
                   (f"{per / 1e9:.2f} GB" if sc.unit == "bytes" else f"{per:,.0f}") if per is not None else "-",
                   sw_cell(sc, n, "sw_per_req"), sw_cell(sc, n, "invol_per_req")]
            if "p99 ms" in cols:
                p = med(sc, n, "p99_ms")
                row.append(f"{p:.2f}" if p is not None else "-")
            errs = sum(r.get("errors", 0) or 0 for r in runs)
            row.append(str(errs))
            mark = "" if st == sc.expect else " (unexpected)"
            row.append(f"{st}, {ln} B{mark}")
            out.append("| " + " | ".join(row) + " |")
        d = med(sc, "dirserve", "rate")
        dc = med(sc, "dirserve", "per_cpu")
        line = []
        for peer in ["nginx", "lighttpd"] + floors:
            if (sc.key, peer) in results and d is not None:
                best_d = max((r.get("rate") or 0) for r in results[(sc.key, "dirserve")])
                best_p = max((r.get("rate") or 0) for r in results[(sc.key, peer)])
                line.append(f"dirserve / {peer}: {fmt_ratio(d, med(sc, peer, 'rate'))} {unit}, "
                            f"{fmt_ratio(dc, med(sc, peer, 'per_cpu'))} per CPU-s "
                            f"(best round against best round: {fmt_ratio(best_d, best_p)})")
        out.append("")
        if line:
            out.append("; ".join(line) + "\n")
        summary.append((sc, d, dc))

    for sc in scenarios:
        if sc.downloads:
            out.extend(render_downloads(sc, names, results, answers))
        if sc.curl:
            out.extend(render_curl(sc, names, results, answers))

    # Summary of ratios.
    out.append("## Summary: dirserve's ratios\n")
    def paired(sc, peer, key):
        """Median over rounds of the ratio within each round (measured back to back)."""
        a = results.get((sc.key, "dirserve"), [])
        b = results.get((sc.key, peer), [])
        ratios = [x.get(key) / y.get(key) for x, y in zip(a, b) if x.get(key) and y.get(key)]
        return f"{statistics.median(ratios):.2f}x" if ratios else "-"

    out.append("| scenario | dirserve | CPUs dirserve / nginx | / nginx | / lighttpd | per CPU-s / nginx "
               "| per CPU-s / lighttpd | paired / nginx | paired / lighttpd |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for sc, d, dc in summary:
        out.append(f"| {sc.key}: {sc.title} | {fmt_rate(d, sc.unit)} | "
                   f"{fmt_cpus(med(sc, 'dirserve', 'cpus'))} / {fmt_cpus(med(sc, 'nginx', 'cpus'))} | "
                   f"{fmt_ratio(d, med(sc, 'nginx', 'rate'))} | {fmt_ratio(d, med(sc, 'lighttpd', 'rate'))} | "
                   f"{fmt_ratio(dc, med(sc, 'nginx', 'per_cpu'))} | {fmt_ratio(dc, med(sc, 'lighttpd', 'per_cpu'))} | "
                   f"{paired(sc, 'nginx', 'rate')} | {paired(sc, 'lighttpd', 'rate')} |")
    out.append("")
    out.append("Ratios of medians; *paired* is the median over rounds of dirserve's figure divided by the "
               "peer's in the same round (measured minutes apart at most, so less exposed to changing load).\n")

    floor_rows = [(sc, d) for sc, d, _ in summary if sc.floor and any((sc.key, f) in results for f in floors)]
    if floor_rows:
        out.append("## Summary: dirserve against the floor\n")
        cols = ["scenario", "dirserve"] + floors
        for f in floors:
            cols += [f"/ {f}", f"paired / {f}", f"best / best {f}"]
        out.append("| " + " | ".join(cols) + " |")
        out.append("|" + "---|" * len(cols))
        for sc, d in floor_rows:
            row = [f"{sc.key}: {sc.title}", fmt_rate(d, sc.unit)]
            row += [fmt_rate(med(sc, f, "rate"), sc.unit) for f in floors]
            best_d = max((r.get("rate") or 0) for r in results.get((sc.key, "dirserve"), [{}]))
            for f in floors:
                best_f = max((r.get("rate") or 0) for r in results.get((sc.key, f), [{}]))
                row += [fmt_ratio(d, med(sc, f, "rate")), paired(sc, f, "rate"), fmt_ratio(best_d, best_f or None)]
            out.append("| " + " | ".join(row) + " |")
        out.append("")
        out.append("req/s; the floors' own rows, with CPU and switches, are in the scenarios' tables above.\n")

    out.append("## Summary: context switches per request\n")
    out.append("| scenario | " + " | ".join(names) + " |")
    out.append("|---|" + "---|" * len(names))
    for sc in scenarios:
        if sc.downloads or sc.curl:
            continue
        out.append(f"| {sc.key} | " + " | ".join(sw_cell(sc, n, "sw_per_req") for n in names) + " |")
    out.append("")
    out.append("Medians over rounds, voluntary + nonvoluntary, all threads and worker processes; "
               "≥: threads exited during a measurement, so some switches went uncounted.\n")

    # Memory.
    out.append("## Memory (resident set, all processes of a server)\n")
    mem_sc = next((s for s in scenarios if s.sample_memory), None)
    cols = ["server", "idle KiB"]
    if mem_sc:
        cols += ["peak KiB at 1,024 conns", "VmHWM sum KiB", "KiB per connection", "peak threads"]
    cols.append("after the run KiB")
    out.append("| " + " | ".join(cols) + " |")
    out.append("|" + "---|" * len(cols))
    for n in names:
        row = [n, f"{idle.get(n, 0):,}"]
        if mem_sc:
            runs = results.get((mem_sc.key, n))
            if runs:
                peak = max(r.get("peak_rss", 0) for r in runs)
                hwm = max(r.get("hwm", 0) for r in runs)
                thr = max(r.get("peak_threads", 0) for r in runs)
                row += [f"{peak:,}", f"{hwm:,}", f"{(peak - idle.get(n, 0)) / mem_sc.conns:.1f}", str(thr)]
            else:
                row += ["-", "-", "-", "-"]
        row.append(f"{after.get(n, 0):,}")
        out.append("| " + " | ".join(row) + " |")
    out.append("")
    out.append("KiB per connection: (peak during the 1,024-connection run - idle) / 1,024. "
               "VmHWM is each process's own high-water mark since start, summed.\n")
    return "\n".join(out)


def render_downloads(sc, names, results, answers):
    """The small-file-while-downloading section: latency alone and during."""
    out = [f"## {sc.title[0].upper()}{sc.title[1:]}\n"]
    out.append(f"`GET {sc.path}` from wrk ({sc.conns} keep-alive connections), first alone, then while "
               f"{DOWNLOADERS} clients (`bench/downloader.c`, on the load clients' CPUs) each download "
               f"`/4g.bin` (a sparse 4 GiB file, served from page cache) over and over with `Connection: close`, "
               f"reading as fast as the server sends; the downloads start half a second before the second "
               f"measurement and run through all of it. python's http.server is left out: it answers "
               f"HTTP/1.0 and closes every connection, so the clients could not keep theirs.\n")
    cols = ["server", "p99 ms alone", "max ms alone", "p99 ms during", "max ms during", "p99 during / alone",
            "req/s alone", "req/s during", "CPUs alone", "CPUs during", "downloads bytes/s", "errors", "answer"]
    out.append("| " + " | ".join(cols) + " |")
    out.append("|" + "---|" * len(cols))

    def med(name, part, key):
        runs = results.get((sc.key, name)) or []
        return median([(r[part] if part else r).get(key) for r in runs])

    def worst(name, part, key):
        runs = results.get((sc.key, name)) or []
        vals = [r[part].get(key) for r in runs if r[part].get(key) is not None]
        return max(vals) if len(vals) > 1 else None

    starved = False
    for n in names:
        runs = results.get((sc.key, n))
        if not runs:
            continue
        st, ln, _ = answers.get((sc.key, n), ("-", 0, ""))
        row = [n]
        for part in ("alone", "during"):
            none = sum(1 for r in runs if r[part].get("none_answered"))
            starved = starved or none > 0
            tag = f" ({none} of {len(runs)} round(s): no reply)" if none and none < len(runs) else ""
            if none == len(runs):
                row += ["no reply", "no reply"]
                continue
            row.append(fmt_ms(med(n, part, "p99_ms")) + tag)
            w = worst(n, part, "max_ms")
            row.append(fmt_ms(med(n, part, "max_ms")) + (f" (worst {fmt_ms(w)})" if w is not None else ""))
        row.append(fmt_ratio(med(n, "during", "p99_ms"), med(n, "alone", "p99_ms")))
        row += [fmt_rate(med(n, "alone", "rate"), "req"), fmt_rate(med(n, "during", "rate"), "req")]
        row += [fmt_cpus(med(n, "alone", "cpus")), fmt_cpus(med(n, "during", "cpus"))]
        row.append(fmt_rate(med(n, None, "dl_rate"), "bytes"))
        errs = sum((r["alone"].get("errors", 0) or 0) + (r["during"].get("errors", 0) or 0) for r in runs)
        row.append(str(errs))
        mark = "" if st == sc.expect else " (unexpected)"
        row.append(f"{st}, {ln} B{mark}")
        out.append("| " + " | ".join(row) + " |")
    out.append("")
    line = []
    d_p99 = med("dirserve", "during", "p99_ms")
    d_dl = med("dirserve", None, "dl_rate")
    for peer in ("nginx", "lighttpd"):
        if (sc.key, peer) in results and d_p99 is not None:
            line.append(f"dirserve / {peer}: p99 during the downloads {fmt_ratio(d_p99, med(peer, 'during', 'p99_ms'))}, "
                        f"downloads {fmt_ratio(d_dl, med(peer, None, 'dl_rate'))}")
    if line:
        out.append("; ".join(line) + "\n")
    out.append("Medians over rounds (worst: the highest max of any round); downloads bytes/s: the "
               f"{DOWNLOADERS} downloaders' bytes read during the second measurement, summed, over its wall "
               "time.\n")
    if starved:
        out.append("*no reply*: not one of the 64 clients' requests was answered during the whole measurement "
                   "(wrk records latencies of answered requests only, so there is no percentile to give); the "
                   "figures beside it are from the rounds that had replies.\n")
    return out


if __name__ == "__main__":
    main()
