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


def test_other_python_threads_run_while_forward_waits_for_its_worker(tmp_path):
    np = pytest.importorskip("numpy")
    slow = tmp_path / "slow.py"
    slow.write_text(SLOW)
    post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(slow)}]})))
    runs = 0
    stop = threading.Event()

    def count():
        nonlocal runs
        while not stop.is_set():
            runs += 1
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = runs
        got = post.forward([np.zeros((1, 4), dtype=np.float32)])
        during = runs - before
    finally:
        stop.set()
        counter.join(5)
    assert got == {"slept": True}
    # About 150 in the 1.5 s; none while the interpreter lock was held throughout.
    assert during >= 20, during


SLOW_LOAD = """
import time
class PostProcessor:
    def __init__(self, model):
        time.sleep(1.5)
    def forward(self, tensors, details):
        return {"loaded": True}
"""


def test_other_python_threads_run_while_a_postprocessor_loads(tmp_path):
    slow = tmp_path / "slow_load.py"
    slow.write_text(SLOW_LOAD)
    runs = 0
    stop = threading.Event()

    def count():
        nonlocal runs
        while not stop.is_set():
            runs += 1
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = runs
        Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": str(slow)}]})))
        during = runs - before
    finally:
        stop.set()
        counter.join(5)
    # About 150 in the 1.5 s; none while the interpreter lock was held throughout.
    assert during >= 20, during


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
