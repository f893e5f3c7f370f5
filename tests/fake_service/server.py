"""The HTTP side: one threaded HTTP/1.1 server on 127.0.0.1 serving the API and the control API."""

import itertools
import socket
import sys
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from . import account_routes, incoming_routes, signin_routes, transfer_routes
from .auth import describe_auth
from .control import PREFIX as CONTROL_PREFIX
from .control import build_router as build_control_router
from .faults import FaultQueue
from .request_log import RequestLog
from .routing import ApiError, Reply, Request, Router
from .state import State
from .storage import ObjectStore

# Each module adds its routes; new areas of the service add a module here.
ROUTE_MODULES = (signin_routes, account_routes, transfer_routes, incoming_routes)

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
        self.log = RequestLog()
        self.faults = FaultQueue(self.stop_event)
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

    def _check_headers(self, req):
        if not req.path.startswith("/api/"):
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
        with self.state.lock:
            auth_kind = describe_auth(self.state, req)
        entry = self.log.record(req, auth_kind)
        if self.verbose:
            print(f"[fake] {req.method} {req.path} auth={auth_kind}", file=sys.stderr, flush=True)
        self._check_headers(req)
        fault = self.faults.take(req.method, req.path)
        if fault is not None:
            if fault.delayMs:
                self.faults.sleep(fault.delayMs / 1000)
            if fault.kind == "hold":
                hold = self.faults.hold(fault, req.seq, req.method, req.path)
                self.log.update(entry, fault="hold")
                self.faults.wait_hold(hold, self.state.settings["holdTimeoutSeconds"])
            else:
                self.log.update(entry, fault=fault.kind)
            if self.stop_event.is_set() or fault.kind == "close":
                conn.drop()
                return
            if fault.kind == "status":
                status, headers, body = fault.canned_reply()
                conn.send_reply(Reply(status, body, headers))
                self.log.update(entry, status=status)
                return
        reply = self._route(self.api, req)
        if fault is not None and fault.kind == "cut":
            conn.send_cut_reply(reply, fault.cutAfter)
        else:
            conn.send_reply(reply)
        self.log.update(entry, status=reply.status)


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
        try:
            body = self._read_body()
        except _BadRequest as err:
            self.send_reply(Reply.json(err.status, {"code": "BAD_REQUEST", "message": str(err)}))
            self.close_connection = True
            return
        target = urlsplit(self.path)
        header_list = list(self.headers.items())
        headers = {name.lower(): value for name, value in header_list}
        req = Request(service.next_seq(), self.command, target.path, target.query, headers,
                      header_list, body)
        service.dispatch(req, self)

    # answers

    def _send_head(self, reply, length):
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.status not in NO_BODY_STATUSES:
            self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()

    def send_reply(self, reply):
        body = b"" if reply.status in NO_BODY_STATUSES else reply.body
        self._send_head(reply, len(body))
        if self.command != "HEAD" and body:
            self.wfile.write(body)
        self.wfile.flush()

    def send_cut_reply(self, reply, cut_after):
        """Announces the whole body, sends only its start, then drops the connection."""
        body = reply.body
        announced = max(len(body), 1)
        sent = min(announced - 1, len(body) // 2 if cut_after is None else cut_after)
        self.close_connection = True
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(announced))
        self.end_headers()
        self.wfile.write(body[:sent])
        self.wfile.flush()
        self.drop()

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
