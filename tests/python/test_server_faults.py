"""Faults around the task servers, each beside a well-behaved client whose results must stay
complete and in order: clients that vanish inside a frame, a stream or a result, a server
stopped with streams in flight, and a device that stops answering. The server runs in a child
process on loopback (an ephemeral port), so that a crash or a hang shows as the child's exit
status or a time-out instead of taking the test run down; every wait is bounded."""

import asyncio
import io
import json
import os
import signal
import struct
import threading
import time
from pathlib import Path

import msgpack
import pytest
import websockets

from server_peers import WAIT_S, Client, dummy_model, reset

FRAMES = 40


def server_start(server_child, dummy_zoo, protocol):
    """The server of the protocol ("asio" or "http") alone in a child process."""
    srv = server_child(dummy_zoo, servers=("tcp" if protocol == "asio" else "http",))
    srv.protocol = protocol
    return srv


@pytest.fixture(params=["asio", "http"])
def server(request, server_child, dummy_zoo):
    return server_start(server_child, dummy_zoo, request.param)


def tcp_stream(port, config=None, rcvbuf=None):
    client = Client(port, rcvbuf=rcvbuf)
    command = {"op": "stream", "VERSION": 4, "name": "dummy"}
    if config:
        command["config"] = config
    client.send(command)
    return client


def tcp_good_client(port, count=FRAMES, payload=b""):
    """A whole stream of count frames; its results in the order they came."""
    client = tcp_stream(port)
    for i in range(count):
        client.send(json.dumps({"i": i, "pad": payload.decode()}).encode())
    client.send(b"")
    results = [msgpack.unpackb(client.frame())["i"] for _ in range(count)]
    assert client.frame() is None
    client.close()
    return results


async def ws_good_client(port, count=FRAMES):
    async with websockets.connect("ws://127.0.0.1:%d/v1/stream" % port, max_size=None) as ws:
        await ws.send(json.dumps({"name": "dummy"}))
        assert msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))["success"] is True
        for i in range(count):
            await ws.send(json.dumps({"i": i}).encode())
        return [msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))["i"] for _ in range(count)]


def good_client(server, count=FRAMES):
    if server.protocol == "asio":
        return tcp_good_client(server.port, count)
    return asyncio.run(ws_good_client(server.port, count))


def alongside(server, fault):
    """Runs fault while a well-behaved client streams; the good client's results are complete and
    in order, and the server still serves a fresh stream afterwards."""
    results = {}
    good = threading.Thread(target=lambda: results.setdefault("good", good_client(server)))
    good.start()
    fault()
    good.join(WAIT_S * 2)
    assert not good.is_alive(), "the well-behaved client did not finish"
    assert results.get("good") == list(range(FRAMES))
    assert server.alive()
    assert good_client(server, 5) == list(range(5))


# ---- TCP clients that vanish ----

@pytest.mark.parametrize("ending", ["close", "reset"])
@pytest.mark.parametrize("where", ["command", "frame", "stream", "result"])
def test_tcp_client_gone(server_child, dummy_zoo, where, ending):
    srv = server_start(server_child, dummy_zoo, "asio")

    def fault():
        for _ in range(3):
            if where == "command":
                client = Client(srv.port)
                client.sock.sendall(struct.pack(">I", 500) + b'{"op": "str')
            elif where == "frame":
                client = tcp_stream(srv.port)
                client.send(b'{"i": 0}')
                client.sock.sendall(struct.pack(">I", 100000) + b"{" * 1000)
            elif where == "stream":
                client = tcp_stream(srv.port)
                for i in range(20):
                    client.send(json.dumps({"i": i}).encode())
            else:
                # Large results the client stops reading inside the first one.
                client = tcp_stream(srv.port, rcvbuf=4096)
                for i in range(10):
                    client.send(json.dumps({"i": i, "pad": "x" * 300000}).encode())
                assert len(client._exact(4 + 1000)) == 1004
            (client.close if ending == "close" else lambda: reset(client.sock))()
    alongside(srv, fault)
    assert sum(srv.stop().values()) < 5.0


def test_websocket_client_gone_mid_stream(server_child, dummy_zoo):
    srv = server_start(server_child, dummy_zoo, "http")

    async def vanish(abort):
        # Unbounded queues: a client that stops reading would otherwise not read the
        # server's answer to its close either.
        ws = await websockets.connect("ws://127.0.0.1:%d/v1/stream" % srv.port, max_queue=None, max_size=None)
        await ws.send(json.dumps({"name": "dummy"}))
        await asyncio.wait_for(ws.recv(), WAIT_S)
        for i in range(20):
            await ws.send(json.dumps({"i": i, "pad": "x" * 100000}).encode())
        if abort:
            reset(ws.transport.get_extra_info("socket").dup())
            ws.transport.abort()
        else:
            began = time.monotonic()
            await ws.close()
            assert ws.close_code == 1000 and time.monotonic() - began < 5.0

    def fault():
        for abort in (True, False, True):
            asyncio.run(vanish(abort))
    alongside(srv, fault)
    assert sum(srv.stop().values()) < 5.0


# ---- the server and the device ----

def test_server_stopped_with_streams_in_flight(server):
    """Slow frames in flight on several streams: the stop returns within its time-out, each
    client's connection ends, and what a client got before is a prefix of its frames, in order."""
    clients = []
    for _ in range(3):
        client = tcp_stream(server.port, {"DEVICE": [{"SimulateTime_ms": 30}]}) if server.protocol == "asio" else None
        clients.append(client)
    if server.protocol == "asio":
        for client in clients:
            for i in range(30):
                client.send(json.dumps({"i": i}).encode())
        first = msgpack.unpackb(clients[0].frame())
        assert first == {"i": 0}
        assert sum(server.stop().values()) < 5.0
        for index, client in enumerate(clients):
            got = [] if index else [0]
            while True:
                payload = client.frame()
                if payload is None:
                    break
                got.append(msgpack.unpackb(payload)["i"])
            assert got == list(range(len(got)))
            client.close()
        return

    async def run():
        sockets = []
        for _ in range(3):
            ws = await websockets.connect("ws://127.0.0.1:%d/v1/stream" % server.port)
            await ws.send(json.dumps({"name": "dummy", "config": {"DEVICE": [{"SimulateTime_ms": 30}]}}))
            assert msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))["success"] is True
            for i in range(30):
                await ws.send(json.dumps({"i": i}).encode())
            sockets.append(ws)
        assert msgpack.unpackb(await asyncio.wait_for(sockets[0].recv(), WAIT_S)) == {"i": 0}
        took = await asyncio.get_running_loop().run_in_executor(None, server.stop)
        assert sum(took.values()) < 5.0
        for index, ws in enumerate(sockets):
            got = [] if index else [0]
            try:
                while True:
                    got.append(msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))["i"])
            except websockets.ConnectionClosed:
                pass
            assert got == list(range(len(got)))
    asyncio.run(run())


async def ws_frames_send(ws, config, count):
    """Opens the dummy model's stream with config on ws and sends count frames."""
    await ws.send(json.dumps({"name": "dummy", "config": config}))
    assert msgpack.unpackb(await asyncio.wait_for(ws.recv(), WAIT_S))["success"] is True
    for i in range(count):
        await ws.send(json.dumps({"i": i}).encode())


def test_device_that_stops_answering(server):
    """Frames on a device that never answers get no result; its client ends its stream, the
    connection ends within the time-out, and everyone else goes on. The frames stay within the
    frame-queue depth (8), beyond which the server reads no more of the stream's frames."""
    def fault():
        config = {"DEVICE": [{"SimulateAbort": True}]}
        if server.protocol == "asio":
            client = tcp_stream(server.port, config)
            for i in range(6):
                client.send(json.dumps({"i": i}).encode())
            client.send(b"")
            assert client.frame() is None
            client.close()
            return

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/v1/stream" % server.port) as ws:
                await ws_frames_send(ws, config, 6)
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(ws.recv(), 0.5)
        asyncio.run(run())
    began = time.monotonic()
    alongside(server, fault)
    assert time.monotonic() - began < WAIT_S
    assert sum(server.stop().values()) < 5.0


def test_device_that_stops_answering_beyond_the_depth(server):
    """With the frame-queue depth in flight and no result coming, the server waits the device
    time-out for a free slot, then gives the stream up: over TCP with the time-out's error result,
    over WebSocket with a close that names it; everyone else goes on meanwhile."""
    config = {"DEVICE": [{"SimulateAbort": True, "DeviceTimeout_ms": 1000, "FrameQueueDepth": 4}]}

    def fault():
        began = time.monotonic()
        if server.protocol == "asio":
            client = tcp_stream(server.port, config)
            for i in range(10):
                client.send(json.dumps({"i": i}).encode())
            error = msgpack.unpackb(client.frame())
            assert error["success"] is False and "Timeout waiting for space in inference queue" in error["msg"], error
            assert client.frame() is None
            client.close()
        else:
            async def run():
                async with websockets.connect("ws://127.0.0.1:%d/v1/stream" % server.port) as ws:
                    await ws_frames_send(ws, config, 10)
                    with pytest.raises(websockets.ConnectionClosed) as closed:
                        await asyncio.wait_for(ws.recv(), WAIT_S)
                    assert "no result" in closed.value.rcvd.reason, closed.value
            asyncio.run(run())
        assert 0.9 < time.monotonic() - began < WAIT_S / 2
    alongside(server, fault)
    assert sum(server.stop().values()) < 5.0


# ---- a Python post-processor's worker killed mid-frame ----

DETECTOR = Path(__file__).resolve().parents[2] / "zoo" / "yolov8n_320_nudenet"

HOLDING_POSTPROCESSOR = '''
import os
import time


class PostProcessor:
    def __init__(self, config):
        self.folder = os.path.dirname(os.path.abspath(__file__))

    def forward(self, tensors, details):
        # While the test holds frames, a frame tells which process computes it and waits to be
        # killed.
        if os.path.exists(os.path.join(self.folder, "hold")):
            with open(os.path.join(self.folder, "busy.pid.part"), "w") as out:
                out.write(str(os.getpid()))
            os.rename(os.path.join(self.folder, "busy.pid.part"), os.path.join(self.folder, "busy.pid"))
            time.sleep(20)
        return {"pid": os.getpid()}
'''


@pytest.mark.skipif(not (DETECTOR / "yolov8n_320_nudenet.onnx").exists(), reason="the demo model is not fetched")
def test_worker_killed_mid_frame(server_child, tmp_path):
    """The frame whose worker is killed gets an error result in its place; the frames after it
    are computed by a new worker, and a DUMMY stream alongside keeps all its results in order."""
    from PIL import Image

    zoo = tmp_path / "zoo"
    zoo.mkdir()
    (zoo / "dummy.json").write_text(json.dumps(dummy_model()))
    config = json.loads((DETECTOR / "yolov8n_320_nudenet.json").read_text())
    for name in (config["MODEL_PARAMETERS"][0]["ModelPath"], config["POST_PROCESS"][0]["LabelsPath"]):
        (zoo / name).symlink_to(DETECTOR / name)
    config["POST_PROCESS"][0]["PythonFile"] = "holding.py"
    (zoo / "detector.json").write_text(json.dumps(config))
    (zoo / "holding.py").write_text(HOLDING_POSTPROCESSOR)
    jpeg = io.BytesIO()
    Image.new("RGB", (320, 320), (90, 120, 150)).save(jpeg, format="JPEG")

    srv = server_start(server_child, zoo, "asio")

    def fault():
        client = Client(srv.port)
        client.sock.settimeout(60.0)
        client.send({"op": "stream", "VERSION": 4, "name": "detector"})
        count = 6
        client.send(jpeg.getvalue())
        results = [msgpack.unpackb(client.frame())]
        assert "pid" in results[0], results[0]
        (zoo / "hold").touch()
        client.send(jpeg.getvalue())
        busy = zoo / "busy.pid"
        deadline = time.monotonic() + WAIT_S
        while not busy.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        pid = int(busy.read_text())
        (zoo / "hold").unlink()
        os.kill(pid, signal.SIGKILL)
        for _ in range(count - 2):
            client.send(jpeg.getvalue())
        client.send(b"")
        while len(results) < count:
            payload = client.frame()
            assert payload is not None, results
            results.append(msgpack.unpackb(payload))
        assert client.frame() is None
        client.close()
        assert results[1]["success"] is False, results
        assert "the worker ended by signal 9 while computing the frame" in results[1]["msg"], results[1]
        assert all("pid" in r and r["pid"] != pid for r in results[2:]), results
    alongside(srv, fault)
    assert sum(srv.stop().values()) < 5.0
