import unittest
import zlib

from .base import ServiceTestCase

INCOMING = "/api/desktop/v1/incoming"


class IncomingTest(ServiceTestCase):
    def seed(self, count):
        for i in range(count):
            self.client.post("/incoming", {"id": f"pkg_{i}", "folderName": f"Folder {i}",
                                           "title": None if i % 2 else f"Title {i}"})

    def test_free_account_gets_pro_required(self):
        token = self.sign_in(plan="free")["accessToken"]
        self.assertError(self.call("GET", INCOMING, token=token), 403, "PRO_REQUIRED")

    def test_paging_walks_every_package_once(self):
        self.seed(5)
        self.client.post("/settings", {"incomingPageSize": 2})
        token = self.sign_in(plan="pro")["accessToken"]
        seen, path, pages = [], INCOMING, 0
        while True:
            page = self.call("GET", path, token=token)
            self.assertEqual(page.status, 200, page.body)
            page = page.json()
            self.assertEqual(list(page), ["packages", "nextCursor"])
            seen += [p["id"] for p in page["packages"]]
            pages += 1
            if page["nextCursor"] is None:
                break
            self.assertRegex(page["nextCursor"], r"^[A-Za-z0-9_-]{1,128}$")
            path = f"{INCOMING}?cursor={page['nextCursor']}"
        self.assertEqual(pages, 3)
        self.assertEqual(seen, [f"pkg_{i}" for i in range(5)])
        self.assertEqual(self.violations(), [])

    def test_empty_listing(self):
        token = self.sign_in(plan="pro")["accessToken"]
        self.assertEqual(self.call("GET", INCOMING, token=token).json(),
                         {"packages": [], "nextCursor": None})

    def test_bad_queries(self):
        token = self.sign_in(plan="pro")["accessToken"]
        cases = [("?cursor=cur_unknown", "INVALID_CURSOR"), ("?cursor=", "INVALID_CURSOR"),
                 ("?cursor=a.b", "INVALID_CURSOR"), ("?page=2", "INVALID_QUERY"),
                 ("?cursor=a&cursor=b", "INVALID_QUERY")]
        for query, code in cases:
            with self.subTest(query):
                self.client.post("/log/clear")
                self.assertError(self.call("GET", INCOMING + query, token=token), 400, code,
                                 violation=code)

    def test_package_files_and_live_state(self):
        self.client.post("/incoming", {"id": "pkg_a", "folderName": "A", "status": "READY",
                                       "files": [{"name": "a.txt", "content": "hello"}]})
        token = self.sign_in(plan="pro")["accessToken"]
        package = self.call("GET", INCOMING, token=token).json()["packages"][0]
        self.assertEqual(package["files"][0]["sizeBytes"], "5")
        self.assertEqual(package["files"][0]["crc32"], f"{zlib.crc32(b'hello'):08x}")
        self.client.post("/incoming/pkg_a", {"closed": True,
                                             "files": [{"name": "b.txt", "content": ""}]})
        live = self.call("GET", "/api/desktop/v1/transfers/pkg_a/live", token=token).json()
        self.assertTrue(live["closed"])
        self.assertEqual([f["name"] for f in live["files"]], ["a.txt", "b.txt"])
        self.assertError(self.call("GET", "/api/desktop/v1/transfers/nope/live", token=token), 404,
                         "TRANSFER_NOT_FOUND")


if __name__ == "__main__":
    unittest.main()
