"""One table of the figures the other Python benchmarks wrote (build/bench/*.json), with the ratios
against their goals."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402

S, B = common.SYSTEM, common.BASELINE


def load(out_dir: Path, name: str):
    path = out_dir / (name + ".json")
    return json.loads(path.read_text()) if path.is_file() else None


def main() -> int:
    parser = common.parser_make(__doc__)
    args = parser.parse_args()
    out_dir = Path(args.out)
    rows = []
    tensor = load(out_dir, "throughput_tensor")
    for model, f in (tensor or {}).items():
        if not isinstance(f, dict) or S not in f:
            continue
        rows.append(["tensor %s fps" % model, "%.1f" % f[S]["fps"], "%.1f" % f[B]["fps"], "%.3f" % f["ratio"],
                     ">= %.2f" % f["goal"], "yes" if f["ratio"] >= f["goal"] else "NO"])
    detection = load(out_dir, "throughput_detection")
    if detection:
        f = detection
        rows.append(["JPEG->detections fps", "%.1f" % f[S]["fps"], "%.1f" % f[B]["fps"], "%.3f" % f["ratio"],
                     ">= %.1f" % f["goal"], "yes" if f["ratio"] >= f["goal"] else "NO"])
        raw = (tensor or {}).get("yolov8n")
        if raw and S in raw:
            # The pipeline cannot outrun the inference it feeds: OpenVINO's own tensor-in rate
            # bounds both sides on this road, and so bounds the ratio.
            rows.append(["JPEG fps / tensor-in fps", "%.3f" % (f[S]["fps"] / raw[S]["fps"]),
                         "%.3f" % (f[B]["fps"] / raw[B]["fps"]), "", "", ""])
            rows.append(["ratio bound by inference", "", "", "%.3f" % (raw[B]["fps"] / f[B]["fps"]), "", ""])
        rows.append(["same detections", len(f[S]["detections"] or []), len(f[B]["detections"]), "", "equal",
                     "yes" if f["detections_match"] else "NO"])
    latency = load(out_dir, "latency")
    for case, f in (latency or {}).items():
        if not isinstance(f, dict) or S not in f:
            continue
        for key, label in (("median_ms", "median"), ("p99_ms", "p99")):
            rows.append(["%s latency %s ms" % (case, label), "%.2f" % f[S][key], "%.2f" % f[B][key],
                         "%.3f" % (f[S][key] / f[B][key]), "", ""])
    for name, figures in (("tensor", tensor), ("detection", detection)):
        cases = {} if not figures else ({"JPEG->detections": figures} if S in figures else
                                        {"tensor " + k: v for k, v in figures.items() if isinstance(v, dict) and S in v})
        for case, f in cases.items():
            rows.append(["%s CPU ms/frame" % case, "%.2f" % f[S]["cpu_ms_per_frame"],
                         "%.2f" % f[B]["cpu_ms_per_frame"], "%.3f" % (f[S]["cpu_ms_per_frame"] / f[B]["cpu_ms_per_frame"]),
                         "", ""])
    memory = []
    for name, figures in (("tensor", tensor), ("detection", detection), ("latency", latency)):
        if not figures:
            continue
        cases = {name: figures} if S in figures else {k: v for k, v in figures.items() if isinstance(v, dict) and S in v}
        for case, f in cases.items():
            label = case if case == name else "%s %s" % (name, case)
            memory.append(["%s peak RSS MiB" % label, "%.0f" % f[S]["peak_rss_mib"], "%.0f" % f[B]["peak_rss_mib"],
                           "%.3f" % (f[S]["peak_rss_mib"] / f[B]["peak_rss_mib"]), "", ""])
    if not rows and not memory:
        print("no figures in %s" % out_dir)
        return 1
    common.table_print("Summary (%s = Kestrum.AsyncRuntime on the OpenVINO plug-in; %s = plain Python around "
                       "AsyncInferQueue)" % (S, B), ["figure", S, B, "ratio", "goal", "met"], rows + memory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
