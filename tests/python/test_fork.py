"""A process that uses Kestrum forks: its children end through sys.exit and through the C
library's exit without touching the parent's threads, server, worker processes or socket
directory, a child that uses Kestrum itself gets its own core and worker pool, and a
multiprocessing pool beside Kestrum comes and goes; the parent serves its next frames all the
same. The scenario runs in a process of its own, so the test process is never forked."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import BIN_DIR

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "python_postprocessors"
BEHAVIOUR = FIXTURES / "behaviour.py"

SCRIPT = r"""
import ctypes, glob, json, multiprocessing, os, socket, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import Kestrum

post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": sys.argv[2]}]})))
cfg = json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY",
                                                   "SimulateTime_ms": 5}],
                  "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]})
results = []
arrived = threading.Condition()

def on_result(result, info, context):
    with arrived:
        results.append(result)
        arrived.notify_all()

# Kept across the forks: each child holds a copy of a runtime whose frames ran on the parent's
# threads, and of a server that serves on them.
runtime = Kestrum.AsyncRuntime(cfg, on_result)
server = Kestrum.Server(0, sys.argv[3], "")
server.start()

def frames_served(count=3):
    # Both halves: the core's threads (DUMMY device) and a worker of the pool (the result names
    # the worker's process).
    start = len(results)
    for i in range(count):
        runtime.predict(json.dumps([i]).encode(), str(i))
    with arrived:
        assert arrived.wait_for(lambda: len(results) >= start + count, 20), results
    assert results[start:] == [[i] for i in range(count)], results
    got = post.forward([np.full((1, 2, 3), 0, dtype=np.float32)])
    assert got["sums"] == [0.0], got
    if server.is_running():
        socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
    return got["pid"]

def workers():
    children = set()
    for path in glob.glob("/proc/self/task/*/children"):
        try:
            children.update(int(p) for p in open(path).read().split())
        except FileNotFoundError:
            pass  # a thread that ended meanwhile had no children to leave
    return children

def sockets():
    return sorted(glob.glob(os.path.join(os.environ.get("TMPDIR", "/tmp"), "qv-pproc-*")))

def child_ended(pid, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0, (what, status)
            return
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError(what + ": the child did not end within 20 s")

def square(x):
    return x * x

worker_pid = frames_served()
before = (workers(), sockets())

def own_use():
    # The inherited objects and new ones: the child's own core and pool serve them.
    assert not server.is_running()  # the parent's
    mine = frames_served()
    assert mine != worker_pid and mine not in before[0], (mine, worker_pid)
    with Kestrum.AsyncRuntime(cfg, on_result) as own:
        own.predict(b"[7]", "7")
        own.finish()

for what, end in (("sys.exit", lambda: sys.exit(0)), ("the C library's exit", lambda: ctypes.CDLL(None).exit(0)),
                  ("own use", lambda: (own_use(), sys.exit(0)))):
    pid = os.fork()
    if pid == 0:
        try:
            end()
        except SystemExit:
            raise
        except BaseException:
            import traceback
            traceback.print_exc()
            os._exit(1)
        os._exit(2)
    child_ended(pid, what)
    assert (workers(), sockets()) == before, what
    assert frames_served() == worker_pid, what

with multiprocessing.get_context("fork").Pool(2) as pool:
    assert pool.map(square, range(8)) == [x * x for x in range(8)]
assert frames_served() == worker_pid
assert server.is_running()
server.stop()
print("served", flush=True)
"""


def test_forked_children_leave_the_parents_core_and_workers_alone_and_use_their_own(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    zoo = tmp_path / "zoo"
    zoo.mkdir()
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(BIN_DIR), str(BEHAVIOUR), str(zoo)], capture_output=True,
                         text=True, timeout=180, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().splitlines()[-1] == "served", run.stdout + run.stderr


# Every process-wide object and its rule for a forked child, walked one by one: a child made while
# the object is in use, with and without another thread inside it, ends promptly, and the
# parent's object works on. Each scenario is a program of its own, so the test process is never
# forked; it prints "figure: ..." lines of what it measured and "ok" last.
PRELUDE = r"""
import glob, json, os, signal, socket, struct, subprocess, sys, threading, time, traceback
sys.path.insert(0, sys.argv[1])
import numpy as np
import Kestrum
ZOO, FIXTURES = sys.argv[2], sys.argv[3]

def fork_run(body, bound, end="quick"):
    '''body() in a forked child: ("ended", its text) once the child ended by itself, its text what
    body returned (a failed body's text is "failed"), or ("hung", "") when the child was still
    there after bound seconds (it is killed then). The child ends through os._exit, or with
    end="exit" through the interpreter's own exit (sys.exit: finalisation, the modules' ends).'''
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            text = body()
        except BaseException:
            traceback.print_exc()
            text = "failed"
        os.write(write_end, str(text).encode())
        os.close(write_end)
        if end == "exit" and text != "failed":
            sys.exit(0)
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            with os.fdopen(read_end, "rb") as pipe:
                return "ended", pipe.read().decode()
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(read_end)
    return "hung", ""

def wait_until(check, bound, what):
    deadline = time.monotonic() + bound
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)

class Busy:
    '''A thread that runs work over and over until stopped: another thread inside the object.'''
    def __init__(self, work):
        self.stopping = False
        self.rounds = 0
        def run():
            while not self.stopping:
                work()
                self.rounds += 1
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
    def stop(self):
        self.stopping = True
        self.thread.join(60)

def tcp_ask(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as peer:
        payload = json.dumps(command).encode()
        peer.sendall(struct.pack(">I", len(payload)) + payload)
        data = b""
        while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
            piece = peer.recv(65536)
            if not piece:
                return None
            data += piece
        return json.loads(data[4:])

def dummy_cfg(time_ms):
    return json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY",
                                                        "SimulateTime_ms": time_ms}],
                       "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]})

def one_frame(cfg, bound):
    '''The time one DUMMY frame of a runtime of its own took to its result; None past bound.'''
    arrived = threading.Event()
    began = time.monotonic()
    with Kestrum.AsyncRuntime(cfg, lambda result, info, context: arrived.set()) as runtime:
        runtime.predict(b"[1]", "")
        if not arrived.wait(bound):
            return None
        return time.monotonic() - began
"""

SERVERS_LIMITS = r"""
# The servers' connection gate, request budget and bound of bytes in flight are each process's:
# a child that starts its inherited server counts only its own clients.
server = Kestrum.Server(0, ZOO)
server.start()
held = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(2)]
wait_until(lambda: server.accounting()["process"]["connections_open"] == 2, 10, "the parent's connections")

def child():
    server.start()
    seen = server.accounting()["process"]["connections_open"]
    reply = tcp_ask(server.port, {"op": "sleep", "VERSION": 4})
    server.stop()
    return json.dumps([seen, reply])

def hammer():
    # A whole exchange each time: a connection is accepted and answered before the next, so none
    # waits in the listener's backlog once the thread stops.
    tcp_ask(server.port, {"op": "sleep", "VERSION": 4})

for inside in (None, hammer):
    busy = Busy(inside) if inside else None
    for attempt in range(10 if inside else 1):
        outcome, text = fork_run(child, 20)
        print("figure: %s thread inside: %s %s" % ("a" if inside else "no", outcome, text), flush=True)
        assert outcome == "ended" and text != "failed", (outcome, text)
        seen, reply = json.loads(text)
        assert seen == 0 and reply == {"VERSION": 4, "success": True}, (seen, reply)
    if busy:
        busy.stop()
# The hammer's last connections leave the parent's count as the server sees them end.
wait_until(lambda: server.accounting()["process"]["connections_open"] == 2, 10, "the parent's own count")
last = tcp_ask(server.port, {"op": "sleep", "VERSION": 4})
assert last == {"VERSION": 4, "success": True}, last
for sock in held:
    sock.close()
server.stop()
"""

DEVICE_LOCKS = r"""
# The DUMMY devices' named locks: a child opens lock files of its own, so its frames take turns
# with its parent's as another process's do, whether it was forked while the parent held the
# devices or while they were free.
assert one_frame(dummy_cfg(5), 20) is not None  # the parent's core and its device locks exist
for forked_while in ("free", "held"):
    done_at = []
    long_runtime = Kestrum.AsyncRuntime(dummy_cfg(2500), lambda result, info, context: done_at.append(time.monotonic()))
    def child():
        if forked_while == "free":
            time.sleep(0.8)  # the parent takes the devices meanwhile
        took = one_frame(dummy_cfg(5), 15)
        return json.dumps([took, time.monotonic()])
    if forked_while == "held":
        long_runtime.predict(b"[1]", "")
        time.sleep(0.5)  # the devices are taken
        outcome, text = fork_run(child, 20)
    else:
        starter = threading.Timer(0.3, lambda: long_runtime.predict(b"[1]", ""))
        starter.start()
        outcome, text = fork_run(child, 20)
        starter.join()
    long_runtime.finish()
    print("figure: forked while %s: %s %s; the parent's frame ended at %s" % (forked_while, outcome, text, done_at),
          flush=True)
    assert outcome == "ended" and text != "failed", (outcome, text)
    took, child_done = json.loads(text)
    assert took is not None, "the child's frame got no result"
    # Its frame ended only once the parent's had given the devices back.
    assert len(done_at) == 1 and child_done >= done_at[0] - 0.2, (child_done, done_at)
"""

POSTPROCESS = r"""
# A Postprocess object: a child forked while another thread is inside its forward has the
# object's lock of its own and a worker pool of its own.
params = Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": os.path.join(FIXTURES, "behaviour.py")}]}))
post = Kestrum.Postprocess(params)
zeros = [np.full((1, 2, 3), 0, dtype=np.float32)]
parent_worker = post.forward(zeros)["pid"]

def child():
    return str(post.forward(zeros)["pid"])

outcome, text = fork_run(child, 20)
print("figure: no thread inside: %s %s" % (outcome, text), flush=True)
assert outcome == "ended" and text not in ("failed", str(parent_worker)), (outcome, text)

# The other thread's frame runs into the worker's time limit: the object's lock is held for
# seconds meanwhile.
def stuck():
    try:
        post.forward([np.full((1, 2, 3), 2, dtype=np.float32)])
    except Exception:
        pass
inside = threading.Thread(target=stuck)
inside.start()
time.sleep(0.5)
outcome, text = fork_run(child, 20)
inside.join(60)
print("figure: a thread inside: %s %s" % (outcome, text), flush=True)
assert outcome == "ended" and text != "failed", (outcome, text)
assert post.forward(zeros)["sums"] == [0.0]
"""

TRACE_AND_LOG = r"""
# The trace facility and the error log: a child's facility is its own (its own writer, none of
# the parent's records), and no lock of either is held in a child, whatever the parent's threads
# were doing at the fork.
def raise_one():
    try:
        Kestrum.Server(0, ZOO, "no such protocol")
    except Exception:
        pass

raise_one()  # the parent's writer runs

def many_errors():
    for _ in range(3000):
        raise_one()
    return "raised"

began = time.monotonic()
outcome, text = fork_run(many_errors, 60)
print("figure: 3000 errors in a child: %s %s in %.1f s" % (outcome, text, time.monotonic() - began), flush=True)
assert (outcome, text) == ("ended", "raised"), (outcome, text)

# Threads of the core report errors all the time: every frame of the DUMMY model fails.
failing = json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY",
                                                        "SimulateFail": 1}],
                      "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]})
def failing_frames():
    try:
        with Kestrum.AsyncRuntime(failing, lambda result, info, context: None, frame_queue_depth=4) as runtime:
            for _ in range(16):
                runtime.predict(b"[1]", "")
    except Exception:
        pass
busy = Busy(failing_frames)
hung = 0
forks = 400
# A child waiting on a lock a parent's thread held at the fork never ends; one that is only slow
# (on a loaded machine 1 of 400 was once still there after 3 s) ends well within this bound.
bound = 20
for _ in range(forks):
    outcome, text = fork_run(lambda: (raise_one(), "raised")[1], bound)
    hung += outcome == "hung"
busy.stop()
print("figure: %d of %d children forked beside failing frames (%d rounds) did not end within %d s of their "
      "first error" % (hung, forks, busy.rounds, bound), flush=True)
assert hung == 0
raise_one()
"""

PELORIN = r"""
# pelorin's models: a child's copy of a client does nothing at its end (no end frame, no
# shutdown, no wait for the parent's threads), whether the child leaves a model's with block,
# drops its copies or just ends.
import gc
import pelorin
servers = [Kestrum.Server(0, ZOO, protocol) for protocol in ("", "http")]
for server in servers:
    server.start()
for server, scheme in zip(servers, ("asio", "http")):
    url = "%s://127.0.0.1:%d" % (scheme, server.port)
    results = []
    # Only here, so that a child that clears it drops its copies.
    held = {"model": pelorin.AIModel(url, "dummy"), "stream": pelorin.AIModelAsync(url, "dummy", frame_queue_depth=4)}
    expected = held["model"].predict(b"[1]")
    held["stream"].observe_output_stream(lambda result, info: results.append(result))
    held["stream"].start_run()
    held["stream"].predict(b"[2]")
    sent = [1]

    def copies_dropped():
        held["stream"].__exit__(None, None, None)
        held.clear()
        gc.collect()
        return "dropped"

    for inside in (None, lambda: held["stream"].predict(b"[2]")):
        busy = Busy(inside) if inside else None
        for end in ("exit", "quick"):
            began = time.monotonic()
            outcome, text = fork_run(copies_dropped, 15, end)
            print("figure: %s, %s thread inside, the child drops its copies and ends by %s: %s %s in %.2f s" % (
                scheme, "a" if inside else "no", end, outcome, text, time.monotonic() - began), flush=True)
            assert (outcome, text) == ("ended", "dropped"), (scheme, end, outcome, text)
            assert held["model"].predict(b"[1]") == expected, scheme
            held["stream"].predict(b"[2]")
            sent[0] += 1
        if busy:
            busy.stop()
            sent[0] += busy.rounds
    held["stream"].stop_run()
    assert len(results) == sent[0] and all(result == results[0] for result in results), (scheme, len(results), sent)
for server in servers:
    server.stop()
"""

LISTENERS = r"""
# The servers' listening sockets: a child (here an idle worker of a pool) closes its copies, so
# a stopped server's port is free at once.
import multiprocessing
for protocol in ("", "http"):
    server = Kestrum.Server(0, ZOO, protocol)
    server.start()
    port = server.port
    pool = multiprocessing.get_context("fork").Pool(1)
    assert pool.apply(abs, (-1,)) == 1
    server.stop()
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        answered = "accepted"
    except ConnectionRefusedError:
        answered = "refused"
    again = Kestrum.Server(port, ZOO, protocol)
    try:
        again.start()
        restarted = "started"
    except Exception as e:
        restarted = str(e).splitlines()[1] if "\n" in str(e) else str(e)
    print("figure: %s: a connect after the stop %s, a new server on the port %s" % (protocol or "asio", answered,
                                                                                 restarted), flush=True)
    again.stop()
    pool.terminate()
    pool.join()
    assert (answered, restarted) == ("refused", "started"), (answered, restarted)
"""

HAILO = r"""
# The Hailo stand-in's completion engine is each process's: a child's frames complete, and its
# exit does not wait for the parent's engine thread.
cfg = json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "HAILORT", "DeviceType": "HAILO8"}],
                  "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_UINT8", "InputQuantEn": True,
                                   "InputShape": [1, 2, 2, 3]}],
                  "MODEL_PARAMETERS": [{"ModelPath": sys.argv[4]}]})
def hailo_frame():
    arrived = threading.Event()
    with Kestrum.AsyncRuntime(cfg, lambda result, info, context: arrived.set()) as runtime:
        runtime.predict(bytes([3]) * 12, "")
        return arrived.wait(10)
assert hailo_frame()
for end in ("quick", "exit"):
    began = time.monotonic()
    outcome, text = fork_run(lambda: "completed" if hailo_frame() else "no result", 20, end)
    print("figure: the child's frame and %s end: %s %s in %.2f s" % (end, outcome, text, time.monotonic() - began),
          flush=True)
    assert (outcome, text) == ("ended", "completed"), (outcome, text)
assert hailo_frame()
"""

WORKER_GROUP = r"""
# A Python post-processor's worker leads a process group of its own, ended whole: what its code
# started does not outlive a replaced worker.
params = Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": os.path.join(FIXTURES, "spawner.py")}]}))
post = Kestrum.Postprocess(params)
pids = post.forward([np.zeros((1,), dtype=np.float32)])["pids"]
try:
    post.forward([np.full((1,), 3, dtype=np.float32)])  # the worker dies: it is replaced
except Exception:
    pass
def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
deadline = time.monotonic() + 10
while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
    time.sleep(0.05)
left = [pid for pid in pids if alive(pid)]
print("figure: %d of %d processes the replaced worker's code started live on" % (len(left), len(pids)), flush=True)
for pid in left:
    os.kill(pid, signal.SIGKILL)
assert not left
assert post.forward([np.zeros((1,), dtype=np.float32)])["pids"]
"""

SOCKET_DIRECTORIES = r"""
# The post-processor pool's socket directory goes with its process however it ends: children of
# multiprocessing pools that ran post-processors leave none behind.
import concurrent.futures, multiprocessing
sys.path.insert(0, FIXTURES)
import fork_tasks
def directories():
    return glob.glob(os.path.join(os.environ["TMPDIR"], "qv-pproc-*"))
assert not directories()
runs = [("fork", lambda: multiprocessing.get_context("fork").Pool(2)),
        ("fork, one task per child", lambda: multiprocessing.get_context("fork").Pool(1, maxtasksperchild=1)),
        ("forkserver", lambda: multiprocessing.get_context("forkserver").Pool(2)),
        ("spawn", lambda: multiprocessing.get_context("spawn").Pool(2)),
        ("ProcessPoolExecutor", lambda: concurrent.futures.ProcessPoolExecutor(2))]
for name, make in runs:
    pool = make()
    with pool:
        assert list(pool.map(fork_tasks.post_sum, range(3))) == [0.0, 2.0, 4.0], name
    if hasattr(pool, "join"):
        pool.join()
    deadline = time.monotonic() + 10
    while directories() and time.monotonic() < deadline:
        time.sleep(0.05)
    left = directories()
    print("figure: %s: %d socket directories left" % (name, len(left)), flush=True)
    assert not left, (name, left)
"""

OPENVINO = r"""
# The OpenVINO plug-in's runtime and its compiled-model cache (with the cache's lock) are each
# process's: after the parent has run a frame, a child that makes a runtime of its own and a child
# that uses the parent's both get their results and end, and the parent serves on.
cfg = json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
                  "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
                  "MODEL_PARAMETERS": [{"ModelPath": sys.argv[4]}]})
x = np.arange(4, dtype=np.float32)
got = []
arrived = threading.Condition()
def on_result(result, info, context):
    with arrived:
        got.append(result)
        arrived.notify_all()

def frame_text(runtime):
    # The output of one frame of x through the runtime (the model computes x + 3), or its error.
    start = len(got)
    runtime.predict(x.tobytes(), "")
    with arrived:
        if not arrived.wait_for(lambda: len(got) > start, 60):
            return "no result"
    result = got[start]
    error = Kestrum.check_error(result)
    return error if error else json.dumps(result[0]["data"].ravel().tolist())

expected = json.dumps((x + 3).tolist())
inherited = Kestrum.AsyncRuntime(cfg, on_result)
assert frame_text(inherited) == expected

def own_runtime():
    with Kestrum.AsyncRuntime(cfg, on_result) as own:
        text = frame_text(own)
        own.finish()
    return text

for what, body in (("a runtime of its own", own_runtime), ("the inherited runtime", lambda: frame_text(inherited))):
    for end in ("quick", "exit"):
        began = time.monotonic()
        outcome, text = fork_run(body, 90, end)
        print("figure: a child with %s, ending by %s: %s %s in %.2f s" % (what, end, outcome, text,
                                                                          time.monotonic() - began), flush=True)
        assert (outcome, text) == ("ended", expected), (what, end, outcome, text)
        assert frame_text(inherited) == expected, what
inherited.finish()
"""


OBJECTS = {
    "server limits": SERVERS_LIMITS,
    "device locks": DEVICE_LOCKS,
    "Postprocess": POSTPROCESS,
    "trace and error log": TRACE_AND_LOG,
    "pelorin clients": PELORIN,
    "listening sockets": LISTENERS,
    "Hailo stand-in": HAILO,
    "OpenVINO runtime": OPENVINO,
    "worker process group": WORKER_GROUP,
    "socket directories": SOCKET_DIRECTORIES,
}


@pytest.mark.parametrize("name", list(OBJECTS))
def test_a_child_forked_while_an_object_is_in_use_ends_and_leaves_the_parents_working(name, tmp_path):
    zoo = tmp_path / "zoo"
    zoo.mkdir()
    (zoo / "dummy.json").write_text(json.dumps({"ConfigVersion": 11, "Checksum": "c0",
                                                "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
                                                "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]}))
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join([str(BIN_DIR),
                                                                              os.environ.get("PYTHONPATH", "")]))
    extra = ""
    if name == "server limits":
        env["QV_SERVER_LIMITS"] = json.dumps({"connections_max": 8, "connections_per_peer_max": 8})
    if name == "Hailo stand-in":
        if not sorted(BIN_DIR.glob("Brivane--*.qvp")):
            pytest.skip("the Hailo plug-in was not built")
        devices = tmp_path / "devices.json"
        devices.write_text(json.dumps({"devices": [{"id": "0000:01:00.0", "architecture": "HAILO8",
                                                    "board_name": "Board", "serial_number": "SN",
                                                    "part_number": "PN", "product_name": "Product",
                                                    "firmware": [4, 20, 0]}]}))
        model = tmp_path / "small.hef"
        model.write_bytes(b"HEF")
        Path(str(model) + ".json").write_text(json.dumps({
            "async_queue_size": 1, "delay_ms": 20,
            "inputs": [{"name": "in", "type": "UINT8", "order": "NHWC", "shape": [2, 2, 3]}],
            "outputs": [{"name": "classes", "type": "UINT8", "order": "NC", "shape": [1, 1, 8]}]}))
        env["QV_HAILO_STANDIN_DEVICES"] = str(devices)
        extra = str(model)
    if name == "OpenVINO runtime":
        if not sorted(BIN_DIR.glob("Tamsel--*.qvp")):
            pytest.skip("the OpenVINO plug-in was not built")
        sys.path.insert(0, str(FIXTURES.parent))
        try:
            import qv_model_generate
        finally:
            sys.path.remove(str(FIXTURES.parent))
        qv_model_generate.MODELS["lru_3.xml"](str(tmp_path))
        extra = str(tmp_path / "lru_3.xml")
    run = subprocess.run([sys.executable, "-c", PRELUDE + OBJECTS[name], str(BIN_DIR), str(zoo), str(FIXTURES), extra],
                         capture_output=True, text=True, timeout=240, env=env)
    print(run.stdout)
    assert run.returncode == 0, run.stdout + run.stderr
