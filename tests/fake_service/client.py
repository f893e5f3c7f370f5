"""A small HTTP client for tests: raw calls of the service API and the control API.

It never uses proxies, whatever the environment says.
"""

import http.client
import json
import os
import re
from dataclasses import dataclass
from urllib.parse import urlsplit

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def project_version():
    """The program's version, from the one place that sets it: CMakeLists.txt's project line."""
    path = os.path.join(_REPO, "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        found = re.search(r"^project\(\s*tovrel\s+VERSION\s+([0-9][0-9.]*)", f.read(),
                          re.MULTILINE)
    if not found:
        raise RuntimeError(f"no project version in {path}")
    return found.group(1)


VERSION = project_version()
USER_AGENT = f"tovrel-desktop/{VERSION}"


class ControlError(AssertionError):
    pass


@dataclass
class Response:
    status: int
    headers: dict  # lower-case names
    body: bytes

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def wire_json(value):
    """The client's wire form of a body: compact, keys in byte order."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


class ServiceClient:
    def __init__(self, base_url, timeout=30):
        parts = urlsplit(base_url)
        self.host, self.port = parts.hostname, parts.port
        self.timeout = timeout

    def connect(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)

    def request(self, method, path, body=None, token=None, headers=None, conn=None):
        """One call. `body` is a JSON value (sent in the client's wire form) or raw bytes."""
        send_headers = {"User-Agent": USER_AGENT}
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else wire_json(body)
            send_headers["Content-Type"] = "application/json"
        if token is not None:
            send_headers["Authorization"] = f"Bearer {token}"
        send_headers.update(headers or {})
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request(method, path, body=data, headers=send_headers)
            resp = conn.getresponse()
            payload = resp.read()
            return Response(resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload)
        finally:
            if own:
                conn.close()

    def storage(self, method, url, body=b"", headers=None, conn=None):
        """A call of a presigned storage URL (absolute): raw bytes, no JSON, no token."""
        parts = urlsplit(url)
        target = parts.path + (f"?{parts.query}" if parts.query else "")
        send_headers = {"User-Agent": USER_AGENT}
        send_headers.update(headers or {})
        own = conn is None
        conn = conn or self.connect()
        try:
            if method == "PUT" and "Content-Length" not in send_headers:
                send_headers["Content-Length"] = str(len(body))
            conn.request(method, target, body=body if method == "PUT" else None,
                         headers=send_headers)
            resp = conn.getresponse()
            payload = resp.read()
            return Response(resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload)
        finally:
            if own:
                conn.close()

    def control_bytes(self, path):
        """The raw body of a control GET (file contents)."""
        conn = self.connect()
        try:
            conn.request("GET", "/__control" + path)
            resp = conn.getresponse()
            payload = resp.read()
        finally:
            conn.close()
        if resp.status != 200:
            raise ControlError(f"control GET {path} failed: {resp.status} {payload!r}")
        return payload

    def control(self, method, path, body=None):
        """A control call (path relative to /__control); its JSON answer, or ControlError."""
        conn = self.connect()
        try:
            data = None if body is None else json.dumps(body).encode("utf-8")
            conn.request(method, "/__control" + path, body=data,
                         headers={"Content-Type": "application/json"} if data else {})
            resp = conn.getresponse()
            payload = resp.read()
        finally:
            conn.close()
        if not 200 <= resp.status < 300:
            raise ControlError(f"control {method} {path} failed: {resp.status} {payload!r}")
        return json.loads(payload.decode("utf-8"))

    def post(self, path, body=None):
        return self.control("POST", path, body if body is not None else {})

    def get(self, path):
        return self.control("GET", path)
