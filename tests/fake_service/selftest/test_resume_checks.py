"""What a resumed push meets: sender tokens that change on a repeated creation, and the fault of
sending again what the service already reported as stored."""

import os
import uuid
from urllib.parse import urlsplit

from .base import ServiceTestCase
from .sender import MIB, Sender, crc_hex, merged_plan

TWO_PARTS = os.urandom(5 * MIB + 4321)


class RepeatedCreationTest(ServiceTestCase):
    def create(self, access, request_id):
        made = self.call("POST", "/api/desktop/v1/transfers", {"creationRequestId": request_id},
                         token=access)
        self.assertIn(made.status, (200, 201), made.body)
        return made.json()

    def register(self, transfer, token):
        return self.call("POST", f"/api/transfers/{transfer['transferId']}/files",
                         {"fileId": str(uuid.uuid4()), "name": "a.txt", "size": "3"}, token=token)

    def desktop_init(self, transfer, token):
        return self.call("POST", "/api/desktop/v1/uploads/init",
                         {"fileName": "b.txt", "fileSize": "3", "planRequestId": str(uuid.uuid4()),
                          "supportsDirectUpload": True, "transferId": transfer["transferId"],
                          "crc32": crc_hex(b"abc")}, token=token)

    def test_the_same_token_by_default(self):
        access = self.sign_in()["accessToken"]
        request_id = str(uuid.uuid4())
        first = self.create(access, request_id)
        self.assertEqual(self.create(access, request_id), first)
        self.assertEqual(self.register(first, first["senderToken"]).status, 201)
        self.assertEqual(self.violations(), [])

    def test_rotation_retires_the_earlier_token_of_that_transfer_only(self):
        access = self.sign_in()["accessToken"]
        self.client.post("/settings", {"rotateSenderTokenOnCreate": True})
        request_id = str(uuid.uuid4())
        first = self.create(access, request_id)
        other = self.create(access, str(uuid.uuid4()))
        again = self.create(access, request_id)
        self.assertEqual((again["transferId"], again["slug"]), (first["transferId"], first["slug"]))
        self.assertNotEqual(again["senderToken"], first["senderToken"])
        tokens = {t["token"]: t["status"] for t in self.client.get("/tokens?kind=sender")["tokens"]}
        self.assertEqual((tokens[first["senderToken"]], tokens[again["senderToken"]],
                          tokens[other["senderToken"]]), ("rotated", "live", "live"))
        self.assertEqual(self.client.get("/transfers")["transfers"][0]["senderToken"],
                         again["senderToken"])

        # The new token serves both routes; the other transfer keeps its own.
        self.assertEqual(self.register(again, again["senderToken"]).status, 201)
        self.assertEqual(self.desktop_init(again, again["senderToken"]).status, 201)
        self.assertEqual(self.register(other, other["senderToken"]).status, 201)
        self.assertEqual(self.violations(), [])
        for call in (self.register, self.desktop_init):
            with self.subTest(call.__name__):
                self.client.post("/log/clear")
                self.assertError(call(first, first["senderToken"]), 401, "SIGN_IN_REQUIRED",
                                 violation="SIGN_IN_REQUIRED")


class PartResentTest(ServiceTestCase):
    def put(self, sender, target, data):
        """A PUT to a signed part or a single-PUT plan that storage takes."""
        put = sender.put(target.get("url") or target["uploadUrl"], data,
                         target.get("requiredHeaders", {}))
        self.assertEqual(put.status, 200, put.body)
        return put

    def resent(self):
        return [v["path"] for v in self.client.get("/violations")["violations"]
                if v["code"] == "PART_RESENT"]

    def test_a_part_listed_as_stored(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        file_id = sender.register("big.bin", len(TWO_PARTS))
        body = sender.init_body(file_id, "big.bin", TWO_PARTS)
        upload_id = merged_plan(sender.init(body))["uploadId"]
        parts = [(1, TWO_PARTS[:5 * MIB]), (2, TWO_PARTS[5 * MIB:])]
        urls = sender.sign(upload_id, parts)
        # Storing a part twice before any reply listed it is a retry, not a fault.
        self.put(sender, urls[1], parts[0][1])
        self.put(sender, urls[1], parts[0][1])
        self.assertEqual(self.violations(), [])

        status = sender.call("GET", f"{sender.base}/{upload_id}/status")
        self.assertEqual(merged_plan(status.json())["completedPartNumbers"], [1])
        self.put(sender, urls[2], parts[1][1])
        self.assertEqual(self.violations(), [])
        self.put(sender, urls[1], parts[0][1])  # storage takes it, the client should not send it
        self.assertEqual(self.resent(), [urlsplit(urls[1]["url"]).path])

        # A repeated initialisation is a plan reply too: now it lists both parts.
        self.client.post("/log/clear")
        self.assertEqual(merged_plan(sender.init(body))["completedPartNumbers"], [1, 2])
        self.put(sender, urls[2], parts[1][1])
        self.assertEqual(len(self.resent()), 1)
        self.assertEqual(self.client.get(f"/uploads/{upload_id}")["listedParts"], [1, 2])

    def test_a_single_put_reported_complete(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        data = b"single put content"
        file_id = sender.register("one.txt", len(data))
        plan = merged_plan(sender.init(sender.init_body(file_id, "one.txt", data)))
        self.put(sender, plan, data)
        # Stored but not complete: the status hands out a URL and a second PUT is expected.
        again = merged_plan(sender.call("GET", f"{sender.base}/{plan['uploadId']}/status").json())
        self.assertEqual(again["status"], "uploading")
        self.put(sender, again, data)
        self.assertEqual(sender.complete(plan["uploadId"], crc_hex(data), []).status, 200)
        # Completion alone is no listing; the next status reply is.
        late = sender.put(again["uploadUrl"], data, again.get("requiredHeaders", {}))
        self.assertEqual(late.status, 404)
        self.assertEqual(self.violations(), [])

        done = sender.call("GET", f"{sender.base}/{plan['uploadId']}/status").json()
        self.assertEqual(done["status"], "completed")
        late = sender.put(again["uploadUrl"], data, again.get("requiredHeaders", {}))
        self.assertEqual(late.status, 404)
        self.assertEqual(self.violations(), ["PART_RESENT"])
