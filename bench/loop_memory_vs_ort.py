"""Peak memory and time of a Loop that grows a carried tensor, velk against
onnxruntime.

The model runs 1,000 iterations; each concatenates one [1, 1024] float row
onto the carried tensor, so the result is [1000, 1024] (4 MiB). A runtime
that kept every iteration's carried value alive would need about 2 GiB; one
that releases each value once the next exists stays near twice the result.

Each runtime is measured in a fresh process: its resident-set high-water
mark after the session is built and one warm-up run of 10 iterations is the
baseline, and the figure printed is how far the 1,000-iteration run raised
it. Times are the median of several runs (onnxruntime / velk: above 1 means
velk is faster).

    PYTHONPATH=build/python .venv/bin/python bench/loop_memory_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/loop_memory_vs_ort.py --threads 1
"""
import argparse
import json
import os
import subprocess
import sys

ITERATIONS = 1000
WIDTH = 1024


def build_model():
    from onnx import TensorProto as TP
    from onnx import helper

    body = helper.make_graph(
        [
            helper.make_node("Concat", ["acc", "row"], ["acc2"], axis=0),
            helper.make_node("Identity", ["c"], ["c2"]),
        ],
        "body",
        [helper.make_tensor_value_info("i", TP.INT64, []), helper.make_tensor_value_info("c", TP.BOOL, []),
         helper.make_tensor_value_info("acc", TP.FLOAT, [None, WIDTH])],
        [helper.make_tensor_value_info("c2", TP.BOOL, []),
         helper.make_tensor_value_info("acc2", TP.FLOAT, [None, WIDTH])],
    )
    graph = helper.make_graph(
        [helper.make_node("Loop", ["M", "", "acc0"], ["out"], body=body)],
        "grow",
        [helper.make_tensor_value_info("M", TP.INT64, []), helper.make_tensor_value_info("row", TP.FLOAT, [1, WIDTH]),
         helper.make_tensor_value_info("acc0", TP.FLOAT, [0, WIDTH])],
        [helper.make_tensor_value_info("out", TP.FLOAT, [None, WIDTH])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def measure(runtime, threads, repeats):
    import resource
    import statistics
    import time

    import numpy as np

    model = build_model()
    if runtime == "velk":
        import velk

        session = velk.InferenceSession(model)
    else:
        import onnxruntime as ort

        options = ort.SessionOptions()
        if threads:
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = threads
        session = ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    row = np.ones((1, WIDTH), np.float32)
    acc0 = np.zeros((0, WIDTH), np.float32)

    def run(trips):
        return session.run(None, {"M": np.array(trips, np.int64), "row": row, "acc0": acc0})[0]

    run(10)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = run(ITERATIONS)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert out.shape == (ITERATIONS, WIDTH)
    del out
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run(ITERATIONS)
        times.append(time.perf_counter() - start)
    return {"peak_kib": peak - base, "seconds": statistics.median(times)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=0, help="0: all cores")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--child", choices=["velk", "ort"])
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.threads, args.repeats)))
        return
    env = dict(os.environ)
    if args.threads:
        env["CORVANE_CPU_TASK_THREADS"] = str(args.threads)
    results = {}
    for runtime in ("velk", "ort"):
        out = subprocess.run([sys.executable, __file__, "--child", runtime, "--threads", str(args.threads),
                              "--repeats", str(args.repeats)], env=env, check=True, capture_output=True, text=True)
        results[runtime] = json.loads(out.stdout.strip().splitlines()[-1])
    v, o = results["velk"], results["ort"]
    label = f"{args.threads} thread(s)" if args.threads else "all cores"
    print(f"Loop x{ITERATIONS} growing [n, {WIDTH}] float ({label}):")
    print(f"  peak memory added: velk {v['peak_kib'] / 1024:.1f} MiB, onnxruntime {o['peak_kib'] / 1024:.1f} MiB")
    print(f"  median time:       velk {v['seconds'] * 1e3:.1f} ms, onnxruntime {o['seconds'] * 1e3:.1f} ms, "
          f"ratio (onnxruntime / velk) {o['seconds'] / v['seconds']:.2f}")


if __name__ == "__main__":
    main()
