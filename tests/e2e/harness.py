"""Base class of the end-to-end tests: the real `tovrel` binary against the local service.

Every test gets a reset service, its own temporary configuration directory and work folder, and an
environment without proxies whose TOVREL_SERVER is the local service. A client fault that the service
notices (wrong token kind, malformed body, unknown route, ...) fails the test unless it declared it
with `expect_violations`.
"""

import atexit
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from urllib.parse import urlencode

from tests.fake_service import start_service
from tests.fake_service.client import VERSION, ServiceClient

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BIN = os.path.join(REPO, "build", "release", "tovrel")
VERSION_LINE = f"tovrel {VERSION}\n"
DEFAULT_EMAIL = "ada@example.test"
KEYRING_ATTRIBUTES = ["service", "com.tovrel.cli", "account", "refresh-token"]

PROXY_VARS = [name for base in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
              for name in (base, base.upper())]
# Variables of the program that must come from the test alone.
OWN_VARS = ["TOVREL_SERVER", "TOVREL_CONFIG_DIR", "TOVREL_UPLOAD_DIAGNOSTICS", "APPDATA"]


def tovrel_binary():
    return os.path.abspath(os.environ.get("TOVREL_BIN") or DEFAULT_BIN)


_service_lock = threading.Lock()
_service = None
service_start_seconds = None


def shared_service():
    """One service for the whole test process, stopped when it exits."""
    global _service, service_start_seconds
    with _service_lock:
        if _service is None:
            start = time.monotonic()
            _service = start_service()
            service_start_seconds = time.monotonic() - start
            atexit.register(_service.stop)
        return _service


def in_keyring_session():
    """Inside scripts/with-keyring: a private D-Bus session whose keyring the tests may change."""
    return os.environ.get("TOVREL_IN_KEYRING_SESSION") == "1"


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS and k not in OWN_VARS}
    env["BROWSER"] = "true"
    env.update(extra)
    return env


@dataclass
class Run:
    """One finished run of the program."""
    args: list
    code: int
    stdout_bytes: bytes
    stderr_bytes: bytes
    elapsed: float
    stdout: str = ""
    stderr: str = ""
    events: list = field(default_factory=list)  # the NDJSON objects on standard output
    bad_json_lines: list = field(default_factory=list)

    def __post_init__(self):
        self.stdout = self.stdout_bytes.decode("utf-8", errors="replace")
        self.stderr = self.stderr_bytes.decode("utf-8", errors="replace")
        for line in self.stdout.splitlines():
            if line.startswith("{"):
                try:
                    self.events.append(json.loads(line))
                except ValueError:
                    self.bad_json_lines.append(line)

    def describe(self):
        return (f"tovrel {' '.join(self.args)} -> exit {self.code} in {self.elapsed:.2f}s\n"
                f"--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}")


class Running:
    """A program run in the background (watch, incoming, get --when-ready)."""

    def __init__(self, args, env, cwd, folder):
        self.args = list(args)
        self._out_path = os.path.join(folder, f"stdout-{id(self)}")
        self._err_path = os.path.join(folder, f"stderr-{id(self)}")
        self._out = open(self._out_path, "wb")
        self._err = open(self._err_path, "wb")
        self._start = time.monotonic()
        self.proc = subprocess.Popen([tovrel_binary(), *args], env=env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)

    def output(self):
        with open(self._out_path, "rb") as out, open(self._err_path, "rb") as err:
            return out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    def wait_for_output(self, text, stream="stderr", timeout=10):
        """Waits until `text` appears on the stream; False when the time ran out or the run ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out, err = self.output()
            if text in (err if stream == "stderr" else out):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def interrupt(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=30):
        """Waits for the end and returns the Run; kills the program when it overstays."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"tovrel {' '.join(self.args)} did not end within {timeout}s:\n"
                                 + "".join(self.output()))
        self._out.close()
        self._err.close()
        with open(self._out_path, "rb") as out, open(self._err_path, "rb") as err:
            return Run(self.args, code, out.read(), err.read(), time.monotonic() - self._start)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()


class TovrelTestCase(unittest.TestCase):
    """Runs the real program against the local service. See the module text."""

    timeout = 60  # seconds one command may take
    needs_keyring = True  # skipped outside scripts/with-keyring (sign-in writes the keyring)

    @classmethod
    def setUpClass(cls):
        if not os.access(tovrel_binary(), os.X_OK):
            # A missing program fails the suite: skipping would turn a broken build green.
            raise AssertionError(f"no program at {tovrel_binary()} (set TOVREL_BIN)")
        if cls.needs_keyring and not in_keyring_session():
            raise unittest.SkipTest("run inside scripts/with-keyring")
        cls.service = shared_service()
        cls.control = ServiceClient(cls.service.base_url)

    def setUp(self):
        self.control.post("/reset")
        self._allowed = set()
        self._allow_all = False
        self._tmp = tempfile.mkdtemp(prefix="tovrel-e2e-")
        self.addCleanup(shutil.rmtree, self._tmp, ignore_errors=True)
        self.config_dir = os.path.join(self._tmp, "config")  # made by the program itself
        self.work_dir = os.path.join(self._tmp, "work")
        os.mkdir(self.work_dir)
        self.env = clean_env({"TOVREL_SERVER": self.service.base_url,
                              "TOVREL_CONFIG_DIR": self.config_dir})
        if in_keyring_session():
            self._clear_keyring()
        self._running = []
        self.addCleanup(self._check_violations)
        self.addCleanup(self._stop_running)

    # running the program

    def tovrel(self, *args, timeout=None, env=None, input=None, cwd=None):
        """Runs the program to its end; returns a Run (exit code, outputs, NDJSON events)."""
        args = [str(a) for a in args]
        start = time.monotonic()
        try:
            proc = subprocess.run([tovrel_binary(), *args], env={**self.env, **(env or {})},
                                  cwd=cwd or self.work_dir, capture_output=True,
                                  input=input.encode("utf-8") if isinstance(input, str) else input,
                                  stdin=None if input is not None else subprocess.DEVNULL,
                                  timeout=timeout or self.timeout)
        except subprocess.TimeoutExpired as exc:
            self.fail(f"tovrel {' '.join(args)} did not end within {exc.timeout}s\n"
                      f"--- stdout ---\n{(exc.stdout or b'').decode('utf-8', 'replace')}"
                      f"--- stderr ---\n{(exc.stderr or b'').decode('utf-8', 'replace')}")
        return Run(args, proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)

    def start(self, *args, env=None, cwd=None):
        """Starts the program in the background; stopped at the end of the test at the latest."""
        running = Running([str(a) for a in args], {**self.env, **(env or {})},
                          cwd or self.work_dir, self._tmp)
        self._running.append(running)
        return running

    def assertRun(self, run, code=0, stdout=None, stderr=None):
        """Exit code and, when given, the exact standard output and error."""
        self.assertEqual(run.code, code, run.describe())
        if stdout is not None:
            self.assertEqual(run.stdout, stdout, run.describe())
        if stderr is not None:
            self.assertEqual(run.stderr, stderr, run.describe())

    # the service

    def set_account(self, **fields):
        """Changes the default account (plan "free", "plus" or "pro", email, storage, ...)."""
        return self.control.post("/account", fields)

    def sign_in(self, plan="free"):
        """Signs in through `tovrel login` with the sign-in approved at once (takes about 2 s)."""
        self.set_account(plan=plan)
        self.control.post("/settings", {"autoApprove": True})
        run = self.tovrel("login")
        self.assertRun(run, 0)
        self.assertTrue(run.stdout.endswith(f"Signed in as {DEFAULT_EMAIL}.\n"), run.describe())
        self.control.post("/settings", {"autoApprove": False})
        return run

    def set_settings(self, **settings):
        """Service settings: plan layout (singlePutMaxBytes, partSizeBytes, maxPartBatchSize,
        planShape, checksumBinding), presignTtlSeconds, manifestPageSize, storageIgnoresRange,
        transactionalEmail, rotateSenderTokenOnHeartbeat, ... (tests/fake_service/state.py)."""
        return self.control.post("/settings", settings)

    def seed_transfer(self, files, password=None, **fields):
        """A finalized, downloadable transfer of the default account. Each file is {"name", and
        "content" (text), "contentBase64" or "sizeBytes" (generated bytes)}. Returns the transfer
        with "id", "slug", "link" and "files" (fileId, name, sizeBytes, crc32)."""
        body = {"files": files, **fields}
        if password is not None:
            body["password"] = password
        return self.control.post("/transfers", body)

    def transfers(self):
        """Every transfer the service holds, with its files and watch session."""
        return self.control.get("/transfers")["transfers"]

    def uploaded_files(self, transfer_id):
        """The files of a transfer: fileId, name, sizeBytes, crc32 (8 hex digits), complete."""
        return self.control.get(f"/transfers/{transfer_id}/files")["files"]

    def uploaded_bytes(self, transfer_id, file_id):
        """The stored content of one file of a transfer."""
        return self.control.control_bytes(f"/transfers/{transfer_id}/files/{file_id}/content")

    def uploads(self, transfer_id=None):
        """Server-side uploads: mode, partSize, partCount, status, signedParts, partsReceived."""
        query = f"?transferId={transfer_id}" if transfer_id else ""
        return self.control.get("/uploads" + query)["uploads"]

    def expire_storage_urls(self):
        """Every presigned storage URL handed out so far is refused from now on (403)."""
        self.control.post("/storage/expire")

    def queue_fault(self, path, kind, **fault_spec):
        """Queues a fault: kind "status" (status, body or bodyText, headers, retryAfter), "delay"
        (delayMs), "hold" (name; see `release`), "close" or "cut" (cutAfter); times, method.
        Storage requests take faults too: path "/storage/tovrel-fake/*"."""
        return self.control.post("/faults", {"path": path, "kind": kind, **fault_spec})

    def release(self, name=None):
        return self.control.post("/release", {} if name is None else {"name": name})["released"]

    def requests(self, method=None, path=None):
        """The request log: method, path, query, headers (Authorization as its token kind), auth,
        body (parsed JSON), status and fault of each request, oldest first."""
        query = urlencode({k: v for k, v in (("method", method), ("path", path)) if v})
        return self.control.get("/log" + (f"?{query}" if query else ""))["entries"]

    def wait_for_request(self, path, method=None, count=1, fault=None, timeout=10):
        query = {"path": path, "count": count, "timeoutMs": int(timeout * 1000)}
        if method:
            query["method"] = method
        if fault:
            query["fault"] = fault
        self.assertTrue(self.control.post("/wait", query)["ok"],
                        f"{method or 'any'} {path} was not requested {count} time(s)")

    def expect_violations(self, *codes):
        """Allows these client-fault codes in this test (all of them when none is named)."""
        if codes:
            self._allowed.update(codes)
        else:
            self._allow_all = True

    # local state of the program

    def read_config_file(self, name):
        """The text of a file in the configuration directory, or None."""
        try:
            with open(os.path.join(self.config_dir, name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stored_refresh_token(self):
        """The refresh token in the Secret Service, or None."""
        self.assertTrue(in_keyring_session())
        out = subprocess.run(["secret-tool", "lookup", *KEYRING_ATTRIBUTES], capture_output=True,
                             text=True, timeout=10)
        return out.stdout if out.returncode == 0 and out.stdout else None

    def _clear_keyring(self):
        subprocess.run(["secret-tool", "clear", *KEYRING_ATTRIBUTES], capture_output=True,
                       timeout=10)

    def _stop_running(self):
        for running in self._running:
            running.kill()

    def _check_violations(self):
        found = self.control.get("/violations")["violations"]
        if self._allow_all:
            return
        unexpected = [v for v in found if v["code"] not in self._allowed]
        if unexpected:
            self.fail("the service saw client faults:\n" + "\n".join(
                f"  {v['method']} {v['path']}: {v['code']}: {v['message']}" for v in unexpected))


# sessions without a reachable keyring

def without_session_bus(folder):
    """Environment changes for a session that has no D-Bus at all, as over SSH or in a container:
    no bus address, a runtime folder without a bus socket, and an X display with a dbus-launch
    that only records that it ran (returns the changes and the path of that record)."""
    tools = os.path.join(folder, "no-bus-tools")
    os.makedirs(tools, exist_ok=True)
    runtime = os.path.join(folder, "no-bus-runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    record = os.path.join(folder, "dbus-launch-ran")
    launcher = os.path.join(tools, "dbus-launch")
    with open(launcher, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\ntouch '{record}'\nexit 1\n")
    os.chmod(launcher, 0o700)
    changes = {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": runtime, "DISPLAY": ":99",
               "GNOME_KEYRING_CONTROL": None,
               "PATH": tools + os.pathsep + os.environ.get("PATH", "")}
    return changes, record


def apply_env_changes(env, changes):
    """A copy of env with the changes: None removes a variable."""
    result = dict(env)
    for name, value in changes.items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = value
    return result


BUS_WITHOUT_SERVICES = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_bus_without_services(folder):
    """A private session bus on which no service runs or can be started (no Secret Service).
    Returns the daemon's process and the bus address; terminate the process when done."""
    conf = os.path.join(folder, "bus-without-services.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(BUS_WITHOUT_SERVICES.format(folder=folder))
    proc = subprocess.Popen(["dbus-daemon", "--config-file", conf, "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = proc.stdout.readline().strip()
    proc.stdout.close()
    if not address:
        proc.kill()
        proc.wait()
        raise AssertionError("the private D-Bus daemon did not start")
    return proc, address
