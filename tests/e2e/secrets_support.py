"""Helpers of the secrets test: the secrets that the local service handed out during a run, the
rows' faults, snapshots of what the program left on disk, and the search for secrets in all of it.

Secrets come from the service, never from guesses: every token the control API lists (access,
refresh, sender), the pending sign-in tokens, and from the request log the values that clients
sent (refresh tokens, passwords), the upload-link tokens in "/api/u/{token}" paths and the
query strings of presigned storage URLs with their signature and credential parameters.

The search reads every run of token characters (letters, digits, "-" and "_") of at least twelve
bytes and looks for each secret inside it, so a file of any size is read once; the signed parts of
a presigned URL are also looked for by their parameter names and the credential's key prefix.
"""

import os
import re
import stat
import time
from dataclasses import dataclass
from urllib.parse import parse_qsl

REFRESH = "/api/desktop/v1/auth/refresh"
LINK_NEW = "/api/desktop/v1/auth/link/new"
LINK_RESOLVE = "/api/desktop/v1/auth/link/resolve"
LOGOUT = "/api/desktop/v1/auth/logout"
TRANSFERS = "/api/desktop/v1/transfers"
REGISTER = "/api/transfers/*/files"
WEB_INIT = "/api/transfers/*/uploads"
DESKTOP_INIT = "/api/desktop/v1/uploads/init"
FINALIZE = "/api/transfers/*/finalize"
DOWNLOAD_CREATE = "/api/desktop/v1/downloads/create"
INCOMING = "/api/desktop/v1/incoming"
LIVE_DOWNLOAD = "/api/desktop/v1/transfers/*/live"
SIGN_PARTS = "/api/*/uploads/*/parts"
WATCH_SESSIONS = "/api/desktop/v1/watch-sessions"
SESSION = "/api/transfers/*/session"
LINK_SESSION = "/api/u/*"
UPLOAD_LINKS = "/api/upload-links"
STORAGE = "/storage/tovrel-fake/*"
STORAGE_PREFIX = "/storage/"

MIB = 1024 * 1024
# Texts that only a presigned URL holds: its signed parameters and the fake key's prefix.
URL_MARKERS = (b"X-Amz-", b"TOVRELFAKE")
_TOKEN_RUN = re.compile(rb"[A-Za-z0-9_\-]{12,}")
# Secrets shorter than this are not searched for: they would be found by chance.
MIN_SECRET = 12


# faults of the rows

def api_status(path, status, code="INTERNAL", message="Something went wrong.", times=1, **more):
    return {"path": path, "kind": "status", "status": status,
            "body": {"code": code, "message": message}, "times": times, **more}


def storage_status(status, code, message, method=None, times=1):
    body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message></Error>")
    fault = {"path": STORAGE, "kind": "status", "status": status, "bodyText": body,
             "headers": {"Content-Type": "application/xml"}, "times": times}
    if method:
        fault["method"] = method
    return fault


def storage_expired(method=None):
    """The storage's answer to a presigned URL past its expiry: re-sign and go on."""
    return storage_status(403, "AccessDenied", "Request has expired", method)


def storage_unauthorized(method=None):
    return storage_status(401, "Unauthorized", "Unauthorized", method)


def dropped(path, method=None, times=1):
    """The connection closed before any reply."""
    fault = {"path": path, "kind": "close", "times": times}
    if method:
        fault["method"] = method
    return fault


def cut(path, method=None, after=3):
    """The reply's body cut off after a few bytes."""
    fault = {"path": path, "kind": "cut", "cutAfter": after}
    if method:
        fault["method"] = method
    return fault


def shortened(path, method=None, times=0):
    """The reply as the service made it, less its last bytes: a document that does not decode,
    whose first bytes are the real reply."""
    fault = {"path": path, "kind": "short", "deltaBytes": 2, "times": times}
    if method:
        fault["method"] = method
    return fault


def held(path, method=None, name="kill", **more):
    fault = {"path": path, "kind": "hold", "name": name, **more}
    if method:
        fault["method"] = method
    return fault


# secrets

@dataclass(frozen=True)
class Secret:
    value: str
    kind: str  # access, refresh, sender, pending, upload-link, password, presigned


class SecretBook:
    """Every secret seen so far. The request log keeps a bounded number of entries, so the test
    reads it after each row."""

    def __init__(self):
        self.secrets = {}  # value -> Secret

    def add(self, value, kind):
        if isinstance(value, str) and len(value) >= MIN_SECRET and value not in self.secrets:
            self.secrets[value] = Secret(value, kind)

    def read_service(self, control):
        for token in control.get("/tokens")["tokens"]:
            self.add(token["token"], token["kind"])
        for pending in control.get("/signin")["signIns"]:
            self.add(pending["pendingToken"], "pending")
        for entry in control.get("/log")["entries"]:
            self.read_request(entry)

    def read_request(self, entry):
        body = entry.get("body")
        if isinstance(body, dict):
            for key, kind in (("refreshToken", "refresh"), ("pendingToken", "pending"),
                              ("password", "password"), ("senderToken", "sender")):
                self.add(body.get(key), kind)
        path = entry["path"]
        if path.startswith("/api/u/"):
            self.add(path[len("/api/u/"):].split("/", 1)[0], "upload-link")
        if path.startswith(STORAGE_PREFIX) and entry.get("query"):
            query = entry["query"]
            self.add(query, "presigned")
            for name, value in parse_qsl(query, keep_blank_values=True):
                if name in ("X-Amz-Signature", "X-Amz-Credential"):
                    self.add(value, "presigned")
                    # The credential's parts, as they would show after decoding.
                    for part in value.split("/"):
                        if part.startswith("TOVRELFAKE"):
                            self.add(part, "presigned")

    def read_upload_links(self, value):
        """Upload-link tokens of an upload-links reply (a JSON value as printed)."""
        if isinstance(value, dict):
            self.add(value.get("token"), "upload-link")
            for item in value.values():
                self.read_upload_links(item)
        elif isinstance(value, list):
            for item in value:
                self.read_upload_links(item)

    def kinds(self):
        found = {}
        for secret in self.secrets.values():
            found[secret.kind] = found.get(secret.kind, 0) + 1
        return found


def find_secrets(data, book):
    """The secrets (and URL markers, as Secret of kind "presigned") that `data` (bytes) holds."""
    found = set()
    for marker in URL_MARKERS:
        if marker in data:
            found.add(Secret(marker.decode(), "presigned"))
    values = book.secrets
    for run in _TOKEN_RUN.findall(data):
        text = run.decode("ascii")
        if text in values:
            found.add(values[text])
            continue
        for value, secret in values.items():
            if len(value) <= len(text) and value in text:
                found.add(secret)
    # Secrets that hold other characters (a query string, a credential, a password).
    for value, secret in values.items():
        if not _TOKEN_RUN.fullmatch(value.encode("utf-8")) and value.encode("utf-8") in data:
            found.add(secret)
    return found


# what the program left on disk

@dataclass
class FileCopy:
    path: str  # relative to the test's folder
    mode: int
    data: bytes


def snapshot(root, known=None):
    """Every regular file below root (links not followed), with its permission bits and bytes.
    `known` maps a relative path to the (size, mode, mtime) that it had when last read; such a
    file is left out, and every file read is entered."""
    files = []
    known = {} if known is None else known
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
        for name in names:
            path = os.path.join(folder, name)
            try:
                info = os.lstat(path)
                if not stat.S_ISREG(info.st_mode):
                    continue
                rel = os.path.relpath(path, root)
                seen = (info.st_size, info.st_mode, info.st_mtime_ns)
                if known.get(rel) == seen:
                    continue
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue  # replaced while we looked
            known[rel] = seen
            files.append(FileCopy(rel, stat.S_IMODE(info.st_mode), data))
    return files


def wait_until(probe, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not reached within {timeout}s")
        time.sleep(0.05)
