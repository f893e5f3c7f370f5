"""Everything the local service remembers, behind one lock."""

import secrets
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone

from .client import USER_AGENT

ACCESS = "access"
REFRESH = "refresh"
SENDER = "sender"

DEFAULT_SETTINGS = {
    # Pending sign-ins are approved as soon as they are created.
    "autoApprove": False,
    "accessTokenTtlSeconds": 1200,
    "signInTtlSeconds": 600,
    "incomingPageSize": 20,
    "deviceName": "tovrel on Linux",
    "userAgent": USER_AGENT,
    # Longest time a held request waits for its release; nothing may hang for good.
    "holdTimeoutSeconds": 60,
    # Upload plans: files up to this size (with a CRC-32 given) get one PUT, larger ones parts.
    "singlePutMaxBytes": 5 * 1024 * 1024,
    "partSizeBytes": 5 * 1024 * 1024,
    "maxPartBatchSize": 100,
    # Where a plan puts its layout: "directUpload", "upload" or "flat" (top level).
    "planShape": "directUpload",
    # How presigned PUT URLs bind the CRC-32: "header" (signed header) or "query" (query parameter).
    "checksumBinding": "header",
    "presignTtlSeconds": 3600,
    "manifestPageSize": 100,
    "manifestCursorPrefix": "mc_",
    # The download creation reply carries the first manifest page.
    "embedManifest": True,
    # Storage answers ranged GETs with the whole object (200), whatever manifests say.
    "storageIgnoresRange": False,
    # What manifests say of range support: "true", "false", "null" or "absent" (no field).
    "manifestRangeSupported": "true",
    # Each storage GET body finishes at least this long after the previous one (0: no pacing).
    "storagePaceMs": 0,
    # The origin of the storage URLs in manifests ("" is this service), for a benchmark that
    # serves the object folder (GET /__control/storage/folder) with another server.
    "storageUrlOrigin": "",
    # Finalize with recipients fails with TRANSACTIONAL_EMAIL_DISABLED when this is off.
    "transactionalEmail": True,
    "maxExpiresInHours": 720,
    # Each watch heartbeat reply hands out a new sender token.
    "rotateSenderTokenOnHeartbeat": False,
    # A transfer creation repeated with its creationRequestId hands out a new sender token, and
    # the transfer's earlier one stops working.
    "rotateSenderTokenOnCreate": False,
}


def iso_utc(dt):
    return dt.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


def now_iso(offset_seconds=0):
    return iso_utc(datetime.now(timezone.utc) + timedelta(seconds=offset_seconds))


def new_id(prefix, nbytes=10):
    return prefix + secrets.token_hex(nbytes)


def new_slug():
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    return "".join(secrets.choice(alphabet) for _ in range(10))


@dataclass
class Account:
    id: str
    email: str
    plan: str = "free"
    subscriptionPlan: str | None = None
    storageBytesUsed: str = "0"
    capacityBytes: str | None = "5368709120"
    canDownloadWhenReady: bool = False

    def is_pro(self):
        return self.plan.lower() == "pro"

    def stored_user(self):
        """The user as the sign-in replies carry it."""
        return {
            "id": self.id,
            "email": self.email,
            "plan": self.plan,
            "subscriptionPlan": self.subscriptionPlan,
            "storage": {"usedBytes": self.storageBytesUsed, "capacityBytes": self.capacityBytes},
        }

    def me(self):
        """The account as GET /api/me shows it."""
        user = {"id": self.id, "email": self.email, "plan": self.plan,
                "storageBytesUsed": self.storageBytesUsed, "capacityBytes": self.capacityBytes}
        if self.subscriptionPlan is not None:
            user["subscriptionPlan"] = self.subscriptionPlan
        return {"user": user}


@dataclass
class Token:
    value: str
    kind: str
    account_id: str | None = None
    transfer_id: str | None = None
    expires_at: float | None = None  # monotonic
    state: str = "live"  # live, rotated, revoked
    session: str | None = None  # one sign-in: the tokens that logout revokes together

    def status(self):
        if self.state != "live":
            return self.state
        if self.expires_at is not None and time.monotonic() >= self.expires_at:
            return "expired"
        return "live"


@dataclass
class PendingSignIn:
    code: str
    pending_token: str
    expires_at: float
    status: str = "pending"  # pending, claimed, used, expired
    account_id: str | None = None

    def current_status(self):
        if self.status in ("pending", "claimed") and time.monotonic() >= self.expires_at:
            self.status = "expired"
        return self.status


@dataclass
class Transfer:
    id: str
    owner: str
    slug: str
    sender_token: str | None = None
    creation_request_id: str | None = None
    title: str | None = None
    status: str = "DRAFT"
    total_bytes: int = 0
    file_count: int = 0
    created_at: str = field(default_factory=now_iso)
    expires_at: str | None = field(default_factory=lambda: now_iso(24 * 3600))
    incoming: bool = False
    extra: dict = field(default_factory=dict)  # seeded listing keys shown as given
    files: dict = field(default_factory=dict)  # fileId -> TransferFile, registration order
    password: str | None = None
    finalize_body: dict | None = None  # as finalized
    watch: object = None  # WatchSession of a watch transfer
    closed: bool = False  # finalized, or its watch session closed
    # Size and number of the complete files, kept up to date by add_file and file_completed, so
    # that a completion does not recount every file of a large transfer.
    complete_bytes: int = 0
    complete_count: int = 0

    def complete_files(self):
        return [f for f in self.files.values() if f.complete]

    def add_file(self, file):
        """Adds the file, or replaces the one of its fileId."""
        old = self.files.get(file.fileId)
        if old is not None and old.complete:
            self.complete_bytes -= old.size
            self.complete_count -= 1
        self.files[file.fileId] = file
        if file.complete:
            self.complete_bytes += file.size
            self.complete_count += 1

    def file_completed(self, file, crc32, object_key):
        """Records the stored content of one of the transfer's files."""
        if not file.complete and self.files.get(file.fileId) is file:
            self.complete_bytes += file.size
            self.complete_count += 1
        file.crc32, file.object_key = crc32, object_key

    def refresh_totals(self):
        self.total_bytes = self.complete_bytes
        self.file_count = self.complete_count

    def listing(self):
        item = {"id": self.id, "title": self.title, "status": self.status,
                "totalBytes": str(self.total_bytes), "fileCount": self.file_count,
                "slug": self.slug, "createdAt": self.created_at, "expiresAt": self.expires_at}
        if self.incoming:
            item["incoming"] = True
        item.update(self.extra)
        return item


@dataclass
class UploadLink:
    id: str
    owner: str
    token: str
    title: str
    password: str | None
    created_at: str = field(default_factory=now_iso)

    def describe(self, base_url):
        return {"id": self.id, "token": self.token, "url": f"{base_url}/u/{self.token}",
                "title": self.title, "hasPassword": self.password is not None,
                "createdAt": self.created_at}


@dataclass
class IncomingFile:
    fileId: str
    name: str
    sizeBytes: int
    crc32: str
    object_key: str | None = None  # content in the object store, when seeded with content

    def wire(self):
        return {"fileId": self.fileId, "name": self.name, "sizeBytes": str(self.sizeBytes),
                "crc32": self.crc32}


@dataclass
class IncomingPackage:
    id: str
    owner: str
    folderName: str
    title: str | None = None
    status: str = "DRAFT"
    closed: bool = False
    files: list = field(default_factory=list)
    session: object = None  # the WatchSession that feeds it, when sent by a watch

    def settle(self):
        """A package fed by a watch closes once that session has ended, closed or expired."""
        if self.session is not None and not self.closed and \
                self.session.current_status() != "open":
            self.closed = True
            self.status = "READY"

    def wire(self):
        self.settle()
        return {"id": self.id, "title": self.title, "status": self.status,
                "folderName": self.folderName, "closed": self.closed,
                "files": [f.wire() for f in self.files]}


class State:
    """The service's memory. Route handlers run with `lock` held; they never block inside it."""

    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.settings = dict(DEFAULT_SETTINGS)
            self.accounts = {}
            self.default_account_id = self.add_account("ada@example.test").id
            self.tokens = {}
            self.pending = []  # PendingSignIn, oldest first
            self.transfers = {}  # id -> Transfer, insertion order = creation order
            self.upload_links = {}
            self.incoming = {}  # id -> IncomingPackage, insertion order = listing order
            self.cursors = {}  # cursor -> (account id, offset)
            self.uploads = {}  # upload id -> Upload
            self.plan_requests = {}  # (transfer id, planRequestId) -> upload id
            self.put_targets = {}  # object key -> (upload id, part number)
            self.downloads = {}  # download id -> Download
            self.download_cursors = {}  # cursor -> (download id, offset)
            self.shared_downloads = {}  # (transfer id, account id or None) -> download id

    # accounts

    def add_account(self, email, **fields):
        account = Account(id=new_id("usr_", 6), email=email, **fields)
        self.accounts[account.id] = account
        return account

    def account(self, account_id=None):
        return self.accounts.get(account_id or self.default_account_id)

    # tokens

    def mint(self, kind, account_id=None, transfer_id=None, ttl=None, session=None):
        prefix = {ACCESS: "at_", REFRESH: "rt_", SENDER: "st_"}[kind]
        token = Token(prefix + secrets.token_urlsafe(24), kind, account_id, transfer_id,
                      None if ttl is None else time.monotonic() + ttl, session=session)
        self.tokens[token.value] = token
        return token

    def issue_sign_in(self, account_id, session=None):
        """A fresh access and refresh token pair for the account, in a new or the given session."""
        session = session or new_id("ses_", 6)
        access = self.mint(ACCESS, account_id, ttl=self.settings["accessTokenTtlSeconds"],
                           session=session)
        refresh = self.mint(REFRESH, account_id, session=session)
        return {
            "accessToken": access.value,
            "refreshToken": refresh.value,
            "expiresAt": now_iso(self.settings["accessTokenTtlSeconds"]),
            "user": self.accounts[account_id].stored_user(),
        }

    def expire_tokens(self, kind=None):
        count = 0
        for token in self.tokens.values():
            if (kind is None or token.kind == kind) and token.state == "live":
                token.expires_at = time.monotonic() - 1
                count += 1
        return count

    def revoke_session(self, session):
        for token in self.tokens.values():
            if token.session == session and token.state == "live":
                token.state = "revoked"

    # sign-in links

    def new_pending(self):
        alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
        code = "".join(secrets.choice(alphabet) for _ in range(4)) + "-" + \
            "".join(secrets.choice(alphabet) for _ in range(4))
        pending = PendingSignIn(code, "pt_" + secrets.token_urlsafe(24),
                                time.monotonic() + self.settings["signInTtlSeconds"])
        if self.settings["autoApprove"]:
            pending.status = "claimed"
            pending.account_id = self.default_account_id
        self.pending.append(pending)
        return pending

    def find_pending(self, code=None, pending_token=None):
        """The named sign-in, or the newest one when neither is given."""
        for pending in reversed(self.pending):
            if code is not None and pending.code != code:
                continue
            if pending_token is not None and pending.pending_token != pending_token:
                continue
            return pending
        return None

    # transfers

    def new_transfer(self, owner, creation_request_id=None, **fields):
        transfer = Transfer(id=new_id("tr_"), owner=owner, slug=new_slug(),
                            creation_request_id=creation_request_id, **fields)
        transfer.sender_token = self.mint(SENDER, owner, transfer.id).value
        self.transfers[transfer.id] = transfer
        return transfer

    def rotate_sender_token(self, transfer):
        """A new sender token for the transfer; the one it had stops working."""
        old = self.tokens.get(transfer.sender_token)
        if old is not None and old.state == "live":
            old.state = "rotated"
        transfer.sender_token = self.mint(SENDER, transfer.owner, transfer.id).value

    def transfer_by_request(self, owner, creation_request_id):
        for transfer in self.transfers.values():
            if transfer.owner == owner and transfer.creation_request_id == creation_request_id:
                return transfer
        return None

    def transfer_by_slug(self, slug):
        for transfer in self.transfers.values():
            if transfer.slug == slug:
                return transfer
        return None

    def delete_transfer(self, transfer):
        del self.transfers[transfer.id]
        for token in self.tokens.values():
            if token.transfer_id == transfer.id and token.state == "live":
                token.state = "revoked"
