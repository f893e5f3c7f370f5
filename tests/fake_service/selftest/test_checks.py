"""The service refuses what a correct client never sends, and logs it as a client fault."""

import unittest

from .base import ServiceTestCase

TRANSFERS = "/api/desktop/v1/transfers"
UUID = "0b6f2a9e-3c1d-4e8f-9a7b-5c6d7e8f9a0b"


class BodyCheckTest(ServiceTestCase):
    def test_malformed_bodies(self):
        token = self.sign_in()["accessToken"]
        cases = [
            ("not JSON", b'{"creationRequestId":', "INVALID_JSON"),
            ("not UTF-8", b'{"creationRequestId":"\xff"}', "INVALID_JSON"),
            ("an array", b'["x"]', "INVALID_BODY"),
            ("a duplicate key", b'{"creationRequestId":"%s","creationRequestId":"%s"}'
             % (UUID.encode(), UUID.encode()), "INVALID_JSON"),
            ("a missing key", b'{}', "MISSING_FIELD"),
            ("an extra key", b'{"creationRequestId":"%s","title":"x"}' % UUID.encode(),
             "UNEXPECTED_FIELD"),
            ("a number for a text", b'{"creationRequestId":7}', "INVALID_FIELD_TYPE"),
            ("null for a text", b'{"creationRequestId":null}', "INVALID_FIELD_TYPE"),
            ("no UUID", b'{"creationRequestId":"abc"}', "INVALID_FIELD_TYPE"),
            ("an upper-case UUID", b'{"creationRequestId":"%s"}' % UUID.upper().encode(),
             "INVALID_FIELD_TYPE"),
            ("white space", b'{"creationRequestId": "%s"}' % UUID.encode(), "NOT_COMPACT"),
            ("a trailing line feed", b'{"creationRequestId":"%s"}\n' % UUID.encode(), "NOT_COMPACT"),
        ]
        for label, raw, code in cases:
            with self.subTest(label):
                self.client.post("/log/clear")
                resp = self.call("POST", TRANSFERS, raw, token=token)
                self.assertError(resp, 400, code, violation=code)
        self.assertEqual(self.client.get("/transfers")["transfers"], [])

    def test_keys_must_go_out_in_byte_order(self):
        self.client.post("/account", {"plan": "pro"})
        token = self.sign_in(plan="pro")["accessToken"]
        raw = b'{"title":"t","password":null}'
        self.assertError(self.call("POST", "/api/upload-links", raw, token=token), 400, "KEY_ORDER",
                         violation="KEY_ORDER")

    def test_content_type_must_be_json(self):
        token = self.sign_in()["accessToken"]
        resp = self.call("POST", TRANSFERS, {"creationRequestId": UUID}, token=token,
                         headers={"Content-Type": "text/plain"})
        self.assertError(resp, 400, "INVALID_CONTENT_TYPE", violation="INVALID_CONTENT_TYPE")

    def test_get_takes_no_body_and_no_query(self):
        token = self.sign_in()["accessToken"]
        self.assertError(self.call("GET", TRANSFERS, {"x": 1}, token=token), 400, "UNEXPECTED_BODY",
                         violation="UNEXPECTED_BODY")
        self.client.post("/log/clear")
        self.assertError(self.call("GET", TRANSFERS + "?page=2", token=token), 400,
                         "UNEXPECTED_QUERY", violation="UNEXPECTED_QUERY")


class TokenKindTest(ServiceTestCase):
    def test_account_calls_demand_an_account_access_token(self):
        tokens = self.sign_in()
        created = self.call("POST", TRANSFERS, {"creationRequestId": UUID},
                            token=tokens["accessToken"]).json()
        cases = [
            ("no token", {}, "SIGN_IN_REQUIRED"),
            ("another scheme", {"Authorization": "Basic abc"}, "SIGN_IN_REQUIRED"),
            ("a token never issued", {"Authorization": "Bearer at_made_up"}, "SIGN_IN_REQUIRED"),
            ("a sender token", {"Authorization": f"Bearer {created['senderToken']}"},
             "WRONG_TOKEN_KIND"),
            ("a refresh token", {"Authorization": f"Bearer {tokens['refreshToken']}"},
             "WRONG_TOKEN_KIND"),
        ]
        for label, headers, code in cases:
            for method, path in (("GET", "/api/me"), ("GET", TRANSFERS),
                                 ("GET", "/api/desktop/v1/incoming")):
                with self.subTest(label, path=path):
                    self.client.post("/log/clear")
                    self.assertError(self.call(method, path, headers=headers), 401, code,
                                     violation=code)

    def test_log_shows_the_token_kind_never_the_token(self):
        tokens = self.sign_in()
        self.call("GET", "/api/me", token=tokens["accessToken"])
        entry = self.client.get("/log?path=/api/me")["entries"][-1]
        self.assertEqual(entry["auth"], "access")
        self.assertEqual(entry["headers"]["Authorization"], "access")
        self.assertEqual(entry["status"], 200)
        self.client.post("/tokens/expire", {})
        self.call("GET", "/api/me", token=tokens["accessToken"])
        self.assertEqual(self.client.get("/log?path=/api/me")["entries"][-1]["auth"],
                         "access (expired)")


class RequestShapeTest(ServiceTestCase):
    def test_unknown_route_and_wrong_method(self):
        self.assertError(self.call("GET", "/api/nothing"), 404, "NOT_FOUND", violation="NOT_FOUND")
        self.client.post("/log/clear")
        resp = self.call("PUT", "/api/me")
        self.assertError(resp, 405, "METHOD_NOT_ALLOWED", violation="METHOD_NOT_ALLOWED")
        self.assertEqual(resp.headers["allow"], "GET")

    def test_user_agent_is_checked(self):
        token = self.sign_in()["accessToken"]
        resp = self.call("GET", "/api/me", token=token, headers={"User-Agent": "curl/7.88"})
        self.assertEqual(resp.status, 200)  # answered, but noted
        self.assertEqual(self.violations(), ["USER_AGENT"])

    def test_keep_alive_with_content_length_on_every_answer(self):
        conn = self.client.connect()
        try:
            for path in ("/api/me", "/api/nothing", "/api/me"):
                resp = self.client.request("GET", path, conn=conn)
                self.assertEqual(resp.headers["content-length"], str(len(resp.body)))
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
