#!/usr/bin/env python3
"""`tovrel push` end to end against the local service: file rate, service requests per file, big-file
throughput and peak resident memory.

Cases, each pushed best of N runs (default 3), every run a fresh transfer from a fresh configuration
folder on a reset service that was signed in again:
  - 2,000 files of 4 KiB, and 200 files of 4 KiB (peak memory must not grow with the file count);
  - one big file (--size-gib, default 4), on tmpfs when it has room, else on disk.

Requests come from the service's request log, by kind; the small-file runs must make exactly one
registration, initialisation, storage PUT and completion per file, plus one transfer creation and
one finalize for the run. A missed goal is followed by a profile of one run of that case (perf when
it works here, else strace -c).

The small-file cases are measured side by side with their reference, bench/push_reference.py: the
same requests made by bare calls over kept-alive connections under the push's limits, run after
each push on the same service. Each side's CPU is reported with the service's: the service runs
in its own process, and when its CPU is the limit of both sides, the CPU per file decides.

Usage: bench/push_bench.py [--runs 3] [--size-gib 4 (0: no big file)] [--bin build/o3/tovrel]
Runs itself inside scripts/with-keyring (sign-in goes through the Secret Service). Exit status 1
when a push failed or the service saw a client fault, else 0 (missed goals are reported, not fatal).
"""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)

from tests.fake_service.client import USER_AGENT, ServiceClient  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peak_rss import PeakRss  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
SMALL_FILE = 4 * KIB
MANY, FEW = 2000, 200
MEMORY_RATIO_LIMIT = 1.25  # peak RSS of 2,000 files over that of 200 files
PUSH_TIMEOUT = 540  # seconds; every command here must end within 10 minutes
PROXY_VARS = [n for b in ("http_proxy", "https_proxy", "all_proxy", "no_proxy") for n in (b, b.upper())]

REFERENCE = os.path.join(REPO, "bench", "push_reference.py")
WALL_RATIO_GOAL = 1.2  # push wall time over the bare calls
CPU_PER_FILE_GOAL = 0.001  # seconds of the program's CPU per small file
SERVICE_LIMIT = 0.85  # service CPU over wall time from which the service is the limit

# The request kinds a push makes, by method and path shape.
KINDS = ("creation", "registration", "initialisation", "storage PUT", "part signing", "completion",
         "finalize", "token refresh", "other")


def kind_of(entry):
    method, path = entry["method"], entry["path"]
    parts = path.strip("/").split("/")
    if method == "PUT" and path.startswith("/storage/"):
        return "storage PUT"
    if method == "POST" and path == "/api/desktop/v1/transfers":
        return "creation"
    if method == "POST" and path == "/api/desktop/v1/auth/refresh":
        return "token refresh"
    if method == "POST" and path == "/api/desktop/v1/uploads/init":
        return "initialisation"
    if method == "POST" and parts[:2] == ["api", "transfers"] and len(parts) == 4:
        return {"files": "registration", "uploads": "initialisation",
                "finalize": "finalize"}.get(parts[3], "other")
    if method == "POST" and parts[-1] == "complete" and "uploads" in parts:
        return "completion"
    if method == "POST" and parts[-1] == "parts" and "uploads" in parts:
        return "part signing"
    return "other"


class Bench:
    def __init__(self, args):
        self.args = args
        self.binary = os.path.abspath(args.bin)
        self.peak = PeakRss(self.binary)
        self.work = tempfile.mkdtemp(prefix="tovrel-push-bench-")
        self.big_dir = None
        self.service = None
        self.url = None
        self.control = None
        self.failed = False
        self.last_cpu = 0.0
        self.running = None  # the push under way, stopped too when the script is interrupted

    # lifecycle

    def cleanup(self):
        if self.running is not None and self.running.poll() is None:
            self.running.kill()
            self.running.wait()
        if self.service is not None and self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(10)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        for folder in (self.big_dir, self.work):
            if folder:
                shutil.rmtree(folder, ignore_errors=True)

    def start_service(self):
        # Its stored objects go to our folder, so they leave with it whatever happens.
        objects = os.path.join(self.work, "service-objects")
        os.mkdir(objects)
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        env["TMPDIR"] = objects
        self.service = subprocess.Popen([sys.executable, "-m", "tests.fake_service", "--port", "0"],
                                        cwd=REPO, env=env, stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True,
                                        preexec_fn=_end_with_parent)
        self.url = self.service.stdout.readline().strip()
        if not self.url.startswith("http://"):
            raise SystemExit("push_bench: the local service did not start")
        self.control = ServiceClient(self.url, timeout=120)

    def env(self, config_dir):
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        env.update({"TOVREL_SERVER": self.url, "TOVREL_CONFIG_DIR": config_dir, "BROWSER": "true"})
        env.pop("TOVREL_UPLOAD_DIAGNOSTICS", None)
        return env

    def service_cpu(self):
        """CPU seconds the local service has used so far (user + system)."""
        with open(f"/proc/{self.service.pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def ctl(self, method, path, body=None):
        resp = self.control.request(method, "/__control" + path, body)
        if resp.status >= 300:
            raise SystemExit(f"push_bench: control {method} {path}: {resp.status} {resp.body[:200]!r}")
        return resp.json() if resp.body else None

    def fresh_sign_in(self):
        """A reset service, a new configuration folder signed in to it, and an empty request log."""
        self.ctl("POST", "/reset")
        self.ctl("POST", "/settings", {"autoApprove": True})
        config_dir = tempfile.mkdtemp(prefix="config-", dir=self.work)
        shutil.rmtree(config_dir)  # the program makes it itself
        login = subprocess.run([self.binary, "login"], env=self.env(config_dir), cwd=self.work,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if login.returncode != 0:
            raise SystemExit(f"push_bench: login failed ({login.returncode}):\n"
                             f"{login.stdout.decode()}{login.stderr.decode()}")
        self.ctl("POST", "/settings", {"autoApprove": False})
        self.ctl("POST", "/log/clear")
        return config_dir

    # one push

    def timed_run(self, command, env, cwd, out_name):
        """Runs command with its output in a file of the work folder, killed when it overstays;
        returns (seconds, rusage, exit code, output)."""
        out_path = os.path.join(self.work, out_name)
        with open(out_path, "wb") as out:
            start = time.monotonic()
            proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT)
            self.running = proc
            timer = threading.Timer(PUSH_TIMEOUT, proc.kill)
            timer.start()
            try:
                _, status, usage = os.wait4(proc.pid, 0)
            finally:
                timer.cancel()
            proc.returncode = os.waitstatus_to_exitcode(status)
            elapsed = time.monotonic() - start
        with open(out_path, encoding="utf-8", errors="replace") as f:
            output = f.read()
        return elapsed, usage, proc.returncode, output

    def run_program(self, args, config_dir, wrapper=()):
        """Runs the program with args (no progress bar: its output is not a terminal); returns
        (seconds, peak RSS bytes, CPU seconds, exit code, output)."""
        command, report = self.peak.wrap([*wrapper, self.binary, *args])
        elapsed, usage, code, output = self.timed_run(command, self.env(config_dir), self.work,
                                                      "command.out")
        cpu = usage.ru_utime + usage.ru_stime
        return elapsed, self.peak.take_kib(report) * KIB, cpu, code, output

    def push(self, source, config_dir, wrapper=()):
        """Runs `tovrel push source`; returns (seconds, peak RSS bytes, exit code, output)."""
        elapsed, rss, self.last_cpu, code, output = self.run_program(["push", source], config_dir,
                                                                     wrapper)
        return elapsed, rss, code, output

    def api_sign_in(self):
        """A reset service signed in through the link flow by bare calls; the refresh token."""
        self.ctl("POST", "/reset")
        device = {"deviceName": "tovrel on Linux"}
        link = self.control.request("POST", "/api/desktop/v1/auth/link/new", device)
        if link.status != 200:
            raise SystemExit(f"push_bench: sign-in link: {link.status} {link.body[:200]!r}")
        self.ctl("POST", "/signin/approve", {"code": link.json()["code"]})
        tokens = self.control.request("POST", "/api/desktop/v1/auth/link/login",
                                      dict(device, pendingToken=link.json()["pendingToken"]))
        if tokens.status != 200:
            raise SystemExit(f"push_bench: sign-in: {tokens.status} {tokens.body[:200]!r}")
        self.ctl("POST", "/log/clear")
        return tokens.json()["refreshToken"]

    def run_reference(self, source, refresh_token):
        """Runs the bare calls of a push of source; returns (seconds, CPU seconds, exit code,
        output)."""
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        command = [sys.executable, REFERENCE, self.url, USER_AGENT, refresh_token, source]
        elapsed, usage, code, output = self.timed_run(command, env, REPO, "reference.out")
        return elapsed, usage.ru_utime + usage.ru_stime, code, output

    def checked_run(self, label, source, file_count, reference=False):
        if reference:
            refresh_token = self.api_sign_in()
            service_cpu = self.service_cpu()
            elapsed, self.last_cpu, code, output = self.run_reference(source, refresh_token)
            rss = 0
            ok = code == 0 and '"link"' in output
        else:
            config_dir = self.fresh_sign_in()
            service_cpu = self.service_cpu()
            elapsed, rss, code, output = self.push(source, config_dir)
            ok = code == 0 and "Sent " in output
        service_cpu = self.service_cpu() - service_cpu
        violations = self.ctl("GET", "/violations")["violations"]
        transfers = self.ctl("GET", "/transfers").get("transfers", [])
        problem = None
        if not ok:
            problem = f"exit {code}, no closing line"
        elif violations:
            problem = "client faults: " + "; ".join(
                f"{v['method']} {v['path']}: {v['code']}" for v in violations[:5])
        elif len(transfers) != 1 or len(transfers[0].get("files", [])) != file_count:
            problem = f"the service holds {len(transfers)} transfer(s), not one of {file_count} files"
        elif transfers[0].get("finalizeBody") is None or not all(
                f.get("complete") for f in transfers[0]["files"]):
            problem = "the transfer is not finalized with every file complete"
        if problem:
            self.failed = True
            print(f"  {label}: FAILED: {problem}\n{output[-2000:]}", flush=True)
            return None
        counts = dict.fromkeys(KINDS, 0)
        others = {}
        for entry in self.ctl("GET", "/log")["entries"]:
            kind = kind_of(entry)
            counts[kind] += 1
            if kind == "other":
                key = f"{entry['method']} {entry['path']}"
                others[key] = others.get(key, 0) + 1
        memory = "" if reference else f", peak RSS {rss / MIB:.1f} MiB"
        print(f"  {label}: {elapsed:.2f} s{memory}, CPU {self.last_cpu:.2f} s "
              f"(service {service_cpu:.2f} s)", flush=True)
        return {"seconds": elapsed, "rss": rss, "counts": counts, "others": others,
                "cpu": self.last_cpu, "service_cpu": service_cpu}

    def best_of(self, label, source, file_count, with_reference=False):
        """The best of the program's runs; with a reference, also the best of the bare calls,
        each run right after a run of the program: (program, reference or None)."""
        runs, references = [], []
        for i in range(self.args.runs):
            run = self.checked_run(f"{label} run {i + 1}", source, file_count)
            if run is None:
                return None, None
            runs.append(run)
            if with_reference:
                ref = self.checked_run(f"{label} bare calls run {i + 1}", source, file_count,
                                       reference=True)
                if ref is None:
                    with_reference = False
                else:
                    references.append(ref)
        best = min(runs, key=lambda r: r["seconds"])
        # Memory is the highest of the runs: a peak that only one run shows still happened.
        best = dict(best, rss=max(r["rss"] for r in runs))
        reference = min(references, key=lambda r: r["seconds"]) if references else None
        return best, reference


def _end_with_parent():
    """In the service's child: ends it when this script dies without its cleanup (SIGKILL)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def machine_line():
    mem = {}
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            name, value = line.split(":", 1)
            mem[name] = int(value.split()[0]) * KIB
    return (f"machine: {os.cpu_count()} logical CPUs (nproc {len(os.sched_getaffinity(0))}), "
            f"memory {mem['MemTotal'] / GIB:.1f} GiB, available {mem['MemAvailable'] / GIB:.1f} GiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-gib", type=float, default=4.0)
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "o3", "tovrel"))
    args = parser.parse_args()
    if os.environ.get("TOVREL_IN_KEYRING_SESSION") != "1":
        helper = os.path.join(REPO, "scripts", "with-keyring")
        os.execv(helper, [helper, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    bench = Bench(args)

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        return run(bench)
    except KeyboardInterrupt:
        print("push_bench: interrupted", file=sys.stderr)
        return 130
    finally:
        bench.cleanup()


def make_small_tree(root, count):
    """`count` files of 4 KiB of random bytes, 100 to a folder as a real tree would have them."""
    for i in range(count):
        folder = os.path.join(root, f"d{i // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(SMALL_FILE))


def big_file_folder(size):
    """tmpfs when it and the memory have room for the file with 2 GiB to spare, else the disk."""
    shm = "/dev/shm"
    mem_available = 0
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                mem_available = int(line.split()[1]) * KIB
    if os.path.isdir(shm):
        free = shutil.disk_usage(shm).free
        if free >= size + 2 * GIB and mem_available >= size + 2 * GIB:
            return tempfile.mkdtemp(prefix="tovrel-push-bench-", dir=shm), "tmpfs (/dev/shm)"
    return None, "disk"


def make_big_file(path, size):
    chunk = 16 * MIB
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def per_file(counts, files):
    return {kind: counts[kind] / files for kind in KINDS}


def profile(bench, label, source):
    """One more run of a case under perf (when it can count here) or strace -c, summarised."""
    print(f"\nprofile of one {label} run:", flush=True)
    config_dir = bench.fresh_sign_in()
    perf = shutil.which("perf")
    if perf and subprocess.run([perf, "stat", "-e", "instructions", "true"],
                               capture_output=True).returncode == 0:
        data = os.path.join(bench.work, "perf.data")
        bench.push(source, config_dir, wrapper=(perf, "record", "-q", "-g", "-o", data, "--"))
        report = subprocess.run([perf, "report", "-i", data, "--stdio", "--no-children",
                                 "--sort", "dso,symbol", "-g", "none", "--percent-limit", "1.5",
                                 "--fields", "overhead,dso,symbol"],
                                capture_output=True, text=True, timeout=300)
        lines = [" ".join(line.split()).removesuffix(" - -") for line in report.stdout.splitlines()
                 if line.strip() and not line.startswith("#")]
        lines.sort(key=lambda line: -float(line.split("%", 1)[0] or 0))
        print("  perf report (self time, top entries):")
        for line in lines[:25]:
            print("   ", line)
    elif shutil.which("strace"):
        trace = os.path.join(bench.work, "strace.txt")
        bench.push(source, config_dir, wrapper=("strace", "-f", "-c", "-o", trace))
        with open(trace, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        print("  strace -c -f (top entries):")
        for line in lines[:20]:
            print("   ", line)
    else:
        print("  neither perf nor strace is installed")


def run(bench):
    args = bench.args
    if not os.access(bench.binary, os.X_OK):
        raise SystemExit(f"push_bench: no program at {bench.binary} (build it or pass --bin)")
    print(machine_line())
    print(f"program: {bench.binary}; {args.runs} runs of each case, best time, highest memory")
    bench.start_service()
    print(f"local service: {bench.url}, objects in {bench.work}")

    trees = {}
    for count in (MANY, FEW):
        root = os.path.join(bench.work, f"tree-{count}")
        make_small_tree(root, count)
        trees[count] = root
    size = int(args.size_gib * GIB)
    big = None
    if size > 0:
        bench.big_dir, place = big_file_folder(size)
        folder = bench.big_dir or os.path.join(bench.work, "big")
        os.makedirs(folder, exist_ok=True)
        big = os.path.join(folder, "big.bin")
        print(f"big file: {size / GIB:g} GiB on {place} ({folder}); writing it...", flush=True)
        make_big_file(big, size)

    results, references = {}, {}
    for count in (MANY, FEW):
        label = f"{count} x 4 KiB"
        results[label], references[label] = bench.best_of(label, trees[count], count,
                                                          with_reference=True)
    big_label = f"1 x {size / GIB:g} GiB"
    if big is not None:
        results[big_label], _ = bench.best_of(big_label, big, 1)
    settings = bench.ctl("GET", "/settings")

    print()
    head = (f"{'case':<14} {'seconds':>8} {'files/s':>9} {'MB/s':>8} {'peak RSS':>10} "
            f"{'CPU s':>6} {'svc CPU s':>9}   per file: registration, initialisation, storage PUT, "
            "part signing, completion; per run: creation, finalize, token refresh, other")
    print(head)
    print("-" * len(head))
    rows = []
    for label, r in results.items():
        rows.append((label, label, r))
        if label in references:
            rows.append((label, f"  bare calls", references[label]))
    for label, name, r in rows:
        if r is None:
            print(f"{name:<14} failed")
            continue
        files = MANY if label.startswith(str(MANY)) else FEW if label.startswith(str(FEW)) else 1
        c, pf = r["counts"], per_file(r["counts"], files)
        mbps = f"{files * (SMALL_FILE if files > 1 else size) / r['seconds'] / 1e6:8.1f}"
        memory = f"{r['rss'] / MIB:7.1f} MiB" if r["rss"] else f"{'-':>10}"
        print(f"{name:<14} {r['seconds']:8.2f} {files / r['seconds']:9.1f} {mbps} "
              f"{memory} {r['cpu']:6.2f} {r['service_cpu']:9.2f}   "
              f"{pf['registration']:.2f}, {pf['initialisation']:.2f}, {pf['storage PUT']:.2f}, "
              f"{pf['part signing']:.2f}, {pf['completion']:.2f}; "
              f"{c['creation']}, {c['finalize']}, {c['token refresh']}, {c['other']}")
    print()

    # side by side with the bare calls
    misses = []
    for count in (MANY, FEW):
        label = f"{count} x 4 KiB"
        r, ref = results[label], references[label]
        if r is None or ref is None:
            continue
        ratio = r["seconds"] / ref["seconds"]
        per = {name: (x["cpu"] / count * 1000, x["service_cpu"] / count * 1000)
               for name, x in (("push", r), ("bare calls", ref))}
        print(f"{label}, push vs bare calls: wall {r['seconds']:.2f} / {ref['seconds']:.2f} s = "
              f"{ratio:.2f}x (goal <= {WALL_RATIO_GOAL}x): "
              f"{'pass' if ratio <= WALL_RATIO_GOAL else 'miss'}")
        print(f"  CPU per file: push {per['push'][0]:.2f} ms (service {per['push'][1]:.2f} ms), "
              f"bare calls {per['bare calls'][0]:.2f} ms (service {per['bare calls'][1]:.2f} ms); "
              f"push goal <= {CPU_PER_FILE_GOAL * 1000:.1f} ms: "
              f"{'pass' if r['cpu'] / count <= CPU_PER_FILE_GOAL else 'miss'}")
        busy = {name: x["service_cpu"] / x["seconds"] for name, x in (("push", r), ("bare calls", ref))}
        limited = [name for name, b in busy.items() if b >= SERVICE_LIMIT]
        print(f"  service CPU over wall time: push {busy['push']:.2f}, bare calls "
              f"{busy['bare calls']:.2f}"
              + (f": the local service's CPU is the limit of {' and '.join(limited)}; judge the "
                 "CPU per file" if limited else ""))
        if count == MANY and (ratio > WALL_RATIO_GOAL or r["cpu"] / count > CPU_PER_FILE_GOAL):
            misses.append((label, trees[count]))
        if ref["counts"] != r["counts"]:
            print(f"  the bare calls made other requests than the push: {ref['counts']}")
    print()

    # goals
    for count in (MANY, FEW):
        r = results[f"{count} x 4 KiB"]
        if r is None:
            continue
        c = r["counts"]
        want = {"creation": 1, "registration": count, "initialisation": count,
                "storage PUT": count, "part signing": 0, "completion": count, "finalize": 1,
                "other": 0}
        extra = {k: c[k] - v for k, v in want.items() if c[k] != v}
        if c["token refresh"] > 1:  # one per process: the sign-in keeps no access token
            extra["token refresh"] = c["token refresh"] - 1
        verdict = "pass" if not extra else "miss"
        print(f"requests of {count} files: {verdict} (exactly one registration, initialisation, "
              f"storage PUT and completion per file, one creation and one finalize, at most one token "
              "refresh)"
              + ("" if not extra else f"; off by {extra}"))
        if r["others"]:
            print("  other requests: " + ", ".join(f"{k} x{v}" for k, v in r["others"].items()))
        if extra:
            misses.append((f"{count} x 4 KiB", trees[count]))
    r = results.get(big_label)
    if r is not None:
        part = settings.get("partSizeBytes", 0)
        single = settings.get("singlePutMaxBytes", 0)
        parts = 1 if size <= single else -(-size // part)
        c = r["counts"]
        ok = (c["creation"], c["registration"], c["initialisation"], c["storage PUT"],
              c["completion"], c["finalize"], c["other"]) == (1, 1, 1, parts, 1, 1, 0) \
            and c["token refresh"] <= 1
        print(f"requests of the big file: {'pass' if ok else 'miss'} ({parts} parts of "
              f"{part / MIB:g} MiB, the service's part size: {c['storage PUT']} PUTs in "
              f"{c['part signing']} signing requests)")
        if not ok:
            misses.append((big_label, big))
    many, few = results[f"{MANY} x 4 KiB"], results[f"{FEW} x 4 KiB"]
    if many is not None and few is not None:
        ratio = many["rss"] / few["rss"]
        verdict = "pass" if ratio <= MEMORY_RATIO_LIMIT else "miss"
        print(f"peak memory, {MANY} files over {FEW} files: {ratio:.2f}x "
              f"({many['rss'] / MIB:.1f} / {few['rss'] / MIB:.1f} MiB, limit "
              f"{MEMORY_RATIO_LIMIT}x): {verdict}")
        if verdict == "miss":
            misses.append((f"{MANY} x 4 KiB", trees[MANY]))

    seen = set()
    for label, source in misses:
        if label not in seen:
            seen.add(label)
            profile(bench, label, source)
    return 1 if bench.failed else 0


if __name__ == "__main__":
    sys.exit(main())
