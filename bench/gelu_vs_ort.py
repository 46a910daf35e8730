"""The com.microsoft Gelu node against the Erf chain it fuses from
(Div by sqrt(2), Erf, Add 1, Mul x, Mul 0.5), both through velk and
onnxruntime, on an encoder's FFN activation [1, seq, ffn]. Prints the median
time of each and the ratio onnxruntime / velk (above 1: velk is faster).
Each thread count runs in its own process (velk reads its worker count
once):

    PYTHONPATH=build/python .venv/bin/python bench/gelu_vs_ort.py --threads 1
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


def make_models(tmp, shape):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    models = []

    gelu = helper.make_graph([helper.make_node("Gelu", ["x"], ["y"], domain="com.microsoft")], "gelu", [x], [y])
    m = helper.make_model(gelu, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.microsoft", 1)])
    models.append(("Gelu (com.microsoft)", m))

    c = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.float32), name)
    chain = helper.make_graph([
        helper.make_node("Div", ["x", "sqrt2"], ["a"]),
        helper.make_node("Erf", ["a"], ["b"]),
        helper.make_node("Add", ["b", "one"], ["c"]),
        helper.make_node("Mul", ["x", "c"], ["d"]),
        helper.make_node("Mul", ["d", "half"], ["y"]),
    ], "chain", [x], [y], [c("sqrt2", 1.4142135), c("one", 1.0), c("half", 0.5)])
    models.append(("Erf chain", helper.make_model(chain, opset_imports=[helper.make_opsetid("", 17)])))

    erf = helper.make_graph([helper.make_node("Erf", ["x"], ["y"])], "erf", [x], [y])
    models.append(("Erf alone", helper.make_model(erf, opset_imports=[helper.make_opsetid("", 17)])))

    out = []
    for name, model in models:
        model.ir_version = 8
        path = os.path.join(tmp, name.split()[0] + name.split()[-1].strip("()") + ".onnx")
        onnx.save(model, path)
        out.append((name, path))
    return out


def worker(threads, rounds, shape):
    import onnxruntime as ort

    import velk

    feeds = {"x": np.random.default_rng(0).standard_normal(shape, dtype=np.float32)}
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, path in make_models(tmp, shape):
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(path)
            np.testing.assert_allclose(ours.run(None, feeds)[0], ref.run(None, feeds)[0], rtol=1e-5, atol=1e-5)
            times = [[], []]
            for _ in range(rounds):
                for fn, t in zip((ref.run, ours.run_with_values), times):
                    time.sleep(0.01)
                    t0 = time.perf_counter()
                    for _ in range(20):
                        fn(None, feeds)
                    t.append((time.perf_counter() - t0) / 20)
            results.append({"case": name, "ort_us": statistics.median(times[0]) * 1e6,
                            "velk_us": statistics.median(times[1]) * 1e6})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--shape", default="1,128,1536")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    shape = tuple(int(s) for s in args.shape.split(","))
    if args.worker is not None:
        worker(args.worker, args.rounds, shape)
        return
    print(f"{'case':24} {'threads':>7} {'onnxruntime us':>14} {'velk us':>9} {'ratio':>6}")
    for t in args.threads or [1, os.cpu_count()]:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds),
                              "--shape", args.shape], env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:24} {t:>7} {r['ort_us']:>14.1f} {r['velk_us']:>9.1f} {r['ort_us'] / r['velk_us']:>6.2f}")


if __name__ == "__main__":
    main()
