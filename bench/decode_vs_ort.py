"""Per-token decode latency of the GroupQueryAttention test decoder at a
given context length: velk's decode session (shared past/present buffers)
against onnxruntime's Python API running the same loop (IO binding with the
same shared buffers, logits read back and the greedy token taken each step).

Prints, per thread count, the median microseconds per step of both, the
ratio (onnxruntime / velk: above 1 means velk is faster) and the decode
session's own cost per step over a bare run of the same binding:

    .venv/bin/python bench/decode_vs_ort.py --bench build/bench/decode_bench
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def ort_loop(path, context, steps, threads, rounds):
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.log_severity_level = 3
    sess = ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])
    kv = [i.name for i in sess.get_inputs() if i.name.startswith("past_key_values.")]
    max_len = context + steps + 1
    heads, head_dim = sess.get_inputs()[3].shape[1], sess.get_inputs()[3].shape[3]
    # An OrtValue made from a numpy array does not keep the array alive.
    arrays = {n: np.zeros((1, heads, max_len, head_dim), np.float32) for n in kv}
    bufs = {n: ort.OrtValue.ortvalue_from_numpy(a) for n, a in arrays.items()}
    io = sess.io_binding()

    def step(ids, start):
        n = len(ids)
        io.clear_binding_inputs()
        io.clear_binding_outputs()
        feeds = (np.array([ids], np.int64), np.ones((1, start + n), np.int64),
                 np.arange(start, start + n, dtype=np.int64)[None])
        values = [ort.OrtValue.ortvalue_from_numpy(f) for f in feeds]
        io.bind_ortvalue_input("input_ids", values[0])
        io.bind_ortvalue_input("attention_mask", values[1])
        io.bind_ortvalue_input("position_ids", values[2])
        io.bind_output("logits")
        for name in kv:
            io.bind_ortvalue_input(name, bufs[name])
            io.bind_ortvalue_output("present." + name[len("past_key_values."):], bufs[name])
        sess.run_with_iobinding(io)
        return int(np.argmax(io.get_outputs()[0].numpy()[0, -1]))

    prompt = [(i * 7 + 3) % 64 for i in range(context)]
    first = step(prompt, 0)
    times = []
    for _ in range(rounds):
        token, length = first, context
        t0 = time.perf_counter()
        for _ in range(steps):
            token = step([token], length)
            length += 1
        times.append((time.perf_counter() - t0) / steps * 1e6)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/decode_bench")
    ap.add_argument("--context", type=int, default=512)
    ap.add_argument("--steps", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "fixtures", "decoder_models.py"), tmp],
                       check=True)
        path = os.path.join(tmp, "decoder_b.onnx")
        for threads in [int(t) for t in args.threads.split(",")]:
            ort_us = []
            velk = []
            # Alternate the two so that a busy machine affects both alike.
            for _ in range(3):
                out = subprocess.run([args.bench, path, str(args.context), str(args.steps), str(threads),
                                      str(args.rounds)], check=True, capture_output=True, text=True)
                velk.append(json.loads(out.stdout))
                ort_us.append(ort_loop(path, args.context, args.steps, threads, args.rounds))
            v = statistics.median(r["session_us_median"] for r in velk)
            bare = statistics.median(r["bare_us_median"] for r in velk)
            o = statistics.median(ort_us)
            print(f"decode fixture B, context {args.context}, {threads} thread(s): velk {v:.1f} us/token, "
                  f"onnxruntime python {o:.1f} us/token, ratio {o / v:.2f}; "
                  f"session overhead over a bare run {v - bare:.1f} us/step")


if __name__ == "__main__":
    main()
