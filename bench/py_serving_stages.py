"""Where one served frame's round trip goes: the serving benchmark's tensor model (602 KB frames, a
12-byte result) at one frame in flight through pelorin.AIModelAsync to a Kestrum.Server in a process
of its own, over TCP and over WebSocket, with the trace group FrameStage on in both processes. Its
points (Utilities/qv_frame_stage.h) stamp each frame's way on the steady clock, which the client's
own stamps (time.perf_counter, the same clock) bracket: the frame handed to predict, its result in
the Python callback. Each frame's points are read off the two trace files, and the table gives, per
point, the median time since the frame was handed to predict and the stage it ends (the median's
step from the row above; a step below zero is a stage that overlaps the one before it, as the
server reads a frame while the client still writes it). Beside it, in the same rounds, the bare
loopback floor's round trip of the same bytes and framing (py_loopback_floor.py), so that the
table's total reads against what loopback itself costs. Each round starts a fresh server for each
transport; the medians are over every round's frames."""

import json
import os
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402
import py_serving as serving  # noqa: E402

NAME = "serving_stages"
TRANSPORTS = ("tcp", "websocket")
# Few frames a round: the trace ring holds 10,000 records and its writer empties it once a second,
# so that a round's records never wait for room (a record that waited is marked and left out).
FRAMES = int(os.environ.get("QV_STAGE_FRAMES", "300"))
ROUNDS = common.ROUNDS
WAIT_S = 120.0

# The points in the order a frame meets them, each with the stage it ends.
POINTS = (
    ("submit", "client: predict called (Python)"),
    ("clientFrameCopied", "client: frame copied out of the buffer (interpreter lock held)"),
    ("serverFrameBegin", "server: frame's first bytes read (client's write begun, server woken)"),
    ("clientFrameSent", "client: frame's write returned"),
    ("serverFrameRead", "server: frame read whole into its tensor's storage"),
    ("preprocessBegin", "server: hand-off to a pool worker"),
    ("frameHanded", "server: forward returned on the connection's thread"),
    ("preprocessEnd", "server: pre-processing (the tensor into the model's input)"),
    ("inferenceEnd", "server: inference (device thread, runtime, completion)"),
    ("postprocessBegin", "server: result hand-off to a pool worker"),
    ("postprocessEnd", "server: post-processing"),
    ("resultEncoded", "server: result in frame order, encoded (MessagePack)"),
    ("resultSendBegin", "server: the sending thread woken, write begun"),
    ("clientResultBegin", "client: result's length read (receiving thread woken)"),
    ("resultSent", "server: result's write completed"),
    ("clientResultRead", "client: result read whole"),
    ("clientResultDecoded", "client: result decoded"),
    ("clientCallbackBegin", "client: interpreter lock taken, result converted"),
    ("result", "client: the Python callback runs"),
)
# A point that the frame before may still stamp inside this frame's bracket, with the point of this
# frame it follows: the server may see the last frame's write complete after the client has its
# result and has sent the next frame.
ANCHORS = {"resultSent": "resultSendBegin"}
STAGE_LINE = re.compile(r"^\[\s*(\d+)\.(\d+\.\d)\s+:.*\bFrameStage::(\w+)")


def trace_settings_make(folder: Path):
    """The application data folder of one process, with the trace settings turning FrameStage on."""
    traces = folder / "Quorvan" / "traces"
    traces.mkdir(parents=True, exist_ok=True)
    (traces / "qv_trace.ini").write_text("FrameStage = Detailed\n")


def trace_points_read(folder: Path):
    """(time in s, point) of every FrameStage record in the folder's trace files; a record the
    facility marked late (it waited for room in the ring, '*') is left out."""
    points = []
    for path in sorted((folder / "Quorvan" / "traces").glob("qv_trace.*.txt")):
        for line in path.read_text(errors="replace").splitlines():
            match = STAGE_LINE.match(line)
            if match:
                points.append((int(match.group(1)) + float(match.group(2)) * 1e-6, match.group(3)))
    return points


# ---- workers ----

def worker_server(bin_dir: str, zoo: str, protocol: str, appdata: str):
    os.environ["APPDATA"] = appdata  # before the module reads its trace settings
    serving.worker_server(bin_dir, zoo, protocol)


def worker_client(bin_dir: str, side: str, zoo: str, port: int, appdata: str):
    """FRAMES frames at one in flight; prints the client's stamps of each (handed to predict, result
    in the callback) and, for a served side, the result's size the floor answers with."""
    os.environ["APPDATA"] = appdata
    model, params, frame = serving.case_frame(serving.TINY, Path(zoo))
    stream = serving.Stream(bin_dir, side, model, params, port, measure_time=False)
    for _ in range(common.WARMUP_FRAMES):
        expected = stream.counter.count + 1
        stream.submit(frame)
        stream.counter.wait_for(expected, WAIT_S)
    stamps = []
    for _ in range(FRAMES):
        expected = stream.counter.count + 1
        began = time.perf_counter()
        stream.submit(frame)
        stream.counter.wait_for(expected, WAIT_S)
        stamps.append((began, stream.arrived_at))
    errors = list(stream.counter.errors)
    last = stream.counter.last
    stream.close()
    figures = {"stamps": stamps, "errors": len(errors), "first_error": (errors or [""])[0]}
    if side not in serving.FLOOR_SIDES:
        import msgpack

        figures["result_bytes"] = len(msgpack.packb(last, use_bin_type=True, default=lambda value: (
            value.tobytes() if hasattr(value, "tobytes") else str(value))))
        # The trace writer empties its ring once a second: every record is in the file after it.
        time.sleep(1.5)
    common.worker_finish(figures)


# ---- parent ----

def frames_points(stamps, points):
    """Per frame, each point's time since the frame was handed to predict: its first record inside
    the frame's bracket (after its anchor's, for the points of ANCHORS), since at one frame in flight
    only the frame before leaves records there, and those come before this frame's."""
    points = sorted(points)
    frames, at = [], 0
    for began, ended in stamps:
        while at < len(points) and points[at][0] < began:
            at += 1
        seen = {"submit": 0.0, "result": ended - began}
        cursor = at
        while cursor < len(points) and points[cursor][0] <= ended:
            time_s, name = points[cursor]
            anchor = ANCHORS.get(name)
            if anchor is None or (anchor in seen and time_s - began >= seen[anchor]):
                seen.setdefault(name, time_s - began)
            cursor += 1
        frames.append(seen)
    return frames


def transport_round(script: str, bin_dir: str, zoo: Path, folder: Path, transport: str, number: int) -> dict:
    """One round of one transport: the served side with its stage points, then the floor."""
    server_dir, client_dir = folder / ("%s-%d-server" % (transport, number)), folder / ("%s-%d-client" % (transport, number))
    for d in (server_dir, client_dir):
        trace_settings_make(d)
    server = serving.ServerProcess(script, bin_dir, ["server", zoo, serving.SERVER_PROTOCOLS[transport], server_dir])
    try:
        served = common.worker_run(script, ["client", transport, zoo, server.port, client_dir])
    finally:
        server.stop()
    floor_server = serving.ServerProcess(script, bin_dir, ["floor-server", transport, served["result_bytes"]])
    try:
        floor = common.worker_run(script, ["client", transport + " floor", zoo, floor_server.port, client_dir])
    finally:
        floor_server.stop()
    frames = frames_points(served["stamps"], trace_points_read(server_dir) + trace_points_read(client_dir))
    return {"frames": frames, "floor_ms": [(b - a) * 1e3 for a, b in floor["stamps"]],
            "errors": served["errors"] + floor["errors"], "first_error": served["first_error"] or floor["first_error"]}


def stage_table(frames) -> dict:
    """Each point's median time since submit (ms) and the number of frames that had it."""
    table = {}
    for name, _ in POINTS:
        values = [f[name] * 1e3 for f in frames if name in f]
        if values:
            table[name] = {"median_ms": statistics.median(values), "frames": len(values)}
    return table


def main() -> int:
    parser = common.parser_make(__doc__)
    args = parser.parse_args()
    if args.worker:
        kind = args.worker[0]
        if kind == "server":
            worker_server(args.bin, args.worker[1], args.worker[2], args.worker[3])
        elif kind == "floor-server":
            serving.worker_floor_server(args.worker[1], int(args.worker[2]))
        else:
            worker_client(args.bin, args.worker[1], args.worker[2], int(args.worker[3]), args.worker[4])
        return 0

    script = str(Path(__file__).resolve())
    results, loads, failed = {t: {"frames": [], "floor_ms": []} for t in TRANSPORTS}, [common.load_average()], False
    with tempfile.TemporaryDirectory(prefix="qv_stages_") as name:
        folder = Path(name)
        zoo = folder / "zoo"
        zoo.mkdir()
        serving.zoo_make(zoo)
        for number in range(max(1, ROUNDS)):
            for transport in TRANSPORTS:
                one = transport_round(script, args.bin, zoo, folder, transport, number)
                if one["errors"]:
                    print("%s: %d frames failed, the first with: %s" % (transport, one["errors"], one["first_error"]))
                    failed = True
                results[transport]["frames"] += one["frames"]
                results[transport]["floor_ms"] += one["floor_ms"]
            loads.append(common.load_average())

    figures = {}
    for transport in TRANSPORTS:
        r = results[transport]
        table = stage_table(r["frames"])
        total = table.get("result", {}).get("median_ms", 0.0)
        floor_ms = statistics.median(r["floor_ms"]) if r["floor_ms"] else 0.0
        figures[transport] = {"points": table, "round_trip_median_ms": total, "floor_median_ms": floor_ms,
                              "added_over_floor_ms": total - floor_ms, "frames": len(r["frames"])}
    rows, before = [], {t: 0.0 for t in TRANSPORTS}
    for name, stage in POINTS:
        row = [name, stage]
        for transport in TRANSPORTS:
            point = figures[transport]["points"].get(name)
            if point is None:
                row += ["", ""]
                continue
            row += ["%.3f" % point["median_ms"], "%+.3f" % (point["median_ms"] - before[transport])]
            before[transport] = point["median_ms"]
        rows.append(row)
    for label, key in (("floor", "floor_median_ms"), ("added", "added_over_floor_ms")):
        rows.append([label, "bare loopback round trip" if label == "floor" else "served round trip over the floor's"]
                    + sum((["%.3f" % figures[t][key], ""] for t in TRANSPORTS), []))
    common.table_print(
        "one served frame's round trip by stage: the tensor model's %d-byte frames at one in flight, %d frames a "
        "round, %d rounds; medians in ms since predict was called, and each stage's step from the row above (%s)"
        % (4 * serving.TINY_SHAPE[1] * serving.TINY_SHAPE[2] * serving.TINY_SHAPE[3], FRAMES, max(1, ROUNDS),
           common.load_text(loads)),
        ["point", "stage it ends", "TCP ms", "TCP step", "WebSocket ms", "WebSocket step"], rows)
    figures.update(load_average=loads, frames_per_round=FRAMES, rounds=max(1, ROUNDS))
    print("figures: %s" % common.figures_write(args.out, NAME, figures))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
