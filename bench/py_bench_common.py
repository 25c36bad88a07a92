"""Shared pieces of the Python benchmarks that set the in-process pipeline (Kestrum.AsyncRuntime
on the OpenVINO plug-in) against a plain Python program around OpenVINO's own AsyncInferQueue.

Every measurement runs in a subprocess of its own, so that one side's libraries, threads and
memory peak never touch the other's; the parent only starts the workers, collects the figures
each prints as one JSON line, prints a table and writes the figures to a JSON file."""

import argparse
import importlib.util
import io
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
YOLO_PARAMS = REPO / "zoo" / "yolov8n_320_nudenet" / "yolov8n_320_nudenet.json"
PHOTO = REPO / ".cache" / "assets" / "astronaut.png"

SYSTEM = "Kestrum"  # the in-process pipeline
BASELINE = "OpenVINO"  # the plain Python program around AsyncInferQueue

# A measurement lasts at least this long and covers at least this many frames (both).
MIN_SECONDS = float(os.environ.get("QV_BENCH_SECONDS", "6"))
MIN_FRAMES = int(os.environ.get("QV_BENCH_FRAMES", "200"))
WARMUP_FRAMES = 32
# Each side is measured this many times, in rounds of one measurement of every side back to back;
# the tables give the best round and the median of the rounds' own ratios (the machine may be
# shared: interference only ever slows a run down, and it comes and goes between rounds).
ROUNDS = int(os.environ.get("QV_BENCH_ROUNDS", "3"))


def resnet50_path() -> Path:
    """The ResNet-50 topology the onnx wheel ships for its backend tests (full compute,
    generated weights)."""
    spec = importlib.util.find_spec("onnx")
    if spec is None or not spec.submodule_search_locations:
        raise RuntimeError("the onnx package is not installed (run scripts/setup)")
    path = Path(list(spec.submodule_search_locations)[0]) / "backend" / "test" / "data" / "light" / "light_resnet50.onnx"
    if not path.is_file():
        raise RuntimeError("%s is missing" % path)
    return path


def yolo_params() -> dict:
    """The zoo's YOLOv8n parameters with the model and label files resolved in the zoo folder."""
    params = json.loads(YOLO_PARAMS.read_text())
    model = params["MODEL_PARAMETERS"][0]
    model["ModelPath"] = str(YOLO_PARAMS.parent / model["ModelPath"])
    post = params["POST_PROCESS"][0]
    if post.get("LabelsPath"):
        post["LabelsPath"] = str(YOLO_PARAMS.parent / post["LabelsPath"])
    return params


def yolo_labels() -> dict:
    params = json.loads(YOLO_PARAMS.read_text())
    return {int(k): v for k, v in json.loads((YOLO_PARAMS.parent / params["POST_PROCESS"][0]["LabelsPath"]).read_text()).items()}


def timing_find(result):
    """The "Timing" object the system attaches to a result under MeasureTime."""
    items = result if isinstance(result, list) else [result]
    for item in items:
        if isinstance(item, dict) and isinstance(item.get("Timing"), dict):
            return item["Timing"]
    return None


def jpeg_frame(size: int) -> bytes:
    """The photo fitted into the model's square input (aspect kept, padded at the right and
    bottom with grey) as JPEG bytes: the frame both sides decode for every inference."""
    from PIL import Image

    image = Image.open(PHOTO).convert("RGB")
    scale = size / max(image.size)
    fitted = image.resize((round(image.width * scale), round(image.height * scale)), Image.BILINEAR)
    canvas = Image.new("RGB", (size, size), (114, 114, 114))
    canvas.paste(fitted, (0, 0))
    encoded = io.BytesIO()
    canvas.save(encoded, format="JPEG", quality=95)
    return encoded.getvalue()


def peak_rss_mib() -> float:
    """Peak resident set of this process so far (VmHWM), in MiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class ResultCounter:
    """Counts results delivered on other threads; `wait_for(n)` blocks until n arrived."""

    def __init__(self):
        self.count = 0
        self.errors = []
        self.last = None
        self.condition = threading.Condition()

    def add(self, result=None, error=None):
        with self.condition:
            self.count += 1
            if error is not None:
                self.errors.append(error)
            else:
                self.last = result
            self.condition.notify_all()

    def wait_for(self, n: int, timeout_s: float = 600.0):
        with self.condition:
            if not self.condition.wait_for(lambda: self.count >= n, timeout_s):
                raise RuntimeError("only %d of %d results within %.0f s" % (self.count, n, timeout_s))


def throughput_run(submit, drain, counter: ResultCounter) -> dict:
    """Frames per second with as many frames in flight as the side allows: warm-up frames first
    (not counted), then frames until both the minimum time and the minimum count are reached.
    `submit(i)` blocks while the side's queue is full; `drain()` waits for every result."""
    for i in range(WARMUP_FRAMES):
        submit(i)
    drain()
    counter.wait_for(WARMUP_FRAMES)
    start_count = counter.count
    cpu_start = cpu_seconds()
    faults_start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    frames = 0
    while frames < MIN_FRAMES or time.perf_counter() - start < MIN_SECONDS:
        submit(frames)
        frames += 1
    drain()
    counter.wait_for(start_count + frames)
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds() - cpu_start
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults_start
    return {"frames": frames, "seconds": elapsed, "fps": frames / elapsed, "cpu_ms_per_frame": cpu * 1e3 / frames,
            "page_faults_per_frame": faults / frames, "load_average": os.getloadavg()[0]}


def cpu_seconds() -> float:
    """Processor time of every thread of this process so far (user and system)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def latency_run(run_one, after_warmup) -> dict:
    """Per-frame latency with one frame in flight: `run_one()` submits a frame, waits for its
    result and returns the seconds from submission to the result in the user's hands;
    `after_warmup()` drops what the warm-up frames left behind."""
    for _ in range(WARMUP_FRAMES):
        run_one()
    after_warmup()
    samples = []
    start = time.perf_counter()
    while len(samples) < MIN_FRAMES or time.perf_counter() - start < MIN_SECONDS:
        samples.append(run_one())
    return latency_figures(samples)


def latency_figures(samples) -> dict:
    ms = sorted(s * 1000.0 for s in samples)
    p99 = ms[min(len(ms) - 1, max(0, int(round(0.99 * len(ms))) - 1))]
    return {"frames": len(ms), "median_ms": statistics.median(ms), "p99_ms": p99, "mean_ms": statistics.fmean(ms),
            "min_ms": ms[0]}


# ---- workers ----

def kestrum_import(bin_dir: str):
    sys.path.insert(0, bin_dir)
    import Kestrum  # noqa: E402  (the built module, found through bin_dir)

    return Kestrum


def openvino_compile(model_path: str):
    """The baseline's model: compiled for the CPU with the throughput hint, as a user who wants
    frames per second does."""
    import openvino as ov

    core = ov.Core()
    compiled = core.compile_model(model_path, "CPU", {"PERFORMANCE_HINT": "THROUGHPUT"})
    return compiled, int(compiled.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS"))


def is_error_result(result) -> bool:
    return isinstance(result, dict) and result.get("success") is False


def errors_report(side: str, figures: dict) -> bool:
    """Prints a side's failed frames; true when there were any."""
    if not figures.get("errors"):
        return False
    print("%s: %d frames failed, the first with: %s" % (side, figures["errors"], figures.get("first_error", "")))
    return True


def worker_finish(figures: dict):
    """Ends a worker: its figures (with the process's memory peak) as the last line of stdout."""
    figures["peak_rss_mib"] = peak_rss_mib()
    sys.stdout.write("\n" + json.dumps(figures) + "\n")
    sys.stdout.flush()


# ---- parent ----

def worker_run(script: str, args) -> dict:
    """Runs `script --worker args...` in a fresh interpreter and returns the figures it prints."""
    command = [sys.executable, script, "--worker"] + [str(a) for a in args]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=900)
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    if done.returncode != 0 or not lines:
        raise RuntimeError("worker %s failed (exit %d):\n%s%s" % (" ".join(command[2:]), done.returncode,
                                                                   done.stdout[-2000:], done.stderr[-4000:]))
    return json.loads(lines[-1])


def sides_measure(script: str, side_args: dict, best) -> dict:
    """Runs every side once per round, ROUNDS rounds, in the same order each round (A, B, A, B,
    ...). The sides of one round run back to back, so a round's ratio compares like with like on
    a shared machine, where one round of a side can run twice as slow as the next and the best
    rounds of two sides may come from a quiet and a busy minute. `side_args` maps each side, in
    its order, to a function of the round so far (side -> figures) that gives the side's worker
    arguments; `best(figures)` is the figure to maximise. Returns each side's best round with all
    its rounds beside it, and the load averages around the rounds under "load_average"."""
    rounds, loads = [], [load_average()]
    for _ in range(max(1, ROUNDS)):
        this_round = {}
        for side, args in side_args.items():
            this_round[side] = worker_run(script, [side] + list(args(this_round)))
        rounds.append(this_round)
        loads.append(load_average())
    chosen = {}
    for side in side_args:
        runs = [r[side] for r in rounds]
        chosen[side] = dict(max(runs, key=best), rounds=[{k: v for k, v in run.items() if k in ROUND_KEYS}
                                                         for run in runs])
    chosen["load_average"] = loads
    return chosen


ROUND_KEYS = ("fps", "frames", "seconds", "cpu_ms_per_frame", "median_ms", "p99_ms", "min_ms", "peak_rss_mib",
              "load_average")


def paired_ratio(a: dict, b: dict, key: str) -> dict:
    """The ratio a/b of one figure: of the two sides' best rounds ("best"), each round's own
    ("rounds", a and b having run back to back) and the median of those ("median"), the figure
    that holds on a busy machine."""
    rounds = [x[key] / y[key] for x, y in zip(a["rounds"], b["rounds"])]
    return {"best": a[key] / b[key], "median": statistics.median(rounds), "rounds": rounds}


def paired_difference(a: dict, b: dict, key: str) -> dict:
    """As `paired_ratio`, for the difference a - b (added latency)."""
    rounds = [x[key] - y[key] for x, y in zip(a["rounds"], b["rounds"])]
    return {"best": a[key] - b[key], "median": statistics.median(rounds), "rounds": rounds}


def load_average() -> float:
    """The machine's load average over the last minute."""
    return os.getloadavg()[0]


def load_text(loads) -> str:
    """The load averages taken around a table's rounds, for its title: a figure taken beside
    other work is read against it (a load near or above the CPU count slows every side)."""
    loads = list(loads)
    return "load average %.1f-%.1f over the rounds, %d CPUs" % (min(loads), max(loads), os.cpu_count() or 0)


def parser_make(description: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--bin", default=str(REPO / "build" / "bin"), help="folder of the built Kestrum module")
    parser.add_argument("--out", default=str(REPO / "build" / "bench"), help="folder of the JSON figures")
    parser.add_argument("--worker", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    return parser


def machine_info() -> dict:
    import openvino

    return {"cpu_count": os.cpu_count(), "machine": platform.machine(), "python": platform.python_version(),
            "openvino": openvino.__version__.split("-")[0], "min_seconds": MIN_SECONDS, "min_frames": MIN_FRAMES,
            "warmup_frames": WARMUP_FRAMES, "rounds": ROUNDS, "load_average": os.getloadavg()}


def figures_write(out_dir: str, name: str, figures: dict) -> Path:
    path = Path(out_dir) / (name + ".json")
    path.parent.mkdir(parents=True, exist_ok=True)
    figures = dict(figures, machine=machine_info(), time=time.strftime("%Y-%m-%dT%H:%M:%S%z"))
    path.write_text(json.dumps(figures, indent=2) + "\n")
    return path


def table_print(title: str, header, rows):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(header)]
    print(title)
    print("  " + "  ".join(str(h).ljust(w) if i == 0 else str(h).rjust(w) for i, (h, w) in enumerate(zip(header, widths))))
    for row in rows:
        print("  " + "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(row, widths))))
    print()
