"""What the crash soak runs for each command, and what it checks.

A scenario knows one command: it prepares a trial (service, source, pacing), says what a kill has
left promised (what the service acknowledged, what the engine's files record), checks that a rerun
asks for none of it again, and checks the final result. The driver (crash_soak.py) owns the
killing and rerunning and knows nothing of the commands. A new command is one more Scenario
subclass entered in SCENARIOS.
"""

import json
import os
import re
import signal
import stat
import time
import zlib
from urllib.parse import urlsplit

from tests.e2e import get_support as gs
from tests.e2e import incoming_support as ins
from tests.e2e.harness import Generated, build_tree, file_crc32, tree_files

MIB = 1024 * 1024
TRANSFERS = "/api/desktop/v1/transfers"
REFRESH = "/api/desktop/v1/auth/refresh"
DOWNLOAD_CREATE = "/api/desktop/v1/downloads/create"
STORAGE_PREFIX = "/storage/tovrel-fake/"
COMPLETE = re.compile(r"^/api/(?:desktop/v1/uploads|transfers/[^/]+/uploads)/([^/]+)/complete$")
PART_KEY = re.compile(r"^(?P<upload>.+)-part(?P<n>[0-9]+)$")
WHOLE_KEY = re.compile(r"^(?P<upload>.+)-whole$")
LOCK_NAME = re.compile(r"\.[0-9a-f]{64}\.lock")


class TrialFailure(AssertionError):
    """A broken promise; the message says which."""


def ensure(condition, message):
    if not condition:
        raise TrialFailure(message)


def acknowledged(entry):
    return entry["status"] is not None and 200 <= entry["status"] < 300


def listing(root):
    """Every entry below root (folders with a trailing "/"), relative, sorted."""
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for name in dirs:
            found.append(os.path.normpath(os.path.join(rel, name)) + "/")
        for name in files:
            found.append(os.path.normpath(os.path.join(rel, name)))
    return sorted(found)


def write_transfer_settings(config_dir, settings):
    os.makedirs(config_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(config_dir, "transfer-settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)


class Scenario:
    """One command under the soak. Subclasses fill in the command's own parts."""

    name = ""
    task_id = ""
    needs_keyring = False
    stops_by_sigint = False  # whether the scenario has a SIGINT mode (--signal int)
    STOP_TIMEOUT = 30  # seconds from SIGINT to the end of the run
    # Files the configuration directory may hold after a final success, besides those listed by
    # allowed_config_entries.
    config_files = ("transfer-settings.json",)

    def __init__(self, trial):
        self.trial = trial  # the driver's Trial: rng, service control, folders, tovrel runner

    # to fill in

    def prepare(self):
        """Resets and paces the service and builds this trial's source."""
        raise NotImplementedError

    def args(self):
        """The command line (without the program), run in the trial's work folder."""
        raise NotImplementedError

    def wait_for_end(self, proc, timeout):
        """Waits until a run that is not killed has ended. A command that runs until it is
        stopped (incoming --output) stops it here once its work is done."""
        proc.wait(timeout)

    def work_done(self):
        """Whether a run that has not ended has done all its work (see IncomingScenario)."""
        return False

    def succeeded(self, proc):
        """Whether a run that was not killed ended the trial."""
        return proc.returncode == 0

    def completed_before_kill(self):
        """Whether the command's work was complete when the kill came (only its closing output
        was lost), so that a rerun would start anew rather than continue."""
        return False

    def check_final_output(self, proc):
        """The final run's output: its last NDJSON event is the final "done" of this task."""
        events = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        ensure(events and events[-1]["phase"] == "done",
               f"the final run's last event is not done: {proc.stdout[-500:]!r}")
        ensure(events[-1]["taskId"] == self.task_id, f"task id {events[-1]['taskId']}")

    def started(self, entries):
        """True once the run is past the point from which a kill is fair (see PushScenario)."""
        return bool(entries)

    def check_stopped(self, proc):
        """A run stopped by SIGINT at a random moment (SIGINT mode only): its output, and the
        state it left on disk, which must hold no more than a clean stop may leave."""
        raise NotImplementedError

    def promised(self, entries):
        """What must never be sent or fetched again, taken right after a kill: from the request
        log so far (entries) and the engine's files on disk."""
        raise NotImplementedError

    def check_rerun(self, promise, entries, stats):
        """A rerun's requests (entries) against what was promised before it started."""
        raise NotImplementedError

    def check_result(self, all_entries, stats):
        """The final state after the success that ended the trial."""
        raise NotImplementedError

    # shared checks

    def check_config_dir(self, extra=()):
        """Only the files that belong there: the known files, and the lock files of the
        sessions folder; no state, journal or temporary file."""
        config = self.trial.config_dir
        if not os.path.isdir(config):
            return
        allowed = set(self.config_files) | set(extra)
        for rel in listing(config):
            if rel in allowed or rel == "upload-sessions/":
                continue
            if rel.startswith("upload-sessions/") and LOCK_NAME.fullmatch(rel.split("/", 1)[1]):
                continue
            raise TrialFailure(f"left in the configuration directory: {rel}")

    def check_work_dir(self, expected_top):
        """Nothing was written beside the source and the destination."""
        names = sorted(os.listdir(self.trial.work_dir))
        ensure(names == sorted(expected_top),
               f"the work folder holds {names}, expected {sorted(expected_top)}")


class PushScenario(Scenario):
    name = "push"
    task_id = "send"
    needs_keyring = True
    config_files = ("transfer-settings.json", "auth.json", "config.json")

    PACED_ROUTES = (("POST", TRANSFERS), ("POST", "/api/transfers/*/files"),
                    ("POST", "/api/desktop/v1/uploads/init"),
                    ("POST", "/api/desktop/v1/uploads/*/parts"),
                    ("POST", "/api/desktop/v1/uploads/*/complete"),
                    ("POST", "/api/transfers/*/finalize"))

    def prepare(self):
        t = self.trial
        t.reset_service()
        t.sign_in()
        rng = t.rng
        # Several small files (one empty), a single-PUT file and a file of several parts.
        part = 5 * MIB
        layout = {f"small{i}.bin": Generated(rng.randrange(1, 300_000)) for i in range(4)}
        layout["empty.txt"] = b""
        layout["sub"] = {"single.bin": Generated(rng.randrange(MIB, 4 * MIB)),
                         "deeper": {"note.txt": "tovrel soak\n" * rng.randrange(1, 50)}}
        layout["parts.bin"] = Generated(2 * part + rng.randrange(1, part))
        self.src = os.path.join(t.work_dir, "src")
        build_tree(self.src, layout)
        self.source = {rel: (size, file_crc32(os.path.join(self.src, rel)))
                       for rel, size in tree_files(self.src).items()}
        t.control.post("/settings", {"partSizeBytes": part, "maxPartBatchSize": rng.choice([1, 2, 100])})
        # Pacing: a slow enough upload that kills land inside and between parts, and slow
        # service calls so that they land around creation, registration, completion, finalize.
        write_transfer_settings(t.config_dir, {
            "uploadBandwidthLimitBps": rng.choice([6, 10, 16, 24]) * MIB,
            "maxConcurrentUploads": rng.choice([1, 2, 3])})
        for method, path in self.PACED_ROUTES:
            if rng.random() < 0.5:
                t.control.post("/faults", {"path": path, "method": method, "kind": "delay",
                                           "delayMs": rng.randrange(20, 400), "times": 0})

    def args(self):
        return ["push", "--json", "src"]

    def started(self, entries):
        # Each run first refreshes the access token, and the service then retires the refresh
        # token it had: a kill before the new one is stored signs the user out, which no client
        # can prevent. Kills count from the first request after the refresh.
        return any(e["path"] != REFRESH for e in entries)

    def completed_before_kill(self):
        # The transfer is finalized and the session state already deleted: the push succeeded.
        sessions = os.path.join(self.trial.config_dir, "upload-sessions")
        names = os.listdir(sessions) if os.path.isdir(sessions) else []
        if any(n.endswith(".json") and not n.startswith(".") for n in names):
            return False
        transfers = self.trial.control.get("/transfers")["transfers"]
        return any(t["finalizeBody"] is not None for t in transfers)

    def promised(self, entries):
        parts, whole, completed = set(), set(), set()
        for e in entries:
            if not acknowledged(e):
                continue
            if e["method"] == "PUT" and e["path"].startswith(STORAGE_PREFIX):
                key = e["path"][len(STORAGE_PREFIX):]
                if m := PART_KEY.match(key):
                    parts.add((m["upload"], int(m["n"])))
                elif m := WHOLE_KEY.match(key):
                    whole.add(m["upload"])
            elif e["method"] == "POST" and (m := COMPLETE.match(e["path"])):
                completed.add(m[1])
        return {"parts": parts, "whole": whole, "completed": completed}

    def check_rerun(self, promise, entries, stats):
        for e in entries:
            if e["method"] != "PUT" or not e["path"].startswith(STORAGE_PREFIX):
                continue
            key = e["path"][len(STORAGE_PREFIX):]
            part = PART_KEY.match(key)
            upload = part["upload"] if part else WHOLE_KEY.match(key)["upload"]
            ensure(upload not in promise["completed"],
                   f"sent {key} again although the completion of upload {upload} was acknowledged")
            if part:
                ensure((upload, int(part["n"])) not in promise["parts"],
                       f"sent part {part['n']} of upload {upload} again although storage had "
                       "acknowledged it")
            elif upload in promise["whole"]:
                # A single PUT that storage took but whose completion was never acknowledged is
                # sent again: the upload's status does not call it complete.
                stats["single_put_resent_before_completion"] += 1

    def check_result(self, all_entries, stats):
        t = self.trial
        creations = [e for e in all_entries if e["method"] == "POST" and e["path"] == TRANSFERS]
        ids = {(e["body"] or {}).get("creationRequestId") for e in creations}
        ensure(len(ids) == 1, f"transfer creations with {len(ids)} creationRequestIds: {ids}")
        transfers = t.control.get("/transfers")["transfers"]
        ensure(len(transfers) == 1, f"the service holds {len(transfers)} transfers")
        (transfer,) = transfers
        ensure(transfer["creationRequestId"] in ids, "the transfer has another creationRequestId")
        ensure(transfer["finalizeBody"] is not None, "the transfer is not finalized")
        stored = {f["name"]: f for f in transfer["files"]}
        want = {"src/" + rel: v for rel, v in self.source.items()}
        wrong = []
        for name, (size, crc) in sorted(want.items()):
            f = stored.get(name)
            content = None if f is None or not f["complete"] else t.control.control_bytes(
                f"/transfers/{transfer['id']}/files/{f['fileId']}/content")
            if content is None or len(content) != size or \
                    f"{zlib.crc32(content) & 0xFFFFFFFF:08x}" != crc or \
                    (f["sizeBytes"], f["crc32"]) != (size, crc):
                wrong.append(name)
                stats["bytes_lost"] += size
            stats["bytes_checked"] += size
        ensure(not wrong, f"not stored as the source holds them: {wrong}")
        ensure(sorted(stored) == sorted(want),
               f"the transfer holds {sorted(stored)}, the source {sorted(want)}")
        now = {rel: (size, file_crc32(os.path.join(self.src, rel)))
               for rel, size in tree_files(self.src).items()}
        ensure(now == self.source, "the source tree changed")
        ensure(listing(self.src) == self.src_listing, "something was written into the source")
        self.check_work_dir(["src"])
        self.check_config_dir()

    @property
    def src_listing(self):
        if not hasattr(self, "_src_listing"):
            self._src_listing = listing(self.src)
        return self._src_listing


class GetScenario(Scenario):
    name = "get"
    task_id = "receive"

    def prepare(self):
        t = self.trial
        t.reset_service()
        rng = t.rng
        # Several small files (one empty, some nested), and a file of several chunks.
        files = [{"name": f"small/f{i}.bin", "sizeBytes": 1000 + 7919 * i + rng.randrange(500),
                  "seed": f"s{i}"} for i in range(5)]
        files.append({"name": "nested/deeper/note.bin", "sizeBytes": 70_001, "seed": "note"})
        files.append({"name": "empty.txt", "content": ""})
        files.append({"name": "chunks.bin", "sizeBytes": gs.CHUNK + rng.randrange(1, 4 * MIB),
                      "seed": "big"})
        self.transfer = t.control.post("/transfers", {"files": files})
        # The anonymous download the program will be handed too: its storage paths name files.
        reply = t.control.request("POST", DOWNLOAD_CREATE,
                                  {"pagedManifest": True, "slug": self.transfer["slug"]})
        ensure(reply.status == 200, f"download creation: {reply.status} {reply.body}")
        download_id = reply.json()["downloadId"]
        page = t.control.request(
            "GET", f"/api/desktop/v1/downloads/{download_id}/manifest?paged=1").json()
        self.file_of_path = {urlsplit(f["url"]).path: f["fileId"] for f in page["files"]}
        t.control.post("/log/clear")
        t.control.post("/settings", {"storagePaceMs": rng.choice([0, 40, 120, 250])})
        limit = rng.choice([None, 16, 32, 64])
        write_transfer_settings(t.config_dir, {} if limit is None else
                                {"downloadBandwidthLimitBps": limit * MIB})
        if rng.random() < 0.5:
            t.control.post("/faults", {"path": DOWNLOAD_CREATE, "kind": "delay",
                                       "delayMs": rng.randrange(20, 300), "times": 0})
        self.dest = os.path.join(t.work_dir, "dest")

    def args(self):
        return ["get", self.transfer["link"], "--json", "-o", "dest"]

    def promised(self, entries):
        # Read after the kill, before the rerun: the ledger's files and the sidecars' chunks.
        return gs.resume_state(self.dest)

    def check_rerun(self, promise, entries, stats):
        ledger_keys, chunk_starts = promise
        for e in gs.storage_gets(entries):
            file_id = self.file_of_path.get(e["path"])
            ensure(file_id is not None, f"a storage GET of an unknown object {e['path']}")
            ensure(file_id not in ledger_keys,
                   f"fetched {file_id} again although the ledger lists it")
            start = gs.range_start(e)
            ensure(start not in chunk_starts.get(file_id, set()),
                   f"fetched the chunk at {start} of {file_id} again although its sidecar "
                   "lists it")

    def check_result(self, all_entries, stats):
        expected = {}
        for f in self.transfer["files"]:
            expected[f["name"]] = (f["sizeBytes"], f["crc32"])
        found = {}
        files = {rel.replace(os.sep, "/"): path for rel, path in gs.walk_files(self.dest).items()}
        for rel, path in files.items():
            info = os.lstat(path)
            ensure(stat.S_ISREG(info.st_mode), f"{rel} in the destination is not a regular file")
            ensure(not gs.is_engine_name(os.path.basename(rel)), f"left in the destination: {rel}")
            found[rel] = (info.st_size, file_crc32(path))
        wrong = []
        for rel, want in sorted(expected.items()):
            if found.get(rel) != want:
                wrong.append(f"{rel}: found {found.get(rel)}, the transfer holds {want}")
                stats["bytes_lost"] += want[0]
            stats["bytes_checked"] += want[0]
        ensure(not wrong, "; ".join(wrong))
        for rel in sorted(set(found) - set(expected)):
            # A file published just before a kill that came before its ledger entry was saved is
            # downloaded again beside it, under a free name: a second, identical copy.
            original = gs.copy_of(rel)
            ensure(original in expected and found[rel] == expected[original],
                   f"an unexpected file in the destination: {rel}")
            stats["second_copy_after_publish_kill"] += 1
        self.check_work_dir(["dest"])
        self.check_config_dir()


class IncomingScenario(Scenario):
    """incoming --output: packages that wait on the service are received into folders of their
    own. The command runs until it is stopped: once the checkpoint calls every package closed the
    scenario stops it with SIGINT, and exit 130 is the normal end of a run.

    In SIGINT mode every stop is a SIGINT at a random moment, and one package holds a few hundred
    small files (and none a file of several chunks), so that stops land while many files are
    between publishing and the ledger write: after each stop every file on disk is listed by a ledger or received, and no file is
    ever fetched into a second copy."""

    name = "incoming"
    task_id = "incoming"
    needs_keyring = True
    stops_by_sigint = True
    config_files = ("transfer-settings.json", "auth.json", "config.json", "incoming/")

    def prepare(self):
        t = self.trial
        self.interrupts = t.stop_signal == "int"
        t.reset_service()
        t.control.post("/account", {"plan": "pro"})
        t.sign_in()
        self.user_id = t.control.get("/account")["id"]
        rng = t.rng
        # Packages of several files, some nested, one empty; one package holds a file of several
        # chunks; two packages ask for the same folder name.
        names = ["Alpha", "Beta", "Alpha"]
        self.expected = {}  # transfer id -> {file name: (size, crc32)}
        self.file_ids = {}  # transfer id -> [file id]
        for n, folder in enumerate(names):
            files = [ins.package_file(f"dir{i % 2}/sub/f{i}.bin" if i % 3 else f"f{i}.bin",
                                      size=rng.randrange(1, 300_000), seed=f"{n}-{i}")
                     for i in range(rng.randrange(2, 6))]
            if n == 0:
                files.append(ins.package_file("empty.txt", ""))
            if n == 1 and not self.interrupts:
                big = gs.CHUNK + rng.randrange(1, 4 * MIB)
                files.append(ins.package_file("chunks.bin", size=big, seed=f"{n}-big"))
            if n == 2 and self.interrupts:
                files += [ins.package_file(f"many/m{i:03}.bin", size=rng.randrange(64, 8000),
                                           seed=f"{n}-many-{i}")
                          for i in range(rng.randrange(100, ins.LIVE_DOWNLOAD_LIMIT + 1))]
            package = t.control.post("/incoming", {"id": f"tr_{n}", "folderName": folder,
                                                   "closed": True, "files": files})
            self.expected[package["id"]] = {f["name"]: (int(f["sizeBytes"]), f["crc32"])
                                            for f in package["files"]}
            self.file_ids[package["id"]] = [f["fileId"] for f in package["files"]]
        self.file_of_crc = {crc: file_id for tid, ids in self.file_ids.items()
                            for file_id, (_, crc) in zip(ids, self.expected[tid].values())}
        ensure(len(self.file_of_crc) == sum(len(ids) for ids in self.file_ids.values()),
               "two seeded files with one content")
        storage = t.control.get("/storage/folder")
        self.storage_folder, self.storage_prefix = storage["folder"], storage["pathPrefix"]
        self.file_of_path = {}
        t.control.post("/log/clear")
        # Every body waits for the one before; with hundreds of small files only a short wait
        # keeps a trial short.
        paces = [0, 2, 5] if self.interrupts else [0, 40, 120, 250]
        t.control.post("/settings", {"storagePaceMs": rng.choice(paces)})
        limit = rng.choice([None, 16, 32, 64])
        settings = {} if limit is None else {"downloadBandwidthLimitBps": limit * MIB}
        if self.interrupts:
            # More files at once, more of them between publishing and the ledger write at a stop.
            settings["maxConcurrentDownloads"] = rng.choice([5, 10, 16])
        write_transfer_settings(t.config_dir, settings)
        for method, path in (("GET", ins.LISTING), ("GET", ins.LIVE), ("POST", ins.LIVE),
                             ("GET", ins.MANIFESTS)):
            if rng.random() < 0.4:
                t.control.post("/faults", {"path": path, "method": method, "kind": "delay",
                                           "delayMs": rng.randrange(20, 300), "times": 0})
        self.dest = os.path.join(t.work_dir, "dest")
        os.mkdir(self.dest)

    def args(self):
        return ["incoming", "--json", "--output", "dest"]

    def started(self, entries):
        # As for push: a kill before the rotated refresh token is stored signs the user out.
        return any(e["path"] != REFRESH for e in entries)

    def checkpoint(self):
        name = ins.checkpoint_name(self.trial.env["TOVREL_SERVER"], self.user_id,
                                   os.path.realpath(self.dest))
        return gs.read_json(os.path.join(self.trial.config_dir, "incoming", name)), name

    def all_closed(self):
        state, _ = self.checkpoint()
        return state is not None and all(
            (state["packages"].get(t) or {}).get("closed") for t in self.expected)

    def wait_for_end(self, proc, timeout):
        deadline = time.monotonic() + timeout
        while proc.poll() is None and time.monotonic() < deadline:
            if self.all_closed():
                proc.send_signal(signal.SIGINT)
                proc.wait(self.STOP_TIMEOUT)
                return
            time.sleep(0.02)
        proc.wait(max(0.0, deadline - time.monotonic()))

    def succeeded(self, proc):
        return proc.returncode == 130 and self.all_closed()

    def work_done(self):
        return self.all_closed()

    def completed_before_kill(self):
        return self.all_closed()

    def check_final_output(self, proc):
        events = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        ensure(events and events[-1]["phase"] == "cancelled",
               f"the final run's last event is not cancelled: {proc.stdout[-500:]!r}")
        ensure(events[-1]["taskId"] == self.task_id, f"task id {events[-1]['taskId']}")
        ensure(proc.stderr == ins.STOPPING, f"the final run's stderr: {proc.stderr[-500:]!r}")

    def check_stopped(self, proc):
        # Every published file is listed by a ledger or already received: one that is not would
        # be fetched again by the next run, as a second copy beside it.
        received, ledger_keys, _ = self.promised([])
        state, _ = self.checkpoint()
        for receipt in ((state or {}).get("packages") or {}).values():
            root = os.path.join(self.dest, receipt["folder"])
            for rel, path in sorted(gs.walk_files(root).items()):
                if gs.is_engine_name(os.path.basename(rel)) or not os.path.isfile(path):
                    continue
                file_id = self.file_of_crc.get(file_crc32(path))
                ensure(file_id is not None,
                       f"after SIGINT: {receipt['folder']}/{rel} is no file of the package")
                ensure(file_id in received or file_id in ledger_keys,
                       f"after SIGINT: {receipt['folder']}/{rel} is on disk but neither received "
                       "nor listed by a ledger")
        # The cancelled event is the last: no file download goes on after it.
        self.check_final_output(proc)

    def file_of(self, path):
        """The seeded file a storage path serves, known by its content."""
        if path not in self.file_of_path:
            key = path[len(self.storage_prefix):] if path.startswith(self.storage_prefix) else None
            crc = None if key is None or "/" in key else file_crc32(
                os.path.join(self.storage_folder, key))
            self.file_of_path[path] = self.file_of_crc.get(crc)
        return self.file_of_path[path]

    def promised(self, entries):
        # Read after the kill, before the rerun: what the checkpoint calls received, and the
        # ledgers' files and the sidecars' chunks of every package folder.
        ledger_keys, chunk_starts = gs.resume_state(self.dest)
        state, _ = self.checkpoint()
        received = set()
        for receipt in ((state or {}).get("packages") or {}).values():
            received.update(receipt["received"])
        return received, ledger_keys, chunk_starts

    def check_rerun(self, promise, entries, stats):
        received, ledger_keys, chunk_starts = promise
        for e in gs.storage_gets(entries):
            file_id = self.file_of(e["path"])
            ensure(file_id is not None, f"a storage GET of an unknown object {e['path']}")
            ensure(file_id not in received,
                   f"fetched {file_id} again although the checkpoint lists it as received")
            ensure(file_id not in ledger_keys,
                   f"fetched {file_id} again although a ledger lists it")
            start = gs.range_start(e)
            ensure(start not in chunk_starts.get(file_id, set()),
                   f"fetched the chunk at {start} of {file_id} again although its sidecar "
                   "lists it")

    def check_result(self, all_entries, stats):
        state, checkpoint_name = self.checkpoint()
        ensure(state is not None, "no checkpoint")
        folders = {}
        for transfer_id, ids in self.file_ids.items():
            receipt = state["packages"].get(transfer_id)
            ensure(receipt is not None, f"no receipt of {transfer_id}")
            ensure(receipt["closed"] and receipt["active"] is None and
                   sorted(receipt["received"]) == sorted(ids),
                   f"the receipt of {transfer_id}: {receipt}")
            folders[receipt["folder"]] = transfer_id
        ensure(len(folders) == len(self.file_ids), f"packages share a folder: {folders}")
        top = sorted(os.listdir(self.dest))
        for name in top:
            path = os.path.join(self.dest, name)
            if name == ins.LOCK_NAME:
                ensure(stat.S_ISREG(os.lstat(path).st_mode), "the lock file is no regular file")
                continue
            ensure(stat.S_ISDIR(os.lstat(path).st_mode),
                   f"{name} in the destination is not a folder")
            if name not in folders:
                # A folder made just before a kill that came before the checkpoint named it: the
                # package gets another folder, this one stays, empty.
                ensure(listing(path) == [], f"a folder of no package holds {listing(path)}")
                stats["empty_folder_before_checkpoint"] += 1
        for folder, transfer_id in sorted(folders.items()):
            root = os.path.join(self.dest, folder)
            ensure(os.path.isdir(root), f"the package folder {folder} is missing")
            found = {}
            for rel, path in gs.walk_files(root).items():
                rel = rel.replace(os.sep, "/")
                info = os.lstat(path)
                ensure(stat.S_ISREG(info.st_mode), f"{folder}/{rel} is not a regular file")
                ensure(not gs.is_engine_name(os.path.basename(rel)),
                       f"left in the destination: {folder}/{rel}")
                found[rel] = (info.st_size, file_crc32(path))
            expected = self.expected[transfer_id]
            wrong = []
            for rel, want in sorted(expected.items()):
                if found.get(rel) != want:
                    wrong.append(f"{folder}/{rel}: found {found.get(rel)}, "
                                 f"the package holds {want}")
                    stats["bytes_lost"] += want[0]
                stats["bytes_checked"] += want[0]
            ensure(not wrong, "; ".join(wrong))
            for rel in sorted(set(found) - set(expected)):
                original = gs.copy_of(rel)
                ensure(original in expected and found[rel] == expected[original],
                       f"an unexpected file in the destination: {folder}/{rel}")
                ensure(not self.interrupts,
                       f"a second copy although every stop was a SIGINT: {folder}/{rel}")
                stats["second_copy_after_publish_kill"] += 1
        self.check_work_dir(["dest"])
        self.check_config_dir(extra=["incoming/" + checkpoint_name])


SCENARIOS = {cls.name: cls for cls in (PushScenario, GetScenario, IncomingScenario)}
