"""tovrel watch --upload-link and tovrel incoming --output together: one account receives while a
signed-out watch sends into that account's upload link. Files arrive while the watch runs; the
package closes only after the watch has stopped."""

import os
import time

from . import get_support as gs
from . import incoming_support as ins
from .harness import TovrelTestCase
from .watch_support import STOPPING, Watch

TITLE = "Joint drop"
FOLDER = "Joint_drop"  # the service's folder name for the title
DROPS = [("a.txt", b"alpha\n"),
         ("sub/b.bin", gs.generated(300_001, "joint b")),
         ("c.txt", b"charlie, dropped last\n")]


class WatchIntoIncomingTest(TovrelTestCase):
    timeout = 60

    def setUp(self):
        super().setUp()
        self.sign_in(plan="pro")
        self.user_id = self.control.get("/account")["id"]
        self.dest = os.path.join(self.work_dir, "dest")
        os.mkdir(self.dest)

    def wait_until(self, probe, timeout=20, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() >= deadline:
                self.fail(f"{what} not reached within {timeout}s")
            time.sleep(0.05)

    def receipt(self, transfer_id):
        name = ins.checkpoint_name(self.service.base_url, self.user_id,
                                   os.path.realpath(self.dest))
        state = gs.read_json(os.path.join(self.config_dir, "incoming", name))
        return None if state is None else state["packages"].get(transfer_id)

    def package_file_ids(self, transfer_id):
        package = next(p for p in self.control.get("/incoming")["packages"]
                       if p["id"] == transfer_id)
        return sorted(f["fileId"] for f in package["files"])

    def test_files_arrive_during_the_watch_and_the_package_closes_after_it(self):
        link = self.control.post("/upload-links", {"title": "drop box"})
        receiving = self.start("incoming", "--json", "-o", self.dest)
        watch = Watch(self, "drop", link=link)
        watch.start("--title", TITLE)
        transfer_id = watch.wait_transfer()
        package_root = os.path.join(self.dest, FOLDER)

        for rel, data in DROPS:
            path = os.path.join(watch.folder, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            arrived = os.path.join(package_root, rel)
            self.wait_until(lambda: os.path.exists(arrived), 30, f"{rel} in the destination")
            with open(arrived, "rb") as f:
                self.assertEqual(f.read(), data, rel)
            self.assertIsNone(watch.running.proc.poll(), f"the watch ended before {rel} arrived")
            self.assertIsNone(receiving.proc.poll(), "incoming ended")
            self.assertFalse(self.receipt(transfer_id)["closed"], f"closed at {rel}")

        # One more receiving pass while the watch runs: nothing more arrives, nothing closes.
        later = receiving.wait_for_event(lambda e: e.get("phase") == "waiting", 10,
                                         len(receiving.events()))
        self.assertIsNotNone(later, "no later receiving pass")
        self.assertFalse(self.receipt(transfer_id)["closed"])
        self.assertIsNone(watch.running.proc.poll(), "the watch ended by itself")

        stopped = watch.stop()
        self.assertEqual(stopped.code, 0, stopped.describe())
        self.assertEqual(stopped.stderr, STOPPING, stopped.describe())
        self.assertEqual(stopped.events[-1]["phase"], "done", stopped.describe())
        self.assertEqual(watch.session_view()["status"], "closed")

        self.wait_until(lambda: (self.receipt(transfer_id) or {}).get("closed"), 20,
                        "the package closed in the checkpoint")
        receipt = self.receipt(transfer_id)
        self.assertEqual((receipt["folder"], receipt["active"]), (FOLDER, None))
        self.assertEqual(sorted(receipt["received"]), self.package_file_ids(transfer_id))
        found = ins.user_files(package_root)
        self.assertEqual(sorted(found), sorted(rel for rel, _ in DROPS))
        for rel, data in DROPS:
            with open(found[rel], "rb") as f:
                self.assertEqual(f.read(), data, rel)
        self.assertEqual(ins.ledgers(package_root), [])

        receiving.interrupt()
        run = receiving.wait(30)
        self.assertRun(run, 130, stderr=ins.STOPPING)
        self.assertEqual({k: run.events[-1].get(k) for k in ("taskId", "kind", "phase")},
                         {"taskId": "incoming", "kind": "download", "phase": "cancelled"})
