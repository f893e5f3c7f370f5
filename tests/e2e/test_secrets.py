"""No secret leaves the program: every command, through its faults, in human mode and with --json,
with the diagnostics lines switched on; its standard output and error and every file it left under
the test's folder (configuration directories, destinations) are searched for every token,
password and presigned query that the local service handed out.

Only these places may hold one: the system keyring (the refresh token; not a file), the
configuration directory's credentials file that keeps the refresh token where no keyring can be
reached, and the upload and watch state files that must keep the transfer's sender token to
resume; both files with mode 0600. The upload-links command prints the links, upload-link tokens
included: that is the command's answer.
"""

import json
import os
import re
import secrets
from dataclasses import dataclass

from . import secrets_support as ss
from .harness import (Generated, TovrelTestCase, apply_env_changes, build_tree,
                      without_session_bus)

MIB = 1024 * 1024
CHUNK = 32 * MIB
# Files that may keep a sender token: the upload-session and watch batch states (and their
# temporary files while they are replaced), below a configuration directory.
STATE_FILE = re.compile(r"^config[^/]*/(upload-sessions|watch-uploads)/[^/]+$")
# Where the sign-in is kept when no keyring can be reached.
CREDENTIALS_FILE = re.compile(r"^config[^/]*/credentials\.json$")
OUTPUT_FILE = re.compile(r"^(stdout|stderr)-[0-9]+$")
DIAGNOSTICS = {"TOVREL_UPLOAD_DIAGNOSTICS": "1"}


@dataclass(frozen=True)
class Row:
    """One command run. `args` may name values that `seed` (a method of the test) returns, as
    "{name}". drive: "run" to its end; "kill" SIGKILLs it while a request of the fault named
    "kill" is held, then runs it again to its end; "stop" searches the files while a request of
    the fault named "look" is held (when there is one), then presses Ctrl-C once `until` (a
    method of the test) holds."""
    name: str
    args: tuple
    faults: tuple = ()
    code: int = 0
    drive: str = "run"
    seed: str | None = None
    until: str | None = None
    error: bool = False  # ends with an "error: " line
    shows_links: bool = False  # its standard output is the upload-link listing


ROWS = (
    Row("login refused", ("login",), (ss.api_status(ss.LINK_NEW, 500, times=0),), code=1,
        error=True),
    Row("login", ("login",), (ss.api_status(ss.LINK_RESOLVE, 500),), seed="approve_sign_in"),
    Row("push", ("push", "src"),
        (ss.api_status(ss.TRANSFERS, 500, method="POST"), ss.api_status(ss.REGISTER, 500),
         ss.dropped(ss.STORAGE, "PUT"), ss.storage_expired("PUT"), ss.storage_unauthorized("PUT")),
        seed="source"),
    Row("push --json --password", ("push", "--json", "--password", "{password}", "src"),
        (ss.cut(ss.REGISTER), ss.api_status(ss.FINALIZE, 503, retryAfter=1),
         ss.storage_expired("PUT"), ss.dropped(ss.STORAGE, "PUT")),
        seed="source"),
    Row("push --json --password killed mid-transfer, then again",
        ("push", "--json", "--password", "{password}", "src"),
        (ss.held(ss.STORAGE, "PUT"),), drive="kill", seed="source"),
    Row("push --password failing", ("push", "--password", "{password}", "src"),
        (ss.api_status(ss.FINALIZE, 400, code="TRANSFER_INVALID", message="Not valid.", times=0),),
        code=1, error=True, seed="source"),
    Row("push --json failing", ("push", "--json", "src"),
        (ss.storage_status(400, "InvalidRequest", "The request is not valid.", "PUT", times=0),),
        code=1, error=True, seed="source"),
    Row("push --json, transfer creation answered cut short", ("push", "--json", "src"),
        (ss.shortened(ss.TRANSFERS, "POST"),), code=1, error=True, seed="source"),
    Row("push --json, upload start answered cut short", ("push", "--json", "src"),
        (ss.shortened(ss.DESKTOP_INIT, "POST"), ss.shortened(ss.WEB_INIT, "POST")), code=1,
        error=True, seed="source"),
    Row("push --json, part signing answered cut short", ("push", "--json", "src"),
        (ss.shortened(ss.SIGN_PARTS, "POST"),), code=1, error=True, seed="source"),
    Row("get --password", ("get", "{link}", "--password", "{password}", "-o", "{dest}"),
        (ss.dropped(ss.STORAGE, "GET"),
         ss.storage_expired("GET"), ss.storage_unauthorized("GET"), ss.cut(ss.STORAGE, "GET")),
        seed="protected_transfer"),
    Row("get --json", ("get", "--json", "{link}", "-o", "{dest}"),
        (ss.dropped(ss.STORAGE, "GET"), ss.storage_expired("GET")), seed="open_transfer"),
    Row("get --json --password killed mid-transfer, then again",
        ("get", "--json", "{link}", "--password", "{password}", "-o", "{dest}"),
        (ss.held(ss.STORAGE, "GET", rangeStart=CHUNK),), drive="kill", seed="big_transfer"),
    Row("get with a wrong password", ("get", "{link}", "--password", "{wrong}", "-o", "{dest}"),
        code=1, error=True, seed="protected_transfer"),
    Row("get --json failing", ("get", "--json", "{link}", "-o", "{dest}"),
        (ss.dropped(ss.STORAGE, "GET", times=0),), code=1, error=True, seed="open_transfer"),
    Row("incoming --output", ("incoming", "-o", "{dest}"),
        (ss.held(ss.STORAGE, "GET", name="look"), ss.dropped(ss.STORAGE, "GET"),
         ss.storage_expired("GET")), code=130, drive="stop", seed="package",
        until="package_received"),
    Row("incoming --output --json", ("incoming", "--json", "-o", "{dest}"),
        (ss.api_status(ss.INCOMING, 500), ss.storage_unauthorized("GET")), code=130,
        drive="stop", seed="package", until="package_received"),
    Row("incoming --output --json, live download answered cut short",
        ("incoming", "--json", "-o", "{dest}"), (ss.shortened(ss.LIVE_DOWNLOAD, "POST"),),
        code=1, error=True, seed="package"),
    Row("get --json, download creation answered cut short",
        ("get", "--json", "{link}", "-o", "{dest}"), (ss.shortened(ss.DOWNLOAD_CREATE, "POST"),),
        code=1, error=True, seed="open_transfer"),
    Row("incoming --output --json failing", ("incoming", "--json", "-o", "{dest}"),
        (ss.api_status(ss.INCOMING, 404, code="NOT_FOUND", message="No such thing."),), code=1,
        error=True, seed="package"),
    Row("watch", ("watch", "{folder}"),
        (ss.api_status(ss.SESSION, 500), ss.held(ss.STORAGE, "PUT", name="look"),
         ss.dropped(ss.STORAGE, "PUT"), ss.storage_expired("PUT")), drive="stop",
        seed="watch_folder", until="watch_uploaded"),
    Row("watch --json --upload-link",
        ("watch", "--json", "--upload-link", "{link}", "--password", "{password}", "{folder}"),
        (ss.api_status(ss.REGISTER, 500), ss.held(ss.STORAGE, "PUT", name="look"),
         ss.storage_unauthorized("PUT")), drive="stop", seed="link_watch",
        until="watch_uploaded"),
    Row("watch --upload-link with a wrong password",
        ("watch", "--upload-link", "{link}", "--password", "{wrong}", "{folder}"), code=1,
        error=True, seed="link_watch"),
    Row("watch --json --upload-link answered with no JSON",
        ("watch", "--json", "--upload-link", "{link}", "--password", "{password}", "{folder}"),
        ({"path": ss.LINK_SESSION, "kind": "status", "status": 200, "bodyText": "<html>",
          "times": 0},), code=1, error=True, seed="link_watch"),
    Row("watch --json, watch session answered cut short", ("watch", "--json", "{folder}"),
        (ss.shortened(ss.WATCH_SESSIONS, "POST"),), code=1, error=True, seed="watch_folder"),
    Row("incoming", ("incoming",)),
    Row("incoming --json", ("incoming", "--json")),
    Row("ls", ("ls",)),
    Row("ls --json failing", ("ls", "--json"),
        (ss.api_status(ss.TRANSFERS, 500, method="GET", times=0),), code=1, error=True),
    Row("rm", ("rm", "{transfer_id}"), (ss.api_status(ss.REFRESH, 503, retryAfter=1),),
        code=1, error=True, seed="own_transfer"),
    Row("rm again", ("rm", "{transfer_id}"), seed="own_transfer"),
    Row("upload-links --title --password",
        ("upload-links", "--title", "Inbox", "--password", "{password}"), seed="new_password",
        shows_links=True),
    Row("upload-links", ("upload-links",), shows_links=True),
    Row("upload-links failing", ("upload-links",),
        (ss.api_status(ss.UPLOAD_LINKS, 500, method="GET", times=0),), code=1, error=True),
    Row("refresh refused", ("ls",),
        (ss.api_status(ss.REFRESH, 401, code="SIGN_IN_REQUIRED", message="Sign in again."),),
        code=1, error=True),
    Row("logout", ("logout",), (ss.api_status(ss.LOGOUT, 500),)),
    Row("login without a keyring", ("login",), (ss.api_status(ss.LINK_RESOLVE, 500),),
        seed="no_keyring"),
    Row("push --json without a keyring, killed mid-transfer, then again",
        ("push", "--json", "src"), (ss.held(ss.STORAGE, "PUT"),), drive="kill",
        seed="no_keyring"),
    Row("logout without a keyring", ("logout",), seed="no_keyring"),
)


def fresh_password():
    return "pw-" + secrets.token_hex(8)


class SecretsTest(TovrelTestCase):
    timeout = 120

    def setUp(self):
        super().setUp()
        self.root = os.path.dirname(self.work_dir)
        self.book = ss.SecretBook()
        self.searched = {}  # relative path -> (size, mode, mtime) when last searched
        self.dests = 0
        self.kept = set()  # (where, kind) of the secrets found where they may be
        self.set_account(plan="pro")
        # Multipart uploads of the bigger source file: 3 parts.
        self.set_settings(singlePutMaxBytes=MIB, partSizeBytes=5 * MIB)

    # what rows need

    def new_dest(self):
        self.dests += 1
        return os.path.join(self.work_dir, f"dest-{self.dests}")

    def approve_sign_in(self):
        self.control.post("/settings", {"autoApprove": True})
        return {}

    def source(self):
        build_tree(os.path.join(self.work_dir, "src"),
                   {"notes.txt": "small\n", "deep/tiny.bin": Generated(70_000),
                    "big.bin": Generated(11 * MIB)})
        return {"password": fresh_password()}

    def protected_transfer(self):
        password = fresh_password()
        transfer = self.seed_transfer([{"name": "a.txt", "content": "alpha\n"},
                                       {"name": "b/c.bin", "sizeBytes": 300_000}],
                                      password=password)
        return {"link": transfer["link"], "password": password, "wrong": fresh_password(),
                "dest": self.new_dest()}

    def open_transfer(self):
        transfer = self.seed_transfer([{"name": "x.txt", "content": "x\n"},
                                       {"name": "y.bin", "sizeBytes": 2 * MIB}])
        return {"link": transfer["link"], "dest": self.new_dest()}

    def big_transfer(self):
        password = fresh_password()
        transfer = self.seed_transfer([{"name": "big.bin", "sizeBytes": CHUNK + MIB}],
                                      password=password)
        return {"link": transfer["link"], "password": password, "dest": self.new_dest()}

    def package(self):
        package_id = "tr_" + secrets.token_hex(6)
        files = [{"name": "p.txt", "content": "package\n"},
                 {"name": "q/r.bin", "sizeBytes": 400_000}]
        self.control.post("/incoming", {"id": package_id, "folderName": package_id,
                                        "closed": True, "files": files})
        dest = self.new_dest()
        os.mkdir(dest)
        return {"dest": dest, "expect": [os.path.join(dest, package_id, *f["name"].split("/"))
                                         for f in files]}

    def watch_folder(self):
        self.dests += 1
        folder = os.path.join(self.work_dir, f"watched-{self.dests}")
        # Names of their own, so that an earlier watch transfer never satisfies this row.
        names = [f"w{self.dests}.txt", f"w{self.dests}.bin"]
        build_tree(folder, {names[0]: "watch me\n", names[1]: Generated(6 * MIB)})
        return {"folder": folder, "names": names}

    def link_watch(self):
        owner = self.control.post("/accounts", {"email": f"owner{self.dests}@example.test",
                                                "plan": "pro"})
        password = fresh_password()
        link = self.control.post("/upload-links", {"accountId": owner["id"], "title": "Drop",
                                                   "password": password})
        self.book.add(link["token"], "upload-link")
        values = self.watch_folder()
        values.update({"link": link["url"], "password": password, "wrong": fresh_password(),
                       "env": {"TOVREL_CONFIG_DIR": os.path.join(self.root, "config-link")}})
        return values

    def no_keyring(self):
        """A configuration directory of its own and a session without D-Bus: the sign-in is kept
        in the configuration directory's credentials file."""
        changes, _ = without_session_bus(self.root)
        changes["TOVREL_CONFIG_DIR"] = os.path.join(self.root, "config-no-keyring")
        self.control.post("/settings", {"autoApprove": True})
        return {**self.source(), "env_changes": changes}

    def own_transfer(self):
        transfer = self.seed_transfer([{"name": "gone.txt", "content": "bye\n"}])
        return {"transfer_id": transfer["id"]}

    def new_password(self):
        return {"password": fresh_password()}

    # conditions of "stop" rows

    def package_received(self, values):
        return all(os.path.exists(path) for path in values["expect"])

    def watch_uploaded(self, values):
        for transfer in self.transfers():
            names = {f["name"] for f in transfer["files"] if f["complete"]}
            if transfer.get("watch") and set(values["names"]) <= names:
                return True
        return False

    # running a row

    def run_row(self, row, values, outputs):
        args = [arg.format(**values) for arg in row.args]
        env = {**DIAGNOSTICS, **values.get("env", {})}
        saved = self.env
        if "env_changes" in values:
            self.env = apply_env_changes(self.env, values["env_changes"])
        try:
            return self.drive(row, args, env, values, outputs)
        finally:
            self.env = saved
            # A row that failed half-way leaves neither faults nor held requests to the next.
            self.control.post("/faults/clear")

    def drive(self, row, args, env, values, outputs):
        for fault in row.faults:
            self.control.post("/faults", fault)
        if row.drive == "run":
            run = self.tovrel(*args, env=env)
        elif row.drive == "kill":
            running = self.start(*args, env=env)
            ss.wait_until(lambda: self.control.get("/held")["held"] or running.proc.poll()
                          is not None, 30, f"{row.name}: a held request")
            self.assertIsNone(running.proc.poll(), "".join(running.output()))
            # What the kill leaves is searched before the rerun tidies it away.
            self.read_secrets()
            running.kill()
            out, err = running.output()
            outputs.append(("killed run's stdout", out.encode(), False))
            outputs.append(("killed run's stderr", err.encode(), False))
            self.search_files(outputs)
            self.release("kill")
            run = self.tovrel(*args, env=env)
        else:
            running = self.start(*args, env=env)
            probe = getattr(self, row.until)
            try:
                if any(fault.get("name") == "look" for fault in row.faults):
                    # What the run keeps on disk while a transfer is under way.
                    ss.wait_until(lambda: self.control.get("/held")["held"]
                                  or running.proc.poll() is not None, 30,
                                  f"{row.name}: a held request")
                    self.read_secrets()
                    self.search_files(outputs)
                    self.release("look")
                ss.wait_until(lambda: probe(values) or running.proc.poll() is not None, 60,
                              f"{row.name}: {row.until}")
                # What a running receiver or watch keeps on disk.
                self.read_secrets()
                self.search_files(outputs)
            finally:
                running.interrupt()
            run = running.wait(30)
        self.assertEqual(run.code, row.code, run.describe())
        if row.error:
            self.assertIn("error: ", run.stderr, run.describe())
        unused = [f for f in self.control.get("/faults")["faults"] if f.get("times", 1) != 0]
        self.assertEqual(unused, [], f"faults the run never met\n{run.describe()}")
        return run

    def read_secrets(self):
        self.book.read_service(self.control)

    def search_files(self, outputs):
        """Every file below the test's folder that changed since it was last searched."""
        for copy in ss.snapshot(self.root, self.searched):
            if OUTPUT_FILE.match(copy.path):
                continue  # outputs of background runs: searched as outputs
            outputs.append((copy.path, copy.data, copy))

    def leaks(self, label, data, where):
        """The secrets in `data` that may not be there, as texts."""
        found = ss.find_secrets(data, self.book)
        problems = []
        for secret in sorted(found, key=lambda s: (s.kind, s.value)):
            if isinstance(where, ss.FileCopy) and (
                    (secret.kind == "sender" and STATE_FILE.match(where.path))
                    or (secret.kind == "refresh" and CREDENTIALS_FILE.match(where.path))):
                if where.mode != 0o600:
                    problems.append(f"{label}: holds a {secret.kind} token with mode "
                                    f"{where.mode:o}")
                self.kept.add((where.path.split("/", 1)[1].split("/")[0], secret.kind))
                continue
            if where is True and secret.kind == "upload-link":
                self.kept.add((label, secret.kind))
                continue
            problems.append(f"{label}: {secret.kind} secret {secret.value!r}")
        return problems

    def test_no_secret_in_outputs_or_files(self):
        diagnostics = {"tovrel-control-diagnostic": 0, "tovrel-upload-diagnostic": 0}
        for row in ROWS:
            with self.subTest(row.name):
                values = getattr(self, row.seed)() if row.seed else {}
                outputs = []
                run = self.run_row(row, values, outputs)
                self.read_secrets()
                if row.shows_links:
                    self.book.read_upload_links(json.loads(run.stdout))
                outputs.append(("stdout", run.stdout_bytes, row.shows_links))
                outputs.append(("stderr", run.stderr_bytes, False))
                self.search_files(outputs)
                problems = []
                for label, data, where in outputs:
                    problems += self.leaks(label, data, where)
                self.assertEqual(problems, [], run.describe())
                for kind in diagnostics:
                    diagnostics[kind] += run.stderr.count(f'"type":"{kind}"')
        # The search had something to find: every kind of secret was handed out, and the
        # diagnostics lines were on.
        self.assertEqual(sorted(self.book.kinds()),
                         ["access", "password", "pending", "presigned", "refresh", "sender",
                          "upload-link"], self.book.kinds())
        self.assertTrue(all(diagnostics.values()), diagnostics)
        # ... and the places that must keep a secret were searched and found holding one.
        self.assertLessEqual({("upload-sessions", "sender"), ("watch-uploads", "sender"),
                              ("credentials.json", "refresh"), ("stdout", "upload-link")},
                             self.kept)
        # Signed out at the end: the keyring entry and auth.json are gone.
        self.assertIsNone(self.stored_refresh_token())
        self.assertIsNone(self.read_config_file("auth.json"))
