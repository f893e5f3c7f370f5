"""Control calls for transfers and their content: seeding downloadable transfers, reading back what
was uploaded, upload and download state, watch sessions, and expiring presigned URLs.

  GET  /transfers                   every transfer (files, watch session, link, listing form)
  POST /transfers                   seed one: "accountId", "title", "status", "totalBytes",
                                    "fileCount", "expiresAt", "slug", "incoming", "extra",
                                    "password", "closed", "files": [{"name", "content" |
                                    "contentBase64" | "sizeBytes" (+ "seed"), "fileId"?}].
                                    With files it is finalized and downloadable ("link")
  POST /transfers/{id}/files        {"files": [...], "closed"?}: add stored files to a transfer
  GET  /transfers/{id}/files        its files: fileId, name, sizeBytes, crc32, complete, uploadId
  GET  /transfers/{id}/files/{fileId}/content   the stored bytes of one file
  GET  /uploads?transferId=         uploads: mode, layout, status, parts signed and received
  GET  /uploads/{id}                one upload
  POST /storage/expire              every presigned URL issued so far stops working
  GET  /downloads                   downloads with their file ids
  POST /downloads/expire            {"downloadId"?}: manifests then answer INVALID_DOWNLOAD_ID
  GET  /watch-sessions              watch sessions: status, heartbeats, actions and their tokens
  POST /watch-sessions/expire       {"transferId"?}: the sessions lose their grace
"""

import base64
import binascii
import time

from .control_io import bad, body_of, ok, query_of
from .finalize_routes import share_link
from .routing import ApiError, FileBody, Reply
from .state import new_id
from .upload_records import TransferFile

_FILE_KEYS = {"name", "fileId", "content", "contentBase64", "sizeBytes", "seed"}
_SEED_KEYS = ("accountId", "title", "status", "totalBytes", "fileCount", "expiresAt", "slug",
              "incoming", "extra", "password", "closed", "files")


def transfer_view(service, t):
    return {"id": t.id, "accountId": t.owner, "slug": t.slug, "senderToken": t.sender_token,
            "creationRequestId": t.creation_request_id, "title": t.title, "status": t.status,
            "totalBytes": t.total_bytes, "fileCount": t.file_count, "createdAt": t.created_at,
            "expiresAt": t.expires_at, "incoming": t.incoming, "closed": t.closed,
            "hasPassword": t.password is not None, "link": share_link(service, t),
            "finalizeBody": t.finalize_body, "files": [f.view() for f in t.files.values()],
            "watch": None if t.watch is None else t.watch.view(), "listing": t.listing()}


def _transfer(service, transfer_id):
    transfer = service.state.transfers.get(transfer_id)
    if transfer is None:
        raise ApiError(404, "NO_TRANSFER", f"No transfer {transfer_id!r}.")
    return transfer


def _stored_file(service, transfer, file_spec):
    """A complete file of the transfer, its content in the object store."""
    if not isinstance(file_spec, dict) or not isinstance(file_spec.get("name"), str) or not file_spec["name"]:
        raise bad("each file needs a name")
    unknown = set(file_spec) - _FILE_KEYS
    if unknown:
        raise bad(f"unknown file keys {sorted(unknown)}")
    if "content" in file_spec or "contentBase64" in file_spec:
        try:
            data = file_spec["content"].encode("utf-8") if "content" in file_spec else \
                base64.b64decode(file_spec["contentBase64"], validate=True)
        except (AttributeError, binascii.Error, ValueError):
            raise bad("content must be a text, contentBase64 base64")
        stored = service.storage.put_bytes(data)
    elif isinstance(file_spec.get("sizeBytes"), int) and file_spec["sizeBytes"] >= 0:
        stored = service.storage.put_generated(file_spec["sizeBytes"],
                                               file_spec.get("seed", f"{transfer.id}/{file_spec['name']}"))
    else:
        raise bad("a file needs content, contentBase64 or sizeBytes")
    file = TransferFile(file_spec.get("fileId") or new_id("fil_"), file_spec["name"], stored.size,
                        crc32=stored.crc32, object_key=stored.key)
    transfer.add_file(file)
    return file


def list_transfers(service, req):
    return ok({"transfers": [transfer_view(service, t)
                              for t in service.state.transfers.values()]})


def seed_transfer(service, req):
    body = body_of(req, _SEED_KEYS)
    state = service.state
    owner = state.account(body.pop("accountId", None))
    if owner is None:
        raise bad("no such account")
    owner = owner.id
    slug = body.pop("slug", None)
    files = body.pop("files", None)
    password = body.pop("password", None)
    closed = body.pop("closed", None)
    renames = {"totalBytes": "total_bytes", "fileCount": "file_count", "expiresAt": "expires_at"}
    fields = {renames.get(k, k): v for k, v in body.items()}
    if files is not None:
        fields.setdefault("status", "READY")
    transfer = state.new_transfer(owner, **fields)
    if slug is not None:
        transfer.slug = slug
    transfer.password = password
    if files is not None:
        if not isinstance(files, list):
            raise bad("files must be a list")
        for file_spec in files:
            _stored_file(service, transfer, file_spec)
        transfer.refresh_totals()
        transfer.closed = True
    if closed is not None:
        transfer.closed = bool(closed)
    return ok(transfer_view(service, transfer))


def add_files(service, req, transfer_id):
    body = body_of(req, ("files", "closed"))
    transfer = _transfer(service, transfer_id)
    for file_spec in body.get("files", []):
        _stored_file(service, transfer, file_spec)
    transfer.refresh_totals()
    if "closed" in body:
        transfer.closed = bool(body["closed"])
        if transfer.closed:
            transfer.status = "READY"
    return ok(transfer_view(service, transfer))


def list_files(service, req, transfer_id):
    return ok({"files": [f.view() for f in _transfer(service, transfer_id).files.values()]})


def file_content(service, req, transfer_id, file_id):
    file = _transfer(service, transfer_id).files.get(file_id)
    if file is None or not file.complete:
        raise ApiError(404, "NO_CONTENT", f"No stored content for file {file_id!r}.")
    return Reply(200, b"", {"Content-Type": "application/octet-stream"},
                 FileBody(service.storage.path(file.object_key), 0, file.size))


def list_uploads(service, req):
    transfer_id = query_of(req).get("transferId")
    return ok({"uploads": [u.view() for u in service.state.uploads.values()
                            if transfer_id is None or u.transfer_id == transfer_id]})


def get_upload(service, req, upload_id):
    upload = service.state.uploads.get(upload_id)
    if upload is None:
        raise ApiError(404, "NO_UPLOAD", f"No upload {upload_id!r}.")
    return ok(upload.view())


def expire_storage_urls(service, req):
    return ok({"epoch": service.presigner.expire_all()})


def list_downloads(service, req):
    return ok({"downloads": [d.view() for d in service.state.downloads.values()]})


def expire_downloads(service, req):
    body = body_of(req, ("downloadId",))
    count = 0
    for download in service.state.downloads.values():
        if body.get("downloadId") in (None, download.id) and not download.expired:
            download.expired = True
            count += 1
    return ok({"expired": count})


def list_watch_sessions(service, req):
    return ok({"sessions": [t.watch.view() for t in service.state.transfers.values()
                             if t.watch is not None]})


def expire_watch_sessions(service, req):
    body = body_of(req, ("transferId",))
    count = 0
    for transfer in service.state.transfers.values():
        session = transfer.watch
        if session is None or body.get("transferId") not in (None, transfer.id):
            continue
        if session.current_status() == "open":
            session.last_ok = time.monotonic() - session.grace - 1
            count += 1
    return ok({"expired": count})




ROUTES = [
    ("GET", "/transfers", list_transfers), ("POST", "/transfers", seed_transfer),
    ("POST", "/transfers/{transfer_id}/files", add_files),
    ("GET", "/transfers/{transfer_id}/files", list_files),
    ("GET", "/transfers/{transfer_id}/files/{file_id}/content", file_content),
    ("GET", "/uploads", list_uploads), ("GET", "/uploads/{upload_id}", get_upload),
    ("POST", "/storage/expire", expire_storage_urls),
    ("GET", "/downloads", list_downloads), ("POST", "/downloads/expire", expire_downloads),
    ("GET", "/watch-sessions", list_watch_sessions),
    ("POST", "/watch-sessions/expire", expire_watch_sessions),
]
