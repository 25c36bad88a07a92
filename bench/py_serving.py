"""Remote inference against in-process inference, on one machine: the same model streamed through
pelorin.AIModelAsync to a Kestrum.Server on loopback over TCP and over HTTP/WebSocket, beside
Kestrum.AsyncRuntime in the client's own process. Frames per second with a full frame queue,
latency with one frame in flight (median, 99th percentile) with the server's MeasureTime stage
times, and the peak memory of client and server. The server runs in a process of its own, so
its memory peak is its own. Two cases: the demo's detector on JPEG frames, and a tiny tensor-in
model whose inference costs next to nothing, so that what remains is the transport. Each round
runs the three sides back to back; the goals hold on the median of the rounds' own ratios and
added times (the best rounds are shown beside). Goals: the detector over TCP at least 0.9 and
over WebSocket at least 0.85 of in-process frames per second, at most 1 ms added to the median
latency at one frame in flight; the tensor model (600 KB a frame, the transport alone) over TCP
at least 0.8 and over WebSocket at least 0.7, at most 0.3 ms (TCP) and 0.5 ms (WebSocket)
added. Beside the tensor model's served sides, in the same rounds, the machine's own floor
(py_loopback_floor.py): a bare loopback socket carrying the same frame bytes with the same framing
at the same depth, each frame answered with a reply of the served result's size; the served sides
hold at least 0.9 (TCP) and 0.85 (WebSocket) of its frames per second, and the latency they add to
it is stated, so that the figure tells what the server and client add, not what loopback costs.
Beside those, the TCP floor once more with one copy of each frame into a buffer before its send
("tcp floor, copied"), as pelorin copies each frame while it holds the interpreter lock; and,
for every side of the tensor model, where its rate goes: the processor time per frame of the
client's calling thread (the one that submits: with a full queue, the rate is bounded by it when
it is busy nearly the whole time), of the client's other threads, and of the server's busiest
thread and all of its threads, over the frames-per-second run."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402
import py_loopback_floor as floor  # noqa: E402

NAME = "serving"
FPS_GOALS = {"yolov8n_jpeg": {"tcp": 0.9, "websocket": 0.85}, "tiny_tensor": {"tcp": 0.8, "websocket": 0.7}}
ADDED_LATENCY_GOALS_MS = {"yolov8n_jpeg": {"tcp": 1.0, "websocket": 1.0}, "tiny_tensor": {"tcp": 0.3, "websocket": 0.5}}
SIDES = ("in-process", "tcp", "websocket")
URL_SCHEMES = {"tcp": "asio", "websocket": "http"}
SERVER_PROTOCOLS = {"tcp": "", "websocket": "http"}
CASES = ("yolov8n_jpeg", "tiny_tensor")
# The bare loopback floor's sides, measured for the cases whose rate the transport bounds (the
# detector's is its inference's) and held to these shares of the floor's frames per second.
FLOOR_SIDES = {"tcp floor": "tcp", "websocket floor": "websocket"}
# The TCP floor with one copy of each frame before its send, as pelorin's predict copies each
# frame into its byte vector: what that copy alone costs the floor's rate.
COPIED_FLOOR_SIDES = {"tcp floor, copied": "tcp"}
FLOOR_CASES = ("tiny_tensor",)
FLOOR_FPS_GOALS = {"tcp": 0.9, "websocket": 0.85}
DETECTOR = "yolov8n_320_nudenet"
TINY = "tiny_tensor"
TINY_SHAPE = [1, 3, 224, 224]

# Each measurement covers at least this many frames after the warm-up and at least SECONDS (the
# tensor model runs thousands of frames a second: a few hundred would be over before the
# machine's other work had evened out).
FRAMES = int(os.environ.get("QV_SERVING_FRAMES", "600"))
LATENCY_FRAMES = int(os.environ.get("QV_SERVING_LATENCY_FRAMES", "200"))
SECONDS = float(os.environ.get("QV_SERVING_SECONDS", "2"))
ROUNDS = int(os.environ.get("QV_SERVING_ROUNDS", "3"))
QUEUE_DEPTH = int(os.environ.get("QV_SERVING_QUEUE_DEPTH", "32"))
WAIT_S = 120.0


def tiny_model_write(folder: Path) -> Path:
    """A model that only averages each channel of a 224x224 float image: 600 KB in, 12 bytes out."""
    import numpy as np
    import openvino as ov
    import openvino.opset13 as ops

    image = ops.parameter(TINY_SHAPE, np.float32, name="image")
    mean = ops.reduce_mean(image, ops.constant(np.array([2, 3], np.int64)), keep_dims=True)
    path = folder / (TINY + ".xml")
    ov.save_model(ov.Model([mean], [image], TINY), str(path), compress_to_fp16=False)
    return path


def tiny_params(model_path: str) -> dict:
    return {
        "ConfigVersion": 13, "Checksum": "tiny",
        "DEVICE": [{"DeviceType": "CPU", "RuntimeAgent": "OPENVINO", "SupportedDeviceTypes": "OPENVINO/CPU"}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": TINY_SHAPE}],
        "MODEL_PARAMETERS": [{"ModelPath": model_path}],
        "POST_PROCESS": [{"OutputPostprocessType": "None"}],
    }


def zoo_make(folder: Path):
    """The zoo the server serves: the detector's files and the tiny model, side by side."""
    detector_dir = common.YOLO_PARAMS.parent
    for name in os.listdir(detector_dir):
        (folder / name).symlink_to(detector_dir / name)
    tiny_model_write(folder)
    (folder / (TINY + ".json")).write_text(json.dumps(tiny_params(TINY + ".xml")))


def case_frame(case: str, zoo: Path):
    """(model name, in-process model parameters, frame)."""
    if case == "yolov8n_jpeg":
        params = common.yolo_params()
        return DETECTOR, params, common.jpeg_frame(params["PRE_PROCESS"][0]["InputW"])
    import numpy as np

    frame = np.random.default_rng(7).random(TINY_SHAPE, dtype=np.float32)
    return TINY, tiny_params(str(zoo / (TINY + ".xml"))), frame


# ---- workers ----

def worker_server(bin_dir: str, zoo: str, protocol: str):
    """Serves the zoo until stdin closes, then prints its memory peak."""
    kestrum = common.kestrum_import(bin_dir)
    server = kestrum.Server(0, zoo, protocol)
    server.start()
    print(server.port, flush=True)
    sys.stdin.read()
    server.stop()
    common.worker_finish({})


def worker_floor_server(transport: str, reply_bytes: int):
    """The bare loopback floor's server until stdin closes, then its memory peak."""
    floor.server_run(transport, reply_bytes, lambda port: print(port, flush=True))
    sys.stdin.read()
    common.worker_finish({})


class Stream:
    """One side's stream: `submit(frame)` blocks while the side's queue is full, `drain()` waits
    for every result, `close()` ends it; results are counted, the last one kept."""

    def __init__(self, bin_dir: str, side: str, model: str, params: dict, port: int, measure_time: bool):
        self.counter = common.ResultCounter()
        self.arrived_at = 0.0
        if measure_time:
            params = dict(params, MeasureTime=True)
        if side == "in-process":
            kestrum = common.kestrum_import(bin_dir)
            self.runtime = kestrum.AsyncRuntime(json.dumps(params), lambda r, i, c: self.on_result(r),
                                                frame_queue_depth=QUEUE_DEPTH)
            self.submit = lambda frame: self.runtime.predict(frame, "frame")
            self.drain = self.runtime.finish
            self.close = self.runtime.finish
            return
        if side in FLOOR_SIDES or side in COPIED_FLOOR_SIDES:
            transport = FLOOR_SIDES.get(side) or COPIED_FLOOR_SIDES[side]
            self.model = floor.FloorStream(transport, port, QUEUE_DEPTH, lambda: self.on_result({}))
            if side in COPIED_FLOOR_SIDES:
                # Into one buffer kept for every frame (the floor's send is over when submit
                # returns), as pelorin's frame vector lands in memory its allocator reuses: the
                # copy's own cost, without fresh pages.
                import numpy as np

                copies = {}

                def submit(frame):
                    source = np.frombuffer(memoryview(frame).cast("B"), np.uint8)
                    copy = copies.get(source.size)
                    if copy is None:
                        copy = copies[source.size] = np.empty_like(source)
                    np.copyto(copy, source)
                    self.model.submit(copy)

                self.submit = submit
            else:
                self.submit = self.model.submit
            self.drain = self.model.drain
            self.close = self.model.close
            return
        sys.path.insert(0, bin_dir)
        import pelorin

        url = "%s://127.0.0.1:%d" % (URL_SCHEMES[side], port)
        # The server holds a stream to the model's own frame-queue depth: the same depth on
        # both ends, as in-process.
        own = dict({"DEVICE": [{"FrameQueueDepth": QUEUE_DEPTH}]}, **({"MeasureTime": True} if measure_time else {}))
        own = pelorin.ModelParams(json.dumps(own))
        self.model = pelorin.AIModelAsync(url, model, own, frame_queue_depth=QUEUE_DEPTH)
        self.model.observe_output_stream(lambda r, i: self.on_result(r))
        self.model.start_run()
        self.submit = lambda frame: self.model.predict(frame, "frame")

        def drain():
            self.model.stop_run()
            self.model.start_run()

        self.drain = drain
        self.close = self.model.stop_run

    def on_result(self, result):
        self.arrived_at = time.perf_counter()
        if common.is_error_result(result):
            self.counter.add(error=result.get("msg", ""))
        else:
            self.counter.add(result)


def threads_cpu(pid: int) -> dict:
    """Processor seconds of each thread of a process so far: {thread id: (name, seconds)}; empty
    when the process cannot be read."""
    threads = {}
    tick = os.sysconf("SC_CLK_TCK")
    try:
        ids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return threads
    for tid in ids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                text = stat.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        threads[tid] = (text[text.index("(") + 1:text.rindex(")")], (int(fields[11]) + int(fields[12])) / tick)
    return threads


def threads_figures(before: dict, after: dict, frames: int) -> dict:
    """The server's processor time per frame (us) over a run: all its threads and its busiest one,
    with the busiest thread's name; threads are named by what they do (the connection's, a pool's,
    the device's)."""
    spent = {tid: (name, seconds - before.get(tid, (name, 0.0))[1]) for tid, (name, seconds) in after.items()}
    if not spent:
        return {}
    name, busiest = max(spent.values(), key=lambda entry: entry[1])
    return {"server_cpu_us_per_frame": sum(s for _, s in spent.values()) * 1e6 / frames,
            "server_busiest_thread": name, "server_busiest_thread_us_per_frame": busiest * 1e6 / frames}


def worker_client(bin_dir: str, side: str, case: str, zoo: str, port: int, server_pid: int):
    model, params, frame = case_frame(case, Path(zoo))

    stream = Stream(bin_dir, side, model, params, port, measure_time=False)
    for _ in range(common.WARMUP_FRAMES):
        stream.submit(frame)
    stream.drain()
    stream.counter.wait_for(common.WARMUP_FRAMES, WAIT_S)
    counted = stream.counter.count
    server_before = threads_cpu(server_pid) if server_pid else {}
    cpu_start = common.cpu_seconds()
    calling_start = time.thread_time()
    start = time.perf_counter()
    frames = 0
    while frames < FRAMES or time.perf_counter() - start < SECONDS:
        stream.submit(frame)
        frames += 1
    stream.drain()
    stream.counter.wait_for(counted + frames, WAIT_S)
    elapsed = time.perf_counter() - start
    calling = time.thread_time() - calling_start
    client_cpu = common.cpu_seconds() - cpu_start
    figures = {"fps": frames / elapsed, "frames": frames, "seconds": elapsed,
               "frame_bytes": len(frame) if isinstance(frame, bytes) else int(frame.nbytes),
               "client_cpu_ms_per_frame": client_cpu * 1e3 / frames,
               "calling_thread_us_per_frame": calling * 1e6 / frames, "calling_thread_busy": calling / elapsed,
               "client_other_threads_us_per_frame": (client_cpu - calling) * 1e6 / frames}
    if server_pid:
        figures.update(threads_figures(server_before, threads_cpu(server_pid), frames))
    if side not in FLOOR_SIDES and side not in COPIED_FLOOR_SIDES:
        # What the floor's server answers each frame with: a result of this size, as the servers
        # send one (MessagePack, a tensor's data as its bytes).
        import msgpack

        figures["result_bytes"] = len(msgpack.packb(stream.counter.last, use_bin_type=True, default=lambda value: (
            value.tobytes() if hasattr(value, "tobytes") else str(value))))
    errors = list(stream.counter.errors)
    stream.close()

    stream = Stream(bin_dir, side, model, params, port, measure_time=True)
    samples, stages = [], []
    for _ in range(common.WARMUP_FRAMES):
        expected = stream.counter.count + 1
        stream.submit(frame)
        stream.counter.wait_for(expected, WAIT_S)
    start = time.perf_counter()
    while len(samples) < LATENCY_FRAMES or time.perf_counter() - start < SECONDS:
        expected = stream.counter.count + 1
        began = time.perf_counter()
        stream.submit(frame)
        stream.counter.wait_for(expected, WAIT_S)
        samples.append(stream.arrived_at - began)
        timing = common.timing_find(stream.counter.last)
        if timing is not None:
            stages.append({k: float(v) for k, v in timing.items() if isinstance(v, (int, float))})
    errors += stream.counter.errors
    stream.close()
    figures.update(common.latency_figures(samples))
    keys = sorted({k for s in stages for k in s})
    figures["stages_ms"] = {k: sorted(s[k] for s in stages if k in s)[len(stages) // 2] for k in keys}
    figures.update(errors=len(errors), first_error=(errors or [""])[0])
    common.worker_finish(figures)


# ---- parent ----

class ServerProcess:
    """A Kestrum.Server (or the floor's server) in a subprocess; `stop()` ends it and returns its
    memory peak in MiB."""

    def __init__(self, script: str, bin_dir: str, worker_args):
        command = [sys.executable, script, "--bin", bin_dir, "--worker"] + [str(a) for a in worker_args]
        self.child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.child.stdout.readline()
        if not line.strip():
            self.child.kill()
            raise RuntimeError("the server did not start (exit %s)" % self.child.wait())
        self.port = int(line)

    def stop(self) -> float:
        try:
            output, _ = self.child.communicate("", timeout=WAIT_S)
        finally:
            self.child.kill()
            self.child.wait()
        return json.loads([line for line in output.splitlines() if line.strip()][-1])["peak_rss_mib"]


def side_measure(script: str, bin_dir: str, zoo: Path, side: str, case: str, result_bytes: int) -> dict:
    if side == "in-process":
        return common.worker_run(script, [side, case, zoo, 0, 0])
    if side in FLOOR_SIDES or side in COPIED_FLOOR_SIDES:
        transport = FLOOR_SIDES.get(side) or COPIED_FLOOR_SIDES[side]
        server = ServerProcess(script, bin_dir, ["floor-server", transport, result_bytes])
    else:
        server = ServerProcess(script, bin_dir, ["server", zoo, SERVER_PROTOCOLS[side]])
    try:
        figures = common.worker_run(script, [side, case, zoo, server.port, server.child.pid])
    finally:
        peak = server.stop()
    return dict(figures, server_peak_rss_mib=peak)


def case_measure(script: str, bin_dir: str, zoo: Path, case: str) -> dict:
    """Each side once per round, ROUNDS rounds, in the same order each round, so that a round's
    sides see the same machine; the best round counts for frames per second and, on its own, for
    latency (a shared machine only ever slows a run down), each round's figures beside it."""
    sides = case_sides(case)
    rounds, loads = [], [common.load_average()]
    for _ in range(max(1, ROUNDS)):
        this_round = {}
        for side in sides:
            result_bytes = this_round["in-process"].get("result_bytes", 0) if this_round else 0
            this_round[side] = side_measure(script, bin_dir, zoo, side, case, result_bytes)
        rounds.append(this_round)
        loads.append(common.load_average())
    chosen = {}
    for side in sides:
        runs = [r[side] for r in rounds]
        fastest = max(runs, key=lambda f: f["fps"])
        quickest = min(runs, key=lambda f: f["median_ms"])
        chosen[side] = dict(fastest, **{k: quickest[k] for k in ("median_ms", "p99_ms", "min_ms", "stages_ms")},
                            errors=sum(run["errors"] for run in runs),
                            rounds=[{k: v for k, v in run.items() if k != "stages_ms"} for run in runs])
    chosen["load_average"] = loads
    return chosen


def case_sides(case: str):
    return SIDES + (tuple(FLOOR_SIDES) + tuple(COPIED_FLOOR_SIDES) if case in FLOOR_CASES else ())


def floor_judge(sides: dict) -> list:
    """Each served side against its floor, in the floor's figures and the served side's own
    (floor_fps_ratio*, added_over_floor_median_ms*); the table's rows."""
    rows = []
    for floor_side, transport in FLOOR_SIDES.items():
        f, bare = sides.get(transport), sides.get(floor_side)
        if not f or not bare:
            continue
        ratio = common.paired_ratio(f, bare, "fps")
        added = common.paired_difference(f, bare, "median_ms")
        goal = FLOOR_FPS_GOALS[transport]
        f.update(floor_fps_ratio=ratio["median"], floor_fps_ratio_best_round=ratio["best"],
                 floor_fps_ratio_rounds=ratio["rounds"], floor_fps_goal=goal,
                 added_over_floor_median_ms=added["median"], added_over_floor_median_ms_best_round=added["best"],
                 added_over_floor_median_ms_rounds=added["rounds"])
        rows.append([transport, "%.1f" % f["fps"], "%.1f" % bare["fps"], "%.3f" % ratio["best"],
                     "%.3f" % ratio["median"], ("yes" if ratio["median"] >= goal else "NO") + " (>= %.2f)" % goal,
                     "%.3f" % f["median_ms"], "%.3f" % bare["median_ms"], "%.3f" % bare["p99_ms"],
                     "%+.3f / %+.3f" % (added["best"], added["median"]),
                     "%.2f" % bare["client_cpu_ms_per_frame"]])
    for copied_side, transport in COPIED_FLOOR_SIDES.items():
        f, bare, copied = sides.get(transport), sides.get(transport + " floor"), sides.get(copied_side)
        if not f or not bare or not copied:
            continue
        # What one copy of each frame costs the floor, and the served side against the floor
        # that pays it too.
        copy_cost = common.paired_ratio(copied, bare, "fps")
        served = common.paired_ratio(f, copied, "fps")
        copied.update(floor_fps_ratio=copy_cost["median"], floor_fps_ratio_best_round=copy_cost["best"],
                      floor_fps_ratio_rounds=copy_cost["rounds"])
        f.update(copied_floor_fps_ratio=served["median"], copied_floor_fps_ratio_best_round=served["best"],
                 copied_floor_fps_ratio_rounds=served["rounds"])
        rows.append([copied_side, "", "%.1f" % copied["fps"], "%.3f" % copy_cost["best"], "%.3f" % copy_cost["median"],
                     "- (of the floor)", "", "%.3f" % copied["median_ms"], "%.3f" % copied["p99_ms"], "",
                     "%.2f" % copied["client_cpu_ms_per_frame"]])
        rows.append([transport + " / copied floor", "%.1f" % f["fps"], "%.1f" % copied["fps"], "%.3f" % served["best"],
                     "%.3f" % served["median"], "-", "", "", "", "", ""])
    return rows


def threads_rows(case: str, sides: dict) -> list:
    """Where each side's rate goes: the processor time per frame of its threads over the
    frames-per-second run of its fastest round."""
    rows = []
    for side in case_sides(case):
        f = sides.get(side, {})
        if "calling_thread_us_per_frame" not in f:
            continue
        rows.append([side, "%.1f" % f["fps"], "%.1f" % (1e6 / f["fps"]), "%.1f" % f["calling_thread_us_per_frame"],
                     "%.0f %%" % (100 * f["calling_thread_busy"]), "%.1f" % f["client_other_threads_us_per_frame"],
                     "%s %.1f" % (f["server_busiest_thread"], f["server_busiest_thread_us_per_frame"])
                     if "server_busiest_thread" in f else "",
                     "%.1f" % f["server_cpu_us_per_frame"] if "server_cpu_us_per_frame" in f else ""])
    return rows


def stage_text(stages: dict, key: str) -> str:
    value = stages.get(key)
    return "" if value is None else "%.3f" % value


def main() -> int:
    parser = common.parser_make(__doc__)
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated: " + ", ".join(CASES))
    args = parser.parse_args()
    if args.worker:
        if args.worker[0] == "server":
            worker_server(args.bin, args.worker[1], args.worker[2] if len(args.worker) > 2 else "")
        elif args.worker[0] == "floor-server":
            worker_floor_server(args.worker[1], int(args.worker[2]))
        else:
            worker_client(args.bin, args.worker[0], args.worker[1], args.worker[2], int(args.worker[3]),
                          int(args.worker[4]))
        return 0

    script = str(Path(__file__).resolve())
    results = {}
    failed = False
    with tempfile.TemporaryDirectory(prefix="qv_serving_") as folder:
        zoo = Path(folder)
        zoo_make(zoo)
        for case in args.cases.split(","):
            results[case] = case_measure(script, args.bin, zoo, case)

    for case, sides in results.items():
        local = sides["in-process"]
        rows, stage_rows = [], []
        for side in case_sides(case)[len(SIDES):]:
            if sides[side]["errors"]:
                print("%s %s: %d frames failed" % (case, side, sides[side]["errors"]))
                failed = True
        for side in SIDES:
            f = sides[side]
            if f["errors"]:
                print("%s %s: %d frames failed, the first with: %s" % (case, side, f["errors"], f["first_error"]))
                failed = True
            ratio = common.paired_ratio(f, local, "fps")
            added = common.paired_difference(f, local, "median_ms")
            goal, added_goal = FPS_GOALS[case].get(side), ADDED_LATENCY_GOALS_MS[case].get(side)
            f.update(fps_ratio=ratio["median"], fps_ratio_best_round=ratio["best"], fps_ratio_rounds=ratio["rounds"],
                     added_median_ms=added["median"], added_median_ms_best_round=added["best"],
                     added_median_ms_rounds=added["rounds"], fps_goal=goal, added_median_ms_goal=added_goal)
            remote = side != "in-process"
            rows.append([side, "%.1f" % f["fps"], "%.3f" % ratio["best"] if remote else "",
                         "%.3f" % ratio["median"] if remote else "",
                         ("yes" if ratio["median"] >= goal else "NO") + " (>= %.2f)" % goal if remote else "",
                         "%.2f" % f["median_ms"], "%.2f" % f["p99_ms"],
                         "%+.2f / %+.2f" % (added["best"], added["median"]) if remote else "",
                         ("yes" if added["median"] <= added_goal else "NO") + " (<= %.1f)" % added_goal
                         if remote else "",
                         "%.2f" % f["client_cpu_ms_per_frame"], "%.0f" % f["peak_rss_mib"],
                         "%.0f" % f["server_peak_rss_mib"] if "server_peak_rss_mib" in f else ""])
            s = f["stages_ms"]
            stage_rows.append([side] + [stage_text(s, k) for k in (
                "CorePreprocessDuration_ms", "CoreInferenceDuration_ms", "CorePostprocessDuration_ms")]
                + ["%.0f" % s["CoreInputFrameSize_bytes"] if "CoreInputFrameSize_bytes" in s else ""])
        common.table_print("%s: remote against in-process (depth %d, at least %d frames and %.0f s; latency over at "
                           "least %d frames and %.0f s at one in flight; best round of %d, and the median of the "
                           "rounds' own ratios and added times; %s)"
                           % (case, QUEUE_DEPTH, FRAMES, SECONDS, LATENCY_FRAMES, SECONDS, ROUNDS,
                              common.load_text(sides["load_average"])),
                           ["side", "fps", "ratio best", "ratio median", "fps goal", "median ms", "p99 ms",
                            "added ms best / median", "added goal", "client CPU ms/f", "client MiB", "server MiB"],
                           rows)
        common.table_print("%s: stage times at one frame in flight, medians (ms, from MeasureTime; %s)" % (
            case, common.load_text(sides["load_average"])),
            ["side", "preprocess", "inference", "postprocess", "frame bytes"], stage_rows)
        floor_rows = floor_judge(sides)
        if floor_rows:
            common.table_print(
                "%s: served against the bare loopback floor (the same %d-byte frames and framing, replies of %d "
                "bytes, one connection, depth %d; best round and the median of the rounds' own ratios and added "
                "times; %s)" % (case, sides["tcp floor"].get("frame_bytes", 0), sides["in-process"]["result_bytes"],
                                QUEUE_DEPTH, common.load_text(sides["load_average"])),
                ["transport", "served fps", "floor fps", "ratio best", "ratio median", "fps goal", "served median ms",
                 "floor median ms", "floor p99 ms", "added ms best / median", "floor client CPU ms/f"], floor_rows)
            common.table_print(
                "%s: where the rate goes at depth %d, processor time per frame by thread over the frames-per-second "
                "run (us; each side's fastest round; the calling thread submits, and bounds the rate when it is busy "
                "nearly the whole time; the server's threads include the inference device's, which wait by spinning; "
                "%s)" % (case, QUEUE_DEPTH, common.load_text(sides["load_average"])),
                ["side", "fps", "us a frame", "calling thread", "calling busy", "client's other threads",
                 "server's busiest thread", "server's threads"], threads_rows(case, sides))
    print("figures: %s" % common.figures_write(args.out, NAME, dict(
        results, goals={"fps_ratio": FPS_GOALS, "added_median_ms": ADDED_LATENCY_GOALS_MS,
                        "floor_fps_ratio": FLOOR_FPS_GOALS},
        frames=FRAMES, latency_frames=LATENCY_FRAMES, seconds=SECONDS, queue_depth=QUEUE_DEPTH)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
