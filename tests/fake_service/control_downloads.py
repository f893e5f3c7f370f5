"""Control calls for the download side: raw manifest entries and where the objects lie.

  POST /downloads/{id}/entries      {"manifest"?: [...], "renew"?: [...]}: the entries that the
                                    download's manifest pages (and its renewals) carry verbatim
                                    (see raw_manifests.py); null goes back to the stored files.
                                    Without "renew" a renewal carries the manifest entries
  GET  /storage/folder              {"folder", "pathPrefix"}: the folder holding the stored
                                    objects; the object of a URL path pathPrefix + key is the
                                    file folder/key
"""

import os

from .control_io import body_of, ok
from .downloads import object_path
from .raw_manifests import check_entries
from .routing import ApiError


def set_entries(service, req, download_id):
    body = body_of(req, ("manifest", "renew"))
    download = service.state.downloads.get(download_id)
    if download is None:
        raise ApiError(404, "NO_DOWNLOAD", f"No download {download_id!r}.")
    for kind in ("manifest", "renew"):
        if kind in body:
            entries = body[kind]
            setattr(download, f"raw_{kind}", None if entries is None else
                    check_entries(download, entries))
    return ok({kind: None if entries is None else [e.fields for e in entries]
               for kind, entries in (("manifest", download.raw_manifest),
                                     ("renew", download.raw_renew))})


def storage_folder(service, req):
    probe = service.storage.path("probe")
    return ok({"folder": os.path.dirname(probe), "pathPrefix": object_path("")})


ROUTES = [
    ("POST", "/downloads/{download_id}/entries", set_entries),
    ("GET", "/storage/folder", storage_folder),
]
