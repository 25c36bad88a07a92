"""The main job, in-process: a YOLOv8n detector from the local model zoo runs on a photo through
Kestrum.AsyncRuntime on OpenVINO's CPU device, with the framework's own JPEG pre-processing and
YOLOv8 post-processing. Prints the detections and the time per stage, and writes the photo with
the boxes drawn on it."""

import argparse
import io
import json
import sys
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MODEL_DIR = REPO / "zoo" / "yolov8n_320_nudenet"
MODEL_FILE = MODEL_DIR / "yolov8n_320_nudenet.json"
PHOTO = REPO / ".cache" / "assets" / "astronaut.png"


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


def detect(kestrum, params_text: str, jpeg: bytes, timeout_s: float = 120.0):
    """Runs one frame and returns its result (a list of detections) and frame info."""
    done = threading.Event()
    results = []

    def on_result(result, frame_info, context):
        results.append((result, frame_info))
        done.set()

    with kestrum.AsyncRuntime(params_text, on_result) as runtime:
        runtime.predict(jpeg, "astronaut")
        if not done.wait(timeout_s):
            raise RuntimeError("no result within %.0f s" % timeout_s)
        runtime.finish()
    return results[0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", default=str(REPO / "build" / "bin"), help="folder of the built Kestrum module")
    parser.add_argument("--output", default=str(REPO / "build" / "demo" / "astronaut_detections.png"))
    args = parser.parse_args()
    sys.path.insert(0, args.bin)
    import Kestrum
    from PIL import ImageDraw

    params_text = model_params_text(MODEL_FILE)
    size = json.loads(params_text)["PRE_PROCESS"][0]["InputW"]
    image, jpeg, back = frame_make(PHOTO, size)
    result, frame_info = detect(Kestrum, params_text, jpeg)
    if isinstance(result, dict) and result.get("success") is False:
        print("The model failed: " + result.get("msg", ""), file=sys.stderr)
        return 1

    # With MeasureTime the stage times ride on the first result object (or on an object of
    # their own when nothing was detected).
    timing = result[0].get("Timing") if result and isinstance(result[0], dict) else None
    detections = [d for d in result if "bbox" in d]
    print("Detections in %s (%dx%d):" % (PHOTO.name, image.width, image.height))
    draw = ImageDraw.Draw(image)
    for d in detections:
        x1, y1, x2, y2 = (v * back for v in d["bbox"])
        print("  %-14s score %.3f  box [%.0f, %.0f, %.0f, %.0f]" % (d["label"], d["score"], x1, y1, x2, y2))
        draw.rectangle([x1, y1, x2, y2], outline=(255, 40, 40), width=3)
        draw.text((x1 + 4, y1 + 4), "%s %.2f" % (d["label"], d["score"]), fill=(255, 40, 40))
    if timing:
        print("Time per stage:")
        for key in sorted(timing):
            print("  %-28s %s" % (key, timing[key]))
    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    image.save(output)
    print("Picture with the boxes: %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
