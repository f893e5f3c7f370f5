"""Watch sessions: a transfer kept open by heartbeats, opened in the account or through somebody's
upload link (then it arrives in that account as an incoming package), ended by "close"."""

import time
from dataclasses import dataclass, field

from .auth import require_account, require_no_auth, require_pro, require_sender
from .body_checks import STRING, STRING_OR_NULL, TRUE, UINT32, UUID4, read_body, require_no_query
from .live_routes import folder_name
from .routing import ApiError, Reply, client_fault
from .state import SENDER, IncomingPackage

_BODY = {"creationRequestId": UUID4, "password": STRING_OR_NULL, "title": STRING_OR_NULL,
         "watchGraceSeconds": UINT32, "watchSession": TRUE}
ACTIONS = ("heartbeat", "close")


@dataclass
class WatchSession:
    transfer_id: str
    grace: int
    upload_link_id: str | None
    status: str = "open"  # open, closed, expired
    last_ok: float = field(default_factory=time.monotonic)
    heartbeats: int = 0
    actions: list = field(default_factory=list)  # {"action", "token": "current" | "earlier"}

    def current_status(self):
        if self.status == "open" and time.monotonic() - self.last_ok > self.grace:
            self.status = "expired"
        return self.status

    def view(self):
        return {"transferId": self.transfer_id, "graceSeconds": self.grace,
                "uploadLinkId": self.upload_link_id, "status": self.current_status(),
                "heartbeats": self.heartbeats, "actions": list(self.actions)}


def _session_body(req):
    require_no_query(req)
    body = read_body(req, _BODY)
    if not 60 <= body["watchGraceSeconds"] <= 900:
        raise client_fault("INVALID_GRACE", "watchGraceSeconds must lie in 60-900.")
    return body


def _open(service, owner, body, link=None):
    state = service.state
    transfer = state.transfer_by_request(owner, body["creationRequestId"])
    if transfer is None:
        transfer = state.new_transfer(owner, body["creationRequestId"], title=body["title"])
        transfer.watch = WatchSession(transfer.id, body["watchGraceSeconds"],
                                      None if link is None else link.id)
        if link is not None:
            transfer.incoming = True
            state.incoming[transfer.id] = IncomingPackage(
                id=transfer.id, owner=owner, folderName=folder_name(transfer),
                title=transfer.title, session=transfer.watch)
    elif transfer.watch is None:
        raise client_fault("IDEMPOTENCY_CONFLICT",
                           "creationRequestId already named a transfer that is no watch.", 409)
    return Reply.json(201, {"transferId": transfer.id, "senderToken": transfer.sender_token,
                            "slug": transfer.slug})


def open_in_account(service, req):
    account = require_account(service.state, req)
    body = _session_body(req)
    if body["password"] is not None:
        raise client_fault("UNEXPECTED_PASSWORD", "A watch in the own account takes no password.")
    require_pro(account)
    return _open(service, account.id, body)


def open_through_link(service, req, token):
    require_no_auth(req)
    body = _session_body(req)
    state = service.state
    link = next((l for l in state.upload_links.values() if l.token == token.lower()), None)
    if link is None:
        raise ApiError(404, "UPLOAD_LINK_NOT_FOUND", "This upload link does not exist.")
    owner = state.accounts.get(link.owner)
    if owner is None or not owner.is_pro():
        raise ApiError(403, "PRO_REQUIRED", "This feature is part of Pro.")
    if link.password is not None:
        if body["password"] is None:
            raise ApiError(403, "PASSWORD_REQUIRED", "This upload link needs a password.")
        if body["password"] != link.password:
            raise ApiError(403, "INVALID_PASSWORD", "Wrong password.")
    return _open(service, link.owner, body, link)


def session_action(service, req, transfer_id):
    state = service.state
    transfer = require_sender(state, req, transfer_id)
    require_no_query(req)
    action = read_body(req, {"action": STRING})["action"]
    session = transfer.watch
    if session is None:
        raise client_fault("NOT_A_WATCH_SESSION", "This transfer has no watch session.", 409)
    if action not in ACTIONS:
        raise client_fault("UNKNOWN_ACTION", f"Unknown session action {action!r}.")
    used = req.header("authorization")[len("Bearer "):]
    session.actions.append({"action": action,
                            "token": "current" if used == transfer.sender_token else "earlier"})
    status = session.current_status()
    if status == "expired":
        raise ApiError(410, "WATCH_SESSION_EXPIRED", "No heartbeat came within the grace period.")
    if action == "close":
        if status == "open":
            session.status = "closed"
            transfer.closed = True
            transfer.status = "READY"
            package = state.incoming.get(transfer.id)
            if package is not None:
                package.closed = True
                package.status = "READY"
        return Reply.json(200, {"ok": True, "status": "closed"})
    if status == "closed":
        raise client_fault("WATCH_SESSION_CLOSED", "The session was closed.", 409)
    session.last_ok = time.monotonic()
    session.heartbeats += 1
    reply = {"ok": True, "status": "open"}
    if state.settings["rotateSenderTokenOnHeartbeat"]:
        # Earlier tokens keep working: uploads in flight still carry them.
        transfer.sender_token = state.mint(SENDER, transfer.owner, transfer.id).value
        reply["senderToken"] = transfer.sender_token
    return Reply.json(200, reply)


def register(router):
    router.add("POST", "/api/desktop/v1/watch-sessions", open_in_account)
    router.add("POST", "/api/u/{token}", open_through_link)
    router.add("POST", "/api/transfers/{transfer_id}/session", session_action)
