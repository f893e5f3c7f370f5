#!/usr/bin/env python3
"""The requests of a push of a folder of small files, made by bare calls: the reference of
bench/push_bench.py.

One token refresh, one transfer creation, then per file a registration, an upload initialisation
(with the file's CRC-32), one storage PUT and a completion, then finalize: what `tovrel push` sends
for files below the single-PUT size. The push's limits hold here too: at most 24 files in flight,
3 of them between registration and initialisation (start permits), 3 storing their content
(active-upload slots) and 12 completing.

So that the reference costs little CPU next to the service and the program, it is one thread
driving every file as a generator over kept-alive connections (one per request under way) with a
minimal HTTP/1.1: no lock hand-offs between threads, one epoll wait per batch of replies.

Usage: bench/push_reference.py URL USER_AGENT REFRESH_TOKEN FOLDER
Prints one JSON line: {"files": n, "link": ...}. Exit status 1 on any refused request.
"""

import base64
import collections
import json
import os
import selectors
import socket
import sys
import uuid
import zlib
from urllib.parse import urlsplit

IN_FLIGHT = 24
START_PERMITS = 3
UPLOAD_SLOTS = 3
COMPLETION_PERMITS = 12
DEVICE_NAME = "tovrel on Linux"


class Refused(Exception):
    pass


def wire_json(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def parse_reply(buffer):
    """(status, lower-cased headers, body, bytes used) of a complete reply at the start of
    buffer, else None. The service's replies always carry Content-Length."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None
    status_line, *lines = buffer[:end].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    used = end + 4 + int(headers.get("content-length", "0"))
    if len(buffer) < used:
        return None
    return int(status_line.split(" ", 2)[1]), headers, buffer[end + 4:used], used


class Permits:
    def __init__(self, count):
        self.free = count
        self.waiting = collections.deque()


class Connection:
    def __init__(self, address):
        self.sock = socket.create_connection(address)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.task = None  # the task whose reply is awaited


class Loop:
    """Runs tasks (generators) in one thread. A task yields ("acquire", permits) and gets the
    permit, or ("http", method, target, headers, body) and gets (status, headers, body)."""

    def __init__(self, url, user_agent):
        parts = urlsplit(url)
        self.address = (parts.hostname, parts.port)
        self.head = f"Host: {parts.hostname}:{parts.port}\r\nUser-Agent: {user_agent}\r\n" \
                    "Accept: */*\r\n"
        self.selector = selectors.EpollSelector()
        self.idle = []
        self.ready = collections.deque()

    def release(self, permits):
        if permits.waiting:
            self.ready.append((permits.waiting.popleft(), None))
        else:
            permits.free += 1

    def run(self, tasks, limit):
        """Runs the tasks of an iterator, at most `limit` at once; returns when all have ended."""
        tasks = iter(tasks)
        running = 0
        for task in tasks:
            self.ready.append((task, None))
            running += 1
            if running == limit:
                break
        while running:
            while self.ready:
                task, value = self.ready.popleft()
                if not self._step(task, value):
                    running -= 1
                    for task in tasks:
                        self.ready.append((task, None))
                        running += 1
                        break
            if running:
                self._wait()

    def _step(self, task, value):
        try:
            op = task.send(value)
        except StopIteration:
            return False
        if op[0] == "acquire":
            permits = op[1]
            if permits.free:
                permits.free -= 1
                self.ready.append((task, None))
            else:
                permits.waiting.append(task)
        else:
            self._send(task, *op[1:])
        return True

    def _send(self, task, method, target, headers, body):
        conn = self.idle.pop() if self.idle else None
        if conn is None:
            conn = Connection(self.address)
            self.selector.register(conn.sock, selectors.EVENT_READ, conn)
        conn.task = task
        lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
        conn.sock.sendall(f"{method} {target} HTTP/1.1\r\n{self.head}{lines}"
                          f"Content-Length: {len(body)}\r\n\r\n".encode() + body)

    def _wait(self):
        for key, _ in self.selector.select():
            conn = key.data
            data = conn.sock.recv(65536)  # below malloc's mmap threshold
            if not data or conn.task is None:
                raise Refused("the service closed a connection or spoke out of turn")
            conn.buffer += data
            reply = parse_reply(conn.buffer)
            if reply is None:
                continue
            status, headers, body, used = reply
            conn.buffer = conn.buffer[used:]
            task, conn.task = conn.task, None
            if headers.get("connection", "").lower() == "close":
                self.selector.unregister(conn.sock)
                conn.sock.close()
            else:
                self.idle.append(conn)
            self.ready.append((task, (status, headers, body)))


def call(method, path, body, token):
    """A service call inside a task: its JSON reply, or Refused."""
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    status, _, reply = yield ("http", method, path, headers, wire_json(body))
    if not 200 <= status < 300:
        raise Refused(f"{method} {path}: {status} {reply[:300]!r}")
    return json.loads(reply)


class Push:
    def __init__(self, url, user_agent, refresh_token, folder):
        self.loop = Loop(url, user_agent)
        self.refresh_token = refresh_token
        self.files = []  # (absolute path, name as the push sends it), in the order of a walk
        base = os.path.basename(os.path.normpath(folder))
        for root, dirs, names in os.walk(folder):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(root, name)
                rel = os.path.relpath(path, folder).replace(os.sep, "/")
                self.files.append((path, f"{base}/{rel}"))
        self.start_permits = Permits(START_PERMITS)
        self.upload_slots = Permits(UPLOAD_SLOTS)
        self.completion_permits = Permits(COMPLETION_PERMITS)
        self.transfer_id = self.sender_token = self.link = None

    def run(self):
        self.loop.run([self.begin()], 1)
        self.loop.run((self.upload(*f) for f in self.files), IN_FLIGHT)
        self.loop.run([self.finalize()], 1)
        return {"files": len(self.files), "link": self.link}

    def begin(self):
        tokens = yield from call("POST", "/api/desktop/v1/auth/refresh",
                                 {"deviceName": DEVICE_NAME, "refreshToken": self.refresh_token},
                                 None)
        made = yield from call("POST", "/api/desktop/v1/transfers",
                               {"creationRequestId": str(uuid.uuid4())}, tokens["accessToken"])
        self.transfer_id, self.sender_token = made["transferId"], made["senderToken"]

    def finalize(self):
        done = yield from call("POST", f"/api/transfers/{self.transfer_id}/finalize", {},
                               self.sender_token)
        self.link = done["url"]

    def upload(self, path, name):
        loop, token, transfer = self.loop, self.sender_token, self.transfer_id
        file_id = str(uuid.uuid4())
        yield ("acquire", self.start_permits)
        with open(path, "rb") as f:
            data = f.read()
        size = str(len(data))
        yield from call("POST", f"/api/transfers/{transfer}/files",
                        {"fileId": file_id, "name": name, "size": size}, token)
        crc = zlib.crc32(data)
        record = yield from call("POST", "/api/desktop/v1/uploads/init",
                                 {"crc32": f"{crc:08x}", "fileId": file_id, "fileName": name,
                                  "fileSize": size, "planRequestId": str(uuid.uuid4()),
                                  "supportsDirectUpload": True, "transferId": transfer}, token)
        loop.release(self.start_permits)
        plan = dict(record)
        for nested in ("upload", "directUpload"):
            plan.update(record.get(nested) or {})
        if plan.get("mode") != "s3_single_put" or not plan.get("uploadUrl"):
            raise Refused(f"{name}: not a single-PUT plan: {record}")
        target = urlsplit(plan["uploadUrl"])
        headers = dict(plan.get("requiredHeaders") or {})
        headers.setdefault("x-amz-checksum-crc32",
                           base64.b64encode(crc.to_bytes(4, "big")).decode())
        headers["Content-Type"] = plan.get("contentType") or "application/octet-stream"
        yield ("acquire", self.upload_slots)
        status, _, reply = yield ("http", "PUT", f"{target.path}?{target.query}", headers, data)
        if status != 200:
            raise Refused(f"PUT of {name}: {status} {reply[:300]!r}")
        loop.release(self.upload_slots)
        yield ("acquire", self.completion_permits)
        yield from call("POST", f"/api/desktop/v1/uploads/{record['uploadId']}/complete",
                        {"crc32": f"{crc:08x}", "parts": []}, token)
        loop.release(self.completion_permits)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        result = Push(*sys.argv[1:]).run()
    except (Refused, OSError, ValueError) as exc:
        print(f"push_reference: {exc}", file=sys.stderr)
        return 1
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
