"""MatMulNBits (4-bit weights, block 32 by default, zero points absent by default) through velk and
onnxruntime sessions in the same process.

--scales f16 stores the scales (and takes the activation and output) as
float16, --zero-points adds a zero-point input, --shapes picks one shape,
--block another block_size than 32.

Shapes: decode [1, 4096] x [4096, 4096], prefill [128, 4096] x [4096, 4096]
and [128, 4096] x [4096, 11008], and a SmolLM2-135M-like decode [1, 576] x
[576, 1536], each with accuracy_level 0 (f32 activations) and 4 (8-bit
activations), the weight, scales and bias-free node stored as initializers.
Prints the median time of each runtime, the ratio of the medians and of the
best rounds (onnxruntime / velk: above 1 means velk is faster; the best
rounds are the steadier figure on a shared machine) and, for decode, the GB/s
of quantised weight and scale bytes streamed per run at the best round.

Each thread count runs in its own process, because velk reads its worker
counts (CORVANE_CPU_TASK_THREADS for the task pool, CORVANE_CPU_DECODE_THREADS
for the bounded decode pool that runs the one-row and 4-bit f32 products)
once per process:

    PYTHONPATH=build/python .venv/bin/python bench/matmul_nbits_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/matmul_nbits_vs_ort.py --threads 1
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

SHAPES = [("decode", 1, 4096, 4096), ("prefill", 128, 4096, 4096), ("prefill", 128, 4096, 11008),
          ("small", 1, 576, 1536)]
BLOCK = 32


def make_model(m, k, n, accuracy_level, scales_type="f32", zero_points=False):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    g = k // BLOCK
    b = rng.integers(0, 256, (n, g, BLOCK // 2), dtype=np.uint8)
    scales = rng.uniform(0.001, 0.02, (n, g)).astype(np.float32)
    inputs = ["a", "b", "scales"]
    inits = [numpy_helper.from_array(b, "b")]
    zp = None
    if scales_type == "f16":
        scales = scales.astype(np.float16)
    inits.append(numpy_helper.from_array(scales, "scales"))
    if zero_points:
        zp = rng.integers(0, 256, (n, (g + 1) // 2), dtype=np.uint8)
        inputs.append("zp")
        inits.append(numpy_helper.from_array(zp, "zp"))
    node = helper.make_node("MatMulNBits", inputs, ["y"], domain="com.microsoft", K=k, N=n, bits=4,
                            block_size=BLOCK, accuracy_level=accuracy_level)
    # onnxruntime takes the activation and output in the scales' type.
    io_type = TensorProto.FLOAT16 if scales_type == "f16" else TensorProto.FLOAT
    graph = helper.make_graph([node], "nbits", [helper.make_tensor_value_info("a", io_type, [m, k])],
                              [helper.make_tensor_value_info("y", io_type, [m, n])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 9
    onnx.checker.check_model(model)
    weight_bytes = b.nbytes + scales.nbytes + (zp.nbytes if zp is not None else 0)
    a = rng.uniform(-1, 1, (m, k)).astype(np.float16 if scales_type == "f16" else np.float32)
    return model.SerializeToString(), a, weight_bytes


def worker(threads, rounds, scales_type, zero_points, shapes, block):
    global BLOCK
    BLOCK = block
    import onnxruntime as ort

    import velk

    results = []
    for name, m, k, n in SHAPES:
        if shapes != "all" and name != shapes:
            continue
        for level in (0, 4):
            model, a, weight_bytes = make_model(m, k, n, level, scales_type, zero_points)
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            ref = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(model)
            feeds = {"a": a}
            want = ref.run(None, feeds)[0]
            got = ours.run(None, feeds)[0]
            err = float(np.abs(got - want).max() / np.abs(want).max())
            reps = max(3, min(200, int(2e8 // (m * k * n))))
            for _ in range(3):
                ref.run(None, feeds)
                ours.run(None, feeds)
            times = [[], []]
            # Alternating blocks with a pause between, so that neither
            # runtime's spinning workers eat into the other's measurement.
            for _ in range(rounds):
                for fn, t in zip([ref.run, ours.run], times):
                    time.sleep(0.05)
                    t0 = time.perf_counter()
                    for _ in range(reps):
                        fn(None, feeds)
                    t.append((time.perf_counter() - t0) / reps)
            ort_s, velk_s = statistics.median(times[0]), statistics.median(times[1])
            ort_best, velk_best = min(times[0]), min(times[1])
            results.append({"case": f"{name} {m}x{k}x{n} acc{level}" + (f" b{block}" if block != 32 else ""), "ort_ms": ort_s * 1e3, "velk_ms": velk_s * 1e3,
                            "best_ratio": ort_best / velk_best,
                            "gbps": weight_bytes / velk_best / 1e9 if m == 1 else None, "rel_err": err})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and 8)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--scales", choices=["f32", "f16"], default="f32", help="element type of the scales")
    parser.add_argument("--zero-points", action="store_true", help="with a zero-point input")
    parser.add_argument("--shapes", choices=["all", "decode", "prefill", "small"], default="all")
    parser.add_argument("--block", type=int, default=32, help="block_size of the weight (default 32)")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds, args.scales, args.zero_points, args.shapes, args.block)
        return
    extra = ["--scales", args.scales, "--shapes", args.shapes, "--block", str(args.block)] + (
        ["--zero-points"] if args.zero_points else [])
    counts = args.threads or [1, min(8, os.cpu_count())]
    print(f"{'case':36} {'threads':>7} {'onnxruntime ms':>15} {'velk ms':>9} {'ratio':>6} {'best':>6} "
          f"{'velk GB/s':>9} {'max rel diff':>12}")
    for t in counts:
        # numpy's own BLAS threads would spin beside both runtimes.
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t), CORVANE_CPU_DECODE_THREADS=str(t),
                   OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds)] + extra,
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            gbps = f"{r['gbps']:9.1f}" if r["gbps"] is not None else f"{'':9}"
            print(f"{r['case']:36} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>9.3f} "
                  f"{r['ort_ms'] / r['velk_ms']:>6.2f} {r['best_ratio']:>6.2f} {gbps} {r['rel_err']:>12.2e}")


if __name__ == "__main__":
    main()
