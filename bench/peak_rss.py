#!/usr/bin/env python3
"""Peak resident memory of a command run by a bench script, measured by bench_peak_rss (built from
bench/peak_rss.cpp beside the program): os.wait4 on a child of a Python process reports at least
that Python process's own peak, which hides any smaller figure of the command.

Run as a script, it measures the peak memory of `tovrel push` of one big file against the local
service (goal: at most 160 MiB), the file on tmpfs when it has room, else on disk:

  bench/peak_rss.py [--size-gib 4] [--runs 1] [--bin build/o3/tovrel]

Each run is a fresh transfer from a fresh configuration folder; the figure is the highest of the
runs. Runs itself inside scripts/with-keyring. Exit status 1 when a push failed or the service saw a
client fault, else 0 (a missed goal is reported, not fatal).
"""

import argparse
import os
import signal
import sys
import tempfile

BIG_PUSH_GOAL_MIB = 160


class PeakRss:
    def __init__(self, program):
        self.launcher = os.path.join(os.path.dirname(os.path.abspath(program)), "bench_peak_rss")
        if not os.access(self.launcher, os.X_OK):
            raise SystemExit(f"no {self.launcher}: build the bench_peak_rss target beside the "
                             "program")

    def wrap(self, args):
        """(the command run through the launcher, the file its peak is written to)."""
        fd, report = tempfile.mkstemp(prefix="tovrel-peak-rss-")
        os.close(fd)
        return [self.launcher, report, *args], report

    @staticmethod
    def take_kib(report):
        """The peak written to report, in KiB (0 when the command never ended normally)."""
        try:
            with open(report, encoding="ascii") as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0
        finally:
            try:
                os.unlink(report)
            except OSError:
                pass


def big_push(args):
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, bench_dir)
    import push_bench  # noqa: E402  (it imports this module too)

    bench = push_bench.Bench(args)

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        if not os.access(bench.binary, os.X_OK):
            raise SystemExit(f"peak_rss: no program at {bench.binary} (build it or pass --bin)")
        print(push_bench.machine_line())
        size = int(args.size_gib * push_bench.GIB)
        bench.start_service()
        bench.big_dir, place = push_bench.big_file_folder(size)
        folder = bench.big_dir or os.path.join(bench.work, "big")
        os.makedirs(folder, exist_ok=True)
        big = os.path.join(folder, "big.bin")
        print(f"program: {bench.binary}; local service {bench.url}; big file: "
              f"{size / push_bench.GIB:g} GiB on {place} ({folder}); writing it...", flush=True)
        push_bench.make_big_file(big, size)
        best, _ = bench.best_of(f"1 x {size / push_bench.GIB:g} GiB", big, 1)
        if best is None:
            return 1
        peak = best["rss"] / push_bench.MIB
        print(f"push of {size / push_bench.GIB:g} GiB: best {best['seconds']:.2f} s "
              f"({size / best['seconds'] / 1e6:.0f} MB/s), peak memory {peak:.1f} MiB (goal <= "
              f"{BIG_PUSH_GOAL_MIB} MiB): {'met' if peak <= BIG_PUSH_GOAL_MIB else 'MISSED'}")
        return 0
    except KeyboardInterrupt:
        print("peak_rss: interrupted", file=sys.stderr)
        return 130
    finally:
        bench.cleanup()


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(
        description="Peak resident memory of `tovrel push` of one big file against the local "
                    f"service (goal: at most {BIG_PUSH_GOAL_MIB} MiB).")
    parser.add_argument("--size-gib", type=float, default=4.0, help="size of the file (default 4)")
    parser.add_argument("--runs", type=int, default=1, help="runs; the highest peak counts")
    parser.add_argument("--bin", default=os.path.join(repo, "build", "o3", "tovrel"),
                        help="the program (bench_peak_rss must sit beside it)")
    args = parser.parse_args()
    if os.environ.get("TOVREL_IN_KEYRING_SESSION") != "1":
        helper = os.path.join(repo, "scripts", "with-keyring")
        os.execv(helper, [helper, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    return big_push(args)


if __name__ == "__main__":
    sys.exit(main())
