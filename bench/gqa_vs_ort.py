"""GroupQueryAttention of velk against onnxruntime, in the same run.

One-node GroupQueryAttention models of a Llama-like layer (32 query heads,
8 key/value heads, head size 128): prefill of 512 tokens without a cache, and
decode of one token over a 2048-token cache (past of 2047 rows). Both run
through `InferenceSession`; the median time of each and the ratio
(onnxruntime / velk: above 1 means velk is faster) are printed for 1 thread
and all cores (or the counts given with --threads).

Each thread count runs in its own process, because velk reads its worker
count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/gqa_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/gqa_vs_ort.py --threads 1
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

HEADS, KV_HEADS, HEAD = 32, 8, 128


def make_models(tmp):
    import onnx
    from onnx import TensorProto, helper

    rng = np.random.default_rng(0)
    cases = []
    for name, seq, past in [("gqa prefill 512", 512, 0), ("gqa decode 1 over 2048", 1, 2047)]:
        total = seq + past
        names = ["q", "k", "v", "pk", "pv", "seqlens", "total"]
        feeds = {
            "q": rng.standard_normal((1, seq, HEADS * HEAD), dtype=np.float32),
            "k": rng.standard_normal((1, seq, KV_HEADS * HEAD), dtype=np.float32),
            "v": rng.standard_normal((1, seq, KV_HEADS * HEAD), dtype=np.float32),
            "pk": rng.standard_normal((1, KV_HEADS, past, HEAD), dtype=np.float32),
            "pv": rng.standard_normal((1, KV_HEADS, past, HEAD), dtype=np.float32),
            "seqlens": np.array([total - 1], np.int32),
            "total": np.array(total, np.int32),
        }
        node = helper.make_node("GroupQueryAttention", names, ["out", "present_k", "present_v"],
                                domain="com.microsoft", num_heads=HEADS, kv_num_heads=KV_HEADS)
        inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(feeds[n].dtype),
                                                list(feeds[n].shape)) for n in names]
        outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ["out", "present_k", "present_v"]]
        graph = helper.make_graph([node], "gqa", inputs, outputs)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                        helper.make_opsetid("com.microsoft", 1)])
        model.ir_version = 8
        path = os.path.join(tmp, name.replace(" ", "_") + ".onnx")
        onnx.save(model, path)
        cases.append((name, path, feeds))
    return cases


def worker(threads, rounds):
    import onnxruntime as ort

    import velk

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, feeds in make_models(tmp):
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(path)
            want = ref.run(None, feeds)
            got = ours.run(None, feeds)
            for g, w in zip(got, want):
                np.testing.assert_allclose(g, w, rtol=1e-3, atol=1e-3)
            for _ in range(2):
                ref.run(None, feeds)
                ours.run_with_values(None, feeds)
            # Alternating blocks with a pause between them, so that neither
            # runtime's spinning workers eat into the other's measurement.
            # velk hands its outputs over without a copy (`run_with_values`).
            runs = [ref.run, ours.run_with_values]
            times = [[], []]
            reps = 3 if "prefill" in name else 20
            for _ in range(rounds):
                for fn, t in zip(runs, times):
                    time.sleep(0.05)
                    t0 = time.perf_counter()
                    for _ in range(reps):
                        fn(None, feeds)
                    t.append((time.perf_counter() - t0) / reps)
            results.append({"case": name, "ort_ms": statistics.median(times[0]) * 1e3,
                            "velk_ms": statistics.median(times[1]) * 1e3})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':28} {'threads':>7} {'onnxruntime ms':>15} {'velk ms':>10} {'ratio':>6}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:28} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>10.3f} {r['ort_ms'] / r['velk_ms']:>6.2f}")


if __name__ == "__main__":
    main()
