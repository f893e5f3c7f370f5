"""Object storage: file contents kept in a temporary folder, addressed by key.

Presigned URLs, ranged GETs and checked PUTs are served on top of this as the engines arrive.
"""

import os
import secrets
import shutil
import tempfile
import threading
import zlib


def crc32_text(data):
    return f"{zlib.crc32(data) & 0xFFFFFFFF:08x}"


class ObjectStore:
    def __init__(self):
        self._lock = threading.Lock()
        self._root = None

    def _folder(self):
        with self._lock:
            if self._root is None:
                self._root = tempfile.mkdtemp(prefix="tovrel-fake-objects-")
            return self._root

    def _path(self, key):
        if not key or "/" in key or key.startswith("."):
            raise ValueError(f"bad object key {key!r}")
        return os.path.join(self._folder(), key)

    def put(self, data, key=None):
        key = key or "obj_" + secrets.token_hex(12)
        with open(self._path(key), "wb") as f:
            f.write(data)
        return key

    def get(self, key):
        with open(self._path(key), "rb") as f:
            return f.read()

    def clear(self):
        with self._lock:
            root, self._root = self._root, None
        if root:
            shutil.rmtree(root, ignore_errors=True)
