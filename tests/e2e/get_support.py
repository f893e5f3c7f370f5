"""Helpers of the get tests: the names of the download engine's own files, the closing line,
what lies in a destination folder, which storage ranges a run asked for, and a small tmpfs in a
mount namespace of its own for the disk-full case."""

import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import time
import zlib

from tests.fake_service.storage import generated_chunks

from .harness import Run, tovrel_binary

MIB = 1024 * 1024
CHUNK = 32 * MIB  # the chunk size of every file up to 128 GiB
ENGINE_PREFIX = ".tovrel-"
STORAGE_PATHS = "/storage/tovrel-fake/*"
# Texts of a presigned URL that must never reach the user.
SECRET_MARKERS = ("X-Amz-Signature", "X-Amz-Credential", "Signature=")


def crc_hex(data):
    return f"{zlib.crc32(data) & 0xFFFFFFFF:08x}"


def sanitize_local_id(text):
    kept = "".join(c for c in text if c.isascii() and (c.isalnum() or c in "-_"))[:64]
    return f"{kept or 'download'}-{crc_hex(text.encode('utf-8'))}"


def ledger_name(download_id):
    return f"{ENGINE_PREFIX}{sanitize_local_id(download_id)}.download.json"


def format_size(count):
    if count < 1024:
        return f"{count} B"
    value = count / 1024
    units = ["KB", "MB", "GB", "TB", "PB"]
    unit = 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    return f"{value:.1f} {units[unit]}"


def downloaded_line(count, total, dest):
    noun = "file" if count == 1 else "files"
    return f"Downloaded {count} {noun} ({format_size(total)}) to {dest}.\n"


def generated(size, seed):
    return b"".join(generated_chunks(size, seed))


def sha256_of_generated(size, seed):
    digest = hashlib.sha256()
    for piece in generated_chunks(size, seed):
        digest.update(piece)
    return digest.hexdigest()


def sha256_of_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(MIB):
            digest.update(piece)
    return digest.hexdigest()


def walk_files(root):
    """Every entry below root that is not a folder, as relative path -> absolute path; links are
    listed, never followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = path
    return found


def is_engine_name(name):
    """A file of the download engine itself: ledger, partial file, sidecar, or the temporary
    file of an atomic replace of one of them."""
    lowered = name.lower()
    return lowered.startswith(ENGINE_PREFIX) or lowered.startswith("." + ENGINE_PREFIX)


_COPY = re.compile(r"^(?P<stem>.+) \((?P<n>[0-9]+|[0-9a-f-]{36})\)(?P<ext>\.[^.]*)?$")


def copy_of(rel):
    """The name that a "{stem} ({n}){ext}" copy was made beside, or None."""
    folder, name = os.path.split(rel)
    match = _COPY.match(name)
    if match is None:
        return None
    return os.path.join(folder, match.group("stem") + (match.group("ext") or ""))


def header(entry, name):
    for key, value in entry["headers"].items():
        if key.lower() == name:
            return value
    return None


def range_start(entry):
    """The first byte a storage GET asked for (None without a Range header)."""
    value = header(entry, "range")
    if value is None:
        return None
    match = re.fullmatch(r"bytes=(\d+)-(\d*)", value)
    return int(match.group(1)) if match else None


def storage_gets(entries):
    return [e for e in entries if e["method"] == "GET" and e["path"].startswith("/storage/")]


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def resume_bytes(root, sizes):
    """How many bytes the engine's files in root vouch for: the sizes (by file key) of the files
    that a ledger lists and the chunks that sidecars list."""
    ledger_keys, _ = resume_state(root)
    total = sum(sizes[key] for key in ledger_keys)
    for rel, path in walk_files(root).items():
        name = os.path.basename(rel)
        if name.startswith(ENGINE_PREFIX) and name.endswith(".resume.json"):
            state = read_json(path)
            if state and state["fileKey"] not in ledger_keys:
                total += sum(c["len"] for c in state["completed"])
    return total


def resume_state(root):
    """What the engine's files in root promise a rerun: the file keys that a ledger lists and,
    per file key, the chunk starts that a sidecar beside a partial file of the right size lists."""
    ledger_keys = set()
    chunk_starts = {}
    for rel, path in walk_files(root).items():
        name = os.path.basename(rel)
        if name.startswith(ENGINE_PREFIX) and name.endswith(".download.json"):
            ledger = read_json(path)
            for entry in (ledger or {}).get("completed", []):
                ledger_keys.add(entry["fileKey"].rsplit(":", 1)[0])
        elif name.startswith(ENGINE_PREFIX) and name.endswith(".resume.json"):
            state = read_json(path)
            partial = path[:-len("resume.json")] + "part"
            if not state or not os.path.isfile(partial) or \
                    os.path.getsize(partial) != state["fileSize"]:
                continue
            starts = chunk_starts.setdefault(state["fileKey"], set())
            starts.update(c["index"] * state["chunkSize"] for c in state["completed"])
    return ledger_keys, chunk_starts


class PrivateMountNamespace:
    """A mount namespace of its own, held open by a sleeping process once `setup` (a shell
    command that finds `args` as $1, $2...) has succeeded in it; commands run inside through
    nsenter."""

    def __init__(self, setup, *args):
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             f"{setup} && echo ready && exec sleep 600", "sh", *[str(a) for a in args]],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = self.proc.stdout.readline().strip()
        self.proc.stdout.close()
        if ready != "ready":
            self.close()
            raise OSError(f"no private mount namespace for: {setup}")

    @staticmethod
    def allowed():
        """Whether mount namespaces can be made here at all."""
        return os.geteuid() == 0 and bool(shutil.which("unshare")) and bool(shutil.which("nsenter"))

    def prefix(self):
        return ["nsenter", "-t", str(self.proc.pid), "-m", "--"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class PrivateTmpfs(PrivateMountNamespace):
    """A small tmpfs mounted in a mount namespace of its own: commands run inside through
    nsenter, and the test reads the files through /proc/PID/root."""

    def __init__(self, mount_point, size):
        self.mount_point = mount_point
        os.makedirs(mount_point, exist_ok=True)
        super().__init__('mount -t tmpfs -o "size=$2" tovrel-e2e "$1"', mount_point, size)

    @classmethod
    def open(cls, mount_point, size):
        """The tmpfs, or None where mount namespaces or mounts are not allowed."""
        if not cls.allowed():
            return None
        try:
            return cls(mount_point, size)
        except OSError:
            return None

    def outside(self, path):
        """The path under which the test sees a path of the namespace."""
        return f"/proc/{self.proc.pid}/root{path}"

    def resize(self, size):
        subprocess.run([*self.prefix(), "mount", "-o", f"remount,size={size}", self.mount_point],
                       check=True, timeout=10)


def can_limit_file_size():
    return hasattr(signal, "SIGXFSZ") and hasattr(resource, "RLIMIT_FSIZE")


def run_program(args, env, cwd, timeout, prefix=(), file_size_limit=None):
    """The program run to its end, optionally behind a prefix (nsenter) or under a file size
    limit (with SIGXFSZ ignored, so that a write past it fails instead of killing)."""
    args = [str(a) for a in args]

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    start = time.monotonic()
    proc = subprocess.run([*prefix, tovrel_binary(), *args], env=env, cwd=cwd,
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout,
                          preexec_fn=limit if file_size_limit is not None else None)
    return Run(args, proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start)
