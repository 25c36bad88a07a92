"""What a client's frames and messages hold while they are in flight, and that it all comes back
however the client's connection ends: the bound of the bytes of frames in flight held by both
servers alike, an address's share of it, frames of several inputs that never wait for each other,
a WebSocket closed by its send deadline while its reading is paused, a WebSocket message begun
and never finished, and replies a WebSocket never reads. The servers run in a child process
(server_peers.ServerChild) with their limits scaled down; a hostile stand-in connects from
127.0.0.2 beside a well-behaved client from 127.0.0.1. Every wait is bounded."""

import json
import socket
import struct
import threading
import time

import msgpack
import pytest

from server_peers import MIB, RSS_MARGIN_MIB, Client, RawWebSocket, closed_within, dummy_model, send_until_stalled

# It times a well-behaved client and reads the servers' resident size beside hostile clients: it
# runs when no other test does.
pytestmark = pytest.mark.serial

HOSTILE = "127.0.0.2"
# A well-behaved client's wait that shows it was served at once: a fraction of a second when
# nothing holds it back, while a client kept waiting for room waits out its own DeviceTimeout_ms
# (5 s or more in these tests). The bound lies between, with room for a loaded machine.
SERVED_AT_ONCE_S = 3.0
# A receive buffer small enough that results of several MiB stay in the server's sending.
SMALL_RCVBUF = 4096


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    zoo = tmp_path_factory.mktemp("in_flight_zoo")
    (zoo / "dummy.json").write_text(json.dumps(dummy_model()))
    (zoo / "dummy2.json").write_text(json.dumps(dummy_model(PRE_PROCESS=[{"InputType": "Tensor"},
                                                                         {"InputType": "Tensor"}])))
    return zoo


def padded(i, size):
    """A frame of exactly size bytes of JSON, which the DUMMY model answers with itself."""
    head = len(json.dumps({"i": i, "pad": ""}))
    return json.dumps({"i": i, "pad": "x" * (size - head)}).encode()


class TcpStream(Client):
    """A TCP stream: the stream command, then frames and results."""

    def __init__(self, port, config=None, source="127.0.0.1", rcvbuf=None, name="dummy"):  # not the base's
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        command = {"op": "stream", "VERSION": 4, "name": name}
        if config:
            command["config"] = config
        self.send(command)

    @staticmethod
    def framed(payload):
        return struct.pack(">I", len(payload)) + payload

    def result(self):
        frame = self.frame()
        return None if frame is None else msgpack.unpackb(frame)


class WsStream:
    def __init__(self, port, config=None, source="127.0.0.1", rcvbuf=None, name="dummy"):
        self.ws = RawWebSocket(port, source=source, rcvbuf=rcvbuf)
        request = {"name": name}
        if config:
            request["config"] = config
        self.ws.send(json.dumps(request).encode(), opcode=1)
        reply = msgpack.unpackb(self.ws.message())
        assert reply["success"] is True, reply

    @property
    def sock(self):
        return self.ws.sock

    @staticmethod
    def framed(payload):
        return RawWebSocket.frame(payload)

    def send(self, payload):
        self.ws.send(payload)

    def result(self):
        message = self.ws.message()
        return None if message is None else msgpack.unpackb(message)

    def close(self):
        self.ws.close()


STREAMS = {"asio": (TcpStream, lambda srv: srv.tcp), "http": (WsStream, lambda srv: srv.http)}


def stream_open(protocol, srv, **options):
    kind, port = STREAMS[protocol]
    return kind(port(srv), **options)


def served_within(protocol, srv, frames, config=None, name="dummy"):
    """A well-behaved stream from 127.0.0.1 sends frames (each a list of inputs) and reads their
    results: the seconds it took and the results."""
    began = time.monotonic()
    good = stream_open(protocol, srv, config=config, name=name)
    try:
        results = []
        for frame in frames:
            for payload in frame:
                good.send(payload)
            results.append(good.result())
        return time.monotonic() - began, results
    finally:
        good.close()


def success(result):
    return isinstance(result, (dict, list)) and not (isinstance(result, dict) and result.get("success") is False)


def test_a_websocket_closed_by_its_send_deadline_while_paused_gives_back_what_it_held(server_child, zoo):
    """A WebSocket that never reads, its reading paused by its queue depth, is closed by its send
    deadline while one of its frames is still on the device: its session ends, which cuts that frame
    off and gives its bytes back, so a large frame from another address is served at once; before,
    those bytes stayed in flight for good and the other stream waited out its own time-out."""
    srv = server_child(zoo, limits={"in_flight_bytes_max": 16 * MIB, "in_flight_bytes_per_peer_max": 16 * MIB,
                                    "result_send_timeout_max_ms": 1000})
    hostile = WsStream(srv.http, config={"DEVICE": [{"SimulateTime_ms": 4000, "FrameQueueDepth": 2}]},
                       source=HOSTILE, rcvbuf=SMALL_RCVBUF)
    # Frame 0's result misses its deadline at about 5 s, while frame 1, sent later, is on the
    # device until about 6 s.
    hostile.send(padded(0, 6 * MIB))
    time.sleep(2.0)
    hostile.send(padded(1, 6 * MIB))
    time.sleep(5.5)
    waited, results = served_within("asio", srv, [[padded(0, 12 * MIB)]],
                                    config={"DEVICE": [{"DeviceTimeout_ms": 6000}]})
    hostile.close()
    print("the other address's 12 MiB frame waited %.2f s: %s" % (waited, str(results[0])[:120]))
    # Its own time-out is 6 s here: a second more than elsewhere is still no wait for room.
    assert success(results[0]) and waited < SERVED_AT_ONCE_S + 1.0, \
        "the closed WebSocket's frames still hold the bound"
    took = sum(srv.stop().values())
    print("stop() took %.2f s" % took)
    assert took < 1.0


def test_websocket_messages_are_held_to_the_bound_as_they_arrive(server_child, zoo):
    """Six WebSockets of one address each send a 16 MiB message against a 4 MiB bound: the first
    is taken whole (alone in flight), the others are read no further than a piece once their frame
    header shows no room; before, each took its whole message (+96 MiB)."""
    srv = server_child(zoo, limits={"in_flight_bytes_max": 4 * MIB, "in_flight_bytes_per_peer_max": 4 * MIB})
    config = {"DEVICE": [{"SimulateTime_ms": 3000, "FrameQueueDepth": 4}]}
    streams = [WsStream(srv.http, config=config, source=HOSTILE) for _ in range(6)]
    before = srv.rss_mib()
    senders = [threading.Thread(target=send_until_stalled, args=(s.ws.sock, [s.ws.frame(padded(i, 16 * MIB))]),
                                daemon=True) for i, s in enumerate(streams)]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join(20)
    grown = srv.rss_mib() - before
    print("six 16 MiB messages against a 4 MiB bound: the server grew by %.1f MiB" % grown)
    for s in streams:
        s.close()
    assert grown < 16 + 6 + RSS_MARGIN_MIB


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_one_address_holds_no_more_than_its_share(server_child, zoo, protocol):
    """Two unread 8 MiB results of one address would fill a 16 MiB bound: its share (an eighth)
    holds back its second frame, and a small frame from another address is served at once instead
    of waiting for room until its own time-out."""
    srv = server_child(zoo, limits={"in_flight_bytes_max": 16 * MIB})
    hostile = stream_open(protocol, srv, config={"DEVICE": [{"FrameQueueDepth": 4}]}, source=HOSTILE,
                          rcvbuf=SMALL_RCVBUF)
    # Its second frame may stay unread.
    send_until_stalled(hostile.sock, [hostile.framed(padded(i, 8 * MIB)) for i in range(2)], 1.0)
    waited, results = served_within(protocol, srv, [[padded(0, 64)]],
                                    config={"DEVICE": [{"DeviceTimeout_ms": 5000}]})
    print("%s: the other address's frame waited %.2f s: %s" % (protocol, waited, str(results[0])[:120]))
    hostile.close()
    assert success(results[0]) and waited < SERVED_AT_ONCE_S


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_frames_of_two_inputs_never_wait_for_each_other(server_child, zoo, protocol):
    """Two streams of a two-input model whose first inputs fill the bound between them both
    complete their frames at once: a frame's later input never waits for room another stream's
    first input took (before, both waited out their time-out and failed)."""
    srv = server_child(zoo, limits={"in_flight_bytes_max": 8 * MIB, "in_flight_bytes_per_peer_max": 8 * MIB})
    config = {"DEVICE": [{"DeviceTimeout_ms": 10000}]}
    streams = [stream_open(protocol, srv, config=config, name="dummy2", source=source)
               for source in ("127.0.0.1", HOSTILE)]
    began = time.monotonic()
    for i, stream in enumerate(streams):
        stream.send(padded(i, 4 * MIB))
    time.sleep(0.5)
    for i, stream in enumerate(streams):
        stream.send(padded(10 + i, 64))
    results = [stream.result() for stream in streams]
    took = time.monotonic() - began
    for stream in streams:
        stream.close()
    print("%s: two two-input frames took %.2f s: %s" % (protocol, took, [str(r)[:60] for r in results]))
    assert all(isinstance(r, list) and len(r) == 2 for r in results), [str(r)[:200] for r in results]
    assert took < 6.0


def test_a_websocket_message_begun_is_read_within_the_read_time_out(server_child, zoo):
    """A configured WebSocket that sends the header of an 8 MiB message and 3 MiB of it, then
    stops, is closed once the next MiB has not come within read_timeout_ms, as TCP cuts off the
    same client; before, it stayed open as long as it liked, holding what it sent."""
    srv = server_child(zoo, limits={"read_timeout_ms": 1000})
    slow = WsStream(srv.http, source=HOSTILE)
    frame = slow.ws.frame(b"x" * (8 * MIB))
    slow.ws.sock.sendall(frame[:3 * MIB])
    began = time.monotonic()
    closed = closed_within(slow.ws.sock, 6.0)
    print("a message stopped half-way: closed %s after %.2f s" % (closed, time.monotonic() - began))
    assert closed
    waited, results = served_within("http", srv, [[padded(0, 64)]])
    assert success(results[0]) and waited < SERVED_AT_ONCE_S
    slow.close()


def test_replies_a_websocket_never_reads_are_bounded_in_bytes(server_child, zoo):
    """Four unconfigured WebSockets that do not read send refused opening messages of 900 kB,
    each answered by an error reply: the replies queued for each connection are bounded in bytes,
    so the server holds a few MiB per connection, not 64 replies of a MiB (+220 MiB)."""
    srv = server_child(zoo)
    before = srv.rss_mib()
    opening = RawWebSocket.frame(json.dumps({"name": "n" * 900000}).encode(), opcode=1)
    clients = [RawWebSocket(srv.http, source=HOSTILE, rcvbuf=SMALL_RCVBUF) for _ in range(4)]
    senders = [threading.Thread(target=send_until_stalled, args=(c.sock, [opening] * 64, 1.0), daemon=True)
               for c in clients]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join(60)
    grown = srv.rss_mib() - before
    print("four WebSockets that never read their replies: the server grew by %.1f MiB" % grown)
    waited, results = served_within("http", srv, [[padded(0, 64)]])
    assert success(results[0]) and waited < SERVED_AT_ONCE_S
    for c in clients:
        c.close()
    assert grown < 64
