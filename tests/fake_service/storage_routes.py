"""The object store over HTTP: presigned PUTs of upload parts (CRC-32 checked while streaming to
disk) and presigned ranged GETs of stored objects. Errors come as XML, as storage services send."""

import hashlib
import re
from urllib.parse import parse_qsl
from xml.sax.saxutils import escape

from .checksums import parse_crc_b64
from .downloads import BUCKET, STORAGE_PREFIX
from .routing import FileBody, Reply
from .upload_records import SINGLE_PUT, StoredPart
from .upload_plans import CHECKSUM_HEADER

_OBJECT_PATH = re.compile(r"^" + re.escape(f"{STORAGE_PREFIX}/{BUCKET}/") + r"([A-Za-z0-9_-]+)$")
_RANGE = re.compile(r"^bytes=(\d+)-(\d+)$")
_ANY_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


def is_storage_path(path):
    return path == STORAGE_PREFIX or path.startswith(STORAGE_PREFIX + "/")


def xml_error(status, code, message, resource=""):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<Error><Code>{escape(code)}</Code><Message>{escape(message)}</Message>"
            f"<Resource>{escape(resource)}</Resource></Error>")
    return Reply.text(status, body, "application/xml")


class _Refused(Exception):
    def __init__(self, reply, violation=None):
        super().__init__(violation)
        self.reply = reply
        self.violation = violation  # (code, message) of a client fault


def serve(service, req, conn):
    """The answer to one storage request, or None when the connection broke while reading."""
    try:
        match = _OBJECT_PATH.match(req.path)
        if match is None:
            raise _Refused(xml_error(404, "NoSuchKey", "The specified key does not exist.", req.path))
        if req.method == "PUT":
            return _put(service, req, conn, match.group(1))
        if req.method in ("GET", "HEAD"):
            return _get(service, req, match.group(1))
        raise _Refused(xml_error(405, "MethodNotAllowed",
                                 "The specified method is not allowed against this resource."),
                       ("STORAGE_METHOD", f"{req.method} is not a storage call of the client."))
    except _Refused as refused:
        if refused.violation:
            service.note_violation(req, *refused.violation)
        return refused.reply


def _verify(service, req, method, key):
    refusal = service.presigner.verify(method, req.path, req.query, req.header)
    if refusal is None:
        return
    violation = (f"PRESIGNED_{refusal.code.upper()}", refusal.message) if refusal.violation else None
    raise _Refused(xml_error(refusal.status, refusal.code, refusal.message, req.path), violation)


def _query_checksum(query):
    for name, value in parse_qsl(query, keep_blank_values=True):
        if name.lower() == CHECKSUM_HEADER:
            return value
    return None


def _put(service, req, conn, key):
    state = service.state
    if conn.body_left is None or req.header("content-length") is None:
        raise _Refused(xml_error(411, "MissingContentLength",
                                 "You must provide the Content-Length HTTP header."),
                       ("STORAGE_NO_CONTENT_LENGTH", "A storage PUT needs a Content-Length."))
    length = conn.body_left
    with state.lock:
        target = state.put_targets.get(key)
        upload = None if target is None else state.uploads.get(target[0])
        resent = upload is not None and _resent(upload, target[1])
    if resent:
        # Storage would take it all the same; only the client knew better.
        service.note_violation(req, "PART_RESENT", resent)
    try:
        _verify(service, req, "PUT", key)
    except _Refused as refused:
        if upload is not None and refused.reply.status == 403 and \
                length != upload.part_length(target[1]):
            raise _Refused(xml_error(403, "SignatureDoesNotMatch",
                                     f"Content-Length {length} differs from the signed length "
                                     f"{upload.part_length(target[1])}.", req.path),
                           ("STORAGE_CONTENT_LENGTH", f"Content-Length {length} was sent for a "
                            f"PUT signed for {upload.part_length(target[1])} bytes."))
        raise
    if upload is None or upload.status in ("completed", "aborted"):
        raise _Refused(xml_error(404, "NoSuchUpload", "The specified upload does not exist.",
                                 req.path))
    header = req.header(CHECKSUM_HEADER)
    query = _query_checksum(req.query)
    stated = header if header is not None else query
    expected = parse_crc_b64(stated)
    if expected is None or (header is not None and query is not None and header != query):
        raise _Refused(xml_error(400, "InvalidRequest",
                                 f"Value for {CHECKSUM_HEADER} header is invalid."),
                       ("STORAGE_CHECKSUM_VALUE", f"{CHECKSUM_HEADER} is {stated!r}."))
    try:
        pending = service.storage.write(conn.body_chunks(length), key)
    except (OSError, ValueError):
        return None  # the client went away, or the store was cleared under us
    if pending.crc32 != expected:
        pending.discard()
        return xml_error(400, "BadDigest",
                         "The CRC32 you specified did not match the calculated checksum.", req.path)
    number = target[1]
    with upload.lock:
        with state.lock:
            if upload.status in ("completed", "aborted"):
                pending.discard()
                return xml_error(404, "NoSuchUpload", "The specified upload does not exist.",
                                 req.path)
            try:
                pending.commit()
            except OSError:
                return xml_error(500, "InternalError", "The object store was cleared.")
            upload.parts[number] = StoredPart(number, pending.size, pending.crc32, pending.md5, key)
            upload.status = "uploading"
    return Reply(200, b"", {"ETag": f'"{pending.md5}"', CHECKSUM_HEADER: stated})


def _resent(upload, number):
    """Why this PUT repeats what the latest plan or status reply listed as stored, or None."""
    if upload.mode == SINGLE_PUT:
        if upload.listed_complete:
            return f"The file of upload {upload.id} was PUT again after it was reported complete."
        return None
    if upload.listed_complete or number in upload.listed_parts:
        return f"Part {number} of upload {upload.id} was PUT again after it was reported stored."
    return None


def _get(service, req, key):
    _verify(service, req, req.method, key)
    if req.header("authorization") is not None:
        service.note_violation(req, "STORAGE_AUTHORIZATION",
                               "A storage request carried an Authorization header.")
    size = service.storage.size(key)
    if size is None:
        raise _Refused(xml_error(404, "NoSuchKey", "The specified key does not exist.", req.path))
    path = service.storage.path(key)
    headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes",
               "ETag": '"' + hashlib.md5(f"{key}:{size}".encode()).hexdigest() + '"'}
    wanted = req.header("range")
    if wanted is None or service.state.settings["storageIgnoresRange"]:
        return Reply(200, b"", headers, FileBody(path, 0, size))
    if not _RANGE.match(wanted):
        service.note_violation(req, "RANGE_FORM", f"Range {wanted!r} is not bytes=first-last.")
    match = _ANY_RANGE.match(wanted)
    if match is None or match.group(1) == match.group(2) == "":
        return Reply(200, b"", headers, FileBody(path, 0, size))  # an unusable Range is ignored
    first, last = match.group(1), match.group(2)
    if first == "":
        start, end = max(0, size - int(last)), size - 1
    else:
        start, end = int(first), size - 1 if last == "" else min(int(last), size - 1)
    if start >= size or start > end:
        return Reply(416, b"", {"Content-Range": f"bytes */{size}"})
    headers["Content-Range"] = f"bytes {start}-{end}/{size}"
    return Reply(206, b"", headers, FileBody(path, start, end - start + 1))
