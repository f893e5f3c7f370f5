"""The download side's test shapes: raw manifest entries, range support said apart from served,
storage GET bodies shorter or longer than their range, paced bodies, and a benchmark's origin."""

import http.client
import os
import threading
import time
import zlib
from urllib.parse import urlsplit

from tests.fake_service.client import USER_AGENT, ControlError
from tests.fake_service.download_routes import form_encode

from .base import ServiceTestCase

CREATE = "/api/desktop/v1/downloads/create"
DOWNLOADS = "/api/desktop/v1/downloads"


class DownloadShapeTestCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.urandom(3000)
        self.other = b"other content"
        seeded = self.client.post("/transfers", {"files": [
            {"name": "dir/a.bin", "contentBase64": _b64(self.data)},
            {"name": "b.txt", "content": self.other.decode()}]})
        self.file_ids = [f["fileId"] for f in
                         self.client.get(f"/transfers/{seeded['id']}/files")["files"]]
        created = self.call("POST", CREATE, {"pagedManifest": True, "slug": seeded["slug"]})
        self.assertEqual(created.status, 200, created.body)
        self.download_id = created.json()["downloadId"]

    def pages(self, kind="manifest"):
        """Every file of the manifest (or of a renewal), walking the cursors."""
        base = f"{DOWNLOADS}/{self.download_id}/{kind}"
        files, query = [], "paged=1"
        while True:
            resp = self.call("GET" if kind == "manifest" else "POST", f"{base}?{query}",
                             None if kind == "manifest" else {})
            self.assertEqual(resp.status, 200, resp.body)
            page = resp.json()
            files += page["files"]
            if "nextCursor" not in page:
                return files
            query = "paged=1&cursor=" + form_encode(page["nextCursor"])

    def ranged(self, url, first, last):
        conn = self.client.connect()
        try:
            conn.request("GET", _target(url),
                         headers={"User-Agent": USER_AGENT, "Range": f"bytes={first}-{last}"})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()


def _b64(data):
    import base64
    return base64.b64encode(data).decode()


def _target(url):
    parts = urlsplit(url)
    return parts.path + "?" + parts.query


class RawManifestTest(DownloadShapeTestCase):
    def test_entries_are_sent_verbatim_with_fresh_urls_for_their_objects(self):
        a, b = self.file_ids
        manifest = [
            {"@object": a, "fileId": a, "fileName": "a.bin", "sizeBytes": 999, "crc32": "zz",
             "rangeSupported": None, "relativePath": None},
            {"@object": a, "fileName": "shares-a.bin", "sizeBytes": "3000", "rangeSupported": False},
            {"fileName": "foreign.bin", "url": "https://storage.elsewhere.invalid/x?sig=1",
             "sizeBytes": 1},
            {"fileName": "no-url.bin"},
        ]
        renew = [{"@object": b, "fileName": "renamed.txt", "sizeBytes": len(self.other),
                  "crc32": f"{zlib.crc32(self.other):08X}"}]
        self.client.post("/settings", {"manifestPageSize": 3})
        self.client.post(f"/downloads/{self.download_id}/entries",
                         {"manifest": manifest, "renew": renew})

        listed = self.pages()
        self.assertEqual([{k: v for k, v in f.items() if k != "url" or "@object" not in e}
                          for f, e in zip(listed, manifest)],
                         [{k: v for k, v in e.items() if k != "@object"} for e in manifest])
        self.assertEqual(len(listed), len(manifest))
        self.assertNotIn("url", listed[3])
        self.assertEqual(listed[2]["url"], manifest[2]["url"])
        for shared in listed[:2]:
            self.assertEqual(self.client.storage("GET", shared["url"]).body, self.data)

        renewed = self.pages("renew")
        self.assertEqual(len(renewed), 1)
        self.assertEqual(renewed[0]["fileName"], "renamed.txt")
        self.assertEqual(self.client.storage("GET", renewed[0]["url"]).body, self.other)

        # A later page signs again: URLs expired meanwhile are replaced.
        self.client.post("/storage/expire")
        self.assertEqual(self.client.storage("GET", listed[0]["url"]).status, 403)
        self.assertEqual(self.client.storage("GET", self.pages()[0]["url"]).body, self.data)
        self.assertEqual(self.violations(), [])

    def test_without_renew_entries_renewals_carry_the_manifest_entries_and_null_resets(self):
        a, _ = self.file_ids
        self.client.post(f"/downloads/{self.download_id}/entries",
                         {"manifest": [{"@object": a, "fileName": "only.bin"}]})
        self.assertEqual([f["fileName"] for f in self.pages("renew")], ["only.bin"])
        self.client.post(f"/downloads/{self.download_id}/entries", {"manifest": None})
        self.assertEqual([f["fileName"] for f in self.pages()], ["a.bin", "b.txt"])

    def test_bad_entries_are_refused(self):
        a, _ = self.file_ids
        cases = [("not a list", {"manifest": {"fileName": "x"}}),
                 ("not objects", {"manifest": ["x"]}),
                 ("unknown object", {"manifest": [{"@object": "fil_nope"}]}),
                 ("object that is no text", {"manifest": [{"@object": [a]}]}),
                 ("object with its own url", {"renew": [{"@object": a, "url": "http://x/"}]}),
                 ("unknown key", {"files": []})]
        for label, body in cases:
            with self.subTest(label), self.assertRaises(ControlError):
                self.client.post(f"/downloads/{self.download_id}/entries", body)
        with self.assertRaises(ControlError):
            self.client.post("/downloads/dl_unknown/entries", {"manifest": []})


class RangeSupportTest(DownloadShapeTestCase):
    def test_what_manifests_say_is_set_apart_from_what_storage_does(self):
        cases = [("true", False, True, 206), ("false", False, False, 206),
                 ("null", True, None, 200), ("absent", True, "absent", 200)]
        for said, ignores, field, status in cases:
            with self.subTest(said=said, ignores=ignores):
                self.client.post("/settings", {"manifestRangeSupported": said,
                                               "storageIgnoresRange": ignores})
                entry = self.pages()[0]
                self.assertEqual(entry.get("rangeSupported", "absent"), field)
                got, headers, body = self.ranged(entry["url"], 0, 9)
                self.assertEqual(got, status)
                self.assertEqual(body, self.data[:10] if status == 206 else self.data)
        with self.assertRaises(ControlError):
            self.client.post("/settings", {"manifestRangeSupported": "maybe"})


class ResizedBodyTest(DownloadShapeTestCase):
    def setUp(self):
        super().setUp()
        self.url = self.pages()[0]["url"]

    def test_short_and_long_bodies_are_complete_messages_that_keep_their_headers(self):
        size = len(self.data)
        cases = [("short", None, 0, 99, self.data[:99]),
                 ("short", 10, 100, 199, self.data[100:190]),
                 ("short", 500, 0, 99, b""),
                 ("long", None, 0, 99, self.data[:101]),
                 ("long", 5, 100, 199, self.data[100:205]),
                 ("long", 4, size - 2, size - 1, self.data[-2:] + b"\0" * 4)]
        for kind, delta, first, last, expected in cases:
            with self.subTest(kind=kind, delta=delta, first=first):
                fault = {"path": "/storage/*", "kind": kind}
                if delta is not None:
                    fault["deltaBytes"] = delta
                self.client.post("/faults", fault)
                status, headers, body = self.ranged(self.url, first, last)
                self.assertEqual((status, headers["content-range"]),
                                 (206, f"bytes {first}-{last}/{size}"))
                self.assertEqual(headers["content-length"], str(len(expected)))
                self.assertEqual(body, expected)
                self.assertEqual(self.ranged(self.url, first, last)[2],
                                 self.data[first:last + 1])  # used up
        self.assertEqual(self.violations(), [])

    def test_a_short_whole_object_answer(self):
        self.client.post("/settings", {"storageIgnoresRange": True})
        self.client.post("/faults", {"path": "/storage/*", "kind": "short", "deltaBytes": 7})
        status, headers, body = self.ranged(self.url, 0, 99)
        self.assertEqual((status, body), (200, self.data[:-7]))

    def test_resizing_faults_need_a_size_of_0_or_more(self):
        # Any reply may be resized (test_faults.py covers service replies).
        for fault in ({"path": "/storage/*", "kind": "long", "deltaBytes": -1},):
            with self.subTest(fault=fault), self.assertRaises(ControlError):
                self.client.post("/faults", fault)


class PacingTest(DownloadShapeTestCase):
    def test_concurrent_bodies_finish_one_after_another(self):
        pace = 0.3
        self.client.post("/settings", {"storagePaceMs": int(pace * 1000)})
        url = self.pages()[0]["url"]
        finished, bodies = [], {}
        lock = threading.Lock()

        def fetch(i):
            status, _, body = self.ranged(url, i * 1000, i * 1000 + 999)
            with lock:
                finished.append(time.monotonic())
                bodies[i] = (status, body)

        workers = [threading.Thread(target=fetch, args=(i,)) for i in range(3)]
        start = time.monotonic()
        for w in workers:
            w.start()
        for w in workers:
            w.join(10)
        self.assertEqual(bodies, {i: (206, self.data[i * 1000:i * 1000 + 1000]) for i in range(3)})
        finished.sort()
        gaps = [b - a for a, b in zip(finished, finished[1:])]
        self.assertTrue(all(g >= pace - 0.05 for g in gaps), gaps)
        self.assertGreaterEqual(finished[-1] - start, 2 * pace - 0.05)
        with self.assertRaises(ControlError):
            self.client.post("/settings", {"storagePaceMs": -1})


class BenchmarkOriginTest(DownloadShapeTestCase):
    def test_manifest_urls_take_the_set_origin_and_name_files_of_the_object_folder(self):
        origin = "http://127.0.0.1:1"
        self.client.post("/settings", {"storageUrlOrigin": origin})
        folder = self.client.get("/storage/folder")
        for entry, content in zip(self.pages(), (self.data, self.other)):
            self.assertTrue(entry["url"].startswith(origin + folder["pathPrefix"]), entry["url"])
            key = urlsplit(entry["url"]).path[len(folder["pathPrefix"]):]
            with open(os.path.join(folder["folder"], key), "rb") as f:
                self.assertEqual(f.read(), content)
        for bad in ("ftp://host", "http://host/path", "http://", "127.0.0.1:1"):
            with self.subTest(bad), self.assertRaises(ControlError):
                self.client.post("/settings", {"storageUrlOrigin": bad})
        self.client.post("/settings", {"storageUrlOrigin": ""})
        self.assertTrue(self.pages()[0]["url"].startswith(self.service.base_url + "/storage/"))


if __name__ == "__main__":
    import unittest
    unittest.main()
