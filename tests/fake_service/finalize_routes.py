"""Finalize: the sender closes a pushed transfer with its options and gets the share link."""

from .auth import require_sender
from .body_checks import STRING, STRING_ARRAY, UINT32, read_body, require_no_query
from .routing import ApiError, Reply, client_fault
from .state import now_iso

# White space that the client trims from finalize texts; anything left at either end is a fault.
_TRIM = set("\t\n\x0b\x0c\r \u00a0\u1680\u2028\u2029\u202f\u205f\u3000\ufeff") | \
    {chr(c) for c in range(0x2000, 0x200B)}
DEFAULT_EXPIRY_HOURS = 7 * 24

_OPTIONS = {"expiresInHours": UINT32, "message": STRING, "password": STRING,
            "recipientEmails": STRING_ARRAY, "senderEmail": STRING, "title": STRING}


def _utf16_len(text):
    return len(text.encode("utf-16-le")) // 2


def _trimmed(key, text):
    if not text or text[0] in _TRIM or text[-1] in _TRIM:
        raise client_fault("FINALIZE_OPTIONS_INVALID", f"`{key}` must be trimmed and not empty.")


def _check_options(body):
    for key in ("message", "senderEmail", "title"):
        if key in body:
            _trimmed(key, body[key])
    for key, limit in (("title", 200), ("message", 5000)):
        if key in body and _utf16_len(body[key]) > limit:
            raise client_fault("FINALIZE_OPTIONS_INVALID", f"`{key}` is longer than {limit}.")
    if "password" in body and not 8 <= _utf16_len(body["password"]) <= 128:
        raise client_fault("FINALIZE_OPTIONS_INVALID", "`password` must be 8-128 characters.")
    if "recipientEmails" in body:
        if not body["recipientEmails"]:
            raise client_fault("FINALIZE_OPTIONS_INVALID", "`recipientEmails` is sent only when "
                                                           "it holds an address.")
        for address in body["recipientEmails"]:
            _trimmed("recipientEmails", address)


def share_link(service, transfer):
    return f"{service.base_url}/t/{transfer.slug}"


def finalize(service, req, transfer_id):
    state = service.state
    transfer = require_sender(state, req, transfer_id)
    require_no_query(req)
    body = read_body(req, {}, _OPTIONS)
    _check_options(body)
    reply = {"url": share_link(service, transfer), "slug": transfer.slug}
    if transfer.watch is not None:
        raise client_fault("WATCH_TRANSFER", "A watch transfer ends with its session, not finalize.",
                           409)
    if transfer.finalize_body is not None:
        if body != transfer.finalize_body:
            raise client_fault("ALREADY_FINALIZED",
                               "The transfer was finalized with other options.", 409)
        return Reply.json(200, reply)
    if "recipientEmails" in body and not state.settings["transactionalEmail"]:
        raise ApiError(422, "TRANSACTIONAL_EMAIL_DISABLED", "Email delivery is not available.")
    hours = body.get("expiresInHours", DEFAULT_EXPIRY_HOURS)
    if not 1 <= hours <= state.settings["maxExpiresInHours"]:
        raise ApiError(400, "INVALID_EXPIRY",
                       f"expiresInHours must lie in 1-{state.settings['maxExpiresInHours']}.")
    if not transfer.files:
        raise client_fault("NO_FILES", "A transfer needs at least one file.", 409)
    if transfer.complete_count != len(transfer.files):
        waiting = next(f.name for f in transfer.files.values() if not f.complete)
        raise client_fault("UPLOADS_INCOMPLETE", f"Not uploaded yet: {waiting}.", 409)
    transfer.finalize_body = body
    transfer.closed = True
    transfer.status = "READY"
    transfer.title = body.get("title")
    transfer.password = body.get("password")
    transfer.expires_at = now_iso(hours * 3600)
    transfer.refresh_totals()
    return Reply.json(200, reply)


def register(router):
    router.add("POST", "/api/transfers/{transfer_id}/finalize", finalize)
