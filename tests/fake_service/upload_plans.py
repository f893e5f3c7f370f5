"""Upload plans: the layout of a new upload, its presigned PUT URLs, and the plan record sent back."""

from .checksums import crc_b64
from .downloads import object_path
from .upload_records import MULTIPART, SINGLE_PUT

MIB = 1024 * 1024
MIN_PART = 5 * MIB
MAX_PART = 5 * 1024 * MIB
MAX_PARTS = 10000
MAX_OBJECT = 5 * 1024 * 1024 * MIB
CHECKSUM_HEADER = "x-amz-checksum-crc32"


def choose_layout(settings, size, crc_known):
    """(mode, partSize, partCount) for a file. A single PUT needs the CRC-32 to bind into its URL."""
    if size == 0:
        return SINGLE_PUT, 0, 1
    if crc_known and size <= min(settings["singlePutMaxBytes"], MAX_PART):
        return SINGLE_PUT, size, 1
    part = settings["partSizeBytes"]
    fewest = -(-size // MAX_PARTS)
    if part < fewest:
        part = -(-fewest // MIB) * MIB
    part = min(part, MAX_PART)
    return MULTIPART, part, -(-size // part)


def _put_url(service, key, length, checksum_b64):
    """A presigned PUT for `length` bytes whose CRC-32 is `checksum_b64`, and its required headers."""
    ttl = service.state.settings["presignTtlSeconds"]
    headers = {"content-length": str(length)}
    query = None
    required = {}
    if service.state.settings["checksumBinding"] == "query":
        query = {CHECKSUM_HEADER: checksum_b64}
    else:
        headers[CHECKSUM_HEADER] = checksum_b64
        required[CHECKSUM_HEADER] = checksum_b64
    url = service.presigner.sign(service.base_url, "PUT", object_path(key), ttl, headers, query)
    return url, required


def single_put_key(upload):
    return f"{upload.id}-whole"


def part_key(upload, number):
    return f"{upload.id}-part{number}"


def sign_part(service, upload, number, checksum_b64):
    """The SignedPartUrl record of one part."""
    key = part_key(upload, number)
    service.state.put_targets[key] = (upload.id, number)
    upload.signed[number] = upload.signed.get(number, 0) + 1
    length = upload.part_length(number)
    url, required = _put_url(service, key, length, checksum_b64)
    return {"partNumber": number, "url": url, "contentLength": str(length),
            "checksumCrc32": checksum_b64, "requiredHeaders": required}


def plan_record(service, upload):
    """The UploadInitRaw of an upload as it stands (a fresh single-PUT URL while one is needed)."""
    settings = service.state.settings
    layout = {"provider": "r2", "mode": upload.mode, "fileSize": str(upload.size),
              "partSize": upload.part_size, "partCount": upload.part_count,
              "maxPartBatchSize": settings["maxPartBatchSize"],
              "contentType": upload.content_type, "checksumAlgorithm": "CRC32"}
    if upload.mode == SINGLE_PUT:
        checksum = crc_b64(upload.crc32)
        layout["checksumCrc32"] = checksum
        if not upload.completed:
            key = single_put_key(upload)
            service.state.put_targets[key] = (upload.id, 1)
            layout["uploadUrl"], layout["requiredHeaders"] = _put_url(service, key, upload.size,
                                                                      checksum)
    else:
        parts = [upload.parts[n] for n in sorted(upload.parts)]
        layout["completedParts"] = [{"partNumber": p.partNumber, "etag": p.etag,
                                     "checksumCrc32": crc_b64(p.crc32)} for p in parts]
        layout["completedPartNumbers"] = [p.partNumber for p in parts]
        upload.listed_parts = frozenset(layout["completedPartNumbers"])
    upload.listed_complete = upload.completed
    record = {"uploadId": upload.id, "status": upload.status}
    shape = settings["planShape"]
    if shape == "flat":
        record.update(layout)
    else:
        record[shape] = layout
    return record
