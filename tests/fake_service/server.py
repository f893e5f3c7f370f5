"""The HTTP side: one threaded HTTP/1.1 server on 127.0.0.1 serving the API and the control API."""

import itertools
import select
import socket
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from . import (account_routes, download_routes, finalize_routes, incoming_routes, live_routes,
               signin_routes, storage_bodies, storage_routes, transfer_routes, upload_routes,
               watch_routes)
from .auth import describe_auth
from .control import PREFIX as CONTROL_PREFIX
from .control import build_router as build_control_router
from .faults import FaultQueue
from .presign import Presigner
from .request_log import RequestLog
from .routing import ApiError, Reply, Request, Router
from .state import State
from .storage import ObjectStore

# Each module adds its routes; new areas of the service add a module here.
ROUTE_MODULES = (signin_routes, account_routes, transfer_routes, incoming_routes, live_routes,
                 upload_routes, finalize_routes, download_routes, watch_routes)

MAX_REQUEST_BODY = 64 * 1024 * 1024
NO_BODY_STATUSES = (204, 304)


class _BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class FakeService:
    """The local service. `start()` serves in a background thread; `stop()` ends it cleanly."""

    def __init__(self, port=0, verbose=False):
        self.verbose = verbose
        self.stop_event = threading.Event()
        self.state = State()
        self.storage = ObjectStore()
        self.presigner = Presigner()
        self.log = RequestLog()
        self.faults = FaultQueue(self.stop_event)
        self.storage_pace = storage_bodies.PaceGate(self.stop_event)
        self.api = Router()
        for module in ROUTE_MODULES:
            module.register(self.api)
        self.control = build_control_router()
        self._seq = itertools.count(1)
        self._seq_lock = threading.Lock()
        self.httpd = _Server(("127.0.0.1", port), _Handler)
        self.httpd.service = self
        self.port = self.httpd.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}"
        self._thread = None

    # lifecycle

    def start(self):
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="fake-service",
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def serve_forever(self):
        self.httpd.serve_forever(poll_interval=0.1)

    def stop(self):
        self.stop_event.set()
        self.faults.release(None)
        self.httpd.shutdown()
        self.httpd.close_connections()
        self.httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
        self.storage.clear()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def reset(self):
        self.faults.clear()
        self.log.clear()
        self.state.reset()
        self.storage.clear()

    # requests

    def next_seq(self):
        with self._seq_lock:
            return next(self._seq)

    def note_violation(self, req, code, message):
        """A client fault that the service answers all the same."""
        self.log.violation(req, code, message)
        if self.verbose:
            print(f"[fake] violation {code}: {message}", file=sys.stderr, flush=True)

    def _route(self, router, req):
        try:
            handler, params, _ = router.match(req.method, req.path)
            if getattr(handler, "unlocked", False):
                return handler(self, req, **params)
            with self.state.lock:
                return handler(self, req, **params)
        except ApiError as err:
            if err.violation:
                self.note_violation(req, err.code, err.message)
            return err.reply()
        except Exception:
            text = traceback.format_exc()
            print(text, file=sys.stderr, flush=True)
            self.note_violation(req, "FAKE_SERVICE_ERROR", text.strip().splitlines()[-1])
            return Reply.json(500, {"code": "FAKE_SERVICE_ERROR", "message": "fake service bug"})

    def _check_headers(self, req, storage):
        if storage and req.header("authorization") is not None:
            self.note_violation(req, "STORAGE_AUTHORIZATION",
                                "A storage request carried an Authorization header.")
        if not storage and not req.path.startswith("/api/"):
            return  # pages for a person's browser
        user_agent = req.header("user-agent")
        if user_agent != self.state.settings["userAgent"]:
            self.note_violation(req, "USER_AGENT", f"User-Agent is {user_agent!r}.")
        if req.header("expect") is not None:
            self.note_violation(req, "EXPECT_HEADER", f"Expect: {req.header('expect')} was sent.")

    def dispatch(self, req, conn):
        if req.path == CONTROL_PREFIX or req.path.startswith(CONTROL_PREFIX + "/"):
            conn.send_reply(self._route(self.control, req))
            return
        storage = storage_routes.is_storage_path(req.path)
        with self.state.lock:
            auth_kind = describe_auth(self.state, req)
        entry = self.log.record(req, auth_kind)
        if self.verbose:
            print(f"[fake] {req.method} {req.path} auth={auth_kind}", file=sys.stderr, flush=True)
        self._check_headers(req, storage)
        # A storage body is streamed by its route; a service call's body is already in.
        fault = self.faults.take(req.method, req.path, req.header("range"),
                                 None if storage else req.body)
        if fault is not None:
            if fault.delayMs:
                self.faults.sleep(fault.delayMs / 1000)
            if fault.kind == "hold":
                hold = self.faults.hold(fault, req.seq, req.method, req.path)
                self.log.update(entry, fault="hold")
                self.faults.wait_hold(hold, self.state.settings["holdTimeoutSeconds"],
                                      conn.peer_gone,
                                      lambda: self.log.update(entry, clientLeft=True,
                                                              leftAt=time.time()))
            else:
                self.log.update(entry, fault=fault.kind)
            if self.stop_event.is_set() or fault.kind == "close":
                conn.drop()
                return
            if fault.kind in ("slow", "accept"):
                conn.read_rate = fault.rateBps
            if fault.kind == "accept":
                self._accept_unstored(entry, fault, conn)
                return
            if fault.kind == "status":
                status, headers, body = fault.canned_reply()
                conn.drain_body()
                # Logged before sending, so a client that has its answer finds it in the log.
                self.log.update(entry, status=status)
                conn.send_reply(Reply(status, body, headers))
                return
        if storage:
            reply = self._serve_storage(req, conn)
            if reply is None:
                conn.drop()  # the client went away while sending
                return
            conn.drain_body()
            reply = storage_bodies.shaped(self, req, reply, fault)
        else:
            reply = storage_bodies.resized_service_reply(self._route(self.api, req), fault)
        self.log.update(entry, status=reply.status)
        if fault is not None and fault.kind == "cut":
            conn.send_cut_reply(reply, fault.cutAfter)
        else:
            conn.send_reply(reply)

    def _accept_unstored(self, entry, fault, conn):
        """Reads the whole body and answers 200 with the fault's ETag, storing nothing: what storage
        that lost the bytes, or took others than the client meant, would say."""
        received = 0
        try:
            for piece in conn.body_chunks(conn.body_left or 0):
                received += len(piece)
        except (OSError, ValueError):
            self.log.update(entry, bodyBytes=received)
            conn.drop()
            return
        self.log.update(entry, bodyBytes=received, status=200)
        conn.send_reply(Reply(200, b"", {"ETag": fault.etag}))

    def _serve_storage(self, req, conn):
        try:
            return storage_routes.serve(self, req, conn)
        except Exception:
            text = traceback.format_exc()
            print(text, file=sys.stderr, flush=True)
            self.note_violation(req, "FAKE_SERVICE_ERROR", text.strip().splitlines()[-1])
            return storage_routes.xml_error(500, "InternalError", "fake service bug")


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        self._connections = set()
        self._connections_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def track(self, sock, add):
        with self._connections_lock:
            (self._connections.add if add else self._connections.discard)(sock)

    def close_connections(self):
        with self._connections_lock:
            socks = list(self._connections)
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tovrel-fake-service"
    sys_version = ""
    timeout = 120  # an idle keep-alive connection is dropped after this
    # Every write leaves at once: a small write behind unacknowledged data (a body after its
    # head) would otherwise wait for the client's delayed ACK, about 40 ms per reply.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.server.track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.track(self.connection, False)

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def _body_length(self):
        """The announced body length; None for a chunked body."""
        length = self.headers.get("Content-Length")
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            if length is not None:
                raise _BadRequest(400, "Content-Length together with chunked encoding")
            return None
        if length is None:
            return 0
        if not length.isdigit():
            raise _BadRequest(400, "bad Content-Length")
        return int(length)

    def body_chunks(self, length, chunk=1024 * 1024):
        """Reads `length` bytes of the request body in pieces; ConnectionError when it ends early.
        With a read rate (a "slow" or "accept" fault) the pieces are a twentieth of a second's
        worth, each read no earlier than the rate allows."""
        rate, started, taken = self.read_rate, time.monotonic(), 0
        if rate is not None:
            chunk = max(1, rate // 20)
        while length > 0:
            if rate is not None:
                ahead = started + taken / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            piece = self.rfile.read(min(chunk, length))
            taken += len(piece)
            if not piece:
                self.body_left = 0
                self.close_connection = True
                raise ConnectionError("request body ended early")
            length -= len(piece)
            self.body_left -= len(piece)
            yield piece

    def drain_body(self):
        """Reads and drops what is left of a streamed request body, so that the client reads the
        answer instead of a reset connection."""
        try:
            if self.body_left is None:
                self.close_connection = True  # chunked bodies are refused; this one is dropped
                self.body_left = 0
                while True:
                    size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                            pass
                        return
                    for _ in self.body_chunks(size):
                        pass
                    self.rfile.readline(1024)
            for _ in self.body_chunks(self.body_left):
                pass
        except (OSError, ValueError):
            self.close_connection = True

    def _read_body(self):
        length = self.headers.get("Content-Length")
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if length is not None and chunked:
            raise _BadRequest(400, "Content-Length together with chunked encoding")
        if chunked:
            return self._read_chunked()
        if length is None:
            return b""
        if not length.isdigit():
            raise _BadRequest(400, "bad Content-Length")
        if int(length) > MAX_REQUEST_BODY:
            raise _BadRequest(413, "request body too large")
        data = self.rfile.read(int(length))
        if len(data) != int(length):
            raise _BadRequest(400, "request body ended early")
        return data

    def _read_chunked(self):
        parts, total = [], 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise _BadRequest(400, "bad chunk size")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return b"".join(parts)
            total += size
            if total > MAX_REQUEST_BODY:
                raise _BadRequest(413, "request body too large")
            parts.append(self.rfile.read(size))
            self.rfile.readline(1024)

    def _serve(self):
        service = self.server.service
        target = urlsplit(self.path)
        self.body_left = 0
        self.read_rate = None
        try:
            if storage_routes.is_storage_path(target.path):
                body = b""  # storage bodies are streamed by their route
                self.body_left = self._body_length()
            else:
                body = self._read_body()
        except _BadRequest as err:
            self.close_connection = True
            self.send_reply(Reply.json(err.status, {"code": "BAD_REQUEST", "message": str(err)}))
            return
        header_list = list(self.headers.items())
        headers = {name.lower(): value for name, value in header_list}
        req = Request(service.next_seq(), self.command, target.path, target.query, headers,
                      header_list, body)
        service.dispatch(req, self)

    # answers

    def _send_head(self, reply, length, inline=b""):
        """Sends the head, and `inline` body bytes with it in the same write."""
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.status not in NO_BODY_STATUSES:
            self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")
        self._headers_buffer.append(b"\r\n" + inline)
        self.flush_headers()

    def _write_body(self, reply, limit=None):
        """Writes a streamed (file) body; an in-memory body goes out with the head."""
        for piece in reply.file.pieces(limit):
            self.wfile.write(piece)

    def send_reply(self, reply):
        if reply.status in NO_BODY_STATUSES:
            reply = Reply(reply.status, b"", reply.headers)
        inline = reply.body if self.command != "HEAD" and reply.file is None else b""
        self._send_head(reply, reply.length, inline)
        if self.command != "HEAD" and reply.file is not None and reply.length:
            try:
                self._write_body(reply)
            except FileNotFoundError:
                self.drop()  # the object vanished (a reset) after the head went out
                return
        self.wfile.flush()

    def send_cut_reply(self, reply, cut_after):
        """Announces the whole body, sends only its start, then drops the connection."""
        announced = max(reply.length, 1)
        sent = min(announced - 1, reply.length // 2 if cut_after is None else cut_after)
        self.close_connection = True
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(announced))
        if reply.file is None:
            self._headers_buffer.append(b"\r\n" + reply.body[:sent])
            self.flush_headers()
        else:
            self.end_headers()
            try:
                self._write_body(reply, sent)
            except FileNotFoundError:
                pass
        self.wfile.flush()
        self.drop()

    def peer_gone(self):
        """True once the client has closed or reset the connection (unread request bytes, such as
        a body not yet taken, count as still there)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            if not readable:
                return False
            data = self.connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError, TimeoutError):
            return False
        except (OSError, ValueError):
            return True
        return data == b""

    def drop(self):
        """Ends the connection without (another) byte."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def start_service(port=0, verbose=False):
    """Starts the service on 127.0.0.1 in this process; returns it (`.base_url`, `.stop()`)."""
    return FakeService(port, verbose).start()
