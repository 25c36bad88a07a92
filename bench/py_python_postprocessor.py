"""Time a Python post-processor adds per frame: a trivial Python post-processor run by a worker
process beside the C++ pass-through post-processor on the same output tensor, at three sizes of
float32 output: [1, 22, 2100] (185 KB), [1, 84, 8400] (2.8 MB, a YOLOv8n at 640) and
[1, 116, 8400] (3.9 MB, for the record). In one run: rounds of the two back to back
(QV_BENCH_ROUNDS, 3) for every size, the figures over all frames and the median of the rounds'
own added times beside them. Goals, on the rounds' median: at most 0.5 ms added at the median at
185 KB and 2 ms at 2.8 MB, 3 ms at the 99th percentile for both.

    .venv/bin/python bench/py_python_postprocessor.py --bin build/bin [--frames 2000]
"""

import argparse
import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import py_bench_common as common  # noqa: E402

# Shape, then the goals of the added time (None: a figure for the record).
SIZES = (
    ((1, 22, 2100), {"median_ms": 0.5, "p99_ms": 3.0}),
    ((1, 84, 8400), {"median_ms": 2.0, "p99_ms": 3.0}),
    ((1, 116, 8400), {"median_ms": None, "p99_ms": None}),
)
NAMES = ("C++ pass-through", "Python worker")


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


def size_measure(cpp, python, shape, frames):
    """The two sides' figures over all rounds, the added time per round and its median."""
    tensor = np.random.default_rng(1).random(shape, dtype=np.float32)
    assert python.forward([tensor])["shape"] == list(shape)
    rows = {name: [] for name in NAMES}
    per_round = []
    rounds = max(1, common.ROUNDS)
    # Rounds of both sides back to back, so that both see the same machine load.
    for _ in range(rounds):
        this_round = {}
        for name, postprocess in zip(NAMES, (cpp, python)):
            this_round[name] = measure(postprocess, tensor, max(1, frames // rounds))
            rows[name].extend(this_round[name])
        python_figures, cpp_figures = figures(this_round[NAMES[1]]), figures(this_round[NAMES[0]])
        per_round.append({key: python_figures[key] - cpp_figures[key] for key in python_figures})
    stats = {name: figures(t) for name, t in rows.items()}
    added = {key: stats[NAMES[1]][key] - stats[NAMES[0]][key] for key in stats[NAMES[0]]}
    added_rounds = {key: statistics.median(r[key] for r in per_round) for key in added}
    return {"sides": stats, "added": added, "added_rounds": per_round, "added_median_of_rounds": added_rounds,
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
    for shape, goals in SIZES:
        figures_of_size = size_measure(cpp, python, shape, arguments.frames)
        figures_of_size["goals_ms"] = goals
        results["x".join(str(extent) for extent in shape)] = figures_of_size
        loads.append(common.load_average())

    print(f"Python post-processor against the C++ pass-through ({arguments.frames} frames of each side at each "
          f"size, {max(1, common.ROUNDS)} rounds; {common.load_text(loads)})")
    print(f"{'float32 tensor':<18} {'C++ median':>10} {'Python':>10} {'added':>10} {'goal':>8} {'met':>4}"
          f" {'C++ p99':>10} {'Python':>10} {'added':>10} {'goal':>8} {'met':>4}")
    for case, f in results.items():
        line = f"{case + ' %.0f KB' % (f['bytes'] / 1000):<18}"
        for key in ("median_ms", "p99_ms"):
            goal = f["goals_ms"][key]
            added = f["added_median_of_rounds"][key]
            line += (f" {f['sides'][NAMES[0]][key]:>10.3f} {f['sides'][NAMES[1]][key]:>10.3f} {added:>10.3f}"
                     f" {'-' if goal is None else '%.1f' % goal:>8}"
                     f" {'-' if goal is None else ('yes' if added <= goal else 'NO'):>4}")
        print(line)
    print("(ms; added: the median of the rounds' own Python minus C++)")
    if arguments.out:
        Path(arguments.out).mkdir(parents=True, exist_ok=True)
        (Path(arguments.out) / "python_postprocessor.json").write_text(json.dumps(
            {"sizes": results, "load_average": loads}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
