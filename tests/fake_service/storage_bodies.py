"""Storage GET bodies shaped for tests: shorter or longer than the range they claim, and bodies
that finish one after another.

A "short" fault sends a complete HTTP message whose body lacks `deltaBytes` bytes of its range (the
headers, Content-Range included, are those of the whole range); a "long" fault sends `deltaBytes`
bytes more than asked (the bytes that follow in the object, then zero bytes). With the setting
"storagePaceMs" above 0, the last byte of each storage GET body waits until at least that long
after the previous body finished, so concurrent chunks finish one after another.

On a service reply (and a storage reply without an object body), "short" drops the last `deltaBytes` bytes of the body and "long" appends that
many "x" bytes; either way the message is complete and its Content-Length matches what is sent.
"""

import threading
import time
from dataclasses import dataclass

from .routing import FileBody, Reply

RESIZING_KINDS = ("short", "long")


@dataclass
class _ExtendedBody:
    inner: FileBody
    extra: int

    @property
    def length(self):
        return self.inner.length + self.extra

    def pieces(self, limit=None):
        left = self.length if limit is None else min(limit, self.length)
        following = FileBody(self.inner.path, self.inner.offset, self.length)
        sent = 0
        for piece in following.pieces(left):
            sent += len(piece)
            yield piece
        if sent < left:
            yield b"\0" * (left - sent)  # past the end of the object


class PaceGate:
    """Spaces the ends of storage GET bodies: one finishes at a time, `pace` seconds apart."""

    def __init__(self, stop_event):
        self._lock = threading.Lock()
        self._last = None
        self._stop = stop_event

    def finish(self, pace):
        with self._lock:
            if self._last is not None:
                wait = self._last + pace - time.monotonic()
                if wait > 0:
                    self._stop.wait(wait)
            self._last = time.monotonic()


@dataclass
class _PacedBody:
    inner: object
    gate: PaceGate
    pace: float

    @property
    def length(self):
        return self.inner.length

    def pieces(self, limit=None):
        left = self.length if limit is None else min(limit, self.length)
        sent = 0
        for piece in self.inner.pieces(left):
            sent += len(piece)
            if sent < left:
                yield piece
                continue
            # The body's last byte goes out only when the gate lets this body finish.
            if len(piece) > 1:
                yield piece[:-1]
            self.gate.finish(self.pace)
            yield piece[-1:]


def shaped(service, req, reply, fault):
    """The reply of a storage request with a resizing fault and the pacing applied."""
    if reply.file is None or req.method != "GET":
        return resized_service_reply(reply, fault)
    body = reply.file
    if fault is not None and fault.kind in RESIZING_KINDS:
        delta = 1 if fault.deltaBytes is None else fault.deltaBytes
        if fault.kind == "short":
            body = FileBody(body.path, body.offset, max(0, body.length - delta))
        else:
            body = _ExtendedBody(body, delta)
    pace_ms = service.state.settings["storagePaceMs"]
    if pace_ms > 0:
        body = _PacedBody(body, service.storage_pace, pace_ms / 1000)
    if body is reply.file:
        return reply
    return Reply(reply.status, reply.body, reply.headers, body)


def resized_service_reply(reply, fault):
    """A service reply with a resizing fault applied (the reply itself without one)."""
    if fault is None or fault.kind not in RESIZING_KINDS or reply.file is not None:
        return reply
    delta = 1 if fault.deltaBytes is None else fault.deltaBytes
    if fault.kind == "short":
        return Reply(reply.status, reply.body[:max(0, len(reply.body) - delta)], reply.headers)
    # Streamed, so that the head goes out at once however many bytes follow.
    return Reply(reply.status, b"", reply.headers, PaddedBody(reply.body, delta))


class PaddedBody:
    """A reply body streamed as `body` followed by `extra` bytes "x"; serves as a FileBody."""

    def __init__(self, body, extra):
        self.body = body
        self.extra = extra
        self.length = len(body) + extra

    def pieces(self, limit=None, chunk=1024 * 1024):
        left = self.length if limit is None else min(limit, self.length)
        head = self.body[:left]
        if head:
            yield head
        left -= len(head)
        filler = b"x" * min(chunk, left)
        while left > 0:
            piece = filler[:min(chunk, left)]
            left -= len(piece)
            yield piece
