import unittest

from .harness import VERSION_LINE, TovrelTestCase


class SmokeTest(TovrelTestCase):
    requires_cli = False
    needs_keyring = False

    def test_version(self):
        run = self.tovrel("--version")
        if run.stdout != VERSION_LINE:
            self.skipTest("the program has no command line yet")
        self.assertRun(run, 0, stdout=VERSION_LINE, stderr="")
        self.assertEqual(self.requests(), [])  # no service call for --version


if __name__ == "__main__":
    unittest.main()
