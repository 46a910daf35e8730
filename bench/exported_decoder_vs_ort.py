"""Decode steps of exported decoders (Whisper's decoder_with_past, a GPT-2
style model with past inputs), velk against onnxruntime, each runtime and
thread count in a process of its own.

A model is given with a feeds file (.npz) of one decode step; the loop feeds
it again with the past grown by one position per step (the past tensors are
the feed's, padded with noise; tensors of fixed shape, such as an encoder's
keys and values, are the same arrays every step, as a caller's decode loop
passes them). Reports the median step after a few warm-up steps.
Ratio = onnxruntime / velk (above 1: velk faster).

    PYTHONPATH=build/python .venv/bin/python bench/exported_decoder_vs_ort.py \
        --model path/decoder_with_past_model.onnx --feeds path/decoder_with_past_model.next.npz --threads 1,8

--check compares velk's outputs of every step with the decode-plan memo on
and off (bit for bit).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from encoder_vs_ort import ort_session  # noqa: E402


def grown_feeds(path, steps):
    base = dict(np.load(path))
    rng = np.random.default_rng(0)
    past_names = [k for k, v in base.items() if k.startswith("past_key_values") and ".encoder." not in k]
    past = base[past_names[0]].shape[2] if past_names else 0
    feeds = []
    for s in range(steps):
        length = past + s
        f = {}
        for k, v in base.items():
            if k in past_names:
                extra = rng.standard_normal((v.shape[0], v.shape[1], s, v.shape[3])).astype(v.dtype)
                f[k] = np.ascontiguousarray(np.concatenate([v, extra], axis=2))
            elif k == "attention_mask":
                f[k] = np.ones((v.shape[0], length + 1), dtype=v.dtype)
            elif k == "position_ids":
                f[k] = np.full(v.shape, length, dtype=v.dtype)
            else:
                f[k] = v
        feeds.append(f)
    return feeds


def child(runtime, model, feeds_path, threads, steps, warmup):
    feeds = grown_feeds(feeds_path, steps + warmup)
    if runtime == "velk":
        import velk

        session = velk.InferenceSession(model)
    else:
        session = ort_session(model, threads)
    times = []
    for f in feeds:
        t = time.perf_counter()
        session.run(None, f)
        times.append(time.perf_counter() - t)
    return {"step": statistics.median(times[warmup:]), "min": min(times[warmup:])}


def check(model, feeds_path, steps):
    import velk

    feeds = grown_feeds(feeds_path, steps)
    outs = {}
    for memo in ("1", "0"):
        os.environ["CORVANE_DECODE_MEMO"] = memo
        session = velk.InferenceSession(model)
        outs[memo] = [session.run(None, f) for f in feeds]
    for s, (a, b) in enumerate(zip(outs["1"], outs["0"])):
        for i, (x, y) in enumerate(zip(a, b)):
            if x.shape != y.shape or x.tobytes() != y.tobytes():
                raise SystemExit(f"step {s} output {i} differs with the memo on and off")
    print(f"{steps} steps: outputs bit-identical with the memo on and off")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--feeds", required=True)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--steps", type=int, default=40)
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.check:
        check(args.model, args.feeds, args.steps)
        return
    if args.child:
        runtime, threads = args.child
        print(json.dumps(child(runtime, args.model, args.feeds, int(threads), args.steps, args.warmup)))
        return
    for threads in [int(t) for t in args.threads.split(",")]:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads), CORVANE_CPU_DECODE_THREADS=str(threads))
        results = {}
        for runtime in ("velk", "ort"):
            out = subprocess.run([sys.executable, __file__, "--model", args.model, "--feeds", args.feeds, "--steps",
                                  str(args.steps), "--warmup", str(args.warmup), "--child", runtime, str(threads)],
                                 env=env, check=True, capture_output=True, text=True)
            results[runtime] = json.loads(out.stdout.strip().splitlines()[-1])
        v, o = results["velk"], results["ort"]
        print(f"{os.path.basename(args.model)}, {threads} thread(s): step velk {v['step'] * 1e3:.2f} ms "
              f"(min {v['min'] * 1e3:.2f}), onnxruntime {o['step'] * 1e3:.2f} ms (min {o['min'] * 1e3:.2f}), "
              f"ratio {o['step'] / v['step']:.2f}")


if __name__ == "__main__":
    main()
