"""The one "error: " line that a failed command leaves, worded for the user, and exit code 1."""

import socket
import unittest

from .harness import TovrelTestCase

NOT_SIGNED_IN = "error: Run tovrel login first.\n"
PRO_REQUIRED = "error: Part of Pro. Get it at tovrel.example/pricing.\n"
UNREACHABLE = "error: Couldn\u2019t reach tovrel. Check your connection and try again.\n"
BAD_SERVER = "error: Enter a full address, such as https://tovrel.example.\n"
ACCOUNT_COMMANDS = [("ls",), ("ls", "--json"), ("rm", "tr_abc"), ("upload-links",),
                    ("upload-links", "--title", "x"), ("incoming",), ("incoming", "--json")]


def closed_port_url():
    """An address on this computer where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


class SignedOutErrorsTest(TovrelTestCase):

    def test_account_commands_need_a_sign_in(self):
        for args in ACCOUNT_COMMANDS:
            with self.subTest(args=args):
                self.assertRun(self.tovrel(*args), 1, stdout="", stderr=NOT_SIGNED_IN)
        self.assertEqual(self.requests(), [])

    def test_refused_server_address(self):
        for address in ("http://192.168.1.10", "https://user@tovrel.example",
                        "https://tovrel.example/path", "ftp://tovrel.example"):
            with self.subTest(address=address):
                run = self.tovrel("login", "--server", address)
                self.assertRun(run, 1, stdout="", stderr=BAD_SERVER)
        self.assertIsNone(self.read_config_file("config.json"))
        self.assertEqual(self.requests(), [])

    def test_login_with_the_service_down(self):
        run = self.tovrel("login", env={"TOVREL_SERVER": closed_port_url()})
        self.assertRun(run, 1, stdout="", stderr=UNREACHABLE)


class SignedInErrorsTest(TovrelTestCase):

    def setUp(self):
        super().setUp()
        self.sign_in(plan="free")

    def test_pro_features_on_a_free_plan(self):
        for args in (("incoming",), ("incoming", "--json"), ("upload-links",),
                     ("upload-links", "--title", "Inbox")):
            with self.subTest(args=args):
                self.assertRun(self.tovrel(*args), 1, stdout="", stderr=PRO_REQUIRED)

    def test_refused_login_keeps_the_sign_in(self):
        token = self.stored_refresh_token()
        config = self.read_config_file("config.json")
        self.assertRun(self.tovrel("login", "--server", "http://10.0.0.1:8080"), 1, stdout="",
                       stderr=BAD_SERVER)
        self.assertEqual(self.stored_refresh_token(), token)
        self.assertEqual(self.read_config_file("config.json"), config)

    def test_service_down(self):
        # Every time: the HTTP client tries a request again once when a reused connection dies.
        self.queue_fault("/api/desktop/v1/transfers", "close", times=0)
        self.assertRun(self.tovrel("ls"), 1, stdout="", stderr=UNREACHABLE)
        self.control.post("/faults/clear")
        self.queue_fault("/api/desktop/v1/auth/refresh", "close", times=0)
        self.assertRun(self.tovrel("rm", "tr_abc"), 1, stdout="", stderr=UNREACHABLE)
        self.assertIsNotNone(self.stored_refresh_token())  # a failed refresh keeps the sign-in

    def test_unexpected_service_answers(self):
        cases = [
            (503, {"code": "MAINTENANCE"}, "error: We couldn\u2019t complete that request.\n"),
            (429, {"message": "slow down"}, "error: Too many attempts. Try again in a moment.\n"),
            (400, {"code": " rate-limited "}, "error: Too many attempts. Try again in a moment.\n"),
            (507, {"code": "STORAGE_LIMIT", "message": "  Your 5 GB are full.  "},
             "error: Your 5 GB are full.\n"),
        ]
        for status, body, line in cases:
            with self.subTest(status=status, body=body):
                self.queue_fault("/api/desktop/v1/transfers", "status", status=status, body=body)
                self.assertRun(self.tovrel("ls"), 1, stdout="", stderr=line)

    def test_reply_that_is_not_json(self):
        self.queue_fault("/api/desktop/v1/transfers", "status", status=200, bodyText="<html>")
        self.assertRun(self.tovrel("ls"), 1, stdout="",
                       stderr="error: The transfer couldn\u2019t be completed.\n")

    def test_refused_refresh_signs_out(self):
        self.control.post("/tokens/expire", {"kind": "refresh"})
        self.assertRun(self.tovrel("ls"), 1, stdout="", stderr=NOT_SIGNED_IN)
        self.assertIsNone(self.stored_refresh_token())
        self.assertIsNone(self.read_config_file("auth.json"))


if __name__ == "__main__":
    unittest.main()
