"""Python post-processors through AsyncRuntime: the README's example file on the bundled
detector, run by real worker processes, checked against the built-in YOLOv8 post-processor."""

import hashlib
import io
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from helpers import BIN_DIR, raises_exactly

Image = pytest.importorskip("PIL.Image")
import Kestrum  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
ZOO = REPO / "zoo" / "yolov8n_320_nudenet"
EXAMPLE = REPO / "examples" / "yolov8_postprocessor.py"
PHOTO = REPO / ".cache" / "assets" / "astronaut.png"
WAIT_S = 60.0
# The bundled detector runs on OpenVINO, whose plug-in the sanitizer's tree leaves out.
OPENVINO_BUILT = bool(sorted(BIN_DIR.glob("Tamsel--*.qvp")))
needs_openvino = pytest.mark.skipif(not OPENVINO_BUILT, reason="the OpenVINO plug-in was not built")


def params(python_file=None):
    cfg = json.loads((ZOO / "yolov8n_320_nudenet.json").read_text())
    cfg["MODEL_PARAMETERS"][0]["ModelPath"] = str(ZOO / cfg["MODEL_PARAMETERS"][0]["ModelPath"])
    cfg["POST_PROCESS"][0]["LabelsPath"] = str(ZOO / cfg["POST_PROCESS"][0]["LabelsPath"])
    if python_file:
        cfg["POST_PROCESS"][0]["PythonFile"] = str(python_file)
    return cfg


def frames(count):
    """Letterboxed JPEGs of the demo photo, each cropped a little differently."""
    photo = Image.open(PHOTO).convert("RGB")
    out = []
    for i in range(count):
        crop = photo.crop((0, 0, photo.width - 40 * i, photo.height - 40 * i))
        scale = 320 / max(crop.size)
        canvas = Image.new("RGB", (320, 320), (114, 114, 114))
        canvas.paste(crop.resize((round(crop.width * scale), round(crop.height * scale))), (0, 0))
        jpeg = io.BytesIO()
        canvas.save(jpeg, format="JPEG", quality=95)
        out.append(jpeg.getvalue())
    return out


def run(cfg, jpegs):
    results = []
    done = threading.Event()

    def on_result(result, info, context):
        results.append((info, result))
        if len(results) == len(jpegs):
            done.set()

    with Kestrum.AsyncRuntime(json.dumps(cfg), on_result) as runtime:
        for i, jpeg in enumerate(jpegs):
            runtime.predict(jpeg, str(i))
        assert done.wait(WAIT_S), results
    return results


@needs_openvino
def test_the_readme_example_gives_the_builtin_detections_in_frame_order():
    jpegs = frames(5)
    python = run(params(EXAMPLE), jpegs)
    builtin = run(params(), jpegs)
    assert [info for info, _ in python] == [str(i) for i in range(len(jpegs))]
    for (_, got), (_, want) in zip(python, builtin):
        assert not Kestrum.check_error(got), got
        assert got, "the face is found in every frame"
        top, reference = got[0], want[0]
        assert top["label"] == reference["label"] == "FACE_FEMALE"
        assert top["category_id"] == reference["category_id"]
        assert top["score"] == pytest.approx(reference["score"], abs=0.01)
        assert top["bbox"] == pytest.approx(reference["bbox"], abs=1.0)


@needs_openvino
def test_a_failing_post_processor_gives_an_error_result_with_its_traceback(tmp_path):
    failing = tmp_path / "failing.py"
    failing.write_text(
        "class PostProcessor:\n"
        "    def __init__(self, model):\n"
        "        pass\n"
        "    def forward(self, tensors, details):\n"
        "        raise ZeroDivisionError('no luck')\n")
    ((info, result),) = run(params(failing), frames(1))
    text = Kestrum.check_error(result)
    assert "Traceback" in text and "ZeroDivisionError: no luck" in text


CHILD = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
import Kestrum
cfg, jpeg = json.loads(sys.argv[2]), open(sys.argv[3], "rb").read()
got = threading.Event()
runtime = Kestrum.AsyncRuntime(json.dumps(cfg), lambda result, info, context: got.set())
runtime.predict(jpeg, "0")
assert got.wait(60)
children = set()
import glob
for path in glob.glob("/proc/self/task/*/children"):
    children.update(int(p) for p in open(path).read().split())
print(json.dumps(sorted(children)), flush=True)
"""


@needs_openvino
def test_no_worker_process_outlives_the_process_that_started_it(tmp_path):
    jpeg = tmp_path / "frame.jpg"
    jpeg.write_bytes(frames(1)[0])
    run_ = subprocess.run([sys.executable, "-c", CHILD, str(BIN_DIR), json.dumps(params(EXAMPLE)), str(jpeg)],
                          capture_output=True, text=True, timeout=120)
    assert run_.returncode == 0, run_.stderr
    workers = json.loads(run_.stdout.strip().splitlines()[-1])
    assert workers, "the pool had started worker processes"
    for pid in workers:
        deadline = time.monotonic() + 10
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not os.path.exists(f"/proc/{pid}"), pid


DIGEST = """
import hashlib
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        return [{"sha256": hashlib.sha256(t.tobytes()).hexdigest(), "shape": list(t.shape), "dtype": str(t.dtype),
                 "writeable": t.flags.writeable, "view": not t.flags.owndata} for t in tensors]
"""


def test_large_tensors_arrive_intact_as_read_only_views(tmp_path):
    np = pytest.importorskip("numpy")
    digest = tmp_path / "digest.py"
    digest.write_text(DIGEST)
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(digest)}]})))
    rng = np.random.default_rng(7)
    frames = [
        [rng.random(shape, dtype=np.float32)] for shape in ((1, 22, 2100), (1, 84, 8400), (1, 116, 8400))
    ] + [[rng.random((1, 84, 8400), dtype=np.float32), rng.integers(0, 255, (3, 5), dtype=np.uint8),
          rng.integers(-9, 9, (2, 7), dtype=np.int32), np.zeros((0, 4), dtype=np.float32)]]
    # Each size twice: the second frame travels in the blocks the first one left.
    for tensors in frames + frames:
        got = post.forward(tensors)
        assert got == [{"sha256": hashlib.sha256(t.tobytes()).hexdigest(), "shape": list(t.shape),
                        "dtype": str(t.dtype), "writeable": False, "view": True} for t in tensors]


SLOW = """
import time
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        time.sleep(1.5)
        return {"slept": True}
"""


SLOW_LOAD = """
import time
class PostProcessor:
    def __init__(self, model):
        time.sleep(1.5)
    def forward(self, tensors, details):
        return {"loaded": True}
"""


def test_a_load_whose_worker_ends_names_its_exit_status(tmp_path):
    ending = tmp_path / "ending.py"
    ending.write_text("import sys\nclass PostProcessor:\n    def __init__(self, model):\n        sys.exit(7)\n")
    with raises_exactly(RuntimeError, "[ERROR]Operation failed\nPythonPostprocess: configure: Cannot load "
                                      "postprocessor: the worker ended with status 7\n"
                                      "qv_postprocess_python.cpp: {line} [QV::PythonPostprocess::configure]\n"):
        Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(ending)}]})))


KEYS = """
import numpy as np
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        if tensors[0].flat[0] == 1:
            return {np.int64(3): "numpy", np.float32(0.5): "half"}
        if tensors[0].flat[0] == 2:
            return [{(1, 2): "pair"}]
        return RESULT
RESULT = {0: "cat", 1: "dog", -7: [{2.5: {True: None, None: -1}}], False: 1e300, float("inf"): 0, "name": (1, 2)}
"""


def test_dict_keys_that_are_not_texts_arrive_as_pythons_json_writes_them(tmp_path):
    np = pytest.importorskip("numpy")
    keys = tmp_path / "keys.py"
    keys.write_text(KEYS)
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(keys)}]})))
    namespace = {}
    exec(KEYS.replace("import numpy as np", ""), namespace)
    # Python's own json is the reference.
    assert post.forward([np.zeros(1, dtype=np.float32)]) == json.loads(json.dumps(namespace["RESULT"]))
    assert post.forward([np.ones(1, dtype=np.float32)]) == {"3": "numpy", "0.5": "half"}
    with raises_exactly(RuntimeError, "[ERROR]Operation failed\nPython postprocessor: forward: Traceback (most recent "
                                      "call last):\n{frames}\nTypeError: keys must be str, int, float, bool or None, "
                                      "not tuple (key (1, 2))\n\nqv_postprocess_client.cpp: {line} "
                                      "[QV::PostprocessClient::forward]\n"):
        post.forward([np.full(1, 2, dtype=np.float32)])


TIMERS = """
import signal
FIRED = []
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        step = int(tensors[0].flat[0])
        if step == 1:
            signal.setitimer(signal.ITIMER_REAL, 600)
        elif step == 2:
            signal.alarm(600)
        elif step == 3:
            signal.signal(signal.SIGALRM, lambda number, frame: FIRED.append(number))
            signal.setitimer(signal.ITIMER_REAL, 0.5)
        return {"armed": signal.getitimer(signal.ITIMER_REAL)[0], "fired": len(FIRED)}
"""


def test_a_timer_a_run_arms_ends_with_its_run(tmp_path):
    """The real-time timer (signal.alarm, signal.setitimer's ITIMER_REAL) that one frame's code
    arms is gone by the next frame, and one that would have fired between them did not: before,
    it lived on across frames, its signal to come between them or in a later one."""
    np = pytest.importorskip("numpy")
    timers = tmp_path / "timers.py"
    timers.write_text(TIMERS)
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(timers)}]})))

    def forward(step):
        return post.forward([np.full(1, step, dtype=np.float32)])

    for step in (1, 2):
        assert forward(step)["armed"] > 500, step  # armed within its own run
        assert forward(0) == {"armed": 0.0, "fired": 0}, step
    assert forward(3)["fired"] == 0
    time.sleep(1.5)  # three times the timer's 0.5 s: it would have fired by now
    assert forward(0) == {"armed": 0.0, "fired": 0}


# ---- workers that die, and what their code started ----

FIXTURES = REPO / "tests" / "fixtures"


@pytest.fixture(scope="module")
def tensor_model(tmp_path_factory):
    """An OpenVINO model of one f32 [1,4] input that it returns as it is (x + 0)."""
    if not OPENVINO_BUILT:
        pytest.skip("the OpenVINO plug-in was not built")
    sys.path.insert(0, str(FIXTURES))
    try:
        import qv_model_generate
    finally:
        sys.path.remove(str(FIXTURES))
    folder = tmp_path_factory.mktemp("tensor_model")
    qv_model_generate.MODELS["lru_0.xml"](str(folder))
    return folder / "lru_0.xml"


PACED = """
import os, time
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        time.sleep(0.05)
        return {"pid": os.getpid(), "x": [int(v) for v in tensors[0].ravel()[:2]]}
"""

KILLED_MID_STREAM = r"""
import glob, json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import Kestrum
cfg = sys.argv[2]
RUNTIMES, FRAMES, KILL_AT = 6, 30, 10

def workers():
    found = set()
    for path in glob.glob("/proc/self/task/*/children"):
        for pid in open(path).read().split():
            try:
                if b"pproc_worker" in open("/proc/%s/cmdline" % pid, "rb").read():
                    found.add(int(pid))
            except OSError:
                pass
    return sorted(found)

arrived = threading.Condition()
results = [[] for _ in range(RUNTIMES)]
def on_result(result, info, context):
    with arrived:
        results[context].append((info, result))
        arrived.notify_all()

# Two frames in flight per runtime at most: frames keep flowing while the workers are killed.
runtimes = [Kestrum.AsyncRuntime(cfg, on_result, frame_queue_depth=2, context=rt) for rt in range(RUNTIMES)]
raised = [None] * RUNTIMES
predicted = [0] * RUNTIMES
def stream(rt):
    for i in range(FRAMES):
        try:
            runtimes[rt].predict(np.array([rt, i, 0, 0], dtype=np.float32).tobytes(), str(i))
        except RuntimeError as e:
            raised[rt] = str(e)
            return
        predicted[rt] += 1
threads = [threading.Thread(target=stream, args=(rt,)) for rt in range(RUNTIMES)]
for thread in threads:
    thread.start()
# Killed while every stream has results and frames to go: the fastest has KILL_AT results, so none
# has ended before the kill, whatever the pool's order.
with arrived:
    assert arrived.wait_for(lambda: min(len(r) for r in results) >= 1 and max(len(r) for r in results) >= KILL_AT,
                            120), [len(r) for r in results]
    at_kill = [len(r) for r in results]
killed = workers()
for pid in killed:
    os.kill(pid, signal.SIGKILL)
for thread in threads:
    thread.join(120)
for rt, runtime in enumerate(runtimes):
    try:
        runtime.finish()
    except RuntimeError as e:
        raised[rt] = raised[rt] or str(e)
out = {"killed": killed, "raised": raised, "at_kill": at_kill, "predicted": predicted, "results": [
    [[info, Kestrum.check_error(result) if Kestrum.check_error(result) else result] for info, result in r]
    for r in results]}
print(json.dumps(out), flush=True)
"""


def test_workers_killed_mid_stream_fail_only_the_frames_they_were_computing(tensor_model, tmp_path):
    paced = tmp_path / "paced.py"
    paced.write_text(PACED)
    cfg = json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
                      "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
                      "MODEL_PARAMETERS": [{"ModelPath": str(tensor_model)}],
                      "POST_PROCESS": [{"PythonFile": str(paced)}]})
    child = subprocess.run([sys.executable, "-c", KILLED_MID_STREAM, str(BIN_DIR), cfg], capture_output=True,
                           text=True, timeout=240)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout.strip().splitlines()[-1])
    killed = out["killed"]
    assert killed, "the pool had started its workers"
    failed = []
    for rt, results in enumerate(out["results"]):
        errors = [(info, text) for info, text in results if isinstance(text, str)]
        failed += errors
        for info, result in results:
            if not isinstance(result, str):
                assert result["x"] == [rt, int(info)], (rt, info, result)
        if errors:
            # The stream of a runtime whose frame failed ends there: its next predict raises. A
            # frame among the last the stream had in flight (its queue holds 2) fails after the
            # stream's last predict, and the error result is all the stream is told.
            if out["raised"][rt] is None:
                assert out["predicted"][rt] == 30 and min(int(info) for info, _ in errors) >= 30 - 3, (
                    rt, errors, out["predicted"][rt])
        else:
            # A runtime that only shared the workers streams on, in the replacements.
            assert out["raised"][rt] is None, (rt, out["raised"][rt])
            assert [info for info, _ in results] == [str(i) for i in range(30)], rt
            assert any(result["pid"] not in killed for _, result in results), rt
    print("figure: %d workers killed, %d frames failed of %d" % (len(killed), len(failed),
                                                                 sum(map(len, out["results"]))))
    # Each killed worker was computing one frame at most: that frame fails, none of those waiting.
    assert len(failed) <= len(killed), failed
    for _, text in failed:
        assert ("Python postprocessor: forward: post-processor failed to compute: the worker ended by signal 9 "
                "while computing the frame") in text, text


ENDING = """
import ctypes, os, sys
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        END
"""


@pytest.mark.parametrize("end, cause", [
    ("ctypes.string_at(0)", "ended by signal 11"),
    ("os._exit(7)", "ended with status 7"),
    ("sys.exit(3)", "ended with status 3"),
])
def test_a_worker_that_dies_in_forward_names_how_it_ended(tmp_path, end, cause):
    np = pytest.importorskip("numpy")
    ending = tmp_path / "ending.py"
    ending.write_text(ENDING.replace("END", end))
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(ending)}]})))
    with raises_exactly(RuntimeError, "[ERROR]Operation failed\nPython postprocessor: forward: post-processor failed "
                                      "to compute: the worker %s while computing the frame\n"
                                      "qv_postprocess_client.cpp: {line} [QV::PostprocessClient::forward]\n" % cause):
        post.forward([np.zeros((1, 4), dtype=np.float32)])



RELOAD_DIES = """
import os
class PostProcessor:
    def __init__(self, model):
        if os.path.exists(MARK):
            os._exit(5)
    def forward(self, tensors, details):
        open(MARK, "w").close()
        os._exit(7)
"""


def test_a_replacement_that_dies_loading_the_postprocessor_names_how_it_ended(tmp_path):
    """The first frame ends its worker; the next one meets the replacement, which ends while it
    loads the post-processor: that frame fails as an operation that failed, naming the status."""
    np = pytest.importorskip("numpy")
    dies = tmp_path / "reload_dies.py"
    dies.write_text(RELOAD_DIES.replace("MARK", repr(str(tmp_path / "loaded_once"))))
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(dies)}]})))
    frame = [np.zeros((1, 4), dtype=np.float32)]
    with raises_exactly(RuntimeError, "[ERROR]Operation failed\nPython postprocessor: forward: post-processor failed "
                                      "to compute: the worker ended with status 7 while computing the frame\n"
                                      "qv_postprocess_client.cpp: {line} [QV::PostprocessClient::forward]\n"):
        post.forward(frame)
    with raises_exactly(RuntimeError, "[ERROR]Operation failed\nPython postprocessor: forward: unable to load "
                                      "post-processor: the worker ended with status 5\n"
                                      "qv_postprocess_client.cpp: {line} [QV::PostprocessClient::forward]\n"):
        post.forward(frame)

SLEEPER = """
import os, subprocess
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        self.sleeper = subprocess.Popen(["sleep", "300"])
        return {"pids": [os.getpid(), self.sleeper.pid]}
"""

ENDED_BY = r"""
import json, os, signal, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import Kestrum
post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": sys.argv[2]}]})))
print(json.dumps(post.forward([np.zeros((1, 4), dtype=np.float32)])["pids"]), flush=True)
end = sys.argv[3]
if end == "os._exit":
    os._exit(0)
if end == "sys.exit":
    sys.exit(0)
os.kill(os.getpid(), getattr(signal, end))
"""


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("end", ["sys.exit", "os._exit", "SIGKILL", "SIGTERM"])
def test_nothing_a_postprocessors_code_started_outlives_the_program_however_it_ends(tmp_path, end):
    sleeper = tmp_path / "sleeper.py"
    sleeper.write_text(SLEEPER)
    # Into a file: a pipe would stay open as long as what the worker started holds it.
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        subprocess.run([sys.executable, "-c", ENDED_BY, str(BIN_DIR), str(sleeper), end], stdout=sink,
                       stderr=subprocess.STDOUT, timeout=120)
    pids = json.loads(out.read_text().strip().splitlines()[-1])
    deadline = time.monotonic() + 10
    while any(process_alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = [pid for pid in pids if process_alive(pid)]
    for pid in left:
        os.kill(pid, 9)
    assert not left, "the worker %d and its sleep %d; left: %s" % (*pids, left)


TICKED = """
import os, time
class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        if tensors[0].ravel()[0] > 0:
            open(BEGAN, "w").close()
            time.sleep(float(tensors[0].ravel()[0]))
        return os.getpid()
"""


def _forward_waits(tmp_path):
    """A forward that waits 1.5 s for its worker."""
    np = pytest.importorskip("numpy")
    slow = tmp_path / "slow.py"
    slow.write_text(SLOW)
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(slow)}]})))
    return lambda: post.forward([np.zeros((1, 4), dtype=np.float32)]), {"slept": True}, lambda: None


def _postprocessor_loads(tmp_path):
    """A load whose post-processor takes 1.5 s to start."""
    slow = tmp_path / "slow_load.py"
    slow.write_text(SLOW_LOAD)
    params = Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(slow)}]}))
    return lambda: [Kestrum.Postprocess(params)] and None, None, lambda: None


def _postprocessor_dropped(tmp_path):
    """The last reference of a post-processor dropped while its worker computes another object's
    2 s frame: its release waits for the worker."""
    np = pytest.importorskip("numpy")
    ticked = tmp_path / "ticked.py"
    began = tmp_path / "began"
    ticked.write_text(TICKED.replace("BEGAN", repr(str(began))))
    params = Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(ticked)}]}))
    # Assigned to the workers in turn: among one more than there are workers, two share one.
    objects = [Kestrum.Postprocess(params) for _ in range(os.cpu_count() + 1)]
    by_worker = {}
    for post in objects:
        by_worker.setdefault(post.forward([np.zeros(1, dtype=np.float32)]), []).append(post)
    busy, dropped = next(pair for pair in by_worker.values() if len(pair) >= 2)[:2]
    del objects, by_worker, post
    held = [dropped]
    del dropped
    computing = threading.Thread(target=busy.forward, args=([np.full(1, 2.0, dtype=np.float32)],))
    computing.start()
    deadline = time.monotonic() + 30
    while not began.exists() and time.monotonic() < deadline:  # the 2 s frame runs in the shared worker
        time.sleep(0.01)
    return held.clear, None, lambda: computing.join(30)


@pytest.mark.parametrize("blocking", [_forward_waits, _postprocessor_loads, _postprocessor_dropped],
                         ids=["forward", "load", "drop"])
def test_other_python_threads_run_while_a_postprocessor_waits_for_its_worker(tmp_path, blocking):
    """A ticker thread runs beside a call that waits for a worker: about 100 times a second, once
    or not at all were the interpreter lock held throughout."""
    action, expected, finish = blocking(tmp_path)
    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        got = action()
        took = time.monotonic() - start
        during = ticks
    finally:
        stop.set()
        ticker.join(5)
        finish()
    print("figure: the call took %.2f s, in which the ticker ran %d times" % (took, during))
    assert got == expected
    assert took >= 0.5, "the call waited for its worker"
    assert during >= 20 * took, (took, during)


POOLED = """
import multiprocessing

def square(x):
    return x * x

class PostProcessor:
    def __init__(self, model):
        pass
    def forward(self, tensors, details):
        with multiprocessing.get_context("fork").Pool(2) as pool:
            return {"squares": pool.map(square, [int(v) for v in tensors[0].ravel()]), "module": __name__}
"""


def test_a_postprocessor_file_can_hand_its_own_functions_to_a_multiprocessing_pool(tmp_path):
    np = pytest.importorskip("numpy")
    pooled = tmp_path / "pooled.py"
    pooled.write_text(POOLED)
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(pooled)}]})))
    for _ in range(2):
        got = post.forward([np.arange(4, dtype=np.float32)])
        assert got["squares"] == [0, 1, 4, 9], got
        assert got["module"].startswith("qv_user_postprocessor_"), got
