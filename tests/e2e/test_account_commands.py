"""ls, rm, upload-links, the incoming listing and logout, signed in against the local service."""

import json
import unittest

from .harness import TovrelTestCase

TRANSFERS = "/api/desktop/v1/transfers"
UPLOAD_LINKS = "/api/upload-links"
INCOMING = "/api/desktop/v1/incoming"
LOGOUT = "/api/desktop/v1/auth/logout"
HEADER = (f"{'ID':<26} {'TITLE':<24} {'SIZE':>10} {'FILES':>6} {'STATUS':<9} {'EXPIRES':<20} "
          "LINK\n")


def row(id_, title, size, files, status, expires, link):
    return f"{id_:<26} {title:<24} {size:>10} {files:>6} {status:<9} {expires:<20} {link}\n"


class SignedInTest(TovrelTestCase):
    plan = "pro"

    def setUp(self):
        super().setUp()
        self.sign_in(plan=self.plan)

    def assertPrettyJson(self, run):
        """Standard output is one value printed with a two-space indent and sorted keys."""
        value = json.loads(run.stdout)
        self.assertEqual(run.stdout, json.dumps(value, indent=2, sort_keys=True,
                                                ensure_ascii=False) + "\n")
        return value


class LsTest(SignedInTest):
    plan = "free"

    def test_table_and_json(self):
        base = self.service.base_url
        ready = self.seed_transfer(None, title="Holiday photos", status="READY",
                                   totalBytes=1536, fileCount=3,
                                   expiresAt="2025-01-31T12:00:00.000Z")
        long = self.seed_transfer(None, title="x" * 25, status="READY", totalBytes=5 * 2 ** 30,
                                  fileCount=1, expiresAt=None)
        pending = self.seed_transfer(None, title="\x1b[31mred", status="DRAFT", incoming=True,
                                     expiresAt="2026-02-03T04:05:06Z",
                                     extra={"totalBytes": "+42 ", "fileCount": "n/a"})
        draft = self.seed_transfer(None, status="DRAFT", slug="", expiresAt=None,
                                   extra={"title": 7})
        run = self.tovrel("ls")
        # Newest first, as the service lists them.
        self.assertRun(run, 0, stderr="", stdout=HEADER + "".join([
            row(draft["id"], "", "0 B", "0", "DRAFT", "\u2014", ""),
            row(pending["id"], "\ufffd[31mred", "42 B", "", "PENDING", "2026-02-03 04:05:06", ""),
            row(long["id"], "x" * 23 + "\u2026", "5.0 GB", "1", "READY", "\u2014",
                f"{base}/t/{long['slug']}"),
            row(ready["id"], "Holiday photos", "1.5 KB", "3", "READY", "2025-01-31 12:00:00",
                f"{base}/t/{ready['slug']}"),
        ]))

        run = self.tovrel("ls", "--json")
        self.assertRun(run, 0, stderr="")
        reply = self.assertPrettyJson(run)
        self.assertEqual([t["id"] for t in reply["transfers"]],
                         [draft["id"], pending["id"], long["id"], ready["id"]])
        self.assertEqual(reply["transfers"][1]["title"], "\x1b[31mred")  # escaped, not replaced
        self.assertIn('"\\u001b[31mred"', run.stdout)
        self.assertNotIn("No transfers.", run.stdout)

    def test_hint_line_and_empty_listing(self):
        self.set_account(canDownloadWhenReady=True)
        self.assertRun(self.tovrel("ls"), 0, stdout="No transfers.\n", stderr="")
        run = self.tovrel("ls", "--json")
        self.assertRun(run, 0, stderr="",
                       stdout='{\n  "canDownloadWhenReady": true,\n  "transfers": []\n}\n')
        seeded = self.seed_transfer(None, status="READY", expiresAt="2030-05-06T07:08:09Z")
        run = self.tovrel("ls")
        self.assertRun(run, 0, stderr="", stdout=(
            "Receive pending files: tovrel get <ID> --when-ready --output <DIR>\n" + HEADER
            + row(seeded["id"], "", "0 B", "0", "READY", "2030-05-06 07:08:09",
                  f"{self.service.base_url}/t/{seeded['slug']}")))


class RmTest(SignedInTest):
    plan = "free"

    def test_deletes_the_transfer(self):
        keep = self.seed_transfer(None, title="keep")
        gone = self.seed_transfer(None, title="gone")
        self.assertRun(self.tovrel("rm", gone["id"]), 0, stdout=f"Deleted transfer {gone['id']}.\n",
                       stderr="")
        self.assertEqual([t["id"] for t in self.transfers()], [keep["id"]])

    def test_unknown_transfer(self):
        run = self.tovrel("rm", "tr_missing")
        self.assertRun(run, 1, stdout="", stderr="error: That transfer is no longer available. "
                       "Check the original link.\n")

    def test_ids_that_are_not_one_path_segment_are_refused_before_any_request(self):
        self.control.post("/log/clear")
        for bad in ("../tr_x", "tr/x", "tr.x", "a" * 129, ""):
            with self.subTest(id=bad):
                run = self.tovrel("rm", bad)
                self.assertRun(run, 1, stdout="",
                               stderr="error: The transfer couldn\u2019t be completed.\n")
        self.assertEqual(self.requests(), [])


class RmSignedOutTest(TovrelTestCase):

    def test_asks_for_a_sign_in_and_sends_nothing(self):
        self.assertRun(self.tovrel("rm", "tr_x"), 1, stdout="",
                       stderr="error: Run tovrel login first.\n")
        self.assertEqual(self.requests(), [])


class UploadLinksTest(SignedInTest):

    def test_list_and_create(self):
        run = self.tovrel("upload-links")
        self.assertRun(run, 0, stderr="", stdout='{\n  "uploadLinks": []\n}\n')
        get = self.requests(path=UPLOAD_LINKS)[-1]
        self.assertEqual((get["method"], get["body"]), ("GET", None))

        run = self.tovrel("upload-links", "--title", "Inbox")
        self.assertRun(run, 0, stderr="")
        created = self.assertPrettyJson(run)
        self.assertEqual((created["title"], created["hasPassword"]), ("Inbox", False))
        post = self.requests(path=UPLOAD_LINKS)[-1]
        self.assertEqual((post["method"], post["body"]), ("POST", {"password": None,
                                                                   "title": "Inbox"}))

        run = self.tovrel("upload-links", "--title", "", "--password", "s3cret-pw")
        self.assertRun(run, 0, stderr="")
        self.assertEqual(self.requests(path=UPLOAD_LINKS)[-1]["body"],
                         {"password": "s3cret-pw", "title": ""})

        listed = self.assertPrettyJson(self.tovrel("upload-links"))
        self.assertEqual([link["title"] for link in listed["uploadLinks"]], ["Inbox", ""])


class IncomingListingTest(SignedInTest):

    def test_human_and_json(self):
        self.control.post("/incoming", {"id": "tr_draft", "title": "From Bob", "status": "DRAFT",
                                        "folderName": "bob"})
        self.control.post("/incoming", {"id": "tr_ready", "status": "READY",
                                        "folderName": "Carol\x07s files", "closed": True,
                                        "files": [{"name": "a.txt", "content": "hello"}]})
        run = self.tovrel("incoming")
        self.assertRun(run, 0, stderr="", stdout=("tr_draft  PENDING  From Bob\n"
                                                  "tr_ready  READY  Carol\ufffds files\n"))

        run = self.tovrel("incoming", "--json")
        self.assertRun(run, 0, stderr="")
        file_id = self.control.get("/incoming")["packages"][1]["files"][0]["fileId"]
        self.assertEqual(run.stdout, json.dumps({"packages": [
            {"id": "tr_draft", "title": "From Bob", "status": "DRAFT", "folderName": "bob",
             "closed": False, "files": []},
            {"id": "tr_ready", "title": None, "status": "READY", "folderName": "Carol\x07s files",
             "closed": True, "files": [{"fileId": file_id, "name": "a.txt", "sizeBytes": 5,
                                        "crc32": "3610a686"}]},
        ], "nextCursor": None}, separators=(",", ":")) + "\n")

    def test_first_page_only(self):
        self.set_settings(incomingPageSize=1)
        for name in ("one", "two"):
            self.control.post("/incoming", {"id": f"tr_{name}", "title": name})
        self.assertRun(self.tovrel("incoming"), 0, stdout="tr_one  PENDING  one\n", stderr="")
        run = self.tovrel("incoming", "--json")
        self.assertRun(run, 0, stderr="")
        page = json.loads(run.stdout)
        self.assertEqual([p["id"] for p in page["packages"]], ["tr_one"])
        self.assertTrue(page["nextCursor"])
        self.assertEqual([bool(e["query"]) for e in self.requests(path=INCOMING)], [False, False])

    def test_empty(self):
        self.assertRun(self.tovrel("incoming"), 0, stdout="", stderr="")
        self.assertRun(self.tovrel("incoming", "--json"), 0, stderr="",
                       stdout='{"packages":[],"nextCursor":null}\n')


class LogoutTest(TovrelTestCase):

    def test_signs_out_here_and_at_the_service(self):
        self.sign_in()
        token = self.stored_refresh_token()
        self.assertRun(self.tovrel("logout"), 0, stdout="Signed out.\n", stderr="")
        self.assertIsNone(self.stored_refresh_token())
        self.assertIsNone(self.read_config_file("auth.json"))
        self.assertEqual(self.requests(path=LOGOUT)[-1]["body"], {"refreshToken": token})
        statuses = {t["token"]: t["status"] for t in self.control.get("/tokens")["tokens"]}
        self.assertEqual(statuses[token], "revoked")
        self.assertRun(self.tovrel("ls"), 1, stdout="", stderr="error: Run tovrel login first.\n")

    def test_signed_out_sends_nothing(self):
        self.assertRun(self.tovrel("logout"), 0, stdout="Signed out.\n", stderr="")
        self.assertEqual(self.requests(), [])

    def test_unreachable_service_still_signs_out(self):
        self.sign_in()
        self.queue_fault(LOGOUT, "close")
        self.assertRun(self.tovrel("logout"), 0, stdout="Signed out.\n", stderr="")
        self.assertIsNone(self.stored_refresh_token())
        self.assertIsNone(self.read_config_file("auth.json"))


class ServerChoiceTest(TovrelTestCase):
    """The saved server, --server and TOVREL_SERVER."""

    def setUp(self):
        super().setUp()
        self.sign_in()  # saves the local service as the default server

    def test_blank_server_option_silences_the_variable(self):
        run = self.tovrel("ls", "--server", "  ", env={"TOVREL_SERVER": "http://127.0.0.1:9"})
        self.assertRun(run, 0, stdout="No transfers.\n", stderr="")

    def test_variable_is_trimmed(self):
        run = self.tovrel("ls", env={"TOVREL_SERVER": f"  {self.service.base_url}/ \t"})
        self.assertRun(run, 0, stdout="No transfers.\n", stderr="")

    def test_option_wins_over_the_variable(self):
        run = self.tovrel("ls", "--server", self.service.base_url,
                          env={"TOVREL_SERVER": "http://127.0.0.1:9"})
        self.assertRun(run, 0, stdout="No transfers.\n", stderr="")


if __name__ == "__main__":
    unittest.main()
