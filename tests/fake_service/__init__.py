"""A local stand-in for the tovrel service, for tests: `start_service()` or `python3 -m tests.fake_service`."""

from .server import FakeService, start_service

__all__ = ["FakeService", "start_service"]
