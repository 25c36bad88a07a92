"""A Python post-processor for Kestrum: YOLOv8 detection output to labelled boxes.

Name this file in the model's JSON as POST_PROCESS[0]["PythonFile"] (absolute, or relative to
the base path). Kestrum runs it in a worker process: it builds PostProcessor once from the
model's parameters and calls forward for every frame; what forward returns is the frame's result.
"""

import json

import numpy as np


class PostProcessor:
    def __init__(self, model):
        # model: the model's JSON parameters as a dict, every section of it.
        post = model["POST_PROCESS"][0]
        self.threshold = post.get("OutputConfThreshold", 0.3)
        self.iou_limit = post.get("OutputNMSThreshold", 0.6)
        self.labels = {}
        if post.get("LabelsPath"):
            with open(post["LabelsPath"]) as file:
                self.labels = json.load(file)

    def forward(self, tensors, details):
        # tensors: the model's outputs as read-only numpy arrays, in output order; details: one
        # dict per tensor ("name", "shape", "dtype", "quantization": [scale, zero point], ...).
        out = tensors[0][0].astype(np.float32)  # [4 + classes, anchors]: cx, cy, w, h, scores
        scores = out[4:]
        classes = scores.argmax(axis=0)
        best = scores[classes, np.arange(scores.shape[1])]
        keep = np.flatnonzero(best >= self.threshold)
        keep = keep[np.argsort(-best[keep])]
        cx, cy, w, h = out[:4, keep]
        boxes = np.stack([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], axis=1)

        results = []
        chosen = []
        for i, box in enumerate(boxes):  # greedy suppression within each class
            if any(classes[keep[j]] == classes[keep[i]] and iou(box, boxes[j]) > self.iou_limit for j in chosen):
                continue
            chosen.append(i)
            category = int(classes[keep[i]])
            results.append({
                "bbox": [float(v) for v in box],
                "score": float(best[keep[i]]),
                "category_id": category,
                "label": self.labels.get(str(category), str(category)),
            })
        return results  # anything JSON-able: lists, dicts, numbers, texts, numpy values


def iou(a, b):
    width = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    height = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = width * height
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0
