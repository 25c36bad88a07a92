"""The main job, in-process: a YOLOv8n detector from the local model zoo runs on a photo through
Kestrum.AsyncRuntime on OpenVINO's CPU device, with the framework's own JPEG pre-processing and
YOLOv8 post-processing. Prints the detections and the time per stage (after a warm-up), and
writes the photo with the boxes drawn on it. Then the same detector, served from the zoo by
Kestrum.Server on loopback, is called through the client module's pelorin.AIModel, and its
detections are printed beside the in-process ones."""

import argparse
import io
import json
import queue
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MODEL_DIR = REPO / "zoo" / "yolov8n_320_nudenet"
MODEL_FILE = MODEL_DIR / "yolov8n_320_nudenet.json"
PHOTO = REPO / ".cache" / "assets" / "astronaut.png"

WARMUP_FRAMES = 3
TIMED_FRAMES = 10

# The stages of MeasureTime's record, in the order a frame passes them.
STAGES = [
    ("CorePreprocessDuration_ms", "pre-processing (JPEG decoding)"),
    ("CoreInferenceDuration_ms", "inference"),
    ("CorePostprocessDuration_ms", "post-processing (YOLOv8 decoding)"),
]

BOX_COLOUR = (230, 30, 30)
LABEL_TEXT_COLOUR = (255, 255, 255)


def model_params_text(model_file: Path, measure_time: bool = True) -> str:
    """The zoo's parameter file with its model and label files resolved in the zoo folder."""
    params = json.loads(model_file.read_text())
    params["MODEL_PARAMETERS"][0]["ModelPath"] = str(model_file.parent / params["MODEL_PARAMETERS"][0]["ModelPath"])
    post = params["POST_PROCESS"][0]
    if post.get("LabelsPath"):
        post["LabelsPath"] = str(model_file.parent / post["LabelsPath"])
    params["MeasureTime"] = measure_time
    return json.dumps(params)


def frame_make(photo: Path, size: int):
    """The photo fitted into the model's square input (aspect kept, padded at the right and
    bottom), as JPEG bytes, and the factor from model pixels back to photo pixels."""
    from PIL import Image

    image = Image.open(photo).convert("RGB")
    scale = size / max(image.size)
    fitted = image.resize((round(image.width * scale), round(image.height * scale)), Image.BILINEAR)
    canvas = Image.new("RGB", (size, size), (114, 114, 114))
    canvas.paste(fitted, (0, 0))
    encoded = io.BytesIO()
    canvas.save(encoded, format="JPEG", quality=95)
    return image, encoded.getvalue(), 1.0 / scale


def detect_runs(kestrum, params_text: str, jpeg: bytes, count: int, timeout_s: float = 120.0):
    """Runs the frame `count` times, one frame in flight at a time, and returns every result
    with its frame info, in order."""
    delivered = queue.Queue()

    def on_result(result, frame_info, context):
        delivered.put((result, frame_info))

    runs = []
    with kestrum.AsyncRuntime(params_text, on_result) as runtime:
        for _ in range(count):
            runtime.predict(jpeg, PHOTO.stem)
            try:
                runs.append(delivered.get(timeout=timeout_s))
            except queue.Empty:
                raise RuntimeError("no result within %.0f s" % timeout_s) from None
    return runs


def detect(kestrum, params_text: str, jpeg: bytes, timeout_s: float = 120.0):
    """Runs one frame and returns its result (a list of detections) and frame info."""
    return detect_runs(kestrum, params_text, jpeg, 1, timeout_s)[0]


def detect_remote(kestrum, pelorin, model_name: str, jpeg: bytes, protocol: str = ""):
    """Runs one frame through pelorin.AIModel on a Kestrum.Server that serves the zoo on an
    ephemeral loopback port; returns the result and the server's URL."""
    with kestrum.Server(0, str(MODEL_DIR.parent), protocol) as server:
        server.start()
        url = "%s://127.0.0.1:%d" % (protocol or "asio", server.port)
        with pelorin.AIModel(url, model_name) as model:
            return model.predict(jpeg), url


def detections_print(title: str, detections, back):
    print(title)
    for d in detections:
        x1, y1, x2, y2 = (v * back for v in d["bbox"])
        print("  %-14s score %.2f  box [%.0f, %.0f, %.0f, %.0f]" % (d["label"], d["score"], x1, y1, x2, y2))
    if not detections:
        print("  (none)")


def detections_match(local, remote) -> bool:
    """The same labels in the same order, scores and boxes equal within rounding."""
    return len(local) == len(remote) and all(
        a["label"] == b["label"] and abs(a["score"] - b["score"]) < 1e-3 and
        all(abs(p - q) < 0.5 for p, q in zip(a["bbox"], b["bbox"])) for a, b in zip(local, remote))


def timing_of(result):
    """MeasureTime's stage times, which ride on the first result object (or on an object of
    their own when nothing was detected)."""
    if isinstance(result, list) and result and isinstance(result[0], dict):
        return result[0].get("Timing") or {}
    return {}


def duration_text(ms):
    """A stage time for the table: microseconds below 1 ms, where "0.0 ms" would hide it."""
    return "%6.1f ms" % ms if ms >= 1.0 else "%6.0f \u00b5s" % (ms * 1000.0)


def stage_times(results):
    """(label, median milliseconds) of every timed stage over the results; other figures of the
    record (the frame's byte count) are left out."""
    timings = [timing_of(result) for result in results]
    keys = [key for key, _ in STAGES]
    keys += sorted({key for timing in timings for key in timing if key.endswith("_ms") and key not in keys})
    labels = dict(STAGES)
    times = []
    for key in keys:
        values = [timing[key] for timing in timings if isinstance(timing.get(key), (int, float))]
        if values:
            times.append((labels.get(key, key[: -len("_ms")]), statistics.median(values)))
    return times


def detections_draw(image, detections, back):
    """Draws each box in photo pixels with its label and score in a filled box above it (inside
    the box's top when there is no room above); line width and font size follow the picture."""
    from PIL import ImageDraw, ImageFont

    side = min(image.size)
    line = max(2, round(side / 200))
    font = ImageFont.load_default(size=max(12, round(side / 32)))
    draw = ImageDraw.Draw(image)
    for d in detections:
        x1, y1, x2, y2 = (v * back for v in d["bbox"])
        draw.rectangle([x1, y1, x2, y2], outline=BOX_COLOUR, width=line)
        text = "%s: %.2f" % (d["label"], d["score"])
        left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
        pad = max(2, line)
        width, height = right - left + 2 * pad, bottom - top + 2 * pad
        label_y = y1 - height if y1 - height >= 0 else y1
        label_x = min(x1, max(0, image.width - width))
        draw.rectangle([label_x, label_y, label_x + width, label_y + height], fill=BOX_COLOUR)
        draw.text((label_x + pad - left, label_y + pad - top), text, fill=LABEL_TEXT_COLOUR, font=font)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", default=str(REPO / "build" / "bin"), help="folder of the built Kestrum and pelorin modules")
    parser.add_argument("--output", default=str(REPO / "build" / "demo" / "astronaut_detections.png"))
    args = parser.parse_args()
    sys.path.insert(0, args.bin)
    import Kestrum
    import pelorin

    params_text = model_params_text(MODEL_FILE)
    size = json.loads(params_text)["PRE_PROCESS"][0]["InputW"]
    image, jpeg, back = frame_make(PHOTO, size)
    runs = detect_runs(Kestrum, params_text, jpeg, WARMUP_FRAMES + TIMED_FRAMES)
    for result, _ in runs:
        message = Kestrum.check_error(result)
        if message:
            print("The model failed: " + message, file=sys.stderr)
            return 1

    result = runs[-1][0]
    detections = [d for d in result if "bbox" in d]
    detections_print("Detections in %s (%dx%d):" % (PHOTO.name, image.width, image.height), detections, back)
    times = stage_times(result for result, _ in runs[WARMUP_FRAMES:])
    if times:
        print("Time per stage (median of %d frames, after %d to warm up):" % (TIMED_FRAMES, WARMUP_FRAMES))
        for label, ms in times:
            print("  %-34s %s" % (label, duration_text(ms)))
    detections_draw(image, detections, back)
    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    image.save(output)
    print("Picture with the boxes: %s" % output)

    try:
        remote, url = detect_remote(Kestrum, pelorin, MODEL_FILE.stem, jpeg)
    except RuntimeError as error:
        print("The served model failed: %s" % error, file=sys.stderr)
        return 1
    remote_detections = [d for d in remote if "bbox" in d]
    detections_print("Detections through pelorin.AIModel from Kestrum.Server at %s:" % url, remote_detections, back)
    if not detections_match(detections, remote_detections):
        print("The served model's detections differ from the in-process ones", file=sys.stderr)
        return 1
    print("The served model finds the same as the in-process run.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
