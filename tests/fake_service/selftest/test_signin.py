import time
import unittest

from .base import ServiceTestCase

NEW = "/api/desktop/v1/auth/link/new"
RESOLVE = "/api/desktop/v1/auth/link/resolve"
LOGIN = "/api/desktop/v1/auth/link/login"
REFRESH = "/api/desktop/v1/auth/refresh"
LOGOUT = "/api/desktop/v1/auth/logout"
DEVICE = "tovrel on Linux"


class SignInLinkTest(ServiceTestCase):
    def new_link(self):
        resp = self.call("POST", NEW, {"deviceName": DEVICE})
        self.assertEqual(resp.status, 200, resp.body)
        return resp.json()

    def resolve(self, link):
        resp = self.call("POST", RESOLVE, {"pendingToken": link["pendingToken"]})
        self.assertEqual(resp.status, 200, resp.body)
        return resp.json()["status"]

    def login(self, link):
        return self.call("POST", LOGIN, {"deviceName": DEVICE, "pendingToken": link["pendingToken"]})

    def test_link_reply_and_approval_address(self):
        link = self.new_link()
        self.assertEqual(set(link), {"code", "pendingToken", "approveUrl", "expiresAt"})
        self.assertEqual(link["approveUrl"], f"{self.service.base_url}/link/{link['code']}")
        page = self.call("GET", f"/link/{link['code']}")
        self.assertIn(link["code"].encode(), page.body)

    def test_pending_then_claimed_then_login(self):
        link = self.new_link()
        self.assertEqual(self.resolve(link), "pending")
        self.assertError(self.login(link), 409, "LINK_NOT_APPROVED")
        self.client.post("/signin/approve", {})
        self.assertEqual(self.resolve(link), "claimed")
        tokens = self.login(link)
        self.assertEqual(tokens.status, 200)
        body = tokens.json()
        self.assertEqual(list(body), ["accessToken", "refreshToken", "expiresAt", "user"])
        self.assertEqual(list(body["user"]), ["id", "email", "plan", "subscriptionPlan", "storage"])
        self.assertIsInstance(body["user"]["storage"]["usedBytes"], str)
        me = self.call("GET", "/api/me", token=body["accessToken"])
        self.assertEqual(me.json()["user"]["email"], "ada@example.test")
        # A link logs in once.
        self.assertError(self.login(link), 410, "LINK_ALREADY_USED", violation="LINK_ALREADY_USED")

    def test_expired_link(self):
        link = self.new_link()
        self.client.post("/signin/expire", {"code": link["code"]})
        self.assertEqual(self.resolve(link), "expired")
        self.assertError(self.login(link), 410, "LINK_EXPIRED")

    def test_auto_approve(self):
        self.client.post("/settings", {"autoApprove": True})
        self.assertEqual(self.resolve(self.new_link()), "claimed")

    def test_unknown_pending_token(self):
        resp = self.call("POST", RESOLVE, {"pendingToken": "pt_nothing"})
        self.assertError(resp, 404, "LINK_NOT_FOUND", violation="LINK_NOT_FOUND")

    def test_device_name_must_be_the_clients(self):
        resp = self.call("POST", NEW, {"deviceName": "tovrel on Windows"})
        self.assertError(resp, 400, "INVALID_DEVICE_NAME", violation="INVALID_DEVICE_NAME")

    def test_sign_in_calls_take_no_token(self):
        tokens = self.sign_in()
        resp = self.call("POST", NEW, {"deviceName": DEVICE}, token=tokens["accessToken"])
        self.assertError(resp, 400, "UNEXPECTED_AUTHORIZATION", violation="UNEXPECTED_AUTHORIZATION")


class TokenTest(ServiceTestCase):
    def refresh(self, refresh_token):
        return self.call("POST", REFRESH, {"deviceName": DEVICE, "refreshToken": refresh_token})

    def test_refresh_rotates_the_refresh_token(self):
        first = self.sign_in()
        second = self.refresh(first["refreshToken"])
        self.assertEqual(second.status, 200, second.body)
        second = second.json()
        self.assertNotEqual(second["refreshToken"], first["refreshToken"])
        # The old refresh token stops working; the new one works and rotates again.
        self.assertError(self.refresh(first["refreshToken"]), 401, "INVALID_REFRESH_TOKEN")
        self.assertEqual(self.refresh(second["refreshToken"]).status, 200)
        # Access tokens issued before stay valid until they expire.
        self.assertEqual(self.call("GET", "/api/me", token=first["accessToken"]).status, 200)

    def test_refresh_with_a_token_that_was_never_issued(self):
        self.assertError(self.refresh("rt_made_up"), 401, "INVALID_REFRESH_TOKEN",
                         violation="INVALID_REFRESH_TOKEN")

    def test_refresh_with_an_access_token(self):
        tokens = self.sign_in()
        self.assertError(self.refresh(tokens["accessToken"]), 401, "INVALID_REFRESH_TOKEN",
                         violation="INVALID_REFRESH_TOKEN")

    def test_expired_access_token_is_refused_as_not_signed_in(self):
        tokens = self.sign_in()
        self.client.post("/tokens/expire", {"kind": "access"})
        resp = self.call("GET", "/api/me", token=tokens["accessToken"])
        self.assertError(resp, 401, "SIGN_IN_REQUIRED")  # not the client's fault
        self.assertEqual(self.refresh(tokens["refreshToken"]).status, 200)

    def test_short_access_token_lifetime(self):
        self.client.post("/settings", {"accessTokenTtlSeconds": 0})
        tokens = self.sign_in()
        time.sleep(0.01)
        self.assertError(self.call("GET", "/api/me", token=tokens["accessToken"]), 401,
                         "SIGN_IN_REQUIRED")

    def test_logout_revokes_the_sign_in(self):
        tokens = self.sign_in()
        resp = self.call("POST", LOGOUT, {"refreshToken": tokens["refreshToken"]})
        self.assertEqual(resp.status, 200)
        self.assertError(self.refresh(tokens["refreshToken"]), 401, "INVALID_REFRESH_TOKEN")
        self.assertError(self.call("GET", "/api/me", token=tokens["accessToken"]), 401,
                         "SIGN_IN_REQUIRED")
        listed = {t["kind"]: t["status"] for t in self.client.get("/tokens")["tokens"]}
        self.assertEqual(listed, {"access": "revoked", "refresh": "revoked"})


if __name__ == "__main__":
    unittest.main()
