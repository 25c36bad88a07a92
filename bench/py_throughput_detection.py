"""JPEG in, detections out, on the demo's YOLOv8n detector: frames per second of
Kestrum.AsyncRuntime with the system's JPEG pre-processing and YOLOv8 post-processing, against a
plain Python program (Pillow decode, letterbox, numpy normalisation, OpenVINO's AsyncInferQueue,
numpy YOLOv8 decoding and suppression), and against OpenVINO's own tensor-in rate on the same model
(AsyncInferQueue fed a ready tensor, no decoding at all), each round running the three back to
back. Goals, on the median of the rounds' own ratios: at least 1.3 times the baseline's frames per
second with the same detections, and at least 0.95 of the tensor-in rate (the JPEG work hides
behind the inference). No pipeline on this device outruns the inference it feeds, so the
tensor-in rate over the baseline's rate is the most any pipeline could reach against the
baseline here: the ratio bound by inference."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402

NAME = "throughput_detection"
GOAL = 1.3  # frames per second against the Python pipeline
INFERENCE_GOAL = 0.95  # frames per second against OpenVINO's own tensor-in rate
TENSOR_IN = "OpenVINO tensor-in"  # AsyncInferQueue fed a ready tensor: the inference alone


def detections_match(a: list, b: list, box_px: float = 0.5, score: float = 2e-3) -> bool:
    """Same detections: the same classes in the same order, boxes within box_px pixels and
    scores within `score`."""
    if a is None or b is None or len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x["category_id"] != y["category_id"] or x["label"] != y["label"] or abs(x["score"] - y["score"]) > score:
            return False
        if any(abs(p - q) > box_px for p, q in zip(x["bbox"], y["bbox"])):
            return False
    return True


def detections_plain(result: list) -> list:
    return [{k: d[k] for k in ("bbox", "category_id", "label", "score")} for d in result if "bbox" in d]


def worker_kestrum(bin_dir: str, depth: int):
    kestrum = common.kestrum_import(bin_dir)
    params = common.yolo_params()
    frame = common.jpeg_frame(params["PRE_PROCESS"][0]["InputW"])
    counter = common.ResultCounter()

    def on_result(result, frame_info, context):
        if common.is_error_result(result):
            counter.add(error=result.get("msg", ""))
        else:
            counter.add(result)

    runtime = kestrum.AsyncRuntime(json.dumps(params), on_result, frame_queue_depth=depth)
    figures = common.throughput_run(lambda i: runtime.predict(frame, "frame"), runtime.finish, counter)
    figures.update(errors=len(counter.errors), first_error=(counter.errors or [""])[0], queue_depth=depth,
                   detections=detections_plain(counter.last) if counter.last is not None else None)
    del runtime
    common.worker_finish(figures)


def worker_openvino():
    import openvino as ov
    from py_yolo_baseline import YoloBaseline

    params = common.yolo_params()
    size = params["PRE_PROCESS"][0]["InputW"]
    post = params["POST_PROCESS"][0]
    frame = common.jpeg_frame(size)
    yolo = YoloBaseline(size, common.yolo_labels(), post["OutputConfThreshold"], post["OutputNMSThreshold"])
    compiled, requests = common.openvino_compile(params["MODEL_PARAMETERS"][0]["ModelPath"])
    queue = ov.AsyncInferQueue(compiled)
    counter = common.ResultCounter()

    def on_done(request, userdata):
        counter.add(yolo.postprocess(request.get_output_tensor(0).data))

    queue.set_callback(on_done)
    figures = common.throughput_run(lambda i: queue.start_async({0: yolo.preprocess(frame)}), queue.wait_all, counter)
    figures.update(errors=0, infer_requests=requests, queue_jobs=len(queue), detections=counter.last)
    common.worker_finish(figures)


def main() -> int:
    parser = common.parser_make(__doc__)
    parser.add_argument("--queue-depth", type=int, default=0,
                        help="frame_queue_depth of the AsyncRuntime (0: twice OpenVINO's optimal request count)")
    args = parser.parse_args()
    if args.worker:
        if args.worker[0] == common.SYSTEM:
            worker_kestrum(args.bin, int(args.worker[1]))
        elif args.worker[0] == TENSOR_IN:
            import py_throughput_tensor as tensor_case

            tensor_case.worker_openvino("yolov8n")
        else:
            worker_openvino()
        return 0

    script = str(Path(__file__).resolve())
    sides = common.sides_measure(script, {
        common.BASELINE: lambda this_round: [],
        common.SYSTEM: lambda this_round: [args.queue_depth or 2 * this_round[common.BASELINE]["infer_requests"]],
        TENSOR_IN: lambda this_round: []}, lambda figures: figures["fps"])
    system, baseline, tensor_in = sides[common.SYSTEM], sides[common.BASELINE], sides[TENSOR_IN]
    depth = system["queue_depth"]
    ratio = common.paired_ratio(system, baseline, "fps")
    inference = common.paired_ratio(system, tensor_in, "fps")
    bound = common.paired_ratio(tensor_in, baseline, "fps")
    same = detections_match(system["detections"], baseline["detections"])
    results = {common.SYSTEM: system, common.BASELINE: baseline, "tensor_in": tensor_in,
               "ratio": ratio["median"], "ratio_best_round": ratio["best"], "ratio_rounds": ratio["rounds"],
               "goal": GOAL, "inference_ratio": inference["median"], "inference_ratio_best_round": inference["best"],
               "inference_ratio_rounds": inference["rounds"], "inference_goal": INFERENCE_GOAL,
               "bound_by_inference": bound["median"], "bound_by_inference_best_round": bound["best"],
               "detections_match": same, "load_average": sides["load_average"]}
    common.table_print(
        "JPEG in, detections out (YOLOv8n 320x320): frames per second (%s = AsyncRuntime, depth %d; "
        "%s = Pillow + AsyncInferQueue, %d jobs + numpy; %s = AsyncInferQueue on a ready tensor; best round of %d; "
        "%s)" % (common.SYSTEM, depth, common.BASELINE, baseline["queue_jobs"], TENSOR_IN, common.ROUNDS,
                 common.load_text(sides["load_average"])),
        ["side", "fps", "CPU ms/frame", "frames", "seconds", "peak RSS MiB", "detections"],
        [[side, "%.1f" % f["fps"], "%.2f" % f["cpu_ms_per_frame"], f["frames"], "%.1f" % f["seconds"],
          "%.0f" % f["peak_rss_mib"], "" if side == TENSOR_IN else len(f["detections"] or [])]
         for side, f in ((common.SYSTEM, system), (common.BASELINE, baseline), (TENSOR_IN, tensor_in))])
    common.table_print("Ratios (median of the rounds' own ratios; best rounds beside)",
                       ["ratio", "median", "best rounds", "goal", "met"], [
                           ["%s / %s" % (common.SYSTEM, common.BASELINE), "%.3f" % ratio["median"],
                            "%.3f" % ratio["best"], ">= %.2f" % GOAL, "yes" if ratio["median"] >= GOAL else "NO"],
                           ["%s / %s" % (common.SYSTEM, TENSOR_IN), "%.3f" % inference["median"],
                            "%.3f" % inference["best"], ">= %.2f" % INFERENCE_GOAL,
                            "yes" if inference["median"] >= INFERENCE_GOAL else "NO"],
                           ["bound by inference: %s / %s" % (TENSOR_IN, common.BASELINE), "%.3f" % bound["median"],
                            "%.3f" % bound["best"], "", ""]])
    print("same detections: %s" % ("yes" if same else "NO"))
    if bound["median"] < GOAL:
        print("the inference alone runs at %.2f times the baseline here: no pipeline on this device reaches the "
              "%.1f goal on this machine" % (bound["median"], GOAL))
    if not same:
        print("  %s: %s\n  %s: %s" % (common.SYSTEM, system["detections"], common.BASELINE, baseline["detections"]))
    print("figures: %s" % common.figures_write(args.out, NAME, results))
    failed = common.errors_report(common.SYSTEM, system)
    return 0 if same and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
