import unittest

from .base import ServiceTestCase

LINKS = "/api/upload-links"


class AccountTest(ServiceTestCase):
    def test_me_shows_plan_and_storage_as_text(self):
        self.client.post("/account", {"subscriptionPlan": "pro_monthly", "storageBytesUsed": "1536",
                                      "capacityBytes": None})
        token = self.sign_in(plan="pro")["accessToken"]
        user = self.call("GET", "/api/me", token=token).json()["user"]
        self.assertEqual(user["plan"], "pro")
        self.assertEqual(user["subscriptionPlan"], "pro_monthly")
        self.assertEqual(user["storageBytesUsed"], "1536")
        self.assertIsNone(user["capacityBytes"])

    def test_upload_links_are_pro_only(self):
        token = self.sign_in(plan="free")["accessToken"]
        for method, body in (("GET", None), ("POST", {"password": None, "title": "x"})):
            with self.subTest(method):
                self.assertError(self.call(method, LINKS, body, token=token), 403, "PRO_REQUIRED")

    def test_create_and_list_upload_links(self):
        token = self.sign_in(plan="pro")["accessToken"]
        made = self.call("POST", LINKS, {"password": None, "title": ""}, token=token)
        self.assertEqual(made.status, 201, made.body)
        link = made.json()
        self.assertRegex(link["url"], r"^" + self.service.base_url + r"/u/[0-9a-f]{48}$")
        self.assertFalse(link["hasPassword"])
        self.call("POST", LINKS, {"password": "secret-pass", "title": "Photos"}, token=token)
        listed = self.call("GET", LINKS, token=token).json()["uploadLinks"]
        self.assertEqual([(l["title"], l["hasPassword"]) for l in listed],
                         [("", False), ("Photos", True)])

    def test_upload_link_body(self):
        token = self.sign_in(plan="pro")["accessToken"]
        cases = [({"title": "x"}, "MISSING_FIELD"),
                 ({"password": None, "title": None}, "INVALID_FIELD_TYPE"),
                 ({"password": 12345678, "title": "x"}, "INVALID_FIELD_TYPE")]
        for body, code in cases:
            with self.subTest(body=body):
                self.client.post("/log/clear")
                self.assertError(self.call("POST", LINKS, body, token=token), 400, code,
                                 violation=code)


if __name__ == "__main__":
    unittest.main()
