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


# A rate in kHz where Hz are meant, or a mel range above the spectrum's top, leaves every band
# without a bin: every waveform would give one value (ln 0.001 for the classic pipeline).
EMPTY_BANDS = ("[ERROR]Incorrect value of parameter\nAudio pre-processor: InputSamplingRate {rate} Hz leaves every mel "
               "band of InputMelFrequencyRange [{low}, {high}] Hz empty: the spectrum of {points} points reaches "
               "{top} Hz in steps of {step} Hz\nqv_preprocess_audio.cpp: {line} [QV::{anonymous}::melBandsCheck]\n")
CLASSIC = dict(InputRawDataType="QV_FLT", InputH=96, InputW=64)
WHISPER = dict(InputRawDataType="QV_FLT", InputN=1, InputH=80, InputW=97, InputC=1, InputTensorLayout="NCHW")


@pytest.mark.parametrize("entry, shown", [
    (dict(CLASSIC, InputSamplingRate=16), ("16", "125", "7500", "512", "8", "0.03125")),
    (dict(CLASSIC, InputSamplingRate=44.1), ("44.1", "125", "7500", "512", "22.05", "0.0861328")),
    (dict(CLASSIC, InputSamplingRate=1e30), ("1e+30", "125", "7500", "512", "5e+29", "1.95313e+27")),
    (dict(CLASSIC, InputMelFrequencyRange=[9000, 12000]), ("16000", "9000", "12000", "512", "8000", "31.25")),
    (dict(WHISPER, InputSamplingRate=1e30), ("1e+30", "0", "8000", "400", "5e+29", "2.5e+27")),
], ids=["16 (kHz)", "44.1 (kHz)", "1e30", "a range above the top", "Whisper at 1e30"])
def test_a_rate_or_range_that_empties_every_mel_band_is_refused(entry, shown):
    rate, low, high, points, top, step = shown
    with raises_exactly(RuntimeError, EMPTY_BANDS.replace("{rate}", rate).replace("{low}", low)
                        .replace("{high}", high).replace("{points}", points).replace("{top}", top)
                        .replace("{step}", step)):
        Kestrum.Preprocess(audio_params(**entry))


# Cast to an int, such an offset was undefined: every byte came out 0 where the clamp gives 255.
@pytest.mark.parametrize("offset, shown", [(3e9, "3e+09"), (-3e9, "-3e+09"), (1e38, "1e+38")])
def test_a_quantisation_offset_beyond_an_int_is_refused(offset, shown):
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nAudio pre-processor: InputQuantOffset "
                                      "%s lies beyond the offsets of a quantised output, -2147483648 to 2147483647\n"
                                      "qv_preprocess_audio.cpp: {line} [QV::{anonymous}::QuantSettings::read]\n"
                                      % shown):
        Kestrum.Preprocess(audio_params(InputQuantEn=True, InputQuantScale=0.1, InputQuantOffset=offset, **CLASSIC))


BIG_ENDIAN = ("[ERROR]Incorrect value of parameter\npybytes2Tensor: input buffer holds big-endian numbers (format "
              "'{name}'), which would be read as this machine's little-endian ones; convert it first, for example "
              "with array.astype(array.dtype.newbyteorder('='))\nqv_python_conversions.cpp: {line} "
              "[QV::checkNativeByteOrder]\n")


@pytest.mark.parametrize("raw, dtype", [("QV_FLT", ">f4"), ("QV_INT16", ">i2")])
def test_a_big_endian_wave_is_refused_by_preprocess_and_async_runtime_and_native_order_computes(speech, raw, dtype):
    clip = ref.fit(speech, 15600)
    wave = (clip.astype(np.float32) / np.float32(32767.0)) if raw == "QV_FLT" else clip
    preprocess = Kestrum.Preprocess(audio_params(InputRawDataType=raw, InputH=96, InputW=64))
    with raises_exactly(RuntimeError, BIG_ENDIAN):
        preprocess.forward([wave.astype(dtype)])
    # Converted as the refusal says, the same numbers give the features of the native wave.
    converted = wave.astype(dtype)
    (native,) = preprocess.forward([converted.astype(converted.dtype.newbyteorder("="))])
    np.testing.assert_array_equal(native, preprocess.forward([wave])[0])
    cfg = json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
                      "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]})
    with Kestrum.AsyncRuntime(cfg, lambda *result: None) as runtime:
        with raises_exactly(RuntimeError, BIG_ENDIAN):
            runtime.predict([wave.astype(dtype)], "clip")
