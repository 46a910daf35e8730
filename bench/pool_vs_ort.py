"""The max and average pools of the four networks of tests/fixtures/cnn_models.py
through velk and onnxruntime: Inception v2 (with the stem pools that ResNet-50
and DenseNet-121 share), the 2x2 transitions of DenseNet-121, ShuffleNet's
stride-2 average pools and the global average pools of the heads.

Each shape is a graph of its pool alone: sixteen stride-1 pools in series (so
that the time per node is the kernel's, with the input and output copies
spread over sixteen nodes), or one stride-2 or global pool (whose figures
include the run's input and output handling; `cnn_vs_ort.py --profile` gives
the pools' times inside the networks). One process holds both runtimes and
alternates blocks of runs; prints the median microseconds per node and the
ratio (onnxruntime / velk; above 1: velk is faster) after checking that both
outputs have the same bits ("close" where they agree only to rounding). With
more than one thread, each block starts after a pause, so that neither
runtime's spinning workers meet the other's. The thread count is the task
pool's for velk and intra_op_num_threads for onnxruntime.

    PYTHONPATH=build/python CORVANE_CPU_TASK_THREADS=1 .venv/bin/python bench/pool_vs_ort.py
"""
import os
import statistics
import tempfile
import time

import numpy as np
import onnx
import onnxruntime as ort
import velk
from onnx import TensorProto, helper

# (op, channels, height = width, stride (0 for a global pool), kernel, pad).
CASES = [("AveragePool", 192, 28, 1, 3, 1), ("AveragePool", 256, 28, 1, 3, 1), ("AveragePool", 576, 14, 1, 3, 1),
         ("AveragePool", 1024, 7, 1, 3, 1), ("MaxPool", 64, 112, 2, 3, 1), ("MaxPool", 192, 56, 2, 3, 1),
         ("MaxPool", 320, 28, 2, 3, 1), ("MaxPool", 576, 14, 2, 3, 1), ("MaxPool", 1024, 7, 1, 3, 1),
         ("MaxPool", 24, 112, 2, 3, 1), ("AveragePool", 128, 56, 2, 2, 0), ("AveragePool", 256, 28, 2, 2, 0),
         ("AveragePool", 512, 14, 2, 2, 0), ("AveragePool", 24, 56, 2, 3, 1), ("AveragePool", 240, 28, 2, 3, 1),
         ("AveragePool", 480, 14, 2, 3, 1), ("GlobalAveragePool", 1024, 7, 0, 0, 0),
         ("GlobalAveragePool", 2048, 7, 0, 0, 0), ("GlobalAveragePool", 960, 7, 0, 0, 0)]
CHAIN = 16


def model(path, op, c, hw, stride, k, pad):
    nodes, cur = [], "x"
    if stride == 0:  # a global pool
        nodes.append(helper.make_node(op, [cur], ["t0"]))
        cur = "t0"
    for i in range(CHAIN if stride == 1 else 1 if stride == 2 else 0):
        nodes.append(helper.make_node(op, [cur], [f"t{i}"], kernel_shape=[k, k], strides=[stride, stride],
                                      pads=[pad] * 4))
        cur = f"t{i}"
    out = (hw + 2 * pad - k) // stride + 1 if stride else 1
    graph = helper.make_graph(nodes, "pools", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, c, hw, hw])],
                              [helper.make_tensor_value_info(cur, TensorProto.FLOAT, [1, c, out, out])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="velk-bench")
    m.ir_version = 7
    onnx.save(m, path)
    return len(nodes)


def main():
    threads = int(os.environ.get("CORVANE_CPU_TASK_THREADS", os.cpu_count()))
    print(f"{threads} thread(s)")
    print(f"{'op':17} {'C':>5} {'HxW':>7} {'kernel':>6} {'stride':>6} {'onnxruntime us':>15} {'velk us':>8} "
          f"{'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for op, c, hw, stride, k, pad in CASES:
            path = os.path.join(tmp, f"{op}_{c}_{hw}_{k}_{stride}.onnx")
            nodes = model(path, op, c, hw, stride, k, pad)
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
            ours = velk.InferenceSession(path)
            x = {"x": np.random.default_rng(0).standard_normal((1, c, hw, hw)).astype(np.float32)}
            want, got = ref.run(None, x)[0], ours.run(None, x)[0]
            # onnxruntime adds the taps of strided averages in another order:
            # there the last bits may differ.
            same = np.array_equal(want, got)
            if not same and not np.allclose(want, got, rtol=1e-5, atol=1e-6):
                raise SystemExit(f"{op} {c}x{hw}x{hw}: outputs differ")
            times = {"ort": [], "velk": []}
            for _ in range(9):
                for name, sess in (("ort", ref), ("velk", ours)):
                    if threads > 1:
                        time.sleep(0.05)  # the other runtime's workers stop spinning first
                    t0 = time.perf_counter()
                    for _ in range(20):
                        sess.run(None, x)
                    times[name].append((time.perf_counter() - t0) / 20 / nodes * 1e6)
            r, v = statistics.median(times["ort"]), statistics.median(times["velk"])
            print(f"{op:17} {c:5} {hw:3}x{hw:<3} {f'{k}x{k}' if k else '':>6} {stride:6} {r:15.1f} {v:8.1f} "
                  f"{r / v:6.2f} {'' if same else 'close'}", flush=True)


if __name__ == "__main__":
    main()
