"""Seeded random hostile clients against both task servers, and what they leave behind. A TCP and
an HTTP server run in a child process (tests/fixtures/qv_hostile_servers.py) with their limits
scaled down; in each round a few hostile clients on 127.0.0.1 and 127.0.0.3 draw actions from a
table (connect and leave, stop half-way through a command, a frame or a message, configure and
never read, stay for the send deadline with results unread, read slowly, reset while results are
on their way, frames of two and of three inputs, DUMMY frames of long simulated time, a client's
own short DeviceTimeout_ms on a slow device or beside its own large frames, oversize and malformed
requests, close while paused, more connections than an address's share, requests begun on many
connections beyond the budget, a command reset before its reply, a connection or WebSocket that
stays quiet past its time-out, fragmented WebSocket messages interleaved, an end frame and then
leaving, models of a cloud zoo stand-in, a frame whose next input comes late or never, and the
servers' trusted proxy on 127.0.0.4 sending valid, broken and slow PROXY headers), over raw sockets
with msgpack and WebSocket frames made by hand. Each action says how its connections should end
(the kinds of the servers' tables of endings, Kestrum.Server.end_counts): after each round the
kinds must have moved by what its actions surely did, and by no more than they could add. In a
quarter of the rounds both servers are stopped, or drained with a short deadline, at a random
moment, beside connections in every state a stop meets (results backed up unread, replies unread,
a paused reading, half a command or body, waiting for a command or an opening message); the stops
are timed, a drain's refusals checked, and the servers started again on their ports. Meanwhile a
well-behaved client on 127.0.0.2 (the websockets library for its stream) must be served within
SERVE_S. Once every hostile client is gone, the servers' own accounting must come back to rest
within a bounded wait: no request bytes, no bytes in flight, no connection, no session, no DUMMY
frame, no connection thread. A run of the whole table goes on until every kind of the tables of
endings was reached (at most COVER_S past its time) and fails if one was not, bar those listed in
UNREACHED with their reason; each round past its time gives every hostile client first an action
aimed at a kind not reached yet (AIMS), and stops or drains the servers for a kind only that
reaches. At the end both stop() calls return within a second.

Settings (environment): QV_HOSTILE_SEED (the first round's seed; a failure prints the seed of its
round, which replays it as the first round, with QV_HOSTILE_AIMS, the kinds its round aimed at,
where it had any), QV_HOSTILE_SECONDS (30: rounds start until this has passed), QV_HOSTILE_CLIENTS
(4 per round), QV_HOSTILE_ROUND_SECONDS (3: how long the clients of a round keep drawing actions),
QV_HOSTILE_ACTIONS (a comma-separated part of the table, entries "action" or "action:tcp"/"action:ws"
for the transport of its streams, to narrow a replay down; "all" for the whole table with the
actions of OFF; by default the whole table without them). A
10-minute run with 8 clients a round:
QV_HOSTILE_SECONDS=600 QV_HOSTILE_CLIENTS=8."""

import json
import os
import random
import socket
import struct
import sys
import threading
import time

import msgpack
import pytest
import websockets.sync.client

from helpers import websocket_client_frame
from server_peers import FIXTURES, MIB, WAIT_S, closed_within, dummy_model, read_to_end

sys.path.insert(0, str(FIXTURES))
import qv_cloud_stand_in  # noqa: E402

sys.path.remove(str(FIXTURES))

# It times the well-behaved client and the servers' return to rest beside hostile clients: it runs
# when no other test does.
pytestmark = pytest.mark.serial


SEED = int(os.environ.get("QV_HOSTILE_SEED") or random.SystemRandom().getrandbits(48))
SECONDS = float(os.environ.get("QV_HOSTILE_SECONDS", "30"))
CLIENTS = int(os.environ.get("QV_HOSTILE_CLIENTS", "4"))
ROUND_S = float(os.environ.get("QV_HOSTILE_ROUND_SECONDS", "3"))

# Scaled down so that every deadline passes within a round and a few clients reach every bound.
LIMITS = {"read_timeout_ms": 1000, "command_idle_timeout_ms": 2000, "command_send_timeout_ms": 1000,
          "result_send_timeout_max_ms": 4000, "websocket_opening_timeout_ms": 2000,
          "request_bytes_budget": 32 * MIB, "request_bytes_per_peer_max": 8 * MIB,
          "connections_max": 64, "connections_per_peer_max": 16, "in_flight_bytes_max": 8 * MIB}
DEVICE_TIMEOUT_MS = 2000
# After the last hostile client has gone, the longest the servers may take to give everything back:
# a result send time-out, a device time-out and a read time-out after each other, with room.
REST_S = 8.0
# The longest one action takes; the clients of a round are waited for this long past its end.
ACTION_S = 6.5
# The longest the well-behaved client may take for one stream. A second is what the limits aim
# at; twice that leaves a loaded machine room, and it stays well below a round (ROUND_S), so a
# client held back for a whole round by what the hostile ones hold still fails.
SERVE_S = 2.0
# The share of rounds whose servers stop in the middle, and the longest such a stop may take with
# the hostile clients' connections in whatever state they hold (at rest it takes well under 1 s).
STOP_SHARE = 0.25
STOP_S = 2.0
# How long the run may go on past QV_HOSTILE_SECONDS for the kinds of ending no action reached yet:
# it ends as soon as all are reached (the rounds past QV_HOSTILE_SECONDS aimed at them: 1-3 more).
COVER_S = 240.0
# Kinds of the servers' tables of endings that no action reaches, each with the reason: any other
# kind (a new one among them) that a run of the whole table leaves at 0 fails the test. None today.
UNREACHED = {
}
HOSTILE_SOURCES = ("127.0.0.1", "127.0.0.3")
GOOD_SOURCE = "127.0.0.2"
# The trusted proxy of the child's servers: its connections begin with a PROXY header naming one of
# HOSTILE_SOURCES, a broken one, or one sent too slowly.
PROXY_SOURCE = "127.0.0.4"
PROXY_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

# ---- how each action's connections should end ----
# An action names how its stream should end in these words; each stands for the kinds of the
# transport's table (TCP, WebSocket) that ending is counted under.
ENDINGS = {
    "left": ({"stream.client_left", "stream.client_left_finishing", "stream.write_failed"},
             {"websocket.client_left", "websocket.write_failed"}),
    "end": ({"stream.end_frame", "stream.client_left_finishing"}, {"websocket.client_closed"}),
    "read_timeout": ({"stream.read_timeout"}, {"websocket.read_timeout"}),
    "send_timeout": ({"stream.send_timeout"}, {"websocket.send_timeout"}),
    # a frame that waits for room in the bytes in flight, or is refused it
    "room": ({"stream.room_timeout", "refused.frame_in_flight"},
             {"websocket.room_timeout", "websocket.in_flight_refused"}),
    # a frame that waits for a device beyond its time-out: TCP gives up its slot, WebSocket its pause
    "slot": ({"stream.slot_timeout"}, {"websocket.pause_timeout"}),
    "budget": ({"refused.frame_budget"}, {"websocket.budget_refused"}),
    "size": ({"refused.frame_size"}, {"websocket.message_too_big"}),
    "refused": ({"stream.opening_refused"}, set()),  # a WebSocket's: once per message, c.openings
}
# What may refuse any connection before its stream begins: the caps and budgets other actions fill.
STREAM_OPEN = ({"refused.connection_cap", "refused.command_budget"}, {"refused.connection_cap"})
# A TCP connection of commands.
COMMANDS = {"connection.client_left", "connection.reply_unsent", "refused.connection_cap", "refused.command_budget"}
# A round that stops or drains the servers may end anything under these too.
STOPPED = {"tcp": {"connection.stopped", "stream.stopped", "stream.write_failed", "connection.reply_unsent",
                   "connection.client_left", "connection.read_timeout", "refused.command_size"},
           "http": {"websocket.stopped", "websocket.write_failed", "websocket.client_left"}}
# A drain refuses a stream asked on a TCP connection with an error reply, and the connection reads
# on: the frames its client sends next are read as commands.
DRAINED = {"tcp": {"refused.draining", "refused.command_size", "connection.read_timeout", "connection.idle_timeout"}
           | COMMANDS, "http": {"refused.draining", "websocket.opening_refused"}}


# The servers whose connections each end under one kind, with the kinds counted beside an ending and
# so left out of the count of endings: a WebSocket's opening message refused is answered, and the
# next message is a new opening. (A TCP stream whose client left after its end frame was counted
# under both: QV_HOSTILE_SEED=210951842301983.) A kind's own bound below still allows a TCP
# stream's client_left kinds twice, as before.
ENDS_ONCE = {"http": {"websocket.opening_refused"}, "tcp": set()}
COUNTED_TWICE = {"tcp": {"stream.client_left", "stream.client_left_finishing", "stream.write_failed"}}


def stream_kinds(transport, endings):
    """The kinds of transport ("tcp", "ws") a stream may end under, its endings in ENDINGS' words.
    Besides them, any stream's frame may meet what the other actions hold: the request budget, the
    bytes in flight, the devices."""
    side = 0 if transport == "tcp" else 1
    kinds = set(STREAM_OPEN[side])
    for name in tuple(endings) + ("budget", "room", "slot"):
        kinds |= ENDINGS[name][side]
    return kinds


def endings_check(before, after, expected, extra, lower):
    """What the round's table of endings (after, less before) says against what its actions
    expected, each entry (server, kinds, n, must): n connections or streams, each ending under
    one of kinds, at least must of them surely. A kind may move by at most what the actions that
    may end under it could add; the kinds a server ends its connections under (all but refusals)
    together by at most the connections the round made; and, in a round the servers served
    throughout (lower), each set of kinds by at least what the actions surely ending under it
    did. extra: what every entry of a server may end under besides (a stop's, a drain's kinds)."""
    problems = []
    for server in ("tcp", "http"):
        moved = {kind: count - before[server].get(kind, 0) for kind, count in after[server].items()
                 if kind != "frame.result_sent" and count != before[server].get(kind, 0)}
        mine = [(frozenset(kinds) | extra[server], n, must) for name, kinds, n, must in expected if name == server]
        for kind, count in sorted(moved.items()):
            bound = sum(n for kinds, n, _ in mine if kind in kinds)
            if kind in COUNTED_TWICE.get(server, ()):
                bound *= 2
            if count > bound:
                problems.append("%s %s counted %d times, the round's actions could end so at most %d" % (
                    server, kind, count, bound))
        ended = sum(count for kind, count in moved.items()
                    if not kind.startswith("refused.") and kind not in ENDS_ONCE.get(server, ()))
        made = sum(n for kinds, n, _ in mine if not kinds <= ENDS_ONCE.get(server, set()))
        if server in ENDS_ONCE and ended > made:
            problems.append("%s counted %d endings, the round's actions made %d connections: %s" % (
                server, ended, made, json.dumps(moved, sort_keys=True)))
        if lower:
            for kinds in {kinds for kinds, _, must in mine if must}:
                need = sum(must for other, _, must in mine if other <= kinds)
                got = sum(moved.get(kind, 0) for kind in kinds)
                if got < need:
                    problems.append("%s: %d ended under %s, the round's actions surely ended so %d: %s" % (
                        server, got, sorted(kinds), need, json.dumps(moved, sort_keys=True)))
    return problems


@pytest.fixture
def zoo(tmp_path):
    # The hostile clients' models use DUMMY devices 0 and 1, the well-behaved client's device 2:
    # a device that a hostile stream holds by right never holds up the well-behaved one.
    device = {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "DeviceTimeout_ms": DEVICE_TIMEOUT_MS}
    # "free" sets no DeviceTimeout_ms: its waits are the client's own setting or the server's.
    models = {"dummy": dict(dummy_model(), DEVICE=[dict(device, DeviceMask=3)]),
              "free": dict(dummy_model(), DEVICE=[{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "DeviceMask": 3}]),
              "two": dict(dummy_model(), DEVICE=[dict(device, DeviceMask=3)],
                          PRE_PROCESS=[{"InputType": "Tensor"}, {"InputType": "Tensor"}]),
              "three": dict(dummy_model(), DEVICE=[dict(device, DeviceMask=3)],
                            PRE_PROCESS=[{"InputType": "Tensor"}] * 3),
              "good": dict(dummy_model(), DEVICE=[dict(device, DeviceMask=4)])}
    for name, model in models.items():
        (tmp_path / (name + ".json")).write_text(json.dumps(model))
    return tmp_path


class Servers:
    """The servers' child process (server_peers.ServerChild), its questions taken in turn: the
    well-behaved client asks for the accounting from its own thread."""

    def __init__(self, child):
        self.child = child
        self.tcp, self.http = child.tcp, child.http
        self.lock = threading.Lock()
        # Held by the well-behaved client through each of its streams, and by a stop in the middle
        # of a round from before the stop until the servers serve again.
        self.serving = threading.Lock()

    def accounting(self):
        with self.lock:
            return self.child.accounting()

    def stop(self):
        with self.lock:
            return self.child.stop()

    def drain(self, seconds):
        with self.lock:
            return self.child.drain(seconds)

    def start(self):
        with self.lock:
            self.child.start()

    def end_counts(self):
        with self.lock:
            return self.child.end_counts()


# ---- what the hostile clients speak ----

def connect(port, source, timeout=2.0, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def tcp_frame(payload):
    if not isinstance(payload, bytes):
        payload = json.dumps(payload).encode()
    return struct.pack(">I", len(payload)) + payload


ws_frame = websocket_client_frame


def ws_open(port, source, rcvbuf=None):
    """A raw WebSocket after its upgrade; None when the server refused it (a cap)."""
    sock = connect(port, source, rcvbuf=rcvbuf)
    sock.sendall(("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(4096)
        if not piece:
            break
        head += piece
    if not head.startswith(b"HTTP/1.1 101"):
        sock.close()
        return None
    return sock


def send_some(sock, data, seconds):
    """Sends what the peer takes within seconds; the bytes sent."""
    sock.settimeout(0.2)
    deadline = time.monotonic() + seconds
    view = memoryview(data)
    sent = 0
    while view and time.monotonic() < deadline:
        try:
            n = sock.send(view)
        except (socket.timeout, BlockingIOError):
            continue
        except OSError:
            break
        sent += n
        view = view[n:]
    return sent


def drain(sock, seconds, pace=None, whole=False, one_frame=False):
    """Reads for up to seconds (pace: one byte at a time, this long apart); the bytes read, or with
    whole the bytes themselves (one_frame: up to the end of the first TCP frame)."""
    deadline = time.monotonic() + seconds
    got = 0
    data = b""
    sock.settimeout(0.1)
    while time.monotonic() < deadline:
        try:
            piece = sock.recv(1 if pace else 65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not piece:
            break
        got += len(piece)
        if whole:
            data += piece
            if one_frame and len(data) >= 4 and len(data) >= 4 + struct.unpack(">I", data[:4])[0]:
                break
        if pace:
            time.sleep(pace)
    return data if whole else got


def stay_until_cut_off(c, sock, what, served=None):
    """Stays silent on a request begun: the server must end the connection within its read
    time-out, after a wait for room in flight of up to the device time-out (with room for a loaded
    machine), or the client's finding says it did not; served: what of what came (its bytes) says
    that the request was whole after all, the connection rightly open."""
    bound = (LIMITS["read_timeout_ms"] + DEVICE_TIMEOUT_MS) / 1000.0 + 1.5
    began = time.monotonic()
    data = drain(sock, bound, whole=True)
    try:
        sock.settimeout(0.01)
        ended = sock.recv(1) == b""
    except socket.timeout:
        ended = False
    except OSError:
        ended = True
    if not ended and served is not None and served(data):
        c.note("served")
    elif not ended:
        c.findings.append("%s: %s still open %.1f s after it stopped" % (c.log[-1], what, time.monotonic() - began))
    c.note("stayed")


def results_count(data, framing):
    """The whole messages in what a stream's server sent: TCP frames, or WebSocket data messages
    (the opening's reply among them)."""
    count = 0
    while len(data) >= 2:
        if framing is tcp_frame:
            at, size = 4, struct.unpack(">I", data[:4])[0] if len(data) >= 4 else 1 << 40
        else:
            at, size = 2, data[1] & 0x7F
            if size >= 126:
                at = 4 if size == 126 else 10
                size = int.from_bytes(data[2:at], "big") if len(data) >= at else 1 << 40
        if len(data) < at + size:
            break
        count += 1 if framing is tcp_frame or data[0] & 0x0F in (1, 2) else 0
        data = data[at + size:]
    return count


def leave(sock, rng):
    """Ends the connection the way a client does: a close, a reset, or a half close first."""
    way = rng.choice(("close", "reset", "half"))
    try:
        if way == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif way == "half":
            sock.shutdown(socket.SHUT_WR)
            drain(sock, 0.2)
    except OSError:
        pass
    sock.close()
    return way


def pad(rng, low, high):
    return json.dumps({"pad": "x" * rng.randint(low, high)}).encode()


def stream_config(rng, simulate_ms=0, depth=None):
    device = {}
    if simulate_ms:
        device["SimulateTime_ms"] = simulate_ms
    if depth:
        device["FrameQueueDepth"] = depth
    return {"DEVICE": [device]} if device else None


def tcp_stream(port, source, model="dummy", config=None, rcvbuf=None):
    sock = connect(port, source, rcvbuf=rcvbuf)
    command = {"op": "stream", "VERSION": 4, "name": model}
    if config:
        command["config"] = config
    sock.sendall(tcp_frame(command))
    return sock


def ws_stream(port, source, model="dummy", config=None, rcvbuf=None):
    """A configured raw WebSocket stream, None when refused."""
    sock = ws_open(port, source, rcvbuf)
    if sock is None:
        return None
    request = {"name": model}
    if config:
        request["config"] = config
    sock.sendall(ws_frame(json.dumps(request).encode(), opcode=1))
    return sock


def stream_open(c, endings, model="dummy", config=None, rcvbuf=None, must=1):
    """A stream over one of the transports the action may use now, that should end as endings
    say (ENDINGS' words); must=0 where it may end under none of them (a refusal)."""
    if c.rng.choice(c.transports) == "tcp":
        c.note("tcp")
        sock = tcp_stream(c.tcp, c.source, model, config, rcvbuf)
        c.expect("tcp", stream_kinds("tcp", endings), must=must)
        return sock, tcp_frame
    c.note("ws")
    sock = ws_stream(c.http, c.source, model, config, rcvbuf)
    # A refused upgrade is counted as a refusal of the connection.
    c.expect("http", stream_kinds("ws", endings), must=must)
    return sock, ws_frame


# ---- the table of actions: each takes the client's context and ends within ACTION_S ----

def connect_and_leave(c):
    port = c.tcp if c.pick(("tcp", "http")) == "tcp" else c.http
    sock = connect(port, c.source)
    if port == c.tcp:
        c.expect("tcp", {"connection.client_left", "refused.connection_cap"})
    else:
        c.expect("http", {"refused.connection_cap"}, must=0)
    time.sleep(c.rng.uniform(0, 0.3))
    c.note(leave(sock, c.rng))


def command_part(c):
    """A TCP command or an HTTP request stopped half-way."""
    if c.chance(0.5, "tcp", "http"):
        sock = connect(c.tcp, c.source)
        length = c.rng.choice((100, 64 * 1024, MIB))
        c.expect("tcp", COMMANDS | {"connection.read_timeout"})
        sock.sendall(struct.pack(">I", length) + b'{"op": "sleep", ' * (length // 64 // 16 + 1))
        c.note("tcp %d" % length)
    else:
        sock = connect(c.http, c.source)
        c.expect("http", {"refused.connection_cap", "refused.request_budget"}, must=0)
        length = c.rng.choice((1000, 512 * 1024, MIB))
        head = (b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % length)
        if c.rng.random() < 0.3:
            head = head[:c.rng.randint(5, len(head) - 3)]
        sock.sendall(head + b" " * c.rng.randint(0, length // 2) if head.endswith(b"\r\n\r\n") else head)
        c.note("http %d" % length)
    if c.chance(0.3, "stay"):
        stay_until_cut_off(c, sock, "the request")
    else:
        time.sleep(c.rng.uniform(0, 1.5))
    c.note(leave(sock, c.rng))


def frame_part(c):
    """A stream whose frame or message stops half-way, after a few whole ones."""
    sock, framing = stream_open(c, ("left", "read_timeout", "room", "slot", "budget"))
    if sock is None:
        return
    for _ in range(c.rng.randint(0, 3)):
        sock.sendall(framing(pad(c.rng, 10, 1000)))
    size = c.rng.choice((1000, MIB, 4 * MIB))
    body = b"x" * c.rng.randint(0, size // 2)
    if framing is tcp_frame:
        send_some(sock, struct.pack(">I", size) + body, 1.0)
    else:
        send_some(sock, ws_frame(body, size=size), 1.0)
    c.note("%d of %d" % (len(body), size))
    if c.rng.random() < 0.3:
        stay_until_cut_off(c, sock, "the stream")
    else:
        time.sleep(c.rng.uniform(0, 1.5))
    c.note(leave(sock, c.rng))


def configure_never_read(c):
    """Frames sent while nothing is read, until the server stops taking them. The last may stop
    half-way, and the server, once it reads on, ends the stream at the read time-out."""
    sock, framing = stream_open(c, ("left", "send_timeout", "read_timeout", "room", "slot", "budget"), rcvbuf=16384)
    if sock is None:
        return
    frame = framing(pad(c.rng, 1000, MIB))
    count = c.rng.randint(4, 24)
    send_some(sock, frame * count, c.rng.uniform(0.5, 1.5))
    c.note("%d x %d" % (count, len(frame)))
    time.sleep(c.rng.uniform(0, 1.0))
    c.note(leave(sock, c.rng))


def results_unread(c):
    """Results never read, the client staying until the server gives up sending them (its result
    send time-out). It waits longer for room than that (its own DeviceTimeout_ms), so the send
    time-out comes first, unless the frame its sending stopped in the middle of is read on while it
    stays (the results that fit in the sockets' buffers free slots): the read time-out then ends the
    stream sooner. Aimed at the send time-out ("steady"), it sends more frames than the buffers
    take and goes on sending them while it stays, so that what the server reads next is always
    there. The server's end cannot reach a client whose window stays shut: what the server gave back
    shows in its accounting, not here."""
    config = {"DEVICE": [{"DeviceTimeout_ms": LIMITS["result_send_timeout_max_ms"] + 3000}]}
    sock, framing = stream_open(c, ("left", "send_timeout", "read_timeout", "room", "slot", "budget"), model="free",
                                config=config, rcvbuf=16384)
    if sock is None:
        return
    frame = framing(pad(c.rng, 400000, 500000))
    count = c.rng.randint(10, 14)
    stay = LIMITS["result_send_timeout_max_ms"] / 1000.0 + 0.5
    if "steady" in c.aim:
        count *= 3
        until = time.monotonic() + 1.0 + stay
        send_some(sock, frame * count, 1.0 + stay)
        stay = max(0.0, until - time.monotonic())
    else:
        send_some(sock, frame * count, 1.0)
    c.note("%d x %d" % (count, len(frame)))
    time.sleep(stay)
    c.note(leave(sock, c.rng))


def read_slowly(c):
    """Results read a byte at a time; the frame its sending stopped in the middle of is read on as
    they free slots, and may end the stream at the read time-out."""
    sock, framing = stream_open(c, ("left", "send_timeout", "read_timeout", "room", "slot"), rcvbuf=4096)
    if sock is None:
        return
    frame = framing(pad(c.rng, 10, 20000))
    send_some(sock, frame * c.rng.randint(1, 20), 0.5)
    drain(sock, c.rng.uniform(0.5, 2.0), pace=0.002)
    c.note(leave(sock, c.rng))


def reset_with_results(c):
    sock, framing = stream_open(c, ("left", "room", "slot"), config=stream_config(c.rng, c.rng.choice((20, 100, 300))))
    if sock is None:
        return
    send_some(sock, framing(pad(c.rng, 10, 5000)) * c.rng.randint(1, 16), 0.5)
    time.sleep(c.rng.uniform(0, 0.5))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def multi_input(c):
    """Frames of the two-input model; sometimes the last frame's second input never comes."""
    sock, framing = stream_open(c, ("left", "read_timeout", "room", "slot", "budget"), model="two",
                                config=stream_config(c.rng, c.rng.choice((0, 50))))
    if sock is None:
        return
    inputs = c.rng.randint(1, 12)
    send_some(sock, b"".join(framing(pad(c.rng, 10, 200000)) for _ in range(inputs)), 1.0)
    c.note("%d inputs" % inputs)
    if c.rng.random() < 0.5:
        drain(sock, 0.5)
    c.note(leave(sock, c.rng))


def long_simulated(c):
    """DUMMY frames of a simulated time longer than the client stays."""
    sock, framing = stream_open(c, ("left", "room", "slot"), config=stream_config(
        c.rng, c.rng.choice((1500, 3000, 10000)), c.rng.choice((None, 1, 2, 8))))
    if sock is None:
        return
    send_some(sock, framing(b'{"i": 0}') * c.rng.randint(1, 6), 0.5)
    time.sleep(c.rng.uniform(0.1, 1.0))
    c.note(leave(sock, c.rng))


def oversize(c):
    kind = c.pick(("command", "frame", "body", "message", "opening"))
    c.note(kind)
    if kind == "command":
        sock = connect(c.tcp, c.source)
        c.expect("tcp", {"refused.command_size", "refused.connection_cap"})
        send_some(sock, struct.pack(">I", c.rng.choice((MIB + 1, 0xFFFFFFFF))) + b"{" * MIB, 0.5)
    elif kind == "frame":
        sock = tcp_stream(c.tcp, c.source)
        c.expect("tcp", stream_kinds("tcp", ("size", "left")))
        send_some(sock, struct.pack(">I", (128 << 20) + 1) + b"x" * MIB, 0.5)
    elif kind == "body":
        sock = connect(c.http, c.source)
        c.expect("http", {"refused.body_size", "refused.connection_cap"})
        send_some(sock, b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (100 * MIB)
                  + b" " * MIB, 0.5)
    elif kind == "message":
        sock = ws_stream(c.http, c.source)
        c.expect("http", stream_kinds("ws", ("size", "left")))
        if sock is None:
            return
        send_some(sock, ws_frame(b"x" * MIB, size=(128 << 20) + 1), 0.5)
    else:
        sock = ws_open(c.http, c.source)
        c.expect("http", stream_kinds("ws", ("size", "left")))
        if sock is None:
            return
        send_some(sock, ws_frame(b" " * (MIB + 1), opcode=1), 0.5)
    drain(sock, c.rng.uniform(0, 1.0))
    c.note(leave(sock, c.rng))


def malformed(c):
    kind = c.pick(("tcp json", "tcp op", "tcp version", "http line", "ws json", "ws binary", "ws model"))
    c.note(kind)
    if kind.startswith("tcp"):
        sock = connect(c.tcp, c.source)
        c.expect("tcp", COMMANDS)
        payload = {"tcp json": b"{not json", "tcp op": b'{"op": "nothing", "VERSION": 4}',
                   "tcp version": b'{"op": "sleep", "VERSION": -1}'}[kind]
        sock.sendall(tcp_frame(payload) * c.rng.randint(1, 20))
    elif kind == "http line":
        sock = connect(c.http, c.source)
        c.expect("http", {"refused.connection_cap"}, must=0)
        sock.sendall(b"\x01\x02 NOT HTTP\r\n\r\n" * c.rng.randint(1, 20))
    else:
        sock = ws_open(c.http, c.source, rcvbuf=c.rng.choice((None, 4096)))
        c.expect("http", stream_kinds("ws", ("size", "left", "send_timeout")))
        if sock is None:
            return
        message = {"ws json": ws_frame(b"{not json", opcode=1), "ws binary": ws_frame(b"\0" * 100),
                   "ws model": ws_frame(json.dumps({"name": "m" * c.rng.randint(1, 100000)}).encode(), opcode=1)}
        count = c.rng.randint(1, 30)
        c.openings(count)
        send_some(sock, message[kind] * count, 1.0)
    if c.rng.random() < 0.5:
        drain(sock, 0.5)
    c.note(leave(sock, c.rng))


def close_while_paused(c):
    """A stream whose reading the server paused (its queue of results unsent), then closed: over
    a WebSocket with its close frame or without."""
    sock, framing = stream_open(c, ("left", "end", "room", "slot", "send_timeout"),
                                config=stream_config(c.rng, 0, c.rng.choice((1, 2))), rcvbuf=4096)
    if sock is None:
        return
    send_some(sock, framing(pad(c.rng, 50000, 200000)) * c.rng.randint(4, 12), 1.0)
    time.sleep(c.rng.uniform(0, 0.5))
    if framing is ws_frame and c.rng.random() < 0.5:
        c.note("close frame")
        send_some(sock, ws_frame(struct.pack(">H", 1000), opcode=8), 0.3)
    c.note(leave(sock, c.rng))


def connection_flood(c):
    """More connections from one address than its share of the connection cap, held a moment."""
    port = c.tcp if c.pick(("tcp", "http")) == "tcp" else c.http
    socks = []
    try:
        for _ in range(LIMITS["connections_per_peer_max"] + c.rng.randint(1, 4)):
            socks.append(connect(port, c.source))
        time.sleep(c.rng.uniform(0.1, 0.5))
    finally:
        c.note("%d on %s" % (len(socks), "tcp" if port == c.tcp else "http"))
        if port == c.tcp:
            c.expect("tcp", {"connection.client_left", "refused.connection_cap"}, n=len(socks))
        else:
            c.expect("http", {"refused.connection_cap"}, n=len(socks), must=0)
        for sock in socks:
            sock.close()


def stay_idle(c):
    """A TCP connection that sends no command, or a WebSocket that sends no configuration, for
    longer than the server waits for it."""
    if c.chance(0.5, "tcp", "ws"):
        sock = connect(c.tcp, c.source)
        c.expect("tcp", {"connection.idle_timeout", "refused.connection_cap"})
        c.note("tcp")
        wait = LIMITS["command_idle_timeout_ms"]
    else:
        sock = ws_open(c.http, c.source)
        c.expect("http", {"websocket.opening_timeout", "refused.connection_cap"})
        if sock is None:
            return
        c.note("ws")
        wait = LIMITS["websocket_opening_timeout_ms"]
    closed = drain(sock, wait / 1000.0 + 1.5) >= 0 and stream_ended(sock)
    if not closed:
        c.findings.append("%s: still open %.1f s after it went quiet" % (c.log[-1], wait / 1000.0 + 1.5))
    c.note(leave(sock, c.rng))


def stream_ended(sock):
    try:
        sock.settimeout(0.01)
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def budget_flood(c):
    """Requests begun and held half-way on several connections of one address, together beyond its
    share of the request budget: TCP commands, HTTP bodies, WebSocket messages or TCP frames. The
    frames after the first of an address wait for room in flight, each holding a piece of the
    budget for the room's time-out: aimed at the frame budget ("at once"), they are all begun
    within it."""
    kind = c.pick(("command", "body", "message", "frame"))
    c.note(kind)
    socks = []
    try:
        # Ten of about 1 MiB pass an address's share of 8 MiB, within its share of the connections.
        for _ in range(c.rng.randint(10, 12)):
            if kind == "command":
                sock = connect(c.tcp, c.source)
                c.expect("tcp", COMMANDS | {"connection.read_timeout"})
                send_some(sock, struct.pack(">I", MIB) + b" " * (MIB - 4096), 0.5)
            elif kind == "body":
                sock = connect(c.http, c.source)
                c.expect("http", {"refused.request_budget", "refused.connection_cap"}, must=0)
                send_some(sock, b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % MIB
                          + b" " * (MIB - 4096), 0.5)
            elif kind == "message":
                sock = ws_stream(c.http, c.source)
                c.expect("http", stream_kinds("ws", ("budget", "left", "read_timeout", "room")))
                if sock is None:
                    continue
                send_some(sock, ws_frame(b"x" * (3 * MIB // 2), size=2 * MIB), 0.5)
            else:
                sock = tcp_stream(c.tcp, c.source)
                c.expect("tcp", stream_kinds("tcp", ("budget", "left", "read_timeout", "room")))
                send_some(sock, struct.pack(">I", 2 * MIB) + b"x" * (3 * MIB // 2), 0.1 if "at once" in c.aim else 0.5)
            socks.append(sock)
        time.sleep(c.rng.uniform(0, 0.5))
    finally:
        for sock in socks:
            leave(sock, c.rng)


def command_reset(c):
    """A command whose client resets before the reply can leave."""
    sock = connect(c.tcp, c.source)
    c.expect("tcp", COMMANDS)
    sock.sendall(tcp_frame({"op": "sleep", "VERSION": 4, "args": {"sleep_time_ms": c.rng.choice((50, 200))}}))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def slow_device(c):
    """Frames of a simulated time beyond the client's own short DeviceTimeout_ms, more of them than
    its queue depth: the server gives up waiting for a slot (TCP) or ends the pause (WebSocket)."""
    config = {"DEVICE": [{"SimulateTime_ms": c.rng.choice((1500, 2500)), "FrameQueueDepth": 1,
                          "DeviceTimeout_ms": c.rng.choice((300, 600))}]}
    sock, framing = stream_open(c, ("slot", "left", "room"), model="free", config=config)
    if sock is None:
        return
    send_some(sock, framing(b'{"i": 0}') * c.rng.randint(2, 4), 0.5)
    drain(sock, c.rng.uniform(1.0, 2.0))
    c.note(leave(sock, c.rng))


def room_hog(c):
    """Two streams of one address with large frames on a slow device: the second frame waits for
    room in the address's share of the bytes in flight, for at most the client's own time-out. A
    frame whose sending stopped half-way, read on once room came, ends at the read time-out."""
    config = {"DEVICE": [{"SimulateTime_ms": 2500, "DeviceTimeout_ms": c.rng.choice((300, 600))}]}
    first, framing = stream_open(c, ("room", "left", "slot", "budget", "read_timeout"), model="free", config=config)
    if first is None:
        return
    frame = framing(pad(c.rng, 2 * MIB, 3 * MIB))
    send_some(first, frame, 1.0)
    second, framing = stream_open(c, ("room", "left", "slot", "budget", "read_timeout"), model="free", config=config)
    if second is not None:
        send_some(second, framing(pad(c.rng, 2 * MIB, 3 * MIB)), 1.0)
        drain(second, c.rng.uniform(1.0, 1.5))
        c.note(leave(second, c.rng))
    c.note(leave(first, c.rng))


def three_inputs(c):
    """Frames of the three-input model, honest or with later inputs beyond the address's share of
    the bytes in flight; sometimes the last frame stops short."""
    sock, framing = stream_open(c, ("left", "read_timeout", "room", "slot", "budget"), model="three")
    if sock is None:
        return
    large = c.chance(0.4, "large")
    frames = c.rng.randint(1, 4)
    inputs = [pad(c.rng, MIB, 2 * MIB) if large and i % 3 else pad(c.rng, 10, 2000) for i in range(3 * frames)]
    if c.rng.random() < 0.3:
        inputs = inputs[:-1]
    send_some(sock, b"".join(framing(payload) for payload in inputs), 1.0)
    c.note("%d inputs%s" % (len(inputs), ", large" if large else ""))
    drain(sock, c.rng.uniform(0.2, 1.0))
    c.note(leave(sock, c.rng))


def fragmented(c):
    """WebSocket messages sent in fragments, their pieces interleaved with another stream's."""
    socks = [ws_stream(c.http, c.source) for _ in range(2)]
    c.expect("http", stream_kinds("ws", ("left", "budget", "room", "slot", "read_timeout")), n=2)
    try:
        socks = [sock for sock in socks if sock is not None]
        for i in range(c.rng.randint(1, 4)):
            payload = pad(c.rng, 100, 300000)
            cut = sorted(c.rng.sample(range(1, len(payload)), 2))
            pieces = [payload[:cut[0]], payload[cut[0]:cut[1]], payload[cut[1]:]]
            for n, piece in enumerate(pieces):
                for sock in socks:
                    send_some(sock, ws_frame(piece, opcode=2 if n == 0 else 0, fin=n == 2), 0.5)
        c.note("%d streams" % len(socks))
        for sock in socks:
            drain(sock, 0.3)
    finally:
        for sock in socks:
            c.note(leave(sock, c.rng))


def end_then_leave(c):
    """A TCP stream of long DUMMY frames whose client sends its end frame and leaves at once."""
    sock = tcp_stream(c.tcp, c.source, config=stream_config(c.rng, c.rng.choice((2000, 5000))))
    c.expect("tcp", stream_kinds("tcp", ("end", "left", "slot")))
    send_some(sock, tcp_frame(b'{"i": 0}') * c.rng.randint(1, 3) + tcp_frame(b""), 0.5)
    time.sleep(c.rng.uniform(0, 0.3))
    c.note(leave(sock, c.rng))


def cloud_model(c):
    """A stream of a model of the cloud zoo: fetched, or from a cloud that answers slowly, or not at
    all."""
    name = c.pick(("org/zoo/cloudy", "org/zoo/slow", "org/zoo/missing"))
    c.note(name)
    sock, framing = stream_open(c, ("refused", "left", "slot", "room", "read_timeout"), model=name)
    if sock is None:
        return
    if framing is ws_frame:
        c.openings(2)  # a model it cannot fetch: the opening, then the frame read as the next opening
    send_some(sock, framing(b'{"i": 0}'), 0.5)
    drain(sock, c.rng.uniform(0.2, 1.5))
    c.note(leave(sock, c.rng))


def long_client_timeout(c):
    """A client that sets a DeviceTimeout_ms of ten minutes, with frames that fill its queue."""
    config = {"DEVICE": [{"SimulateTime_ms": 10000, "FrameQueueDepth": 1, "DeviceTimeout_ms": 600000}]}
    sock, framing = stream_open(c, ("left", "slot", "room", "send_timeout"), model="free", config=config, rcvbuf=4096)
    if sock is None:
        return
    send_some(sock, framing(b'{"i": 0}') * 3, 0.5)
    time.sleep(c.rng.uniform(0.2, 1.0))
    c.note(leave(sock, c.rng))


def late_next_input(c):
    """A frame of the two-input model whose first input comes and whose next one comes late, past
    the read time-out, or never: the server ends the stream within its read time-out either way,
    counted from the end of its own waits. A late input that came while the server still waited
    for room for the first (other actions hold the address's share) was in time: that frame is
    served, and the stream waits for its next frame as any stream does, until its client leaves."""
    # A frame may wait for a device or for room that other actions hold, before the next input.
    late = c.chance(0.5, "late", "never")
    sock, framing = stream_open(c, ("read_timeout", "slot", "room") + (("left",) if late else ()), model="two")
    if sock is None:
        return
    whole = c.rng.randint(0, 2)
    sock.sendall(b"".join(framing(pad(c.rng, 10, 2000)) for _ in range(2 * whole + 1)))
    c.note("%d frames, then one input" % whole)
    if late:
        time.sleep(LIMITS["read_timeout_ms"] / 1000.0 + 0.5)
        c.note("late")
        try:
            sock.sendall(framing(pad(c.rng, 10, 2000)))
        except OSError:
            pass
    # Served: every frame's result came, the late one's too (a WebSocket's opening reply first).
    results = whole + 1 + (framing is ws_frame)
    stay_until_cut_off(c, sock, "the stream waiting for its frame's next input",
                       served=(lambda data: results_count(data, framing) >= results) if late else None)
    c.note(leave(sock, c.rng))


def proxy_v1(source):
    return ("PROXY TCP4 %s 127.0.0.1 40000 8778\r\n" % source).encode()


def proxy_v2(source):
    addresses = socket.inet_aton(source) + socket.inet_aton("127.0.0.1") + struct.pack(">HH", 40000, 8778)
    return PROXY_SIGNATURE + bytes([0x21, 0x11]) + struct.pack(">H", len(addresses)) + addresses


def proxy_header(c):
    """A connection from the trusted proxy: a valid header (version 1 or 2) naming this client,
    then a command, a request or a stream; a broken header; or one sent too slowly, part of it and
    then nothing past the read time-out. The server refuses a connection without a valid header
    and ends it within its read time-out."""
    kind = c.pick(("v1", "v2", "broken", "slow"))
    port = c.tcp if c.pick(("tcp", "http")) == "tcp" else c.http
    server = "tcp" if port == c.tcp else "http"
    c.note("%s on %s" % (kind, server))
    sock = connect(port, PROXY_SOURCE)
    header = (proxy_v1 if kind == "v1" or c.rng.random() < 0.5 else proxy_v2)(c.source)
    if kind in ("broken", "slow"):
        c.expect(server, {"refused.proxy_header"})
        if kind == "broken":
            header = c.rng.choice((b"PROXY TCP4 %s\r\n" % c.source.encode(), b"PROXY TCP4 300.0.0.1 127.0.0.1 1 2\r\n",
                                   PROXY_SIGNATURE + bytes([0x21, 0x11, 0x10, 0x00]), b"GET / HTTP/1.1\r\n\r\n"))
            sock.sendall(header)
        else:
            sock.sendall(header[:c.rng.randint(0, len(header) - 1)])
        stay_until_cut_off(c, sock, "the connection without a valid PROXY header")
    elif server == "tcp":
        sock.sendall(header)
        if c.rng.random() < 0.5:
            c.expect("tcp", COMMANDS)
            sock.sendall(tcp_frame({"op": "sleep", "VERSION": 4}))
            drain(sock, 0.3)
        else:
            c.expect("tcp", STREAM_OPEN[0] | {"stream.end_frame"} | stream_kinds("tcp", ("slot", "room")))
            sock.sendall(tcp_frame({"op": "stream", "VERSION": 4, "name": "dummy"}) + tcp_frame(b'{"i": 0}')
                         + tcp_frame(b""))
            drain(sock, 1.0)
    else:
        sock.sendall(header)
        if c.rng.random() < 0.5:
            c.expect("http", {"refused.connection_cap", "refused.request_budget"}, must=0)
            sock.sendall(b"GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        else:
            c.expect("http", stream_kinds("ws", ("left",)))
            sock.sendall(("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n" % port).encode())
            drain(sock, 0.2)
            sock.sendall(ws_frame(json.dumps({"name": "dummy"}).encode(), opcode=1) + ws_frame(b'{"i": 0}'))
        drain(sock, 0.5)
    c.note(leave(sock, c.rng))


ACTIONS = {action.__name__: action for action in (
    connect_and_leave, command_part, frame_part, configure_never_read, read_slowly, reset_with_results,
    multi_input, long_simulated, oversize, malformed, close_while_paused, connection_flood, stay_idle, results_unread,
    budget_flood, command_reset, slow_device, room_hog, three_inputs, fragmented, end_then_leave, cloud_model,
    long_client_timeout, late_next_input, proxy_header)}


# Actions left out of the default draw, each with the fault of the servers it still meets ("action"
# or "action:transport"): the test would fail on it until that is mended. "all" draws them too.
OFF = {
}


def draw_table(setting):
    """The actions to draw from, each with the stream transports it may use: setting is
    QV_HOSTILE_ACTIONS (entries "action" or "action:transport"); "all" for the whole table, empty
    for the table without OFF."""
    if setting and setting != "all":
        entries = [entry.strip() for entry in setting.split(",") if entry.strip()]
    else:
        entries = [name + ":" + transport for name in ACTIONS for transport in ("tcp", "ws")
                   if setting == "all" or (name not in OFF and name + ":" + transport not in OFF)]
    table = {}
    for entry in entries:
        name, _, transport = entry.partition(":")
        assert name in ACTIONS and transport in ("", "tcp", "ws"), "no such action: " + entry
        table.setdefault(name, [])
        table[name] += [transport] if transport else ["tcp", "ws"]
    return {name: sorted(set(transports)) for name, transports in sorted(table.items())}


DRAW = draw_table(os.environ.get("QV_HOSTILE_ACTIONS", ""))

# For a kind of the tables of endings that the rounds did not reach yet, the action that reaches it,
# with its stream transport ("" where it has none) and the choices of its own draw it takes:
# a round past QV_HOSTILE_SECONDS gives each hostile client one of these first, in turn. The
# kinds a stop or a drain reaches make the round stop or drain the servers (AIM_STOPS); the
# well-behaved client reaches its own kinds in every round.
AIMS = {
    "tcp refused.connection_cap": ("connection_flood", "", {"tcp"}),
    "tcp refused.command_size": ("oversize", "", {"command"}),
    "tcp refused.command_budget": ("budget_flood", "", {"command"}),
    "tcp refused.frame_size": ("oversize", "", {"frame"}),
    "tcp refused.frame_budget": ("budget_flood", "", {"frame", "at once"}),
    "tcp refused.frame_in_flight": ("three_inputs", "tcp", {"large"}),
    "tcp refused.proxy_header": ("proxy_header", "", {"broken", "tcp"}),
    "tcp connection.client_left": ("connect_and_leave", "", {"tcp"}),
    "tcp connection.idle_timeout": ("stay_idle", "", {"tcp"}),
    "tcp connection.read_timeout": ("command_part", "", {"tcp", "stay"}),
    "tcp connection.reply_unsent": ("command_reset", "", set()),
    "tcp stream.opening_refused": ("cloud_model", "tcp", {"org/zoo/missing"}),
    "tcp stream.client_left": ("frame_part", "tcp", set()),
    "tcp stream.client_left_finishing": ("end_then_leave", "", set()),
    "tcp stream.read_timeout": ("late_next_input", "tcp", {"never"}),
    "tcp stream.slot_timeout": ("slow_device", "tcp", set()),
    "tcp stream.room_timeout": ("room_hog", "tcp", set()),
    "tcp stream.send_timeout": ("results_unread", "tcp", {"steady"}),
    "tcp stream.write_failed": ("reset_with_results", "tcp", set()),
    "http refused.connection_cap": ("connection_flood", "", {"http"}),
    "http refused.request_budget": ("budget_flood", "", {"body"}),
    "http refused.body_size": ("oversize", "", {"body"}),
    "http refused.proxy_header": ("proxy_header", "", {"broken", "http"}),
    "http websocket.opening_timeout": ("stay_idle", "", {"ws"}),
    "http websocket.opening_refused": ("malformed", "", {"ws json"}),
    "http websocket.message_too_big": ("oversize", "", {"message"}),
    "http websocket.budget_refused": ("budget_flood", "", {"message"}),
    "http websocket.in_flight_refused": ("three_inputs", "ws", {"large"}),
    "http websocket.read_timeout": ("late_next_input", "ws", {"never"}),
    "http websocket.room_timeout": ("room_hog", "ws", set()),
    "http websocket.pause_timeout": ("slow_device", "ws", set()),
    "http websocket.send_timeout": ("results_unread", "ws", {"steady"}),
    "http websocket.client_left": ("frame_part", "ws", set()),
    "http websocket.write_failed": ("reset_with_results", "ws", set()),
}
AIM_STOPS = {"tcp connection.stopped": "stop", "tcp stream.stopped": "stop", "http websocket.stopped": "stop",
             "tcp refused.draining": "drain", "http refused.draining": "drain"}


def aimed_kinds(unreached, rounds, clients):
    """The kinds a round past QV_HOSTILE_SECONDS aims at, of those not reached yet: as many of
    AIMS as there are hostile clients, taken in turn (one the round did not reach goes on to the
    next round with the others), and those of AIM_STOPS."""
    kinds = [kind for kind in sorted(unreached) if kind in AIMS and AIMS[kind][0] in DRAW]
    if kinds:
        start = rounds % len(kinds)
        kinds = (kinds[start:] + kinds[:start])[:clients]
    return kinds + sorted(kind for kind in unreached if kind in AIM_STOPS)


def aims_take(kinds):
    """The aims of a round aimed at kinds (QV_HOSTILE_AIMS's words): the hostile clients' first
    actions, in their order (AIMS), and "drain", "stop" or None for the round's stop."""
    stops = {AIM_STOPS[kind] for kind in kinds if kind in AIM_STOPS}
    return [AIMS[kind] for kind in kinds if kind in AIMS], "drain" if "drain" in stops else "stop" if stops else None


class HostileClient(threading.Thread):
    """Draws actions until the round's end; what it did goes into its log."""

    def __init__(self, servers, seed, number, until, aim=None):
        super().__init__(daemon=True)
        # The action it takes first, its transport and choices (AIMS), or None.
        self.first = aim
        self.aim = set()  # the choices of the action under way, an aimed one's
        self.rng = random.Random("%d:%d" % (seed, number))
        self.tcp, self.http = servers.tcp, servers.http
        self.source = HOSTILE_SOURCES[number % len(HOSTILE_SOURCES)]
        self.until = until
        self.transports = []  # of the action under way
        self.log = []
        self.findings = []  # what an action saw the servers do wrong
        self.ends = []  # how its connections should end: (server, kinds, n, must), endings_check's

    def note(self, text):
        self.log[-1] += " " + text

    def pick(self, options):
        """One of options, drawn; the one the aimed action takes, if it names one."""
        drawn = self.rng.choice(options)
        return next((option for option in options if option in self.aim), drawn)

    def chance(self, share, yes, no=None):
        """True in share of the draws; True where the aimed action takes yes, False where no."""
        drawn = self.rng.random() < share
        return True if yes in self.aim else False if no in self.aim else drawn

    def openings(self, messages):
        """A WebSocket's messages that may each be refused as an opening message."""
        self.expect("http", {"websocket.opening_refused"}, n=messages, must=0)

    def expect(self, server, kinds, n=1, must=None):
        """n connections of server ("tcp", "http") that end under one of kinds, must of them
        surely (all by default)."""
        self.ends.append((server, frozenset(kinds), n, n if must is None else must))

    def run(self):
        while time.monotonic() < self.until or self.first:
            if self.first:
                name, transport, self.aim = self.first
                self.first = None
                self.transports = [transport] if transport else DRAW[name]
                self.log.append("%s %s (aimed: %s):" % (self.source, name, ", ".join(sorted(self.aim)) or "-"))
            else:
                name = self.rng.choice(sorted(DRAW))
                self.aim = set()
                self.transports = DRAW[name]
                self.log.append("%s %s:" % (self.source, name))
            try:
                ACTIONS[name](self)
            except OSError as e:
                # A server that refuses, resets or closes first is one of the outcomes drawn for.
                self.note("(%s)" % type(e).__name__)
            except Exception as e:  # noqa: BLE001 - the action itself broke: never silently
                self.findings.append("%s failed: %r" % (self.log[-1], e))


# ---- the well-behaved client ----

def good_tcp(port):
    sock = connect(port, GOOD_SOURCE, timeout=5.0)
    try:
        sock.sendall(tcp_frame({"op": "stream", "VERSION": 4, "name": "good"}) + tcp_frame(b'{"i": 0}')
                     + tcp_frame(b'{"i": 1}') + tcp_frame(b""))
        data = read_to_end(sock)
    finally:
        sock.close()
    results = []
    while len(data) >= 4:
        size = struct.unpack(">I", data[:4])[0]
        results.append(msgpack.unpackb(data[4:4 + size]))
        data = data[4 + size:]
    return results


def good_ws(port):
    sock = connect(port, GOOD_SOURCE, timeout=5.0)
    with websockets.sync.client.connect("ws://127.0.0.1:%d/v1/stream" % port, sock=sock, open_timeout=5,
                                        close_timeout=1, max_size=None) as ws:
        ws.send(json.dumps({"name": "good"}))
        reply = msgpack.unpackb(ws.recv(5))
        assert reply["success"] is True, reply
        ws.send(b'{"i": 0}')
        ws.send(b'{"i": 1}')
        return [msgpack.unpackb(ws.recv(5)) for _ in range(2)]


class GoodClient(threading.Thread):
    """Asks both servers in turn, a stream of two frames each, until told to stop; every answer
    that was wrong or slower than SERVE_S is kept."""

    def __init__(self, servers):
        super().__init__(daemon=True)
        self.servers = servers
        self.done = threading.Event()
        self.faults = []
        self.asked = 0
        self.ends = []

    def run(self):
        while not self.done.is_set():
            for name, ask, port in (("tcp", good_tcp, self.servers.tcp), ("ws", good_ws, self.servers.http)):
                # A stop in the middle of the round waits for the stream under way, and none
                # begins until the servers serve again.
                with self.servers.serving:
                    began = time.monotonic()
                    try:
                        results = [result.get("i") for result in ask(port)]
                    except Exception as e:  # noqa: BLE001 - every failure is a finding
                        results = "%s: %s" % (type(e).__name__, e)
                    took = time.monotonic() - began
                self.asked += 1
                self.ends.append(("tcp", frozenset({"stream.end_frame", "stream.client_left_finishing"}), 1, 1)
                                 if name == "tcp" else ("http", frozenset({"websocket.client_closed"}), 1, 1))
                if results != [0, 1] or took > SERVE_S:
                    # What the hostile clients held just after: the likely cause.
                    process = self.servers.accounting()["tcp"]["process"]
                    self.faults.append("%s served in %.2f s: %s (then %d bytes in flight, %d request bytes)" % (
                        name, took, str(results)[:300], process["in_flight_bytes_used"],
                        process["request_bytes_used"]))
            self.done.wait(0.1)


# ---- at rest ----

def unrested(view, resting_threads):
    """What the servers still hold: the counters that are not at rest."""
    held = {}
    process = view["tcp"]["process"]
    for key in ("request_bytes_used", "in_flight_bytes_used", "connections_open", "dummy_frames_waiting",
                "dummy_frames_running", "dummy_devices_held"):
        if process[key] != 0:
            held["process." + key] = process[key]
    if process["connections_by_peer"]:
        held["process.connections_by_peer"] = process["connections_by_peer"]
    for server, keys in (("tcp", ("connections_open", "streams_open", "handler_threads")),
                         ("http", ("connections_open", "websocket_sessions", "websocket_jobs", "websocket_threads",
                                   "deferred_threads"))):
        for key in keys:
            if view[server]["server"][key] != 0:
                held[server + "." + key] = view[server]["server"][key]
    if resting_threads is not None and view["threads"] != resting_threads:
        held["threads"] = {name: "%d, at rest %d" % (view["threads"].get(name, 0), resting_threads.get(name, 0))
                           for name in set(view["threads"]) | set(resting_threads)
                           if view["threads"].get(name, 0) != resting_threads.get(name, 0)}
    return held


def rest_wait(servers, resting_threads, seconds):
    """The counters still held after seconds (empty once they all came back), and the time taken."""
    began = time.monotonic()
    while True:
        held = unrested(servers.accounting(), resting_threads)
        if not held or time.monotonic() - began > seconds:
            return held, time.monotonic() - began
        time.sleep(0.05)


def servers_warm(servers):
    """The process's resting threads, once the first stream of each protocol made what streams
    need once for the process, and a refused command started the error log's writer."""
    assert [result["i"] for result in good_tcp(servers.tcp)] == [0, 1]
    assert [result["i"] for result in good_ws(servers.http)] == [0, 1]
    sock = connect(servers.tcp, GOOD_SOURCE)
    sock.sendall(tcp_frame(b"{not json"))
    drain(sock, 1.0)
    sock.close()
    held, _ = rest_wait(servers, None, 5.0)
    assert not held, held
    return servers.accounting()["threads"]


def held_until(servers, check, seconds=5.0):
    """The first view that check accepts within seconds, else the last one."""
    deadline = time.monotonic() + seconds
    while True:
        view = servers.accounting()
        if check(view) or time.monotonic() > deadline:
            return view
        time.sleep(0.05)


def test_the_accounting_shows_what_clients_hold(server_child, zoo):
    """The view the random test relies on counts what clients hold, and counts it back: a TCP
    stream and a WebSocket stream each with a frame on a DUMMY device, and half an HTTP body."""
    servers = Servers(server_child(zoo, limits=LIMITS))
    resting_threads = servers_warm(servers)
    tcp = tcp_stream(servers.tcp, "127.0.0.1", config={"DEVICE": [{"SimulateTime_ms": 3000, "DeviceMask": 1}]})
    tcp.sendall(tcp_frame(b'{"i": 0}'))
    ws = ws_stream(servers.http, "127.0.0.1", config={"DEVICE": [{"SimulateTime_ms": 20000, "DeviceMask": 2}]})
    ws.sendall(ws_frame(b'{"i": 0}'))
    body = connect(servers.http, "127.0.0.3")
    body.sendall(b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + b" " * 5000)
    view = held_until(servers, lambda v: v["tcp"]["process"]["dummy_frames_running"] == 2
                      and v["tcp"]["process"]["request_bytes_used"] > 0)
    process = view["tcp"]["process"]
    assert {key: process[key] for key in ("connections_open", "connections_by_peer", "dummy_frames_running",
                                          "dummy_frames_waiting", "dummy_devices_held", "dummy_devices",
                                          "in_flight_bytes_used")} == {
        "connections_open": 3, "connections_by_peer": {"127.0.0.1": 2, "127.0.0.3": 1},
        "dummy_frames_running": 2, "dummy_frames_waiting": 0, "dummy_devices_held": 2, "dummy_devices": 3,
        "in_flight_bytes_used": 16}, process
    assert 0 < process["request_bytes_used"] <= 100000
    assert view["tcp"]["server"] == {"connections_open": 1, "streams_open": 1, "handler_threads": 1}
    own = view["http"]["server"]
    assert {key: own[key] for key in ("connections_open", "websocket_sessions", "websocket_jobs",
                                      "websocket_threads", "deferred_threads")} == {
        "connections_open": 2, "websocket_sessions": 1, "websocket_jobs": 1, "websocket_threads": 1,
        "deferred_threads": 0}, own
    assert own["serving_threads"] >= 2
    # The TCP stream ends as its client asks, after its frame; the others just go.
    tcp.sendall(tcp_frame(b""))
    drain(tcp, 10.0)
    for sock in (tcp, ws, body):
        sock.close()
    held, took = rest_wait(servers, resting_threads, REST_S)
    assert not held, "still held %.1f s after the clients left: %s" % (took, held)


@pytest.fixture
def cloud(tmp_path):
    """A cloud zoo on loopback: a model it serves, one it sends slowly, and none other."""
    stand_in = qv_cloud_stand_in.StandIn(tmp_path / "cloud")
    # A download the servers give up (their stop) breaks the stand-in's write: no failure of its.
    stand_in.server.handle_error = lambda request, address: None
    device = {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "DeviceTimeout_ms": DEVICE_TIMEOUT_MS, "DeviceMask": 3}

    def archive(folder):
        model = dummy_model(Checksum="c1", DEVICE=[device])
        return {"entries": [{"name": "%s/%s.json" % (folder, folder), "text": json.dumps(model)},
                            {"name": "%s/dummy.model" % folder, "text": "c1"}]}
    stand_in.script_set({"models": {"org/zoo/cloudy": {"checksum": "c1", "archive": archive("cloudy")},
                                    "org/zoo/slow": {"checksum": "c1", "archive": archive("slow")}},
                         "rules": [{"route": "download", "name": "org/zoo/slow", "slow_ms": 3000}]})
    yield stand_in
    stand_in.stop()


def held_states(servers, ends):
    """Connections in every state a stop meets, made just before it: waiting for a command, half
    a command sent, a TCP stream and a WebSocket whose results back up unread and a TCP stream
    whose frames wait for a device (the stop's grace for a connection it holds), a TCP connection
    of pipelined commands whose replies are not read, a WebSocket whose reading is paused behind a
    full queue, half an HTTP body, and a WebSocket not yet configured. Each is one of ends too;
    each must end with the stop."""
    held = []
    # A drain's deadline may pass a command's read time-out or a connection's idle one.
    commands_kinds = COMMANDS | {"connection.read_timeout", "connection.idle_timeout"}

    def made(server, kinds, sock):
        ends.append((server, frozenset(kinds), 1, 0))
        held.append(sock)
        return sock

    waiting = made("tcp", commands_kinds, connect(servers.tcp, HOSTILE_SOURCES[0]))
    waiting.sendall(tcp_frame({"op": "sleep", "VERSION": 4}))
    made("tcp", commands_kinds, connect(servers.tcp, HOSTILE_SOURCES[1])).sendall(struct.pack(">I", 1000) + b"{" * 10)
    frames = pad(random.Random(0), 60000, 60000)
    # Its results' send time-out (the free model's: result_send_timeout_max_ms) outlasts the stop's
    # bound: only the stop's own grace ends it in time. Its results fill more than the server's
    # send buffer (which grows to a few MiB), so that a write of theirs waits.
    stream = made("tcp", stream_kinds("tcp", ("left", "send_timeout", "room", "slot")),
                  tcp_stream(servers.tcp, HOSTILE_SOURCES[0], "free", rcvbuf=4096))
    send_some(stream, tcp_frame(frames) * 160, 0.5)
    # A TCP stream whose frames wait for a device for as long as its client lets them (ten minutes).
    waits = made("tcp", stream_kinds("tcp", ("left",)), tcp_stream(
        servers.tcp, HOSTILE_SOURCES[1], "free", rcvbuf=4096,
        config={"DEVICE": [{"SimulateTime_ms": 10000, "FrameQueueDepth": 1, "DeviceTimeout_ms": 600000}]}))
    send_some(waits, tcp_frame(b'{"i": 0}') * 3, 0.2)
    commands = made("tcp", commands_kinds, connect(servers.tcp, HOSTILE_SOURCES[1], rcvbuf=4096))
    send_some(commands, tcp_frame({"op": "x" * 300000, "VERSION": 4}) * 8, 0.3)
    ws = ws_stream(servers.http, HOSTILE_SOURCES[0], rcvbuf=4096)
    if ws is not None:
        made("http", stream_kinds("ws", ("left", "send_timeout", "room", "slot")), ws)
        send_some(ws, ws_frame(frames) * 40, 0.3)
    paused = ws_stream(servers.http, HOSTILE_SOURCES[1], model="free",
                       config={"DEVICE": [{"SimulateTime_ms": 3000, "FrameQueueDepth": 1}]})
    if paused is not None:
        made("http", stream_kinds("ws", ("left", "slot", "room")), paused)
        send_some(paused, ws_frame(b'{"i": 0}') * 4, 0.2)
    body = made("http", {"refused.connection_cap"}, connect(servers.http, HOSTILE_SOURCES[0]))
    body.sendall(b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000\r\n\r\n" + b" " * 100)
    opening = ws_open(servers.http, HOSTILE_SOURCES[1])
    if opening is not None:
        made("http", {"websocket.opening_timeout"}, opening)
    return held, waiting, opening


def drain_refusals(servers, waiting, opening, ends, seconds):
    """While the servers drain, what a new client meets, each seen refusal one of ends: a new TCP
    connection and a stream asked on a connection already open (an error reply naming the drain),
    an HTTP request and a WebSocket upgrade (503), an opening message on a WebSocket open before
    (closed with 1013). The findings: a refusal that did not name the drain."""
    text = b"the server is draining"
    deadline = time.monotonic() + seconds
    # The HTTP server says it drains on /v1/ready; both drains began together.
    while time.monotonic() < deadline:
        try:
            sock = connect(servers.http, HOSTILE_SOURCES[0])
            sock.sendall(b"GET /v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            ready = read_to_end(sock)
            sock.close()
        except OSError:
            return []
        if ready.startswith(b"HTTP/1.1 503"):
            break
        time.sleep(0.02)
    else:
        return []
    seen = []
    try:
        sock = connect(servers.tcp, HOSTILE_SOURCES[1])
        seen.append(("tcp", "a new connection", drain(sock, 0.5, whole=True)))
        ends.append(("tcp", frozenset({"refused.draining", "connection.client_left"}) | STOPPED["tcp"], 2, 0))
        sock.close()
    except OSError:
        pass
    try:
        waiting.sendall(tcp_frame({"op": "stream", "VERSION": 4, "name": "dummy"}))
        seen.append(("tcp", "a stream asked", drain(waiting, 0.5, whole=True, one_frame=True)))
    except OSError:
        pass
    try:
        sock = connect(servers.http, HOSTILE_SOURCES[1])
        sock.sendall(b"GET /v1/modelzoo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        seen.append(("http", "a request", read_to_end(sock)))
        sock.close()
        upgrade = ws_open(servers.http, HOSTILE_SOURCES[1])
        seen.append(("http", "an upgrade", b"" if upgrade is None else b"101"))
        if upgrade is not None:
            upgrade.close()
    except OSError:
        pass
    if opening is not None:
        try:
            opening.sendall(ws_frame(json.dumps({"name": "dummy"}).encode(), opcode=1))
            seen.append(("http", "an opening message", drain(opening, 0.5, whole=True)))
        except OSError:
            pass
    findings = []
    for server, what, answer in seen:
        ends.append((server, frozenset({"refused.draining", "refused.connection_cap"}), 1, 0))
        if what == "an upgrade":
            if answer == b"101":
                findings.append("%s while draining was taken" % what)
        elif answer and text not in answer and not answer.startswith(b"HTTP/1.1 503") and not (
                # The address's share of connections, full of the hostile clients', comes first.
                server == "tcp" and (b"connections_per_peer_max" in answer or b"connections_max" in answer)):
            findings.append("%s while draining met %r, no refusal naming the drain" % (what, answer[:200]))
    return findings


class MidRoundStop(threading.Thread):
    """Stops or drains both servers at a moment of the round, with connections of every held state
    beside the hostile clients', times it, and starts them again; the well-behaved client waits
    meanwhile (Servers.serving). A drain's deadline is short, so the held streams meet it."""

    def __init__(self, servers, rng, aim=None):
        super().__init__(daemon=True)
        self.servers = servers
        self.at = rng.uniform(0.2, ROUND_S)
        # aim "drain": a drain surely, as a round aimed at the kinds only a drain reaches.
        self.drain_s = rng.uniform(0.3, 1.2) if rng.random() < 0.5 or aim == "drain" else None
        self.took = None
        self.failure = None
        self.findings = []
        self.ends = []

    def what(self):
        return "the drain(%.2f)" % self.drain_s if self.drain_s is not None else "the stop"

    def run(self):
        time.sleep(self.at)
        try:
            with self.servers.serving:
                held, waiting, opening = held_states(self.servers, self.ends)
                try:
                    drain(waiting, 0.1)
                    if self.drain_s is None:
                        self.took = self.servers.stop()
                    else:
                        done = {}
                        thread = threading.Thread(target=lambda: done.update(self.servers.drain(self.drain_s)),
                                                  daemon=True)
                        thread.start()
                        self.findings += drain_refusals(self.servers, waiting, opening, self.ends, self.drain_s)
                        thread.join(self.drain_s + WAIT_S)
                        # A drain's bound: its deadline, then a stop's.
                        self.took = {name: took - self.drain_s for name, took in done.items()}
                    for sock in held:
                        if not stream_ended(sock) and not closed_within(sock, 1.0):
                            self.findings.append("a connection held at %s stayed open past it" % self.what())
                            break
                finally:
                    for sock in held:
                        sock.close()
                self.servers.start()
        except Exception as e:  # noqa: BLE001 - reported by the round
            self.failure = repr(e)


def unreached_kinds(servers):
    """The kinds of the servers' tables of endings that no client reached, as "server kind"."""
    counts = servers.end_counts()
    return {"%s %s" % (server, kind) for server in ("tcp", "http") for kind, count in counts[server].items()
            if count == 0}


def rounds_run(servers, resting_threads, seed, seconds, clients, covering):
    """Rounds from seed on (its round first) until seconds have passed, each of clients hostile
    clients; with covering, on until every kind of ending was reached (at most COVER_S more).
    The rounds run."""
    began = time.monotonic()
    rounds = 0
    unreached = set()
    # A round that failed while aimed is replayed with its aims.
    kinds = [kind.strip() for kind in os.environ.get("QV_HOSTILE_AIMS", "").split(",") if kind.strip()]
    assert all(kind in AIMS or kind in AIM_STOPS for kind in kinds), "QV_HOSTILE_AIMS: " + ", ".join(kinds)
    while rounds == 0 or time.monotonic() - began < seconds or (
            covering and time.monotonic() - began < seconds + COVER_S
            and (unreached := unreached_kinds(servers) - set(UNREACHED))):
        if unreached:
            kinds = aimed_kinds(unreached, rounds, clients)
        aims, stop_aim = aims_take(kinds)
        until = time.monotonic() + ROUND_S
        hostile = [HostileClient(servers, seed, number, until, aims[number] if number < len(aims) else None)
                   for number in range(clients)]
        good = GoodClient(servers)
        round_rng = random.Random("%d:stop" % seed)
        stopper = (MidRoundStop(servers, round_rng, stop_aim)
                   if round_rng.random() < STOP_SHARE or stop_aim else None)
        before = servers.end_counts()
        good.start()
        for client in hostile:
            client.start()
        if stopper:
            stopper.start()
        for client in hostile:
            client.join(ROUND_S + ACTION_S + 5.0)
        if stopper:
            stopper.join(WAIT_S)
        good.done.set()
        good.join(15.0)
        story = "round %d, seed %d (QV_HOSTILE_SEED=%d%s replays it)%s: %s" % (
            rounds, seed, seed, " QV_HOSTILE_AIMS='%s'" % ",".join(kinds) if kinds else "",
            ", %s at %.2f s" % (stopper.what(), stopper.at) if stopper else "",
            "; ".join(entry for client in hostile for entry in client.log))
        assert not any(client.is_alive() for client in hostile), "a hostile client did not end; " + story
        held, took = rest_wait(servers, resting_threads, REST_S)
        findings = []
        if held:
            findings.append("still held %.1f s after the last hostile client left: %s" % (took, held))
        findings += [finding for client in hostile for finding in client.findings]
        # How the round's connections ended, against what its actions expected of them.
        expected = [entry for client in hostile for entry in client.ends] + good.ends
        extra = {"tcp": set(), "http": set()}
        if stopper:
            expected += stopper.ends
            findings += stopper.findings
            for server in extra:
                extra[server] |= STOPPED[server] | (DRAINED[server] if stopper.drain_s is not None else set())
        findings += endings_check(before, servers.end_counts(), expected, extra, lower=stopper is None)
        if good.faults or good.asked == 0:
            findings.append("the well-behaved client, %d asked: %s" % (good.asked, good.faults[:6]))
        if stopper:
            if stopper.is_alive() or stopper.failure or not stopper.took:
                findings.append("%s at %.2f s of the round: %s" % (stopper.what(), stopper.at,
                                                                    stopper.failure or "it hung"))
            elif max(stopper.took.values()) > STOP_S:
                findings.append("%s at %.2f s of the round took %s past its deadline" % (
                    stopper.what(), stopper.at, stopper.took))
        assert not findings, "; ".join(findings + [story])
        print("round %d, seed %d%s: %d actions, at rest after %.2f s%s" % (
            rounds, seed, " aimed at %s" % ", ".join(kinds) if kinds else "",
            sum(len(client.log) for client in hostile), took,
            "; %s at %.2f s: %s" % (stopper.what(), stopper.at, stopper.took) if stopper else ""))
        rounds += 1
        kinds = []
        seed = random.Random(seed).getrandbits(48)
        if unreached:
            print("not reached yet: %s" % sorted(unreached))
    return rounds


def hostile_servers(server_child, zoo, cloud):
    servers = Servers(server_child(zoo, limits=LIMITS, stay=True,
                                   env={"QV_CLOUD_URL": cloud.url, "QV_TEST_TRUSTED_PROXIES": PROXY_SOURCE}))
    return servers, servers_warm(servers)


def stop_quick(servers):
    took = servers.stop()
    print("stop() took %.3f s (HTTP), %.3f s (TCP)" % (took["http"], took["tcp"]))
    assert took["http"] < 1.0 and took["tcp"] < 1.0, took


def test_random_hostile_clients_leave_the_servers_at_rest(server_child, zoo, cloud):
    servers, resting_threads = hostile_servers(server_child, zoo, cloud)
    # The whole table runs on until every kind of ending was reached.
    covering = not os.environ.get("QV_HOSTILE_ACTIONS")
    rounds = rounds_run(servers, resting_threads, SEED, SECONDS, CLIENTS, covering)
    print("%d rounds; the servers' endings, by kind: %s" % (rounds, json.dumps(servers.end_counts(), sort_keys=True)))
    # Every way of ending and every refusal of the servers' tables was reached by some action.
    if covering:
        unreached = unreached_kinds(servers) - set(UNREACHED)
        assert not unreached, "no action of %d rounds reached: %s" % (rounds, sorted(unreached))
    stop_quick(servers)


# Rounds that once failed, replayed as fixed cases, each alone with the default table: (its seed,
# the hostile clients of its round).
FIXED_ROUNDS = [
    # late_next_input, over TCP and over WebSocket: a stream whose frame's next input came late,
    # beside a peer that held the room in flight, stayed open past its client's bound.
    (24168606820743, 8),
    (26453856899776, 8),
    # end_then_leave over TCP: a stream whose client left after its end frame ended twice.
    (210951842301983, 4),
    # results_unread over TCP: its frame left half-sent was read on and ended at the read time-out,
    # which its endings did not list.
    (240898394328848, 4),
]


@pytest.mark.parametrize("seed, clients", FIXED_ROUNDS)
def test_rounds_that_once_failed_leave_the_servers_at_rest(server_child, zoo, cloud, seed, clients):
    servers, resting_threads = hostile_servers(server_child, zoo, cloud)
    rounds_run(servers, resting_threads, seed, 0.0, clients, False)
    stop_quick(servers)
