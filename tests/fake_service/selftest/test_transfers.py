import unittest

from .base import ServiceTestCase

TRANSFERS = "/api/desktop/v1/transfers"
ID_A = "11111111-2222-4333-8444-555555555555"
ID_B = "11111111-2222-4333-8444-666666666666"


class TransferTest(ServiceTestCase):
    def create(self, token, request_id):
        return self.call("POST", TRANSFERS, {"creationRequestId": request_id}, token=token)

    def test_creation_is_idempotent_per_request_id(self):
        token = self.sign_in()["accessToken"]
        first = self.create(token, ID_A)
        again = self.create(token, ID_A)
        other = self.create(token, ID_B)
        self.assertEqual((first.status, again.status, other.status), (201, 200, 201))
        self.assertEqual(list(first.json()), ["transferId", "senderToken", "slug"])
        self.assertEqual(first.json(), again.json())
        self.assertNotEqual(first.json()["transferId"], other.json()["transferId"])
        self.assertRegex(first.json()["slug"], r"^[a-z0-9]{6,32}$")
        self.assertEqual(len(self.client.get("/transfers")["transfers"]), 2)

    def test_request_id_is_per_account(self):
        token = self.sign_in()["accessToken"]
        mine = self.create(token, ID_A).json()
        other = self.client.post("/accounts", {"email": "bob@example.test"})["id"]
        link = self.call("POST", "/api/desktop/v1/auth/link/new", {"deviceName": "tovrel on Linux"})
        self.client.post("/signin/approve", {"accountId": other})
        bob = self.call("POST", "/api/desktop/v1/auth/link/login",
                        {"deviceName": "tovrel on Linux",
                         "pendingToken": link.json()["pendingToken"]}).json()["accessToken"]
        self.assertNotEqual(self.create(bob, ID_A).json()["transferId"], mine["transferId"])

    def test_list_newest_first_with_sizes_as_text(self):
        token = self.sign_in()["accessToken"]
        self.client.post("/account", {"canDownloadWhenReady": True})
        self.client.post("/transfers", {"title": "old", "totalBytes": 1536, "fileCount": 2,
                                        "status": "READY"})
        self.create(token, ID_A)
        reply = self.call("GET", TRANSFERS, token=token).json()
        self.assertTrue(reply["canDownloadWhenReady"])
        self.assertEqual([t["title"] for t in reply["transfers"]], [None, "old"])
        self.assertEqual(reply["transfers"][1]["totalBytes"], "1536")
        self.assertEqual(reply["transfers"][0]["status"], "DRAFT")

    def test_delete(self):
        token = self.sign_in()["accessToken"]
        made = self.create(token, ID_A).json()
        resp = self.call("DELETE", f"{TRANSFERS}/{made['transferId']}", token=token)
        self.assertEqual((resp.status, resp.body), (204, b""))
        self.assertError(self.call("DELETE", f"{TRANSFERS}/{made['transferId']}", token=token), 404,
                         "TRANSFER_NOT_FOUND")
        senders = [t for t in self.client.get("/tokens?kind=sender")["tokens"]]
        self.assertEqual([t["status"] for t in senders], ["revoked"])

    def test_delete_of_another_accounts_transfer(self):
        other = self.client.post("/accounts", {"email": "bob@example.test"})["id"]
        theirs = self.client.post("/transfers", {"accountId": other})["id"]
        token = self.sign_in()["accessToken"]
        self.assertError(self.call("DELETE", f"{TRANSFERS}/{theirs}", token=token), 404,
                         "TRANSFER_NOT_FOUND")
        self.assertEqual(len(self.client.get("/transfers")["transfers"]), 1)


if __name__ == "__main__":
    unittest.main()
