"""Mixture-of-experts layers through velk and onnxruntime sessions in the
same process: an 8-expert top-2 layer, hidden 2048, inter 1024, fused
interleaved SwiGLU, for 64 tokens and 1 token. MoE runs float experts, QMoE
4-bit experts with block 32 (both runtimes dequantise per call). Prints the
median time of each runtime and the ratio of the medians and of the best
rounds (onnxruntime / velk: above 1 means velk is faster).

Then the QMoE weight-offload road of velk alone: decode tokens routed by a
skewed router through the expert host cache with a budget that holds every
expert, with the route-first prefetch worker off and on (time per token).
bench/qmoe_cache_bench.cc prints the cache hit rates for several budgets.

Each thread count runs in its own process, because velk reads its worker
count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/moe_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/moe_vs_ort.py --threads 1
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

E, K, H, I, BLOCK = 8, 2, 2048, 1024, 32


def make_model(op, rows):
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    inits = []
    if op == "MoE":
        fc1 = rng.normal(0, 0.02, (E, 2 * I, H)).astype(np.float32)
        fc2 = rng.normal(0, 0.02, (E, H, I)).astype(np.float32)
        inits = [numpy_helper.from_array(fc1, "fc1"), numpy_helper.from_array(fc2, "fc2")]
        ins = ["x", "router", "fc1", "", "fc2"]
        attrs = {}
    else:
        def bank(rows_, cols):
            w = rng.integers(0, 256, (E, rows_, cols // 2), dtype=np.uint8)
            s = rng.uniform(0.001, 0.01, (E, rows_, cols // BLOCK)).astype(np.float32)
            return w, s
        w1, s1 = bank(2 * I, H)
        w2, s2 = bank(H, I)
        inits = [numpy_helper.from_array(a, n) for a, n in ((w1, "w1"), (s1, "s1"), (w2, "w2"), (s2, "s2"))]
        ins = ["x", "router", "w1", "s1", "", "w2", "s2"]
        attrs = {"expert_weight_bits": 4, "block_size": BLOCK}
    node = helper.make_node(op, ins, ["y"], domain="com.microsoft", k=K, activation_type="swiglu", swiglu_fusion=1,
                            normalize_routing_weights=1, **attrs)
    graph = helper.make_graph([node], "moe", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [rows, H]),
                                              helper.make_tensor_value_info("router", TensorProto.FLOAT, [rows, E])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [rows, H])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 9
    feeds = {"x": rng.normal(0, 1, (rows, H)).astype(np.float32),
             "router": rng.normal(0, 1, (rows, E)).astype(np.float32)}
    return model.SerializeToString(), feeds


def timed(fn, reps):
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps


def worker(threads, rounds):
    import onnxruntime as ort

    import velk

    results = []
    for op in ("MoE", "QMoE"):
        for rows in (64, 1):
            model, feeds = make_model(op, rows)
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            ref = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(model)
            want = ref.run(None, feeds)[0]
            got = ours.run(None, feeds)[0]
            err = float(np.abs(got - want).max() / np.abs(want).max())
            reps = 10 if rows == 1 else 3
            for _ in range(2):
                ref.run(None, feeds)
                ours.run(None, feeds)
            times = [[], []]
            for _ in range(rounds):
                for sess, t in zip([ref, ours], times):
                    time.sleep(0.05)
                    t.append(timed(lambda: sess.run(None, feeds), reps))
            results.append({"case": f"{op} {rows} tok", "ort_ms": statistics.median(times[0]) * 1e3,
                            "velk_ms": statistics.median(times[1]) * 1e3,
                            "best_ratio": min(times[0]) / min(times[1]), "rel_err": err})
    print(json.dumps(results))


def offload_worker(prefetch, tokens):
    import velk

    model, _ = make_model("QMoE", 1)
    sess = velk.InferenceSession(model)
    rng = np.random.default_rng(1)
    # A skewed router: experts 0..3 are hot, the rest are visited rarely.
    bias = np.array([3, 2.5, 2, 1.5, 0, 0, 0, 0], np.float32)
    feeds = [{"x": rng.normal(0, 1, (1, H)).astype(np.float32),
              "router": (rng.normal(0, 1, (1, E)) + bias).astype(np.float32)} for _ in range(tokens)]
    sess.run(None, feeds[0])
    t0 = time.perf_counter()
    for f in feeds:
        sess.run(None, f)
    elapsed = (time.perf_counter() - t0) / tokens
    print(json.dumps({"ms": elapsed * 1e3}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--offload", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds)
        return
    if args.offload is not None:
        offload_worker(bool(args.offload), 64)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':16} {'threads':>7} {'onnxruntime ms':>15} {'velk ms':>9} {'ratio':>6} {'best':>6} "
          f"{'max rel diff':>12}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t), OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:16} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>9.3f} "
                  f"{r['ort_ms'] / r['velk_ms']:>6.2f} {r['best_ratio']:>6.2f} {r['rel_err']:>12.2e}")
    expert_bytes = 4 * (2 * I * H + H * I)
    print(f"\nQMoE weight offload, 1 token, budget {E * expert_bytes} bytes (every expert; cache hit rates: "
          f"build/bench/qmoe_cache_bench)")
    print(f"{'threads':>7} {'prefetch':>8} {'ms/token':>9}")
    for t in counts:
        for prefetch in (0, 1):
            env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t), OPENBLAS_NUM_THREADS="1",
                       CORVANE_WEIGHT_OFFLOAD="1", CORVANE_WEIGHT_OFFLOAD_PREFETCH=str(prefetch),
                       CORVANE_WEIGHT_OFFLOAD_HOST_BYTES=str(E * expert_bytes))
            out = subprocess.run([sys.executable, __file__, "--offload", str(prefetch)], env=env, check=True,
                                 capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            print(f"{t:>7} {'on' if prefetch else 'off':>8} {r['ms']:>9.3f}")

if __name__ == "__main__":
    main()
