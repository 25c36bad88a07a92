"""Tensor in, tensor out: frames per second of Kestrum.AsyncRuntime on the OpenVINO plug-in with
no pre- or post-processing, against OpenVINO's AsyncInferQueue with the throughput hint on the
same model file. The goal is a ratio of at least 0.95 (the median of the rounds' own ratios):
the pipeline adds next to nothing."""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402

NAME = "throughput_tensor"
GOAL = 0.95


def models() -> dict:
    """Model name -> (model file, input shape): a ResNet-50 topology and the demo's YOLOv8n."""
    return {
        "resnet50": (str(common.resnet50_path()), [1, 3, 224, 224]),
        "yolov8n": (common.yolo_params()["MODEL_PARAMETERS"][0]["ModelPath"], [1, 3, 320, 320]),
    }


def tensor_params(model_path: str, shape) -> dict:
    return {
        "ConfigVersion": 13,
        "DEVICE": [{"DeviceType": "CPU", "RuntimeAgent": "OPENVINO", "SupportedDeviceTypes": "OPENVINO/CPU"}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": shape}],
        "MODEL_PARAMETERS": [{"ModelPath": model_path}],
        "POST_PROCESS": [{"OutputPostprocessType": "None"}],
    }


def input_make(shape):
    import numpy as np

    return np.random.default_rng(7).random(shape, dtype=np.float32)


def output_fingerprint(array):
    """Every n-th value of an output (64 values) and the index of its largest one: enough to
    tell that both sides computed the same thing."""
    if array is None:
        return None
    flat = array.ravel()
    return {"argmax": int(flat.argmax()), "sample": [float(v) for v in flat[:: max(1, flat.size // 64)]]}


def outputs_match(a, b) -> bool:
    import numpy as np

    return (a is not None and b is not None and a["argmax"] == b["argmax"]
            and np.allclose(a["sample"], b["sample"], rtol=1e-3, atol=1e-4))


def worker_kestrum(bin_dir: str, model: str, depth: int):
    kestrum = common.kestrum_import(bin_dir)
    model_path, shape = models()[model]
    frame = input_make(shape)
    counter = common.ResultCounter()

    def on_result(result, frame_info, context):
        if common.is_error_result(result):
            counter.add(error=result.get("msg", ""))
        else:
            counter.add(result[0]["data"])

    # The model's load: from the runtime's making to its first result (reading and compiling the
    # model, or taking it from OpenVINO's compiled-model cache).
    start = time.perf_counter()
    runtime = kestrum.AsyncRuntime(json.dumps(tensor_params(model_path, shape)), on_result, frame_queue_depth=depth)
    runtime.predict(frame, "frame")
    counter.wait_for(1)
    load_seconds = time.perf_counter() - start
    figures = common.throughput_run(lambda i: runtime.predict(frame, "frame"), runtime.finish, counter)
    runtime.finish()
    figures.update(errors=len(counter.errors), first_error=(counter.errors or [""])[0], queue_depth=depth,
                   load_seconds=load_seconds,
                   output=output_fingerprint(counter.last))
    del runtime
    common.worker_finish(figures)


def worker_openvino(model: str):
    import openvino as ov

    model_path, shape = models()[model]
    frame = input_make(shape)
    compiled, requests = common.openvino_compile(model_path)
    queue = ov.AsyncInferQueue(compiled)
    counter = common.ResultCounter()

    def on_done(request, userdata):
        # The request's output buffer is reused by its next inference: the user keeps a copy.
        counter.add(request.get_output_tensor(0).data.copy())

    queue.set_callback(on_done)
    figures = common.throughput_run(lambda i: queue.start_async({0: frame}), queue.wait_all, counter)
    figures.update(errors=0, infer_requests=requests, queue_jobs=len(queue),
                   output=output_fingerprint(counter.last))
    common.worker_finish(figures)


def main() -> int:
    parser = common.parser_make(__doc__)
    parser.add_argument("--models", default="resnet50,yolov8n", help="comma-separated: resnet50, yolov8n")
    parser.add_argument("--queue-depth", type=int, default=0,
                        help="frame_queue_depth of the AsyncRuntime (0: twice OpenVINO's optimal request count)")
    args = parser.parse_args()
    if args.worker:
        side, model = args.worker[0], args.worker[1]
        if side == common.SYSTEM:
            worker_kestrum(args.bin, model, int(args.worker[2]))
        else:
            worker_openvino(model)
        return 0

    script = str(Path(__file__).resolve())
    results = {}
    rows = []
    failed = False
    loads = []
    for model in args.models.split(","):
        sides = common.sides_measure(
            script, {common.BASELINE: lambda this_round: [model],
                     common.SYSTEM: lambda this_round: [model, args.queue_depth
                                                        or 2 * this_round[common.BASELINE]["infer_requests"]]},
            lambda figures: figures["fps"])
        system, baseline = sides[common.SYSTEM], sides[common.BASELINE]
        loads += sides["load_average"]
        ratio = common.paired_ratio(system, baseline, "fps")
        same = outputs_match(system["output"], baseline["output"])
        results[model] = {common.SYSTEM: system, common.BASELINE: baseline, "ratio": ratio["median"],
                          "ratio_best_round": ratio["best"], "ratio_rounds": ratio["rounds"], "goal": GOAL,
                          "outputs_match": same, "load_average": sides["load_average"]}
        failed |= common.errors_report(common.SYSTEM + " " + model, system) or not same
        rows.append([model, "%.1f" % system["fps"], "%.1f" % baseline["fps"], "%.3f" % ratio["best"],
                     "%.3f" % ratio["median"], "yes" if ratio["median"] >= GOAL else "NO",
                     "%.2f" % system["cpu_ms_per_frame"], "%.2f" % baseline["cpu_ms_per_frame"],
                     "%.0f" % system["peak_rss_mib"], "%.0f" % baseline["peak_rss_mib"],
                     "%.2f" % system["load_seconds"], "yes" if same else "NO"])
    common.table_print(
        "Tensor in, tensor out: frames per second (%s = AsyncRuntime, depth %s; %s = AsyncInferQueue, %s jobs; "
        "best round of %d; %s)" % (
            common.SYSTEM, "/".join(str(results[m][common.SYSTEM]["queue_depth"]) for m in results),
            common.BASELINE, "/".join(str(results[m][common.BASELINE]["queue_jobs"]) for m in results),
            common.ROUNDS, common.load_text(loads)),
        ["model", common.SYSTEM + " fps", common.BASELINE + " fps", "ratio best", "ratio median",
         ">= %.2f" % GOAL, common.SYSTEM + " CPU ms/f", common.BASELINE + " CPU ms/f", common.SYSTEM + " MiB",
         common.BASELINE + " MiB", common.SYSTEM + " load s", "same out"], rows)
    print("figures: %s" % common.figures_write(args.out, NAME, results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
