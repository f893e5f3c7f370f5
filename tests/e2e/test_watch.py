"""tovrel watch end to end: the real program keeps a folder under watch against the local service.
A watch runs until Ctrl-C, so most cases run side by side, each with its own folder, upload link
and configuration directory; cases that need a fault of every storage request run alone."""

import os
import shutil
import socket
import threading
import time

from .harness import Fifo, Generated, MIB, Symlink, build_tree
from .watch_support import (BANNER, LOST, REGISTER, SESSION, STATUS, STOPPED, STOPPING, STORAGE,
                            WATCH_SESSIONS, WEB_INIT, Watch, WatchTestCase)

INVALID_LINK = "Invalid upload link."
OTHER_SERVER = "The upload link must belong to the selected server."


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


class WatchSideBySideTest(WatchTestCase):
    """Signed in, with sender tokens replaced by every heartbeat."""

    signed_in = True
    timeout = 90

    def test_watches_side_by_side(self):
        self.set_settings(rotateSenderTokenOnHeartbeat=True)
        self.run_side_by_side({
            "main": self.main_run,
            "rewrite": self.rewrite_run,
            "expired session": self.expired_session_run,
            "heartbeat 401": self.heartbeat_refused_run,
            "registration 401": self.registration_refused_run,
            "churn": self.churn_run,
            "special files": self.special_files_run,
            "link checks": self.link_checks,
            "human ctrl-c": self.human_ctrl_c_run,
            "human ctrl-c, registration held": self.human_registration_held_run,
            "human ctrl-c, close held": self.human_close_held_run,
        })

    def main_run(self):
        """The account's own watch: files present at start, one written slowly, one dropped later;
        heartbeats, renewed tokens, Ctrl-C and the close."""
        w = Watch(self, "main", tree={"a.txt": "alpha\n", "sub": {"b.txt": "bravo\n"}})
        w.start()
        c_path = os.path.join(w.folder, "c.bin")

        def write_slowly():
            with open(c_path, "wb") as f:
                for piece in range(10):
                    f.write(bytes([piece]) * 1000)
                    f.flush()
                    time.sleep(0.3)

        writer = threading.Thread(target=write_slowly)
        writer.start()
        w.wait_transfer()
        beats = w.wait_heartbeats(2, timeout=20)
        writer.join()
        write_bytes(os.path.join(w.folder, "d.txt"), b"delta\n")
        w.wait_complete({"a.txt": 1, "sub/b.txt": 1, "c.bin": 1, "d.txt": 1})
        time.sleep(2.5)  # one more pass: nothing goes twice
        run = w.stop()

        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(run.stderr, STOPPING, run.describe())
        self.assertWatchEvents(run, "done")
        self.assertEqual(w.registered_names(), {"a.txt": 1, "sub/b.txt": 1, "c.bin": 1, "d.txt": 1})
        self.assertTransferHoldsTree(w.transfer_id, w.folder, finalized=False)
        self.assertEqual(os.path.getsize(c_path), 10_000)

        opened = self.requests("POST", WATCH_SESSIONS)
        self.assertEqual(len(opened), 1)
        self.assertEqual(opened[0]["auth"], "access")
        self.assertLess(beats[0]["at"] - opened[0]["at"], 1.0, "the first heartbeat is late")
        self.assertGreaterEqual(beats[1]["at"] - beats[0]["at"], 9.5)
        self.assertLess(beats[1]["at"] - beats[0]["at"], 12.5)

        # Every heartbeat handed out a new token; each batch and the close used the newest.
        tokens = [t for t in self.control.get("/tokens?kind=sender")["tokens"]
                  if t["transferId"] == w.transfer_id]
        self.assertGreaterEqual(len(tokens), 3, "the sender token was not renewed")
        d_registered = w.registrations("d.txt")[0]["at"]
        self.assertGreater(d_registered, beats[1]["at"], "d.txt was meant for after heartbeat 2")
        for entry in w.registrations():
            self.assertEqual(entry["auth"], "sender", entry["body"]["name"])
        for entry in w.calls(WEB_INIT, "POST"):
            self.assertEqual(entry["auth"], "sender", entry["body"]["fileName"])
        closes = w.closes()
        self.assertEqual(len(closes), 1)
        self.assertEqual(closes[0]["auth"], "sender")
        session = w.session_view()
        self.assertEqual(session["status"], "closed")
        self.assertEqual(session["actions"][-1], {"action": "close", "token": "current"})
        self.assertTrue(all(a["token"] == "current" for a in session["actions"]), session)
        self.assertEqual(w.batch_files(), [])

    def rewrite_run(self):
        """A rewritten file goes again once it settles; an unchanged one never; one deleted and
        made again with the same size and time not again."""
        link = self.new_link()
        w = Watch(self, "rewrite", link=link,
                  tree={"x.txt": "one\n", "y.txt": "why\n", "z.txt": "zed\n"})
        w.start()
        w.wait_transfer()
        w.wait_complete({"x.txt": 1, "y.txt": 1, "z.txt": 1})

        z_path = os.path.join(w.folder, "z.txt")
        before = os.stat(z_path)
        os.remove(z_path)
        write_bytes(z_path, b"zed\n")
        os.utime(z_path, ns=(before.st_atime_ns, before.st_mtime_ns))
        write_bytes(os.path.join(w.folder, "x.txt"), b"one, and then some\n")
        w.wait_complete({"x.txt": 2})
        time.sleep(4.5)  # two more passes
        run = w.stop()

        self.assertEqual(run.code, 0, run.describe())
        self.assertWatchEvents(run, "done")
        self.assertEqual(w.registered_names(), {"x.txt": 2, "y.txt": 1, "z.txt": 1})
        rewritten = [f for f in w.stored_files() if f["name"] == "x.txt"]
        self.assertEqual([f["sizeBytes"] for f in rewritten], [4, 19])
        self.assertEqual(self.uploaded_bytes(w.transfer_id, rewritten[1]["fileId"]),
                         b"one, and then some\n")
        opened = self.requests("POST", f"/api/u/{link['token']}")
        self.assertEqual(len(opened), 1)
        self.assertIsNone(opened[0]["auth"])
        self.assertNotIn("authorization", [n.lower() for n in opened[0]["headerNames"]])
        self.assertEqual(w.batch_files(), [])

    def expired_session_run(self):
        """The service forgets the session: the next heartbeat loses it, the close is tried."""
        w = Watch(self, "expired", link=self.new_link(), tree={"e.txt": "e\n"})
        w.start()
        w.wait_transfer()
        w.wait_heartbeats(1)
        self.control.post("/watch-sessions/expire", {"transferId": w.transfer_id})
        run = w.running.wait(30)

        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.stderr, f"error: {LOST}\n", run.describe())
        self.assertWatchEvents(run, "error", LOST)
        beats = w.heartbeats()
        self.assertEqual([b["status"] for b in beats], [200, 410])
        closes = w.closes()
        self.assertEqual(len(closes), 1, "no close was tried")
        self.assertGreater(closes[0]["seq"], beats[1]["seq"])
        self.assertEqual(w.batch_files(), [])

    def heartbeat_refused_run(self):
        """A heartbeat answered 401 loses the session at once, long before the grace is over."""
        w = Watch(self, "refused", link=self.new_link())
        w.start()
        w.wait_transfer()
        w.wait_heartbeats(1)
        self.queue_fault(SESSION.format(w.transfer_id), "status", status=401,
                         body={"code": "SESSION_TOKEN_REJECTED"})
        run = w.running.wait(30)
        ended = time.time()

        self.assertEqual(run.code, 1, run.describe())
        self.assertWatchEvents(run, "error", LOST)
        beats = w.heartbeats()
        self.assertEqual([b["status"] for b in beats], [200, 401])
        self.assertLess(ended - beats[1]["at"], 3.0)
        closes = w.closes()
        self.assertEqual([c["status"] for c in closes], [200])

    def registration_refused_run(self):
        """A registration answered 401: the batch goes again about 3 s later from its saved state,
        with the same fileId and planRequestId."""
        w = Watch(self, "register-401", link=self.new_link())
        w.start()
        w.wait_transfer()
        # Dropped only now, so that the fault is in place before its registration.
        self.queue_fault(REGISTER.format(w.transfer_id), "status", status=401,
                         body={"code": "SENDER_TOKEN_EXPIRED"})
        write_bytes(os.path.join(w.folder, "r.txt"), b"retry me\n")
        self.wait_until(lambda: [e for e in w.registrations() if e["status"] == 401], 15,
                        "no refused registration")
        saved = w.batch_state()
        self.assertIsNotNone(saved, "the batch left no state to retry from")
        w.wait_complete({"r.txt": 1})
        run = w.stop()

        self.assertEqual(run.code, 0, run.describe())
        registrations = w.registrations()
        self.assertEqual([e["status"] for e in registrations], [401, 201])
        gap = registrations[1]["at"] - registrations[0]["at"]
        self.assertGreaterEqual(gap, 2.9)
        self.assertLess(gap, 5.0)
        [entry] = saved["files"]
        self.assertEqual({e["body"]["fileId"] for e in registrations}, {entry["fileId"]})
        inits = w.calls(WEB_INIT, "POST")
        self.assertEqual([e["body"]["planRequestId"] for e in inits], [entry["planRequestId"]])
        self.assertEqual(saved["transferId"], w.transfer_id)
        self.assertTransferHoldsTree(w.transfer_id, w.folder, finalized=False)

    def churn_run(self):
        """Files come and go every few milliseconds beside stable ones: the watch goes on and the
        stable files are stored once each."""
        w = Watch(self, "churn", link=self.new_link(),
                  tree={"s1.txt": "one\n", "deep": {"s2.txt": "two\n"},
                        "s3.bin": Generated(70_000)})
        w.start()
        w.wait_transfer()
        stop = threading.Event()

        def churn():
            i = 0
            while not stop.is_set():
                i += 1
                path = os.path.join(w.folder, f"tmp-{i}.part")
                write_bytes(path, b"x" * (i % 50))
                folder = os.path.join(w.folder, f"tmpdir-{i}")
                os.makedirs(os.path.join(folder, "inner"))
                write_bytes(os.path.join(folder, "inner", "f"), b"f")
                time.sleep(0.002)
                os.remove(path)
                shutil.rmtree(folder)

        churner = threading.Thread(target=churn)
        churner.start()
        try:
            w.wait_complete({"s1.txt": 1, "deep/s2.txt": 1, "s3.bin": 1})
            time.sleep(4.5)
        finally:
            stop.set()
            churner.join()
        run = w.stop()

        self.assertEqual(run.code, 0, run.describe())
        self.assertWatchEvents(run, "done")
        self.assertEqual(w.registered_names(), {"s1.txt": 1, "deep/s2.txt": 1, "s3.bin": 1})
        self.assertTransferHoldsTree(w.transfer_id, w.folder, finalized=False)

    def special_files_run(self):
        """A FIFO, a socket and a link to a file outside are left alone, and nothing hangs."""
        outside = os.path.join(self.work_dir, "outside.txt")
        write_bytes(outside, b"not for the watch\n")
        w = Watch(self, "special", link=self.new_link(),
                  tree={"plain.txt": "plain\n", "pipe": Fifo(), "out-link": Symlink(outside),
                        "sub": {"pipe2": Fifo()}})
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(w.folder, "sock"))
        listener.listen(1)
        w.start()
        w.wait_transfer()
        w.wait_complete({"plain.txt": 1})
        time.sleep(4.5)  # two more passes over the special files
        run = w.stop(timeout=10)

        self.assertEqual(run.code, 0, run.describe())
        self.assertWatchEvents(run, "done")
        self.assertLess(time.monotonic() - w.interrupted_at, 5.0)
        self.assertEqual(w.registered_names(), {"plain.txt": 1})

    def link_checks(self):
        """Upload links of another server, malformed ones and a reply that names no usable
        transfer end the watch before anything is written; a watch folder given as a link is
        refused."""
        link = self.new_link()
        port = int(self.service.base_url.rsplit(":", 1)[1])
        token = link["token"]
        real = os.path.join(self.work_dir, "linked-real")
        os.makedirs(real)
        os.symlink(real, os.path.join(self.work_dir, "linked"))
        cases = [
            ("other-port", f"http://127.0.0.1:{port + 1}/u/{token}", None, OTHER_SERVER),
            ("47-digits", f"{self.service.base_url}/u/{token[:47]}", None, INVALID_LINK),
            ("trailing-slash", f"{self.service.base_url}/u/{token}/", None, INVALID_LINK),
            ("folder-link", link["url"], os.path.join(self.work_dir, "linked"),
             "Choose a regular watch directory."),
        ]
        for name, url, folder, text in cases:
            w = Watch(self, f"check-{name}", link=link)
            run = w.run_to_end(folder=folder, link_url=url)
            self.assertEqual(run.code, 1, run.describe())
            self.assertEqual(run.stderr, f"error: {text}\n", run.describe())
            self.assertWatchEvents(run, "error", text)
            self.assertFalse(os.path.exists(w.batch_dir), name)

        # The service answers with a transfer id that may not name a file.
        bad_link = self.new_link()
        self.queue_fault(f"/api/u/{bad_link['token']}", "status", status=201,
                         body={"transferId": "../x", "senderToken": "st_x", "slug": "s"})
        w = Watch(self, "check-bad-id", link=bad_link, tree={"f.txt": "f\n"})
        run = w.run_to_end()
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.stderr, "error: Invalid resource id.\n", run.describe())
        self.assertWatchEvents(run, "error", "Invalid resource id.")
        self.assertFalse(os.path.exists(w.batch_dir))
        self.assertEqual([e["path"] for e in self.requests()
                          if ".." in e["path"] or "/x/" in e["path"]], [])
        # Only the good link and the bad one were ever asked for a session.
        asked = {e["path"] for e in self.requests("POST", "/api/u/*")}
        self.assertNotIn(f"/api/u/{token[:47]}", asked)
        self.assertNotIn(f"/api/u/{token}", asked)

    def human_ctrl_c_run(self):
        w = Watch(self, "human", link=self.new_link(), json_mode=False)
        w.start()
        w.wait_transfer()
        w.wait_heartbeats(1)
        run = w.stop()
        self.assertEqual((run.code, run.stdout, run.stderr), (0, STOPPED, BANNER + STOPPING),
                         run.describe())
        self.assertEqual([c["status"] for c in w.closes()], [200])

    def human_registration_held_run(self):
        """Ctrl-C with a registration held by the service ends within about a second."""
        w = Watch(self, "human-held", link=self.new_link(), json_mode=False)
        w.start()
        w.wait_transfer()
        hold = f"register-{w.transfer_id}"
        self.queue_fault(REGISTER.format(w.transfer_id), "hold", name=hold)
        write_bytes(os.path.join(w.folder, "h.txt"), b"held\n")
        self.wait_until(lambda: [h for h in self.control.get("/held")["held"]
                                 if h["name"] == hold], 15, "the registration was not held")
        run = w.stop()
        stopped_in = time.monotonic() - w.interrupted_at
        self.release(hold)
        self.assertEqual((run.code, run.stdout, run.stderr), (0, STOPPED, BANNER + STOPPING),
                         run.describe())
        self.assertLess(stopped_in, 1.5)

    def human_close_held_run(self):
        """Ctrl-C with the close held by the service ends within about 5 s, as a stopped watch:
        the close is cut, not failed."""
        w = Watch(self, "human-close", link=self.new_link(), json_mode=False)
        w.start()
        w.wait_transfer()
        w.wait_heartbeats(1)
        hold = f"close-{w.transfer_id}"
        self.queue_fault(SESSION.format(w.transfer_id), "hold", name=hold)
        run = w.stop()
        stopped_in = time.monotonic() - w.interrupted_at
        self.release(hold)
        self.assertEqual((run.code, run.stdout, run.stderr), (0, STOPPED, BANNER + STOPPING),
                         run.describe())
        self.assertEqual(len(w.closes()), 1)
        self.assertGreater(stopped_in, 4.0)
        self.assertLess(stopped_in, 7.0)


class WatchStorageFaultTest(WatchTestCase):
    """Cases whose fault hits the next storage request, whoever sends it: one watch at a time."""

    def test_put_refused_then_status_refused_resumes_the_same_upload(self):
        w = Watch(self, "put-403", link=self.new_link())
        w.start()
        w.wait_transfer()
        self.queue_fault(STORAGE, "status", method="PUT", status=403,
                         bodyText="<Error><Code>AccessDenied</Code></Error>")
        self.queue_fault(STATUS.format(w.transfer_id), "status", method="GET", status=401,
                         body={"code": "SENDER_TOKEN_EXPIRED"})
        write_bytes(os.path.join(w.folder, "p.txt"), b"put me\n")
        w.wait_complete({"p.txt": 1})
        run = w.stop()

        self.assertEqual(run.code, 0, run.describe())
        self.assertWatchEvents(run, "done")
        self.assertTransferHoldsTree(w.transfer_id, w.folder, finalized=False)
        inits = w.calls(WEB_INIT, "POST")
        self.assertEqual([e["status"] for e in inits], [201], "a second upload was started")
        statuses = w.calls(STATUS, "GET")
        self.assertEqual([e["status"] for e in statuses], [401, 200])
        upload_id = self.uploads(w.transfer_id)[0]["uploadId"]
        self.assertEqual({e["path"].split("/")[-2] for e in statuses}, {upload_id})
        self.assertGreaterEqual(statuses[1]["at"] - statuses[0]["at"], 2.9)
        self.assertEqual(len(w.registrations()), 2)
        self.assertEqual([e["status"] for e in self.requests("PUT", STORAGE)], [403, 200])

    def test_kill_with_a_put_held_and_the_rerun_opens_a_new_transfer(self):
        link = self.new_link()
        tree = {"k1.txt": "one\n", "k2.txt": "two\n", "k3.bin": Generated(100_000)}
        w = Watch(self, "crash", link=link, tree=tree)
        self.queue_fault(STORAGE, "hold", method="PUT", name="crash")
        w.start()
        first = w.wait_transfer()
        self.wait_until(lambda: self.control.get("/held")["held"], 15, "no PUT was held")
        w.running.kill()
        self.release("crash")

        again = Watch(self, "crash", link=link)
        again.start()
        self.wait_until(lambda: [s for s in self.control.get("/watch-sessions")["sessions"]
                                 if s["transferId"] != first], 15, "no second session")
        second = [s for s in self.control.get("/watch-sessions")["sessions"]
                  if s["transferId"] != first][0]["transferId"]
        again.transfer_id = second
        again.wait_complete({"k1.txt": 1, "k2.txt": 1, "k3.bin": 1})
        time.sleep(2.5)
        run = again.stop()

        self.assertEqual(run.code, 0, run.describe())
        self.assertWatchEvents(run, "done")
        self.assertTransferHoldsTree(second, w.folder, finalized=False)
        self.assertEqual(again.registered_names(), {"k1.txt": 1, "k2.txt": 1, "k3.bin": 1})
        for transfer_id in (first, second):
            names = [f["name"] for f in self.uploaded_files(transfer_id)]
            self.assertEqual(len(names), len(set(names)), names)
        # The killed run's batch state stays behind; the rerun removed its own.
        self.assertIn(again.batch_files(), ([f"{first}.json"],
                                            [f"{first}.journal", f"{first}.json"]))

    def test_a_file_rewritten_at_equal_length_while_its_put_is_held(self):
        self.set_settings(singlePutMaxBytes=32 * MIB)
        size = 24 * MIB  # more than the connection buffers hold while the PUT waits
        w = Watch(self, "rewritten", link=self.new_link(), tree={"e.bin": Generated(size)})
        self.queue_fault(STORAGE, "hold", method="PUT", name="rewrite")
        w.start()
        w.wait_transfer()
        self.wait_until(lambda: self.control.get("/held")["held"], 20, "no PUT was held")
        build_tree(w.folder, {"e.bin": Generated(size, seed="another content")})
        self.release("rewrite")
        run = w.running.wait(30)

        # Two refusals can come first, both ending the watch with nothing stored: the storage's
        # check of the body against the checksum the PUT declared, or the program's own check of
        # the file when the PUT is tried again and the file is opened anew.
        changed = "upload source changed after it was queued; select it again: e.bin"
        refused = "PART_PUT_HTTP_400"
        self.assertEqual(run.code, 1, run.describe())
        error = changed if changed in run.stderr else refused
        self.assertWatchEvents(run, "error", error)
        self.assertEqual(run.stderr, f"error: {error}\n")
        self.assertEqual([f["complete"] for f in w.stored_files()], [False])
        self.assertEqual(len(w.closes()), 1)
        self.assertEqual(w.batch_files(), [])
