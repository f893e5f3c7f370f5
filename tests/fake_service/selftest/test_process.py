import os
import resource
import signal
import subprocess
import sys
import time
import unittest

from tests.fake_service.client import ServiceClient

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


class ProcessTest(unittest.TestCase):
    def test_starts_prints_its_url_and_stops_on_sigterm(self):
        # The processor time it takes stands for how quickly it starts: wall time on a loaded
        # machine says more about the other processes than about the service.
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-m", "tests.fake_service", "--port", "0"],
                                cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = proc.stdout.readline().strip()
            started = time.monotonic() - start
            self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
            self.assertLess(started, 10.0, "the service must come up")
            self.assertEqual(ServiceClient(url).get("/health"), {"ok": True, "url": url})
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=5), 0)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            self.assertLess(cpu, 1.0, "the service must start and stop within a second of processor time")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
