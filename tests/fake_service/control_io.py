"""Reading control requests and writing their answers (JSON in, JSON out)."""

import json
from urllib.parse import parse_qsl

from .routing import ApiError, Reply


def bad(message):
    return ApiError(400, "BAD_CONTROL_REQUEST", message)


def body_of(req, allowed):
    if not req.body:
        return {}
    try:
        value = json.loads(req.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise bad(f"body is not JSON: {exc}")
    if not isinstance(value, dict):
        raise bad("body must be a JSON object")
    unknown = set(value) - set(allowed)
    if unknown:
        raise bad(f"unknown keys {sorted(unknown)}; allowed: {sorted(allowed)}")
    return value


def query_of(req):
    return dict(parse_qsl(req.query, keep_blank_values=True))


def ok(value=None):
    return Reply.json(200, {"ok": True} if value is None else value)
