"""Ratio-4 CompressedSparseAttention against dense attention over the same
context, both run by velk in the same process.

One decode step (one new token) of a layer with 8 query heads of size 512 at
the end of a 32,768-token context: the compressed path reads the 8,191 past
records (hybrid FP8/BF16) and index keys (FP4), scores every record with 4
index heads, keeps the top 512 and attends to them plus a dense window of 128
rows; the dense path is the default-domain Attention over all 32,768 key/value
rows (one shared key/value head). The median times and the saving
(dense / compressed) are printed for 1 thread and all cores (or the counts
given with --threads); each count runs in its own process, because velk reads
its worker count (CORVANE_CPU_TASK_THREADS) once per process:

    PYTHONPATH=build/python .venv/bin/python bench/sparse_attention_vs_dense.py
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

T, H, D, IH, ID, TOPK = 32768, 8, 512, 4, 128, 512


def valid_records(rng, count, width, block, blocks):
    recs = rng.integers(0, 0x7F, (1, count, width), dtype=np.uint8)  # no NaN codes
    recs |= rng.integers(0, 2, recs.shape, dtype=np.uint8) << 7
    for k in range(blocks):
        recs[:, :, block * k] = rng.integers(118, 128, (1, count), dtype=np.uint8)
    return recs


def compressed_case(rng):
    from onnx import TensorProto, helper

    P = (T - 1) // 4
    feeds = {
        "query": rng.standard_normal((1, 1, H, D), dtype=np.float32) / 8,
        "current_kv": rng.standard_normal((1, 128, D), dtype=np.float32) / 8,
        "ckv": rng.standard_normal((1, 1, 2 * D), dtype=np.float32),
        "gate": rng.standard_normal((1, 1, 2 * D), dtype=np.float32),
        "ape": np.zeros((4, 2 * D), np.float32), "norm": np.ones(D, np.float32),
        "past": valid_records(rng, P, 583, 65, 7),
        "carry": np.concatenate([np.zeros((1, 8, 1, 2 * D), np.float32),
                                 np.full((1, 8, 1, 2 * D), -np.inf, np.float32)], 2),
        "seqlens": np.array([T - 1], np.int32), "total": np.array(T, np.int64),
        "sink": np.zeros(H, np.float32),
        "iq": rng.standard_normal((1, 1, IH, ID), dtype=np.float32),
        "iw": rng.standard_normal((1, 1, IH), dtype=np.float32),
        "ickv": rng.standard_normal((1, 1, 2 * ID), dtype=np.float32),
        "igate": rng.standard_normal((1, 1, 2 * ID), dtype=np.float32),
        "iape": np.zeros((4, 2 * ID), np.float32), "inorm": np.ones(ID, np.float32),
        "past_index": valid_records(rng, P, 68, 17, 4),
        "index_carry": np.concatenate([np.zeros((1, 8, 1, 2 * ID), np.float32),
                                       np.full((1, 8, 1, 2 * ID), -np.inf, np.float32)], 2),
    }
    # Positions of the unfinished block (the three before the new token) hold scores.
    feeds["carry"][0, 4:7, 1] = 0
    feeds["index_carry"][0, 4:7, 1] = 0
    N = T // 4
    node = helper.make_node(
        "CompressedSparseAttention", list(feeds), ["Y", "present", "present_carry", "present_index",
                                                  "present_index_carry"],
        domain="pkg.velk", num_heads=H, head_dim=D, qk_rope_head_dim=64, compression_ratio=4,
        cache_format="fp8_e4m3_block64", index_num_heads=IH, index_head_dim=ID, index_topk=TOPK)
    outs = [("Y", TensorProto.FLOAT, [1, 1, H, D]), ("present", TensorProto.UINT8, [1, N, 583]),
            ("present_carry", TensorProto.FLOAT, [1, 8, 2, 2 * D]), ("present_index", TensorProto.UINT8, [1, N, 68]),
            ("present_index_carry", TensorProto.FLOAT, [1, 8, 2, 2 * ID])]
    return node, feeds, outs


def dense_case(rng):
    from onnx import TensorProto, helper

    feeds = {"q": rng.standard_normal((1, H, 1, D), dtype=np.float32),
             "k": rng.standard_normal((1, 1, T, D), dtype=np.float32),
             "v": rng.standard_normal((1, 1, T, D), dtype=np.float32)}
    node = helper.make_node("Attention", ["q", "k", "v"], ["Y"], q_num_heads=H, kv_num_heads=1)
    return node, feeds, [("Y", TensorProto.FLOAT, [1, H, 1, D])]


def session(node, feeds, outs):
    from onnx import helper

    import velk

    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items()]
    outputs = [helper.make_tensor_value_info(n, t, s) for n, t, s in outs]
    model = helper.make_model(helper.make_graph([node], "g", inputs, outputs),
                              opset_imports=[helper.make_opsetid("", 23), helper.make_opsetid("pkg.velk", 1)])
    model.ir_version = 10
    return velk.InferenceSession(model.SerializeToString())


def median_ms(sess, feeds, rounds):
    sess.run(None, feeds)
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        sess.run(None, feeds)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def measure(rounds):
    rng = np.random.default_rng(0)
    result = {}
    for name, make in [("compressed", compressed_case), ("dense", dense_case)]:
        node, feeds, outs = make(rng)
        result[name] = median_ms(session(node, feeds, outs), feeds, rounds)
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        measure(args.rounds)
        return
    print(f"decode step at {T} tokens: ratio-4 CompressedSparseAttention (top {TOPK}) vs dense Attention")
    for threads in args.threads.split(","):
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=threads)
        out = subprocess.run([sys.executable, __file__, "--child", "--rounds", str(args.rounds)], env=env,
                             capture_output=True, text=True, check=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print(f"threads={threads:>3}  compressed {r['compressed']:8.2f} ms  dense {r['dense']:8.2f} ms  "
              f"saving x{r['dense'] / r['compressed']:.2f}")


if __name__ == "__main__":
    main()
