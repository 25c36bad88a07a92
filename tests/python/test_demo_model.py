"""The demo's detector on the demo photo through AsyncRuntime on OpenVINO's CPU device, checked
against an independent run: OpenVINO's own Python API on the same pixels, decoded and suppressed
with numpy."""

import importlib.util
import io
import json
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("demo", REPO / "scripts" / "demo.py")
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)

Kestrum = pytest.importorskip("Kestrum")
ov = pytest.importorskip("openvino")
Image = pytest.importorskip("PIL.Image")


def reference_detections(model_path, jpeg, labels, conf, iou):
    pixels = np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB"), np.float32) / 255.0
    compiled = ov.Core().compile_model(str(model_path), "CPU")
    out = compiled(pixels.transpose(2, 0, 1)[None])[0][0]  # [4 + classes, anchors]
    boxes, scores = out[:4].T, out[4:].T
    found = []
    for c in range(scores.shape[1]):
        idx = np.where(scores[:, c] >= conf)[0]
        idx = idx[np.argsort(-scores[idx, c], kind="stable")]
        corners = np.stack([boxes[:, 0] - boxes[:, 2] / 2, boxes[:, 1] - boxes[:, 3] / 2,
                            boxes[:, 0] + boxes[:, 2] / 2, boxes[:, 1] + boxes[:, 3] / 2], axis=1)
        kept = []
        for i in idx:
            a = corners[i]
            if all(_iou(a, corners[k]) <= iou for k in kept):
                kept.append(i)
        found += [(labels[str(c)], float(scores[i, c]), corners[i]) for i in kept]
    return sorted(found, key=lambda d: -d[1])


def _iou(a, b):
    iw = min(a[2], b[2]) - max(a[0], b[0])
    ih = min(a[3], b[3]) - max(a[1], b[1])
    inter = max(iw, 0) * max(ih, 0)
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def test_demo_detector_finds_what_openvino_finds():
    params_text = demo.model_params_text(demo.MODEL_FILE)
    params = json.loads(params_text)
    size = params["PRE_PROCESS"][0]["InputW"]
    image, jpeg, back = demo.frame_make(demo.PHOTO, size)
    result, frame_info = demo.detect(Kestrum, params_text, jpeg)
    assert frame_info == "astronaut"
    detections = [d for d in result if "bbox" in d]
    assert set(result[0]["Timing"]) == {"CoreInputFrameSize_bytes", "CorePreprocessDuration_ms",
                                        "CoreInferenceDuration_ms", "CorePostprocessDuration_ms"}

    post = params["POST_PROCESS"][0]
    labels = json.loads(Path(post["LabelsPath"]).read_text())
    expected = reference_detections(params["MODEL_PARAMETERS"][0]["ModelPath"], jpeg, labels,
                                    post["OutputConfThreshold"], post["OutputNMSThreshold"])
    assert expected, "the photo has a face the detector finds"
    assert [d["label"] for d in detections] == [e[0] for e in expected]
    for got, (label, score, box) in zip(detections, expected):
        assert got["score"] == pytest.approx(score, abs=0.02)
        assert got["bbox"] == pytest.approx(np.clip(box, 0, size).tolist(), abs=2.0)
    assert detections[0]["label"] == "FACE_FEMALE"


def damaged_jpegs(jpeg):
    """The frame cut in half, and with a run of one-bits (no valid Huffman code) in the middle of
    its entropy-coded data."""
    scan = jpeg.index(b"\xff\xda")
    data = scan + 2 + int.from_bytes(jpeg[scan + 2:scan + 4], "big")
    middle = data + (len(jpeg) - 2 - data) // 2
    return {
        "cut in half": (jpeg[:middle], "Premature end of JPEG file"),
        # The decoder names what it meets first (a bad code, or the bytes it skipped to resync).
        "entropy data damaged": (jpeg[:middle] + b"\xff\x00" * 8 + jpeg[middle + 16:], "Corrupt JPEG data: "),
    }


def test_a_damaged_jpeg_gives_the_frames_error_result(capfd):
    params_text = demo.model_params_text(demo.MODEL_FILE, measure_time=False)
    size = json.loads(params_text)["PRE_PROCESS"][0]["InputW"]
    _, jpeg, _ = demo.frame_make(demo.PHOTO, size)
    for what, (frame, message) in damaged_jpegs(jpeg).items():
        result, frame_info = demo.detect(Kestrum, params_text, frame)
        assert isinstance(result, dict) and result["success"] is False, (what, result)
        assert "JPEG library error: " + message in result["msg"], what
        assert Kestrum.check_error(result) == result["msg"]
    assert "JPEG" not in capfd.readouterr().err


@pytest.mark.parametrize("ms, text", [(12.34, "  12.3 ms"), (1.0, "   1.0 ms"), (0.0421, "    42 \u00b5s"),
                                      (0.0, "     0 \u00b5s")])
def test_stage_times_below_a_millisecond_are_shown_in_microseconds(ms, text):
    assert demo.duration_text(ms) == text
