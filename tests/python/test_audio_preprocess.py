"""The audio pre-processor through Kestrum.Preprocess against independent numpy pipelines, on
speech, sines and silence."""

import json

import numpy as np
import pytest

import Kestrum

import audio_reference as ref
from helpers import raises_exactly

TOL = 1e-4


def audio_params(**entry):
    return Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [{"InputType": "Audio", **entry}]}))


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    return ref.speech_int16(tmp_path_factory.mktemp("speech"))


@pytest.fixture(scope="module")
def mel_filters():
    return ref.published_mel_filters()


@pytest.mark.parametrize("mels", [80, 128])
def test_reference_slaney_bank_is_the_published_one(mel_filters, mels):
    np.testing.assert_allclose(ref.slaney_filters(mels, 400), mel_filters[f"mel_{mels}"], rtol=0, atol=1e-6)


def waveforms(speech, samples):
    return {
        "speech": (ref.fit(speech, samples).astype(np.float32) * np.float32(1.0 / 32767.0)),
        "sine 440": ref.sine(samples, 440.0),
        "two sines": ref.sine(samples, 300.0, 0.3) + ref.sine(samples, 3100.0, 0.2),
    }


@pytest.mark.parametrize("kind", ["speech", "sine 440", "two sines"])
def test_classic_matches_numpy(speech, kind):
    wave = waveforms(speech, 15600)[kind]
    (out,) = Kestrum.Preprocess(audio_params(InputRawDataType="QV_FLT", InputH=96, InputW=64)).forward(
        [wave.tobytes()])
    assert out.dtype == np.float32 and out.shape == (1, 96, 64, 1)
    np.testing.assert_allclose(out[0, :, :, 0], ref.classic_log_mel(wave, 96, 64), rtol=0, atol=TOL)


@pytest.mark.parametrize("layout", ["NCHW", "NHWC"])
@pytest.mark.parametrize("kind", ["speech", "sine 440", "two sines"])
def test_whisper_matches_numpy(speech, mel_filters, kind, layout):
    wave = waveforms(speech, 480000)[kind]
    h, w = (80, 3000) if layout == "NCHW" else (3000, 80)
    params = audio_params(InputRawDataType="QV_FLT", InputWaveformSize=480000, InputN=1, InputH=h, InputW=w,
                          InputC=1, InputTensorLayout=layout)
    (out,) = Kestrum.Preprocess(params).forward([wave.tobytes()])
    assert out.dtype == np.float32 and out.shape == (1, h, w, 1)
    expected = ref.whisper_log_mel(wave, 3000, mel_filters["mel_80"].astype(np.float64))
    got = out[0, :, :, 0] if layout == "NCHW" else out[0, :, :, 0].T
    np.testing.assert_allclose(got, expected, rtol=0, atol=TOL)


def test_int16_speech_is_scaled_like_floats(speech):
    clip = ref.fit(speech, 15600)
    params = dict(InputH=96, InputW=64)
    (from_int16,) = Kestrum.Preprocess(audio_params(InputRawDataType="QV_INT16", **params)).forward([clip.tobytes()])
    as_float = clip.astype(np.float32) * np.float32(1.0 / 32767.0)
    (from_float,) = Kestrum.Preprocess(audio_params(InputRawDataType="QV_FLT", **params)).forward([as_float.tobytes()])
    np.testing.assert_array_equal(from_int16, from_float)


def test_quantised_whisper_rounds_the_float_output(speech):
    wave = ref.fit(speech, 15600).astype(np.float32) * np.float32(1.0 / 32767.0)
    base = dict(InputRawDataType="QV_FLT", InputN=1, InputH=80, InputW=97, InputC=1, InputTensorLayout="NCHW")
    (floats,) = Kestrum.Preprocess(audio_params(**base)).forward([wave.tobytes()])
    (quantised,) = Kestrum.Preprocess(audio_params(InputQuantEn=True, InputQuantScale=1 / 64, InputQuantOffset=96,
                                                   **base)).forward([wave.tobytes()])
    assert quantised.dtype == np.uint8
    x = floats.astype(np.float64) * 64 + 96
    expected = np.clip(np.sign(x) * np.floor(np.abs(x) + 0.5), 0, 255)
    assert np.abs(quantised.astype(np.int32) - expected).max() <= 1
    assert np.mean(quantised == expected) > 0.99


@pytest.mark.parametrize(
    "entry, value",
    [
        (dict(InputH=96, InputW=64), np.log(0.001)),
        (dict(InputN=1, InputH=80, InputW=97, InputC=1, InputTensorLayout="NCHW"), -1.5),
    ],
    ids=["classic", "whisper"],
)
def test_silence_gives_the_floor(entry, value):
    (out,) = Kestrum.Preprocess(audio_params(InputRawDataType="QV_INT16", **entry)).forward(
        [np.zeros(15600, np.int16).tobytes()])
    np.testing.assert_allclose(out, value, rtol=0, atol=1e-5)


def test_configuration_errors_reach_python():
    with raises_exactly(RuntimeError, "[ERROR]Functionality is not supported\nUnsupported InputTensorLayout for Whisper: "
                                      "'auto'. Must be 'NHWC' or 'NCHW'.\nqv_preprocess_audio.cpp: {line} "
                                      "[QV::AudioPreprocess::AudioPreproc_impl::WhisperPipeline::configure]\n"):
        Kestrum.Preprocess(audio_params(InputN=1, InputH=80, InputW=3000, InputC=1))
