#!/usr/bin/env python3
"""A small HTTP/1.1 server with scripted behaviours for the HTTP client's unit tests.

Prints "PORT <n>" once it listens. Options: --bind ADDRESS (default 127.0.0.1), --tls CERT KEY. It also acts as a plain forwarding proxy in the simplest way:
a request whose target is absolute ("GET http://host/path") is answered here as if it were for
"/path", and the answer says it came through the proxy.

Routes:
  /echo                 JSON with what arrived: method, target, proxied, conn, headers,
                        length and sha256 of the body, chunked
  /bytes/N              N bytes (byte i is i % 251)
  /status/C             status C with a short text body
  /errbody/N?utf8=bad   status 403 with N bytes of body ("abc..." or invalid UTF-8)
  /stall-head/TAG       reads the request, never answers; logs "closed TAG" when the client leaves
  /stall-body/TAG       head (Content-Length 1000) and 10 bytes, then nothing; logs "closed TAG"
  /slow-body/TAG?pieces=K&gap_ms=G   K pieces of 10 bytes, G ms apart
  /flood/TAG            a 1 GiB body sent until a send blocks for 0.5 s; logs "flood TAG SENT"
  /redirect/N           302 to /redirect/N-1; /redirect/0 answers 200 "arrived"
  /to?code=C&location=L status C with Location L
  /cut-body             head (Content-Length 100), 10 bytes, then the connection is closed
  /count/TAG            200 "counted"; logs "hit TAG"
  /trickle-read?piece=N&gap_ms=G   reads the request body N bytes at a time, G ms apart, then
                        answers 200 "took it all"
  /pour/TAG?n=N&pace_ms=P   head (Content-Length N+1), N bytes (byte i is i % 251; n defaults
                        to 64 GiB) in blocks of about 64 KiB, P ms apart (default 0), then
                        nothing; logs "closed TAG" when the client leaves, also while sending
  /__events             JSON list of the logged events
"""

import hashlib
import json
import socket
import sys
import threading
import time
import urllib.parse

EVENTS = []
EVENTS_LOCK = threading.Lock()
CONN_COUNTER = [0]


def log_event(text):
    with EVENTS_LOCK:
        EVENTS.append(text)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_until(self, marker, limit=65536):
        while marker not in self.buf:
            if len(self.buf) > limit:
                return None
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        idx = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:idx], self.buf[idx:]
        return out

    def read_exact(self, n, sink):
        while n > 0:
            if not self.buf:
                data = self.sock.recv(min(1 << 20, max(n, 65536)))
                if not data:
                    return False
                self.buf = data
            take = self.buf[:n]
            self.buf = self.buf[len(take):]
            sink(take)
            n -= len(take)
        return True


def wait_for_close(sock, tag, limit=30.0):
    sock.settimeout(0.05)
    end = time.time() + limit
    while time.time() < end:
        try:
            data = sock.recv(65536)
            if not data:
                break
        except socket.timeout:
            continue
        except OSError:
            break
    log_event("closed " + tag)


def send_response(sock, code, body=b"", headers=(), reason="X"):
    head = "HTTP/1.1 %d %s\r\n" % (code, reason)
    head += "Content-Length: %d\r\n" % len(body)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    head += "\r\n"
    sock.sendall(head.encode("latin-1") + body)


def pattern(n):
    block = bytes(i % 251 for i in range(251 * 64))
    reps = n // len(block) + 1
    return (block * reps)[:n]


def handle(sock, conn_id):
    conn = Conn(sock)
    while True:
        head = conn.read_until(b"\r\n\r\n")
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        hmap = {n.lower(): v for n, v in headers}
        proxied = target.startswith("http://") or target.startswith("https://")
        path_target = target
        if proxied:
            parsed = urllib.parse.urlsplit(target)
            path_target = parsed.path + ("?" + parsed.query if parsed.query else "")
        parsed = urllib.parse.urlsplit(path_target)
        path = parsed.path
        query = urllib.parse.parse_qs(parsed.query)

        sha = hashlib.sha256()
        length = [0]

        def sink(b):
            sha.update(b)
            length[0] += len(b)

        chunked = "chunked" in hmap.get("transfer-encoding", "").lower()
        if path.startswith("/stall-head/"):
            wait_for_close(sock, path[len("/stall-head/"):])
            return
        if path.startswith("/late-read/"):
            # Reads the request body only after wait_ms, so the sender first waits for its socket.
            tag = path[len("/late-read/"):]
            time.sleep(int(query.get("wait_ms", ["300"])[0]) / 1000.0)
            if not conn.read_exact(int(hmap.get("content-length", "0")), sink):
                log_event("closed " + tag)
                return
            send_response(sock, 200, b"took it all")
            return
        if path == "/trickle-read":
            piece = int(query.get("piece", ["65536"])[0])
            gap = int(query.get("gap_ms", ["10"])[0]) / 1000.0
            left = int(hmap.get("content-length", "0"))
            while left > 0:
                time.sleep(gap)
                take = min(piece, left)
                if not conn.read_exact(take, sink):
                    return
                left -= take
            send_response(sock, 200, b"took it all")
            continue
        if chunked:
            while True:
                size_line = conn.read_until(b"\r\n")
                if size_line is None:
                    return
                size = int(size_line.strip().split(b";")[0], 16)
                if size == 0:
                    conn.read_until(b"\r\n")
                    break
                if not conn.read_exact(size, sink):
                    return
                conn.read_until(b"\r\n")
        elif "content-length" in hmap:
            if not conn.read_exact(int(hmap["content-length"]), sink):
                return
        keep = hmap.get("connection", "").lower() != "close"

        if path == "/echo":
            body = json.dumps({
                "method": method, "target": target, "proxied": proxied, "conn": conn_id,
                "headers": headers, "length": length[0], "sha256": sha.hexdigest(),
                "chunked": chunked,
            }).encode()
            send_response(sock, 200, body, [("Content-Type", "application/json")])
        elif path == "/__events":
            with EVENTS_LOCK:
                body = json.dumps(EVENTS).encode()
            send_response(sock, 200, body)
        elif path.startswith("/bytes/"):
            send_response(sock, 200, pattern(int(path[len("/bytes/"):])))
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            send_response(sock, code, b"status %d body" % code)
        elif path.startswith("/errbody/"):
            n = int(path[len("/errbody/"):])
            if query.get("utf8") == ["bad"]:
                body = (b"ok\xff\xc3(" + b"\xe2\x82" + b"z" * n)[:n]
            else:
                body = (b"abcdefghijklmnopqrstuvwxyz" * (n // 26 + 1))[:n]
            send_response(sock, 403, body)
        elif path.startswith("/stall-body/"):
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"0123456789")
            wait_for_close(sock, path[len("/stall-body/"):])
            return
        elif path.startswith("/slow-body/"):
            pieces = int(query.get("pieces", ["3"])[0])
            gap = int(query.get("gap_ms", ["100"])[0]) / 1000.0
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (pieces * 10))
            for _ in range(pieces):
                time.sleep(gap)
                sock.sendall(b"0123456789")
        elif path.startswith("/flood/"):
            tag = path[len("/flood/"):]
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
            total = 1 << 30
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total)
            block = b"f" * 65536
            sent = 0
            sock.settimeout(0.5)
            try:
                while sent < total:
                    sent += sock.send(block[: min(len(block), total - sent)])
            except socket.timeout:
                pass
            except OSError:
                log_event("flood %s %d" % (tag, sent))
                return
            log_event("flood %s %d" % (tag, sent))
            wait_for_close(sock, tag)
            return
        elif path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n > 0:
                send_response(sock, 302, b"moving on", [("Location", "/redirect/%d" % (n - 1))])
            else:
                send_response(sock, 200, b"arrived")
        elif path == "/to":
            code = int(query.get("code", ["302"])[0])
            send_response(sock, code, b"", [("Location", query["location"][0])])
        elif path.startswith("/count/"):
            log_event("hit " + path[len("/count/"):])
            send_response(sock, 200, b"counted")
        elif path == "/cut-body":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            sock.shutdown(socket.SHUT_RDWR)
            return
        elif path.startswith("/pour/"):
            tag = path[len("/pour/"):]
            total = int(query.get("n", [str(1 << 36)])[0])
            pace = int(query.get("pace_ms", ["0"])[0]) / 1000.0
            block = pattern(251 * 256)  # a whole number of periods, so blocks join seamlessly
            try:
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (total + 1))
                sent = 0
                while sent < total:
                    piece = block[: min(len(block), total - sent)]
                    sock.sendall(piece)
                    sent += len(piece)
                    if pace > 0:
                        time.sleep(pace)
            except OSError:
                log_event("closed " + tag)
                return
            wait_for_close(sock, tag)
            return
        else:
            send_response(sock, 404, b"no such route")
        if not keep:
            return


def serve_connection(sock, conn_id):
    try:
        handle(sock, conn_id)
    except (OSError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def exit_when_parent_leaves():
    # The test fixture holds our stdin open; when it goes away, so do we.
    sys.stdin.buffer.read()
    import os
    os._exit(0)


def main():
    threading.Thread(target=exit_when_parent_leaves, daemon=True).start()
    bind = "127.0.0.1"
    tls = None
    args = sys.argv[1:]
    while args:
        if args[0] == "--bind":
            bind, args = args[1], args[2:]
        elif args[0] == "--tls":
            tls, args = (args[1], args[2]), args[3:]
        else:
            raise SystemExit("unknown argument " + args[0])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((bind, 0))
    listener.listen(128)
    context = None
    if tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        if context is not None:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (OSError, ValueError):
                sock.close()
                continue
        CONN_COUNTER[0] += 1
        threading.Thread(target=serve_connection, args=(sock, CONN_COUNTER[0]), daemon=True).start()


if __name__ == "__main__":
    main()
