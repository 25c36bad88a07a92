"""A speech clip end to end on OpenVINO's CPU device: the audio pre-processor's output through
Kestrum.Preprocess into a model, and the same model run by AsyncRuntime from the raw clip."""

import json
import threading

import numpy as np
import pytest

import Kestrum

import audio_reference as ref
from helpers import BIN_DIR

OPENVINO_PLUGIN = sorted(BIN_DIR.glob("Tamsel--*.qvp"))
WAIT_S = 20.0


@pytest.fixture(scope="module")
def classic_model(tmp_path_factory):
    """Input f32 [1,96,64,1]; output the mean over the frames, f32 [1,64]."""
    if not OPENVINO_PLUGIN:
        pytest.skip("the OpenVINO plug-in was not built")
    import openvino as ov
    import openvino.opset13 as ops

    x = ops.parameter([1, 96, 64, 1], ov.Type.f32, name="input")
    mean = ops.reduce_mean(x, ops.constant(np.array([1, 3], dtype=np.int64)), keep_dims=False)
    path = tmp_path_factory.mktemp("audio_model") / "band_means.xml"
    ov.save_model(ov.Model([mean], [x], "band_means"), str(path), compress_to_fp16=False)
    return path


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return ref.fit(ref.speech_int16(tmp_path_factory.mktemp("speech")), 15600)


def audio_entry():
    return {"InputType": "Audio", "InputRawDataType": "QV_INT16", "InputH": 96, "InputW": 64}


def test_preprocess_output_runs_on_the_cpu_device(classic_model, clip):
    import openvino as ov

    params = Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [audio_entry()]}))
    (features,) = Kestrum.Preprocess(params).forward([clip.tobytes()])
    compiled = ov.Core().compile_model(str(classic_model), "CPU")
    (means,) = compiled([features]).values()
    expected = ref.classic_log_mel(clip.astype(np.float32) * np.float32(1 / 32767), 96, 64).mean(axis=0)
    np.testing.assert_allclose(means.ravel(), expected, rtol=0, atol=1e-4)


def test_async_runtime_runs_the_raw_clip(classic_model, clip):
    cfg = json.dumps({
        "ConfigVersion": 11,
        "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
        "PRE_PROCESS": [audio_entry()],
        "MODEL_PARAMETERS": [{"ModelPath": str(classic_model)}],
    })
    results = []
    arrived = threading.Event()

    def on_result(result, frame_info, context):
        results.append((result, frame_info))
        arrived.set()

    runtime = Kestrum.AsyncRuntime(cfg, on_result)
    runtime.predict(clip.tobytes(), "speech")
    runtime.finish()
    assert arrived.wait(WAIT_S)
    (result, info), = results
    assert info == "speech"
    (record,) = result
    expected = ref.classic_log_mel(clip.astype(np.float32) * np.float32(1 / 32767), 96, 64).mean(axis=0)
    np.testing.assert_allclose(np.asarray(record["data"]).ravel(), expected, rtol=0, atol=1e-4)


def test_async_runtime_reports_a_clip_of_the_wrong_length(classic_model, clip):
    cfg = json.dumps({
        "ConfigVersion": 11,
        "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
        "PRE_PROCESS": [audio_entry()],
        "MODEL_PARAMETERS": [{"ModelPath": str(classic_model)}],
    })
    results = []
    runtime = Kestrum.AsyncRuntime(cfg, lambda result, info, context: results.append(result))
    runtime.predict(clip[:-1].tobytes(), "short")
    runtime.finish()
    assert len(results) == 1
    assert "Input tensor data size mismatch. Expected 15600 samples of type QV_INT16" in json.dumps(results[0])
