"""Drives the upload calls from Python as the program's upload engine does, for the service's tests."""

import base64
import uuid
import zlib

DESKTOP = "/api/desktop/v1/uploads"
MIB = 1024 * 1024


def crc_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode("ascii")


def crc_hex(data):
    return f"{zlib.crc32(data):08x}"


def merged_plan(record):
    """The plan's values as the client merges them: directUpload, then upload, then top level."""
    merged = {}
    for place in (record, record.get("upload") or {}, record.get("directUpload") or {}):
        merged.update({k: v for k, v in place.items()
                       if k not in ("upload", "directUpload") and v is not None})
    merged["uploadId"] = record.get("uploadId") or merged.get("uploadId")
    merged["status"] = record.get("status")
    return merged


def plan_problem(record, size):
    """What the client's plan validation refuses in this plan, or None."""
    plan = merged_plan(record)
    if not (plan.get("uploadId") or "").strip():
        return "missing uploadId"
    if "directUpload" in record and "provider" not in plan:
        return "no provider"
    if "provider" in plan and plan["provider"].strip().lower() != "r2":
        return "provider"
    if int(plan.get("fileSize", -1)) != size:
        return "fileSize"
    part_size, count = int(plan.get("partSize", -1)), int(plan.get("partCount", 0))
    if part_size < 0 or (part_size == 0 and size != 0):
        return "partSize"
    if not 1 <= count <= 10000:
        return "partCount"
    complete = (plan.get("status") or "").strip().lower() in ("complete", "completed")
    if plan.get("mode") == "s3_single_put":
        if size > 5 * 1024 * MIB or count != 1 or part_size != size:
            return "single-PUT layout"
        if not complete and not (plan.get("uploadUrl") or "").strip():
            return "single-PUT URL"
        return None
    if plan.get("mode") != "s3_multipart":
        return "mode"
    if size == 0 or part_size == 0 or part_size > 5 * 1024 * MIB:
        return "multipart sizes"
    if part_size < 5 * MIB and count > 1:
        return "non-final multipart parts must be at least 5 MiB"
    if -(-size // part_size) != count:
        return "part count"
    return None


class Sender:
    """One pushed transfer, call by call."""

    def __init__(self, test, access_token=None, route="desktop", session=None):
        """A new pushed transfer of the account, or the transfer of an opened watch `session`."""
        self.t = test
        if session is None:
            made = test.call("POST", "/api/desktop/v1/transfers",
                             {"creationRequestId": str(uuid.uuid4())}, token=access_token)
            test.assertEqual(made.status, 201, made.body)
            session = made.json()
        self.transfer_id = session["transferId"]
        self.token = session["senderToken"]
        self.slug = session["slug"]
        self.route = route
        self.last_record = None

    @property
    def base(self):
        if self.route == "web":
            return f"/api/transfers/{self.transfer_id}/uploads"
        return DESKTOP

    def call(self, method, path, body=None, token=None):
        return self.t.call(method, path, body, token=token or self.token)

    def register(self, name, size, file_id=None):
        file_id = file_id or str(uuid.uuid4())
        resp = self.call("POST", f"/api/transfers/{self.transfer_id}/files",
                         {"fileId": file_id, "name": name, "size": str(size)})
        self.t.assertIn(resp.status, (200, 201), resp.body)
        return file_id

    def init_body(self, file_id, name, data, plan_request_id=None, with_crc=True):
        body = {"fileId": file_id, "fileName": name, "fileSize": str(len(data)),
                "planRequestId": plan_request_id or str(uuid.uuid4()),
                "supportsDirectUpload": True, "transferId": self.transfer_id}
        if with_crc:
            body["crc32"] = crc_hex(data)
        return body

    def init(self, body):
        path = DESKTOP + "/init" if self.route == "desktop" else self.base
        resp = self.call("POST", path, body)
        self.t.assertIn(resp.status, (200, 201), resp.body)
        self.last_record = resp.json()
        return self.last_record

    def sign(self, upload_id, parts):
        """parts: [(number, bytes)] -> {number: SignedPartUrl}."""
        resp = self.call("POST", f"{self.base}/{upload_id}/parts",
                         {"partNumbers": [n for n, _ in parts],
                          "parts": [{"checksumCrc32": crc_b64(d), "partNumber": n}
                                    for n, d in parts]})
        self.t.assertEqual(resp.status, 200, resp.body)
        return {u["partNumber"]: u for u in resp.json()["urls"]}

    def put(self, url, data, required_headers, headers=None):
        sent = dict(required_headers)
        sent.update(headers or {})
        return self.t.client.storage("PUT", url, data, sent)

    def complete(self, upload_id, crc32_hex, parts):
        return self.call("POST", f"{self.base}/{upload_id}/complete",
                         {"crc32": crc32_hex, "parts": parts})

    def upload(self, name, data, with_crc=True, file_id=None):
        """Registers and uploads one file completely; returns its file id."""
        file_id = self.register(name, len(data), file_id)
        plan = merged_plan(self.init(self.init_body(file_id, name, data, with_crc=with_crc)))
        self.t.assertIsNone(plan_problem(self.last_record, len(data)))
        upload_id = plan["uploadId"]
        if plan["mode"] == "s3_single_put":
            put = self.put(plan["uploadUrl"], data, plan.get("requiredHeaders", {}))
            self.t.assertEqual(put.status, 200, put.body)
            done = self.complete(upload_id, crc_hex(data), [])
        else:
            size = plan["partSize"]
            parts = [(n, data[(n - 1) * size:n * size]) for n in range(1, plan["partCount"] + 1)]
            urls = self.sign(upload_id, parts)
            etags = []
            for number, chunk in parts:
                put = self.put(urls[number]["url"], chunk, urls[number]["requiredHeaders"])
                self.t.assertEqual(put.status, 200, put.body)
                etags.append({"checksumCrc32": crc_b64(chunk), "etag": put.headers["etag"],
                              "partNumber": number})
            done = self.complete(upload_id, crc_hex(data), etags)
        self.t.assertEqual(done.status, 200, done.body)
        return file_id

    def finalize(self, options=None):
        return self.call("POST", f"/api/transfers/{self.transfer_id}/finalize", options or {})
