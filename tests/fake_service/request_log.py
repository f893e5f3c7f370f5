"""What the service received, and the client faults it saw."""

import collections
import fnmatch
import json
import threading
import time

MAX_ENTRIES = 20000
MAX_LOGGED_BODY = 65536


def _logged_body(body):
    if not body:
        return None
    if len(body) > MAX_LOGGED_BODY:
        return {"truncated": True, "length": len(body)}
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return body.decode("utf-8", errors="replace")


def _path_matches(pattern, path):
    return fnmatch.fnmatchcase(path, pattern) if "*" in pattern else pattern == path


class RequestLog:
    def __init__(self):
        self._cond = threading.Condition()
        self.clear()

    def clear(self):
        with self._cond:
            # The newest entries only; a deque drops the oldest without moving the rest.
            self._entries = collections.deque(maxlen=MAX_ENTRIES)
            self._violations = collections.deque(maxlen=MAX_ENTRIES)
            self._cond.notify_all()

    def record(self, req, auth_kind):
        """Enters a request as it arrives; the answer is filled in later."""
        headers = {}
        for name, value in req.header_list:
            headers[name] = auth_kind if name.lower() == "authorization" else value
        # "at": arrival in seconds since the epoch, comparable with the test's own clock. A held
        # request whose client went away gets "clientLeft" true and "leftAt" (same clock).
        entry = {"seq": req.seq, "at": time.time(), "method": req.method, "path": req.path, "query": req.query,
                 "headers": headers, "headerNames": [name for name, _ in req.header_list],
                 "auth": auth_kind, "body": _logged_body(req.body),
                 "status": None, "fault": None, "violation": None, "clientLeft": False}
        with self._cond:
            self._entries.append(entry)
            self._cond.notify_all()
        return entry

    def update(self, entry, **fields):
        with self._cond:
            entry.update(fields)
            self._cond.notify_all()

    def violation(self, req, code, message):
        with self._cond:
            self._violations.append({"seq": req.seq, "method": req.method, "path": req.path,
                                     "code": code, "message": message})
            self._cond.notify_all()

    def violations(self):
        with self._cond:
            return [dict(v) for v in self._violations]

    def entries(self, method=None, path=None):
        with self._cond:
            return [json.loads(json.dumps(e)) for e in self._matching(method, path, None, None)]

    def _matching(self, method, path, fault, answered):
        out = []
        for e in self._entries:
            if method is not None and e["method"] != method:
                continue
            if path is not None and not _path_matches(path, e["path"]):
                continue
            if fault is not None and e["fault"] != fault:
                continue
            if answered is not None and (e["status"] is not None) != answered:
                continue
            out.append(e)
        return out

    def wait(self, count, timeout, method=None, path=None, fault=None, answered=None):
        """Waits until at least `count` entries match; returns how many match then."""
        with self._cond:
            self._cond.wait_for(
                lambda: len(self._matching(method, path, fault, answered)) >= count, timeout)
            return len(self._matching(method, path, fault, answered))
