"""Audio pre-processing on one thread: Kestrum.Preprocess turning 30 s of 16 kHz audio into the
Whisper log-mel input [1,80,3000,1] and a 0.975 s clip into the classic input [1,96,64,1],
against numpy doing the same pipeline (rfft over strided frames, a matrix product with the
filters, log and clamp) in single precision. The goal for the Whisper input is a ratio
(ours / numpy) of at most 1.0. Usage: python bench/py_audio_preprocess.py --bin build/bin"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"  # numpy's matrix product on one thread, like the pre-processor

import argparse  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))
import audio_reference as ref  # noqa: E402


def numpy_whisper(x, filters, window):
    padded = np.pad(x, 200, mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(padded, 400)[::160][:3000]
    spectrum = np.fft.rfft(frames * window, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    log_spec = np.log10(np.maximum(filters @ power.T, np.float32(1e-10)))
    log_spec = np.maximum(log_spec, log_spec.max() - np.float32(8.0))
    return ((log_spec + np.float32(4.0)) / np.float32(4.0))[None, :, :, None]


def numpy_classic(x, filters, window):
    frames = np.lib.stride_tricks.sliding_window_view(x, 400)[::160][:96]
    magnitudes = np.abs(np.fft.rfft(frames * window, n=512, axis=1))
    return np.log(magnitudes @ filters.T + np.float32(0.001))[None, :, :, None]


def best_time(fn, seconds, rounds=5):
    """Best of `rounds` measurements, each the mean over at least `seconds`."""
    best = float("inf")
    for _ in range(rounds):
        count, start = 0, time.perf_counter()
        while True:
            fn()
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds and count >= 3:
                break
        best = min(best, elapsed / count)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(REPO / "build" / "bin"))
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("QV_BENCH_SECONDS", "1")))
    args = parser.parse_args()
    sys.path.insert(0, args.bin)
    import Kestrum

    rng = np.random.default_rng(3)
    speech30 = (ref.sine(480000, 220.0, 0.3) + ref.sine(480000, 1900.0, 0.1)
                + rng.normal(0, 0.01, 480000).astype(np.float32)).astype(np.float32)
    clip = speech30[:15600].copy()

    whisper = Kestrum.Preprocess(Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [{
        "InputType": "Audio", "InputRawDataType": "QV_FLT", "InputWaveformSize": 480000, "InputN": 1,
        "InputH": 80, "InputW": 3000, "InputC": 1, "InputTensorLayout": "NCHW"}]})))
    classic = Kestrum.Preprocess(Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [{
        "InputType": "Audio", "InputRawDataType": "QV_FLT", "InputH": 96, "InputW": 64}]})))
    whisper_filters = ref.slaney_filters(80, 400).astype(np.float32)
    classic_filters = ref.htk_filters(64, 512).astype(np.float32)
    whisper_window = ref.hann(400, 401).astype(np.float32)
    classic_window = ref.hann(400, 400).astype(np.float32)
    speech_bytes, clip_bytes = speech30.tobytes(), clip.tobytes()

    cases = [
        ("whisper [1,80,3000,1] from 30 s", lambda: whisper.forward([speech_bytes]),
         lambda: numpy_whisper(speech30, whisper_filters, whisper_window), 1.0),
        ("classic [1,96,64,1] from 0.975 s", lambda: classic.forward([clip_bytes]),
         lambda: numpy_classic(clip, classic_filters, classic_window), None),
    ]
    print(f"{'case':36} {'ours ms':>9} {'numpy ms':>9} {'ratio':>7} {'max |diff|':>11}  goal")
    status = 0
    for name, ours, theirs, goal in cases:
        diff = float(np.abs(ours()[0].astype(np.float64) - theirs().astype(np.float64)).max())
        t_ours = best_time(ours, args.seconds)
        t_numpy = best_time(theirs, args.seconds)
        ratio = t_ours / t_numpy
        verdict = "-" if goal is None else ("met" if ratio <= goal else "MISSED") + f" (<= {goal})"
        print(f"{name:36} {t_ours * 1e3:9.3f} {t_numpy * 1e3:9.3f} {ratio:7.3f} {diff:11.2e}  {verdict}")
        if diff > 1e-3:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
