"""Serving as a service, on both task servers: PROXY headers read only from trusted proxies (what
the carried client address changes: the local-only check, the per-address count, and what a
header from anyone else does), readiness and the drain (what is refused, what runs to its end),
the metrics judged by the Prometheus client's own parser, and the serve command under SIGTERM.
Servers run in this process on loopback; the peers are raw sockets, http.client and websockets."""

import asyncio
import http.client
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import msgpack
import pytest
import websockets
import websockets.exceptions
from prometheus_client.parser import text_string_to_metric_families

import Kestrum
import pelorin
from helpers import BIN_DIR, raises_exactly
from server_peers import (FIXTURES, WAIT_S, Client, RawWebSocket, dummy_model, read_to_end, serve_drained,
                          serve_ready, zoo_make)

PROXY = "127.0.0.10"  # the trusted proxy's address; every other loopback address is a plain client
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(source, command=0x21):
    """A version 2 header of a TCP over IPv4 connection from source."""
    addresses = socket.inet_aton(source) + socket.inet_aton("127.0.0.1") + struct.pack(">HH", 40000, 8778)
    return SIGNATURE + bytes([command, 0x11]) + struct.pack(">H", len(addresses)) + addresses


def v1(source):
    return ("PROXY TCP4 %s 127.0.0.1 40000 8778\r\n" % source).encode()


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_make(tmp_path_factory, "serving_zoo", {
        "dummy.json": dummy_model(),
        "slow.json": dummy_model(DEVICE=[{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "SimulateTime_ms": 30}])})


def serve(zoo, protocol="", **options):
    server = Kestrum.Server(0, str(zoo), protocol, host="127.0.0.1", trusted_proxies=[PROXY], **options)
    server.start()
    assert server.is_running()
    return server


@pytest.fixture(scope="module")
def tcp(zoo):
    server = serve(zoo, metrics_port=0)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def web(zoo):
    server = serve(zoo, "http")
    yield server
    server.stop()


def metrics(port, source="127.0.0.1"):
    """The parsed exposition of the server's /metrics: {sample name: {labels tuple: value}}."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S, source_address=(source, 0))
    connection.request("GET", "/metrics")
    response = connection.getresponse()
    text = response.read().decode()
    assert response.status == 200, text
    assert response.getheader("Content-Type").startswith("text/plain; version=0.0.4")
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples.setdefault(sample.name, {})[tuple(sorted(sample.labels.items()))] = sample.value
    return samples


def exchange(port, request, source="127.0.0.1", prefix=b""):
    """status, header lines (lower case), body of a request sent by hand, after prefix (a PROXY header)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S, source_address=(source, 0)) as sock:
        sock.sendall(prefix + request)
        data = read_to_end(sock)
    if not data:
        return None, [], b""
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode().lower().split("\r\n")[1:], body


def get(port, path, source="127.0.0.1", prefix=b"", headers=""):
    """status, body of a GET sent by hand, after prefix (a PROXY header)."""
    status, _, body = exchange(port, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n"
                                      % (path, headers)).encode(), source, prefix)
    return status, body


def tcp_client(port, source, prefix=b""):
    client = Client(port, source)
    client.sock.sendall(prefix)
    return client


def reply_of(client, command):
    frame = client.ask(dict(command, VERSION=4))
    return None if frame is None else json.loads(frame)


def refusals(samples, kind):
    return samples.get("kestrum_refusals_total", {}).get((("kind", kind),), 0.0)


def by_peer(server):
    return server.accounting()["process"]["connections_by_peer"]


# ---- PROXY headers ----

def test_trusted_proxy_headers_name_the_client_on_tcp(tcp):
    before = refusals(metrics(tcp.metrics_port), "proxy_header")
    # A remote client behind the proxy meets the local-only check; the count is the client's.
    remote = tcp_client(tcp.port, PROXY, v2("192.0.2.7"))
    reply = reply_of(remote, {"op": "shutdown"})
    assert reply["success"] is False and "Server shutdown from remote client is prohibited" in reply["msg"]
    # Counted for the client, not the proxy (whose other connections of this process may still be
    # ending).
    assert by_peer(tcp).get("192.0.2.7") == 1
    deadline = time.monotonic() + WAIT_S
    while PROXY in by_peer(tcp) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert PROXY not in by_peer(tcp)
    remote.close()
    # A loopback client behind it passes; a LOCAL header (a health check) is the proxy itself.
    for prefix in (v1("127.0.0.1"), v2("127.0.0.1"), SIGNATURE + bytes([0x20, 0x00, 0, 0])):
        client = tcp_client(tcp.port, PROXY, prefix)
        assert reply_of(client, {"op": "sleep"}) == {"VERSION": 4, "success": True}
        client.close()
    # From the proxy, a connection without a valid header ends before any reply, and is counted.
    bad = [b"", v2("192.0.2.7")[:20], b"PROXY TCP4 192.0.2.7\r\n", b"PROXY TCP4 300.0.0.1 127.0.0.1 1 2\r\n",
           SIGNATURE + bytes([0x21, 0x11, 0x10, 0x00])]
    for prefix in bad:
        client = tcp_client(tcp.port, PROXY, prefix)
        if prefix == b"" or len(prefix) < 28:
            client.sock.shutdown(socket.SHUT_WR)
        assert client.frame() is None, prefix
        client.close()
    deadline = time.monotonic() + WAIT_S
    while refusals(metrics(tcp.metrics_port), "proxy_header") < before + len(bad) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert refusals(metrics(tcp.metrics_port), "proxy_header") == before + len(bad)
    assert tcp.is_running()


def relayed_exchange(server, protocol, client):
    """A connection of the proxy relaying client that asks for something small and stays open:
    the socket and the reply (TCP: the reply's JSON; HTTP: status and body)."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_S, source_address=(PROXY, 0))
    sock.sendall(v2(client))
    if protocol == "asio":
        peer = Client.__new__(Client)
        peer.sock = sock
        return sock, reply_of(peer, {"op": "sleep"})
    sock.sendall(b"GET /v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            return sock, (None, b"")
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(body) < length:
        body += sock.recv(4096)
    return sock, (int(head.split()[1]), body)


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_relayed_client_beyond_its_connection_share_is_refused_and_counted(tcp, web, protocol):
    server, client = (tcp, "198.51.100.9") if protocol == "asio" else (web, "198.51.100.10")
    name = "ASIO AI server" if protocol == "asio" else "HTTP AI server"
    before = server.end_counts()["refused.connection_cap"]
    held, refusal = [], None
    try:
        # Each connection is the client's, until its share is full: bounded by the process's cap.
        for _ in range(server.accounting()["process"]["connections_max"] + 1):
            sock, reply = relayed_exchange(server, protocol, client)
            held.append(sock)
            admitted = reply == {"VERSION": 4, "success": True} if protocol == "asio" else reply[0] == 200
            if not admitted:
                refusal = reply if protocol == "asio" else json.loads(reply[1])
                break
        assert refusal is not None and len(held) > 1
        assert ("%s: connection from '%s' refused: its address holds as many connections as one address may "
                "(%d, connections_per_peer_max)" % (name, client, len(held) - 1)) in refusal["msg"], refusal
        assert server.end_counts()["refused.connection_cap"] == before + 1
    finally:
        for sock in held:
            sock.close()


def test_headers_from_untrusted_addresses_are_the_clients_own_bytes(tcp, web):
    # A forged header naming a loopback client is no header from anyone else: the TCP server reads
    # its bytes as a command length beyond any command, the HTTP server as a broken request.
    for source in ("127.0.0.1", "127.0.0.11"):
        client = tcp_client(tcp.port, source, v1("127.0.0.1"))
        assert client.frame() is None
        client.close()
        status, _ = get(web.port, "/v1/system_info", source, v1("127.0.0.1"))
        assert status in (None, 400)


def test_trusted_proxy_headers_name_the_client_on_http(web):
    status, body = get(web.port, "/metrics", PROXY, v2("192.0.2.7"))
    assert status == 403 and "Server metrics from remote client is prohibited" in json.loads(body)["msg"]
    status, body = get(web.port, "/v1/system_info", PROXY, v1("127.0.0.1"))
    assert status == 200
    before = refusals(metrics(web.port), "proxy_header")
    assert get(web.port, "/v1/ready", PROXY, b"PROXY TCP9 x\r\n") == (None, b"")
    assert get(web.port, "/v1/ready", PROXY) == (None, b"")  # the request itself is no header
    assert refusals(metrics(web.port), "proxy_header") == before + 2

    async def stream():
        # The WebSocket's peer is the client the header named, as its connection is counted.
        sock = socket.create_connection(("127.0.0.1", web.port), timeout=WAIT_S, source_address=(PROXY, 0))
        sock.sendall(v2("192.0.2.8"))
        sock.setblocking(False)
        async with websockets.connect("ws://127.0.0.1:%d/v1/stream" % web.port, sock=sock) as ws:
            await ws.send(json.dumps({"name": "dummy"}))
            assert msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))["success"] is True
            peers = by_peer(web)
            await ws.send(json.dumps({"i": 1}).encode())
            assert msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S)) == {"i": 1}
        return peers
    peers = asyncio.run(stream())
    assert peers.get("192.0.2.8") == 1 and PROXY not in peers


def post(port, path, body, source="127.0.0.1", prefix=b""):
    """status, headers (lower-case names), body of a POST sent by hand, after prefix."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S, source_address=(source, 0)) as sock:
        sock.sendall(prefix + ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                               "application/json\r\nContent-Length: %d\r\n\r\n%s" % (path, len(body), body)).encode())
        data = read_to_end(sock)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, body


@pytest.mark.parametrize("path, body, operation", [
    ("/v1/shutdown", "", "shutdown"),
    ("/v1/zoo_manage", '{"rescan": true}', "model zoo management"),
    ("/v1/trace_manage", '{"trace_read": true}', "trace management")])
def test_a_local_only_route_refused_to_a_remote_client_is_403_without_cors(web, path, body, operation):
    """A client that a trusted proxy's header names as remote: 403, and no header that would let
    another site's page read the refusal. Before: 500 with Access-Control-Allow-Origin: *."""
    status, headers, reply = post(web.port, path, body, PROXY, v1("192.0.2.7"))
    assert status == 403 and "access-control-allow-origin" not in headers, (status, headers)
    assert "Server %s from remote client is prohibited" % operation in json.loads(reply)["msg"]
    assert web.is_running()


def test_trusted_proxies_are_checked_when_the_server_is_made(zoo):
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\ntrusted_proxies: '198.51.100.0/40' is "
                        "neither an IPv4 or IPv6 address nor a network of one\nqv_proxy_header.cpp: {line} "
                        "[QV::TrustedProxies::TrustedProxies]\n"):
        Kestrum.Server(0, str(zoo), "", trusted_proxies=["198.51.100.0/40"])


# ---- metrics ----

def test_metrics_count_what_clients_did(zoo):
    server = serve(zoo, metrics_port=0)
    try:
        client = tcp_client(server.port, "127.0.0.1")
        client.send({"op": "stream", "VERSION": 4, "name": "dummy"})
        for i in range(7):
            client.send(json.dumps({"i": i}).encode())
        client.send(b"")
        assert [msgpack.unpackb(client.frame()) for _ in range(7)] == [{"i": i} for i in range(7)]
        assert client.frame() is None
        client.close()
        failed = tcp_client(server.port, "127.0.0.1")
        assert reply_of(failed, {"op": "nonsense"})["success"] is False
        failed.close()
        samples = metrics(server.metrics_port)
        labels = (("model", "dummy"), ("transport", "tcp"))
        assert samples["kestrum_frames_received_total"] == {labels: 7.0}
        assert samples["kestrum_results_sent_total"] == {labels: 7.0}
        assert samples["kestrum_frame_result_seconds_count"] == {labels: 7.0}
        assert samples["kestrum_errors_total"][(("kind", "command"),)] == 1.0
        assert samples["kestrum_ready"] == {(): 1.0} and samples["kestrum_draining"] == {(): 0.0}
        assert samples["kestrum_server_streams"] == {(): 0.0}
        assert samples["kestrum_in_flight_frame_bytes"] == {(): 0.0}
        # No label value is an address or a client's text: only the code's own words and the zoo's names.
        values = {value for series in samples.values() for key in series for _, value in key}
        assert all(re.fullmatch(r"[a-z_.]+|[0-9.e+]+|\+Inf", value) for value in values), values
        # The table of endings, as the server counts it.
        assert samples["kestrum_ends_total"][(("kind", "stream.end_frame"),)] == 1.0
        assert samples["kestrum_ends_total"][(("kind", "frame.result_sent"),)] == 7.0
        # Only this computer reads them by default.
        assert get(server.metrics_port, "/metrics", "127.0.0.2")[0] == 200
    finally:
        server.stop()


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_results_left_unread_by_a_client_gone_are_not_counted_as_sent(zoo, protocol):
    """A client sends ten frames of a slow model, reads one result and resets its connection: the
    results dropped count nowhere, and the stream ends under one kind."""
    server = serve(zoo, protocol, **({"metrics_port": 0} if protocol == "asio" else {}))
    try:
        frames = [json.dumps({"i": i}).encode() for i in range(10)]
        if protocol == "asio":
            peer = tcp_client(server.port, "127.0.0.1")
            peer.send({"op": "stream", "VERSION": 4, "name": "slow"})
            for frame in frames:
                peer.send(frame)
            assert msgpack.unpackb(peer.frame()) == {"i": 0}
        else:
            peer = RawWebSocket(server.port)
            peer.send(json.dumps({"name": "slow"}).encode(), opcode=1)
            assert msgpack.unpackb(peer.message())["success"] is True
            for frame in frames:
                peer.send(frame)
            assert msgpack.unpackb(peer.message()) == {"i": 0}
        peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.sock.close()
        streams = "streams_open" if protocol == "asio" else "websocket_jobs"
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            accounting = server.accounting()
            if accounting["server"][streams] == 0 and accounting["process"]["in_flight_bytes_used"] == 0:
                break
            time.sleep(0.02)
        samples = metrics(server.metrics_port)
        labels = (("model", "slow"), ("transport", "tcp" if protocol == "asio" else "websocket"))
        ends = server.end_counts()
        sent = samples["kestrum_results_sent_total"][labels]
        assert samples["kestrum_frames_received_total"][labels] <= 10.0
        assert sent == samples["kestrum_frame_result_seconds_count"][labels] == ends["frame.result_sent"], ends
        assert 1 <= sent < 10
        # The client's reset may reach the server as its end or as a failed write: one of them.
        ended = {kind: count for kind, count in ends.items() if kind.startswith(("stream.", "websocket.")) and count}
        assert list(ended.values()) == [1] and set(ended) <= {
            "stream.client_left", "stream.client_left_finishing", "stream.write_failed",
            "websocket.client_left", "websocket.write_failed"}, ended
    finally:
        server.stop()


def test_models_past_the_label_bound_never_count_under_a_model_of_their_own_name(tmp_path_factory):
    """A zoo model named "other", streamed first, keeps its own series; the models past the bound
    of 64 labels count under a name no model can have. Before, they counted under "other"."""
    names = ["other"] + ["m%02d" % i for i in range(64)]
    zoo = zoo_make(tmp_path_factory, "label_zoo", {name + ".json": dummy_model() for name in names})
    server = serve(zoo, metrics_port=0)
    try:
        for name, frames in [("other", 2)] + [(name, 1) for name in names[1:]]:
            client = tcp_client(server.port, "127.0.0.1")
            client.send({"op": "stream", "VERSION": 4, "name": name})
            for i in range(frames):
                client.send(json.dumps({"i": i}).encode())
            client.send(b"")
            assert [msgpack.unpackb(client.frame()) for _ in range(frames)] == [{"i": i} for i in range(frames)]
            client.close()
        received = metrics(server.metrics_port)["kestrum_frames_received_total"]
        assert len(received) == 65 and received[(("model", "other"), ("transport", "tcp"))] == 2.0
        assert received[(("model", "/other"), ("transport", "tcp"))] == 1.0
        assert (("model", "m63"), ("transport", "tcp")) not in received
    finally:
        server.stop()


def test_metrics_are_kept_from_other_sites_pages(tcp, web):
    """On the HTTP server's port and on the TCP server's metrics port alike: another site's page is
    refused as on the other local-only routes, and no reply of /metrics lets a page read it."""
    cases = [  # (Origin header, status)
        ("", 200),
        ("Origin: http://evil.example\r\n", 403),
        ("Origin: null\r\n", 403),
        ("Origin: http://127.0.0.1:%d\r\n", 200),  # a page of the server itself
    ]
    for port in (tcp.metrics_port, web.port):
        for origin, expected in cases:
            request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\n\r\n" % (
                port, origin.replace("%d", str(port)))
            status, headers, body = exchange(port, request.encode())
            assert status == expected, (port, origin, status, body)
            assert not [line for line in headers if line.startswith("access-control-")], (port, origin, headers)
            if status == 403:
                assert json.loads(body)["msg"].startswith("HTTP AI server: request from the web origin '")
            else:
                assert b"kestrum_ready 1" in body


def test_both_readiness_routes_answer_alike(zoo):
    """The TCP server's metrics port and the HTTP server: one body, one status (the drain tests below
    read the draining ones)."""
    servers = [serve(zoo, metrics_port=0), serve(zoo, "http")]
    try:
        ports = [servers[0].metrics_port, servers[1].port]
        assert [get(port, "/v1/ready") for port in ports] == [(200, b'{"draining":false,"ready":true}')] * 2
    finally:
        for server in servers:
            server.stop()


# ---- readiness and drain ----

@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_drain_waits_for_the_requests_in_progress(zoo, protocol):
    """With no stream open, a request under way when the drain begins still gets its reply."""
    server = serve(zoo, protocol)
    replies = []

    def ask():
        began = time.monotonic()
        try:
            request()
        finally:
            replies.append(time.monotonic() - began >= 1.5)

    def request():
        if protocol == "asio":
            client = tcp_client(server.port, "127.0.0.1")
            replies.append(reply_of(client, {"op": "sleep", "sleep_time_ms": 1500}))
            client.close()
        else:
            status, _, body = exchange(server.port, b"POST /v1/sleep/1500 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                    b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            replies.append((status, json.loads(body) if body else None))

    asking = threading.Thread(target=ask)
    try:
        asking.start()
        deadline = time.monotonic() + WAIT_S
        # The request is under way once the server counts its connection.
        while server.accounting()["server"]["connections_open"] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        server.drain(WAIT_S)
        asking.join(WAIT_S)
        assert not asking.is_alive() and not server.is_running()
        # Its whole sleep: a stop would have cut the TCP command's short and closed the HTTP request unanswered.
        expected = {"VERSION": 4, "success": True} if protocol == "asio" else (200, None)
        assert replies == [expected, True]
    finally:
        server.stop()


def test_tcp_drain_refuses_new_work_and_lets_streams_end(zoo):
    server = serve(zoo, metrics_port=0)
    assert get(server.metrics_port, "/v1/ready") == (200, b'{"draining":false,"ready":true}')
    streaming = tcp_client(server.port, "127.0.0.1")
    streaming.send({"op": "stream", "VERSION": 4, "name": "slow"})
    streaming.send(json.dumps({"i": 0}).encode())
    assert msgpack.unpackb(streaming.frame()) == {"i": 0}  # a stream by now, not a command still unread
    idle = tcp_client(server.port, "127.0.0.1")
    assert reply_of(idle, {"op": "sleep"})["success"] is True
    drained = threading.Thread(target=server.drain, args=(WAIT_S,))
    drained.start()
    deadline = time.monotonic() + WAIT_S
    while server.is_ready() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not server.is_ready()
    assert get(server.metrics_port, "/v1/ready") == (503, b'{"draining":true,"ready":false}')
    text = "the server is draining (it stops once its streams have ended) and takes no new"
    reply = reply_of(idle, {"op": "stream", "name": "dummy"})
    assert reply["success"] is False and "ASIO AI server: refused: " + text + " streams" in reply["msg"]
    late = tcp_client(server.port, "127.0.0.1")
    reply = json.loads(late.frame())
    assert "ASIO AI server: refused: " + text + " connections" in reply["msg"]
    late.close()
    assert server.end_counts()["refused.draining"] == 2
    # Each counted once, as a refusal of the drain, as the WebSocket's are: neither is a failed
    # command, nor a stream that failed.
    samples = metrics(server.metrics_port)
    assert refusals(samples, "draining") == 2.0
    errors = samples.get("kestrum_errors_total", {})
    assert errors.get((("kind", "command"),), 0.0) == 0.0 and errors.get((("kind", "stream"),), 0.0) == 0.0, errors
    # The stream runs on: every frame's result once, in order, then its end.
    for i in range(1, 10):
        streaming.send(json.dumps({"i": i}).encode())
    streaming.send(b"")
    assert [msgpack.unpackb(streaming.frame()) for _ in range(9)] == [{"i": i} for i in range(1, 10)]
    assert streaming.frame() is None
    drained.join(WAIT_S)
    assert not drained.is_alive() and not server.is_running()
    streaming.close()
    idle.close()


def test_http_drain_refuses_new_work_and_lets_streams_end(zoo):
    server = serve(zoo, "http")
    url = "ws://127.0.0.1:%d/v1/stream" % server.port

    async def run():
        streaming = await websockets.connect(url)
        await streaming.send(json.dumps({"name": "slow"}))
        assert msgpack.unpackb(await asyncio.wait_for(streaming.recv(), WAIT_S))["success"] is True
        await streaming.send(json.dumps({"i": 0}).encode())
        # Upgraded before the drain, each sends its opening during it: one naming a model, one that
        # is no JSON, one nested too deep. The drain refuses all three alike: none is answered with
        # its parse error and left open past the drain.
        openings = [json.dumps({"name": "dummy"}), "not json", "[" * 300 + "]" * 300]
        unconfigured = [await websockets.connect(url) for _ in openings]
        drained = threading.Thread(target=server.drain, args=(WAIT_S,))
        drained.start()
        deadline = time.monotonic() + WAIT_S
        while server.is_ready() and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        status, body = await asyncio.to_thread(get, server.port, "/v1/ready")
        assert (status, body) == (503, b'{"draining":true,"ready":false}')
        text = "the server is draining (it stops once its streams have ended) and takes no new"
        status, body = await asyncio.to_thread(get, server.port, "/v1/modelzoo")
        assert status == 503 and "HTTP AI server: refused: " + text + " requests" in json.loads(body)["msg"]
        with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
            await websockets.connect(url)
        assert refused.value.response.status_code == 503
        for ws, opening in zip(unconfigured, openings):
            await ws.send(opening)
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), WAIT_S)
            assert closed.value.rcvd.code == 1013 and text + " streams" in closed.value.rcvd.reason, opening
        # A route, an upgrade, three opening messages; none a stream that failed.
        assert server.end_counts()["refused.draining"] == 5
        samples = await asyncio.to_thread(metrics, server.port)
        assert refusals(samples, "draining") == 5.0
        assert samples.get("kestrum_errors_total", {}).get((("kind", "stream"),), 0.0) == 0.0
        for i in range(1, 10):
            await streaming.send(json.dumps({"i": i}).encode())
        results = [msgpack.unpackb(await asyncio.wait_for(streaming.recv(), WAIT_S)) for _ in range(10)]
        await streaming.close()
        await asyncio.to_thread(drained.join, WAIT_S)
        return results, drained.is_alive()

    results, alive = asyncio.run(run())
    assert results == [{"i": i} for i in range(10)]
    assert not alive and not server.is_running()



@pytest.fixture
def slow_cloud(tmp_path, monkeypatch):
    """A cloud zoo stand-in whose one model takes two seconds to download: (stand-in, its name),
    a name of this run alone, so that no cached copy answers in its place."""
    sys.path.insert(0, str(FIXTURES))
    try:
        import qv_cloud_stand_in
    finally:
        sys.path.remove(str(FIXTURES))
    cloud = qv_cloud_stand_in.StandIn(tmp_path / "cloud")
    name = "org/zoo/slow_%d_%d" % (os.getpid(), time.monotonic_ns())
    folder = name.split("/")[-1]
    model = dummy_model(Checksum="c1", DEVICE=[{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}])
    archive = {"entries": [{"name": "%s/%s.json" % (folder, folder), "text": json.dumps(model)},
                           {"name": "%s/dummy.model" % folder, "text": "c1"}]}
    cloud.script_set({"models": {name: {"checksum": "c1", "archive": archive}},
                      "rules": [{"route": "download", "name": name, "slow_ms": 2000}]})
    monkeypatch.setenv("QV_CLOUD_URL", cloud.url)
    yield cloud, name
    cloud.stop()


def test_an_http_drain_waits_for_a_websocket_whose_opening_is_still_fetching_its_model(zoo, slow_cloud):
    """A drain begun while a WebSocket's opening downloads its cloud model waits for that stream:
    the opening is answered, its frames served, and the server stops once the client closed."""
    cloud, name = slow_cloud
    server = serve(zoo, "http")
    url = "ws://127.0.0.1:%d/v1/stream" % server.port

    async def run():
        streaming = await websockets.connect(url)
        await streaming.send(json.dumps({"name": name}))
        deadline = time.monotonic() + WAIT_S
        while not any(r["route"] == "download" for r in cloud.requests()) and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        drained = threading.Thread(target=server.drain, args=(WAIT_S,))
        drained.start()
        opened = msgpack.unpackb(await asyncio.wait_for(streaming.recv(), WAIT_S))
        running = server.is_running()
        await streaming.send(json.dumps({"i": 0}).encode())
        result = msgpack.unpackb(await asyncio.wait_for(streaming.recv(), WAIT_S))
        await streaming.close()
        await asyncio.to_thread(drained.join, WAIT_S)
        return opened, running, result, drained.is_alive()

    try:
        opened, running, result, alive = asyncio.run(run())
        assert opened["success"] is True and running, opened
        assert result == {"i": 0}
        assert not alive and not server.is_running()
    finally:
        server.stop()


DRAIN_S = 0.5
# What a stream still running at the drain's deadline reads, after the server's name.
DRAIN_DEADLINE = ("the server ended the stream at its drain deadline: it had not ended within the drain's %g s"
                  % DRAIN_S)


def predicting(url, call, results, errors, stop):
    """A pelorin stream of the slow model, predicting frame after frame from a thread until a call
    raises (AIModel), or stop is set (AIModelAsync, which then ends its run): each result in results
    (the observer's, error results among them), the text of what raised in errors."""
    deadline = time.monotonic() + WAIT_S
    try:
        if call == "AIModel":
            model = pelorin.AIModel(url, "slow", inference_timeout_ms=int(WAIT_S * 1000))
            while time.monotonic() < deadline:
                results.append(model.predict(json.dumps({"i": len(results)}).encode()))
        else:
            model = pelorin.AIModelAsync(url, "slow", frame_queue_depth=4, inference_timeout_ms=int(WAIT_S * 1000))
            model.observe_output_stream(lambda result, info: results.append(result))
            model.start_run()
            for i in range(100000):
                if stop.is_set() or time.monotonic() > deadline:
                    break
                model.predict(json.dumps({"i": i}).encode(), str(i))
                # A stored stream error drops a prediction at once: the loop must not spin.
                time.sleep(0.005)
            model.stop_run()
    except RuntimeError as error:
        errors.append(str(error))


@pytest.mark.parametrize("call", ["AIModel", "AIModelAsync"])
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_stream_cut_at_the_drain_deadline_reads_that_the_server_ended_it_there(zoo, protocol, call):
    """A pelorin stream that predicts on, from a thread, while the drain's deadline passes: its
    results up to the cut, whole and in order, then one error in the drain's words (before, over
    TCP "OS error | Broken pipe", over the WebSocket its connection closed without a word); the
    stop as prompt as ever, and the process's counters back at rest."""
    server = serve(zoo, protocol)
    url = "%s://127.0.0.1:%d" % (protocol, server.port)
    results, errors, stop = [], [], threading.Event()
    stream = threading.Thread(target=predicting, args=(url, call, results, errors, stop))
    try:
        stream.start()
        deadline = time.monotonic() + WAIT_S
        while len(results) < 3 and stream.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(results) >= 3, (results, errors)
        began = time.monotonic()
        server.drain(DRAIN_S)
        took = time.monotonic() - began
        stop.set()
        stream.join(WAIT_S)
        assert not stream.is_alive()
        assert len(errors) == 1 and DRAIN_DEADLINE in errors[0], errors
        server_name = "ASIO AI server: " if protocol == "asio" else "HTTP AI server: "
        assert server_name + DRAIN_DEADLINE in errors[0], errors
        echoes = [result for result in results if result.get("success") is not False]
        assert echoes == [{"i": i} for i in range(len(echoes))]
        # An error result the observer got is the same end.
        assert all(DRAIN_DEADLINE in result["msg"] for result in results[len(echoes):]), results
        assert took < DRAIN_S + 3.0, took
        ended = server.end_counts()
        assert ended["stream.stopped" if protocol == "asio" else "websocket.stopped"] == 1, ended
    finally:
        stop.set()
        stream.join(WAIT_S)
        server.stop()
    probe = serve(zoo)
    try:
        deadline = time.monotonic() + WAIT_S
        keys = ("in_flight_bytes_used", "request_bytes_used", "dummy_frames_waiting", "dummy_frames_running")
        while any(probe.accounting()["process"][key] for key in keys) and time.monotonic() < deadline:
            time.sleep(0.02)
        process = probe.accounting()["process"]
        assert all(process[key] == 0 for key in keys), process
    finally:
        probe.stop()


def test_an_async_stream_with_a_slow_observer_cut_at_the_drain_deadline_reads_the_drains_words(zoo):
    """An AIModelAsync whose observer takes 0.3 s a result, fed on after the drain's deadline: its
    next frame's write fails on the connection the server ended, while the receiving thread is
    still handing the results before the server's error result to the observer, longer than a
    second all told. What the user reads is still the drain's end (before: "OS error | Broken
    pipe", from the failed write)."""
    server = serve(zoo)
    model = pelorin.AIModelAsync("asio://127.0.0.1:%d" % server.port, "slow", frame_queue_depth=8,
                                 inference_timeout_ms=int(WAIT_S * 1000))
    results, errors, stop = [], [], threading.Event()

    def observe(result, info):
        results.append(result)
        time.sleep(0.3)

    def feed():
        deadline = time.monotonic() + WAIT_S
        try:
            for i in range(2000):
                if stop.is_set() or time.monotonic() > deadline:
                    return
                model.predict(json.dumps({"i": i}).encode(), str(i))
                time.sleep(0.005)
        except RuntimeError as error:
            errors.append(str(error))

    model.observe_output_stream(observe)
    model.start_run()
    feeder = threading.Thread(target=feed)
    try:
        feeder.start()
        deadline = time.monotonic() + WAIT_S
        while len(results) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        server.drain(0.3)
        # The feeder goes on until a prediction raises, or past the failed write, whose prediction
        # is dropped for the stream's stored error.
        time.sleep(2.5)
    finally:
        stop.set()
        feeder.join(WAIT_S + 1)
        server.stop()
    try:
        model.stop_run()
    except RuntimeError as error:
        errors.append(str(error))
    assert errors and all("ASIO AI server: the server ended the stream at its drain deadline" in e for e in errors), errors
    echoes = [result for result in results if result.get("success") is not False]
    assert echoes == [{"i": i} for i in range(len(echoes))]


def test_a_raw_tcp_stream_cut_at_the_drain_deadline_gets_its_results_then_the_error_then_the_end(zoo):
    """On the wire, for a client that reads only once the server stopped: every result made before
    the cut (the frames in flight end at once), then the error result, then the end of the
    connection, not a reset over the frames the server left unread."""
    server = serve(zoo)
    try:
        client = tcp_client(server.port, "127.0.0.1")
        client.send({"op": "stream", "VERSION": 4, "name": "slow"})
        client.send(json.dumps({"i": 0}).encode())
        assert msgpack.unpackb(client.frame()) == {"i": 0}
        for i in range(1, 200):
            client.send(json.dumps({"i": i}).encode())
        server.drain(DRAIN_S)
        frames = []
        while (frame := client.frame()) is not None:
            frames.append(msgpack.unpackb(frame))
        client.close()
        *echoes, last = frames
        assert 1 < len(echoes) < 199 and echoes == [{"i": i} for i in range(1, len(echoes) + 1)], frames
        assert last == {"success": False, "msg": "ASIO AI server: " + DRAIN_DEADLINE}
    finally:
        server.stop()


def test_a_tcp_stream_cut_with_large_frames_unread_at_the_drain_deadline_still_gets_its_results(zoo):
    """A client that sent large frames ahead of the server's reading, and reads their large
    results as they come, when the drain's deadline cuts its stream: megabytes of its frames wait
    unread in the sockets' buffers, and the lingering close after the error result drops them all
    rather than closing over them, which would reset the connection and lose the results and the
    error still on their way (before: a reset, the last result torn)."""
    server = serve(zoo)
    try:
        client = tcp_client(server.port, "127.0.0.1")
        client.send({"op": "stream", "VERSION": 4, "name": "slow"})
        pad = "x" * 200000
        received, ending = [], []

        def read():
            data = b""
            try:
                while piece := client.sock.recv(1 << 20):
                    data += piece
                ending.append("end")
            except OSError as error:
                ending.append(repr(error))
            received.append(data)

        def send():
            try:
                client.sock.sendall(b"".join(struct.pack(">I", len(frame)) + frame for frame in (
                    json.dumps({"i": i, "pad": pad}).encode() for i in range(60))))
            except OSError:
                pass  # the server's end, if the frames outlast its lingering close

        reader, sender = threading.Thread(target=read), threading.Thread(target=send)
        reader.start()
        sender.start()
        time.sleep(0.2)
        server.drain(DRAIN_S)
        reader.join(WAIT_S)
        sender.join(WAIT_S)
        client.close()
        assert ending == ["end"], ending
        data, results = received[0], []
        while data:
            length = struct.unpack(">I", data[:4])[0]
            assert len(data) >= 4 + length, (len(results), len(data))
            results.append(msgpack.unpackb(data[4:4 + length]))
            data = data[4 + length:]
        *echoes, last = results
        assert echoes == [{"i": i, "pad": pad} for i in range(len(echoes))]
        assert last == {"success": False, "msg": "ASIO AI server: " + DRAIN_DEADLINE}
    finally:
        server.stop()


def websocket_server_messages(data):
    """The server's messages in data, each (opcode, payload) with its fragments joined, and the
    bytes of a message cut short."""
    messages, opcode, payload, whole, at = [], None, b"", 0, 0
    while len(data) - at >= 2:
        head, size, begin = data[at], data[at + 1] & 0x7F, at + 2
        if size >= 126:
            begin += 2 if size == 126 else 8
            if len(data) < begin:
                break
            size = int.from_bytes(data[at + 2:begin], "big")
        if len(data) < begin + size:
            break
        opcode = head & 0x0F or opcode
        payload += bytes(data[begin:begin + size])
        at = begin + size
        if head & 0x80:
            messages.append((opcode, payload))
            opcode, payload, whole = None, b"", at
    return messages, len(data) - whole


def stream_of_large_frames_cut(server, protocol, read_pace_s, second_stop_s=None):
    """A raw client with a small receive buffer that sent 40 frames of 200 kB of the slow model
    ahead of its reading and reads none until just after the drain's deadline, then 16 kB every
    read_pace_s (None: only once the drain has ended). Returns its results (over the WebSocket
    the close frame's code and reason last), how its connection ended, the bytes of a result cut
    short, how long the drain took, the pad, and with second_stop_s, for a stop() called from
    another thread that long after the deadline: whether the drain still ran then, and how long
    that stop took."""
    pad = "x" * 200000
    inputs = [json.dumps({"i": i, "pad": pad}).encode() for i in range(40)]
    if protocol == "asio":
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        sock.settimeout(WAIT_S)
        sock.connect(("127.0.0.1", server.port))
        opening = json.dumps({"op": "stream", "VERSION": 4, "name": "slow"}).encode()
        wire = b"".join(struct.pack(">I", len(frame)) + frame for frame in [opening] + inputs)
        data = bytearray()
    else:
        ws = RawWebSocket(server.port, rcvbuf=16384)
        ws.send(json.dumps({"name": "slow"}).encode(), opcode=1)
        assert msgpack.unpackb(ws.message())["success"] is True
        sock, wire, data = ws.sock, b"".join(ws.frame(frame) for frame in inputs), bytearray(ws.rest)

    def send():
        try:
            sock.sendall(wire)
        except OSError:
            pass  # the server's end, for a client that does not read

    took = []

    def drain():
        began = time.monotonic()
        server.drain(DRAIN_S)
        took.append(time.monotonic() - began)

    second = []

    def stop_again():
        time.sleep(DRAIN_S + second_stop_s)
        running, began = drainer.is_alive(), time.monotonic()
        server.stop()
        second.append((running, time.monotonic() - began))

    sender, drainer = threading.Thread(target=send), threading.Thread(target=drain)
    stopper = threading.Thread(target=stop_again)
    sender.start()
    # Frames are read up to the stream's depth; their results wait in the buffers, unread.
    time.sleep(0.3)
    drainer.start()
    if second_stop_s is not None:
        stopper.start()
    time.sleep(DRAIN_S + 0.05)
    if read_pace_s is None:
        drainer.join(WAIT_S)
    ending, deadline = None, time.monotonic() + WAIT_S
    try:
        while ending is None and time.monotonic() < deadline:
            piece = sock.recv(16384)
            if not piece:
                ending = "end"
            data += piece
            if read_pace_s:
                time.sleep(read_pace_s)
    except OSError as error:
        ending = repr(error)
    drainer.join(WAIT_S)
    sender.join(WAIT_S)
    if second_stop_s is not None:
        stopper.join(WAIT_S)
    sock.close()
    results = []
    if protocol == "asio":
        while len(data) >= 4 and len(data) >= 4 + struct.unpack(">I", data[:4])[0]:
            length = struct.unpack(">I", data[:4])[0]
            results.append(msgpack.unpackb(bytes(data[4:4 + length])))
            del data[:4 + length]
        torn = len(data)
    else:
        messages, torn = websocket_server_messages(data)
        for opcode, payload in messages:
            results.append(msgpack.unpackb(payload) if opcode == 2
                           else (struct.unpack(">H", payload[:2])[0], payload[2:].decode()))
    return results, ending, torn, (took or [None])[0], pad, (second or [None])[0]


@pytest.mark.serial
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_stream_read_slowly_at_the_drain_deadline_gets_its_results_then_the_error_then_the_end(zoo, protocol):
    """A client that reads slowly but steadily when the drain's deadline cuts its stream, with
    megabytes of results made and not yet read: they all reach it, then the error (the error result;
    over the WebSocket the close frame of code 1001), then the end (before: one buffer's worth more,
    then a reset at the stop's grace, the results still due and the error lost). The stop waits
    for a client that reads only within a bound of its own."""
    server = serve(zoo, protocol)
    try:
        results, ending, torn, took, pad, _ = stream_of_large_frames_cut(server, protocol, 0.002)
        assert ending == "end" and torn == 0, (ending, torn, len(results))
        *echoes, last = results
        assert 1 < len(echoes) < 40 and echoes == [{"i": i, "pad": pad} for i in range(len(echoes))], len(echoes)
        if protocol == "asio":
            assert last == {"success": False, "msg": "ASIO AI server: " + DRAIN_DEADLINE}
        else:
            assert last == (1001, "HTTP AI server: " + DRAIN_DEADLINE)
        assert took is not None and took < DRAIN_S + 6.0, took
    finally:
        server.stop()


@pytest.mark.serial
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_stream_that_does_not_read_at_the_drain_deadline_is_cut_at_the_stops_grace(zoo, protocol):
    """The same client reading nothing until the drain has ended: the stop does not wait for it
    beyond its grace, and the client finds its connection ended."""
    server = serve(zoo, protocol)
    try:
        _, ending, _, took, _, _ = stream_of_large_frames_cut(server, protocol, None)
        assert took is not None and took < DRAIN_S + 1.5, took
        assert ending is not None
    finally:
        server.stop()


@pytest.mark.serial
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_stop_called_while_the_drain_deadline_waits_for_a_slow_reader_ends_it_at_once(zoo, protocol):
    """A client that reads so slowly that it would hold the stop for its whole bound, and a stop()
    from another thread (the serve command's second signal) while the stop waits for it: that stop
    ends the wait at once, and what the client read up to its end are whole results in order
    (before: the second stop waited for the reader as long as the first, up to 3 s)."""
    server = serve(zoo, protocol)
    try:
        results, ending, _, took, pad, second = stream_of_large_frames_cut(server, protocol, 0.02, 0.8)
        assert second is not None and second[0], second  # the stop waited for the reader then
        assert second[1] < 1.0, second
        assert took is not None and took < DRAIN_S + 0.8 + 1.5, took
        assert ending is not None
        echoes = [result for result in results if isinstance(result, dict) and "pad" in result]
        assert echoes == [{"i": i, "pad": pad} for i in range(len(echoes))], len(echoes)
    finally:
        server.stop()


# The stop's grace for what is under way: a result that takes a moment to leave (its client reads
# it a tenth of a second after the stop began) reaches the client whole.
@pytest.mark.serial
def test_a_stop_delivers_a_last_result_still_leaving_to_a_client_that_reads(zoo):
    server = serve(zoo)
    try:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.settimeout(WAIT_S)
        sock.connect(("127.0.0.1", server.port))
        pad = "x" * (16 << 20)
        for payload in (json.dumps({"op": "stream", "VERSION": 4, "name": "dummy"}).encode(),
                        json.dumps({"pad": pad}).encode(), b""):
            sock.sendall(struct.pack(">I", len(payload)) + payload)
        # The result is made at once; it waits in the sockets' buffers and the server's write.
        time.sleep(0.5)
        stopping = threading.Thread(target=server.stop)
        stopping.start()
        time.sleep(0.1)
        data = bytearray()
        while piece := sock.recv(1 << 20):
            data += piece
        sock.close()
        stopping.join(WAIT_S)
        assert len(data) >= 4 and len(data) == 4 + struct.unpack(">I", data[:4])[0], len(data)
        assert msgpack.unpackb(bytes(data[4:])) == {"pad": pad}
    finally:
        server.stop()

# ---- the serve command ----

@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_serve_command_drains_on_sigterm_and_exits_0(zoo, protocol, serve_command):
    # The HTTP server answers /metrics on its own port.
    metrics_port = ["--metrics-port", "0"] if protocol == "asio" else []
    child = serve_command([str(zoo), "--port", "0", "--protocol", protocol, "--host", "127.0.0.1", *metrics_port,
                           "--limit", "connections_max=50"], stderr=None)
    line, found = serve_ready(child)
    assert found and found.group(1) == protocol and found.group(4) == "2 models: dummy, slow", line
    metrics_port = int(found.group(3) or found.group(2))
    assert get(metrics_port, "/v1/ready")[0] == 200
    assert metrics(metrics_port)["kestrum_connections_max"] == {(): 50.0}
    assert serve_drained(child) == (0, ["kestrum-serve: SIGTERM: draining for at most 30 s",
                                        "kestrum-serve: stopped"])


KNOWN_KEYS = ("read_timeout_ms, command_idle_timeout_ms, command_send_timeout_ms, result_send_timeout_max_ms, "
              "slot_wait_max_ms, room_wait_max_ms, websocket_opening_timeout_ms, connections_max, "
              "connections_per_peer_max, request_bytes_budget, request_bytes_per_peer_max, in_flight_bytes_max, "
              "in_flight_bytes_per_peer_max")
WHOLE = "not a whole number above 0"
TIMES = "not a whole number of milliseconds from 1 to 2147483647"
# (QV_SERVER_LIMITS, what the refusal says of it, before the known keys). Before, each was dropped
# without a word and the server served with the default.
BAD_LIMITS = [
    ('{"connection_max": 5}', "unknown key 'connection_max' = 5"),
    ('{"read_timeout": 1000}', "unknown key 'read_timeout' = 1000"),
    ('{"connections_max": -5}', "'connections_max' = -5: " + WHOLE),
    ('{"connections_max": 0}', "'connections_max' = 0: " + WHOLE),
    ('{"connections_max": 50.5}', "'connections_max' = 50.5: " + WHOLE),
    ('{"connections_max": true}', "'connections_max' = true: " + WHOLE),
    ('{"read_timeout_ms": -5}', "'read_timeout_ms' = -5: " + TIMES),
    ('{"read_timeout_ms": "100"}', "'read_timeout_ms' = \"100\": " + TIMES),
    # Past the range every wait holds as it stands: before, taken, and HTTP requests dropped, every
    # WebSocket closed at once, a reply's send time-out gone; below it, acting as no time at all.
    ('{"read_timeout_ms": 1e13}', "'read_timeout_ms' = 10000000000000.0: " + TIMES),
    ('{"websocket_opening_timeout_ms": 2147483648}', "'websocket_opening_timeout_ms' = 2147483648: " + TIMES),
    ('{"command_send_timeout_ms": 1e300}', "'command_send_timeout_ms' = 1e+300: " + TIMES),
    ('{"read_timeout_ms": 0.5}', "'read_timeout_ms' = 0.5: " + TIMES),
    ('{"slot_wait_max_ms": 1500.5}', "'slot_wait_max_ms' = 1500.5: " + TIMES),
    ('{"connections_per_peer_max": -1}',
     "'connections_per_peer_max' = -1: not a whole number of 0 (an eighth of the total) or more"),
    ('{"request_bytes_budget": 1e30}', "'request_bytes_budget' = 1e+30: beyond the largest count taken, 2^62"),
    ('[{"connections_max": 5}]', "'[{\\\"connections_max\\\": 5}]' is no JSON object of limits by key"),
    ("connections_max=5", "'connections_max=5' is no JSON text of limits by key"),
]


def limits_refusal(said):
    return "Server limits (QV_SERVER_LIMITS): %s; the known keys: %s" % (said, KNOWN_KEYS)


def test_bad_limits_are_refused_by_the_server_naming_key_value_and_known_keys(zoo, tmp_path):
    """Kestrum.Server(...) raises each (the limits are read once they read well: one child for
    the table), then takes a count written as an integral float."""
    program = tmp_path / "limits.py"
    program.write_text(
        "import json, os, sys\nimport Kestrum\n"
        "for text in json.loads(sys.argv[2]):\n"
        "    os.environ['QV_SERVER_LIMITS'] = text\n"
        "    try:\n"
        "        Kestrum.Server(0, sys.argv[1])\n"
        "        print(json.dumps('made'))\n"
        "    except RuntimeError as error:\n"
        "        print(json.dumps(str(error)))\n"
        "os.environ['QV_SERVER_LIMITS'] = json.dumps({'connections_max': 1e2, 'request_bytes_budget': 1e9})\n"
        "server = Kestrum.Server(0, sys.argv[1], host='127.0.0.1')\n"
        "server.start()\n"
        "process = server.accounting()['process']\n"
        "print(json.dumps([process['connections_max'], process['request_bytes_budget']]))\n"
        "server.stop()\n")
    run = subprocess.run([sys.executable, str(program), str(zoo), json.dumps([text for text, _ in BAD_LIMITS])],
                         env=dict(os.environ, PYTHONPATH=str(BIN_DIR)), capture_output=True, text=True,
                         timeout=WAIT_S * 3)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    for (text, said), got in zip(BAD_LIMITS, lines):
        assert got.splitlines()[:2] == ["[ERROR]Incorrect value of parameter", limits_refusal(said)], text
    assert lines[-1] == [min(100, lines[-1][0]), 1000000000] and len(lines) == len(BAD_LIMITS) + 1


def test_bad_limits_end_the_serve_command_with_one_line_and_exit_2(zoo, serve_command):
    """The same refusals through --limit and through the variable: one line on standard error, exit
    2, and nothing served."""
    children = []
    for text, said in BAD_LIMITS:
        given = json.loads(text) if text.startswith("{") else None
        if given is not None:
            ((key, value),) = given.items()
            args = ["--limit", "%s=%s" % (key, json.dumps(value))]
            children.append((serve_command([str(zoo), "--port", "0", *args]), said))
        children.append((serve_command([str(zoo), "--port", "0"], env={"QV_SERVER_LIMITS": text}), said))
    for child, said in children:
        out, err = child.communicate(timeout=WAIT_S * 3)
        assert (child.returncode, out, err) == (2, "", "kestrum-serve: %s\n" % limits_refusal(said))


def test_a_limit_json_cannot_hold_is_refused_by_the_serve_command_naming_its_key(zoo, serve_command):
    """1e999 and NaN, which Python reads as numbers JSON has no text for: before, the variable the
    command made was "no JSON text" to the server, naming no key."""
    children = [(serve_command([str(zoo), "--port", "0", "--limit", "read_timeout_ms=" + value]), value)
                for value in ("1e999", "NaN", "-Infinity")]
    for child, value in children:
        out, err = child.communicate(timeout=WAIT_S * 3)
        said = "'read_timeout_ms' = \"%s\": %s" % (value, TIMES)
        assert (child.returncode, out, err) == (2, "", "kestrum-serve: %s\n" % limits_refusal(said))


# Time limits at the ends of their range, held: the servers serve (a read time-out of 1 ms, and
# every time limit at the top). Before, a read time-out of
# 1 or 2 ms refused every TCP command that came whole ("0 of the 35 bytes ... came"), and one near
# the top dropped HTTP requests.
LIMIT_ENDS_CHILD = r"""
import json, os, socket, struct, sys
import Kestrum
import pelorin
limits = json.loads(sys.argv[2])
if "all" in limits:
    limits = {key: limits["all"] for key, _ in Kestrum.Server.limit_defaults() if key.endswith("_ms")}
os.environ["QV_SERVER_LIMITS"] = json.dumps(limits)
tcp = Kestrum.Server(0, sys.argv[1], host="127.0.0.1")
web = Kestrum.Server(0, sys.argv[1], "http", host="127.0.0.1")
tcp.start()
web.start()
answers = []
for url in ("asio://127.0.0.1:%d" % tcp.port, "http://127.0.0.1:%d" % web.port):
    for _ in range(20):
        answers.append(pelorin.system_info(url) == Kestrum.system_info())
    with pelorin.AIModel(url, "dummy") as model:
        answers.append(model.predict(b'{"i": 7}') == {"i": 7})
print(json.dumps(answers))
tcp.stop()
web.stop()
"""


@pytest.mark.parametrize("limits", [{"read_timeout_ms": 1}, {"read_timeout_ms": 2}, {"all": 2147483647}],
                         ids=["read_1", "read_2", "all_top"])
def test_every_time_limit_at_an_end_of_its_range_is_held(zoo, limits):
    run = subprocess.run([sys.executable, "-c", LIMIT_ENDS_CHILD, str(zoo), json.dumps(limits)],
                         env=dict(os.environ, PYTHONPATH=str(BIN_DIR)), capture_output=True, text=True,
                         timeout=WAIT_S * 3)
    assert run.returncode == 0, run.stderr[-3000:]
    assert json.loads(run.stdout.splitlines()[-1]) == [True] * 42, run.stdout


# (arguments, the one line the serve command prints, its exit code). Before: --port 119555 served
# on 54019 and -1 on 8778, --metrics-port with http was ignored, nan and -3 were taken as drains.
def busy_port():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    return listener


BAD_SETTINGS = [
    (["--port", "119555"], "the port '119555' is not one from 0 (one the system chooses) to 65535"),
    (["--port", "-1"], "the port '-1' is not one from 0 (one the system chooses) to 65535"),
    (["--metrics-port", "70000"], "the port '70000' is not one from 0 (one the system chooses) to 65535"),
    (["--protocol", "http", "--metrics-port", "0"],
     "--metrics-port is for --protocol asio: the HTTP server answers /metrics and /v1/ready on its own port"),
    (["--drain-seconds", "nan"], "'nan' is no number of seconds of 0 or more"),
    (["--drain-seconds", "-3"], "'-3' is no number of seconds of 0 or more"),
    (["--drain-seconds", "inf"], "'inf' is no number of seconds of 0 or more"),
]


def test_settings_the_serve_command_cannot_take_end_it_with_one_line_and_exit_2(zoo, serve_command):
    children = [(serve_command([str(zoo), *args]), said) for args, said in BAD_SETTINGS]
    for (child, said), (args, _) in zip(children, BAD_SETTINGS):
        out, err = child.communicate(timeout=WAIT_S * 3)
        option = next(a for a in args if a.startswith("--") and a != "--protocol")
        lead = "argument %s: " % option if "is for" not in said else ""
        assert (child.returncode, out, err) == (
            2, "", "kestrum-serve: %s%s (see kestrum-serve --help)\n" % (lead, said)), args


def test_the_serve_command_says_so_when_one_port_is_given_twice_and_when_a_clients_shutdown_ends_it(zoo,
                                                                                                   serve_command):
    same = serve_command([str(zoo), "--host", "127.0.0.1", "--port", "8790", "--metrics-port", "8790"])
    assert same.communicate(timeout=WAIT_S * 3) == (
        "", "kestrum-serve: The metrics port 8790 is the server's own port: give each a port of its own\n")
    assert same.returncode == 2
    for protocol in ("asio", "http"):
        child = serve_command([str(zoo), "--host", "127.0.0.1", "--port", "0", "--protocol", protocol])
        line, ready = serve_ready(child)
        assert ready, line
        pelorin.shutdown("%s://127.0.0.1:%s" % (protocol, ready[2]))
        out, err = child.communicate(timeout=WAIT_S)
        assert (child.returncode, out, err) == (0, "kestrum-serve: a client's shutdown command stopped the server\n",
                                                ""), protocol


def test_kestrum_server_refuses_ports_it_would_cut_or_share_a_zoo_that_is_no_folder_and_unknown_protocols(zoo):
    for args, options, said in [
            ((119555,), {}, "The server's port 119555 is not one from 0 (one the system chooses) to 65535, or -1 "
                            "(8778)"),
            ((-2,), {}, "The server's port -2 is not one from 0 (one the system chooses) to 65535, or -1 (8778)"),
            ((0,), {"metrics_port": 65536},
             "The metrics port 65536 is not one from 0 (one the system chooses) to 65535, or -1 (none)"),
            ((0, str(zoo), "http"), {"metrics_port": 0},
             "A metrics port is for the TCP server (protocol 'asio'): the HTTP server answers /metrics and "
             "/v1/ready on its own port"),
            ((8790, str(zoo)), {"metrics_port": 8790},
             "The metrics port 8790 is the server's own port: give each a port of its own"),
            ((-1, str(zoo)), {"metrics_port": 8778},
             "The metrics port 8778 is the server's own port: give each a port of its own"),
            ((0, str(zoo) + "o"), {}, "the zoo folder '%so' does not exist" % zoo),
            ((0, str(zoo / "dummy.json")), {},
             "the zoo '%s' is a file, not a folder: give the folder that holds the models' JSON files"
             % (zoo / "dummy.json")),
            ((0, str(zoo), "tcp"), {},
             "Unknown server protocol specified: tcp (the protocols are 'asio', TCP, and 'http')")]:
        with pytest.raises(RuntimeError) as refused:
            Kestrum.Server(*args, **options)
        assert str(refused.value).splitlines()[1] == said


def test_operating_errors_end_the_serve_command_with_one_line_naming_what_failed_and_exit_1(zoo, tmp_path,
                                                                                         serve_command):
    busy = busy_port()
    port = busy.getsockname()[1]
    try:
        cases = [
            ([str(zoo), "--host", "127.0.0.1", "--port", str(port)],
             "Cannot listen on the TCP server's port %d of '127.0.0.1': bind: Address already in use (another "
             "program listens there)" % port),
            ([str(zoo), "--host", "127.0.0.1", "--port", "0", "--metrics-port", str(port)],
             "Cannot listen on the metrics port %d of '127.0.0.1': bind: Address already in use (another program "
             "listens there)" % port),
            ([str(zoo), "--host", "127.0.0.1", "--port", str(port), "--protocol", "http"],
             "Cannot listen on the HTTP server's port %d of '127.0.0.1': bind: Address already in use (another "
             "program listens there)" % port),
            ([str(zoo), "--host", "192.0.2.1", "--port", "0"],
             "Cannot listen on the TCP server's port 0 of '192.0.2.1': bind: Cannot assign requested address (no "
             "network interface of this computer has that address)"),
            *[([str(zoo), "--host", name, "--port", "0"],
               "Cannot listen on the TCP server's port 0 of '%s': the host is no IPv4 or IPv6 address, and a name is "
               "not looked up: give an address of this computer (127.0.0.1 for this computer alone, an empty host "
               "for every IPv4 address)" % name) for name in ("no-such-host", "localhost")],
            ([str(tmp_path / "absent"), "--port", "0"], "the zoo folder %r does not exist" % str(tmp_path / "absent")),
            ([str(zoo / "dummy.json"), "--port", "0"],
             "the zoo %r is a file, not a folder: give the folder that holds the models' JSON files"
             % str(zoo / "dummy.json")),
        ]
        children = [(serve_command(args), said) for args, said in cases]
        for child, said in children:
            out, err = child.communicate(timeout=WAIT_S * 3)
            assert (child.returncode, out, err) == (1, "", "kestrum-serve: %s\n" % said)
    finally:
        busy.close()


def test_the_serve_command_help_lists_the_limit_keys_with_their_defaults(zoo, serve_command):
    child = serve_command(["--help"])
    out, _ = child.communicate(timeout=WAIT_S)
    assert child.returncode == 0
    listed = re.findall(r"(\w+)=(\d+) \(", " ".join(out.split()))
    assert ", ".join(key for key, _ in listed) == KNOWN_KEYS
    assert dict(listed)["connections_max"] == "1024" and dict(listed)["read_timeout_ms"] == "60000"


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_every_signalled_path_of_the_serve_command_exits_0(zoo, protocol, serve_command):
    """Two signals, from at once to a tenth of a second apart, the second one during the drain or
    as the command ends: exit 0 every time, with no traceback. Before, 1 in 4 ended with -15 or
    with exit 1 and a traceback."""
    gaps = [0.0, 0.0005, 0.002, 0.01, 0.05, 0.1]
    children = [serve_command([str(zoo), "--port", "0", "--protocol", protocol, "--host", "127.0.0.1",
                               "--drain-seconds", "1"]) for _ in gaps]
    for child, gap in zip(children, gaps):
        assert ", ready; " in child.stdout.readline()
        child.send_signal(signal.SIGTERM)
        time.sleep(gap)
        child.send_signal(signal.SIGINT)
    for child, gap in zip(children, gaps):
        out, err = child.communicate(timeout=WAIT_S)
        assert (child.returncode, err) == (0, ""), gap
        # Signals that come together are handled in the order of their numbers.
        assert re.fullmatch(r"kestrum-serve: SIG(TERM|INT): draining for at most 1 s\nkestrum-serve: stopped\n",
                            out), (gap, out)


def _signal_pending(pid, signum):
    """Whether signum waits to be handed to the process pid (its shared pending set)."""
    status = Path("/proc/%d/status" % pid).read_text()
    pending = int(re.search(r"^ShdPnd:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
    return bool(pending & (1 << (signum - 1)))


@pytest.mark.parametrize("gap", [0.05, 0.1])
def test_two_sigterms_close_together_stop_the_drain_at_once(zoo, gap, serve_command):
    """The second of two SIGTERMs a twentieth or a tenth of a second after the first stops the
    draining server at once rather than at the drain's deadline. Before, two within about a tenth
    of a second counted as one and the drain ran its whole time. (Two sent with no gap at all may
    be one to the kernel, which keeps one pending signal of a number: no program can count them.
    So the gap runs from the moment the kernel handed the first to the command: on a loaded
    machine the command may not run for a while after it was sent.)"""
    child = serve_command([str(zoo), "--port", "0", "--host", "127.0.0.1", "--drain-seconds", "60"])
    port = int(re.search(r" port (\d+), ready", child.stdout.readline()).group(1))
    streaming = tcp_client(port, "127.0.0.1")  # a stream held open keeps the drain waiting
    streaming.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    streaming.send(json.dumps({"i": 0}).encode())
    assert msgpack.unpackb(streaming.frame()) == {"i": 0}
    child.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + WAIT_S
    while _signal_pending(child.pid, signal.SIGTERM) and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(gap)
    child.send_signal(signal.SIGTERM)
    out, err = child.communicate(timeout=30)  # well before the drain's 60 s
    assert (child.returncode, err) == (0, "")
    assert out == "kestrum-serve: SIGTERM: draining for at most 60 s\nkestrum-serve: stopped\n"
    streaming.close()


def test_a_sighup_drains_the_serve_command_as_a_sigterm_does(zoo, serve_command):
    """The end of the terminal or session the command runs in (SIGHUP) drains: the stream in
    progress runs to its end and the command exits 0. Before, SIGHUP ended it at once (-1), its
    streams cut off."""
    child = serve_command([str(zoo), "--port", "0", "--host", "127.0.0.1", "--drain-seconds", "60"])
    port = int(re.search(r" port (\d+), ready", child.stdout.readline()).group(1))
    streaming = tcp_client(port, "127.0.0.1")
    streaming.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    streaming.send(json.dumps({"i": 0}).encode())
    assert msgpack.unpackb(streaming.frame()) == {"i": 0}
    child.send_signal(signal.SIGHUP)
    assert child.stdout.readline() == "kestrum-serve: SIGHUP: draining for at most 60 s\n"
    # The stream held open goes on during the drain, and its end ends the command.
    streaming.send(json.dumps({"i": 1}).encode())
    assert msgpack.unpackb(streaming.frame()) == {"i": 1}
    streaming.close()
    out, err = child.communicate(timeout=30)  # well before the drain's 60 s
    assert (child.returncode, err, out) == (0, "", "kestrum-serve: stopped\n")
