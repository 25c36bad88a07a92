"""The demo's detector served from the zoo by Kestrum.Server on loopback and called through
pelorin, one JPEG frame at a time and as a stream, checked against the same detector run
in-process through Kestrum.AsyncRuntime."""

import importlib.util
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("demo", REPO / "scripts" / "demo.py")
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)

Kestrum = pytest.importorskip("Kestrum")
pelorin = pytest.importorskip("pelorin")
pytest.importorskip("openvino")
pytest.importorskip("PIL.Image")

from helpers import BIN_DIR, raises_exactly  # noqa: E402
from readme_text import tolerance_stated  # noqa: E402
from server_peers import PROTOCOLS, WAIT_S  # noqa: E402

MODEL = demo.MODEL_FILE.stem


@pytest.fixture(scope="module")
def photo():
    """The demo's JPEG frame and the detections of the in-process run."""
    params_text = demo.model_params_text(demo.MODEL_FILE, measure_time=False)
    size = json.loads(params_text)["PRE_PROCESS"][0]["InputW"]
    _, jpeg, _ = demo.frame_make(demo.PHOTO, size)
    result, _ = demo.detect(Kestrum, params_text, jpeg)
    detections = [d for d in result if "bbox" in d]
    assert detections, "the photo has a face the detector finds"
    return jpeg, detections


@pytest.fixture(scope="module", params=PROTOCOLS)
def url(request):
    srv = Kestrum.Server(0, str(demo.MODEL_DIR.parent), "" if request.param == "asio" else request.param)
    srv.start()
    yield "%s://127.0.0.1:%d" % (request.param, srv.port)
    srv.stop()


def test_served_detector_finds_what_the_in_process_run_finds(url, photo):
    jpeg, expected = photo
    with pelorin.AIModel(url, MODEL) as model:
        for _ in range(2):
            assert demo.detections_match(expected, [d for d in model.predict(jpeg) if "bbox" in d])


def test_served_detector_as_a_stream(url, photo):
    jpeg, expected = photo
    results = []
    done = threading.Event()

    def on_result(result, info):
        results.append((result, info))
        if len(results) == 6:
            done.set()

    model = pelorin.AIModelAsync(url, MODEL, frame_queue_depth=3)
    model.observe_output_stream(on_result)
    with model:
        for i in range(6):
            model.predict(jpeg, "frame %d" % i)
    assert done.wait(WAIT_S)
    assert [info for _, info in results] == ["frame %d" % i for i in range(6)]
    for result, _ in results:
        assert demo.detections_match(expected, [d for d in result if "bbox" in d])
    assert model.label_dictionary()["1"] == "FACE_FEMALE"


def test_damaged_frame_is_the_servers_error(url, photo):
    jpeg, expected = photo
    model = pelorin.AIModel(url, MODEL)
    # The JPEG library's own words inside.
    with raises_exactly(RuntimeError, "[ERROR]Operation failed\nJPEG library error: {text}\nqv_image_utils.cpp: {line} "
                                      "[QV::ImageUtils::jpeg_decompress]\nWhen running model '%s'" % MODEL):
        model.predict(jpeg[: len(jpeg) // 3])
    assert demo.detections_match(expected, [d for d in model.predict(jpeg) if "bbox" in d])


def test_the_readme_example_prints_what_the_readme_says(tmp_path):
    text = (REPO / "README.md").read_text()
    section = text[text.index("\n## Running models on a server: pelorin\n"):]
    section = section[:section.index("\n## ", 1)]
    program = tmp_path / "remote.py"
    program.write_text(re.search(r"```python\n(.*?)```", section, re.S).group(1))
    env = dict(os.environ, PYTHONPATH=str(BIN_DIR))
    run = subprocess.run([sys.executable, str(program), os.path.relpath(demo.PHOTO, REPO)], cwd=REPO, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    claimed = re.search(r"On the demo photo it prints `([^`]*)`, `([^`]*)` and three lines `frame N 1 detections`",
                        section)
    tolerance, _ = tolerance_stated(section)
    # The label and every count exactly; the score within what the README allows another processor.
    label, score = claimed[2].split()
    lines = run.stdout.splitlines()
    assert len(lines) == 5, lines
    assert [lines[0]] + lines[2:] == [claimed[1]] + ["frame %d 1 detections" % i for i in range(3)]
    got_label, got_score = lines[1].split()
    assert got_label == label
    assert float(got_score) == pytest.approx(float(score), abs=tolerance)
