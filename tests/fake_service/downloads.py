"""Downloads: a fixed list of stored files handed out as manifest pages with presigned GET URLs."""

from dataclasses import dataclass, field

from .checksums import crc_hex
from .state import now_iso

STORAGE_PREFIX = "/storage"
BUCKET = "tovrel-fake"


def object_path(key):
    return f"{STORAGE_PREFIX}/{BUCKET}/{key}"


@dataclass
class DownloadEntry:
    fileId: str
    name: str  # relative path
    size: int
    crc32: int
    object_key: str | None  # None: listed without content

    def manifest_file(self, service):
        ttl = service.state.settings["presignTtlSeconds"]
        url = service.presigner.sign(service.base_url, "GET", object_path(self.object_key or "none"),
                                     ttl)
        return {"fileId": self.fileId, "fileName": self.name.rsplit("/", 1)[-1],
                "relativePath": self.name, "sizeBytes": str(self.size),
                "crc32": crc_hex(self.crc32), "url": url, "expiresAt": now_iso(ttl),
                "rangeSupported": not service.state.settings["storageIgnoresRange"]}


@dataclass
class Download:
    id: str
    transfer_id: str
    account_id: str | None
    entries: list
    title: str | None = None
    slug: str | None = None
    live: bool = False
    expired: bool = False
    created_at: str = field(default_factory=now_iso)

    def page(self, service, offset, next_cursor):
        size = max(1, int(service.state.settings["manifestPageSize"]))
        page = {"downloadId": self.id, "expiresAt": now_iso(24 * 3600), "title": self.title,
                "transfer": {"id": self.transfer_id, "slug": self.slug, "title": self.title},
                "files": [e.manifest_file(service) for e in self.entries[offset:offset + size]]}
        if next_cursor is not None:
            page["nextCursor"] = next_cursor
        return page

    def view(self):
        return {"downloadId": self.id, "transferId": self.transfer_id, "accountId": self.account_id,
                "live": self.live, "expired": self.expired,
                "fileIds": [e.fileId for e in self.entries]}
