"""The Python post-processor worker program against an independent client: it answers only
requests tagged for its own process under its pool's secret, each once, and tags its replies
so that the pool can tell them from a stranger's; it takes exactly the tensor frames a tagged
header names, no frame above its limit, and a stranger can neither end nor stall it. Over both
transports: a loopback port and a Unix-domain socket in a directory only this user may enter."""

import hashlib
import hmac
import json
import os
import pwd
import socket
import subprocess
import sys
import time

import msgpack
import numpy as np
import pytest

from helpers import BIN_DIR

zmq = pytest.importorskip("zmq")

SECRET = "6d1f0c9a4b7e2d5c8f3a6b9e1c4d7f0a2b5e8c1d4f7a0b3e6c9d2f5a8b1e4c7d"
NONCE_FLOOR = 1000
FRAME_LIMIT = 4 << 20
REFUSED = {"rv": "Err", "err_code": 6, "msg": "request refused"}
MEMORY_HOG = """
import numpy as np
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        if tensors[0][0] == 1:
            return float(np.ones(1 << 28).sum())  # 2 GiB: beyond the worker's memory limit
        return {"writeable": tensors[0].flags.writeable, "sum": float(tensors[0].sum())}
"""


def tag(secret, label, number, body):
    return hmac.new(secret.encode(), label + number.to_bytes(8, "big") + body, hashlib.sha256).digest()


def request_frames(pid, nonce, action="get_info", secret=SECRET, tensors=(), **fields):
    records = [{"nd": True, "type": "float32", "kind": "", "shape": [len(t) // 4], "data": len(t)} for t in tensors]
    if action == "forward":
        fields.update(tensor_list=records, details_list=[{} for _ in records])
    body = msgpack.packb({"action": action, "nonce": nonce, **fields})
    return [body, tag(secret, b"request\0", pid, body), *tensors]


def worker_start(protocol, tmp_path, time_limit="4", stderr=None):
    """A worker of the protocol with the time limit's text, as its pool gives it: its process and
    its endpoint."""
    if protocol == "tcp":
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        endpoint = f"tcp://127.0.0.1:{port}"
    else:
        port = 6120
        os.chmod(tmp_path, 0o700)
        endpoint = f"ipc://{tmp_path}/{port}"
    environment = dict(os.environ, QV_PP_WORKER_SECRET=SECRET, QV_PP_WORKER_NONCE_FLOOR=str(NONCE_FLOOR),
                       QV_PP_WORKER_FRAME_LIMIT=str(FRAME_LIMIT))
    process = subprocess.Popen(
        [sys.executable, str(BIN_DIR / "pproc_worker.py"), "--parent_pid", str(os.getpid()), "--port_id", str(port),
         "--protocol", protocol, "--ipc_dir", str(tmp_path), "--memory_limit_MB", "1024", "--time_limit_sec",
         time_limit],
        env=environment, stderr=stderr)
    return process, endpoint


@pytest.fixture(params=["tcp", "ipc"])
def worker(request, tmp_path):
    process, endpoint = worker_start(request.param, tmp_path)
    context = zmq.Context()
    try:
        yield process, endpoint, context
    finally:
        process.kill()
        process.wait(timeout=20)
        context.destroy(linger=0)


def exchange(context, endpoint, frames, timeout_ms=20000):
    """The reply's frames; None when none came within the time."""
    client = context.socket(zmq.REQ)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.RCVTIMEO, timeout_ms)
    client.connect(endpoint)
    try:
        client.send_multipart(frames)
        return client.recv_multipart()
    except zmq.Again:
        return None
    finally:
        client.close()


def answered(context, endpoint, pid, nonce, action="get_info", **fields):
    """The worker's reply to a request of its pool, its tag checked."""
    body, reply_tag = exchange(context, endpoint, request_frames(pid, nonce, action, **fields))
    assert hmac.compare_digest(reply_tag, tag(SECRET, b"reply\0", nonce, body))
    return msgpack.unpackb(body)


def test_the_worker_answers_each_request_of_its_pool_once_and_nothing_else(worker):
    process, endpoint, context = worker
    first = request_frames(process.pid, NONCE_FLOOR + 5)
    body, reply_tag = exchange(context, endpoint, first)
    assert hmac.compare_digest(reply_tag, tag(SECRET, b"reply\0", NONCE_FLOOR + 5, body))
    assert msgpack.unpackb(body) == {"rv": "OK", "data": {"pid": process.pid, "binded_addr": endpoint}}

    good = request_frames(process.pid, NONCE_FLOOR + 9)
    tampered = [good[0].replace(b"get_info", b"get_infx"), good[1]]
    tensor = bytes(16)
    forward = request_frames(process.pid, NONCE_FLOOR + 9, "forward", tensors=[tensor], pp_id="x")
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
        "a forward without its tensor's frame": forward[:2],
        "a forward with a tensor frame of another size": forward[:2] + [bytes(12)],
        "a forward with a frame more than its records": forward + [tensor],
        "a forward with tensor frames behind a foreign header": request_frames(
            process.pid, NONCE_FLOOR + 9, "forward", secret="guess", tensors=[tensor] * 40, pp_id="x"),
    }
    for what, frames in refused.items():
        assert [msgpack.unpackb(frame) for frame in exchange(context, endpoint, frames)] == [REFUSED], what
    # None of them moved the worker's nonce on: the pool's next request is answered.
    assert answered(context, endpoint, process.pid, NONCE_FLOOR + 9)["rv"] == "OK"


def test_no_stranger_ends_or_stalls_the_worker(worker, tmp_path):
    process, endpoint, context = worker
    hog = tmp_path / "hog.py"
    hog.write_text(MEMORY_HOG)
    loaded = answered(context, endpoint, process.pid, NONCE_FLOOR + 1, "add_pp", pp_path=str(hog), json_config={})
    pp_id = loaded["data"]["pp_id"]

    # A frame above the limit: the sender is dropped before the frame is read, and no answer comes.
    assert exchange(context, endpoint, [b"x" * (FRAME_LIMIT + 1), bytes(32)], timeout_ms=2000) is None
    # Strangers' messages, many at once, each near the limit: refused, and the worker goes on.
    strangers = [context.socket(zmq.DEALER) for _ in range(8)]
    try:
        for stranger in strangers:
            stranger.setsockopt(zmq.LINGER, 0)
            stranger.connect(endpoint)
            stranger.send_multipart([b"", msgpack.packb({"action": "get_info", "nonce": 1 << 40}), bytes(32),
                                     b"y" * (FRAME_LIMIT - 1)])
        for stranger in strangers:
            assert stranger.poll(20000), "a stranger got no answer"
            assert msgpack.unpackb(stranger.recv_multipart()[-1]) == REFUSED
    finally:
        for stranger in strangers:
            stranger.close()
    twos = np.full(4, 2.0, dtype=np.float32).tobytes()
    reply = answered(context, endpoint, process.pid, NONCE_FLOOR + 2, "forward", tensors=[twos], pp_id=pp_id)
    assert reply == {"rv": "OK", "data": {"writeable": False, "sum": 8.0}}

    # Code that runs out of memory fails its frame; the worker stays.
    first_one = np.ones(4, dtype=np.float32).tobytes()
    reply = answered(context, endpoint, process.pid, NONCE_FLOOR + 3, "forward", tensors=[first_one], pp_id=pp_id)
    assert reply["rv"] == "Err" and reply["err_code"] == 3 and "memory limit exceeded" in reply["msg"], reply
    reply = answered(context, endpoint, process.pid, NONCE_FLOOR + 4, "forward", tensors=[twos], pp_id=pp_id)
    assert reply["data"]["sum"] == 8.0
    assert process.poll() is None


LARGE_RESULTS = """
import numpy as np
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        if tensors[0][0] == 1:
            return b"r" * (150 << 20)
        return np.empty(600 << 17).nbytes  # 600 MiB, not touched: within the memory limit
"""


def test_a_large_result_leaves_the_memory_limit_to_the_runs_after_it(worker, tmp_path):
    process, endpoint, context = worker
    code = tmp_path / "large.py"
    code.write_text(LARGE_RESULTS)
    loaded = answered(context, endpoint, process.pid, NONCE_FLOOR + 1, "add_pp", pp_path=str(code), json_config={})
    pp_id = loaded["data"]["pp_id"]
    nonce = NONCE_FLOOR + 1

    def run(large):
        nonlocal nonce
        nonce += 1
        tensor = np.full(1, large, dtype=np.float32).tobytes()
        return answered(context, endpoint, process.pid, nonce, "forward", tensors=[tensor], pp_id=pp_id)

    for round in range(2):
        assert run(0) == {"rv": "OK", "data": 600 << 20}, round
        assert len(run(1)["data"]) == 150 << 20, round
    # What packing the results took is given back: the run after them has the limit it had before.
    assert run(0) == {"rv": "OK", "data": 600 << 20}


def cpu_seconds(pid):
    """The user and system time the process has taken so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("limit, loaded", [
    # 1e-7 as its pool writes it, every digit: before, "0.000000", no limit at all.
    ("9.9999999999999995e-08", {"rv": "Err", "err_code": 1, "msg": "time limit of 1e-07 s exceeded"}),
    ("0", {"rv": "OK"}),
    ("inf", {"rv": "OK"}),
    ("nan", {"rv": "OK"}),
    # As its pool writes 1e300: a limit, but past what one sleep of the watchdog can span.
    ("1.0000000000000001e+300", {"rv": "OK"}),
], ids=["1e-7", "0", "inf", "nan", "1e300"])
def test_any_positive_time_limit_stops_a_run_past_it_and_the_others_are_none(tmp_path, limit, loaded):
    """A load that sleeps 0.3 s, under a limit far below a microsecond, is stopped; under 0, an
    infinite or no number, none is set and it loads; under one of centuries too. The watchdog of
    the tiny limit does not keep its worker busy between runs: before, it woke as often as the
    limit, for ever; nor does the one of centuries die, telling so on the worker's error output:
    before, its sleep in one step was refused."""
    code = tmp_path / "slow_load.py"
    code.write_text("import time\nclass PostProcessor:\n    def __init__(self, model):\n        time.sleep(0.3)\n")
    errors = open(tmp_path / "stderr.txt", "w+")
    process, endpoint = worker_start("tcp", tmp_path, limit, stderr=errors)
    context = zmq.Context()
    try:
        reply = answered(context, endpoint, process.pid, NONCE_FLOOR + 1, "add_pp", pp_path=str(code), json_config={})
        if reply["rv"] == "OK":
            assert set(reply.pop("data")) == {"pp_id"}
        assert reply == loaded
        idle = cpu_seconds(process.pid)
        time.sleep(1.0)
        assert cpu_seconds(process.pid) - idle < 0.1
        assert answered(context, endpoint, process.pid, NONCE_FLOOR + 2)["rv"] == "OK"
        errors.seek(0)
        assert errors.read() == ""
    finally:
        process.kill()
        process.wait(timeout=20)
        context.destroy(linger=0)
        errors.close()


LATE_SIGNAL = r"""
import importlib.util, json, signal, sys, time
spec = importlib.util.spec_from_file_location("pproc_worker", sys.argv[1])
worker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(worker)
kill = signal.pthread_kill


def late(thread, number):
    time.sleep(0.5)  # the watchdog saw the run under way past its deadline; the signal goes out later
    kill(thread, number)


signal.pthread_kill = late
worker._time_limit = limit = worker.TimeLimit(1.0)
signal.signal(signal.SIGALRM, worker._on_alarm)
limit.watch()
timed = worker.Worker("", 0, limit)._timed
seen = []


def second():
    signal.signal(signal.SIGALRM, lambda number, frame: seen.append(number))
    time.sleep(0.4)  # within its own limit
    return len(seen)


print(json.dumps([timed(time.sleep, 1.2), timed(second)]))
"""


def test_the_watchdogs_signal_for_a_run_never_reaches_the_next():
    """A run ends just past its deadline while the watchdog, which saw it under way, is sending
    its signal (held back here, as a busy machine may hold the watchdog between its look and its
    signal): the signal lands before that run has ended, and the next run, whose own SIGALRM
    handler would see it, gets none. Before, it came within the next run, where it breaks into
    whatever system call the run is in."""
    run = subprocess.run([sys.executable, "-c", LATE_SIGNAL, str(BIN_DIR / "pproc_worker.py")], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [None, 0]


RAISING_HANDLER = r"""
import _thread, importlib.util, json, signal, sys, threading, time
spec = importlib.util.spec_from_file_location("pproc_worker", sys.argv[1])
worker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(worker)
kill = signal.pthread_kill
looked = threading.Event()


def late(thread, number):
    looked.set()  # the watchdog saw the run under way past its deadline
    time.sleep(0.5)  # the run ends meanwhile and waits for the signal being sent
    # Noted, not delivered: its handler runs once the run's end has taken the lock, as a signal
    # does that reaches the main thread just after the watchdog let go of it.
    _thread.interrupt_main(number)


signal.pthread_kill = late
worker._time_limit = limit = worker.TimeLimit(1.0)
signal.signal(signal.SIGALRM, worker._on_alarm)
limit.watch()
timed = worker.Worker("", 0, limit)._timed


class Own(Exception):
    pass


def own(number, frame):
    raise Own()


def first():
    signal.signal(signal.SIGALRM, own)  # the user's own handler, which raises
    looked.wait(30)  # ends as the watchdog signals it


outcomes = []
for run in (first, lambda: time.sleep(0.1), lambda: time.sleep(3)):
    try:
        outcomes.append(timed(run))
    except BaseException as raised:
        outcomes.append(type(raised).__name__)
    signal.pthread_kill = kill
print(json.dumps(outcomes))
"""


def test_a_handler_of_the_users_that_raises_as_a_run_ends_leaves_the_limit_working():
    """The watchdog's signal for a run that ends as it is sent meets the handler the run
    installed, which raises as the run's end takes the watchdog's lock: that run ends with the
    user's exception, the next runs as usual, and the one after that is stopped at its limit.
    Before, the lock stayed held: the next run's end waited on it for good, and the watchdog too."""
    run = subprocess.run([sys.executable, "-c", RAISING_HANDLER, str(BIN_DIR / "pproc_worker.py")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == ["Own", None, "TimeLimitExceeded"]


CONNECT = """
import socket, sys
try:
    socket.socket(socket.AF_UNIX).connect(sys.argv[1])
except PermissionError:
    sys.exit(13)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to start a process as another user")
def test_another_user_cannot_reach_a_worker_in_its_private_directory(worker):
    process, endpoint, context = worker
    if not endpoint.startswith("ipc://"):
        pytest.skip("a loopback port is open to every user of the machine")
    assert answered(context, endpoint, process.pid, NONCE_FLOOR + 1)["rv"] == "OK"  # it is there
    nobody = pwd.getpwnam("nobody")
    result = subprocess.run(["/usr/bin/python3", "-c", CONNECT, endpoint[len("ipc://"):]], user=nobody.pw_uid,
                            group=nobody.pw_gid, extra_groups=[], cwd="/", capture_output=True, timeout=30)
    assert result.returncode == 13, result.stderr
