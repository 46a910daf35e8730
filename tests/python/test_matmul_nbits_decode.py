"""One-row MatMulNBits products on the decode pools: the same bits whatever
pool or thread count runs them, the named pool threads, the decode-step
marking of a session run, the tile path against a numpy model of its
formula, and the once-only notices. The pool settings are read once per
process, so each setting runs in its own interpreter."""
import json
import os
import subprocess
import sys

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from test_matmul_nbits import Weight, nbits_model

F = np.float32
HERE = os.path.dirname(os.path.abspath(__file__))

# Runs each model (saved .onnx) on its saved activation and stores the
# output; with "steps", feeds a growing "past" input so that later runs are
# decode steps. Prints the thread names of the process afterwards.
RUNNER = r"""
import json, os, sys
import numpy as np
import velk
job = json.loads(sys.argv[1])
for case in job["cases"]:
    sess = velk.InferenceSession(open(case["model"], "rb").read())
    a = np.load(case["a"])
    for step in range(max(1, job["steps"])):
        feeds = {"a": a}
        if job.get("steps"):
            feeds["past"] = np.zeros((step + 1,), np.float32)
        y = sess.run(None, feeds)[0]
    np.save(case["out"], y)
names = []
for t in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{t}/comm") as f:
        names.append(f.read().strip())
print(json.dumps(sorted(names)))
"""


def run_cases(tmp_path, cases, env, steps=0, tag="run"):
    """Runs the cases in a fresh interpreter under `env`; returns the outputs,
    the thread names and the captured standard error."""
    job = {"cases": [], "steps": steps}
    for i, (model, a) in enumerate(cases):
        mp, ap = tmp_path / f"m{i}.onnx", tmp_path / f"a{i}.npy"
        mp.write_bytes(model)
        np.save(ap, a)
        job["cases"].append({"model": str(mp), "a": str(ap), "out": str(tmp_path / f"{tag}{i}.npy")})
    environ = dict(os.environ, **env)
    environ["PYTHONPATH"] = os.pathsep.join(p for p in [environ.get("PYTHONPATH", ""), HERE] if p)
    done = subprocess.run([sys.executable, "-c", RUNNER, json.dumps(job)], env=environ, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    outs = [np.load(c["out"]) for c in job["cases"]]
    return outs, json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def one_row_cases():
    # Large enough that the columns split over the pool's threads.
    cases = []
    for bits, level, zp, bs in [(4, 0, False, 32), (4, 0, True, 64), (4, 4, False, 32), (4, 4, True, 32),
                                (8, 0, True, 32), (8, 2, False, 64), (2, 0, True, 64)]:
        w = Weight(512, 1037, bits, bs, zp, False, seed=bits * 10 + level)
        a = np.random.default_rng(bits + level).uniform(-1, 1, (1, 512)).astype(F)
        model, _ = nbits_model(w, a.shape, accuracy_level=level)
        cases.append((model, a))
    return cases


def test_decode_thread_budgets_give_the_same_bits(tmp_path):
    cases = one_row_cases()
    inline, names0, _ = run_cases(tmp_path, cases, {"CORVANE_CPU_DECODE_THREADS": "0"}, tag="inline")
    pooled, names4, err4 = run_cases(tmp_path, cases, {"CORVANE_CPU_DECODE_THREADS": "4"}, tag="pooled")
    for (model, a), x, y in zip(cases, inline, pooled):
        np.testing.assert_array_equal(x, y)
        (want,) = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, {"a": a})
        np.testing.assert_allclose(y, want, rtol=2e-3, atol=2e-3 * np.abs(want).max())
    # The bounded decode pool: a budget of 4 is capped at the CPUs the
    # process may use, and the calling thread is one of the participants, so
    # min(4, CPUs) - 1 workers "corvane-decode-{i}" (the kernel keeps 15
    # characters of a thread name); none without a budget.
    budget = min(4, len(os.sched_getaffinity(0)))
    assert [n for n in names4 if n.startswith("corvane-decode")] == ["corvane-decode-"] * (budget - 1)
    # The task pool follows the same capped budget, and says so.
    assert sorted(n for n in names4 if n.startswith("tolv-prefill")) == [f"tolv-prefill-{i}" for i in range(budget - 1)]
    assert (f"corvane: CPU decode budget {budget} bounded the global data-parallel pool, capping prefill "
            f"parallelism at {budget} workers\n") in err4
    assert not any(n.startswith("corvane-decode") for n in names0)


def growing_model(w, accuracy_level=0):
    """The MatMulNBits node beside a "past" input of growing length, so that
    consecutive runs are steps of a decode loop."""
    names, arrays = w.inputs()
    node = helper.make_node("MatMulNBits", ["a"] + names, ["y"], domain="com.microsoft", K=w.k, N=w.n, bits=w.bits,
                            block_size=w.bs, accuracy_level=accuracy_level)
    total = helper.make_node("ReduceSum", ["past"], ["total"], keepdims=1)
    graph = helper.make_graph(
        [node, total], "decode",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, w.k]),
         helper.make_tensor_value_info("past", TensorProto.FLOAT, ["past_len"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, w.n]),
         helper.make_tensor_value_info("total", TensorProto.FLOAT, [1])],
        [numpy_helper.from_array(v, k) for k, v in arrays.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 9
    return model.SerializeToString()


def test_decode_steps_on_the_persistent_pool_give_the_same_bits(tmp_path):
    cases = []
    for bits, level in [(4, 0), (4, 4), (8, 0)]:
        w = Weight(512, 1037, bits, 32, True, False, seed=bits + level)
        a = np.random.default_rng(level).uniform(-1, 1, (1, 512)).astype(F)
        cases.append((growing_model(w, level), a))
    env = {"CORVANE_CPU_DECODE_THREADS": "4"}
    flat, names_flat, _ = run_cases(tmp_path, cases, dict(env, CORVANE_CPU_DECODE_PERSISTENT_POOL="0"), steps=4,
                                    tag="flat")
    pool, names_pool, _ = run_cases(tmp_path, cases, dict(env, CORVANE_CPU_DECODE_PERSISTENT_POOL="1"), steps=4,
                                    tag="pool")
    for x, y in zip(flat, pool):
        np.testing.assert_array_equal(x, y)
    # Decode steps built and used the persistent pool, unless the process may
    # use only one CPU (its spinning workers would starve the dispatching
    # thread, so decode stays flat); the flat path never.
    assert any(n.startswith("corvane-spmd-n0") for n in names_pool) == (len(os.sched_getaffinity(0)) > 1)
    assert not any(n.startswith("corvane-spmd") for n in names_flat)


def test_numa_split_request_is_explained_once(tmp_path):
    w = Weight(256, 300, 4, 32, False, False, seed=7)
    a = np.random.default_rng(7).uniform(-1, 1, (1, 256)).astype(F)
    cases = [(growing_model(w), a), (growing_model(w, 4), a)]
    _, _, err = run_cases(tmp_path, cases, {"CORVANE_CPU_DECODE_AFFINITY": "numa-split"}, steps=4)
    notice = ("corvane: numa-split decode unavailable; host exposes no multi-node topology (single node or a "
              "platform without discoverable NUMA topology); numa-split falls back to flat single-node decode\n")
    assert err.count("numa-split decode unavailable") == 1
    assert notice in err


def round_half_away(x):
    t = np.trunc(x)
    d = x - t
    return t + (d >= F(0.5)) - (d <= F(-0.5))


def tile_model(w, a):
    """The one-row tile product in numpy: the row quantised to 8 bits with
    its own zero point, each block's bracket in integers, the f32 steps in
    the product's order."""
    k, bs, n = w.k, w.bs, w.n
    g = -(-k // bs)
    half = 1 << (w.bits - 1)
    lo, hi = min(F(0), a.min()), max(F(0), a.max())
    f = F(255) / (hi - lo) if lo != hi else F(1)
    u, v = F(-128) - lo * f, F(127) - hi * f
    za = int(np.clip(round_half_away(u if u + v > 0 else v), -128, 127))
    qa = np.full(g * bs, za, np.int64)
    qa[:k] = np.clip(round_half_away(a[0] * f).astype(np.int64) + za, -128, 127)
    d = F(1) / f
    vals = np.zeros((n, g * bs), np.int64)
    vals[:, :k] = w.q.astype(np.int64) - half
    z = w.z.astype(np.int64) if w.z is not None else np.full((n, g), half, np.int64)
    adj = half - z if w.z is not None else np.zeros((n, g), np.int64)
    out = np.zeros(n, F)
    for b in range(g):
        sl = slice(b * bs, (b + 1) * bs)
        real = slice(b * bs, min(k, (b + 1) * bs))
        sumw = vals[:, real].sum(axis=1)
        asum, count = qa[real].sum(), real.stop - real.start
        bracket = vals[:, sl] @ qa[sl] - za * sumw + adj[:, b] * (asum - za * count)
        out = out + (w.scales[:, b].astype(F) * d) * bracket.astype(np.int32).astype(F)
    return out[None, :]


def int8_model(w, a):
    """The "int8 prepack" product in numpy: per-block symmetric 8-bit rows,
    integer block sums, then Σ_b (sa · s) · float(E) in block order."""
    k, bs, n = w.k, w.bs, w.n
    g = -(-k // bs)
    padded = np.zeros(g * bs, F)
    padded[:k] = a[0]
    blocks = padded.reshape(g, bs)
    amax = np.abs(blocks).max(axis=1)
    r = np.where(amax == 0, F(0), F(127) / np.where(amax == 0, F(1), amax)).astype(F)
    qa = np.clip(round_half_away(blocks * r[:, None]), -127, 127).astype(np.int64)
    sa = (amax / F(127)).astype(F)
    z = w.z.astype(np.int64) if w.z is not None else np.full((n, g), 8, np.int64)
    q = np.zeros((n, g * bs), np.int64)
    q[:, :k] = w.q
    out = np.zeros(n, F)
    for b in range(g):
        sl = slice(b * bs, (b + 1) * bs)
        wv = q[:, sl] - z[:, b:b + 1]
        wv[:, max(0, k - b * bs):] = 0
        e = (qa[b] + 128) @ wv.T - 128 * wv.sum(axis=1)
        out = out + (sa[b] * w.scales[:, b].astype(F)) * e.astype(np.int32).astype(F)
    return out[None, :]


@pytest.mark.parametrize("bits,zp,bs,k", [(4, False, 32, 512), (4, True, 64, 200), (8, False, 32, 96),
                                          (8, True, 64, 300)])
def test_tile_path_against_its_formula(tmp_path, bits, zp, bs, k):
    w = Weight(k, 70, bits, bs, zp, False, seed=k + bits)
    a = np.random.default_rng(bits + bs).uniform(-2, 1, (1, k)).astype(F)
    model, _ = nbits_model(w, a.shape, accuracy_level=4)
    direct, _, _ = run_cases(tmp_path, [(model, a)], {"CORVANE_CPU_ARM64_INT4_DIRECT": "1"}, tag="direct")
    np.testing.assert_array_equal(direct[0], tile_model(w, a))
    if bits == 4:
        # Without the switch the same node takes the "int8 prepack" product.
        default, _, _ = run_cases(tmp_path, [(model, a)], {}, tag="default")
        np.testing.assert_array_equal(default[0], int8_model(w, a))


@pytest.mark.parametrize("setting,printed", [("1", True), ("0", False), ("  ", False)])
def test_dense_weight_phases_are_profiled(tmp_path, setting, printed):
    # Group indices take the dense paths: one row keeps an N × K weight
    # ("dequant-nk"), three rows build a K × N one per run ("dequant-kn").
    w = Weight(64, 24, 4, 32, True, True, seed=9)
    one, _ = nbits_model(w, (1, 64))
    three, _ = nbits_model(w, (3, 64))
    a1 = np.random.default_rng(1).uniform(-1, 1, (1, 64)).astype(F)
    a3 = np.random.default_rng(3).uniform(-1, 1, (3, 64)).astype(F)
    outs, _, err = run_cases(tmp_path, [(one, a1), (three, a3)], {"CORVANE_PROFILE_MM": setting})
    np.testing.assert_allclose(outs[1], a3 @ w.dense.T, rtol=1e-4, atol=1e-4)
    lines = [line for line in err.splitlines() if line.startswith("[mm_prepack]")]
    if not printed:
        assert lines == []
        return
    weight_bytes = 24 * 2 * 16
    assert len(lines) == 2
    assert lines[0].startswith("[mm_prepack] phase=dequant-nk calls=1 prepack_total=")
    assert f"cum_bytes={weight_bytes} this=" in lines[0] and lines[0].endswith(f"this_bytes={weight_bytes}")
    assert lines[1].startswith("[mm_prepack] phase=dequant-kn calls=2 prepack_total=")
    assert f"cum_bytes={2 * weight_bytes} this=" in lines[1]
