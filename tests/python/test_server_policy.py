"""What the task servers let a network client, a web page in a local browser or a page that
rebinds its own name to this machine do, and what they never hand out: the origin checks of the
guarded routes, of the GETs that act and of the stream's upgrade, the trace guard of both
servers (every loopback address local), the cloud token in no reply, log or trace file, the cloud
address allow-list, models without inputs, a cloud model's label dictionary, client texts quoted
whole or, when long, by a prefix, and the device a client may move a model to. Real servers on
loopback, checked by independent clients (http.client, websockets, raw sockets with msgpack)."""

import asyncio
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import msgpack
import pytest
import websockets
import websockets.exceptions

import Kestrum

from server_peers import WAIT_S, Client, RawWebSocket, ask, dummy_model, error_msg, error_text, request

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
import qv_cloud_stand_in  # noqa: E402

sys.path.remove(str(FIXTURES))

TOKEN_ZOO = "s3cret"  # the shared zoo's dummy.json carries it
TOKEN_CLIENT = "t0ken-of-the-client"
SIMULATE = {"DEVICE": [{"SimulateParams": True}]}


@pytest.fixture(params=["asio", "http"])
def any_server(request, zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir), request.param)
    srv.start()
    yield types.SimpleNamespace(port=srv.port, protocol=request.param)
    srv.stop()


@pytest.fixture
def web(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir), "http")
    srv.start()
    yield srv
    srv.stop()


@pytest.fixture
def tcp(zoo_dir):
    srv = Kestrum.Server(0, str(zoo_dir))
    srv.start()
    yield srv
    srv.stop()


def stream_url(port, host="127.0.0.1"):
    return "ws://%s:%d/v1/stream" % (host, port)


async def recv(ws):
    return msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))


def tcp_stream(port, opening, frames):
    """The raw result frames of a TCP stream that sends the frames and its end frame."""
    client = Client(port)
    try:
        client.send({"op": "stream", "VERSION": 4, **opening})
        for frame in frames:
            client.send(frame)
        client.send(b"")
        results = []
        while True:
            payload = client.frame()
            if payload is None:
                return results
            results.append(payload)
    finally:
        client.close()


def ws_stream(port, opening, frames):
    """The raw binary messages of a WebSocket stream: the opening reply, then one per frame."""
    async def run():
        async with websockets.connect(stream_url(port), max_size=None) as ws:
            await ws.send(json.dumps(opening))
            got = [await asyncio.wait_for(ws.recv(), WAIT_S)]
            if msgpack.unpackb(got[0])["success"]:
                for frame in frames:
                    await ws.send(frame)
                got += [await asyncio.wait_for(ws.recv(), WAIT_S) for _ in frames]
            return got
    return asyncio.run(run())


def stream(srv, opening, frames):
    return (tcp_stream if srv.protocol == "asio" else ws_stream)(srv.port, opening, frames)


# ---- browsers and DNS rebinding ----

GUARDED = [
    ("/v1/shutdown", b""),
    ("/v1/zoo_manage", b'{"rescan": true}'),
    ("/v1/trace_manage", b'{"config_set": {}}'),
    ("/v1/trace_manage", b'{"trace_read": {}}'),
]

# Host texts a page can reach this server under by making a name of its own resolve to it.
REBOUND = ["evil.example", "127.0.0.1.evil.example", "localhost.evil.example", "127.1", "0x7f.0.0.1"]


def site_headers(host, port):
    site = "%s:%d" % (host, port)
    return {"Host": site, "Origin": "http://" + site}


@pytest.mark.parametrize("path, body", GUARDED)
@pytest.mark.parametrize("host", REBOUND + [None])
def test_guarded_routes_refuse_other_sites_and_rebound_names(web, path, body, host):
    headers = {"Origin": "http://evil.example"} if host is None else site_headers(host, web.port)
    status, content_type, reply_headers, reply = request(web.port, "POST", path, body, headers)
    assert (status, content_type) == (403, "application/json"), reply
    # The refusal is not for the page to read either.
    assert not any(name.lower().startswith("access-control-") for name in reply_headers)
    assert "request from the web origin '%s' is refused" % headers["Origin"] in error_msg(reply)
    assert web.is_running()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "LocalHost", "[::1]", socket.gethostname()])
def test_same_site_pages_under_names_no_one_else_has_pass(web, host):
    headers = site_headers(host, web.port)
    for path, body in GUARDED[1:]:
        status, _, _, reply = request(web.port, "POST", path, body, headers)
        assert status == 200, (path, reply)

    async def run():
        with socket.create_connection(("127.0.0.1", web.port), timeout=WAIT_S) as sock:
            async with websockets.connect(stream_url(web.port, host), sock=sock, origin=headers["Origin"]) as ws:
                await ws.send(json.dumps({"name": "dummy"}))
                assert (await recv(ws))["success"] is True
    asyncio.run(run())
    status, _, _, _ = request(web.port, "POST", "/v1/shutdown", b"", headers)
    assert status == 200


@pytest.mark.parametrize("host", REBOUND[:1] + [None])
def test_stream_upgrade_refused_to_other_sites(web, host):
    async def run():
        with socket.create_connection(("127.0.0.1", web.port), timeout=WAIT_S) as sock:
            url = stream_url(web.port, host or "127.0.0.1")
            origin = "http://evil.example" if host is None else "http://%s:%d" % (host, web.port)
            with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
                async with websockets.connect(url, sock=sock, origin=origin, open_timeout=WAIT_S):
                    pass
            return origin, refused.value.response
    origin, response = asyncio.run(run())
    assert response.status_code == 403
    assert "Access-Control-Allow-Origin" not in response.headers
    assert "request from the web origin '%s' is refused" % origin in error_msg(response.body)
    # A client that is no web page sends no Origin and streams as before.
    assert msgpack.unpackb(ws_stream(web.port, {"name": "dummy"}, [b'{"i": 1}'])[1]) == {"i": 1}


# Plain GETs, which a browser sends for any page without asking, where they act: the device
# plug-in's controls, and a cloud model's dictionary, which asks the cloud and may install it.
def test_gets_that_act_refuse_other_sites_and_reads_keep_their_cors_headers(web, tmp_path, monkeypatch):
    cloud = qv_cloud_stand_in.StandIn(tmp_path / "cloud")
    try:
        monkeypatch.setenv("QV_CLOUD_URL", cloud.url)
        cloud.script_set({"models": {"org/zoo/lab": {"checksum": "c1", "archive": labelled_archive("lab", "c1")}}})
        foreign = {"Origin": "http://evil.example"}
        for path in ("/v1/dev_ctrl?req_type=pwc&control=1&opstat=2&op=3&sfx=a&val=4&dev_idx=0",
                     "/v1/dev_ctrl?req_type=foo&dev_idx=0", "/v1/label_dictionary/org%2Fzoo%2Flab"):
            status, _, headers, reply = request(web.port, "GET", path, None, foreign)
            assert status == 403, (path, reply)
            assert not any(name.lower().startswith("access-control-") for name in headers), path
            assert "request from the web origin 'http://evil.example' is refused" in error_msg(reply)
        assert cloud.requests() == []
        for path in ("/v1/dev_ctrl?req_type=info&dev_idx=0", "/v1/label_dictionary/labelled", "/v1/modelzoo"):
            status, _, headers, reply = request(web.port, "GET", path, None, foreign)
            assert (status, headers.get("Access-Control-Allow-Origin")) == (200, "*"), (path, reply)
        # Without an Origin (no web page) the cloud model's dictionary comes as before.
        status, _, _, body = request(web.port, "GET", "/v1/label_dictionary/org%2Fzoo%2Flab")
        assert (status, json.loads(body)) == (200, {"0": "sky", "1": "sea"})
    finally:
        cloud.stop()


# ---- the trace guard on both servers ----

def test_traces_read_and_set_by_every_loopback_address(any_server):
    # The refusal of other machines' clients is tested where a peer's address can be named
    # (tests/Core/task_servers); every address of the loopback network is this machine.
    before = Kestrum.trace_manage({"config_get": 1})["config_get"]
    for source in ("127.0.0.1", "127.0.0.2", "127.3.2.1"):
        args = {"trace_read": {"size": 10}, "config_set": {}}
        if any_server.protocol == "asio":
            client = Client(any_server.port, source=source)
            reply = json.loads(client.ask({"op": "trace_manage", "VERSION": 4, "args": args}))
            client.close()
            assert reply["success"] is True, reply
            value = reply["trace_manage"]
        else:
            status, _, _, body = request(any_server.port, "POST", "/v1/trace_manage", json.dumps(args).encode(),
                                         source=source)
            assert status == 200, body
            value = json.loads(body)
        assert len(value["trace_read"]) <= 10, source
    assert Kestrum.trace_manage({"config_get": 1})["config_get"] == before


# ---- the cloud token ----

@pytest.mark.parametrize("config", [
    SIMULATE,
    {**SIMULATE, "CloudToken": TOKEN_CLIENT},
    {"DEVICE": [{"SimulateParams": True, "SimulateFail": 1}], "CloudToken": TOKEN_CLIENT},
])
def test_simulated_parameters_leave_without_the_token(any_server, config):
    replies = stream(any_server, {"name": "dummy", "config": config}, [b"{}", b"{}"])
    assert len(replies) == (2 if any_server.protocol == "asio" else 3), replies
    for raw in replies:
        assert TOKEN_ZOO.encode() not in raw and TOKEN_CLIENT.encode() not in raw, msgpack.unpackb(raw)
    results = [msgpack.unpackb(raw) for raw in replies[-2:]]
    if "SimulateFail" in config["DEVICE"][0]:
        assert all(r["success"] is False and "Simulated error" in r["msg"] for r in results)
    else:
        # The collection itself still comes back, only the token is gone.
        assert all(r["DEVICE"][0]["SimulateParams"] is True and "CloudToken" not in r for r in results)


def test_label_dictionary_and_errors_leave_without_the_token(any_server):
    config = {"CloudToken": TOKEN_CLIENT, "POST_PROCESS": [{"PythonFile": "other.py"}]}
    if any_server.protocol == "asio":
        replies = [Client(any_server.port).ask({"op": "label_dictionary", "VERSION": 4, "name": name,
                                                "config": {"CloudToken": TOKEN_CLIENT}})
                   for name in ("dummy", "labelled", "missing")]
        replies += tcp_stream(any_server.port, {"name": "labelled", "config": config}, [b"{}"])
    else:
        replies = [request(any_server.port, "GET", "/v1/label_dictionary/" + name)[3]
                   for name in ("dummy", "labelled", "missing")]
        replies += ws_stream(any_server.port, {"name": "labelled", "config": config}, [])
    for raw in replies:
        assert TOKEN_ZOO.encode() not in raw and TOKEN_CLIENT.encode() not in raw, raw


def test_the_token_is_in_no_log_and_no_trace_file(server_child, tmp_path, zoo_dir):
    cloud = qv_cloud_stand_in.StandIn(tmp_path / "cloud")
    app_data = tmp_path / "appdata"
    app_data.mkdir()
    try:
        child = server_child(zoo_dir, env={"APPDATA": str(app_data), "QV_CLOUD_URL": cloud.url}, trace_level=3)
        tcp_port, web_port = child.tcp, child.http
        with_token = {**SIMULATE, "CloudToken": TOKEN_CLIENT}
        failing = [{"name": "org/zoo/missing", "config": {"CloudToken": TOKEN_CLIENT}},
                   {"name": "dummy", "config": {"CloudToken": TOKEN_CLIENT, "CloudURL": "http://127.0.0.1:1"}},
                   {"name": "labelled", "config": {"CloudToken": TOKEN_CLIENT,
                                                   "POST_PROCESS": [{"PythonFile": "x.py"}]}},
                   {"name": "dummy", "config": {"CloudToken": TOKEN_CLIENT, "DEVICE": [{"SimulateFail": 2}]}}]
        for opening in [{"name": "dummy", "config": with_token}] + failing:
            tcp_stream(tcp_port, opening, [b"{}"])
            ws_stream(web_port, opening, [b"{}"])
        Client(tcp_port).ask({"op": "label_dictionary", "VERSION": 4, "name": "org/zoo/missing",
                              "config": {"CloudToken": TOKEN_CLIENT}})
        request(web_port, "GET", "/v1/label_dictionary/org%2Fzoo%2Fmissing")
        child.stop()
    finally:
        cloud.stop()
    # The token did reach the cloud service, and the runs left records of what they did.
    assert any(r["headers"].get("token") == TOKEN_CLIENT for r in cloud.requests())
    files = sorted(p for p in app_data.rglob("*") if p.is_file() and p.suffix == ".txt")
    texts = {p.name: p.read_bytes() for p in files}
    assert any(name.startswith("qv_log.") for name in texts), sorted(texts)
    everything = b"".join(texts.values())
    for seen in (b"CoreTaskServerHttp::onmessage", b"AIServer", b"Simulated critical error", b"org/zoo/missing"):
        assert seen in everything, seen
    for name, text in texts.items():
        assert TOKEN_CLIENT.encode() not in text and TOKEN_ZOO.encode() not in text, name


# ---- the cloud address allow-list on the stream's opening ----

def test_cloud_address_allow_list_on_the_websocket_open(web, monkeypatch):
    refused = msgpack.unpackb(ws_stream(web.port, {"name": "dummy", "config": {"CloudURL": "http://127.0.0.1:1"}},
                                        [])[0])
    assert refused["success"] is False
    assert "the cloud service address 'http://127.0.0.1:1' is not among the server's allowed addresses" \
        in refused["msg"]
    monkeypatch.setenv("QV_CLOUD_URLS_ALLOWED", "http://127.0.0.1:9, http://127.0.0.1:1")
    opened = ws_stream(web.port, {"name": "dummy", "config": {"CloudURL": "http://127.0.0.1:1"}}, [b'{"ok": 1}'])
    assert msgpack.unpackb(opened[0])["success"] is True and msgpack.unpackb(opened[1]) == {"ok": 1}


def test_cloud_address_allow_list_for_a_cloud_model_over_http(web, tmp_path, monkeypatch):
    # The server's own address serves a cloud model; an address the client names must be listed.
    cloud = qv_cloud_stand_in.StandIn(tmp_path / "cloud")
    try:
        monkeypatch.setenv("QV_CLOUD_URL", cloud.url)
        cloud.script_set({"models": {"org/zoo/lab": {"checksum": "c1", "archive": labelled_archive("lab", "c1")}}})
        opening = {"name": "org/zoo/lab", "config": {"CloudURL": "http://127.0.0.1:1"}}
        assert "is not among the server's allowed addresses" in msgpack.unpackb(ws_stream(web.port, opening, [])[0])["msg"]
        monkeypatch.setenv("QV_CLOUD_URLS_ALLOWED", cloud.url)
        opened = ws_stream(web.port, {"name": "org/zoo/lab", "config": {"CloudURL": cloud.url}}, [b'{"ok": 1}'])
        assert msgpack.unpackb(opened[0])["success"] is True and msgpack.unpackb(opened[1]) == {"ok": 1}
    finally:
        cloud.stop()


# ---- a cloud model's label dictionary over HTTP ----

def labelled_archive(folder, checksum):
    model = dummy_model(Checksum=checksum, POST_PROCESS=[{"LabelsPath": "labels.json"}])
    return {"entries": [{"name": "%s/%s.json" % (folder, folder), "text": json.dumps(model)},
                        {"name": "%s/dummy.model" % folder, "text": checksum},
                        {"name": "%s/labels.json" % folder, "text": json.dumps({"0": "sky", "1": "sea"})}]}


class CloudProcess(qv_cloud_stand_in.StandIn):
    """The stand-in in a child process: it answers also while a call of this process holds the
    interpreter lock (pelorin's label_dictionary does)."""

    def __init__(self, directory):
        self.directory = str(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.child = subprocess.Popen([sys.executable, str(FIXTURES / "qv_cloud_stand_in.py"), "serve",
                                       self.directory])
        port_file = Path(self.directory) / "port"
        deadline = time.monotonic() + WAIT_S
        while not port_file.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.url = "http://127.0.0.1:%s" % port_file.read_text()

    def stop(self):
        self.child.kill()
        self.child.wait()


def test_label_dictionary_of_a_cloud_model_over_http(web, tmp_path, monkeypatch):
    cloud = CloudProcess(tmp_path / "cloud")
    try:
        monkeypatch.setenv("QV_CLOUD_URL", cloud.url)
        cloud.script_set({"models": {"org/zoo/lab": {"checksum": "c1", "archive": labelled_archive("lab", "c1")}}})
        status, _, _, body = request(web.port, "GET", "/v1/label_dictionary/org%2Fzoo%2Flab")
        assert (status, json.loads(body)) == (200, {"0": "sky", "1": "sea"})
        # Unescaped, the parts are segments of another path, which no route serves.
        assert request(web.port, "GET", "/v1/label_dictionary/org/zoo/lab")[0] == 404
        import pelorin
        model = pelorin.AIModelAsync("http://127.0.0.1:%d" % web.port, "org/zoo/lab")
        assert model.label_dictionary() == {"0": "sky", "1": "sea"}
    finally:
        cloud.stop()


# ---- models without inputs; client texts quoted whole ----

def test_a_model_without_inputs_is_refused_by_both_servers(tmp_path):
    (tmp_path / "noinputs.json").write_text(json.dumps(dummy_model(PRE_PROCESS=[])))
    text = "The model has no inputs: its PRE_PROCESS section is empty"
    with Kestrum.Server(0, str(tmp_path)) as srv:
        srv.start()
        replies = tcp_stream(srv.port, {"name": "noinputs"}, [b"{}"])
        assert len(replies) == 1 and text in msgpack.unpackb(replies[0])["msg"]
    with Kestrum.Server(0, str(tmp_path), "http") as srv:
        srv.start()

        async def run():
            async with websockets.connect(stream_url(srv.port)) as ws:
                await ws.send(json.dumps({"name": "noinputs"}))
                reply = await recv(ws)
                assert reply["success"] is False and text in reply["msg"]
                # Not configured: no job was started, and frames are refused as before one is.
                await ws.send(b"{}")
                assert "socket connection is not configured" in (await recv(ws))["msg"]
        asyncio.run(run())


@pytest.mark.parametrize("name, quoted", [
    ("own.py\u0000x", "own.py\\u0000x"),
    ("a\nb\"c.py", "a\\nb\\\"c.py"),
])
def test_python_file_override_is_quoted_whole(any_server, name, quoted):
    opening = {"name": "labelled", "config": {"POST_PROCESS": [{"PythonFile": name}]}}
    reply = msgpack.unpackb(stream(any_server, opening, [])[0])
    assert "the model's PythonFile cannot be replaced by '%s' from a network client" % quoted in reply["msg"], reply


# A client's line break, written into the error log as it stands, would add a line that reads as
# a record of the server's own.
FORGED = "x\n2026-01-01 00:00:00.000 Critical: forged record"


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_client_text_adds_no_line_to_the_error_log(server_child, zoo_dir, tmp_path, protocol):
    # Servers of their own, with a log of their own: in a process that served other clients the
    # limiter may pass this record over.
    child = server_child(zoo_dir, env={"APPDATA": str(tmp_path)})
    escaped = FORGED.replace("\n", "\\n")
    if protocol == "asio":
        text = error_text(Client(child.tcp).ask({"op": FORGED, "VERSION": 4}))
        assert "ASIO AI server: Unsupported op '%s' requested from client" % escaped in text, text
    else:
        status, _, _, body = request(child.http, "GET", "/v1/label_dictionary/" + FORGED.replace("\n", "%0A")
                                     .replace(" ", "%20"))
        assert status == 500
        text = error_msg(body)
        assert "Cannot find the model in the model zoo with name = %s; " % escaped in text, text
    log = "".join(path.read_text(errors="replace")
                  for path in (tmp_path / "Quorvan" / "traces").glob("qv_log.Kestrum*.txt"))
    assert escaped in log
    assert "\n2026-01-01 00:00:00.000 Critical: forged record" not in log
    child.stop()


def test_a_megabyte_of_client_text_is_quoted_by_a_short_prefix(any_server):
    # Quoted whole, a name of a megabyte made a reply (and a log record) of a megabyte.
    replies = stream(any_server, {"name": "n" * 1000000}, [])
    assert len(replies[0]) < 4096, len(replies[0])
    reply = msgpack.unpackb(replies[0])
    assert reply["success"] is False
    assert "name = %s... (1000000 bytes in all); " % ("n" * 200) in reply["msg"], reply["msg"][:600]
    if any_server.protocol == "asio":
        text = error_text(ask(any_server.port, {"op": "o" * 1000000, "VERSION": 4}))
        assert len(text) < 4096, len(text)
        assert "Unsupported op '%s... (1000000 bytes in all)' requested" % ("o" * 200) in text, text


# ---- where a network client may move a model, and the DUMMY device's simulation ----

def test_a_network_client_keeps_a_model_on_its_own_device(tmp_path, openvino_plugin):
    # An OpenVINO model that lists no SupportedDeviceTypes: only its own device; the DUMMY device's
    # simulated time would hold a device and a worker of the server for as long as asked. The DUMMY
    # device type answers under every agent's name, so no spelling of it may be reached by a move,
    # not even one a model's list of devices allows by a wildcard.
    (tmp_path / "ov.json").write_text(json.dumps(dummy_model(DEVICE=[{"RuntimeAgent": "OPENVINO",
                                                                      "DeviceType": "CPU"}])))
    (tmp_path / "listed.json").write_text(json.dumps(dummy_model(DEVICE=[{
        "RuntimeAgent": "OPENVINO", "DeviceType": "CPU", "SupportedDeviceTypes": "OPENVINO/*;K7R/*;DUMMY/*"}])))
    (tmp_path / "dummy.json").write_text(json.dumps(dummy_model()))
    (tmp_path / "dummy.model").write_text("")  # the OpenVINO models' file: without it they are not served
    moved = "the model '%s' runs on %s only; a network client cannot move it to %s"
    onto_dummy = "the model 'listed' runs on OPENVINO/CPU; a network client cannot move it to the DUMMY device (%s)"
    simulation = "the simulation parameter %s is only for models of the DUMMY device; the model 'ov' runs on OPENVINO/CPU"
    cases = [
        ("ov", {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "SimulateTime_ms": 3000},
         moved % ("ov", "OPENVINO/CPU", "DUMMY/DUMMY")),
        ("ov", {"DeviceType": "DUMMY"}, moved % ("ov", "OPENVINO/CPU", "OPENVINO/DUMMY")),
        ("ov", {"RuntimeAgent": "K7R", "DeviceType": "DUMMY"}, moved % ("ov", "OPENVINO/CPU", "K7R/DUMMY")),
        ("ov", {"DeviceType": "GPU"}, moved % ("ov", "OPENVINO/CPU", "OPENVINO/GPU")),
        ("ov", {"SimulateTime_ms": 3000}, simulation % "SimulateTime_ms"),
        ("ov", {"SimulateParams": True}, simulation % "SimulateParams"),
        ("listed", {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}, onto_dummy % "DUMMY/DUMMY"),
        ("listed", {"DeviceType": "DUMMY"}, onto_dummy % "OPENVINO/DUMMY"),
        ("listed", {"RuntimeAgent": "K7R", "DeviceType": "DUMMY"}, onto_dummy % "K7R/DUMMY"),
        ("dummy", {"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}, moved % ("dummy", "DUMMY/DUMMY", "OPENVINO/CPU")),
    ]
    for protocol in ("asio", "http"):
        with Kestrum.Server(0, str(tmp_path), protocol) as srv:
            srv.start()
            target = types.SimpleNamespace(port=srv.port, protocol=protocol)
            for name, device, text in cases:
                reply = msgpack.unpackb(stream(target, {"name": name, "config": {"DEVICE": [device]}}, [b"{}"])[0])
                assert reply["success"] is False and text in reply["msg"], (protocol, name, device, reply)
            # Its own pair, said again, and the DUMMY model's own simulation stay allowed.
            own = {"name": "dummy", "config": {"DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY",
                                                            "SimulateParams": True}]}}
            result = msgpack.unpackb(stream(target, own, [b"{}"])[-1])
            assert result["DEVICE"][0]["SimulateParams"] is True, result


# ---- a cloud that never answers, under a cloud model's label dictionary ----

class SilentCloud:
    """Takes every connection and reads what comes, and never answers; counts the requests."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.connections = []
        self.requests = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            connection.settimeout(0.2)
            self.connections.append(connection)
        for connection in self.connections:
            connection.close()

    def requests_seen(self):
        seen = 0
        for connection in self.connections:
            try:
                seen += connection.recv(65536).count(b"GET ")
            except OSError:
                pass
        self.requests += seen
        return self.requests

    def stop(self):
        self.stopping = True
        self.thread.join(WAIT_S)
        self.listener.close()


def error_log(app_data_dir):
    return "".join(path.read_text(errors="replace") for path in (app_data_dir / "traces").glob("qv_log.Kestrum*.txt"))


def test_a_silent_cloud_gets_one_try_holds_no_serving_thread_and_stop_ends_the_waits(zoo_dir, monkeypatch,
                                                                                      app_data_dir):
    cloud = SilentCloud()
    monkeypatch.setenv("QV_CLOUD_URL", cloud.url)
    try:
        with Kestrum.Server(0, str(zoo_dir), "http") as srv:
            srv.start()
            started = time.monotonic()
            connection = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
            connection.request("GET", "/v1/label_dictionary/org%2Fzoo%2Fsilent")
            response = connection.getresponse()
            status, body = response.status, response.read()
            connection.close()
            took = time.monotonic() - started
            # One download of the zoo's 30 s, not five.
            assert status == 500 and "org/zoo/silent" in error_msg(body), body
            assert took < 45, took
            assert cloud.requests_seen() == 1
            # Waits on the cloud hold no serving thread: more of them than there are serving threads
            # leave every other route answering; beyond the server's 8 at once one is refused at once.
            def wait_on_the_cloud(index):
                try:
                    request(srv.port, "GET", "/v1/label_dictionary/org%2Fzoo%2Fother" + str(index))
                except OSError:
                    pass  # the stopping server may close the connection unanswered
            waiting = [threading.Thread(target=wait_on_the_cloud, args=(i,)) for i in range(8)]
            for thread in waiting:
                thread.start()
            deadline = time.monotonic() + WAIT_S
            while cloud.requests_seen() < 9 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert cloud.requests_seen() == 9
            for path in ("/v1/modelzoo", "/v1/system_info", "/v1/label_dictionary/labelled"):
                began = time.monotonic()
                assert request(srv.port, "GET", path)[0] == 200, path
                assert time.monotonic() - began < 5, path
            # Refused as the other limits refuse: the client reads why, the error log says it once,
            # the table of refusals counts it. Before, a plain "Service Unavailable" without a count.
            counted = srv.end_counts()
            status, kind, _, body = request(srv.port, "GET", "/v1/label_dictionary/org%2Fzoo%2Fninth")
            text = ("HTTP AI server: request of 127.0.0.1 for /v1/label_dictionary/org%2Fzoo%2Fninth refused: the "
                    "server makes as many replies that wait on other services as it may at once (8)")
            assert (status, kind, error_msg(body)) == (503, "application/json", text)
            assert {k: n - counted[k] for k, n in srv.end_counts().items() if n != counted[k]} == {
                "refused.deferred_cap": 1}
            deadline = time.monotonic() + WAIT_S
            while text not in error_log(app_data_dir) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert error_log(app_data_dir).count(text) == 1
            # A stop while they wait on the cloud ends the waits.
            stopping = time.monotonic()
            srv.stop()
            assert time.monotonic() - stopping < 5
            for thread in waiting:
                thread.join(WAIT_S)
                assert not thread.is_alive()
    finally:
        cloud.stop()


@pytest.mark.serial
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_stream_of_a_silent_cloud_model_gets_one_try_and_stop_ends_its_wait(zoo_dir, monkeypatch, protocol):
    """A TCP stream command or a WebSocket opening message naming a cloud model that a silent zoo
    never sends: the fetch makes one call, and the server's stop ends its wait at once; before,
    stop() waited for five calls of 30 s each."""
    cloud = SilentCloud()
    monkeypatch.setenv("QV_CLOUD_URL", cloud.url)
    try:
        srv = Kestrum.Server(0, str(zoo_dir), protocol)
        srv.start()
        try:
            if protocol == "asio":
                client = Client(srv.port)
                client.send({"op": "stream", "VERSION": 4, "name": "org/zoo/silent"})
            else:
                client = RawWebSocket(srv.port)
                client.send(json.dumps({"name": "org/zoo/silent"}).encode(), opcode=1)
            deadline = time.monotonic() + WAIT_S
            while cloud.requests_seen() < 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert cloud.requests_seen() == 1
            stopping = time.monotonic()
            srv.stop()
            took = time.monotonic() - stopping
            print("%s: stop() took %.2f s while a stream's cloud model was fetched" % (protocol, took))
            assert took < 5
            assert cloud.requests_seen() == 1
            client.sock.close()
        finally:
            srv.stop()
    finally:
        cloud.stop()


# ---- a served DUMMY model's simulated time ----

@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_served_dummy_models_simulated_time_holds_no_worker_and_ends_with_the_stop(tmp_path, protocol):
    # More frames of a ten-minute simulated time than the shared pool has workers (half the
    # hardware threads, at least 2), all but one waiting for device 0: another client's model on
    # device 1 is served meanwhile, and the server's stop ends the simulated time.
    def model(mask):
        return dummy_model(DEVICE=[{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "DeviceMask": mask}])
    (tmp_path / "slow.json").write_text(json.dumps(model(1)))
    (tmp_path / "other.json").write_text(json.dumps(model(2)))
    frames = 2 * max((os.cpu_count() or 2) // 2, 2) + 2
    opening = {"name": "slow", "config": {"DEVICE": [{"SimulateTime_ms": 600000, "FrameQueueDepth": frames}]}}
    srv = Kestrum.Server(0, str(tmp_path), protocol)
    srv.start()
    sent = threading.Event()
    results = []

    def tcp_client():
        client = Client(srv.port)
        try:
            client.send({"op": "stream", "VERSION": 4, **opening})
            for _ in range(frames):
                client.send(b"{}")
            sent.set()
            while (payload := client.frame()) is not None:
                results.append(msgpack.unpackb(payload))
        finally:
            client.close()

    async def ws_client():
        async with websockets.connect(stream_url(srv.port), max_size=None) as ws:
            await ws.send(json.dumps(opening))
            assert (await recv(ws))["success"]
            for _ in range(frames):
                await ws.send(b"{}")
            sent.set()
            try:
                while True:
                    results.append(await recv(ws))
            except websockets.ConnectionClosed:
                pass

    slow = threading.Thread(target=tcp_client if protocol == "asio" else lambda: asyncio.run(ws_client()))
    slow.start()
    try:
        assert sent.wait(WAIT_S)
        time.sleep(0.3)  # the frames reach the server's pool
        asked = time.monotonic()
        reply = stream(types.SimpleNamespace(port=srv.port, protocol=protocol), {"name": "other"}, [b"7"])
        waited = time.monotonic() - asked
        assert msgpack.unpackb(reply[-1]) == 7, reply
        stopping = time.monotonic()
        srv.stop()
        took = time.monotonic() - stopping
        print("other client's wait %.3f s, stop %.3f s" % (waited, took))
        assert took < WAIT_S / 2, took
    finally:
        srv.stop()
        slow.join(WAIT_S)
    assert not slow.is_alive()
    # A frame whose time the stop cut short ends as if the time were over, when its result still
    # finds the connection.
    assert all(result == {} for result in results), results
