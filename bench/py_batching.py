"""Whether the demo's YOLOv8n detector runs faster than OpenVINO's throughput default when the frames
of concurrent streams are batched, or when its stream and thread counts are fitted to the cores the
process may use; each against the default at the same depth (frames in flight), with the latency of
one frame in flight beside it.

Inference, on the model file as the OpenVINO plug-in compiles it (the throughput hint) and on one
ready frame of the photo (the served detector's rate is its inference's):
- "default": the hint alone, an AsyncInferQueue of `depth` jobs, one frame each; "default again",
  the same once more: how far two identical sides differ here, the noise the other ratios carry;
- "batch N" (2, 4, 8): the same compiled model fed N frames an inference (depth / N jobs), each
  batch copied once into its request, as a batcher gathering the frames of several streams would:
  the most such a batcher could reach. Its one-frame latency is the default's (a lone frame runs
  as a batch of one on the same model) plus the bounded wait it gives a batch to fill
  (`WAIT_MS`), stated as that sum; the latency of one whole batch alone stands beside it;
- "S streams x T threads": the hint with NUM_STREAMS and INFERENCE_NUM_THREADS set, as the plug-in
  sets them from the model's OPENVINO_NUM_STREAMS and OPENVINO_INFERENCE_NUM_THREADS: streams 1, 2,
  half and all of the process's cores, threads all of them.
The served detector: one Kestrum.Server over TCP on JPEG frames at the same depth, pelorin's
AIModelAsync streaming, the zoo's detector as it stands against copies of it that set those two
settings for each fitted pair, a stream open to each.

The sides of a part live in one process and take turns in short bursts (`CYCLES` cycles, each
side once a cycle, the first side moving on by one each cycle), so that the machine's other work
falls on every side alike; each figure is the median of the cycles' own ratios to the default of
the same cycle. A variant counts as a gain when its rate reaches `GAIN` times the default's while
its one-frame latency stays within `LATENCY_LIMIT` of the default's."""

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
# Cycles of turns and the length of each side's burst of frames in a cycle.
CYCLES = int(os.environ.get("QV_BATCHING_CYCLES", str(max(3, 3 * common.ROUNDS))))
BURST_S = max(0.3, common.MIN_SECONDS / 4)
LATENCY_FRAMES = 10  # one-frame latencies of each side a cycle
BATCH_ALONE_FRAMES = 3  # latencies of one whole batch alone, each batch side a cycle
DEFAULT = "default"
CONTROL = "default again"
SERVED_DEFAULT = "served default"
SERVED_CONTROL = "served default again"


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

class InferenceSide:
    """One inference side: its compiled model, a queue of depth / batch jobs and the figures of
    its bursts."""

    def __init__(self, core, depth: int, batch: int, streams: int, threads: int):
        import numpy as np
        import openvino as ov

        config = {"PERFORMANCE_HINT": "THROUGHPUT"}
        if streams:
            config.update(NUM_STREAMS=streams, INFERENCE_NUM_THREADS=threads)
        self.compiled = core.compile_model(common.yolo_params()["MODEL_PARAMETERS"][0]["ModelPath"], "CPU", config)
        self.frame = detector_frame()
        self.batch = batch
        self.frames = np.ascontiguousarray(np.repeat(self.frame, batch, axis=0))
        self.jobs = max(1, depth // batch)
        self.queue = ov.AsyncInferQueue(self.compiled, self.jobs)
        self.output = []
        self.queue.set_callback(self.on_done)
        self.request = self.compiled.create_infer_request()
        self.batch_alone_ms = []

    def on_done(self, request, userdata):
        if not self.output:
            self.output.append(fingerprint(request.get_output_tensor(0).data[0]))

    def burst(self) -> dict:
        submitted, cpu_start, start = 0, common.cpu_seconds(), time.perf_counter()
        while submitted * self.batch < 2 * self.jobs * self.batch or time.perf_counter() - start < BURST_S:
            self.queue.start_async({0: self.frames})
            submitted += 1
        self.queue.wait_all()
        elapsed = time.perf_counter() - start
        frames = submitted * self.batch
        return {"fps": frames / elapsed, "frames": frames, "seconds": elapsed,
                "cpu_ms_per_frame": (common.cpu_seconds() - cpu_start) * 1e3 / frames,
                "load_average": common.load_average()}

    def latency(self, inputs, count: int) -> list:
        samples = []
        for _ in range(count):
            began = time.perf_counter()
            self.request.infer({0: inputs})
            samples.append((time.perf_counter() - began) * 1e3)
        return samples


def turns_take(sides: dict, burst, latencies) -> dict:
    """CYCLES cycles in which every side takes its turn: a burst of frames, then its one-frame
    latencies; the first side of a cycle moves on by one each cycle. Side -> figures: the cycles'
    own ("rounds", as common.paired_ratio reads them) and the whole of them."""
    names = list(sides)
    cycles = {name: [] for name in names}
    samples = {name: [] for name in names}
    for cycle in range(CYCLES):
        for name in names[cycle % len(names):] + names[:cycle % len(names)]:
            figures = burst(name)
            own = latencies(name)
            figures["median_ms"] = statistics.median(own)
            cycles[name].append(figures)
            samples[name] += own
    result = {}
    for name in names:
        runs = cycles[name]
        frames, seconds = sum(r["frames"] for r in runs), sum(r["seconds"] for r in runs)
        # The process's CPU (the client's, for the served sides).
        cpu = sum(r[k] * r["frames"] for r in runs for k in r if k.endswith("cpu_ms_per_frame"))
        result[name] = dict(common.latency_figures([v / 1e3 for v in samples[name]]), fps=frames / seconds,
                            frames=frames, seconds=seconds, cpu_ms_per_frame=cpu / frames, rounds=runs)
    return result


def worker_inference(depth: int, pairs_text: str):
    import openvino as ov

    core = ov.Core()
    specs = {DEFAULT: (1, 0, 0), CONTROL: (1, 0, 0)}
    specs.update(("batch %d" % b, (b, 0, 0)) for b in BATCHES)
    for pair in pairs_text.split(","):
        s, t = (int(v) for v in pair.split("x"))
        specs[pair_label(s, t)] = (1, s, t)
    sides = {name: InferenceSide(core, depth, *spec) for name, spec in specs.items()}
    for side in sides.values():
        for _ in range(max(1, common.WARMUP_FRAMES // side.batch)):
            side.queue.start_async({0: side.frames})
        side.queue.wait_all()
        side.latency(side.frame, 2)

    def latencies(name):
        side = sides[name]
        own = side.latency(side.frame, LATENCY_FRAMES)
        if side.batch > 1:
            side.batch_alone_ms += side.latency(side.frames, BATCH_ALONE_FRAMES)
            own = [v + WAIT_MS for v in own]
        return own

    figures = turns_take(sides, lambda name: sides[name].burst(), latencies)
    for name, side in sides.items():
        figures[name].update(compiled_settings(side.compiled), jobs=side.jobs, batch=side.batch,
                             depth=side.jobs * side.batch, output=side.output[0], errors=0)
        if side.batch > 1:
            figures[name].update(batch_alone_median_ms=statistics.median(side.batch_alone_ms), wait_ms=WAIT_MS)
    common.worker_finish({"sides": figures})


def worker_served(bin_dir: str, zoo: str, port: int, depth: int, models_text: str):
    """The served sides: pelorin over TCP on JPEG frames, a stream to each model, taking turns."""
    serving.QUEUE_DEPTH = depth
    params = common.yolo_params()
    frame = common.jpeg_frame(params["PRE_PROCESS"][0]["InputW"])
    models = json.loads(models_text)
    streams = {name: serving.Stream(bin_dir, "tcp", model, params, port, measure_time=False)
               for name, model in models.items()}
    for stream in streams.values():
        for _ in range(common.WARMUP_FRAMES):
            stream.submit(frame)
        stream.drain()
        stream.counter.wait_for(common.WARMUP_FRAMES, serving.WAIT_S)

    def burst(name):
        stream = streams[name]
        counted, cpu_start, start, frames = stream.counter.count, common.cpu_seconds(), time.perf_counter(), 0
        while frames < 2 * depth or time.perf_counter() - start < BURST_S:
            stream.submit(frame)
            frames += 1
        stream.drain()
        stream.counter.wait_for(counted + frames, serving.WAIT_S)
        elapsed = time.perf_counter() - start
        return {"fps": frames / elapsed, "frames": frames, "seconds": elapsed,
                "client_cpu_ms_per_frame": (common.cpu_seconds() - cpu_start) * 1e3 / frames,
                "load_average": common.load_average()}

    def latencies(name):
        stream, own = streams[name], []
        for _ in range(LATENCY_FRAMES):
            expected = stream.counter.count + 1
            began = time.perf_counter()
            stream.submit(frame)
            stream.counter.wait_for(expected, serving.WAIT_S)
            own.append((stream.arrived_at - began) * 1e3)
        return own

    figures = turns_take(streams, burst, latencies)
    for name, stream in streams.items():
        errors = stream.counter.errors
        stream.close()
        figures[name].update(depth=depth, detections=len(stream.counter.last or []), errors=len(errors),
                             first_error=(errors or [""])[0])
    common.worker_finish({"sides": figures})


# ---- parent ----

def served_zoo_make(folder: Path, pairs) -> dict:
    """The detector's files and, beside its own parameters, one copy of them per fitted pair
    setting OPENVINO_NUM_STREAMS and OPENVINO_INFERENCE_NUM_THREADS; side -> model name."""
    detector = common.YOLO_PARAMS.parent
    for name in os.listdir(detector):
        (folder / name).symlink_to(detector / name)
    models = {SERVED_DEFAULT: serving.DETECTOR, SERVED_CONTROL: serving.DETECTOR + "_again"}
    (folder / (models[SERVED_CONTROL] + ".json")).write_text(common.YOLO_PARAMS.read_text())
    for streams, threads in pairs:
        params = json.loads(common.YOLO_PARAMS.read_text())
        params["DEVICE"][0]["ExtraDeviceParams"] = {"OPENVINO_NUM_STREAMS": streams,
                                                    "OPENVINO_INFERENCE_NUM_THREADS": threads}
        name = "%s_s%dt%d" % (serving.DETECTOR, streams, threads)
        (folder / (name + ".json")).write_text(json.dumps(params))
        models["served " + pair_label(streams, threads)] = name
    return models


def judge(sides: dict, reference: str) -> list:
    """Each side against the reference: the cycles' own ratios of rate and one-frame latency,
    their medians, and whether the side is a gain; written into the side's figures."""
    base = sides[reference]
    for side, f in sides.items():
        if side == reference:
            continue
        rate = common.paired_ratio(f, base, "fps")
        latency = common.paired_ratio(f, base, "median_ms")
        f.update(fps_ratio=rate["median"], fps_ratio_rounds=rate["rounds"], latency_ratio=latency["median"],
                 latency_ratio_rounds=latency["rounds"],
                 gain=rate["median"] >= GAIN and latency["median"] <= LATENCY_LIMIT)
    return [side for side, f in sides.items() if f.get("gain")]


def rows_make(sides: dict, reference: str, extra) -> list:
    rows = []
    for side, f in sides.items():
        own = side == reference
        spread = "" if own else "%.2f-%.2f" % (min(f["fps_ratio_rounds"]), max(f["fps_ratio_rounds"]))
        rows.append([side, "%.1f" % f["fps"], "" if own else "%.3f" % f["fps_ratio"], spread,
                     "%.2f" % f["median_ms"], "" if own else "%.3f" % f["latency_ratio"],
                     "%.1f" % f.get("cpu_ms_per_frame", 0.0)]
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
            worker_served(args.bin, args.worker[1], int(args.worker[2]), int(args.worker[3]), args.worker[4])
        else:
            worker_inference(int(args.worker[1]), args.worker[2])
        return 0

    script = str(Path(__file__).resolve())
    n = cores()
    pairs = fitted_pairs(n)
    loads = [common.load_average()]
    inference = common.worker_run(script, ["inference", DEPTH, ",".join("%dx%d" % p for p in pairs)])["sides"]
    loads.append(common.load_average())
    inference["load_average"] = loads
    sides = {k: v for k, v in inference.items() if k != "load_average"}
    gains = [g for g in judge(sides, DEFAULT) if g != CONTROL]
    failed = any(not fingerprints_match(f["output"], sides[DEFAULT]["output"]) for f in sides.values())
    default = sides[DEFAULT]
    header = ["side", "fps", "fps / default", "cycles' range", "1-frame ms", "latency / default"]
    common.table_print(
        "YOLOv8n 320x320 inference, a ready frame: each side against OpenVINO's throughput default (%s streams x %s "
        "threads, %d requests) at depth %d; a batch's one-frame latency = a lone frame + a %.1f ms wait; %d cores; "
        "median of %d cycles' own ratios, %.1f s bursts; %s" % (
            default["streams"], default["threads"], default["infer_requests"], DEPTH, WAIT_MS, n, CYCLES, BURST_S,
            common.load_text(loads)),
        header + ["CPU ms/f", "streams x threads", "requests x batch", "batch alone ms", "gain"],
        rows_make(sides, DEFAULT, lambda f: ["%sx%s" % (f["streams"], f["threads"]), "%dx%d" % (f["jobs"], f["batch"]),
                                            "%.2f" % f["batch_alone_median_ms"] if "batch_alone_median_ms" in f
                                            else ""]))
    results = {"inference": inference, "cores": n, "depth": DEPTH, "wait_ms": WAIT_MS, "cycles": CYCLES,
               "burst_s": BURST_S, "gain_goal": GAIN, "latency_limit": LATENCY_LIMIT, "outputs_match": not failed}

    if args.served == "yes":
        with tempfile.TemporaryDirectory(prefix="qv_batching_") as folder:
            zoo = Path(folder)
            models = served_zoo_make(zoo, pairs)
            loads = [common.load_average()]
            server = serving.ServerProcess(script, args.bin, ["server", zoo, ""])
            try:
                served = common.worker_run(script, ["served", zoo, server.port, DEPTH, json.dumps(models)])["sides"]
            finally:
                peak = server.stop()
            loads.append(common.load_average())
        served_sides = dict(served)
        served["load_average"] = loads
        served_gains = [g for g in judge(served_sides, SERVED_DEFAULT) if g != SERVED_CONTROL]
        common.table_print(
            "The served detector, JPEG frames over TCP (pelorin.AIModelAsync, depth %d, one server, %.0f MiB at its "
            "peak): the zoo's parameters against copies setting OPENVINO_NUM_STREAMS and "
            "OPENVINO_INFERENCE_NUM_THREADS; %d cores; median of %d cycles' own ratios, %.1f s bursts; %s" % (
                DEPTH, peak, n, CYCLES, BURST_S, common.load_text(loads)),
            header + ["client CPU ms/f", "gain"], rows_make(served_sides, SERVED_DEFAULT, lambda f: []))
        for side, f in served_sides.items():
            if common.errors_report(side, f):
                failed = True
        results.update(served=served, served_gains=served_gains, server_peak_rss_mib=peak)
        gains += served_gains
    results["gains"] = gains
    print("gains of at least %.0f %% in rate within %.0f %% of the default's one-frame latency: %s"
          % ((GAIN - 1) * 100, (LATENCY_LIMIT - 1) * 100, ", ".join(gains) if gains else "none"))
    # A gain no larger than the default's distance from itself is the machine's, not the side's.
    print("the noise, the default against itself: " + "; ".join(
        "%s %.3f (cycles %.2f-%.2f)" % (label, f["fps_ratio"], min(f["fps_ratio_rounds"]), max(f["fps_ratio_rounds"]))
        for label, f in (("in-process", sides[CONTROL]), ("served", results.get("served", {}).get(SERVED_CONTROL)))
        if f))
    if failed:
        print("a side's outputs differ from the default's")
    print("figures: %s" % common.figures_write(args.out, NAME, results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
