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

from helpers import BIN_DIR, raises_exactly
from pelorin_stand_ins import child_run
from server_peers import PROTOCOLS, WAIT_S, ProxyRelay, ReplyPeer, serve_ready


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


# Below 16 connections a server lets one connection of an address in: the shutdown went on a new
# connection beside the one its first request kept, was refused (503), and the server served on.
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_shutdown_reaches_a_server_that_lets_one_connection_of_an_address_in(dummy_zoo, protocol, serve_command):
    child = serve_command([str(dummy_zoo), "--port", "0", "--protocol", protocol, "--host", "127.0.0.1",
                           "--limit", "connections_max=8"])
    line, found = serve_ready(child)
    assert found, line
    pelorin.shutdown(url_of(protocol, int(found.group(2))))
    assert child.wait(WAIT_S) == 0, child.stderr.read()[-2000:]


def shutdown_in_child(url):
    """pelorin.shutdown(url) in a child process, as the peers here are threads of this one and
    shutdown holds the interpreter lock: "returned None" or the error's text."""
    run = child_run("""
import pelorin
try:
    print("returned", pelorin.shutdown(%r))
except RuntimeError as error:
    print(error)
""" % url, timeout=WAIT_S * 2)
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout


# A remote client's shutdown through a trusted proxy: over HTTP the refusal was swallowed with
# every other failure of the second request, and pelorin.shutdown returned None while the server
# ran on; over TCP it raised. Only a connection the stopping server drops is its answer.
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_refused_shutdown_raises_and_the_server_runs_on(zoo_dir, protocol):
    srv = Kestrum.Server(0, str(zoo_dir), "" if protocol == "asio" else protocol, trusted_proxies=["127.0.0.10"])
    srv.start()
    try:
        with ProxyRelay(srv.port) as relay:
            output = shutdown_in_child(url_of(protocol, relay.port))
        assert "Server shutdown from remote client is prohibited" in output, output
        assert srv.is_running()
        assert pelorin.ping(url_of(protocol, srv.port)) is True
    finally:
        srv.stop()


def _shutdown_answer(last):
    """An HTTP server whose shutdown route answers last: (status, body), or None to drop."""
    return lambda request: last if request[1] == "/v1/shutdown" else (200, b"null")


@pytest.mark.parametrize("last, answer", [
    ((403, b"forbidden"), "Error sending HTTP request '/v1/shutdown' to http://127.0.0.1:%d: X(403) forbidden"),
    ((500, b'{"success":false,"msg":"no"}'),
     "Error sending HTTP request '/v1/shutdown' to http://127.0.0.1:%d: X(500) {\"success\":false,\"msg\":\"no\"}"),
    (None, "returned None"),
], ids=["403", "500", "dropped"])
def test_an_http_shutdown_swallows_only_a_dropped_connection(last, answer):
    with ReplyPeer(_shutdown_answer(last), "http") as peer:
        output = shutdown_in_child(peer.url())
        # The refusal was asked once, not tried again.
        assert peer.requests == 2
    expected = answer % peer.port if "%d" in answer else answer
    assert output.split("\n")[1 if last else 0] == expected, output


# An HTTP URL reaches the host and port it names: "http://127.0.0.2/" was the host "127.0.0.2/" on
# port 8778, which the HTTP library read again as port 80 with the path "/:8778/v1/system_info".
def test_a_trailing_slash_ends_the_address_and_a_host_no_host_has_is_refused(served):
    srv, url = served
    protocol = url.split(":")[0]
    assert pelorin.system_info(url + "/") == Kestrum.system_info()
    for bad, named in [("%s://127.0.0.1?x:%d", "the host '127.0.0.1?x' holds '?'"),
                       ("%s://127.0.0.1#f:%d", "the host '127.0.0.1#f' holds '#'"),
                       ("%s://u@127.0.0.1:%d", "the host 'u@127.0.0.1' holds '@'"),
                       ("%s://:%d", "no host; name one")]:
        text = bad % (protocol, srv.port)
        with pytest.raises(RuntimeError) as error:
            pelorin.system_info(text)
        assert str(error.value).split("\n")[1].startswith("Server URL '%s': %s" % (text, named)), str(error.value)
