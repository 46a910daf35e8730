"""Mixture-of-experts layers through velk and onnxruntime sessions in the
same process: an 8-expert top-2 layer, hidden 2048, inter 1024, fused
interleaved SwiGLU, for 64 tokens and 1 token. MoE runs float experts, QMoE
4-bit experts with block 32 (both runtimes dequantise per call). Prints the
median time of each runtime and the ratio of the medians and of the best
rounds (onnxruntime / velk: above 1 means velk is faster).

Then the QMoE weight-offload road: the layer's experts in an external file
that velk maps, decoding one token per step with a cold cache (budget 0:
every routed expert dequantised from the file at every step) and a warm one
(every expert resident), in tokens per second, onnxruntime interleaved.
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


def offload_worker(threads, warm, rounds, tokens=32):
    """One decode token at a time through a QMoE layer whose experts live in
    an external weight file (mapped by velk, which weight offload reads
    from). Cold: a budget of 0, so every routed expert is dequantised from
    the mapped file at every token. Warm: a budget that keeps every expert,
    after a pass that made them all resident. onnxruntime, which
    dequantises per call, runs the same model and tokens interleaved."""
    import tempfile

    import onnx
    import onnxruntime as ort

    import velk

    model, _ = make_model("QMoE", 1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "qmoe.onnx")
        onnx.save_model(onnx.load_model_from_string(model), path, save_as_external_data=True,
                        location="qmoe.onnx.data", size_threshold=0)
        sess = velk.InferenceSession(path)
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
        rng = np.random.default_rng(1)
        feeds = [{"x": rng.normal(0, 1, (1, H)).astype(np.float32),
                  "router": rng.normal(0, 1, (1, E)).astype(np.float32)} for _ in range(tokens)]
        if warm:
            # Two passes over every expert pair: the second miss admits.
            for _ in range(2):
                for a in range(E):
                    router = np.full((1, E), -10, np.float32)
                    router[0, a], router[0, (a + 1) % E] = 1, 0.5
                    sess.run(None, {"x": feeds[0]["x"], "router": router})
        times = [[], []]
        for _ in range(rounds):
            for s, t in zip([ref, sess], times):
                time.sleep(0.02)
                t0 = time.perf_counter()
                for f in feeds:
                    s.run(None, f)
                t.append((time.perf_counter() - t0) / tokens)
        print(json.dumps({"ort_ms": statistics.median(times[0]) * 1e3,
                          "velk_ms": statistics.median(times[1]) * 1e3}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--offload", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--offload-threads", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds)
        return
    if args.offload is not None:
        offload_worker(args.offload_threads, bool(args.offload), args.rounds)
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
    print("\nQMoE weight offload (experts in an external file), 1 token per step, onnxruntime interleaved")
    print(f"{'threads':>7} {'cache':>6} {'velk tok/s':>10} {'onnxruntime tok/s':>17} {'ratio':>6}")
    for t in counts:
        for warm in (0, 1):
            env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t), OPENBLAS_NUM_THREADS="1",
                       CORVANE_WEIGHT_OFFLOAD="1", CORVANE_WEIGHT_OFFLOAD_HOST_BYTES=str(warm * E * expert_bytes))
            out = subprocess.run([sys.executable, __file__, "--offload", str(warm), "--offload-threads", str(t),
                                  "--rounds", str(args.rounds)], env=env, check=True, capture_output=True,
                                 text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            print(f"{t:>7} {'warm' if warm else 'cold':>6} {1e3 / r['velk_ms']:>10.1f} {1e3 / r['ort_ms']:>17.1f} "
                  f"{r['ort_ms'] / r['velk_ms']:>6.2f}")


if __name__ == "__main__":
    main()
