"""Peak resident memory of running a 12-layer BERT-base-sized encoder (hidden
768, 12 heads, feed-forward 3072, vocabulary 30522, random weights, built with
the onnx package), velk against onnxruntime.

Each runtime runs in a fresh process that loads the model from a file: the
figures are its resident-set high-water mark after the session is built (and
the time that took), and after three runs of one [batch, seq] input, with the
first and the median run time (onnxruntime / velk: above 1 means velk is faster).

    PYTHONPATH=build/python .venv/bin/python bench/encoder_memory_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/encoder_memory_vs_ort.py --threads 1 --seq 256
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def high_water_kib():
    # VmHWM starts afresh with the process image; ru_maxrss would carry the
    # parent's high-water mark across fork and exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def measure(runtime, path, threads, seq, batch):
    import statistics
    import time

    import numpy as np

    start = time.perf_counter()
    if runtime == "velk":
        import velk

        session = velk.InferenceSession(path)
    else:
        import onnxruntime as ort

        options = ort.SessionOptions()
        if threads:
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = threads
        session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    created = time.perf_counter() - start
    loaded = high_water_kib()
    rng = np.random.default_rng(0)
    feeds = {"input_ids": rng.integers(0, 30522, (batch, seq), dtype=np.int64),
             "attention_mask": np.ones((batch, seq), np.int64)}
    times = []
    for _ in range(3):
        start = time.perf_counter()
        session.run(None, feeds)
        times.append(time.perf_counter() - start)
    peak = high_water_kib()
    return {"loaded_kib": loaded, "peak_kib": peak, "seconds": statistics.median(times), "created_s": created,
            "first_s": times[0]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=0, help="0: all cores")
    parser.add_argument("--seq", type=int, default=128)
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--child", choices=["velk", "ort"])
    parser.add_argument("--model")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.model, args.threads, args.seq, args.batch)))
        return
    import onnx

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
    from encoder_export import make_exported_encoder

    env = dict(os.environ)
    if args.threads:
        env["CORVANE_CPU_TASK_THREADS"] = str(args.threads)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bert_base.onnx")
        model, _ = make_exported_encoder(layers=12, hidden=768, heads=12, ffn=3072, seq=args.seq, batch=args.batch,
                                         vocab=30522)
        onnx.save(model, path)
        del model
        size = os.path.getsize(path)
        results = {}
        for runtime in ("velk", "ort"):
            out = subprocess.run([sys.executable, __file__, "--child", runtime, "--model", path, "--threads",
                                  str(args.threads), "--seq", str(args.seq), "--batch", str(args.batch)],
                                 env=env, check=True, capture_output=True, text=True)
            results[runtime] = json.loads(out.stdout.strip().splitlines()[-1])
    v, o = results["velk"], results["ort"]
    label = f"{args.threads} thread(s)" if args.threads else "all cores"
    print(f"12-layer BERT-base encoder, [{args.batch}, {args.seq}], model file {size / 2**20:.0f} MiB ({label}):")
    print(f"  peak RSS after load: velk {v['loaded_kib'] / 1024:.0f} MiB, onnxruntime {o['loaded_kib'] / 1024:.0f} MiB")
    print(f"  peak RSS after runs: velk {v['peak_kib'] / 1024:.0f} MiB, onnxruntime {o['peak_kib'] / 1024:.0f} MiB, "
          f"ratio (onnxruntime / velk) {o['peak_kib'] / v['peak_kib']:.2f}")
    print(f"  session creation:    velk {v['created_s'] * 1e3:.0f} ms, onnxruntime {o['created_s'] * 1e3:.0f} ms, "
          f"ratio (onnxruntime / velk) {o['created_s'] / v['created_s']:.2f}")
    print(f"  first run:           velk {v['first_s'] * 1e3:.1f} ms, onnxruntime {o['first_s'] * 1e3:.1f} ms, "
          f"ratio (onnxruntime / velk) {o['first_s'] / v['first_s']:.2f}")
    print(f"  median run time:     velk {v['seconds'] * 1e3:.1f} ms, onnxruntime {o['seconds'] * 1e3:.1f} ms, "
          f"ratio (onnxruntime / velk) {o['seconds'] / v['seconds']:.2f}")


if __name__ == "__main__":
    main()
