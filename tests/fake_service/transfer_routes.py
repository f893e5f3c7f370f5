"""The account's own transfers: create (idempotent), list, delete."""

from .auth import require_account
from .body_checks import UUID4, is_resource_id, read_body, require_no_body, require_no_query
from .routing import ApiError, Reply, client_fault


def create(service, req):
    account = require_account(service.state, req)
    require_no_query(req)
    body = read_body(req, {"creationRequestId": UUID4})
    state = service.state
    transfer = state.transfer_by_request(account.id, body["creationRequestId"])
    status = 200
    if transfer is None:
        transfer = state.new_transfer(account.id, body["creationRequestId"])
        status = 201
    elif state.settings["rotateSenderTokenOnCreate"]:
        state.rotate_sender_token(transfer)
    return Reply.json(status, {"transferId": transfer.id, "senderToken": transfer.sender_token,
                               "slug": transfer.slug})


def list_all(service, req):
    account = require_account(service.state, req)
    require_no_query(req)
    require_no_body(req)
    mine = [t.listing() for t in service.state.transfers.values() if t.owner == account.id]
    mine.reverse()  # newest first
    return Reply.json(200, {"transfers": mine, "canDownloadWhenReady": account.canDownloadWhenReady})


def delete(service, req, transfer_id):
    account = require_account(service.state, req)
    require_no_query(req)
    require_no_body(req)
    if not is_resource_id(transfer_id):
        raise client_fault("INVALID_RESOURCE_ID", f"Invalid transfer id {transfer_id!r}.")
    transfer = service.state.transfers.get(transfer_id)
    if transfer is None or transfer.owner != account.id:
        raise ApiError(404, "TRANSFER_NOT_FOUND", "Transfer not found.")
    service.state.delete_transfer(transfer)
    return Reply.empty(204)


def register(router):
    router.add("POST", "/api/desktop/v1/transfers", create)
    router.add("GET", "/api/desktop/v1/transfers", list_all)
    router.add("DELETE", "/api/desktop/v1/transfers/{transfer_id}", delete)
