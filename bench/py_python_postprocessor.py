"""Time a Python post-processor adds per frame, against the least a trip to another process costs:
a trivial Python post-processor run by a worker process beside the C++ pass-through
post-processor on the same output tensor, and beside them the floor, a bare 0MQ request/reply over
ipc to a process that answers at once, the request carrying the same bytes. Three sizes of float32
output: [1, 22, 2100] (185 KB), [1, 84, 8400] (2.8 MB, a YOLOv8n at 640) and [1, 116, 8400]
(3.9 MB, for the record). In one run: rounds of the three back to back (QV_BENCH_ROUNDS, 3) for
every size, the figures over all frames and the median of the rounds' own figures beside them.
Goal, on the rounds' median: the added time (Python minus C++) at most 1.2 times the floor, at the
median and at the 99th percentile, at 185 KB and at 2.8 MB. A goal against the floor measured on the
same machine in the same run holds on a machine whose memory and processes are slower or faster.
Then, at 185 KB, the stage table: where a frame's time goes, step by step, in the worker (started
through py_pp_stage_worker.py, which stamps the end of each step) and in the floor's peer, between
the sender's call and its return, medians over every frame of rounds of the two back to back.

    .venv/bin/python bench/py_python_postprocessor.py --bin build/bin [--frames 2000]
"""

import argparse
import json
import mmap
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zmq

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import py_bench_common as common  # noqa: E402

# Shape, then the goals of the added time as a multiple of the floor (None: a figure for the record).
SIZES = (
    ((1, 22, 2100), {"median_ms": 1.2, "p99_ms": 1.2}),
    ((1, 84, 8400), {"median_ms": 1.2, "p99_ms": 1.2}),
    ((1, 116, 8400), {"median_ms": None, "p99_ms": None}),
)
NAMES = ("C++ pass-through", "Python worker", "0MQ floor")
STAGE_SHAPE = (1, 22, 2100)
STAGE_WORKER = HERE / "py_pp_stage_worker.py"
# The stage table's rows: a step, from one stamp to the next. "start" and "end" are the sender's
# call and its return; the rest are the worker's stamps (py_pp_stage_worker.STAMPS), of which the
# floor's peer has those of FLOOR_STAMPS.
STAGES = (
    ("out: header, tag, copy, send, hand-over, wake-up", "start", "woken"),
    ("tag frame received", "woken", "header_in"),
    ("header: tag check, MessagePack, nonce", "header_in", "header_out"),
    ("tensor frames received", "header_out", "received"),
    ("to the request's handler", "received", "handle_in"),
    ("tensor views", "handle_in", "timed_in"),
    ("time limit armed", "timed_in", "run_in"),
    ("the post-processor's code", "run_in", "run_out"),
    ("time limit disarmed", "run_out", "timed_out"),
    ("result's keys", "timed_out", "handle_out"),
    ("reply MessagePack", "handle_out", "seal_in"),
    ("reply tag", "seal_in", "seal_out"),
    ("reply frame sent", "seal_out", "reply_sent"),
    ("tag frame sent, the reply handed over", "reply_sent", "sent"),
    ("back: hand-over, wake-up, tag check, decode, result", "sent", "end"),
)
STAGE_SUMS = (("whole round trip", "start", "end"), ("the worker's own work", "woken", "sent"),
              ("from its wake-up to its reply's send", "woken", "seal_out"), ("the reply's send", "seal_out", "sent"))
# The floor's peer's stamps: its wake-up, its reply ready to send (after the request's last frame)
# and its reply sent.
FLOOR_STAMPS = ("woken", "seal_out", "sent")

# The floor's other process: takes each request whole, as 0MQ's Python binding hands it out by
# default, and answers with a reply of about the size of the worker's result.
FLOOR_PEER = r"""
import sys
import zmq
socket = zmq.Context().socket(zmq.REP)
socket.bind(sys.argv[1])
print("ready", flush=True)
reply = bytes(64)
if len(sys.argv) > 2:  # the stage table's: each request's wake-up and reply stamped into this file
    import mmap, struct, time
    stamps = open(sys.argv[2], "r+b")
    rows = mmap.mmap(stamps.fileno(), 0)
    row, now, written = struct.Struct("<3d"), time.perf_counter, 0
    while True:
        frames = [socket.recv()]
        woken = now()
        while socket.rcvmore:
            frames.append(socket.recv())
        if frames == [b"stop"]:
            socket.send(b"stopped")
            break
        ready = now()
        socket.send(reply)
        if written < len(rows) // row.size:
            row.pack_into(rows, written * row.size, woken, ready, now())
            written += 1
while True:
    frames = socket.recv_multipart()
    if frames == [b"stop"]:
        socket.send(b"stopped")
        break
    socket.send(reply)
"""


class ZmqFloor:
    """A bare 0MQ request/reply over ipc to a process of its own, in the shape of the worker's
    request (a header frame and the tensor's bytes), measured as the post-processors are."""

    def __init__(self, stamps_path=None):
        self._folder = tempfile.TemporaryDirectory(prefix="qv_bench_floor_")
        endpoint = "ipc://" + self._folder.name + "/floor"
        self._peer = subprocess.Popen([sys.executable, "-c", FLOOR_PEER, endpoint] + ([stamps_path] if stamps_path else []),
                                      stdout=subprocess.PIPE, text=True)
        if self._peer.stdout.readline().strip() != "ready":
            raise RuntimeError("the floor's peer did not start")
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.REQ)
        self._socket.setsockopt(zmq.LINGER, 0)
        self._socket.connect(endpoint)
        self._header = bytes(96)

    def forward(self, tensors):
        self._socket.send_multipart([self._header] + [memoryview(t).cast("B") for t in tensors])
        return self._socket.recv()

    def close(self):
        try:
            self._socket.send(b"stop")
            self._socket.recv()
        finally:
            self._socket.close()
            self._context.term()
            try:
                self._peer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._peer.kill()
                self._peer.wait()
            self._folder.cleanup()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def measure(postprocess, tensor, frames):
    for _ in range(50):  # warm-up
        postprocess.forward([tensor])
    times = []
    for _ in range(frames):
        start = time.perf_counter()
        postprocess.forward([tensor])
        times.append((time.perf_counter() - start) * 1000.0)
    return times


def figures(times):
    return {"median_ms": statistics.median(times), "p99_ms": percentile(times, 0.99)}


def size_measure(sides, shape, frames):
    """The three sides' figures over all rounds; per round and as the median of the rounds, the
    added time and its multiple of the floor."""
    tensor = np.random.default_rng(1).random(shape, dtype=np.float32)
    assert sides[1].forward([tensor])["shape"] == list(shape)
    rows = {name: [] for name in NAMES}
    per_round = []
    rounds = max(1, common.ROUNDS)
    # Rounds of the three back to back, so that all see the same machine load.
    for _ in range(rounds):
        this_round = {}
        for name, side in zip(NAMES, sides):
            this_round[name] = measure(side, tensor, max(1, frames // rounds))
            rows[name].extend(this_round[name])
        cpp_figures, python_figures, floor_figures = (figures(this_round[name]) for name in NAMES)
        added = {key: python_figures[key] - cpp_figures[key] for key in python_figures}
        per_round.append({"added": added, "over_floor": {key: added[key] / floor_figures[key] for key in added}})
    stats = {name: figures(t) for name, t in rows.items()}
    added = {key: stats[NAMES[1]][key] - stats[NAMES[0]][key] for key in stats[NAMES[0]]}
    return {"sides": stats, "added": added, "over_floor": {key: added[key] / stats[NAMES[2]][key] for key in added},
            "rounds_figures": per_round,
            "added_median_of_rounds": {key: statistics.median(r["added"][key] for r in per_round) for key in added},
            "over_floor_median_of_rounds": {key: statistics.median(r["over_floor"][key] for r in per_round)
                                            for key in added},
            "bytes": int(tensor.nbytes), "rounds": rounds, "frames": frames}


def stamp_file(folder, name, rows, columns):
    """A file of rows of float64 stamps, zeros until written."""
    path = os.path.join(folder, name)
    with open(path, "wb") as file:
        file.truncate(rows * columns * 8)
    return path


def stamps_read(path, columns):
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as rows:
        row = struct.Struct("<%dd" % columns)
        return [row.unpack_from(rows, i * row.size) for i in range(len(rows) // row.size)]


def calls_logged(side, tensor, count, log):
    for _ in range(count):
        start = time.perf_counter()
        side.forward([tensor])
        log.append((start, time.perf_counter()))


def steps_of(calls, rows, names, measured):
    """Each step's durations (us) over the measured calls whose stamps lie in order within them."""
    steps = {label: [] for label, _, _ in STAGES + STAGE_SUMS}
    skipped = 0
    for index, ((start, end), row) in enumerate(zip(calls, rows)):
        if index not in measured:
            continue
        at = dict(zip(names, row), start=start, end=end)
        if not start <= at["woken"] <= at["sent"] <= end:
            skipped += 1  # not this call's stamps: the rows would be out of step
            continue
        for label, first, last in STAGES + STAGE_SUMS:
            if first in at and last in at:
                steps[label].append((at[last] - at[first]) * 1e6)
    return {label: statistics.median(values) for label, values in steps.items() if values}, skipped


def child_run(arguments):
    """In a process of its own, since the worker pool is one per process and starts its workers on
    the interpreter Kestrum finds at its import: the worker program started through a wrapper,
    either stamped step by step at 185 KB (the stage table) or as it is, with the figures of every
    size (to set two worker programs side by side)."""
    folder = tempfile.TemporaryDirectory(prefix="qv_bench_stages_")
    sys.path.insert(0, str(HERE))
    import py_pp_stage_worker as stage_worker

    names = stage_worker.STAMPS
    rows = 2 * arguments.frames + 400
    worker_file = stamp_file(folder.name, "worker", rows, len(names))
    floor_file = stamp_file(folder.name, "floor", rows, len(FLOOR_STAMPS))
    wrapper = os.path.join(folder.name, "python")
    # Kestrum starts "<interpreter> <worker program> <options>": the stamping wrapper in its place,
    # or the program asked for, or both.
    program = '"%s"' % arguments.program if arguments.program else '"$worker"'
    stamping = '"%s" ' % STAGE_WORKER if arguments.stamped else ""
    with open(wrapper, "w") as file:
        file.write('#!/bin/sh\nworker="$1"\nshift\nexport %s=%s\nexec "%s" %s%s "$@"\n' % (
            stage_worker.STAGE_FILE_VARIABLE, worker_file, sys.executable, stamping, program))
    os.chmod(wrapper, 0o700)
    interpreter, sys.executable = sys.executable, wrapper  # read by Kestrum at its import
    sys.path.insert(0, arguments.bin)
    import Kestrum

    sys.executable = interpreter  # the floor's peer's
    np.empty(16 << 20, dtype=np.uint8)
    python = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps(
        {"POST_PROCESS": [{"PythonFile": str(HERE / "trivial_postprocessor.py")}]})))
    tensor = np.random.default_rng(1).random(STAGE_SHAPE, dtype=np.float32)
    if not arguments.stamped:
        cpp = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"OutputPostprocessType": "None"}]})))
        floor = ZmqFloor()
        try:
            figures = {"x".join(str(extent) for extent in shape): size_measure((cpp, python, floor), shape,
                                                                              arguments.frames)
                       for shape, _ in SIZES}
        finally:
            floor.close()
        Path(arguments.child).write_text(json.dumps(figures))
        return 0

    floor = ZmqFloor(floor_file)
    logs = {"worker": [], "floor": []}
    measured = {"worker": set(), "floor": set()}
    rounds = max(1, common.ROUNDS)
    try:
        for _ in range(rounds):
            for side, log in (("worker", logs["worker"]), ("floor", logs["floor"])):
                postprocess = python if side == "worker" else floor
                calls_logged(postprocess, tensor, 50, log)  # warm-up
                first = len(log)
                calls_logged(postprocess, tensor, max(1, arguments.frames // rounds), log)
                measured[side].update(range(first, len(log)))
    finally:
        floor.close()
    worker_steps, worker_skipped = steps_of(logs["worker"], stamps_read(worker_file, len(names)), names,
                                            measured["worker"])
    floor_steps, floor_skipped = steps_of(logs["floor"], stamps_read(floor_file, len(FLOOR_STAMPS)), FLOOR_STAMPS,
                                          measured["floor"])
    Path(arguments.child).write_text(json.dumps({
        "worker_us": worker_steps, "floor_us": floor_steps, "skipped": worker_skipped + floor_skipped,
        "frames": arguments.frames, "rounds": rounds, "bytes": int(tensor.nbytes), "program": arguments.program}))
    return 0


def child_start(bin_dir, frames, stamped=True, program=None):
    """child_run's figures, from a process of its own."""
    with tempfile.TemporaryDirectory(prefix="qv_bench_child_") as folder:
        out = os.path.join(folder, "figures.json")
        command = [sys.executable, str(Path(__file__).resolve()), "--bin", bin_dir, "--frames", str(frames),
                   "--child", out] + (["--stamped"] if stamped else []) + (["--program", program] if program else [])
        subprocess.run(command, check=True, timeout=1800)
        return json.loads(Path(out).read_text())


def stages_print(stages, loads):
    print(f"Where a frame's time goes at {stages['bytes'] / 1000:.0f} KB, Python worker and 0MQ floor "
          f"(median us over {stages['frames']} frames of each in {stages['rounds']} rounds of the two back to back; "
          f"{common.load_text(loads)})")
    rows = []
    for label, _, _ in STAGES + STAGE_SUMS:
        worker, floor = stages["worker_us"].get(label), stages["floor_us"].get(label)
        rows.append([label, "%.1f" % worker if worker is not None else "-", "%.1f" % floor if floor is not None else ""])
    common.table_print("", ["step", "worker", "floor"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(HERE.parent / "build" / "bin"))
    parser.add_argument("--frames", type=int, default=2000, help="frames of each side at each size")
    parser.add_argument("--out", default=None, help="folder for python_postprocessor.json")
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--stamped", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--program", default=None, help="the worker program to time in the child, in place of "
                        "the module's own (to set two versions side by side)")
    arguments = parser.parse_args()
    if arguments.child:
        return child_run(arguments)
    sys.path.insert(0, arguments.bin)
    import Kestrum

    # One large block allocated and freed first: the C heap then serves blocks of these sizes
    # from memory it keeps, as in any process that has handled a frame of that size, rather than
    # mapping and faulting in fresh pages for every one (which the C++ side's result does, and
    # which only a Python worker that freed its own blocks would otherwise have spared it).
    np.empty(16 << 20, dtype=np.uint8)
    cpp = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"OutputPostprocessType": "None"}]})))
    python = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps(
        {"POST_PROCESS": [{"PythonFile": str(HERE / "trivial_postprocessor.py")}]})))

    loads = [common.load_average()]
    results = {}
    floor = ZmqFloor()
    try:
        for shape, goals in SIZES:
            figures_of_size = size_measure((cpp, python, floor), shape, arguments.frames)
            figures_of_size["goals_over_floor"] = goals
            results["x".join(str(extent) for extent in shape)] = figures_of_size
            loads.append(common.load_average())
    finally:
        floor.close()

    print(f"Python post-processor against the C++ pass-through and the bare 0MQ floor ({arguments.frames} frames "
          f"of each side at each size, {max(1, common.ROUNDS)} rounds; {common.load_text(loads)})")
    print(f"{'float32 tensor':<18} {'':>6} {'C++':>8} {'Python':>8} {'added':>8} {'floor':>8} {'x floor':>8}"
          f" {'goal':>6} {'met':>4}")
    for case, f in results.items():
        for key, label in (("median_ms", "median"), ("p99_ms", "p99")):
            goal = f["goals_over_floor"][key]
            over = f["over_floor_median_of_rounds"][key]
            print(f"{case + ' %.0f KB' % (f['bytes'] / 1000) if key == 'median_ms' else '':<18} {label:>6}"
                  f" {f['sides'][NAMES[0]][key]:>8.3f} {f['sides'][NAMES[1]][key]:>8.3f}"
                  f" {f['added_median_of_rounds'][key]:>8.3f} {f['sides'][NAMES[2]][key]:>8.3f} {over:>8.2f}"
                  f" {'-' if goal is None else '%.1f' % goal:>6}"
                  f" {'-' if goal is None else ('yes' if over <= goal else 'NO'):>4}")
    print("(ms; added: the median of the rounds' own Python minus C++; x floor: the median of the rounds' own "
          "added over floor)\n")
    stage_loads = [common.load_average()]
    stages = child_start(arguments.bin, arguments.frames)
    stage_loads.append(common.load_average())
    stages_print(stages, stage_loads)
    if stages["skipped"]:
        print("(%d frames left out: their stamps were not in step with their calls)" % stages["skipped"])
    results["stages_185KB"] = dict(stages, load_average=stage_loads)
    if arguments.out:
        Path(arguments.out).mkdir(parents=True, exist_ok=True)
        (Path(arguments.out) / "python_postprocessor.json").write_text(json.dumps(
            {"sizes": {k: v for k, v in results.items() if k != "stages_185KB"}, "stages": results["stages_185KB"],
             "load_average": loads}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
