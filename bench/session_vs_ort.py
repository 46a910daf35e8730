"""End-to-end session runs of velk against onnxruntime, in the same process.

Builds one-node models of the shapes that dominate real models (MatMul with
the weight as an initializer; Add and Mul, same-shape and broadcast), runs
each through `velk.InferenceSession` and `onnxruntime.InferenceSession`
alternately, and prints the median time of each and the ratio
(onnxruntime / velk: above 1 means velk is faster), for velk's `run` (outputs
copied into new numpy arrays) and for `run_with_values` (outputs handed over
as VelkValue objects without a copy).

Each thread count runs in its own process, because velk reads its worker
count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/session_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/session_vs_ort.py --threads 1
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


def make_models(tmp):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    cases = []

    def save(name, nodes, inputs, outputs, inits, feeds):
        graph = helper.make_graph(nodes, name, inputs, outputs, inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        path = os.path.join(tmp, name + ".onnx")
        onnx.save(model, path)
        cases.append((name, path, feeds))

    for name, m, k, n in [("matmul decode 1x4096x4096", 1, 4096, 4096),
                          ("matmul prefill 128x4096x4096", 128, 4096, 4096),
                          ("matmul encoder 512x768x3072", 512, 768, 3072)]:
        w = rng.standard_normal((k, n), dtype=np.float32)
        save(name.replace(" ", "_"),
             [helper.make_node("MatMul", ["x", "w"], ["y"])],
             [helper.make_tensor_value_info("x", TensorProto.FLOAT, [m, k])],
             [helper.make_tensor_value_info("y", TensorProto.FLOAT, [m, n])],
             [numpy_helper.from_array(w, "w")],
             {"x": rng.standard_normal((m, k), dtype=np.float32)})
    big = (4096, 4096)
    for op in ["Add", "Mul"]:
        a = rng.standard_normal(big, dtype=np.float32)
        save(f"{op.lower()}_same_4096x4096",
             [helper.make_node(op, ["a", "b"], ["y"])],
             [helper.make_tensor_value_info("a", TensorProto.FLOAT, list(big)),
              helper.make_tensor_value_info("b", TensorProto.FLOAT, list(big))],
             [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(big))],
             [], {"a": a, "b": rng.standard_normal(big, dtype=np.float32)})
        save(f"{op.lower()}_broadcast_4096x4096_4096",
             [helper.make_node(op, ["a", "b"], ["y"])],
             [helper.make_tensor_value_info("a", TensorProto.FLOAT, list(big)),
              helper.make_tensor_value_info("b", TensorProto.FLOAT, [4096])],
             [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(big))],
             [], {"a": a, "b": rng.standard_normal(4096, dtype=np.float32)})
    # Chains of many small nodes: the fixed cost of a run and of each node.
    small = [1, 8, 64]
    ops = ["Add", "Mul", "Relu"]
    nodes = []
    prev = "x"
    for i in range(200):
        op = ops[i % 3]
        args = [prev] if op == "Relu" else [prev, "b" if op == "Add" else "c"]
        nodes.append(helper.make_node(op, args, [f"t{i}"]))
        prev = f"t{i}"
    nodes[-1].output[0] = "y"
    small_feeds = {"x": rng.standard_normal(small, dtype=np.float32),
                   "b": rng.standard_normal(small, dtype=np.float32),
                   "c": rng.standard_normal(small, dtype=np.float32)}
    save("chain_elementwise_200x1x8x64", nodes,
         [helper.make_tensor_value_info(n, TensorProto.FLOAT, small) for n in ["x", "b", "c"]],
         [helper.make_tensor_value_info("y", TensorProto.FLOAT, small)], [], small_feeds)
    # The same with views: Reshape and Transpose between the arithmetic.
    nodes = []
    prev = "x"
    inits = [numpy_helper.from_array(np.array([1, 8, 8, 8], dtype=np.int64), "s4"),
             numpy_helper.from_array(np.array(small, dtype=np.int64), "s3")]
    for i in range(50):
        nodes += [helper.make_node("Reshape", [prev, "s4"], [f"r{i}"]),
                  helper.make_node("Transpose", [f"r{i}"], [f"p{i}"], perm=[0, 1, 3, 2]),
                  helper.make_node("Reshape", [f"p{i}", "s3"], [f"q{i}"]),
                  helper.make_node("Add", [f"q{i}", "b"], [f"a{i}"])]
        prev = f"a{i}"
    nodes[-1].output[0] = "y"
    save("chain_views_200x1x8x64", nodes,
         [helper.make_tensor_value_info(n, TensorProto.FLOAT, small) for n in ["x", "b"]],
         [helper.make_tensor_value_info("y", TensorProto.FLOAT, small)], inits,
         {"x": small_feeds["x"], "b": small_feeds["b"]})
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
    from transformer_block import make_transformer_block

    model, feeds = make_transformer_block()
    path = os.path.join(tmp, "transformer_block.onnx")
    onnx.save(model, path)
    cases.append(("transformer encoder layer 128x384", path, feeds))
    return cases


def worker(threads, rounds, only):
    import onnxruntime as ort

    import velk

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, feeds in make_models(tmp):
            if only and only not in name:
                continue
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(path)
            want = ref.run(None, feeds)[0]
            got = ours.run(None, feeds)[0]
            np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3)
            for _ in range(2):
                ref.run(None, feeds)
                ours.run(None, feeds)
            # Timed in alternating blocks with a pause between them, so that
            # neither runtime's spinning worker threads eat into the other's
            # measurement.
            # velk's `run` copies each output into a new numpy array;
            # `run_with_values` hands the output tensors over without a copy.
            runs = [ref.run, ours.run, ours.run_with_values]
            times = [[], [], []]
            for _ in range(rounds):
                for fn, t in zip(runs, times):
                    time.sleep(0.05)
                    t0 = time.perf_counter()
                    for _ in range(3):
                        fn(None, feeds)
                    t.append((time.perf_counter() - t0) / 3)
            results.append({"case": name, "ort_ms": statistics.median(times[0]) * 1e3,
                            "velk_ms": statistics.median(times[1]) * 1e3,
                            "velk_values_ms": statistics.median(times[2]) * 1e3})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--only", default="", help="run only the cases whose name holds this text")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds, args.only)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':40} {'threads':>7} {'onnxruntime ms':>15} {'velk run ms':>12} {'ratio':>6} "
          f"{'velk values ms':>15} {'ratio':>6}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds),
                              "--only", args.only],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:40} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>12.3f} "
                  f"{r['ort_ms'] / r['velk_ms']:>6.2f} {r['velk_values_ms']:>15.3f} "
                  f"{r['ort_ms'] / r['velk_values_ms']:>6.2f}")
            if r["case"].startswith("chain_"):
                nodes = 200
                print(f"{'  per node (us)':40} {t:>7} {r['ort_ms'] * 1e3 / nodes:>15.2f} "
                      f"{r['velk_ms'] * 1e3 / nodes:>12.2f} {'':>6} {r['velk_values_ms'] * 1e3 / nodes:>15.2f}")


if __name__ == "__main__":
    main()
