"""login: the browser sign-in against the local service, and what it leaves on disk."""

import json
import os
import stat
import time
import unittest

from .harness import DEFAULT_EMAIL, TovrelTestCase

LINK_NEW = "/api/desktop/v1/auth/link/new"
LINK_RESOLVE = "/api/desktop/v1/auth/link/resolve"
LINK_LOGIN = "/api/desktop/v1/auth/link/login"
REFRESH = "/api/desktop/v1/auth/refresh"
WAITING = "Waiting for you\u2026\n"


def instructions(address, code, opened=True):
    return (f"Finish signing in in your browser:\n\n  {address}\n\nCode: {code}\n"
            + ("Browser opened.\n" if opened else "") + WAITING)


class LoginTest(TovrelTestCase):

    def recording_browser(self):
        """A BROWSER program that writes its arguments, one a line, to a file; returns both."""
        script = os.path.join(self.work_dir, "browser.sh")
        record = os.path.join(self.work_dir, "browser-args")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '{record}.tmp'\n"
                    f"mv '{record}.tmp' '{record}'\n")
        os.chmod(script, stat.S_IRWXU)
        return script, record

    def read_record(self, record, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(record):
                with open(record, encoding="utf-8") as f:
                    return f.read()
            time.sleep(0.05)
        self.fail("the browser was not started")

    def start_login(self, *args, env=None):
        login = self.start("login", *args, env=env)
        self.assertTrue(login.wait_for_output(WAITING, stream="stdout"), "".join(login.output()))
        return login

    def test_sign_in_approved_in_the_browser(self):
        script, record = self.recording_browser()
        login = self.start_login(env={"BROWSER": script})
        pending = self.control.get("/signin")["signIns"]
        self.assertEqual(len(pending), 1)
        code = pending[0]["code"]
        address = f"{self.service.base_url}/link/{code}"
        self.assertEqual(login.output()[0], instructions(address, code))
        self.assertEqual(self.read_record(record), f"1\n{address}\n")

        self.control.post("/signin/approve", {"code": code})
        run = login.wait()
        self.assertRun(run, 0, stdout=instructions(address, code)
                       + f"Signed in as {DEFAULT_EMAIL}.\n", stderr="")

        # The override became the default server; the sign-in belongs to it.
        self.assertEqual(self.read_config_file("config.json"),
                         '{\n  "serverUrl": "' + self.service.base_url + '"\n}')
        auth = json.loads(self.read_config_file("auth.json"))
        self.assertEqual(auth["serverUrl"], self.service.base_url)
        self.assertIsNone(auth["refreshToken"])  # the token lives in the keyring only
        self.assertEqual(auth["user"]["email"], DEFAULT_EMAIL)
        self.assertEqual(auth["user"]["plan"], "free")
        token = self.stored_refresh_token()
        self.assertIsNotNone(token)
        live = {t["token"] for t in self.control.get("/tokens?kind=refresh")["tokens"]
                if t["status"] == "live"}
        self.assertIn(token, live)
        self.assertNotIn(token, self.read_config_file("auth.json"))
        for name in ("config.json", "auth.json"):
            mode = os.stat(os.path.join(self.config_dir, name)).st_mode & 0o777
            self.assertEqual(mode, 0o600, name)

    def test_later_commands_run_signed_in(self):
        self.sign_in()
        first_token = self.stored_refresh_token()
        for _ in range(2):
            self.assertRun(self.tovrel("ls"), 0, stdout="No transfers.\n", stderr="")
        self.assertEqual(len(self.requests(path=LINK_NEW)), 1)
        # Each process refreshes once, and keeps the rotated refresh token for the next one.
        self.assertEqual(len(self.requests(path=REFRESH)), 2)
        self.assertNotEqual(self.stored_refresh_token(), first_token)

    def test_expired_code_ends_the_login(self):
        login = self.start_login()
        self.control.post("/signin/expire", {})
        run = login.wait()
        self.assertRun(run, 1, stderr="error: Code expired. Run `tovrel login` again.\n")
        self.assertTrue(run.stdout.endswith(WAITING), run.describe())
        self.assertEqual(self.requests(path=LINK_LOGIN), [])
        self.assertIsNone(self.stored_refresh_token())
        self.assertIsNone(self.read_config_file("auth.json"))

    def test_switching_server_forgets_the_other_sign_in(self):
        self.sign_in()
        # Same server, then an abandoned login on a different spelling of it: localhost.
        other = self.service.base_url.replace("127.0.0.1", "localhost")
        login = self.start_login("--server", other)
        self.assertEqual(self.read_config_file("config.json"),
                         '{\n  "serverUrl": "' + other + '"\n}')
        self.assertIsNone(self.stored_refresh_token())
        self.assertIsNone(self.read_config_file("auth.json"))
        login.kill()

    def test_transient_troubles_keep_polling(self):
        self.set_settings(autoApprove=True)
        self.queue_fault(LINK_RESOLVE, "status", status=503, body={"code": "UNAVAILABLE"})
        self.queue_fault(LINK_LOGIN, "status", status=409, body={"code": "LINK_NOT_APPROVED"})
        run = self.tovrel("login")
        self.assertRun(run, 0, stderr="")
        self.assertTrue(run.stdout.endswith(f"Signed in as {DEFAULT_EMAIL}.\n"), run.describe())
        self.assertEqual(len(self.requests(path=LINK_RESOLVE)), 3)
        self.assertEqual(len(self.requests(path=LINK_LOGIN)), 2)

    def canned_link_login(self, approve_url, key="approveUrl"):
        """Logs in with a link reply that carries approve_url under `key`; returns the run, the
        code and what the browser was asked to open."""
        pending = self.control.post("/signin/new", {})
        self.queue_fault(LINK_NEW, "status", status=200, body={
            "code": pending["code"], "pendingToken": pending["pendingToken"], key: approve_url})
        script, record = self.recording_browser()
        if os.path.exists(record):
            os.remove(record)
        login = self.start_login(env={"BROWSER": script})
        opened = self.read_record(record)
        self.control.post("/signin/approve", {"code": pending["code"]})
        run = login.wait()
        self.assertRun(run, 0, stderr="")
        return run, pending["code"], opened

    def test_foreign_plain_http_address_is_not_opened(self):
        run, code, opened = self.canned_link_login("http://phish.example/link/ABCD")
        own = f"{self.service.base_url}/link/{code}"
        self.assertEqual(opened, f"1\n{own}\n")
        self.assertTrue(run.stdout.startswith(instructions(own, code)), run.describe())

    def test_service_address_is_shown_without_control_characters(self):
        address = "https://tovrel.example/link/a\x1b[2Jb"
        run, code, opened = self.canned_link_login(address)
        self.assertEqual(opened, f"1\n{address}\n")  # opened as given, one argument
        self.assertTrue(run.stdout.startswith(
            instructions("https://tovrel.example/link/a\ufffd[2Jb", code)), run.describe())

    def test_approval_address_under_its_other_keys(self):
        for key in ("url", "verificationUrl"):
            with self.subTest(key=key):
                address = f"https://tovrel.example/link/{key}"
                run, code, opened = self.canned_link_login(address, key=key)
                self.assertEqual(opened, f"1\n{address}\n")
                self.assertTrue(run.stdout.startswith(instructions(address, code)), run.describe())

    def test_two_approval_address_keys_are_refused(self):
        self.queue_fault(LINK_NEW, "status", status=200, body={
            "code": "AB-12", "pendingToken": "pt_1", "url": "https://tovrel.example/link/a",
            "verificationUrl": "https://tovrel.example/link/b"})
        run = self.tovrel("login")
        self.assertRun(run, 1, stdout="",
                       stderr="error: The transfer couldn\u2019t be completed.\n")
        self.assertEqual(self.requests(path=LINK_RESOLVE), [])

    def test_status_letter_case_and_missing_status(self):
        self.set_settings(autoApprove=True)
        self.queue_fault(LINK_RESOLVE, "status", status=200, body={"status": "CLAIMED"})
        run = self.tovrel("login")
        self.assertRun(run, 0, stderr="")
        self.assertEqual(len(self.requests(path=LINK_RESOLVE)), 1)
        self.assertEqual(len(self.requests(path=LINK_LOGIN)), 1)

        self.control.post("/log/clear")
        # Absent, null and empty statuses count as pending; the next real answer is "claimed".
        for body in ({}, {"status": None}, {"status": ""}):
            self.queue_fault(LINK_RESOLVE, "status", status=200, body=body)
        run = self.tovrel("login")
        self.assertRun(run, 0, stderr="")
        self.assertEqual(len(self.requests(path=LINK_RESOLVE)), 4)
        self.assertEqual(len(self.requests(path=LINK_LOGIN)), 1)

        self.control.post("/log/clear")
        self.queue_fault(LINK_RESOLVE, "status", status=200, body={"status": "Expired"})
        self.assertRun(self.tovrel("login"), 1,
                       stderr="error: Code expired. Run `tovrel login` again.\n")
        self.assertEqual(self.requests(path=LINK_LOGIN), [])

    def test_fifth_failed_poll_in_a_row_ends_the_login(self):
        self.queue_fault(LINK_RESOLVE, "status", status=503, body={"code": "UNAVAILABLE"},
                         times=5)
        run = self.tovrel("login")
        self.assertRun(run, 1, stderr="error: We couldn\u2019t complete that request.\n")
        self.assertTrue(run.stdout.endswith(WAITING), run.describe())
        self.assertEqual(len(self.requests(path=LINK_RESOLVE)), 5)
        self.assertIsNone(self.read_config_file("auth.json"))

    def test_account_reply_shapes(self):
        self.set_settings(autoApprove=True)
        # The plan may sit beside the nested account; a missing email keeps the one that the
        # link login named.
        self.queue_fault("/api/me", "status", status=200,
                         body={"user": {"id": "u_1", "plan": 5}, "plan": "pro"})
        run = self.tovrel("login")
        self.assertRun(run, 0, stderr="")
        self.assertTrue(run.stdout.endswith(f"Signed in as {DEFAULT_EMAIL}.\n"), run.describe())
        user = json.loads(self.read_config_file("auth.json"))["user"]
        self.assertEqual((user["id"], user["email"], user["plan"]), ("u_1", DEFAULT_EMAIL, "pro"))

        # No email anywhere: the account is unnamed.
        self.tovrel("logout")
        self.queue_fault(LINK_LOGIN, "status", status=200,
                         body={"accessToken": "at_canned", "refreshToken": "rt_canned"})
        self.queue_fault("/api/me", "status", status=200, body={"plan": "free"})
        run = self.tovrel("login")
        self.assertRun(run, 0, stderr="")
        self.assertTrue(run.stdout.endswith("Signed in as your account.\n"), run.describe())

        # Neither plan nor email: login fails, but the new sign-in stays stored.
        self.queue_fault("/api/me", "status", status=200, body={"id": "u_2"})
        run = self.tovrel("login")
        self.assertRun(run, 1, stderr="error: The transfer couldn\u2019t be completed.\n")
        self.assertNotIn("Signed in as", run.stdout)
        self.assertIsNotNone(self.stored_refresh_token())

    def test_browser_that_cannot_start(self):
        self.set_settings(autoApprove=True)
        run = self.tovrel("login", env={"BROWSER": os.path.join(self.work_dir, "no-such-browser")})
        self.assertRun(run, 0, stderr="")
        self.assertNotIn("Browser opened.", run.stdout)
        self.assertRegex(run.stdout, r"\nCode: [A-Z0-9-]+\nWaiting for you\u2026\n")


if __name__ == "__main__":
    unittest.main()
