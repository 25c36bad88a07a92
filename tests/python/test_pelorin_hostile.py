"""The client module against servers that are broken or hostile: loopback stand-ins that send
what no real server sends, stop reading, flood or answer twice. The client code that may crash
or hang runs in a child process, so a crash shows as its exit status and a hang as a time-out;
every stand-in and every wait is bounded in time. Also a listener whose accept queue is full, for
the bound of every connect."""

import select
import socket
import struct
import time

import msgpack
import pytest

import pelorin

from helpers import text_matches
from pelorin_stand_ins import StandIn, child_run, deep_msgpack, tcp_stream_script
from server_peers import MIB, PROTOCOLS, ReplyPeer

# How long a refusal may take where the client must refuse at once.
PROMPT_S = 5


def _child_timed(code, limit_s):
    """Runs the child code, which must end well within limit_s; returns its output."""
    began = time.monotonic()
    run = child_run(code, timeout=limit_s + 30)
    elapsed = time.monotonic() - began
    assert run.returncode == 0, (run.stdout[-2000:], run.stderr[-3000:])
    assert elapsed < limit_s, (elapsed, run.stdout)
    return run.stdout


def model_run_code(url, frames=1, **keywords):
    """Child code: one AIModelAsync run of frames predictions against url; prints each result
    and the error that ended the run, then 'done'."""
    arguments = "".join(", %s=%r" % item for item in keywords.items())
    return """
import pelorin
model = pelorin.AIModelAsync(%r, "m"%s)
model.observe_output_stream(lambda result, info: print("result", repr(result), repr(info), flush=True))
try:
    model.start_run()
    for i in range(%d):
        model.predict(b"1", "f%%d" %% i)
    model.stop_run()
except RuntimeError as error:
    print("error:", error, flush=True)
print("done", flush=True)
""" % (url, arguments, frames)


# ---- MessagePack nested deeper than the client decodes ----

def _deep_stream_result(connection):
    if connection.frame_read() is not None:
        connection.frame_write(deep_msgpack())
        connection.hold()


def _deep_open_reply(connection):
    if connection.ws_open(deep_msgpack()):
        connection.hold()


def _deep_websocket_result(connection):
    if connection.ws_open() and connection.ws_read() is not None:
        connection.ws_write(2, deep_msgpack())
        connection.hold()


@pytest.mark.parametrize("protocol, script", [
    ("asio", tcp_stream_script(_deep_stream_result)),
    ("http", _deep_open_reply),
    ("http", _deep_websocket_result),
], ids=["tcp stream result", "websocket open reply", "websocket stream result"])
def test_deep_messagepack_is_a_parse_error_not_a_crash(protocol, script):
    with StandIn(script) as server:
        output = _child_timed(model_run_code(server.url(protocol), inference_timeout_ms=20000), 30)
    assert "MessagePack value nested deeper than 256 levels" in output, output
    assert "result" not in output


# The peak of the child's own memory: getrusage's maxrss would be the forking test process's
# when that was larger, as it keeps the peak from before the program was started.
MEMORY_PRINT = """
peak = [line for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print("maxrss_mb", int(peak.split()[1]) // 1024, flush=True)
"""


def _maxrss_mb(output):
    return int(output.split("maxrss_mb ")[1].split()[0])


# ---- a server that stops reading: every send has a deadline ----

def _tcp_reads_nothing(connection):
    connection.hold()


def _websocket_reads_nothing(connection):
    if connection.ws_open():
        connection.hold()


def _websocket_floods_pings(connection):
    if not connection.ws_open():
        return
    pings = b"\x89\x00" * 4096
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and connection.send(pings):
        pass


@pytest.mark.parametrize("protocol, script", [
    ("asio", tcp_stream_script(_tcp_reads_nothing)),
    ("http", _websocket_reads_nothing),
    ("http", _websocket_floods_pings),
], ids=["tcp", "websocket", "websocket ping flood"])
def test_predict_to_a_server_that_reads_nothing_raises_after_the_inference_time_out(protocol, script):
    with StandIn(script) as server:
        output = _child_timed("""
import time, pelorin
model = pelorin.AIModel(%r, "m", connection_timeout_ms=3000, inference_timeout_ms=1000)
began = time.monotonic()
try:
    model.predict(bytes(64 << 20))
    print("no error")
except RuntimeError as error:
    print("error:", error)
print("took %%.1f" %% (time.monotonic() - began))
""" % server.url(protocol) + MEMORY_PRINT, 25)
    assert "error:" in output and "Timeout" in output, output
    assert float(output.split("took ")[1].split()[0]) < 12, output
    # The frame itself and its copy on the way out; the pongs of a flood add nothing that grows.
    assert _maxrss_mb(output) < 600, output


# ---- replies and results beyond the client's limits are refused at once ----

def _rest_endless_body(connection):
    if connection.http_head_read() is None:
        return
    connection.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
    piece = b" " * (1 << 20)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and connection.send(piece):
        pass


def _rest_announced_body(connection):
    if connection.http_head_read() is not None:
        connection.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n{")
        connection.hold()


def _websocket_endless_message(connection):
    if not connection.ws_open() or connection.ws_read() is None:
        return
    piece = b"\x00" * (1 << 20)
    opcode = 2
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and connection.ws_write(opcode, piece, fin=False):
        opcode = 0


def _tcp_announced_result(connection):
    if connection.frame_read() is not None:
        connection.send(struct.pack(">I", 200 << 20) + b"\x00" * 1024)
        connection.hold()


@pytest.mark.parametrize("protocol, script, call, text", [
    ("http", _rest_endless_body, "pelorin.system_info(URL)",
     "the reply body exceeds the client's limit of 67108864 bytes"),
    ("http", _rest_announced_body, "pelorin.system_info(URL)",
     "the reply body exceeds the client's limit of 67108864 bytes"),
    ("http", _websocket_endless_message, "run()", "exceeds the limit of 134217728 bytes"),
    ("asio", tcp_stream_script(_tcp_announced_result), "run()",
     "Packet payload of 209715200 bytes announced by socket 127.0.0.1 exceeds the limit of 134217728 bytes"),
], ids=["rest endless body", "rest announced body", "websocket endless message", "tcp announced result"])
def test_what_a_server_sends_is_bounded(protocol, script, call, text):
    with StandIn(script) as server:
        output = _child_timed("""
import time, pelorin
URL = %r
def run():
    model = pelorin.AIModelAsync(URL, "m", inference_timeout_ms=15000)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()
    model.predict(b"1")
    model.stop_run()
began = time.monotonic()
try:
    %s
    print("no error")
except RuntimeError as error:
    print("error:", error)
print("took %%.1f" %% (time.monotonic() - began))
""" % (server.url(protocol), call) + MEMORY_PRINT, 25)
    assert text in output, output
    assert float(output.split("took ")[1].split()[0]) < 10, output
    assert _maxrss_mb(output) < 700, output


# ---- a server that answers every frame twice ----

def _tcp_answers_twice(connection):
    while True:
        frame = connection.frame_read()
        if not frame:
            return
        for _ in range(2):
            connection.frame_write(msgpack.packb({"k": frame.decode()}))


def _websocket_answers_twice(connection):
    if not connection.ws_open():
        return
    while True:
        message = connection.ws_read()
        if message is None or message[0] == 8:
            return
        if message[0] == 9:
            connection.ws_write(10, message[1])
            continue
        for _ in range(2):
            connection.ws_write(2, msgpack.packb({"k": message[1].decode()}))


ANSWERING_TWICE = [("asio", tcp_stream_script(_tcp_answers_twice)), ("http", _websocket_answers_twice)]


@pytest.mark.parametrize("protocol, script", ANSWERING_TWICE, ids=["tcp", "websocket"])
def test_a_result_beyond_the_outstanding_frames_is_a_stream_error(protocol, script):
    with StandIn(script) as server:
        output = _child_timed("""
import time, pelorin
seen = []
model = pelorin.AIModelAsync(%r, "m", inference_timeout_ms=10000)
model.observe_output_stream(lambda result, info: seen.append((result, info)))
model.start_run()
for k in range(4):
    model.predict(str(k).encode(), "f%%d" %% k)
    # Each frame's two results are in before the next frame goes.
    time.sleep(0.3)
try:
    model.stop_run()
    print("no error")
except RuntimeError as error:
    print("error:", error)
print("seen", seen)
""" % server.url(protocol), 30)
    assert "sent a result with no frame outstanding" in output, output
    assert "seen [({'k': '0'}, 'f0')]" in output, output


# Frames sent back to back: the surplus results come after results paired with the wrong frames
# (which no client can tell), and after the last frame's own, but always before stop_run returns:
# the TCP client reads its stream to the end first, the WebSocket client waits for the pong of a
# ping sent after the last result.
@pytest.mark.parametrize("protocol, script", ANSWERING_TWICE, ids=["tcp", "websocket"])
def test_a_server_answering_twice_is_named_by_every_stop_run(protocol, script):
    with StandIn(script) as server:
        output = _child_timed("""
import pelorin
outcomes = []
for run in range(30):
    model = pelorin.AIModelAsync(%r, "m", inference_timeout_ms=10000)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()
    for k in range(4):
        model.predict(str(k).encode(), "f%%d" %% k)
    try:
        model.stop_run()
        outcomes.append("no error")
    except RuntimeError as error:
        outcomes.append(str(error))
print("no error in %%d of 30" %% outcomes.count("no error"))
print("outcomes", sorted(set(outcomes)))
""" % server.url(protocol), 60)
    named = ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % server.port
    surplus = "AI server '%s' sent a result with no frame outstanding" % named
    outcomes = output.split("outcomes ")[1]
    assert outcomes.strip() == repr([surplus]), output


# ---- a server whose accept queue is full ----

def _listener_with_full_queue():
    """A loopback listener that accepts nothing, with as many connections waiting as its queue
    holds: the system drops every further connection request unanswered, as an overloaded
    server's does. Returns the listener and the waiting connections, to close after the test."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    waiting = []
    for _ in range(16):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        waiting.append(filler)
        if not select.select([], [filler], [], 1.0)[1]:
            return listener, waiting
    for sock in waiting + [listener]:
        sock.close()
    pytest.skip("the system never let the accept queue fill up")


# The TCP connect and the WebSocket's end at the connection time-out: one deadline for the call,
# no attempt after one that timed out (the TCP client made 3 of them, each as long). Before, the
# WebSocket's connect blocked until the system gave up (135 s) and a TCP time-out under a second
# meant none.
@pytest.mark.parametrize("timeout_ms", [300, 2000])
@pytest.mark.parametrize("protocol, attempts, text", [
    ("asio", 1, "Error connecting to 127.0.0.1:{port} after 1 attempt with timeout {ms} ms: Connection timed out"),
    ("http", 1, "WebSocket: unable to connect to 127.0.0.1:{port} within {ms} ms"),
], ids=["tcp", "websocket"])
def test_a_connect_to_a_server_whose_accept_queue_is_full_ends_at_the_time_out(protocol, attempts, text, timeout_ms):
    listener, waiting = _listener_with_full_queue()
    try:
        port = listener.getsockname()[1]
        output = _child_timed("""
import time, pelorin
began = time.monotonic()
try:
    pelorin.AIModel("%s://127.0.0.1:%d", "m", connection_timeout_ms=%d).predict(b"1")
    print("no error")
except RuntimeError as error:
    print("error:", error)
print("took %%.3f s" %% (time.monotonic() - began))
""" % (protocol, port, timeout_ms), attempts * timeout_ms / 1000 + 10)
    finally:
        for sock in waiting + [listener]:
            sock.close()
    took = float(output.split("took ")[1].split()[0])
    assert text.format(port=port, ms=timeout_ms) in output, output
    assert attempts * timeout_ms / 1000 - 0.05 <= took < attempts * timeout_ms / 1000 + 3, output


# ---- a WebSocket server that answers frames and never a ping ----

def _websocket_without_pongs(connection):
    """Answers every binary frame with its bytes read as JSON; pings get no answer. Records the
    opcodes the client sent after the opening, in order."""
    if not connection.ws_open():
        return
    while True:
        message = connection.ws_read()
        if message is None:
            return
        WITHOUT_PONGS_SEEN.append(message[0])
        if message[0] == 8:
            connection.ws_write(8, message[1])
            return
        if message[0] == 2:
            connection.ws_write(2, msgpack.packb({"k": message[1].decode()}))


WITHOUT_PONGS_SEEN = []


# One round trip per prediction, as over TCP: no ping at the end of a single prediction, so a
# server that never answers pings does not hold each one for a connection time-out, and a
# session of single predictions ends with the close frame alone.
def test_single_predictions_over_websocket_take_one_round_trip_each():
    WITHOUT_PONGS_SEEN.clear()
    with StandIn(_websocket_without_pongs) as server:
        output = _child_timed("""
import time, pelorin
with pelorin.AIModel(%r, "m", connection_timeout_ms=3000) as model:
    results = []
    began = time.monotonic()
    for k in range(10):
        results.append(model.predict(str(k).encode()))
    took = time.monotonic() - began
print("results", results)
print("took %%.3f s" %% took)
""" % server.url("http"), 30)
        # The stand-in has the close frame before the client's process ends.
        deadline = time.monotonic() + 5
        while 8 not in WITHOUT_PONGS_SEEN and time.monotonic() < deadline:
            time.sleep(0.01)
    assert "results %r" % [{"k": str(k)} for k in range(10)] in output, output
    assert float(output.split("took ")[1].split()[0]) < 0.5, output
    assert WITHOUT_PONGS_SEEN == [2] * 10 + [8], WITHOUT_PONGS_SEEN


# A stream's end still asks for a pong (a result beyond the frames is named there), but waits for
# it only a moment: a missing pong is no error.
def test_a_stream_end_waits_for_a_missing_pong_only_a_moment():
    with StandIn(_websocket_without_pongs) as server:
        output = _child_timed(model_run_code(server.url("http"), frames=3, connection_timeout_ms=10000) + """
import time
began = time.monotonic()
model.start_run()
model.predict(b"9", "g")
model.stop_run()
print("second run took %.3f s" % (time.monotonic() - began))
""", 30)
    assert "error:" not in output, output
    assert "result {'k': '9'} 'g'" in output, output
    assert float(output.split("took ")[1].split()[0]) < 2, output


# ---- a close reason of a hostile server ----

def _websocket_closes_with_a_long_reason(connection):
    """Refuses the opening with a close frame whose reason is 1 MiB of lines that look like
    records of the client's error log, then drops the connection."""
    if not connection.ws_accept() or connection.ws_read() is None:
        return
    reason = (b"x\nError: a made-up record \xff\n" * 40000)[:1 << 20]
    connection.send(b"\x88\x7f" + struct.pack(">Q", len(reason) + 2) + struct.pack(">H", 1011) + reason)


# The client either finds the close frame unread when the connection drops (its reason cut to 123
# bytes and quoted) or refuses it at its header as a control frame beyond 125 bytes; either way
# no more than a line of the server's text reaches the client's, and none of its own lines.
def test_a_servers_close_reason_reaches_the_client_bounded_and_quoted():
    with StandIn(_websocket_closes_with_a_long_reason) as server:
        output = _child_timed("""
import pelorin
try:
    pelorin.AIModel(%r, "m", connection_timeout_ms=3000).predict(b"1")
except RuntimeError as error:
    text = str(error)
    print("size", len(text), "own lines", text.count("\\nError: a made-up"), "record", "made-up record" in text)
    print("error:", repr(text))
""" % server.url("http"), 30)
    size, own_lines, record = output.split("size ")[1].split()[0], output.split("own lines ")[1].split()[0], \
        output.split("record ")[1].split()[0]
    assert int(size) < 1000 and own_lines == "0", output
    if record == "True":
        assert "code 1011 (internal error): 'x\\\\nError: a made-up record \ufffd\\\\nx\\\\n" in output, output
        assert output.count("made-up record") == 4, output
    else:
        assert "control frame (opcode 8) of 1048578 bytes" in output, output


# ---- a reply costs about what it weighs ----

REPLY_MIB = 24
# The values the clients build from one reply at most (kReplyValuesMax).
REPLY_VALUES_MAX = 1 << 19


def _objects_reply(count, filler=0):
    """A JSON array of count empty objects (one object per 3 bytes) and a string of filler bytes."""
    tail = b',"' + b"x" * filler + b'"' if filler else b""
    return b"[" + b"{}," * (count - 1) + b"{}" + tail + b"]"


def _system_info_answer(protocol, value):
    """What a server answers to system_info with value: the TCP reply or the HTTP body."""
    if protocol == "asio":
        return lambda request: b'{"VERSION":4,"success":true,"system_info":' + value + b"}"
    return lambda request: (200, value)


# The child's peak resident size in KiB: its VmHWM, which starts afresh with the program (the
# ru_maxrss of a child keeps what its parent's copy had resident before the exec).
PEAK_KIB = """
def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
"""

PEAK_CODE = PEAK_KIB + """
import pelorin
before = peak_kib()
try:
    value = pelorin.system_info(%r)
    print("returned", len(value))
except RuntimeError as error:
    print("error:", error)
print("peak_kib", peak_kib() - before)
"""


def _peak_ratio(output, size):
    return int(output.split("peak_kib ")[1].split()[0]) * 1024 / size


# 24 MiB of "{}," peaked at 790 MB (33 times its size), a valid 60 MiB reply at 4.2 GB: a bound on
# bytes bounded nothing they build. Now what a reply builds is bounded in values too: one of
# "{}," stops at the bound, and one just within it costs a few times its size, C++ and Python
# together (its bytes, the value built, the Python objects).
@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("reply, returned, ratio_max", [
    (_objects_reply(REPLY_MIB * MIB // 3), None, 5),
    (_objects_reply(REPLY_VALUES_MAX - 16, filler=REPLY_MIB * MIB - 3 * REPLY_VALUES_MAX), REPLY_VALUES_MAX - 15, 8),
], ids=["over the value budget", "within it"])
def test_a_reply_costs_a_small_multiple_of_its_size(protocol, reply, returned, ratio_max):
    with ReplyPeer(_system_info_answer(protocol, reply), protocol) as peer:
        output = _child_timed(PEAK_CODE % peer.url(), 60)
    size = len(reply)
    if returned is None:
        where = "127.0.0.1:%d' to systemInfo" % peer.port if protocol == "asio" else \
            "http://127.0.0.1:%d' to '/v1/system_info'" % peer.port
        assert ("The reply of AI server '%s holds more than %d JSON values, the most the client builds from one "
                "reply" % (where, REPLY_VALUES_MAX)) in output, output
    else:
        assert "returned %d" % returned in output, output
    assert _peak_ratio(output, size) < ratio_max, (output, size)


# A ping needs some 30 bytes; discovery pings hundreds of hosts at once, and three hosts of a /29
# that answered with 24 MiB of "{}," pushed a scan to 5.8 GB.
@pytest.mark.parametrize("protocol, text", [
    ("asio", "Packet payload of {count} bytes announced by socket 127.0.0.1 exceeds the limit of 4096 bytes"),
    ("http", "the reply body exceeds the client's limit of 4096 bytes"),
])
def test_a_reply_small_by_nature_is_refused_past_a_few_kib(protocol, text):
    big = _objects_reply(REPLY_MIB * MIB // 3)
    answer = (lambda request: b'{"VERSION":4,"success":true,"x":' + big + b"}") if protocol == "asio" else \
        (lambda request: (200, big))
    with ReplyPeer(answer, protocol) as peer:
        output = _child_timed(PEAK_KIB + """
import pelorin
before = peak_kib()
print("ping", pelorin.ping(%r))
try:
    pelorin.shutdown(%r)
    print("no error")
except RuntimeError as error:
    print("error:", error)
print("peak_kib", peak_kib() - before)
""" % (peer.url(), peer.url()), 60)
    assert "ping False" in output, output
    error = output.split("error: ")[1].split("\npeak_kib")[0]
    assert text_matches(error.split("\n")[1], "Error sending HTTP request '/v1/sleep/0' to " + peer.url() + ": " + text
                        if protocol == "http" else text), output
    assert _peak_ratio(output, len(big)) < 0.5, output


# ---- the opening of a WebSocket session: off the interpreter lock, ended by Ctrl-C ----

# Child code: a server on a thread of the child's own that accepts and stays silent at the
# upgrade's reply or at the opening exchange's, until GO() (Python code run on that thread, which
# needs the interpreter lock) lets it answer the opening with a refusal whose words are REASON().
_SILENT_OPENING = """
import os, signal, socket, threading, time, msgpack, pelorin
listener = socket.create_server(("127.0.0.1", 0))
url = "http://127.0.0.1:%%d" %% listener.getsockname()[1]
STAGE = %r
opened = threading.Event()  # set once the server has the upgrade request (or the opening message)

def serve():
    conn, _ = listener.accept()
    head = b""
    while b"\\r\\n\\r\\n" not in head:
        head += conn.recv(4096)
    if STAGE == "trickle":
        # The head comes a byte at a time, each well within a slice of the wait: never quiet for one.
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\\r\\nX-Slow: ")
        threading.Thread(target=GO, daemon=True).start()
        try:
            while True:
                conn.sendall(b"a")
                time.sleep(0.02)
        except OSError:
            return
    if STAGE == "opening":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n\\r\\n")
        conn.recv(4096)
    opened.set()
    GO()
    reason = REASON()
    if STAGE == "opening":
        reply = msgpack.packb({"success": False, "msg": reason})
        conn.sendall(bytes([0x82, len(reply)]) + reply)
    else:
        body = b'{"msg": "%%s"}' %% reason.encode()
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\\r\\nContent-Length: %%d\\r\\n\\r\\n%%s" %% (len(body), body))
    time.sleep(60)
"""

_TICKER = """
ticks = 0
ticked = threading.Event()
def tick():
    global ticks
    opened.wait(60)
    while ticks < 20:
        time.sleep(0.01)
        ticks += 1
    ticked.set()
threading.Thread(target=tick, daemon=True).start()
GO = lambda: ticked.wait(60)
REASON = lambda: "the ticker ran %d times" % ticks
threading.Thread(target=serve, daemon=True).start()
model = pelorin.AIModel(url, "m", connection_timeout_ms=10000)
try:
    model.predict(b"1")
except RuntimeError as error:
    print("error:", str(error).split("\\n")[1], flush=True)
"""

_INTERRUPTED = """
# The server stays silent after the signal, for longer than the child may run.
GO = lambda: (os.kill(os.getpid(), signal.SIGINT), time.sleep(60))
REASON = lambda: "never sent"
threading.Thread(target=serve, daemon=True).start()
try:
    %s
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

_OPENINGS = {
    "AIModel.predict": 'pelorin.AIModel(url, "m", connection_timeout_ms=0).predict(b"1")',
    "AIModelAsync.start_run": 'pelorin.AIModelAsync(url, "m", connection_timeout_ms=0).start_run()',
}


@pytest.mark.parametrize("stage", ["upgrade", "opening"])
def test_other_python_threads_run_while_a_model_opens_its_websocket(stage):
    """The ticker thread runs its 20 ticks once the server has AIModel's request, and the
    server answers once it has: with the interpreter lock held through the opening, neither could
    run and the opening would end at its time-out instead."""
    output = _child_timed(_SILENT_OPENING % stage + _TICKER, 30)
    if stage == "upgrade":
        assert "refused the connection: 503 Service Unavailable: the ticker ran 20 times\n" in output, output
    else:
        assert text_matches(output, "error: Error configuring model m on AI server http://127.0.0.1:{count}: "
                                    "the ticker ran 20 times\n"), output


@pytest.mark.parametrize("opening", _OPENINGS)
@pytest.mark.parametrize("stage", ["upgrade", "opening", "trickle"])
def test_ctrl_c_ends_a_websocket_opening_without_a_time_out(stage, opening):
    """With connection_timeout_ms=0 nothing but the signal ends the wait for the silent server,
    or for one whose reply's head never ends."""
    output = _child_timed(_SILENT_OPENING % stage + _INTERRUPTED % _OPENINGS[opening], 30)
    assert output == "interrupted\n", output


# ---- the upgrade reply, read by an HTTP parser whatever its lines' lengths and pieces ----

# A header line of 1022 bytes before its "\r\n" filled the old line buffer with its '\r'; the
# lengths around it, and the two line buffers' worth.
_PAD_LENGTHS = list(range(1018, 1031))
_REFUSAL_BODY = b'{"msg": "full up"}'


def _pad_header(length):
    """The last header line of the reply: length bytes before its "\r\n"."""
    return b"X-Pad: " + b"a" * (length - 7) + b"\r\n"


def _upgrade_reply(status, last_header):
    if status == 101:
        return b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + last_header + b"\r\n"
    return (b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: %d\r\n" % len(_REFUSAL_BODY) + last_header +
            b"\r\n" + _REFUSAL_BODY)


def _reply_script(replies, pause_s=0.0):
    """A WebSocket stand-in whose n-th connection gets replies[n], a list of pieces sent apart;
    after a 101 it opens the stream and answers one frame with {"k": its text}."""

    def script(connection):
        if connection.http_head_read() is None:
            return
        pieces, status = replies[script.count]
        script.count += 1
        connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in pieces:
            if not connection.send(piece):
                return
            time.sleep(pause_s)
        if status != 101:
            connection.hold(5)
            return
        if connection.ws_read() is None or not connection.ws_write(2, msgpack.packb({"success": True,
                                                                                       "model_params": {}})):
            return
        message = connection.ws_read()
        if message is not None:
            connection.ws_write(2, msgpack.packb({"k": message[1].decode()}))
            connection.hold(5)

    script.count = 0
    return script


def _upgrade_outcome(url, status):
    """What pelorin's AIModel gives for one prediction: its result, or the refusal's text."""
    model = pelorin.AIModel(url, "m", connection_timeout_ms=5000, inference_timeout_ms=5000)
    if status == 101:
        return model.predict(b"1")
    with pytest.raises(RuntimeError) as caught:
        model.predict(b"1")
    return str(caught.value).split("\n")[1]


def _refusal_text(server):
    return ("WebSocket: the server at ws://127.0.0.1:%d/v1/stream refused the connection: 503 Service Unavailable: "
            "full up" % server.port)


@pytest.mark.parametrize("status", [101, 503])
def test_an_upgrade_reply_with_a_last_header_of_any_length_is_read_whole(status):
    replies = [([_upgrade_reply(status, _pad_header(length))], status) for length in _PAD_LENGTHS]
    with StandIn(_reply_script(replies)) as server:
        for length in _PAD_LENGTHS:
            outcome = _upgrade_outcome(server.url("http"), status)
            assert outcome == ({"k": "1"} if status == 101 else _refusal_text(server)), length


@pytest.mark.parametrize("status", [101, 503])
def test_an_upgrade_reply_cut_at_any_byte_is_read_whole(status):
    reply = _upgrade_reply(status, b"X-Long: " + b"b" * 40 + b"\r\n")
    cuts = range(1, len(reply))
    with StandIn(_reply_script([([reply[:cut], reply[cut:]], status) for cut in cuts], 0.005)) as server:
        for cut in cuts:
            outcome = _upgrade_outcome(server.url("http"), status)
            assert outcome == ({"k": "1"} if status == 101 else _refusal_text(server)), cut


# The bound of the upgrade reply's head, whatever pieces it comes in: the head the client reads
# at the bound, and one byte past it.
_HEAD_MAX = 100 * 1024


def _upgrade_head_of(size):
    """A 101's head of exactly size bytes, padded with header lines of at most 1000 bytes."""
    head = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    while size - len(head) - 2 > 1000:
        head += _pad_header(998)
    return head + _pad_header(size - len(head) - 4) + b"\r\n"


def _refusal_of_endless_length(connection):
    """A refusal announcing a body of 1 TB that sends its reason and closes."""
    if connection.http_head_read() is None:
        return
    connection.send(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: %d\r\n\r\n" % 10 ** 12 + _REFUSAL_BODY)


def test_an_upgrade_reply_is_held_to_its_bounds_in_any_pieces():
    """A head of the bound is read, one a byte longer is refused in words even when its end comes
    (the parser's own bound counts only what one read gives it), and a refusal's announced length
    past the parser's own body bound still gives the server's reason."""
    replies = [([_upgrade_head_of(_HEAD_MAX)], 101), ([_upgrade_head_of(_HEAD_MAX + 1)], 503)]
    with StandIn(_reply_script(replies)) as server:
        assert _upgrade_outcome(server.url("http"), 101) == {"k": "1"}
        assert _upgrade_outcome(server.url("http"), 503) == (
            "WebSocket: got an invalid reply connecting to ws://127.0.0.1:%d/v1/stream: its head is longer than "
            "102400 bytes" % server.port)
    with StandIn(_refusal_of_endless_length) as server:
        assert _upgrade_outcome(server.url("http"), 503) == _refusal_text(server)


# ---- handshake replies with a header line longer than a line buffer, and a lone '\r' ----

# 1023 bytes before its "\r\n", and a header with a lone '\r', which no HTTP reply holds: the
# parser refuses the reply in its words, whether the server accepted or refused, rather than
# cutting the line there and reading on.
_LONG_HEADER = b"X-Pad: " + b"a" * (1023 - 7) + b"\r\n"
_LONE_CR_HEADER = b"X-Odd: a\rb\r\n"


def _websocket_long_header_reply(connection):
    if connection.http_head_read() is None:
        return
    connection.send(b"HTTP/1.1 101 Switching Protocols\r\n" + _LONG_HEADER + _LONE_CR_HEADER +
                    b"Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    connection.hold(5)


def _websocket_long_header_refusal(connection):
    if connection.http_head_read() is None:
        return
    body = b'{"msg": "full up"}'
    connection.send(b"HTTP/1.1 503 Service Unavailable\r\n" + _LONG_HEADER + _LONE_CR_HEADER +
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
    connection.hold(5)


@pytest.mark.parametrize("script", [_websocket_long_header_reply, _websocket_long_header_refusal],
                         ids=["accepted", "refused"])
def test_a_handshake_header_with_a_lone_cr_is_an_invalid_reply(script):
    with StandIn(script) as server:
        output = _child_timed(model_run_code(server.url("http"), inference_timeout_ms=10000), 30)
    assert ("WebSocket: got an invalid reply connecting to ws://127.0.0.1:%d/v1/stream: bad line ending\n"
            % server.port) in output, output
