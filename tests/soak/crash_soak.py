"""Crash soak: runs a command against the local service, kills it with SIGKILL at a random moment,
reruns it until it succeeds, and checks after every trial that nothing was lost, sent twice or
left behind (see scenarios.py for what each command promises).

  python3 tests/soak/crash_soak.py --command get --trials 1000 --seed 7 --jobs 4

With --signal int the command is stopped with SIGINT (Ctrl-C) instead: it must then end by itself
within the scenario's STOP_TIMEOUT with its cancelled output, and leave nothing that a kill may
leave (a file on disk that its resume state does not list, a second copy after the rerun).

  python3 tests/soak/crash_soak.py --command incoming --signal int --trials 300 --seed 5 --jobs 3

Every trial draws from random.Random("{seed}:{command}:{trial}"), so one failing trial replays
alone with --seed S --first N --trials 1. Commands that sign in run inside scripts/with-keyring
(the driver re-enters itself there); with --jobs each worker runs in a keyring session and with a
service of its own.
"""

import argparse
import collections
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if REPO not in sys.path:
    sys.path.insert(0, REPO)

from tests.e2e.harness import clean_env, in_keyring_session, tovrel_binary  # noqa: E402
from tests.fake_service import start_service  # noqa: E402
from tests.fake_service.client import ServiceClient  # noqa: E402
from tests.soak.scenarios import SCENARIOS, TrialFailure, ensure  # noqa: E402

KEYRING_ATTRIBUTES = ["service", "com.tovrel.cli", "account", "refresh-token"]
RUN_TIMEOUT = 120  # seconds a run that is not killed may take
MAX_KILLS = 3  # kills (or stops) per trial: the first run always, reruns sometimes
SIGNALS = {"kill": signal.SIGKILL, "int": signal.SIGINT}
SANITIZER_TEXTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "terminate called")


class Trial:
    """One trial's folders, random source and service access; handed to the scenario."""

    def __init__(self, worker, index, seed):
        self.worker = worker
        self.index = index
        self.seed_text = f"{seed}:{worker.command}:{index}"
        self.rng = random.Random(self.seed_text)
        self.stop_signal = worker.stop_signal  # "kill" or "int"
        self.control = worker.control
        self.root = tempfile.mkdtemp(prefix=f"soak-{worker.command}-{index}-", dir=worker.tmp)
        self.config_dir = os.path.join(self.root, "config")
        self.work_dir = os.path.join(self.root, "work")
        os.mkdir(self.work_dir)
        self.env = clean_env({"TOVREL_SERVER": worker.service.base_url,
                              "TOVREL_CONFIG_DIR": self.config_dir})

    def reset_service(self):
        self.control.post("/reset")

    def sign_in(self):
        self.control.post("/settings", {"autoApprove": True})
        proc = self.tovrel(["login"])
        ensure(proc.returncode == 0, f"login failed: {proc.stderr!r}")
        self.control.post("/settings", {"autoApprove": False})
        self.control.post("/log/clear")

    def tovrel(self, args):
        return subprocess.run([tovrel_binary(), *args], env=self.env, cwd=self.work_dir,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=RUN_TIMEOUT)

    def log(self):
        return self.control.get("/log")["entries"]


def _quiet_connection_errors(handle_error):
    def handle(request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            handle_error(request, client_address)
    return handle


class Worker:
    """Runs trials one after another against one service of its own."""

    def __init__(self, command, tmp, stop_signal="kill"):
        self.command = command
        self.stop_signal = stop_signal
        self.scenario_class = SCENARIOS[command]
        self.tmp = tmp
        self.service = start_service()
        # A killed client resets its connections; the service would print each one.
        self.service.httpd.handle_error = _quiet_connection_errors(self.service.httpd.handle_error)
        self.control = ServiceClient(self.service.base_url)
        self.estimate = None  # (seconds, requests) of an uninterrupted run

    def close(self):
        self.service.stop()

    def calibrate(self, seed):
        """One uninterrupted run: how long a run takes and how many requests it makes, so that
        kills can be spread over the whole of one."""
        trial = Trial(self, -1, seed)
        try:
            scenario = self.scenario_class(trial)
            scenario.prepare()
            start = time.monotonic()
            proc, _, _ = self._run_once(trial, scenario, 0, False)
            elapsed = time.monotonic() - start
            if not scenario.succeeded(proc):
                raise SystemExit(f"calibration run failed ({proc.returncode}):\n{proc.stderr}")
            self.estimate = (elapsed, len(trial.log()))
            print(f"calibration: {elapsed:.2f}s, {self.estimate[1]} requests", file=sys.stderr)
        finally:
            shutil.rmtree(trial.root, ignore_errors=True)

    def run_trial(self, index, seed):
        """A result record: ok, kills, runs, what was checked, or the failure."""
        trial = Trial(self, index, seed)
        stats = collections.Counter()
        record = {"trial": index, "seed": trial.seed_text, "command": self.command}
        outputs = []
        try:
            scenario = self.scenario_class(trial)
            scenario.prepare()
            kills = 0
            promise = None
            while True:
                mark = len(trial.log())
                kill_this = kills == 0 or (kills < MAX_KILLS and trial.rng.random() < 0.4)
                proc, killed, moment = self._run_once(trial, scenario, mark, kill_this)
                outputs.append((proc.args, proc.returncode, moment, proc.stdout, proc.stderr))
                entries = trial.log()[mark:]
                if promise is not None:
                    scenario.check_rerun(promise, entries, stats)
                for text in SANITIZER_TEXTS:
                    ensure(text not in proc.stderr, f"the run reported {text!r}")
                if kill_this and not killed:
                    stats["ended_before_kill"] += 1
                if killed:
                    kills += 1
                    stats["kills"] += 1
                    if self.stop_signal == "int":
                        # A stop, unlike a kill, ends the run cleanly: its own output, and all
                        # that is on disk recorded.
                        scenario.check_stopped(proc)
                    if scenario.completed_before_kill():
                        # The kill only kept the success from being shown; a rerun would be a
                        # new command of its own.
                        stats["completed_before_kill"] += 1
                        break
                    promise = scenario.promised(trial.log())
                    continue
                if scenario.succeeded(proc):
                    break
                raise TrialFailure(f"a rerun ended with {proc.returncode}:\n{proc.stderr}")
            if not killed:
                scenario.check_final_output(proc)
            scenario.check_result(trial.log(), stats)
            stats["runs"] = len(outputs)
            record.update(ok=True, killAt=[o[2] for o in outputs], **stats)
            shutil.rmtree(trial.root, ignore_errors=True)
        except (TrialFailure, subprocess.TimeoutExpired) as exc:
            record.update(ok=False, error=str(exc), folder=trial.root, **stats)
            self._keep_service_log(trial)
            record["runs"] = [{"code": code, "killAt": moment, "stderr": err[-2000:],
                               "stdoutTail": out[-1500:]} for _, code, moment, out, err in outputs]
        except Exception:  # a fault of the soak itself: report it with the trial that hit it
            record.update(ok=False, error="driver error:\n" + traceback.format_exc(),
                          folder=trial.root)
        return record

    @staticmethod
    def _keep_service_log(trial):
        """The requests of a failed trial, kept beside its folders: the run's output rarely
        tells which call went wrong."""
        try:
            with open(os.path.join(trial.root, "service-log.json"), "w") as out:
                json.dump(trial.log(), out, indent=1)
        except Exception as exc:  # the report of the failure matters more than its log
            print(f"could not keep the service log: {exc}", file=sys.stderr)

    def _run_once(self, trial, scenario, mark, kill_this):
        """Starts the command; kills it at a random moment when asked. Returns the finished
        process, whether the kill landed, and the moment (seconds after the start)."""
        out = open(os.path.join(trial.root, "stdout"), "w+")
        err = open(os.path.join(trial.root, "stderr"), "w+")
        start = time.monotonic()
        proc = subprocess.Popen([tovrel_binary(), *scenario.args()], env=trial.env,
                                cwd=trial.work_dir, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, text=True)
        killed = False
        moment = None
        try:
            if kill_this:
                moment = self._kill_at_random_moment(trial, scenario, proc, mark, start)
                killed = moment is not None
            if not killed:
                scenario.wait_for_end(proc, RUN_TIMEOUT)
            elif self.stop_signal == "int":
                try:
                    proc.wait(scenario.STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    raise TrialFailure(f"the run did not end within {scenario.STOP_TIMEOUT}s of "
                                       "SIGINT") from None
            proc.wait(RUN_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out.seek(0)
        err.seek(0)
        done = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
        out.close()
        err.close()
        stopped_code = -signal.SIGKILL if self.stop_signal == "kill" else 130
        if killed and proc.returncode != stopped_code:
            killed, moment = False, None  # it had ended by itself just before
        return done, killed, moment

    def _kill_at_random_moment(self, trial, scenario, proc, mark, start):
        """Half the kills fall at a random time of a whole run, half a random moment after a
        random request of the run arrived (so that each kind of request gets its share)."""
        seconds, requests = self.estimate
        rng = trial.rng

        def running():
            # A command that runs until stopped goes on asking the service after its work is
            # done: a moment after that is as good as the end of a run.
            return proc.poll() is None and not scenario.work_done()

        # Wait until the run is past the point from which a kill is fair.
        while running():
            if scenario.started(trial.log()[mark:]):
                break
            time.sleep(0.01)
        if rng.random() < 0.5:
            deadline = time.monotonic() + rng.uniform(0, seconds * 1.2)
        else:
            target = mark + rng.randint(1, max(1, requests))
            while running():
                try:
                    got = self.control.post("/wait", {"count": target, "timeoutMs": 50})
                except ConnectionError:
                    # The service's short accept queue, full of the program's connections.
                    continue
                if got["ok"]:
                    break
            deadline = time.monotonic() + rng.uniform(0, 0.25)
        while running() and time.monotonic() < deadline:
            time.sleep(min(0.005, max(0, deadline - time.monotonic())))
        if proc.poll() is not None:
            return None
        proc.send_signal(SIGNALS[self.stop_signal])
        return round(time.monotonic() - start, 3)


def run_worker(args):
    """Runs this worker's share of the trials; one JSON line per trial on standard output (or
    into --results)."""
    if SCENARIOS[args.command].needs_keyring and not in_keyring_session():
        raise SystemExit("this command signs in: run inside scripts/with-keyring")
    tmp = tempfile.mkdtemp(prefix=f"tovrel-soak-{args.command}-")
    worker = Worker(args.command, tmp, args.signal)
    sink = open(args.results, "a", encoding="utf-8") if args.results else sys.stdout
    try:
        worker.calibrate(args.seed)
        indices = range(args.first + args.worker, args.first + args.trials, args.jobs)
        for index in indices:
            record = worker.run_trial(index, args.seed)
            sink.write(json.dumps(record) + "\n")
            sink.flush()
    finally:
        worker.close()
        if sink is not sys.stdout:
            sink.close()
        if not os.listdir(tmp) or args.clean_tmp:
            shutil.rmtree(tmp, ignore_errors=True)


def summarize(records, command, out=None, stop_signal="kill"):
    out = out or sys.stdout
    totals = collections.Counter()
    failures = [r for r in records if not r["ok"]]
    for r in records:
        for key, value in r.items():
            if isinstance(value, int) and not isinstance(value, bool) and key != "trial":
                totals[key] += value
    stops = "kills" if stop_signal == "kill" else "stops by SIGINT"
    out.write(f"{command}: {len(records)} trials, {len(failures)} failed, "
              f"{totals['kills']} {stops}, {totals['runs']} runs, "
              f"{totals['bytes_checked']} bytes checked, {totals['bytes_lost']} bytes lost\n")
    for key in sorted(k for k in totals
                      if k not in ("kills", "runs", "bytes_checked", "bytes_lost")):
        out.write(f"  {key}: {totals[key]}\n")
    for r in failures:
        out.write(f"FAILED trial {r['trial']} (seed {r['seed']}): {r['error']}\n")
        if r.get("folder"):
            out.write(f"  kept: {r['folder']}\n")
        for run in r.get("runs", []):
            out.write(f"  run: exit {run['code']} killed at {run['killAt']}s; stderr tail: "
                      f"{run['stderr'][-300:]!r}\n")
    out.flush()
    return failures


def run_parallel(args):
    """Starts --jobs workers, each a process of its own (in a keyring session of its own when the
    command signs in), and gathers their records."""
    results_dir = tempfile.mkdtemp(prefix="tovrel-soak-results-")
    procs = []
    for worker in range(args.jobs):
        results = os.path.join(results_dir, f"worker{worker}.jsonl")
        cmd = [sys.executable, os.path.abspath(__file__), "--command", args.command,
               "--trials", str(args.trials), "--seed", str(args.seed), "--first", str(args.first),
               "--jobs", str(args.jobs), "--worker", str(worker), "--results", results,
               "--signal", args.signal]
        if args.clean_tmp:
            cmd.append("--clean-tmp")
        if SCENARIOS[args.command].needs_keyring:
            cmd = [os.path.join(REPO, "scripts", "with-keyring"), *cmd]
        procs.append((subprocess.Popen(cmd, env={**os.environ, "TOVREL_IN_KEYRING_SESSION": ""}
                                       if SCENARIOS[args.command].needs_keyring else None),
                      results))
    codes = [p.wait() for p, _ in procs]
    records = []
    for _, results in procs:
        if os.path.exists(results):
            with open(results, encoding="utf-8") as f:
                records += [json.loads(line) for line in f if line.strip()]
    shutil.rmtree(results_dir, ignore_errors=True)
    records.sort(key=lambda r: r["trial"])
    if any(codes):
        print(f"workers ended with {codes}", file=sys.stderr)
    return records, any(codes)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--command", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--seed", type=int, default=None,
                        help="seed of every random choice (default: a random one, printed)")
    parser.add_argument("--first", type=int, default=0, help="number of the first trial")
    parser.add_argument("--jobs", type=int, default=1, help="parallel workers")
    parser.add_argument("--signal", choices=sorted(SIGNALS), default="kill",
                        help="how a run is stopped: kill (SIGKILL) or int (SIGINT, as Ctrl-C)")
    parser.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--results", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--verbose", action="store_true", help="one line per trial")
    parser.add_argument("--clean-tmp", action="store_true",
                        help="also remove the folders of failed trials")
    args = parser.parse_args(argv)
    if args.signal == "int" and not SCENARIOS[args.command].stops_by_sigint:
        parser.error(f"--signal int: {args.command} has no SIGINT mode")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2 ** 31)
    if args.worker is not None:
        run_worker(args)
        return 0
    print(f"crash soak of {args.command} (SIG{args.signal.upper()}): seed {args.seed}, trials "
          f"{args.first}-{args.first + args.trials - 1}, {args.jobs} worker(s), "
          f"program {tovrel_binary()}",
          flush=True)
    if args.jobs == 1 and not (SCENARIOS[args.command].needs_keyring and
                               not in_keyring_session()):
        results = tempfile.NamedTemporaryFile(prefix="tovrel-soak-", suffix=".jsonl",
                                              delete=False)
        results.close()
        args.worker, args.results = 0, results.name
        run_worker(args)
        with open(results.name, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
        os.unlink(results.name)
        broken = False
    else:
        records, broken = run_parallel(args)
    if args.verbose:
        for r in records:
            print(json.dumps({k: v for k, v in r.items() if k != "runs"}))
    failures = summarize(records, args.command, stop_signal=args.signal)
    if len(records) != args.trials:
        print(f"only {len(records)} of {args.trials} trials reported", file=sys.stderr)
        broken = True
    return 1 if failures or broken else 0


if __name__ == "__main__":
    sys.exit(main())
