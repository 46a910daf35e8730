"""Initializers that a model lets callers override (an initializer with the
name of a graph input, IR version 4 and later): a fed value is used for its
run, a run without it uses the initializer, and no build-time form of the
weight (packed panels, transposed copies, folds, prepacked blocks, a
branch's prepared weights) ever stands in for a fed value. Compared with
onnxruntime over runs that alternate fed and unfed, at 1 and 8 threads."""
import os
import subprocess
import sys

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import velk

F = TensorProto.FLOAT


def _model(nodes, inputs, overridable, initializers, *, ir_version=8, outputs=("y",)):
    """`inputs` are (name, elem_type, shape); each initializer in
    `overridable` is also declared as a graph input."""
    declared = [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs]
    declared += [helper.make_tensor_value_info(t.name, t.data_type, list(t.dims)) for t in overridable]
    graph = helper.make_graph(nodes, "g", declared, [helper.make_tensor_value_info(o, F, None) for o in outputs],
                              list(overridable) + list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = ir_version
    return model.SerializeToString()


def _f32(rng, *shape):
    return rng.uniform(-1, 1, shape).astype(np.float32)


def _matmul(rng):
    # A product weight the build would pack, one it would fold from a
    # Transpose and one it would fold from an Add of constants.
    k, n = 96, 80
    w, wt, w0 = _f32(rng, k, n), _f32(rng, n, k), _f32(rng, k, n)
    nodes = [helper.make_node("MatMul", ["x", "W"], ["a"]),
             helper.make_node("Transpose", ["Wt"], ["wt_t"], perm=[1, 0]),
             helper.make_node("MatMul", ["x", "wt_t"], ["b"]),
             helper.make_node("Add", ["W0", "C"], ["w0c"]),
             helper.make_node("MatMul", ["x", "w0c"], ["c"]),
             helper.make_node("Sum", ["a", "b", "c"], ["y"])]
    over = [numpy_helper.from_array(w, "W"), numpy_helper.from_array(wt, "Wt"), numpy_helper.from_array(w0, "W0")]
    data = _model(nodes, [("x", F, [5, k])], over, [numpy_helper.from_array(_f32(rng, k, n), "C")])
    return data, {"x": _f32(rng, 5, k)}, {"W": (k, n), "Wt": (n, k), "W0": (k, n)}


def _gemm(rng):
    k, n = 72, 64
    nodes = [helper.make_node("Gemm", ["a", "B", "C"], ["y"], transB=1, alpha=0.5)]
    over = [numpy_helper.from_array(_f32(rng, n, k), "B"), numpy_helper.from_array(_f32(rng, n), "C")]
    return _model(nodes, [("a", F, [6, k])], over, []), {"a": _f32(rng, 6, k)}, {"B": (n, k), "C": (n,)}


def _conv(rng):
    # Conv then BatchNormalization, which the build folds into the Conv when
    # the weight is a constant.
    nodes = [helper.make_node("Conv", ["x", "W", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("BatchNormalization", ["c", "s", "o", "m", "v"], ["y"])]
    consts = [numpy_helper.from_array(_f32(rng, 8), "b"), numpy_helper.from_array(_f32(rng, 8) + 2, "s"),
              numpy_helper.from_array(_f32(rng, 8), "o"), numpy_helper.from_array(_f32(rng, 8), "m"),
              numpy_helper.from_array(np.abs(_f32(rng, 8)) + 0.5, "v")]
    over = [numpy_helper.from_array(_f32(rng, 8, 3, 3, 3), "W")]
    return _model(nodes, [("x", F, [1, 3, 9, 9])], over, consts), {"x": _f32(rng, 1, 3, 9, 9)}, {"W": (8, 3, 3, 3)}


def _matmul_nbits(rng):
    k, n, block = 128, 48, 32
    b = rng.integers(0, 256, (n, k // block, block // 2), dtype=np.uint8)
    scales = rng.uniform(0.01, 0.1, (n * (k // block),)).astype(np.float32)
    nodes = [helper.make_node("MatMulNBits", ["a", "B", "S"], ["y"], domain="com.microsoft", K=k, N=n, bits=4,
                              block_size=block)]
    over = [numpy_helper.from_array(b, "B"), numpy_helper.from_array(scales, "S")]
    return (_model(nodes, [("a", F, [4, k])], over, []), {"a": _f32(rng, 4, k)},
            {"B": (n, k // block, block // 2), "S": (n * (k // block),)})


def _if_branch(rng):
    # Both branches read the outer W as a product's weight, which a branch
    # built with the session prepares (and may give up) at load.
    k, n = 64, 48
    def branch(name, second):
        return helper.make_graph([helper.make_node("MatMul", ["x", "W"], [f"{name}_p"]),
                                  helper.make_node(second, [f"{name}_p"], [f"{name}_y"])], name, [],
                                 [helper.make_tensor_value_info(f"{name}_y", F, None)])
    nodes = [helper.make_node("If", ["cond"], ["y"], then_branch=branch("then", "Relu"),
                              else_branch=branch("else", "Neg"))]
    over = [numpy_helper.from_array(_f32(rng, k, n), "W")]
    data = _model(nodes, [("cond", TensorProto.BOOL, []), ("x", F, [3, k])], over, [])
    return data, {"x": _f32(rng, 3, k)}, {"W": (k, n)}


CASES = {"matmul": _matmul, "gemm": _gemm, "conv": _conv, "matmul_nbits": _matmul_nbits, "if": _if_branch}


def _schedule(name):
    """The model, and per run the feed: the base feed, then a fed value for
    some overridable inputs (every other run feeds none). A fed name is
    given the same array object each time, its contents changed in place."""
    rng = np.random.default_rng(sorted(CASES).index(name) + 11)
    data, base, over = CASES[name](rng)
    names = sorted(over)
    held = {o: np.empty(shape, np.uint8 if name == "matmul_nbits" and o == "B" else np.float32)
            for o, shape in over.items()}
    runs = []
    for step in range(8):
        feed = dict(base)
        if name == "if":
            feed["cond"] = np.array(step % 4 < 2)
        if step % 2 == 1:
            chosen = names if step % 4 == 1 else names[:1]
            for o in chosen:
                if held[o].dtype == np.uint8:
                    fresh = rng.integers(0, 256, held[o].shape, dtype=np.uint8)
                elif o == "S":
                    fresh = rng.uniform(0.01, 0.1, held[o].shape).astype(np.float32)
                else:
                    fresh = _f32(rng, *held[o].shape)
                feed[o] = (held[o], fresh)
        runs.append(feed)
    return data, runs


def _resolve(feed):
    """The feed as a run takes it: each held array takes its new contents."""
    out = {}
    for key, value in feed.items():
        if isinstance(value, tuple):
            value[0][...] = value[1]
            value = value[0]
        out[key] = value
    return out


def _velk_outputs(names):
    results = {}
    for name in names:
        data, runs = _schedule(name)
        session = velk.InferenceSession(data)
        for i, feed in enumerate(runs):
            results[f"{name}/{i}"] = session.run(None, _resolve(feed))[0]
    return results


_CHILD = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import test_overridable_initializers as t
np.savez(sys.argv[2], **t._velk_outputs(sys.argv[3].split(",")))
"""


def test_fed_values_win_and_unfed_runs_use_the_initializer_at_1_and_8_threads(tmp_path):
    want = {}
    for name in CASES:
        data, runs = _schedule(name)
        session = ort.InferenceSession(data, providers=["CPUExecutionProvider"])
        for i, feed in enumerate(runs):
            want[f"{name}/{i}"] = session.run(None, _resolve(feed))[0]
    for threads in (1, 8):
        out = tmp_path / f"t{threads}.npz"
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads))
        subprocess.run([sys.executable, "-c", _CHILD, os.path.dirname(__file__), str(out), ",".join(CASES)],
                       env=env, check=True)
        got = np.load(out)
        for key, expected in want.items():
            np.testing.assert_allclose(got[key], expected, rtol=1e-4, atol=1e-4, err_msg=f"{key} at {threads} threads")


def test_get_inputs_lists_only_what_a_caller_must_feed():
    data, runs = _schedule("matmul")
    session = velk.InferenceSession(data)
    assert [i.name for i in session.get_inputs()] == ["x"]
    assert session.input_names == ["x"]
    # A name that is neither an input nor an overridable initializer is still refused.
    with pytest.raises(ValueError, match=r'unknown input "C" in input_feed. Model inputs are: \["x"\]'):
        session.run(None, {"x": runs[0]["x"], "C": np.zeros((96, 80), np.float32)})
    # A fed value of other extents or type than the initializer's is refused,
    # and the session runs on.
    with pytest.raises(ValueError, match=r"input W: shape mismatch \(expected \[96, 80\], got \[96, 81\]\)"):
        session.run(None, {"x": runs[0]["x"], "W": np.zeros((96, 81), np.float32)})
    with pytest.raises(ValueError, match=r"input W: dtype mismatch \(expected Float32, got Float64\)"):
        session.run(None, {"x": runs[0]["x"], "W": np.zeros((96, 80), np.float64)})
    want = ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, {"x": runs[0]["x"]})[0]
    np.testing.assert_allclose(session.run(None, {"x": runs[0]["x"]})[0], want, rtol=1e-4, atol=1e-4)


def test_before_ir_version_4_initializers_listed_as_inputs_are_constants():
    # As onnxruntime reads such a model: the initializer is no input at all.
    rng = np.random.default_rng(3)
    w = numpy_helper.from_array(_f32(rng, 8, 8), "W")
    data = _model([helper.make_node("MatMul", ["x", "W"], ["y"])], [("x", F, [2, 8])], [w], [], ir_version=3)
    x = _f32(rng, 2, 8)
    session = velk.InferenceSession(data)
    assert [i.name for i in session.get_inputs()] == ["x"]
    np.testing.assert_allclose(session.run(None, {"x": x})[0], x @ numpy_helper.to_array(w), rtol=1e-5, atol=1e-5)
    with pytest.raises(ValueError, match=r'unknown input "W" in input_feed. Model inputs are: \["x"\]'):
        session.run(None, {"x": x, "W": np.eye(8, dtype=np.float32)})
