import http.client
import threading
import time
import unittest

from tests.fake_service.client import USER_AGENT, ControlError

from .base import ServiceTestCase

ME = "/api/me"


class FaultTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.sign_in()["accessToken"]

    def me(self):
        return self.call("GET", ME, token=self.token)

    def test_status_with_body_and_retry_after_then_normal(self):
        self.client.post("/faults", {"method": "GET", "path": ME, "kind": "status", "status": 429,
                                     "body": {"code": "RATE_LIMITED", "retryAfterSeconds": 3},
                                     "retryAfter": 7})
        limited = self.me()
        self.assertEqual(limited.status, 429)
        self.assertEqual(limited.headers["retry-after"], "7")
        self.assertEqual(limited.json(), {"code": "RATE_LIMITED", "retryAfterSeconds": 3})
        self.assertEqual(self.me().status, 200)  # used up after one answer
        self.assertEqual([e["fault"] for e in self.client.get("/log?path=" + ME)["entries"]],
                         ["status", None])

    def test_times_method_and_patterns(self):
        self.client.post("/faults", {"path": "/api/*", "kind": "status", "status": 503, "times": 2,
                                     "bodyText": "down"})
        self.client.post("/faults", {"method": "POST", "path": ME, "kind": "close"})
        statuses = [self.me().status for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])
        self.assertEqual(len(self.client.get("/faults")["faults"]), 1)  # the POST one still waits
        self.client.post("/faults", {"path": ME, "kind": "status", "status": 500, "times": 0})
        self.assertEqual([self.me().status for _ in range(3)], [500] * 3)
        self.client.post("/faults/clear")
        self.assertEqual(self.me().status, 200)

    def test_delay(self):
        self.client.post("/faults", {"path": ME, "kind": "delay", "delayMs": 300})
        start = time.monotonic()
        self.assertEqual(self.me().status, 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_hold_until_released(self):
        self.client.post("/faults", {"path": ME, "kind": "hold", "name": "me"})
        result = {}
        worker = threading.Thread(target=lambda: result.setdefault("resp", self.me()))
        worker.start()
        try:
            self.assertTrue(self.client.post("/wait", {"path": ME, "fault": "hold"})["ok"])
            self.assertEqual([h["name"] for h in self.client.get("/held")["held"]], ["me"])
            worker.join(0.2)
            self.assertTrue(worker.is_alive(), "a held request must not be answered")
            self.assertEqual(self.client.post("/release", {"name": "me"})["released"], 1)
            worker.join(5)
        finally:
            self.client.post("/release", {})
            worker.join(5)
        self.assertEqual(result["resp"].status, 200)
        self.assertEqual(self.client.get("/held")["held"], [])

    def test_close_without_answer(self):
        self.client.post("/faults", {"path": ME, "kind": "close"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.me()
        self.assertEqual(self.me().status, 200)

    def test_cut_body(self):
        self.client.post("/faults", {"path": ME, "kind": "cut", "cutAfter": 5})
        conn = self.client.connect()
        try:
            conn.request("GET", ME, headers={"Authorization": f"Bearer {self.token}",
                                             "User-Agent": USER_AGENT})
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            with self.assertRaises(http.client.IncompleteRead) as caught:
                resp.read()
            self.assertEqual(caught.exception.partial, b'{"use')
        finally:
            conn.close()

    def test_short_and_long_service_replies_are_complete_messages(self):
        whole = self.me().body
        for kind, delta, expected in (("short", None, whole[:-1]), ("short", 4, whole[:-4]),
                                      ("short", 10 ** 6, b""), ("long", None, whole + b"x"),
                                      ("long", 3, whole + b"xxx")):
            with self.subTest(kind=kind, delta=delta):
                fault = {"path": ME, "kind": kind}
                if delta is not None:
                    fault["deltaBytes"] = delta
                self.client.post("/faults", fault)
                reply = self.me()
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, expected)
                self.assertEqual(reply.headers["content-length"], str(len(expected)))
        self.assertEqual(self.me().body, whole)

    def test_body_contains_aims_at_one_action_of_a_route(self):
        path = "/api/transfers/tr_none/session"
        self.client.post("/faults", {"method": "POST", "path": path, "kind": "status",
                                     "status": 503, "bodyContains": '"close"'})
        # Another action of the same route passes by, and the fault waits for its own.
        heartbeat = self.call("POST", path, {"action": "heartbeat"}, token=self.token)
        self.assertNotEqual(heartbeat.status, 503)
        self.assertEqual(len(self.client.get("/faults")["faults"]), 1)
        self.assertEqual(self.call("POST", path, {"action": "close"}, token=self.token).status, 503)
        self.assertEqual(self.client.get("/faults")["faults"], [])
        self.assertEqual([e["fault"] for e in self.client.get("/log?path=" + path)["entries"]],
                         [None, "status"])

    def test_bad_fault_specs_are_refused(self):
        for fault_spec in ({"path": ME, "kind": "explode"}, {"path": "api", "kind": "close"},
                     {"path": ME, "kind": "status", "status": 42},
                     {"path": ME, "kind": "close", "typo": 1},
                     {"path": ME, "kind": "slow"}, {"path": ME, "kind": "slow", "rateBps": 0},
                     {"path": ME, "kind": "accept"}, {"path": ME, "kind": "accept", "etag": 5},
                     {"path": ME, "kind": "close", "bodyContains": ""},
                     {"path": ME, "kind": "close", "bodyContains": 5}):
            with self.subTest(fault_spec=fault_spec), self.assertRaises(ControlError):
                self.client.post("/faults", fault_spec)

    def test_reset_releases_held_requests(self):
        self.client.post("/faults", {"path": ME, "kind": "hold"})
        worker = threading.Thread(target=self.me)
        worker.start()
        self.client.post("/wait", {"path": ME, "fault": "hold"})
        self.client.post("/reset")
        worker.join(5)
        self.assertFalse(worker.is_alive())


class StopTest(unittest.TestCase):
    def test_stop_does_not_wait_for_held_requests(self):
        from tests.fake_service import start_service
        from tests.fake_service.client import ServiceClient

        service = start_service()
        client = ServiceClient(service.base_url, timeout=10)
        client.post("/faults", {"path": "/api/me", "kind": "hold"})
        worker = threading.Thread(target=lambda: self.assertRaises(Exception, client.request,
                                                                   "GET", "/api/me"))
        worker.start()
        client.post("/wait", {"path": "/api/me", "fault": "hold"})
        start = time.monotonic()
        service.stop()
        worker.join(5)
        self.assertLess(time.monotonic() - start, 2)
        self.assertFalse(worker.is_alive())


if __name__ == "__main__":
    unittest.main()
