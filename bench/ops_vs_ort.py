"""Scatter, Pad, depth-space, normalisation, selection and signal operators
of velk against onnxruntime, in the same process.

Builds one-node models of typical sizes, checks that both runtimes agree,
runs each alternately and prints the median time of each and the ratio
(onnxruntime / velk: above 1 means velk is faster), for velk's `run` and for
`run_with_values` (outputs handed over without a copy).

Each thread count runs in its own process, because velk reads its worker
count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/ops_vs_ort.py
    PYTHONPATH=build/python .venv/bin/python bench/ops_vs_ort.py --threads 1
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np


def make_cases():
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
    return cases


def worker(threads, rounds):
    import onnxruntime as ort
    from onnx import helper

    import velk

    results = []
    for name, node, inputs, feeds, opset in make_cases():
        probe_out = helper.make_tensor_value_info("y", inputs[0].type.tensor_type.elem_type, None)
        probe = helper.make_model(helper.make_graph([node], "g", inputs, [probe_out]),
                                  opset_imports=[helper.make_opsetid("", opset)])
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        ref = ort.InferenceSession(probe.SerializeToString(), opts, providers=["CPUExecutionProvider"])
        want = ref.run(None, feeds)[0]
        declared = helper.make_tensor_value_info("y", inputs[0].type.tensor_type.elem_type, list(want.shape))
        model = helper.make_model(helper.make_graph([node], "g", inputs, [declared]),
                                  opset_imports=[helper.make_opsetid("", opset)])
        ours = velk.InferenceSession(model.SerializeToString())
        np.testing.assert_allclose(ours.run(None, feeds)[0], want, rtol=1e-3, atol=1e-2)
        runs = [ref.run, ours.run, ours.run_with_values]
        times = [[], [], []]
        for _ in range(rounds):
            for fn, t in zip(runs, times):
                time.sleep(0.02)
                t0 = time.perf_counter()
                for _ in range(3):
                    fn(None, feeds)
                t.append((time.perf_counter() - t0) / 3)
        results.append({"case": name, "ort_ms": statistics.median(times[0]) * 1e3,
                        "velk_ms": statistics.median(times[1]) * 1e3,
                        "velk_values_ms": statistics.median(times[2]) * 1e3})
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, action="append", help="thread counts (default: 1 and all cores)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.rounds)
        return
    counts = args.threads or [1, os.cpu_count()]
    print(f"{'case':42} {'threads':>7} {'onnxruntime ms':>15} {'velk run ms':>12} {'ratio':>6} "
          f"{'velk values ms':>15} {'ratio':>6}")
    for t in counts:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(t))
        out = subprocess.run([sys.executable, __file__, "--worker", str(t), "--rounds", str(args.rounds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        for r in json.loads(out.strip().splitlines()[-1]):
            print(f"{r['case']:42} {t:>7} {r['ort_ms']:>15.3f} {r['velk_ms']:>12.3f} "
                  f"{r['ort_ms'] / r['velk_ms']:>6.2f} {r['velk_values_ms']:>15.3f} "
                  f"{r['ort_ms'] / r['velk_values_ms']:>6.2f}")


if __name__ == "__main__":
    main()
