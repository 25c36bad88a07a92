"""What the client module says when a call goes wrong in a way a user can mend: a URL of the
other protocol or of a scheme the clients do not speak, a server that is not there, a model the
server does not have, a request beyond a server's limit, a stream the server refuses at its opening or
its first frame. Real servers of both protocols on ephemeral loopback ports."""

import contextlib
import json
import socket
import threading
import time
import types

import pytest

import Kestrum
import pelorin

from helpers import raises_exactly
from pelorin_stand_ins import child_run
from server_peers import MIB, dummy_model


@pytest.fixture(scope="module")
def servers(zoo_dir):
    """{"asio": port, "http": port} of one running server of each protocol."""
    tcp = Kestrum.Server(0, str(zoo_dir), "")
    http = Kestrum.Server(0, str(zoo_dir), "http")
    tcp.start()
    http.start()
    assert tcp.is_running() and http.is_running()
    yield {"asio": tcp.port, "http": http.port}
    tcp.stop()
    http.stop()


def stream_one(url):
    model = pelorin.AIModelAsync(url, "dummy", connection_timeout_ms=3000)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()
    model.predict(b"{}", "frame")
    model.stop_run()


# Each call of the client module through a URL of the wrong protocol, with bounded time-outs.
MIXED_UP_CALLS = {
    "get_modelzoo_list": lambda url: pelorin.get_modelzoo_list(url),
    "system_info": lambda url: pelorin.system_info(url),
    "AIModel.predict": lambda url: pelorin.AIModel(url, "dummy", connection_timeout_ms=3000).predict(b"{}"),
    "AIModelAsync stream": stream_one,
}


# (URL scheme, the protocol of the server it reaches, the answer the client names).
MIX_UPS = [("asio", "http", "an HTTP task server, not TCP: use http"),
           ("http", "asio", "a TCP task server, not HTTP: use asio")]


@pytest.mark.parametrize("scheme, served, answer", MIX_UPS)
@pytest.mark.parametrize("call", sorted(MIXED_UP_CALLS))
def test_a_client_on_a_server_of_the_other_protocol_names_the_mix_up(servers, call, scheme, served, answer):
    port = servers[served]
    url = "%s://127.0.0.1:%d" % (scheme, port)
    answered = "AI server '127.0.0.1:%d' answered as %s://127.0.0.1:%d" % (port, answer, port)
    if scheme == "asio":
        step = {"get_modelzoo_list": "modelzooListGet", "system_info": "systemInfo", "AIModel.predict": "predict",
                "AIModelAsync stream": "dataReceive"}[call]
        expected = ("[ERROR]Operation failed\n%s: %s\n"
                    "qv_client_asio.cpp: {line} [QV::ClientAsio::protocolMismatchCheck]\n" % (step, answered))
    elif call in ("get_modelzoo_list", "system_info"):
        request = {"get_modelzoo_list": "modelzoo", "system_info": "system_info"}[call]
        expected = ("[CRITICAL]Operation failed\nError sending HTTP request '/v1/%s' to %s: %s\n"
                    "qv_client_http.cpp: {line} [QV::ClientHttp::checkHttpResult]\n" % (request, url, answered))
    else:
        expected = ("[ERROR]Operation failed\nError opening the stream of model dummy on %s: %s\n"
                    "qv_client_http_stream.cpp: {line} [QV::ClientHttp::openStream]\n" % (url, answered))
    started = time.monotonic()
    with raises_exactly(RuntimeError, expected):
        MIXED_UP_CALLS[call](url)
    assert time.monotonic() - started < 1.0


@pytest.fixture(scope="module")
def metrics_port(zoo_dir):
    """The metrics port of a running TCP server."""
    server = Kestrum.Server(0, str(zoo_dir), "", host="127.0.0.1", metrics_port=0)
    server.start()
    yield server.metrics_port
    server.stop()


@pytest.mark.parametrize("call", sorted(MIXED_UP_CALLS))
def test_a_tcp_client_on_a_metrics_port_names_it(metrics_port, call):
    """Not "use http://...", which would then answer 404."""
    started = time.monotonic()
    with pytest.raises(RuntimeError) as refused:
        MIXED_UP_CALLS[call]("asio://127.0.0.1:%d" % metrics_port)
    assert ("'127.0.0.1:%d' is the metrics port of a TCP task server, which answers /metrics and /v1/ready only: "
            "use the server's own port" % metrics_port) in str(refused.value)
    assert time.monotonic() - started < 3.0


@pytest.mark.parametrize("wrong, right", [("asio", "http"), ("http", "asio")])
def test_ping_through_the_wrong_protocol_is_false(servers, wrong, right):
    port = servers[right]
    assert pelorin.ping("%s://127.0.0.1:%d" % (right, port))
    started = time.monotonic()
    assert not pelorin.ping("%s://127.0.0.1:%d" % (wrong, port))
    assert time.monotonic() - started < 1.0


# The zoo's refusal of a name, as each client relays it (%(port)d: the server's port).
WRONG_NAME = {
    "asio": "[ERROR]Incorrect value of parameter\nAI server model zoo: Cannot find the model in the model zoo with "
            "name = dumy; the zoo serves 3 models: dummy, dummy2, labelled\n"
            "qv_model_zoo_local.cpp: {line} [QV::ModelZooLocal::modelInfoGet]\n",
    "http": "[ERROR]Operation failed\nError configuring model dumy on AI server http://127.0.0.1:%(port)d: "
            "[ERROR]Incorrect value of parameter\nAI server model zoo: Cannot find the model in the model zoo with "
            "name = dumy; the zoo serves 3 models: dummy, dummy2, labelled\n"
            "qv_model_zoo_local.cpp: {line} [QV::ModelZooLocal::modelInfoGet]\n\n"
            "qv_json_helpers.cpp: {line} [QV::JsonHelper::errorCheck]\n",
}


def test_a_wrong_model_name_lists_names_the_zoo_serves(servers):
    for protocol, port in sorted(servers.items()):
        with raises_exactly(RuntimeError, WRONG_NAME[protocol] % {"port": port}):
            pelorin.AIModel("%s://127.0.0.1:%d" % (protocol, port), "dumy").predict(b"{}")


def test_a_refused_connection_says_so():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with raises_exactly(
        RuntimeError,
        "[ERROR]OS error\nError connecting to 127.0.0.1:%d: connection refused (3 attempts; nothing listens on that "
        "port)\nqv_socket.cpp: {line} [QV::main_protocol::socket_connect]\n" % port,
    ):
        pelorin.get_modelzoo_list("asio://127.0.0.1:%d" % port)


@pytest.mark.parametrize("scheme", ["https", "ws"])
@pytest.mark.parametrize("call", sorted(MIXED_UP_CALLS))
def test_a_scheme_the_clients_do_not_speak_is_refused_at_once(servers, call, scheme):
    url = "%s://127.0.0.1:%d" % (scheme, servers["http"])
    started = time.monotonic()
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\nServer URL '%s': the scheme '%s://' is not one the clients speak; "
        "use asio:// or http://, or none for TCP\nqv_client.cpp: {line} [QV::serverUrlParse]\n" % (url, scheme),
    ):
        MIXED_UP_CALLS[call](url)
    assert time.monotonic() - started < 1.0


@pytest.mark.parametrize("url", ["https://127.0.0.1:8778", "ws://127.0.0.1:8778", "asio://127.0.0.1:87960",
                                 "http://127.0.0.1:", "asio://:8778"])
def test_ping_refuses_a_url_that_names_no_server_as_every_other_call_does(url):
    """Before, ping answered False, as for a server that is down."""
    with pytest.raises(RuntimeError) as listed:
        pelorin.get_modelzoo_list(url)
    assert "[QV::serverUrlParse]" in str(listed.value)
    with pytest.raises(RuntimeError) as pinged:
        pelorin.ping(url)
    assert str(pinged.value) == str(listed.value)


def test_a_frame_info_of_another_type_is_named_by_its_type_not_printed(servers):
    frame = b"\xff\xd8" + bytes(40000)
    with raises_exactly(TypeError, "predict(): frame_info must be str, not int"):
        runtime = Kestrum.AsyncRuntime(json.dumps(dummy_model()), lambda result, info, context: None)
        runtime.predict(frame, 5)
    model = pelorin.AIModelAsync("asio://127.0.0.1:%d" % servers["asio"], "dummy")
    model.observe_output_stream(lambda result, info: None)
    with model:
        with raises_exactly(TypeError, "predict(): info must be str, not memoryview of 40002 bytes"):
            model.predict(frame, memoryview(frame))


def test_a_server_stopped_mid_stream_is_named_by_the_websocket_client(zoo_dir):
    server = Kestrum.Server(0, str(zoo_dir), "http")
    server.start()
    params = pelorin.ModelParams(json.dumps({"DEVICE": [{"SimulateTime_ms": 2000}]}))
    model = pelorin.AIModelAsync("http://127.0.0.1:%d" % server.port, "dummy", params, inference_timeout_ms=10000)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()
    model.predict(b"{}", "in flight")
    time.sleep(0.2)
    server.stop()
    with raises_exactly(
        RuntimeError,
        "[CRITICAL]Operation failed\n"
        "WebSocket: connection error on receive: the server closed the connection (it may have stopped)\n"
        "qv_websocket_client.cpp: {line} [easywsclient::{anonymous}::RealWebSocket::poll]\n",
    ):
        model.stop_run()


def refused_predict(scheme, frame, params=None):
    def call(srv):
        port = srv.http if scheme == "http" else srv.tcp
        args = ["%s://127.0.0.1:%d" % (scheme, port), "dummy"]
        if params is not None:
            args.append(pelorin.ModelParams(json.dumps(params)))
        pelorin.AIModel(*args, connection_timeout_ms=3000, inference_timeout_ms=5000).predict(frame)
    return call


def refused_trace_manage(size):
    return lambda srv: pelorin.trace_manage("http://127.0.0.1:%d" % srv.http, {"pad": "x" * size})


BUDGET_USED_UP = "the server's memory budget for requests arriving is used up"


def websocket_closed(reason):
    """The client's texts of a WebSocket the server closed with reason, by which of its parts finds
    the close first: the socket's reader, the stream's with the frame outstanding, or the opening
    exchange still waiting for its reply."""
    closed = "the server closed the connection with code " + reason
    return ("[CRITICAL]Operation failed\nWebSocket: " + closed + "\n"
            "qv_websocket_client.cpp: {line} [easywsclient::{anonymous}::RealWebSocket::poll]\n",
            "[CRITICAL]Operation failed\nWebSocket: connection closed by AI server 'http://127.0.0.1:%(http)d' with "
            "results outstanding (current queue size is 1): " + closed + "\n"
            "qv_client_http_stream.cpp: {line} [std::unique_lock<std::mutex>&)::<lambda]\n",
            "[CRITICAL]Operation failed\nWebSocket: connection closed by WebSocket server at "
            "ws://127.0.0.1:%(http)d/v1/stream without a reply: " + closed + "\n"
            "qv_client_http_stream.h: {line} [QV::WebSocketClient::textSendReceive]\n")


TRACE_MANAGE_REFUSED = ("[ERROR]Operation failed\nError sending HTTP request '/v1/trace_manage' to "
                        "http://127.0.0.1:%%(http)d: %s {\"msg\":\"HTTP AI server: request of 127.0.0.1 refused: %s\","
                        "\"success\":false}\nqv_client_http.cpp: {line} [QV::ClientHttp::checkHttpResult]\n")
# (what is refused, the server's limits, the call, the client's whole text (or texts), which names
# the limit met; %(http)d stands for the server's port).
REFUSALS = [
    ("a WebSocket frame beyond the budget", {"request_bytes_budget": MIB}, refused_predict("http", bytes(2 * MIB)),
     websocket_closed("1013 (try again later): 'message refused: " + BUDGET_USED_UP + " (1 MiB)'")),
    ("a WebSocket configuration beyond its limit", {},
     refused_predict("http", b"{}", {"DEVICE": [{"Pad": "x" * (2 * MIB)}]}),
     websocket_closed("1009 (message too big): 'message beyond the server's limit of 1048576 bytes'")),
    ("a REST body beyond its limit", {}, refused_trace_manage(2 * MIB),
     TRACE_MANAGE_REFUSED % ("Payload Too Large(413)",
                             "its body of 2097162 bytes exceeds the server's limit of 1048576 bytes per request body")),
    ("a REST body beyond the budget", {"request_bytes_budget": MIB // 2}, refused_trace_manage(800000),
     TRACE_MANAGE_REFUSED % ("Service Unavailable(503)", BUDGET_USED_UP + " (524288 bytes)")),
    ("a TCP frame beyond the budget", {"request_bytes_budget": MIB}, refused_predict("asio", bytes(2 * MIB)),
     "[ERROR]Operation failed\nInput frame of 2097152 bytes refused: " + BUDGET_USED_UP + " (1 MiB)\n"
     "qv_data_stream_socket.cpp: {line} [QV::CoreDataStreamSocket::inputRead]\nWhen running model 'dummy'"),
]


@pytest.mark.parametrize("refused, limits, call, expected", REFUSALS, ids=[row[0] for row in REFUSALS])
def test_a_refused_request_is_named_by_the_limit_it_met(server_child, zoo_dir, refused, limits, call, expected):
    """A real server in a child process, its limits scaled down: each transport's refusal reaches
    the client's error text with the limit it met, at once rather than after a time-out."""
    srv = server_child(zoo_dir, limits=limits)
    started = time.monotonic()
    ports = {"http": srv.http}
    texts = tuple(e % ports for e in expected) if isinstance(expected, tuple) else expected % ports
    with raises_exactly(RuntimeError, texts):
        call(srv)
    assert time.monotonic() - started < 3.0


# In this process, so that the sanitizer tree (a Debug build, whose preconditions hold) runs it: the
# server read a body's announced length before its header was done, which aborted that build.
def test_a_rest_body_announced_beyond_its_limit_is_refused_in_the_servers_words(servers):
    with raises_exactly(RuntimeError, TRACE_MANAGE_REFUSED % (
            "Payload Too Large(413)",
            "its body of 2097162 bytes exceeds the server's limit of 1048576 bytes per request body") % servers):
        refused_trace_manage(2 * MIB)(types.SimpleNamespace(http=servers["http"]))
    assert pelorin.ping("http://127.0.0.1:%d" % servers["http"]) is True


# ---- the server's refusal of a stream, at its opening and at its first frame ----

def model_args(url, model, params):
    return [url, model] + ([pelorin.ModelParams(json.dumps(params))] if params is not None else [])


def predict_one(url, model, frame, params, opening):
    made = pelorin.AIModel(*model_args(url, model, params), connection_timeout_ms=3000, inference_timeout_ms=5000)
    with opening():
        made.predict(frame)


def first_frame(url, model, frame, params, opening):
    stream = pelorin.AIModelAsync(*model_args(url, model, params), connection_timeout_ms=3000,
                                  inference_timeout_ms=5000)
    stream.observe_output_stream(lambda result, info: None)
    with opening():
        stream.start_run()
        try:
            stream.predict(frame, "first")
        finally:
            stream.stop_run()


STREAM_CALLS = {"AIModel.predict": predict_one, "AIModelAsync first frame": first_frame}
# What no user's text may be: the stream reader's or the handshake's words for a reply it could
# not read (before: a MessagePack parse error over TCP, "got bad status" over HTTP).
UNREAD = ("parse_error", "MessagePack", "bad status")


@contextlib.contextmanager
def nothing_held():
    yield


def connections_of_loopback(srv):
    return srv.accounting()["tcp"]["process"]["connections_by_peer"].get("127.0.0.1", 0)


def connections_come_to(srv, count):
    deadline = time.monotonic() + 5.0
    while connections_of_loopback(srv) != count:
        assert time.monotonic() < deadline, "the server counts %d connections" % connections_of_loopback(srv)
        time.sleep(0.02)


@contextlib.contextmanager
def one_connection_held(srv, port):
    """A connection of the stream's address, held while the stream opens (a model over HTTP holds
    none between its requests, one over TCP its command connection), once the server counts it."""
    connections_come_to(srv, 0)
    with socket.create_connection(("127.0.0.1", port), timeout=5.0):
        connections_come_to(srv, 1)
        yield


def refused_text(call, url, model, frame, params=None, opening=nothing_held):
    """The text of what the call raised, within a few seconds."""
    started = time.monotonic()
    with pytest.raises(RuntimeError) as refused:
        STREAM_CALLS[call](url, model, frame, params, opening)
    assert time.monotonic() - started < 4.0, "refused only after a time-out"
    text = str(refused.value)
    assert not any(word in text for word in UNREAD), text
    return text


# (the refusal, the server's limits, the model, the frame, the client's parameters, the words of
# the cause each transport's user reads).
CAP_TEXT = "refused: the server holds as many connections as it may (1, connections_max)"
PEER_CAP_TEXT = "refused: its address holds as many connections as one address may (1, connections_per_peer_max)"
SHARE = {"in_flight_bytes_max": 8 * MIB, "in_flight_bytes_per_peer_max": MIB}
STREAM_REFUSALS = [
    ("total connection cap", {"connections_max": 1}, "dummy", b"{}", None, {"asio": CAP_TEXT, "http": CAP_TEXT}),
    ("per-address connection cap", {"connections_per_peer_max": 1}, "dummy", b"{}", None,
     {"asio": PEER_CAP_TEXT, "http": PEER_CAP_TEXT}),
    ("request budget", {"request_bytes_budget": MIB}, "dummy", bytes(2 * MIB), None,
     {"asio": BUDGET_USED_UP + " (1 MiB)", "http": BUDGET_USED_UP + " (1 MiB)"}),
    ("opening message size", {}, "dummy", b"{}", {"DEVICE": [{"Pad": "x" * (2 * MIB)}]},
     {"http": "message beyond the server's limit of 1048576 bytes"}),
    ("in-flight share", SHARE, "dummy2", [bytes(6 * MIB), bytes(6 * MIB)], None,
     {"asio": "beyond its address's share of 1 MiB", "http": "beyond its address's share of 1 MiB"}),
    ("unknown model", {}, "dumy", b"{}", None,
     {"asio": "Cannot find the model in the model zoo with name = dumy",
      "http": "Cannot find the model in the model zoo with name = dumy"}),
    ("device override", {}, "dummy", b"{}", {"DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}]},
     {"asio": "a network client cannot move it to OPENVINO/CPU", "http": "a network client cannot move it to OPENVINO/CPU"}),
    ("read time-out", {"read_timeout_ms": 500}, "dummy2", b"{}", None,
     {"asio": "not within 500 ms (the server's read time-out)", "http": "not within 500 ms (the server's read time-out)"}),
]


@pytest.mark.parametrize("refused, limits, model, frame, params, causes", STREAM_REFUSALS,
                         ids=[row[0] for row in STREAM_REFUSALS])
def test_a_refused_stream_is_named_in_the_servers_words(server_child, zoo_dir, refused, limits, model, frame, params,
                                                        causes):
    """Each refusal a stream meets at its opening or its first frame reaches the user of both
    transports' AIModel and AIModelAsync whole, in the server's words, at once."""
    srv = server_child(zoo_dir, limits=limits)
    for protocol, cause in sorted(causes.items()):
        url = "%s://127.0.0.1:%d" % (protocol, srv.tcp if protocol == "asio" else srv.http)
        port = srv.tcp if protocol == "asio" else srv.http
        held = (lambda: one_connection_held(srv, port)) if "connection cap" in refused and protocol == "http" else nothing_held
        for call in sorted(STREAM_CALLS):
            text = refused_text(call, url, model, frame, params, held)
            assert cause in text, (protocol, call, text)


def test_a_draining_servers_refusal_of_a_stream_is_named_in_its_words(zoo_dir):
    """New streams while the servers drain, one stream of each still open: both transports, both
    kinds of model."""
    servers = {protocol: Kestrum.Server(0, str(zoo_dir), protocol, host="127.0.0.1") for protocol in ("asio", "http")}
    drains = []
    held = []
    try:
        for protocol, server in servers.items():
            server.start()
            stream = pelorin.AIModelAsync("%s://127.0.0.1:%d" % (protocol, server.port), "dummy")
            answered = threading.Event()
            stream.observe_output_stream(lambda result, info, answered=answered: answered.set())
            stream.start_run()
            stream.predict(b"{}", "held")
            held.append(stream)
            assert answered.wait(20.0)  # a stream by now, which the drain lets run
            drains.append(threading.Thread(target=server.drain, args=(20.0,)))
            drains[-1].start()
        deadline = time.monotonic() + 20.0
        while any(server.is_ready() for server in servers.values()) and time.monotonic() < deadline:
            time.sleep(0.01)
        for protocol, server in servers.items():
            url = "%s://127.0.0.1:%d" % (protocol, server.port)
            for call in sorted(STREAM_CALLS):
                text = refused_text(call, url, "dummy", b"{}")
                assert "refused: the server is draining (it stops once its streams have ended)" in text, text
    finally:
        for stream in held:
            stream.stop_run()
        held.clear()  # a WebSocket stays open until its model goes
        stream = None  # and the name the loops bound held the last one
        for thread in drains:
            thread.join(20.0)
        for server in servers.values():
            server.stop()
    assert not any(thread.is_alive() for thread in drains)


# A stream whose first frame outgrows the socket buffers, refused at its opening: the write fails
# and the client reads the refusal. The callback calls its own model, as a cascade does; in a child
# process, so that a callback waiting for the call that waits for it fails the test, not the run.
REFUSED_FIRST_FRAME = """
import json, threading, pelorin
url = %r
stream = pelorin.AIModelAsync(url, "dummy", connection_timeout_ms=3000, inference_timeout_ms=5000)
seen = []
def callback(result, info):
    seen.append((threading.get_ident(), info))
    stream.predict(b"{}", "from the callback")
stream.observe_output_stream(callback)
text = ""
try:
    stream.start_run()
    stream.predict(bytes(20 * 1024 * 1024), "first")
    stream.stop_run()
except RuntimeError as e:
    text = str(e)
print(json.dumps({"text": text, "caller": threading.get_ident(), "seen": seen}))
"""


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_refused_first_frame_never_runs_the_callback_on_the_callers_thread(server_child, zoo_dir, protocol):
    srv = server_child(zoo_dir, limits={"connections_max": 1})
    port = srv.tcp if protocol == "asio" else srv.http
    # Over HTTP a model holds no connection between its requests: one held here takes the slot.
    held = one_connection_held(srv, port) if protocol == "http" else nothing_held()
    with held:
        done = child_run(REFUSED_FIRST_FRAME % ("%s://127.0.0.1:%d" % (protocol, port)), timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert CAP_TEXT in outcome["text"], outcome
    assert all(thread != outcome["caller"] for thread, _ in outcome["seen"]), outcome
