"""Kestrum.Server from several Python threads: every pair of its calls that change the serving
(start, stop, wait, drain, a with-block's exit) beside every call, two threads at once, some
hundreds of rounds each, on both task servers. No call raises, none hangs, and the server ends each
round stopped, with its end table readable. Each pair is a case of its own, which the test run
spreads over its processes (conftest.py's scheduling)."""

import itertools
import os
import random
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
