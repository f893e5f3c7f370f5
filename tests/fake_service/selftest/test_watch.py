import unittest
import uuid

from .base import ServiceTestCase
from .sender import Sender

SESSIONS = "/api/desktop/v1/watch-sessions"


def session_body(title=None, password=None, grace=300):
    return {"creationRequestId": str(uuid.uuid4()), "password": password, "title": title,
            "watchGraceSeconds": grace, "watchSession": True}


class WatchSessionTest(ServiceTestCase):
    def action(self, session, action, token=None):
        return self.call("POST", f"/api/transfers/{session['transferId']}/session",
                         {"action": action}, token=token or session["senderToken"])

    def test_open_heartbeat_close(self):
        token = self.sign_in(plan="pro")["accessToken"]
        opened = self.call("POST", SESSIONS, session_body(title="Desk"), token=token)
        self.assertEqual(opened.status, 201, opened.body)
        session = opened.json()
        self.assertEqual(list(session), ["transferId", "senderToken", "slug"])
        beat = self.action(session, "heartbeat")
        self.assertEqual((beat.status, beat.json()), (200, {"ok": True, "status": "open"}))
        self.assertEqual(self.action(session, "close").json(), {"ok": True, "status": "closed"})
        self.assertError(self.action(session, "heartbeat"), 409, "WATCH_SESSION_CLOSED",
                         violation="WATCH_SESSION_CLOSED")
        watched = self.client.get("/watch-sessions")["sessions"]
        self.assertEqual([(s["status"], s["heartbeats"], [a["action"] for a in s["actions"]])
                          for s in watched], [("closed", 1, ["heartbeat", "close", "heartbeat"])])
        listed = self.call("GET", "/api/desktop/v1/transfers", token=token).json()["transfers"]
        self.assertEqual([(t["title"], t["status"]) for t in listed], [("Desk", "READY")])

    def test_opening_refusals(self):
        self.assertError(self.call("POST", SESSIONS, session_body(),
                                   token=self.sign_in(plan="free")["accessToken"]),
                         403, "PRO_REQUIRED")
        token = self.sign_in(plan="pro")["accessToken"]
        cases = [(session_body(grace=59), "INVALID_GRACE"),
                 (session_body(grace=901), "INVALID_GRACE"),
                 (session_body(password="secret-pass"), "UNEXPECTED_PASSWORD"),
                 ({k: v for k, v in session_body().items() if k != "title"}, "MISSING_FIELD"),
                 (dict(session_body(), watchGraceSeconds="300"), "INVALID_FIELD_TYPE")]
        for body, code in cases:
            with self.subTest(code, body=body):
                self.client.post("/log/clear")
                self.assertError(self.call("POST", SESSIONS, body, token=token), 400, code,
                                 violation=code)

    def test_rotated_tokens_and_lost_grace(self):
        token = self.sign_in(plan="pro")["accessToken"]
        session = self.call("POST", SESSIONS, session_body(), token=token).json()
        self.client.post("/settings", {"rotateSenderTokenOnHeartbeat": True})
        rotated = self.action(session, "heartbeat").json()["senderToken"]
        self.assertNotEqual(rotated, session["senderToken"])
        self.assertEqual(self.action(session, "heartbeat", token=rotated).status, 200)
        self.assertEqual(self.action(session, "heartbeat").status, 200)  # uploads in flight
        actions = self.client.get("/watch-sessions")["sessions"][0]["actions"]
        self.assertEqual([a["token"] for a in actions], ["current", "current", "earlier"])
        self.client.post("/watch-sessions/expire", {})
        self.assertError(self.action(session, "heartbeat"), 410, "WATCH_SESSION_EXPIRED")
        self.assertError(self.action(session, "launch"), 400, "UNKNOWN_ACTION",
                         violation="UNKNOWN_ACTION")

    def test_actions_of_a_pushed_transfer(self):
        sender = Sender(self, self.sign_in()["accessToken"])
        self.assertError(self.call("POST", f"/api/transfers/{sender.transfer_id}/session",
                                   {"action": "heartbeat"}, token=sender.token),
                         409, "NOT_A_WATCH_SESSION", violation="NOT_A_WATCH_SESSION")


class UploadLinkWatchTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.client.post("/account", {"plan": "pro"})
        self.link = self.client.post("/upload-links", {"title": "Inbox", "password": "open sesame"})
        self.path = f"/api/u/{self.link['token']}"

    def test_files_sent_through_a_link_arrive_as_incoming(self):
        session = self.call("POST", self.path, session_body(title="From Bob",
                                                            password="open sesame")).json()
        sender = Sender(self, route="web", session=session)
        sender.upload("photo.jpg", b"jpeg bytes")
        owner = self.sign_in(plan="pro")["accessToken"]
        package = self.call("GET", "/api/desktop/v1/incoming", token=owner).json()["packages"][0]
        self.assertEqual((package["id"], package["folderName"], package["closed"]),
                         (session["transferId"], "From_Bob", False))
        self.assertEqual([f["name"] for f in package["files"]], ["photo.jpg"])
        live = f"/api/desktop/v1/transfers/{package['id']}/live"
        created = self.call("POST", live, {"fileIds": [package["files"][0]["fileId"]]}, token=owner)
        self.assertEqual(created.status, 200, created.body)
        page = self.call("GET", f"/api/desktop/v1/downloads/{created.json()['downloadId']}"
                                "/manifest?paged=1", token=owner).json()
        self.assertEqual(self.client.storage("GET", page["files"][0]["url"]).body, b"jpeg bytes")
        self.call("POST", f"/api/transfers/{session['transferId']}/session", {"action": "close"},
                  token=session["senderToken"])
        self.assertTrue(self.call("GET", live, token=owner).json()["closed"])
        self.assertEqual(self.violations(), [])

    def test_package_of_an_expired_session_closes_with_its_files(self):
        session = self.call("POST", self.path, session_body(password="open sesame")).json()
        sender = Sender(self, route="web", session=session)
        sender.upload("first.txt", b"one")
        owner = self.sign_in(plan="pro")["accessToken"]
        live = f"/api/desktop/v1/transfers/{session['transferId']}/live"

        def state():
            package = self.call("GET", live, token=owner).json()
            listed = self.call("GET", "/api/desktop/v1/incoming", token=owner).json()["packages"]
            self.assertEqual(listed, [package])
            return package["closed"], package["status"], [f["name"] for f in package["files"]]

        self.assertEqual(state(), (False, "DRAFT", ["first.txt"]))
        sender.upload("second.txt", b"two")
        self.assertEqual(state(), (False, "DRAFT", ["first.txt", "second.txt"]))
        self.client.post("/watch-sessions/expire", {"transferId": session["transferId"]})
        self.assertEqual(state(), (True, "READY", ["first.txt", "second.txt"]))
        self.assertError(self.call("POST", f"/api/transfers/{session['transferId']}/session",
                                   {"action": "heartbeat"}, token=session["senderToken"]),
                         410, "WATCH_SESSION_EXPIRED")
        self.assertEqual(state(), (True, "READY", ["first.txt", "second.txt"]))

    def test_link_refusals(self):
        cases = [(self.path, session_body(), {}, 403, "PASSWORD_REQUIRED", None),
                 (self.path, session_body(password="wrong"), {}, 403, "INVALID_PASSWORD", None),
                 ("/api/u/" + "0" * 48, session_body(), {}, 404, "UPLOAD_LINK_NOT_FOUND", None),
                 (self.path, session_body(password="open sesame"),
                  {"Authorization": "Bearer at_x"}, 400, "UNEXPECTED_AUTHORIZATION",
                  "UNEXPECTED_AUTHORIZATION")]
        for path, body, headers, status, code, violation in cases:
            with self.subTest(code):
                self.client.post("/log/clear")
                self.assertError(self.call("POST", path, body, headers=headers), status, code,
                                 violation=violation)
        self.client.post("/log/clear")
        self.client.post("/account", {"plan": "free"})
        self.assertError(self.call("POST", self.path, session_body(password="open sesame")),
                         403, "PRO_REQUIRED")


class LiveTransferTest(ServiceTestCase):
    def test_own_transfer_while_it_is_uploaded(self):
        token = self.sign_in(plan="pro")["accessToken"]
        sender = Sender(self, token)
        first = sender.upload("one.txt", b"first")
        second = sender.register("two.txt", 6)
        live = f"/api/desktop/v1/transfers/{sender.transfer_id}/live"
        state = self.call("GET", live, token=token).json()
        self.assertEqual((state["closed"], [f["fileId"] for f in state["files"]]), (False, [first]))
        self.assertEqual(state["folderName"], sender.slug)
        self.assertError(self.call("POST", live, {"fileIds": ["nope"]}, token=token), 400,
                         "UNKNOWN_FILE_ID", violation="UNKNOWN_FILE_ID")
        self.client.post("/log/clear")
        sender.upload("two.txt", b"second", file_id=second)
        self.assertEqual(sender.finalize().status, 200)
        state = self.call("GET", live, token=token).json()
        self.assertEqual((state["closed"], len(state["files"])), (True, 2))
        self.assertEqual(self.violations(), [])


if __name__ == "__main__":
    unittest.main()
