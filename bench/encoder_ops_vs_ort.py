"""One-node models of the encoder's hot operators through velk and
onnxruntime: Erf, Softmax over the last axis, Add / Mul / Div with a
broadcast bias or a scalar, and the batched attention products Q·Kᵀ and
P·V of two activations. Prints the median time of each and the ratio
onnxruntime / velk (above 1: velk is faster); the two runtimes alternate in
blocks. Each thread count runs in its own process (velk reads its worker
count once):

    PYTHONPATH=build/python .venv/bin/python bench/encoder_ops_vs_ort.py --threads 1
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


def make_cases(tmp, seq, hidden, heads, ffn):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    hd = hidden // heads
    cases = []

    def one(name, op, shapes, inits=(), **attrs):
        names = [f"x{i}" for i in range(len(shapes))]
        inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(s)) for n, s in zip(names, shapes)]
        init_protos = []
        for i, arr in inits:
            init_protos.append(numpy_helper.from_array(arr, names[i]))
        inputs = [v for i, v in enumerate(inputs) if i not in {j for j, _ in inits}]
        node = helper.make_node(op, names, ["y"], **attrs)
        graph = helper.make_graph([node], name, inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                                  init_protos)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        path = os.path.join(tmp, name.replace(" ", "_").replace("/", "_") + ".onnx")
        onnx.save(model, path)
        feeds = {n: rng.standard_normal(s, dtype=np.float32) for (n, s), i in
                 zip(zip(names, shapes), range(len(shapes))) if i not in {j for j, _ in inits}}
        cases.append((name, path, feeds))

    act = (1, seq, ffn)
    one(f"Erf [1,{seq},{ffn}]", "Erf", [act])
    one(f"Softmax [1,{heads},{seq},{seq}]", "Softmax", [(1, heads, seq, seq)], axis=-1)
    bias = rng.standard_normal(ffn).astype(np.float32)
    for op in ("Add", "Mul", "Div"):
        one(f"{op} [1,{seq},{ffn}] + bias [{ffn}]", op, [act, (ffn,)], inits=[(1, bias)])
        one(f"{op} [1,{seq},{ffn}] + scalar", op, [act, ()], inits=[(1, np.array(1.4142135, dtype=np.float32))])
    one(f"Add mask [1,{heads},{seq},{seq}] + [1,1,1,{seq}]", "Add", [(1, heads, seq, seq), (1, 1, 1, seq)])
    one(f"MatMul QK^T [1,{heads},{seq},{hd}]x[1,{heads},{hd},{seq}]", "MatMul",
        [(1, heads, seq, hd), (1, heads, hd, seq)])
    one(f"MatMul PV [1,{heads},{seq},{seq}]x[1,{heads},{seq},{hd}]", "MatMul",
        [(1, heads, seq, seq), (1, heads, seq, hd)])
    return cases


def worker(threads, rounds, shape, only):
    import onnxruntime as ort

    import velk

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, feeds in make_cases(tmp, *shape):
            if only and not any(o in name for o in only):
                continue
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(path)
            want = ref.run(None, feeds)[0]
            # Long products cancel: the absolute tolerance follows the output's scale.
            np.testing.assert_allclose(ours.run(None, feeds)[0], want, rtol=1e-5,
                                       atol=1e-5 * max(1.0, float(np.abs(want).max())))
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
    parser.add_argument("--shape", default="128,384,12,1536",
                        help="tokens,hidden,heads,ffn (default 128,384,12,1536; ViT-base: 197,768,12,3072)")
    parser.add_argument("--only", action="append", help="run only the cases whose name contains this text")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    shape = [int(v) for v in args.shape.split(",")]
    if args.worker is not None:
        worker(args.worker, args.rounds, shape, args.only)
        return
    print(f"{'case':58} {'threads':>7} {'onnxruntime us':>14} {'velk us':>9} {'ratio':>6}")
    for t in args.threads or [1, os.cpu_count()]:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        cmd = [sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds), "--shape", args.shape]
        for o in args.only or []:
            cmd += ["--only", o]
        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:58} {t:>7} {r['ort_us']:>14.1f} {r['velk_us']:>9.1f} {r['ort_us'] / r['velk_us']:>6.2f}")


if __name__ == "__main__":
    main()
