"""Faults queued for a route: a canned answer, a delay, a hold, a dropped connection, a cut body,
a body shorter or longer than the real one, a slowly read request body, and a storage PUT accepted
without being stored. A fault with
"rangeStart" matches only requests whose Range header asks for bytes from that offset on (one
chunk of a ranged download); one with "bodyContains" only requests whose body, read before the
fault is chosen (service calls, not storage), contains that text (one action of a route)."""

import fnmatch
import itertools
import json
import re
import threading
import time
from dataclasses import dataclass, field

KINDS = ("status", "delay", "hold", "close", "cut", "short", "long", "slow", "accept")
_KEYS = {"method", "path", "kind", "status", "body", "bodyText", "headers", "retryAfter",
         "delayMs", "name", "cutAfter", "times", "deltaBytes", "rateBps", "etag", "rangeStart",
         "bodyContains"}
_RANGE_START = re.compile(r"bytes=(\d+)-")
# How often a hold looks whether its client is still there.
_HOLD_POLL_SECONDS = 0.02


class FaultSpecError(ValueError):
    pass


@dataclass
class Fault:
    id: int
    path: str  # exact path, or a pattern with "*"
    kind: str
    method: str | None = None
    status: int | None = None
    body: object = None
    bodyText: str | None = None
    headers: dict = field(default_factory=dict)
    delayMs: int = 0
    name: str | None = None
    cutAfter: int | None = None
    rateBps: int | None = None  # "slow", "accept": the request body is read at this rate
    etag: str | None = None  # "accept": the ETag answered, sent as given (quotes included)
    times: int = 1  # 0: every matching request until cleared
    deltaBytes: int | None = None  # "short" and "long": bytes missing or added (default 1)
    rangeStart: int | None = None  # only requests whose Range starts at this byte
    bodyContains: str | None = None  # only requests whose body holds this text
    used: int = 0

    def matches(self, method, path, range_header=None, body=None):
        if self.method is not None and self.method != method:
            return False
        if self.bodyContains is not None:
            if not body or self.bodyContains.encode("utf-8") not in body:
                return False
        if self.rangeStart is not None:
            found = _RANGE_START.match(range_header or "")
            if found is None or int(found.group(1)) != self.rangeStart:
                return False
        return fnmatch.fnmatchcase(path, self.path) if "*" in self.path else path == self.path

    def canned_reply(self):
        """(status, headers, body bytes) of a "status" fault."""
        headers = dict(self.headers)
        if self.bodyText is not None:
            headers.setdefault("Content-Type", "text/plain; charset=utf-8")
            return self.status, headers, self.bodyText.encode("utf-8")
        if self.body is None:
            return self.status, headers, b""
        headers.setdefault("Content-Type", "application/json")
        return self.status, headers, json.dumps(self.body, separators=(",", ":")).encode("utf-8")

    def describe(self):
        return {k: v for k, v in self.__dict__.items() if v is not None}


def parse_fault(fault_spec, fault_id):
    if not isinstance(fault_spec, dict):
        raise FaultSpecError("a fault is a JSON object")
    unknown = set(fault_spec) - _KEYS
    if unknown:
        raise FaultSpecError(f"unknown fault keys {sorted(unknown)}")
    kind = fault_spec.get("kind")
    if kind not in KINDS:
        raise FaultSpecError(f"kind must be one of {list(KINDS)}")
    path = fault_spec.get("path")
    if not isinstance(path, str) or not path.startswith("/"):
        raise FaultSpecError("path must be a text beginning with /")
    fault = Fault(id=fault_id, path=path, kind=kind)
    if "method" in fault_spec:
        if not isinstance(fault_spec["method"], str):
            raise FaultSpecError("method must be a text")
        fault.method = fault_spec["method"].upper()
    for key in ("status", "delayMs", "cutAfter", "times", "deltaBytes", "rangeStart"):
        if key in fault_spec:
            value = fault_spec[key]
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise FaultSpecError(f"{key} must be an integer >= 0")
            setattr(fault, key, value)
    if kind == "status" and fault.status is None:
        fault.status = 500
    if kind == "status" and not 100 <= fault.status <= 599:
        raise FaultSpecError("status must lie in 100-599")
    if "headers" in fault_spec:
        headers = fault_spec["headers"]
        if not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values()):
            raise FaultSpecError("headers must map names to texts")
        fault.headers = dict(headers)
    if "retryAfter" in fault_spec:
        fault.headers["Retry-After"] = str(fault_spec["retryAfter"])
    if "body" in fault_spec:
        fault.body = fault_spec["body"]
    if "bodyText" in fault_spec:
        if not isinstance(fault_spec["bodyText"], str):
            raise FaultSpecError("bodyText must be a text")
        fault.bodyText = fault_spec["bodyText"]
    if "name" in fault_spec:
        if not isinstance(fault_spec["name"], str):
            raise FaultSpecError("name must be a text")
        fault.name = fault_spec["name"]
    if "rateBps" in fault_spec:
        rate = fault_spec["rateBps"]
        if not isinstance(rate, int) or isinstance(rate, bool) or rate <= 0:
            raise FaultSpecError("rateBps must be an integer > 0")
        fault.rateBps = rate
    if kind == "slow" and fault.rateBps is None:
        raise FaultSpecError("a slow fault needs rateBps")
    if "bodyContains" in fault_spec:
        if not isinstance(fault_spec["bodyContains"], str) or not fault_spec["bodyContains"]:
            raise FaultSpecError("bodyContains must be a non-empty text")
        fault.bodyContains = fault_spec["bodyContains"]
    if "etag" in fault_spec:
        if not isinstance(fault_spec["etag"], str):
            raise FaultSpecError("etag must be a text")
        fault.etag = fault_spec["etag"]
    if kind == "accept" and fault.etag is None:
        raise FaultSpecError("an accept fault needs etag")
    return fault


@dataclass
class Hold:
    name: str | None
    seq: int
    method: str
    path: str
    event: threading.Event = field(default_factory=threading.Event)


class FaultQueue:
    def __init__(self, stop_event):
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._faults = []
        self._holds = []
        self._stop = stop_event

    def add(self, fault_spec):
        with self._lock:
            fault = parse_fault(fault_spec, next(self._ids))
            self._faults.append(fault)
            return fault

    def pending(self):
        with self._lock:
            return [f.describe() for f in self._faults]

    def take(self, method, path, range_header=None, body=None):
        """The first queued fault for this request, counted as used, or None. `body` is the request
        body when it has been read (None for a streamed storage body)."""
        with self._lock:
            for fault in self._faults:
                if fault.matches(method, path, range_header, body):
                    fault.used += 1
                    if fault.times and fault.used >= fault.times:
                        self._faults.remove(fault)
                    return fault
        return None

    def clear(self):
        with self._lock:
            self._faults.clear()
        self.release(None)

    # holds

    def hold(self, fault, seq, method, path):
        """Registers a held request; `wait_hold` then blocks it."""
        hold = Hold(fault.name, seq, method, path)
        with self._lock:
            self._holds.append(hold)
            if self._stop.is_set():
                hold.event.set()
        return hold

    def wait_hold(self, hold, timeout, client_gone=None, on_client_gone=None):
        """Blocks until released, stopped, or `timeout` seconds passed. True when released. While
        it waits it asks `client_gone` now and then; the first time that says yes, it calls
        `on_client_gone` and holds on: a request stays held until it is released, client or not."""
        deadline = time.monotonic() + timeout
        watching = client_gone is not None
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                if hold.event.wait(min(left, _HOLD_POLL_SECONDS) if watching else left):
                    return not self._stop.is_set()
                if watching and client_gone():
                    watching = False
                    if on_client_gone is not None:
                        on_client_gone()
        finally:
            with self._lock:
                self._holds.remove(hold)

    def held(self):
        with self._lock:
            return [{"name": h.name, "seq": h.seq, "method": h.method, "path": h.path}
                    for h in self._holds]

    def release(self, name):
        with self._lock:
            count = 0
            for hold in self._holds:
                if name is None or hold.name == name:
                    hold.event.set()
                    count += 1
            return count

    def sleep(self, seconds):
        """Waits, but no longer than the service runs."""
        self._stop.wait(seconds)
