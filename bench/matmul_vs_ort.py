#!/usr/bin/env python3
"""Single-precision MatMul: velk's GEMM path against onnxruntime, same run.

For each shape, builds a one-node MatMul ONNX model whose weight is an
initializer (so onnxruntime pre-packs it, as velk's MatMul does with a
constant weight), times onnxruntime with intra_op_num_threads = 1 and = all
cores, runs bench/gemm_bench (MatMul/* benchmarks) with the same thread
counts through CORVANE_CPU_TASK_THREADS, and prints both times and the
ratio (onnxruntime time / velk time; above 1 means velk is faster): the
ratio of the best times, and the median of the per-round ratios.

With --encoder it times the products of BERT-style encoders instead (MatMul
plus a bias Add, which both runtimes fuse; M = 8 and 128 rows, K and N from
384 to 3072, the fused QKV widths 1152 and 2304) through each runtime's
Python session, every runtime and thread count in a process of its own: two
runtimes in one process spin their idle threads against each other and make
the all-core figures meaningless. With --half it times Float16 MatMul
[128, 4096] x [4096, 4096] and [1, 4096] x [4096, 4096] (weight an
initializer) the same way; there the rounds alternate the runtimes and the
figures are medians of the rounds.

Usage: matmul_vs_ort.py [--bench build/bench/gemm_bench] [--seconds 1.0] [--rounds 3] [--threads 1,2,8]
       matmul_vs_ort.py --encoder [--seconds 0.5] [--rounds 3] [--threads 1,2,8]
       matmul_vs_ort.py --half [--seconds 1.0] [--rounds 5] [--threads 1,8]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

SHAPES = [
    ("decode_1x4096x4096", 1, 4096, 4096),
    ("prefill_128x4096x4096", 128, 4096, 4096),
    ("encoder_512x768x3072", 512, 768, 3072),
]


ENCODER_SHAPES = [
    (128, 384, 384), (128, 384, 1152), (128, 384, 1536), (128, 1536, 384),
    (128, 768, 768), (128, 768, 2304), (128, 768, 3072), (128, 3072, 768),
    (8, 768, 768), (8, 768, 3072), (8, 3072, 768), (512, 768, 3072),
]


def bias_model_file(m, k, n, directory):
    path = os.path.join(directory, f"mm_{m}_{k}_{n}.onnx")
    if os.path.exists(path):
        return path
    weight = np.random.default_rng(2).uniform(-1, 1, (k, n)).astype(np.float32)
    bias = np.random.default_rng(3).uniform(-1, 1, (n,)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["a", "w"], ["t"]), helper.make_node("Add", ["t", "b"], ["y"])],
        "matmul_bias",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, ["m", k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["m", n])],
        [numpy_helper.from_array(weight, "w"), numpy_helper.from_array(bias, "b")],
    )
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8), path)
    return path


HALF_SHAPES = [(128, 4096, 4096), (1, 4096, 4096)]


def half_model_file(m, k, n, directory):
    path = os.path.join(directory, f"mm_f16_{m}_{k}_{n}.onnx")
    if os.path.exists(path):
        return path
    weight = np.random.default_rng(2).uniform(-1, 1, (k, n)).astype(np.float16)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["a", "w"], ["y"])],
        "matmul_f16",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT16, [m, k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT16, [m, n])],
        [numpy_helper.from_array(weight, "w")],
    )
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8), path)
    return path


def encoder_worker(runtime, threads, directory, seconds, half=False):
    """Times every encoder (or half-precision) shape on one runtime in this
    process; prints JSON."""
    if runtime == "velk":
        import velk
    out = {}
    for m, k, n in HALF_SHAPES if half else ENCODER_SHAPES:
        path = half_model_file(m, k, n, directory) if half else bias_model_file(m, k, n, directory)
        if runtime == "velk":
            session = velk.InferenceSession(path)
        else:
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
            session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
        feed = {"a": np.random.default_rng(1).uniform(-1, 1, (m, k)).astype(np.float16 if half else np.float32)}
        for _ in range(10):
            session.run(None, feed)
        # Batches of runs, median per-run time of the batches.
        reps = max(3, int(5e7 / (m * k * n)))
        samples = []
        deadline = time.perf_counter() + seconds
        while time.perf_counter() < deadline or len(samples) < 5:
            start = time.perf_counter()
            for _ in range(reps):
                session.run(None, feed)
            samples.append((time.perf_counter() - start) / reps)
        out[f"{m}x{k}x{n}"] = statistics.median(samples) * 1e6
        del session
    print(json.dumps(out))


def encoder_main(args, thread_counts):
    here = os.path.dirname(os.path.abspath(__file__))
    import tempfile
    with tempfile.TemporaryDirectory() as directory:
        for m, k, n in ENCODER_SHAPES:
            bias_model_file(m, k, n, directory)
        print(f"onnxruntime {ort.__version__}; MatMul+bias through each runtime's session, each runtime in its "
              f"own process; µs per run, best of {args.rounds} rounds; ratio = onnxruntime / velk")
        print(f"{'shape':<16}{'threads':>8}{'onnxruntime us':>16}{'velk us':>10}{'ratio':>8}")
        for threads in thread_counts:
            best = {"ort": {}, "velk": {}}
            for _ in range(args.rounds):
                for runtime in ("ort", "velk"):
                    env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads))
                    env.setdefault("PYTHONPATH", os.path.join(here, "..", "build", "python"))
                    res = subprocess.run(
                        [sys.executable, os.path.abspath(__file__), "--encoder-worker", runtime, str(threads),
                         directory, str(args.seconds)], env=env, check=True, capture_output=True,
                        text=True).stdout
                    for name, us in json.loads(res.strip().splitlines()[-1]).items():
                        best[runtime][name] = min(best[runtime].get(name, us), us)
            for m, k, n in ENCODER_SHAPES:
                name = f"{m}x{k}x{n}"
                o, v = best["ort"][name], best["velk"][name]
                print(f"{name:<16}{threads:>8}{o:>16.1f}{v:>10.1f}{o / v:>8.2f}", flush=True)


def half_main(args, thread_counts):
    here = os.path.dirname(os.path.abspath(__file__))
    import tempfile
    with tempfile.TemporaryDirectory() as directory:
        for m, k, n in HALF_SHAPES:
            half_model_file(m, k, n, directory)
        print(f"onnxruntime {ort.__version__}; Float16 MatMul through each runtime's session, each runtime in its "
              f"own process, rounds alternating; µs per run, median of {args.rounds} rounds; "
              "ratio = onnxruntime / velk (median of the rounds' ratios)")
        print(f"{'shape':<18}{'threads':>8}{'onnxruntime us':>16}{'velk us':>10}{'ratio':>8}")
        for threads in thread_counts:
            times = {"ort": {}, "velk": {}}
            ratios = {}
            for _ in range(args.rounds):
                this_round = {}
                for runtime in ("ort", "velk"):
                    env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads))
                    env.setdefault("PYTHONPATH", os.path.join(here, "..", "build", "python"))
                    res = subprocess.run(
                        [sys.executable, os.path.abspath(__file__), "--encoder-worker", runtime, str(threads),
                         directory, str(args.seconds), "--half"], env=env, check=True, capture_output=True,
                        text=True).stdout
                    this_round[runtime] = json.loads(res.strip().splitlines()[-1])
                    for name, us in this_round[runtime].items():
                        times[runtime].setdefault(name, []).append(us)
                for name in this_round["ort"]:
                    ratios.setdefault(name, []).append(this_round["ort"][name] / this_round["velk"][name])
            for m, k, n in HALF_SHAPES:
                name = f"{m}x{k}x{n}"
                o, v = statistics.median(times["ort"][name]), statistics.median(times["velk"][name])
                print(f"{name:<18}{threads:>8}{o:>16.1f}{v:>10.1f}{statistics.median(ratios[name]):>8.2f}",
                      flush=True)


def matmul_model(m, k, n):
    weight = np.random.default_rng(2).uniform(-1, 1, (k, n)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["a", "w"], ["y"])],
        "matmul",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, [m, k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [m, n])],
        [numpy_helper.from_array(weight, "w")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    onnx.checker.check_model(model)
    return model.SerializeToString()


def time_ort(model, m, k, threads, seconds):
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    a = np.random.default_rng(1).uniform(-1, 1, (m, k)).astype(np.float32)
    feed = {"a": a}
    for _ in range(3):
        session.run(None, feed)
    samples = []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline or len(samples) < 5:
        start = time.perf_counter()
        session.run(None, feed)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e3


def time_velk(bench, threads, seconds):
    env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads))
    out = subprocess.run(
        [bench, "--benchmark_filter=^MatMul/", "--benchmark_format=json",
         f"--benchmark_min_time={seconds}", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        name = entry["run_name"].split("/")[1]
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[entry["time_unit"]]
        times[name] = entry["real_time"] * scale
    return times


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "bench", "gemm_bench"),
                        help="path of the gemm_bench binary (build with -DVELK_BUILD_BENCH=ON)")
    parser.add_argument("--seconds", type=float, default=1.0, help="timing window per measurement")
    parser.add_argument("--rounds", type=int, default=3,
                        help="alternating rounds of onnxruntime and velk; the best of each is kept")
    parser.add_argument("--threads", default=None,
                        help="comma-separated thread counts (default: 1 and all cores)")
    parser.add_argument("--encoder", action="store_true", help="time the encoder products instead")
    parser.add_argument("--half", action="store_true", help="time the Float16 products instead")
    parser.add_argument("--encoder-worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.encoder_worker:
        runtime, threads, directory, seconds = args.encoder_worker
        return encoder_worker(runtime, int(threads), directory, float(seconds), args.half)
    cores = os.cpu_count() or 1
    if args.encoder:
        return encoder_main(args, sorted({int(t) for t in args.threads.split(",")} if args.threads else {1, cores}))
    if args.half:
        return half_main(args, sorted({int(t) for t in args.threads.split(",")} if args.threads else {1, cores}))
    if not os.access(args.bench, os.X_OK):
        sys.exit(f"benchmark binary not found: {args.bench} (configure with -DVELK_BUILD_BENCH=ON)")

    thread_counts = sorted({int(t) for t in args.threads.split(",")} if args.threads else {1, cores})
    models = {name: matmul_model(m, k, n) for name, m, k, n in SHAPES}
    print(f"onnxruntime {ort.__version__}; {cores} cores; times are medians, best of {args.rounds} rounds; "
          "ratio = best over best, median ratio = median of the rounds' ratios")
    print(f"{'shape':<24}{'threads':>8}{'onnxruntime ms':>16}{'velk ms':>10}{'ratio':>8}{'median ratio':>14}")
    for threads in thread_counts:
        best_ort = {}
        best_velk = {}
        ratios = {}
        # Alternate the two so that a noisy neighbour hurts both alike.
        for _ in range(args.rounds):
            round_ort = {name: time_ort(models[name], m, k, threads, args.seconds) for name, m, k, n in SHAPES}
            round_velk = time_velk(args.bench, threads, args.seconds)
            for name, _, _, _ in SHAPES:
                best_ort[name] = min(best_ort.get(name, round_ort[name]), round_ort[name])
                best_velk[name] = min(best_velk.get(name, round_velk[name]), round_velk[name])
                ratios.setdefault(name, []).append(round_ort[name] / round_velk[name])
        for name, _, _, _ in SHAPES:
            o, v = best_ort[name], best_velk[name]
            print(f"{name:<24}{threads:>8}{o:>16.3f}{v:>10.3f}{o / v:>8.2f}{statistics.median(ratios[name]):>14.2f}",
                  flush=True)


if __name__ == "__main__":
    main()
