"""Where the CPU of a frame goes on the JPEG road and on the tensor road of the same model, the
demo's YOLOv8n at 320: Kestrum.AsyncRuntime fed the JPEG frame (decoded, normalised, YOLOv8
post-processing) and fed the ready float tensor (copied in, the output handed out as it is), each
with a full frame queue, in rounds of the two back to back. For each road, the CPU per frame of
the process's threads by what they do, from the time on the processor the kernel counts for each
thread (/proc/self/task/*/schedstat): the pipeline's pool (decode, pre- and post-processing),
delivery (the result callbacks), the caller (predict: the process's main thread), our other threads
(each named by the platform layer) and inference: the plug-in's handler, with the threads it starts
(which take its name), and every other thread our code did not start, whatever its name (OpenVINO's
started from the caller's thread are called as it is); and the process's whole CPU per frame.
Beside them, in each round, in a worker of its own (whose OpenVINO threads
would otherwise be counted as the caller's), each stage alone on one thread, by that thread's CPU
time: the JPEG's pre-processing, the same from decoded pixels
(their difference is the decode), the tensor's, the YOLOv8 post-processing and the tensor's
pass-through on the model's own output. What the stages alone do not account for is what is left:
waits, wake-ups, copies and the threads' competition for the cores. Goal, on the median of the
rounds' own figures: the CPU per frame of the JPEG road's threads other than inference at most
the tensor road's plus the decode's plus 0.5 ms. The inference threads are reported apart: what
they take per frame differs between rounds by more than all the rest of the pipeline costs, so a
goal on the whole process would judge the machine's inference, not the road."""

import copy
import io
import json
import os
import statistics
import sys
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402
import py_throughput_tensor as tensor_case  # noqa: E402

NAME = "cpu_stages"
GOAL_OVER_DECODE_MS = 0.5
ROADS = ("jpeg", "tensor")
# Our threads' names (the first 15 characters, as the kernel keeps them) and what they do; every
# name of ours begins with OUR_PREFIX. The process's main thread is the caller.
ROLES = {"QVDeviceHandler": "inference", "QVThreadPool": "pool", "QVDelivery": "delivery"}
OUR_PREFIX = "QV"
ROLE_NAMES = ("inference", "pool", "delivery", "caller", "other")
PIPELINE_ROLES = ("pool", "delivery", "caller", "other")  # what the road is judged on: all but inference
STAGE_FRAMES = 300
SIZE = 320


def thread_role(tid: int, name: str) -> str:
    if tid == os.getpid():
        return "caller"
    if name.startswith(OUR_PREFIX):
        return ROLES.get(name, "other")
    return "inference"  # a thread our code did not start: OpenVINO's


def threads_cpu_ns() -> Counter:
    """Time on the processor so far of each role's threads of this process, in nanoseconds; under
    "role:name" too, for the record of which threads each role held."""
    totals = Counter()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as comm, open("/proc/self/task/%s/schedstat" % tid) as stat:
                name, on_cpu = comm.read().strip(), int(stat.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue  # ended meanwhile
        role = thread_role(int(tid), name)
        totals[role] += on_cpu
        totals["%s:%s" % (role, name)] += on_cpu
    return totals


def thread_cpu_ms(function, frames: int = STAGE_FRAMES) -> float:
    """The calling thread's CPU time per call of function, in milliseconds, after a warm-up."""
    for _ in range(20):
        function()
    start = time.thread_time()
    for _ in range(frames):
        function()
    return (time.thread_time() - start) * 1e3 / frames


def road_params(road: str) -> dict:
    params = common.yolo_params()
    if road == "jpeg":
        return params
    return tensor_case.tensor_params(params["MODEL_PARAMETERS"][0]["ModelPath"], [1, 3, SIZE, SIZE])


def stages_alone(kestrum) -> dict:
    """Each stage on this thread alone, CPU ms per frame."""
    import numpy as np
    import openvino as ov
    from PIL import Image

    params = common.yolo_params()
    jpeg = common.jpeg_frame(SIZE)
    pixels = np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB")).tobytes()
    raw = copy.deepcopy(params)
    raw["PRE_PROCESS"][0]["InputImgFmt"] = "RAW"
    jpeg_pre = kestrum.Preprocess(kestrum.ModelParams(json.dumps(params)))
    raw_pre = kestrum.Preprocess(kestrum.ModelParams(json.dumps(raw)))
    tensor_pre = kestrum.Preprocess(kestrum.ModelParams(json.dumps(road_params("tensor"))))
    tensor = tensor_case.input_make([1, 3, SIZE, SIZE])
    model = ov.Core().compile_model(params["MODEL_PARAMETERS"][0]["ModelPath"], "CPU")
    output = np.array(model(jpeg_pre.forward(jpeg)[0])[0])
    yolo_post = kestrum.Postprocess(kestrum.ModelParams(json.dumps(params)))
    tensor_post = kestrum.Postprocess(kestrum.ModelParams(json.dumps(road_params("tensor"))))
    figures = {
        "jpeg_preprocess": thread_cpu_ms(lambda: jpeg_pre.forward(jpeg)),
        "pixels_preprocess": thread_cpu_ms(lambda: raw_pre.forward(pixels)),
        "tensor_preprocess": thread_cpu_ms(lambda: tensor_pre.forward(tensor)),
        "yolo_postprocess": thread_cpu_ms(lambda: yolo_post.forward([output])),
        "tensor_postprocess": thread_cpu_ms(lambda: tensor_post.forward([output])),
    }
    figures["decode"] = figures["jpeg_preprocess"] - figures["pixels_preprocess"]
    return figures


def worker(bin_dir: str, road: str, depth: int):
    kestrum = common.kestrum_import(bin_dir)
    if road == "alone":
        common.worker_finish(stages_alone(kestrum))
        return
    params = road_params(road)
    frame = common.jpeg_frame(SIZE) if road == "jpeg" else tensor_case.input_make([1, 3, SIZE, SIZE])
    counter = common.ResultCounter()

    def on_result(result, frame_info, context):
        if common.is_error_result(result):
            counter.add(error=result.get("msg", ""))
        else:
            counter.add()

    runtime = kestrum.AsyncRuntime(json.dumps(params), on_result, frame_queue_depth=depth)
    before = {}

    def drain():
        runtime.finish()
        if not before:  # the warm-up's end: the measured frames start here
            before.update(threads_cpu_ns())

    figures = common.throughput_run(lambda i: runtime.predict(frame, "frame"), drain, counter)
    after = threads_cpu_ns()
    figures["threads_ms_per_frame"] = {role: (after[role] - before.get(role, 0)) / 1e6 / figures["frames"]
                                       for role in ROLE_NAMES}
    figures["threads_by_name_ms_per_frame"] = {key: (after[key] - before.get(key, 0)) / 1e6 / figures["frames"]
                                               for key in sorted(after) if ":" in key}
    figures["pipeline_ms_per_frame"] = sum(figures["threads_ms_per_frame"][role] for role in PIPELINE_ROLES)
    figures.update(errors=len(counter.errors), first_error=(counter.errors or [""])[0],
                   queue_depth=depth)
    del runtime
    common.worker_finish(figures)


def main() -> int:
    parser = common.parser_make(__doc__)
    parser.add_argument("--queue-depth", type=int, default=16, help="frame_queue_depth of each road's AsyncRuntime")
    args = parser.parse_args()
    if args.worker:
        worker(args.bin, args.worker[0], int(args.worker[1]))
        return 0

    script = str(Path(__file__).resolve())
    rounds, loads = [], [common.load_average()]
    for _ in range(max(1, common.ROUNDS)):
        rounds.append({road: common.worker_run(script, [road, args.queue_depth]) for road in ROADS + ("alone",)})
        loads.append(common.load_average())
    failed = any(common.errors_report("%s road" % road, r[road]) for r in rounds for road in ROADS)

    def median(figure) -> float:
        return statistics.median(figure(r) for r in rounds)

    alone_keys = [key for key in rounds[0]["alone"] if key != "peak_rss_mib"]
    alone = {key: median(lambda r: r["alone"][key]) for key in alone_keys}

    def excess(r) -> dict:
        """One round's JPEG road over its tensor road, on the threads other than inference, and its
        parts (CPU ms per frame); the whole process's and the inference threads' beside them."""
        jpeg, tensor = r["jpeg"], r["tensor"]
        a = r["alone"]
        whole = jpeg["pipeline_ms_per_frame"] - tensor["pipeline_ms_per_frame"]
        parts = {"decode": a["decode"], "normalisation": a["pixels_preprocess"] - a["tensor_preprocess"],
                 "post-processing": a["yolo_postprocess"] - a["tensor_postprocess"]}
        parts["left"] = whole - sum(parts.values())
        threads = {role: jpeg["threads_ms_per_frame"][role] - tensor["threads_ms_per_frame"][role]
                   for role in ROLE_NAMES}
        return {"whole": whole, "over_decode": whole - a["decode"], "parts": parts, "threads": threads,
                "process": jpeg["cpu_ms_per_frame"] - tensor["cpu_ms_per_frame"],
                "process_over_decode": jpeg["cpu_ms_per_frame"] - tensor["cpu_ms_per_frame"] - a["decode"]}

    excesses = [excess(r) for r in rounds]
    results = {road: {"fps": median(lambda r: r[road]["fps"]),
                      "cpu_ms_per_frame": median(lambda r: r[road]["cpu_ms_per_frame"]),
                      "pipeline_ms_per_frame": median(lambda r: r[road]["pipeline_ms_per_frame"]),
                      "threads_ms_per_frame": {role: median(lambda r: r[road]["threads_ms_per_frame"][role])
                                               for role in ROLE_NAMES},
                      "rounds": [r[road] for r in rounds]}
               for road in ROADS}
    over = statistics.median(e["over_decode"] for e in excesses)

    def parts_median(kind: str, keys) -> dict:
        return {key: statistics.median(e[kind][key] for e in excesses) for key in keys}

    results.update(alone_ms=alone, alone_ms_rounds=[r["alone"] for r in rounds],
                   over_tensor_ms=statistics.median(e["whole"] for e in excesses), over_tensor_and_decode_ms=over,
                   process_over_tensor_ms=statistics.median(e["process"] for e in excesses),
                   process_over_tensor_and_decode_ms_rounds=[e["process_over_decode"] for e in excesses],
                   inference_ms_rounds={road: [r[road]["threads_ms_per_frame"]["inference"] for r in rounds]
                                        for road in ROADS},
                   over_tensor_and_decode_ms_rounds=[e["over_decode"] for e in excesses],
                   over_tensor_parts_ms=parts_median("parts", excesses[0]["parts"]),
                   over_tensor_threads_ms=parts_median("threads", ROLE_NAMES),
                   goal_over_tensor_and_decode_ms=GOAL_OVER_DECODE_MS, queue_depth=args.queue_depth,
                   load_average=loads)

    load = common.load_text(loads)
    common.table_print(
        "CPU per frame by thread, YOLOv8n %d, JPEG road and tensor road (AsyncRuntime, depth %d; medians of %d "
        "rounds of the two back to back; ms; %s)" % (SIZE, args.queue_depth, len(rounds), load),
        ["road", "fps", "whole process", "all but inference", *ROLE_NAMES],
        [[road, "%.1f" % results[road]["fps"], "%.2f" % results[road]["cpu_ms_per_frame"],
          "%.2f" % results[road]["pipeline_ms_per_frame"],
          *("%.2f" % results[road]["threads_ms_per_frame"][role] for role in ROLE_NAMES)] for road in ROADS]
        + [["JPEG - tensor", "", "%+.2f" % results["process_over_tensor_ms"], "%+.2f" % results["over_tensor_ms"],
            *("%+.2f" % results["over_tensor_threads_ms"][role] for role in ROLE_NAMES)]])
    common.table_print("Inference threads' CPU per frame, round by round (ms): they are judged apart",
                       ["road", *("round %d" % (i + 1) for i in range(len(rounds)))],
                       [[road, *("%.2f" % v for v in results["inference_ms_rounds"][road])] for road in ROADS])
    common.table_print("Stages alone on one thread (CPU ms per frame, medians of the rounds)",
                       ["stage", "ms"], [[key.replace("_", " "), "%.3f" % value] for key, value in alone.items()])
    parts = results["over_tensor_parts_ms"]
    common.table_print(
        "The JPEG road's CPU per frame over the tensor road's, threads other than inference, by stage "
        "(medians of the rounds' own; ms)",
        ["part", "ms"], [["whole", "%+.3f" % results["over_tensor_ms"]]]
        + [[part, "%+.3f" % value] for part, value in parts.items()])
    met = over <= GOAL_OVER_DECODE_MS
    print("JPEG road over tensor road and decode, threads other than inference: %+.3f ms per frame (rounds %s), "
          "goal <= %.1f: %s" % (over, " ".join("%+.3f" % e["over_decode"] for e in excesses), GOAL_OVER_DECODE_MS,
                                "yes" if met else "NO"))
    print("(the whole process, inference included: rounds %s)\n" % " ".join(
        "%+.3f" % e["process_over_decode"] for e in excesses))
    print("figures: %s" % common.figures_write(args.out, NAME, results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
