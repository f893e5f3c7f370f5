"""Strict reading of request bodies: exactly the keys, types and wire form the client must send."""

import json
import re

from .routing import client_fault

_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
_DECIMAL = re.compile(r"^(0|[1-9][0-9]*)$")
_RESOURCE_ID = re.compile(r"^[A-Za-z0-9_-]{1,128}$")

# Field kinds of a body schema.
STRING = "string"
STRING_OR_NULL = "string|null"
BOOL = "boolean"
UINT = "unsigned integer"
UUID4 = "UUID (version 4, lower case)"
DECIMAL_TEXT = "string of decimal digits"
STRING_ARRAY = "array of strings"
TRUE = "true"
UINT32 = "unsigned 32-bit integer"
CRC32_HEX = "string of 8 lower-case hexadecimal digits"
_CRC32_HEX = re.compile(r"^[0-9a-f]{8}$")


def is_resource_id(text):
    return bool(_RESOURCE_ID.match(text))


class _KeyOrderError(Exception):
    pass


def _reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def _checked_object(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        dup = next(k for k in keys if keys.count(k) > 1)
        raise ValueError(f"duplicate key {dup!r}")
    if keys != sorted(keys):  # code-point order is UTF-8 byte order
        raise _KeyOrderError(keys)
    return dict(pairs)


def _first_space_outside_strings(text):
    in_string = escaped = False
    for i, ch in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return i
    return -1


def parse_json_body(req):
    """The body as a JSON object, refusing anything the client must not send."""
    content_type = (req.header("content-type") or "").split(";")[0].strip().lower()
    if content_type != "application/json":
        raise client_fault("INVALID_CONTENT_TYPE",
                           f"Expected Content-Type application/json, got {req.header('content-type')!r}.")
    try:
        text = req.body.decode("utf-8")
    except UnicodeDecodeError:
        raise client_fault("INVALID_JSON", "Request body is not UTF-8.")
    try:
        value = json.loads(text, object_pairs_hook=_checked_object, parse_constant=_reject_constant)
    except _KeyOrderError as exc:
        raise client_fault("KEY_ORDER", f"Object keys must be in byte order, got {exc.args[0]}.")
    except ValueError as exc:
        raise client_fault("INVALID_JSON", f"Request body is not valid JSON: {exc}.")
    if not isinstance(value, dict):
        raise client_fault("INVALID_BODY", "Request body must be a JSON object.")
    pos = _first_space_outside_strings(text)
    if pos >= 0:
        raise client_fault("NOT_COMPACT", f"Request body must be compact JSON (white space at offset {pos}).")
    return value


def _type_ok(kind, value):
    if kind == STRING:
        return isinstance(value, str)
    if kind == STRING_OR_NULL:
        return value is None or isinstance(value, str)
    if kind == BOOL:
        return isinstance(value, bool)
    if kind == UINT:
        return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2**64
    if kind == UUID4:
        return isinstance(value, str) and bool(_UUID.match(value))
    if kind == DECIMAL_TEXT:
        return isinstance(value, str) and bool(_DECIMAL.match(value)) and int(value) < 2**64
    if kind == STRING_ARRAY:
        return isinstance(value, list) and all(isinstance(v, str) for v in value)
    if kind == TRUE:
        return value is True
    if kind == UINT32:
        return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2**32
    if kind == CRC32_HEX:
        return isinstance(value, str) and bool(_CRC32_HEX.match(value))
    raise AssertionError(f"unknown field kind {kind}")


def check_fields(value, schema, optional=None, where=""):
    """Checks a JSON object against `schema` ({key: kind}, every key required) and `optional`
    ({key: kind}, may be absent); no other key is allowed."""
    optional = optional or {}
    for key in value:
        if key not in schema and key not in optional:
            raise client_fault("UNEXPECTED_FIELD", f"Unexpected field `{where}{key}`.")
    for key, kind in list(schema.items()) + list(optional.items()):
        if key not in value:
            if key in schema:
                raise client_fault("MISSING_FIELD", f"Missing field `{where}{key}`.")
            continue
        if not _type_ok(kind, value[key]):
            raise client_fault("INVALID_FIELD_TYPE",
                               f"Field `{where}{key}` must be a {kind}, got {json.dumps(value[key])}.")
    return value


def read_body(req, schema, optional=None):
    """The body, checked by `check_fields`."""
    return check_fields(parse_json_body(req), schema, optional)


def require_no_body(req):
    if req.body:
        raise client_fault("UNEXPECTED_BODY", f"{req.method} {req.path} takes no request body.")
    if req.header("content-type"):
        raise client_fault("UNEXPECTED_BODY", f"{req.method} {req.path} takes no Content-Type.")


def require_no_query(req):
    if req.query:
        raise client_fault("UNEXPECTED_QUERY", f"{req.path} takes no query, got {req.query!r}.")
