#!/usr/bin/env python3
"""Where dirserve spends its time under the benchmark's scenarios.

Started by bench/profile. For each chosen scenario it measures, on the same
fixture as bench/run:
  - system calls per request (strace -c -f attached while wrk runs),
  - heap allocations per request (an LD_PRELOAD counting shim),
  - the hottest functions and shared objects (perf record -e cpu-clock),
  - instructions per request and their owners (valgrind --tool=callgrind).
Raw outputs stay in the output directory; a summary goes to stdout.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Target(bench.Dirserve):
    """dirserve, optionally under a wrapper (valgrind) or with extra environment."""

    def __init__(self, root, work, binary, wrapper=None, extra_env=None):
        super().__init__(root, work, binary)
        self.wrapper = wrapper or []
        self.extra_env = extra_env or {}

    def start(self):
        nobin = os.path.join(self.work, "nobin")
        os.makedirs(nobin, exist_ok=True)
        env = {"PATH": nobin + ":/usr/bin:/bin" if self.wrapper else nobin, "HOME": self.work, "LANG": "C.UTF-8"}
        env.update(self.extra_env)
        self.out_path = os.path.join(self.work, "dirserve.out")
        out = open(self.out_path, "wb")
        err = open(os.path.join(self.work, "dirserve.err"), "wb")
        self.proc = subprocess.Popen(self.wrapper + [self.binary], cwd=self.root, env=env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        banner = re.compile(rb"Starting server on http://localhost:(\d+)")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.out_path, "rb") as f:
                m = banner.search(f.read())
            if m:
                self.port = int(m.group(1))
                self.wait_ready(30)
                return
            if self.proc.poll() is not None:
                raise RuntimeError("dirserve exited before its banner")
            time.sleep(0.05)
        raise RuntimeError("no banner")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


def wrk(server, sc, duration, conns=None, threads=None):
    conns = conns or sc.conns
    s = bench.Scenario(sc.key, sc.title, sc.path, conns, sc.headers, sc.unit)
    hs = [h.format(lm=server.lm) for h in sc.headers]
    cores = os.cpu_count() or 1
    if threads:
        cores = threads * 3
    return bench.run_wrk(server, s, hs, duration, cores, 30)


def last_modified(server):
    _, _, h = bench.probe(server, "/1k.png", [])
    server.lm = h.get("Last-Modified", "")


def parse_strace(path):
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and re.match(r"^\d+\.\d+$", parts[0]) and parts[-1] != "total":
                try:
                    n = int(parts[3])
                except ValueError:
                    continue
                errors = int(parts[4]) if len(parts) == 6 else 0
                calls[parts[-1]] = (n, errors)
    return calls


def do_strace(args, root, work, sc):
    t = Target(root, work, args.dirserve)
    t.start()
    last_modified(t)
    out = os.path.join(args.out, f"strace-{sc.key}.txt")
    st = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(t.proc.pid)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    r = wrk(t, sc, args.duration)
    st.send_signal(signal.SIGINT)
    st.wait(timeout=30)
    t.stop()
    calls = parse_strace(out)
    n = max(1, r.get("requests", 0))
    per = sorted(((c / n, name, e / n) for name, (c, e) in calls.items()), reverse=True)
    return {"requests": r.get("requests", 0), "per_request": per}


def shim_counts(proc, out):
    """The allocation counts the preloaded shim appends to out when proc gets
    SIGUSR2: the new line, once it is there."""
    before = len(open(out).readlines()) if os.path.exists(out) else 0
    proc.send_signal(signal.SIGUSR2)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = open(out).readlines() if os.path.exists(out) else []
        if len(lines) > before:
            return json.loads(lines[-1])
        time.sleep(0.02)
    raise RuntimeError("no allocation counts from the shim")


def do_malloc(args, root, work, sc, shim):
    out = os.path.join(work, "malloc-counts.jsonl")
    if os.path.exists(out):
        os.unlink(out)
    t = Target(root, work, args.dirserve, extra_env={"LD_PRELOAD": shim, "MALLOC_COUNT_OUT": out})
    t.start()
    last_modified(t)
    bench.probe(t, sc.path, [h.format(lm=t.lm) for h in sc.headers])  # lazily built tables

    def counts():
        return shim_counts(t.proc, out)

    c0 = counts()
    r = wrk(t, sc, args.duration)
    time.sleep(0.3)
    c1 = counts()
    t.stop()
    n = max(1, r.get("requests", 0))
    return {"requests": r.get("requests", 0), **{k: (c1[k] - c0[k]) / n for k in c1}}


def do_perf(args, root, work, sc):
    t = Target(root, work, args.dirserve)
    t.start()
    last_modified(t)
    data = os.path.join(args.out, f"perf-{sc.key}.data")
    pr = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "1999", "-g", "-p", str(t.proc.pid),
                           "-o", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    r = wrk(t, sc, args.duration)
    pr.send_signal(signal.SIGINT)
    pr.wait(timeout=60)
    t.stop()
    rep = {}
    for name, extra in (("sym", ["--no-children", "--sort", "sym"]), ("dso", ["--no-children", "--sort", "dso"]),
                        ("children", ["--children", "--sort", "sym"])):
        p = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", "--percent-limit", "0.7"] + extra,
                           capture_output=True, text=True)
        path = os.path.join(args.out, f"perf-{sc.key}-{name}.txt")
        with open(path, "w") as f:
            f.write(p.stdout)
        rep[name] = [ln for ln in p.stdout.splitlines() if ln.strip() and not ln.startswith("#")][:25]
    return {"requests": r.get("requests", 0), "rate": r.get("rate"), "cpu": r.get("cpu"), **rep}


def do_callgrind(args, root, work, sc):
    out = os.path.join(args.out, f"callgrind-{sc.key}.out")
    t = Target(root, work, args.dirserve,
               wrapper=["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"])
    for f in os.listdir(args.out):
        if f.startswith(f"callgrind-{sc.key}.out"):
            os.unlink(os.path.join(args.out, f))
    t.start()
    last_modified(t)
    # Count only the load: zero the counters after startup, dump them after wrk.
    subprocess.run(["callgrind_control", "-z", str(t.proc.pid)], capture_output=True, timeout=60)
    r = wrk(t, sc, args.duration, conns=min(sc.conns, 4), threads=1)
    subprocess.run(["callgrind_control", "-d", str(t.proc.pid)], capture_output=True, timeout=60)
    t.stop()
    dump = out + ".1" if os.path.exists(out + ".1") else out
    p = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=99", dump],
                       capture_output=True, text=True)
    pi = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=99", dump],
                        capture_output=True, text=True)
    with open(os.path.join(args.out, f"callgrind-{sc.key}-self.txt"), "w") as f:
        f.write(p.stdout)
    with open(os.path.join(args.out, f"callgrind-{sc.key}-inclusive.txt"), "w") as f:
        f.write(pi.stdout)
    # Self cost per function, read from the dump itself: callgrind_annotate
    # 3.19 charges everything to the thread entry (clone) in this build.
    costs = callgrind_self(dump)
    total = sum(costs.values())
    n = max(1, r.get("requests", 0))
    top = [(c / n, 100.0 * c / max(1, total), name[:150])
           for name, c in sorted(costs.items(), key=lambda kv: -kv[1])]
    return {"requests": r.get("requests", 0), "ir_per_request": total / n, "top": top[:30]}


def callgrind_self(path, inclusive=False):
    """Instructions per function name, excluding what its calls cost, or
    with it when inclusive (a function that calls itself then counts those
    calls twice)."""
    names, costs = {}, {}
    fn, in_call = None, False
    name_line = re.compile(r"^(c?fn)=(?:\((\d+)\))?(?: ?(.*))?$")
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            m = name_line.match(line)
            if m:
                kind, ident, name = m.groups()
                if ident and name:
                    names[ident] = name
                if kind == "fn":
                    fn = names.get(ident, name) if ident else name
                continue
            if line.startswith("calls="):
                in_call = True
                continue
            if line[0].isdigit() or line[0] in "+-*":
                if in_call:
                    in_call = False  # the inclusive cost of the call
                    if not inclusive:
                        continue
                parts = line.split()
                if len(parts) >= 2 and fn:
                    costs[fn] = costs.get(fn, 0) + int(parts[1])
    return costs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dirserve", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--only", default="k1_c16,k1_bin,k1_c1024,k64_c16,range2,listing,notmod,close,big_c1")
    ap.add_argument("--tools", default="strace,malloc,perf,callgrind")
    ap.add_argument("--duration", type=int, default=4)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tools = args.tools.split(",")
    extra = [bench.Scenario("k1_bin", "1 KiB file of an unknown extension (sniffed), 16 connections",
                            "/1k.bin", 16)]
    scenarios = [s for s in bench.SCENARIOS + extra if s.key in args.only.split(",")]

    work = tempfile.mkdtemp(prefix="dirserve-prof-")
    root = os.path.join(work, "root")
    shim = os.path.join(work, "malloc_count.so")
    subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", shim, os.path.join(HERE, "malloc_count.c"), "-ldl"],
                   check=True)
    summary = {}
    try:
        log(f"fixture in {root}")
        bench.make_fixture(root, False)
        for sc in scenarios:
            res = {}
            for tool in tools:
                log(f"{sc.key}: {tool}")
                try:
                    if tool == "strace":
                        res[tool] = do_strace(args, root, work, sc)
                    elif tool == "malloc":
                        res[tool] = do_malloc(args, root, work, sc, shim)
                    elif tool == "perf":
                        res[tool] = do_perf(args, root, work, sc)
                    elif tool == "callgrind" and sc.unit != "bytes":
                        res[tool] = do_callgrind(args, root, work, sc)
                except Exception as e:  # noqa: BLE001 - one failed tool must not end the others
                    res[tool] = {"error": str(e)}
            summary[sc.key] = res
            print_one(sc, res)
        with open(os.path.join(args.out, "summary.json"), "w") as f:
            json.dump(summary, f, indent=1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def print_one(sc, res):
    print(f"\n## {sc.key}: {sc.title}\n")
    s = res.get("strace")
    if s and "per_request" in s:
        print(f"System calls per request (strace -f -c, {s['requests']} requests):")
        for per, name, err in s["per_request"]:
            if per >= 0.005:
                print(f"  {per:8.3f}  {name}" + (f"  ({err:.3f} failed)" if err else ""))
        print(f"  {sum(p for p, _, _ in s['per_request']):8.3f}  total")
    elif s:
        print("strace:", s)
    m = res.get("malloc")
    if m:
        if "error" in m:
            print("allocations:", m["error"])
        else:
            print(f"Heap per request ({m['requests']} requests): malloc {m['malloc']:.2f}, calloc {m['calloc']:.2f}, "
                  f"realloc {m['realloc']:.2f}, free {m['free']:.2f}, bytes {m['bytes']:.0f}")
    p = res.get("perf")
    if p and "sym" in p:
        print(f"perf cpu-clock ({p['requests']} requests, {p.get('cpu') or 0:.2f} CPU s), by shared object:")
        for ln in p["dso"][:8]:
            print("  " + ln.strip())
        print("hottest symbols (self):")
        for ln in p["sym"][:25]:
            print("  " + ln.strip())
    elif p:
        print("perf:", p)
    c = res.get("callgrind")
    if c and "top" in c:
        print(f"callgrind: {c['ir_per_request']:,.0f} instructions per request ({c['requests']} requests); top self:")
        for ir, pct, name in c["top"][:25]:
            print(f"  {ir:10,.0f}  {pct:5.1f}%  {name}")
    elif c:
        print("callgrind:", c)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
