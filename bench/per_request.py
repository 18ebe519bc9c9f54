#!/usr/bin/env python3
"""Per-request costs of one keep-alive client, free of start-up and shutdown.

Runs dirserve twice under a tool, once for a short and once for a long series
of requests on one keep-alive connection, and divides the difference by the
difference in requests: callgrind's user-space instructions (deterministic)
and strace's system calls; and the heap allocations of the long series,
counted by bench/malloc_count.c. Usage:

    bench/per_request.py --dirserve PATH [--paths /1k.png,/1k.bin]
                         [--tools callgrind,strace,malloc] [--short 200] [--long 2200]
                         [--head tiny|browser]

--head browser sends the head a desktop browser sends when it navigates to
the path (fifteen lines, about 600 bytes) instead of the two-line head of a
load generator.
"""
import argparse
import functools
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from profile import callgrind_self, shim_counts  # noqa: E402


def make_fixture(root):
    # Fixed bytes, so that sniffing takes the same way on every run.
    data = random.Random(1024).randbytes(1024)
    for name in ("1k.png", "1k.bin"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"0123456789")
    # Dated a day back, as files served are: a file changed in the second of
    # a reply is sent without its "Last-Modified", so that fresh files
    # would make some replies of a run shorter than others.
    day_ago = time.time() - 86400
    for name in ("1k.png", "1k.bin", "small.txt"):
        os.utime(os.path.join(root, name), (day_ago, day_ago))


def start(binary, root, wrapper, extra_env=None):
    # No URL opener on the PATH: the browser task fails at once in every run.
    nobin = os.path.join(root, "..", "nobin")
    os.makedirs(nobin, exist_ok=True)
    env = {"PATH": nobin, "HOME": root, "LANG": "C.UTF-8", **(extra_env or {})}
    wrapper = [shutil.which(wrapper[0])] + wrapper[1:] if wrapper else []
    out = open(os.path.join(root, "..", "out.txt"), "wb+")
    proc = subprocess.Popen(wrapper + [binary], cwd=root, env=env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.DEVNULL)
    banner = re.compile(rb"Starting server on http://localhost:(\d+)")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        out.seek(0)
        m = banner.search(out.read())
        if m:
            port = int(m.group(1))
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return proc, port
                except OSError:
                    time.sleep(0.05)
        if proc.poll() is not None:
            raise RuntimeError("dirserve exited before its banner")
        time.sleep(0.05)
    raise RuntimeError("no banner")


def request_head(head, path, port):
    if head == "tiny":
        # As wrk sends it.
        return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    # As a desktop Chromium on Linux sends it when the address is typed in.
    lines = [
        f"GET {path} HTTP/1.1",
        f"Host: 127.0.0.1:{port}",
        "Connection: keep-alive",
        'sec-ch-ua: "Chromium";v="131", "Not_A Brand";v="24"',
        "sec-ch-ua-mobile: ?0",
        'sec-ch-ua-platform: "Linux"',
        "Upgrade-Insecure-Requests: 1",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/131.0.0.0 Safari/537.36",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
        "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
        "Sec-Fetch-Site: none",
        "Sec-Fetch-Mode: navigate",
        "Sec-Fetch-User: ?1",
        "Sec-Fetch-Dest: document",
        "Accept-Encoding: gzip, deflate, br, zstd",
        "Accept-Language: en-US,en;q=0.9",
    ]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def run_requests(port, path, n, head="tiny"):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    req = request_head(head, path, port)
    buf = b""
    for _ in range(n):
        s.sendall(req)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                m = re.search(rb"\r\nContent-Length: (\d+)", buf[:end])
                total = end + 4 + int(m.group(1))
                if len(buf) >= total:
                    buf = buf[total:]
                    break
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk
    s.close()


def stop(proc, traced=False):
    pid = proc.pid
    if traced:
        # strace started dirserve as its child: the signal goes to that.
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pid = int(f.read().split()[0])
    os.kill(pid, signal.SIGTERM)
    proc.wait(timeout=60)


def callgrind_total(binary, root, path, n, work, head):
    out = os.path.join(work, f"cg-{n}.out")
    proc, port = start(binary, root, ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"])
    run_requests(port, "/small.txt", 3)  # the media-type tables are built
    run_requests(port, path, n, head)
    stop(proc)
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1]), out
    raise RuntimeError("no totals in " + out)


def strace_counts(binary, root, path, n, work, head):
    out = os.path.join(work, f"st-{n}.txt")
    proc, port = start(binary, root, ["strace", "-f", "-c", "-o", out])
    run_requests(port, "/small.txt", 3)
    run_requests(port, path, n, head)
    stop(proc, traced=True)
    calls = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                try:
                    calls[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return calls


def malloc_counts(binary, root, path, n, work, head):
    """Heap allocations per request, from the counting shim's totals
    before and after n requests (the shim writes them on SIGUSR2)."""
    here = os.path.dirname(os.path.abspath(__file__))
    shim = os.path.join(work, "malloc_count.so")
    if not os.path.exists(shim):
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", shim, os.path.join(here, "malloc_count.c"), "-ldl"],
                       check=True)
    out = os.path.join(work, "malloc-counts.jsonl")
    if os.path.exists(out):
        os.unlink(out)
    proc, port = start(binary, root, [], {"LD_PRELOAD": shim, "MALLOC_COUNT_OUT": out})

    def counts():
        return shim_counts(proc, out)

    run_requests(port, "/small.txt", 3)
    run_requests(port, path, 3, head)
    c0 = counts()
    run_requests(port, path, n, head)
    c1 = counts()
    stop(proc)
    return {k: (c1[k] - c0[k]) / n for k in c1}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dirserve", required=True)
    ap.add_argument("--paths", default="/1k.png,/1k.bin")
    ap.add_argument("--tools", default="callgrind,strace,malloc")
    ap.add_argument("--head", choices=("tiny", "browser"), default="tiny",
                    help="the request head sent: a load generator's or a browser's")
    ap.add_argument("--short", type=int, default=200)
    ap.add_argument("--long", type=int, default=2200)
    ap.add_argument("--top", type=int, default=30, help="functions listed by self cost")
    ap.add_argument("--inclusive", action="store_true",
                    help="list functions by their cost with their calls instead")
    ap.add_argument("--keep", help="directory to keep the callgrind dumps in")
    a = ap.parse_args()
    binary = os.path.abspath(a.dirserve)
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "root")
        os.makedirs(root)
        make_fixture(root)
        d = a.long - a.short
        for path in a.paths.split(","):
            if "callgrind" in a.tools:
                t1, dump1 = callgrind_total(binary, root, path, a.short, work, a.head)
                t2, dump2 = callgrind_total(binary, root, path, a.long, work, a.head)
                print(f"{path}: {(t2 - t1) / d:,.0f} instructions per request")
                # Cost per function, the same difference of the two runs.
                costs = functools.partial(callgrind_self, inclusive=a.inclusive)
                s1, s2 = costs(dump1), costs(dump2)
                per = sorted(((s2.get(k, 0) - s1.get(k, 0)) / d, k) for k in set(s1) | set(s2))
                for cost, name in (reversed(per[-a.top:]) if a.top > 0 else []):
                    print(f"  {cost:8.0f}  {name[:120]}")
                if a.keep:
                    os.makedirs(a.keep, exist_ok=True)
                    os.replace(dump2, os.path.join(a.keep, f"callgrind{path.replace('/', '-')}.out"))
            if "strace" in a.tools:
                c1 = strace_counts(binary, root, path, a.short, work, a.head)
                c2 = strace_counts(binary, root, path, a.long, work, a.head)
                per = {k: (c2.get(k, 0) - c1.get(k, 0)) / d for k in set(c1) | set(c2)}
                per = {k: v for k, v in per.items() if abs(v) > 0.005}
                total = sum(per.values())
                items = ", ".join(f"{k} {v:.2f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1]))
                print(f"{path}: {total:.2f} system calls per request: {items}")
            if "malloc" in a.tools:
                per = malloc_counts(binary, root, path, a.long, work, a.head)
                print(f"{path}: heap per request: " + ", ".join(f"{k} {v:.3f}" for k, v in per.items()))


if __name__ == "__main__":
    main()
