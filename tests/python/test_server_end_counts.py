"""The servers' table of how connections, streams and frames end and what they refuse
(Kestrum.Server.end_counts): each way of ending that a client can bring about at once counts under
its own kind, and under no other. Real servers on loopback, driven by raw sockets with the TCP
framing and WebSocket frames made by hand (server_peers), and by pelorin's models, whose sessions
end with a completed close; every wait is bounded."""

import json
import socket
import struct
import time

import msgpack
import pytest

import Kestrum
import pelorin

from server_peers import MIB, WAIT_S, Client, RawWebSocket, closed_within

# Every kind each server lists, as qv_end_counts.h names them.
TCP_KINDS = {"refused.connection_cap", "refused.command_size", "refused.command_budget", "refused.frame_size",
             "refused.frame_budget", "refused.frame_in_flight", "refused.draining", "refused.proxy_header",
             "connection.client_left", "connection.idle_timeout",
             "connection.read_timeout", "connection.reply_unsent", "connection.stopped", "stream.opening_refused",
             "stream.end_frame", "stream.client_left", "stream.client_left_finishing", "stream.read_timeout",
             "stream.slot_timeout", "stream.room_timeout", "stream.send_timeout", "stream.write_failed",
             "stream.stopped", "frame.result_sent"}
HTTP_KINDS = {"refused.connection_cap", "refused.request_budget", "refused.body_size", "refused.draining",
              "refused.proxy_header", "refused.deferred_cap", "websocket.opening_timeout",
              "websocket.opening_refused", "websocket.message_too_big", "websocket.budget_refused",
              "websocket.in_flight_refused", "websocket.read_timeout", "websocket.room_timeout", "websocket.pause_timeout", "websocket.send_timeout",
              "websocket.client_closed", "websocket.client_left", "websocket.write_failed", "websocket.stopped",
              "frame.result_sent"}


def tcp_stream(port, name="dummy"):
    client = Client(port)
    client.send({"op": "stream", "VERSION": 4, "name": name})
    return client


def tcp_results(client):
    """The client's results until the server ends the connection."""
    results = []
    while (frame := client.frame()) is not None:
        results.append(msgpack.unpackb(frame))
    return results


def ws_stream(port, name="dummy"):
    ws = RawWebSocket(port)
    ws.send(json.dumps({"name": name}).encode(), opcode=1)
    return ws, msgpack.unpackb(ws.message())


def tcp_end_frame(port):
    client = tcp_stream(port)
    client.send(b'{"i": 0}')
    client.send(b"")
    assert tcp_results(client) == [{"i": 0}]
    client.close()


def tcp_client_left_finishing(port):
    # Its frame runs for a minute: the client leaves after its end frame while the job finishes.
    client = Client(port)
    client.send({"op": "stream", "VERSION": 4, "name": "dummy", "config": {"DEVICE": [{"SimulateTime_ms": 60000}]}})
    client.send(b'{"i": 0}')
    client.send(b"")
    time.sleep(0.2)
    client.close()


def tcp_results_unread_then_end_frame(port):
    """A TCP stream of 32 frames of 1 MiB, all in flight at once and none of their results read
    (far past what the sockets' buffers hold), then its end frame: its client."""
    client = Client(port, rcvbuf=4096)
    client.send({"op": "stream", "VERSION": 4, "name": "dummy", "config": {"DEVICE": [{"FrameQueueDepth": 64}]}})
    pad = json.dumps({"pad": "x" * MIB}).encode()
    for _ in range(32):
        client.send(pad)
    client.send(b"")
    return client


def tcp_reset_after_end_frame(port):
    # Results far past what the sockets' buffers hold, then a reset after the end frame: the write
    # of the next one fails. With 4 MiB the results could all have left into the buffers, and the
    # end frame ended the stream.
    client = tcp_results_unread_then_end_frame(port)
    time.sleep(0.3)
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


def tcp_client_left(port):
    client = tcp_stream(port)
    client.send(b'{"i": 0}')
    assert msgpack.unpackb(client.frame()) == {"i": 0}
    client.close()


def tcp_opening_refused(port):
    client = tcp_stream(port, "missing")
    client.send(b"")
    assert [result["success"] for result in tcp_results(client)] == [False]
    client.close()


def tcp_opening_refused_then_left(port):
    # The refused stream's frame is read and dropped; the client leaves without its end frame.
    client = tcp_stream(port, "missing")
    client.send(b'{"i": 0}')
    assert msgpack.unpackb(client.frame())["success"] is False
    client.close()


def tcp_frame_too_large(port):
    client = tcp_stream(port)
    client.sock.sendall(struct.pack(">I", (128 << 20) + 1))
    assert [result["success"] for result in tcp_results(client)] == [False]
    client.close()


def tcp_command_too_large(port):
    client = Client(port)
    client.sock.sendall(struct.pack(">I", MIB + 1))
    assert client.frame() is None
    client.close()


def tcp_command_connection_left(port):
    client = Client(port)
    assert json.loads(client.ask({"op": "sleep", "VERSION": 4}))["success"] is True
    client.close()


def ws_client_closed(port):
    ws, reply = ws_stream(port)
    assert reply["success"] is True
    ws.send(b'{"i": 0}')
    assert msgpack.unpackb(ws.message()) == {"i": 0}
    ws.send(struct.pack(">H", 1000), opcode=8)
    assert closed_within(ws.sock, WAIT_S)
    ws.close()


def ws_client_left(port):
    ws, reply = ws_stream(port)
    assert reply["success"] is True
    ws.close()


def ws_opening_refused(port):
    ws, reply = ws_stream(port, "missing")
    assert reply["success"] is False
    ws.send(struct.pack(">H", 1000), opcode=8)
    assert closed_within(ws.sock, WAIT_S)
    ws.close()


def ws_opening_too_large(port):
    ws = RawWebSocket(port)
    try:
        ws.send(b" " * (MIB + 1), opcode=1)
    except OSError:
        pass  # the server closes while the message is still on its way
    assert closed_within(ws.sock, WAIT_S)
    ws.close()


def pelorin_model_closed(port):
    # pelorin's close waits for the server's answer to its close frame: a normal close.
    with pelorin.AIModel("http://127.0.0.1:%d" % port, "dummy") as model:
        assert model.predict(b'{"i": 0}') == {"i": 0}


def pelorin_async_model_closed(port):
    results = []
    model = pelorin.AIModelAsync("http://127.0.0.1:%d" % port, "dummy")
    model.observe_output_stream(lambda result, info: results.append(result))
    with model:
        model.predict(b'{"i": 0}')
    assert results == [{"i": 0}]


def http_body_too_large(port):
    # Only announced: the server refuses it before it reads a byte of it.
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    sock.sendall(b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (2 * MIB))
    assert sock.recv(4096).startswith(b"HTTP/1.1 413 ")
    sock.close()


# (protocol, what the client does, the kinds it adds one to: frames' results included).
CASES = [
    ("asio", tcp_end_frame, {"stream.end_frame": 1, "frame.result_sent": 1}),
    ("asio", tcp_client_left, {"stream.client_left": 1, "frame.result_sent": 1}),
    ("asio", tcp_client_left_finishing, {"stream.client_left_finishing": 1, "frame.result_sent": 1}),
    ("asio", tcp_opening_refused, {"stream.opening_refused": 1}),
    ("asio", tcp_frame_too_large, {"refused.frame_size": 1}),
    ("asio", tcp_command_too_large, {"refused.command_size": 1}),
    ("asio", tcp_command_connection_left, {"connection.client_left": 1}),
    ("http", ws_client_closed, {"websocket.client_closed": 1, "frame.result_sent": 1}),
    ("http", ws_client_left, {"websocket.client_left": 1}),
    ("http", ws_opening_refused, {"websocket.opening_refused": 1, "websocket.client_closed": 1}),
    ("http", ws_opening_too_large, {"websocket.message_too_big": 1}),
    ("http", http_body_too_large, {"refused.body_size": 1}),
    ("http", pelorin_model_closed, {"websocket.client_closed": 1, "frame.result_sent": 1}),
    ("http", pelorin_async_model_closed, {"websocket.client_closed": 1, "frame.result_sent": 1}),
]


def changed(before, after):
    return {kind: after[kind] - before.get(kind, 0) for kind in after if after[kind] != before.get(kind, 0)}


@pytest.mark.parametrize("protocol, act, counted", CASES, ids=[case[1].__name__ for case in CASES])
def test_each_way_of_ending_counts_under_its_own_kind(dummy_zoo, protocol, act, counted):
    with Kestrum.Server(0, str(dummy_zoo), protocol) as srv:
        assert srv.end_counts() is None
        srv.start()
        before = srv.end_counts()
        assert set(before) == (TCP_KINDS if protocol == "asio" else HTTP_KINDS) and not any(before.values()), before
        act(srv.port)
        # The server counts once the connection's end has reached it: a moment after the client's.
        deadline = time.monotonic() + WAIT_S
        while changed(before, srv.end_counts()) != counted and time.monotonic() < deadline:
            time.sleep(0.02)
        assert changed(before, srv.end_counts()) == counted


# The reset comes once every frame has run, when a result's write fails, or, on a loaded machine,
# while frames still run, when the watch of the finishing stream sees the client gone: either way
# once, and never as its end frame's.
@pytest.mark.parametrize("act, kinds", [(tcp_client_left_finishing, {"stream.client_left_finishing"}),
                                        (tcp_reset_after_end_frame, {"stream.write_failed", "stream.client_left_finishing"}),
                                        (tcp_opening_refused_then_left, {"stream.opening_refused"})],
                         ids=["left_finishing", "reset_after_end_frame", "opening_refused_then_left"])
def test_a_tcp_stream_whose_client_goes_after_its_end_ends_once(dummy_zoo, act, kinds):
    """A stream ends under one kind, its end frame's only when its results all left: before, the
    end frame was counted as it came, and the client's going after it once more; and a stream
    whose opening was refused counted the client's going after it as well."""
    with Kestrum.Server(0, str(dummy_zoo), "asio") as srv:
        srv.start()
        before = srv.end_counts()
        act(srv.port)
        # Every count is made by the connection's thread, which is gone once it has counted.
        deadline = time.monotonic() + WAIT_S
        while (not kinds & set(changed(before, srv.end_counts()))
               or srv.accounting()["server"]["handler_threads"]) and time.monotonic() < deadline:
            time.sleep(0.02)
        ended = {k: n for k, n in changed(before, srv.end_counts()).items() if k != "frame.result_sent"}
        assert len(ended) == 1 and set(ended) <= kinds and list(ended.values()) == [1], ended


# The levels of the trace's groups as trace_manage names them and as it takes them.
TRACE_LEVELS = {"None": 0, "Basic": 1, "Detailed": 2, "Full": 3}


def test_a_tcp_stream_reset_once_its_frames_have_run_ends_as_its_failed_write(dummy_zoo):
    """A reset after the end frame once every frame has run, their results queued for writing far
    past what the sockets' buffers hold: the result's write fails, and the stream ends as that
    alone, the counters at rest after. The moment is the server's flush of the stream's results,
    which its trace marks: the watch of the finishing stream, which would count the client's going
    instead, has ended before it begins, and the results still to leave keep a write under way."""
    levels = Kestrum.trace_manage({"config_get": 1})["config_get"]
    Kestrum.trace_manage({"config_set": {"CoreDataStreamSocket": TRACE_LEVELS["Detailed"]}})
    try:
        with Kestrum.Server(0, str(dummy_zoo), "asio") as srv:
            srv.start()
            before = srv.end_counts()
            client = tcp_results_unread_then_end_frame(srv.port)
            trace, deadline = "", time.monotonic() + WAIT_S
            while "CoreDataStreamSocket::resultsFlush" not in trace and time.monotonic() < deadline:
                time.sleep(0.02)
                trace += Kestrum.trace_manage({"trace_read": {"offset": len(trace.encode())}})["trace_read"]
            assert "CoreDataStreamSocket::resultsFlush" in trace, trace
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()

            def at_rest():
                view = srv.accounting()
                return (not any(view["server"].values()) and view["process"]["in_flight_bytes_used"] == 0
                        and view["process"]["request_bytes_used"] == 0 and view["process"]["connections_open"] == 0
                        and view["process"]["dummy_frames_waiting"] + view["process"]["dummy_frames_running"] == 0)

            deadline = time.monotonic() + WAIT_S
            while not (changed(before, srv.end_counts()).get("stream.write_failed") and at_rest()) \
                    and time.monotonic() < deadline:
                time.sleep(0.02)
            ended = changed(before, srv.end_counts())
            assert ended.pop("frame.result_sent", 0) < 32 and ended == {"stream.write_failed": 1}, ended
            assert at_rest(), srv.accounting()
    finally:
        Kestrum.trace_manage({"config_set": {name: TRACE_LEVELS[level] for name, level in levels.items()}})


def test_the_server_s_stop_counts_what_it_ended(dummy_zoo):
    """A TCP stream and a WebSocket waiting for their clients' next frame, and a TCP connection
    waiting for its next command, ended by the stop."""
    for protocol, kinds in (("asio", {"stream.stopped": 1, "connection.stopped": 1}),
                            ("http", {"websocket.stopped": 1})):
        with Kestrum.Server(0, str(dummy_zoo), protocol) as srv:
            srv.start()
            start = srv.end_counts()
            if protocol == "asio":
                clients = [tcp_stream(srv.port), Client(srv.port)]
                clients[0].send(b'{"i": 0}')
                assert msgpack.unpackb(clients[0].frame()) == {"i": 0}
                assert json.loads(clients[1].ask({"op": "sleep", "VERSION": 4}))["success"] is True
            else:
                ws, reply = ws_stream(srv.port)
                assert reply["success"] is True
                clients = [ws]
            # A result counts once its write has completed, which may come after its client read it.
            deadline = time.monotonic() + WAIT_S
            while changed(start, srv.end_counts()).get("frame.result_sent", 0) < (protocol == "asio") \
                    and time.monotonic() < deadline:
                time.sleep(0.01)
            before = srv.end_counts()
            srv.stop()
            assert changed(before, srv.end_counts()) == kinds
            for client in clients:
                client.close()


def test_a_tcp_stream_whose_results_the_stop_cuts_off_ends_as_stopped(dummy_zoo):
    """A stream whose end frame came, its client reading none of its results (far past what the
    sockets' buffers hold), ended by the stop: its end frame does not end it, as its results did
    not all leave. Before, the stop counted nothing and its end frame counted once the stop had
    dropped the results."""
    with Kestrum.Server(0, str(dummy_zoo), "asio") as srv:
        srv.start()
        client = tcp_results_unread_then_end_frame(srv.port)
        before = srv.end_counts()
        time.sleep(0.3)
        srv.stop()
        ended = changed(before, srv.end_counts())
        assert ended.pop("frame.result_sent", 0) < 32 and ended == {"stream.stopped": 1}, ended
        client.close()
