"""tovrel incoming --output and get --when-ready against the local service: packages arriving
before and during a run, live additions, the checkpoint byte for byte, resume after kill -9, the
destination lock, hostile names, outages and Ctrl-C; and the local service's own refusals."""

import fnmatch
import os
import random
import stat
import subprocess
import sys
import time

from tests.fake_service.client import USER_AGENT, ServiceClient

from . import get_support as gs
from . import incoming_support as ins
from .harness import TovrelTestCase


def kill_seed(offset):
    base = os.environ.get("TOVREL_E2E_SEED")
    return (int(base) if base else random.SystemRandom().randrange(1, 2 ** 31)) + offset


def path_matches(pattern, path):
    return fnmatch.fnmatchcase(path, pattern) if "*" in pattern else pattern == path


def waiting(event):
    return event.get("phase") == "waiting"


def final(event):
    return event.get("phase") in ("done", "error", "cancelled")


class IncomingTestCase(TovrelTestCase):
    """A Pro account signed in, packages seeded for it, and the checks of a destination."""

    timeout = 60

    def setUp(self):
        super().setUp()
        self.sign_in(plan="pro")
        self.user_id = self.control.get("/account")["id"]
        self.dest = os.path.join(self.work_dir, "dest")
        os.mkdir(self.dest)
        self.expected = {}  # transfer id -> {file name: expected bytes}

    # the service side

    def seed_package(self, transfer_id, folder_name, files, closed=True):
        package = self.control.post("/incoming", {"id": transfer_id, "folderName": folder_name,
                                                  "closed": closed, "files": files})
        self.expected[transfer_id] = {f["name"]: ins.expected_bytes(f) for f in files}
        return package

    def add_files(self, transfer_id, files, closed=None):
        body = {"files": files}
        if closed is not None:
            body["closed"] = closed
        package = self.control.post(f"/incoming/{transfer_id}", body)
        self.expected[transfer_id].update({f["name"]: ins.expected_bytes(f) for f in files})
        return package

    def close_package(self, transfer_id):
        return self.control.post(f"/incoming/{transfer_id}", {"closed": True})

    def file_ids(self, transfer_id):
        package = next(p for p in self.control.get("/incoming")["packages"]
                       if p["id"] == transfer_id)
        return [f["fileId"] for f in package["files"]]

    def live_downloads(self):
        return [d for d in self.control.get("/downloads")["downloads"] if d["live"]]

    def since(self, mark, method=None, path=None):
        """The requests logged after the first `mark` ones, of this method and path pattern."""
        return [e for e in self.requests()[mark:] if (method is None or e["method"] == method)
                and (path is None or path_matches(path, e["path"]))]

    # the program

    def incoming(self, *extra, dest=None):
        return self.start("incoming", "-o", dest or self.dest, *extra)

    def stop(self, running, code=130):
        running.interrupt()
        run = running.wait(30)
        self.assertEqual(run.code, code, run.describe())
        return run

    def wait_event(self, running, predicate, timeout=20, start=0, what="event"):
        found = running.wait_for_event(predicate, timeout, start)
        if found is None:
            out, err = running.output()
            self.fail(f"no {what} within {timeout}s:\n--- stdout ---\n{out}--- stderr ---\n{err}")
        return found

    def wait_until(self, condition, timeout=20, what="condition", running=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        detail = ""
        if running is not None:
            out, err = running.output()
            detail = f":\n--- stdout ---\n{out}--- stderr ---\n{err}"
        if callable(what):
            what = what()
        self.fail(f"{what} not reached within {timeout}s{detail}")

    # the checkpoint

    def canonical_dest(self, dest=None):
        return os.path.realpath(dest or self.dest)

    def checkpoint_path(self, dest=None):
        name = ins.checkpoint_name(self.service.base_url, self.user_id, self.canonical_dest(dest))
        return os.path.join(self.config_dir, "incoming", name)

    def checkpoint(self, dest=None):
        return gs.read_json(self.checkpoint_path(dest))

    def receipt(self, transfer_id, dest=None):
        state = self.checkpoint(dest)
        return None if state is None else state["packages"].get(transfer_id)

    def wait_closed(self, *transfer_ids, timeout=30, dest=None, running=None):
        """Waits for the checkpoint to call these packages closed; shows the receiver's output
        and the checkpoint when it does not."""
        def closed():
            state = self.checkpoint(dest)
            return state is not None and all(
                state["packages"].get(t, {}).get("closed") for t in transfer_ids)
        self.wait_until(closed, timeout,
                        lambda: f"{transfer_ids} closed in the checkpoint {self.checkpoint(dest)}",
                        running)
        return self.checkpoint(dest)

    # what is on disk

    def assertPackage(self, transfer_id, folder, dest=None):
        """The folder holds exactly the package's files, byte for byte, and no ledger."""
        root = os.path.join(dest or self.dest, folder)
        found = ins.user_files(root)
        self.assertEqual(sorted(found), sorted(self.expected[transfer_id]), folder)
        for rel, want in self.expected[transfer_id].items():
            self.assertFileEqual(found[rel], want, f"{folder}/{rel}")
        self.assertEqual(ins.ledgers(root), [], folder)

    def assertFileEqual(self, path, want, what):
        if isinstance(want, bytes):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), want, what)
        else:
            _, size, seed = want
            self.assertEqual(os.path.getsize(path), size, what)
            self.assertEqual(gs.sha256_of_file(path), gs.sha256_of_generated(size, seed), what)

    def assertLockOnly(self, dest=None):
        self.assertEqual(sorted(os.listdir(dest or self.dest)), [ins.LOCK_NAME])


class ReceiveTest(IncomingTestCase):
    """Packages before and during one run, each in a folder of its own; live additions."""

    def test_packages_before_and_during_a_run(self):
        os.mkdir(os.path.join(self.dest, "Photos"))
        with open(os.path.join(self.dest, "Photos", "mine.txt"), "w") as f:
            f.write("not the service's")
        self.seed_package("tr_photos", "Photos", [
            ins.package_file("a.txt", "alpha"), ins.package_file("deep/b.bin", size=70001, seed="b")])
        self.seed_package("tr_docs", "Docs", [ins.package_file("d.txt", "docs")], closed=False)
        # The first live state is held: a package seeded then arrives during the pass.
        self.queue_fault(ins.live_path("tr_photos"), "hold", name="live")
        running = self.incoming("--json")
        self.wait_for_request(ins.live_path("tr_photos"), method="GET", fault="hold")
        self.seed_package("tr_mid_pass", "Mid_pass", [ins.package_file("m.txt", "mid pass")])
        # ... and one seeded while a storage GET is held arrives during a download.
        self.queue_fault(gs.STORAGE_PATHS, "hold", method="GET", name="storage")
        self.release("live")
        self.wait_for_request(gs.STORAGE_PATHS, method="GET", fault="hold")
        self.seed_package("tr_mid_download", "Photos", [ins.package_file("c.txt", "during")])
        self.release("storage")

        # Docs stays open; each pass adds what arrived, its receipt stays open until it closes.
        index, _ = self.wait_event(running, waiting, what="the first waiting event")
        self.assertPackage("tr_docs", "Docs")
        self.assertFalse(self.receipt("tr_docs")["closed"])
        self.add_files("tr_docs", [ins.package_file("later.txt", "added while running")])
        self.wait_until(lambda: os.path.exists(os.path.join(self.dest, "Docs", "later.txt")),
                        what="the added file")
        index, _ = self.wait_event(running, waiting, start=index + 1, what="a later pass")
        index, _ = self.wait_event(running, waiting, start=index + 1, what="a later pass")
        self.assertFalse(self.receipt("tr_docs")["closed"])
        self.close_package("tr_docs")
        state = self.wait_closed("tr_photos", "tr_docs", "tr_mid_pass", "tr_mid_download")
        run = self.stop(running)

        self.assertEqual(sorted(os.listdir(self.dest)),
                         sorted([ins.LOCK_NAME, "Photos", "Photos_1", "Photos_2", "Docs",
                                 "Mid_pass"]))
        with open(os.path.join(self.dest, "Photos", "mine.txt")) as f:
            self.assertEqual(f.read(), "not the service's")
        folders = {"tr_photos": "Photos_1", "tr_docs": "Docs", "tr_mid_pass": "Mid_pass",
                   "tr_mid_download": "Photos_2"}
        for transfer_id, folder in folders.items():
            self.assertPackage(transfer_id, folder)
        with open(self.checkpoint_path(), "rb") as f:
            saved = f.read()
        want = ins.checkpoint_text(
            self.service.base_url, self.user_id, self.canonical_dest(),
            {t: (folder, self.file_ids(t), None, True) for t, folder in folders.items()})
        self.assertEqual(saved.decode("utf-8"), want)
        self.assertEqual(state, gs.read_json(self.checkpoint_path()))
        self.assertEqual(stat.S_IMODE(os.stat(self.checkpoint_path()).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.checkpoint_path())).st_mode),
                         0o700)
        # Live downloads named what was pending, in the order of the live state, each file once.
        requested = {t: [] for t in folders}
        for download in self.live_downloads():
            requested[download["transferId"]] += download["fileIds"]
            order = [self.file_ids(download["transferId"]).index(f) for f in download["fileIds"]]
            self.assertEqual(order, sorted(set(order)), download)
        for transfer_id, file_ids in requested.items():
            self.assertEqual(sorted(file_ids), sorted(self.file_ids(transfer_id)), transfer_id)
        # The waiting events name the canonical folder; the run ends cancelled.
        for event in run.events:
            if waiting(event):
                self.assertEqual(event["destDir"], self.canonical_dest(), event)
                self.assertNotIn("error", event)
        self.assertEqual({k: run.events[-1].get(k) for k in ("taskId", "kind", "phase")},
                         {"taskId": "incoming", "kind": "download", "phase": "cancelled"})
        self.assertRun(run, 130, stderr=ins.STOPPING)

    def test_when_ready_ends_only_after_the_sender_closes(self):
        self.seed_package("tr_live", "Live", [ins.package_file("one.txt", "one")], closed=False)
        running = self.start("get", "--when-ready", "tr_live", "-o", self.dest)
        self.wait_until(lambda: os.path.exists(os.path.join(self.dest, "Live", "one.txt")),
                        what="the first file")
        self.wait_for_request(ins.live_path("tr_live"), method="GET", count=2)
        self.assertIsNone(running.proc.poll(), "ended before the sender closed")
        self.add_files("tr_live", [ins.package_file("two.txt", "two")], closed=True)
        run = running.wait(30)
        self.assertRun(run, 0, stdout="Transfer received.\n")
        self.assertTrue(run.stderr.startswith(ins.BANNER), run.describe())
        self.assertPackage("tr_live", "Live")
        self.assertTrue(self.receipt("tr_live")["closed"])
        # The LINK was the transfer id as typed: no download of the ordinary kind was created.
        self.assertEqual(self.requests("POST", ins.CREATE), [])

        # With the receipt closed, a new run ends at once: no request for it, no waiting event.
        mark = len(self.requests())
        run = self.tovrel("get", "--when-ready", "tr_live", "-o", self.dest, "--json")
        self.assertRun(run, 0, stdout=None, stderr="")
        self.assertEqual([e["phase"] for e in run.events], ["done"])
        self.assertEqual(run.events[0]["destDir"], self.dest)
        self.assertEqual([e["path"] for e in self.requests()[mark:]
                          if e["path"].startswith("/api/desktop/v1/transfers/")], [])
        self.assertPackage("tr_live", "Live")


class CrashTest(IncomingTestCase):
    """kill -9 while the second chunk of a big file is held, then reruns; random kills."""

    timeout = 120
    BIG = 40 * gs.MIB

    def seed_big_package(self):
        files = [ins.package_file(f"small{i}.txt", f"small file {i}") for i in range(3)]
        files.append(ins.package_file("big.bin", size=self.BIG, seed="big"))
        self.seed_package("tr_big", "Big", files)
        return self.file_ids("tr_big")

    def kill_with_second_chunk_held(self, file_ids):
        """Runs until the small files are in the ledger and the big file's first chunk in its
        sidecar while its second chunk is held, then kill -9. Returns the live download id."""
        self.queue_fault(gs.STORAGE_PATHS, "hold", method="GET", rangeStart=gs.CHUNK,
                         name="second")
        running = self.incoming("--json")
        self.wait_for_request(gs.STORAGE_PATHS, method="GET", fault="hold", timeout=30)
        folder = os.path.join(self.dest, "Big")

        def resumable():
            keys, starts = gs.resume_state(folder)
            return len(keys) == 3 and any(0 in s for s in starts.values())
        self.wait_until(resumable, 30, "three files in the ledger and the first chunk saved")
        receipt = self.receipt("tr_big")
        downloads = self.live_downloads()
        self.assertEqual(len(downloads), 1)
        self.assertEqual(receipt["active"], {"download_id": downloads[0]["downloadId"],
                                             "file_ids": file_ids})
        self.assertEqual(receipt["received"], [])
        running.proc.kill()
        running.wait()
        return downloads[0]["downloadId"]

    def rerun_until_closed(self):
        running = self.incoming("--json")
        self.wait_closed("tr_big", timeout=60)
        self.stop(running)

    def assertOnlySecondChunkFetched(self, mark):
        gets = gs.storage_gets(self.requests()[mark:])
        self.assertEqual([gs.range_start(e) for e in gets], [gs.CHUNK], gets)

    def test_kill_with_the_second_chunk_held_then_resume(self):
        file_ids = self.seed_big_package()
        download_id = self.kill_with_second_chunk_held(file_ids)
        mark = len(self.requests())
        self.rerun_until_closed()
        self.assertEqual(self.since(mark, "POST", ins.LIVE), [])
        self.assertTrue(self.since(mark, "GET", ins.manifest_path(download_id)))
        self.assertOnlySecondChunkFetched(mark)
        self.assertPackage("tr_big", "Big")
        receipt = self.receipt("tr_big")
        self.assertEqual((receipt["active"], receipt["received"], receipt["closed"]),
                         (None, sorted(file_ids), True))

    def test_an_expired_download_id_is_replaced_and_its_ledger_moves(self):
        file_ids = self.seed_big_package()
        old_id = self.kill_with_second_chunk_held(file_ids)
        self.assertEqual(ins.ledgers(os.path.join(self.dest, "Big")), [gs.ledger_name(old_id)])
        self.control.post("/downloads/expire", {"downloadId": old_id})
        mark = len(self.requests())
        self.rerun_until_closed()
        posts = self.since(mark, "POST", ins.LIVE)
        self.assertEqual([p["body"] for p in posts], [{"fileIds": file_ids}])
        new_ids = [d["downloadId"] for d in self.live_downloads() if d["downloadId"] != old_id]
        self.assertEqual(len(new_ids), 1)
        self.assertEqual([e["status"] for e in self.since(mark, "GET", ins.manifest_path(old_id))],
                         [404])
        self.assertTrue(self.since(mark, "GET", ins.manifest_path(new_ids[0])))
        # The ledger went with the new id: nothing it listed was fetched again.
        self.assertOnlySecondChunkFetched(mark)
        self.assertPackage("tr_big", "Big")
        self.assertIsNone(self.receipt("tr_big")["active"])

    def test_kill_at_random_moments_over_several_packages(self):
        seed = kill_seed(14)
        print(f"\n{self.id()}: kill seed {seed} (TOVREL_E2E_SEED reproduces it)",
              file=sys.stderr, flush=True)
        rng = random.Random(seed)
        names = ["Alpha", "Beta", "Alpha", "Gamma"]
        for n, name in enumerate(names):
            files = [ins.package_file(f"dir{i % 2}/f{i}.bin", size=20000 + 7919 * i + n,
                                   seed=f"{n}-{i}") for i in range(6)]
            files.append(ins.package_file("note.txt", f"package {n}"))
            self.seed_package(f"tr_{n}", name, files)
        self.set_settings(storagePaceMs=200)
        transfer_ids = [f"tr_{n}" for n in range(len(names))]
        kills = 0
        for _ in range(6):
            state = self.checkpoint()
            if state and all(state["packages"].get(t, {}).get("closed") for t in transfer_ids):
                break
            listed = len(self.requests(path=ins.LISTING))
            running = self.incoming("--json")
            # The service rotates the refresh token, so a kill between its reply and the save
            # signs the account out for good; the moment starts once the receiver has listed.
            self.wait_for_request(ins.LISTING, count=listed + 1, timeout=30)
            try:
                running.proc.wait(rng.uniform(0.0, 2.3))
            except subprocess.TimeoutExpired:
                running.proc.kill()
                kills += 1
            running.wait()
        self.assertGreater(kills, 0)
        state = self.checkpoint() or {"packages": {}}
        closed_before = sum(p["closed"] for p in state["packages"].values())
        running = self.incoming("--json")
        state = self.wait_closed(*transfer_ids, timeout=90, running=running)
        self.wait_event(running, waiting, what="a pass after all closed")
        self.stop(running)

        copies = 0
        receipt_folders = {state["packages"][t]["folder"] for t in transfer_ids}
        self.assertEqual(len(receipt_folders), len(transfer_ids))
        for transfer_id in transfer_ids:
            folder = state["packages"][transfer_id]["folder"]
            found = ins.user_files(os.path.join(self.dest, folder))
            expected = self.expected[transfer_id]
            for rel, want in expected.items():
                self.assertIn(rel, found, f"{folder}: {sorted(found)}")
                self.assertFileEqual(found[rel], want, f"{folder}/{rel}")
            for rel, path in found.items():
                if rel in expected:
                    continue
                original = gs.copy_of(rel)
                self.assertIn(original, expected, f"{folder}/{rel} is no file of the package")
                self.assertFileEqual(path, expected[original], f"{folder}/{rel}")
                copies += 1
            self.assertEqual(ins.ledgers(os.path.join(self.dest, folder)), [])
        # Folders made before a kill could save them stay behind, empty.
        for entry in os.listdir(self.dest):
            if entry not in receipt_folders and entry != ins.LOCK_NAME:
                self.assertEqual(ins.user_files(os.path.join(self.dest, entry)), {}, entry)
        print(f"{self.id()}: {kills} kills, {closed_before} package(s) closed before the last "
              f"run, {copies} file(s) published twice", file=sys.stderr, flush=True)


class LockTest(IncomingTestCase):
    """One receiver per destination; the lock file is never trusted, written or removed."""

    BUSY = "error: This directory already has an active incoming download.\n"
    UNSAFE = "error: Unsafe incoming download lock file.\n"

    def test_a_second_run_is_refused_and_a_kill_frees_the_lock(self):
        lock = os.path.join(self.dest, ins.LOCK_NAME)
        with open(lock, "wb") as f:
            f.write(b"left by an earlier run\n")
        first = self.incoming("--json")
        self.wait_event(first, waiting, what="the first pass")
        second = self.tovrel("incoming", "-o", self.dest, "--json", timeout=10)
        self.assertRun(second, 1, stderr=self.BUSY)
        self.assertLess(second.elapsed, 5, second.describe())
        self.assertEqual(second.events[-1]["phase"], "error")
        first.proc.kill()
        first.wait()
        third = self.incoming("--json")
        self.wait_event(third, waiting, what="a pass after the kill")
        self.stop(third)
        with open(lock, "rb") as f:
            self.assertEqual(f.read(), b"left by an earlier run\n")

    def test_a_lock_name_that_is_no_regular_file_is_refused(self):
        outside = os.path.join(self.work_dir, "outside.txt")
        with open(outside, "w") as f:
            f.write("x")
        lock = os.path.join(self.dest, ins.LOCK_NAME)
        makers = {"a folder": lambda: os.mkdir(lock),
                  "a link to a file": lambda: os.symlink(outside, lock),
                  "a FIFO": lambda: os.mkfifo(lock)}
        for what, make in makers.items():
            with self.subTest(what):
                make()
                run = self.tovrel("incoming", "-o", self.dest, "--json", timeout=10)
                self.assertRun(run, 1, stderr=self.UNSAFE)
                self.assertEqual(self.checkpoint(), None)
                (os.rmdir if what == "a folder" else os.unlink)(lock)
        with open(outside) as f:
            self.assertEqual(f.read(), "x")


class HostileNamesTest(IncomingTestCase):
    """Names from the service never lead outside the destination."""

    def run_to_error(self, text):
        run = self.tovrel("incoming", "-o", self.dest, "--json", timeout=20)
        self.assertRun(run, 1, stderr=f"error: {text}\n")
        self.assertEqual(ins.final_event(run)["error"], text)
        return run

    def test_unsafe_folder_names_create_nothing(self):
        self.seed_package("tr_bad", "Fine", [ins.package_file("f.txt", "x")])
        for name in ["../x", "CON", "a-b", "", "a" * 161, ".tovrel-x"]:
            with self.subTest(name=name):
                self.control.post("/incoming/tr_bad", {"folderName": name})
                self.run_to_error("Invalid package folder name.")
                self.assertLockOnly()
                self.assertEqual(sorted(os.listdir(self.work_dir)), ["dest"])
                self.assertEqual(self.requests("POST", ins.LIVE), [])

    def test_a_listed_id_that_is_no_resource_id(self):
        self.seed_package("../x", "Fine", [ins.package_file("f.txt", "x")])
        self.run_to_error("Invalid resource id.")
        self.assertEqual(self.requests(path=ins.LIVE), [])
        self.assertLockOnly()

    def test_a_manifest_path_that_climbs_stays_in_the_package_folder(self):
        self.seed_package("tr_climb", "Climb", [ins.package_file("../../escape.txt", "caught")])
        running = self.incoming("--json")
        self.wait_closed("tr_climb")
        self.stop(running)
        self.assertEqual(sorted(os.listdir(self.work_dir)), ["dest"])
        self.assertEqual(sorted(os.listdir(self.dest)), sorted([ins.LOCK_NAME, "Climb"]))
        found = ins.user_files(os.path.join(self.dest, "Climb"))
        self.assertEqual(list(found), ["escape.txt"])
        with open(found["escape.txt"], "rb") as f:
            self.assertEqual(f.read(), b"caught")

    def test_a_package_folder_swapped_for_a_link(self):
        self.seed_package("tr_swap", "Swap", [ins.package_file("a.txt", "a")], closed=False)
        running = self.incoming("--json")
        self.wait_event(running, waiting, what="the first pass")
        self.stop(running)
        outside = os.path.join(self.work_dir, "outside")
        os.mkdir(outside)
        folder = os.path.join(self.dest, "Swap")
        os.rename(folder, os.path.join(self.work_dir, "moved"))
        os.symlink(outside, folder)
        self.add_files("tr_swap", [ins.package_file("b.txt", "b")])
        self.run_to_error("The package folder changed. Choose a safe destination.")
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(self.requests("POST", ins.LIVE)[1:], [])


class OutageTest(IncomingTestCase):
    """Retryable listing failures wait 10 s and start a new pass; others end the run."""

    timeout = 60

    def test_a_listing_answered_503_waits_then_passes_again(self):
        self.seed_package("tr_after", "After", [ins.package_file("a.txt", "after the outage")])
        self.queue_fault(ins.LISTING, "status", status=503, method="GET")
        running = self.incoming("--json")
        _, event = self.wait_event(running, waiting, what="the waiting event")
        self.assertEqual(event["error"], ins.RETRYING)
        self.assertEqual(event["destDir"], self.canonical_dest())
        self.wait_closed("tr_after")
        run = self.stop(running)
        retrying = [e for e in run.events if e.get("error") == ins.RETRYING]
        self.assertEqual(len(retrying), 1, run.events)
        listings = self.requests("GET", ins.LISTING)
        self.assertEqual([e["status"] for e in listings[:2]], [503, 200])
        gap = listings[1]["at"] - listings[0]["at"]
        self.assertGreater(gap, 9.5)
        self.assertLess(gap, 13)
        self.assertPackage("tr_after", "After")

    def test_404_and_408_end_the_run(self):
        for status in (404, 408):
            with self.subTest(status=status):
                self.queue_fault(ins.LISTING, "status", status=status, method="GET")
                run = self.tovrel("incoming", "-o", self.dest, "--json", timeout=20)
                self.assertRun(run, 1, stderr=f"error: HTTP_{status}\n")
                self.assertEqual([e["phase"] for e in run.events], ["error"])


class CtrlCTest(IncomingTestCase):
    """Ctrl-C ends the run promptly, even in a held request, and the next run resumes."""

    PROMPT = 0.75  # seconds from Ctrl-C to the end of the process, with some slack for load

    def interrupt_timed(self, running):
        start = time.monotonic()
        running.interrupt()
        run = running.wait(30)
        return run, time.monotonic() - start

    def test_human_mode_prints_the_banner_and_stopped(self):
        running = self.incoming()
        self.wait_for_request(ins.LISTING, method="GET")
        self.assertTrue(running.wait_for_output(ins.BANNER))
        run, _ = self.interrupt_timed(running)
        self.assertRun(run, 130, stdout="", stderr=ins.BANNER + ins.STOPPING + "Stopped.\n")

    def test_a_held_listing_or_storage_get_does_not_hold_the_end(self):
        self.seed_package("tr_held", "Held", [ins.package_file("h.bin", size=300000, seed="h")])
        for path, method in ((ins.LISTING, "GET"), (gs.STORAGE_PATHS, "GET")):
            with self.subTest(path=path):
                self.queue_fault(path, "hold", method=method, name="held")
                running = self.incoming("--json")
                self.wait_for_request(path, method=method, fault="hold", timeout=20)
                run, took = self.interrupt_timed(running)
                self.assertRun(run, 130, stderr=ins.STOPPING)
                self.assertEqual(ins.final_event(run)["phase"], "cancelled")
                self.assertLess(took, self.PROMPT, run.describe())
                self.wait_until(lambda: [e["clientLeft"] for e in self.requests(method, path)
                                         if e["fault"] == "hold"][-1], 5,
                                "the service to see the client leave")
                self.release("held")
        running = self.incoming("--json")
        self.wait_closed("tr_held")
        self.stop(running)
        self.assertPackage("tr_held", "Held")
        # The live download recorded before the stop was resumed, not made again.
        self.assertEqual(len(self.requests("POST", ins.LIVE)), 1)


class LocalServiceTest(IncomingTestCase):
    """The local service refuses live downloads that the real one would refuse, and marks held
    requests whose client left."""

    def account_token(self):
        tokens = self.control.get("/tokens?kind=access")["tokens"]
        return next(t["token"] for t in tokens if t["status"] == "live")

    def test_live_downloads_name_1_to_256_files(self):
        limit = ins.LIVE_DOWNLOAD_LIMIT
        files = [ins.package_file(f"f{i}.txt", str(i)) for i in range(limit + 1)]
        self.seed_package("tr_many", "Many", files)
        ids = self.file_ids("tr_many")
        client = ServiceClient(self.service.base_url)
        token = self.account_token()
        for count, status in ((0, 400), (limit + 1, 400), (limit, 200), (1, 200)):
            with self.subTest(count=count):
                self.control.post("/log/clear")
                reply = client.request("POST", ins.live_path("tr_many"),
                                       {"fileIds": ids[:count]}, token)
                self.assertEqual(reply.status, status, reply.body)
                found = [v["code"] for v in self.control.get("/violations")["violations"]]
                self.assertEqual(found, ["INVALID_FILE_IDS"] if status == 400 else [])
        self.control.post("/log/clear")

    def test_a_held_request_whose_client_left_is_marked(self):
        self.queue_fault(ins.LISTING, "hold", method="GET", name="left")
        client = ServiceClient(self.service.base_url)
        conn = client.connect()
        conn.request("GET", ins.LISTING, headers={"User-Agent": USER_AGENT,
                                                  "Authorization": f"Bearer {self.account_token()}"})
        self.wait_for_request(ins.LISTING, method="GET", fault="hold")
        left_at = time.time()
        conn.close()
        entry = self.wait_until(lambda: next((e for e in self.requests("GET", ins.LISTING)
                                              if e["clientLeft"]), None), 5, "the mark")
        self.assertGreaterEqual(entry["leftAt"], left_at - 0.01)
        self.assertLess(entry["leftAt"] - left_at, 0.5)
        # It stays held until released, and is answered then.
        self.assertIsNone(entry["status"])
        self.assertEqual(len(self.control.get("/held")["held"]), 1)
        self.assertEqual(self.release("left"), 1)
        self.assertTrue(self.control.post("/wait", {"path": ins.LISTING, "fault": "hold",
                                                    "answered": True})["ok"])
