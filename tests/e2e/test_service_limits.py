"""A service that takes the request and never answers: signing out does not wait for it."""

import unittest

from .harness import TovrelTestCase

LOGOUT = "/api/desktop/v1/auth/logout"


class HeldServiceTest(TovrelTestCase):

    def test_logout_against_a_held_reply_signs_out_within_five_seconds(self):
        self.sign_in()
        self.assertIsNotNone(self.stored_refresh_token())
        self.queue_fault(LOGOUT, "hold", name="logout")
        run = self.tovrel("logout", timeout=30)
        self.assertRun(run, 0, stdout="Signed out.\n", stderr="")
        # It did ask the service, and gave up on it after about 5 s.
        self.assertEqual([h["path"] for h in self.control.get("/held")["held"]], [LOGOUT])
        self.assertGreaterEqual(run.elapsed, 4.5, run.describe())
        self.assertLess(run.elapsed, 8, run.describe())
        self.assertIsNone(self.stored_refresh_token())
        self.assertIsNone(self.read_config_file("auth.json"))
        # Served only once released: let it end here rather than after the next test's reset.
        self.release("logout")
        served = self.control.post("/wait", {"path": LOGOUT, "fault": "hold", "answered": True,
                                             "count": 1, "timeoutMs": 10000})
        self.assertEqual(served["count"], 1)
        self.assertRun(self.tovrel("ls"), 1, stdout="", stderr="error: Run tovrel login first.\n")


if __name__ == "__main__":
    unittest.main()
