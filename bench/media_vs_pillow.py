#!/usr/bin/env python3
"""Media preprocessing throughput: velk against Pillow + numpy (same run).

Image: a generated 1024x768 JPEG decoded, resized to 336x336 (bicubic) and
normalised with the CLIP mean/std into a [1, 3, 336, 336] float32 array:
bench/media_bench runs the image program as the workflow adapter does;
the reference is PIL.Image.open(...).convert("RGB").resize(..., BICUBIC)
followed by numpy rescale, normalise and transpose. Figures: images/s.

Audio: 30 s of 16 kHz 16-bit audio through the Whisper front end (80 mel
bins): media_bench against a numpy implementation of the same analysis
(WAV parsed with numpy, mirror padding, float32 rfft, mel matmul, log10,
clamp). Figures: seconds of audio per second of compute.

Rounds alternate the two sides; printed are the medians of the rounds and
the median of the per-round ratios (velk / reference; above 1 means velk is
faster).

Usage: media_vs_pillow.py [--bench build/bench/media_bench] [--rounds 7] [--workdir DIR]
"""

import argparse
import io
import os
import statistics
import struct
import subprocess
import tempfile
import time

import numpy as np
from PIL import Image

MEAN = np.array([0.48145466, 0.4578275, 0.40821073], np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], np.float32)


def make_inputs(work):
    rng = np.random.default_rng(1)
    h, w = 768, 1024
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([128 + 100 * np.sin(x / 37 + c) * np.cos(y / 23 - c) for c in range(3)], -1)
    img = np.clip(img + rng.normal(0, 10, (h, w, 3)), 0, 255).astype(np.uint8)
    jpg = os.path.join(work, "bench.jpg")
    Image.fromarray(img).save(jpg, quality=90)
    t = np.arange(16000 * 30) / 16000
    s = 0.3 * np.sin(2 * np.pi * (200 + 300 * t) * t) + rng.normal(0, 0.05, t.size)
    data = np.clip(np.round(s * 32767), -32768, 32767).astype("<i2").tobytes()
    fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    wav = os.path.join(work, "bench.wav")
    with open(wav, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    return jpg, wav


def pillow_image(data):
    im = Image.open(io.BytesIO(data)).convert("RGB").resize((336, 336), Image.BICUBIC)
    x = np.asarray(im, np.float32) * np.float32(1 / 255)
    x = (x - MEAN) / STD
    return np.ascontiguousarray(x.transpose(2, 0, 1))[None]


def mel_filters(n_mels=80):
    mel = np.arange(n_mels + 2) * 45.245640471924965 / (n_mels + 1)
    hz = np.where(mel < 15, mel * (200.0 / 3), 1000 * np.exp((mel - 15) * np.log(6.4) / 27))
    fk = np.arange(201) * 40.0
    lo, ce, hi = hz[:-2, None], hz[1:-1, None], hz[2:, None]
    w = np.maximum(0, np.minimum((fk - lo) / (ce - lo), (hi - fk) / (hi - ce)))
    return (w * (2.0 / (hz[2:] - hz[:-2]))[:, None]).astype(np.float32)


FILTERS = mel_filters()
WINDOW = (0.5 - 0.5 * np.cos(np.arange(400, dtype=np.float32) * np.float32(6.2831855) / np.float32(400))).astype(np.float32)


def numpy_log_mel(data):
    pcm = np.frombuffer(data, "<i2", offset=44).astype(np.float32) * np.float32(2**-15)
    frames = len(pcm) // 160
    padded = np.pad(pcm, 200, mode="reflect")
    view = np.lib.stride_tricks.sliding_window_view(padded, 400)[::160][:frames]
    spec = np.abs(np.fft.rfft(view * WINDOW, axis=1)) ** 2
    logs = np.log10(np.maximum(FILTERS @ spec.T.astype(np.float32), 1e-10))
    logs = np.maximum(logs, logs.max() - 8.0)
    return (logs + 4.0) / 4.0


def run_bench(bench, mode, path, n):
    out = subprocess.run([bench, mode, path, str(n)], check=True, capture_output=True, text=True).stdout
    return float(out.split()[1])


def time_reference(fn, data, n):
    start = time.perf_counter()
    for _ in range(n):
        fn(data)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/media_bench")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--workdir")
    args = ap.parse_args()
    work = args.workdir or tempfile.mkdtemp(prefix="velk_media_bench_")
    os.makedirs(work, exist_ok=True)
    jpg, wav = make_inputs(work)
    jpg_data = open(jpg, "rb").read()
    wav_data = open(wav, "rb").read()
    pillow_image(jpg_data)
    numpy_log_mel(wav_data)
    image_n, audio_n = 100, 10
    results = {"image": ([], [], []), "audio": ([], [], [])}
    for _ in range(args.rounds):
        v = run_bench(args.bench, "image", jpg, image_n)
        r = image_n / time_reference(pillow_image, jpg_data, image_n)
        results["image"][0].append(v)
        results["image"][1].append(r)
        results["image"][2].append(v / r)
        v = run_bench(args.bench, "audio", wav, audio_n)
        r = 30.0 * audio_n / time_reference(numpy_log_mel, wav_data, audio_n)
        results["audio"][0].append(v)
        results["audio"][1].append(r)
        results["audio"][2].append(v / r)
    for mode, unit, ref in (("image", "images/s", "Pillow+numpy"), ("audio", "audio s/s", "numpy")):
        v, r, ratio = results[mode]
        print(f"{mode}: velk {statistics.median(v):.1f} {unit}, {ref} {statistics.median(r):.1f} {unit}, "
              f"ratio {statistics.median(ratio):.2f} (median of {len(ratio)} rounds)")


if __name__ == "__main__":
    main()
