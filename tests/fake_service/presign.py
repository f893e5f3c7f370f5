"""Presigned storage URLs: an HMAC-SHA256 over method, path, query and the signed header values.

The query looks like an S3 query-string signature (X-Amz-Algorithm, -Credential, -Date, -Expires,
-SignedHeaders, -Signature). Header values that are signed (Content-Length, the CRC-32 checksum) must
come with the request exactly as they were signed. Expiry is X-Amz-Date plus X-Amz-Expires, and every
URL signed before the last `expire_all` is refused too (its epoch sits in the credential).
"""

import calendar
import hashlib
import hmac
import secrets
import threading
import time
from dataclasses import dataclass
from urllib.parse import parse_qsl, quote

ALGORITHM = "AWS4-HMAC-SHA256"
_KEY_PREFIX = "TOVRELFAKE"
_DATE_FORMAT = "%Y%m%dT%H%M%SZ"


def _enc(text):
    return quote(text, safe="-_.~")


def _canonical(method, path, params, header_values):
    query = "&".join(f"{_enc(k)}={_enc(v)}" for k, v in sorted(params))
    headers = "".join(f"{name}:{value}\n" for name, value in header_values)
    return f"{method}\n{path}\n{query}\n{headers}".encode("utf-8")


@dataclass
class Refusal:
    status: int
    code: str
    message: str
    violation: bool  # a correct client never causes it


class Presigner:
    def __init__(self):
        self._secret = secrets.token_bytes(32)
        self._lock = threading.Lock()
        self._epoch = 0

    def expire_all(self):
        """Every URL signed so far stops working."""
        with self._lock:
            self._epoch += 1
            return self._epoch

    def sign(self, base_url, method, path, ttl, headers=None, query=None):
        """A presigned URL. `headers` maps lower-case names to the values the request must carry
        (host is always signed); `query` adds signed query parameters."""
        with self._lock:
            epoch = self._epoch
        host = base_url.split("://", 1)[1]
        signed = dict(headers or {})
        signed["host"] = host
        names = sorted(signed)
        now = time.gmtime()
        params = [("X-Amz-Algorithm", ALGORITHM),
                  ("X-Amz-Credential", f"{_KEY_PREFIX}{epoch}/{time.strftime('%Y%m%d', now)}/auto/s3/aws4_request"),
                  ("X-Amz-Date", time.strftime(_DATE_FORMAT, now)),
                  ("X-Amz-Expires", str(int(ttl))),
                  ("X-Amz-SignedHeaders", ";".join(names))]
        params += list((query or {}).items())
        mac = hmac.new(self._secret, _canonical(method, path, params,
                                                [(n, signed[n]) for n in names]), hashlib.sha256)
        params.append(("X-Amz-Signature", mac.hexdigest()))
        return base_url + path + "?" + "&".join(f"{_enc(k)}={_enc(v)}" for k, v in params)

    def verify(self, method, path, raw_query, req_header):
        """None when the request may go on, else a Refusal. `req_header(name)` reads a header."""
        try:
            pairs = parse_qsl(raw_query, keep_blank_values=True, strict_parsing=True)
        except ValueError:
            return Refusal(403, "AccessDenied", "Malformed query string.", True)
        params = dict(pairs)
        if len(params) != len(pairs):
            return Refusal(403, "AccessDenied", "A query parameter is repeated.", True)
        needed = ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                  "X-Amz-SignedHeaders", "X-Amz-Signature")
        missing = [k for k in needed if k not in params]
        if missing:
            return Refusal(403, "AccessDenied", f"Query-string authentication needs {missing[0]}.",
                           True)
        names = params["X-Amz-SignedHeaders"].split(";")
        values = []
        for name in names:
            value = req_header(name)
            if value is None:
                if name == "x-amz-checksum-crc32":
                    return Refusal(400, "InvalidRequest",
                                   "Missing required header for this request: x-amz-checksum-crc32.",
                                   True)
                return Refusal(403, "SignatureDoesNotMatch",
                               f"Signed header {name} is missing from the request.", True)
            values.append((name, value))
        signature = params.pop("X-Amz-Signature")
        expected = hmac.new(self._secret, _canonical(method, path, list(params.items()), values),
                            hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            return Refusal(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature you "
                           "provided.", True)
        if self._expired(params):
            return Refusal(403, "AccessDenied", "Request has expired", False)
        return None

    def _expired(self, params):
        credential = params["X-Amz-Credential"]
        try:
            epoch = int(credential.split("/", 1)[0][len(_KEY_PREFIX):])
            issued = calendar.timegm(time.strptime(params["X-Amz-Date"], _DATE_FORMAT))
            ttl = int(params["X-Amz-Expires"])
        except ValueError:
            return True
        with self._lock:
            if epoch < self._epoch:
                return True
        return time.time() > issued + ttl
