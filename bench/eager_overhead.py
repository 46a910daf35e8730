"""Per-call overhead of velk.eager.dispatch on a small Add, against the same
node run through a velk.InferenceSession and through onnxruntime.

    PYTHONPATH=build/python .venv/bin/python bench/eager_overhead.py
"""
import statistics
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

import velk


def per_call_us(fn, calls=20000, rounds=7):
    for _ in range(1000):
        fn()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - t0) / calls * 1e6)
    return statistics.median(times)


def main():
    a = np.arange(16, dtype=np.float32)
    b = np.ones(16, dtype=np.float32)
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["c"])], "add",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, [16]) for n in "ab"],
                              [helper.make_tensor_value_info("c", TensorProto.FLOAT, [16])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()
    session = velk.InferenceSession(model)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    ort_session = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
    feed = {"a": a, "b": b}
    figures = {
        "velk.eager.dispatch": per_call_us(lambda: velk.eager.dispatch("Add", [a, b])),
        "velk InferenceSession.run": per_call_us(lambda: session.run(None, feed)),
        "onnxruntime InferenceSession.run": per_call_us(lambda: ort_session.run(None, feed)),
    }
    for name, us in figures.items():
        print(f"{name:36s} {us:7.2f} us/call")


if __name__ == "__main__":
    main()
