"""Browser sign-in links, token refresh with rotation, and logout."""

import html

from .auth import require_no_auth
from .body_checks import STRING, read_body, require_no_query
from .routing import ApiError, Reply, client_fault
from .state import REFRESH, now_iso


def _sign_in_call(service, req, schema):
    require_no_auth(req)
    require_no_query(req)
    body = read_body(req, schema)
    if "deviceName" in body and body["deviceName"] != service.state.settings["deviceName"]:
        raise client_fault("INVALID_DEVICE_NAME",
                           f"Expected deviceName {service.state.settings['deviceName']!r}, "
                           f"got {body['deviceName']!r}.")
    return body


def _pending_or_404(service, pending_token):
    pending = service.state.find_pending(pending_token=pending_token)
    if pending is None:
        raise ApiError(404, "LINK_NOT_FOUND", "Unknown sign-in link.", violation=True)
    return pending


def link_new(service, req):
    _sign_in_call(service, req, {"deviceName": STRING})
    state = service.state
    pending = state.new_pending()
    return Reply.json(200, {
        "code": pending.code,
        "pendingToken": pending.pending_token,
        "approveUrl": f"{service.base_url}/link/{pending.code}",
        "expiresAt": now_iso(state.settings["signInTtlSeconds"]),
    })


def link_resolve(service, req):
    body = _sign_in_call(service, req, {"pendingToken": STRING})
    pending = _pending_or_404(service, body["pendingToken"])
    return Reply.json(200, {"status": pending.current_status()})


def link_login(service, req):
    body = _sign_in_call(service, req, {"deviceName": STRING, "pendingToken": STRING})
    pending = _pending_or_404(service, body["pendingToken"])
    status = pending.current_status()
    if status == "pending":
        raise ApiError(409, "LINK_NOT_APPROVED", "The sign-in has not been approved yet.")
    if status == "expired":
        raise ApiError(410, "LINK_EXPIRED", "The sign-in link expired.")
    if status == "used":
        raise ApiError(410, "LINK_ALREADY_USED", "The sign-in link was used already.",
                       violation=True)
    pending.status = "used"
    return Reply.json(200, service.state.issue_sign_in(pending.account_id))


def refresh(service, req):
    body = _sign_in_call(service, req, {"deviceName": STRING, "refreshToken": STRING})
    state = service.state
    token = state.tokens.get(body["refreshToken"])
    if token is None or token.kind != REFRESH:
        raise ApiError(401, "INVALID_REFRESH_TOKEN", "Unknown refresh token.", violation=True)
    status = token.status()
    if status != "live" or token.account_id not in state.accounts:
        raise ApiError(401, "INVALID_REFRESH_TOKEN", f"The refresh token is {status}.")
    # Rotation: the old refresh token stops working the moment a new one is issued.
    token.state = "rotated"
    return Reply.json(200, state.issue_sign_in(token.account_id, session=token.session))


def logout(service, req):
    body = _sign_in_call(service, req, {"refreshToken": STRING})
    token = service.state.tokens.get(body["refreshToken"])
    if token is None or token.kind != REFRESH:
        service.note_violation(req, "INVALID_REFRESH_TOKEN", "Logout with an unknown refresh token.")
    else:
        service.state.revoke_session(token.session)
    return Reply.json(200, {"ok": True})


# The page a browser would show; lets a person approve a sign-in by hand.

def approve_page(service, req, code):
    pending = service.state.find_pending(code=code)
    if pending is None:
        return Reply.text(404, "Unknown sign-in code.\n")
    safe = html.escape(code)
    page = (f"<!doctype html><title>Sign in</title><p>Sign in with code <b>{safe}</b>?</p>"
            f"<form method=post action=\"/link/{safe}/approve\"><button>Approve</button></form>\n")
    return Reply.text(200, page, "text/html; charset=utf-8")


def approve_form(service, req, code):
    pending = service.state.find_pending(code=code)
    if pending is None or pending.current_status() != "pending":
        return Reply.text(409, "This sign-in cannot be approved.\n")
    pending.status = "claimed"
    pending.account_id = service.state.default_account_id
    return Reply.text(200, "Signed in. You can close this window.\n")


def register(router):
    router.add("POST", "/api/desktop/v1/auth/link/new", link_new)
    router.add("POST", "/api/desktop/v1/auth/link/resolve", link_resolve)
    router.add("POST", "/api/desktop/v1/auth/link/login", link_login)
    router.add("POST", "/api/desktop/v1/auth/refresh", refresh)
    router.add("POST", "/api/desktop/v1/auth/logout", logout)
    router.add("GET", "/link/{code}", approve_page)
    router.add("POST", "/link/{code}/approve", approve_form)
