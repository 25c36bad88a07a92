"""Face detection and hand landmarks on published models through AsyncRuntime on OpenVINO's CPU
device: the face detector finds the astronaut's face, and the hand-landmark model gives its 21
landmarks, both checked against OpenVINO's own Python API on the same pixels and stable across
runs. The models and the photo are fetched by scripts/setup."""

import io
import json
from pathlib import Path

import numpy as np
import pytest

from runtime_runs import predict_frames

pytest.importorskip("Kestrum")
ov = pytest.importorskip("openvino")
Image = pytest.importorskip("PIL.Image")

ASSETS = Path(__file__).resolve().parents[2] / ".cache" / "assets"
PHOTO = ASSETS / "astronaut.png"
FACE_MODEL = ASSETS / "face_detection_short_range.tflite"
HAND_MODEL = ASSETS / "hand_landmark_lite.tflite"
RUNS = 3

# Where the face is in the 512 x 512 photo, by eye, with a margin: a box around the face must
# hold this core and stay inside the outer bounds.
FACE_CORE = (200, 100, 250, 160)
FACE_OUTER = (140, 30, 320, 230)


@pytest.fixture(autouse=True)
def _needs_openvino_and_assets(openvino_plugin):
    for path in (PHOTO, FACE_MODEL, HAND_MODEL):
        assert path.is_file(), "%s is missing: run scripts/setup" % path


@pytest.fixture(scope="module")
def ir_models(tmp_path_factory):
    """The published models saved in OpenVINO's own format. Loaded from .tflite, a compiled model
    keeps objects of the TFLite reader, and one still cached by the plug-in when the process
    exits is destroyed after that reader's statics: the runtime gets the converted files."""
    folder = tmp_path_factory.mktemp("landmark_models")
    converted = {}
    for model in (FACE_MODEL, HAND_MODEL):
        converted[model] = folder / (model.stem + ".xml")
        ov.save_model(ov.Core().read_model(str(model)), str(converted[model]), compress_to_fp16=False)
    return converted


def frame_of(size):
    """The photo scaled to the model's square input, as JPEG bytes, and the pixels a JPEG decoder
    gives back for it (the reference runs on those)."""
    encoded = io.BytesIO()
    Image.open(PHOTO).convert("RGB").resize((size, size), Image.BILINEAR).save(encoded, format="JPEG", quality=95)
    jpeg = encoded.getvalue()
    return jpeg, np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB"), np.float32)


def params_of(model, size, post, mean_std=None):
    image = {"InputType": "Image", "InputN": 1, "InputH": size, "InputW": size, "InputC": 3,
             "InputImgFmt": "JPEG", "InputColorSpace": "RGB", "InputTensorLayout": "NHWC",
             "InputScaleEn": True}
    if mean_std:
        image.update({"InputNormMean": [mean_std[0]] * 3, "InputNormStd": [mean_std[1]] * 3})
    return json.dumps({
        "ConfigVersion": 11,
        "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
        "PRE_PROCESS": [image],
        "MODEL_PARAMETERS": [{"ModelPath": str(model)}],
        "POST_PROCESS": [post],
    })


def reference_outputs(model, pixels):
    compiled = ov.Core().compile_model(str(model), "CPU")
    return [np.asarray(v) for v in compiled(pixels[None]).values()]


def face_reference(pixels, threshold):
    """Anchor decoding of the detector's raw outputs: the best-scored anchor's box and landmarks
    in model-input pixels."""
    regressors, scores = reference_outputs(FACE_MODEL, pixels)
    regressors, scores = regressors[0], scores[0, :, 0]
    anchors = []
    for stride, per_cell in ((8, 2), (16, 6)):
        cells = 128 // stride
        for i in range(cells):
            for j in range(cells):
                anchors += [((j + 0.5) * stride, (i + 0.5) * stride)] * per_cell
    anchors = np.array(anchors, np.float32)
    best = int(np.argmax(scores))
    assert scores[best] > threshold
    r, (ax, ay) = regressors[best], anchors[best]
    cx, cy, w, h = r[0] + ax, r[1] + ay, r[2], r[3]
    box = [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2]
    landmarks = [(r[4 + 2 * m] + ax, r[5 + 2 * m] + ay) for m in range(6)]
    return float(scores[best]), box, landmarks


def test_face_detector_finds_the_astronauts_face(ir_models):
    size = 128
    threshold = 0.0  # the scores are logits: 0 is a probability of one half
    jpeg, pixels = frame_of(size)
    post = {"OutputPostprocessType": "FaceDetection", "OutputConfThreshold": threshold,
            "OutputNMSThreshold": 0.3, "PostProcessorInputs": [1, 2]}
    results = predict_frames(params_of(ir_models[FACE_MODEL], size, post, (0.5, 0.5)), jpeg, RUNS)
    assert all(r == results[0] for r in results), "results differ across runs"

    faces = results[0]
    assert len(faces) == 1, faces
    face = faces[0]
    assert face["label"] == "face" and face["category_id"] == 0
    x1, y1, x2, y2 = face["bbox"]
    assert all(isinstance(v, int) for v in face["bbox"])
    back = 512 / size
    assert x1 * back <= FACE_CORE[0] and y1 * back <= FACE_CORE[1], face["bbox"]
    assert x2 * back >= FACE_CORE[2] and y2 * back >= FACE_CORE[3], face["bbox"]
    assert x1 * back >= FACE_OUTER[0] and y1 * back >= FACE_OUTER[1], face["bbox"]
    assert x2 * back <= FACE_OUTER[2] and y2 * back <= FACE_OUTER[3], face["bbox"]
    assert len(face["landmarks"]) == 6
    # The box corners are truncated to whole pixels, so an ear point on the face's edge may lie
    # up to a pixel beyond the lower-right corner.
    for point in face["landmarks"]:
        x, y = point["landmark"]
        assert x1 <= x <= x2 + 1 and y1 <= y <= y2 + 1, (point, face["bbox"])

    # The kept face is the best anchor's (suppression keeps the first, best-scored candidate).
    (score, box, landmarks) = face_reference((pixels / 255.0 - 0.5) / 0.5, threshold)
    assert face["score"] == pytest.approx(score, abs=0.05)
    assert face["bbox"] == pytest.approx(box, abs=1.5)
    got = [point["landmark"] for point in face["landmarks"]]
    np.testing.assert_allclose(got, np.array(landmarks), rtol=0, atol=0.5)


def test_hand_landmark_model_gives_21_stable_landmarks(ir_models):
    size = 224
    jpeg, pixels = frame_of(size)
    # Nothing in the photo is sure to be a hand, so every presence score is let through: the
    # test is of the decoding, checked against the model's own outputs.
    post = {"OutputPostprocessType": "HandDetection", "OutputConfThreshold": -1.0,
            "PostProcessorInputs": [1, 2, 3, 4]}
    results = predict_frames(params_of(ir_models[HAND_MODEL], size, post), jpeg, RUNS)
    assert all(r == results[0] for r in results), "results differ across runs"

    assert len(results[0]) == 1, results[0]
    hand = results[0][0]
    assert set(hand) == {"handedness", "landmarks", "score"}
    landmarks = hand["landmarks"]
    assert [lm["category_id"] for lm in landmarks] == list(range(21))
    assert landmarks[0]["label"] == "Wrist" and landmarks[0]["connect"] == [1, 5, 9, 13, 17]

    frame, presence, handedness, world = reference_outputs(HAND_MODEL, pixels / 255.0)
    frame, world = frame.reshape(21, 3), world.reshape(21, 3)
    frame[:, :2] = np.clip(frame[:, :2], 0, size)
    # JPEG decoders may differ by a grey level here and there: a few pixels' worth at most.
    assert hand["score"] == pytest.approx(float(presence.ravel()[0]), abs=0.05)
    assert hand["handedness"] == pytest.approx(float(handedness.ravel()[0]), abs=0.05)
    np.testing.assert_allclose([lm["landmark"] for lm in landmarks], frame, rtol=0, atol=3.0)
    np.testing.assert_allclose([lm["world_landmark"] for lm in landmarks], world, rtol=0, atol=0.01)
    for lm in landmarks:
        x, y, _ = lm["landmark"]
        assert 0 <= x <= size and 0 <= y <= size
