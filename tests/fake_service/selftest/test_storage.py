import base64
import http.client
import os
import time
import unittest
from unittest import mock
from urllib.parse import parse_qsl, urlencode, urlsplit

from tests.fake_service import presign
from tests.fake_service.client import USER_AGENT
from tests.fake_service.presign import Presigner

from .base import ServiceTestCase
from .sender import MIB, Sender, crc_b64, merged_plan

PART = os.urandom(5 * MIB)
DATA = PART + b"tail"


def replace_query(url, name, value):
    head, query = url.split("?", 1)
    pairs = [(k, value if k == name else v) for k, v in parse_qsl(query, keep_blank_values=True)]
    return head + "?" + urlencode(pairs)


class StoragePutTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.sender = Sender(self, self.sign_in()["accessToken"])
        file_id = self.sender.register("f.bin", len(DATA))
        self.upload_id = merged_plan(self.sender.init(
            self.sender.init_body(file_id, "f.bin", DATA)))["uploadId"]
        self.signed = self.sender.sign(self.upload_id, [(1, PART)])[1]

    def put(self, url=None, data=PART, headers=None, drop=()):
        sent = {k: v for k, v in self.signed["requiredHeaders"].items() if k not in drop}
        sent.update(headers or {})
        return self.client.storage("PUT", url or self.signed["url"], data, sent)

    def received(self):
        return self.client.get(f"/uploads/{self.upload_id}")["partsReceived"]

    def assertStorageError(self, resp, status, code, violation=None):
        self.assertEqual(resp.status, status, resp.body)
        self.assertIn(f"<Code>{code}</Code>".encode(), resp.body)
        self.assertEqual(resp.headers["content-type"], "application/xml")
        self.assertEqual(self.violations(), [violation] if violation else [])

    def test_refusals(self):
        wrong = bytes([PART[0] ^ 1]) + PART[1:]
        signature = dict(parse_qsl(urlsplit(self.signed["url"]).query))["X-Amz-Signature"]
        tampered = replace_query(self.signed["url"], "X-Amz-Signature",
                                 ("0" if signature[0] != "0" else "1") + signature[1:])
        other_part = self.signed["url"].replace("-part1?", "-part2?")
        cases = [
            ("bytes unlike their CRC-32", {"data": wrong}, 400, "BadDigest", None),
            ("no checksum header", {"drop": ("x-amz-checksum-crc32",)}, 400, "InvalidRequest",
             "PRESIGNED_INVALIDREQUEST"),
            ("another checksum header",
             {"headers": {"x-amz-checksum-crc32": crc_b64(b"other")}}, 403,
             "SignatureDoesNotMatch", "PRESIGNED_SIGNATUREDOESNOTMATCH"),
            ("a longer body than signed", {"data": PART + b"x"}, 403, "SignatureDoesNotMatch",
             "STORAGE_CONTENT_LENGTH"),
            ("a tampered signature", {"url": tampered}, 403, "SignatureDoesNotMatch",
             "PRESIGNED_SIGNATUREDOESNOTMATCH"),
            ("the signature of another path", {"url": other_part}, 403, "SignatureDoesNotMatch",
             "PRESIGNED_SIGNATUREDOESNOTMATCH"),
            ("no signature", {"url": self.signed["url"].split("?")[0]}, 403, "AccessDenied",
             "PRESIGNED_ACCESSDENIED"),
        ]
        for label, call, status, code, violation in cases:
            with self.subTest(label):
                self.client.post("/log/clear")
                self.assertStorageError(self.put(**call), status, code, violation)
        self.assertEqual(self.received(), [])
        good = self.put()
        self.assertEqual(good.status, 200, good.body)
        self.assertEqual(good.headers["x-amz-checksum-crc32"], crc_b64(PART))
        self.assertEqual([p["partNumber"] for p in self.received()], [1])

    def test_a_put_without_content_length(self):
        conn = self.client.connect()
        try:
            conn.request("PUT", self.signed["url"][len(self.service.base_url):], body=iter([PART]),
                         headers={"User-Agent": USER_AGENT,
                                  **self.signed["requiredHeaders"]}, encode_chunked=True)
            resp = conn.getresponse()
            body = resp.read()
        finally:
            conn.close()
        self.assertEqual((resp.status, resp.getheader("connection")), (411, "close"))
        self.assertIn(b"<Code>MissingContentLength</Code>", body)
        self.assertEqual(self.violations(), ["STORAGE_NO_CONTENT_LENGTH"])

    def test_expired_urls_are_refused_until_signed_again(self):
        self.client.post("/storage/expire")
        self.assertStorageError(self.put(), 403, "AccessDenied")
        self.assertIn(b"Request has expired", self.put().body)
        fresh = self.sender.sign(self.upload_id, [(1, PART)])[1]
        self.assertEqual(self.client.storage("PUT", fresh["url"], PART,
                                             fresh["requiredHeaders"]).status, 200)

    def test_query_binding(self):
        self.client.post("/settings", {"checksumBinding": "query"})
        signed = self.sender.sign(self.upload_id, [(1, PART)])[1]
        self.assertEqual(signed["requiredHeaders"], {})
        query = dict(parse_qsl(urlsplit(signed["url"]).query))
        self.assertEqual(query["x-amz-checksum-crc32"], crc_b64(PART))
        self.assertEqual(query["X-Amz-SignedHeaders"], "content-length;host")
        changed = PART[:-1] + bytes([PART[-1] ^ 1])  # unlike its CRC-32, whatever PART holds
        self.assertStorageError(self.client.storage("PUT", signed["url"], changed), 400,
                                "BadDigest")
        self.assertEqual(self.client.storage("PUT", signed["url"], PART).status, 200)

    def test_authorization_sent_to_storage_is_a_client_fault(self):
        resp = self.put(headers={"Authorization": f"Bearer {self.sender.token}"})
        self.assertEqual(resp.status, 200)
        self.assertEqual(self.violations(), ["STORAGE_AUTHORIZATION"])

    def test_faults_on_storage_paths(self):
        self.client.post("/faults", {"method": "PUT", "path": "/storage/*", "kind": "status",
                                     "status": 503, "bodyText": "<Error>SlowDown</Error>"})
        conn = self.client.connect()
        try:
            first = self.client.storage("PUT", self.signed["url"], PART,
                                        self.signed["requiredHeaders"], conn=conn)
            # The refused body was read, so the same connection carries the next PUT.
            second = self.client.storage("PUT", self.signed["url"], PART,
                                         self.signed["requiredHeaders"], conn=conn)
        finally:
            conn.close()
        self.assertEqual((first.status, second.status), (503, 200))
        self.client.post("/faults", {"path": "/storage/*", "kind": "close"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.put()
        self.assertEqual([e["fault"] for e in self.client.get("/log?path=/storage/*")["entries"]],
                         ["status", None, "close"])

    def test_a_slow_fault_reads_the_body_at_its_rate_and_stores_it(self):
        self.client.post("/faults", {"method": "PUT", "path": "/storage/*", "kind": "slow",
                                     "rateBps": 20 * MIB})
        start = time.monotonic()
        resp = self.put()
        self.assertGreaterEqual(time.monotonic() - start, 0.2)  # 5 MiB at 20 MiB/s
        self.assertEqual(resp.status, 200, resp.body)
        self.assertEqual([p["partNumber"] for p in self.received()], [1])
        self.assertEqual([e["fault"] for e in self.client.get("/log?path=/storage/*")["entries"]],
                         ["slow"])
        self.assertEqual(self.violations(), [])

    def test_an_accept_fault_answers_its_etag_and_stores_nothing(self):
        self.client.post("/faults", {"method": "PUT", "path": "/storage/*", "kind": "accept",
                                     "etag": '"chosen"', "rateBps": 50 * MIB})
        wrong = bytes([PART[0] ^ 1]) + PART[1:]  # storage itself would refuse these bytes
        resp = self.put(data=wrong)
        self.assertEqual((resp.status, resp.headers["etag"]), (200, '"chosen"'))
        self.assertEqual(self.received(), [])
        [entry] = self.client.get("/log?path=/storage/*")["entries"]
        self.assertEqual((entry["fault"], entry["status"], entry["bodyBytes"]),
                         ("accept", 200, len(PART)))
        self.assertEqual(self.put().status, 200)  # used up: storage again
        self.assertEqual([p["partNumber"] for p in self.received()], [1])

    def test_the_log_keeps_every_header_name_in_order(self):
        conn = self.client.connect()
        try:
            conn.putrequest("PUT", self.signed["url"][len(self.service.base_url):],
                            skip_accept_encoding=True)
            conn.putheader("User-Agent", USER_AGENT)
            conn.putheader("Content-Length", str(len(PART)))
            for name, value in self.signed["requiredHeaders"].items():
                conn.putheader(name, value)
                conn.putheader(name.upper(), value)
            conn.endheaders(PART)
            conn.getresponse().read()
        finally:
            conn.close()
        [entry] = self.client.get("/log?path=/storage/*")["entries"]
        self.assertEqual(entry["headerNames"][-2:],
                         ["x-amz-checksum-crc32", "X-AMZ-CHECKSUM-CRC32"])


class StorageGetTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.urandom(3000)
        encoded = base64.b64encode(self.data).decode()
        seeded = self.client.post("/transfers",
                                  {"files": [{"name": "a.bin", "contentBase64": encoded}]})
        created = self.call("POST", "/api/desktop/v1/downloads/create",
                            {"pagedManifest": True, "slug": seeded["slug"]}).json()
        self.url = created["manifest"]["files"][0]["url"]

    def get(self, wanted=None, url=None):
        return self.client.storage("GET", url or self.url,
                                   headers=None if wanted is None else {"Range": wanted})

    def test_ranges(self):
        size = len(self.data)
        cases = [(None, 200, None, self.data),
                 ("bytes=0-99", 206, f"bytes 0-99/{size}", self.data[:100]),
                 ("bytes=2900-4000", 206, f"bytes 2900-{size - 1}/{size}", self.data[2900:]),
                 ("bytes=3000-3001", 416, f"bytes */{size}", b"")]
        for wanted, status, content_range, body in cases:
            with self.subTest(wanted):
                resp = self.get(wanted)
                self.assertEqual((resp.status, resp.headers.get("content-range"), resp.body),
                                 (status, content_range, body))
        self.assertEqual(self.violations(), [])
        suffix = self.get("bytes=-10")
        self.assertEqual((suffix.status, suffix.body), (206, self.data[-10:]))
        self.assertEqual(self.violations(), ["RANGE_FORM"])  # the client sends first-last only

    def test_storage_that_ignores_ranges(self):
        self.client.post("/settings", {"storageIgnoresRange": True})
        resp = self.get("bytes=0-9")
        self.assertEqual((resp.status, len(resp.body)), (200, len(self.data)))

    def test_expired_and_tampered_urls(self):
        tampered = replace_query(self.url, "X-Amz-Expires", "999999")
        resp = self.get(url=tampered)
        self.assertEqual(resp.status, 403)
        self.assertIn(b"SignatureDoesNotMatch", resp.body)
        self.client.post("/log/clear")
        self.client.post("/storage/expire")
        resp = self.get("bytes=0-9")
        self.assertEqual(resp.status, 403)
        self.assertIn(b"Request has expired", resp.body)
        self.assertEqual(self.violations(), [])

    def test_cut_body(self):
        self.client.post("/faults", {"path": "/storage/*", "kind": "cut", "cutAfter": 1000})
        conn = self.client.connect()
        try:
            conn.request("GET", self.url[len(self.service.base_url):],
                         headers={"User-Agent": USER_AGENT, "Range": "bytes=0-2999"})
            resp = conn.getresponse()
            self.assertEqual(resp.status, 206)
            with self.assertRaises(http.client.IncompleteRead) as caught:
                resp.read()
            self.assertEqual(caught.exception.partial, self.data[:1000])
        finally:
            conn.close()


class PresignerTest(unittest.TestCase):
    def test_expiry_follows_the_clock(self):
        signer = Presigner()
        url = signer.sign("http://127.0.0.1:1", "GET", "/storage/b/k", 60)
        query = urlsplit(url).query
        headers = {"host": "127.0.0.1:1"}.get
        self.assertIsNone(signer.verify("GET", "/storage/b/k", query, headers))
        real = presign.time.time
        with mock.patch.object(presign.time, "time", lambda: real() + 62):
            refusal = signer.verify("GET", "/storage/b/k", query, headers)
        self.assertEqual((refusal.status, refusal.message, refusal.violation),
                         (403, "Request has expired", False))
        self.assertEqual(signer.verify("PUT", "/storage/b/k", query, headers).code,
                         "SignatureDoesNotMatch")


if __name__ == "__main__":
    unittest.main()
