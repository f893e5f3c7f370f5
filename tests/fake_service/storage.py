"""Object storage: contents kept as files in a temporary folder, addressed by key, always streamed."""

import hashlib
import os
import random
import secrets
import shutil
import tempfile
import threading
import zlib

CHUNK = 1024 * 1024


def crc32_text(data):
    return f"{zlib.crc32(data) & 0xFFFFFFFF:08x}"


def generated_chunks(size, seed):
    """Deterministic pseudo-random content of `size` bytes, in pieces of at most 1 MiB."""
    rng = random.Random(seed)
    left = size
    while left > 0:
        n = min(CHUNK, left)
        yield rng.randbytes(n)
        left -= n


class StoredObject:
    """What a finished write produced."""

    def __init__(self, key, size, crc32, md5):
        self.key = key
        self.size = size
        self.crc32 = crc32  # unsigned 32-bit
        self.md5 = md5  # hex


class ObjectStore:
    def __init__(self):
        self._lock = threading.Lock()
        self._root = None

    def _folder(self):
        with self._lock:
            if self._root is None:
                self._root = tempfile.mkdtemp(prefix="tovrel-fake-objects-")
            return self._root

    def path(self, key):
        if not key or "/" in key or key.startswith("."):
            raise ValueError(f"bad object key {key!r}")
        return os.path.join(self._folder(), key)

    @staticmethod
    def new_key(prefix="obj_"):
        return prefix + secrets.token_hex(12)

    def write(self, chunks, key=None):
        """Streams the chunks into a temporary file; returns it as a StoredObject whose key is not
        yet visible. `commit` makes it visible (replacing an older object of that key)."""
        folder = self._folder()
        fd, temp = tempfile.mkstemp(prefix=".incoming-", dir=folder)
        size, crc, md5 = 0, 0, hashlib.md5()
        try:
            with os.fdopen(fd, "wb") as f:
                for chunk in chunks:
                    f.write(chunk)
                    size += len(chunk)
                    crc = zlib.crc32(chunk, crc)
                    md5.update(chunk)
        except BaseException:
            os.unlink(temp)
            raise
        return _PendingObject(self, temp, key or self.new_key(), size, crc & 0xFFFFFFFF,
                              md5.hexdigest())

    def put(self, data, key=None):
        return self.put_bytes(data, key).key

    def put_bytes(self, data, key=None):
        pending = self.write([data], key)
        pending.commit()
        return pending

    def put_generated(self, size, seed, key=None):
        pending = self.write(generated_chunks(size, seed), key)
        pending.commit()
        return pending

    def get(self, key):
        """The whole object; for small objects and tests only."""
        with open(self.path(key), "rb") as f:
            return f.read()

    def size(self, key):
        """The object's size, or None when it does not exist."""
        try:
            return os.path.getsize(self.path(key))
        except (FileNotFoundError, ValueError):
            return None

    def exists(self, key):
        return self.size(key) is not None

    def read_range(self, key, offset, length):
        """Yields the bytes [offset, offset + length) in pieces of at most 1 MiB."""
        with open(self.path(key), "rb") as f:
            f.seek(offset)
            left = length
            while left > 0:
                piece = f.read(min(CHUNK, left))
                if not piece:
                    return
                left -= len(piece)
                yield piece

    def concat(self, keys, key=None):
        """A new object made of the given objects in order (the parts of a multipart upload)."""
        def pieces():
            for part in keys:
                yield from self.read_range(part, 0, self.size(part) or 0)
        pending = self.write(pieces(), key)
        pending.commit()
        return pending

    def delete(self, key):
        try:
            os.unlink(self.path(key))
        except (FileNotFoundError, ValueError):
            pass

    def clear(self):
        with self._lock:
            root, self._root = self._root, None
        if root:
            shutil.rmtree(root, ignore_errors=True)


class _PendingObject(StoredObject):
    def __init__(self, store, temp, key, size, crc32, md5):
        super().__init__(key, size, crc32, md5)
        self._store = store
        self._temp = temp

    def commit(self):
        os.replace(self._temp, self._store.path(self.key))

    def discard(self):
        try:
            os.unlink(self._temp)
        except FileNotFoundError:
            pass
