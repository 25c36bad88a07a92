"""Kestrum.Server with the TCP task server, real on loopback on an ephemeral port, checked by an
independent client: raw sockets for the framing (4-byte big-endian length, then the payload) and
the msgpack package for the stream results."""

import json
import os
import socket
import struct
import time
from pathlib import Path

import msgpack
import pytest

import Kestrum

from helpers import raises_exactly
from server_peers import WAIT_S, Client, ask, error_text

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture
def server(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir))
    srv.start()
    assert srv.is_running()
    yield srv
    srv.stop()
    assert not srv.is_running()


def listening_here(port):
    """Whether a socket of this process listens on the TCP port. Asked of the process's own
    descriptors, not by connecting: with the tests on every core another test's server may have
    been given the port as soon as ours let it go."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A" and fields[9] in inodes:
                    return True
    return False


# ---- the Server class ----

@pytest.mark.parametrize("args, port", [((-1,), 8778), ((0,), 0), ((), 8778), ((1234, "", "asio"), 1234)])
def test_server_port_before_start(args, port):
    srv = Kestrum.Server(*args)
    assert srv.port == port and not srv.is_running()


@pytest.mark.parametrize("protocol", ["HTTP", "tcp", " asio"])
def test_server_unknown_protocol(protocol):
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nUnknown server protocol specified: "
                        + protocol + " (the protocols are 'asio', TCP, and 'http')\n"
                        "qv_python_server.cpp: {line} [QV::Server::Server]\n"):
        Kestrum.Server(0, "", protocol)


def test_server_port_zero_is_chosen_and_read_only(server):
    assert 0 < server.port < 65536
    assert json.loads(ask(server.port, {"op": "sleep", "VERSION": 4})) == {"VERSION": 4, "success": True}
    with pytest.raises(AttributeError):
        server.port = 1


def test_second_start_is_ignored(server):
    port = server.port
    server.start()
    assert server.port == port and server.is_running()


def test_start_on_a_port_in_use_raises(server, zoo_dir):
    second = Kestrum.Server(server.port, str(zoo_dir))
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="[Aa]ddress already in use"):
        second.start()
    assert time.monotonic() - began < 2.5
    assert not second.is_running()
    assert server.is_running()


def test_stop_without_wait_then_wait(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir))
    srv.start()
    began = time.monotonic()
    srv.stop(False)
    assert time.monotonic() - began < 1.0
    deadline = time.monotonic() + WAIT_S
    while srv.is_running() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not srv.is_running()
    srv.wait()
    srv.stop()


def test_context_manager(zoo_dir):
    with Kestrum.Server(0, str(zoo_dir)) as srv:
        srv.start()
        port = srv.port
        assert ask(port, {"op": "sleep", "VERSION": 4}) is not None
        assert listening_here(port)
    assert not srv.is_running()
    assert not listening_here(port)
    with Kestrum.Server(0, str(zoo_dir)) as idle:
        pass
    assert not idle.is_running()


def test_destroying_a_running_server_stops_it(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir))
    srv.start()
    port = srv.port
    assert listening_here(port)
    del srv
    assert not listening_here(port)


def test_idle_connections_do_not_hold_stop(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir))
    srv.start()
    idle = Client(srv.port)
    streaming = Client(srv.port)
    streaming.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    streaming.send(b'{"x": 1}')
    assert msgpack.unpackb(streaming.frame()) == {"x": 1}
    began = time.monotonic()
    srv.stop()
    assert time.monotonic() - began < 5.0
    assert idle.frame() is None and streaming.frame() is None
    idle.close()
    streaming.close()


# ---- replies ----

def test_replies_are_sorted_and_versioned(server):
    client = Client(server.port)
    assert client.ask({"op": "sleep", "VERSION": 4, "sleep_time_ms": 1.5}) == b'{"VERSION":4,"success":true}'
    began = time.monotonic()
    assert client.ask({"op": "sleep", "VERSION": 4, "sleep_time_ms": 120}) == b'{"VERSION":4,"success":true}'
    assert time.monotonic() - began >= 0.12
    for value in (0, -5):
        assert client.ask({"op": "sleep", "VERSION": 4, "sleep_time_ms": value}) == b'{"VERSION":4,"success":true}'
    client.close()


@pytest.mark.parametrize("command, text", [
    ({"op": "sleep"}, "Protocol version data is missing in the client message header"),
    ({"op": "sleep", "VERSION": 3}, "Client protocol version '3' is older than server-supported version range [4, 4]"),
    ({"op": "sleep", "VERSION": 5}, "Client protocol version '5' is newer than server-supported version range [4, 4]"),
    ({"VERSION": 4}, "ASIO AI server: Message header from client '127.0.0.1' does not contain op"),
    ({"op": "", "VERSION": 4}, "does not contain op"),
    ([1, 2], "does not contain op"),
    ({"op": 7, "VERSION": 4}, "type must be string, but is number"),
    ({"op": "Sleep", "VERSION": 4}, "ASIO AI server: Unsupported op 'Sleep' requested from client '127.0.0.1'."),
    ({"op": "sleep", "VERSION": 4, "sleep_time_ms": "1"}, "type must be number, but is string"),
    ({"op": "sleep", "VERSION": 4, "sleep_time_ms": True}, "type must be number, but is boolean"),
    ({"op": "shutdown", "VERSION": 4, "force_shutdown": 1}, "type must be boolean, but is number"),
    ({"op": "trace_manage", "VERSION": 4}, "the 'trace_manage' command has no args"),
    ({"op": "label_dictionary", "VERSION": 4}, "Model name in not specified"),
    ({"op": "label_dictionary", "VERSION": 4, "name": "missing"},
     "Cannot find the model in the model zoo with name = missing"),
    ({"op": "label_dictionary", "VERSION": 4, "name": "a/b"}, "Ill-formed model name (neither local, nor cloud): a/b"),
    (b"{not json", "Parsing error"),
    # The parse error quotes the bytes, which are not UTF-8: the reply still goes out.
    (b'{"op": "sleep", "VER\xa3\xb6": 4}', "last read: '\"VER\ufffd"),
])
def test_command_errors_keep_the_connection(server, command, text):
    client = Client(server.port)
    assert text in error_text(client.ask(command))
    # The same connection serves the next command.
    assert client.ask({"op": "sleep", "VERSION": 4}) == b'{"VERSION":4,"success":true}'
    client.close()


def test_missing_version_error_text(server):
    assert error_text(ask(server.port, {"op": "sleep"})).startswith(
        "[ERROR]Version is not supported\nASIO AI server: Protocol version data is missing in the client message "
        "header. Please upgrade your client software to the most recent version.\n")


def test_model_listing(server):
    reply = json.loads(ask(server.port, {"op": "modelzoo", "VERSION": 4}))
    assert reply["success"] is True and reply["VERSION"] == 4
    names = [entry["name"] for entry in reply["modelzoo"]]
    assert names == ["dummy", "dummy2", "labelled"]
    for entry in reply["modelzoo"]:
        assert set(entry) == {"name", "ModelParams"}
        params = json.loads(entry["ModelParams"])
        assert params["DEVICE"][0]["DeviceType"] == "DUMMY"
        assert "FrameQueueDepth" in params["DEVICE"][0]  # defaults filled in
        assert "CloudToken" not in params
        assert "s3cret" not in entry["ModelParams"]


def test_label_dictionary_system_info_device_control_trace(server):
    port = server.port
    labels = json.loads(ask(port, {"op": "label_dictionary", "VERSION": 4, "name": "labelled"}))
    assert labels == {"VERSION": 4, "success": True, "label_dictionary": {"0": "cat", "1": "dog"}}
    info = json.loads(ask(port, {"op": "system_info", "VERSION": 4}))
    assert info["success"] is True and info["system_info"] == Kestrum.system_info()
    control = json.loads(ask(port, {"op": "dev_ctrl", "VERSION": 4, "args": {"req_type": "info"}}))
    assert control == {"VERSION": 4, "success": True, "dev_ctrl": {"status": "device not found"}}
    assert json.loads(ask(port, {"op": "dev_ctrl", "VERSION": 4}))["dev_ctrl"] == {"status": "No valid args"}
    trace = json.loads(ask(port, {"op": "trace_manage", "VERSION": 4, "args": {"config_get": 1}}))
    assert trace["success"] is True and trace["trace_manage"]["config_get"]["AIServer"] == "None"


# Every address of the loopback network is this machine: the refusal of other machines' clients
# is tested where a peer's address can be named (tests/Core/task_servers).
@pytest.mark.parametrize("source", ["127.0.0.1", "127.0.0.2", "127.0.0.19", "127.1.2.3"])
def test_zoo_management_is_served_to_every_loopback_address(server, source):
    client = Client(server.port, source=source)
    reply = json.loads(client.ask({"op": "zoo_manage", "VERSION": 4, "args": {"rescan": True}}))
    client.close()
    assert reply == {"VERSION": 4, "success": True, "zoo_manage": None}


def test_shutdown_from_another_loopback_address_stops_the_server(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir))
    srv.start()
    client = Client(srv.port, source="127.0.0.2")
    assert client.ask({"op": "shutdown", "VERSION": 4}) == b'{"VERSION":4,"success":true}'
    client.close()
    srv.wait()
    assert not srv.is_running()
    srv.stop()


def test_shutdown_from_loopback_stops_the_server(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir))
    srv.start()
    client = Client(srv.port)
    assert client.ask({"op": "shutdown", "VERSION": 4}) == b'{"VERSION":4,"success":true}'
    deadline = time.monotonic() + WAIT_S
    while srv.is_running() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not srv.is_running()
    srv.start()  # the ended server is collected first
    assert not srv.is_running() or srv.port != 0
    srv.wait()
    srv.stop()
    client.close()


def test_a_start_while_a_clients_shutdown_ends_the_server_does_nothing_until_it_is_collected(zoo_dir):
    """start() the moment the server a client shut down no longer runs, its thread still ending:
    nothing, as once it has ended; wait() collects it and the next start() serves again. Before,
    that start raised "The server stopped before it started serving" (in most of the rounds)."""
    srv = Kestrum.Server(0, str(zoo_dir))
    try:
        for _ in range(20):
            srv.start()
            client = Client(srv.port)
            assert client.ask({"op": "shutdown", "VERSION": 4}) == b'{"VERSION":4,"success":true}'
            deadline = time.monotonic() + WAIT_S
            while srv.is_running() and time.monotonic() < deadline:
                pass
            assert not srv.is_running()
            srv.start()
            assert not srv.is_running()
            srv.wait()
            client.close()
        srv.start()
        assert srv.is_running() and ask(srv.port, {"op": "sleep", "VERSION": 4}) == b'{"VERSION":4,"success":true}'
    finally:
        srv.stop()


@pytest.mark.parametrize("exit_code", [0, 3])
def test_forced_shutdown_ends_the_process(server_child, zoo_dir, exit_code):
    child = server_child(zoo_dir, servers=("tcp",))
    client = Client(child.port)
    client.send({"op": "shutdown", "VERSION": 4, "force_shutdown": True, "exit_code": exit_code})
    assert client.frame() is None
    assert child.child.wait(WAIT_S) == exit_code


# ---- streams ----

def test_stream_one_input_ordered(server):
    client = Client(server.port)
    client.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    for i in range(20):
        client.send(json.dumps({"frame": i}).encode())
    client.send(b"")
    results = [msgpack.unpackb(client.frame()) for _ in range(20)]
    assert results == [{"frame": i} for i in range(20)]
    assert client.frame() is None
    client.close()


def test_stream_two_inputs_per_frame(server):
    client = Client(server.port)
    client.send({"op": "stream", "VERSION": 4, "name": "dummy2"})
    for i in range(3):
        client.send(json.dumps({"a": i}).encode())
        client.send(json.dumps({"b": i}).encode())
    client.send(b"")
    assert [msgpack.unpackb(client.frame()) for _ in range(3)] == [[{"a": i}, {"b": i}] for i in range(3)]
    assert client.frame() is None
    client.close()


@pytest.mark.parametrize("request_, text", [
    ({"name": "missing"}, "Cannot find the model in the model zoo with name = missing"),
    ({}, "Model name in not specified"),
    ({"name": "labelled", "config": {"POST_PROCESS": [{"PythonFile": "/tmp/other.py"}]}},
     "the model's PythonFile cannot be replaced by 'other.py' from a network client"),
    ({"name": "dummy", "config": {"POST_PROCESS": [{"PythonFile": "own.py"}]}},
     "the model's PythonFile cannot be replaced by 'own.py'"),
    ({"name": "dummy", "config": {"CloudURL": "http://127.0.0.1:1"}},
     "the cloud service address 'http://127.0.0.1:1' is not among the server's allowed addresses"),
])
def test_failed_stream_is_answered_and_drained(server, request_, text):
    client = Client(server.port)
    client.send({"op": "stream", "VERSION": 4, **request_})
    reply = msgpack.unpackb(client.frame())
    assert reply["success"] is False and reply["VERSION"] == 4 and text in reply["msg"], reply
    # The server reads and drops what the client goes on sending, up to its end frame.
    for _ in range(5):
        client.send(b"x" * 1000)
    client.send(b"")
    assert client.frame() is None
    client.close()


def test_stream_config_allowed_forms(server, monkeypatch):
    # The model's own PythonFile and the empty one (no Python post-processor) are accepted.
    for config in ({"POST_PROCESS": [{"PythonFile": "elsewhere/own.py"}]}, {"POST_PROCESS": [{"PythonFile": ""}]}):
        reply = json.loads(ask(server.port, {"op": "label_dictionary", "VERSION": 4, "name": "labelled",
                                             "config": config}))
        assert reply["success"] is True, reply
    monkeypatch.setenv("QV_CLOUD_URLS_ALLOWED", "http://127.0.0.1:9, http://127.0.0.1:1")
    client = Client(server.port)
    client.send({"op": "stream", "VERSION": 4, "name": "dummy", "config": {"CloudURL": "http://127.0.0.1:1"}})
    client.send(b'{"ok": true}')
    client.send(b"")
    assert msgpack.unpackb(client.frame()) == {"ok": True}
    client.close()


def test_payload_cut_short_is_an_error(server):
    client = Client(server.port)
    client.sock.sendall(struct.pack(">I", 10) + b'{"op":1')
    client.sock.shutdown(socket.SHUT_WR)
    reply = client.frame()
    assert reply is not None and "Operation failed" in error_text(reply)
    assert client.frame() is None
    client.close()


DEMO_DIR = REPO / "zoo" / "yolov8n_320_nudenet"


@pytest.mark.skipif(not (DEMO_DIR / "yolov8n_320_nudenet.onnx").exists(), reason="the demo model is not fetched")
def test_stream_demo_model_matches_in_process_run():
    import importlib.util
    spec = importlib.util.spec_from_file_location("demo", REPO / "scripts" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    params_text = demo.model_params_text(demo.MODEL_FILE)
    size = json.loads(params_text)["PRE_PROCESS"][0]["InputW"]
    _, jpeg, _ = demo.frame_make(demo.PHOTO, size)
    expected, _ = demo.detect(Kestrum, params_text, jpeg)

    with Kestrum.Server(0, str(DEMO_DIR)) as srv:
        srv.start()
        client = Client(srv.port)
        client.send({"op": "stream", "VERSION": 4, "name": "yolov8n_320_nudenet"})
        for _ in range(2):
            client.send(jpeg)
        client.send(b"")
        results = [msgpack.unpackb(client.frame()) for _ in range(2)]
        client.close()
    strip = lambda result: [{k: v for k, v in d.items() if k != "Timing"} for d in result if "bbox" in d]
    assert strip(expected)
    for result in results:
        assert strip(result) == strip(expected)


@pytest.mark.parametrize("method, doc", [
    ("start", "Start server thread"),
    ("wait", "Effectively wait until server thread exits"),
    ("stop", "Stop server thread"),
    ("is_running", "Check if server is running"),
])
def test_server_method_docstrings(method, doc):
    text = getattr(Kestrum.Server, method).__doc__
    assert text.startswith(method + "(") and text.split("\n\n", 1)[1].strip() == doc
