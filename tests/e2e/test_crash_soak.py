"""The crash soak (tests/soak/crash_soak.py) in its small form: a few trials per command, each
killing the program with SIGKILL at random moments and rerunning it until it succeeds, and a few
of incoming stopped by SIGINT instead. The driver prints its seed; TOVREL_E2E_SEED chooses
another."""

import io
import os
import unittest
from contextlib import redirect_stdout

from tests.e2e.harness import in_keyring_session, tovrel_binary
from tests.soak import crash_soak

DEFAULT_SEED = 7
# Trials per command: the three together take about a minute and a half.
TRIALS = {"push": 5, "get": 6, "incoming": 3}
# Trials stopped by SIGINT (Ctrl-C), about 15 seconds each.
SIGINT_TRIALS = {"incoming": 3}


class CrashSoakTest(unittest.TestCase):
    def soak(self, command, stop_signal="kill"):
        trials = TRIALS[command] if stop_signal == "kill" else SIGINT_TRIALS[command]
        if not os.access(tovrel_binary(), os.X_OK):
            raise AssertionError(f"no program at {tovrel_binary()} (set TOVREL_BIN)")
        if crash_soak.SCENARIOS[command].needs_keyring and not in_keyring_session():
            self.skipTest("run inside scripts/with-keyring")
        # A fixed seed by default, so that each run makes the same choices; the moments still
        # vary with the machine's timing.
        seed = int(os.environ.get("TOVREL_E2E_SEED") or DEFAULT_SEED)
        out = io.StringIO()
        with redirect_stdout(out):
            code = crash_soak.main(["--command", command, "--trials", str(trials),
                                    "--seed", str(seed), "--signal", stop_signal, "--clean-tmp"])
        report = out.getvalue()
        print(f"\n{report}", end="")
        self.assertEqual(code, 0, report)
        self.assertIn(f"{command}: {trials} trials, 0 failed", report)

    def test_push_survives_kills(self):
        self.soak("push")

    def test_get_survives_kills(self):
        self.soak("get")

    def test_incoming_survives_kills(self):
        self.soak("incoming")

    def test_incoming_survives_ctrl_c(self):
        self.soak("incoming", "int")
