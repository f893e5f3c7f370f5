"""The control API under /__control/: test setup, faults and the request log. JSON in and out.

  GET  /health                      {"ok", "url"}
  POST /reset                       forget everything: accounts, tokens, transfers, faults, log
  GET|POST /settings                autoApprove, accessTokenTtlSeconds, signInTtlSeconds,
                                    incomingPageSize, deviceName, userAgent, holdTimeoutSeconds,
                                    and those of uploads, downloads and storage (see state.py)
  GET  /account?id=  POST /account  the default (or named "id") account: email, plan ("free",
                                    "plus", "pro"), subscriptionPlan, storageBytesUsed,
                                    capacityBytes, canDownloadWhenReady
  POST /accounts                    another account {"email", ...}
  GET  /signin                      pending sign-ins; POST /signin/new makes one
  POST /signin/approve              {"code"?, "accountId"?}: the newest pending one by default
  POST /signin/expire               {"code"?}
  GET  /tokens?kind=                every token with kind, owner and status
  POST /tokens/expire               {"kind"?: "access" | "refresh" | "sender"}
  /transfers, /uploads, /storage, /downloads, /watch-sessions: see control_transfers.py
  /downloads/{id}/entries, /storage/folder: see control_downloads.py
  POST /upload-links                seed a link {"title", "password", "accountId"}
  GET|POST /incoming                seed a package {"id", "title", "status", "folderName",
                                    "closed", "files": [{"name", "content" | "contentBase64" |
                                    "sizeBytes" (+ "seed": generated content) |
                                    "sizeBytes" + "crc32" (no content), "fileId"?}]}
  POST /incoming/{id}               change a package; "files" are appended
  GET|POST /faults, POST /faults/clear   queue a fault (see faults.py) / list / drop them;
                                    storage paths ("/storage/tovrel-fake/*") take faults too;
                                    "short" and "long" resize any body (storage_bodies.py)
  GET  /held, POST /release         held requests; release {"name"?} (all when no name); when
                                    the client of a held request leaves, its log entry gets
                                    "clientLeft" true and "leftAt" (the request stays held)
  GET  /log?method=&path=           the request log; POST /log/clear also clears violations
  POST /wait                        {"count", "method", "path", "fault", "answered", "timeoutMs"}
  GET  /violations                  client faults the service noticed
"""

import base64
import re

from . import control_downloads as download_controls
from . import control_transfers as transfers
from .account_routes import add_upload_link
from .control_io import bad, body_of, ok, query_of
from .faults import FaultSpecError
from .routing import ApiError, Router
from .state import DEFAULT_SETTINGS, IncomingFile, IncomingPackage, new_id
from .storage import crc32_text

PREFIX = "/__control"
MAX_WAIT_SECONDS = 30


def _account(service, account_id):
    account = service.state.account(account_id)
    if account is None:
        raise bad(f"no account {account_id!r}")
    return account


# service-wide

def health(service, req):
    return ok({"ok": True, "url": service.base_url})


def reset(service, req):
    service.reset()
    return ok()


def get_settings(service, req):
    return ok(dict(service.state.settings))


_MIB = 1024 * 1024
# Values that the service could not honour (a plan that breaks the storage rules, say).
_SETTING_RULES = {
    "partSizeBytes": (lambda v: 5 * _MIB <= v <= 5 * 1024 * _MIB, "lie in 5 MiB-5 GiB"),
    "singlePutMaxBytes": (lambda v: 0 <= v <= 5 * 1024 * _MIB, "lie in 0-5 GiB"),
    "maxPartBatchSize": (lambda v: 0 <= v <= 1000, "lie in 0-1000"),
    "planShape": (lambda v: v in ("directUpload", "upload", "flat"),
                  "be directUpload, upload or flat"),
    "checksumBinding": (lambda v: v in ("header", "query"), "be header or query"),
    "presignTtlSeconds": (lambda v: v >= 1, "be at least 1"),
    "manifestPageSize": (lambda v: v >= 1, "be at least 1"),
    "maxExpiresInHours": (lambda v: v >= 1, "be at least 1"),
    "manifestRangeSupported": (lambda v: v in ("true", "false", "null", "absent"),
                               "be true, false, null or absent"),
    "storagePaceMs": (lambda v: 0 <= v <= 60000, "lie in 0-60000"),
    "storageUrlOrigin": (lambda v: v == "" or re.fullmatch(r"https?://[^/?#\s]+", v) is not None,
                         "be empty or an http(s) origin without a path"),
}


def set_settings(service, req):
    body = body_of(req, DEFAULT_SETTINGS)
    for key, value in body.items():
        if type(value) is not type(DEFAULT_SETTINGS[key]):
            raise bad(f"{key} must be a {type(DEFAULT_SETTINGS[key]).__name__}")
        rule = _SETTING_RULES.get(key)
        if rule is not None and not rule[0](value):
            raise bad(f"{key} must {rule[1]}")
    service.state.settings.update(body)
    return ok(dict(service.state.settings))


# accounts

_ACCOUNT_KEYS = ("email", "plan", "subscriptionPlan", "storageBytesUsed", "capacityBytes",
                 "canDownloadWhenReady")


def _account_view(account):
    return dict(account.__dict__)


def get_account(service, req):
    return ok(_account_view(_account(service, query_of(req).get("id"))))


def set_account(service, req):
    body = body_of(req, ("id",) + _ACCOUNT_KEYS)
    account = _account(service, body.pop("id", None))
    for key, value in body.items():
        setattr(account, key, value)
    return ok(_account_view(account))


def add_account(service, req):
    body = body_of(req, _ACCOUNT_KEYS)
    if not isinstance(body.get("email"), str):
        raise bad("email is required")
    account = service.state.add_account(body.pop("email"), **body)
    return ok(_account_view(account))


# sign-in

def _pending_view(p):
    return {"code": p.code, "pendingToken": p.pending_token, "status": p.current_status(),
            "accountId": p.account_id}


def _pending(service, body):
    pending = service.state.find_pending(code=body.get("code"))
    if pending is None:
        raise ApiError(404, "NO_PENDING_SIGN_IN", "No such pending sign-in.")
    return pending


def list_sign_ins(service, req):
    return ok({"signIns": [_pending_view(p) for p in service.state.pending]})


def new_sign_in(service, req):
    body_of(req, ())
    return ok(_pending_view(service.state.new_pending()))


def approve_sign_in(service, req):
    body = body_of(req, ("code", "accountId"))
    pending = _pending(service, body)
    if pending.current_status() != "pending":
        raise bad(f"the sign-in is {pending.status}")
    pending.status = "claimed"
    pending.account_id = _account(service, body.get("accountId")).id
    return ok(_pending_view(pending))


def expire_sign_in(service, req):
    pending = _pending(service, body_of(req, ("code",)))
    pending.status = "expired"
    return ok(_pending_view(pending))


# tokens

def list_tokens(service, req):
    kind = query_of(req).get("kind")
    return ok({"tokens": [
        {"token": t.value, "kind": t.kind, "accountId": t.account_id, "transferId": t.transfer_id,
         "status": t.status()}
        for t in service.state.tokens.values() if kind is None or t.kind == kind]})


def expire_tokens(service, req):
    body = body_of(req, ("kind",))
    return ok({"expired": service.state.expire_tokens(body.get("kind"))})


# upload links

def seed_upload_link(service, req):
    body = body_of(req, ("accountId", "title", "password"))
    owner = _account(service, body.get("accountId")).id
    link = add_upload_link(service.state, owner, body.get("title", ""), body.get("password"))
    return ok(link.describe(service.base_url))


# incoming packages

def _incoming_file(service, file_spec):
    if not isinstance(file_spec, dict) or not isinstance(file_spec.get("name"), str):
        raise bad("each file needs a name")
    unknown = set(file_spec) - {"name", "fileId", "content", "contentBase64", "sizeBytes", "crc32",
                                "seed"}
    if unknown:
        raise bad(f"unknown file keys {sorted(unknown)}")
    if "crc32" not in file_spec and isinstance(file_spec.get("sizeBytes"), int) \
            and not isinstance(file_spec["sizeBytes"], bool) and file_spec["sizeBytes"] >= 0 \
            and not ("content" in file_spec or "contentBase64" in file_spec):
        seed = file_spec.get("seed", file_spec["name"])
        if not isinstance(seed, str):
            raise bad("seed must be a text")
        stored = service.storage.put_generated(file_spec["sizeBytes"], seed)
        return IncomingFile(file_spec.get("fileId") or new_id("fil_"), file_spec["name"],
                            stored.size, f"{stored.crc32:08x}", stored.key)
    data = None
    if "content" in file_spec:
        data = file_spec["content"].encode("utf-8")
    elif "contentBase64" in file_spec:
        data = base64.b64decode(file_spec["contentBase64"], validate=True)
    if data is not None:
        key = service.storage.put(data)
        return IncomingFile(file_spec.get("fileId") or new_id("fil_"), file_spec["name"], len(data),
                            crc32_text(data), key)
    if not isinstance(file_spec.get("sizeBytes"), int) or not isinstance(file_spec.get("crc32"), str):
        raise bad("a file needs content, contentBase64, or sizeBytes and crc32")
    return IncomingFile(file_spec.get("fileId") or new_id("fil_"), file_spec["name"], file_spec["sizeBytes"],
                        file_spec["crc32"])


def seed_incoming(service, req):
    body = body_of(req, ("accountId", "id", "title", "status", "folderName", "closed", "files"))
    owner = _account(service, body.get("accountId")).id
    package_id = body.get("id") or new_id("tr_")
    package = IncomingPackage(id=package_id, owner=owner,
                              folderName=body.get("folderName", package_id),
                              title=body.get("title"), status=body.get("status", "DRAFT"),
                              closed=body.get("closed", False),
                              files=[_incoming_file(service, f) for f in body.get("files", [])])
    service.state.incoming[package.id] = package
    return ok(package.wire())


def update_incoming(service, req, package_id):
    body = body_of(req, ("title", "status", "folderName", "closed", "files"))
    package = service.state.incoming.get(package_id)
    if package is None:
        raise ApiError(404, "NO_PACKAGE", f"No incoming package {package_id!r}.")
    for key in ("title", "status", "folderName", "closed"):
        if key in body:
            setattr(package, key, body[key])
    package.files.extend(_incoming_file(service, f) for f in body.get("files", []))
    return ok(package.wire())


def list_incoming(service, req):
    return ok({"packages": [p.wire() for p in service.state.incoming.values()]})


# faults

def add_fault(service, req):
    try:
        fault = service.faults.add(body_of(req, ("method", "path", "kind", "status", "body",
                                              "bodyText", "headers", "retryAfter", "delayMs",
                                              "name", "cutAfter", "times", "deltaBytes",
                                              "rateBps", "etag", "rangeStart", "bodyContains")))
    except FaultSpecError as exc:
        raise bad(str(exc))
    return ok(fault.describe())


def list_faults(service, req):
    return ok({"faults": service.faults.pending()})


def clear_faults(service, req):
    service.faults.clear()
    return ok()


def held(service, req):
    return ok({"held": service.faults.held()})


def release(service, req):
    body = body_of(req, ("name",))
    return ok({"released": service.faults.release(body.get("name"))})


# the log

def get_log(service, req):
    q = query_of(req)
    return ok({"entries": service.log.entries(q.get("method"), q.get("path"))})


def clear_log(service, req):
    service.log.clear()
    return ok()


def wait(service, req):
    body = body_of(req, ("count", "method", "path", "fault", "answered", "timeoutMs"))
    count = body.get("count", 1)
    timeout = min(body.get("timeoutMs", 5000) / 1000, MAX_WAIT_SECONDS)
    seen = service.log.wait(count, timeout, body.get("method"), body.get("path"),
                            body.get("fault"), body.get("answered"))
    return ok({"ok": seen >= count, "count": seen})


wait.unlocked = True  # it blocks: the requests it waits for need the state lock


def violations(service, req):
    return ok({"violations": service.log.violations()})


def build_router():
    r = Router()
    routes = [
        ("GET", "/health", health), ("POST", "/reset", reset),
        ("GET", "/settings", get_settings), ("POST", "/settings", set_settings),
        ("GET", "/account", get_account), ("POST", "/account", set_account),
        ("POST", "/accounts", add_account),
        ("GET", "/signin", list_sign_ins), ("POST", "/signin/new", new_sign_in),
        ("POST", "/signin/approve", approve_sign_in), ("POST", "/signin/expire", expire_sign_in),
        ("GET", "/tokens", list_tokens), ("POST", "/tokens/expire", expire_tokens),
        ("POST", "/upload-links", seed_upload_link),
        ("GET", "/incoming", list_incoming), ("POST", "/incoming", seed_incoming),
        ("POST", "/incoming/{package_id}", update_incoming),
        ("GET", "/faults", list_faults), ("POST", "/faults", add_fault),
        ("POST", "/faults/clear", clear_faults),
        ("GET", "/held", held), ("POST", "/release", release),
        ("GET", "/log", get_log), ("POST", "/log/clear", clear_log), ("POST", "/wait", wait),
        ("GET", "/violations", violations),
    ]
    routes += transfers.ROUTES
    routes += download_controls.ROUTES
    for method, path, handler in routes:
        r.add(method, PREFIX + path, handler)
    return r
