"""Requests, replies and the route table of the local service."""

import json
import re
from dataclasses import dataclass, field


class ApiError(Exception):
    """An error answer. `violation` marks answers that point at a fault of the client."""

    def __init__(self, status, code, message, violation=False, headers=None, extra=None):
        super().__init__(f"{status} {code}: {message}")
        self.status = status
        self.code = code
        self.message = message
        self.violation = violation
        self.headers = headers or {}
        self.extra = extra or {}

    def reply(self):
        body = {"code": self.code, "message": self.message}
        body.update(self.extra)
        return Reply.json(self.status, body, self.headers)


def client_fault(code, message, status=400):
    return ApiError(status, code, message, violation=True)


@dataclass
class FileBody:
    """A reply body streamed from a file: `length` bytes from `offset`."""
    path: str
    offset: int
    length: int

    def pieces(self, limit=None, chunk=1024 * 1024):
        """The body in pieces; no more than `limit` bytes when a limit is given."""
        left = self.length if limit is None else min(limit, self.length)
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            while left > 0:
                piece = f.read(min(chunk, left))
                if not piece:
                    return
                left -= len(piece)
                yield piece


@dataclass
class Reply:
    status: int
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    file: FileBody | None = None  # when set, the body comes from here instead of `body`

    @property
    def length(self):
        return self.file.length if self.file is not None else len(self.body)

    @staticmethod
    def json(status, value, headers=None):
        data = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        merged = {"Content-Type": "application/json"}
        merged.update(headers or {})
        return Reply(status, data, merged)

    @staticmethod
    def text(status, text, content_type="text/plain; charset=utf-8", headers=None):
        merged = {"Content-Type": content_type}
        merged.update(headers or {})
        return Reply(status, text.encode("utf-8"), merged)

    @staticmethod
    def empty(status=204):
        return Reply(status, b"", {})


@dataclass
class Request:
    seq: int
    method: str
    path: str
    query: str
    headers: dict  # lower-case name -> value (last one wins); `header_list` keeps them all
    header_list: list
    body: bytes
    params: dict = field(default_factory=dict)

    def header(self, name):
        return self.headers.get(name.lower())


_PARAM = re.compile(r"\{(\w+)\}")


class Router:
    """Maps METHOD + path template ("/api/x/{id}") to a handler(service, request, **params)."""

    def __init__(self):
        self._routes = []

    def add(self, method, template, handler):
        pieces = _PARAM.split(template)  # literal, name, literal, name, ..., literal
        pattern = "".join(re.escape(p) if i % 2 == 0 else f"(?P<{p}>[^/]+)"
                          for i, p in enumerate(pieces))
        self._routes.append((method, re.compile(f"^{pattern}$"), template, handler))

    def match(self, method, path):
        """Returns (handler, params, template), or raises the 404/405 answer."""
        allowed = []
        for route_method, pattern, template, handler in self._routes:
            m = pattern.match(path)
            if not m:
                continue
            if route_method == method:
                return handler, m.groupdict(), template
            allowed.append(route_method)
        if allowed:
            raise ApiError(405, "METHOD_NOT_ALLOWED", f"{method} is not allowed on {path}.",
                           violation=True, headers={"Allow": ", ".join(sorted(set(allowed)))})
        raise ApiError(404, "NOT_FOUND", f"No route for {method} {path}.", violation=True)
