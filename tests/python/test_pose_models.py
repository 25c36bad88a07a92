"""PoseNet and BodyPix end to end: models made at test time whose outputs are hand-placed tensors
(planted skeletons, a heat map and body-part logits) run through AsyncRuntime on OpenVINO's CPU
device; the poses and probabilities are checked against those computed here with numpy."""

import json
import sys
from pathlib import Path

import numpy as np
import pytest

from runtime_runs import grey_jpeg, image_params, predict_frames

Kestrum = pytest.importorskip("Kestrum")
pytest.importorskip("openvino")
pytest.importorskip("PIL.Image")

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
from qv_placed_outputs import placed_outputs_model  # noqa: E402

sys.path.remove(str(FIXTURES))

STRIDE = 8
GRID_H, GRID_W = 16, 20
IMAGE_H, IMAGE_W = GRID_H * STRIDE, GRID_W * STRIDE

EDGES = [(0, 1), (1, 3), (0, 2), (2, 4), (0, 5), (5, 7), (7, 9), (5, 11), (11, 13), (13, 15), (0, 6), (6, 8),
         (8, 10), (6, 12), (12, 14), (14, 16)]
NAMES = ["Nose", "LeftEye", "RightEye", "LeftEar", "RightEar", "LeftShoulder", "RightShoulder", "LeftElbow",
         "RightElbow", "LeftWrist", "RightWrist", "LeftHip", "RightHip", "LeftKnee", "RightKnee", "LeftAnkle",
         "RightAnkle"]
# Keypoint cells (row, column) of a person standing at the left of the grid.
BODY = np.array([[2, 6], [1, 5], [1, 7], [2, 4], [2, 8], [5, 4], [5, 8], [8, 3], [8, 9], [11, 2], [11, 10],
                 [10, 5], [10, 7], [12, 5], [12, 7], [14, 5], [14, 7]], np.float64)


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-np.asarray(v, np.float64)))


def people():
    """Two people side by side, the left one more certain; the nose roots each."""
    left = np.full(17, 3.0)
    left[0] = 4.0
    right = np.full(17, 2.0)
    right[0] = 3.5
    return [(BODY, left), (BODY + [0, 9], right)]


def pose_outputs(persons):
    """Heatmaps (logits), short offsets and mid displacements in pixels, NHWC."""
    heat = np.full((1, GRID_H, GRID_W, 17), -8.0, np.float32)
    shorts = np.zeros((1, GRID_H, GRID_W, 34), np.float32)
    mids = np.zeros((1, GRID_H, GRID_W, 64), np.float32)
    for at, logits in persons:
        cells = at.astype(int)
        for k in range(17):
            heat[0, cells[k, 0], cells[k, 1], k] = logits[k]
        for e, (a, b) in enumerate(EDGES):
            forward = (at[b] - at[a]) * STRIDE
            mids[0, cells[a, 0], cells[a, 1], [e, 16 + e]] = forward
            mids[0, cells[b, 0], cells[b, 1], [32 + e, 48 + e]] = -forward
    return heat, shorts, mids


def expected_people(persons):
    """Best first: landmarks in pixels, keypoint scores, the mean as the pose score."""
    found = [(float(np.mean(sigmoid(logits))), at * STRIDE, sigmoid(logits)) for at, logits in persons]
    return sorted(found, key=lambda p: -p[0])


# The display skeleton of the results: no face edges, no nose to shoulders, shoulders and hips
# joined.
CONNECT = [[], [], [], [], [], [7, 11, 6], [8, 12, 5], [9, 5], [10, 6], [7], [8], [13, 5, 12], [14, 6, 11],
           [15, 11], [16, 12], [13], [14]]


def check_people(result, persons):
    expected = expected_people(persons)
    assert len(result) == len(expected)
    for got, (score, at, scores) in zip(result, expected):
        assert sorted(got) == ["landmarks", "score"]
        assert got["score"] == pytest.approx(score, abs=1e-6)
        for k, lm in enumerate(got["landmarks"]):
            assert lm["category_id"] == k and lm["label"] == NAMES[k] and lm["connect"] == CONNECT[k]
            assert lm["landmark"] == pytest.approx([at[k, 1], at[k, 0]], abs=1e-3)
            assert lm["score"] == pytest.approx(scores[k], abs=1e-6)


def run_model(model, post):
    return predict_frames(image_params(model, IMAGE_W, IMAGE_H, post), grey_jpeg(IMAGE_W, IMAGE_H))


def test_posenet_outputs_through_async_runtime_on_openvino(tmp_path, openvino_plugin):
    persons = people()
    heat, shorts, mids = pose_outputs(persons)
    model = tmp_path / "posenet_placed.xml"
    # The decoder tells the roles apart by their channel counts, whatever the output order.
    placed_outputs_model(model, [("mids", mids), ("heatmaps", heat), ("shorts", shorts)],
                         (1, 3, IMAGE_H, IMAGE_W))
    for result in run_model(model, {"OutputPostprocessType": "PoseDetection", "Stride": STRIDE}):
        check_people(result, persons)


def body_part_logits(rng):
    logits = rng.normal(0.0, 3.0, (1, GRID_H, GRID_W, 24)).astype(np.float32)
    logits[0, 0, 0, 7] = 1000.0  # would overflow a softmax that does not subtract the maximum
    return logits


def test_bodypix_outputs_through_async_runtime_on_openvino(tmp_path, openvino_plugin):
    rng = np.random.default_rng(18)
    persons = people()[:1]
    heat, shorts, mids = pose_outputs(persons)
    segments = rng.normal(0.0, 1.0, (1, GRID_H, GRID_W, 1)).astype(np.float32)
    parts = body_part_logits(rng)
    long_offsets = np.zeros((1, GRID_H, GRID_W, 34), np.float32)
    model = tmp_path / "bodypix_placed.xml"
    placed_outputs_model(model, [("float_segments", segments), ("float_short_offsets", shorts),
                                 ("float_long_offsets", long_offsets), ("float_heatmaps", heat),
                                 ("float_part_heatmaps", parts), ("float_mid_offsets", mids)],
                         (1, 3, IMAGE_H, IMAGE_W))

    shifted = parts.astype(np.float64)[0] - parts.astype(np.float64)[0].max(axis=-1, keepdims=True)
    probabilities = np.exp(shifted) / np.exp(shifted).sum(axis=-1, keepdims=True)
    for result in run_model(model, {"OutputPostprocessType": "BodyPix", "Stride": STRIDE}):
        poses, segmentation = result
        check_people(poses, persons)
        assert sorted(segmentation) == ["bodyparts", "heatmaps"]
        heatmaps, bodyparts = segmentation["heatmaps"], segmentation["bodyparts"]
        assert heatmaps["name"] == "heatmaps" and heatmaps["shape"] == [GRID_H, GRID_W]
        np.testing.assert_array_equal(heatmaps["data"], segments[0, :, :, 0])
        assert bodyparts["name"] == "bodyparts" and bodyparts["shape"] == [GRID_H, GRID_W, 24]
        assert bodyparts["data"].dtype == np.float32
        np.testing.assert_allclose(bodyparts["data"], probabilities, atol=1e-6)
        assert bodyparts["data"][0, 0, 7] == 1.0


def noisy_outputs(rng, people_count=2):
    """Fields of a few people at random places between the cells: heat peaks over a noisy
    background that lets spurious roots through, offsets and displacements that point at the
    nearest person's keypoints with noise, so that every sample lies between differing cells."""
    h, w = 12, 14
    people_at = [np.column_stack([rng.uniform(1, h - 2, 17), rng.uniform(1, w - 2, 17)]) for _ in range(people_count)]
    yy, xx = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    cells = np.stack([yy, xx], -1).astype(np.float64)
    heat = rng.normal(-3.0, 1.5, (h, w, 17))
    shorts = np.zeros((h, w, 34))
    mids = np.zeros((h, w, 64))

    def nearest(k):
        d = np.stack([((cells - at[k]) ** 2).sum(-1) for at in people_at])
        return np.take_along_axis(np.stack([np.broadcast_to(at[k], (h, w, 2)) for at in people_at]),
                                  d.argmin(0)[None, :, :, None], 0)[0]

    for at in people_at:
        for k in range(17):
            d2 = ((cells - at[k]) ** 2).sum(-1)
            heat[:, :, k] = np.maximum(heat[:, :, k], rng.uniform(1.0, 4.0) - 2.0 * d2)
    for k in range(17):
        target = nearest(k)
        shorts[:, :, k] = (target[..., 0] - yy) * STRIDE + rng.normal(0, 2, (h, w))
        shorts[:, :, 17 + k] = (target[..., 1] - xx) * STRIDE + rng.normal(0, 2, (h, w))
    for e, (a, b) in enumerate(EDGES):
        for channel, (source, target) in ((e, (a, b)), (32 + e, (b, a))):
            to = nearest(target)
            mids[:, :, channel] = (to[..., 0] - yy) * STRIDE + rng.normal(0, 4, (h, w))
            mids[:, :, channel + 16] = (to[..., 1] - xx) * STRIDE + rng.normal(0, 4, (h, w))
    return [a[None].astype(np.float32) for a in (heat, shorts, mids)]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_posenet_decoding_matches_a_numpy_reference_on_noisy_outputs(seed):
    import posenet_reference

    heat, shorts, mids = noisy_outputs(np.random.default_rng(seed), people_count=1 + seed % 3)
    h, w = heat.shape[1:3]
    settings = {"OutputPostprocessType": "PoseDetection", "Stride": STRIDE, "OutputConfThreshold": 0.15,
                "PoseThreshold": 0.2, "NMSRadius": 12.0, "MaxDetections": 8}
    params = Kestrum.ModelParams(json.dumps({
        "PRE_PROCESS": [{"InputType": "Image", "InputShape": [1, h * STRIDE, w * STRIDE, 3]}],
        "POST_PROCESS": [settings]}))
    got = Kestrum.Postprocess(params).forward([heat, shorts, mids])
    expected = posenet_reference.decode(heat[0], shorts[0], mids[0], STRIDE, 0.15, 12.0, 0.2, 8)

    assert len(expected) >= 1
    assert [p["score"] for p in got] == pytest.approx([p[0] for p in expected], abs=1e-4)
    for person, (score, points, scores) in zip(got, expected):
        assert person["score"] == pytest.approx(score, abs=1e-4)
        np.testing.assert_allclose([lm["landmark"] for lm in person["landmarks"]], points, atol=1e-2)
        assert [lm["score"] for lm in person["landmarks"]] == pytest.approx(scores.tolist(), abs=1e-4)
