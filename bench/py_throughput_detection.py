"""JPEG in, detections out, on the demo's YOLOv8n detector: frames per second of
Kestrum.AsyncRuntime with the system's JPEG pre-processing and YOLOv8 post-processing, against a
plain Python program (Pillow decode, letterbox, numpy normalisation, OpenVINO's AsyncInferQueue,
numpy YOLOv8 decoding and suppression). The goal is at least 1.5 times the baseline's frames per
second with the same detections."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402

NAME = "throughput_detection"
GOAL = 1.5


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
        else:
            worker_openvino()
        return 0

    script = str(Path(__file__).resolve())
    sides = common.sides_measure(script, [], lambda baseline: [args.queue_depth or 2 * baseline["infer_requests"]],
                                 lambda figures: figures["fps"])
    system, baseline = sides[common.SYSTEM], sides[common.BASELINE]
    depth = system["queue_depth"]
    ratio = system["fps"] / baseline["fps"]
    same = detections_match(system["detections"], baseline["detections"])
    results = {common.SYSTEM: system, common.BASELINE: baseline, "ratio": ratio, "goal": GOAL,
               "detections_match": same}
    common.table_print(
        "JPEG in, detections out (YOLOv8n 320x320): frames per second (%s = AsyncRuntime, depth %d; "
        "%s = Pillow + AsyncInferQueue, %d jobs + numpy)" % (common.SYSTEM, depth, common.BASELINE,
                                                             baseline["queue_jobs"]),
        ["side", "fps", "CPU ms/frame", "frames", "seconds", "peak RSS MiB", "detections"],
        [[side, "%.1f" % f["fps"], "%.2f" % f["cpu_ms_per_frame"], f["frames"], "%.1f" % f["seconds"],
          "%.0f" % f["peak_rss_mib"], len(f["detections"] or [])]
         for side, f in ((common.SYSTEM, system), (common.BASELINE, baseline))])
    print("ratio %.2f (goal >= %.1f: %s); same detections: %s" % (ratio, GOAL, "yes" if ratio >= GOAL else "NO",
                                                                 "yes" if same else "NO"))
    if not same:
        print("  %s: %s\n  %s: %s" % (common.SYSTEM, system["detections"], common.BASELINE, baseline["detections"]))
    print("figures: %s" % common.figures_write(args.out, NAME, results))
    failed = common.errors_report(common.SYSTEM, system)
    return 0 if same and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
