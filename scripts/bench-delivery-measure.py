#!/usr/bin/python3
"""Measures a delivered file against its input, for scripts/bench-delivery.sh.

  bench-delivery-measure.py loudness FILE
      the integrated loudness (libebur128, unrounded), in LUFS
  bench-delivery-measure.py compare INPUT OUTPUT
      "largest_gr_db mean_gr_db sdr_db longest_run_samples lag_samples", with OUTPUT aligned to
      INPUT first (a peer's lookahead delays it):
      - gain reduction: OUTPUT against INPUT at the static gain, in 1 ms windows (least-squares gain
        of each window); the static gain is the 99th percentile of the windows' gains, the gain where
        nothing is limited; the mean is over windows above -50 dBFS RMS;
      - signal-to-distortion against INPUT at OUTPUT's integrated loudness (the equal-loudness
        reference PEAQ grades against);
      - the longest run of consecutive samples, in one channel, within 0.01 dB of OUTPUT's sample
        peak: a flat-topped waveform shows as a long run.
Any file ffmpeg reads; both are decoded to 64-bit float at INPUT's rate.
"""
import ctypes
import subprocess
import sys

import numpy as np

MAX_LAG_SECONDS = 0.5


def probe(path, entry):
    return subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", f"stream={entry}", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout.split()[0]


def decode(path, rate=None):
    channels = int(probe(path, "channels"))
    rate = rate or int(probe(path, "sample_rate"))
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-ar", str(rate), "-f", "f64le", "-"],
        check=True, capture_output=True).stdout
    audio = np.frombuffer(raw, dtype="<f8")
    return audio.reshape(-1, channels), rate


def loudness(audio, rate):
    lib = ctypes.CDLL("libebur128.so.1")
    lib.ebur128_init.restype = ctypes.c_void_p
    lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.ebur128_add_frames_double.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]
    lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    mode_integrated = (1 << 2) | (1 << 0)
    state = ctypes.c_void_p(lib.ebur128_init(audio.shape[1], rate, mode_integrated))
    frames = np.ascontiguousarray(audio, dtype=np.float64)
    lib.ebur128_add_frames_double(state, frames.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(frames))
    value = ctypes.c_double()
    lib.ebur128_loudness_global(state, ctypes.byref(value))
    lib.ebur128_destroy(ctypes.byref(state))
    return value.value


def lag_of(reference, delayed, max_lag):
    a, b = reference.sum(axis=1), delayed.sum(axis=1)
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    xc = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    return int(lags[np.argmax(np.concatenate([xc[: max_lag + 1], xc[n - max_lag:]]))])


def aligned(reference, delayed, rate):
    lag = lag_of(reference, delayed, int(MAX_LAG_SECONDS * rate))
    if lag > 0:
        delayed = delayed[lag:]
    elif lag < 0:
        reference = reference[-lag:]
    frames = min(len(reference), len(delayed))
    return reference[:frames], delayed[:frames], lag


def longest_run(audio):
    peak = np.abs(audio).max()
    if peak == 0:
        return 0
    best = 0
    for channel in (np.abs(audio) >= peak * 10 ** (-0.01 / 20)).T:
        edges = np.diff(np.concatenate([[0], channel.astype(np.int8), [0]]))
        starts, ends = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
        if len(starts):
            best = max(best, int((ends - starts).max()))
    return best


def gain_reduction(reference, output, rate):
    window = max(1, rate // 1000)
    frames = len(reference) // window * window
    x = reference[:frames].reshape(-1, window * reference.shape[1])
    y = output[:frames].reshape(-1, window * output.shape[1])
    energy = (x * x).sum(axis=1)
    active = energy / x.shape[1] > 10 ** (-50 / 10)
    if not active.any():
        return 0.0, 0.0
    gains = (x * y).sum(axis=1)[active] / energy[active]
    static = np.percentile(gains, 99)
    reduction = 20 * np.log10(static / np.maximum(gains, 1e-12))
    reduction = np.maximum(reduction, 0.0)
    return float(reduction.max()), float(reduction.mean())


def compare(input_path, output_path):
    source, rate = decode(input_path)
    delivered, _ = decode(output_path, rate)
    if delivered.shape[1] != source.shape[1]:
        sys.exit(f"{output_path}: {delivered.shape[1]} channels, the input has {source.shape[1]}")
    source, delivered, lag = aligned(source, delivered, rate)
    reference = source * 10 ** ((loudness(delivered, rate) - loudness(source, rate)) / 20)
    error = ((delivered - reference) ** 2).sum()
    sdr = 10 * np.log10((reference ** 2).sum() / error) if error > 0 else float("inf")
    largest, mean = gain_reduction(source, delivered, rate)
    print(f"{largest:.2f} {mean:.2f} {sdr:.1f} {longest_run(delivered)} {lag}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "loudness":
        audio, rate = decode(sys.argv[2])
        print(f"{loudness(audio, rate):.4f}")
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


main()
