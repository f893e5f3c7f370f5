"""Live transfers: the current state of an incoming package or of one of the account's own
transfers, and live downloads of chosen files of it."""

import re

from .auth import require_account, require_pro
from .body_checks import STRING_ARRAY, read_body, require_no_body, require_no_query
from .checksums import crc_hex
from .download_routes import create_reply
from .downloads import Download, DownloadEntry
from .routing import ApiError, Reply, client_fault
from .state import new_id

# The most files one live download may name.
MAX_LIVE_FILE_IDS = 256

_RESERVED = {"CON", "PRN", "AUX", "NUL"} | {f"{p}{i}" for p in ("COM", "LPT") for i in range(1, 10)}


def folder_name(transfer):
    """A folder name that a receiver can use as it stands: letters, digits and "_" only."""
    name = re.sub(r"[^A-Za-z0-9_]", "_", transfer.title or "")[:160].strip("_")
    if not name or name.upper() in _RESERVED:
        return transfer.slug
    return name


def _own_package(transfer):
    return {"id": transfer.id, "title": transfer.title, "status": transfer.status,
            "folderName": folder_name(transfer), "closed": transfer.closed,
            "files": [{"fileId": f.fileId, "name": f.name, "sizeBytes": str(f.size),
                       "crc32": crc_hex(f.crc32)} for f in transfer.complete_files()]}


def _find(service, account, transfer_id):
    """(incoming package, own transfer): one of them, or the 404 answer."""
    state = service.state
    package = state.incoming.get(transfer_id)
    if package is not None and package.owner == account.id:
        return package, None
    transfer = state.transfers.get(transfer_id)
    if transfer is not None and transfer.owner == account.id and not transfer.incoming:
        return None, transfer
    raise ApiError(404, "TRANSFER_NOT_FOUND", "Transfer not found.")


def live(service, req, transfer_id):
    account = require_account(service.state, req)
    require_no_query(req)
    require_no_body(req)
    require_pro(account)
    package, transfer = _find(service, account, transfer_id)
    return Reply.json(200, package.wire() if package else _own_package(transfer))


def live_download(service, req, transfer_id):
    state = service.state
    account = require_account(state, req)
    require_no_query(req)
    body = read_body(req, {"fileIds": STRING_ARRAY})
    count = len(body["fileIds"])
    if not 1 <= count <= MAX_LIVE_FILE_IDS:
        raise client_fault("INVALID_FILE_IDS",
                           f"A live download names 1-{MAX_LIVE_FILE_IDS} files, got {count}.")
    require_pro(account)
    package, transfer = _find(service, account, transfer_id)
    if package is not None:
        known = {f.fileId: DownloadEntry(f.fileId, f.name, f.sizeBytes, int(f.crc32, 16),
                                         f.object_key) for f in package.files}
        title, slug = package.title, None
    else:
        known = {f.fileId: DownloadEntry(f.fileId, f.name, f.size, f.crc32, f.object_key)
                 for f in transfer.complete_files()}
        title, slug = transfer.title, transfer.slug
    unknown = [i for i in body["fileIds"] if i not in known]
    if unknown:
        raise client_fault("UNKNOWN_FILE_ID", f"No listed file {unknown[0]!r} in this transfer.")
    download = Download(new_id("dl_"), transfer_id, account.id,
                        [known[i] for i in body["fileIds"]], title=title, slug=slug, live=True)
    state.downloads[download.id] = download
    return create_reply(service, download)


def register(router):
    router.add("GET", "/api/desktop/v1/transfers/{transfer_id}/live", live)
    router.add("POST", "/api/desktop/v1/transfers/{transfer_id}/live", live_download)
