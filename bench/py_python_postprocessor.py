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

    .venv/bin/python bench/py_python_postprocessor.py --bin build/bin [--frames 2000]
"""

import argparse
import json
import statistics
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

# The floor's other process: takes each request whole, as 0MQ's Python binding hands it out by
# default, and answers with a reply of about the size of the worker's result.
FLOOR_PEER = r"""
import sys
import zmq
socket = zmq.Context().socket(zmq.REP)
socket.bind(sys.argv[1])
print("ready", flush=True)
reply = bytes(64)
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

    def __init__(self):
        self._folder = tempfile.TemporaryDirectory(prefix="qv_bench_floor_")
        endpoint = "ipc://" + self._folder.name + "/floor"
        self._peer = subprocess.Popen([sys.executable, "-c", FLOOR_PEER, endpoint], stdout=subprocess.PIPE, text=True)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(HERE.parent / "build" / "bin"))
    parser.add_argument("--frames", type=int, default=2000, help="frames of each side at each size")
    parser.add_argument("--out", default=None, help="folder for python_postprocessor.json")
    arguments = parser.parse_args()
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
          "added over floor)")
    if arguments.out:
        Path(arguments.out).mkdir(parents=True, exist_ok=True)
        (Path(arguments.out) / "python_postprocessor.json").write_text(json.dumps(
            {"sizes": results, "load_average": loads}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
