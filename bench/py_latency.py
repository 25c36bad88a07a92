"""Latency with one frame in flight: median and 99th percentile from handing a frame over to
holding its result, for Kestrum.AsyncRuntime and for the plain Python program around
AsyncInferQueue, on the JPEG-to-detections road (YOLOv8n) and on tensor in, tensor out
(ResNet-50). The system's own per-stage times (MeasureTime) and the baseline's stage times are
reported beside them."""

import json
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402
import py_throughput_tensor as tensor_case  # noqa: E402

NAME = "latency"
TIMING_KEYS = ("CorePreprocessDuration_ms", "CoreInferenceDuration_ms", "CorePostprocessDuration_ms",
               "CoreInputFrameSize_bytes")
CASES = ("yolov8n_jpeg", "resnet50_tensor")


def case_setup(case: str):
    """(model parameters, frame as the system takes it, model file)."""
    if case == "yolov8n_jpeg":
        params = common.yolo_params()
        frame = common.jpeg_frame(params["PRE_PROCESS"][0]["InputW"])
    else:
        model_path, shape = tensor_case.models()["resnet50"]
        params = tensor_case.tensor_params(model_path, shape)
        frame = tensor_case.input_make(shape)
    return params, frame, params["MODEL_PARAMETERS"][0]["ModelPath"]


def stage_medians(stages: list) -> dict:
    keys = sorted({k for s in stages for k in s})
    return {k: statistics.median(s[k] for s in stages if k in s) for k in keys}


def worker_kestrum(bin_dir: str, case: str):
    kestrum = common.kestrum_import(bin_dir)
    params, frame, _ = case_setup(case)
    params["MeasureTime"] = True
    done = threading.Event()
    state = {"result": None, "at": 0.0}
    errors = []

    def on_result(result, frame_info, context):
        state["at"] = time.perf_counter()
        state["result"] = result
        done.set()

    runtime = kestrum.AsyncRuntime(json.dumps(params), on_result)
    stages = []

    def run_one():
        done.clear()
        start = time.perf_counter()
        runtime.predict(frame, "frame")
        if not done.wait(120.0):
            raise RuntimeError("no result within 120 s")
        result = state["result"]
        if common.is_error_result(result):
            errors.append(result.get("msg", ""))
        timing = common.timing_find(result)
        if timing is not None:
            stages.append({k: float(v) for k, v in timing.items() if isinstance(v, (int, float))})
        return state["at"] - start

    figures = common.latency_run(run_one, stages.clear)
    runtime.finish()
    figures.update(errors=len(errors), first_error=(errors or [""])[0], stages_ms=stage_medians(stages),
                   timing_keys_missing=[k for k in TIMING_KEYS if not any(k in s for s in stages)])
    del runtime
    common.worker_finish(figures)


def worker_openvino(case: str):
    import openvino as ov

    params, frame, model_path = case_setup(case)
    compiled, _ = common.openvino_compile(model_path)
    queue = ov.AsyncInferQueue(compiled)
    done = threading.Event()
    state = {}
    if case == "yolov8n_jpeg":
        from py_yolo_baseline import YoloBaseline

        post = params["POST_PROCESS"][0]
        yolo = YoloBaseline(params["PRE_PROCESS"][0]["InputW"], common.yolo_labels(), post["OutputConfThreshold"],
                            post["OutputNMSThreshold"])
        preprocess, postprocess = yolo.preprocess, yolo.postprocess
    else:
        def preprocess(x):
            return x

        def postprocess(output):
            return output.copy()

    def on_done(request, userdata):
        state["inferred"] = time.perf_counter()
        state["result"] = postprocess(request.get_output_tensor(0).data)
        state["at"] = time.perf_counter()
        done.set()

    queue.set_callback(on_done)
    stages = []

    def run_one():
        done.clear()
        start = time.perf_counter()
        tensor = preprocess(frame)
        submitted = time.perf_counter()
        queue.start_async({0: tensor})
        if not done.wait(120.0):
            raise RuntimeError("no result within 120 s")
        stages.append({"preprocess_ms": (submitted - start) * 1e3, "inference_ms": (state["inferred"] - submitted) * 1e3,
                       "postprocess_ms": (state["at"] - state["inferred"]) * 1e3})
        return state["at"] - start

    figures = common.latency_run(run_one, stages.clear)
    queue.wait_all()
    figures.update(errors=0, stages_ms=stage_medians(stages))
    common.worker_finish(figures)


def main() -> int:
    parser = common.parser_make(__doc__)
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated: " + ", ".join(CASES))
    args = parser.parse_args()
    if args.worker:
        if args.worker[0] == common.SYSTEM:
            worker_kestrum(args.bin, args.worker[1])
        else:
            worker_openvino(args.worker[1])
        return 0

    script = str(Path(__file__).resolve())
    results = {}
    rows = []
    stage_rows = []
    failed = False
    loads = []
    for case in args.cases.split(","):
        sides = common.sides_measure(script, {common.BASELINE: lambda this_round: [case],
                                              common.SYSTEM: lambda this_round: [case]},
                                     lambda figures: -figures["median_ms"])
        system, baseline = sides[common.SYSTEM], sides[common.BASELINE]
        loads += sides["load_average"]
        ratio = common.paired_ratio(system, baseline, "median_ms")
        results[case] = {common.SYSTEM: system, common.BASELINE: baseline, "median_ratio": ratio["median"],
                         "median_ratio_best_round": ratio["best"], "median_ratio_rounds": ratio["rounds"],
                         "load_average": sides["load_average"]}
        failed |= common.errors_report(common.SYSTEM + " " + case, system)
        if system["timing_keys_missing"]:
            print("%s %s: no %s in the results" % (common.SYSTEM, case, ", ".join(system["timing_keys_missing"])))
            failed = True
        for side, figures in ((common.SYSTEM, system), (common.BASELINE, baseline)):
            rows.append([case + " " + side, figures["frames"], "%.2f" % figures["median_ms"], "%.2f" % figures["p99_ms"],
                         "%.2f" % figures["min_ms"], "%.0f" % figures["peak_rss_mib"],
                         "%.3f" % ratio["median"] if side == common.SYSTEM else ""])
        s, b = system["stages_ms"], baseline["stages_ms"]
        stage_rows.append([case + " " + common.SYSTEM, "%.3f" % s.get("CorePreprocessDuration_ms", float("nan")),
                           "%.3f" % s.get("CoreInferenceDuration_ms", float("nan")),
                           "%.3f" % s.get("CorePostprocessDuration_ms", float("nan")),
                           "%.0f" % s.get("CoreInputFrameSize_bytes", float("nan"))])
        stage_rows.append([case + " " + common.BASELINE, "%.3f" % b["preprocess_ms"], "%.3f" % b["inference_ms"],
                           "%.3f" % b["postprocess_ms"], ""])
    common.table_print("Latency per frame, one frame in flight (ms; best round of %d; the ratio is the median of the "
                       "rounds' own %s/%s medians; %s)" % (common.ROUNDS, common.SYSTEM, common.BASELINE,
                                                           common.load_text(loads)),
                       ["case", "frames", "median", "p99", "min", "peak RSS MiB", "median ratio"], rows)
    common.table_print("Stage times, medians (ms; %s from MeasureTime, %s measured around its own steps; %s)" % (
        common.SYSTEM, common.BASELINE, common.load_text(loads)), ["case", "preprocess", "inference", "postprocess", "frame bytes"], stage_rows)
    print("figures: %s" % common.figures_write(args.out, NAME, results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
