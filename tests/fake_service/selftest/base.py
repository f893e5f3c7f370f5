"""Shared set-up of the service's own tests: one service per test class, reset before each test."""

import unittest

from tests.fake_service import start_service
from tests.fake_service.client import ServiceClient


class ServiceTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = start_service()
        cls.client = ServiceClient(cls.service.base_url)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.client.post("/reset")

    def call(self, method, path, body=None, token=None, headers=None):
        return self.client.request(method, path, body, token, headers)

    def sign_in(self, plan="free"):
        """Signs the default account in through the link flow; returns the token reply."""
        self.client.post("/account", {"plan": plan})
        link = self.call("POST", "/api/desktop/v1/auth/link/new", {"deviceName": "tovrel on Linux"})
        self.assertEqual(link.status, 200, link.body)
        self.client.post("/signin/approve", {"code": link.json()["code"]})
        tokens = self.call("POST", "/api/desktop/v1/auth/link/login",
                           {"deviceName": "tovrel on Linux",
                            "pendingToken": link.json()["pendingToken"]})
        self.assertEqual(tokens.status, 200, tokens.body)
        return tokens.json()

    def violations(self):
        return [v["code"] for v in self.client.get("/violations")["violations"]]

    def assertError(self, resp, status, code, violation=None):
        """The answer is an error with this status and code; `violation` is its logged code or None."""
        self.assertEqual(resp.status, status, resp.body)
        body = resp.json()
        self.assertEqual(body["code"], code, body)
        self.assertIsInstance(body["message"], str)
        self.assertEqual(self.violations(), [violation] if violation else [])
