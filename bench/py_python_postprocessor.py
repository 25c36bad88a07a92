"""Time a Python post-processor adds per frame: a trivial Python post-processor run by a worker
process on a YOLOv8n-sized output ([1, 22, 2100] floats), beside the C++ pass-through
post-processor on the same tensor, in one run. Goal: at most 1 ms added at the median and 3 ms
at the 99th percentile.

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

    rows = {}
    # Interleaved rounds, so that both sides see the same machine load.
    for name, postprocess in (("C++ pass-through", cpp), ("Python worker", python)) * 2:
        rows.setdefault(name, []).extend(measure(postprocess, tensor, arguments.frames // 2))
    stats = {name: {"median_ms": statistics.median(t), "p99_ms": percentile(t, 0.99)} for name, t in rows.items()}
    added = {key: stats["Python worker"][key] - stats["C++ pass-through"][key] for key in ("median_ms", "p99_ms")}

    print(f"{'post-processor':<20} {'median ms':>10} {'p99 ms':>10}   ({arguments.frames} frames each)")
    for name, s in stats.items():
        print(f"{name:<20} {s['median_ms']:>10.3f} {s['p99_ms']:>10.3f}")
    print(f"{'added by Python':<20} {added['median_ms']:>10.3f} {added['p99_ms']:>10.3f}   goal: 1.000 / 3.000")
    if arguments.out:
        Path(arguments.out).mkdir(parents=True, exist_ok=True)
        (Path(arguments.out) / "python_postprocessor.json").write_text(
            json.dumps({"sides": stats, "added": added}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
