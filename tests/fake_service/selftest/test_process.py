import os
import signal
import subprocess
import sys
import time
import unittest

from tests.fake_service.client import ServiceClient

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


class ProcessTest(unittest.TestCase):
    def test_starts_prints_its_url_and_stops_on_sigterm(self):
        # A bare interpreter's start-up, measured just before, stands for how loaded the machine
        # is: the service may take a second on top of it, not more.
        start = time.monotonic()
        subprocess.run([sys.executable, "-c", "pass"], check=True)
        interpreter = time.monotonic() - start
        start = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-m", "tests.fake_service", "--port", "0"],
                                cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = proc.stdout.readline().strip()
            started = time.monotonic() - start
            self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
            self.assertLess(started, interpreter + 1.0,
                            "the service must be up within a second of the interpreter")
            self.assertEqual(ServiceClient(url).get("/health"), {"ok": True, "url": url})
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=5), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
