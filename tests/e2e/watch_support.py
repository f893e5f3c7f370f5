"""Shared pieces of the watch tests: one watch run with its own folder and configuration
directory, the NDJSON events of a run that is still going, the watch's calls in the request log,
and runs side by side in threads (a watch takes seconds, so the suite runs its cases at once).

The request log's "auth" of a sender token is "sender" for the transfer's current token and
"sender (earlier)" for one that a heartbeat has replaced but that still works."""

import json
import os
import threading
import time
import traceback

from .harness import TovrelTestCase, build_tree

WATCH_SESSIONS = "/api/desktop/v1/watch-sessions"
SESSION = "/api/transfers/{}/session"
REGISTER = "/api/transfers/{}/files"
WEB_INIT = "/api/transfers/{}/uploads"
STATUS = "/api/transfers/{}/uploads/*/status"
STORAGE = "/storage/*"

BANNER = "Watching for new files. Ctrl-C stops watching; uploaded files are kept.\n"
STOPPING = "\nStopping\u2026\n"
STOPPED = "Stopped watching.\n"
LOST = "Watch session ended after connection or authorization was lost."

EVENT_KEYS = ["taskId", "kind", "phase", "doneBytes", "totalBytes", "speedBps", "etaSeconds",
              "fileCount", "filesDone", "currentFile", "link", "slug", "destDir", "error"]
FINAL_PHASES = ("done", "error", "cancelled")
PHASES = ("watching", "waiting", "preparing", "transferring", "verifying", "finalizing") + \
    FINAL_PHASES


def ndjson_events(text):
    """The JSON objects of the complete lines of a standard output."""
    events = []
    for line in text.split("\n")[:-1]:
        if line.startswith("{"):
            events.append(json.loads(line))
    return events


class Watch:
    """One `tovrel watch` of a folder "work/{name}". Through an upload link (a dict as the control
    API describes it) it runs signed out with a configuration directory of its own, so that runs
    side by side never share a sign-in or state files; without one it uses the test's signed-in
    configuration directory."""

    def __init__(self, case, name, link=None, json_mode=True, tree=None):
        self.case = case
        self.name = name
        self.link = link
        self.json_mode = json_mode
        self.folder = os.path.join(case.work_dir, name)
        if link is None:
            self.config_dir = case.config_dir
        else:
            self.config_dir = os.path.join(os.path.dirname(case.work_dir), f"config-{name}")
        os.makedirs(self.folder, exist_ok=True)
        if tree:
            build_tree(self.folder, tree)
        self.running = None
        self.transfer_id = None
        self.interrupted_at = None

    # running

    def args(self, *extra, folder=None, link_url=None):
        args = ["watch"]
        if self.json_mode:
            args.append("--json")
        url = link_url or (self.link["url"] if self.link else None)
        if url:
            args += ["--upload-link", url]
        return args + list(extra) + [folder or self.folder]

    def env(self):
        return {"TOVREL_CONFIG_DIR": self.config_dir}

    def start(self, *extra):
        self.running = self.case.start(*self.args(*extra), env=self.env())
        return self.running

    def run_to_end(self, *extra, folder=None, link_url=None, timeout=30):
        """A run that is expected to end by itself."""
        return self.case.tovrel(*self.args(*extra, folder=folder, link_url=link_url),
                                env=self.env(), timeout=timeout)

    def stop(self, timeout=30):
        """Ctrl-C, then the finished Run."""
        self.interrupted_at = time.monotonic()
        self.running.interrupt()
        return self.running.wait(timeout)

    def events(self):
        return ndjson_events(self.running.output()[0])

    # the service's side

    def session_view(self):
        for session in self.case.control.get("/watch-sessions")["sessions"]:
            if self.transfer_id is not None:
                if session["transferId"] == self.transfer_id:
                    return session
            elif session["uploadLinkId"] == (self.link["id"] if self.link else None):
                return session
        return None

    def wait_transfer(self, timeout=15):
        """The id of the run's watch transfer, once the service has opened it."""
        def opened():
            session = self.session_view()
            return session and session["transferId"]
        self.transfer_id = self.case.wait_until(opened, timeout, f"{self.name}: no watch session")
        return self.transfer_id

    def calls(self, template, method=None):
        """The log entries of one call of the run's transfer (a path template of this module)."""
        return self.case.requests(method, template.format(self.transfer_id))

    def heartbeats(self):
        return [e for e in self.calls(SESSION, "POST") if (e["body"] or {}).get("action") ==
                "heartbeat"]

    def closes(self):
        return [e for e in self.calls(SESSION, "POST") if (e["body"] or {}).get("action") ==
                "close"]

    def wait_heartbeats(self, count, timeout=20):
        """Waits until `count` heartbeats have been answered; returns their log entries."""
        def answered():
            beats = [e for e in self.heartbeats() if e["status"] is not None]
            return beats if len(beats) >= count else None
        return self.case.wait_until(answered, timeout,
                                    f"{self.name}: fewer than {count} answered heartbeats")

    def registrations(self, name=None):
        return [e for e in self.calls(REGISTER, "POST")
                if name is None or e["body"]["name"] == name]

    def registered_names(self):
        """{name: how many times it was registered}."""
        counts = {}
        for entry in self.registrations():
            counts[entry["body"]["name"]] = counts.get(entry["body"]["name"], 0) + 1
        return counts

    def stored_files(self):
        return self.case.uploaded_files(self.transfer_id)

    def wait_complete(self, counts, timeout=20):
        """Waits until each name has at least the given number of complete files."""
        def done():
            complete = {}
            for file in self.stored_files():
                if file["complete"]:
                    complete[file["name"]] = complete.get(file["name"], 0) + 1
            return all(complete.get(n, 0) >= c for n, c in counts.items())
        self.case.wait_until(done, timeout, f"{self.name}: files not stored: {counts}")

    # local state

    @property
    def batch_dir(self):
        return os.path.join(self.config_dir, "watch-uploads")

    def batch_files(self):
        """The names in the "watch-uploads" folder; [] when it does not exist."""
        try:
            return sorted(os.listdir(self.batch_dir))
        except FileNotFoundError:
            return []

    def batch_state(self):
        """The saved batch state of the run's transfer, or None."""
        try:
            with open(os.path.join(self.batch_dir, f"{self.transfer_id}.json"), "rb") as f:
                return json.loads(f.read())
        except (FileNotFoundError, ValueError):
            return None


class WatchTestCase(TovrelTestCase):
    """A Pro account (signed in with `signed_in`), and watches that run side by side."""

    timeout = 60
    signed_in = False

    def setUp(self):
        super().setUp()
        if self.signed_in:
            self.sign_in(plan="pro")
        else:
            self.set_account(plan="pro")

    def new_link(self):
        """An upload link of the Pro account: "id", "token", "url"."""
        return self.control.post("/upload-links", {"title": "drop box"})

    def wait_until(self, probe, timeout, what):
        """Polls `probe` until it gives a true value, which is returned; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() >= deadline:
                self.fail(what)
            time.sleep(0.05)

    def run_side_by_side(self, scenarios):
        """Runs each scenario (name -> function) in its own thread; fails with every failure."""
        failures = {}

        def run(name, scenario):
            try:
                scenario()
            except BaseException:  # noqa: BLE001 - reported below, with its traceback
                failures[name] = traceback.format_exc()

        threads = [threading.Thread(target=run, args=item, name=item[0])
                   for item in scenarios.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            self.fail("\n\n".join(f"--- {name} ---\n{text}" for name, text in
                                  sorted(failures.items())))

    def assertWatchEvents(self, run, last_phase, error=None):
        """Standard output is NDJSON events of the watch only, keys in their fixed order, with one
        final event, the last, of `last_phase` (and `error`). Returns the events."""
        self.assertTrue(run.stdout.endswith("\n"), run.describe())
        events = []
        for line in run.stdout.split("\n")[:-1]:
            event = json.loads(line)
            self.assertEqual(list(event), [k for k in EVENT_KEYS if k in event], line)
            self.assertEqual(line, json.dumps(event, separators=(",", ":"), ensure_ascii=False))
            self.assertEqual((event["taskId"], event["kind"]), ("watch", "upload"), line)
            self.assertIn(event["phase"], PHASES, line)
            events.append(event)
        finals = [i for i, e in enumerate(events) if e["phase"] in FINAL_PHASES]
        self.assertEqual(finals, [len(events) - 1], run.describe())
        last = events[-1]
        self.assertEqual(last["phase"], last_phase, run.describe())
        self.assertEqual(last.get("error"), error, run.describe())
        # The final event of a watch carries no counters.
        self.assertEqual((last["doneBytes"], last["totalBytes"], last["fileCount"]), (0, 0, 0))
        return events
