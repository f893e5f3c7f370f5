"""Transfers that others send to the account: the paged listing."""

import secrets
from urllib.parse import parse_qsl

from .auth import require_account, require_pro
from .body_checks import is_resource_id, require_no_body
from .routing import Reply, client_fault


def _cursor_of(req):
    if not req.query:
        return None
    try:
        pairs = parse_qsl(req.query, keep_blank_values=True, strict_parsing=True)
    except ValueError:
        raise client_fault("INVALID_QUERY", f"Malformed query {req.query!r}.")
    if len(pairs) != 1 or pairs[0][0] != "cursor":
        raise client_fault("INVALID_QUERY", f"The only query key is `cursor`, got {req.query!r}.")
    cursor = pairs[0][1]
    if not is_resource_id(cursor) or req.query != "cursor=" + cursor:
        raise client_fault("INVALID_CURSOR", f"Malformed cursor {cursor!r}.")
    return cursor


def list_page(service, req):
    state = service.state
    account = require_account(state, req)
    require_no_body(req)
    cursor = _cursor_of(req)
    require_pro(account)
    offset = 0
    if cursor is not None:
        owner_offset = state.cursors.get(cursor)
        if owner_offset is None or owner_offset[0] != account.id:
            raise client_fault("INVALID_CURSOR", f"Unknown cursor {cursor!r}.")
        offset = owner_offset[1]
    mine = [p for p in state.incoming.values() if p.owner == account.id]
    size = max(1, int(state.settings["incomingPageSize"]))
    page = mine[offset:offset + size]
    next_cursor = None
    if offset + size < len(mine):
        next_cursor = "cur_" + secrets.token_hex(8)
        state.cursors[next_cursor] = (account.id, offset + size)
    return Reply.json(200, {"packages": [p.wire() for p in page], "nextCursor": next_cursor})


def register(router):
    router.add("GET", "/api/desktop/v1/incoming", list_page)
