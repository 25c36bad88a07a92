"""pytest's hooks and fixtures of the Python tests (what the test modules share otherwise is in
helpers.py, which puts $QV_BUILD_DIR/bin, default build/bin, on the import path): the whole
session writes its application data, runtime and temporary files into a private temporary
directory, set before any module is imported. Each pytest-xdist worker is a session of its own,
with a directory of its own."""

import os
import shutil
import signal
import tempfile
from pathlib import Path

import pytest

# The shared helpers assert on every result; pytest explains their failures like a test's own.
pytest.register_assert_rewrite("runtime_runs", "helpers")

from helpers import BIN_DIR  # noqa: E402  (rewritten, as registered above)
from server_peers import ServeCommands, ServerChild, dummy_model, zoo_make  # noqa: E402

# A run started in the background by a shell without job control inherits SIGINT ignored, and
# Python then leaves it ignored: the Ctrl-C tests need its own handling. A handler (unlike an
# ignored signal) is not inherited by the programs the tests start, which get the default back.
signal.signal(signal.SIGINT, signal.default_int_handler)

_SESSION_ROOT = Path(tempfile.mkdtemp(prefix="qv_pytest_"))
# The device locks are kept in the temporary folder too (TMPDIR), where every process of the user
# meets: sessions that run side by side would hold each other's devices there.
for _name in ("APPDATA", "XDG_RUNTIME_DIR", "TMPDIR"):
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


# The test files whose cases share nothing but run long together: the run spreads them case by
# case over its processes. Every other file runs whole on one process (scripts/test's --dist
# loadfile), its module's fixtures made once.
_SPREAD_BY_CASE = {"test_server_threads.py", "test_pelorin_hostile.py"}


@pytest.hookimpl(optionalhook=True)  # known only where pytest-xdist is loaded
def pytest_xdist_make_scheduler(config, log):
    from xdist.scheduler import LoadFileScheduling

    class FileOrCaseScheduling(LoadFileScheduling):
        def _split_scope(self, nodeid):
            path = nodeid.split("::", 1)[0]
            return nodeid if Path(path).name in _SPREAD_BY_CASE else path

    return FileOrCaseScheduling(config, log) if config.getvalue("dist") == "loadfile" else None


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
    children = []

    def start(zoo, **options):
        children.append(ServerChild(zoo, **options))
        return children[-1]
    yield start
    for child in children:
        child.close()


@pytest.fixture
def serve_command():
    """Starts kestrum-serve children: serve_command(args, env=None, stderr=PIPE) gives the child (a
    subprocess.Popen of text pipes, server_peers.serve_command_start), and every one started is
    killed if still running and waited for after the test."""
    commands = ServeCommands()
    yield commands
    commands.end()


@pytest.fixture(scope="module")
def dummy_zoo(tmp_path_factory):
    """A zoo of one DUMMY model, "dummy" (server_peers.dummy_model), for a module's servers."""
    return zoo_make(tmp_path_factory, "dummy_zoo", {"dummy.json": dummy_model()})


@pytest.fixture(scope="module")
def zoo_dir(tmp_path_factory):
    """A zoo of DUMMY models for the servers' and the client's tests: one input, two inputs (in a
    folder), one with labels and a Python file named, and a file that does not parse."""
    return zoo_make(tmp_path_factory, "zoo", {
        "dummy.json": dummy_model(CloudToken="s3cret"),
        "sub/dummy2.json": dummy_model(PRE_PROCESS=[{"InputType": "Tensor"}, {"InputType": "Tensor"}]),
        "labelled.json": dummy_model(POST_PROCESS=[{"LabelsPath": "labels.json", "PythonFile": "own.py"}]),
        "labels.json": {"0": "cat", "1": "dog"},
        "broken.json": "{not json"})


@pytest.fixture
def openvino_plugin():
    """Skips a test that needs the OpenVINO plug-in when it was not built."""
    if not sorted(BIN_DIR.glob("Tamsel--*.qvp")):
        pytest.skip("the OpenVINO plug-in was not built")
