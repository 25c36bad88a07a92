"""The program's exit while a thread is inside Kestrum.Postprocess.forward: the pool of worker
processes closes to new work, waits for the frame in progress and is never freed under it."""

import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import BIN_DIR

pytest.importorskip("numpy")

# Sleeps past the worker's time limit (4 s for Kestrum.Postprocess) once it has said it began:
# the frame's end, and the replacement of its worker it used to cause, come near the exit.
SLOW = """
import time
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        if tensors[0].ravel()[0] > 0:
            open(BEGAN, "w").close()
            time.sleep(30)
        return 0
"""

# A daemon thread streams into the slow frame; the main thread ends the program the given
# seconds after the frame began.
DAEMON_AT_EXIT = r"""
import json, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import Kestrum
began, delay = sys.argv[3], float(sys.argv[4])
post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": sys.argv[2]}]})))
post.forward([np.zeros(1, dtype=np.float32)])

def stream():
    while True:
        try:
            post.forward([np.ones(1, dtype=np.float32)])
        except RuntimeError as error:
            print("frame failed:", str(error).splitlines()[1], flush=True)

threading.Thread(target=stream, daemon=True).start()
deadline = time.monotonic() + 30
while not os.path.exists(began) and time.monotonic() < deadline:
    time.sleep(0.01)
assert os.path.exists(began)
time.sleep(delay)
print("exiting", flush=True)
"""


def workers_of(pid):
    """The worker processes a program started, found by the parent named on their command line."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        if any(w.endswith(b"pproc_worker.py") for w in words) and b"--parent_pid" in words:
            at = words.index(b"--parent_pid")
            if at + 1 < len(words) and words[at + 1] == str(pid).encode():
                found.append(int(entry))
    return found


def test_a_daemon_thread_whose_frame_outlasts_its_time_limit_at_exit_never_uses_a_freed_pool(tmp_path):
    # Before, at and after the worker's time limit of 4 s: the exit meets the frame in progress,
    # its failure, or the start of its worker's replacement. Under the sanitizer's preload the
    # workers start without it (tests/sanitizer/python).
    delays = [3.6, 3.9, 4.0, 4.1, 4.3, 4.6]
    env = dict(os.environ)

    def one(index):
        began = tmp_path / ("began%d" % index)
        file = tmp_path / ("slow%d.py" % index)
        file.write_text(SLOW.replace("BEGAN", repr(str(began))))
        child = subprocess.Popen([sys.executable, "-c", DAEMON_AT_EXIT, str(BIN_DIR), str(file), str(began),
                                  str(delays[index])], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=env)
        started = time.monotonic()
        try:
            out, err = child.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            return delays[index], None, out, err, 0.0, child.pid
        return delays[index], child.returncode, out, err, time.monotonic() - started, child.pid

    with ThreadPoolExecutor(len(delays)) as runs:
        outcomes = list(runs.map(one, range(len(delays))))
    failures = []
    for delay, returncode, out, err, took, pid in outcomes:
        # But one: a thread that ends at exit inside a call of the bindings is unwound by force, and
        # the bindings' catch clause that passes that unwinding on binds a reference to an object
        # the unwinding has none of, which the sanitizer's null check names.
        reports = [line for line in err.splitlines() if ("ERROR: AddressSanitizer" in line or "runtime error" in line
                   or "corrupted" in line or "double free" in line) and "type 'struct __forced_unwind'" not in line]
        context = "exit %.1f s after the frame began: status %s, %s; out: %r; err: %s" % (
            delay, returncode, reports, out, err[-3000:])
        if returncode != 0 or reports or "exiting" not in out:
            failures.append(context)
            continue
        # A frame that failed says why, in words; none met a pool that was gone.
        for line in out.splitlines():
            if line.startswith("frame failed:"):
                assert "time limit of 4 s exceeded" in line or "the pool is closed, as the program exits" in line, \
                    context
        # The exit waited for the frame in progress, within the worker's time limit and grace.
        assert took < 60, context
        deadline = time.monotonic() + 10
        while workers_of(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not workers_of(pid), context
    assert not failures, "\n\n".join(failures)
