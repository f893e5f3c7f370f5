"""tovrel get against the local service: whole trees byte for byte, resume after kill -9 and
Ctrl-C, hostile manifests, storage faults, expiring URLs, storage that ignores ranges, a full
disk, and the command's own cases (links, passwords, sign-in)."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from urllib.parse import urlsplit

from . import get_support as gs
from .harness import TovrelTestCase

CREATE = "/api/desktop/v1/downloads/create"
NOT_A_LINK = "error: that doesn't look like a tovrel link or slug\n"
NEEDS_PASSWORD = "error: this transfer is password-protected \u2014 retry with --password <pw>\n"
WRONG_PASSWORD = "error: wrong password\n"
DISK_FULL = "error: There isn\u2019t enough space in that folder.\n"
# The keys of a progress line, in their fixed order.
EVENT_KEYS = ["taskId", "kind", "phase", "doneBytes", "totalBytes", "speedBps", "etaSeconds",
              "fileCount", "filesDone", "currentFile", "link", "slug", "destDir", "error"]


def text_file(name, text):
    return {"name": name, "content": text}


def kill_seed(offset):
    base = os.environ.get("TOVREL_E2E_SEED")
    return (int(base) if base else random.SystemRandom().randrange(1, 2 ** 31)) + offset


class GetTestCase(TovrelTestCase):
    """Seeds transfers and checks what a get left in its folder."""

    def seed(self, files, **fields):
        """A transfer of these files; remembers what each should look like on disk."""
        transfer = self.seed_transfer(files, **fields)
        expected = {}
        for entry in files:
            if "content" in entry:
                expected[entry["name"]] = entry["content"].encode("utf-8")
            else:
                expected[entry["name"]] = ("generated", entry["sizeBytes"], entry["seed"])
        transfer["expected"] = expected
        return transfer

    def get(self, *args, **kwargs):
        run = self.tovrel("get", *args, **kwargs)
        self.assertNoSecrets(run)
        return run

    def assertNoSecrets(self, run):
        for marker in gs.SECRET_MARKERS:
            self.assertNotIn(marker, run.stdout + run.stderr, run.describe())

    def assertFileEqual(self, path, want, what):
        if isinstance(want, bytes):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), want, what)
        else:
            _, size, seed = want
            self.assertEqual(os.path.getsize(path), size, what)
            self.assertEqual(gs.sha256_of_file(path), gs.sha256_of_generated(size, seed), what)

    def assertTree(self, root, expected, leftovers_allowed=False):
        """root holds exactly the expected files. After interruptions the rules loosen: a "(n)"
        copy equal to its original (published before the ledger knew it), a partial file without
        its sidecar, a sidecar whose partial file is gone and the temporary file of an atomic
        replace may stay; the ledger never does."""
        found = gs.walk_files(root)
        for rel, want in expected.items():
            self.assertIn(rel, found, f"{rel} is missing from {sorted(found)}")
            self.assertFileEqual(found[rel], want, rel)
        for rel, path in found.items():
            if rel in expected:
                continue
            name = os.path.basename(rel)
            self.assertTrue(leftovers_allowed, f"unexpected {rel} in {sorted(found)}")
            if gs.is_engine_name(name):
                self.assertFalse(name.endswith(".download.json"), f"the ledger {rel} stayed")
                if name.endswith(".part"):
                    self.assertFalse(os.path.exists(path[:-len("part")] + "resume.json"),
                                     f"{rel} stayed with its sidecar")
                elif name.endswith(".resume.json"):
                    self.assertFalse(os.path.exists(path[:-len("resume.json")] + "part"), rel)
                else:
                    self.assertTrue(name.startswith("..") and name.endswith(".tmp"), rel)
                continue
            original = gs.copy_of(rel)
            self.assertIn(original, expected, f"unexpected {rel}")
            self.assertFileEqual(path, expected[original], f"{rel} differs from {original}")

    def assertDone(self, run, count, total, dest):
        """The final NDJSON event of a good run, with its counters."""
        self.assertRun(run, 0, stderr="")
        self.assertEqual(run.bad_json_lines, [], run.describe())
        self.assertEqual(run.stdout.count("\n"), len(run.events), run.describe())
        for event in run.events:
            present = [k for k in EVENT_KEYS if k in event]
            self.assertEqual(list(event), present, event)
            self.assertEqual((event["taskId"], event["kind"]), ("receive", "download"), event)
            self.assertEqual((event["totalBytes"], event["fileCount"]), (total, count), event)
        final = run.events[-1]
        self.assertEqual(final["phase"], "done", run.describe())
        self.assertEqual((final["doneBytes"], final["filesDone"], final["destDir"]),
                         (total, count, dest), final)
        self.assertNotIn("error", final)
        self.assertEqual([e["phase"] for e in run.events].count("done"), 1, run.describe())

    def assertFailed(self, run, error):
        """A failed --json run: the final event and the raw error line."""
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.stderr, f"error: {error}\n", run.describe())
        final = run.events[-1]
        self.assertEqual((final["phase"], final["error"]), ("error", error), final)
        self.assertNotIn("destDir", final)

    def download_id(self, transfer):
        found = [d["downloadId"] for d in self.control.get("/downloads")["downloads"]
                 if d["transferId"] == transfer["id"]]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def create_download(self, transfer):
        """The anonymous download of a transfer, made before the program asks for the same one
        (so that its manifest can be replaced first); the log starts empty afterwards."""
        reply = self.control.request("POST", CREATE,
                                     {"pagedManifest": True, "slug": transfer["slug"]})
        self.assertEqual(reply.status, 200, reply.body)
        download_id = reply.json()["downloadId"]
        page = self.control.request("GET", f"/api/desktop/v1/downloads/{download_id}/manifest"
                                           "?paged=1").json()
        paths = {f["fileId"]: urlsplit(f["url"]).path for f in page["files"]}
        self.control.post("/log/clear")
        return download_id, paths

    def object_files(self, transfer):
        """Storage path -> file id of every file of the transfer."""
        download_id, paths = self.create_download(transfer)
        return {path: file_id for file_id, path in paths.items()}

    @staticmethod
    def entry(name, text, rel, **fields):
        """A manifest entry for the stored object fil_{name} (its text), at rel."""
        data = text.encode("utf-8")
        entry = {"@object": f"fil_{name}", "fileId": f"fil_{name}",
                 "fileName": rel.replace("\\", "/").rstrip("/").rsplit("/", 1)[-1],
                 "relativePath": rel, "sizeBytes": str(len(data)), "crc32": gs.crc_hex(data)}
        entry.update(fields)
        return {k: v for k, v in entry.items() if v is not None}

    def write_transfer_settings(self, settings):
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(self.config_dir, "transfer-settings.json"), "w") as f:
            json.dump(settings, f)

    def since(self, mark):
        return self.requests()[mark:]

    def assertNoRefetch(self, entries, promised, files_by_path, label):
        """No storage GET of a file that the ledger listed, nor of a chunk a sidecar listed."""
        ledger_keys, chunk_starts = promised
        for entry in gs.storage_gets(entries):
            file_id = files_by_path.get(entry["path"])
            self.assertIsNotNone(file_id, entry["path"])
            self.assertNotIn(file_id, ledger_keys, f"{label}: fetched {file_id} again")
            self.assertNotIn(gs.range_start(entry), chunk_starts.get(file_id, set()),
                             f"{label}: fetched a listed chunk of {file_id} again")


class TreeTest(GetTestCase):
    FILES = [
        text_file("docs/readme.txt", "read me\n"),
        text_file("docs/nested/deeper/notes.md", "# notes\n" * 300),
        text_file("photos/\u00dcn\u00efc\u00f6d\u00e9 \u2013 \u00e9t\u00e9.txt",
                  "caf\u00e9 " * 999),
        text_file("\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb.txt", "\u3042" * 4000),
        text_file("empty.txt", ""),
        text_file("folder/empty-too.dat", ""),
        {"name": "top.bin", "sizeBytes": 70001, "seed": "top"},
    ]

    def test_tree_lands_byte_for_byte_in_both_modes(self):
        transfer = self.seed(self.FILES)
        total = sum(f.get("sizeBytes") or len(f["content"].encode()) for f in self.FILES)
        count = len(self.FILES)

        run = self.get(transfer["link"], "-o", "sortie d\u2019\u00e9t\u00e9")
        self.assertRun(run, 0, stderr="",
                       stdout=gs.downloaded_line(count, total, "sortie d\u2019\u00e9t\u00e9"))
        self.assertTree(os.path.join(self.work_dir, "sortie d\u2019\u00e9t\u00e9"),
                        transfer["expected"])

        dest = os.path.join(self.work_dir, "json out")
        run = self.get(transfer["slug"], "--json", "--output", dest)
        self.assertDone(run, count, total, dest)
        self.assertTree(dest, transfer["expected"])

        here = tempfile.mkdtemp(dir=self.work_dir)
        run = self.get(transfer["link"], cwd=here)
        self.assertRun(run, 0, stdout=gs.downloaded_line(count, total, "."), stderr="")
        self.assertTree(here, transfer["expected"])
        run = self.get(transfer["link"], "--json", cwd=tempfile.mkdtemp(dir=self.work_dir))
        self.assertDone(run, count, total, ".")

        # Signed out: every call goes without Authorization, storage calls included.
        for entry in self.requests():
            self.assertNotIn("authorization", [n.lower() for n in entry["headerNames"]], entry)
        creates = self.requests("POST", CREATE)
        self.assertEqual([c["body"] for c in creates],
                         [{"pagedManifest": True, "slug": transfer["slug"]}] * 4)


class GetCommandTest(GetTestCase):
    def test_links_that_name_no_transfer_send_nothing(self):
        for text in ["not a code", f"{self.service.base_url}/t/abc?def", "ABCDEF12", "a" * 33]:
            with self.subTest(text=text):
                run = self.get(text, "-o", "dest")
                self.assertRun(run, 1, stdout="", stderr=NOT_A_LINK)
                self.assertEqual(self.requests(), [])
                self.assertFalse(os.path.exists(os.path.join(self.work_dir, "dest")))

    def test_link_forms_and_sign_in(self):
        transfer = self.seed([text_file("a.txt", "alpha")])
        link = transfer["link"]
        for n, text in enumerate([transfer["slug"], link + "///", f"  {link}?x=1#top  "]):
            with self.subTest(text=text):
                self.control.post("/log/clear")
                run = self.get(text, "-o", f"d{n}")
                self.assertRun(run, 0, stdout=gs.downloaded_line(1, 5, f"d{n}"), stderr="")
                [create] = self.requests("POST", CREATE)
                self.assertEqual(create["body"], {"pagedManifest": True, "slug": transfer["slug"]})
                self.assertIsNone(create["auth"])
        self.sign_in()
        self.control.post("/log/clear")
        self.assertRun(self.get(link, "-o", "signed"), 0)
        [create] = self.requests("POST", CREATE)
        self.assertEqual(create["auth"], "access")

    def test_runs_that_end_before_any_file(self):
        with_files = self.seed([text_file("a.txt", "alpha")])
        empty = self.seed_transfer([])
        in_the_way = os.path.join(self.work_dir, "a file")
        with open(in_the_way, "w") as f:
            f.write("mine\n")
        manifest = "/api/desktop/v1/downloads/*/manifest"
        cases = [  # transfer, fault of the manifest, destination, error, totals as in the manifest
            (with_files, {"status": 500, "body": {"code": "BOOM", "message": "m"}}, "dest",
             "BOOM", False),
            (empty, None, "dest", "transfer has no files", False),
            (with_files, None, in_the_way, "io error: ", True),
        ]
        for transfer, fault, dest, error, totals in cases:
            with self.subTest(error=error):
                if fault:
                    self.queue_fault(manifest, "status", method="GET", **fault)
                run = self.get(transfer["slug"], "--json", "-o", dest)
                self.assertEqual(run.code, 1, run.describe())
                final = run.events[-1]
                self.assertTrue(final["error"].startswith(error), final)
                self.assertEqual(run.stderr, f"error: {final['error']}\n")
                self.assertEqual([e["phase"] for e in run.events],
                                 ["transferring", "error"] if totals else ["error"])
                self.assertEqual((final["totalBytes"], final["fileCount"]),
                                 (5, 1) if totals else (0, 0))
                self.assertFalse(os.path.exists(os.path.join(self.work_dir, "dest")))
        with open(in_the_way) as f:
            self.assertEqual(f.read(), "mine\n")

    def test_password_answers(self):
        transfer = self.seed([text_file("secret.txt", "s3cret")], password="open sesame 1")
        cases = [  # (arguments, fault answer of the creation or None, standard error)
            ([], None, NEEDS_PASSWORD),
            (["--password", "open sesame"], None, WRONG_PASSWORD),
            (["--password", "x"], {"code": "password_required", "message": "Sign"}, NEEDS_PASSWORD),
            (["--password", "x"], {"code": "Invalid_Password", "message": "m"}, WRONG_PASSWORD),
            (["--password", "x"], {"code": "e.PASSWORD_REQUIRED.INVALID_PASSWORD"},
             NEEDS_PASSWORD),
            (["--password", "x"], {"code": "invalid_password", "message": "password_required"},
             WRONG_PASSWORD),
        ]
        for args, fault, stderr in cases:
            with self.subTest(args=args, fault=fault):
                if fault:
                    self.queue_fault(CREATE, "status", status=403, body=fault)
                run = self.get(transfer["link"], "-o", "dest", *args)
                self.assertRun(run, 1, stdout="", stderr=stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work_dir, "dest")))
        run = self.get(transfer["link"], "-o", "dest", "--password", "open sesame 1")
        self.assertRun(run, 0, stdout=gs.downloaded_line(1, 6, "dest"), stderr="")
        self.assertEqual(self.requests("POST", CREATE)[-1]["body"],
                         {"pagedManifest": True, "password": "open sesame 1",
                          "slug": transfer["slug"]})


class InterruptTest(GetTestCase):
    """kill -9 at seeded random moments of a paced download, then reruns; Ctrl-C."""

    timeout = 120

    def kill_and_resume(self, seed, files, pace_ms, kills, window, transfer_settings=None):
        print(f"\n{self.id()}: kill seed {seed} (TOVREL_E2E_SEED reproduces it)",
              file=sys.stderr, flush=True)
        rng = random.Random(seed)
        transfer = self.seed(files)
        files_by_path = self.object_files(transfer)
        self.set_settings(storagePaceMs=pace_ms)
        if transfer_settings:
            self.write_transfer_settings(transfer_settings)
        dest = os.path.join(self.work_dir, "dest")
        total = sum(f.get("sizeBytes") or len(f["content"].encode()) for f in files)
        limit = (transfer_settings or {}).get("downloadBandwidthLimitBps")
        sizes = {f["fileId"]: f["sizeBytes"] for f in transfer["files"]}
        before = 0
        for round_ in range(kills + 1):
            promised = gs.resume_state(dest)
            mark = len(self.requests())
            running = self.start("get", transfer["link"], "--json", "-o", dest)
            if round_ < kills:
                moment = rng.uniform(*window)
                try:
                    running.proc.wait(moment)
                except subprocess.TimeoutExpired:
                    running.proc.kill()
            run = running.wait(self.timeout)
            label = f"round {round_} (seed {seed})"
            if limit:  # every byte written paid the bucket, which starts empty
                vouched = total if run.code == 0 else gs.resume_bytes(dest, sizes)
                self.assertLessEqual(vouched - before, limit * run.elapsed + gs.MIB, label)
                before = vouched
            self.assertNoSecrets(run)
            self.assertNoRefetch(self.since(mark), promised, files_by_path, label)
            if run.code == 0:
                self.assertDone(run, len(files), total, dest)
                break
            self.assertEqual(run.code, -9, f"{label}: {run.describe()}")
        self.assertEqual(run.code, 0, run.describe())
        self.assertTree(dest, transfer["expected"], leftovers_allowed=True)

    def test_kill_at_random_moments_then_resume(self):
        big = 3 * gs.CHUNK + 5 * gs.MIB + 7  # four chunks, the last one short
        files = [{"name": "media/big one.bin", "sizeBytes": big, "seed": "big"}]
        files += [{"name": f"small/{d}/f{i}.bin", "sizeBytes": 40000 + 997 * i, "seed": f"s{i}"}
                  for i, d in enumerate(["a", "a", "b", "b/c", "b/c", "\u00e9t\u00e9", "x", "y"])]
        files.append(text_file("small/empty.txt", ""))
        self.kill_and_resume(kill_seed(0), files, pace_ms=300, kills=3, window=(0.3, 2.5))

    def test_kill_with_bandwidth_limit_then_resume(self):
        files = [{"name": "two chunks.bin", "sizeBytes": gs.CHUNK + 3 * gs.MIB + 1, "seed": "two"}]
        files += [{"name": f"f{i}.txt", "sizeBytes": 30000 + i, "seed": f"b{i}"} for i in range(6)]
        self.kill_and_resume(kill_seed(1), files, pace_ms=150, kills=2, window=(0.3, 1.5),
                             transfer_settings={"downloadBandwidthLimitBps": 12 * gs.MIB})

    def test_ctrl_c_stops_and_the_rerun_continues(self):
        files = [{"name": f"dir/f{i}.bin", "sizeBytes": 50000 + i, "seed": f"c{i}"}
                 for i in range(12)]
        transfer = self.seed(files)
        files_by_path = self.object_files(transfer)
        self.set_settings(storagePaceMs=400)
        dest = os.path.join(self.work_dir, "dest")
        total = sum(f["sizeBytes"] for f in files)
        # First with --json: no "Stopped." line, the last event says "cancelled".
        running = self.start("get", transfer["link"], "--json", "-o", "dest")
        self.wait_for_request(gs.STORAGE_PATHS, method="GET", count=3)
        running.interrupt()
        run = running.wait(30)
        self.assertRun(run, 130, stderr="\nStopping\u2026\n")
        final = run.events[-1]
        self.assertEqual([final[k] for k in ("taskId", "kind", "phase", "totalBytes", "fileCount")],
                         ["receive", "download", "cancelled", total, len(files)], final)
        for key in ("error", "destDir", "link", "slug"):
            self.assertNotIn(key, final)

        promised = gs.resume_state(dest)
        mark = len(self.requests())
        running = self.start("get", transfer["link"], "-o", "dest")
        self.wait_for_request(gs.STORAGE_PATHS, method="GET",
                              count=len(gs.storage_gets(self.requests())) + 7)
        running.interrupt()
        run = running.wait(30)
        self.assertRun(run, 130, stdout="", stderr="\nStopping\u2026\nStopped.\n")
        self.assertNoRefetch(self.since(mark), promised, files_by_path, "after the first Ctrl-C")

        # Between the runs one finished file is changed (same size) and one goes away: the
        # ledger vouches for neither, so both come again, the changed one beside itself.
        ledger = gs.read_json(os.path.join(dest, gs.ledger_name(self.download_id(transfer))))
        done = {e["fileKey"].rsplit(":", 1)[0]: e["relativePath"] for e in ledger["completed"]}
        self.assertGreaterEqual(len(done), 2, ledger)
        (changed_id, changed), (gone_id, gone) = sorted(done.items())[:2]
        expected = dict(transfer["expected"])
        with open(os.path.join(dest, changed), "r+b") as f:
            expected[changed] = bytes(255 - b for b in f.read())
            f.seek(0)
            f.write(expected[changed])
        stem, ext = os.path.splitext(changed)
        expected[f"{stem} (1){ext}"] = transfer["expected"][changed]
        os.remove(os.path.join(dest, gone))
        ledger_keys, chunk_starts = gs.resume_state(dest)
        promised = (ledger_keys - {changed_id, gone_id}, chunk_starts)
        mark = len(self.requests())
        run = self.get(transfer["link"], "-o", "dest")
        self.assertRun(run, 0, stdout=gs.downloaded_line(len(files), total, "dest"), stderr="")
        self.assertNoRefetch(self.since(mark), promised, files_by_path, "after Ctrl-C")
        fetched = {files_by_path[e["path"]] for e in gs.storage_gets(self.since(mark))}
        self.assertLessEqual({changed_id, gone_id}, fetched)
        self.assertTree(dest, expected, leftovers_allowed=True)


ENGINE = "engine"  # lands under a name that is not one of the engine's own
DUP = "dup"  # lands at dup.txt or dup (1).txt
ELSEWHERE = "/elsewhere-redirect-target"
# Plain HTTP to a host that is not this computer (and never answers).
ELSEWHERE_HOST = "http://192.0.2.1:9/storage/tovrel-fake/x?X-Amz-Expires=60"
ANY_ERROR = object()


class HostileManifestTest(GetTestCase):
    """Manifests that lie: the files they may not write land nowhere, the others land inside."""

    def hostile_download(self, objects):
        """A transfer of these objects (name -> text) and its download, made ahead of the
        program, so that its manifest can be replaced."""
        transfer = self.seed([text_file(f"obj/{name}", text) | {"fileId": f"fil_{name}"}
                              for name, text in objects.items()])
        download_id, paths = self.create_download(transfer)
        return transfer["slug"], download_id, {name[4:]: path for name, path in paths.items()}

    def folders(self):
        root = tempfile.mkdtemp(dir=self.work_dir)
        dest, outside = os.path.join(root, "dest"), os.path.join(root, "outside")
        os.makedirs(dest)
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("keep\n")
        os.symlink(outside, os.path.join(dest, "linked"))
        with open(os.path.join(dest, "existing.txt"), "w") as f:
            f.write("old\n")
        return root, dest, outside

    def assertUntouched(self, root, dest, outside):
        self.assertEqual(sorted(os.listdir(root)), ["dest", "outside"])
        self.assertEqual(os.listdir(outside), ["keep.txt"])
        with open(os.path.join(outside, "keep.txt")) as f:
            self.assertEqual(f.read(), "keep\n")
        with open(os.path.join(dest, "existing.txt")) as f:
            self.assertEqual(f.read(), "old\n")
        self.assertEqual(os.readlink(os.path.join(dest, "linked")), outside)

    def test_one_manifest_full_of_lies(self):
        same = ("same one\n", "same two\n")
        rows = [  # object, relativePath, other fields, where it lands
            ("abs", "/abs/one.txt", {}, "abs/one.txt"),
            ("dotdot", "../../up/two.txt", {}, "up/two.txt"),
            ("backslash", "..\\..\\etc\\passwd", {}, "etc/passwd"),
            ("mixed", "..\\../a\\..\\b/./c.txt", {}, "a/b/c.txt"),
            ("drive", "C:\\Windows\\evil.txt", {}, "C_/Windows/evil.txt"),
            ("aux", "dev/aux.tar.gz", {}, "dev/_aux.tar.gz"),
            ("com1", "dev/COM1 ", {}, "dev/_COM1"),
            ("nul", "dev/nul.txt", {}, "dev/_nul.txt"),
            ("ledger", None, {}, ENGINE),  # named like the ledger of this very download
            ("victim", "sub/victim.bin", {}, "sub/victim.bin"),
            ("partial", "sub/.TOVREL-fil_victim.part", {}, ENGINE),
            ("sidecar", "sub/.tovrel-fil_victim.resume.json", {}, ENGINE),
            ("dup1", "dup.txt", {}, DUP),
            ("dup2", "dup.txt", {}, DUP),
            ("same1", "same/a.txt", {"fileId": "fil_same"}, "same/a.txt"),
            ("same2", "same/b.txt", {"fileId": "fil_same"}, "same/b.txt"),
            ("existing", "existing.txt", {}, "existing (1).txt"),
            ("linked", "linked/evil.txt", {}, None),
            ("small", "lies/small.bin", {"sizeBytes": "17"}, None),
            ("big", "lies/big.bin", {"sizeBytes": 4000}, None),
            ("crc", "crc/bad.txt", {"crc32": "00000000"}, None),
            ("huge", "huge/max.bin", {"sizeBytes": str(2 ** 64 - 1)}, None),
            ("half1", "huge/half1.bin", {"sizeBytes": str(2 ** 63)}, None),
            ("half2", "huge/half2.bin", {"sizeBytes": 2 ** 63 + 5}, None),
            ("http", "elsewhere/http.txt", {"@object": None}, None),
            ("redirect", "elsewhere/redirect.txt", {}, None),
        ]
        texts = {name: f"content of {name}\n" * (3 + i) for i, (name, *_) in enumerate(rows)}
        texts["same1"], texts["same2"] = same
        texts["victim"] = "v" * 3000
        texts["partial"] = "p" * 3000  # the victim's size: a partial file it could resume
        texts["sidecar"] = json.dumps({"version": 2, "fileKey": "fil_victim", "fileSize": 3000,
                                       "chunkSize": gs.CHUNK, "completed": [
                                           {"index": 0, "crc32": 0, "len": 3000}]})
        slug, download_id, paths = self.hostile_download(texts)
        entries = []
        for name, rel, fields, _ in rows:
            entries.append(self.entry(name, texts[name], rel or gs.ledger_name(download_id),
                                      **fields))
        entries[-2]["url"] = ELSEWHERE_HOST
        self.control.post(f"/downloads/{download_id}/entries", {"manifest": entries})
        self.queue_fault(paths["redirect"], "status", status=302, times=0,
                         headers={"Location": self.service.base_url + ELSEWHERE})
        root, dest, outside = self.folders()

        run = self.get(slug, "--json", "-o", dest, timeout=90)
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.events[-1]["phase"], "error", run.describe())
        self.assertUntouched(root, dest, outside)
        self.assertEqual(self.requests(path=ELSEWHERE), [])

        landed = {rel: path for rel, path in gs.walk_files(dest).items()
                  if not gs.is_engine_name(os.path.basename(rel))}
        contents = {}
        for rel, path in landed.items():
            if not os.path.islink(path):
                with open(path, "rb") as f:
                    contents[rel] = f.read().decode("utf-8", "replace")
        expected = {"existing.txt", "linked"}
        for name, rel, _, where in rows:
            with self.subTest(name=name, rel=rel):
                holders = sorted(r for r, text in contents.items() if text == texts[name])
                if where is None:
                    self.assertEqual(holders, [])
                elif where == ENGINE:
                    self.assertEqual(len(holders), 1, holders)
                    original = os.path.basename(rel or gs.ledger_name(download_id))
                    self.assertTrue(holders[0].endswith(original), holders)
                elif where == DUP:
                    self.assertEqual(len(holders), 1, holders)
                    self.assertIn(holders[0], ("dup.txt", "dup (1).txt"))
                else:
                    self.assertEqual(holders, [where])
                expected.update(holders)
        self.assertEqual(sorted(landed), sorted(expected))
        # A file whose CRC-32 failed leaves neither partial file nor sidecar behind.
        self.assertEqual(os.listdir(os.path.join(dest, "crc")), [])

    def test_each_lie_fails_with_its_own_text(self):
        bad_text = "the bad one\n" * 50
        cases = [  # name, entry fields, --json, error text (None: the link's, made below)
            ("crc", {"crc32": " DEADBEEF "}, True,
             f"CRC mismatch for bad.txt: expected DEADBEEF, got {gs.crc_hex(bad_text.encode())}"),
            ("crc-human", {"crc32": "deadbeef"}, False, "The transfer couldn\u2019t be completed."),
            ("linked", {"relativePath": "linked/bad.txt"}, True, None),
            ("lying size", {"sizeBytes": 100}, True,
             "download response carried an invalid Content-Range"),
            ("redirect", {}, True, "DOWNLOAD_HTTP_302"),
            ("http elsewhere", {"@object": None, "url": ELSEWHERE_HOST}, True, ANY_ERROR),
        ]
        for name, fields, as_json, error in cases:
            with self.subTest(name=name):
                self.control.post("/reset")
                slug, download_id, paths = self.hostile_download({"good": "good\n",
                                                                  "bad": bad_text})
                entries = [self.entry("good", "good\n", "good.txt"),
                           self.entry("bad", bad_text, "bad/bad.txt", **fields)]
                self.control.post(f"/downloads/{download_id}/entries", {"manifest": entries})
                if name == "redirect":
                    self.queue_fault(paths["bad"], "status", status=302,
                                     headers={"Location": self.service.base_url + ELSEWHERE})
                root, dest, outside = self.folders()
                if error is None:
                    error = ("download folder component is not a safe directory: "
                             + os.path.join(dest, "linked"))
                run = self.get(slug, *(["--json"] if as_json else []), "-o", dest)
                if error is ANY_ERROR:  # refused before any request, in words of its own
                    self.assertFailed(run, run.events[-1]["error"])
                    self.assertLess(run.elapsed, 20)
                    self.assertNotIn("192.0.2.1", run.stderr)
                elif as_json:
                    self.assertFailed(run, error)
                else:
                    self.assertRun(run, 1, stdout="", stderr=f"error: {error}\n")
                self.assertUntouched(root, dest, outside)
                with open(os.path.join(dest, "good.txt")) as f:
                    self.assertEqual(f.read(), "good\n")
                self.assertEqual(len(gs.storage_gets(self.requests(path=paths["bad"]))),
                                 0 if name in ("linked", "http elsewhere") else 1)
                if name.startswith("crc"):
                    self.assertEqual(os.listdir(os.path.join(dest, "bad")), [])

    def test_a_thousand_entries_over_many_pages(self):
        self.set_settings(manifestPageSize=37)
        texts = {f"t{i}": f"text {i}\n" * (i + 1) for i in range(10)}
        texts["empty"] = ""
        slug, download_id, _ = self.hostile_download(texts)
        entries = [self.entry(f"t{i}", texts[f"t{i}"], f"many/t{i}.txt") for i in range(10)]
        entries += [self.entry("empty", "", f"many/{i // 100}/e{i:03d}.txt", fileId=f"fil_e{i}")
                    for i in range(990)]
        self.control.post(f"/downloads/{download_id}/entries", {"manifest": entries})
        folder = "/dev/shm" if os.path.isdir("/dev/shm") else self.work_dir
        dest = tempfile.mkdtemp(dir=folder, prefix="tovrel-e2e-many-")
        self.addCleanup(shutil.rmtree, dest, ignore_errors=True)
        run = self.get(slug, "-o", dest, timeout=120)
        total = sum(len(t.encode()) for t in texts.values())
        self.assertRun(run, 0, stdout=gs.downloaded_line(1000, total, dest), stderr="")
        found = gs.walk_files(dest)
        self.assertEqual(len(found), 1000, sorted(found)[:20])
        for i in range(10):
            with open(os.path.join(dest, "many", f"t{i}.txt")) as f:
                self.assertEqual(f.read(), texts[f"t{i}"])
        self.assertEqual(os.path.getsize(os.path.join(dest, "many", "9", "e989.txt")), 0)
        pages = self.requests("GET", f"/api/desktop/v1/downloads/{download_id}/manifest")
        self.assertEqual(len(pages), -(-1000 // 37))
        self.assertEqual(len(gs.storage_gets(self.requests())), 10)


class StorageTest(GetTestCase):
    """What storage does wrong: bodies of the wrong length, cut connections, expired URLs,
    ranges ignored."""

    timeout = 90

    def test_body_faults_are_retried_or_not(self):
        size = 300007
        transfer = self.seed([{"name": "f.bin", "sizeBytes": size, "seed": "faulty"}])
        [(path, _)] = self.object_files(transfer).items()
        cases = [  # fault kind, its fields, requests, error (None: success)
            ("short", {"deltaBytes": 10}, 2, None),
            ("cut", {"cutAfter": 1000}, 2, None),
            ("status", {"status": 503, "bodyText": "busy"}, 2, None),
            ("long", {"deltaBytes": 1}, 1, "server sent more bytes than expected"),
            ("status", {"status": 404, "bodyText": "<Error>gone</Error>"}, 1, "DOWNLOAD_HTTP_404"),
        ]
        for n, (kind, fields, count, error) in enumerate(cases):
            with self.subTest(kind=kind, fields=fields):
                self.control.post("/log/clear")
                self.queue_fault(path, kind, method="GET", **fields)
                dest = os.path.join(self.work_dir, f"d{n}")
                run = self.get(transfer["link"], "--json", "-o", dest)
                self.assertEqual(len(gs.storage_gets(self.requests())), count)
                if error is None:
                    self.assertDone(run, 1, size, dest)
                    self.assertTree(dest, transfer["expected"])
                else:
                    self.assertFailed(run, error)
                    self.assertFalse(os.path.exists(os.path.join(dest, "f.bin")))

    def test_urls_that_expire_mid_run_are_renewed_once(self):
        files = [{"name": f"f{i:02d}.bin", "sizeBytes": 20000 + i, "seed": f"e{i}"}
                 for i in range(20)]
        transfer = self.seed(files)
        self.set_settings(presignTtlSeconds=5, storagePaceMs=600)
        running = self.start("get", transfer["link"], "--json", "-o", "dest")
        # The first manifest's URLs are signed for 5 s; renewed ones last.
        self.wait_for_request(gs.STORAGE_PATHS, method="GET")
        self.set_settings(presignTtlSeconds=3600)
        run = running.wait(60)
        self.assertNoSecrets(run)
        self.assertDone(run, len(files), sum(f["sizeBytes"] for f in files),
                        os.path.join("dest"))
        self.assertTree(os.path.join(self.work_dir, "dest"), transfer["expected"])
        self.assertEqual(len(self.requests("POST", "/api/desktop/v1/downloads/*/renew")), 1)
        refused = [e for e in gs.storage_gets(self.requests()) if e["status"] == 403]
        self.assertTrue(refused, "no URL expired during the run")

    def test_a_renewal_that_changes_a_file_is_refused(self):
        texts = [f"file {i}\n" * (100 + i) for i in range(8)]
        transfer = self.seed([text_file(f"f{i}.txt", t) | {"fileId": f"fil_r{i}"}
                              for i, t in enumerate(texts)])
        download_id, _ = self.create_download(transfer)
        entries = [self.entry(f"r{i}", t, f"f{i}.txt") for i, t in enumerate(texts)]
        renewed = [dict(e) for e in entries]
        renewed[0]["sizeBytes"] = "1"
        self.control.post(f"/downloads/{download_id}/entries",
                          {"manifest": entries, "renew": renewed})
        self.write_transfer_settings({"maxConcurrentDownloads": 1})
        self.set_settings(presignTtlSeconds=5, storagePaceMs=1000)
        run = self.get(transfer["slug"], "--json", "-o", "dest")
        self.assertFailed(run, "renewed manifest changed file identity for f0.txt")
        self.assertGreaterEqual(len(self.requests("POST", "/api/desktop/v1/downloads/*/renew")), 1)
        dest = os.path.join(self.work_dir, "dest")
        ledger_keys, _ = gs.resume_state(dest)
        self.assertIn("fil_r0", ledger_keys)
        self.assertLess(len(ledger_keys), len(texts))
        for i, text in enumerate(texts):  # the files done before the renewal stay
            path = os.path.join(dest, f"f{i}.txt")
            self.assertEqual(os.path.exists(path), f"fil_r{i}" in ledger_keys, path)
            if os.path.exists(path):
                with open(path) as f:
                    self.assertEqual(f.read(), text)

    def test_storage_that_ignores_ranges(self):
        fresh, resumed = gs.CHUNK + 100003, gs.CHUNK + 200009
        transfer = self.seed([{"name": "fresh.bin", "sizeBytes": fresh, "seed": "fresh",
                               "fileId": "fil_fresh"},
                              {"name": "resumed.bin", "sizeBytes": resumed, "seed": "resumed",
                               "fileId": "fil_resumed"}])
        files_by_path = self.object_files(transfer)
        path_of = {file_id: path for path, file_id in files_by_path.items()}
        self.set_settings(storageIgnoresRange=True)
        dest = os.path.join(self.work_dir, "dest")
        os.makedirs(dest)
        # What an earlier run left of resumed.bin: its first chunk, recorded in the sidecar.
        first = gs.generated(resumed, "resumed")[:gs.CHUNK]
        with open(os.path.join(dest, ".tovrel-fil_resumed.part"), "wb") as f:
            f.write(first)
            f.truncate(resumed)
        with open(os.path.join(dest, ".tovrel-fil_resumed.resume.json"), "w") as f:
            f.write(json.dumps({"version": 2, "fileKey": "fil_resumed", "fileSize": resumed,
                                "chunkSize": gs.CHUNK, "completed": [
                                    {"index": 0, "crc32": int(gs.crc_hex(first), 16),
                                     "len": gs.CHUNK}]}, separators=(",", ":")))

        run = self.get(transfer["link"], "--json", "-o", dest)
        self.assertFailed(run, "server ignored Range request mid-file")
        gets = gs.storage_gets(self.requests())
        self.assertEqual(sorted((files_by_path[e["path"]], gs.range_start(e)) for e in gets),
                         [("fil_fresh", 0), ("fil_resumed", gs.CHUNK)])

        self.control.post("/log/clear")
        run = self.get(transfer["link"], "--json", "-o", dest)
        self.assertDone(run, 2, fresh + resumed, dest)
        gets = gs.storage_gets(self.requests())
        self.assertEqual([e["path"] for e in gets], [path_of["fil_resumed"]])
        self.assertTree(dest, transfer["expected"])


class DiskFullTest(GetTestCase):
    """A destination that fills up: the files published before stay, the rerun fetches the rest."""

    timeout = 90

    def test_full_destination(self):
        small = [{"name": f"s{i}.bin", "sizeBytes": 300000 + i, "seed": f"d{i}"} for i in range(3)]
        big = {"name": "big.bin", "sizeBytes": 6 * gs.MIB + 3, "seed": "dbig"}
        transfer = self.seed(small + [big])
        files_by_path = self.object_files(transfer)
        [big_path] = [p for p, file_id in files_by_path.items()
                      if file_id == transfer["files"][-1]["fileId"]]
        # The big file starts only after the small ones are published.
        self.queue_fault(big_path, "delay", method="GET", delayMs=2500)
        total = sum(f["sizeBytes"] for f in small) + big["sizeBytes"]
        mount = os.path.join(self._tmp, "full")
        dest = os.path.join(mount, "dest")
        space = gs.PrivateTmpfs.open(mount, "3m")
        if space is not None:
            self.addCleanup(space.close)
            prefix, limit, seen = space.prefix(), None, space.outside(dest)
            stderr = DISK_FULL
        elif gs.can_limit_file_size():
            # A write past the limit fails with "File too large", worded as no other sentence.
            os.makedirs(mount, exist_ok=True)
            prefix, limit, seen, stderr = (), 2 * gs.MIB, dest, None
        else:
            self.skipTest("neither a private tmpfs nor a file size limit can be had here")
        run = gs.run_program(["get", transfer["link"], "-o", dest], self.env, self.work_dir,
                             self.timeout, prefix=prefix, file_size_limit=limit)
        self.assertNoSecrets(run)
        self.assertEqual((run.code, run.stdout), (1, ""), run.describe())
        if stderr is not None:
            self.assertEqual(run.stderr, stderr, run.describe())
        else:
            self.assertTrue(run.stderr.startswith("error: "), run.describe())
        expected_small = {f["name"]: transfer["expected"][f["name"]] for f in small}
        for rel, want in expected_small.items():
            self.assertFileEqual(os.path.join(seen, rel), want, rel)
        promised = gs.resume_state(seen)
        self.assertEqual(len(promised[0]), 3, "the ledger lost the published files")

        if space is not None:
            space.resize("64m")
        mark = len(self.requests())
        run = gs.run_program(["get", transfer["link"], "-o", dest], self.env, self.work_dir,
                             self.timeout, prefix=prefix)
        self.assertRun(run, 0, stdout=gs.downloaded_line(4, total, dest), stderr="")
        gets = gs.storage_gets(self.since(mark))
        self.assertEqual({e["path"] for e in gets}, {big_path})
        self.assertTree(seen, transfer["expected"], leftovers_allowed=True)
