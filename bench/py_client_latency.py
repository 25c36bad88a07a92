"""The client module's own latency: pelorin.AIModel's synchronous predict against a Kestrum.Server
on loopback, over TCP and over HTTP/WebSocket, on a DUMMY model (its result is the frame read as
JSON, no inference), so that what is measured is the transport, the client and the server's frame
path; beside them the same model in process (Kestrum.AsyncRuntime, a result callback in Python),
the core's frame path without a transport. The median of FRAMES predictions after WARMUP per side,
for one or more builds given as --bin NAME=BIN_DIR (a build's folder of Kestrum and pelorin,
build/bin as the other benchmarks take it; an earlier revision's in a clone of its own). Every
server and client runs in a process of its own, and builds and sides take turns round after
round, so that a busy machine slows them alike. The figures are the medians of the rounds'
medians (each round's beside them) and of the rounds' 10th percentiles, which a loaded machine
moves less. Beside them, against the same servers, a model's first prediction: an AIModel opened,
one frame predicted and the model closed, with the time of each of the three steps. Each build's
WebSocket / TCP ratios of the medians, round by round, are held to their goals
(WEBSOCKET_OVER_TCP_GOAL, FIRST_WEBSOCKET_OVER_TCP_GOAL) and written with the figures to
build/bench/client_latency.json (--out), where py_summary.py judges them. scripts/bench runs it on
its one build; given several, it sets them side by side.

  .venv/bin/python bench/py_client_latency.py --bin before=/tmp/old/build/bin --bin after=build/bin
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import py_bench_common as common  # noqa: E402

NAME = "client_latency"
TRANSPORTS = {"tcp": ("", "asio"), "websocket": ("http", "http")}  # server protocol, URL scheme
# Beside them, the same model in the client's own process (Kestrum.AsyncRuntime, one frame in
# flight): what the core's frame path costs without any transport.
SIDES = ("in-process",) + tuple(TRANSPORTS)
WAIT_S = 120.0
# A synchronous predict over the WebSocket costs at most this much more than over TCP, at the
# median on loopback: the same exchange on the same server, one connection each.
WEBSOCKET_OVER_TCP_GOAL = 1.25
# A model's first prediction (opened, one frame, closed) over the WebSocket costs at most this
# many times one over TCP: its upgrade, configuration message and close against TCP's
# connection and stream opening.
FIRST_WEBSOCKET_OVER_TCP_GOAL = 2.0
FIRST_STEPS = ("whole", "open", "predict", "close")


def dummy_model() -> dict:
    return {"ConfigVersion": 11, "Checksum": "c0", "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
            "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]}


def worker_server(bin_dir: str, zoo: str, protocol: str):
    """Serves the zoo until stdin closes."""
    kestrum = common.kestrum_import(bin_dir)
    server = kestrum.Server(0, zoo, protocol)
    server.start()
    print(server.port, flush=True)
    sys.stdin.read()
    server.stop()


def latency_print(samples):
    samples.sort()
    print(json.dumps({"median_ms": statistics.median(samples), "p10_ms": samples[len(samples) // 10],
                      "min_ms": samples[0]}), flush=True)


def worker_in_process(bin_dir: str, frames: int, warmup: int):
    """As worker_client, on Kestrum.AsyncRuntime: from predict to the result's callback."""
    import threading

    kestrum = common.kestrum_import(bin_dir)
    done = threading.Event()
    runtime = kestrum.AsyncRuntime(json.dumps(dummy_model()), lambda result, info, context: done.set())
    frame = json.dumps({"k": 1}).encode()
    samples = []
    for k in range(warmup + frames):
        done.clear()
        began = time.perf_counter()
        runtime.predict(frame, "f")
        if not done.wait(WAIT_S):
            raise RuntimeError("no result within %d s" % WAIT_S)
        if k >= warmup:
            samples.append((time.perf_counter() - began) * 1000.0)
    runtime.finish()
    latency_print(samples)


def worker_client(bin_dir: str, url: str, frames: int, warmup: int):
    """Prints the median, the 10th percentile and the lowest latency of frames predictions, in
    milliseconds."""
    sys.path.insert(0, bin_dir)
    import pelorin

    frame = json.dumps({"k": 1}).encode()
    samples = []
    with pelorin.AIModel(url, "dummy") as model:
        for k in range(warmup + frames):
            began = time.perf_counter()
            model.predict(frame)
            if k >= warmup:
                samples.append((time.perf_counter() - began) * 1000.0)
    latency_print(samples)


def worker_first(bin_dir: str, url: str, models: int, warmup: int):
    """A model's first prediction: an AIModel opened, one frame predicted and the model closed,
    models times after warmup; the median of the whole and of its three steps, in milliseconds."""
    sys.path.insert(0, bin_dir)
    import pelorin

    frame = json.dumps({"k": 1}).encode()
    steps = {"whole": [], "open": [], "predict": [], "close": []}
    for k in range(warmup + models):
        began = time.perf_counter()
        model = pelorin.AIModel(url, "dummy")
        model.__enter__()
        opened = time.perf_counter()
        model.predict(frame)
        predicted = time.perf_counter()
        model.__exit__(None, None, None)
        closed = time.perf_counter()
        if k >= warmup:
            for step, seconds in (("whole", closed - began), ("open", opened - began),
                                  ("predict", predicted - opened), ("close", closed - predicted)):
                steps[step].append(seconds * 1000.0)
    print(json.dumps({step + "_ms": statistics.median(samples) for step, samples in steps.items()}), flush=True)


def in_process_measure(script: str, bin_dir: str, frames: int, warmup: int) -> dict:
    run = subprocess.run([sys.executable, script, "--worker", "in-process", bin_dir, str(frames), str(warmup)],
                         capture_output=True, text=True, timeout=WAIT_S)
    if run.returncode != 0:
        raise RuntimeError("the in-process run failed: " + run.stderr[-2000:])
    return json.loads(run.stdout.strip().splitlines()[-1])


def measure(script: str, bin_dir: str, zoo: Path, transport: str, frames: int, warmup: int, models: int) -> dict:
    """The synchronous predict's latency on one connection, then a model's first prediction
    (under "first") against the same server."""
    protocol, scheme = TRANSPORTS[transport]
    server = subprocess.Popen([sys.executable, script, "--worker", "server", bin_dir, str(zoo), protocol],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        url = "%s://127.0.0.1:%d" % (scheme, port)
        figures = {}
        for worker, count in (("client", frames), ("first", models)):
            client = subprocess.run([sys.executable, script, "--worker", worker, bin_dir, url, str(count),
                                     str(min(warmup, 10) if worker == "first" else warmup)],
                                    capture_output=True, text=True, timeout=WAIT_S)
            if client.returncode != 0:
                raise RuntimeError("the client failed: " + client.stderr[-2000:])
            result = json.loads(client.stdout.strip().splitlines()[-1])
            figures.update(result if worker == "client" else {"first": result})
        return figures
    finally:
        try:
            server.communicate("", timeout=WAIT_S)
        finally:
            server.kill()
            server.wait()


def main() -> int:
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        if sys.argv[2] == "server":
            worker_server(*sys.argv[3:6])
        elif sys.argv[2] == "in-process":
            worker_in_process(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        elif sys.argv[2] == "first":
            worker_first(sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        else:
            worker_client(sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", action="append", required=True, help="NAME=BIN_DIR, once per build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--models", type=int, default=200, help="first predictions (model opened and closed) per round")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parents[1] / "build" / "bench"),
                        help="folder of the JSON figures")
    args = parser.parse_args()
    builds = dict(entry.split("=", 1) for entry in args.bin)
    builds = {name: str(Path(folder).resolve()) for name, folder in builds.items()}
    script = str(Path(__file__).resolve())
    rounds = {(name, side): [] for name in builds for side in SIDES}
    with tempfile.TemporaryDirectory() as folder:
        zoo = Path(folder)
        (zoo / "dummy.json").write_text(json.dumps(dummy_model()))
        for k in range(args.rounds):
            # Each round in another order, so that no build always runs first.
            names = list(builds) if k % 2 == 0 else list(reversed(list(builds)))
            for name in names:
                rounds[(name, "in-process")].append(in_process_measure(script, builds[name], args.frames, args.warmup))
                for transport in TRANSPORTS:
                    rounds[(name, transport)].append(
                        measure(script, builds[name], zoo, transport, args.frames, args.warmup, args.models))
    header = ("build", "side", "median of medians ms", "rounds' medians ms", "median of p10 ms", "lowest ms")
    rows = []
    for (name, transport), runs in rounds.items():
        medians = [run["median_ms"] for run in runs]
        rows.append((name, transport, "%.3f" % statistics.median(medians),
                     " ".join("%.3f" % m for m in medians), "%.3f" % statistics.median(run["p10_ms"] for run in runs),
                     "%.3f" % min(run["min_ms"] for run in runs)))
    common.table_print("sync predict latency, DUMMY model, %d predictions after %d" % (args.frames, args.warmup),
                       header, rows)
    figures = {"goal_websocket_over_tcp": WEBSOCKET_OVER_TCP_GOAL}
    ratio_rows = []
    for name in builds:
        ratios = [w["median_ms"] / t["median_ms"] for w, t in zip(rounds[(name, "websocket")], rounds[(name, "tcp")])]
        figures[name] = {side: {"rounds": rounds[(name, side)],
                                "median_ms": statistics.median(run["median_ms"] for run in rounds[(name, side)])}
                         for side in SIDES}
        figures[name]["websocket_over_tcp_rounds"] = ratios
        figures[name]["websocket_over_tcp"] = statistics.median(ratios)
        ratio_rows.append((name, " ".join("%.3f" % r for r in ratios), "%.3f" % statistics.median(ratios),
                           "<= %.2f" % WEBSOCKET_OVER_TCP_GOAL,
                           "yes" if statistics.median(ratios) <= WEBSOCKET_OVER_TCP_GOAL else "NO"))
    common.table_print("WebSocket / TCP, the rounds' medians", ("build", "rounds", "median", "goal", "met"),
                       ratio_rows)
    first_rows, first_ratio_rows = [], []
    for name in builds:
        for transport in TRANSPORTS:
            runs = [run["first"] for run in rounds[(name, transport)]]
            figures[name][transport]["first"] = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
            first_rows.append((name, transport) + tuple("%.3f" % statistics.median(run[step + "_ms"] for run in runs)
                                                        for step in FIRST_STEPS))
        ratios = [w["first"]["whole_ms"] / t["first"]["whole_ms"]
                  for w, t in zip(rounds[(name, "websocket")], rounds[(name, "tcp")])]
        figures[name]["first_websocket_over_tcp_rounds"] = ratios
        figures[name]["first_websocket_over_tcp"] = statistics.median(ratios)
        first_ratio_rows.append((name, " ".join("%.3f" % r for r in ratios), "%.3f" % statistics.median(ratios),
                                 "<= %.2f" % FIRST_WEBSOCKET_OVER_TCP_GOAL,
                                 "yes" if statistics.median(ratios) <= FIRST_WEBSOCKET_OVER_TCP_GOAL else "NO"))
    common.table_print("a model's first prediction (AIModel opened, one frame predicted, closed), DUMMY model, "
                       "medians of the rounds' medians of %d models after %d, ms" % (args.models, min(args.warmup, 10)),
                       ("build", "side") + tuple(step + " ms" for step in FIRST_STEPS), first_rows)
    common.table_print("first prediction, WebSocket / TCP, the rounds' medians", ("build", "rounds", "median", "goal",
                                                                                   "met"), first_ratio_rows)
    figures["goal_first_websocket_over_tcp"] = FIRST_WEBSOCKET_OVER_TCP_GOAL
    figures["load_average"] = [common.load_average()]
    print("load average %s" % common.load_average())
    path = Path(args.out) / (NAME + ".json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(figures, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
