import os
import unittest
import uuid

from .base import ServiceTestCase
from .sender import MIB, Sender, crc_b64, crc_hex, merged_plan, plan_problem

BIG = os.urandom(2 * 5 * MIB + 12345)  # three parts of the default 5 MiB


class UploadRoundTripTest(ServiceTestCase):
    def test_push_finalize_then_download_by_ranges(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        small = b"hello, storage\n" * 70
        big_id = sender.upload("photos/big.bin", BIG)
        small_id = sender.upload("notes.txt", small)
        empty_id = sender.upload("empty", b"")
        modes = {u["fileName"]: (u["mode"], u["partCount"])
                 for u in self.client.get(f"/uploads?transferId={sender.transfer_id}")["uploads"]}
        self.assertEqual(modes, {"photos/big.bin": ("s3_multipart", 3),
                                 "notes.txt": ("s3_single_put", 1), "empty": ("s3_single_put", 1)})
        done = sender.finalize({"expiresInHours": 24, "title": "Trip"})
        self.assertEqual(done.status, 200, done.body)
        self.assertEqual(done.json()["url"], f"{self.service.base_url}/t/{sender.slug}")

        files = self.client.get(f"/transfers/{sender.transfer_id}/files")["files"]
        self.assertEqual([(f["name"], f["sizeBytes"], f["crc32"], f["complete"]) for f in files],
                         [("photos/big.bin", len(BIG), crc_hex(BIG), True),
                          ("notes.txt", len(small), crc_hex(small), True),
                          ("empty", 0, "00000000", True)])
        for file_id, data in ((big_id, BIG), (small_id, small), (empty_id, b"")):
            self.assertEqual(self.client.control_bytes(
                f"/transfers/{sender.transfer_id}/files/{file_id}/content"), data)

        created = self.call("POST", "/api/desktop/v1/downloads/create",
                            {"pagedManifest": True, "slug": done.json()["slug"]})
        self.assertEqual(created.status, 200, created.body)
        manifest = created.json()["manifest"]
        self.assertEqual(manifest["title"], "Trip")
        entry = manifest["files"][0]
        self.assertEqual((entry["fileName"], entry["relativePath"], entry["sizeBytes"],
                          entry["crc32"]), ("big.bin", "photos/big.bin", str(len(BIG)), crc_hex(BIG)))
        got, step = bytearray(), 4 * MIB
        conn = self.client.connect()
        try:
            for start in range(0, len(BIG), step):
                last = min(start + step, len(BIG)) - 1
                part = self.client.storage("GET", entry["url"],
                                           headers={"Range": f"bytes={start}-{last}"}, conn=conn)
                self.assertEqual(part.status, 206)
                self.assertEqual(part.headers["content-range"], f"bytes {start}-{last}/{len(BIG)}")
                got += part.body
        finally:
            conn.close()
        self.assertEqual(bytes(got), BIG)
        self.assertEqual(self.violations(), [])

    def test_web_route_and_a_file_without_crc(self):
        sender = Sender(self, self.sign_in()["accessToken"], route="web")
        data = os.urandom(6 * MIB)
        sender.upload("no-crc.bin", data, with_crc=False)
        upload = self.client.get(f"/uploads?transferId={sender.transfer_id}")["uploads"][0]
        # Without a CRC-32 nothing can be bound into a single PUT, so the parts carry it.
        self.assertEqual((upload["mode"], upload["partCount"], upload["status"]),
                         ("s3_multipart", 2, "completed"))
        self.assertEqual(self.client.get(f"/transfers/{sender.transfer_id}/files")["files"][0]["crc32"],
                         crc_hex(data))
        self.assertEqual(self.violations(), [])

    def test_resume_reads_stored_parts_and_init_is_idempotent(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        file_id = sender.register("big.bin", len(BIG))
        body = sender.init_body(file_id, "big.bin", BIG)
        plan = merged_plan(sender.init(body))
        parts = [(n, BIG[(n - 1) * 5 * MIB:n * 5 * MIB]) for n in (1, 2, 3)]
        urls = sender.sign(plan["uploadId"], parts)
        etags = {}
        for number, chunk in (parts[0], parts[2]):
            put = sender.put(urls[number]["url"], chunk, urls[number]["requiredHeaders"])
            etags[number] = put.headers["etag"].strip('"')
        again = sender.init(body)  # a resumed run repeats the call with the same planRequestId
        self.assertEqual(again["uploadId"], plan["uploadId"])
        status = sender.call("GET", f"{sender.base}/{plan['uploadId']}/status")
        self.assertEqual(status.status, 200, status.body)
        resumed = merged_plan(status.json())
        self.assertEqual(resumed["status"], "uploading")
        self.assertEqual(resumed["completedPartNumbers"], [1, 3])
        self.assertEqual(resumed["completedParts"],
                         [{"partNumber": n, "etag": etags[n], "checksumCrc32": crc_b64(parts[n - 1][1])}
                          for n in (1, 3)])
        received = self.client.get(f"/uploads/{plan['uploadId']}")["partsReceived"]
        self.assertEqual([(p["partNumber"], p["size"]) for p in received],
                         [(1, 5 * MIB), (3, len(BIG) - 10 * MIB)])

    def test_status_of_a_complete_single_put_has_no_url(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        sender.upload("a.txt", b"abc")
        upload_id = self.client.get("/uploads")["uploads"][0]["uploadId"]
        plan = merged_plan(sender.call("GET", f"{sender.base}/{upload_id}/status").json())
        self.assertEqual(plan["status"], "completed")
        self.assertNotIn("uploadUrl", plan)
        self.assertIsNone(plan_problem(sender.call("GET", f"{sender.base}/{upload_id}/status").json(), 3))

    def test_abort(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        file_id = sender.register("big.bin", len(BIG))
        upload_id = sender.init(sender.init_body(file_id, "big.bin", BIG))["uploadId"]
        chunk = BIG[:5 * MIB]
        url = sender.sign(upload_id, [(1, chunk)])[1]
        path = f"/api/transfers/{sender.transfer_id}/uploads/{upload_id}"
        self.assertEqual(sender.call("DELETE", path).status, 204)
        self.assertError(sender.call("GET", f"{sender.base}/{upload_id}/status"), 404,
                         "UPLOAD_NOT_FOUND")
        put = sender.put(url["url"], chunk, url["requiredHeaders"])
        self.assertEqual(put.status, 404)
        self.assertIn(b"<Code>NoSuchUpload</Code>", put.body)


class TransferTotalsTest(ServiceTestCase):
    """The sizes that listings show follow the complete files, however they got there."""

    def totals(self, transfer_id):
        view = next(t for t in self.client.get("/transfers")["transfers"] if t["id"] == transfer_id)
        self.assertEqual((view["listing"]["totalBytes"], view["listing"]["fileCount"]),
                         (str(view["totalBytes"]), view["fileCount"]))
        return view["totalBytes"], view["fileCount"]

    def test_completions_count_each_file_once(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        a, b, c = b"a" * 10, b"b" * 200, b"c" * 3000
        a_id = sender.upload("a", a)
        self.assertEqual(self.totals(sender.transfer_id), (10, 1))
        c_id = sender.register("c", len(c))  # registered, not yet stored
        sender.upload("dir/b", b)
        self.assertEqual(self.totals(sender.transfer_id), (210, 2))
        sender.upload("a", a, file_id=a_id)  # a second upload of a stored file
        self.assertEqual(self.totals(sender.transfer_id), (210, 2))
        self.assertEqual(len(self.client.get(f"/uploads?transferId={sender.transfer_id}")["uploads"]),
                         3)
        self.assertError(sender.finalize(), 409, "UPLOADS_INCOMPLETE",
                         violation="UPLOADS_INCOMPLETE")
        self.assertIn("Not uploaded yet: c.", sender.finalize().json()["message"])
        sender.upload("c", c, file_id=c_id)
        self.assertEqual(sender.finalize().status, 200)
        self.assertEqual(self.totals(sender.transfer_id), (3210, 3))

    def test_seeded_files_replaced_by_file_id(self):
        file_id = "fil_seeded"
        seeded = self.client.post("/transfers", {"files": [{"name": "x", "content": "abc",
                                                            "fileId": file_id},
                                                           {"name": "y", "content": "de"}]})
        self.assertEqual(self.totals(seeded["id"]), (5, 2))
        self.client.post(f"/transfers/{seeded['id']}/files",
                         {"files": [{"name": "x", "content": "hello!", "fileId": file_id}]})
        self.assertEqual(self.totals(seeded["id"]), (8, 2))
        self.client.post(f"/transfers/{seeded['id']}/files", {"files": [{"name": "z", "content": ""}]})
        self.assertEqual(self.totals(seeded["id"]), (8, 3))


class PlanRuleTest(ServiceTestCase):
    def init_plan(self, sender, size, with_crc):
        file_id = sender.register(f"f{size}-{with_crc}", size)
        body = {"fileId": file_id, "fileName": f"f{size}-{with_crc}", "fileSize": str(size),
                "planRequestId": str(uuid.uuid4()), "supportsDirectUpload": True,
                "transferId": sender.transfer_id}
        if with_crc:
            body["crc32"] = "0badf00d"
        return sender.init(body)

    def test_every_plan_passes_the_client_checks(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        sizes = [0, 1, 5 * MIB, 5 * MIB + 1, 50 * MIB + 7, 60 * 1024 * MIB, 5 * 1024 * 1024 * MIB]
        for shape in ("directUpload", "upload", "flat"):
            self.client.post("/settings", {"planShape": shape})
            for size in sizes:
                for with_crc in (True, False):
                    with self.subTest(shape=shape, size=size, crc=with_crc):
                        record = self.init_plan(sender, size, with_crc)
                        self.assertIsNone(plan_problem(record, size), record)
                        plan = merged_plan(record)
                        if plan["partCount"] > 1:
                            self.assertGreaterEqual(plan["partSize"], 5 * MIB)

    def test_layout_limits(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        huge = merged_plan(self.init_plan(sender, 60 * 1024 * MIB, False))
        self.assertLessEqual(huge["partCount"], 10000)
        self.assertEqual(huge["partSize"] % MIB, 0)
        file_id = sender.register("too-big", 5 * 1024 * 1024 * MIB + 1)
        body = {"fileId": file_id, "fileName": "too-big", "fileSize": str(5 * 1024 * 1024 * MIB + 1),
                "planRequestId": str(uuid.uuid4()), "supportsDirectUpload": True,
                "transferId": sender.transfer_id}
        self.assertError(sender.call("POST", "/api/desktop/v1/uploads/init", body), 400,
                         "FILE_TOO_LARGE")

    def test_part_size_setting_keeps_the_5_mib_rule(self):
        for value in (5 * MIB - 1, 0, 6 * 1024 * MIB):
            with self.subTest(value=value), self.assertRaises(AssertionError):
                self.client.post("/settings", {"partSizeBytes": value})
        self.client.post("/settings", {"partSizeBytes": 8 * MIB, "singlePutMaxBytes": 0})
        sender = Sender(self, self.sign_in()["accessToken"])
        plan = merged_plan(self.init_plan(sender, 20 * MIB, True))
        self.assertEqual((plan["mode"], plan["partSize"], plan["partCount"]),
                         ("s3_multipart", 8 * MIB, 3))

    def test_completion_refuses_a_short_non_final_part(self):
        # Storage's own rule, met by every plan; forced here through a hand-made upload record.
        sender = Sender(self, self.sign_in()["accessToken"])
        file_id = sender.register("x", 6 * MIB)
        upload_id = sender.init(sender.init_body(file_id, "x", b"\0" * (6 * MIB)))["uploadId"]
        upload = self.service.state.uploads[upload_id]
        upload.part_size, upload.part_count = 3 * MIB, 2
        etags = []
        for number in (1, 2):
            chunk = b"\0" * (3 * MIB)
            url = sender.sign(upload_id, [(number, chunk)])[number]
            put = sender.put(url["url"], chunk, url["requiredHeaders"])
            etags.append({"etag": put.headers["etag"], "partNumber": number})
        self.assertError(sender.complete(upload_id, crc_hex(b"\0" * (6 * MIB)), etags), 400,
                         "ENTITY_TOO_SMALL", violation="ENTITY_TOO_SMALL")


if __name__ == "__main__":
    unittest.main()
