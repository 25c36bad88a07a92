"""Time a Python post-processor adds per frame: a trivial Python post-processor run by a worker
process on a YOLOv8n-sized output ([1, 22, 2100] floats), beside the C++ pass-through
post-processor on the same tensor, in one run: rounds of the two back to back (QV_BENCH_ROUNDS,
3), the figures over all frames and the median of the rounds' own added times beside them.
Goal, on the rounds' median: at most 1 ms added at the median and 3 ms at the 99th percentile.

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

GOALS_MS = {"median_ms": 1.0, "p99_ms": 3.0}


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(HERE.parent / "build" / "bin"))
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--out", default=None, help="folder for python_postprocessor.json")
    arguments = parser.parse_args()
    sys.path.insert(0, arguments.bin)
    import Kestrum

    tensor = np.random.default_rng(1).random((1, 22, 2100), dtype=np.float32)
    cpp = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"OutputPostprocessType": "None"}]})))
    python = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps(
        {"POST_PROCESS": [{"PythonFile": str(HERE / "trivial_postprocessor.py")}]})))
    assert python.forward([tensor])["shape"] == [1, 22, 2100]

    names = ("C++ pass-through", "Python worker")
    rows = {name: [] for name in names}
    per_round = []
    loads = [common.load_average()]
    rounds = max(1, common.ROUNDS)
    # Rounds of both sides back to back, so that both see the same machine load.
    for _ in range(rounds):
        this_round = {}
        for name, postprocess in zip(names, (cpp, python)):
            this_round[name] = measure(postprocess, tensor, max(1, arguments.frames // rounds))
            rows[name].extend(this_round[name])
        per_round.append({key: figure(this_round[names[1]]) - figure(this_round[names[0]])
                          for key, figure in (("median_ms", statistics.median),
                                              ("p99_ms", lambda t: percentile(t, 0.99)))})
        loads.append(common.load_average())
    stats = {name: {"median_ms": statistics.median(t), "p99_ms": percentile(t, 0.99)} for name, t in rows.items()}
    added = {key: stats[names[1]][key] - stats[names[0]][key] for key in GOALS_MS}
    added_rounds = {key: statistics.median(r[key] for r in per_round) for key in GOALS_MS}

    print(f"Python post-processor against the C++ pass-through ({arguments.frames} frames each, {rounds} rounds; "
          f"{common.load_text(loads)})")
    print(f"{'post-processor':<28} {'median ms':>10} {'p99 ms':>10}")
    for name, s in stats.items():
        print(f"{name:<28} {s['median_ms']:>10.3f} {s['p99_ms']:>10.3f}")
    print(f"{'added by Python':<28} {added['median_ms']:>10.3f} {added['p99_ms']:>10.3f}")
    print(f"{'added, median of rounds':<28} {added_rounds['median_ms']:>10.3f} {added_rounds['p99_ms']:>10.3f}")
    print(f"{'goal':<28} {GOALS_MS['median_ms']:>10.3f} {GOALS_MS['p99_ms']:>10.3f}")
    print(f"{'met':<28} " + " ".join("%10s" % ("yes" if added_rounds[k] <= GOALS_MS[k] else "NO") for k in GOALS_MS))
    if arguments.out:
        Path(arguments.out).mkdir(parents=True, exist_ok=True)
        (Path(arguments.out) / "python_postprocessor.json").write_text(json.dumps(
            {"sides": stats, "added": added, "added_rounds": per_round, "added_median_of_rounds": added_rounds,
             "goals_ms": GOALS_MS, "frames": arguments.frames, "rounds": rounds, "load_average": loads}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
