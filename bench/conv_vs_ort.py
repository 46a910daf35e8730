"""Vision blocks on velk against onnxruntime, in the same run.

Two blocks, each a model with its weights as initializers:
- a ResNet basic block: Conv 3x3 - BatchNormalization - Relu - Conv 3x3 -
  BatchNormalization - Add (the skip) - Relu, 64 channels at 56x56;
- a MobileNet-v2 inverted residual: Conv 1x1 (expand 32 -> 192) - BN - Clip
  (ReLU6) - depthwise Conv 3x3 - BN - Clip - Conv 1x1 (project 192 -> 32) - BN
  - Add, at 56x56; and its stride-2 form (MaxPool-free, no skip).
Each thread count runs in its own process, since velk reads its worker count
(CORVANE_CPU_TASK_THREADS) once per process. The ratio is onnxruntime time /
velk time (above 1: velk is faster), medians over alternating rounds:

    PYTHONPATH=build/python .venv/bin/python bench/conv_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/conv_vs_ort.py --threads 1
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

    class Builder:
        def __init__(self):
            self.nodes, self.inits, self.n = [], [], 0

        def name(self, stem):
            self.n += 1
            return f"{stem}{self.n}"

        def const(self, stem, value):
            n = self.name(stem)
            self.inits.append(numpy_helper.from_array(value.astype(np.float32), n))
            return n

        def conv(self, x, cin, cout, k, stride=1, group=1):
            w = self.const("w", rng.standard_normal((cout, cin // group, k, k)) * (2.0 / (cin // group * k * k)) ** 0.5)
            b = self.const("b", rng.standard_normal(cout) * 0.1)
            y = self.name("conv")
            self.nodes.append(helper.make_node("Conv", [x, w, b], [y], pads=[k // 2] * 4, strides=[stride] * 2,
                                               group=group))
            return y

        def bn(self, x, c):
            args = [self.const("s", 1 + 0.1 * rng.standard_normal(c)), self.const("o", 0.1 * rng.standard_normal(c)),
                    self.const("m", 0.1 * rng.standard_normal(c)), self.const("v", 1 + 0.1 * rng.random(c))]
            y = self.name("bn")
            self.nodes.append(helper.make_node("BatchNormalization", [x] + args, [y], epsilon=1e-5))
            return y

        def op(self, op, inputs, **attrs):
            y = self.name(op.lower())
            self.nodes.append(helper.make_node(op, inputs, [y], **attrs))
            return y

        def relu6(self, x):
            lo = self.const("lo", np.array(0.0))
            hi = self.const("hi", np.array(6.0))
            return self.op("Clip", [x, lo, hi])

        def save(self, name, x_shape, out, out_shape):
            self.nodes.append(helper.make_node("Identity", [out], ["y"]))
            graph = helper.make_graph(self.nodes, name,
                                      [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                                      [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)], self.inits)
            model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
            model.ir_version = 8
            model = onnx.shape_inference.infer_shapes(model)
            path = os.path.join(tmp, name + ".onnx")
            onnx.save(model, path)
            cases.append((name, path, {"x": rng.standard_normal(x_shape).astype(np.float32)}))

    b = Builder()
    h = b.op("Relu", [b.bn(b.conv("x", 64, 64, 3), 64)])
    h = b.bn(b.conv(h, 64, 64, 3), 64)
    b.save("resnet_basic_block_64x56x56", [1, 64, 56, 56], b.op("Relu", [b.op("Add", [h, "x"])]), [1, 64, 56, 56])

    b = Builder()
    h = b.relu6(b.bn(b.conv("x", 32, 192, 1), 192))
    h = b.relu6(b.bn(b.conv(h, 192, 192, 3, group=192), 192))
    h = b.bn(b.conv(h, 192, 32, 1), 32)
    b.save("mobilenet_v2_block_32x56x56", [1, 32, 56, 56], b.op("Add", [h, "x"]), [1, 32, 56, 56])

    b = Builder()
    h = b.relu6(b.bn(b.conv("x", 32, 192, 1), 192))
    h = b.relu6(b.bn(b.conv(h, 192, 192, 3, stride=2, group=192), 192))
    b.save("mobilenet_v2_block_s2_32x56x56", [1, 32, 56, 56], b.bn(b.conv(h, 192, 64, 1), 64), [1, 64, 28, 28])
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
            want = ref.run(None, feeds)[0]
            got = ours.run(None, feeds)[0]
            np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3)
            for _ in range(3):
                ref.run(None, feeds)
                ours.run(None, feeds)
            # velk's `run` copies each output into a new numpy array;
            # `run_with_values` hands the output tensors over without a copy.
            runs = [ref.run, ours.run, ours.run_with_values]
            times = [[], [], []]
            for _ in range(rounds):
                for fn, t in zip(runs, times):
                    time.sleep(0.05)
                    t0 = time.perf_counter()
                    for _ in range(5):
                        fn(None, feeds)
                    t.append((time.perf_counter() - t0) / 5)
            results.append({"case": name, "ort_ms": statistics.median(times[0]) * 1e3,
                            "velk_ms": statistics.median(times[1]) * 1e3,
                            "velk_values_ms": statistics.median(times[2]) * 1e3})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':36} {'threads':>7} {'onnxruntime ms':>15} {'velk run ms':>12} {'ratio':>6} "
          f"{'velk values ms':>15} {'ratio':>6}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:36} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>12.3f} {r['ort_ms'] / r['velk_ms']:>6.2f} "
                  f"{r['velk_values_ms']:>15.3f} {r['ort_ms'] / r['velk_values_ms']:>6.2f}")


if __name__ == "__main__":
    main()
