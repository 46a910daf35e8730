"""BERT-style encoders through velk and onnxruntime.

Builds two encoder shapes with the onnx package, random weights, the graph an
exporter of the common kind writes: Q/K/V as MatMul + Add, heads by Reshape
and Transpose, scores by MatMul / Div(sqrt(d)) + additive mask, Softmax,
context MatMul, output projection, residual Add and layer norm, then the
feed-forward MatMul + Add, Gelu in its Erf form (Div, Erf, Add, Mul, Mul),
MatMul + Add, residual and layer norm.

- "bert-base": 12 layers, hidden 768, 12 heads, feed-forward 3072, layer
  norm written as the ReduceMean / Sub / Pow / ReduceMean / Add / Sqrt / Div
  / Mul / Add chain;
- "minilm": 6 layers, hidden 384, 12 heads, feed-forward 1536, layer norm as
  LayerNormalization.

Prints, per shape, onnxruntime / velk ratios (above 1: velk is faster) of:
steady runs at sequence 128 and 8, at 1 thread and all cores (at 1 thread
both runtimes share a process and alternate in blocks; with more threads
each runs in processes of its own, alternated three times, since the idle
workers of two pools in one process spin against each other; medians are
compared); session creation, first run and peak RSS at the same thread
counts (each runtime in a fresh process of its own, the figures the median
of --starts processes).
The first run's minor page faults (fresh pages touched) are printed beside
them as counts, without a ratio: they explain first-run time, they are not a
speed. Outputs are checked against onnxruntime first.

With --profile it prints instead, per shape, thread count and sequence
length, both runtimes' milliseconds per run by op type (onnxruntime from its
own profile, velk from CORVANE_PROFILE_OPS), each runtime in a process of its
own; the op types differ where the runtimes fuse differently.

    PYTHONPATH=build/python .venv/bin/python bench/encoder_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/encoder_vs_ort.py --shapes minilm --threads 1
    PYTHONPATH=build/python .venv/bin/python bench/encoder_vs_ort.py --profile --shapes minilm --threads 8
"""
import argparse
import collections
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

SHAPES = {
    "bert-base": dict(layers=12, hidden=768, heads=12, ffn=3072, layer_norm="chain"),
    "minilm": dict(layers=6, hidden=384, heads=12, ffn=1536, layer_norm="op"),
}
SEQS = (128, 8)


def build_encoder(path, layers, hidden, heads, ffn, layer_norm, seed=0):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    nodes, inits = [], []
    hd = hidden // heads
    count = [0]

    def name(base):
        count[0] += 1
        return f"{base}_{count[0]}"

    def const(base, arr):
        n = name(base)
        inits.append(numpy_helper.from_array(np.asarray(arr), n))
        return n

    def node(op, inputs, **attrs):
        out = name(op.lower())
        nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def weight(rows, cols):
        return const("w", (rng.standard_normal((rows, cols)) * (1.0 / np.sqrt(rows))).astype(np.float32))

    def bias(n):
        return const("b", (rng.standard_normal(n) * 0.02).astype(np.float32))

    def linear(x, rows, cols):
        return node("Add", [node("MatMul", [x, weight(rows, cols)]), bias(cols)])

    def norm(x):
        gamma = const("gamma", (1.0 + 0.1 * rng.standard_normal(hidden)).astype(np.float32))
        beta = bias(hidden)
        if layer_norm == "op":
            return node("LayerNormalization", [x, gamma, beta], axis=-1, epsilon=1e-12)
        mean = node("ReduceMean", [x], axes=[-1], keepdims=1)
        diff = node("Sub", [x, mean])
        var = node("ReduceMean", [node("Pow", [diff, const("two", np.float32(2.0))])], axes=[-1], keepdims=1)
        std = node("Sqrt", [node("Add", [var, const("eps", np.float32(1e-12))])])
        return node("Add", [node("Mul", [node("Div", [diff, std]), gamma]), beta])

    heads_shape = const("shape", np.array([0, 0, heads, hd], dtype=np.int64))
    merged_shape = const("shape", np.array([0, 0, hidden], dtype=np.int64))
    scale = const("scale", np.float32(np.sqrt(hd)))
    x = "hidden_states"
    for _ in range(layers):
        q = node("Transpose", [node("Reshape", [linear(x, hidden, hidden), heads_shape])], perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [linear(x, hidden, hidden), heads_shape])], perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [linear(x, hidden, hidden), heads_shape])], perm=[0, 2, 1, 3])
        scores = node("Add", [node("Div", [node("MatMul", [q, k]), scale]), "attention_mask"])
        probs = node("Softmax", [scores], axis=-1)
        ctx = node("Reshape", [node("Transpose", [node("MatMul", [probs, v])], perm=[0, 2, 1, 3]), merged_shape])
        x = norm(node("Add", [linear(ctx, hidden, hidden), x]))
        h = linear(x, hidden, ffn)
        erf = node("Erf", [node("Div", [h, const("sqrt2", np.float32(1.4142135))])])
        gelu = node("Mul", [node("Mul", [h, node("Add", [erf, const("one", np.float32(1.0))])]),
                            const("half", np.float32(0.5))])
        x = norm(node("Add", [linear(gelu, ffn, hidden), x]))
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("hidden_states", TensorProto.FLOAT, [1, "seq", hidden]),
         helper.make_tensor_value_info("attention_mask", TensorProto.FLOAT, [1, 1, 1, "seq"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "seq", hidden])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)


def feeds_for(hidden, seq, seed=1):
    rng = np.random.default_rng(seed)
    mask = np.zeros((1, 1, 1, seq), dtype=np.float32)
    mask[..., seq - max(1, seq // 8):] = -10000.0  # padding at the end
    return {"hidden_states": rng.standard_normal((1, seq, hidden), dtype=np.float32), "attention_mask": mask}


def ort_session(path, threads, profile_prefix=None):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    if profile_prefix:
        opts.enable_profiling = True
        opts.profile_file_prefix = profile_prefix
    return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])


def time_block(fn, feeds, reps):
    """Seconds per run over one block of `reps` runs."""
    time.sleep(0.02)
    t0 = time.perf_counter()
    for _ in range(reps):
        fn(None, feeds)
    return (time.perf_counter() - t0) / reps


def steady_worker(path, hidden, threads, rounds, runtime):
    """One thread: both runtimes in this process, alternating blocks. More
    threads: only `runtime` here (the idle threads of two runtimes in one
    process spin against each other), its output saved for the parent."""
    import velk

    sessions = {}
    if runtime in ("both", "ort"):
        sessions["ort"] = ort_session(path, threads)
    if runtime in ("both", "velk"):
        sessions["velk"] = velk.InferenceSession(path)
    out = {}
    for seq in SEQS:
        feeds = feeds_for(hidden, seq)
        got = {rt: s.run(None, feeds)[0] for rt, s in sessions.items()}
        entry = {}
        if runtime == "both":
            np.testing.assert_allclose(got["velk"], got["ort"], rtol=2e-3, atol=2e-3)
            entry["max_abs_diff"] = float(np.max(np.abs(got["velk"] - got["ort"])))
        else:
            entry["output"] = got[runtime].ravel()[:4096].tolist()
        for _ in range(2):
            for s in sessions.values():
                s.run(None, feeds)
        reps = 3 if seq >= 64 else 20
        times = {rt: [] for rt in sessions}
        for _ in range(rounds):
            for rt, s in sessions.items():
                times[rt].append(time_block(s.run, feeds, reps))
        for rt, t in times.items():
            entry[rt + "_ms"] = statistics.median(t) * 1e3
        out[seq] = entry
    print(json.dumps(out))


def steady(path, hidden, threads, rounds):
    """Per sequence length: median times of both runtimes and the largest
    output difference."""
    env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads))
    base = ["--rounds", str(rounds), "--worker", "steady", path, str(hidden), str(threads)]
    if threads == 1:
        return {int(k): v for k, v in run_worker(base + ["both"], env).items()}
    # Separate processes, alternated, each timing a few blocks.
    per = {"ort": [], "velk": []}
    sub_rounds = max(1, rounds // 3)
    for _ in range(3):
        for rt in ("ort", "velk"):
            per[rt].append(run_worker(["--rounds", str(sub_rounds)] + base[2:] + [rt], env))
    out = {}
    for seq in per["ort"][0]:
        want = np.array(per["ort"][0][seq]["output"])
        got = np.array(per["velk"][0][seq]["output"])
        np.testing.assert_allclose(got, want, rtol=2e-3, atol=2e-3)
        out[int(seq)] = {rt + "_ms": statistics.median(r[seq][rt + "_ms"] for r in per[rt]) for rt in per}
        out[int(seq)]["max_abs_diff"] = float(np.max(np.abs(got - want)))
    return out


PROFILE_RUNS = 10


def profile_worker(path, hidden, threads, seq, runtime):
    """Runs one runtime PROFILE_RUNS + 1 times; onnxruntime prints its op
    times here, velk's go to standard error (the parent skips the first
    run's table)."""
    feeds = feeds_for(hidden, seq)
    if runtime == "velk":
        import velk

        sess = velk.InferenceSession(path)
        for _ in range(PROFILE_RUNS + 1):
            sess.run(None, feeds)
        return
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    opts.enable_profiling = True
    opts.profile_file_prefix = os.path.join(tempfile.gettempdir(), f"encoder_vs_ort_{os.getpid()}")
    sess = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
    for _ in range(PROFILE_RUNS + 1):
        sess.run(None, feeds)
    profile = sess.end_profiling()
    with open(profile) as f:
        events = json.load(f)
    os.remove(profile)
    nodes = [e for e in events if e.get("cat") == "Node" and e["name"].endswith("_kernel_time")]
    ms = collections.Counter()
    for e in nodes[len(nodes) // (PROFILE_RUNS + 1):]:
        ms[e["args"]["op_name"]] += e["dur"] / 1e3 / PROFILE_RUNS
    print(json.dumps(ms))


def profile(path, hidden, threads):
    env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads), CORVANE_PROFILE_OPS="1")
    for seq in SEQS:
        args = ["--worker", "profile", path, str(hidden), str(threads), str(seq)]
        ort_ms = run_worker(args + ["ort"], env)
        res = subprocess.run([sys.executable, __file__] + args + ["velk"], env=env, check=True, capture_output=True,
                             text=True)
        velk_ms = collections.Counter()
        table = -1
        for line in res.stderr.splitlines():
            parts = line.removeprefix("[corvane-profile] ").split(",")
            if not line.startswith("[corvane-profile] ") or len(parts) != 4:
                continue
            if parts[0] == "op_type":
                table += 1
            elif table >= 1:
                velk_ms[parts[0]] += float(parts[1]) / PROFILE_RUNS
        print(f"-- threads {threads}, seq {seq}: ms per run by op type")
        print(f"{'op type':26} {'onnxruntime':>12} {'velk':>10}")
        for op in sorted(set(ort_ms) | set(velk_ms), key=lambda o: -max(ort_ms.get(o, 0.0), velk_ms[o])):
            print(f"{op:26} {ort_ms.get(op, 0.0):12.3f} {velk_ms[op]:10.3f}")
        print(f"{'total':26} {sum(ort_ms.values()):12.3f} {sum(velk_ms.values()):10.3f}")
        sys.stdout.flush()


def status_kib(key):
    # VmHWM / VmRSS of this process image (ru_maxrss would carry the parent's
    # peak across fork and exec).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} missing from /proc/self/status")


def start_worker(path, hidden, runtime, threads):
    feeds = feeds_for(hidden, 128)
    if runtime == "ort":
        import onnxruntime  # noqa: F401  (imported before the clock starts)
    else:
        import velk
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    sess = ort_session(path, threads) if runtime == "ort" else velk.InferenceSession(path)
    t1 = time.perf_counter()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    sess.run(None, feeds)
    t2 = time.perf_counter()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    for _ in range(3):
        sess.run(None, feeds)
    peak = status_kib("VmHWM")
    print(json.dumps({"create_ms": (t1 - t0) * 1e3, "first_ms": (t2 - t1) * 1e3, "first_faults": faults,
                      "peak_mib": peak / 1024, "peak_over_import_mib": (peak - base) / 1024}))


def run_worker(args, env=None):
    out = subprocess.run([sys.executable, __file__] + args, env=env or os.environ, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated: " + ", ".join(SHAPES))
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--starts", type=int, default=3, help="fresh processes per runtime for start-up and RSS (0: none)")
    parser.add_argument("--profile", action="store_true", help="per op type times instead of the ratios")
    parser.add_argument("--worker", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind, path, hidden = args.worker[0], args.worker[1], int(args.worker[2])
        if kind == "steady":
            steady_worker(path, hidden, int(args.worker[3]), args.rounds, args.worker[4])
        elif kind == "profile":
            profile_worker(path, hidden, int(args.worker[3]), int(args.worker[4]), args.worker[5])
        else:
            start_worker(path, hidden, kind, int(args.worker[3]))
        return
    counts = args.threads or [1, os.cpu_count()]
    with tempfile.TemporaryDirectory() as tmp:
        for shape in args.shapes.split(","):
            cfg = SHAPES[shape]
            path = os.path.join(tmp, shape + ".onnx")
            build_encoder(path, **cfg)
            size = os.path.getsize(path) / 2**20
            print(f"== {shape}: {cfg['layers']} layers, hidden {cfg['hidden']}, model {size:.0f} MiB")
            if args.profile:
                for t in counts:
                    profile(path, cfg["hidden"], t)
                continue
            for t in counts:
                res = steady(path, cfg["hidden"], t, args.rounds)
                for seq, r in res.items():
                    print(f"steady seq {seq:>3} threads {t}: onnxruntime {r['ort_ms']:8.3f} ms  velk "
                          f"{r['velk_ms']:8.3f} ms  ratio {r['ort_ms'] / r['velk_ms']:5.2f}  "
                          f"(max |diff| {r['max_abs_diff']:.1e})")
            for t in counts if args.starts > 0 else ():
                env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
                starts = {"ort": [], "velk": []}
                for _ in range(args.starts):  # interleaved fresh processes
                    for rt in ("ort", "velk"):
                        starts[rt].append(run_worker(["--worker", rt, path, str(cfg["hidden"]), str(t)], env))
                med = {rt: {k: statistics.median(s[k] for s in v) for k in v[0]} for rt, v in starts.items()}
                for key, label in (("create_ms", "session creation ms"), ("first_ms", "first run ms (seq 128)"),
                                   ("first_faults", "first run page faults"),
                                   ("peak_mib", "peak RSS MiB"), ("peak_over_import_mib", "peak RSS over import MiB")):
                    o, v = med["ort"][key], med["velk"][key]
                    ratio = f"{o / v:5.2f}" if v > 0 and key != "first_faults" else "    -"
                    print(f"{label:28} threads {t}: onnxruntime {o:8.1f}  velk {v:8.1f}  ratio {ratio}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
