"""Einsum nodes on velk against onnxruntime, in the same process.

One-node Einsum models of attention (scores and context, multi-head), of
bilinear forms (a three-operand contraction and a projection with the weight
as an initializer), of a batched matrix product and of a head transpose, run
through `velk.InferenceSession` and `onnxruntime.InferenceSession`
alternately; prints the median time of each and the ratio (onnxruntime /
velk: above 1 means velk is faster). Results are checked against each other
first.

Each thread count runs in its own process, because velk reads its worker
count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/einsum_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/einsum_vs_ort.py --threads 1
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

CASES = [
    # name, equation, input shapes, index of an initializer input (or None)
    ("attention scores bhqd,bhkd->bhqk", "bhqd,bhkd->bhqk", [(1, 12, 256, 64), (1, 12, 256, 64)], None),
    ("attention context bhqk,bhkd->bhqd", "bhqk,bhkd->bhqd", [(1, 12, 256, 256), (1, 12, 256, 64)], None),
    ("attention scores bqhd,bkhd->bhqk", "bqhd,bkhd->bhqk", [(1, 256, 12, 64), (1, 256, 12, 64)], None),
    ("bilinear bi,oij,bj->bo", "bi,oij,bj->bo", [(64, 96), (32, 96, 96), (64, 96)], 1),
    ("projection bsd,de->bse (weight)", "bsd,de->bse", [(8, 128, 768), (768, 768)], 1),
    ("batched matmul bij,bjk->bik", "bij,bjk->bik", [(64, 64, 64), (64, 64, 64)], None),
    ("head transpose bshd->bhsd", "bshd->bhsd", [(4, 256, 12, 64)], None),
    ("trace-like ...ii->...i", "...ii->...i", [(64, 128, 128)], None),
]


def make_models(tmp):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    out = []
    for name, eq, shapes, init in CASES:
        names = [f"x{i}" for i in range(len(shapes))]
        arrays = [rng.standard_normal(s, dtype=np.float32) for s in shapes]
        inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(s))
                  for i, (n, s) in enumerate(zip(names, shapes)) if i != init]
        inits = [numpy_helper.from_array(arrays[init], names[init])] if init is not None else []
        graph = helper.make_graph([helper.make_node("Einsum", names, ["y"], equation=eq)], "einsum", inputs,
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        path = os.path.join(tmp, f"einsum{len(out)}.onnx")
        onnx.save(model, path)
        feeds = {n: a for i, (n, a) in enumerate(zip(names, arrays)) if i != init}
        out.append((name, path, feeds))
    return out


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
            np.testing.assert_allclose(ours.run(None, feeds)[0], ref.run(None, feeds)[0], rtol=1e-3, atol=1e-3)
            runs = [ref.run, ours.run_with_values]
            times = [[], []]
            for _ in range(2):
                for fn in runs:
                    fn(None, feeds)
            for _ in range(rounds):
                for fn, t in zip(runs, times):
                    time.sleep(0.02)
                    t0 = time.perf_counter()
                    for _ in range(5):
                        fn(None, feeds)
                    t.append((time.perf_counter() - t0) / 5)
            results.append({"case": name, "ort_ms": statistics.median(times[0]) * 1e3,
                            "velk_ms": statistics.median(times[1]) * 1e3})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':40} {'threads':>7} {'onnxruntime ms':>15} {'velk ms':>10} {'ratio':>6}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:40} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>10.3f} {r['ort_ms'] / r['velk_ms']:>6.2f}")


if __name__ == "__main__":
    main()
