"""tovrel push end to end: the real program against the local service, its saved sessions in the
configuration directory, interruptions (Ctrl-C, kill -9) and what a later run makes of them."""

import json
import os
import random
import sys
import time
import unittest
import uuid

from .harness import MIB, Fifo, Generated, Symlink, build_tree
from .push_support import (BUSY_SENTENCE, BUSY_TEXT, DESKTOP_INIT, FINALIZE, LOCK_NAME,
                           REFRESH, REGISTER, STORAGE, TRANSFERS, PushTestCase, files_text,
                           journal_line)

# Nested folders, an empty folder, an empty file, blanks and non-ASCII in names, small files,
# one file that needs a multipart upload, and a link and a pipe that are not sent.
TREE = {
    "docs": {
        "read me.txt": "hello world\n",
        "empty.txt": b"",
        "café ünïcødé 日本.txt": "ünï\n",
        "deep": {"er": {"est": {"leaf.bin": Generated(70_000)}}},
        "nothing here": {},
        "link to readme": Symlink("read me.txt"),
        "pipe": Fifo(),
    },
    "big.bin": Generated(64 * MIB + 333_333),
    "small.bin": Generated(300_000),
}

NO_SELECTION = "error: could not read the given paths: "
IO_SENTENCE = "Couldn\u2019t read or write a file. Check the path and permissions, then try again."


class PushTreeTest(PushTestCase):

    def test_tree_is_sent_whole_in_both_output_modes(self):
        files = build_tree(self.src, TREE)
        total = sum(files.values())
        summary = files_text(len(files), total)
        for json_mode in (False, True):
            with self.subTest(json=json_mode):
                before = {t["id"] for t in self.transfers()}
                run = self.tovrel("push", *(["--json"] if json_mode else []), "src")
                new = [t for t in self.transfers() if t["id"] not in before]
                self.assertEqual(len(new), 1, run.describe())
                transfer = new[0]
                if json_mode:
                    self.assertRun(run, 0, stderr="")
                    events = self.assertNdjson(run)
                    done = events[-1]
                    self.assertEqual([e["phase"] for e in events[-2:]], ["finalizing", "done"])
                    self.assertEqual((done["link"], done["slug"]),
                                     (transfer["link"], transfer["slug"]))
                    self.assertEqual((done["doneBytes"], done["totalBytes"]), (total, total))
                    self.assertEqual((done["fileCount"], done["filesDone"]), (6, 6))
                else:
                    self.assertRun(run, 0, stderr="", stdout=(
                        f"Sending {summary}\u2026\nSent {summary}.\n{transfer['link']}\n"))
                self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
                big = [u for u in self.uploads(transfer["id"]) if u["fileName"] == "src/big.bin"]
                self.assertEqual([(u["mode"], u["partCount"] > 1) for u in big],
                                 [("s3_multipart", True)])
                self.assertOnlyLocksLeft()


class PushSelectionTest(PushTestCase):
    """Dry runs and selections that fail: signed out, so that nothing may reach the service."""

    signed_in = False

    def test_dry_runs_and_path_errors(self):
        files = build_tree(self.src, TREE)
        total = sum(files.values())
        cases = [
            (["--dry-run", "src"], 0, f"Selected {files_text(6, total)}.\n", ""),
            (["--dry-run", "--json", "src"], 0,
             f'{{"fileCount":6,"totalBytes":"{total}"}}\n', ""),
            (["--dry-run", "src/docs/read me.txt", "src/small.bin"], 0,
             f"Selected {files_text(2, 12 + 300_000)}.\n", ""),
            (["--dry-run", "src/docs/nothing here"], 1, "",
             NO_SELECTION + "Choose at least one file or folder.\n"),
            (["--dry-run", "src/missing"], 1, "", NO_SELECTION + IO_SENTENCE + "\n"),
            (["--dry-run", "src/docs/link to readme"], 1, "",
             NO_SELECTION + "Choose the original file or folder instead of a shortcut.\n"),
            # The sign-in check comes before the selection.
            (["src/missing"], 1, "", "error: Run tovrel login first.\n"),
            (["--json", "src"], 1, "", "error: Run tovrel login first.\n"),
        ]
        for args, code, stdout, stderr in cases:
            with self.subTest(args=args):
                self.assertRun(self.tovrel("push", *args), code, stdout=stdout, stderr=stderr)
        self.assertEqual(self.requests(), [])
        self.assertEqual(self.upload_sessions(), [])


    def test_a_linked_folder_is_refused_however_it_is_spelt(self):
        build_tree(self.src, {"real": {"a.txt": "a"}, "link": Symlink("real")})
        refused = NO_SELECTION + "Choose the original file or folder instead of a shortcut.\n"
        cases = [
            ("src/link", 1, "", refused),
            ("src/link/", 1, "", refused),
            ("src/link//", 1, "", refused),
            ("src/real/", 0, f"Selected {files_text(1, 1)}.\n", ""),
        ]
        for root, code, stdout, stderr in cases:
            with self.subTest(root=root):
                self.assertRun(self.tovrel("push", "--dry-run", root), code, stdout=stdout,
                               stderr=stderr)
        self.assertEqual(self.requests(), [])


class PushPathErrorSignedInTest(PushTestCase):

    def test_missing_path_and_empty_folder(self):
        build_tree(self.src, {"empty": {}, "a.txt": "a"})
        mark = self.log_mark()
        for args, sentence in [
            (["src/missing", "src/a.txt"], IO_SENTENCE),
            (["src/empty"], "Choose at least one file or folder."),
        ]:
            with self.subTest(args=args):
                self.assertRun(self.tovrel("push", *args), 1, stdout="",
                               stderr=NO_SELECTION + sentence + "\n")
        self.assertEqual(self.requests_since(mark, path="/api/transfers*"), [])
        self.assertEqual(self.requests_since(mark, path=TRANSFERS), [])
        self.assertEqual(self.upload_sessions(), [])


class PushStopTest(PushTestCase):

    def test_ctrl_c_saves_and_the_rerun_continues_the_same_transfer(self):
        files = build_tree(self.src, {"a.txt": "alpha\n", "b.bin": Generated(6 * MIB),
                                      "c.bin": Generated(3 * MIB)})
        summary = files_text(3, sum(files.values()))
        self.limit_upload_rate(2 * MIB)

        running = self.start("push", "src")
        self.wait_for_request(STORAGE, method="PUT", timeout=20)
        running.interrupt()
        run = running.wait(30)
        self.assertRun(run, 130, stdout=f"Sending {summary}\u2026\n",
                       stderr="\nStopping\u2026\nStopped.\n")
        first = self.only_session()

        puts = len(self.requests(method="PUT", path=STORAGE))
        running = self.start("push", "--json", "src")
        self.wait_for_request(STORAGE, method="PUT", count=puts + 1, timeout=20)
        running.interrupt()
        run = running.wait(30)
        self.assertRun(run, 130, stderr="\nStopping\u2026\n")
        self.assertEqual(self.assertNdjson(run)[-1]["phase"], "cancelled")
        self.assertEqual(self.only_session()["creationRequestId"], first["creationRequestId"])

        self.limit_upload_rate(None)
        run = self.tovrel("push", "--json", "src")
        self.assertRun(run, 0, stderr="")
        done = self.assertNdjson(run)[-1]
        self.assertEqual(done["phase"], "done")
        (transfer,) = self.transfers()
        self.assertEqual((transfer["creationRequestId"], transfer["slug"]),
                         (first["creationRequestId"], done["slug"]))
        self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
        self.assertOnlyLocksLeft()


class PushKillTest(PushTestCase):
    """kill -9 at seeded random moments; set TOVREL_E2E_SEED to repeat a run."""

    def test_kills_at_random_points_then_one_identical_transfer(self):
        seed = int(os.environ.get("TOVREL_E2E_SEED") or random.randrange(1 << 32))
        print(f"\n[push kill test] TOVREL_E2E_SEED={seed}", file=sys.stderr, flush=True)
        rng = random.Random(seed)
        tree = {f"small{i}.bin": Generated(rng.randrange(1, 400_000)) for i in range(5)}
        tree.update({"sub": {"mid.bin": Generated(7 * MIB)}, "large.bin": Generated(11 * MIB)})
        build_tree(self.src, tree)
        # About 1.5 s for everything: kills fall before, between and inside the parts.
        self.limit_upload_rate(12 * MIB)
        first_request_id = None
        done_before_kill = False
        for attempt in range(4):
            note = f"seed {seed}, attempt {attempt}"
            mark = self.log_mark()
            finished_files = self._finished_files() if attempt else {}
            uploads_before = self._upload_counts()
            running = self.start("push", "--json", "src")
            self._wait_for_first_post(mark, running, note)
            time.sleep(rng.uniform(0, 0.4) if attempt == 0 else rng.uniform(0.2, 1.5))
            if running.proc.poll() is None:
                running.kill()
                # The push may have finished its work, its state already deleted, and only
                # its closing output or its exit lost to the kill: a rerun would be a new push.
                done_before_kill = self._completed()
            else:
                run = running.wait()
                self.assertRun(run, 0)
                done_before_kill = True
            self._assertFinishedFilesUntouched(mark, finished_files, uploads_before, note)
            if done_before_kill:
                break
            if first_request_id is None:
                first_request_id = self.only_session()["creationRequestId"]

        if not done_before_kill:
            self.limit_upload_rate(None)
            mark = self.log_mark()
            finished_files = self._finished_files()
            uploads_before = self._upload_counts()
            run = self.tovrel("push", "--json", "src")
            self.assertRun(run, 0, stderr="")
            self.assertEqual(self.assertNdjson(run)[-1]["phase"], "done")
            self._assertFinishedFilesUntouched(mark, finished_files, uploads_before, f"seed {seed}")
        (transfer,) = self.transfers()
        if first_request_id is not None:
            self.assertEqual(transfer["creationRequestId"], first_request_id, f"seed {seed}")
        self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
        # A kill in the middle of a save may leave its temporary file; nothing else may stay.
        self.assertEqual([n for n in self.upload_sessions() if not n.endswith(".tmp")
                          and not LOCK_NAME.fullmatch(n)], [], f"seed {seed}")

    def _wait_for_first_post(self, mark, running, note):
        """Until the run has passed its sign-in check (each run refreshes the access token and
        so rotates the refresh token): its next POST, or its end."""
        deadline = time.monotonic() + 20
        while running.proc.poll() is None and not [
                e for e in self.requests_since(mark, method="POST") if e["path"] != REFRESH]:
            self.assertLess(time.monotonic(), deadline, f"{note}: the push sent nothing")
            time.sleep(0.02)

    def _completed(self):
        """Whether the transfer is finalized and no saved session is left."""
        if self.saved_sessions():
            return False
        return any(t["finalizeBody"] is not None for t in self.transfers())

    def _finished_files(self):
        """{fileId: uploadId} of the files whose completion the saved session holds."""
        state = self.only_session()
        return {f["fileId"]: f["uploadId"] for f in state["files"]
                if f["completedCrc32"] is not None}

    def _upload_counts(self):
        return {u["uploadId"]: (u["signCalls"], len(u["partsReceived"])) for u in self.uploads()}

    def _assertFinishedFilesUntouched(self, mark, finished_files, uploads_before, note):
        for entry in self.requests_since(mark):
            body = json.dumps(entry["body"])
            for file_id, upload_id in finished_files.items():
                self.assertNotIn(file_id, body, f"{note}: {entry['method']} {entry['path']}")
                if upload_id:
                    self.assertNotIn(upload_id, entry["path"],
                                     f"{note}: {entry['method']} {entry['path']}")
        after = self._upload_counts()
        for upload_id in finished_files.values():
            if upload_id in uploads_before:
                self.assertEqual(after[upload_id], uploads_before[upload_id], note)

    def test_kill_while_finalize_is_held_then_finalize_alone(self):
        build_tree(self.src, {"a.txt": "alpha\n", "b.bin": Generated(200_000)})
        self.queue_fault(FINALIZE, "hold", method="POST", name="finalize")
        running = self.start("push", "--json", "src")
        self.wait_held()
        running.kill()
        state = self.only_session()
        self.assertTrue(state["finalizeAttempted"])
        self.assertTrue(all(f["completedCrc32"] is not None for f in state["files"]), state)
        self.release("finalize")

        mark = self.log_mark()
        run = self.tovrel("push", "--json", "src")
        self.assertRun(run, 0, stderr="")
        done = self.assertNdjson(run)[-1]
        (transfer,) = self.transfers()
        self.assertEqual((done["phase"], done["link"]), ("done", transfer["link"]))
        sent = [(e["method"], e["path"]) for e in self.requests_since(mark)
                if e["path"].startswith(("/api/", "/storage/")) and e["path"] != REFRESH]
        self.assertEqual(sent, [("POST", f"/api/transfers/{transfer['id']}/finalize")])
        self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
        self.assertOnlyLocksLeft()

    def test_completion_landing_while_a_rerun_resends_the_file_counts_it_complete(self):
        # The killed run's completion reaches the service after the rerun was told the upload was
        # still open and had begun to send the file again: storage no longer knows the upload.
        build_tree(self.src, {"a.bin": Generated(200_000)})
        complete = "/api/desktop/v1/uploads/*/complete"
        self.queue_fault(complete, "hold", method="POST", name="completion")
        running = self.start("push", "--json", "src")
        self.wait_held_named("completion")
        running.kill()
        self.queue_fault(STORAGE, "hold", method="PUT", name="resend")
        rerun = self.start("push", "--json", "src")
        self.wait_held_named("resend")
        self.release("completion")
        deadline = time.monotonic() + 10
        while [u["status"] for u in self.uploads()] != ["completed"]:
            self.assertLess(time.monotonic(), deadline, self.uploads())
            time.sleep(0.05)
        self.release("resend")

        run = rerun.wait(60)
        self.assertRun(run, 0, stderr="")
        done = self.assertNdjson(run)[-1]
        self.assertEqual((done["phase"], done["filesDone"]), ("done", 1))
        self.assertEqual([e["status"] for e in self.requests(method="PUT", path=STORAGE)
                          if e["fault"] == "hold"], [404])
        (transfer,) = self.transfers()
        self.assertEqual(done["link"], transfer["link"])
        self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
        self.assertOnlyLocksLeft()


class PushLockTest(PushTestCase):

    def test_second_push_of_the_same_files_fails_at_once(self):
        files = build_tree(self.src, {"a.txt": "alpha\n", "b.txt": "bravo\n"})
        summary = files_text(2, sum(files.values()))
        self.queue_fault(TRANSFERS, "hold", method="POST", name="create")
        first = self.start("push", "--json", "src")
        self.wait_held()

        run = self.tovrel("push", "src")
        self.assertRun(run, 1, stdout=f"Sending {summary}\u2026\n",
                       stderr=f"error: {BUSY_SENTENCE}\n")
        self.assertLess(run.elapsed, 10, run.describe())
        run = self.tovrel("push", "--json", "src")
        self.assertRun(run, 1, stderr=f"error: {BUSY_TEXT}\n")
        events = self.assertNdjson(run)
        self.assertEqual([e["phase"] for e in events], ["preparing", "error"])
        self.assertEqual(events[-1]["error"], BUSY_TEXT)
        self.assertEqual(events[-1]["doneBytes"], 0)

        self.release("create")
        run = first.wait(60)
        self.assertRun(run, 0, stderr="")
        self.assertEqual(self.assertNdjson(run)[-1]["phase"], "done")
        (transfer,) = self.transfers()
        self.assertEqual(len(self.requests(method="POST", path=TRANSFERS)), 1)
        self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
        self.assertOnlyLocksLeft()


class PushChangedSourceTest(PushTestCase):

    def test_touched_source_starts_a_new_transfer(self):
        build_tree(self.src, {"a.txt": "alpha\n", "b.bin": Generated(4 * MIB)})
        self.limit_upload_rate(MIB)
        running = self.start("push", "--json", "src")
        self.wait_for_request(STORAGE, method="PUT", timeout=20)
        running.interrupt()
        self.assertRun(running.wait(30), 130, stderr="\nStopping\u2026\n")
        (old_name,) = self.saved_sessions()
        old_path = os.path.join(self.sessions_dir, old_name)
        with open(old_path, "rb") as f:
            old_bytes = f.read()
        old_request_id = json.loads(old_bytes)["creationRequestId"]

        info = os.stat(os.path.join(self.src, "a.txt"))
        os.utime(os.path.join(self.src, "a.txt"),
                 ns=(info.st_atime_ns, info.st_mtime_ns + 5_000_000_000))
        self.limit_upload_rate(None)
        run = self.tovrel("push", "--json", "src")
        self.assertRun(run, 0, stderr="")
        done = self.assertNdjson(run)[-1]
        created = [e["body"]["creationRequestId"]
                   for e in self.requests(method="POST", path=TRANSFERS)]
        self.assertEqual(len(created), 2)
        self.assertEqual(created[0], old_request_id)
        self.assertNotEqual(created[1], old_request_id)
        self.assertEqual(len(self.transfers()), 2)
        transfer = self.transfer_by_slug(done["slug"])
        self.assertEqual(transfer["creationRequestId"], created[1])
        self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
        # The other selection's state stays for a push of its own.
        with open(old_path, "rb") as f:
            self.assertEqual(f.read(), old_bytes)
        self.assertEqual(list(self.saved_sessions()), [old_name])

    def test_file_changed_after_its_completion_was_saved_discards_the_session(self):
        build_tree(self.src, {"a.txt": Generated(100_000), "b.bin": Generated(12 * MIB)})
        self.limit_upload_rate(MIB)
        running = self.start("push", "--json", "src")
        deadline = time.monotonic() + 30
        while True:
            sessions = self.saved_sessions()
            files = next(iter(sessions.values()))["files"] if sessions else []
            if files and files[0]["completedCrc32"] is not None and files[1]["uploadId"]:
                break
            self.assertIsNone(running.proc.poll(), "the push ended before it was killed")
            self.assertLess(time.monotonic(), deadline, "no completion was saved")
            time.sleep(0.02)
        running.kill()
        state = self.only_session()
        self.assertIsNone(state["files"][1]["completedCrc32"])
        unfinished = state["files"][1]["uploadId"]

        path = os.path.join(self.src, "a.txt")
        info = os.stat(path)
        with open(path, "r+b") as f:
            first = f.read(1)
            f.seek(0)
            f.write(bytes([first[0] ^ 0xFF]))
        os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))

        self.limit_upload_rate(None)
        # The unfinished file is held back until the changed one has been checked, then fails
        # on its own, so that its upload is still open when the session is given up.
        self.queue_fault(REGISTER, "hold", method="POST", name="register")
        self.queue_fault("/api/*/status", "status", method="GET", status=400,
                         body={"code": "BAD_REQUEST", "message": "no"})
        mark = self.log_mark()
        running = self.start("push", "--json", "src")
        self.wait_held()
        time.sleep(1)
        self.release("register")
        run = running.wait(60)
        text = "local file changed after it was uploaded: src/a.txt"
        self.assertRun(run, 1, stderr=f"error: {text}\n")
        self.assertEqual(self.assertNdjson(run)[-1]["error"], text)
        deletes = [e["path"] for e in self.requests_since(mark, method="DELETE")]
        self.assertEqual(deletes, [f"/api/transfers/{state['transferId']}/uploads/{unfinished}"])
        self.assertOnlyLocksLeft()
        (transfer,) = self.transfers()
        self.assertIsNone(transfer["finalizeBody"])


class PushSavedStateTest(PushTestCase):
    """States and journals found in the sessions folder, well-formed, broken or hostile."""

    HOSTILE = ("..", "a/b", "%2e", "%2f", "%2E", "%2F")
    IDENTITY_ERROR = "server changed the resumed transfer identity"

    def setUp(self):
        super().setUp()
        build_tree(self.src, {"a.txt": "alpha\n", "b.txt": "bravo bravo\n"})

    def test_saved_states_and_journals(self):
        def rekeyable():
            state = self.planted_state()
            return state, {f"{uuid.uuid4()}.json": state}

        def truncated():
            state = self.planted_state()
            text = json.dumps(state).encode("utf-8")
            return state, {f"{uuid.uuid4()}.json": text[:len(text) // 2]}

        def version_3():
            state = self.planted_state(version=3)
            return state, {f"{uuid.uuid4()}.json": state}

        def upper_case_extension():
            state = self.planted_state()
            return state, {f"{uuid.uuid4()}.JSON": state}

        def torn_tail():
            request_id = str(uuid.uuid4())
            made = self.create_transfer_directly(request_id)
            state = self.planted_state(creationRequestId=request_id, transferId=made["transferId"],
                                       senderToken=made["senderToken"], slug=made["slug"])
            stem = str(uuid.uuid4())
            journal = journal_line(0, state["files"][0], route="web") + b'{"index":1,"fi'
            return state, {f"{stem}.json": state, f"{stem}.journal": journal}

        def huge_state():
            self.plant_sparse(f"{uuid.uuid4()}.json", 2 << 30, b'{"version":2,')
            return None, {}

        def huge_journal():
            state = self.planted_state()
            stem = str(uuid.uuid4())
            self.plant(f"{stem}.json", state)
            self.plant_sparse(f"{stem}.journal", 1 << 30, journal_line(0, state["files"][0]))
            return state, {}

        self._run_cases([
            ("re-keyable state", rekeyable, "continued"),
            ("truncated state", truncated, "new"),
            ("version 3", version_3, "new"),
            ("extension JSON", upper_case_extension, "new"),
            ("torn journal tail", torn_tail, "continued"),
            ("2 GiB sparse state file", huge_state, "new"),
            ("huge journal", huge_journal, "continued"),
        ])

    # Ids that would name another path are never sent: a state holding them is no candidate, so a
    # new transfer follows and the planted state is left as it is.
    def test_hostile_ids_in_a_state(self):
        state = self.planted_state(transferId="../x", senderToken="tok", slug="s")
        state["files"][0]["uploadId"] = "a/b"
        state["files"][1]["uploadId"] = "../x"
        self._run_cases([("ids ../x and a/b in a state",
                          lambda: (state, {f"{uuid.uuid4()}.json": state}),
                          "new")])

    # A journal line with such an id is invalid, and a candidate whose journal does not replay
    # ends the run before any request of the push, leaving state and journal as they were.
    def test_hostile_upload_id_in_a_journal_line(self):
        state = self.planted_state(transferId="tr_planted", senderToken="tok", slug="s")
        stem = str(uuid.uuid4())
        line = journal_line(0, {**state["files"][0], "uploadId": ".."})
        self.plant(f"{stem}.json", state)
        self.plant(f"{stem}.journal", line)
        kept = {n: os.path.getsize(os.path.join(self.sessions_dir, n))
                for n in self.upload_sessions() if not n.endswith(".lock")}
        mark = self.log_mark()
        run = self.tovrel_measured("push", "--json", "src")
        self.assertNoClientFault(run)
        self.assertEqual(run.code, 1, run.describe())
        events = self.assertNdjson(run)
        self.assertEqual((events[-1]["phase"], events[-1]["error"]),
                         ("error", "invalid upload resume journal: Invalid resource id."))
        sent = self.requests_since(mark)
        for entry in sent:
            for text in self.HOSTILE:
                self.assertNotIn(text, entry["path"], f"{entry['method']} {entry['path']}")
        self.assertEqual([e for e in sent if e["method"] in ("POST", "PUT", "DELETE")
                          and "/auth/" not in e["path"]], [])
        left = {n: os.path.getsize(os.path.join(self.sessions_dir, n))
                for n in self.upload_sessions() if not n.endswith(".lock")}
        self.assertEqual(left, kept)

    def _run_cases(self, cases):
        """outcome: "continued" (the planted state is taken, and deleted on success), "new" (it is
        skipped and left alone) or the raw error of a run that gives the planted state up."""
        for name, plant, outcome in cases:
            with self.subTest(name):
                if os.path.isdir(self.sessions_dir):
                    for entry in os.listdir(self.sessions_dir):
                        os.remove(os.path.join(self.sessions_dir, entry))
                state, planted = plant()
                for file_name, content in planted.items():
                    self.plant(file_name, content)
                kept = {n: os.path.getsize(os.path.join(self.sessions_dir, n))
                        for n in self.upload_sessions()}
                mark = self.log_mark()
                run = self.tovrel_measured("push", "--json", "src")
                self.assertNoClientFault(run)
                self.assertLess(run.peak_rss_bytes, 256 * MIB, run.describe())
                sent = self.requests_since(mark)
                for entry in sent:
                    for text in self.HOSTILE:
                        self.assertNotIn(text, entry["path"], f"{entry['method']} {entry['path']}")
                events = self.assertNdjson(run)
                created = [e["body"]["creationRequestId"] for e in sent
                           if e["method"] == "POST" and e["path"] == TRANSFERS]
                if outcome in ("continued", "new"):
                    self.assertRun(run, 0, stderr="")
                    transfer = self.transfer_by_slug(events[-1]["slug"])
                    self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
                    locks = [n for n in self.upload_sessions() if n.endswith(".lock")]
                    self.assertEqual(len(locks), 1, self.upload_sessions())
                if outcome == "continued":
                    self.assertEqual(transfer["creationRequestId"], state["creationRequestId"])
                    self.assertOnlyLocksLeft()
                elif outcome == "new":
                    self.assertEqual(len(created), 1)
                    if state is not None:
                        self.assertNotEqual(created[0], state["creationRequestId"])
                    left = {n: os.path.getsize(os.path.join(self.sessions_dir, n))
                            for n in self.upload_sessions() if not n.endswith(".lock")}
                    self.assertEqual(left, kept)
                else:
                    self.assertRun(run, 1, stderr=f"error: {outcome}\n")
                    self.assertEqual(created, [state["creationRequestId"]])
                    self.assertEqual([e for e in sent if e["method"] == "DELETE"], [])
                    self.assertOnlyLocksLeft()
                if name == "torn journal tail":
                    inits = [e["path"] for e in sent if e["method"] == "POST"
                             and (e["path"] == DESKTOP_INIT or e["path"].endswith("/uploads"))]
                    self.assertEqual(inits, [f"/api/transfers/{transfer['id']}/uploads"] * 2)


if __name__ == "__main__":
    unittest.main()
