"""The upload calls refuse what a correct upload engine never sends, as client faults."""

import unittest
import uuid

from .base import ServiceTestCase
from .sender import MIB, Sender, crc_b64, crc_hex, merged_plan

DATA = bytes(range(256)) * (44 * 1024)  # 11 MiB: three parts


class SenderTokenTest(ServiceTestCase):
    def test_sender_calls_demand_this_transfers_sender_token(self):
        tokens = self.sign_in(plan="pro")
        mine = Sender(self, tokens["accessToken"])
        other = Sender(self, tokens["accessToken"])
        upload_id = mine.init(mine.init_body(mine.register("a", 3), "a", b"abc"))["uploadId"]
        web = f"/api/transfers/{mine.transfer_id}/uploads"
        calls = [("POST", f"/api/transfers/{mine.transfer_id}/files",
                  {"fileId": str(uuid.uuid4()), "name": "b", "size": "1"}),
                 ("POST", "/api/desktop/v1/uploads/init", {}),
                 ("POST", web, {}),
                 ("GET", f"{web}/{upload_id}/status", None),
                 ("POST", f"{web}/{upload_id}/parts", {}),
                 ("POST", f"/api/desktop/v1/uploads/{upload_id}/complete", {}),
                 ("DELETE", f"{web}/{upload_id}", None),
                 ("POST", f"/api/transfers/{mine.transfer_id}/finalize", {}),
                 ("POST", f"/api/transfers/{mine.transfer_id}/session", {"action": "heartbeat"})]
        tokens_and_codes = [("the account token", tokens["accessToken"], 401, "WRONG_TOKEN_KIND"),
                            ("no token", None, 401, "SIGN_IN_REQUIRED"),
                            ("another transfer's token", other.token, 403, "WRONG_TRANSFER_TOKEN")]
        for label, token, status, code in tokens_and_codes:
            for method, path, body in calls:
                if code == "WRONG_TRANSFER_TOKEN" and "/api/desktop/" in path:
                    continue  # those paths name no transfer: the token decides
                with self.subTest(label, path=path):
                    self.client.post("/log/clear")
                    self.assertError(self.call(method, path, body, token=token), status, code,
                                     violation=code)

    def test_desktop_calls_of_another_transfers_upload(self):
        access = self.sign_in()["accessToken"]
        mine, other = Sender(self, access), Sender(self, access)
        upload_id = mine.init(mine.init_body(mine.register("a", 3), "a", b"abc"))["uploadId"]
        self.assertError(other.call("GET", f"/api/desktop/v1/uploads/{upload_id}/status"), 404,
                         "UPLOAD_OF_ANOTHER_TRANSFER", violation="UPLOAD_OF_ANOTHER_TRANSFER")


class InitAndSigningTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.sender = Sender(self, self.sign_in()["accessToken"])
        self.file_id = self.sender.register("big.bin", len(DATA))

    def test_init_bodies(self):
        fresh = lambda: self.sender.init_body(self.file_id, "big.bin", DATA)  # noqa: E731
        taken = self.sender.init_body(self.file_id, "big.bin", DATA)
        self.sender.init(taken)
        good = fresh()
        cases = [
            ("size as a number", dict(good, fileSize=len(DATA)), "INVALID_FIELD_TYPE"),
            ("direct upload off", dict(good, supportsDirectUpload=False), "INVALID_FIELD_TYPE"),
            ("upper-case crc32", dict(good, crc32="ABCDEF01"), "INVALID_FIELD_TYPE"),
            ("no planRequestId", {k: v for k, v in good.items() if k != "planRequestId"},
             "MISSING_FIELD"),
            ("another transfer", dict(good, transferId="tr_other"), "TRANSFER_MISMATCH"),
            ("unregistered file", dict(good, fileId=str(uuid.uuid4())), "FILE_NOT_REGISTERED"),
            ("size unlike the registration", dict(good, fileSize="12"), "FILE_MISMATCH"),
            ("name unlike the registration", dict(good, fileName="other.bin"), "FILE_MISMATCH"),
            ("a used planRequestId for another size",
             dict(taken, fileSize="12", fileId=self.sender.register("c", 12), fileName="c"),
             "IDEMPOTENCY_CONFLICT"),
        ]
        for label, body, code in cases:
            with self.subTest(label):
                self.client.post("/log/clear")
                if code != "IDEMPOTENCY_CONFLICT" and "planRequestId" in body:
                    body = dict(body, planRequestId=str(uuid.uuid4()))
                resp = self.sender.call("POST", "/api/desktop/v1/uploads/init", body)
                self.assertError(resp, {"FILE_NOT_REGISTERED": 404,
                                        "IDEMPOTENCY_CONFLICT": 409}.get(code, 400), code,
                                 violation=code)

    def test_registration(self):
        path = f"/api/transfers/{self.sender.transfer_id}/files"
        again = self.sender.call("POST", path, {"fileId": self.file_id, "name": "big.bin",
                                                "size": str(len(DATA))})
        self.assertEqual((again.status, again.json()), (200, {"fileId": self.file_id}))
        cases = [({"fileId": self.file_id, "name": "big.bin", "size": "1"}, 409, "FILE_ID_CONFLICT"),
                 ({"fileId": str(uuid.uuid4()), "name": "../x", "size": "1"}, 400,
                  "INVALID_FILE_NAME"),
                 ({"fileId": str(uuid.uuid4()), "name": "/abs", "size": "1"}, 400,
                  "INVALID_FILE_NAME"),
                 ({"fileId": str(uuid.uuid4()), "name": "a", "size": "01"}, 400,
                  "INVALID_FIELD_TYPE")]
        for body, status, code in cases:
            with self.subTest(body=body):
                self.client.post("/log/clear")
                self.assertError(self.sender.call("POST", path, body), status, code,
                                 violation=code)

    def test_signing_requests(self):
        upload_id = self.sender.init(self.sender.init_body(self.file_id, "big.bin", DATA))["uploadId"]
        self.client.post("/settings", {"maxPartBatchSize": 2})
        good = crc_b64(b"x")
        entry = lambda n, c=good: {"checksumCrc32": c, "partNumber": n}  # noqa: E731
        cases = [
            ("too many parts", {"partNumbers": [1, 2, 3], "parts": [entry(1), entry(2), entry(3)]},
             "PART_BATCH_TOO_LARGE"),
            ("numbers unlike the parts", {"partNumbers": [2, 1], "parts": [entry(1), entry(2)]},
             "PART_LIST_MISMATCH"),
            ("part 0", {"partNumbers": [0], "parts": [entry(0)]}, "INVALID_PART_NUMBER"),
            ("part past the end", {"partNumbers": [4], "parts": [entry(4)]}, "INVALID_PART_NUMBER"),
            ("a part twice", {"partNumbers": [1, 1], "parts": [entry(1), entry(1)]},
             "DUPLICATE_PART"),
            ("hex checksum", {"partNumbers": [1], "parts": [entry(1, crc_hex(b"x"))]},
             "INVALID_CHECKSUM"),
            ("no batch", {"partNumbers": [], "parts": []}, "EMPTY_PART_BATCH"),
            ("keys out of order", b'{"parts":[],"partNumbers":[]}', "KEY_ORDER"),
            ("part number as text", {"partNumbers": ["1"], "parts": [entry(1)]},
             "INVALID_FIELD_TYPE"),
        ]
        for label, body, code in cases:
            with self.subTest(label):
                self.client.post("/log/clear")
                resp = self.sender.call("POST", f"/api/desktop/v1/uploads/{upload_id}/parts", body)
                self.assertError(resp, 400, code, violation=code)
        signed = self.sender.sign(upload_id, [(3, b"y"), (1, b"x")])
        self.assertEqual(signed[3]["contentLength"], str(len(DATA) - 10 * MIB))
        self.assertEqual(signed[1]["contentLength"], str(5 * MIB))

    def test_signing_a_single_put_upload(self):
        file_id = self.sender.register("small", 3)
        upload_id = self.sender.init(self.sender.init_body(file_id, "small", b"abc"))["uploadId"]
        self.assertError(self.sender.call("POST", f"/api/desktop/v1/uploads/{upload_id}/parts",
                                          {"partNumbers": [1], "parts": [{"checksumCrc32": crc_b64(b"abc"),
                                                                          "partNumber": 1}]}),
                         409, "NOT_MULTIPART", violation="NOT_MULTIPART")


class CompletionTest(ServiceTestCase):
    def test_completion_checks_every_part(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        file_id = sender.register("big.bin", len(DATA))
        upload_id = merged_plan(sender.init(sender.init_body(file_id, "big.bin", DATA)))["uploadId"]
        parts = [(n, DATA[(n - 1) * 5 * MIB:n * 5 * MIB]) for n in (1, 2, 3)]
        urls = sender.sign(upload_id, parts)
        listed = []
        for number, chunk in parts[:2]:
            put = sender.put(urls[number]["url"], chunk, urls[number]["requiredHeaders"])
            listed.append({"checksumCrc32": crc_b64(chunk), "etag": put.headers["etag"],
                           "partNumber": number})
        missing = listed + [{"etag": "x", "partNumber": 3}]
        self.assertError(sender.complete(upload_id, crc_hex(DATA), missing), 400,
                         "PART_NOT_UPLOADED", violation="PART_NOT_UPLOADED")
        put = sender.put(urls[3]["url"], parts[2][1], urls[3]["requiredHeaders"])
        listed.append({"etag": put.headers["etag"].strip('"'), "partNumber": 3})
        cases = [
            ("parts out of order", crc_hex(DATA), [listed[1], listed[0], listed[2]],
             "INVALID_PART_LIST"),
            ("a part left out", crc_hex(DATA), listed[:2], "INVALID_PART_LIST"),
            ("a wrong ETag", crc_hex(DATA), [dict(listed[0], etag="abc")] + listed[1:],
             "ETAG_MISMATCH"),
            ("a wrong part checksum", crc_hex(DATA),
             [dict(listed[0], checksumCrc32=crc_b64(b"z"))] + listed[1:], "PART_CHECKSUM_MISMATCH"),
            ("a wrong file crc32", crc_hex(b"z"), listed, "CRC32_MISMATCH"),
        ]
        for label, crc, body_parts, code in cases:
            with self.subTest(label):
                self.client.post("/log/clear")
                self.assertError(sender.complete(upload_id, crc, body_parts), 400, code,
                                 violation=code)
        self.client.post("/log/clear")
        first = sender.complete(upload_id, crc_hex(DATA), listed)
        again = sender.complete(upload_id, crc_hex(DATA), listed)  # a retry after a lost answer
        self.assertEqual((first.status, again.status), (200, 200), (first.body, again.body))
        self.assertEqual(self.violations(), [])

    def test_single_put_completed_before_its_put(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        file_id = sender.register("a", 3)
        upload_id = sender.init(sender.init_body(file_id, "a", b"abc"))["uploadId"]
        self.assertError(sender.complete(upload_id, crc_hex(b"abc"), []), 409,
                         "UPLOAD_INCOMPLETE", violation="UPLOAD_INCOMPLETE")


class FinalizeTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.sender = Sender(self, self.sign_in()["accessToken"])

    def test_finalize_bodies(self):
        self.sender.upload("a.txt", b"abc")
        cases = [
            ({"title": 5}, 400, "INVALID_FIELD_TYPE"),
            ({"expiresInHours": "24"}, 400, "INVALID_FIELD_TYPE"),
            ({"expiresInHours": 2**32}, 400, "INVALID_FIELD_TYPE"),
            ({"recipientEmails": "a@example.test"}, 400, "INVALID_FIELD_TYPE"),
            ({"password": None}, 400, "INVALID_FIELD_TYPE"),
            ({"subject": "x"}, 400, "UNEXPECTED_FIELD"),
            ({"title": " Trip"}, 400, "FINALIZE_OPTIONS_INVALID"),
            ({"title": ""}, 400, "FINALIZE_OPTIONS_INVALID"),
            ({"password": "short"}, 400, "FINALIZE_OPTIONS_INVALID"),
            ({"recipientEmails": []}, 400, "FINALIZE_OPTIONS_INVALID"),
            ({"title": "x" * 201}, 400, "FINALIZE_OPTIONS_INVALID"),
        ]
        for body, status, code in cases:
            with self.subTest(body=body):
                self.client.post("/log/clear")
                self.assertError(self.sender.finalize(body), status, code, violation=code)

    def test_service_side_refusals_are_not_client_faults(self):
        self.sender.upload("a.txt", b"abc")
        self.assertError(self.sender.finalize({"expiresInHours": 0}), 400, "INVALID_EXPIRY")
        self.client.post("/settings", {"transactionalEmail": False})
        self.assertError(self.sender.finalize({"recipientEmails": ["b@example.test"]}), 422,
                         "TRANSACTIONAL_EMAIL_DISABLED")
        options = {"message": "Hi\nthere", "password": " " * 8, "title": "Trip \u0085"}
        first, again = self.sender.finalize(options), self.sender.finalize(options)
        self.assertEqual((first.status, again.status), (200, 200), first.body)
        self.assertError(self.sender.finalize({}), 409, "ALREADY_FINALIZED",
                         violation="ALREADY_FINALIZED")

    def test_finalize_before_every_file_is_uploaded(self):
        self.sender.upload("a.txt", b"abc")
        self.sender.register("b.txt", 3)
        self.assertError(self.sender.finalize(), 409, "UPLOADS_INCOMPLETE",
                         violation="UPLOADS_INCOMPLETE")


if __name__ == "__main__":
    unittest.main()
