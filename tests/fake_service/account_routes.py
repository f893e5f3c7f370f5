"""The account itself and its upload links."""

import secrets

from .auth import require_account, require_pro
from .body_checks import STRING, STRING_OR_NULL, read_body, require_no_body, require_no_query
from .routing import Reply
from .state import UploadLink, new_id


def me(service, req):
    account = require_account(service.state, req)
    require_no_query(req)
    require_no_body(req)
    return Reply.json(200, account.me())


def list_upload_links(service, req):
    account = require_account(service.state, req)
    require_no_query(req)
    require_no_body(req)
    require_pro(account)
    links = [link.describe(service.base_url) for link in service.state.upload_links.values()
             if link.owner == account.id]
    return Reply.json(200, {"uploadLinks": links})


def create_upload_link(service, req):
    account = require_account(service.state, req)
    require_no_query(req)
    body = read_body(req, {"password": STRING_OR_NULL, "title": STRING})
    require_pro(account)
    link = add_upload_link(service.state, account.id, body["title"], body["password"])
    return Reply.json(201, link.describe(service.base_url))


def add_upload_link(state, owner, title, password=None):
    link = UploadLink(id=new_id("ul_"), owner=owner, token=secrets.token_hex(24), title=title,
                      password=password)
    state.upload_links[link.id] = link
    return link


def register(router):
    router.add("GET", "/api/me", me)
    router.add("GET", "/api/upload-links", list_upload_links)
    router.add("POST", "/api/upload-links", create_upload_link)
