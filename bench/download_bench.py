#!/usr/bin/env python3
"""`tovrel get` against the tools that set its bars, side by side in one run.

The local service (tests/fake_service) hands out the download and its manifest; nginx serves its
object folder on 127.0.0.1 (sendfile, one range per request, one listening socket per worker) and
the service signs manifest URLs for nginx. Every figure is the best of N interleaved runs.

Destinations lie on tmpfs (/dev/shm), so that the figures measure the transfer and not the disk;
the same downloads into a folder on the real disk are printed beside them, without a goal.

Goals, judged only when the store check passes (16 curl range GETs into /dev/null reach 1.2 GB/s):
  - one large file (default 4 GiB): tovrel >= 1.00x `aria2c -x16 -s16 -k32M` into the same
    file system, and >= 0.85x the storage limit (16 curl range GETs writing into one file, each
    at its offset, in 1 MiB writes);
  - 2,000 files of 4 KiB: tovrel within 1.5x their bare service calls (download creation and
    every manifest page on one kept-alive connection, then 2,000 GETs by 5 curl processes, each
    keeping its connection alive);
  - peak resident memory of tovrel under 64 MiB (the kernel's rusage of the finished process,
    the figure that GNU time -v prints);
  - the large file read back once: under strace, the bytes read from the partial file equal
    its size.
A missed goal gets profiles of further runs: perf (when it works here) and strace -c.

tovrel downloads signed out, through a public link, with a fresh configuration folder; no
credential store is touched (no session bus is passed on).

Usage: bench/download_bench.py [--size-gib 4] [--runs 3] [--bin build/o3/tovrel] [--profile]
  `--size-gib 1` for a quick run. Without a tovrel program only the references are measured.
  Needs nginx, aria2c, curl and strace (`scripts/bootstrap --bench`), perf if present.
  Temporary files go to /dev/shm and $TMPDIR (else /var/tmp) and are removed on every exit.
Exit status: 0 when everything ran (goals met or not), 1 when a step failed, 2 on bad use,
130 when interrupted.
"""

import argparse
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import urlsplit

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)

from tests.fake_service.client import ServiceClient  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peak_rss import PeakRss  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20
GB = 1e9
STORE_CHECK_GBPS = 1.2
RANGES = 16
SMALL_CONNECTIONS = 5
MEMORY_LIMIT_MIB = 64
RUN_TIMEOUT_S = 300
PROXY_VARS = [n for b in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
              for n in (b, b.upper())]


class Failed(Exception):
    """A step of the benchmark itself failed: the figures would mean nothing."""


@dataclass
class Sample:
    wall: float
    user: float = 0.0
    sys: float = 0.0
    peak_kib: int = 0
    extra: dict = field(default_factory=dict)

    @property
    def cpu(self):
        return self.user + self.sys


def best(samples):
    """The fastest run; None when there is none."""
    return min(samples, key=lambda s: s.wall) if samples else None


class Processes:
    """Every child this script starts, so that an exit of any kind ends the ones still running."""

    def __init__(self):
        self._live = {}
        self._lock = threading.Lock()

    def start(self, args, **kw):
        env = kw.pop("env", None) or child_env()
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, **kw)
        with self._lock:
            self._live[proc.pid] = proc
        return proc

    def reap(self, proc, timeout=RUN_TIMEOUT_S):
        """Waits for the process; returns (exit code, rusage). One that overstays is killed."""
        timer = threading.Timer(timeout, self._kill_one, (proc,))
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        with self._lock:
            self._live.pop(proc.pid, None)
        return proc.returncode, usage

    @staticmethod
    def _kill_one(proc):
        try:
            os.kill(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def stop_all(self):
        with self._lock:
            live = list(self._live.values())
            self._live.clear()
        for proc in live:
            try:
                os.kill(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
        for proc in live:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                self._kill_one(proc)
                proc.wait()


PROCS = Processes()


def child_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in PROXY_VARS and not k.startswith("TOVREL_")
           and k != "DBUS_SESSION_BUS_ADDRESS"}
    env.update(extra or {})
    return env


PEAK = None  # the PeakRss of the program under test, set in main


def timed(args, log=None, env=None, cwd=None, stdout=None):
    """Runs one command to its end: its Sample, or Failed with what it printed."""
    out = open(log, "ab") if log else subprocess.DEVNULL
    wrapped, report = PEAK.wrap(args)
    try:
        start = time.monotonic()
        proc = PROCS.start(wrapped, env=env, cwd=cwd, stdout=stdout if stdout is not None else out,
                           stderr=out)
        code, usage = PROCS.reap(proc)
        wall = time.monotonic() - start
    finally:
        if log:
            out.close()
    peak = PEAK.take_kib(report)
    if code != 0:
        raise Failed(f"{args[0]} exited with {code}" + (f"; see {tail(log)}" if log else ""))
    return Sample(wall, usage.ru_utime, usage.ru_stime, peak)


def timed_group(commands):
    """Runs the commands at once; one Sample (summed CPU, largest process) when all are done.
    `commands` holds (args, stdout) pairs."""
    start = time.monotonic()
    procs, reports = [], []
    for args, stdout in commands:
        wrapped, report = PEAK.wrap(args)
        procs.append(PROCS.start(wrapped, stdout=stdout, stderr=subprocess.PIPE))
        reports.append(report)
    sample = Sample(0.0)
    failures = []
    for proc, report in zip(procs, reports):
        code, usage = PROCS.reap(proc)
        err = proc.stderr.read().decode("utf-8", "replace").strip()
        proc.stderr.close()
        if code != 0:
            failures.append(f"{proc.args[2]} exited with {code}: {err[:300]}")
        sample.user += usage.ru_utime
        sample.sys += usage.ru_stime
        sample.peak_kib = max(sample.peak_kib, PEAK.take_kib(report))
    sample.wall = time.monotonic() - start
    if failures:
        raise Failed("; ".join(failures))
    return sample


def tail(path, lines=12):
    try:
        with open(path, "rb") as f:
            text = f.read()[-4000:].decode("utf-8", "replace")
    except OSError:
        return path
    return "\n  ".join([path + ":"] + text.splitlines()[-lines:])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fs_type(path):
    out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return out.stdout.strip() or "?"


def machine_line():
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"machine: {os.cpu_count()} processors ({len(os.sched_getaffinity(0))} usable), "
            f"{mem_kib / (1 << 20):.1f} GiB memory, Linux {platform.release()}"
            + (f", {model}" if model else ""))


# The local service and nginx

class Service:
    def __init__(self, folder):
        self.log = os.path.join(folder, "service.log")
        # Objects go below `folder` (the service keeps them in a temporary folder of TMPDIR).
        env = child_env({"TMPDIR": folder})
        with open(self.log, "ab") as err:
            self.proc = PROCS.start([sys.executable, "-m", "tests.fake_service"], cwd=REPO,
                                    env=env, stdout=subprocess.PIPE, stderr=err)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("http://"):
            raise Failed(f"the local service did not start; {tail(self.log)}")
        self.base_url = line
        self.control = ServiceClient(line, timeout=600)

    def api(self, conn, method, path, body=None):
        """One call of the service API on a kept-alive connection, as the program makes it."""
        resp = self.control.request(method, path, body=body, conn=conn)
        if resp.status != 200:
            raise Failed(f"{method} {path}: {resp.status} {resp.body[:300]!r}")
        return resp.json()


def start_nginx(folder, objects, prefix):
    port = free_port()
    with open(os.path.join(REPO, "bench", "download_bench_nginx.conf")) as f:
        conf = f.read()
    user = ""
    if os.geteuid() == 0:  # workers must read the service's private object folder
        import pwd
        user = f"user {pwd.getpwuid(0).pw_name};"
    workers = max(2, min(8, (os.cpu_count() or 2) // 2))
    for name, value in (("USER", user), ("WORKERS", str(workers)), ("DIR", folder),
                        ("PORT", str(port)), ("PREFIX", prefix), ("FOLDER", objects)):
        conf = conf.replace(f"@{name}@", value)
    path = os.path.join(folder, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    log = os.path.join(folder, "nginx.out")
    with open(log, "ab") as out:
        proc = PROCS.start(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"),
                            "-c", path], stdout=out, stderr=out)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:  # waits for the listening socket, in 50 ms steps
        if proc.poll() is not None:
            raise Failed(f"nginx ended at start; {tail(os.path.join(folder, 'error.log'))}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port, workers
        except OSError:
            time.sleep(0.05)
    raise Failed("nginx did not listen within 10 s")


# Contestants

def range_bounds(size, count):
    step = -(-size // count)
    return [(a, min(size, a + step) - 1) for a in range(0, size, step)]


def curl_ranges(url, size, target):
    """16 curl range GETs at once; target None: /dev/null, else one file that each range is
    written into at its offset (each curl's output is the file, opened at that offset)."""
    commands = []
    files = []
    try:
        if target is not None:
            with open(target, "wb") as f:
                f.truncate(size)
        for first, last in range_bounds(size, RANGES):
            if target is None:
                out = subprocess.DEVNULL
            else:
                out = open(target, "r+b", buffering=0)
                out.seek(first)
                files.append(out)
            # curl hands its output to stdio in 4-12 KiB writes; 1 MiB writes let the file
            # system, not the write count, set the limit.
            buffered = [] if target is None else ["stdbuf", "-o", "1M"]
            commands.append(([*buffered, "curl", "-q", "-sS", "--fail", "-r", f"{first}-{last}",
                              "-o", "-", url], out))
        return timed_group(commands)
    finally:
        for f in files:
            f.close()


def aria2(url, folder, name, log):
    return timed(["aria2c", "--no-conf", "-x16", "-s16", "-k32M", "--file-allocation=falloc",
                  "--allow-overwrite=true", "--auto-file-renaming=false",
                  "--summary-interval=0", "--console-log-level=warn", "--download-result=hide",
                  "-d", folder, "-o", name, url], log=log)


class Tovrel:
    def __init__(self, binary, service, folder):
        self.binary = binary
        self.service = service
        self.folder = folder
        self.log = os.path.join(folder, "tovrel.log")
        self.config = os.path.join(folder, "tovrel-config")

    def env(self):
        return child_env({"TOVREL_SERVER": self.service.base_url,
                          "TOVREL_CONFIG_DIR": self.config, "BROWSER": "true"})

    def args(self, link, dest):
        return [self.binary, "get", link, "--output", dest]

    def get(self, link, dest, prefix=()):
        os.makedirs(dest, exist_ok=True)
        with open(self.log, "ab") as f:
            f.write(f"\n== tovrel get {link} --output {dest}\n".encode())
        return timed([*prefix, *self.args(link, dest)], log=self.log, env=self.env())


def check_tree(dest, expected_files, expected_bytes, who):
    count = total = 0
    for root, _, names in os.walk(dest):
        for name in names:
            if name.startswith(".tovrel-"):
                raise Failed(f"{who} left {os.path.join(root, name)}")
            count += 1
            total += os.path.getsize(os.path.join(root, name))
    if (count, total) != (expected_files, expected_bytes):
        raise Failed(f"{who} wrote {count} files of {total} bytes into {dest}, "
                     f"expected {expected_files} of {expected_bytes}")


def empty(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def small_reference(service, slug, dest, conf_dir):
    """The bare calls of a small-file download: creation and every manifest page on one
    kept-alive connection, then each file's GET by 5 curl processes (one connection each)."""
    start = time.monotonic()
    conn = service.control.connect()
    try:
        created = service.api(conn, "POST", "/api/desktop/v1/downloads/create",
                              {"pagedManifest": True, "slug": slug})
        files = []
        cursor = None
        pages = 0
        while True:
            query = "paged=1" + ("" if cursor is None else "&cursor=" + cursor)
            page = service.api(conn, "GET", f"/api/desktop/v1/downloads/"
                               f"{created['downloadId']}/manifest?{query}")
            pages += 1
            files += page["files"]
            cursor = page.get("nextCursor")
            if cursor is None:
                break
    finally:
        conn.close()
    calls = time.monotonic() - start
    configs = []
    for n in range(SMALL_CONNECTIONS):
        path = os.path.join(conf_dir, f"curl-{n}.conf")
        with open(path, "w") as f:
            for i in range(n, len(files), SMALL_CONNECTIONS):
                f.write(f'url = "{files[i]["url"]}"\noutput = "{dest}/{i:05d}.bin"\n')
        configs.append(path)
    gets = timed_group([(["curl", "-q", "-sS", "--fail", "-K", c], subprocess.DEVNULL)
                        for c in configs])
    gets.wall += calls
    gets.extra = {"calls_s": calls, "pages": pages, "files": len(files)}
    return gets


# The read-back check and the profiles

READ_CALL = re.compile(r"^(\d+)\s+(read|readv|pread64|preadv|preadv2|mmap|write|pwrite64|pwritev|"
                       r"pwritev2)\((.*)")
WRITES = ("write", "pwrite64", "pwritev", "pwritev2")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>.*\)\s+=\s+(-?\d+)")
FD_PATH = re.compile(r"^(\d+)<([^>]*)>")
RESULT = re.compile(r"\)\s+=\s+(-?\d+|0x[0-9a-f]+)")


def is_partial(path):
    return os.path.basename(path).startswith(".tovrel-") and path.endswith(".part")


def read_back(tovrel, link, dest, size, folder):
    """What one run reads and writes, by file, from an strace of it: bytes and calls."""
    trace = os.path.join(folder, "strace.txt")
    tovrel.get(link, dest, prefix=(
        "strace", "-f", "-qq", "--seccomp-bpf", "-y", "-s", "0", "-e",
        "trace=read,readv,pread64,preadv,preadv2,mmap,write,pwrite64,pwritev,pwritev2",
        "-e", "signal=none", "-o", trace))
    totals = {}  # (read or write, path) -> [bytes, calls]
    pending = {}
    mmaps = 0

    def add(call, path, result):
        if result.startswith("0x") or int(result) <= 0:
            return
        entry = totals.setdefault(("write" if call in WRITES else "read", path), [0, 0])
        entry[0] += int(result)
        entry[1] += 1

    with open(trace, errors="replace") as f:
        for line in f:
            m = READ_CALL.match(line)
            if m:
                pid, call, rest = m.groups()
                if call == "mmap":
                    fd = re.search(r", (\d+)<([^>]*)>, ", rest)
                    if fd and is_partial(fd.group(2)):
                        mmaps += 1
                    continue
                fd = FD_PATH.match(rest)
                if not fd:
                    continue
                if "<unfinished ...>" in rest:
                    pending[pid] = (call, fd.group(2))
                    continue
                r = RESULT.search(rest)
                if r:
                    add(call, fd.group(2), r.group(1))
                continue
            m = RESUMED.match(line)
            if m and m.group(1) in pending:
                add(*pending.pop(m.group(1)), m.group(3))
    os.unlink(trace)

    def total(kind, match):
        found = [v for (k, p), v in totals.items() if k == kind and match(p)]
        return sum(v[0] for v in found), sum(v[1] for v in found)

    partial_read, _ = total("read", is_partial)
    written, writes = total("write", is_partial)
    other, _ = total("read", lambda p: p.startswith(dest + "/") and not is_partial(p))
    return {"partial": partial_read, "other_in_dest": other, "mmaps": mmaps, "size": size,
            "written": written, "writes": writes}


def perf_works(folder):
    data = os.path.join(folder, "perf-probe.data")
    ok = shutil.which("perf") and subprocess.run(
        ["perf", "record", "-q", "-o", data, "--", "true"], capture_output=True).returncode == 0
    if os.path.exists(data):
        os.unlink(data)
    return bool(ok)


def perf_lines(data, *args, keep=None, count=12):
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", *args],
                            capture_output=True, text=True)
    lines = [re.sub(r"(\s+-)+\s*$", "", l.rstrip()) for l in report.stdout.splitlines()
             if l.strip() and not l.startswith("#") and (keep is None or re.search(keep, l))]
    for line in lines[:count]:
        print("    " + (line if len(line) <= 160 else line[:157] + "..."))


def profile(tovrel, link, dest, folder, data_folder, title):
    """Profiles of one more run: perf's hottest symbols (own time) and the program's own
    functions with what they call (inclusive), when perf works here; always strace's syscall
    summary of a further run."""
    empty(dest)
    print(f"\nprofile of {title}:")
    if perf_works(folder):
        data = os.path.join(data_folder, "perf.data")
        tovrel.get(link, dest, prefix=("perf", "record", "-q", "-F", "199", "--call-graph",
                                       "dwarf,8192", "-o", data, "--"))
        print("  perf, own time by library and symbol:")
        perf_lines(data, "--no-children", "--sort", "dso,symbol", "-g", "none")
        print("  perf, the program's functions with their callees:")
        perf_lines(data, "--children", "--sort", "symbol", "-g", "none", keep=r"\[\.\] tovrel::")
        os.unlink(data)
        empty(dest)
    else:
        print("  (perf is not usable here)")
    out = os.path.join(folder, "strace-c.txt")
    tovrel.get(link, dest, prefix=("strace", "-f", "-c", "-o", out))
    print("  strace -c -f, the most frequent system calls:")
    with open(out) as f:
        rows = [l for l in f.read().splitlines() if re.match(r"^\s*[0-9.]+\s+[0-9.]+\s", l)]
    rows.sort(key=lambda l: -int(l.split()[3]))
    for line in rows[:12]:
        print("    " + line)
    os.unlink(out)
    empty(dest)


# The run

def rate(size, sample):
    return size / sample.wall / GB


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size-gib", type=float, default=4.0, help="the large file (4)")
    parser.add_argument("--runs", type=int, default=3, help="interleaved runs per figure (3)")
    parser.add_argument("--files", type=int, default=2000, help="small files (2000)")
    parser.add_argument("--file-kib", type=int, default=4, help="size of each small file (4)")
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "o3", "tovrel"),
                        help="the program (build/o3/tovrel)")
    parser.add_argument("--profile", action="store_true", help="profile even when goals are met")
    parser.add_argument("--no-disk", action="store_true", help="skip the real-disk figures")
    args = parser.parse_args()
    if not 0 < args.size_gib <= 64 or not 1 <= args.runs <= 10 or args.files < 1:
        parser.error("--size-gib in (0, 64], --runs in 1-10, --files at least 1")
    for tool in ("nginx", "aria2c", "curl", "strace"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} is missing: scripts/bootstrap --bench installs it")
    size = int(args.size_gib * GiB)
    small_bytes = args.file_kib * 1024
    binary = os.path.abspath(args.bin)
    have_tovrel = os.access(binary, os.X_OK)
    global PEAK
    PEAK = PeakRss(binary)

    shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    fast = tempfile.mkdtemp(prefix="tovrel-dlbench-", dir=shm)
    disk_root = os.environ.get("TMPDIR") or "/var/tmp"
    disk = tempfile.mkdtemp(prefix="tovrel-dlbench-", dir=disk_root)

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    # Also SIGINT: a background job starts with it ignored, and Ctrl-C must still clean up.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    status = 0
    try:
        status = run(args, size, small_bytes, binary, have_tovrel, fast, disk)
    except Failed as exc:
        print(f"\nbenchmark failed: {exc}", flush=True)
        status = 1
    except KeyboardInterrupt:
        print("\ninterrupted", flush=True)
        status = 130
    finally:
        PROCS.stop_all()
        shutil.rmtree(fast, ignore_errors=True)
        shutil.rmtree(disk, ignore_errors=True)
    return status


def run(args, size, small_bytes, binary, have_tovrel, fast, disk):
    out = lambda *a: print(*a, flush=True)  # noqa: E731
    out(machine_line())
    out(f"tmpfs folder: {fast} ({fs_type(fast)}); disk folder: {disk} ({fs_type(disk)})")
    if not have_tovrel:
        out(f"no tovrel program at {binary}: measuring the references only")

    service = Service(disk)
    out(f"local service {service.base_url}; seeding {size / GiB:.2f} GiB and "
        f"{args.files} x {args.file_kib} KiB ...")
    t0 = time.monotonic()
    big = service.control.post("/transfers", {"title": "large", "files": [
        {"name": "large.bin", "sizeBytes": size}]})
    small = service.control.post("/transfers", {"title": "small", "files": [
        {"name": f"f{i:05d}.bin", "sizeBytes": small_bytes} for i in range(args.files)]})
    out(f"  seeded in {time.monotonic() - t0:.1f} s")
    storage = service.control.get("/storage/folder")
    _, port, workers = start_nginx(fast, storage["folder"], storage["pathPrefix"])
    service.control.post("/settings", {"storageUrlOrigin": f"http://127.0.0.1:{port}"})
    out(f"nginx on 127.0.0.1:{port}: {workers} workers, reuseport, sendfile, max_ranges 1")

    conn = service.control.connect()
    try:
        created = service.api(conn, "POST", "/api/desktop/v1/downloads/create",
                              {"pagedManifest": True, "slug": big["slug"]})
    finally:
        conn.close()
    url = created["manifest"]["files"][0]["url"]
    if urlsplit(url).port != port:
        raise Failed(f"the manifest URL {url.split('?')[0]} does not point at nginx")

    # The store check also brings the object into the page cache.
    curl_ranges(url, size, None)
    check = best([curl_ranges(url, size, None) for _ in range(args.runs)])
    store_gbps = rate(size, check)
    store_ok = store_gbps >= STORE_CHECK_GBPS
    out(f"store check: {RANGES} curl range GETs into /dev/null {store_gbps:.2f} GB/s "
        f"(needs {STORE_CHECK_GBPS:.1f}): "
        + ("the store keeps up" if store_ok else "THE STORE IS THE LIMIT, no ratio is judged"))

    tovrel = Tovrel(binary, service, fast) if have_tovrel else None
    places = [("tmpfs", fast)] + ([] if args.no_disk else [("disk", disk)])
    large = {p: {"limit": [], "aria2": [], "tovrel": []} for p, _ in places}
    smalls = {"reference": [], "tovrel": []}
    log = os.path.join(fast, "tools.log")

    def large_round(place, folder):
        dest = os.path.join(folder, "dest")
        empty(dest)
        large[place]["limit"].append(curl_ranges(url, size, os.path.join(dest, "large.bin")))
        empty(dest)
        large[place]["aria2"].append(aria2(url, dest, "large.bin", log))
        check_tree(dest, 1, size, "aria2c")
        empty(dest)
        if tovrel:
            large[place]["tovrel"].append(tovrel.get(big["link"], dest))
            check_tree(dest, 1, size, "tovrel")
            empty(dest)
        if place == "disk":
            os.sync()  # a run must not pay for the writeback of the one before

    def small_round():
        dest = os.path.join(fast, "small")
        empty(dest)
        smalls["reference"].append(small_reference(service, small["slug"], dest, fast))
        check_tree(dest, args.files, args.files * small_bytes, "the reference")
        empty(dest)
        if tovrel:
            smalls["tovrel"].append(tovrel.get(small["link"], dest))
            check_tree(dest, args.files, args.files * small_bytes, "tovrel")
            empty(dest)

    for n in range(args.runs):
        out(f"run {n + 1} of {args.runs} (tmpfs) ...")
        large_round("tmpfs", fast)
        small_round()
    if not args.no_disk:
        for n in range(args.runs):
            out(f"run {n + 1} of {args.runs} (disk) ...")
            large_round("disk", disk)

    service.control.post("/log/clear")
    calls = None
    if tovrel:
        dest = os.path.join(fast, "small")
        tovrel.get(small["link"], dest)
        empty(dest)
        entries = service.control.get("/log")["entries"]
        calls = {"create": sum(1 for e in entries if e["path"].endswith("/downloads/create")),
                 "pages": sum(1 for e in entries if e["path"].endswith("/manifest")),
                 "other": sum(1 for e in entries if e["path"].startswith("/api/")
                              and not e["path"].endswith(("/downloads/create", "/manifest")))}

    # A fault that the service noticed would make the figures those of a wrong client.
    faults = service.control.get("/violations")["violations"]
    if faults:
        raise Failed(f"the service saw {len(faults)} client faults, first: {faults[0]}")

    readback = None
    if tovrel:
        readback = read_back(tovrel, big["link"], os.path.join(fast, "dest"), size, fast)
        empty(os.path.join(fast, "dest"))

    # The table
    out("")
    out(f"{size / GiB:.2f} GiB file, best of {args.runs} interleaved runs; GB/s = 10^9 bytes/s; "
        "CPU s and peak MiB of that run")
    out(f"{'':34s} " + "  ".join(f"{p:>25s}" for p, _ in places))
    names = {"limit": f"{RANGES} curls into one file (limit)",
             "aria2": "aria2c -x16 -s16 -k32M", "tovrel": "tovrel get"}
    for key, label in names.items():
        cells = []
        for place, _ in places:
            s = best(large[place][key])
            cells.append(f"{'-':>25s}" if s is None else
                         f"{rate(size, s):6.2f} GB/s {s.cpu:5.1f}s {s.peak_kib / 1024:5.0f}M")
        out(f"{label:34s} " + "  ".join(cells))
    if not args.no_disk:
        out("  (disk: tovrel flushes the file to disk before its check; the references do not)")
    ref = best(smalls["reference"])
    out(f"{args.files} x {args.file_kib} KiB files (tmpfs): bare calls {ref.wall:.2f} s "
        f"(service {ref.extra['calls_s']:.2f} s: creation + {ref.extra['pages']} manifest pages; "
        f"{SMALL_CONNECTIONS} curls {ref.wall - ref.extra['calls_s']:.2f} s, CPU {ref.cpu:.1f} s)")
    if not tovrel:
        return 0
    ts = best(smalls["tovrel"])
    out(f"  tovrel get {ts.wall:.2f} s "
        f"(CPU {ts.cpu:.1f} s, peak {ts.peak_kib / 1024:.0f} MiB; service calls: "
        f"{calls['create']} creation, {calls['pages']} manifest pages, {calls['other']} other)")

    t = best(large["tmpfs"]["tovrel"])
    a = best(large["tmpfs"]["aria2"])
    lim = best(large["tmpfs"]["limit"])
    peak_mib = max(s.peak_kib for s in large["tmpfs"]["tovrel"] + smalls["tovrel"]
                   + (large["disk"]["tovrel"] if "disk" in large else [])) / 1024

    def verdict(met, judged=True):
        return "no verdict" if not judged else ("met" if met else "MISSED")

    goals = [
        ("large file vs aria2c", f"{rate(size, t):.2f} GB/s", f"{rate(size, a):.2f} GB/s",
         a.wall / t.wall, ">= 1.00x", a.wall / t.wall >= 1.0, store_ok, "large"),
        ("large file vs the storage limit", f"{rate(size, t):.2f} GB/s",
         f"{rate(size, lim):.2f} GB/s", lim.wall / t.wall, ">= 0.85x",
         lim.wall / t.wall >= 0.85, store_ok, "large"),
        (f"{args.files} x {args.file_kib} KiB vs bare calls", f"{ts.wall:.2f} s",
         f"{ref.wall:.2f} s", ts.wall / ref.wall, "<= 1.50x", ts.wall / ref.wall <= 1.5,
         store_ok, "small"),
        ("peak resident memory", f"{peak_mib:.1f} MiB", f"{MEMORY_LIMIT_MIB} MiB",
         peak_mib / MEMORY_LIMIT_MIB, "< 1.00x", peak_mib < MEMORY_LIMIT_MIB, True, None),
        ("partial file read back", f"{readback['partial']} B", f"{size} B",
         readback["partial"] / size, "= 1.00x", readback["partial"] == size, True, None),
    ]
    out("")
    out(f"{'goal':36s} {'tovrel':>12s} {'reference':>12s} {'ratio':>7s}  {'bar':8s}  verdict")
    for name, mine, theirs, ratio, bar, met, judged, _ in goals:
        out(f"{name:36s} {mine:>12s} {theirs:>12s} {ratio:6.2f}x  {bar:8s}  "
            f"{verdict(met, judged)}")
    if readback["other_in_dest"] or readback["mmaps"]:
        out(f"  read back also: {readback['other_in_dest']} B read from other files of the "
            f"destination, {readback['mmaps']} mappings of the partial file")
    if readback["writes"]:
        out(f"  the partial file was written in {readback['writes']} calls of "
            f"{readback['written'] / readback['writes'] / 1024:.0f} KiB on average "
            f"({readback['written']} B in all)")
    if readback["partial"] == 0:
        out("  no read call touched the partial file: it was read some other way (mapped, "
            "io_uring) or not at all")
    if not store_ok:
        out("no verdict on the ratios: the store check failed")

    missed = {kind for _, _, _, _, _, met, judged, kind in goals if judged and not met and kind}
    if args.profile:
        missed |= {"large", "small"}
    if "large" in missed:
        profile(tovrel, big["link"], os.path.join(fast, "dest"), fast, disk,
                f"tovrel get of the {size / GiB:.2f} GiB file")
    if "small" in missed:
        profile(tovrel, small["link"], os.path.join(fast, "small"), fast, disk,
                f"tovrel get of {args.files} small files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
