"""What a hostile or unlucky client can make the task servers hold: results it never reads, request
bodies, WebSocket messages and TCP frames it never finishes, sleeps it asks for, DUMMY devices
it leaves behind, records it floods the error log with. A TCP and an
HTTP server share one child process on loopback (ephemeral ports), whose resident size is read
from /proc; the peers are raw sockets speaking the framing, HTTP and WebSocket by hand, so that
they can stop reading or stop short exactly where the test wants. Every wait is bounded."""

import base64
import http.client
import json
import os
import re
import socket
import struct
import threading
import time

import msgpack
import pytest

from server_peers import (MIB, RSS_MARGIN_MIB, WAIT_S, Client, RawWebSocket, ask, close_frame, closed_within,
                          dummy_model, read_to_end, reset, send_until_stalled)

# Resident sizes and the times a well-behaved client may take are read beside hostile clients:
# they run when no other test does.
pytestmark = pytest.mark.serial

FRAMES = 40


@pytest.fixture
def servers(server_child, dummy_zoo):
    srv = server_child(dummy_zoo)
    # The first stream of each protocol loads what a stream needs once for the process.
    tcp_good(srv.tcp, 2)
    ws_good(srv.http, 2)
    return srv


def tcp_good(port, count=FRAMES):
    client = Client(port)
    client.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    for i in range(count):
        client.send(json.dumps({"i": i}).encode())
    client.send(b"")
    results = [msgpack.unpackb(client.frame())["i"] for _ in range(count)]
    assert client.frame() is None
    client.close()
    return results


def ws_good(port, count=FRAMES):
    ws = RawWebSocket(port)
    ws.configure()
    for i in range(count):
        ws.send(json.dumps({"i": i}).encode())
    results = [msgpack.unpackb(ws.message())["i"] for _ in range(count)]
    ws.close()
    return results


# ---- a client that does not read ----

FRAME_PAD = 250000


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_unread_results_hold_neither_memory_nor_other_clients(servers, protocol):
    """A client sends 200 frames and never reads a result: the server stops reading its frames once
    the frame-queue depth is in flight, a well-behaved client beside it keeps getting complete,
    ordered results on time, and after the device time-out the stalled stream is closed."""
    before = servers.rss_mib()
    config = {"DEVICE": [{"DeviceTimeout_ms": 2000}]}
    frames = [json.dumps({"i": i, "pad": "x" * FRAME_PAD}).encode() for i in range(200)]
    if protocol == "asio":
        bad = Client(servers.tcp)
        bad.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        bad.send({"op": "stream", "VERSION": 4, "name": "dummy", "config": config})
        chunks = [struct.pack(">I", len(f)) + f for f in frames]
        sock = bad.sock
    else:
        bad = RawWebSocket(servers.http)
        bad.configure(config)
        bad.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        chunks = [RawWebSocket.frame(f) for f in frames]
        sock = bad.sock
    began = time.monotonic()
    sent = send_until_stalled(sock, chunks)
    assert sent < sum(map(len, chunks)) / 2, "the server read every frame of a client that reads nothing"
    grown = servers.rss_mib() - before
    print("%s: %.1f MiB sent, the server grew by %.1f MiB" % (protocol, sent / MIB, grown))

    for _ in range(3):
        started = time.monotonic()
        good = tcp_good(servers.tcp) if protocol == "asio" else ws_good(servers.http)
        assert good == list(range(FRAMES))
        assert time.monotonic() - started < 2.0, "the well-behaved client was held up"
    assert grown < RSS_MARGIN_MIB
    # Reading would unblock the stream: the connection is looked at only once the time-out passed.
    time.sleep(max(0.0, began + 3.0 - time.monotonic()))
    assert closed_within(sock, WAIT_S / 2), "the stalled stream was never given up"
    bad.close()
    assert tcp_good(servers.tcp, 5) == list(range(5)) and ws_good(servers.http, 5) == list(range(5))
    assert sum(servers.stop().values()) < 5.0


# ---- what a request may make the server buffer ----

def refused_at_once(sock, seconds=0.5):
    began = time.monotonic()
    assert closed_within(sock, WAIT_S), "the server kept the connection"
    return time.monotonic() - began < seconds


@pytest.mark.parametrize("head", [
    struct.pack(">I", 0xFFFFFFFF),          # a command frame of 4 GiB
    struct.pack(">I", MIB + 1),             # just beyond the command limit
    b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
    b"GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
])
def test_tcp_command_frame_beyond_the_limit_is_closed_at_once(servers, head):
    """A command frame beyond 1 MiB, an HTTP request sent to the TCP port among them, is never
    read: the connection ends within a fraction of a second, whatever follows it."""
    before = servers.rss_mib()
    sock = socket.create_connection(("127.0.0.1", servers.tcp), timeout=WAIT_S)
    sock.sendall(head)
    if head[:1] in (b"\xff", b"\x00"):
        send_until_stalled(sock, [b"{" * MIB] * 32, 0.3)
    assert refused_at_once(sock)
    sock.close()
    assert servers.rss_mib() - before < RSS_MARGIN_MIB
    # A command of exactly the limit is read and answered.
    client = Client(servers.tcp)
    command = json.dumps({"op": "sleep", "VERSION": 4, "pad": ""}).encode()
    client.send(command[:-2] + b" " * (MIB - len(command)) + b'"}')
    assert json.loads(client.frame()) == {"VERSION": 4, "success": True}
    client.close()


def test_tcp_input_frame_beyond_the_limit_fails_the_stream(servers):
    client = Client(servers.tcp)
    client.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    client.send(b'{"i": 0}')
    # The client goes on sending its frame: the error result still reaches it, then the end.
    sender = threading.Thread(target=send_until_stalled,
                              args=(client.sock, [struct.pack(">I", (128 << 20) + 1)] + [b"x" * MIB] * 8, 0.5))
    sender.start()
    assert msgpack.unpackb(client.frame()) == {"i": 0}
    error = msgpack.unpackb(client.frame())
    assert error["success"] is False and "exceeds the server's limit of 128 MiB per frame" in error["msg"], error
    assert client.frame() is None
    sender.join(WAIT_S)
    client.close()


def http_head(port, path, length, extra=b""):
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (path.encode(), port, length, extra))
    return sock


def http_status(sock):
    sock.settimeout(WAIT_S)
    head = b""
    while b"\r\n" not in head:
        piece = sock.recv(4096)
        if not piece:
            return None
        head += piece
    return int(head.split(b" ", 2)[1])


def test_http_bodies_beyond_the_limit_are_refused_at_once(servers):
    """Eight connections announce a body of 64 MiB and go on sending it: each gets 413 as soon as
    its header is read (the REST routes take JSON commands of at most 1 MiB), and nothing of the
    bodies is buffered."""
    before = servers.rss_mib()
    socks = [http_head(servers.http, "/v1/trace_manage", 64 * MIB) for _ in range(8)]
    senders = [threading.Thread(target=send_until_stalled, args=(sock, [b" " * MIB] * 16, 0.3)) for sock in socks]
    for sender in senders:
        sender.start()
    for sock in socks:
        assert http_status(sock) == 413
    for sender in senders:
        sender.join(WAIT_S)
    assert servers.rss_mib() - before < RSS_MARGIN_MIB
    for sock in socks:
        sock.close()
    # A body of the limit itself is read and answered.
    sock = http_head(servers.http, "/v1/trace_manage", MIB, b"{}" + b" " * (MIB - 2))
    assert http_status(sock) == 200
    sock.close()


@pytest.mark.parametrize("configured", [False, True])
def test_websocket_message_beyond_its_limit_closes_the_connection(servers, configured):
    """Fragments of 1 MiB without FIN: before the session is configured its (opening) message may
    hold 1 MiB, after it 128 MiB; the connection that goes beyond is closed, what it sent is gone."""
    before = servers.rss_mib()
    ws = RawWebSocket(servers.http)
    if configured:
        ws.configure()
    # Well beyond the limit and far beyond what the socket buffers between the two ends take: a
    # server that reads as fast as the client sends takes the limit before it closes, and one
    # that a busy machine runs late lets the buffers fill first (8 MiB fitted there once).
    count = 200 if configured else 64
    fragments = [RawWebSocket.frame(b"a" * MIB, 2 if i == 0 else 0, False) for i in range(count)]
    # A stall of a few seconds, not a moment: a loaded machine that runs the server late would
    # otherwise end the sending long before the server has read up to its limit.
    sent = send_until_stalled(ws.sock, fragments, 5.0)
    assert sent < count * MIB
    assert closed_within(ws.sock, WAIT_S)
    ws.close()
    grown = servers.rss_mib() - before
    print("WebSocket %s: %.0f MiB sent, the server grew by %.1f MiB" % (
        "configured" if configured else "opening", sent / MIB, grown))
    if not configured:
        assert grown < RSS_MARGIN_MIB
    assert ws_good(servers.http, 3) == list(range(3))


def test_requests_beyond_the_budget_are_refused_at_once(servers):
    """Two input frames of 128 MiB from two addresses (one address may hold no more than a frame and
    a command), all but their last bytes sent, hold the process's whole budget of request bytes
    (256 MiB): while they do, a TCP command is closed at once, an HTTP body gets 503 and a
    WebSocket message closes its connection; a GET, which buffers no body, is answered. Once they
    are gone, requests are served again. The server holds no more than the budget."""
    before = servers.rss_mib()
    frame = b"x" * (128 << 20)
    holders = []
    for source in ("127.0.0.1", "127.0.0.2"):
        holder = Client(servers.tcp, source)
        holder.send({"op": "stream", "VERSION": 4, "name": "dummy"})
        holder.sock.sendall(struct.pack(">I", len(frame)) + frame[:-1000])
        holders.append(holder)
    del frame
    # The server has read them once it holds them.
    deadline = time.monotonic() + WAIT_S
    while servers.rss_mib() - before < 250 and time.monotonic() < deadline:
        time.sleep(0.05)

    late = Client(servers.tcp)
    late.send({"op": "sleep", "VERSION": 4})
    assert refused_at_once(late.sock)
    late.close()
    sock = http_head(servers.http, "/v1/trace_manage", 2, b"{}")
    assert http_status(sock) == 503
    sock.close()
    sock = socket.create_connection(("127.0.0.1", servers.http), timeout=WAIT_S)
    sock.sendall(b"GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert http_status(sock) == 200
    sock.close()
    ws = RawWebSocket(servers.http)
    ws.send(json.dumps({"name": "dummy"}).encode(), opcode=1)
    assert ws.message() is None
    ws.close()
    grown = servers.rss_mib() - before
    print("budget held: the server grew by %.1f MiB" % grown)
    # Beside the frames themselves: the smaller buffers they grew out of, which the allocator
    # keeps for the next ones.
    assert grown < 256 + 2 * RSS_MARGIN_MIB

    for holder in holders:
        holder.close()

    def tcp_ask():
        client = Client(servers.tcp)
        reply = client.ask({"op": "sleep", "VERSION": 4})
        client.close()
        return reply

    def http_ask():
        sock = http_head(servers.http, "/v1/trace_manage", 2, b"{}")
        status = http_status(sock)
        sock.close()
        return status

    def tcp_served(reply):
        # A refusal is a reply too: ask again until the budget given back serves the command.
        return reply is not None and json.loads(reply).get("success") is True

    assert json.loads(served_again(tcp_ask, tcp_served)) == {"VERSION": 4, "success": True}
    assert served_again(http_ask, lambda status: status == 200) == 200


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_frames_in_flight_are_held_to_the_process_bound(server_child, dummy_zoo, protocol):
    """One stream with a deep frame queue on a slow model pushes 40 frames of 4 MiB while reading
    its results: with 8 MiB of frames in flight allowed, the server holds back the client instead
    of buffering them (its resident size stays within the bound and the usual slack), every result
    arrives in order, and a well-behaved client of the same protocol beside it is served on time."""
    bound_mib, count, pad = 8, 40, 4 * MIB
    config = {"DEVICE": [{"SimulateTime_ms": 40, "FrameQueueDepth": 64}]}
    srv = server_child(dummy_zoo, limits={"in_flight_bytes_max": bound_mib * MIB})
    if protocol == "asio":
        good = lambda: tcp_good(srv.tcp, 5)
        deep = Client(srv.tcp)
        deep.send({"op": "stream", "VERSION": 4, "name": "dummy", "config": config})
        frame_send, result_get = deep.send, deep.frame
    else:
        good = lambda: ws_good(srv.http, 5)
        deep = RawWebSocket(srv.http)
        deep.configure(config)
        frame_send, result_get = deep.send, deep.message
    good()
    before = srv.rss_mib()
    results = []

    def read_all():
        for _ in range(count):
            results.append(msgpack.unpackb(result_get())["i"])
    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    sender_done = threading.Event()

    def send_all():
        for i in range(count):
            frame_send(json.dumps({"i": i, "pad": "x" * pad}).encode())
        if protocol == "asio":
            frame_send(b"")
        sender_done.set()
    sender = threading.Thread(target=send_all, daemon=True)
    sender.start()
    peak = 0.0
    waited = []
    deadline = time.monotonic() + 60
    while reader.is_alive() and time.monotonic() < deadline:
        peak = max(peak, srv.rss_mib() - before)
        if len(waited) < 3:
            started = time.monotonic()
            assert good() == list(range(5))
            waited.append(time.monotonic() - started)
        time.sleep(0.02)
    reader.join(1)
    assert sender_done.wait(1), "the deep stream's frames were never all read"
    assert results == list(range(count))
    if protocol == "asio":
        assert deep.frame() is None
    deep.close()
    print("%s deep queue: the server grew by %.1f MiB at most; the other client waited %s s"
          % (protocol, peak, ["%.2f" % w for w in waited]))
    assert max(waited) < 10.0, "the well-behaved client was held up"
    # Beside the frames: their parsed texts, results and encodings, and what the allocator keeps
    # of them; without the bound the server holds most of the 160 MiB sent.
    assert peak < bound_mib + 3 * RSS_MARGIN_MIB


def served_again(ask, served):
    """The first answer of ask() that served() accepts, asked again while the server gives the
    budget back (within WAIT_S)."""
    deadline = time.monotonic() + WAIT_S
    while True:
        answer = ask()
        if served(answer) or time.monotonic() > deadline:
            return answer
        time.sleep(0.05)


# ---- sleeps ----

def test_sleeps_hold_no_serving_thread_and_end_with_the_server(servers):
    """As many sleeps of 50 s as the HTTP server has threads, and as many over TCP: system_info
    still answers at once on both, and the stop returns at once, ending the sleepers."""
    sleepers = []
    for _ in range(max(2, os.cpu_count() or 1)):
        sleepers.append(http_head(servers.http, "/v1/sleep/50000", 0))
        tcp = Client(servers.tcp)
        tcp.send({"op": "sleep", "VERSION": 4, "sleep_time_ms": 50000})
        sleepers.append(tcp.sock)
    time.sleep(0.2)
    began = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", servers.http), timeout=WAIT_S)
    sock.sendall(b"GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert http_status(sock) == 200
    sock.close()
    client = Client(servers.tcp)
    assert json.loads(client.ask({"op": "system_info", "VERSION": 4}))["success"] is True
    client.close()
    assert time.monotonic() - began < 1.0
    assert sum(servers.stop().values()) < 2.0
    for sock in sleepers:
        assert closed_within(sock, 2.0)
        sock.close()


# ---- stop() and the deadlines of reads and writes ----

def test_stop_returns_whatever_the_clients_do(server_child, dummy_zoo):
    """Clients that never read: a TCP stream whose DeviceTimeout_ms is an hour, a TCP client
    pipelining commands whose error replies are a megabyte each, a configured WebSocket sending
    frames. A well-behaved client is still served beside them, and the stop of both servers
    returns within a second, closing every connection."""
    servers = server_child(dummy_zoo)
    frames = [json.dumps({"i": i, "pad": "x" * FRAME_PAD}).encode() for i in range(100)]
    stream = Client(servers.tcp)
    stream.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    stream.send({"op": "stream", "VERSION": 4, "name": "dummy",
                 "config": {"DEVICE": [{"DeviceTimeout_ms": 3600000}]}})
    send_until_stalled(stream.sock, [struct.pack(">I", len(f)) + f for f in frames])
    commands = Client(servers.tcp)
    commands.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    command = json.dumps({"op": "x" * 1000000, "VERSION": 4}).encode()
    send_until_stalled(commands.sock, [struct.pack(">I", len(command)) + command] * 64)
    ws = RawWebSocket(servers.http)
    ws.configure({"DEVICE": [{"DeviceTimeout_ms": 3600000}]})
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    send_until_stalled(ws.sock, [RawWebSocket.frame(f) for f in frames])

    started = time.monotonic()
    assert tcp_good(servers.tcp) == list(range(FRAMES)) and ws_good(servers.http) == list(range(FRAMES))
    assert time.monotonic() - started < 2.0, "the well-behaved client was held up"
    took = sum(servers.stop().values())
    print("stop took %.2f s" % took)
    assert took < 1.5
    for sock in (stream.sock, commands.sock, ws.sock):
        assert closed_within(sock, WAIT_S / 2)
        sock.close()


READ_TIMEOUT_MS = 1000


def slow_sender(port, kind):
    """A TCP peer that begins what kind says and then sends nothing more: the length of a
    command, a command's body, a frame's length or a frame's body; or an idle command
    connection."""
    client = Client(port)
    if kind.startswith("frame"):
        client.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    if kind.endswith("length"):
        client.sock.sendall(b"\0\0")
    elif kind.endswith("body"):
        client.sock.sendall(struct.pack(">I", 1000) + b'{"op"')
    return client


@pytest.mark.parametrize("kind, reply", [
    ("idle", None),
    ("command length", "2 of the 4 bytes of the length of its command came"),
    ("command body", "5 of the 1000 bytes of its command came"),
    ("frame length", "2 of the 4 bytes of a frame's length came"),
    ("frame body", "5 of the 1000 bytes of a frame came"),
])
def test_tcp_reads_have_a_deadline(server_child, dummy_zoo, kind, reply):
    """Forty TCP peers that stop inside what they send, or send no command at all, are cut off
    once the read time-out (scaled down to a second) has passed; what one is sending in gets the
    protocol's error reply naming the read time-out first, a stream its error result. Their
    threads end with them, while a configured stream that waits for its next frame stays open
    and a well-behaved client is served throughout."""
    servers = server_child(dummy_zoo, limits={"read_timeout_ms": READ_TIMEOUT_MS, "command_idle_timeout_ms": READ_TIMEOUT_MS})
    tcp_good(servers.tcp, 2)
    waiting = Client(servers.tcp)
    waiting.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    # The pool may still grow by a worker or two; forty connections held would be forty.
    baseline = servers.threads() + 4
    slow = [slow_sender(servers.tcp, kind) for _ in range(40)]
    started = time.monotonic()
    assert tcp_good(servers.tcp) == list(range(FRAMES))
    assert time.monotonic() - started < 2.0, "the well-behaved client was held up"
    first = slow[0].frame()
    if reply is None:
        assert first is None
    else:
        text = json.loads(first)["msg"] if kind.startswith("command") else msgpack.unpackb(first)["msg"]
        assert reply in text and "the server's read time-out" in text, text
    for client in slow:
        assert closed_within(client.sock, WAIT_S / 2)
        client.close()
    print("%s: cut off after %.1f s" % (kind, time.monotonic() - started))
    deadline = time.monotonic() + WAIT_S
    while servers.threads() > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    assert servers.threads() <= baseline
    # Longer than the read and idle time-outs together: a stream is not idle between frames.
    time.sleep(2.5 * READ_TIMEOUT_MS / 1000.0)
    waiting.send(b'{"i": 7}')
    assert msgpack.unpackb(waiting.frame()) == {"i": 7}
    waiting.close()
    assert sum(servers.stop().values()) < 1.5


# ---- connections ----

def error_log(app_data_dir):
    return "".join(path.read_text(errors="replace") for path in (app_data_dir / "traces").glob("qv_log.Kestrum*.txt"))


def connect(port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(WAIT_S)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def tcp_refusal(port, source):
    """The error reply that a connection beyond the cap reads before its end."""
    sock = connect(port, source)
    client = Client.__new__(Client)
    client.sock = sock
    reply = client.frame()
    assert client.frame() is None
    sock.close()
    return json.loads(reply)["msg"]


def http_refusal(port, source):
    sock = connect(port, source)
    sock.sendall(b"GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = read_to_end(sock)
    sock.close()
    head, body = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 503"), head
    return json.loads(body)["msg"]


def test_connections_are_capped_in_all_and_per_address(server_child, dummy_zoo, app_data_dir):
    """One address floods both servers with 60 idle connections (TCP, HTTP and WebSockets): it
    holds no more than its share (scaled down to 4) and no threads beyond it, every connection
    beyond is refused at once with the cap named (a TCP error reply, a 503) and one line in the
    error log for the whole flood, while a client from another address is served on time. Once
    addresses together hold the whole cap (12), a new address is refused as well."""
    servers = server_child(dummy_zoo, limits={"connections_max": 12, "connections_per_peer_max": 4})
    tcp_good(servers.tcp, 2)
    ws_good(servers.http, 2)
    baseline = servers.threads()
    logged = error_log(app_data_dir).count("refused: its address holds as many connections")
    flood = []
    for i in range(60):
        try:
            if i % 3 == 2:
                sock = connect(servers.http, "127.0.0.3")
                sock.sendall(b"GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             b"Sec-WebSocket-Version: 13\r\n\r\n")
            else:
                sock = connect(servers.tcp if i % 3 == 0 else servers.http, "127.0.0.3")
            flood.append(sock)
        except OSError:
            pass
    time.sleep(0.5)
    held = [sock for sock in flood if not closed_within(sock, 0.05)]
    print("the flood holds %d connections, the server %d threads more" % (len(held), servers.threads() - baseline))
    assert len(held) == 4
    # A thread for each held TCP connection and WebSocket, and room for the pool to grow; the
    # whole flood held would be forty more.
    assert servers.threads() <= baseline + 8
    text = tcp_refusal(servers.tcp, "127.0.0.3")
    assert "refused: its address holds as many connections as one address may (4, connections_per_peer_max)" \
        in text, text
    assert "(4, connections_per_peer_max)" in http_refusal(servers.http, "127.0.0.3")

    started = time.monotonic()
    good = Client(servers.tcp, "127.0.0.2")
    assert json.loads(good.ask({"op": "system_info", "VERSION": 4}))["success"] is True
    good.close()
    assert tcp_good(servers.tcp) == list(range(FRAMES)) and ws_good(servers.http) == list(range(FRAMES))
    assert time.monotonic() - started < 2.0, "the well-behaved client was held up"
    log = error_log(app_data_dir)
    # Each server's first refusal is written; the rest of the flood within ten seconds is not.
    assert log.count("refused: its address holds as many connections") - logged <= 2, log[-2000:]

    # The well-behaved clients' connections come back as their sessions end, which a loaded
    # machine may not have done yet; the whole cap is to be the flood's four and the eight below.
    deadline = time.monotonic() + WAIT_S
    while servers.accounting()["tcp"]["process"]["connections_open"] > len(held) and time.monotonic() < deadline:
        time.sleep(0.05)
    others = [connect(servers.tcp, "127.0.0.%d" % (4 + i // 4)) for i in range(8)]
    time.sleep(0.3)
    assert not any(closed_within(sock, 0.05) for sock in others)
    assert "(12, connections_max)" in tcp_refusal(servers.tcp, "127.0.0.9")
    assert "(12, connections_max)" in http_refusal(servers.http, "127.0.0.9")
    for sock in flood + others:
        sock.close()
    assert json.loads(served_again(lambda: ask_system_info(servers.tcp), system_info_served))["success"] is True
    assert sum(servers.stop().values()) < 1.5


def system_info_served(reply):
    return reply is not None and json.loads(reply)["success"] is True


def ask_system_info(port):
    client = Client(port, "127.0.0.9")
    reply = client.ask({"op": "system_info", "VERSION": 4})
    client.close()
    return reply


@pytest.mark.parametrize("soft, hard, cap", [(256, 256, 32), (256, 1024, 224)])
def test_the_cap_stays_below_the_descriptors_the_process_has(server_child, dummy_zoo, soft, hard, cap):
    """The servers raise their descriptor limit to the hard one and hold no more connections than
    it leaves room for (each may need an event loop of its own): with 256 descriptors the cap is
    32, and 300 connections from many addresses leave both servers answering (the whole 300
    would exhaust the descriptors); with room for 1024 the cap follows the raised limit."""
    servers = server_child(dummy_zoo, descriptors=(soft, hard))
    socks = []
    for i in range(300):
        socks.append(connect(servers.tcp if i % 2 else servers.http, "127.0.1.%d" % (1 + i % 250)))
    time.sleep(0.5)
    held = sum(not closed_within(sock, 0.02) for sock in socks)
    assert held == min(cap, 300), held
    assert "(%d, connections_max)" % cap in tcp_refusal(servers.tcp, "127.0.0.9")
    for sock in socks[:40]:
        sock.close()
    assert json.loads(served_again(lambda: ask_system_info(servers.tcp), system_info_served))["success"] is True
    for sock in socks[40:]:
        sock.close()
    assert sum(servers.stop().values()) < 1.5


def test_unconfigured_websockets_are_closed_whatever_they_send(server_child, dummy_zoo):
    """Ten WebSockets that send pings and never their configuration message are closed once the
    opening time-out (scaled down to 1.5 s) has passed since their upgrade, with the policy code
    and the reason; a configured stream beside them stays open, however quiet."""
    servers = server_child(dummy_zoo, limits={"websocket_opening_timeout_ms": 1500})
    configured = RawWebSocket(servers.http)
    configured.configure()
    began = time.monotonic()
    pingers = [RawWebSocket(servers.http) for _ in range(10)]
    done = threading.Event()

    def ping():
        while not done.wait(0.2):
            for ws in pingers:
                try:
                    ws.send(b"are you there", opcode=9)
                except OSError:
                    pass
    pinging = threading.Thread(target=ping)
    pinging.start()
    for ws in pingers:
        assert close_frame(ws, WAIT_S / 2) == (1008, "no configuration message within 1500 ms of the upgrade")
    done.set()
    pinging.join()
    for ws in pingers:
        ws.close()
    took = time.monotonic() - began
    print("closed after %.1f s" % took)
    assert took >= 1.4
    time.sleep(max(0.0, began + 2.0 - time.monotonic()))
    configured.send(b'{"i": 3}')
    assert msgpack.unpackb(configured.message()) == {"i": 3}
    configured.close()
    assert ws_good(servers.http, 3) == list(range(3))


def upgrade_status(port, source):
    """The status line a WebSocket upgrade from source gets; the connection is closed."""
    sock = connect(port, source)
    sock.sendall(("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % (port, base64.b64encode(os.urandom(16)).decode())).encode())
    head = b""
    try:
        while b"\r\n" not in head:
            piece = sock.recv(4096)
            if not piece:
                break
            head += piece
    except OSError:
        pass
    sock.close()
    return head.split(b"\r\n", 1)[0].decode(errors="replace")


def test_a_websocket_the_server_closes_gives_its_slot_back_within_the_grace(server_child, dummy_zoo):
    """Four WebSockets of one address (its whole share of connections) are closed by their opening
    time-out of 1 s and never answer the close frame: each gives its connection slot back within
    the close's grace of 1 s, so the address is admitted again about 2 s after the upgrades;
    before, the close exchange held the slots for 31 s and every upgrade got 503."""
    servers = server_child(dummy_zoo, limits={"websocket_opening_timeout_ms": 1000, "connections_per_peer_max": 4})
    began = time.monotonic()
    silent = [RawWebSocket(servers.http, source="127.0.0.4") for _ in range(4)]
    status = upgrade_status(servers.http, "127.0.0.4")
    assert status.startswith("HTTP/1.1 503"), status
    # A ping each: the stream's own idle time-out, as long as the opening time-out, would otherwise
    # end a quiet connection at once instead of the opening time-out's close frame.
    time.sleep(0.5)
    for ws in silent:
        ws.send(b"", opcode=9)
    deadline = began + 10.0
    while time.monotonic() < deadline:
        status = upgrade_status(servers.http, "127.0.0.4")
        if status.startswith("HTTP/1.1 101"):
            break
        time.sleep(0.2)
    took = time.monotonic() - began
    print("the address was admitted again %.2f s after its upgrades: %s" % (took, status))
    assert status.startswith("HTTP/1.1 101"), status
    assert took < 4.0
    for ws in silent:
        ws.close()


# ---- the budget of request bytes, charged as they arrive ----

BUDGET_LIMITS = {"request_bytes_budget": 16 * MIB, "request_bytes_per_peer_max": 2 * MIB,
                 "connections_max": 1024, "connections_per_peer_max": 1024}


def test_announced_bytes_take_nothing_of_the_budget(server_child, dummy_zoo):
    """256 TCP connections announcing a command of 1 MiB and 256 HTTP requests announcing a body
    of 1 MiB, none sending a byte more (about 30 KiB in all), take nothing of a budget of 16 MiB:
    a client from another address is served at once over both protocols, and the server holds
    no memory for them."""
    servers = server_child(dummy_zoo, limits=BUDGET_LIMITS)
    tcp_good(servers.tcp, 2)
    before = servers.rss_mib()
    announcers = []
    for _ in range(256):
        sock = connect(servers.tcp, "127.0.0.3")
        sock.sendall(struct.pack(">I", MIB))
        announcers.append(sock)
        sock = connect(servers.http, "127.0.0.3")
        sock.sendall(b"POST /v1/trace_manage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % MIB)
        announcers.append(sock)
    time.sleep(0.3)
    started = time.monotonic()
    good = Client(servers.tcp, "127.0.0.2")
    assert json.loads(good.ask({"op": "trace_manage", "VERSION": 4, "args": {}}))["success"] is True
    good.close()
    sock = connect(servers.http, "127.0.0.2")
    sock.sendall(b"POST /v1/trace_manage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}")
    assert http_status(sock) == 200
    sock.close()
    assert tcp_good(servers.tcp) == list(range(FRAMES))
    assert time.monotonic() - started < 2.0, "the well-behaved client was held up"
    grown = servers.rss_mib() - before
    print("512 announcements: the server grew by %.1f MiB" % grown)
    assert grown < RSS_MARGIN_MIB
    for sock in announcers:
        sock.close()


def held_command(port, source):
    """A TCP command of 1 MiB, all but its last byte sent."""
    client = Client(port, source)
    command = json.dumps({"op": "sleep", "VERSION": 4, "pad": ""}).encode()
    client.sock.sendall(struct.pack(">I", MIB) + command[:-2] + b" " * (MIB - len(command) - 1))
    return client


def test_bytes_beyond_an_address_share_or_the_budget_are_refused_naming_it(server_child, dummy_zoo):
    """One address sending commands of 1 MiB holds no more than its share (2 MiB): its next
    command gets the error reply naming the share, its HTTP body 503 naming it, and its WebSocket
    message closes with the reason, while another address is served. Once eight addresses hold
    the whole budget (16 MiB), a new address is refused naming the budget."""
    servers = server_child(dummy_zoo, limits=BUDGET_LIMITS)
    holders = [held_command(servers.tcp, "127.0.0.3") for _ in range(2)]
    time.sleep(0.3)
    share = "the share of the server's memory budget for requests arriving that one address may hold is used " \
            "up (2 MiB of 16 MiB)"
    late = held_command(servers.tcp, "127.0.0.3")
    text = json.loads(late.frame())["msg"]
    assert "ASIO AI server: command of 1048576 bytes from '127.0.0.3' refused: " + share in text, text
    assert late.frame() is None
    late.close()
    sock = connect(servers.http, "127.0.0.3")
    sock.sendall(b"POST /v1/trace_manage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % MIB
                 + b" " * (MIB // 2))
    data = b""
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 20:
        data += sock.recv(65536)
    assert data.startswith(b"HTTP/1.1 503"), data[:200]
    assert share.encode() in data, data
    sock.close()
    assert ask_system_info(servers.tcp) is not None

    for i in range(7):
        holders += [held_command(servers.tcp, "127.0.0.%d" % (4 + i)) for _ in range(2)]
    time.sleep(0.3)
    late = held_command(servers.tcp, "127.0.0.20")
    text = json.loads(late.frame())["msg"]
    assert "refused: the server's memory budget for requests arriving is used up (16 MiB)" in text, text
    late.close()
    for holder in holders:
        holder.close()
    assert json.loads(served_again(lambda: ask_system_info(servers.tcp), system_info_served))["success"] is True


@pytest.mark.parametrize("configured, limit", [(False, MIB), (True, 128 * MIB)])
def test_a_websocket_message_beyond_its_limit_gets_1009_with_the_reason(servers, app_data_dir, configured, limit):
    """The message's frame header announces more than the limit: the close frame (1009, message
    too big) says which limit it met, and the error log names the connection."""
    ws = RawWebSocket(servers.http)
    if configured:
        ws.configure()
    size = limit + 1
    ws.sock.sendall(RawWebSocket.frame(b"{" * 1000, 1 if not configured else 2, size=size))
    reason = "message beyond the server's limit of %d bytes" % limit
    assert close_frame(ws, WAIT_S) == (1009, reason)
    ws.close()
    assert "HTTP AI server: WebSocket of 127.0.0.1 closed: " + reason in error_log(app_data_dir)


# ---- DUMMY frames of clients that have gone, and of a server that stops ----

# The DUMMY device these tests hold for seconds: the other tests' DUMMY frames take device 0 or
# all three, and the devices' locks are shared by every process.
SLOW_MASK = 4
SLOW_MS = 8000


@pytest.fixture
def slow_zoo(tmp_path):
    (tmp_path / "dummy.json").write_text(json.dumps(dummy_model()))
    (tmp_path / "slow.json").write_text(json.dumps(dummy_model(
        DEVICE=[{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "DeviceMask": SLOW_MASK}])))
    return tmp_path


def slow_stream(port, source="127.0.0.1", time_ms=SLOW_MS, frames=1, depth=8):
    """A TCP stream of the slow model with frames sent, at most depth of them in flight."""
    client = Client(port, source)
    client.send({"op": "stream", "VERSION": 4, "name": "slow",
                 "config": {"DEVICE": [{"SimulateTime_ms": time_ms, "FrameQueueDepth": depth}]}})
    for _ in range(frames):
        client.send(b"{}")
    return client


def settled(measure, resting, seconds):
    """measure() once it is at most resting, or after seconds."""
    deadline = time.monotonic() + seconds
    while (value := measure()) > resting and time.monotonic() < deadline:
        time.sleep(0.05)
    return value


@pytest.mark.parametrize("ending, frames", [("close", 1), ("reset", 1), ("close", 3), ("reset", 3), ("end", 3)])
def test_a_tcp_stream_whose_client_has_gone_gives_back_its_slot_thread_and_device(server_child, slow_zoo, ending,
                                                                                   frames):
    """Three clients of one address (its whole share of connections) stream DUMMY frames of
    seconds and go, with one frame in flight, with more sent than their frame-queue depth of 1
    (the server waits for a slot, reading nothing), or with their end frame sent after three
    frames (the server waits for the job to finish). Their connections' end cuts their streams off
    at once, as a WebSocket's close does: the server's threads are back at rest, another
    address's frame on the same device is served without waiting for the simulated time, and the
    address is admitted again."""
    servers = server_child(slow_zoo, limits={"connections_per_peer_max": 3})
    tcp_good(servers.tcp, 2)
    # The first error starts the tracing facility's thread, which then stays.
    assert not json.loads(ask(servers.tcp, {"op": "none", "VERSION": 4}))["success"]
    resting = settled(servers.threads, 0, 0.5)
    depth = 8 if ending == "end" else 1
    hostile = [slow_stream(servers.tcp, "127.0.0.2", frames=frames, depth=depth) for _ in range(3)]
    if ending == "end":
        for client in hostile:
            client.send(b"")
    time.sleep(0.3)  # the frames reach the device
    for client in hostile:
        (lambda: reset(client.sock) if ending == "reset" else client.close())()
    threads = settled(servers.threads, resting, 3.0)
    again = [Client(servers.tcp, "127.0.0.2") for _ in range(3)]
    replies = [json.loads(client.ask({"op": "sleep", "VERSION": 4})) for client in again]
    for client in again:
        client.close()
    asked = time.monotonic()
    good = slow_stream(servers.tcp, "127.0.0.3", time_ms=0)
    good.sock.settimeout(4 * SLOW_MS / 1000.0)
    good.send(b"")
    assert good.frame() == msgpack.packb({}), "the well-behaved client got no result"
    waited = time.monotonic() - asked
    good.close()
    print("threads %d at rest, %d after the clients went; another address waited %.2f s; the address "
          "admitted again: %s" % (resting, threads, waited, [reply["success"] for reply in replies]))
    assert threads <= resting
    assert waited < 2.0
    assert all(reply["success"] for reply in replies), replies
    assert sum(servers.stop().values()) < 1.5


def ws_slow(port, source, depth):
    """A WebSocket stream of the slow model, at most depth of its frames in flight."""
    ws = RawWebSocket(port, source=source)
    ws.send(json.dumps({"name": "slow", "config": {"DEVICE": [{"SimulateTime_ms": SLOW_MS,
                                                                 "FrameQueueDepth": depth}]}}).encode(), opcode=1)
    reply = msgpack.unpackb(ws.message())
    assert reply["success"] is True, reply
    return ws


def half_close(sock):
    sock.shutdown(socket.SHUT_WR)


def held_by_streams(servers):
    """What the servers' streams hold now: sessions, jobs, connections, DUMMY devices."""
    accounting = servers.accounting()["http"]
    server, process = accounting["server"], accounting["process"]
    return {"websocket_sessions": server["websocket_sessions"], "websocket_jobs": server["websocket_jobs"],
            "connections_open": process["connections_open"], "dummy_devices_held": process["dummy_devices_held"]}


@pytest.mark.parametrize("ending", ["close", "reset", "half-close"])
@pytest.mark.parametrize("wait", ["paused", "room"])
def test_a_websocket_whose_client_has_gone_while_its_reading_waits_gives_back_its_slot_thread_and_device(
        server_child, slow_zoo, wait, ending):
    """Three WebSockets of one address (its whole share of connections) stream DUMMY frames of
    seconds and go while no read is under way: their reading paused by a frame-queue depth of 1,
    or their next message waiting for room in the bound of frames in flight (512 KiB, frames of
    300 KiB, each sent whole: a client's end queued behind bytes the server does not take reaches
    nobody). Their end, whether a close, a reset or a half-close, is noticed as the TCP side notices
    it: sessions, jobs, connections, devices and threads are back at rest, another address's frame
    on the same device is served without waiting for the simulated time, and the address is
    admitted again. Before, all of it was held until the pause's limit, the client's own
    DeviceTimeout_ms."""
    servers = server_child(slow_zoo, limits={"connections_per_peer_max": 3, "in_flight_bytes_max": MIB // 2,
                                             "in_flight_bytes_per_peer_max": MIB // 2})
    ws_good(servers.http, 2)
    tcp_good(servers.tcp, 2)
    assert not json.loads(ask(servers.tcp, {"op": "none", "VERSION": 4}))["success"]
    resting = settled(servers.threads, 0, 0.5)
    if wait == "paused":
        hostile = [ws_slow(servers.http, "127.0.0.2", 1) for _ in range(3)]
        for ws in hostile:
            ws.send(b"{}")
            ws.send(b"{}")
    else:
        hostile = [ws_slow(servers.http, "127.0.0.2", 8) for _ in range(3)]
        big = RawWebSocket.frame(json.dumps({"pad": "x" * 300000}).encode())
        for ws in hostile:
            ws.sock.sendall(big + big)
    time.sleep(0.3)  # the frames reach the device, the rest waits
    held = held_by_streams(servers)
    for ws in hostile:
        {"close": ws.close, "reset": lambda: reset(ws.sock), "half-close": lambda: half_close(ws.sock)}[ending]()
    threads = settled(servers.threads, resting, 3.0)
    left = held_by_streams(servers)
    again = [RawWebSocket(servers.http, source="127.0.0.2") for _ in range(3)]
    for ws in again:
        ws.close()
    asked = time.monotonic()
    good = slow_stream(servers.tcp, "127.0.0.3", time_ms=0)
    good.sock.settimeout(4 * SLOW_MS / 1000.0)
    good.send(b"")
    assert good.frame() == msgpack.packb({}), "the well-behaved client got no result"
    waited = time.monotonic() - asked
    good.close()
    print("%s, %s: held %s; 3 s after the clients went %s, threads %d (%d at rest); another address waited %.2f s"
          % (wait, ending, held, left, threads, resting, waited))
    assert threads <= resting
    assert left == {"websocket_sessions": 0, "websocket_jobs": 0, "connections_open": 0, "dummy_devices_held": 0}
    assert waited < 2.0
    assert sum(servers.stop().values()) < 1.5
    for ws in hostile:
        ws.close()


WAIT_CAP_MS = 1000
LONG_DEVICE = {"SimulateTime_ms": 3000, "DeviceTimeout_ms": 600000}


@pytest.mark.parametrize("protocol", ["asio", "http"])
@pytest.mark.parametrize("wait", ["slot", "room"])
def test_the_waits_a_client_sets_are_capped_by_the_server(server_child, slow_zoo, protocol, wait):
    """A stream whose DeviceTimeout_ms is ten minutes sends a second frame while its first runs for
    3 s: that frame waits for a slot of its frame-queue depth of 1 (the WebSocket's reading
    pauses), or for room in a 512 KiB bound its 300 KiB frames fill. The wait ends at the server's
    own maximum (slot_wait_max_ms, room_wait_max_ms: 1 s here), refusing the stream with its
    text; before, the client's ten minutes stood, and the frame waited out the first."""
    servers = server_child(slow_zoo, limits={"slot_wait_max_ms": WAIT_CAP_MS, "room_wait_max_ms": WAIT_CAP_MS,
                                             "in_flight_bytes_max": MIB // 2,
                                             "in_flight_bytes_per_peer_max": MIB // 2})
    device = dict(LONG_DEVICE, FrameQueueDepth=1 if wait == "slot" else 8)
    frame = json.dumps({"pad": "x" * (300000 if wait == "room" else 8)}).encode()
    if wait == "room":
        # After the bound's text, which a close frame's reason cuts short.
        expected = " and got no result in %d ms" % WAIT_CAP_MS if protocol == "asio" else ""
    elif protocol == "asio":
        expected = "Timeout waiting for space in inference queue: 1 frames in flight got no result in %d ms" % WAIT_CAP_MS
    else:
        expected = "the frames in flight got no result within %d ms" % WAIT_CAP_MS
    began = time.monotonic()
    if protocol == "asio":
        client = Client(servers.tcp, "127.0.0.2")
        client.send({"op": "stream", "VERSION": 4, "name": "slow", "config": {"DEVICE": [device]}})
        client.send(frame)
        client.send(frame)
        why = None
        for _ in range(3):
            reply = client.frame()
            if reply is None:
                break
            result = msgpack.unpackb(reply)
            if isinstance(result, dict) and result.get("success") is False:
                why = result["msg"]
                break
    else:
        client = RawWebSocket(servers.http, source="127.0.0.2")
        client.send(json.dumps({"name": "slow", "config": {"DEVICE": [device]}}).encode(), opcode=1)
        assert msgpack.unpackb(client.message())["success"] is True
        client.sock.sendall(RawWebSocket.frame(frame) * 2)
        closed = close_frame(client, 10.0)
        assert closed is None or closed[0] == 1013, closed
        why = closed and closed[1]
    took = time.monotonic() - began
    client.close()
    print("%s, %s: refused after %.2f s: %s" % (protocol, wait, took, why))
    assert why is not None and expected in why, why
    assert wait == "slot" or "Timeout waiting for space in inference queue: " in why, why


@pytest.mark.parametrize("holder", ["asio", "http"])
def test_stop_ends_the_frames_waiting_for_a_device_another_client_holds(server_child, slow_zoo, holder):
    """A client of one server holds the slow device with a frame of seconds; a frame of the other
    server's client waits for that device. The other server's stop returns within a second: its
    stream, cut off, ends the waiting frame as well as running ones. Then the holder's server
    stops as quickly."""
    servers = server_child(slow_zoo)

    def web_stream():
        ws = RawWebSocket(servers.http)
        ws.send(json.dumps({"name": "slow", "config": {"DEVICE": [{"SimulateTime_ms": SLOW_MS}]}}).encode(),
                opcode=1)
        assert msgpack.unpackb(ws.message())["success"] is True
        ws.send(b"{}")
        return ws

    def tcp_stream():
        return slow_stream(servers.tcp)
    streams = {"asio": tcp_stream, "http": web_stream}
    waiter = "http" if holder == "asio" else "asio"
    held = streams[holder]()
    time.sleep(0.3)  # the holder's frame takes the device
    waiting = streams[waiter]()
    time.sleep(0.3)  # and the other frame waits for it
    server_names = {"asio": "tcp", "http": "http"}
    took = {name: servers.stop_one(server_names[name]) for name in (waiter, holder)}
    print("stop of the waiting frame's server %.2f s, of the holder's %.2f s" % (took[waiter], took[holder]))
    assert took[waiter] < 1.5 and took[holder] < 1.5, took
    for client in (held, waiting):
        assert closed_within(client.sock, WAIT_S / 2)
        client.close()


# ---- the error log under a flood of a client's errors ----

FLOOD_S = 2.0


def flood(send):
    """Calls send for FLOOD_S seconds (at most 100000 times); how many calls there were."""
    count = 0
    deadline = time.monotonic() + FLOOD_S
    while time.monotonic() < deadline and count < 100000:
        send()
        count += 1
    return count


def test_a_flood_of_one_clients_errors_writes_one_record_per_kind(server_child, slow_zoo, tmp_path):
    """One client floods the servers with errors of its own making: TCP command frames beyond the
    limit, TCP commands of an unknown op, HTTP bodies that do not parse, stream frames that the
    model refuses (a DUMMY model's that are not JSON, on the shared pool). Each kind leaves at most
    one record in the error log within ten seconds, a record written before the flood is still
    there, and the next record of a kind after the ten seconds tells how many were passed over."""
    app_data = tmp_path / "app"
    servers = server_child(slow_zoo, env={"APPDATA": str(app_data)})

    def log():
        return "".join(path.read_text(errors="replace")
                       for path in (app_data / "Quorvan" / "traces").glob("qv_log.Kestrum*.txt"))
    marker = "marker-%d" % os.getpid()
    assert not json.loads(ask(servers.tcp, {"op": "label_dictionary", "VERSION": 4, "name": marker}))["success"]
    began = time.monotonic()

    def oversize():
        sock = connect(servers.tcp, "127.0.0.2")
        sock.sendall(struct.pack(">I", 1 << 30))
        sock.close()
    commands = Client(servers.tcp, "127.0.0.2")

    def unknown_op():
        assert not json.loads(commands.ask({"op": "nope", "VERSION": 4}))["success"]
    web = http.client.HTTPConnection("127.0.0.1", servers.http, timeout=WAIT_S, source_address=("127.0.0.2", 0))

    def unparsed():
        web.request("POST", "/v1/trace_manage", body=b"{not json")
        response = web.getresponse()
        response.read()
        assert response.status == 500

    stream = Client(servers.tcp, "127.0.0.2")
    stream.send({"op": "stream", "VERSION": 4, "name": "dummy"})

    def not_json():
        stream.send(b"{frame")
        assert msgpack.unpackb(stream.frame())["success"] is False

    counts = {"frame of 1073741824 bytes exceeds": flood(oversize), "Unsupported op 'nope'": flood(unknown_op),
              "last read: '{no'": flood(unparsed),
              "last read: '{fr'": flood(not_json)}
    flooded = time.monotonic() - began
    text = log()
    records = {kind: text.count(kind) for kind in counts}
    print("records in the log per kind: %s of %s errors in %.1f s" % (records, counts, flooded))
    assert marker in text
    assert all(count > 50 for count in counts.values()), counts
    assert all(1 <= written <= 2 for written in records.values()), records

    # The oversize frames came first: ten seconds after their first record, one more is written.
    time.sleep(max(0.0, began + 10.5 - time.monotonic()))
    oversize()
    # A client that closed before its length was read is no refusal: some may be fewer.
    passed = re.compile(r"\((\d+) more records of this kind were passed over since the last one\)\n\[WARNING\]"
                        r"Incorrect value of parameter\nASIO AI server: connection from '127.0.0.2' closed: its "
                        r"command frame of 1073741824")
    deadline = time.monotonic() + WAIT_S / 4
    while not (found := passed.search(log())) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert found, log()[-3000:]
    assert 0 < int(found.group(1)) < counts["frame of 1073741824 bytes exceeds"], found.group(0)
    commands.close()
    web.close()
    stream.close()
    assert sum(servers.stop().values()) < 1.5
