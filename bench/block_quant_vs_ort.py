"""BlockQuantizedMatMul products against onnxruntime in the same process:
a 4096 x 4096 weight in q5_k (the nearest k-quant: the operator has no q4_k)
and iq2_xs, for 1 row (decode) and 128 rows (prefill), the weight a constant
initializer. velk keeps the dequantised weight of a constant initializer, so
these are steady-state runs. onnxruntime has no GGML block formats; its
references are MatMul over the dense f32 weight (the product velk runs after
dequantising) and MatMulNBits with 4-bit blocks of 32 (its own quantised
decode path). Prints median times, the packed weight read per second (packed
bytes / velk time) and the ratios onnxruntime / velk (above 1: velk faster).

Each thread count runs in its own process, because velk reads its worker
count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/block_quant_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/block_quant_vs_ort.py --threads 1
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

K = N = 4096
# values per block, bytes per block, offsets of the half-precision scales
FORMATS = {"q5_k": (256, 176, (0, 2)), "iq2_xs": (256, 74, (0,))}


def packed_weight(fmt, rng):
    qk, bb, halves = FORMATS[fmt]
    nb = K // qk
    packed = rng.integers(0, 256, (N, nb, bb), dtype=np.uint8)
    for off in halves:
        d = rng.uniform(0.001, 0.01, (N, nb)).astype(np.float16)
        packed[:, :, off:off + 2] = d.view(np.uint8).reshape(N, nb, 2)
    return packed


def model(op, rows, rng, fmt=None):
    from onnx import TensorProto, helper, numpy_helper

    attrs, domain = {}, "com.microsoft"
    if op == "BlockQuantizedMatMul":
        init = numpy_helper.from_array(packed_weight(fmt, rng), "w")
        attrs = {"K": K, "N": N, "format": fmt}
        domain = "pkg.velk"
        inits = [init]
        ins = ["a", "w"]
    elif op == "MatMul":
        inits = [numpy_helper.from_array(rng.normal(0, 0.02, (K, N)).astype(np.float32), "w")]
        ins = ["a", "w"]
        domain = ""
    else:  # MatMulNBits, 4-bit, blocks of 32
        blocks = K // 32
        inits = [numpy_helper.from_array(rng.integers(0, 256, (N, blocks, 16), dtype=np.uint8), "w"),
                 numpy_helper.from_array(rng.uniform(0.001, 0.01, (N, blocks)).astype(np.float32), "s")]
        ins = ["a", "w", "s"]
        attrs = {"K": K, "N": N, "bits": 4, "block_size": 32}
    node = helper.make_node(op, ins, ["y"], domain=domain, **attrs)
    graph = helper.make_graph([node], "bq", [helper.make_tensor_value_info("a", TensorProto.FLOAT, [rows, K])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [rows, N])], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.microsoft", 1),
                                                helper.make_opsetid("pkg.velk", 1)])
    m.ir_version = 9
    return m.SerializeToString()


def timed(fn, reps):
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps


def worker(threads, rounds):
    import onnxruntime as ort

    import velk

    rng = np.random.default_rng(0)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    results = []
    for rows in (1, 128):
        feeds = {"a": rng.normal(0, 1, (rows, K)).astype(np.float32)}
        refs = {op: ort.InferenceSession(model(op, rows, rng), opts, providers=["CPUExecutionProvider"])
                for op in ("MatMul", "MatMulNBits")}
        ours = {fmt: velk.InferenceSession(model("BlockQuantizedMatMul", rows, rng, fmt)) for fmt in FORMATS}
        sessions = list(refs.items()) + list(ours.items())
        reps = 20 if rows == 1 else 4
        for _, s in sessions:
            for _ in range(2):
                s.run(None, feeds)
        times = {name: [] for name, _ in sessions}
        for _ in range(rounds):
            for name, s in sessions:
                time.sleep(0.02)
                times[name].append(timed(lambda: s.run(None, feeds), reps))
        med = {name: statistics.median(t) for name, t in times.items()}
        for fmt, (qk, bb, _) in FORMATS.items():
            packed = N * (K // qk) * bb
            results.append({"case": f"{fmt} {rows} row{'s' if rows > 1 else ''}", "velk_ms": med[fmt] * 1e3,
                            "gbps": packed / med[fmt] / 1e9, "dense_ms": med["MatMul"] * 1e3,
                            "nbits_ms": med["MatMulNBits"] * 1e3})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':16} {'threads':>7} {'velk ms':>8} {'packed GB/s':>11} {'ort MatMul f32 ms':>17} {'ratio':>6} "
          f"{'ort MatMulNBits4 ms':>19} {'ratio':>6}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t), OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:16} {t:>7} {r['velk_ms']:>8.3f} {r['gbps']:>11.2f} {r['dense_ms']:>17.3f} "
                  f"{r['dense_ms'] / r['velk_ms']:>6.2f} {r['nbits_ms']:>19.3f} {r['nbits_ms'] / r['velk_ms']:>6.2f}")


if __name__ == "__main__":
    main()
