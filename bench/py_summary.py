"""One table of every figure the other Python benchmarks wrote (build/bench/*.json), each with its
goal and whether it was met. Ratios and added times are judged on the median of the rounds' own
figures (each round runs the sides back to back, so it compares like with like on a busy
machine); the best rounds' figure stands beside it. Figures without a goal are kept for the
record, to compare run to run."""

import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402

S, B = common.SYSTEM, common.BASELINE
NO_GOAL = ("none", "-")

BOUND_NOTE = """ratio bound by inference: OpenVINO's own tensor-in rate (a ready tensor into AsyncInferQueue) over
  the Python pipeline's rate on the JPEG road. No pipeline outruns the inference it feeds, so this is
  the most any pipeline on this device could reach against the Python pipeline on this machine: where
  it is below the 1.3 goal, that goal is out of reach here, and the figure against the tensor-in rate
  (goal 0.95) tells how much of the inference's rate the system keeps."""


def load(out_dir: Path, name: str):
    path = out_dir / (name + ".json")
    return json.loads(path.read_text()) if path.is_file() else None


def judged(value: float, goal, at_least: bool):
    """The goal's text and yes/NO for a figure judged against it."""
    if goal is None:
        return NO_GOAL
    met = value >= goal if at_least else value <= goal
    return (">= " if at_least else "<= ") + ("%.2f" % goal), "yes" if met else "NO"


def rounds_median(a: dict, b: dict, key: str, ratio: bool = True) -> float:
    """The median of the rounds' own a/b (or a - b) of one figure."""
    pairs = list(zip(a.get("rounds", [a]), b.get("rounds", [b])))
    return statistics.median((x[key] / y[key]) if ratio else (x[key] - y[key]) for x, y in pairs)


def ratio_row(label, a: dict, b: dict, key: str, fmt: str, goal=None, at_least=True):
    best, median = a[key] / b[key], rounds_median(a, b, key)
    return [label, fmt % a[key], fmt % b[key], "%.3f" % best, "%.3f" % median, *judged(median, goal, at_least)]


def main() -> int:
    parser = common.parser_make(__doc__)
    args = parser.parse_args()
    out_dir = Path(args.out)
    rows, loads = [], []

    tensor = load(out_dir, "throughput_tensor")
    for model, f in (tensor or {}).items():
        if not isinstance(f, dict) or S not in f:
            continue
        loads += f.get("load_average", [])
        rows.append(ratio_row("tensor %s fps, %s / %s" % (model, S, B), f[S], f[B], "fps", "%.1f", f["goal"]))
        rows.append(["tensor %s same outputs" % model, "", "", "", "", "equal",
                     "yes" if f["outputs_match"] else "NO"])

    detection = load(out_dir, "throughput_detection")
    if detection:
        f = detection
        loads += f.get("load_average", [])
        rows.append(ratio_row("JPEG->detections fps, %s / Python pipeline" % S, f[S], f[B], "fps", "%.1f",
                              f["goal"]))
        if "tensor_in" in f:
            rows.append(ratio_row("JPEG->detections fps, %s / OpenVINO tensor-in" % S, f[S], f["tensor_in"], "fps",
                                  "%.1f", f["inference_goal"]))
            rows.append(ratio_row("ratio bound by inference (see below)", f["tensor_in"], f[B], "fps", "%.1f"))
        rows.append(["JPEG->detections same detections", len(f[S]["detections"] or []), len(f[B]["detections"]), "",
                     "", "equal", "yes" if f["detections_match"] else "NO"])

    latency = load(out_dir, "latency")
    for case, f in (latency or {}).items():
        if not isinstance(f, dict) or S not in f:
            continue
        loads += f.get("load_average", [])
        for key, label in (("median_ms", "median"), ("p99_ms", "p99")):
            rows.append(ratio_row("%s latency %s ms, %s / %s" % (case, label, S, B), f[S], f[B], key, "%.2f"))

    for figures in (tensor, detection):
        cases = {} if not figures else ({"JPEG->detections": figures} if S in figures else
                                        {"tensor " + k: v for k, v in figures.items() if isinstance(v, dict) and S in v})
        for case, f in cases.items():
            rows.append(ratio_row("%s CPU ms/frame, %s / %s" % (case, S, B), f[S], f[B], "cpu_ms_per_frame", "%.2f"))

    serving = load(out_dir, "serving")
    for case, sides in (serving or {}).items():
        if not isinstance(sides, dict) or "in-process" not in sides:
            continue
        loads += sides.get("load_average", [])
        local = sides["in-process"]
        for side in ("tcp", "websocket"):
            f = sides.get(side)
            if not f:
                continue
            rows.append(["serving %s %s fps / in-process" % (case, side), "%.1f" % f["fps"], "%.1f" % local["fps"],
                         "%.3f" % f["fps_ratio_best_round"], "%.3f" % f["fps_ratio"],
                         *judged(f["fps_ratio"], f.get("fps_goal"), True)])
            rows.append(["serving %s %s added latency ms" % (case, side), "%.2f" % f["median_ms"],
                         "%.2f" % local["median_ms"], "%+.2f" % f["added_median_ms_best_round"],
                         "%+.2f" % f["added_median_ms"], *judged(f["added_median_ms"], f.get("added_median_ms_goal"),
                                                                 False)])
        for side in ("tcp", "websocket"):
            f, bare = sides.get(side), sides.get(side + " floor")
            if not f or not bare or "floor_fps_ratio" not in f:
                continue
            rows.append(["serving %s %s fps / bare loopback floor" % (case, side), "%.1f" % f["fps"],
                         "%.1f" % bare["fps"], "%.3f" % f["floor_fps_ratio_best_round"], "%.3f" % f["floor_fps_ratio"],
                         *judged(f["floor_fps_ratio"], f.get("floor_fps_goal"), True)])
            rows.append(["serving %s %s latency ms added to the floor's" % (case, side), "%.3f" % f["median_ms"],
                         "%.3f" % bare["median_ms"], "%+.3f" % f["added_over_floor_median_ms_best_round"],
                         "%+.3f" % f["added_over_floor_median_ms"], *NO_GOAL])
        f, bare, copied = sides.get("tcp"), sides.get("tcp floor"), sides.get("tcp floor, copied")
        if f and bare and copied and "copied_floor_fps_ratio" in f:
            rows.append(["serving %s tcp floor with one copy a frame fps / floor" % case, "%.1f" % copied["fps"],
                         "%.1f" % bare["fps"], "%.3f" % copied["floor_fps_ratio_best_round"],
                         "%.3f" % copied["floor_fps_ratio"], *NO_GOAL])
            rows.append(["serving %s tcp fps / floor with one copy a frame" % case, "%.1f" % f["fps"],
                         "%.1f" % copied["fps"], "%.3f" % f["copied_floor_fps_ratio_best_round"],
                         "%.3f" % f["copied_floor_fps_ratio"], *NO_GOAL])
        for side in ("tcp", "websocket"):
            f, bare = sides.get(side), sides.get(side + " floor")
            if f and bare and "calling_thread_us_per_frame" in f and "calling_thread_us_per_frame" in bare:
                rows.append(["serving %s %s calling thread us/frame (busy %.0f %%), served / floor" % (
                    case, side, 100 * f["calling_thread_busy"]), "%.1f" % f["calling_thread_us_per_frame"],
                    "%.1f" % bare["calling_thread_us_per_frame"], "",
                    "%.3f" % (f["calling_thread_us_per_frame"] / bare["calling_thread_us_per_frame"]), *NO_GOAL])
        for side in ("in-process", "tcp", "websocket"):
            f = sides.get(side)
            if f:
                rows.append(["serving %s %s client CPU ms/frame" % (case, side), "%.2f" % f["client_cpu_ms_per_frame"],
                             "", "", "", *NO_GOAL])

    served_stages = load(out_dir, "serving_stages")
    if served_stages:
        loads += served_stages.get("load_average", [])
        for side in ("tcp", "websocket"):
            f = served_stages.get(side)
            if f:
                rows.append(["serving tiny_tensor %s round trip ms by stage (stage table), over the floor's" % side,
                             "%.3f" % f["round_trip_median_ms"], "%.3f" % f["floor_median_ms"], "",
                             "%+.3f" % f["added_over_floor_ms"], *NO_GOAL])

    client = load(out_dir, "client_latency")
    for name, f in (client or {}).items():
        if not isinstance(f, dict) or "websocket_over_tcp" not in f:
            continue
        rounds = f["websocket_over_tcp_rounds"]
        rows.append(["client %s sync predict ms, WebSocket / TCP" % name, "%.3f" % f["websocket"]["median_ms"],
                     "%.3f" % f["tcp"]["median_ms"], "%.3f" % min(rounds), "%.3f" % f["websocket_over_tcp"],
                     *judged(f["websocket_over_tcp"], client.get("goal_websocket_over_tcp"), False)])
        if "first_websocket_over_tcp" in f:
            rounds = f["first_websocket_over_tcp_rounds"]
            rows.append(["client %s first prediction ms, WebSocket / TCP" % name,
                         "%.3f" % f["websocket"]["first"]["whole_ms"], "%.3f" % f["tcp"]["first"]["whole_ms"],
                         "%.3f" % min(rounds), "%.3f" % f["first_websocket_over_tcp"],
                         *judged(f["first_websocket_over_tcp"], client.get("goal_first_websocket_over_tcp"), False)])
    loads += (client or {}).get("load_average", [])

    post = load(out_dir, "python_postprocessor")
    if post:
        loads += post.get("load_average", [])
        for case, f in post.get("sizes", {}).items():
            floor = f["sides"]["0MQ floor"]
            for key, label in (("median_ms", "median"), ("p99_ms", "p99")):
                rows.append(["Python post-processor %s %.0f KB added / 0MQ floor, %s" % (case, f["bytes"] / 1000, label),
                             "%+.3f" % f["added_median_of_rounds"][key], "%.3f" % floor[key],
                             "%.3f" % f["over_floor"][key], "%.3f" % f["over_floor_median_of_rounds"][key],
                             *judged(f["over_floor_median_of_rounds"][key], f["goals_over_floor"].get(key), False)])

    stages = load(out_dir, "cpu_stages")
    if stages:
        loads += stages.get("load_average", [])
        jpeg, tensor = stages["jpeg"], stages["tensor"]
        over = stages["over_tensor_and_decode_ms"]
        rows.append(["CPU ms/frame, JPEG road / tensor road", "%.2f" % jpeg["cpu_ms_per_frame"],
                     "%.2f" % tensor["cpu_ms_per_frame"], "",
                     "%.3f" % (jpeg["cpu_ms_per_frame"] / tensor["cpu_ms_per_frame"]), *NO_GOAL])
        if "pipeline_ms_per_frame" in jpeg:
            rows.append(["CPU ms/frame of inference threads, JPEG road / tensor road",
                         "%.2f" % jpeg["threads_ms_per_frame"]["inference"],
                         "%.2f" % tensor["threads_ms_per_frame"]["inference"], "", "", *NO_GOAL])
        rows.append(["CPU ms/frame but inference, JPEG road over tensor road and decode", "%+.3f" % over,
                     "%.3f" % stages["alone_ms"]["decode"], "%+.3f" % min(stages["over_tensor_and_decode_ms_rounds"]),
                     "%+.3f" % over, *judged(over, stages.get("goal_over_tensor_and_decode_ms"), False)])

    batching = load(out_dir, "batching")
    if batching:
        for part, reference in (("inference", "default"), ("served", "served default")):
            sides = batching.get(part) or {}
            loads += sides.get("load_average", [])
            for side, f in sides.items():
                if not isinstance(f, dict) or "fps_ratio" not in f:
                    continue
                rows.append(["batching %s fps / %s, 1-frame latency %.3f" % (side, reference, f["latency_ratio"]),
                             "%.1f" % f["fps"], "%.1f" % sides[reference]["fps"], "%.3f" % (
                                 f["fps"] / sides[reference]["fps"]), "%.3f" % f["fps_ratio"], *NO_GOAL])
        rows.append(["batching: sides >= %.2f x the default's rate within %.2f x its latency" % (
            batching["gain_goal"], batching["latency_limit"]), ", ".join(batching["gains"]) or "none", "", "", "",
            *NO_GOAL])

    memory = []
    for name, figures in (("tensor", tensor), ("detection", detection), ("latency", latency)):
        if not figures:
            continue
        cases = {name: figures} if S in figures else {k: v for k, v in figures.items() if isinstance(v, dict) and S in v}
        for case, f in cases.items():
            label = case if case == name else "%s %s" % (name, case)
            memory.append(ratio_row("%s peak RSS MiB, %s / %s" % (label, S, B), f[S], f[B], "peak_rss_mib", "%.0f"))
    for case, sides in (serving or {}).items():
        if not isinstance(sides, dict) or "in-process" not in sides:
            continue
        for side in ("in-process", "tcp", "websocket"):
            f = sides.get(side)
            if f:
                memory.append(["serving %s %s peak RSS MiB, client / server" % (case, side),
                               "%.0f" % f["peak_rss_mib"], "%.0f" % f["server_peak_rss_mib"]
                               if "server_peak_rss_mib" in f else "", "", "", *NO_GOAL])

    if not rows and not memory:
        print("no figures in %s" % out_dir)
        return 1
    common.table_print("Summary (%s = Kestrum.AsyncRuntime on the OpenVINO plug-in; %s = plain Python around "
                       "AsyncInferQueue; goals judged on the median of the rounds, best rounds beside; %s)" % (
                           S, B, common.load_text(loads or [common.load_average()])),
                       ["figure", "value", "against", "best rounds", "median of rounds", "goal", "met"],
                       rows + memory)
    if detection and "tensor_in" in detection:
        print(BOUND_NOTE)
    missed = [row[0] for row in rows if row[-1] == "NO"]
    print("goals missed: %s" % ("; ".join(missed) if missed else "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
