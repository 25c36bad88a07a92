"""Kestrum.Server from several Python threads: every pair of its calls that change the serving
(start, stop, wait, drain, a with-block's exit) beside every call, two threads at once, some
hundreds of rounds each, on both task servers. No call raises, none hangs, and the server ends each
round stopped, with its end table readable. Each pair is a case of its own, which the test run
spreads over its processes (conftest.py's scheduling)."""

import itertools
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import Kestrum
from helpers import BIN_DIR
from server_peers import WAIT_S


def with_exit(server):
    with server:
        pass


CHANGING = {
    "start": lambda server: server.start(),
    "stop": lambda server: server.stop(),
    "stop_nowait": lambda server: server.stop(False),
    "wait": lambda server: server.wait(),
    "drain": lambda server: server.drain(0.05),
    "with_exit": with_exit,
}
READING = {
    "is_running": lambda server: server.is_running(),
    "is_ready": lambda server: server.is_ready(),
    "accounting": lambda server: server.accounting(),
    "end_counts": lambda server: server.end_counts(),
}
CALLS = dict(CHANGING, **READING)
PAIRS = sorted(set(itertools.combinations_with_replacement(sorted(CHANGING), 2)) |
               {(changing, reading) for changing in CHANGING for reading in READING})
ROUNDS = int(os.environ.get("QV_TEST_THREAD_ROUNDS", "200"))


def round_run(server, pair, rng):
    """One round of the pair from two threads; the failures seen, as texts."""
    failures = []
    if rng.random() < 0.8:
        server.start()
    barrier = threading.Barrier(2)

    def call(name):
        try:
            barrier.wait(WAIT_S)
            if rng.random() < 0.5:
                time.sleep(rng.uniform(0, 0.001))
            CALLS[name](server)
        except Exception as e:  # noqa: BLE001 - every exception is a failure of the round
            failures.append("%s: %s: %r" % (name, type(e).__name__, e))

    threads = [threading.Thread(target=call, args=(name,), daemon=True) for name in pair]
    for thread in threads:
        thread.start()
    waits = "wait" in pair
    if waits:
        time.sleep(rng.uniform(0, 0.002))
    deadline = time.monotonic() + WAIT_S
    for thread in threads:
        while thread.is_alive() and time.monotonic() < deadline:
            # A wait ends only with the server: a third caller stops it, again should a start of
            # the pair come after the stop.
            if waits:
                server.stop()
            thread.join(0.05 if waits else deadline - time.monotonic())
        if thread.is_alive():
            failures.append("%s did not return within %s s" % (pair, WAIT_S))
            return failures
    server.stop()
    if server.is_running() or server.is_ready():
        failures.append("still running after stop()")
    if not isinstance(server.end_counts(), dict):
        failures.append("end_counts() after stop(): %r" % (server.end_counts(),))
    return failures


@pytest.mark.parametrize("pair", PAIRS, ids="+".join)
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_every_pair_of_calls_from_two_threads(dummy_zoo, protocol, pair):
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    server = Kestrum.Server(0, str(dummy_zoo), protocol, host="127.0.0.1")
    try:
        # Once started, a stopped server shows its table until the next start.
        server.start()
        server.stop()
        for _ in range(ROUNDS):
            failures = round_run(server, pair, rng)
            assert not failures, "seed %d: %s" % (seed, failures)
    finally:
        server.stop()
    # The server starts again after all of it, and serves.
    server.start()
    assert server.is_running() and server.is_ready()
    server.stop()
    assert not server.is_running()


DAEMON_PROGRAM = """
import json, sys, threading, time
import Kestrum
from server_peers import Client
server = Kestrum.Server(0, sys.argv[1], sys.argv[2], host="127.0.0.1")
server.start()
if sys.argv[3] == "wait":
    threading.Thread(target=server.wait, daemon=True).start()
else:
    # A stream held open keeps the drain waiting until stop() ends it.
    streaming = Client(server.port)
    streaming.send({"op": "stream", "VERSION": 4, "name": "dummy"})
    streaming.send(json.dumps({"i": 0}).encode())
    assert streaming.frame() is not None
    threading.Thread(target=server.drain, args=(60,), daemon=True).start()
    deadline = time.monotonic() + 20
    while server.is_ready() and time.monotonic() < deadline:
        time.sleep(0.01)
    if sys.argv[3] == "drain_stop":
        server.stop()  # and end at once, the drain still in its last slice
    else:
        time.sleep(0.2)  # the drain waits for the stream as the program ends
print("ending", flush=True)
"""


@pytest.mark.parametrize("call", ["wait", "drain", "drain_stop"])
def test_a_wait_or_drain_in_a_daemon_thread_lets_the_program_end(dummy_zoo, tmp_path, call):
    """The program ends while a daemon thread waits in wait() or drain() (the drain for a stream, or
    in its last slice after a stop()): exit 0, every time.
    Before, the thread taking the interpreter lock back during the exit aborted the program
    ("terminate called", status 134)."""
    program = tmp_path / "daemon.py"
    program.write_text(DAEMON_PROGRAM)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BIN_DIR), str(Path(__file__).parent)]))
    protocols = ["asio", "http"] if call == "wait" else ["asio"]  # the stream is a TCP one
    for protocol, _ in itertools.product(protocols, range(3)):
        run = subprocess.run([sys.executable, str(program), str(dummy_zoo), protocol, call], env=env,
                             capture_output=True, text=True, timeout=120)
        assert (run.returncode, run.stdout) == (0, "ending\n"), (protocol, run.stderr[-2000:])


# The child: a TCP server whose process may start only a few more threads (the user's task limit,
# RLIMIT_NPROC, under a user of its own), then a stream on each of the connections the parent
# makes; its end counts once the parent is done.
THREAD_LIMIT_CHILD = r"""
import json, os, resource, socket, struct, sys, time
import Kestrum
server = Kestrum.Server(0, sys.argv[1], host="127.0.0.1")
server.start()
# One stream first, which makes what the process's streams make once (the device's threads).
warm = socket.create_connection(("127.0.0.1", server.port))
for payload in (b'{"op": "stream", "VERSION": 4, "name": "dummy"}', b'{"i": 0}', b""):
    warm.sendall(struct.pack(">I", len(payload)) + payload)
while warm.recv(65536):
    pass
warm.close()
deadline = time.monotonic() + 30
while server.accounting()["server"]["handler_threads"] and time.monotonic() < deadline:
    time.sleep(0.01)
threads = len(os.listdir("/proc/self/task"))
resource.setrlimit(resource.RLIMIT_NPROC, (threads + 3, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
print(server.port, flush=True)
sys.stdin.readline()
print(json.dumps(server.end_counts()), flush=True)
server.stop()
"""


def user_of_its_own(shared):
    """Popen's arguments that run a child as a user no one else is (so that the user's task limit
    counts the child's threads alone), its folders in shared."""
    uid = 40000 + os.getpid() % 20000

    def become():
        os.setgid(uid)
        os.setuid(uid)

    # This interpreter's packages, which another user may read, with an interpreter it may run.
    paths = [str(BIN_DIR)] + [path for path in sys.path if "site-packages" in path]
    return {"executable": OTHERS_PYTHON, "preexec_fn": become,
            "env": dict(os.environ, PYTHONPATH=os.pathsep.join(paths), APPDATA=str(shared), HOME=str(shared),
                        XDG_RUNTIME_DIR=str(shared))}


def others_python():
    """An interpreter of this one's version that any user may run: this one, or the system's. Under
    the sanitizer's preload this one is a script that starts the real one (tests/sanitizer/python),
    which is the one to judge."""
    this = os.environ.get("QV_TEST_REAL_PYTHON", sys.executable)
    for candidate in (this, "/usr/bin/python%d.%d" % sys.version_info[:2]):
        real = Path(os.path.realpath(candidate))
        if real.exists() and all(folder.stat().st_mode & 0o001 for folder in real.parents):
            return candidate
    return None


OTHERS_PYTHON = others_python()
ROOT_ONLY = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or OTHERS_PYTHON is None,
                               reason="a user of its own, whose task limit holds, is made by root only, and "
                                      "needs an interpreter any user may run")


@pytest.fixture
def shared(tmp_path):
    """A folder the child's user may use: the pytest folders are the owner's alone, and so is the
    temporary folder of a test process that a parallel run started (its TMPDIR is the run's own)."""
    import shutil
    import tempfile
    folder = Path(tempfile.mkdtemp(prefix="qv_thread_limit_", dir="/tmp"))
    folder.chmod(0o777)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


# One at a time, as it has run since it failed beside other test processes: there its second
# write met the connection that the refusal had closed (the writes are one now).
@pytest.mark.serial
@ROOT_ONLY
def test_a_connection_whose_thread_cannot_start_is_refused_in_words_and_counted(shared):
    """With the user's task limit reached, a TCP connection whose handler thread cannot start gets
    the refusal naming the thread and the limit, and counts as the connection cap's refusals do.
    Before, it was closed or reset without a reply and counted nowhere."""
    (shared / "zoo").mkdir()
    (shared / "zoo" / "dummy.json").write_text(json.dumps(
        {"ConfigVersion": 11, "Checksum": "c0", "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
         "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]}))
    child = subprocess.Popen([sys.executable, "-c", THREAD_LIMIT_CHILD, str(shared / "zoo")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, **user_of_its_own(shared))
    try:
        port = int(child.stdout.readline())
        answers = []
        held = []
        for i in range(12):
            sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
            held.append(sock)
            # The opening and the frame in one write: a refused connection may be closed as soon as
            # its opening is read, and a second write would then meet the closed connection.
            sock.sendall(b"".join(struct.pack(">I", len(payload)) + payload for payload in (
                json.dumps({"op": "stream", "VERSION": 4, "name": "dummy"}).encode(), json.dumps({"i": i}).encode())))
            try:
                head = sock.recv(4, socket.MSG_WAITALL)
                body = sock.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL) if len(head) == 4 else b""
            except OSError as error:
                body = repr(error).encode()
            answers.append(body)
        for sock in held:
            sock.close()
        out, err = child.communicate("done\n", timeout=WAIT_S)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err[-3000:]
    served = [answer for answer in answers if answer.startswith(b"\x81")]  # a msgpack map: the result
    refused = [answer.decode(errors="replace") for answer in answers if answer not in served]
    assert refused and served, answers
    for text in refused:
        assert "refused: its handler thread could not be started" in text and "RLIMIT_NPROC" in text, text
    assert json.loads(out.splitlines()[-1])["refused.connection_cap"] == len(refused), out


# The child: the user's task limit set at the threads the process runs, so that no thread more can
# start, before the core module's import or (runtime) after it, before a runtime runs a frame; what
# it raised, or "no error".
NO_THREAD_MORE_CHILD = r"""
import json, os, resource, sys


def no_thread_more():
    threads = len(os.listdir("/proc/self/task"))
    resource.setrlimit(resource.RLIMIT_NPROC, (threads, resource.getrlimit(resource.RLIMIT_NPROC)[1]))


try:
    if sys.argv[1] == "import":
        no_thread_more()
    import Kestrum
    if sys.argv[1] == "runtime":
        no_thread_more()
        model = {"ConfigVersion": 11, "Checksum": "c0", "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
                 "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]}
        runtime = Kestrum.AsyncRuntime(json.dumps(model), lambda *result: None)
        runtime.predict(b'{"i": 0}', "f")
        runtime.finish()
    print("no error")
except Exception as error:
    print(type(error).__name__, error)
"""


@ROOT_ONLY
@pytest.mark.parametrize("stage, thread", [("import", r'worker thread 1 of \d+ \("QVThreadPool"\) of the task runner'),
                                           ("runtime", r'a result delivery thread \("QVDelivery"\)')])
def test_a_thread_that_cannot_start_is_named_with_the_limits_to_look_at(shared, stage, thread):
    """With the user's task limit reached, the import and a runtime's first frame name the thread
    that could not start and the limits that hold it; before, they said "Resource temporarily
    unavailable" alone."""
    run = subprocess.run([sys.executable, "-c", NO_THREAD_MORE_CHILD, stage], capture_output=True, text=True,
                         timeout=WAIT_S * 2, **user_of_its_own(shared))
    assert run.returncode == 0, run.stderr[-3000:]
    assert re.search(thread + r"('s thread pool)? could not be started \(Resource temporarily unavailable\): .*"
                     r"\(ulimit -u, RLIMIT_NPROC: \d+\)", run.stdout), run.stdout
