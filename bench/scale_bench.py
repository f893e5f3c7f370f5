#!/usr/bin/env python3
"""`tovrel push` and `tovrel get` of many small files against the local service: the time per file
and the peak resident memory at 1,000 and at 10,000 files, with the CPU per file of the program and
of the local service (which runs in its own process), so that growth of either shows.

For each count, a tree of 4 KiB files (--per-folder to a folder) is pushed from a fresh
configuration folder on a reset service, then the printed link is fetched with `get` into an empty
folder (on tmpfs when there is one), and the tree that arrived is compared with the source.
Goals: peak resident memory under 64 MiB for every run, and a time per file at the larger count at
most 1.25x that at the smaller one for each command (flat: nothing done per file grows with the
number of files). Best of --runs runs (CPU figures from the fastest run); memory is the highest
of them.

Usage: bench/scale_bench.py [--counts 1000 10000] [--runs 1] [--per-folder 100] [--bin build/o3/tovrel]
Runs itself inside scripts/with-keyring. Exit status 1 when a command failed or the trees differ.
"""

import argparse
import filecmp
import os
import shutil
import signal
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)

import push_bench  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
SMALL_FILE = 4 * KIB
MEMORY_LIMIT = 64 * MIB
FLAT_LIMIT = 1.25


def make_tree(root, count, per_folder):
    for i in range(count):
        folder = os.path.join(root, f"d{i // per_folder:04d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(SMALL_FILE))


def trees_equal(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(trees_equal(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def measured(bench, args, config_dir):
    """(seconds, peak RSS bytes, CPU seconds, exit code, output, the service's CPU seconds)."""
    before = bench.service_cpu()
    result = bench.run_program(args, config_dir)
    return (*result, bench.service_cpu() - before)


def one_run(bench, source, count, dest_root):
    config_dir = bench.fresh_sign_in()
    push = measured(bench, ["push", source], config_dir)
    if push[3] != 0 or "Sent " not in push[4]:
        print(f"  push of {count} files FAILED (exit {push[3]}):\n{push[4][-2000:]}", flush=True)
        return None
    link = push[4].strip().splitlines()[-1].strip()
    dest = tempfile.mkdtemp(prefix="get-", dir=dest_root)
    get = measured(bench, ["get", link, "-o", dest], config_dir)
    got = os.path.join(dest, os.path.basename(source))  # a pushed folder arrives under its name
    if not os.path.isdir(got):
        got = dest
    ok = get[3] == 0 and trees_equal(source, got)
    shutil.rmtree(dest, ignore_errors=True)
    if not ok:
        print(f"  get of {count} files FAILED (exit {get[3]}) or the tree differs:\n"
              f"{get[4][-2000:]}", flush=True)
        return None
    print(f"  {count} files: push {push[0]:.2f} s ({push[1] / MIB:.1f} MiB, CPU {push[2]:.2f} s, "
          f"service {push[5]:.2f} s), get {get[0]:.2f} s ({get[1] / MIB:.1f} MiB, "
          f"CPU {get[2]:.2f} s, service {get[5]:.2f} s)", flush=True)
    return {"push": (*push[:3], push[5]), "get": (*get[:3], get[5])}


def run(bench, args):
    if not os.access(bench.binary, os.X_OK):
        raise SystemExit(f"scale_bench: no program at {bench.binary} (build it or pass --bin)")
    print(push_bench.machine_line())
    dest_root = tempfile.mkdtemp(prefix="tovrel-scale-bench-",
                                 dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        bench.start_service()
        print(f"program: {bench.binary}; local service {bench.url}; get into {dest_root}")
        results = {}
        for count in args.counts:
            source = os.path.join(bench.work, f"tree-{count}")
            make_tree(source, count, args.per_folder)
            runs = []
            for _ in range(args.runs):
                r = one_run(bench, source, count, dest_root)
                if r is None:
                    return 1
                runs.append(r)
            results[count] = {}
            for cmd in ("push", "get"):
                best = min(runs, key=lambda r: r[cmd][0])[cmd]
                results[count][cmd] = (best[0], max(r[cmd][1] for r in runs), best[2], best[3])
            shutil.rmtree(source, ignore_errors=True)
    finally:
        shutil.rmtree(dest_root, ignore_errors=True)

    print()
    print(f"{'command':<8} {'files':>7} {'seconds':>9} {'ms/file':>8} {'CPU s':>7} "
          f"{'CPU ms/file':>11} {'svc CPU s':>9} {'svc ms/file':>11} {'peak RSS':>10}")
    for cmd in ("push", "get"):
        for count, r in results.items():
            seconds, rss, cpu, service = r[cmd]
            print(f"{cmd:<8} {count:>7} {seconds:9.2f} {seconds / count * 1000:8.2f} {cpu:7.2f} "
                  f"{cpu / count * 1000:11.2f} {service:9.2f} {service / count * 1000:11.2f} "
                  f"{rss / MIB:6.1f} MiB")
    print()
    low, high = min(results), max(results)
    for cmd in ("push", "get"):
        per_low = results[low][cmd][0] / low
        per_high = results[high][cmd][0] / high
        ratio = per_high / per_low
        peak = max(r[cmd][1] for r in results.values())
        cpu_ratio = (results[high][cmd][2] / high) / max(results[low][cmd][2] / low, 1e-9)
        service_ratio = (results[high][cmd][3] / high) / max(results[low][cmd][3] / low, 1e-9)
        print(f"{cmd}: time per file at {high} over {low} files {ratio:.2f}x (bar {FLAT_LIMIT}x): "
              f"{'met' if ratio <= FLAT_LIMIT else 'MISSED'}; peak memory {peak / MIB:.1f} MiB "
              f"(bar 64 MiB): {'met' if peak < MEMORY_LIMIT else 'MISSED'}; CPU per file "
              f"{cpu_ratio:.2f}x, the service's {service_ratio:.2f}x")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--counts", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--per-folder", type=int, default=100)
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "o3", "tovrel"))
    args = parser.parse_args()
    if os.environ.get("TOVREL_IN_KEYRING_SESSION") != "1":
        helper = os.path.join(REPO, "scripts", "with-keyring")
        os.execv(helper, [helper, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    bench = push_bench.Bench(args)

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        return run(bench, args)
    except KeyboardInterrupt:
        print("scale_bench: interrupted", file=sys.stderr)
        return 130
    finally:
        bench.cleanup()


if __name__ == "__main__":
    sys.exit(main())
