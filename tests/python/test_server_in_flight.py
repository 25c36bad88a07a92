"""What a client's frames and messages hold while they are in flight, and that it all comes back
however the client's connection ends: the bound of the bytes of frames in flight held by both
servers alike, an address's share of it, frames of several inputs that never wait for each other,
a WebSocket closed by its send deadline while its reading is paused, a WebSocket message begun
and never finished, and replies a WebSocket never reads; a frame charged as its bytes come, not as
its headers announce, an address held to its share with a frame's later inputs, a frame begun that
must go on within the read time-out, streams whose pieces interleave, a refused input that drops
its frame's others, and a frame that ends without a result. The servers run in a child process
(server_peers.ServerChild) with their limits scaled down; a hostile stand-in connects from
127.0.0.2 beside a well-behaved client from 127.0.0.1. Every wait is bounded."""

import json
import socket
import struct
import threading
import time

import msgpack
import pytest

from server_peers import (MIB, RSS_MARGIN_MIB, Client, RawWebSocket, close_frame, closed_within, dummy_model,
                          send_until_stalled, zoo_make)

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
    return zoo_make(tmp_path_factory, "in_flight_zoo", {
        "dummy.json": dummy_model(),
        "dummy2.json": dummy_model(PRE_PROCESS=[{"InputType": "Tensor"}, {"InputType": "Tensor"}]),
        "dummy3.json": dummy_model(PRE_PROCESS=[{"InputType": "Tensor"}] * 3)})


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


# ---- a frame charged as it comes, and held to its address's share ----

def in_flight(srv):
    """The bytes of frames in flight, all streams of the child's servers together."""
    return srv.accounting()["tcp"]["process"]["in_flight_bytes_used"]


def in_flight_settled(srv, value, seconds=3.0):
    """Whether the bytes in flight come to value within seconds."""
    deadline = time.monotonic() + seconds
    while in_flight(srv) != value:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def hostile_end(protocol, hostile, seconds):
    """How the server ended the hostile stream within seconds: the text of its error result (TCP)
    or of its close frame's reason (WebSocket); None when it went on."""
    if protocol == "asio":
        hostile.sock.settimeout(seconds)
        try:
            result = hostile.result()
        except socket.timeout:
            return None
        return result.get("msg") if isinstance(result, dict) else repr(result)
    try:
        closed = close_frame(hostile.ws, seconds)
    except socket.timeout:
        return None
    return None if closed is None else closed[1]


def piece(protocol, payload, size=None, opcode=2, fin=True):
    """An input's bytes on the wire, announcing size (the payload's own by default)."""
    if protocol == "asio":
        return struct.pack(">I", len(payload) if size is None else size) + payload
    return RawWebSocket.frame(payload, opcode, fin, size)


SHARE_LIMITS = {"in_flight_bytes_max": 8 * MIB, "in_flight_bytes_per_peer_max": MIB, "read_timeout_ms": 1500}


def trickled(sock, stop, size, every_s, count):
    """Sends count pieces of size bytes every_s apart, until stop is set or the peer has gone."""
    for _ in range(count):
        if stop.wait(every_s):
            return
        try:
            sock.sendall(b"x" * size)
        except OSError:
            return


@pytest.mark.parametrize("protocol, case, sent, ending, kind", [
    # A 6 MiB first input alone may go beyond the share; a second input, of which a KiB came and
    # then 512 KiB every half second (within the read time-out), would make the frame hold more
    # than its address may: before, its announced 6 MiB were admitted against twice the bound, and
    # the connection held 12 MiB for as long as it went on.
    ("asio", "beyond the share", [padded(0, 6 * MIB), (b"x" * 1024, 6 * MIB)],
     ["Input frame of 6291456 bytes refused: with it the frame would hold ",
      " bytes in flight, beyond its address's share of 1 MiB of the server's bound of 8 MiB"],
     "refused.frame_in_flight"),
    ("http", "beyond the share", [padded(0, 6 * MIB), (b"x" * 1024, 6 * MIB)],
     ["message refused: with it the frame would hold ", " bytes in flight, beyond its address's share of 1 MiB"],
     "websocket.in_flight_refused"),
    # Two of three inputs, then nothing: before, nothing timed the wait for the third.
    ("asio", "silent between inputs", [padded(0, 64 * 1024), padded(1, 64 * 1024)],
     ["is cut off: 0 of the 4 bytes of the length of a frame's next input came, the rest not within 1500 ms "
      "(the server's read time-out)"],
     "stream.read_timeout"),
    ("http", "silent between inputs", [padded(0, 64 * 1024), padded(1, 64 * 1024)],
     ["0 bytes of a frame's next message came, the rest not within 1500 ms (the server's read time-out)"],
     "websocket.read_timeout"),
])
def test_a_frame_left_incomplete_holds_no_more_than_its_share_and_not_for_long(server_child, zoo, protocol, case,
                                                                               sent, ending, kind):
    """A frame of three inputs that a hostile address leaves incomplete ends the hostile stream,
    naming why and counted under its kind, and gives back what it held; a well-behaved address is
    served then."""
    srv = server_child(zoo, limits=SHARE_LIMITS)
    server = "tcp" if protocol == "asio" else "http"
    counted = srv.end_counts()[server][kind]
    hostile = stream_open(protocol, srv, name="dummy3", source=HOSTILE,
                          config={"DEVICE": [{"DeviceTimeout_ms": 20000}]})
    stop = threading.Event()
    trickler = None
    for payload in sent:
        if isinstance(payload, tuple):
            hostile.sock.sendall(piece(protocol, payload[0], payload[1]))
            trickler = threading.Thread(target=trickled, args=(hostile.sock, stop, MIB // 2, 0.5, 10),
                                        daemon=True)
            trickler.start()
        else:
            hostile.sock.sendall(piece(protocol, payload))
    began = time.monotonic()
    text = hostile_end(protocol, hostile, 5.0)
    stop.set()
    if trickler:
        trickler.join(5)
    print("%s, %s: ended after %.2f s: %s; in flight then %d bytes"
          % (protocol, case, time.monotonic() - began, text, in_flight(srv)))
    assert text is not None and all(part in text for part in ending), text
    assert srv.end_counts()[server][kind] == counted + 1
    assert in_flight_settled(srv, 0)
    waited, results = served_within(protocol, srv, [[padded(0, MIB // 2)]],
                                    config={"DEVICE": [{"DeviceTimeout_ms": 5000}]})
    hostile.close()
    assert success(results[0]) and waited < SERVED_AT_ONCE_S


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_trickled_frame_holds_what_came_not_what_it_announced(server_child, zoo, protocol):
    """A hostile frame announced at 8 MiB (the whole bound) and trickled at 512 KiB a second, each
    piece within the read time-out, holds only what came: well-behaved frames from another address
    are served meanwhile. Before, its announced length was charged at once and they were refused."""
    srv = server_child(zoo, limits={"in_flight_bytes_max": 8 * MIB, "in_flight_bytes_per_peer_max": 8 * MIB,
                                    "read_timeout_ms": 3000})
    hostile = stream_open(protocol, srv, source=HOSTILE)
    size = 8 * MIB
    hostile.sock.sendall(piece(protocol, b"x" * (MIB // 2), size))
    stop = threading.Event()
    trickler = threading.Thread(target=trickled, args=(hostile.sock, stop, MIB // 2, 1.0, 12), daemon=True)
    trickler.start()
    time.sleep(0.5)
    held = in_flight(srv)
    served = []
    for i in range(3):
        waited, results = served_within(protocol, srv, [[padded(i, MIB)]],
                                        config={"DEVICE": [{"DeviceTimeout_ms": 5000}]})
        served.append((round(waited, 2), success(results[0])))
    stop.set()
    trickler.join(5)
    hostile.close()
    print("%s: the trickled frame held %.1f MiB at first; three 1 MiB frames: %s" % (protocol, held / MIB, served))
    assert held <= 2 * MIB
    assert all(ok and waited < SERVED_AT_ONCE_S for waited, ok in served), served


THIRD = 5 * MIB // 2


def pieces_sent(protocol, port_stream, frames_pieces, delay):
    """Sends each stream's pieces, the streams' pieces taking turns delay apart."""
    for round_pieces in zip(*frames_pieces):
        for stream, data in zip(port_stream, round_pieces):
            stream.sock.sendall(data)
            time.sleep(delay)


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_streams_whose_pieces_interleave_never_wait_for_each_other(server_child, zoo, protocol):
    """Three addresses each send a frame of 7.5 MiB within their share, in pieces of 2.5 MiB that
    take turns (TCP: three inputs; WebSocket: one message in three fragments), so that their first
    pieces together nearly fill the 8 MiB bound: all three are served at once. Before, they
    waited for each other until their time-out (the frames begun held the bound and each needed
    more of it). The time-out is long, so that a machine of two busy cores, which takes some
    seconds to carry the frames, is told from frames that wait for it."""
    srv = server_child(zoo, limits={"in_flight_bytes_max": 8 * MIB, "in_flight_bytes_per_peer_max": 8 * MIB})
    config = {"DEVICE": [{"DeviceTimeout_ms": 30000}]}
    name = "dummy3" if protocol == "asio" else "dummy"
    streams = [stream_open(protocol, srv, config=config, name=name, source=source)
               for source in ("127.0.0.1", HOSTILE, "127.0.0.3")]
    frames_pieces = []
    for i in range(len(streams)):
        if protocol == "asio":
            frames_pieces.append([piece(protocol, padded(10 * i + k, THIRD)) for k in range(3)])
        else:
            message = padded(i, 3 * THIRD)
            thirds = [message[:THIRD], message[THIRD:2 * THIRD], message[2 * THIRD:]]
            frames_pieces.append([piece(protocol, thirds[0], fin=False),
                                  piece(protocol, thirds[1], opcode=0, fin=False),
                                  piece(protocol, thirds[2], opcode=0)])
    began = time.monotonic()
    sender = threading.Thread(target=pieces_sent, args=(protocol, streams, frames_pieces, 0.1), daemon=True)
    sender.start()
    results = [stream.result() for stream in streams]
    took = time.monotonic() - began
    sender.join(10)
    for stream in streams:
        stream.close()
    print("%s: three interleaved frames took %.2f s: %s" % (protocol, took, [str(r)[:60] for r in results]))
    assert all(success(r) for r in results), [str(r)[:200] for r in results]
    assert took < 20.0  # well before the 30 s that frames waiting for each other would take


def test_a_refused_input_drops_the_other_inputs_of_its_frame(server_child, zoo):
    """Over WebSocket, an empty input after the first of a frame of two is refused with an error in
    that frame's place, and the input before it goes with it: the next frames pair the inputs sent
    for them. Before, the first input stayed pending and every later frame was paired one off."""
    srv = server_child(zoo, limits=SHARE_LIMITS)
    ws = WsStream(srv.http, name="dummy2")
    for payload in (b"1", b"", b"2", b"3", b"4", b"5"):
        ws.send(payload)
    results = [ws.result() for _ in range(3)]
    ws.close()
    print("after a refused input: %s" % results)
    assert results[0]["success"] is False and "empty data is received" in results[0]["msg"], results[0]
    assert results[1:] == [[2, 3], [4, 5]]
    assert in_flight_settled(srv, 0)


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_frame_that_ends_without_a_result_gives_its_bytes_back(server_child, zoo, protocol):
    """A frame whose device drops it without a result (SimulateAbort) no longer holds its bytes in
    flight while its connection stays open; before, they stayed until the connection ended."""
    srv = server_child(zoo, limits={"in_flight_bytes_max": 8 * MIB})
    stream = stream_open(protocol, srv, config={"DEVICE": [{"SimulateAbort": True, "FrameQueueDepth": 4}]},
                         source=HOSTILE)
    stream.send(padded(0, 2 * MIB))
    # Long enough for the frame to have come and ended.
    time.sleep(1.0)
    settled = in_flight_settled(srv, 0, 2.0)
    print("%s: a dropped frame's 2 MiB: %d bytes in flight after it ended" % (protocol, in_flight(srv)))
    stream.close()
    assert settled
