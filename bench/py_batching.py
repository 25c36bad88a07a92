"""Whether the demo's YOLOv8n detector runs faster than OpenVINO's throughput default when the frames
of concurrent streams are batched, or when its stream and thread counts are fitted to the cores the
process may use; each against the default at the same depth (frames in flight), with the latency of
one frame in flight beside it.

Inference, on the model file as the OpenVINO plug-in compiles it (the throughput hint) and on one
ready frame of the photo (the served detector's rate is its inference's):
- "default": the hint alone, an AsyncInferQueue of `depth` jobs, one frame each;
- "batch N" (2, 4, 8): the same compiled model fed N frames an inference (depth / N jobs), each
  batch copied once into its request, as a batcher gathering the frames of several streams would:
  the most such a batcher could reach. Its one-frame latency is the default's (a lone frame runs
  as a batch of one on the same model) plus the bounded wait it gives a batch to fill
  (`WAIT_MS`), stated as that sum; the latency of one whole batch alone stands beside it;
- "S streams x T threads": the hint with NUM_STREAMS and INFERENCE_NUM_THREADS set, as the plug-in
  sets them from the model's OPENVINO_NUM_STREAMS and OPENVINO_INFERENCE_NUM_THREADS: streams 1, 2,
  half and all of the process's cores, threads all of them.
The served detector: a Kestrum.Server over TCP on JPEG frames at the same depth, pelorin's
AIModelAsync streaming, the zoo's detector as it stands against copies of it that set those two
settings for each fitted pair.

A variant counts as a gain when the median of the rounds' own rate ratios reaches `GAIN` while
its one-frame latency stays within `LATENCY_LIMIT` of the default's. Each round measures every
side once, back to back; every side runs in a process of its own with the cores this one has."""

import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402
import py_serving as serving  # noqa: E402

NAME = "batching"
GAIN = 1.10  # rate against the default at the same depth
LATENCY_LIMIT = 1.10  # one-frame latency against the default's
BATCHES = (2, 4, 8)
WAIT_MS = 1.0  # a batcher's bounded wait for a batch to fill
DEPTH = int(os.environ.get("QV_BATCHING_DEPTH", "32"))
DEFAULT = "default"
SERVED_DEFAULT = "served default"


def cores() -> int:
    """The processors this process may run on (a slot or taskset narrows them), which OpenVINO
    sizes its streams by."""
    return len(os.sched_getaffinity(0))


def fitted_pairs(n: int) -> list:
    """(streams, threads) pairs fitted to n cores: every thread of the process's cores, split
    into 1, 2, n / 2 and n streams."""
    return [(s, n) for s in sorted({1, min(2, n), max(1, n // 2), n})]


def pair_label(streams: int, threads: int) -> str:
    return "%d streams x %d threads" % (streams, threads)


def detector_frame():
    """The photo as the detector's [1, 3, 320, 320] input, as its pre-processing makes it."""
    from py_yolo_baseline import YoloBaseline

    params = common.yolo_params()
    size = params["PRE_PROCESS"][0]["InputW"]
    return YoloBaseline(size, {}, 0.3, 0.6).preprocess(common.jpeg_frame(size))


def compiled_settings(compiled) -> dict:
    figures = {"infer_requests": int(compiled.get_property("OPTIMAL_NUMBER_OF_INFER_REQUESTS"))}
    for key, name in (("streams", "NUM_STREAMS"), ("threads", "INFERENCE_NUM_THREADS")):
        try:
            value = compiled.get_property(name)
            figures[key] = int(getattr(value, "num", value))
        except Exception:  # a property the device does not report
            figures[key] = None
    return figures


def fingerprint(array):
    """Every n-th value of one frame's output and the index of its largest: enough to tell that
    two sides computed the same thing."""
    flat = array.ravel()
    return {"argmax": int(flat.argmax()), "sample": [float(v) for v in flat[:: max(1, flat.size // 64)]]}


def fingerprints_match(a, b) -> bool:
    import numpy as np

    return (a is not None and b is not None and a["argmax"] == b["argmax"]
            and np.allclose(a["sample"], b["sample"], rtol=1e-3, atol=1e-3))


# ---- workers ----

def worker_inference(kind: str, depth: int, batch: int, streams: int, threads: int):
    """One inference side: frames per second at `depth` frames in flight, `batch` frames an
    inference, then the latency of one frame (and of one batch) in flight."""
    import numpy as np
    import openvino as ov

    config = {"PERFORMANCE_HINT": "THROUGHPUT"}
    if streams:
        config.update(NUM_STREAMS=streams, INFERENCE_NUM_THREADS=threads)
    core = ov.Core()
    compiled = core.compile_model(common.yolo_params()["MODEL_PARAMETERS"][0]["ModelPath"], "CPU", config)
    frame = detector_frame()
    frames = np.ascontiguousarray(np.repeat(frame, batch, axis=0))
    jobs = max(1, depth // batch)
    queue = ov.AsyncInferQueue(compiled, jobs)
    counter = common.ResultCounter()
    first = []

    def on_done(request, userdata):
        if not first:
            first.append(fingerprint(request.get_output_tensor(0).data[0]))
        counter.add()

    queue.set_callback(on_done)
    for _ in range(max(1, common.WARMUP_FRAMES // batch)):
        queue.start_async({0: frames})
    queue.wait_all()
    submitted, cpu_start, start = 0, common.cpu_seconds(), time.perf_counter()
    while submitted * batch < common.MIN_FRAMES or time.perf_counter() - start < common.MIN_SECONDS:
        queue.start_async({0: frames})
        submitted += 1
    queue.wait_all()
    elapsed = time.perf_counter() - start
    counted = submitted * batch
    figures = {"fps": counted / elapsed, "frames": counted, "seconds": elapsed,
               "cpu_ms_per_frame": (common.cpu_seconds() - cpu_start) * 1e3 / counted, "depth": jobs * batch,
               "jobs": jobs, "batch": batch, "load_average": common.load_average(), "output": first[0]}
    figures.update(compiled_settings(compiled))

    request = compiled.create_infer_request()

    def one(inputs):
        def run():
            began = time.perf_counter()
            request.infer({0: inputs})
            return time.perf_counter() - began
        return run

    figures.update(common.latency_run(one(frame), lambda: None))
    if batch > 1:
        figures["batch_alone_median_ms"] = common.latency_run(one(frames), lambda: None)["median_ms"]
        figures.update(frame_median_ms=figures["median_ms"], median_ms=figures["median_ms"] + WAIT_MS,
                       wait_ms=WAIT_MS)
    figures.update(errors=0, kind=kind)
    common.worker_finish(figures)


def worker_served(bin_dir: str, model: str, zoo: str, port: int, depth: int):
    """One served side: pelorin over TCP on JPEG frames, frames per second at `depth`, then the
    latency of one frame in flight."""
    serving.QUEUE_DEPTH = depth
    params = common.yolo_params()
    frame = common.jpeg_frame(params["PRE_PROCESS"][0]["InputW"])
    stream = serving.Stream(bin_dir, "tcp", model, params, port, measure_time=False)
    for _ in range(common.WARMUP_FRAMES):
        stream.submit(frame)
    stream.drain()
    stream.counter.wait_for(common.WARMUP_FRAMES, serving.WAIT_S)
    counted, cpu_start, start, frames = stream.counter.count, common.cpu_seconds(), time.perf_counter(), 0
    while frames < common.MIN_FRAMES or time.perf_counter() - start < common.MIN_SECONDS:
        stream.submit(frame)
        frames += 1
    stream.drain()
    stream.counter.wait_for(counted + frames, serving.WAIT_S)
    elapsed = time.perf_counter() - start
    figures = {"fps": frames / elapsed, "frames": frames, "seconds": elapsed, "depth": depth,
               "client_cpu_ms_per_frame": (common.cpu_seconds() - cpu_start) * 1e3 / frames,
               "load_average": common.load_average(), "detections": len(stream.counter.last or [])}
    errors = list(stream.counter.errors)
    samples = []
    for i in range(common.WARMUP_FRAMES + max(common.MIN_FRAMES // 2, 1)):
        expected = stream.counter.count + 1
        began = time.perf_counter()
        stream.submit(frame)
        stream.counter.wait_for(expected, serving.WAIT_S)
        if i >= common.WARMUP_FRAMES:
            samples.append(stream.arrived_at - began)
    errors += stream.counter.errors[len(errors):]
    stream.close()
    figures.update(common.latency_figures(samples))
    figures.update(errors=len(errors), first_error=(errors or [""])[0])
    common.worker_finish(figures)


# ---- parent ----

def served_zoo_make(folder: Path, pairs) -> dict:
    """The detector's files and, beside its own parameters, one copy of them per fitted pair
    setting OPENVINO_NUM_STREAMS and OPENVINO_INFERENCE_NUM_THREADS; side -> model name."""
    detector = common.YOLO_PARAMS.parent
    for name in os.listdir(detector):
        (folder / name).symlink_to(detector / name)
    models = {SERVED_DEFAULT: serving.DETECTOR}
    for streams, threads in pairs:
        params = json.loads(common.YOLO_PARAMS.read_text())
        params["DEVICE"][0]["ExtraDeviceParams"] = {"OPENVINO_NUM_STREAMS": streams,
                                                    "OPENVINO_INFERENCE_NUM_THREADS": threads}
        name = "%s_s%dt%d" % (serving.DETECTOR, streams, threads)
        (folder / (name + ".json")).write_text(json.dumps(params))
        models["served " + pair_label(streams, threads)] = name
    return models


def served_measure(script: str, bin_dir: str, zoo: Path, model: str) -> dict:
    server = serving.ServerProcess(script, bin_dir, ["server", zoo, ""])
    try:
        figures = common.worker_run(script, ["served", model, zoo, server.port, DEPTH])
    finally:
        peak = server.stop()
    return dict(figures, server_peak_rss_mib=peak)


def rounds_run(measures: dict) -> dict:
    """Every side once per round, ROUNDS rounds, in the same order each round; each side's fastest
    round with all its rounds beside it (as common.sides_measure)."""
    rounds, loads = [], [common.load_average()]
    for _ in range(max(1, common.ROUNDS)):
        rounds.append({side: measure() for side, measure in measures.items()})
        loads.append(common.load_average())
    chosen = {side: dict(max((r[side] for r in rounds), key=lambda f: f["fps"]),
                         rounds=[{k: v for k, v in r[side].items() if k in common.ROUND_KEYS} for r in rounds])
              for side in measures}
    return dict(chosen, load_average=loads)


def judge(sides: dict, reference: str) -> list:
    """Each side against the reference: the rounds' own ratios of rate and one-frame latency,
    their medians, and whether the side is a gain; written into the side's figures."""
    base = sides[reference]
    for side, f in sides.items():
        if side == reference or not isinstance(f, dict) or "rounds" not in f:
            continue
        rate = common.paired_ratio(f, base, "fps")
        latency = common.paired_ratio(f, base, "median_ms")
        f.update(fps_ratio=rate["median"], fps_ratio_rounds=rate["rounds"], latency_ratio=latency["median"],
                 latency_ratio_rounds=latency["rounds"],
                 gain=rate["median"] >= GAIN and latency["median"] <= LATENCY_LIMIT)
    return [side for side, f in sides.items() if isinstance(f, dict) and f.get("gain")]


def rows_make(sides: dict, reference: str, extra) -> list:
    rows = []
    for side, f in sides.items():
        if not isinstance(f, dict) or "fps" not in f:
            continue
        own = side == reference
        rows.append([side, "%.1f" % f["fps"], "" if own else "%.3f" % f["fps_ratio"],
                     " ".join("%.2f" % r for r in ([] if own else f["fps_ratio_rounds"])),
                     "%.2f" % f["median_ms"], "" if own else "%.3f" % f["latency_ratio"],
                     "%.1f" % f.get("cpu_ms_per_frame", f.get("client_cpu_ms_per_frame", 0.0))]
                    + extra(f) + ["" if own else ("yes" if f["gain"] else "no")])
    return rows


def main() -> int:
    parser = common.parser_make(__doc__)
    parser.add_argument("--served", default="yes", choices=("yes", "no"), help="measure the served detector too")
    args = parser.parse_args()
    if args.worker:
        kind = args.worker[0]
        if kind == "server":
            serving.worker_server(args.bin, args.worker[1], args.worker[2] if len(args.worker) > 2 else "")
        elif kind == "served":
            worker_served(args.bin, args.worker[1], args.worker[2], int(args.worker[3]), int(args.worker[4]))
        else:
            worker_inference(kind, *(int(v) for v in args.worker[1:5]))
        return 0

    script = str(Path(__file__).resolve())
    n = cores()
    pairs = fitted_pairs(n)
    measures = {DEFAULT: lambda: common.worker_run(script, [DEFAULT, DEPTH, 1, 0, 0])}
    for b in BATCHES:
        measures["batch %d" % b] = lambda b=b: common.worker_run(script, ["batch", DEPTH, b, 0, 0])
    for s, t in pairs:
        measures[pair_label(s, t)] = lambda s=s, t=t: common.worker_run(script, ["fitted", DEPTH, 1, s, t])
    inference = rounds_run(measures)
    gains = judge(inference, DEFAULT)
    failed = any(not fingerprints_match(f["output"], inference[DEFAULT]["output"])
                 for side, f in inference.items() if side != "load_average")
    default = inference[DEFAULT]
    header = ["side", "fps", "fps / default", "rounds", "1-frame ms", "latency / default", "CPU ms/f"]
    common.table_print(
        "YOLOv8n 320x320 inference, a ready frame: each side against OpenVINO's throughput default (%d streams x %d "
        "threads, %d requests) at depth %d; batches' one-frame latency = a lone frame + a %.1f ms wait; %d cores; "
        "median of %d rounds' own ratios; %s" % (default["streams"] or 0, default["threads"] or 0,
                                                default["infer_requests"], DEPTH, WAIT_MS, n, common.ROUNDS,
                                                common.load_text(inference["load_average"])),
        header + ["streams x threads", "requests x batch", "batch alone ms", "gain"],
        rows_make(inference, DEFAULT, lambda f: ["%sx%s" % (f["streams"], f["threads"]), "%dx%d" % (f["jobs"], f["batch"]),
                                                "%.2f" % f["batch_alone_median_ms"] if "batch_alone_median_ms" in f
                                                else ""]))
    results = {"inference": inference, "cores": n, "depth": DEPTH, "wait_ms": WAIT_MS, "gain_goal": GAIN,
               "latency_limit": LATENCY_LIMIT, "outputs_match": not failed}

    if args.served == "yes":
        with tempfile.TemporaryDirectory(prefix="qv_batching_") as folder:
            zoo = Path(folder)
            models = served_zoo_make(zoo, pairs)
            served = rounds_run({side: lambda m=model: served_measure(script, args.bin, zoo, m)
                                 for side, model in models.items()})
        served_gains = judge(served, SERVED_DEFAULT)
        common.table_print(
            "The served detector, JPEG frames over TCP (pelorin.AIModelAsync, depth %d): the zoo's parameters against "
            "copies setting OPENVINO_NUM_STREAMS and OPENVINO_INFERENCE_NUM_THREADS; %d cores; median of %d rounds' "
            "own ratios; %s" % (DEPTH, n, common.ROUNDS, common.load_text(served["load_average"])),
            header + ["server MiB", "gain"],
            rows_make(served, SERVED_DEFAULT, lambda f: ["%.0f" % f["server_peak_rss_mib"]]))
        for side, f in served.items():
            if isinstance(f, dict) and common.errors_report(side, f):
                failed = True
        results.update(served=served, served_gains=served_gains)
        gains += served_gains
    results["gains"] = gains
    print("gains of at least %.0f %% in rate within %.0f %% of the default's one-frame latency: %s"
          % ((GAIN - 1) * 100, (LATENCY_LIMIT - 1) * 100, ", ".join(gains) if gains else "none"))
    if failed:
        print("a side's outputs differ from the default's")
    print("figures: %s" % common.figures_write(args.out, NAME, results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
