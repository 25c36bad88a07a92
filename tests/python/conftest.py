"""Shared set-up of the Python tests: the modules come from $QV_BUILD_DIR/bin (default build/),
and the whole session writes its application data and runtime files into a private temporary
directory, set before any module is imported. Each pytest-xdist worker is a session of its own,
with a directory of its own."""

import os
import shutil
import signal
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


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_SESSION_ROOT, ignore_errors=True)


@pytest.fixture(scope="session")
def app_data_dir():
    """The application data folder of this session's modules."""
    return Path(os.environ["APPDATA"]) / "Quorvan"


@pytest.fixture
def openvino_plugin():
    """Skips a test that needs the OpenVINO plug-in when it was not built."""
    if not sorted(BIN_DIR.glob("Tamsel--*.qvp")):
        pytest.skip("the OpenVINO plug-in was not built")
