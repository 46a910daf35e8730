"""12-layer encoders written the way common exporters write them, velk
against onnxruntime in the same run.

The models (tests/fixtures/encoder_export.py) spell layer normalisation as
ReduceMean/Sub/Pow/Sqrt/Div, attention as MatMul/Softmax/MatMul and Gelu in
its Erf or Tanh form, so their speed depends on the graph fusions of each
runtime: onnxruntime runs with all its graph optimisations on, velk with its
CPU provider's transformers (which every session runs). Prints the median time
of each and the ratio onnxruntime / velk (above 1: velk is faster), with 1
thread and all cores, each thread count in its own process because velk reads
its worker count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/encoder_fusion_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/encoder_fusion_vs_ort.py --threads 1 --seq 256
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


def worker(threads, rounds, seq, batch):
    import onnx
    import onnxruntime as ort

    import velk

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
    from encoder_export import make_exported_encoder

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for gelu in ("erf", "tanh"):
            model, feeds = make_exported_encoder(layers=12, hidden=384, heads=12, ffn=1536, seq=seq, batch=batch,
                                                 gelu=gelu)
            path = os.path.join(tmp, f"encoder_{gelu}.onnx")
            onnx.save(model, path)
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(path)
            want = ref.run(None, feeds)[0]
            got = ours.run(None, feeds)[0]
            err = float(np.max(np.abs(got - want)))
            for _ in range(2):
                ref.run(None, feeds)
                ours.run(None, feeds)
            times = [[], []]
            for _ in range(rounds):
                for fn, t in zip((ref.run, ours.run), times):
                    time.sleep(0.05)
                    t0 = time.perf_counter()
                    fn(None, feeds)
                    t.append(time.perf_counter() - t0)
            results.append({"case": f"12-layer encoder, Gelu {gelu}, {batch}x{seq}x384",
                            "ort_ms": statistics.median(times[0]) * 1e3,
                            "velk_ms": statistics.median(times[1]) * 1e3, "max_abs_diff": err})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seq", type=int, default=128)
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds, args.seq, args.batch)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':40} {'threads':>7} {'onnxruntime ms':>15} {'velk ms':>9} {'ratio':>6} {'max |diff|':>11}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds),
                              "--seq", str(args.seq), "--batch", str(args.batch)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:40} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>9.3f} "
                  f"{r['ort_ms'] / r['velk_ms']:>6.2f} {r['max_abs_diff']:>11.2e}")


if __name__ == "__main__":
    main()
