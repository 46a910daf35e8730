#!/usr/bin/env python3
"""Times onnxruntime on single-node Add and Mul models over large Float32
tensors and compares with the elementwise kernels' C++ benchmark.

usage: elementwise_vs_ort.py [path/to/elementwise_bench] [--repeats N]

The C++ benchmark is built with -DVELK_BUILD_BENCH=ON (target
elementwise_bench). Without it only the onnxruntime figures are printed.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

ROWS, COLS = 4096, 4096
CASES = [
    ("AddSameShape", "Add", False),
    ("AddBroadcast", "Add", True),
    ("MulSameShape", "Mul", False),
    ("MulBroadcast", "Mul", True),
]


def model(op, broadcast):
    b_shape = [COLS] if broadcast else [ROWS, COLS]
    graph = helper.make_graph(
        [helper.make_node(op, ["a", "b"], ["y"])],
        op.lower(),
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, [ROWS, COLS]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, b_shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [ROWS, COLS])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 9
    onnx.checker.check_model(m)
    return m, b_shape


def time_ort(op, broadcast, threads, repeats, folder):
    m, b_shape = model(op, broadcast)
    path = os.path.join(folder, f"{op}_{broadcast}.onnx")
    onnx.save(m, path)
    opts = ort.SessionOptions()
    if threads:
        opts.intra_op_num_threads = threads
    sess = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
    a = (np.arange(ROWS * COLS, dtype=np.float32) % 1000 * 0.5).reshape(ROWS, COLS)
    b = (np.arange(int(np.prod(b_shape)), dtype=np.float32) % 7 + 1).reshape(b_shape)
    # Bind a preallocated output so that the figure is the kernel, not numpy allocation.
    binding = sess.io_binding()
    binding.bind_cpu_input("a", a)
    binding.bind_cpu_input("b", b)
    y = np.empty((ROWS, COLS), dtype=np.float32)
    binding.bind_output("y", "cpu", 0, np.float32, y.shape, y.ctypes.data)
    for _ in range(3):
        sess.run_with_iobinding(binding)
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        sess.run_with_iobinding(binding)
        samples.append(time.perf_counter() - t0)
    want = a + b if op == "Add" else a * b
    assert np.array_equal(y, want), "onnxruntime result differs from numpy"
    return statistics.median(samples) * 1e3


def time_ours(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        name = b["name"].split("/")[0].removeprefix("BM_")
        unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        figures[name] = b["real_time"] * unit
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--repeats", type=int, default=30)
    args = parser.parse_args()
    ours = time_ours(args.binary) if args.binary else {}
    print(f"{'case':<14} {'ort ms':>8} {'ort 1t ms':>10} {'velk ms':>8} {'velk/ort':>9} {'velk/ort 1t':>12}")
    with tempfile.TemporaryDirectory() as folder:
        for name, op, broadcast in CASES:
            t_all = time_ort(op, broadcast, 0, args.repeats, folder)
            t_one = time_ort(op, broadcast, 1, args.repeats, folder)
            v = ours.get(name)
            if v is None:
                print(f"{name:<14} {t_all:8.2f} {t_one:10.2f}")
            else:
                print(f"{name:<14} {t_all:8.2f} {t_one:10.2f} {v:8.2f} {v / t_all:9.2f} {v / t_one:12.2f}")


if __name__ == "__main__":
    main()
