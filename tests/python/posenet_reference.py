"""A plain numpy PoseNet decoder, written from the decoding's description and nothing else, as the
oracle the built-in decoder is checked against on outputs with noise between the cells."""

import heapq
import math

import numpy as np

EDGES = [(0, 1), (1, 3), (0, 2), (2, 4), (0, 5), (5, 7), (7, 9), (5, 11), (11, 13), (13, 15), (0, 6), (6, 8),
         (8, 10), (6, 12), (12, 14), (14, 16)]
K, E = 17, 16


def _neighbours():
    table = EDGES + [(b, a) for a, b in EDGES]
    out = [[] for _ in range(K)]
    for e, (a, b) in enumerate(table):
        out[a].append((b, e))
    return out


def _sample(grid, y, x, channels):
    """Bilinear between the four cells around (y, x); the border cells beyond the grid."""
    h, w = grid.shape[:2]
    yc, xc = min(max(y, 0.0), h - 1.0), min(max(x, 0.0), w - 1.0)
    y0, y1, x0, x1 = math.floor(yc), math.ceil(yc), math.floor(xc), math.ceil(xc)
    dy, dx = y - y0, x - x0
    top = (1 - dx) * grid[y0, x0, channels] + dx * grid[y0, x1, channels]
    bottom = (1 - dx) * grid[y1, x0, channels] + dx * grid[y1, x1, channels]
    return top * (1 - dy) + bottom * dy


def decode(heat, shorts, mids, stride, conf, nms_radius, pose_threshold, max_detections, steps=5):
    """heat [H, W, 17] logits, shorts [H, W, 34] and mids [H, W, 64] in pixels. Returns
    (score, points [17, 2] as (x, y) in pixels, keypoint scores) best first."""
    h, w = heat.shape[:2]
    heat = heat.astype(np.float64)
    shorts = shorts.astype(np.float64) / stride
    mids = mids.astype(np.float64) / stride
    threshold = -math.log(1.0 / (conf + 1e-6) - 1.0)
    radius2 = (nms_radius / stride) ** 2
    neighbours = _neighbours()

    roots = []
    for y in range(h):
        for x in range(w):
            for k in range(K):
                s = heat[y, x, k]
                window = heat[max(0, y - 1):y + 2, max(0, x - 1):x + 2, k]
                if s < threshold or (window > s).any():
                    continue
                py = min(max(y + shorts[y, x, k], 0.0), h - 1.0)
                px = min(max(x + shorts[y, x, K + k], 0.0), w - 1.0)
                roots.append((s, k, py, px))
    roots.sort(key=lambda r: -r[0])

    def clamp(y, x):
        return min(max(y, 0.0), h - 1.0), min(max(x, 0.0), w - 1.0)

    poses = []
    for s, k, py, px in roots:
        if len(poses) >= max_detections:
            break
        if any((p[1][k][0] - py) ** 2 + (p[1][k][1] - px) ** 2 <= radius2 for p in poses):
            continue
        points, scores = [None] * K, [0.0] * K
        queue = [(-_sample(heat, py, px, k), 0, k, py, px)]
        pushed = 1
        while queue:
            neg, _, c, cy, cx = heapq.heappop(queue)
            if points[c] is not None:
                continue
            points[c], scores[c] = (cy, cx), -neg
            for child, edge in neighbours[c]:
                if points[child] is not None:
                    continue
                channel = edge if edge < E else edge + E
                ty, tx = clamp(cy + _sample(mids, cy, cx, channel), cx + _sample(mids, cy, cx, channel + E))
                for _ in range(steps):
                    ty, tx = clamp(ty + _sample(shorts, ty, tx, child), tx + _sample(shorts, ty, tx, K + child))
                heapq.heappush(queue, (-_sample(heat, ty, tx, child), pushed, child, ty, tx))
                pushed += 1
        scores = [1.0 / (1.0 + math.exp(-v)) for v in scores]
        score = sum(scores) / K
        if score >= pose_threshold:
            poses.append([score, points, scores])

    poses.sort(key=lambda p: -p[0])
    for i, p in enumerate(poses):
        kept = [p[2][k] for k in range(K)
                if not any((p[1][k][0] - q[1][k][0]) ** 2 + (p[1][k][1] - q[1][k][1]) ** 2 <= radius2
                           for q in poses[:i])]
        p[0] = sum(kept) / K
    poses.sort(key=lambda p: -p[0])
    poses = [p for p in poses if p[0] > conf]
    return [(p[0], np.array([[x * stride, y * stride] for y, x in p[1]]), np.array(p[2])) for p in poses]
