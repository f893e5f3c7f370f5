"""Shared pieces of the push tests: size texts, the NDJSON line rules, saved upload sessions read
back from the configuration directory, and states planted there by hand."""

import json
import os
import re
import time
import uuid

from .harness import TovrelTestCase

TRANSFERS = "/api/desktop/v1/transfers"
REFRESH = "/api/desktop/v1/auth/refresh"
FINALIZE = "/api/transfers/*/finalize"
REGISTER = "/api/transfers/*/files"
DESKTOP_INIT = "/api/desktop/v1/uploads/init"
WEB_INIT = "/api/transfers/*/uploads"
STORAGE = "/storage/*"

# The order of the keys of an NDJSON line; absent optional keys are left out.
EVENT_KEYS = ["taskId", "kind", "phase", "doneBytes", "totalBytes", "speedBps", "etaSeconds",
              "fileCount", "filesDone", "currentFile", "link", "slug", "destDir", "error"]
ALWAYS_KEYS = {"taskId", "kind", "phase", "doneBytes", "totalBytes", "speedBps", "fileCount",
               "filesDone"}
FINAL_PHASES = ("done", "error", "cancelled")
PHASES = ("preparing", "transferring", "verifying", "finalizing") + FINAL_PHASES
LOCK_NAME = re.compile(r"\.[0-9a-f]{64}\.lock")
BUSY_TEXT = "these files are already being uploaded by another tovrel process"
BUSY_SENTENCE = "These files are already being sent in another tovrel app or command."


def format_size(count):
    if count < 1024:
        return f"{count} B"
    value, units = count / 1024, ["KB", "MB", "GB", "TB", "PB"]
    unit = 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    return f"{value:.1f} {units[unit]}"


def files_text(count, size):
    return f"{count} {'file' if count == 1 else 'files'} ({format_size(size)})"


def replay(state, journal_bytes):
    """The state with the complete lines of its journal applied, as a resumed run sees it."""
    files = [dict(f) for f in state["files"]]
    complete = journal_bytes[:journal_bytes.rfind(b"\n") + 1]
    for line in complete.split(b"\n"):
        if line.strip():
            record = json.loads(line)
            files[record["index"]] = record["file"]
    return {**state, "files": files}


class PushTestCase(TovrelTestCase):
    """Signed in, with a source folder "src" in the work folder."""

    timeout = 120
    signed_in = True

    def setUp(self):
        super().setUp()
        if self.signed_in:
            self.sign_in()
        self.src = os.path.join(self.work_dir, "src")

    # configuration

    @property
    def sessions_dir(self):
        return os.path.join(self.config_dir, "upload-sessions")

    def limit_upload_rate(self, bytes_per_second):
        """Slows this program's uploads from its next start on (None: unlimited)."""
        path = os.path.join(self.config_dir, "transfer-settings.json")
        if bytes_per_second is None:
            os.remove(path)
            return
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"uploadBandwidthLimitBps": bytes_per_second}, f)

    def saved_sessions(self):
        """{state file name: the state with its journal replayed} of the sessions folder."""
        found = {}
        for name in self.upload_sessions():
            if not name.endswith(".json") or name.startswith("."):
                continue
            path = os.path.join(self.sessions_dir, name)
            try:
                with open(path, "rb") as f:
                    state = json.loads(f.read())
            except (OSError, ValueError):
                continue  # being replaced right now
            journal = b""
            try:
                with open(path[:-len(".json")] + ".journal", "rb") as f:
                    journal = f.read()
            except FileNotFoundError:
                pass
            found[name] = replay(state, journal)
        return found

    def only_session(self):
        sessions = self.saved_sessions()
        self.assertEqual(len(sessions), 1, f"saved sessions: {self.upload_sessions()}")
        return next(iter(sessions.values()))

    def assertOnlyLocksLeft(self, count=1):
        names = self.upload_sessions()
        self.assertEqual(len(names), count, names)
        for name in names:
            self.assertRegex(name, LOCK_NAME)

    # the service

    def log_mark(self):
        entries = self.requests()
        return entries[-1]["seq"] if entries else 0

    def requests_since(self, mark, method=None, path=None):
        return [e for e in self.requests(method, path) if e["seq"] > mark]

    def wait_quietly(self, path, method=None, count=1, timeout=10):
        """Like wait_for_request, but answers whether it happened instead of failing."""
        query = {"path": path, "count": count, "timeoutMs": int(timeout * 1000)}
        if method:
            query["method"] = method
        return self.control.post("/wait", query)["ok"]

    def wait_held_named(self, name, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(h["name"] == name for h in self.control.get("/held")["held"]):
                return
            time.sleep(0.05)
        self.fail(f"no request was held as {name!r}")

    def wait_held(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            held = self.control.get("/held")["held"]
            if held:
                return held
            time.sleep(0.05)
        self.fail("no request was held")

    def transfer_by_slug(self, slug):
        found = [t for t in self.transfers() if t["slug"] == slug]
        self.assertEqual(len(found), 1, f"transfers with slug {slug!r}")
        return found[0]

    def account_token(self):
        tokens = [t["token"] for t in self.control.get("/tokens?kind=access")["tokens"]
                  if t["status"] == "live"]
        self.assertTrue(tokens, "no live access token")
        return tokens[-1]

    def create_transfer_directly(self, creation_request_id):
        """A transfer made as the program makes one, so that a planted state can continue it."""
        reply = self.control.request("POST", TRANSFERS,
                                     {"creationRequestId": creation_request_id},
                                     token=self.account_token())
        self.assertIn(reply.status, (200, 201), reply.body)
        return reply.json()

    # runs

    def assertNdjson(self, run):
        """Standard output is only NDJSON events of the push, keys in their fixed order, compact,
        one final event and it last. Returns the events."""
        self.assertTrue(run.stdout.endswith("\n"), run.describe())
        events = []
        for line in run.stdout.split("\n")[:-1]:
            try:
                event = json.loads(line)
            except ValueError:
                self.fail(f"not a JSON line: {line!r}\n{run.describe()}")
            self.assertIsInstance(event, dict, line)
            self.assertEqual(list(event), [k for k in EVENT_KEYS if k in event], line)
            self.assertLessEqual(ALWAYS_KEYS, set(event), line)
            self.assertEqual(line, json.dumps(event, separators=(",", ":"), ensure_ascii=False))
            self.assertNotIn(None, event.values(), line)
            self.assertEqual((event["taskId"], event["kind"]), ("send", "upload"), line)
            self.assertIn(event["phase"], PHASES, line)
            events.append(event)
        self.assertTrue(events, run.describe())
        self.assertEqual(events[0]["phase"], "preparing", run.describe())
        finals = [i for i, e in enumerate(events) if e["phase"] in FINAL_PHASES]
        self.assertEqual(finals, [len(events) - 1], run.describe())
        return events

    def assertNoClientFault(self, run):
        """The program ended by itself with one of its own exit codes."""
        self.assertIn(run.code, (0, 1, 130), run.describe())
        for text in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "terminate called"):
            self.assertNotIn(text, run.stderr, run.describe())

    # planted sessions

    def identities(self):
        """The saved file entries that a push of "src" expects, in selection order."""
        names = []
        for folder, _, files in os.walk(self.src):
            names += [os.path.relpath(os.path.join(folder, n), self.work_dir).replace(os.sep, "/")
                      for n in files]
        entries = []
        for name in sorted(names, key=lambda n: n.encode("utf-8")):
            path = os.path.join(self.work_dir, *name.split("/"))
            info = os.stat(path)
            entries.append({"canonicalPath": os.path.realpath(path), "name": name,
                            "size": info.st_size, "modifiedUnixNanos": info.st_mtime_ns,
                            "fileId": str(uuid.uuid4()), "planRequestId": str(uuid.uuid4()),
                            "uploadId": None, "completedCrc32": None})
        return entries

    def planted_state(self, **values):
        """A state that a push of "src" would continue: its finalize digest is not the current
        one, but finalize was never attempted, so the run adopts it."""
        state = {"version": 2, "serverUrl": self.service.base_url,
                 "creationRequestId": str(uuid.uuid4()), "transferId": None, "senderToken": None,
                 "slug": None, "route": "desktop", "finalizeBodySha256": "0" * 64,
                 "finalizeAttempted": False, "updatedUnixMillis": int(time.time() * 1000),
                 "files": self.identities()}
        state.update(values)
        return state

    def plant(self, name, content):
        os.makedirs(self.sessions_dir, exist_ok=True)
        path = os.path.join(self.sessions_dir, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else
                    json.dumps(content, separators=(",", ":")).encode("utf-8"))
        return path

    def plant_sparse(self, name, size, head=b""):
        """A file of `size` bytes that takes no room: `head`, then zeros."""
        path = self.plant(name, head)
        os.truncate(path, size)
        return path


def journal_line(index, file, route="desktop"):
    return json.dumps({"index": index, "file": file, "route": route},
                      separators=(",", ":")).encode("utf-8") + b"\n"
