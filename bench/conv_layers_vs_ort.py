"""The convolutions of the benchmark networks one by one, velk against
onnxruntime in the same run.

For each network of tests/fixtures/cnn_models.py (random weights, batch 1,
224x224) every distinct Conv shape (input channels and size, output
channels, kernel, strides, pads, group) becomes a model of its own:
Conv - BatchNormalization - Relu with random initializers, the pattern both
runtimes fold into one convolution inside the networks. By default only
kernels larger than 1x1 (--all: every Conv). Per thread count, one process
holds both runtimes and alternates blocks of runs between them (with more
than one thread, after a pause before each block); the figures are the best
block of each runtime, the ratio onnxruntime time / velk time (above 1:
velk is faster), and "x N" how often the shape occurs in the network.
Before timing, velk's output must equal onnxruntime's within 1e-4 of the
largest output magnitude.

A model of one Conv makes onnxruntime convert its input into its blocked
layout and the output back (ReorderInput / ReorderOutput nodes), which it
does once per network, not per layer: alone its layers run slower than in
the network, and the sums of the table flatter velk (ResNet-50, one
thread: 1.19 over its layers, 0.98 as a network). With --in-network
onnxruntime's figure is the layer's time inside the whole network instead,
from its own profile of the network's runs (a Conv node there includes the
activation and residual Add fused into it; nodes of one shape averaged),
and the reorders of the whole network get a line of their own. Its
profile's times per node are reliable at one thread; at more, the pool's
waits inflate them. velk's figures stay those of the layer alone, run
after run, its weights and operands still in the caches; in the network
they come from memory (ResNet-50's 1x1 layers on 14 x 14 and 7 x 7, one
thread: 20-40% slower there), so these sums flatter velk the other way.

    PYTHONPATH=build/python .venv/bin/python bench/conv_layers_vs_ort.py --threads 1
    PYTHONPATH=build/python .venv/bin/python bench/conv_layers_vs_ort.py --all --in-network --threads 1
    PYTHONPATH=build/python .venv/bin/python bench/conv_layers_vs_ort.py --models resnet50 --threads 1 --threads 8
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from cnn_models import KINDS, make_cnn  # noqa: E402

REL_TOL = 1e-4


def conv_shapes(path, every):
    """(cin, h, w, cout, kh, kw, strides, pads, group) -> count, in network order."""
    import onnx
    from onnx import helper, shape_inference

    m = shape_inference.infer_shapes(onnx.load(path))
    dims = {}
    for vi in list(m.graph.value_info) + list(m.graph.input):
        dims[vi.name] = [d.dim_value for d in vi.type.tensor_type.shape.dim]
    inits = {i.name: list(i.dims) for i in m.graph.initializer}
    shapes = collections.Counter()
    for n in m.graph.node:
        if n.op_type != "Conv":
            continue
        a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
        w, x = inits[n.input[1]], dims[n.input[0]]
        if not every and w[2] * w[3] == 1:
            continue
        shapes[(x[1], x[2], x[3], w[0], w[2], w[3], tuple(a.get("strides", [1, 1])),
                tuple(a.get("pads", [0, 0, 0, 0])), a.get("group", 1))] += 1
    return shapes


def make_layer(shape, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    cin, h, w, cout, kh, kw, strides, pads, group = shape
    rng = np.random.default_rng(0)

    def init(name, values):
        return numpy_helper.from_array(values.astype(np.float32), name)

    inits = [init("w", rng.standard_normal((cout, cin // group, kh, kw)) * (2.0 / (cin // group * kh * kw)) ** 0.5),
             init("b", rng.standard_normal(cout) * 0.1), init("scale", rng.uniform(0.5, 1.5, cout)),
             init("shift", rng.standard_normal(cout) * 0.1), init("mean", rng.standard_normal(cout) * 0.1),
             init("var", rng.uniform(0.5, 1.5, cout))]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[kh, kw], strides=list(strides),
                              pads=list(pads), group=group),
             helper.make_node("BatchNormalization", ["c", "scale", "shift", "mean", "var"], ["n"]),
             helper.make_node("Relu", ["n"], ["y"])]
    g = helper.make_graph(nodes, "layer", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, cin, h, w])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    onnx.save(m, path)


def aligned(values):
    """float32 copy of `values` on a 64-byte boundary, which velk reads in
    place (a network's layers read their inputs in place too); numpy's own
    large arrays start 16 bytes past a page, and velk would copy them."""
    raw = np.empty(values.size * 4 + 64, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64
    out = raw[start:start + values.size * 4].view(np.float32).reshape(values.shape)
    out[...] = values
    return out


def network_key(shape):
    """The part of a layer's shape that onnxruntime's profile shows: input
    channels and size, output channels, kernel, output size, group."""
    cin, h, w, cout, kh, kw, strides, pads, group = shape
    oh = (h + pads[0] + pads[2] - kh) // strides[0] + 1
    ow = (w + pads[1] + pads[3] - kw) // strides[1] + 1
    return (cin, h, w, cout, kh, kw, oh, ow, group)


def network_worker(path, threads, runs):
    """onnxruntime's milliseconds per run of each Conv shape (one node of
    it, averaged over the shape's nodes) and of its reorders, from its
    profile of `runs` runs of the network after a first one."""
    from cnn_vs_ort import ort_session

    sess = ort_session(path, threads, profile=True)
    shape = [d if isinstance(d, int) else 1 for d in sess.get_inputs()[0].shape]
    x = {sess.get_inputs()[0].name: np.random.default_rng(1).standard_normal(shape).astype(np.float32)}
    for _ in range(runs + 1):
        sess.run(None, x)
    profile = sess.end_profiling()
    with open(profile) as f:
        events = [e for e in json.load(f) if e.get("cat") == "Node" and e["name"].endswith("_kernel_time")]
    os.remove(profile)
    total, nodes, reorder = collections.Counter(), collections.Counter(), 0.0
    for e in events[len(events) // (runs + 1):]:  # the first run's nodes skipped
        op, ms = e["args"]["op_name"], e["dur"] / 1e3 / runs
        if op.startswith("Reorder"):
            reorder += ms
        elif op == "Conv":
            # Each shape is {element type: dims}.
            xs, ws = (next(iter(d.values())) for d in e["args"]["input_type_shape"][:2])
            ys = next(iter(e["args"]["output_type_shape"][0].values()))
            key = (xs[1], xs[2], xs[3], ws[0], ws[2], ws[3], ys[2], ys[3], xs[1] // ws[1])
            total[key] += ms
            nodes[key] += 1.0 / runs
    print(json.dumps({"layers": [[list(k), total[k] / nodes[k]] for k in total], "reorder_ms": reorder}))


def worker(layers, threads, rounds):
    import onnxruntime as ort
    import velk

    out = []
    for path, shape in layers:
        x = {"x": aligned(np.random.default_rng(1).standard_normal((1, shape[0], shape[1], shape[2])))}
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        ref = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
        ours = velk.InferenceSession(path)
        want, got = ref.run(None, x)[0], ours.run(None, x)[0]
        rel = float(np.max(np.abs(got - want)) / np.max(np.abs(want)))
        if not rel <= REL_TOL:
            raise SystemExit(f"{shape}: velk differs from onnxruntime by {rel:.2e} of the largest output")
        times = {"ort": [], "velk": []}
        # velk's outputs stay its own values: inside a network no layer's
        # output is copied out either.
        for _ in range(rounds):
            for name, run in (("ort", ref.run), ("velk", ours.run_with_values)):
                # Long enough that onnxruntime's workers have stopped
                # spinning (20 ms was not: velk's blocks then ran beside
                # them, 3-5 times slower on an 8-core machine).
                if threads > 1:
                    time.sleep(0.2)
                t0, n = time.perf_counter(), 0
                while n < 2 or time.perf_counter() - t0 < 0.02:
                    run(None, x)
                    n += 1
                times[name].append((time.perf_counter() - t0) / n * 1e3)
        out.append({"ort_ms": min(times["ort"]), "velk_ms": min(times["velk"]), "rel_diff": rel})
        del ref, ours
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default="resnet50,inception_v2", help="comma-separated: " + ", ".join(KINDS))
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and 8)")
    parser.add_argument("--all", action="store_true", help="1x1 convolutions as well")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--in-network", action="store_true",
                        help="onnxruntime's times of the layers inside the whole network (its profile)")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--network-worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.network_worker:
        network_worker(args.network_worker[0], int(args.network_worker[1]), 10)
        return
    if args.worker:
        worker(json.loads(args.worker[0]), int(args.worker[1]), int(args.worker[2]))
        return
    with tempfile.TemporaryDirectory() as tmp:
        layers, counts, nets = [], [], {}
        for kind in args.models.split(","):
            net = nets[kind] = os.path.join(tmp, kind + ".onnx")
            make_cnn(kind, net, image=224)
            for shape, count in conv_shapes(net, args.all).items():
                path = os.path.join(tmp, f"{kind}_{len(layers)}.onnx")
                make_layer(shape, path)
                layers.append((path, shape))
                counts.append((kind, count))
        print(f"{'network':13} {'n':>3} {'cin':>5} {'size':>4} {'cout':>5} {'kernel':>6} {'s':>2} {'g':>3} {'threads':>7} "
              f"{'onnxruntime ms':>15} {'velk ms':>8} {'ratio':>6}")
        for t in args.threads or [1, 8]:
            env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t), OPENBLAS_NUM_THREADS="1")
            res = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", json.dumps(layers), str(t),
                                  str(args.rounds)], env=env, check=True, capture_output=True, text=True)
            results = json.loads(res.stdout.strip().splitlines()[-1])
            reorder = {}
            if args.in_network:
                for kind, net in nets.items():
                    res = subprocess.run([sys.executable, os.path.abspath(__file__), "--network-worker", net, str(t)],
                                         env=env, check=True, capture_output=True, text=True)
                    got = json.loads(res.stdout.strip().splitlines()[-1])
                    in_net = {tuple(k): ms for k, ms in got["layers"]}
                    reorder[kind] = got["reorder_ms"]
                    for (_, shape), (k, _), r in zip(layers, counts, results):
                        if k == kind:
                            r["ort_ms"] = in_net[network_key(shape)]
            total = collections.Counter()
            for (path, shape), (kind, count), r in zip(layers, counts, results):
                cin, h, _, cout, kh, kw, strides, _, group = shape
                total[kind, "ort"] += count * r["ort_ms"]
                total[kind, "velk"] += count * r["velk_ms"]
                print(f"{kind:13} {count:>3} {cin:>5} {h:>4} {cout:>5} {f'{kh}x{kw}':>6} {strides[0]:>2} {group:>3} {t:>7} "
                      f"{r['ort_ms']:15.3f} {r['velk_ms']:8.3f} {r['ort_ms'] / r['velk_ms']:6.2f}")
            for kind in dict.fromkeys(k for k, _ in counts):
                o, v = total[kind, "ort"], total[kind, "velk"]
                if kind in reorder:
                    print(f"{kind:13} {'':>3} {'(onnxruntime reorders)':>42} {t:>7} {reorder[kind]:15.3f}")
                    o += reorder[kind]
                print(f"{kind:13} {'sum':>3} {'(each shape times its count)':>42} {t:>7} {o:15.2f} {v:8.2f} {o / v:6.2f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
