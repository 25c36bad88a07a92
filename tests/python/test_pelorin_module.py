"""The client module's entry: it imports beside the core module, registers its entries in order
with their docstrings, and its module functions reach real task servers on loopback."""

import json
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import Kestrum
import pelorin

from conftest import BIN_DIR, raises_exactly
from server_peers import PROTOCOLS, WAIT_S


# Every entry of the module, in registration order.
REGISTRATION_ORDER = [
    "get_version",
    "get_modelzoo_list",
    "find_model",
    "check_error",
    "system_info",
    "dev_ctrl",
    "trace_manage",
    "zoo_manage",
    "shutdown",
    "ping",
    "detect_subnet_servers",
    "detect_hostname_servers",
    "ModelInfo",
    "ModelQuery",
    "DetectionStatus",
    "OK",
    "ProtocolMismatch",
    "HostAlive",
    "ModelParams",
    "AIModel",
    "AIModelAsync",
]

FUNCTION_DOCS = {
    "get_version": "Get API version",
    "check_error": "Check given AI server Json response for run-time errors",
    "system_info": "Return host system information dictionary",
    "dev_ctrl": "Low level control for Zeph devices",
    "trace_manage": "Tracing facility management",
    "zoo_manage": "Model zoo management",
    "shutdown": "Send shutdown request to AI server",
    "ping": "Ping server with an instantaneous command",
    "get_modelzoo_list": "Get list of available models in local model zoo",
    "find_model": "Find a model matching a set of attributes in local model zoo",
    "detect_subnet_servers": "Scan the defined subnet for ZEPH servers",
    "detect_hostname_servers": "Scan the network for ZEPH servers with hostnames matching the prefix and range",
}


def doc_text(obj):
    """The user part of a pybind11 docstring, after the generated signature."""
    return obj.__doc__.split("\n\n", 1)[1].strip()


def url_of(protocol, port):
    return "%s://127.0.0.1:%d" % (protocol, port)


def free_port():
    """A loopback port nothing listens on (bound for a moment, then released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]



@pytest.fixture(params=PROTOCOLS)
def served(request, zoo_dir):
    """(server, URL) of a real server of each protocol on an ephemeral loopback port."""
    srv = Kestrum.Server(0, str(zoo_dir), "" if request.param == "asio" else request.param)
    srv.start()
    yield srv, url_of(request.param, srv.port)
    srv.stop()


def test_entries_are_registered_in_order():
    names = [name for name in vars(pelorin) if not name.startswith("__")]
    assert names == REGISTRATION_ORDER


@pytest.mark.parametrize("name, doc", sorted(FUNCTION_DOCS.items()))
def test_function_docstrings_follow_the_generated_signature(name, doc):
    function = getattr(pelorin, name)
    assert function.__doc__.startswith(name + "(")
    assert doc_text(function) == doc


def test_version():
    assert pelorin.get_version() == "1.4.0.698e947"


def test_the_package_version_is_the_modules_without_its_build_tag():
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    declared = re.search(r'^version = "([^"]+)"$', pyproject.read_text(), re.M).group(1)
    assert pelorin.get_version().rsplit(".", 1)[0] == declared


def test_both_modules_in_one_process_keep_their_own_model_params():
    assert pelorin.ModelParams is not Kestrum.ModelParams
    ours = pelorin.ModelParams('{"DEVICE": [{"DeviceType": "DUMMY"}]}')
    theirs = Kestrum.ModelParams('{"DEVICE": [{"DeviceType": "DUMMY"}]}')
    assert str(ours) == str(theirs)
    assert [name for name in dir(ours) if not name.startswith("_")] == \
        [name for name in dir(theirs) if not name.startswith("_")]
    # Both classes bind the same C++ collection, so the model classes take either.
    pelorin.AIModel("asio://127.0.0.1:1", "dummy", theirs)


def test_import_alone_in_a_fresh_process_loads_no_core():
    script = ("import sys; sys.path.insert(0, %r); import pelorin; "
              "print(pelorin.get_version(), 'Kestrum' in sys.modules)" % str(BIN_DIR))
    output = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=WAIT_S,
                            check=True).stdout
    assert output.split() == ["1.4.0.698e947", "False"]


@pytest.mark.parametrize("value, text", [
    ({"success": False, "msg": "bad frame"}, "bad frame"),
    ({"msg": "first", "success": False}, "first"),
    ({"success": False}, "Unspecified error"),
    ({"success": False, "msg": 5}, "Unspecified error"),
    ({"success": 0, "msg": "x"}, ""),
    ({"success": True, "msg": "x"}, ""),
    ([1, 2], ""),
    (None, ""),
])
def test_check_error_is_the_core_modules(value, text):
    assert pelorin.check_error(value) == text == Kestrum.check_error(value)


def test_ping(served):
    _, url = served
    assert pelorin.ping(url) is True


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_ping_where_nothing_listens_is_false(protocol):
    assert pelorin.ping(url_of(protocol, free_port())) is False


def test_system_info_trace_and_zoo_management(served):
    _, url = served
    assert pelorin.system_info(url) == Kestrum.system_info()
    trace = pelorin.trace_manage(url, {"config_get": 1})
    assert trace["config_get"]["AIServer"] == "None"
    assert pelorin.zoo_manage(url, {"rescan": True}) is None


def test_device_control_over_tcp_reaches_the_server(zoo_dir):
    with Kestrum.Server(0, str(zoo_dir)) as srv:
        srv.start()
        assert pelorin.dev_ctrl(url_of("asio", srv.port), {"req_type": "info"}) == {"status": "device not found"}


def test_device_control_over_http_is_answered_by_the_client_alone():
    # Nothing listens there: the answer is the client's own.
    assert pelorin.dev_ctrl(url_of("http", free_port()), {"req_type": "info"}) == {"result": "not implemented"}


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_request_without_json_form_is_refused_before_connecting(protocol):
    began = time.monotonic()
    for function in (pelorin.trace_manage, pelorin.dev_ctrl, pelorin.zoo_manage):
        with pytest.raises(TypeError):
            function(url_of(protocol, free_port()), object())
    assert time.monotonic() - began < WAIT_S


def test_server_functions_raise_for_a_server_that_is_not_there():
    port = free_port()
    url = url_of("asio", port)
    for call in (lambda: pelorin.system_info(url), lambda: pelorin.trace_manage(url, {}), lambda: pelorin.shutdown(url)):
        with raises_exactly(RuntimeError, "[ERROR]OS error\nError connecting to 127.0.0.1:%d: connection refused (3 "
                                          "attempts; nothing listens on that port)\nqv_socket.cpp: {line} "
                                          "[QV::main_protocol::socket_connect]\n" % port):
            call()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_shutdown_stops_the_server(zoo_dir, protocol):
    srv = Kestrum.Server(0, str(zoo_dir), "" if protocol == "asio" else protocol)
    srv.start()
    try:
        pelorin.shutdown(url_of(protocol, srv.port))
        deadline = time.monotonic() + WAIT_S
        while srv.is_running() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not srv.is_running()
    finally:
        srv.stop()
