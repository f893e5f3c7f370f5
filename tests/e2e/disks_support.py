"""Helpers of the disk and file tests: a folder that only the program sees read-only (a bind
mount in a mount namespace of its own) and the changes made to a source file while its push is
held."""

import os
import subprocess

from .get_support import PrivateMountNamespace


class PrivateView(PrivateMountNamespace):
    """A mount namespace of its own in which `path` is bind-mounted onto itself. The program runs
    inside through nsenter and can be shown the folder read-only, even while it runs; the test
    outside keeps seeing and writing the same files."""

    def __init__(self, path):
        self.path = path
        super().__init__('mount --bind "$1" "$1"', path)

    @classmethod
    def open(cls, path):
        """The view, or None where mount namespaces, bind mounts or read-only remounts are not
        allowed (as root, a permission bit alone does not keep the program from writing)."""
        if not cls.allowed():
            return None
        try:
            view = cls(path)
            view.read_only(True)
            probe = subprocess.run([*view.prefix(), "sh", "-c", 'touch "$1/.probe"', "sh", path],
                                   capture_output=True, timeout=10)
            view.read_only(False)
        except (OSError, subprocess.SubprocessError):
            return None
        if probe.returncode == 0:
            os.remove(os.path.join(path, ".probe"))
            view.close()
            return None
        return view

    def read_only(self, flag):
        mode = "ro" if flag else "rw"
        subprocess.run([*self.prefix(), "mount", "-o", f"remount,bind,{mode}", self.path],
                       check=True, capture_output=True, timeout=10)


# Changes to a source file; each returns the content the file holds afterwards (None: gone).

def shrink(path):
    with open(path, "rb") as f:
        data = f.read()[:-1]
    with open(path, "wb") as f:
        f.write(data)
    return data


def grow(path):
    with open(path, "ab") as f:
        f.write(b"+")
    with open(path, "rb") as f:
        return f.read()


def replace(path):
    """Another file of the same size renamed over it."""
    with open(path, "rb") as f:
        data = bytes(b ^ 0x5A for b in f.read())
    fresh = path + ".new"
    with open(fresh, "wb") as f:
        f.write(data)
    os.replace(fresh, path)
    return data


def overwrite(path):
    """Rewritten in place with other bytes of the same length."""
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.write(b"\x55" * size)
    return b"\x55" * size


def truncate_half(path):
    os.truncate(path, os.path.getsize(path) // 2)
    with open(path, "rb") as f:
        return f.read()


def vanish(path):
    os.remove(path)
    return None


def storage_upload_id(path):
    """The upload id in a storage PUT path of the local service ("{uploadId}-whole" or
    "{uploadId}-part{n}")."""
    key = path.rsplit("/", 1)[-1]
    return key.rsplit("-", 1)[0]


def fill(path):
    """Writes zeros to a new file at path until its file system is full; returns the path."""
    piece = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(piece)
        except OSError:
            pass
    # What a page left free takes.
    with open(path, "ab", buffering=0) as f:
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass
    return path
