"""Manifest entries given verbatim for one download, as a service that lies or leaves things out
would send them: fields absent, null or false, sizes and CRCs that do not match the content,
entries that share an object, URLs that point elsewhere, and renewals that differ from the
manifest.

Each entry is a JSON object sent as it is, except the key "@object": it names a file id of the
download, and the entry then gets "url" = a fresh presigned GET URL of that file's stored object
on every page (so expiry and renewal work as usual). An entry without "@object" carries whatever
"url" it was given, or none.
"""

from dataclasses import dataclass

from .control_io import bad
from .downloads import signed_object_url

OBJECT = "@object"


@dataclass
class RawEntry:
    fields: dict
    object_key: str | None  # the object that "@object" names

    def manifest_file(self, service):
        out = {k: v for k, v in self.fields.items() if k != OBJECT}
        if self.object_key is not None:
            out["url"] = signed_object_url(service, self.object_key)
        return out


def check_entries(download, entries):
    """The entries as RawEntry, refused unless each is an object whose "@object" (when present)
    names a stored file of the download."""
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        raise bad("entries must be a list of objects")
    stored = {e.fileId: e.object_key for e in download.entries if e.object_key is not None}
    for entry in entries:
        if OBJECT not in entry:
            continue
        if not isinstance(entry[OBJECT], str) or entry[OBJECT] not in stored:
            raise bad(f"{OBJECT} {entry[OBJECT]!r} is not a stored file of the download")
        if "url" in entry:
            raise bad(f"an entry with {OBJECT} gets its url from the service")
    return [RawEntry(dict(e), stored.get(e.get(OBJECT))) for e in entries]

