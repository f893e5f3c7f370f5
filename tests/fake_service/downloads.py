"""Downloads: a fixed list of stored files handed out as manifest pages with presigned GET URLs."""

from dataclasses import dataclass, field

from .checksums import crc_hex
from .state import now_iso

STORAGE_PREFIX = "/storage"
BUCKET = "tovrel-fake"


def object_path(key):
    return f"{STORAGE_PREFIX}/{BUCKET}/{key}"


def signed_object_url(service, key):
    """A presigned GET URL of a stored object. It points at the setting "storageUrlOrigin" when
    set (a benchmark may serve the object folder with another server), else at this service."""
    origin = service.state.settings["storageUrlOrigin"] or service.base_url
    return service.presigner.sign(origin, "GET", object_path(key),
                                  service.state.settings["presignTtlSeconds"])


# What manifests say of range support: the setting "manifestRangeSupported" to the field.
_RANGE_SUPPORTED = {"true": True, "false": False, "null": None}


@dataclass
class DownloadEntry:
    fileId: str
    name: str  # relative path
    size: int
    crc32: int
    object_key: str | None  # None: listed without content

    def manifest_file(self, service):
        ttl = service.state.settings["presignTtlSeconds"]
        url = signed_object_url(service, self.object_key or "none")
        file = {"fileId": self.fileId, "fileName": self.name.rsplit("/", 1)[-1],
                "relativePath": self.name, "sizeBytes": str(self.size),
                "crc32": crc_hex(self.crc32), "url": url, "expiresAt": now_iso(ttl)}
        said = service.state.settings["manifestRangeSupported"]
        if said != "absent":
            file["rangeSupported"] = _RANGE_SUPPORTED[said]
        return file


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
    # Entries given verbatim by the control API (raw_manifests.py), listed instead of `entries`.
    raw_manifest: list | None = None
    raw_renew: list | None = None

    def listing(self, kind):
        """What the pages of `kind` ("manifest" or "renew") list."""
        if kind == "renew" and self.raw_renew is not None:
            return self.raw_renew
        return self.entries if self.raw_manifest is None else self.raw_manifest

    def page(self, service, offset, next_cursor, kind="manifest"):
        size = max(1, int(service.state.settings["manifestPageSize"]))
        page = {"downloadId": self.id, "expiresAt": now_iso(24 * 3600), "title": self.title,
                "transfer": {"id": self.transfer_id, "slug": self.slug, "title": self.title},
                "files": [e.manifest_file(service)
                          for e in self.listing(kind)[offset:offset + size]]}
        if next_cursor is not None:
            page["nextCursor"] = next_cursor
        return page

    def view(self):
        return {"downloadId": self.id, "transferId": self.transfer_id, "accountId": self.account_id,
                "live": self.live, "expired": self.expired,
                "fileIds": [e.fileId for e in self.entries]}
