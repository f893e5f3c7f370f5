"""The calls of one transfer's uploads: file registration, upload initialisation and status, part
signing, multipart completion and abort, on the Desktop and the Web routes. Sender tokens only."""

from .auth import require_sender, require_sender_any
from .body_checks import (CRC32_HEX, DECIMAL_TEXT, STRING, TRUE, UINT32, UUID4, check_fields,
                          parse_json_body, read_body, require_no_body, require_no_query)
from .checksums import crc_b64, crc_hex, parse_crc_b64
from .routing import ApiError, Reply, client_fault
from .state import IncomingFile, new_id
from .upload_plans import MAX_OBJECT, MIN_PART, choose_layout, plan_record, sign_part
from .upload_records import MULTIPART, SINGLE_PUT, TransferFile, Upload

DESKTOP = "/api/desktop/v1/uploads"
WEB = "/api/transfers/{transfer_id}/uploads"


MAX_NAME_BYTES = 32768


def _check_name(name):
    if len(name.encode("utf-8", "surrogatepass")) > MAX_NAME_BYTES:
        raise client_fault("INVALID_FILE_NAME", f"A file name is longer than {MAX_NAME_BYTES} bytes.")
    if "\0" in name or any(p in ("", ".", "..") for p in name.split("/")):
        raise client_fault("INVALID_FILE_NAME", f"{name!r} is not a relative file path.")


def _open_transfer(transfer):
    if transfer.closed:
        raise ApiError(409, "TRANSFER_CLOSED", "The transfer takes no more files.")


# registration

def register_file(service, req, transfer_id):
    transfer = require_sender(service.state, req, transfer_id)
    require_no_query(req)
    body = read_body(req, {"fileId": UUID4, "name": STRING, "size": DECIMAL_TEXT})
    _check_name(body["name"])
    size = int(body["size"])
    known = transfer.files.get(body["fileId"])
    if known is not None:
        if (known.name, known.size) != (body["name"], size):
            raise client_fault("FILE_ID_CONFLICT",
                               "This fileId was registered with another name or size.", 409)
        return Reply.json(200, {"fileId": known.fileId})
    _open_transfer(transfer)
    transfer.add_file(TransferFile(body["fileId"], body["name"], size))
    return Reply.json(201, {"fileId": body["fileId"]})


# initialisation and status

_INIT = {"fileName": STRING, "fileSize": DECIMAL_TEXT, "planRequestId": UUID4,
         "supportsDirectUpload": TRUE, "transferId": STRING}
_INIT_OPTIONAL = {"crc32": CRC32_HEX, "fileId": UUID4}


def _init(service, req, transfer):
    require_no_query(req)
    body = read_body(req, _INIT, _INIT_OPTIONAL)
    state = service.state
    if body["transferId"] != transfer.id:
        raise client_fault("TRANSFER_MISMATCH",
                           "transferId names another transfer than the sender token and path.")
    size = int(body["fileSize"])
    crc = None if "crc32" not in body else int(body["crc32"], 16)
    existing = state.uploads.get(state.plan_requests.get((transfer.id, body["planRequestId"])))
    if existing is not None:
        if (existing.file_name, existing.size, existing.file_id) != (
                body["fileName"], size, body.get("fileId", existing.file_id)) or \
                (crc is not None and existing.crc32 is not None and crc != existing.crc32):
            raise client_fault("IDEMPOTENCY_CONFLICT",
                               "planRequestId was used for another file.", 409)
        return Reply.json(200, plan_record(service, existing))
    _open_transfer(transfer)
    if "fileId" in body:
        file = transfer.files.get(body["fileId"])
        if file is None:
            raise client_fault("FILE_NOT_REGISTERED", "Register the file before its upload.", 404)
        if (file.name, file.size) != (body["fileName"], size):
            raise client_fault("FILE_MISMATCH",
                               "fileName or fileSize differs from the file's registration.")
    else:
        _check_name(body["fileName"])
        file = TransferFile(new_id("fil_"), body["fileName"], size)
        transfer.add_file(file)
    if size > MAX_OBJECT:
        raise ApiError(400, "FILE_TOO_LARGE", "The file is larger than storage takes.")
    if size == 0 and crc is None:
        crc = 0
    mode, part_size, part_count = choose_layout(state.settings, size, crc is not None)
    upload = Upload(new_id("up_"), transfer.id, file.fileId, file.name, size,
                    body["planRequestId"], mode, part_size, part_count, crc)
    state.uploads[upload.id] = upload
    state.plan_requests[(transfer.id, upload.plan_request_id)] = upload.id
    file.upload_id = upload.id
    return Reply.json(201, plan_record(service, upload))


def init_desktop(service, req):
    return _init(service, req, require_sender_any(service.state, req))


def init_web(service, req, transfer_id):
    return _init(service, req, require_sender(service.state, req, transfer_id))


def _route_transfer(service, req, transfer_id):
    if transfer_id is None:
        return require_sender_any(service.state, req)
    return require_sender(service.state, req, transfer_id)


def _upload_of(service, transfer, upload_id):
    upload = service.state.uploads.get(upload_id)
    if upload is not None and upload.transfer_id != transfer.id:
        raise client_fault("UPLOAD_OF_ANOTHER_TRANSFER",
                           "The upload belongs to another transfer than the sender token.", 404)
    if upload is None or upload.status == "aborted":
        raise ApiError(404, "UPLOAD_NOT_FOUND", "Upload not found.")
    return upload


def status(service, req, upload_id, transfer_id=None):
    transfer = _route_transfer(service, req, transfer_id)
    require_no_query(req)
    require_no_body(req)
    return Reply.json(200, plan_record(service, _upload_of(service, transfer, upload_id)))


# part signing

def _exact_keys(value, keys):
    for key in value:
        if key not in keys:
            raise client_fault("UNEXPECTED_FIELD", f"Unexpected field `{key}`.")
    for key in keys:
        if key not in value:
            raise client_fault("MISSING_FIELD", f"Missing field `{key}`.")
    return value


def _is_u32(value):
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2**32


def _signing_parts(req):
    body = _exact_keys(parse_json_body(req), ("partNumbers", "parts"))
    numbers, parts = body["partNumbers"], body["parts"]
    if not isinstance(numbers, list) or not all(_is_u32(n) for n in numbers):
        raise client_fault("INVALID_FIELD_TYPE", "Field `partNumbers` must be an array of integers.")
    if not isinstance(parts, list) or not all(isinstance(p, dict) for p in parts):
        raise client_fault("INVALID_FIELD_TYPE", "Field `parts` must be an array of objects.")
    for i, part in enumerate(parts):
        check_fields(part, {"checksumCrc32": STRING, "partNumber": UINT32}, where=f"parts[{i}].")
    if numbers != [p["partNumber"] for p in parts]:
        raise client_fault("PART_LIST_MISMATCH", "partNumbers must list the parts' numbers in order.")
    return parts


def sign_parts(service, req, upload_id, transfer_id=None):
    transfer = _route_transfer(service, req, transfer_id)
    require_no_query(req)
    parts = _signing_parts(req)
    upload = _upload_of(service, transfer, upload_id)
    if upload.mode != MULTIPART:
        raise client_fault("NOT_MULTIPART", "A single-PUT upload has no parts to sign.", 409)
    if upload.completed:
        raise client_fault("UPLOAD_COMPLETED", "The upload is already complete.", 409)
    batch = max(1, min(service.state.settings["maxPartBatchSize"], 100))
    if not parts:
        raise client_fault("EMPTY_PART_BATCH", "Ask for at least one part.")
    if len(parts) > batch:
        raise client_fault("PART_BATCH_TOO_LARGE", f"At most {batch} parts per request.")
    seen = set()
    for part in parts:
        number = part["partNumber"]
        if not 1 <= number <= upload.part_count:
            raise client_fault("INVALID_PART_NUMBER",
                               f"Part {number} is outside 1-{upload.part_count}.")
        if number in seen:
            raise client_fault("DUPLICATE_PART", f"Part {number} is named twice.")
        seen.add(number)
        if parse_crc_b64(part["checksumCrc32"]) is None:
            raise client_fault("INVALID_CHECKSUM",
                               f"checksumCrc32 of part {number} is not base64 of 4 bytes.")
    upload.sign_calls += 1
    urls = [sign_part(service, upload, p["partNumber"], p["checksumCrc32"]) for p in parts]
    return Reply.json(200, {"urls": urls,
                            "expiresInSeconds": service.state.settings["presignTtlSeconds"]})


# completion

def _completion_parts(req):
    body = _exact_keys(parse_json_body(req), ("crc32", "parts"))
    check_fields({"crc32": body["crc32"]}, {"crc32": CRC32_HEX})
    parts = body["parts"]
    if not isinstance(parts, list) or not all(isinstance(p, dict) for p in parts):
        raise client_fault("INVALID_FIELD_TYPE", "Field `parts` must be an array of objects.")
    for i, part in enumerate(parts):
        check_fields(part, {"etag": STRING, "partNumber": UINT32}, {"checksumCrc32": STRING},
                     where=f"parts[{i}].")
    return int(body["crc32"], 16), parts


def _completed_reply(upload):
    return Reply.json(200, {"uploadId": upload.id, "status": upload.status,
                            "fileId": upload.file_id, "crc32": crc_hex(upload.crc32)})


def _check_listed_parts(upload, parts):
    """The stored parts that the completion lists, or the refusal of a wrong list."""
    numbers = [p["partNumber"] for p in parts]
    if numbers != list(range(1, upload.part_count + 1)):
        raise client_fault("INVALID_PART_LIST",
                           f"List every part 1-{upload.part_count} once, in ascending order.")
    stored = []
    for part in parts:
        number = part["partNumber"]
        have = upload.parts.get(number)
        if have is None:
            raise client_fault("PART_NOT_UPLOADED", f"Part {number} was never stored.")
        if part["etag"].strip('"') != have.etag:
            raise client_fault("ETAG_MISMATCH", f"The ETag of part {number} is not storage's.")
        if "checksumCrc32" in part and part["checksumCrc32"] != crc_b64(have.crc32):
            raise client_fault("PART_CHECKSUM_MISMATCH",
                               f"checksumCrc32 of part {number} differs from the stored part.")
        if number < upload.part_count and have.size < MIN_PART:
            raise client_fault("ENTITY_TOO_SMALL", f"Part {number} is smaller than 5 MiB.")
        stored.append(have)
    return stored


def complete(service, req, upload_id, transfer_id=None):
    """Assembles a multipart object outside the state lock: the upload's own lock keeps PUTs of
    its parts out meanwhile."""
    state = service.state
    with state.lock:
        transfer = _route_transfer(service, req, transfer_id)
        require_no_query(req)
        crc, parts = _completion_parts(req)
        upload = _upload_of(service, transfer, upload_id)
    with upload.lock:
        with state.lock:
            if upload.status == "aborted":
                raise ApiError(404, "UPLOAD_NOT_FOUND", "Upload not found.")
            if upload.completed:
                if crc != upload.crc32:
                    raise client_fault("CRC32_MISMATCH", "crc32 differs from the stored object.")
                return _completed_reply(upload)
            if upload.crc32 is not None and crc != upload.crc32:
                raise client_fault("CRC32_MISMATCH", "crc32 differs from the upload's crc32.")
            if upload.mode == SINGLE_PUT:
                if parts:
                    raise client_fault("INVALID_PART_LIST", "A single-PUT upload has no parts.")
                stored = upload.parts.get(1)
                if stored is None:
                    raise client_fault("UPLOAD_INCOMPLETE", "The object was never stored.", 409)
                _finish(service, transfer, upload, stored.object_key, stored.crc32)
                return _completed_reply(upload)
            stored = _check_listed_parts(upload, parts)
        assembled = service.storage.concat([p.object_key for p in stored])
        with state.lock:
            if assembled.crc32 != crc:
                service.storage.delete(assembled.key)
                raise client_fault("CRC32_MISMATCH", "crc32 differs from the assembled object.")
            for part in stored:
                service.storage.delete(part.object_key)
            _finish(service, transfer, upload, assembled.key, assembled.crc32)
            return _completed_reply(upload)


complete.unlocked = True


def _finish(service, transfer, upload, object_key, crc):
    upload.status = "completed"
    upload.crc32 = crc
    upload.object_key = object_key
    file = transfer.files.get(upload.file_id)
    if file is None:
        return
    transfer.file_completed(file, crc, object_key)
    file.upload_id = upload.id
    transfer.refresh_totals()
    package = service.state.incoming.get(transfer.id)
    if package is not None:  # a transfer into somebody's upload link shows up as incoming
        package.files.append(IncomingFile(file.fileId, file.name, file.size, crc_hex(crc),
                                          object_key))


# abort

def abort(service, req, transfer_id, upload_id):
    state = service.state
    with state.lock:
        transfer = require_sender(state, req, transfer_id)
        require_no_query(req)
        require_no_body(req)
        upload = _upload_of(service, transfer, upload_id)
    with upload.lock:
        with state.lock:
            if upload.completed:
                raise ApiError(409, "UPLOAD_ALREADY_COMPLETED", "The upload is already complete.")
            if upload.status != "aborted":
                upload.status = "aborted"
                for part in upload.parts.values():
                    service.storage.delete(part.object_key)
                state.plan_requests.pop((transfer.id, upload.plan_request_id), None)
    return Reply.empty(204)


abort.unlocked = True


def register(router):
    router.add("POST", "/api/transfers/{transfer_id}/files", register_file)
    router.add("POST", DESKTOP + "/init", init_desktop)
    router.add("GET", DESKTOP + "/{upload_id}/status", status)
    router.add("POST", DESKTOP + "/{upload_id}/parts", sign_parts)
    router.add("POST", DESKTOP + "/{upload_id}/complete", complete)
    router.add("POST", WEB, init_web)
    router.add("DELETE", WEB + "/{upload_id}", abort)
    router.add("GET", WEB + "/{upload_id}/status", status)
    router.add("POST", WEB + "/{upload_id}/parts", sign_parts)
    router.add("POST", WEB + "/{upload_id}/complete", complete)
