"""Peak resident memory of a command run by a bench script, measured by bench_peak_rss (built from
bench/peak_rss.cpp beside the program): os.wait4 on a child of a Python process reports at least
that Python process's own peak, which hides any smaller figure of the command."""

import os
import tempfile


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
