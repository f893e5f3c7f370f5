import unittest

from .harness import VERSION_LINE, TovrelTestCase


class SmokeTest(TovrelTestCase):
    needs_keyring = False

    def test_version(self):
        run = self.tovrel("--version")
        self.assertRun(run, 0, stdout=VERSION_LINE, stderr="")
        self.assertEqual(self.requests(), [])  # no service call for --version


if __name__ == "__main__":
    unittest.main()
