"""Kestrum.Server with the HTTP task server, real on loopback on an ephemeral port, checked by
independent clients: Python's http.client for the routes, the websockets package for the stream
on /v1/stream (results decoded with msgpack), and a loopback collector for the status pings."""

import asyncio
import http.client
import http.server
import json
import os
import random
import re
import string
import subprocess
import sys
import threading
import time

import msgpack
import pytest
import websockets

import Kestrum

from helpers import BIN_DIR
from readme_text import REPO, readme_section
from server_peers import RSS_MARGIN_MIB, WAIT_S, ReplyPeer, error_msg, request

CORS = {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Methods": "*", "Access-Control-Allow-Headers": "*"}


@pytest.fixture
def server(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir), "http")
    srv.start()
    assert srv.is_running()
    yield srv
    srv.stop()
    assert not srv.is_running()


@pytest.mark.parametrize("method, path, body, status, content_type, expected", [
    ("GET", "/v1/system_info", None, 200, "application/json", None),
    ("GET", "/v1/label_dictionary/labelled", None, 200, "application/json", {"0": "cat", "1": "dog"}),
    ("GET", "/v1/label_dictionary/dummy", None, 200, "application/json", {}),
    ("GET", "/v1/dev_ctrl?req_type=info&dev_idx=0", None, 200, "application/json", {"status": "device not found"}),
    ("GET", "/v1/dev_ctrl?req_type=pwc&control=1&opstat=2&op=3&sfx=a&val=4&dev_idx=0", None, 200,
     "application/json", {"status": "device not found"}),
    ("GET", "/v1/dev_ctrl?dev_idx=0", None, 400, "text/plain", "Invalid Request"),
    ("GET", "/v1/dev_ctrl?req_type=foo&dev_idx=0", None, 400, "text/plain", "Invalid Request"),
    ("POST", "/v1/dev_ctrl", b"{}", 400, "text/plain", "Invalid Request"),
    ("POST", "/v1/sleep/0", None, 200, "application/json", None),
    ("POST", "/v1/sleep/-5", b"not read", 200, "application/json", None),
    ("POST", "/v1/trace_manage", b'{"config_get": 1}', 200, "application/json", None),
    ("POST", "/v1/trace_manage", b'[]', 200, "application/json", None),
    ("GET", "/v1/nothing", None, 404, "text/plain", "Not Found"),
    ("POST", "/v1/sleep/abc", None, 404, "text/plain", "Not Found"),
    ("GET", "/v1/sleep/5", None, 405, "text/plain", "Method Not Allowed"),
    ("POST", "/v1/modelzoo", None, 405, "text/plain", "Method Not Allowed"),
])
def test_routes(server, method, path, body, status, content_type, expected):
    got_status, got_type, headers, got_body = request(server.port, method, path, body)
    assert (got_status, got_type) == (status, content_type), got_body
    for name, value in CORS.items():
        assert headers[name] == value
    if content_type == "text/plain":
        assert got_body.decode() == expected
    elif expected is not None or path.startswith("/v1/sleep"):
        assert json.loads(got_body) == expected
    if path == "/v1/system_info":
        assert json.loads(got_body) == Kestrum.system_info()
    if path == "/v1/trace_manage" and body == b"[]":
        assert json.loads(got_body) is None


@pytest.mark.parametrize("path, text", [
    ("/v1/dev_ctrl?req_type=info&dev_idx=abc", "invalid stoi argument"),
    ("/v1/dev_ctrl?req_type=info", "invalid stoi argument"),
    ("/v1/dev_ctrl?req_type=info&dev_idx=99999999999", "stoi argument out of range"),
    ("/v1/dev_ctrl?req_type=pwc&control=1&opstat=2&op=3&sfx=a&val=x&dev_idx=0", "invalid stoul argument"),
    ("/v1/dev_ctrl?req_type=pwc&control=1&opstat=2&op=3&sfx=a&val=99999999999&dev_idx=0",
     "stoul argument out of range"),
    ("/v1/label_dictionary/missing", "Cannot find the model in the model zoo with name = missing"),
])
def test_failing_routes_answer_500_json(server, path, text):
    status, content_type, headers, body = request(server.port, "GET", path)
    assert (status, content_type, headers["Access-Control-Allow-Origin"]) == (500, "application/json", "*")
    assert text in error_msg(body)


def test_post_bodies_that_do_not_parse(server):
    for path in ("/v1/dev_ctrl", "/v1/trace_manage", "/v1/zoo_manage"):
        status, _, _, body = request(server.port, "POST", path, b"{not json")
        assert status == 500 and "Parsing error" in error_msg(body), path


def test_model_listing(server, zoo_dir):
    status, _, _, body = request(server.port, "GET", "/v1/modelzoo")
    listing = json.loads(body)
    assert status == 200 and sorted(listing) == ["dummy", "dummy2", "labelled"]
    assert listing["dummy"]["DEVICE"][0]["DeviceType"] == "DUMMY" and "FrameQueueDepth" in listing["dummy"]["DEVICE"][0]
    assert "CloudToken" not in listing["dummy"] and b"s3cret" not in body


def test_empty_zoo_lists_null(tmp_path):
    with Kestrum.Server(0, str(tmp_path), "http") as srv:
        srv.start()
        assert request(srv.port, "GET", "/v1/modelzoo")[3] == b"null"


def test_sleep_waits(server):
    began = time.monotonic()
    assert request(server.port, "POST", "/v1/sleep/250")[0] == 200
    assert time.monotonic() - began >= 0.25


def test_keep_alive_serves_several_requests_on_one_connection(server):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
    for _ in range(3):
        connection.request("POST", "/v1/sleep/0")
        response = connection.getresponse()
        assert response.status == 200 and response.read() == b"null"
    connection.close()


def test_request_body_limit(server):
    status, _, headers, _ = request(server.port, "POST", "/v1/trace_manage", b" " * ((64 << 20) + 1))
    assert status == 413 and headers["Access-Control-Allow-Origin"] == "*"
    assert request(server.port, "POST", "/v1/sleep/0")[0] == 200


@pytest.mark.parametrize("path, body", [
    ("/v1/shutdown", b""),
    ("/v1/zoo_manage", b'{"rescan": true}'),
    ("/v1/trace_manage", b'{"config_set": {}}'),
])
def test_state_changes_refused_from_another_site(server, path, body):
    status, content_type, _, reply = request(server.port, "POST", path, body, {"Origin": "http://evil.example"})
    assert (status, content_type) == (403, "application/json")
    assert "request from the web origin 'http://evil.example' is refused" in error_msg(reply)
    assert server.is_running()


def test_same_site_and_reading_requests_pass_the_origin_check(server):
    own = {"Origin": "http://127.0.0.1:%d" % server.port}
    assert request(server.port, "POST", "/v1/zoo_manage", b'{"rescan": true}', own)[0] == 200
    foreign = {"Origin": "http://evil.example"}
    assert request(server.port, "POST", "/v1/trace_manage", b'{"config_get": 1}', foreign)[0] == 200
    assert request(server.port, "GET", "/v1/system_info", None, foreign)[0] == 200


def test_local_only_routes_serve_every_loopback_address(zoo_dir):
    # The refusal of other machines' clients is tested where a peer's address can be named
    # (tests/Core/task_servers).
    srv = Kestrum.Server(0, str(zoo_dir), "http")
    srv.start()
    try:
        for source in ("127.0.0.2", "127.0.0.19", "127.1.2.3"):
            assert request(srv.port, "POST", "/v1/zoo_manage", b'{"rescan": true}', source=source)[:1] == (200,)
        status, _, _, body = request(srv.port, "POST", "/v1/shutdown", b"{}", source="127.0.0.2")
        assert (status, body) == (200, b"null")
        srv.wait()
        assert not srv.is_running()
    finally:
        srv.stop()


def test_shutdown_from_loopback(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir), "http")
    srv.start()
    status, _, _, body = request(srv.port, "POST", "/v1/shutdown", b'{"force_shutdown": false}')
    assert (status, body) == (200, b"null")
    srv.wait()
    assert not srv.is_running()
    srv.stop()


def test_shutdown_with_a_bad_body(server):
    status, _, _, body = request(server.port, "POST", "/v1/shutdown", b'{"force_shutdown": 1}')
    assert status == 500 and "type must be boolean, but is number" in error_msg(body)
    assert server.is_running()


def test_forced_shutdown_ends_the_process(server_child, zoo_dir):
    child = server_child(zoo_dir, servers=("http",))
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        request(child.port, "POST", "/v1/shutdown", b'{"force_shutdown": true, "exit_code": 3}')
    assert child.child.wait(WAIT_S) == 3


def test_start_on_a_port_in_use_raises(server, zoo_dir):
    with pytest.raises(RuntimeError, match="[Aa]ddress already in use"):
        Kestrum.Server(server.port, str(zoo_dir), "http").start()


def test_access_records(server):
    previous = Kestrum.trace_manage({"config_get": 1})["config_get"]
    Kestrum.trace_manage({"config_set": {"AIServer": 2}})  # starts a new trace file
    try:
        request(server.port, "POST", "/v1/sleep/0", b"abc")
        request(server.port, "GET", "/v1/dev_ctrl?req_type=foo")
        request(server.port, "GET", "/v1/label_dictionary/missing")
        deadline = time.monotonic() + WAIT_S
        while True:  # the writer thread writes the records a little later
            text = Kestrum.trace_manage({"trace_read": {}})["trace_read"]
            records = [json.loads(line[line.index("{\"duration_us\""):]) for line in text.splitlines()
                       if "AIServer::connectionHandle" in line and "{\"duration_us\"" in line]
            if len(records) >= 3 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
    finally:
        Kestrum.trace_manage({"config_set": {k: ["None", "Basic", "Detailed", "Full"].index(v)
                                             for k, v in previous.items()}})
    assert len(records) == 3, text
    sleep, invalid, missing = records
    assert set(sleep) == {"duration_us", "host", "in_size", "method", "out_size", "path", "port", "protocol",
                          "remote_ip", "status_code"}
    assert (sleep["method"], sleep["path"], sleep["in_size"], sleep["out_size"], sleep["status_code"]) == \
        ("POST", "/v1/sleep/0", 3, 4, 200)
    assert (sleep["protocol"], sleep["remote_ip"], sleep["port"]) == ("http", "127.0.0.1", server.port)
    assert (invalid["path"], invalid["error"], invalid["host"], invalid["port"]) == \
        ("/v1/dev_ctrl", "Unspecified error", "", 0)
    assert missing["status_code"] == 500 and "Cannot find the model" in missing["error"]


# ---- the WebSocket stream ----

def stream_url(server):
    return "ws://127.0.0.1:%d/v1/stream" % server.port


async def recv(ws):
    return msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))


def test_stream_open_frames_and_error_slots(server):
    async def run():
        async with websockets.connect(stream_url(server), max_size=None) as ws:
            assert "Access-Control-Allow-Origin" not in ws.response.headers
            await ws.send(b"early")
            reply = await recv(ws)
            assert reply["success"] is False and "socket connection is not configured" in reply["msg"]
            await ws.send(json.dumps({"name": "missing"}))
            reply = await recv(ws)
            assert reply["success"] is False and "Cannot find the model" in reply["msg"]
            await ws.send("not json")
            assert "Parsing error" in (await recv(ws))["msg"]
            await ws.send(json.dumps({"name": "dummy"}))
            opened = await recv(ws)
            assert opened["success"] is True and set(opened) == {"success", "model_params"}
            assert opened["model_params"]["DEVICE"][0]["FrameQueueDepth"] == 8
            assert "CloudToken" not in opened["model_params"]
            # An empty message and a second opening message each take a frame slot of their own;
            # no later frame is lost or held back.
            await ws.send(json.dumps({"i": 0}).encode())
            await ws.send(b"")
            await ws.send(json.dumps({"i": 1}).encode())
            await ws.send(json.dumps({"name": "dummy"}))
            await ws.send(json.dumps({"i": 2}).encode())
            got = [await recv(ws) for _ in range(5)]
            assert got[0] == {"i": 0} and got[2] == {"i": 1} and got[4] == {"i": 2}
            assert "empty data is received: ignoring" in got[1]["msg"]
            assert "socket connection is already configured" in got[3]["msg"]
    asyncio.run(run())


def test_masked_messages_reach_the_model_byte_for_byte(server):
    """Every client frame comes masked with a key of its own (the websockets client draws them): the
    server's unmasking gives the bytes back exactly, for payloads of every length modulo 4 and
    of each length encoding, a large frame read in pieces of whatever lengths arrive, and messages
    in fragments of odd lengths, each fragment a frame with its own key."""
    rng = random.Random(56)

    def message(size):
        text = "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(size - 8))
        return json.dumps({"t": text}, separators=(",", ":")).encode()

    cases = [(size, None) for size in (9, 10, 11, 12, 13, 125, 126, 127, 65535, 65536, 65537, 3 * (1 << 20) + 3)]
    cases += [(4099, [1, 3, 5, 7, 4083]), (70001, [33, 65537, 4431]), (1 << 20, [3, (1 << 20) - 6, 3])]

    async def run():
        async with websockets.connect(stream_url(server), max_size=None) as ws:
            await ws.send(json.dumps({"name": "dummy"}))
            assert (await recv(ws))["success"] is True
            for size, fragments in cases:
                payload = message(size)
                assert len(payload) == size
                if fragments is None:
                    await ws.send(payload)
                else:
                    assert sum(fragments) == size
                    starts = [sum(fragments[:i]) for i in range(len(fragments))]
                    await ws.send([payload[start:start + length] for start, length in zip(starts, fragments)])
                assert await recv(ws) == json.loads(payload), "a message of %d bytes in %s" % (size, fragments)
    asyncio.run(run())


def test_two_sessions_at_once_keep_their_own_order(server):
    async def session(name, count, per_frame):
        async with websockets.connect(stream_url(server)) as ws:
            await ws.send(json.dumps({"name": name}))
            assert (await recv(ws))["success"] is True
            for i in range(count):
                for part in range(per_frame):
                    await ws.send(json.dumps({"s": name, "i": i, "p": part}).encode())
            results = [await recv(ws) for _ in range(count)]
        return results

    async def run():
        return await asyncio.gather(session("dummy", 30, 1), session("dummy2", 20, 2))

    single, double = asyncio.run(run())
    assert single == [{"s": "dummy", "i": i, "p": 0} for i in range(30)]
    assert double == [[{"s": "dummy2", "i": i, "p": 0}, {"s": "dummy2", "i": i, "p": 1}] for i in range(20)]


def test_refusals_sent_on_the_connections_thread_keep_their_place_among_the_models_results(server):
    """Every other frame is empty: its error reply is sent at once from the connection's own
    thread, while the results of the frames around it are sent from the model's threads. However
    the two race, every reply leaves in its frame's place, on each of several connections at once."""
    frames = 150

    async def session(index):
        async with websockets.connect(stream_url(server)) as ws:
            await ws.send(json.dumps({"name": "dummy"}))
            assert (await recv(ws))["success"] is True
            for i in range(frames):
                await ws.send(json.dumps({"c": index, "i": i}).encode())
                await ws.send(b"")
            return [await recv(ws) for _ in range(2 * frames)]

    async def run():
        return await asyncio.gather(*(session(index) for index in range(4)))

    for index, replies in enumerate(asyncio.run(run())):
        for k, reply in enumerate(replies):
            if k % 2 == 0:
                assert reply == {"c": index, "i": k // 2}, (index, k, reply)
            else:
                assert reply.get("success") is False and "empty data is received" in reply["msg"], (index, k, reply)


def test_closing_with_frames_in_flight_and_stopping_with_open_sessions(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir), "http")
    srv.start()

    async def run():
        ws = await websockets.connect(stream_url(srv))
        await ws.send(json.dumps({"name": "dummy"}))
        assert (await recv(ws))["success"] is True
        for i in range(10):
            await ws.send(json.dumps({"i": i}).encode())
        assert await recv(ws) == {"i": 0}
        return ws

    ws = asyncio.run(run())
    began = time.monotonic()
    srv.stop()
    assert time.monotonic() - began < 5.0
    assert not srv.is_running()


# ---- status pings ----

class Collector(http.server.BaseHTTPRequestHandler):
    pings = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Collector.pings.append((time.monotonic(), self.headers["Content-Type"], json.loads(body)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_status_pings_announce_both_servers(server_child, zoo_dir):
    collector = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    threading.Thread(target=collector.serve_forever, daemon=True).start()
    Collector.pings = []
    env = dict(QV_SERVER_HOSTNAME="edge-box", QV_SERVER_PING_INTERVAL="0.2",
               QV_SERVER_PING_URL="http://127.0.0.1:%d/ping" % collector.server_address[1])
    try:
        child = server_child(zoo_dir, env=env)
        tcp_port, web_port = child.tcp, child.http
        deadline = time.monotonic() + WAIT_S
        while len(Collector.pings) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        child.stop()
    finally:
        collector.shutdown()
        collector.server_close()
    pings = Collector.pings
    assert len(pings) >= 4
    expected = ["asio://edge-box:%d" % tcp_port, "http://edge-box:%d" % web_port]
    last = pings[-1][2]
    assert sorted(last) == ["do_not_disturb", "hostname", "ping_interval", "start_time", "sysinfo"]
    assert last["hostname"] == expected and last["ping_interval"] == 0.2
    assert "Devices" in last["sysinfo"]
    assert all(content_type == "application/json" for _, content_type, _ in pings)
    assert [p[2]["do_not_disturb"] for p in pings[:3]] == [False, True, True]
    gaps = [b[0] - a[0] for a, b in zip(pings, pings[1:])]
    assert min(gaps) >= 0.15, gaps


def _pings_until(pings, done):
    """Waits until done(pings) holds; the pings then."""
    deadline = time.monotonic() + WAIT_S
    while not done(pings) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert done(pings), pings[-3:]
    return pings


def _ping_env(url, interval="0.2"):
    return dict(QV_SERVER_HOSTNAME="edge-box", QV_SERVER_PING_INTERVAL=interval, QV_SERVER_PING_URL=url)


# Six servers started and stopped on port 0 in one process were all still announced by the last
# ping, with none running: a server now leaves the announcement when it stops, and comes back when
# it starts again.
def test_a_stopped_server_leaves_the_status_pings(server_child, zoo_dir):
    collector = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
    threading.Thread(target=collector.serve_forever, daemon=True).start()
    Collector.pings = []
    try:
        child = server_child(zoo_dir, env=_ping_env("http://127.0.0.1:%d/ping" % collector.server_address[1]),
                             stay=True)
        both = ["asio://edge-box:%d" % child.tcp, "http://edge-box:%d" % child.http]
        announced = lambda hosts: lambda pings: bool(pings) and pings[-1][2]["hostname"] == hosts  # noqa: E731
        _pings_until(Collector.pings, announced(both))
        child.stop_one("tcp")
        _pings_until(Collector.pings, announced(both[1:]))
        child.stop_one("http")
        _pings_until(Collector.pings, announced([]))
        child.start()
        _pings_until(Collector.pings, announced(both))
        child.stop()
    finally:
        collector.shutdown()
        collector.server_close()


# The reporter kept the collector's whole reply, even on status 200 whose body it never reads: a
# 600 MiB body raised the server's peak by 651 MB, and an endless one reached 5.3 GB within the
# 5 s time-out, at every ping. Now it keeps the few KiB a trace record quotes.
@pytest.mark.parametrize("status", [200, 500])
def test_status_pings_keep_a_few_kib_of_the_collectors_reply(server_child, zoo_dir, status):
    measured = threading.Event()
    pings = []

    def answer(request):
        measured.wait(WAIT_S)
        pings.append(json.loads(request[2]))
        return status, 1 << 30

    with ReplyPeer(answer, "http") as collector:
        child = server_child(zoo_dir, servers=("tcp",), env=_ping_env(collector.url() + "/ping"))
        before = child._status("VmHWM") / 1024.0
        measured.set()
        _pings_until(pings, lambda pings: len(pings) >= 3)
        grown = child._status("VmHWM") / 1024.0 - before
        child.stop()
    assert pings[-1]["hostname"] == ["asio://edge-box:%d" % child.tcp]
    assert grown < RSS_MARGIN_MIB, grown


# QV_SERVER_PING_INTERVAL=inf passed the check for a positive interval and overflowed the deadline:
# the reporter spun at 100% CPU, and the process hung at its exit on the mutex the spinning thread
# kept taking.
@pytest.mark.parametrize("value", ["inf", "1e19", "nan", "86401"])
def test_a_ping_interval_no_deadline_holds_is_refused_naming_the_setting(zoo_dir, value):
    code = """
import Kestrum
server = Kestrum.Server(0, %r)
try:
    server.start()
    print("started", server.is_running())
except RuntimeError as error:
    print("error:", error)
server.stop()
print("stopped")
""" % str(zoo_dir)
    run = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=str(BIN_DIR),
                                                                 **_ping_env("http://127.0.0.1:9/ping", value)),
                         capture_output=True, text=True, timeout=WAIT_S * 2)
    assert run.returncode == 0, run.stderr[-2000:]
    assert ("QV_SERVER_PING_INTERVAL '%s' is not a number of seconds up to 86400 (a day); set 0 to send no pings"
            % value) in run.stdout, run.stdout
    assert "stopped" in run.stdout


def test_readme_serving_example():
    code = re.search(r"```python\n(.*?)```", readme_section("Serving models"), re.S).group(1)
    repo = REPO
    if not (repo / "zoo" / "yolov8n_320_nudenet" / "yolov8n_320_nudenet.onnx").exists():
        pytest.skip("the demo model is not fetched")
    env = dict(os.environ, PYTHONPATH=str(BIN_DIR))
    out = subprocess.run([sys.executable, "-c", code], cwd=repo, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["yolov8n_320_nudenet 320 DetectionYoloV8", "18 labels"]
