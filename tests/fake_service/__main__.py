"""python3 -m tests.fake_service [--port N] [--verbose]: serves until interrupted.

The first line on standard output is the base URL.
"""

import argparse
import signal
import sys

from .server import FakeService


def main():
    parser = argparse.ArgumentParser(prog="python3 -m tests.fake_service")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--verbose", action="store_true", help="log requests to standard error")
    args = parser.parse_args()
    service = FakeService(args.port, args.verbose)

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    print(service.base_url, flush=True)
    try:
        service.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
