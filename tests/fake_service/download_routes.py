"""Download creation from a transfer code, and the manifest pages of a download (read or renewed)."""

import re
import secrets
from datetime import datetime, timezone
from urllib.parse import parse_qsl

from .auth import optional_account
from .body_checks import STRING, TRUE, parse_json_body, read_body, require_no_body, require_no_query
from .downloads import Download, DownloadEntry
from .routing import ApiError, Reply, client_fault
from .state import new_id

_SLUG = re.compile(r"^[a-z0-9]{6,32}$")
_FORM_SAFE = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*-._")


def form_encode(text):
    """application/x-www-form-urlencoded as the URL Standard writes it."""
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in _FORM_SAFE:
            out.append(ch)
        elif ch == " ":
            out.append("+")
        else:
            out.append(f"%{byte:02X}")
    return "".join(out)


def _expired(transfer):
    if not transfer.expires_at:
        return False
    try:
        when = datetime.fromisoformat(transfer.expires_at.replace("Z", "+00:00"))
    except ValueError:
        return False
    return when <= datetime.now(timezone.utc)


def entries_of(transfer):
    return [DownloadEntry(f.fileId, f.name, f.size, f.crc32, f.object_key)
            for f in transfer.complete_files()]


def page_at(service, download, offset, kind="manifest"):
    """One manifest page from `offset`, with a fresh cursor when more files follow."""
    state = service.state
    size = max(1, int(state.settings["manifestPageSize"]))
    cursor = None
    if offset + size < len(download.listing(kind)):
        cursor = state.settings["manifestCursorPrefix"] + secrets.token_hex(6)
        state.download_cursors[cursor] = (download.id, offset + size)
    return download.page(service, offset, cursor, kind)


def create_reply(service, download):
    reply = {"downloadId": download.id}
    if service.state.settings["embedManifest"]:
        reply["manifest"] = page_at(service, download, 0)
    return Reply.json(200, reply)


def create(service, req):
    state = service.state
    account = optional_account(state, req)
    require_no_query(req)
    body = read_body(req, {"pagedManifest": TRUE, "slug": STRING}, {"password": STRING})
    if not _SLUG.match(body["slug"]):
        raise client_fault("INVALID_SLUG", f"{body['slug']!r} is not a transfer code.")
    transfer = state.transfer_by_slug(body["slug"])
    if transfer is None:
        raise ApiError(404, "TRANSFER_NOT_FOUND", "Transfer not found.")
    if not transfer.closed or (transfer.watch is not None and transfer.watch.status == "open"):
        raise ApiError(409, "TRANSFER_NOT_READY", "The transfer is still being uploaded.")
    if _expired(transfer):
        raise ApiError(410, "TRANSFER_EXPIRED", "The transfer expired.")
    if transfer.password is not None:
        if "password" not in body:
            raise ApiError(403, "PASSWORD_REQUIRED", "This transfer needs a password.")
        if body["password"] != transfer.password:
            raise ApiError(403, "INVALID_PASSWORD", "Wrong password.")
    # The same requester gets the same download back, so an interrupted download can resume.
    key = (transfer.id, None if account is None else account.id)
    download = state.downloads.get(state.shared_downloads.get(key))
    if download is None or download.expired:
        download = Download(new_id("dl_"), transfer.id, key[1], entries_of(transfer),
                            title=transfer.title, slug=transfer.slug)
        state.downloads[download.id] = download
        state.shared_downloads[key] = download.id
    return create_reply(service, download)


def _cursor_of(req):
    """The cursor that the query names, or None for the first page. The query is "paged=1",
    then optionally "cursor=" and the cursor, form-encoded."""
    try:
        pairs = parse_qsl(req.query, keep_blank_values=True, strict_parsing=True)
    except ValueError:
        raise client_fault("INVALID_QUERY", f"Malformed query {req.query!r}.")
    if not pairs or pairs[0] != ("paged", "1") or len(pairs) > 2 or \
            (len(pairs) == 2 and pairs[1][0] != "cursor"):
        raise client_fault("INVALID_QUERY",
                           f"The query is paged=1, then optionally cursor; got {req.query!r}.")
    if len(pairs) == 1:
        if req.query != "paged=1":
            raise client_fault("INVALID_QUERY", f"Expected the query paged=1, got {req.query!r}.")
        return None
    cursor = pairs[1][1]
    if req.query != "paged=1&cursor=" + form_encode(cursor):
        raise client_fault("CURSOR_ENCODING", f"The cursor is not form-encoded: {req.query!r}.")
    return cursor


def _page(service, req, download_id, check_body, kind):
    state = service.state
    optional_account(state, req)
    cursor = _cursor_of(req)
    check_body(req)
    download = state.downloads.get(download_id)
    if download is None or download.expired:
        raise ApiError(404, "INVALID_DOWNLOAD_ID", "Unknown or expired download id.")
    offset = 0
    if cursor is not None:
        target = state.download_cursors.get(cursor)
        if target is None or target[0] != download.id:
            raise client_fault("INVALID_CURSOR", f"Unknown cursor {cursor!r}.")
        offset = target[1]
    return Reply.json(200, page_at(service, download, offset, kind))


def _empty_object(req):
    if parse_json_body(req) != {}:
        raise client_fault("INVALID_BODY", "A renewal sends the empty JSON object.")


def manifest(service, req, download_id):
    return _page(service, req, download_id, require_no_body, "manifest")


def renew(service, req, download_id):
    return _page(service, req, download_id, _empty_object, "renew")


def register(router):
    router.add("POST", "/api/desktop/v1/downloads/create", create)
    router.add("GET", "/api/desktop/v1/downloads/{download_id}/manifest", manifest)
    router.add("POST", "/api/desktop/v1/downloads/{download_id}/renew", renew)
