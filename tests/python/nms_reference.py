"""A plain numpy non-maximum suppression, written from the operations' description and nothing
else, run over the suppression cases of the C++ test (tests/Core/PrePostProcessors/test_nms.cpp).
Its results are checked in as a C++ table beside that test, which runs the same cases through the
built-in suppression; test_nms_reference.py keeps the table equal to what this file computes.

    .venv/bin/python tests/python/nms_reference.py   # rewrites the table
"""

import math
from pathlib import Path

import numpy as np

TABLE = Path(__file__).resolve().parents[1] / "Core" / "PrePostProcessors" / "nms_reference_table.inc"
NAN = float("nan")
f32 = np.float32


def corners(x1, y1, x2, y2):
    """A box as the C++ fields ymin, xmin, ymax, xmax."""
    return (y1, x1, y2, x2)


A = corners(0, 0, 10, 10)
B = corners(5, 0, 15, 10)  # IoU with A exactly 1/3
A_SHIFTED = corners(1, 0, 11, 10)
FAR = corners(50, 50, 60, 60)
ORIENTED = (100, 100, 20, 40)  # centre y, centre x, height, width


def case(name, op, boxes, scores, classes, conf, iou, max_det, per, angles=(), agnostic=False):
    """per: the per-class cap of the regular operation, the classes per box of the fast one."""
    return dict(name=name, op=op, boxes=boxes, scores=scores, classes=classes, conf=conf, iou=iou,
                max_det=max_det, per=per, angles=angles, agnostic=agnostic)


CASES = [
    case("regular per class, merged by score", "regular", [A, A_SHIFTED, FAR],
         [0.9, 0.1, 0.8, 0.7, 0.3, 0.95], 2, 0.25, 0.5, 10, 10),
    case("regular per-class cap", "regular", [A, A_SHIFTED, FAR], [0.9, 0.1, 0.8, 0.7, 0.3, 0.95], 2, 0.25, 0.5, 10, 1),
    case("regular total cap", "regular", [A, A_SHIFTED, FAR], [0.9, 0.1, 0.8, 0.7, 0.3, 0.95], 2, 0.25, 0.5, 3, 10),
    case("regular IoU at the threshold", "regular", [A, B], [0.9, 0.8], 1, 0.5, 1.0 / 3.0, 10, 10),
    case("regular IoU over the threshold", "regular", [A, B], [0.9, 0.8], 1, 0.5, 0.3, 10, 10),
    case("regular score at the threshold, NaN", "regular", [A, B], [0.5, NAN], 1, 0.5, 0.3, 10, 10),
    case("regular equal scores", "regular", [A, FAR], [0.6, 0.6, 0.6, 0.6], 2, 0.5, 0.5, 10, 10),
    case("regular threshold one, per-class cap off", "regular", [A, A, A], [0.9, 0.8, 0.7], 1, 0.1, 1.0, 10, 1),
    case("regular threshold one, total cap", "regular", [A, A, A], [0.9, 0.8, 0.7], 1, 0.1, 1.0, 2, 1),
    case("regular background column", "regular", [A], [0.99, 0.2, 0.7], 2, 0.5, 0.5, 10, 10),
    case("regular degenerate boxes", "regular", [corners(5, 5, 5, 9), A, corners(9, 9, 1, 1)],
         [0.9, 0.8, 0.7], 1, 0.1, 0.0, 10, 10),
    case("fast across classes", "fast", [A, A_SHIFTED], [0.9, 0.1, 0.2, 0.8], 2, 0.5, 0.5, 10, 1),
    case("fast three classes per box", "fast", [A], [0.1, 0.9, 0.05, 0.3], 4, 0.5, 0.5, 10, 3),
    case("fast equal best scores", "fast", [FAR, A], [0.7, 0.7], 1, 0.5, 0.5, 10, 1),
    case("fast threshold one ignores the cap", "fast", [A, A, A], [0.7, 0.9, 0.8], 1, 0.5, 1.0, 1, 1),
    case("fast cap", "fast", [A, FAR, B, corners(100, 100, 110, 110)], [0.5, 0.9, 0.8, 0.6], 1, 0.1, 0.5, 2, 1),
    case("fast oriented per class", "fast", [ORIENTED, ORIENTED], [0.9, 0.0, 0.0, 0.8], 2, 0.5, 0.5, 10, 1,
         angles=(0.0, 0.0)),
    case("fast oriented agnostic", "fast", [ORIENTED, ORIENTED], [0.9, 0.0, 0.0, 0.8], 2, 0.5, 0.5, 10, 1,
         angles=(0.0, 0.0), agnostic=True),
    case("fast oriented read as corners", "fast", [ORIENTED, ORIENTED], [0.9, 0.0, 0.0, 0.8], 2, 0.5, 0.5, 10, 1,
         agnostic=True),
    case("fast oriented turned", "fast", [ORIENTED, ORIENTED, (100, 400, 20, 40)], [0.9, 0.8, 0.7], 1, 0.5, 0.2, 10, 1,
         angles=(0.0, math.pi / 2, 0.0)),
]


def iou(a, b):
    """Intersection over union in single precision; a box without area overlaps nothing."""
    a, b = np.asarray(a, f32), np.asarray(b, f32)
    area_a, area_b = (a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1])
    if not (area_a > 0 and area_b > 0):
        return f32(0)
    ih = min(a[2], b[2]) - max(a[0], b[0])
    iw = min(a[3], b[3]) - max(a[1], b[1])
    if not (ih > 0 and iw > 0):
        return f32(0)
    inter = ih * iw
    return inter / (area_a + area_b - inter)


def prob_iou(a, angle_a, class_a, b, angle_b, class_b):
    """One minus the Hellinger distance of the boxes' Gaussians (centre, covariance from height,
    width and angle), from the Bhattacharyya distance; classes move boxes far apart."""
    eps = 1e-7

    def gaussian(box, angle, cls):
        cy, cx, h, w = (float(v) for v in box)
        offset = cls * 7680.0
        rot = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
        cov = rot @ np.diag([w * w / 12.0, h * h / 12.0]) @ rot.T  # x along the width
        return np.array([cx + offset, cy + offset]), cov

    mu_a, cov_a = gaussian(a, angle_a, class_a)
    mu_b, cov_b = gaussian(b, angle_b, class_b)
    cov = cov_a + cov_b
    d = mu_a - mu_b
    det = float(np.linalg.det(cov))
    spread = math.sqrt(max(float(np.linalg.det(cov_a)), 0.0) * max(float(np.linalg.det(cov_b)), 0.0))
    # With the summed covariance the distance's mean term has 1/4 and its determinant term a 4.
    bd = 0.25 * float(d @ np.linalg.inv(cov) @ d) + 0.5 * math.log(det / (4.0 * spread + eps) + eps)
    bd = min(max(bd, eps), 100.0)
    return 1.0 - math.sqrt(1.0 - math.exp(-bd) + eps)


def greedy(order, suppresses, cap):
    kept, gone = [], set()
    for i, box in enumerate(order):
        if len(kept) == cap:
            break
        if i in gone:
            continue
        kept.append(box)
        gone.update(j for j in range(i + 1, len(order)) if suppresses(box, order[j]))
    return kept


def score_matrix(c):
    scores = np.asarray(c["scores"], f32).reshape(len(c["boxes"]), -1)
    return scores[:, scores.shape[1] - c["classes"]:]  # without the background column


def regular(c):
    scores = score_matrix(c)
    entries = []  # (score, class, rank within the class, box)
    for cls in range(c["classes"]):
        column = scores[:, cls]
        candidates = [int(i) for i in np.argsort(-column, kind="stable") if column[i] >= f32(c["conf"])]
        if f32(c["iou"]) != f32(1):
            candidates = greedy(candidates, lambda a, b: iou(c["boxes"][a], c["boxes"][b]) > f32(c["iou"]),
                                c["per"])
        entries += [(-column[box], cls, rank, box) for rank, box in enumerate(candidates)]
    entries.sort()
    return [(box, cls, -score) for score, cls, _, box in entries[:c["max_det"]]]


def fast(c):
    scores = score_matrix(c)
    k = min(c["per"], c["classes"])
    best = [[int(j) for j in np.argsort(-row, kind="stable")[:k]] for row in scores]
    top = [scores[i, best[i][0]] for i in range(len(best))]
    accepted = [i for i in np.argsort(-np.asarray(top), kind="stable") if top[i] >= f32(c["conf"])]
    accepted = [int(i) for i in accepted]
    if f32(c["iou"]) == f32(1):
        kept = accepted
    elif not c["angles"]:
        kept = greedy(accepted, lambda a, b: iou(c["boxes"][a], c["boxes"][b]) > f32(c["iou"]), c["max_det"])
    else:
        def cls(i):
            return 0 if c["agnostic"] else best[i][0]
        kept = greedy(accepted, lambda a, b: prob_iou(c["boxes"][a], c["angles"][a], cls(a), c["boxes"][b],
                                                      c["angles"][b], cls(b)) >= c["iou"], c["max_det"])
    return [(box, j, scores[box, j]) for box in kept for j in best[box]]


def number(v):
    v = f32(v)
    if math.isnan(v):
        return "kNaN"
    text = f"{float(v):.9g}"
    return text + ("f" if "." in text or "e" in text else ".0f")


def floats(values):
    return "{" + ", ".join(number(v) for v in values) + "}"


def ints(values):
    return "{" + ", ".join(str(int(v)) for v in values) + "}"


def table():
    lines = ["// Written by tests/python/nms_reference.py from its numpy suppression; do not edit.", ""]
    for c in CASES:
        kept = regular(c) if c["op"] == "regular" else fast(c)
        boxes = ", ".join("Box" + floats(b) for b in c["boxes"])
        lines += [
            f'{{"{c["name"]}", {"true" if c["op"] == "fast" else "false"},',
            f' {{{boxes}}},',
            f' {floats(c["scores"])}, {c["classes"]}, {number(c["conf"])}, {number(c["iou"])}, {c["max_det"]},'
            f' {c["per"]}, {floats(c["angles"])}, {"true" if c["agnostic"] else "false"},',
            f' {ints(k[0] for k in kept)}, {ints(k[1] for k in kept)}, {floats(k[2] for k in kept)}}},',
        ]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    TABLE.write_text(table())
