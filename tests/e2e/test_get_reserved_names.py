"""tovrel get and the files it did not make: names a sender may deliver or a user may own that
look like the engine's own temporaries survive later runs, and a resumable partial file of one
file is never taken for a leftover of another whose key ends alike."""

import json
import os

from . import get_support as gs
from .test_get import GetTestCase, text_file

UUID = "0b0e3c52-4f7a-4d1e-9a3b-51c2d7e8f901"
LOOKALIKE = f"..tovrel-keep.{UUID}.tmp"
MINE = f"..tovrel-mine.{UUID}.tmp"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class ReservedNamesTest(GetTestCase):
    def test_lookalike_temporaries_survive_a_later_get(self):
        files = [text_file(LOOKALIKE, "sent at the root\n"),
                 text_file(f"sub/{LOOKALIKE}", "sent in a folder\n"),
                 text_file("sub/plain.txt", "plain\n")]
        transfer = self.seed(files)
        total = sum(len(f["content"].encode()) for f in files)
        dest = os.path.join(self.work_dir, "dest")
        os.makedirs(os.path.join(dest, "sub"))
        # The user's own files of the same form, in the folders the downloads land in.
        own = {MINE: b"mine at the root\n",
               os.path.join("sub", MINE): b"mine in a folder\n",
               f"..tovrel-x.resume.json.{UUID}.tmp.bak": b"not a temporary\n"}
        for rel, data in own.items():
            with open(os.path.join(dest, rel), "wb") as f:
                f.write(data)

        for attempt in range(2):
            with self.subTest(attempt=attempt):
                run = self.get(transfer["link"], "-o", dest)
                self.assertRun(run, 0, stderr="", stdout=gs.downloaded_line(3, total, dest))
                found = gs.walk_files(dest)
                for rel, data in own.items():
                    self.assertIn(rel, found, sorted(found))
                    self.assertEqual(read_bytes(found[rel]), data, rel)
                # Every delivered file is on disk, under a name of its own.
                contents = {rel: read_bytes(path) for rel, path in found.items()}
                for entry in files:
                    holders = [rel for rel, data in contents.items()
                               if data == entry["content"].encode()]
                    self.assertEqual(len(holders), attempt + 1, (entry["name"], sorted(found)))
                    self.assertTrue(all(h not in own for h in holders), holders)

        # The delivered look-alikes took the reserved-name form, so no sweep can take them.
        self.assertEqual(read_bytes(os.path.join(dest, "_" + LOOKALIKE)), b"sent at the root\n")
        self.assertEqual(read_bytes(os.path.join(dest, "sub", "_" + LOOKALIKE)),
                         b"sent in a folder\n")

    def test_resumable_partial_of_a_file_whose_key_ends_alike_is_resumed(self):
        short_text, long_text = "short key\n" * 10, "the longer key\n" * 200
        transfer = self.seed([text_file("a.txt", short_text) | {"fileId": "fil_abc"},
                              text_file("b.txt", long_text) | {"fileId": "x-fil_abc"}])
        files_by_path = self.object_files(transfer)
        # One file at a time, the short key first: it looks at the folder before the other.
        self.write_transfer_settings({"maxConcurrentDownloads": 1})
        dest = os.path.join(self.work_dir, "dest")
        os.makedirs(dest)
        data = long_text.encode()
        partial = os.path.join(dest, ".tovrel-x-fil_abc.part")
        with open(partial, "wb") as f:
            f.write(data)
        with open(partial[:-len("part")] + "resume.json", "w") as f:
            f.write(json.dumps({"version": 2, "fileKey": "x-fil_abc", "fileSize": len(data),
                                "chunkSize": gs.CHUNK, "completed": [
                                    {"index": 0, "crc32": int(gs.crc_hex(data), 16),
                                     "len": len(data)}]}, separators=(",", ":")))

        run = self.get(transfer["link"], "--json", "-o", dest)
        self.assertDone(run, 2, len(short_text) + len(data), dest)
        fetched = sorted(files_by_path[e["path"]] for e in gs.storage_gets(self.requests()))
        self.assertEqual(fetched, ["fil_abc"])
        self.assertTree(dest, transfer["expected"])
