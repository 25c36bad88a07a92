"""What a network client's stream config can make the pre-processors allocate: image shapes,
JPEG headers and audio sizes past the process's own limits are refused, the refusal naming the
parameter, the value and the limit, and the server's peak memory stays where it was. Real
servers in a child process, their DUMMY models running the real pre-processors
(SimulatePreprocessor), called through pelorin."""

import io
import json

import pytest

from helpers import raises_exactly
from server_peers import PROTOCOLS, dummy_model, zoo_make

pelorin = pytest.importorskip("pelorin")
Image = pytest.importorskip("PIL.Image")

MIB = 1 << 20
# A refused configuration allocates nothing; what moves is allocator caches and a few buffers.
# Each case here costs the unbounded code 700 MB or more.
PEAK_RISE_MAX_MIB = 64


def preprocessing_model(pre_process):
    return dummy_model(DEVICE=[{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "SimulatePreprocessor": True}],
                       PRE_PROCESS=[pre_process])


IMAGE = {"InputType": "Image", "InputImgFmt": "JPEG", "InputN": 1, "InputH": 32, "InputW": 32, "InputC": 3}
AUDIO = {"InputType": "Audio", "InputRawDataType": "QV_INT16", "InputWaveformSize": 31200, "InputFrameSize": 512,
         "InputFrameHopStepSize": 160, "InputN": 1, "InputH": 96, "InputW": 64, "InputC": 1}


# InputWaveformSize, InputFrameSize and InputFrameHopStepSize are the model's own (a client's
# config does not change them): models of their own carry those past the limits.
MODELS = {
    "image": IMAGE,
    "audio": AUDIO,
    "audio_long": dict(AUDIO, InputWaveformSize=200000000),
    "audio_wide": dict(AUDIO, InputFrameSize=1 << 20),
    "audio_dense": dict(AUDIO, InputWaveformSize=16000000, InputFrameHopStepSize=1),
}


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_make(tmp_path_factory, "limits_zoo",
                    {name + ".json": preprocessing_model(pre_process) for name, pre_process in MODELS.items()})


def jpeg(width, height, claimed=None):
    """A uniform JPEG of width x height; claimed=(w, h) writes those into its frame header instead."""
    out = io.BytesIO()
    Image.new("RGB", (width, height), (90, 120, 150)).save(out, "JPEG")
    data = bytearray(out.getvalue())
    if claimed:
        sof = data.index(b"\xff\xc0")
        data[sof + 5:sof + 9] = claimed[1].to_bytes(2, "big") + claimed[0].to_bytes(2, "big")
    return bytes(data)


def refusal(step, what, value, limit, unit):
    """The refusal as pelorin shows it; every model here is the DUMMY model file "dummy.model"."""
    return ("[ERROR]Incorrect value of parameter\n%s: %s %d is above the limit of %d %s\n"
            "qv_preprocess_limits.cpp: {line} [QV::preprocessLimitCheck]\nWhen running model '%s'"
            % (step, what, value, limit, unit, "dummy"))


# (model, config of PRE_PROCESS, frame, what the refusal names, value, limit, unit)
CASES = [
    ("image", {"InputH": 8000, "InputW": 8000}, jpeg(32, 32),
     "Image pre-processor", "InputN x InputH x InputW = 1x8000x8000 =", 64000000, 16777216, "decoded pixels"),
    ("image", {"InputH": 10000, "InputW": 10000}, jpeg(32, 32),
     "Image pre-processor", "InputN x InputH x InputW = 1x10000x10000 =", 100000000, 16777216, "decoded pixels"),
    ("image", {"InputShape": [1, 65535, 65535, 3]}, jpeg(32, 32),
     "Image pre-processor", "N x H x W of InputShape 1x65535x65535x3 =", 65535 * 65535, 16777216, "decoded pixels"),
    ("image", {"InputH": 4096, "InputW": 4096, "InputC": 5}, jpeg(32, 32),
     "Image pre-processor", "InputN x InputH x InputW x InputC = 1x4096x4096x5 =", 4096 * 4096 * 5, 67108864,
     "values"),
    ("audio", {"InputW": 2000000}, bytes(62400),
     "Audio pre-processor", "InputW (mel bands)", 2000000, 1024, "bands"),
    ("audio", {"InputW": 20000000}, bytes(62400),
     "Audio pre-processor", "InputW (mel bands)", 20000000, 1024, "bands"),
    ("audio_long", {}, bytes(62400),
     "Audio pre-processor", "InputWaveformSize", 200000000, 16777216, "samples"),
    ("audio_wide", {}, bytes(62400),
     "Audio pre-processor", "InputFrameSize", 1 << 20, 65536, "samples"),
    ("audio_dense", {"InputH": 1000000}, bytes(62400),
     "Audio pre-processor", "InputH (frames) x FFT length = 1000000x512 =", 512000000, 8388608, "values a table"),
]


def test_sizes_past_the_limits_are_refused_naming_them_and_the_server_stays_small(server_child, zoo):
    servers = server_child(zoo)
    ports = {"asio": servers.tcp, "http": servers.http}
    peak_before = servers._status("VmHWM") / 1024.0
    for protocol in PROTOCOLS:
        url = "%s://127.0.0.1:%d" % (protocol, ports[protocol])
        for name, config, frame, step, what, value, limit, unit in CASES:
            params = pelorin.ModelParams(json.dumps({"PRE_PROCESS": [config]}))
            with pelorin.AIModel(url, name, params) as model:
                with raises_exactly(RuntimeError, refusal(step, what, value, limit, unit)):
                    model.predict(frame)
        # A header claiming 60000 x 60000 pixels for a model within the limits is refused by it
        # before any buffer is sized (the JPEG library itself takes no side beyond 65500).
        params = pelorin.ModelParams(json.dumps({"PRE_PROCESS": [{"InputH": 4096, "InputW": 4096}]}))
        with pelorin.AIModel(url, "image", params) as model:
            with pytest.raises(RuntimeError, match="pictures .*, but the JPEG is 60000x60000"):
                model.predict(jpeg(32, 32, claimed=(60000, 60000)))
        # Within the limits the same models take their frames: the DUMMY device then reads the
        # frame as JSON, which a JPEG and a silence are not.
        with pelorin.AIModel(url, "image") as model:
            with pytest.raises(RuntimeError, match="Parsing error"):
                model.predict(jpeg(32, 32))
    peak_rise = servers._status("VmHWM") / 1024.0 - peak_before
    assert peak_rise < PEAK_RISE_MAX_MIB, "the server's peak memory rose by %.0f MiB" % peak_rise
    assert servers.alive()
