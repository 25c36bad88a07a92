"""Shared set-up of the Python tests: the modules come from $QV_BUILD_DIR/bin (default build/),
and the whole session writes its application data and runtime files into a private temporary
directory, set before any module is imported. Each pytest-xdist worker is a session of its own,
with a directory of its own."""

import json
import os
import shutil
import signal
import struct
import sys
import tempfile
from pathlib import Path

import pytest

# The shared run helpers assert on every result; pytest explains their failures like a test's own.
pytest.register_assert_rewrite("runtime_runs")

_REPO = Path(__file__).resolve().parents[2]
BIN_DIR = Path(os.environ.get("QV_BUILD_DIR", _REPO / "build")) / "bin"
sys.path.insert(0, str(BIN_DIR))

# A run started in the background by a shell without job control inherits SIGINT ignored, and
# Python then leaves it ignored: the Ctrl-C tests need its own handling. A handler (unlike an
# ignored signal) is not inherited by the programs the tests start, which get the default back.
signal.signal(signal.SIGINT, signal.default_int_handler)

_SESSION_ROOT = Path(tempfile.mkdtemp(prefix="qv_pytest_"))
for _name in ("APPDATA", "XDG_RUNTIME_DIR"):
    (_SESSION_ROOT / _name).mkdir(mode=0o700)
    os.environ[_name] = str(_SESSION_ROOT / _name)


def pytest_configure(config):
    # scripts/test runs the others on every core and these one at a time once nothing else runs.
    config.addinivalue_line("markers", "serial: the test needs the machine to itself (load, timing or memory)")


@pytest.hookimpl(tryfirst=True)  # before the selection by marker (-m) sees the items
def pytest_collection_modifyitems(config, items):
    # Servers in a child process are what the tests of times and resident sizes beside hostile
    # clients run: a test that takes them is serial, whether or not its module says so.
    for item in items:
        if "server_child" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.serial)


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_SESSION_ROOT, ignore_errors=True)


@pytest.fixture(scope="session")
def app_data_dir():
    """The application data folder of this session's modules."""
    return Path(os.environ["APPDATA"]) / "Quorvan"


@pytest.fixture
def server_child():
    """Starts task servers in a child process: server_child(zoo, **options) gives a
    server_peers.ServerChild (options as its own), and every one started is ended after the test.
    A test that takes this fixture is marked serial (pytest_collection_modifyitems above)."""
    from server_peers import ServerChild  # it imports this module
    children = []

    def start(zoo, **options):
        children.append(ServerChild(zoo, **options))
        return children[-1]
    yield start
    for child in children:
        child.close()


@pytest.fixture(scope="module")
def zoo_dir(tmp_path_factory):
    """A zoo of DUMMY models for the servers' and the client's tests: one input, two inputs (in a
    folder), one with labels and a Python file named, and a file that does not parse."""
    from server_peers import dummy_model
    zoo = tmp_path_factory.mktemp("zoo")
    (zoo / "dummy.json").write_text(json.dumps(dummy_model(CloudToken="s3cret")))
    (zoo / "sub").mkdir()
    (zoo / "sub" / "dummy2.json").write_text(json.dumps(dummy_model(
        PRE_PROCESS=[{"InputType": "Tensor"}, {"InputType": "Tensor"}])))
    (zoo / "labelled.json").write_text(json.dumps(dummy_model(
        POST_PROCESS=[{"LabelsPath": "labels.json", "PythonFile": "own.py"}])))
    (zoo / "labels.json").write_text(json.dumps({"0": "cat", "1": "dog"}))
    (zoo / "broken.json").write_text("{not json")
    return zoo


@pytest.fixture
def openvino_plugin():
    """Skips a test that needs the OpenVINO plug-in when it was not built."""
    if not sorted(BIN_DIR.glob("Tamsel--*.qvp")):
        pytest.skip("the OpenVINO plug-in was not built")


# The one way the Python tests check a raised error, with the placeholders of the C++ tests'
# expectRaise for what moves between runs:
#   {line}   the line number of a raise site, {ms} a time a transport reports and {count} a count of
#            what moves between runs (the bytes a peer did not take): digits;
#   {name}   a generated file or folder name: characters other than '/', "'" and white space;
#   {frames} the frames of a Python traceback: its indented lines, without the last line break;
#   {text}   another library's own text that an error relays whole: any characters, line breaks included.
# Any other brace is the text's own.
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


import contextlib  # noqa: E402  (this block is kept whole, apart from the set-up above)
import re  # noqa: E402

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
