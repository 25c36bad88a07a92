"""Frames through Kestrum.AsyncRuntime on OpenVINO's CPU device, shared by the model tests: every
run is checked to come back in order and without an error before its result is handed on."""

import io
import json
import queue


def grey_jpeg(width, height):
    """A plain JPEG frame: the placed-output models ignore their input pixels."""
    from PIL import Image

    encoded = io.BytesIO()
    Image.new("RGB", (width, height), (90, 120, 150)).save(encoded, format="JPEG")
    return encoded.getvalue()


def image_params(model, width, height, post):
    """The configuration of one JPEG image input on OpenVINO's CPU device, as a dict."""
    return {
        "ConfigVersion": 11,
        "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
        "PRE_PROCESS": [{"InputType": "Image", "InputN": 1, "InputH": height, "InputW": width, "InputC": 3,
                         "InputImgFmt": "JPEG", "InputColorSpace": "RGB", "InputScaleEn": True}],
        "MODEL_PARAMETERS": [{"ModelPath": str(model)}],
        "POST_PROCESS": [post],
    }


def predict_frames(params, frame, frames=2):
    """The results of `frames` runs of one frame; `params` is a dict or a JSON text."""
    import Kestrum

    if not isinstance(params, str):
        params = json.dumps(params)
    delivered = queue.Queue()
    with Kestrum.AsyncRuntime(params, lambda r, info, ctx: delivered.put((r, info))) as runtime:
        for i in range(frames):
            runtime.predict(frame, "frame %d" % i)
    results = [delivered.get(timeout=60) for _ in range(frames)]
    for i, (result, info) in enumerate(results):
        assert info == "frame %d" % i
        assert Kestrum.check_error(result) == "", result
    return [r for r, _ in results]
