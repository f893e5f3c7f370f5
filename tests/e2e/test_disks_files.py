"""Disks and files under the transfer commands: a destination that fills up mid-download, a
read-only destination, a configuration directory that cannot be written, and source files that
shrink, grow, are replaced or vanish while a push runs. Each case ends with a clear error, loses
nothing, and once its cause is gone the next run completes."""

import json
import os
import shutil

from . import disks_support as ds
from . import get_support as gs
from . import incoming_support as ins
from . import push_support as ps
from .harness import Running, TovrelTestCase, build_tree

# Three chunks: the first is fetched alone, then the other two together.
BIG = 2 * gs.CHUNK + gs.MIB
PACKAGE = "tr_disks"
NO_SPACE = "io error: No space left on device (os error 28)"
READ_ONLY_TEXT = "Read-only file system (os error 30)"
READ_ONLY = "io error: " + READ_ONLY_TEXT
SAVE_FULL = "io error: persist upload resume state: No space left on device (os error 28)"
FOLDER = "Disks"


def final_error(run):
    return run.events[-1].get("error") if run.events else None


def read_only_view(test, path):
    """A private view of path that can be made read-only, or the test skipped."""
    view = ds.PrivateView.open(path)
    if view is None:
        test.skipTest("no read-only bind mount in a private namespace can be had here")
    test.addCleanup(view.close)
    return view


class DisksTestCase(TovrelTestCase):
    """Signed in on a Pro account; runs the program inside private mounts."""

    timeout = 120

    def setUp(self):
        super().setUp()
        self.sign_in(plan="pro")

    # private mounts

    def tmpfs(self, mount, size):
        space = gs.PrivateTmpfs.open(mount, size)
        if space is None:
            self.skipTest("no private tmpfs can be mounted here (needs root and mount namespaces)")
        self.addCleanup(space.close)
        return space

    def run_in(self, prefix, *args):
        run = gs.run_program(args, self.env, self.work_dir, self.timeout, prefix=prefix)
        for marker in gs.SECRET_MARKERS:
            self.assertNotIn(marker, run.stdout + run.stderr, run.describe())
        return run

    def start_in(self, prefix, *args):
        running = Running([str(a) for a in args], self.env, self.work_dir, self._tmp, prefix)
        self._running.append(running)
        return running

    # what the commands fetch

    def seed_for(self, command, files):
        """A transfer (get) or an incoming package (incoming) of these files; returns the
        arguments of the command and the folder below the destination that receives them."""
        if command == "get":
            transfer = self.seed_transfer(files)
            return ["get", transfer["link"], "--json", "-o"], ""
        self.control.post("/incoming", {"id": PACKAGE, "folderName": FOLDER, "closed": True,
                                        "files": files})
        return ["incoming", "--json", "-o"], FOLDER

    def run_to_end(self, prefix, command, args, dest):
        """One run that must complete: get to its end, incoming until its first quiet pass."""
        if command == "get":
            run = self.run_in(prefix, *args, dest)
            self.assertEqual(run.code, 0, run.describe())
            self.assertEqual(run.events[-1]["phase"], "done", run.describe())
            return run
        running = self.start_in(prefix, *args, dest)
        found = running.wait_for_event(lambda e: e.get("phase") == "waiting", timeout=60)
        if found is None:
            out, err = running.output()
            self.fail(f"incoming did not finish its pass:\n{out}{err}")
        self.assertIsNone(found[1].get("error"), found)
        running.interrupt()
        run = running.wait(30)
        self.assertEqual(run.code, 130, run.describe())
        return run

    def assertBytes(self, path, want, what):
        if isinstance(want, bytes):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), want, what)
        else:
            _, size, seed = want
            self.assertEqual(os.path.getsize(path), size, what)
            self.assertEqual(gs.sha256_of_file(path), gs.sha256_of_generated(size, seed), what)

    def assertReceived(self, root, expected):
        """root holds exactly the expected files, byte for byte, and none of the engine's own."""
        found = {rel: path for rel, path in gs.walk_files(root).items()
                 if rel != ins.LOCK_NAME}
        self.assertEqual(sorted(found), sorted(expected), root)
        for rel, want in expected.items():
            self.assertBytes(found[rel], want, rel)


class FullDestinationTest(DisksTestCase):
    """A destination on a small tmpfs fills up mid-file; room is made, the rerun completes."""

    def test_full_destination_then_room_is_made(self):
        for command in ("get", "incoming"):
            with self.subTest(command=command):
                self.control.post("/reset")
                self.sign_in(plan="pro")
                files = [{"name": "big.bin", "sizeBytes": BIG, "seed": f"full-{command}"}]
                args, folder = self.seed_for(command, files)
                # The first and the short last chunk land, and are recorded, before the second
                # starts; the second fills the disk.
                self.queue_fault(gs.STORAGE_PATHS, "delay", method="GET", delayMs=1500,
                                 rangeStart=gs.CHUNK)
                mount = os.path.join(self._tmp, f"full-{command}")
                space = self.tmpfs(mount, "80m")
                dest = os.path.join(mount, "dest")
                seen = space.outside(dest)
                os.makedirs(seen)
                filler = space.outside(os.path.join(mount, "filler"))
                with open(filler, "wb") as f:
                    f.write(b"\0" * (32 * gs.MIB))

                run = self.run_in(space.prefix(), *args, dest)
                self.assertEqual(run.code, 1, run.describe())
                error = final_error(run)
                self.assertIsNotNone(error, run.describe())
                # The system's own text, as every file write failure is worded; the progress
                # line before it names the file.
                self.assertEqual(error, NO_SPACE, run.describe())
                self.assertIn("big.bin", [e.get("currentFile") for e in run.events])
                here = os.path.join(seen, folder)
                self.assertFalse(os.path.exists(os.path.join(here, "big.bin")),
                                 "a half-written file was published")
                _, chunks = gs.resume_state(seen)
                self.assertEqual([sorted(s) for s in chunks.values()], [[0, 2 * gs.CHUNK]],
                                 "the sidecar lost a chunk that landed")

                os.remove(filler)
                mark = len(self.requests())
                self.run_to_end(space.prefix(), command, args, dest)
                starts = [gs.range_start(e) for e in gs.storage_gets(self.requests()[mark:])]
                self.assertEqual(starts, [gs.CHUNK], "a recorded chunk was fetched again")
                self.assertReceived(here, {"big.bin": ("generated", BIG, f"full-{command}")})


class ReadOnlyDestinationTest(DisksTestCase):
    """A destination mounted read-only: nothing is fetched into it; writable again, all lands."""

    def test_read_only_destination(self):
        for command in ("get", "incoming"):
            with self.subTest(command=command):
                files = [{"name": "a.txt", "content": f"alpha {command}"},
                         {"name": "sub/b.bin", "sizeBytes": 70001, "seed": f"ro-{command}"}]
                args, folder = self.seed_for(command, files)
                dest = os.path.join(self.work_dir, f"ro-{command}")
                os.mkdir(dest)
                view = read_only_view(self, dest)
                view.read_only(True)
                mark = len(self.requests())
                run = self.run_in(view.prefix(), *args, dest)
                self.assertEqual(run.code, 1, run.describe())
                self.assertEqual(final_error(run), READ_ONLY, run.describe())
                self.assertEqual(os.listdir(dest), [])
                self.assertEqual(gs.storage_gets(self.requests()[mark:]), [],
                                 "bytes were fetched that could not be kept")

                view.read_only(False)
                self.run_to_end(view.prefix(), command, args, dest)
                expected = {"a.txt": f"alpha {command}".encode(),
                            os.path.join("sub", "b.bin"): ("generated", 70001, f"ro-{command}")}
                self.assertReceived(os.path.join(dest, folder), expected)


class ConfigDirectoryTest(ps.PushTestCase):
    """A configuration directory that cannot be written: nothing is sent that could not be
    resumed, and once it is writable again the next run completes."""

    def config_on_tmpfs(self):
        """The configuration directory moved onto a small tmpfs of a private namespace."""
        space = gs.PrivateTmpfs.open(self.config_dir, "4m")
        if space is None:
            self.skipTest("no private tmpfs can be mounted here (needs root and mount namespaces)")
        self.addCleanup(space.close)
        shutil.copytree(self.config_dir, space.outside(self.config_dir), dirs_exist_ok=True)
        return space

    def test_read_only_configuration_directory(self):
        """push refuses before it creates anything on the service; get only warns that the
        sign-in could not be saved, as it keeps nothing there."""
        warning = (f"[tovrel] failed to persist auth state: failed to write "
                   f"{os.path.join(self.config_dir, 'auth.json')}: {READ_ONLY_TEXT}\n")
        view = read_only_view(self, self.config_dir)
        for command in ("push", "get"):
            with self.subTest(command=command):
                mark = self.log_mark()
                if command == "push":
                    build_tree(self.src, {"a.bin": 200001, "b.txt": "bravo"})
                    args = ["push", self.src, "--json"]
                    want = (1, warning + f"error: {READ_ONLY}\n", READ_ONLY)
                else:
                    transfer = self.seed_transfer([{"name": "g.txt", "content": "golf"}])
                    dest = os.path.join(self.work_dir, "got")
                    args = ["get", transfer["link"], "--json", "-o", dest]
                    want = (0, warning, None)
                before = sorted(os.listdir(self.config_dir))
                view.read_only(True)
                run = gs.run_program(args, self.env, self.work_dir, self.timeout,
                                     prefix=view.prefix())
                self.assertEqual((run.code, run.stderr, final_error(run)), want, run.describe())
                self.assertEqual(sorted(os.listdir(self.config_dir)), before)
                sent = {(e["method"], e["path"]) for e in self.requests_since(mark)}
                if command == "push":
                    self.assertEqual(sent, {("POST", ps.REFRESH)}, "sent before state was kept")
                    self.assertEqual(self.upload_sessions(), [])
                else:
                    with open(os.path.join(dest, "g.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"golf")

                view.read_only(False)
                mark = self.log_mark()
                run = gs.run_program(args, self.env, self.work_dir, self.timeout,
                                     prefix=view.prefix())
                self.assertEqual((run.code, run.stderr), (0, ""), run.describe())
                if command == "push":
                    slug = run.events[-1]["slug"]
                    self.assertTransferHoldsTree(self.transfer_by_slug(slug)["id"], self.src,
                                                 prefix="src/")
                    self.assertOnlyLocksLeft()

    def test_configuration_directory_fills_up_during_a_push(self):
        """The state that finalize depends on cannot be saved: nothing is finalized, and the
        rerun continues the same transfer without sending a byte again."""
        build_tree(self.src, {"a.bin": 200001, "b.txt": "bravo"})
        space = self.config_on_tmpfs()
        config = space.outside(self.config_dir)
        sessions = os.path.join(config, "upload-sessions")
        mark = self.log_mark()
        self.queue_fault(ps.STORAGE, "hold", method="PUT", name="put")
        running = Running(["push", self.src, "--json"], self.env, self.work_dir, self._tmp,
                          space.prefix())
        self._running.append(running)
        self.wait_held()
        filler = ds.fill(os.path.join(config, "filler"))
        self.release("put")
        run = running.wait(60)
        self.assertEqual((run.code, run.stderr), (1, f"error: {SAVE_FULL}\n"), run.describe())
        self.assertEqual(final_error(run), SAVE_FULL)
        self.assertEqual(self.requests_since(mark, path=ps.FINALIZE), [], "finalized unsaved")
        puts = len(self.requests_since(mark, method="PUT", path=ps.STORAGE))
        self.assertEqual(puts, 2)

        os.remove(filler)
        mark = self.log_mark()
        run = gs.run_program(["push", self.src, "--json"], self.env, self.work_dir,
                             self.timeout, prefix=space.prefix())
        self.assertEqual((run.code, run.stderr), (0, ""), run.describe())
        self.assertEqual(self.requests_since(mark, method="PUT", path=ps.STORAGE), [],
                         "a stored file was sent again")
        self.assertEqual(len(self.transfers()), 1, "the rerun started another transfer")
        transfer = self.transfer_by_slug(run.events[-1]["slug"])
        self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
        names = os.listdir(sessions)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], ps.LOCK_NAME)


class ChangingSourceTest(ps.PushTestCase):
    """A source file that shrinks, grows, is replaced or vanishes while the push is held on the
    other file's storage PUT: the push ends naming the file, the other file's upload is whole,
    and once the cause is gone the next push stores exactly the files' bytes."""

    SIZES = {"first.bin": 200001, "second.bin": 150001}

    def test_source_changes_during_a_push(self):
        cases = [
            # change, final error ({name}: relative, {path}: absolute), whether the saved state
            # survives (a missing file may come back; a changed one is a new selection)
            ("shrink", ds.shrink, "upload source size changed from {size} to {less}: {name}",
             False),
            ("grow", ds.grow, "upload source size changed from {size} to {more}: {name}", False),
            ("replace", ds.replace,
             "upload source changed after it was queued; select it again: {name}", False),
            ("vanish", ds.vanish, "io error: {path}: No such file or directory (os error 2)",
             True),
        ]
        with open(os.path.join(self.config_dir, "transfer-settings.json"), "w") as f:
            json.dump({"maxConcurrentUploads": 1}, f)  # one file's content at a time
        for label, change, error, kept in cases:
            with self.subTest(change=label):
                shutil.rmtree(self.src, ignore_errors=True)
                shutil.rmtree(self.sessions_dir, ignore_errors=True)
                build_tree(self.src, dict(self.SIZES))
                mark = self.log_mark()
                self.queue_fault(ps.STORAGE, "hold", method="PUT", name="put")
                running = self.start("push", self.src, "--json")
                [held] = self.wait_held()
                # Both files are planned before either sends a byte.
                self.wait_for_request(ps.DESKTOP_INIT, method="POST", count=2)
                uploads = {u["uploadId"]: u for u in self.uploads()}
                sending = uploads[ds.storage_upload_id(held["path"])]
                other = next(n for n in self.SIZES if f"src/{n}" != sending["fileName"])
                path = os.path.join(self.src, other)
                with open(path, "rb") as f:
                    original = f.read()
                modified = os.stat(path).st_mtime_ns
                change(path)
                self.release("put")
                run = running.wait(60)

                size = self.SIZES[other]
                want = error.format(size=size, less=size - 1, more=size + 1,
                                    name=f"src/{other}", path=path)
                self.assertEqual((run.code, final_error(run)), (1, want), run.describe())
                self.assertEqual(run.stderr, f"error: {want}\n", run.describe())
                # The file in flight is stored whole; the changed one is never completed.
                transfer_id = sending["transferId"]
                stored = {f["name"]: f for f in self.uploaded_files(transfer_id)}
                sent = stored[sending["fileName"]]
                self.assertTrue(sent["complete"], stored)
                with open(os.path.join(self.work_dir, sending["fileName"]), "rb") as f:
                    self.assertEqual(self.uploaded_bytes(transfer_id, sent["fileId"]), f.read())
                self.assertFalse(stored[f"src/{other}"]["complete"], stored)
                self.assertEqual(self.requests_since(mark, path=ps.FINALIZE), [])
                states = [n for n in self.upload_sessions() if not ps.LOCK_NAME.fullmatch(n)]
                self.assertEqual(len(states), 1 if kept else 0, states)

                if kept:
                    # The very file comes back: the saved state is continued.
                    with open(path, "wb") as f:
                        f.write(original)
                    os.utime(path, ns=(modified, modified))
                mark = self.log_mark()
                run = self.tovrel("push", self.src, "--json")
                self.assertEqual((run.code, run.stderr), (0, ""), run.describe())
                transfer = self.transfer_by_slug(run.events[-1]["slug"])
                self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
                puts = self.requests_since(mark, method="PUT", path=ps.STORAGE)
                if kept:
                    self.assertEqual(transfer["id"], transfer_id)
                    self.assertEqual(len(puts), 1, "the stored file was sent again")
                else:
                    self.assertNotEqual(transfer["id"], transfer_id)
                self.assertTrue(all(ps.LOCK_NAME.fullmatch(n) for n in self.upload_sessions()),
                                self.upload_sessions())

    def test_a_file_changed_while_it_is_sent(self):
        """The upload rate is limited so that the file is still being read when it changes."""
        size = 4 * gs.MIB
        cases = [
            ("rewritten in place", ds.overwrite,
             "upload source changed after it was queued; select it again: src/one.bin"),
            ("truncated", ds.truncate_half,
             f"upload source size changed from {size} to {size // 2}: src/one.bin"),
        ]
        for label, change, want in cases:
            with self.subTest(change=label):
                shutil.rmtree(self.src, ignore_errors=True)
                build_tree(self.src, {"one.bin": size})
                self.limit_upload_rate(gs.MIB)
                running = self.start("push", self.src, "--json")
                self.wait_for_request(ps.STORAGE, method="PUT")
                self.assertTrue(running.wait_for_event(
                    lambda e: e.get("doneBytes", 0) > 0, timeout=20), "nothing was sent")
                change(os.path.join(self.src, "one.bin"))
                run = running.wait(60)
                self.assertEqual((run.code, final_error(run)), (1, want), run.describe())
                self.assertEqual(run.stderr, f"error: {want}\n", run.describe())
                self.assertTrue(all(ps.LOCK_NAME.fullmatch(n) for n in self.upload_sessions()),
                                self.upload_sessions())

                self.limit_upload_rate(None)
                run = self.tovrel("push", self.src, "--json")
                self.assertEqual((run.code, run.stderr), (0, ""), run.describe())
                transfer = self.transfer_by_slug(run.events[-1]["slug"])
                self.assertTransferHoldsTree(transfer["id"], self.src, prefix="src/")
