"""Detection post-processors end to end: a model made at test time whose outputs are hand-placed
tensors runs through AsyncRuntime on OpenVINO's CPU device, and the post-processor's result is
checked against the boxes and scores computed here from the same tensors."""

import numpy as np
import pytest

from runtime_runs import grey_jpeg, image_params, predict_frames

pytest.importorskip("Kestrum")
ov = pytest.importorskip("openvino")
ops = pytest.importorskip("openvino.opset13")
pytest.importorskip("PIL.Image")

SIZE = 32

# Three anchors (centre y, centre x, height, width), their uint8 offsets (y, x, h, w) and class
# logits behind a background column; the outputs carry no quantisation, so a byte is its value.
ANCHORS = np.array([[0.5, 0.5, 0.5, 0.25], [0.25, 0.75, 0.2, 0.2], [0.8, 0.2, 0.1, 0.1]], np.float32)
OFFSETS = np.array([[0, 0, 0, 0], [5, 0, 0, 0], [0, 0, 0, 0]], np.uint8)
LOGITS = np.array([[0, 3, 0], [0, 0, 2], [9, 0, 0]], np.uint8)
Y_SCALE = 10.0


def ssd_model(path):
    """Input f32 [1, 3, SIZE, SIZE]; outputs the flat anchors (f32), the offsets [1, 3, 4] and
    the logits [1, 3, 3] (u8), whatever the input."""
    x = ops.parameter([1, 3, SIZE, SIZE], ov.Type.f32, name="input")
    zero = ops.multiply(ops.reduce_sum(x, ops.constant(np.array([0, 1, 2, 3], np.int64))),
                        ops.constant(np.float32(0)))

    def placed(values, element_type):
        out = ops.add(ops.constant(values.astype(np.float32)), zero)
        return out if element_type == ov.Type.f32 else ops.convert(out, element_type)

    outputs = [placed(ANCHORS.reshape(-1), ov.Type.f32), placed(OFFSETS[None], ov.Type.u8),
               placed(LOGITS[None], ov.Type.u8)]
    ov.save_model(ov.Model(outputs, [x], "ssd_placed"), str(path), compress_to_fp16=False)


def expected_detections(threshold):
    """The SSD decoding of the placed tensors: candidates whose class logit passes the threshold's
    logit, boxes from the anchors in image pixels, best score first (no two boxes overlap)."""
    found = []
    for anchor, offset, logits in zip(ANCHORS.astype(np.float64), OFFSETS.astype(np.float64), LOGITS):
        scores = 1 / (1 + np.exp(-logits.astype(np.float64)))
        for c in range(1, 3):
            if scores[c] < threshold:
                continue
            ya, xa, ha, wa = anchor
            yc = offset[0] / Y_SCALE * ha + ya
            xc = offset[1] * wa + xa
            hh, hw = np.exp(offset[2]) * ha / 2, np.exp(offset[3]) * wa / 2
            box = np.clip(np.array([xc - hw, yc - hh, xc + hw, yc + hh]) * SIZE, 0, SIZE)
            found.append((c - 1, scores[c], box))
    return sorted(found, key=lambda d: -d[1])


def test_placed_ssd_outputs_through_async_runtime_on_openvino(tmp_path, openvino_plugin):
    model = tmp_path / "ssd_placed.xml"
    ssd_model(model)
    threshold = 0.6
    # The outputs follow the model's one input in the tensor ids.
    post = {"OutputPostprocessType": "Detection", "OutputNumClasses": 2, "OutputConfThreshold": threshold,
            "YScale": Y_SCALE, "PostProcessorInputs": [1, 2, 3]}
    results = predict_frames(image_params(model, SIZE, SIZE, post), grey_jpeg(SIZE, SIZE))

    expected = expected_detections(threshold)
    assert len(expected) == 2
    for result in results:
        assert [d["category_id"] for d in result] == [e[0] for e in expected]
        for got, (cls, score, box) in zip(result, expected):
            assert got["label"] == str(cls)
            assert got["score"] == pytest.approx(score, abs=1e-6)
            assert got["bbox"] == pytest.approx(box.tolist(), abs=1e-4)
