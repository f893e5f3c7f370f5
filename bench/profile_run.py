#!/usr/bin/env python3
"""One `tovrel push` (and optionally the `get` of its link) of COUNT small files against the local
service, with the measured command run under a profiler, for finding where memory or time per file
goes, e.g.:

  bench/profile_run.py push 2000 -- heaptrack -o /tmp/push2000
  bench/profile_run.py get 3000 -- perf record -g -o /tmp/get.perf --
  bench/profile_run.py get 3000 -- env GLIBC_TUNABLES=glibc.malloc.arena_max=2

Prints (seconds, peak RSS bytes, CPU seconds, exit code) of each command run. Peak memory under a
profiler is the profiler's too: compare figures only between runs under the same wrapper, and use
scale_bench.py or push_bench.py for the real ones. Runs itself inside scripts/with-keyring.
"""

import argparse
import os
import shutil
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)

import push_bench  # noqa: E402
import scale_bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("command", choices=("push", "get"), help="the command that is profiled")
    parser.add_argument("count", type=int)
    parser.add_argument("--per-folder", type=int, default=100)
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "o3", "tovrel"))
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:split])
    wrapper = argv[split + 1:]  # after "--": the profiler command line that runs the program
    if os.environ.get("TOVREL_IN_KEYRING_SESSION") != "1":
        helper = os.path.join(REPO, "scripts", "with-keyring")
        os.execv(helper, [helper, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    args.runs = 1
    bench = push_bench.Bench(args)
    try:
        bench.start_service()
        source = os.path.join(bench.work, "tree")
        scale_bench.make_tree(source, args.count, args.per_folder)
        config_dir = bench.fresh_sign_in()
        push = bench.run_program(["push", source], config_dir,
                                 wrapper if args.command == "push" else ())
        print("push", push[:4], flush=True)
        if push[3] != 0:
            print(push[4][-2000:])
            return 1
        if args.command == "get":
            link = push[4].strip().splitlines()[-1].strip()
            dest = tempfile.mkdtemp(prefix="get-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
            try:
                got = bench.run_program(["get", link, "-o", dest], config_dir, wrapper)
            finally:
                shutil.rmtree(dest, ignore_errors=True)
            print("get", got[:4], flush=True)
            if got[3] != 0:
                print(got[4][-2000:])
                return 1
        return 0
    finally:
        bench.cleanup()


if __name__ == "__main__":
    sys.exit(main())
