import unittest
import zlib

from tests.fake_service.download_routes import form_encode

from .base import ServiceTestCase

CREATE = "/api/desktop/v1/downloads/create"


class DownloadCreationTest(ServiceTestCase):
    def seed(self, **fields):
        return self.client.post("/transfers", {"files": [{"name": "dir/a.txt", "content": "alpha"},
                                                         {"name": "b.bin", "sizeBytes": 3 * 2**20}],
                                               **fields})

    def create(self, slug, password=None, token=None):
        body = {"pagedManifest": True, "slug": slug}
        if password is not None:
            body["password"] = password
        return self.call("POST", CREATE, body, token=token)

    def test_seeded_files_are_stored_and_listed(self):
        seeded = self.seed(title="Seeded")
        self.assertEqual(seeded["link"], f"{self.service.base_url}/t/{seeded['slug']}")
        files = self.client.get(f"/transfers/{seeded['id']}/files")["files"]
        generated = self.client.control_bytes(f"/transfers/{seeded['id']}/files/"
                                              f"{files[1]['fileId']}/content")
        self.assertEqual((files[1]["sizeBytes"], files[1]["crc32"]),
                         (3 * 2**20, f"{zlib.crc32(generated):08x}"))
        manifest = self.create(seeded["slug"]).json()["manifest"]
        self.assertEqual([(f["fileName"], f["relativePath"], f["sizeBytes"]) for f in manifest["files"]],
                         [("a.txt", "dir/a.txt", "5"), ("b.bin", "b.bin", str(3 * 2**20))])
        self.assertEqual(self.client.storage("GET", manifest["files"][0]["url"]).body, b"alpha")

    def test_passwords(self):
        slug = self.seed(password="correct horse")["slug"]
        self.assertError(self.create(slug), 403, "PASSWORD_REQUIRED")
        self.assertError(self.create(slug, "wrong horse"), 403, "INVALID_PASSWORD")
        self.assertEqual(self.create(slug, "correct horse").status, 200)

    def test_the_same_requester_gets_the_same_download(self):
        slug = self.seed()["slug"]
        anonymous = [self.create(slug).json()["downloadId"] for _ in range(2)]
        token = self.sign_in()["accessToken"]
        signed_in = self.create(slug, token=token).json()["downloadId"]
        self.assertEqual(anonymous[0], anonymous[1])
        self.assertNotEqual(signed_in, anonymous[0])
        self.client.post("/downloads/expire", {"downloadId": anonymous[0]})
        self.assertError(self.call("GET", f"/api/desktop/v1/downloads/{anonymous[0]}/manifest?paged=1"),
                         404, "INVALID_DOWNLOAD_ID")
        self.assertNotEqual(self.create(slug).json()["downloadId"], anonymous[0])

    def test_refusals(self):
        ready = self.seed()["slug"]
        draft = self.client.post("/transfers", {})["slug"]
        old = self.seed(expiresAt="2001-01-01T00:00:00.000Z")["slug"]
        sender_token = self.client.post("/transfers", {})["senderToken"]
        cases = [(draft, None, 409, "TRANSFER_NOT_READY", None),
                 (old, None, 410, "TRANSFER_EXPIRED", None),
                 ("zzzzzzzz", None, 404, "TRANSFER_NOT_FOUND", None),
                 ("Bad-Slug", None, 400, "INVALID_SLUG", "INVALID_SLUG"),
                 (ready, sender_token, 401, "WRONG_TOKEN_KIND", "WRONG_TOKEN_KIND")]
        for slug, token, status, code, violation in cases:
            with self.subTest(code):
                self.client.post("/log/clear")
                self.assertError(self.create(slug, token=token), status, code, violation=violation)
        self.client.post("/log/clear")
        self.assertError(self.call("POST", CREATE, {"pagedManifest": False, "slug": ready}), 400,
                         "INVALID_FIELD_TYPE", violation="INVALID_FIELD_TYPE")


class ManifestPagingTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        names = [f"f{i}.txt" for i in range(5)]
        slug = self.client.post("/transfers", {"files": [{"name": n, "content": n} for n in names]})["slug"]
        self.client.post("/settings", {"manifestPageSize": 2})
        created = self.call("POST", CREATE, {"pagedManifest": True, "slug": slug}).json()
        self.download_id = created["downloadId"]
        self.first = created["manifest"]

    def walk(self, method, body=None):
        base = f"/api/desktop/v1/downloads/{self.download_id}/" + \
            ("manifest" if method == "GET" else "renew")
        names, query, pages = [], "paged=1", 0
        while True:
            resp = self.call(method, f"{base}?{query}", body)
            self.assertEqual(resp.status, 200, resp.body)
            page = resp.json()
            names += [f["fileName"] for f in page["files"]]
            pages += 1
            if "nextCursor" not in page:
                return names, pages
            query = "paged=1&cursor=" + form_encode(page["nextCursor"])

    def test_pages_walk_every_file_once(self):
        self.assertEqual([f["fileName"] for f in self.first["files"]], ["f0.txt", "f1.txt"])
        self.assertIn("nextCursor", self.first)
        expected = [f"f{i}.txt" for i in range(5)]
        self.assertEqual(self.walk("GET"), (expected, 3))
        self.assertEqual(self.walk("POST", {}), (expected, 3))
        self.assertEqual(self.violations(), [])

    def test_cursors_are_form_encoded(self):
        self.client.post("/settings", {"manifestCursorPrefix": "a b&c/é~"})
        base = f"/api/desktop/v1/downloads/{self.download_id}/manifest"
        cursor = self.call("GET", base + "?paged=1").json()["nextCursor"]
        self.assertTrue(cursor.startswith("a b&c/é~"))
        self.assertTrue(form_encode(cursor).startswith("a+b%26c%2F%C3%A9%7E"))
        self.assertEqual(self.call("GET", f"{base}?paged=1&cursor={form_encode(cursor)}").status, 200)
        self.assertError(self.call("GET", f"{base}?paged=1&cursor=a%20b%26c%2F%C3%A9~{cursor[8:]}"),
                         400, "CURSOR_ENCODING", violation="CURSOR_ENCODING")

    def test_query_and_body_faults(self):
        base = f"/api/desktop/v1/downloads/{self.download_id}"
        cases = [("GET", "/manifest", None, "INVALID_QUERY"),
                 ("GET", "/manifest?cursor=x&paged=1", None, "INVALID_QUERY"),
                 ("GET", "/manifest?paged=1&cursor=mc_unknown", None, "INVALID_CURSOR"),
                 ("GET", "/manifest?paged=1", {}, "UNEXPECTED_BODY"),
                 ("POST", "/renew?paged=1", {"x": 1}, "INVALID_BODY")]
        for method, path, body, code in cases:
            with self.subTest(path):
                self.client.post("/log/clear")
                self.assertError(self.call(method, base + path, body), 400, code, violation=code)


if __name__ == "__main__":
    unittest.main()
