"""A process that uses Kestrum forks: its children end through sys.exit and through the C
library's exit without touching the parent's threads, server, worker processes or socket
directory, a child that uses Kestrum itself gets its own core and worker pool, and a
multiprocessing pool beside Kestrum comes and goes; the parent serves its next frames all the
same. The scenario runs in a process of its own, so the test process is never forked."""

import os
import subprocess
import sys
from pathlib import Path

from conftest import BIN_DIR

BEHAVIOUR = Path(__file__).resolve().parents[1] / "fixtures" / "python_postprocessors" / "behaviour.py"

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
