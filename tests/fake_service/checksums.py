"""CRC-32 in the two text forms the service speaks: 8 hex digits, and base64 of 4 big-endian bytes."""

import base64
import binascii
import re
import zlib

_HEX8 = re.compile(r"^[0-9a-f]{8}$")
_B64_CRC = re.compile(r"^[A-Za-z0-9+/]{6}==$")


def crc32_of(data, value=0):
    return zlib.crc32(data, value) & 0xFFFFFFFF


def crc_hex(value):
    return f"{value & 0xFFFFFFFF:08x}"


def crc_b64(value):
    return base64.b64encode((value & 0xFFFFFFFF).to_bytes(4, "big")).decode("ascii")


def is_crc_hex(text):
    return isinstance(text, str) and bool(_HEX8.match(text))


def parse_crc_b64(text):
    """The CRC-32 of a canonical base64 text (as storage headers carry it), or None."""
    if not isinstance(text, str) or not _B64_CRC.match(text):
        return None
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    if len(raw) != 4 or base64.b64encode(raw).decode("ascii") != text:
        return None  # leftover bits in the last symbol
    return int.from_bytes(raw, "big")


def hex_to_b64(text):
    return crc_b64(int(text, 16))
