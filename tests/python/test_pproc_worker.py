"""The Python post-processor worker program against an independent client: it answers only
requests tagged for its own process under its pool's secret, each once, and tags its replies
so that the pool can tell them from a stranger's."""

import hashlib
import hmac
import os
import socket
import subprocess
import sys

import msgpack
import pytest

from conftest import BIN_DIR

zmq = pytest.importorskip("zmq")

SECRET = "6d1f0c9a4b7e2d5c8f3a6b9e1c4d7f0a2b5e8c1d4f7a0b3e6c9d2f5a8b1e4c7d"
NONCE_FLOOR = 1000
REFUSED = {"rv": "Err", "err_code": 6, "msg": "request refused"}


def tag(secret, label, number, body):
    return hmac.new(secret.encode(), label + number.to_bytes(8, "big") + body, hashlib.sha256).digest()


def request_frames(pid, nonce, action="get_info", secret=SECRET):
    body = msgpack.packb({"action": action, "nonce": nonce})
    return [body, tag(secret, b"request\0", pid, body)]


@pytest.fixture
def worker():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    environment = dict(os.environ, QV_PP_WORKER_SECRET=SECRET, QV_PP_WORKER_NONCE_FLOOR=str(NONCE_FLOOR))
    process = subprocess.Popen(
        [sys.executable, str(BIN_DIR / "pproc_worker.py"), "--parent_pid", str(os.getpid()), "--port_id", str(port),
         "--protocol", "tcp", "--ipc_dir", "tmp", "--memory_limit_MB", "2048", "--time_limit_sec", "4.000000"],
        env=environment)
    context = zmq.Context()
    try:
        yield process, f"tcp://127.0.0.1:{port}", context
    finally:
        process.kill()
        process.wait(timeout=20)
        context.destroy(linger=0)


def exchange(context, endpoint, frames):
    client = context.socket(zmq.REQ)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.RCVTIMEO, 20000)
    client.connect(endpoint)
    try:
        client.send_multipart(frames)
        return client.recv_multipart()
    finally:
        client.close()


def test_the_worker_answers_each_request_of_its_pool_once_and_nothing_else(worker):
    process, endpoint, context = worker
    first = request_frames(process.pid, NONCE_FLOOR + 5)
    body, reply_tag = exchange(context, endpoint, first)
    assert hmac.compare_digest(reply_tag, tag(SECRET, b"reply\0", NONCE_FLOOR + 5, body))
    assert msgpack.unpackb(body) == {"rv": "OK", "data": {"pid": process.pid, "binded_addr": endpoint}}

    good = request_frames(process.pid, NONCE_FLOOR + 9)
    tampered = [good[0].replace(b"get_info", b"get_infx"), good[1]]
    refused = {
        "played again": first,
        "an older nonce": request_frames(process.pid, NONCE_FLOOR + 4),
        "a nonce from before the worker started": request_frames(process.pid, NONCE_FLOOR - 1),
        "tagged for another process": request_frames(process.pid + 1, NONCE_FLOOR + 9),
        "tagged under another secret": request_frames(process.pid, NONCE_FLOOR + 9, secret="guess"),
        "changed after tagging": tampered,
        "a tag of the wrong size": [good[0], good[1][:16]],
        "no tag": good[:1],
        "a third frame": good + [b""],
    }
    for what, frames in refused.items():
        assert [msgpack.unpackb(frame) for frame in exchange(context, endpoint, frames)] == [REFUSED], what
    # None of them moved the worker's nonce on: the pool's next request is answered.
    body, reply_tag = exchange(context, endpoint, good)
    assert hmac.compare_digest(reply_tag, tag(SECRET, b"reply\0", NONCE_FLOOR + 9, body))
    assert msgpack.unpackb(body)["rv"] == "OK"
