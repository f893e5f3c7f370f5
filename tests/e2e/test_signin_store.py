"""Where the sign-in is kept: the Secret Service when one answers, else a private file."""

import json
import os
import stat
import subprocess
import time

from .harness import (DEFAULT_EMAIL, KEYRING_ATTRIBUTES, TovrelTestCase, apply_env_changes,
                      start_bus_without_services, without_session_bus)

CREDENTIALS = "credentials.json"


class FileStoreTest(TovrelTestCase):
    """Sessions without a Secret Service: no D-Bus at all, or a bus on which none runs."""

    def setUp(self):
        super().setUp()
        changes, self.launch_record = without_session_bus(self._tmp)
        self.env = apply_env_changes(self.env, changes)
        self.outputs = []

    def run_tovrel(self, *args):
        run = self.tovrel(*args)
        self.outputs.append(run)
        return run

    def announcement(self):
        path = os.path.join(self.config_dir, CREDENTIALS)
        return (f"[tovrel] no system keyring found: the sign-in is kept in {path}, "
                "readable only by you\n")

    def live_refresh_tokens(self):
        return {t["token"] for t in self.control.get("/tokens?kind=refresh")["tokens"]
                if t["status"] == "live"}

    def login(self):
        self.set_account(plan="pro")
        self.control.post("/settings", {"autoApprove": True})
        run = self.run_tovrel("login")
        self.control.post("/settings", {"autoApprove": False})
        self.assertRun(run, 0)
        self.assertTrue(run.stdout.endswith(f"Signed in as {DEFAULT_EMAIL}.\n"), run.describe())
        return run

    def stored_entry(self):
        with open(os.path.join(self.config_dir, CREDENTIALS), encoding="utf-8") as f:
            return json.load(f)

    def assertTokenOnlyInTheFile(self, token):
        for run in self.outputs:
            self.assertNotIn(token, run.stdout + run.stderr, run.describe())
        for root, _, names in os.walk(self._tmp):
            for name in names:
                path = os.path.join(root, name)
                if path == os.path.join(self.config_dir, CREDENTIALS) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    self.assertNotIn(token.encode(), f.read(), path)

    def test_without_dbus_the_sign_in_is_kept_in_a_private_file(self):
        login = self.login()
        self.assertEqual(login.stderr, self.announcement())
        path = os.path.join(self.config_dir, CREDENTIALS)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.config_dir).st_mode), 0o700)
        entry = self.stored_entry()
        self.assertEqual((entry["service"], entry["account"]), ("com.tovrel.cli", "refresh-token"))
        self.assertIn(entry["secret"], self.live_refresh_tokens())
        auth = json.loads(self.read_config_file("auth.json"))
        self.assertIsNone(auth["refreshToken"])
        self.assertEqual(auth["user"]["email"], DEFAULT_EMAIL)

        # Later commands run signed in and say nothing more about where the sign-in is.
        self.assertRun(self.run_tovrel("ls"), 0, stdout="No transfers.\n", stderr="")
        self.assertRun(self.run_tovrel("upload-links"), 0, stderr="")
        token = self.stored_entry()["secret"]
        self.assertIn(token, self.live_refresh_tokens())
        self.assertTokenOnlyInTheFile(token)
        self.assertFalse(os.path.exists(self.launch_record), "a D-Bus daemon was autolaunched")

        self.assertRun(self.run_tovrel("logout"), 0, stdout="Signed out.\n", stderr="")
        self.assertFalse(os.path.exists(path))
        self.assertIsNone(self.read_config_file("auth.json"))
        self.assertNotIn(token, self.live_refresh_tokens())
        self.assertRun(self.run_tovrel("ls"), 1, stdout="", stderr="error: Run tovrel login first.\n")

    def test_a_bus_without_a_secret_service_uses_the_file_too(self):
        bus, address = start_bus_without_services(self._tmp)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.terminate)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.assertEqual(self.login().stderr, self.announcement())
        self.assertRun(self.run_tovrel("ls"), 0, stdout="No transfers.\n", stderr="")
        self.assertTokenOnlyInTheFile(self.stored_entry()["secret"])
        self.assertRun(self.run_tovrel("logout"), 0, stdout="Signed out.\n", stderr="")
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, CREDENTIALS)))

    def test_the_keyring_takes_over_a_sign_in_made_without_it(self):
        self.login()
        # The same user at the desktop: the file's sign-in serves, and the next save (the token
        # refresh of ls) moves the token into the keyring and removes the file.
        self.env = apply_env_changes(self.env, {
            name: os.environ.get(name)
            for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GNOME_KEYRING_CONTROL")})
        self.assertRun(self.run_tovrel("ls"), 0, stdout="No transfers.\n", stderr="")
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, CREDENTIALS)))
        self.assertIn(self.stored_refresh_token(), self.live_refresh_tokens())


def start_refusing_keyring(folder):
    """A Secret Service that answers and cannot store: a keyring daemon of its own on a private
    bus, with no keyring to store into and no prompter to create one. Returns the processes to
    stop and the environment changes."""
    bus, address = start_bus_without_services(folder)
    data = os.path.join(folder, "refusing-keyring-data")
    runtime = os.path.join(folder, "refusing-keyring-runtime")
    os.makedirs(data, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    changes = {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_DATA_HOME": data,
               "XDG_RUNTIME_DIR": runtime, "GNOME_KEYRING_CONTROL": None, "DISPLAY": None}
    env = apply_env_changes(os.environ, changes)
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets"],
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        owner = subprocess.run(
            ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.secrets"], env=env, capture_output=True, text=True, timeout=10)
        if "boolean true" in owner.stdout:
            break
        if daemon.poll() is not None or time.monotonic() > deadline:
            daemon.kill()
            bus.kill()
            raise AssertionError("the keyring daemon did not take the Secret Service name")
        time.sleep(0.05)
    return [daemon, bus], changes


class KeyringStoreTest(TovrelTestCase):

    def keyring_items(self):
        """The secrets of every item, locked or not, with the entry's two attributes."""
        out = subprocess.run(["secret-tool", "search", "--all", *KEYRING_ATTRIBUTES],
                             capture_output=True, text=True, timeout=10)
        return [line.split(" = ", 1)[1] for line in out.stdout.splitlines()
                if line.startswith("secret = ")]

    def store_foreign_item(self, secret):
        """The entry as another client writes it (a script, `secret-tool store`)."""
        subprocess.run(["secret-tool", "store", "--label=provisioned", *KEYRING_ATTRIBUTES],
                       input=secret, text=True, check=True, capture_output=True, timeout=10)

    def live_refresh_tokens(self):
        return {t["token"] for t in self.control.get("/tokens?kind=refresh")["tokens"]
                if t["status"] == "live"}

    def test_an_entry_written_by_another_client_is_replaced_not_joined(self):
        """Each token rotation leaves one item, whichever client wrote the entry before; a
        second item beside ours would let a later lookup return a spent token."""
        for case in ("after sign-in, the current token", "before sign-in, a spent token"):
            with self.subTest(case=case):
                self._clear_keyring()
                if case.startswith("before"):
                    self.store_foreign_item("rt-spent-by-another-client")
                    self.sign_in()
                else:
                    self.sign_in()
                    self.store_foreign_item(self.stored_refresh_token())
                for run in range(6):
                    self.assertRun(self.tovrel("ls"), 0, stdout="No transfers.\n", stderr="")
                    items = self.keyring_items()
                    self.assertEqual(len(items), 1, f"after run {run + 1}")
                    self.assertIn(items[0], self.live_refresh_tokens())

                # Signing out removes every item, also one another client wrote meanwhile.
                self.store_foreign_item(self.stored_refresh_token())
                self.assertRun(self.tovrel("logout"), 0, stdout="Signed out.\n", stderr="")
                self.assertEqual(self.keyring_items(), [])

    def test_a_keyring_that_cannot_store_is_warned_about_once(self):
        """The sign-in is saved twice on login (the tokens, then the account): one warning."""
        processes, changes = start_refusing_keyring(self._tmp)
        for process in processes:
            self.addCleanup(process.wait)
            self.addCleanup(process.terminate)
        self.env = apply_env_changes(self.env, changes)
        login = self.sign_in()
        lines = login.stderr.splitlines(keepends=True)
        self.assertEqual(len(lines), 1, login.describe())
        self.assertTrue(lines[0].startswith(
            "[tovrel] could not save the sign-in in the system keyring: "), login.describe())
        # Not kept in a file instead: the keyring answered, and its refusal stands.
        self.assertEqual(sorted(os.listdir(self.config_dir)), ["auth.json", "config.json"])
        self.assertRun(self.tovrel("ls"), 1, stdout="", stderr="error: Run tovrel login first.\n")

    def test_with_a_keyring_nothing_is_written_to_the_file(self):
        login = self.sign_in()
        self.assertEqual(login.stderr, "")
        self.assertRun(self.tovrel("ls"), 0, stderr="")
        self.assertIsNotNone(self.stored_refresh_token())
        self.assertEqual(sorted(os.listdir(self.config_dir)), ["auth.json", "config.json"])
        self.assertRun(self.tovrel("logout"), 0, stdout="Signed out.\n", stderr="")
        self.assertIsNone(self.stored_refresh_token())
