"""Bearer tokens: which kind a request carries, and the kind each call demands."""

from .routing import ApiError, client_fault
from .state import ACCESS, SENDER

SIGN_IN_REQUIRED = "SIGN_IN_REQUIRED"


def _bearer(req):
    header = req.header("authorization")
    if header is None:
        return None, "none"
    if not header.startswith("Bearer ") or len(header) == len("Bearer ") or " " in header[7:]:
        return None, "malformed"
    return header[7:], None


def describe_auth(state, req):
    """What the log shows for Authorization: the token's kind, never the token; a sender token that
    still works but is no longer its transfer's current one is "sender (earlier)"."""
    value, problem = _bearer(req)
    if problem == "none":
        return None
    if problem:
        return problem
    token = state.tokens.get(value)
    if token is None:
        return "unknown"
    status = token.status()
    if status != "live":
        return f"{token.kind} ({status})"
    if token.kind == SENDER:
        transfer = state.transfers.get(token.transfer_id)
        if transfer is not None and transfer.sender_token != value:
            # A watch session hands out new sender tokens while the earlier ones keep working:
            # the log tells which one a call carried.
            return "sender (earlier)"
    return token.kind


def require_no_auth(req):
    if req.header("authorization") is not None:
        raise client_fault("UNEXPECTED_AUTHORIZATION",
                           f"{req.method} {req.path} takes no Authorization header.")


def _token_of_kind(state, req, kind, what):
    value, problem = _bearer(req)
    if problem == "none":
        raise ApiError(401, SIGN_IN_REQUIRED, f"This call needs {what}.", violation=True)
    if problem:
        raise ApiError(401, SIGN_IN_REQUIRED, "Authorization must be \"Bearer\" and a token.",
                       violation=True)
    token = state.tokens.get(value)
    if token is None:
        raise ApiError(401, SIGN_IN_REQUIRED, "Unknown token.", violation=True)
    if token.kind != kind:
        raise ApiError(401, "WRONG_TOKEN_KIND", f"This call needs {what}, got a {token.kind} token.",
                       violation=True)
    status = token.status()
    if status == "rotated" and token.kind == SENDER:
        # The client was handed a newer sender token and should have used that one.
        raise ApiError(401, SIGN_IN_REQUIRED, "The sender token was replaced by a newer one.",
                       violation=True)
    if status != "live":
        # Expired or revoked tokens are the service's business, not a client fault.
        raise ApiError(401, SIGN_IN_REQUIRED, f"The token is {status}.")
    return token


def require_account(state, req):
    """The account whose access token the request carries."""
    token = _token_of_kind(state, req, ACCESS, "an account access token")
    account = state.accounts.get(token.account_id)
    if account is None:
        raise ApiError(401, SIGN_IN_REQUIRED, "The account no longer exists.")
    return account


def require_pro(account):
    if not account.is_pro():
        raise ApiError(403, "PRO_REQUIRED", "This feature is part of Pro.")


def require_sender(state, req, transfer_id):
    """The transfer whose sender token the request carries; it must be the transfer named."""
    token = _token_of_kind(state, req, SENDER, "the transfer's sender token")
    if token.transfer_id != transfer_id:
        raise ApiError(403, "WRONG_TRANSFER_TOKEN", "The sender token belongs to another transfer.",
                       violation=True)
    transfer = state.transfers.get(transfer_id)
    if transfer is None:
        raise ApiError(404, "TRANSFER_NOT_FOUND", "Transfer not found.")
    return transfer


def require_sender_any(state, req):
    """The transfer of the sender token that the request carries (calls whose path names no transfer)."""
    token = _token_of_kind(state, req, SENDER, "the transfer's sender token")
    transfer = state.transfers.get(token.transfer_id)
    if transfer is None:
        raise ApiError(404, "TRANSFER_NOT_FOUND", "Transfer not found.")
    return transfer


def optional_account(state, req):
    """The account of an access token when the request carries Authorization, else None."""
    if req.header("authorization") is None:
        return None
    return require_account(state, req)
