"""What the test modules share, imported by each that needs it (conftest holds only pytest's hooks
and fixtures): the build's folder of modules, on the import path once this is imported; the one
check of a raised error's exact text with its placeholders; and the WebSocket client frame that
the raw peers send."""

import contextlib
import os
import re
import struct
import sys
from pathlib import Path

import pytest

_REPO = Path(__file__).resolve().parents[2]
BIN_DIR = Path(os.environ.get("QV_BUILD_DIR", _REPO / "build")) / "bin"
if str(BIN_DIR) not in sys.path:
    sys.path.insert(0, str(BIN_DIR))


# The key of the raw peers' frames: its four bytes all differ, so that a server which unmasked a
# byte with another offset's key byte reads another byte.
WEBSOCKET_MASK_KEY = b"\x5a\xc3\x01\xff"


def websocket_masked(payload, key=WEBSOCKET_MASK_KEY):
    """payload masked with key as a client masks it: each byte XOR the key byte at its offset
    modulo 4."""
    size = len(payload)
    wide = (key * (size // 4 + 1))[:size]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(wide, "little")).to_bytes(size, "little")


def websocket_client_frame(payload, opcode=2, fin=True, size=None):
    """One masked client frame of the WebSocket protocol, made by hand for raw-socket peers, its
    payload masked with WEBSOCKET_MASK_KEY. size announces another length than the payload's own
    (the bytes given are masked as the payload's first ones)."""
    size = len(payload) if size is None else size
    first = (0x80 if fin else 0) | opcode
    if size < 126:
        head = struct.pack(">BB", first, 0x80 | size)
    elif size < 65536:
        head = struct.pack(">BBH", first, 0x80 | 126, size)
    else:
        head = struct.pack(">BBQ", first, 0x80 | 127, size)
    return head + WEBSOCKET_MASK_KEY + websocket_masked(bytes(payload))



# The one way the Python tests check a raised error, with the placeholders of the C++ tests'
# expectRaise for what moves between runs:
#   {line}   the line number of a raise site, {ms} a time a transport reports and {count} a count of
#            what moves between runs (the bytes a peer did not take): digits;
#   {name}   a generated file or folder name: characters other than '/', "'" and white space;
#   {frames} the frames of a Python traceback: its indented lines, without the last line break;
#   {text}   another library's own text that an error relays whole: any characters, line breaks included.
# Any other brace is the text's own.
_PLACEHOLDERS = {
    "{line}": r"[0-9]+",
    "{ms}": r"[0-9]+",
    "{count}": r"[0-9]+",
    "{name}": r"[^/'\s]+",
    "{frames}": r" [^\n]*(?:\n [^\n]*)*",
    "{text}": r"[\s\S]*",
}
_PLACEHOLDER_SPLIT = re.compile("(" + "|".join(re.escape(p) for p in _PLACEHOLDERS) + ")")


def text_matches(text, pattern):
    """Whether text is pattern, its placeholders standing for what moves between runs."""
    regex = "".join(_PLACEHOLDERS.get(part, re.escape(part)) for part in _PLACEHOLDER_SPLIT.split(pattern))
    return re.fullmatch(regex, text) is not None


@contextlib.contextmanager
def raises_exactly(exc_type, expected):
    """Asserts that the block raises exc_type whose whole text is expected (with placeholders), or
    one of a tuple of texts where timing alone decides which comes; yields pytest's ExceptionInfo
    for what a test checks beyond."""
    with pytest.raises(exc_type) as caught:
        yield caught
    text = str(caught.value)
    patterns = expected if isinstance(expected, tuple) else (expected,)
    assert any(text_matches(text, p) for p in patterns), f"raised:   {text!r}\nexpected: {expected!r}"
