"""The baseline's own JPEG pre-processing and YOLOv8 post-processing, as a Python user writes them
around OpenVINO without the framework: Pillow decodes and letterboxes, numpy normalises, decodes
the [1, 4 + classes, candidates] output and runs greedy per-class non-maximum suppression."""

import io

import numpy as np
from PIL import Image


class YoloBaseline:
    def __init__(self, size: int, labels: dict, conf_threshold: float, iou_threshold: float, max_detections: int = 100):
        self.size = size
        self.labels = labels
        self.conf_threshold = conf_threshold
        self.iou_threshold = iou_threshold
        self.max_detections = max_detections
        self.scale = np.float32(1.0 / 255.0)

    def preprocess(self, jpeg: bytes) -> np.ndarray:
        """JPEG bytes to the model's [1, 3, size, size] float input in 0..1."""
        image = Image.open(io.BytesIO(jpeg))
        if image.mode != "RGB":
            image = image.convert("RGB")
        if image.size != (self.size, self.size):
            fit = self.size / max(image.size)
            image = image.resize((round(image.width * fit), round(image.height * fit)), Image.BILINEAR)
            canvas = Image.new("RGB", (self.size, self.size), (114, 114, 114))
            canvas.paste(image, (0, 0))
            image = canvas
        pixels = np.asarray(image)
        tensor = np.empty((1, 3, self.size, self.size), dtype=np.float32)
        np.multiply(pixels.transpose(2, 0, 1), self.scale, out=tensor[0], casting="unsafe")
        return tensor

    def postprocess(self, output: np.ndarray) -> list:
        """[1, 4 + classes, candidates] to detections: each candidate takes its best class, those
        reaching the confidence threshold go through per-class suppression, best score first."""
        prediction = output[0]
        scores = prediction[4:]
        best = scores.argmax(axis=0)
        confidence = scores[best, np.arange(scores.shape[1])]
        keep = confidence >= self.conf_threshold
        if not keep.any():
            return []
        cx, cy, w, h = prediction[:4, keep]
        boxes = np.stack([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], axis=1)
        confidence = confidence[keep]
        classes = best[keep]
        chosen = self.nms(boxes, confidence, classes)
        boxes = np.clip(boxes[chosen], 0, self.size)
        return [{"bbox": [float(v) for v in box], "category_id": int(c), "label": self.labels.get(int(c), str(c)),
                 "score": float(s)} for box, c, s in zip(boxes, classes[chosen], confidence[chosen])]

    def nms(self, boxes: np.ndarray, scores: np.ndarray, classes: np.ndarray) -> list:
        # Boxes of different classes are moved apart so that one greedy pass suppresses per class.
        shifted = boxes + (classes * 4096.0)[:, None]
        x1, y1, x2, y2 = shifted.T
        areas = (x2 - x1) * (y2 - y1)
        order = np.argsort(-scores, kind="stable")
        chosen = []
        while order.size and len(chosen) < self.max_detections:
            i = order[0]
            chosen.append(i)
            rest = order[1:]
            iw = np.maximum(0.0, np.minimum(x2[i], x2[rest]) - np.maximum(x1[i], x1[rest]))
            ih = np.maximum(0.0, np.minimum(y2[i], y2[rest]) - np.maximum(y1[i], y1[rest]))
            inter = iw * ih
            iou = inter / (areas[i] + areas[rest] - inter)
            order = rest[iou <= self.iou_threshold]
        return chosen
