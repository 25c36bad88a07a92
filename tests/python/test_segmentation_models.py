"""Segmentation post-processors end to end: models made at test time whose outputs are hand-placed
tensors run through AsyncRuntime on OpenVINO's CPU device. YOLOv8 instance masks are decoded back
from their base64 run-length codes and compared with the masks computed here with numpy from the
same tensors; semantic segmentation returns its outputs as arrays, integer ones narrowed."""

import base64
import sys
from pathlib import Path

import numpy as np
import pytest

from runtime_runs import grey_jpeg, image_params, predict_frames

pytest.importorskip("Kestrum")
pytest.importorskip("openvino")
pytest.importorskip("PIL.Image")

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
from qv_placed_outputs import placed_outputs_model  # noqa: E402

sys.path.remove(str(FIXTURES))

SIZE = 32
STRIDES = (8, 16, 32)
PROTO = 8  # prototype grid side: stride 4
M = 32
CLASSES = 2
# (head, anchor, image box x1, y1, x2, y2, class, logit): one object of the finest head and one
# of the middle head, apart enough that both are kept.
OBJECTS = [(0, 5, 4.0, 4.0, 20.0, 20.0, 0, 3.0), (1, 3, 14.0, 14.0, 30.0, 30.0, 1, 2.0)]


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-np.asarray(v, np.float64)))


def instance_outputs():
    """Per head the distances (OutputYoloRegMax 1), class logits and coefficients, NHWC, and the
    prototypes [1, 8, 8, 32]; coefficients and prototypes are noise, so the masks are irregular."""
    rng = np.random.default_rng(5)
    heads = []
    for s in STRIDES:
        g = SIZE // s
        heads.append([np.ones((1, g, g, 4), np.float32), np.full((1, g, g, CLASSES), -20.0, np.float32),
                      rng.standard_normal((1, g, g, M)).astype(np.float32)])
    protos = (3 * rng.standard_normal((1, PROTO, PROTO, M))).astype(np.float32)
    for h, a, x1, y1, x2, y2, cls, logit in OBJECTS:
        s = STRIDES[h]
        g = SIZE // s
        cy, cx = divmod(a, g)
        heads[h][0][0, cy, cx] = [cx + 0.5 - x1 / s, cy + 0.5 - y1 / s, x2 / s - cx - 0.5, y2 / s - cy - 0.5]
        heads[h][1][0, cy, cx, cls] = logit
    return heads, protos


def expected_mask(coefficients, protos, box):
    """The mask of one detection: the coefficient product on the grid cells within one cell of
    the box, positive logits through the sigmoid, bilinear resampling to the box's pixels."""
    x1, y1, x2, y2 = box
    f32 = np.float32
    a = f32(PROTO) / f32(SIZE)
    gx0, gy0 = (int(np.clip(np.floor(v * a) - 1, 0, PROTO)) for v in (x1, y1))
    gx1, gy1 = (int(np.clip(np.ceil(v * a) + 1, 0, PROTO)) for v in (x2, y2))
    grid = protos.reshape(PROTO, PROTO, M).astype(np.float64) @ coefficients.astype(np.float64)
    logits = np.zeros((PROTO, PROTO), np.float32)
    logits[gy0:gy1, gx0:gx1] = grid[gy0:gy1, gx0:gx1]
    act = np.where(logits > 0, 1 / (1 + np.exp(-logits.astype(np.float64))), 0).astype(np.float32)
    X1, Y1, X2, Y2 = (int(np.clip(np.ceil(v), 0, SIZE)) for v in box)
    values = np.zeros((Y2 - Y1, X2 - X1), np.float32)
    for y in range(Y1, Y2):
        fy = (f32(y) + f32(0.5)) * a - f32(0.5)
        l = int(fy)
        m = min(PROTO - 1, l + 1)
        wy = fy - f32(l)
        for x in range(X1, X2):
            fx = (f32(x) + f32(0.5)) * a - f32(0.5)
            k = int(fx)
            k1 = min(PROTO - 1, k + 1)
            wx = fx - f32(k)
            values[y - Y1, x - X1] = (wx * act[l, k1] + (1 - wx) * act[l, k]) * (1 - wy) + \
                (wx * act[m, k1] + (1 - wx) * act[m, k]) * wy
    return (X1, Y1, X2, Y2), values


def mask_decode(record):
    """The pixels of a mask record: base64 of the run values, then the run lengths (int32 LE)."""
    payload = np.frombuffer(base64.b64decode(record["data"], validate=True), "<i4")
    runs = payload.size // 2
    values, lengths = payload[:runs], payload[runs:]
    assert set(values.tolist()) <= {0, 1} and np.all(lengths > 0)
    assert np.all(values[1:] != values[:-1]), "neighbouring runs of one value"
    pixels = np.repeat(values, lengths)
    assert pixels.size == record["height"] * record["width"]
    return pixels.reshape(record["height"], record["width"])


def run_frames(model, post):
    return predict_frames(image_params(model, SIZE, SIZE, post), grey_jpeg(SIZE, SIZE))


def test_yolov8_instance_masks_through_async_runtime_on_openvino(tmp_path, openvino_plugin):
    heads, protos = instance_outputs()
    outputs = [("protos", protos)]
    for h in (2, 1, 0):  # smallest head first: the roles come from the shapes
        outputs += [("box%d" % h, heads[h][0]), ("prob%d" % h, heads[h][1]), ("coef%d" % h, heads[h][2])]
    model = tmp_path / "instance_placed.xml"
    placed_outputs_model(model, outputs)
    post = {"OutputPostprocessType": "SegmentationYoloV8", "OutputNumClasses": CLASSES, "OutputYoloRegMax": 1,
            "OutputConfThreshold": 0.5, "OutputNMSThreshold": 0.6}
    results = run_frames(model, post)

    expected = sorted(OBJECTS, key=lambda o: -o[7])
    for result in results:
        assert [d["category_id"] for d in result] == [o[6] for o in expected]
        for got, (h, a, x1, y1, x2, y2, cls, logit) in zip(result, expected):
            assert got["label"] == str(cls)
            assert got["score"] == pytest.approx(sigmoid(logit), abs=1e-6)
            assert got["bbox"] == pytest.approx([x1, y1, x2, y2], abs=1e-4)
            g = SIZE // STRIDES[h]
            coefficients = heads[h][2][0, a // g, a % g]
            (X1, Y1, X2, Y2), values = expected_mask(coefficients, protos, (x1, y1, x2, y2))
            record = got["mask"]
            assert (record["x_min"], record["y_min"], record["width"], record["height"]) == \
                (X1, Y1, X2 - X1, Y2 - Y1)
            mask = mask_decode(record)
            # Pixels within rounding of the threshold may go either way.
            clear = np.abs(values - 0.5) > 1e-4
            np.testing.assert_array_equal(mask[clear], (values > 0.5)[clear])
            assert 0 < mask.sum() < mask.size, "the noise should give a mask of both values"
    assert results[1] == results[0]


def test_semantic_segmentation_through_async_runtime_on_openvino(tmp_path, openvino_plugin):
    classes = (np.add.outer(np.arange(SIZE), np.arange(SIZE)) % 21).astype(np.int32)[None]
    logits = np.linspace(-3, 3, 3 * 8 * 8, dtype=np.float32).reshape(1, 3, 8, 8)
    model = tmp_path / "semantic_placed.xml"
    placed_outputs_model(model, [("classes", classes), ("logits", logits)])
    results = run_frames(model, {"OutputPostprocessType": "Segmentation"})
    for result in results:
        assert [r["type"] for r in result] == ["QV_UINT8", "QV_FLT"]
        assert [r["shape"] for r in result] == [[1, SIZE, SIZE], [1, 3, 8, 8]]
        assert result[0]["data"].dtype == np.uint8
        np.testing.assert_array_equal(result[0]["data"], classes.astype(np.uint8))
        assert result[1]["data"].dtype == np.float32
        np.testing.assert_array_equal(result[1]["data"], logits)
