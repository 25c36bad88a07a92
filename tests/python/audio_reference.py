"""Independent numpy versions of the two audio feature pipelines and the test audio: speech
rendered by espeak-ng and resampled to 16 kHz by sox, sines and silence. The published Whisper
filters come from the openai-whisper package, fetched (never installed) into .cache/."""

import io
import os
import shutil
import subprocess
import sys
import tarfile
import wave
import zipfile
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
CACHE = REPO / ".cache" / "audio"
RATE = 16000


# ---- audio


def speech_int16(tmp_dir, text="The quick brown fox jumps over the lazy dog."):
    """Mono 16 kHz int16 speech."""
    for tool in ("espeak-ng", "sox"):
        assert shutil.which(tool), f"{tool} is needed (scripts/setup installs it)"
    raw = Path(tmp_dir) / "speech_raw.wav"
    out = Path(tmp_dir) / "speech_16k.wav"
    # The tools run without the sanitizer's preload of the tests under it, in which the speech
    # synthesiser never ends.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run(["espeak-ng", "-w", str(raw), text], check=True, timeout=60, env=env)
    subprocess.run(["sox", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", str(out)],
                   check=True, timeout=60, env=env)
    with wave.open(str(out), "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int16)


def sine(samples, hz, amplitude=0.5):
    return (amplitude * np.sin(2 * np.pi * hz * np.arange(samples) / RATE)).astype(np.float32)


def fit(x, samples):
    """x cut or zero-padded to `samples`."""
    out = np.zeros(samples, dtype=x.dtype)
    out[: min(samples, len(x))] = x[:samples]
    return out


# ---- published filters


def published_mel_filters():
    """{'mel_80': (80, 201), 'mel_128': (128, 201)} from the openai-whisper package archive."""
    CACHE.mkdir(parents=True, exist_ok=True)
    archives = sorted(CACHE.glob("openai[-_]whisper-*"))
    if not archives:
        subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--quiet", "-d", str(CACHE),
                        "openai-whisper==20250625"], check=True, timeout=300)
        archives = sorted(CACHE.glob("openai[-_]whisper-*"))
    archive = archives[-1]
    member = "whisper/assets/mel_filters.npz"
    if archive.suffix == ".whl":
        with zipfile.ZipFile(archive) as z:
            data = z.read(member)
    else:
        with tarfile.open(archive) as t:
            name = next(n for n in t.getnames() if n.endswith(member))
            data = t.extractfile(name).read()
    with np.load(io.BytesIO(data)) as npz:
        return {key: npz[key] for key in npz.files}


# ---- filter banks (float64)


def slaney_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3
    logstep = np.log(6.4) / 27.0
    return np.where(hz >= 1000.0, 15.0 + np.log(np.maximum(hz, 1e-12) / 1000.0) / logstep, hz / f_sp)


def slaney_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3
    logstep = np.log(6.4) / 27.0
    return np.where(mel >= 15.0, 1000.0 * np.exp(logstep * (mel - 15.0)), f_sp * mel)


def triangles(fft_freqs, edges_hz):
    fdiff = np.diff(edges_hz)
    ramps = edges_hz[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    return np.maximum(0.0, np.minimum(lower, upper))


def slaney_filters(mels, n_fft, sr=RATE, fmin=0.0, fmax=8000.0):
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    edges = slaney_hz(np.linspace(slaney_mel(fmin), slaney_mel(fmax), mels + 2))
    weights = triangles(freqs, edges)
    return weights * (2.0 / (edges[2 : mels + 2] - edges[:mels]))[:, None]


def htk_filters(mels, n_fft, sr=RATE, fmin=125.0, fmax=7500.0):
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    to_mel = lambda f: 1127.0 * np.log1p(np.asarray(f, dtype=np.float64) / 700.0)
    edges = 700.0 * np.expm1(np.linspace(to_mel(fmin), to_mel(fmax), mels + 2) / 1127.0)
    return triangles(freqs, edges)


# ---- pipelines


def hann(n, denominator):
    """The pipelines' window, computed in single precision as they define it: 0.5 - cos(i /
    denominator * 2 pi) * 0.5 (the rounding of the angle alone moves the far bins of a tone by
    more than the tolerance, so the oracle takes the same window values)."""
    angle = np.arange(n, dtype=np.float32) / np.float32(denominator) * np.float32(6.2831855)
    # cos in double rounded once: numpy's own single-precision cos is not correctly rounded.
    cos = np.cos(angle.astype(np.float64)).astype(np.float32)
    return (np.float32(0.5) - cos * np.float32(0.5)).astype(np.float64)


def classic_log_mel(x, frames, mels, n_window=400, hop=160):
    """[frames, mels] natural-log mel magnitudes of x (float samples)."""
    n_fft = 1 << (n_window - 1).bit_length()
    window = hann(n_window, n_window)
    framed = np.lib.stride_tricks.sliding_window_view(np.asarray(x, np.float64), n_window)[::hop][:frames]
    magnitudes = np.abs(np.fft.rfft(framed * window, n=n_fft, axis=1))
    return np.log(magnitudes @ htk_filters(mels, n_fft).T + 0.001)


def whisper_log_mel(x, frames, filters, n_fft=400, hop=160):
    """[mels, frames] Whisper log-mel of x with the given [mels, bins] filters."""
    padded = np.pad(np.asarray(x, np.float64), n_fft // 2, mode="reflect")
    window = hann(n_fft, n_fft + 1)
    framed = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop][:frames]
    power = np.abs(np.fft.rfft(framed * window, axis=1)) ** 2
    log_spec = np.log10(np.maximum(filters @ power.T, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0
