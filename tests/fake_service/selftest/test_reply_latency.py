"""Small replies on a kept-alive connection come back at once.

A reply whose head and body leave in separate small writes, with Nagle's algorithm on, waits for
the client's delayed ACK (about 40 ms on Linux loopback) before its body goes out. Benchmarks and
tests that make thousands of calls would then measure that wait instead of the client.
"""

import base64
import os
import statistics
import time
import uuid

from .base import ServiceTestCase

REQUESTS = 50
# Far below the delayed-ACK wait, yet loose enough for a busy CI machine.
MEDIAN_LIMIT = 0.010  # seconds


class ReplyLatencyTest(ServiceTestCase):
    def median_reply(self, send):
        """The median wall time of REQUESTS sequential calls of `send(conn)` on one connection."""
        conn = self.client.connect()
        try:
            send(conn)  # connects, and leaves the connection past its first exchanges
            times = []
            for _ in range(REQUESTS):
                start = time.monotonic()
                send(conn)
                times.append(time.monotonic() - start)
        finally:
            conn.close()
        return statistics.median(times)

    def assertQuick(self, median, what):
        self.assertLess(median, MEDIAN_LIMIT,
                        f"{what}: median reply {median * 1000:.1f} ms on a kept-alive connection")

    def test_service_calls(self):
        token = self.sign_in()["accessToken"]

        def create(conn):
            resp = self.client.request("POST", "/api/desktop/v1/transfers",
                                       {"creationRequestId": str(uuid.uuid4())}, token, conn=conn)
            self.assertEqual(resp.status, 201, resp.body)

        self.assertQuick(self.median_reply(create), "transfer creation")

    def test_error_replies(self):
        def refused(conn):
            resp = self.client.request("GET", "/api/desktop/v1/transfers", conn=conn)
            self.assertEqual(resp.status, 401, resp.body)

        self.assertQuick(self.median_reply(refused), "refused call")

    def test_storage_gets(self):
        data = os.urandom(4096)
        seeded = self.client.post("/transfers", {"files": [
            {"name": "a.bin", "contentBase64": base64.b64encode(data).decode()}]})
        created = self.call("POST", "/api/desktop/v1/downloads/create",
                            {"pagedManifest": True, "slug": seeded["slug"]}).json()
        url = created["manifest"]["files"][0]["url"]

        def get(conn):
            resp = self.client.storage("GET", url, headers={"Range": "bytes=0-4095"}, conn=conn)
            self.assertEqual((resp.status, resp.body), (206, data))

        self.assertQuick(self.median_reply(get), "storage GET")
        self.assertEqual(self.violations(), [])
