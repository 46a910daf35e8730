"""Single operators and tiny graphs of velk against onnxruntime, each
runtime in processes of its own.

Three groups of models, each checked against onnxruntime before timing:
- "ops": Scatter, Pad, depth-space, normalisation, selection and signal
  operators as one-node models of typical sizes;
- "small": the single-node and tiny-node workloads a user runs straight from
  numpy: Softmax over attention scores [8, 12, 128, 128] (last axis) and over
  a classifier head [64, 32000], Add and Mul of a [1, 256, 56, 56] activation
  and a per-channel [1, 256, 1, 1] constant, and 200 chained Adds of [1, 16]
  (the per-node cost of a run);
- "common": everyday operators one node at a time at the sizes of a
  transformer's activations ([64, 128, 768]), a classifier head
  ([64, 32000]) or a convolutional feature map: activations, casts,
  comparisons, reductions, selection, gathers, layout changes, transposed
  convolution and grid sampling.

Each runtime times its runs in worker processes of its own, the two
alternating (--pairs per thread count), so that onnxruntime's workers, which
keep spinning after a run, never share the cores with velk's; the script
prints the median time of each and the ratio (onnxruntime / velk: above 1 means velk is
faster), for velk's `run` and for `run_with_values` (outputs handed over as
VelkValue objects). With --first-run it also times the first run of a fresh
process (a new process per runtime, model and round, alternating) against
that process's steady run.

Every sample starts after a pause (--pause-ms, 20 by default): onnxruntime's
workers keep spinning through a pause of that length, while velk's park
after at most half a millisecond, so the first run of each sample pays
velk's wake-up of its workers and not onnxruntime's; --pause-ms 0 times
the runs back to back, both pools awake.

Each thread count runs in its own process, because velk reads its worker
count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/ops_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/ops_vs_ort.py --group small --threads 1 --first-run
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

CHAIN_NODES = 200


def ops_cases():
    from onnx import helper

    rng = np.random.default_rng(0)
    f32 = np.float32
    img = rng.standard_normal((8, 64, 64, 64)).astype(f32)
    rows = rng.standard_normal((4096, 1024)).astype(f32)
    cases = []

    def add(name, op, feeds, opset, **attrs):
        node = helper.make_node(op, list(feeds), ["y"], **attrs)
        inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
                  for n, v in feeds.items()]
        cases.append((name, node, inputs, feeds, opset))

    pads = np.array([0, 0, 2, 2, 0, 0, 2, 2], np.int64)
    add("Pad constant 8x64x64x64", "Pad", {"x": img, "p": pads}, 18)
    add("Pad reflect 8x64x64x64", "Pad", {"x": img, "p": pads}, 18, mode="reflect")
    add("SpaceToDepth 8x64x64x64 b2", "SpaceToDepth", {"x": img}, 13, blocksize=2)
    add("InstanceNormalization 8x64x64x64", "InstanceNormalization",
        {"x": img, "s": np.ones(64, f32), "b": np.zeros(64, f32)}, 7)
    add("GroupNormalization 8x64x64x64 g8", "GroupNormalization",
        {"x": img, "s": np.ones(64, f32), "b": np.zeros(64, f32)}, 21, num_groups=8)
    add("BatchNormalization 1x512x28x28", "BatchNormalization",
        {"x": rng.standard_normal((1, 512, 28, 28)).astype(f32), "s": rng.uniform(0.9, 1.1, 512).astype(f32),
         "b": rng.standard_normal(512).astype(f32), "m": rng.standard_normal(512).astype(f32),
         "v": rng.uniform(0.8, 1.2, 512).astype(f32)}, 17)
    add("ScatterND 512 rows into 4096x1024", "ScatterND",
        {"x": rows, "i": rng.integers(0, 4096, (512, 1)).astype(np.int64),
         "u": rng.standard_normal((512, 1024)).astype(f32)}, 18)
    add("ScatterElements 1024x256 into 1024x1024", "ScatterElements",
        {"x": rows[:1024], "i": rng.integers(0, 1024, (1024, 256)).astype(np.int64),
         "u": rng.standard_normal((1024, 256)).astype(f32)}, 18, axis=1)
    add("Hardmax 4096x1024", "Hardmax", {"x": rows}, 13)
    add("DFT 64 lines of 256", "DFT", {"x": rng.standard_normal((64, 256, 1)).astype(f32)}, 17)
    add("STFT 4x16000 frame 400 step 160", "STFT",
        {"s": rng.standard_normal((4, 16000, 1)).astype(f32), "st": np.array(160, np.int64),
         "w": np.hanning(400).astype(f32)}, 17)

    # The output's shape is declared as onnxruntime infers it.
    import onnxruntime as ort

    out = []
    for name, node, inputs, feeds, opset in cases:
        def build(declared):
            return helper.make_model(helper.make_graph([node], "g", inputs, [declared]),
                                     opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()
        elem = inputs[0].type.tensor_type.elem_type
        probe = ort.InferenceSession(build(helper.make_tensor_value_info("y", elem, None)),
                                     providers=["CPUExecutionProvider"])
        shape = list(probe.run(None, feeds)[0].shape)
        out.append((name, build(helper.make_tensor_value_info("y", elem, shape)), feeds, 1))
    return out


def small_cases():
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(1)
    f32 = np.float32
    cases = []

    def model(name, nodes, feeds, out_shape, inits=()):
        inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(v.shape)) for n, v in feeds.items()]
        output = helper.make_tensor_value_info("y", TensorProto.FLOAT, list(out_shape))
        m = helper.make_model(helper.make_graph(nodes, "g", inputs, [output], list(inits)),
                              opset_imports=[helper.make_opsetid("", 17)])
        m.ir_version = 8
        cases.append((name, m.SerializeToString(), feeds, len(nodes)))

    scores = rng.standard_normal((8, 12, 128, 128)).astype(f32)
    model("Softmax 8x12x128x128 last axis", [helper.make_node("Softmax", ["x"], ["y"], axis=-1)],
          {"x": scores}, scores.shape)
    logits = rng.standard_normal((64, 32000)).astype(f32)
    model("Softmax 64x32000", [helper.make_node("Softmax", ["x"], ["y"], axis=-1)], {"x": logits}, logits.shape)
    act = rng.standard_normal((1, 256, 56, 56)).astype(f32)
    channel = numpy_helper.from_array(rng.standard_normal((1, 256, 1, 1)).astype(f32), "c")
    for op in ["Add", "Mul"]:
        model(f"{op} 1x256x56x56 by channel constant", [helper.make_node(op, ["x", "c"], ["y"])],
              {"x": act}, act.shape, [channel])
    nodes = []
    prev = "x"
    for i in range(CHAIN_NODES):
        nodes.append(helper.make_node("Add", [prev, "x"], [f"t{i}"]))
        prev = f"t{i}"
    nodes[-1].output[0] = "y"
    model(f"{CHAIN_NODES} chained Adds of 1x16", nodes, {"x": rng.standard_normal((1, 16)).astype(f32)}, (1, 16))
    return cases


def common_cases():
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(2)
    f32 = np.float32

    def rand(*shape):
        return rng.standard_normal(shape).astype(f32)

    act = rand(64, 128, 768)
    head = rand(64, 32000)
    i64 = np.int64
    cases = []

    def add(name, op, feeds, inits=None, opset=17, outputs=1, **attrs):
        inits = inits or {}
        node = helper.make_node(op, list(feeds) + list(inits), [f"y{i}" for i in range(outputs)], **attrs)
        inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
                  for n, v in feeds.items()]
        graph = helper.make_graph([node], "g", inputs, [], [numpy_helper.from_array(v, n) for n, v in inits.items()])
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        m.ir_version = 8
        # The outputs are declared as the ONNX shape inference gives them.
        inferred = {v.name: v for v in onnx.shape_inference.infer_shapes(m, strict_mode=True).graph.value_info}
        m.graph.output.extend(inferred[f"y{i}"] for i in range(outputs))
        cases.append((name, m.SerializeToString(), feeds, 1))

    for op in ["Exp", "Sigmoid", "Tanh", "Erf", "Log", "Sin", "Elu", "Selu", "Softplus", "LeakyRelu",
               "HardSigmoid", "Reciprocal", "Neg"]:
        add(f"{op} 64x128x768", op, {"x": np.abs(act) + f32(0.1) if op == "Log" else act})
    add("Gelu 64x128x768", "Gelu", {"x": act}, opset=20)
    add("Swish 64x128x768", "Swish", {"x": act}, opset=24)
    add("Pow 64x128x768 by constant 2", "Pow", {"x": act}, {"e": np.array(2.0, f32)})
    add("Min of two 64x128x768", "Min", {"x": act, "y": -act})
    add("Cast f32 to f16 64x128x768", "Cast", {"x": act}, to=TensorProto.FLOAT16)
    add("Cast f16 to f32 64x128x768", "Cast", {"x": act.astype(np.float16)}, to=TensorProto.FLOAT)
    add("Cast i64 to f32 64x128x768", "Cast", {"x": (act * 100).astype(i64)}, to=TensorProto.FLOAT)
    add("Cast f32 to i32 64x128x768", "Cast", {"x": act * 100}, to=TensorProto.INT32)
    add("Greater of two 64x128x768", "Greater", {"x": act, "y": -act})
    add("Equal of two 64x128x768", "Equal", {"x": act, "y": act})
    add("And of two bool 64x128x768", "And", {"x": act > 0, "y": act > 0.5})
    add("ArgMax 64x32000", "ArgMax", {"x": head}, axis=-1)
    add("TopK 64x32000 k=50", "TopK", {"x": head}, {"k": np.array([50], i64)}, outputs=2)
    add("ReduceMax 64x128x768 last axis", "ReduceMax", {"x": act}, {"a": np.array([-1], i64)}, opset=18)
    add("ReduceLogSumExp 64x32000", "ReduceLogSumExp", {"x": head}, {"a": np.array([-1], i64)}, opset=18)
    add("LogSoftmax 64x32000", "LogSoftmax", {"x": head}, axis=-1)
    add("LpNormalization 64x128x768", "LpNormalization", {"x": act}, axis=-1)
    add("Gather axis 1 of 64x128x768", "Gather", {"x": act, "i": rng.integers(0, 128, (64,)).astype(i64)}, axis=1)
    add("GatherElements 1024x1024", "GatherElements",
        {"x": rand(1024, 1024), "i": rng.integers(0, 1024, (1024, 1024)).astype(i64)}, axis=1)
    add("GatherND 512 rows of 4096x1024", "GatherND",
        {"x": rand(4096, 1024), "i": rng.integers(0, 4096, (512, 1)).astype(i64)})
    add("Trilu 64x512x512", "Trilu", {"x": rand(64, 512, 512)})
    add("Split 64x128x768 in 3", "Split", {"x": act}, outputs=3, axis=-1, num_outputs=3, opset=18)
    add("Expand 1x768 to 8192x768", "Expand", {"x": rand(1, 768)}, {"s": np.array([8192, 768], i64)})
    add("Tile 64x768 by 128x1", "Tile", {"x": rand(64, 768)}, {"r": np.array([128, 1], i64)})
    add("Transpose 64x128x768 to 64x768x128", "Transpose", {"x": act}, perm=[0, 2, 1])
    add("Resize linear x2 1x64x56x56", "Resize", {"x": rand(1, 64, 56, 56)},
        {"r": np.array([], f32), "s": np.array([1, 1, 2, 2], f32)}, mode="linear")
    add("ConvTranspose 1x64x28x28 k4 s2", "ConvTranspose", {"x": rand(1, 64, 28, 28)}, {"w": rand(64, 32, 4, 4)},
        strides=[2, 2], pads=[1, 1, 1, 1])
    add("GridSample 1x64x56x56", "GridSample",
        {"x": rand(1, 64, 56, 56), "g": (rng.random((1, 56, 56, 2)) * 2 - 1).astype(f32)}, opset=16)
    return cases


def make_cases(group):
    return ((ops_cases() if group in ("ops", "all") else []) + (small_cases() if group in ("small", "all") else [])
            + (common_cases() if group in ("common", "all") else []))


def check_outputs(ours, want):
    """velk's outputs against onnxruntime's: exact for integers and booleans,
    within a float tolerance otherwise."""
    for got, ref in zip(ours, want):
        got = np.asarray(got)
        assert got.shape == ref.shape and got.dtype == ref.dtype, (got.shape, got.dtype, ref.shape, ref.dtype)
        if np.issubdtype(ref.dtype, np.floating):
            np.testing.assert_allclose(got.astype(np.float64), ref.astype(np.float64), rtol=1e-3, atol=1e-2)
        else:
            np.testing.assert_array_equal(got, ref)


def ort_session(model, threads):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    return ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])


def worker(threads, rounds, group, only, runtime, pause):
    """Times one runtime's runners; the other runtime never runs its pool in
    this process (onnxruntime's workers keep spinning on every core well after
    a run, which slowed whichever runner came next)."""
    results = []
    for name, model, feeds, nodes in make_cases(group):
        if only and only not in name:
            continue
        if runtime == "ort":
            ref = ort_session(model, threads)
            runs = [ref.run]
        else:
            import velk

            ours = velk.InferenceSession(model)
            # The reference runs on one thread: no pool of its own to spin.
            check_outputs(ours.run(None, feeds), ort_session(model, 1).run(None, feeds))
            runs = [ours.run, ours.run_with_values]
        # Small runs repeat more often per sample so that a sample is not
        # dominated by the timer and the pause before it.
        t0 = time.perf_counter()
        runs[0](None, feeds)
        reps = max(3, min(200, int(2e-3 / max(time.perf_counter() - t0, 1e-7))))
        times = [[] for _ in runs]
        for r in range(rounds):
            order = range(len(runs)) if r % 2 == 0 else reversed(range(len(runs)))
            for i in order:
                fn, t = runs[i], times[i]
                time.sleep(pause)
                t0 = time.perf_counter()
                for _ in range(reps):
                    fn(None, feeds)
                t.append((time.perf_counter() - t0) / reps)
        results.append({"case": name, "nodes": nodes, "ms": [statistics.median(t) * 1e3 for t in times]})
    print(json.dumps(results))


def first_run_worker(runtime, threads, group, case):
    """One fresh process: the first run after the session is built, then the
    median of the steady runs that follow."""
    name, model, feeds, _ = [c for c in make_cases(group) if c[0] == case][0]
    if runtime == "ort":
        sess = ort_session(model, threads)
    else:
        import velk

        sess = velk.InferenceSession(model)
    t0 = time.perf_counter()
    sess.run(None, feeds)
    first = time.perf_counter() - t0
    steady = []
    for _ in range(20):
        t0 = time.perf_counter()
        sess.run(None, feeds)
        steady.append(time.perf_counter() - t0)
    print(json.dumps({"first_ms": first * 1e3, "steady_ms": statistics.median(steady) * 1e3}))


def worker_env(threads):
    # numpy's own BLAS threads, once woken, spin beside either runtime's pool.
    return dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")


def first_run_table(threads, rounds, group, only):
    env = worker_env(threads)
    names = [c[0] for c in make_cases(group) if not only or only in c[0]]
    for name in names:
        got = {"ort": [], "velk": []}
        for _ in range(rounds):
            for runtime in ("ort", "velk"):
                out = subprocess.run([sys.executable, __file__, "--first-worker", runtime, "--threads", str(threads),
                                      "--group", group, "--only", name],
                                     env=env, check=True, capture_output=True, text=True).stdout
                got[runtime].append(json.loads(out.strip().splitlines()[-1]))
        med = {r: {k: statistics.median(x[k] for x in got[r]) for k in ("first_ms", "steady_ms")} for r in got}
        o, v = med["ort"], med["velk"]
        print(f"{name:42} {threads:>7} {o['first_ms']:>12.3f} {v['first_ms']:>12.3f} "
              f"{o['first_ms'] / v['first_ms']:>6.2f} {o['first_ms'] / o['steady_ms']:>10.2f} "
              f"{v['first_ms'] / v['steady_ms']:>10.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--group", choices=["ops", "small", "common", "all"], default="all")
    parser.add_argument("--only", default="", help="run only the cases whose name holds this text")
    parser.add_argument("--first-run", action="store_true", help="also time the first run of a fresh process")
    parser.add_argument("--first-rounds", type=int, default=5)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--first-worker", choices=["ort", "velk"], help=argparse.SUPPRESS)
    parser.add_argument("--runtime", choices=["ort", "velk"], help=argparse.SUPPRESS)
    parser.add_argument("--pairs", type=int, default=2, help="worker processes per runtime and thread count")
    parser.add_argument("--pause-ms", type=float, default=20.0, help="pause before each sample")
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds, args.group, args.only, args.runtime, args.pause_ms / 1e3)
        return
    if args.first_worker is not None:
        first_run_worker(args.first_worker, args.threads[0], args.group, args.only)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':42} {'threads':>7} {'onnxruntime ms':>15} {'velk run ms':>12} {'ratio':>6} "
          f"{'velk values ms':>15} {'ratio':>6}")
    for t in counts:
        env = worker_env(t)
        samples = {"ort": [], "velk": []}
        for p in range(args.pairs):
            for runtime in (("ort", "velk") if p % 2 == 0 else ("velk", "ort")):
                out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--runtime", runtime,
                                      "--rounds", str(args.rounds), "--group", args.group, "--only", args.only,
                                      "--pause-ms", str(args.pause_ms)],
                                     env=env, check=True, capture_output=True, text=True).stdout
                samples[runtime].append(json.loads(out.strip().splitlines()[-1]))
        for k, o in enumerate(samples["ort"][0]):
            r = {"case": o["case"], "nodes": o["nodes"],
                 "ort_ms": statistics.median(s[k]["ms"][0] for s in samples["ort"]),
                 "velk_ms": statistics.median(s[k]["ms"][0] for s in samples["velk"]),
                 "velk_values_ms": statistics.median(s[k]["ms"][1] for s in samples["velk"])}
            print(f"{r['case']:42} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>12.3f} "
                  f"{r['ort_ms'] / r['velk_ms']:>6.2f} {r['velk_values_ms']:>15.3f} "
                  f"{r['ort_ms'] / r['velk_values_ms']:>6.2f}")
            if r["nodes"] > 1:
                n = r["nodes"]
                print(f"{'  per node (us)':42} {t:>7} {r['ort_ms'] * 1e3 / n:>15.3f} "
                      f"{r['velk_ms'] * 1e3 / n:>12.3f} {'':>6} {r['velk_values_ms'] * 1e3 / n:>15.3f}")
    if args.first_run:
        print(f"\nfirst run of a fresh process (median of {args.first_rounds} processes per runtime)")
        print(f"{'case':42} {'threads':>7} {'ort 1st ms':>12} {'velk 1st ms':>12} {'ratio':>6} "
              f"{'ort 1st/st':>10} {'velk 1st/st':>10}")
        for t in counts:
            first_run_table(t, args.first_rounds, args.group, args.only)


if __name__ == "__main__":
    main()
