"""Files of a transfer and their server-side uploads."""

import threading
from dataclasses import dataclass, field

from .checksums import crc_hex

SINGLE_PUT = "s3_single_put"
MULTIPART = "s3_multipart"


@dataclass
class TransferFile:
    fileId: str
    name: str  # relative path with "/" separators
    size: int
    upload_id: str | None = None  # the latest upload of the file
    crc32: int | None = None  # set once the content is stored
    object_key: str | None = None

    @property
    def complete(self):
        return self.object_key is not None

    def base_name(self):
        return self.name.rsplit("/", 1)[-1]

    def view(self):
        return {"fileId": self.fileId, "name": self.name, "sizeBytes": self.size,
                "crc32": None if self.crc32 is None else crc_hex(self.crc32),
                "complete": self.complete, "uploadId": self.upload_id}


@dataclass
class StoredPart:
    partNumber: int
    size: int
    crc32: int
    etag: str  # without quotes
    object_key: str


@dataclass
class Upload:
    id: str
    transfer_id: str
    file_id: str
    file_name: str
    size: int
    plan_request_id: str
    mode: str
    part_size: int
    part_count: int
    crc32: int | None  # as the initialisation stated it
    status: str = "initiated"  # initiated, uploading, completed, aborted
    content_type: str = "application/octet-stream"
    parts: dict = field(default_factory=dict)  # part number -> StoredPart
    signed: dict = field(default_factory=dict)  # part number -> how often it was signed
    sign_calls: int = 0
    put_key: str | None = None  # object key of the single PUT
    # What the latest plan or status reply told the client: the parts listed as stored, and
    # whether the upload was complete. Sending these again is a client fault.
    listed_parts: frozenset = frozenset()
    listed_complete: bool = False
    object_key: str | None = None  # the finished object
    # Held while the multipart object is assembled, and while a PUT of it is recorded.
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    @property
    def completed(self):
        return self.status == "completed"

    def part_length(self, number):
        if self.mode == SINGLE_PUT:
            return self.size
        if number < self.part_count:
            return self.part_size
        return self.size - self.part_size * (self.part_count - 1)

    def view(self):
        return {"uploadId": self.id, "transferId": self.transfer_id, "fileId": self.file_id,
                "fileName": self.file_name, "fileSize": self.size,
                "planRequestId": self.plan_request_id, "mode": self.mode,
                "partSize": self.part_size, "partCount": self.part_count,
                "crc32": None if self.crc32 is None else crc_hex(self.crc32),
                "status": self.status, "signCalls": self.sign_calls,
                "signedParts": sorted(self.signed),
                "partsReceived": [{"partNumber": p.partNumber, "size": p.size, "etag": p.etag,
                                   "crc32": crc_hex(p.crc32)}
                                  for _, p in sorted(self.parts.items())],
                "singlePutReceived": self.mode == SINGLE_PUT and bool(self.parts),
                "listedParts": sorted(self.listed_parts), "listedComplete": self.listed_complete}
