"""Weights read only as the packed operand of fixed-shape products lose their
original bytes at session build; the products, and every other reader of a
weight that keeps its bytes, still compute the same results."""
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import velk


def _model(rng):
    w = rng.standard_normal((64, 48)).astype(np.float32)  # products only
    v = rng.standard_normal((48, 48)).astype(np.float32)  # a product and an Add
    u = rng.standard_normal((64, 48)).astype(np.float32)  # a single-row product
    nodes = [helper.make_node("MatMul", ["X", "W"], ["Y"]),
             helper.make_node("MatMul", ["Y", "V"], ["S"]),
             helper.make_node("Add", ["V", "Q"], ["T"]),
             helper.make_node("MatMul", ["x1", "U"], ["R"]),
             helper.make_node("MatMul", ["X2", "W"], ["P"])]
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [48, 64]),
         helper.make_tensor_value_info("Q", TensorProto.FLOAT, [48, 48]),
         helper.make_tensor_value_info("x1", TensorProto.FLOAT, [1, 64]),
         helper.make_tensor_value_info("X2", TensorProto.FLOAT, [2, 20, 64])],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("S", "T", "R", "P")],
        [numpy_helper.from_array(w, "W"), numpy_helper.from_array(v, "V"), numpy_helper.from_array(u, "U")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model, w, v, u


@pytest.mark.parametrize("external", [False, True], ids=["inline", "external-data"])
def test_products_over_released_weights_match_numpy(tmp_path, external):
    rng = np.random.default_rng(3)
    model, w, v, u = _model(rng)
    path = os.path.join(tmp_path, "m.onnx")
    onnx.save(model, path, save_as_external_data=external, all_tensors_to_one_file=True, location="m.bin",
              size_threshold=0)
    session = velk.InferenceSession(path)
    feeds = {"X": rng.standard_normal((48, 64)).astype(np.float32),
             "Q": rng.standard_normal((48, 48)).astype(np.float32),
             "x1": rng.standard_normal((1, 64)).astype(np.float32),
             "X2": rng.standard_normal((2, 20, 64)).astype(np.float32)}
    want = [(feeds["X"] @ w) @ v, v + feeds["Q"], feeds["x1"] @ u, feeds["X2"] @ w]
    for _ in range(2):
        got = session.run(None, feeds)
        for g, e in zip(got, want):
            np.testing.assert_allclose(g, e, rtol=1e-4, atol=1e-4)


def _keep_as_outputs(nodes, outputs, names):
    """Makes each weight in `names` a graph output too, so that it keeps its bytes."""
    for name in names:
        nodes.append(helper.make_node("Identity", [name], [name + "_out"]))
        outputs.append(helper.make_tensor_value_info(name + "_out", TensorProto.FLOAT, None))


def _run_time_rows_model(rng, keep_originals):
    """X [batch, seq, 2048] through a large weight (wide enough for the few-row
    product over its transpose), a MatMul + Add pair, a small weight, and a
    weight that an Add also reads. With keep_originals every weight is also a
    graph output, so each keeps its bytes while the products read it the same
    way."""
    big = rng.standard_normal((2048, 2049)).astype(np.float32)
    bias = rng.standard_normal((2049,)).astype(np.float32)
    small = rng.standard_normal((2049, 64)).astype(np.float32)
    shared = rng.standard_normal((64, 64)).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["X", "Wbig"], ["h"]),
             helper.make_node("Add", ["h", "bias"], ["y"]),
             helper.make_node("MatMul", ["y", "Wsmall"], ["z"]),
             helper.make_node("MatMul", ["z", "Wshared"], ["P"]),
             helper.make_node("Add", ["Wshared", "Q"], ["T"])]
    outputs = [helper.make_tensor_value_info("P", TensorProto.FLOAT, ["batch", "seq", 64]),
               helper.make_tensor_value_info("T", TensorProto.FLOAT, [64, 64])]
    if keep_originals:
        _keep_as_outputs(nodes, outputs, ("Wbig", "Wsmall"))
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, ["batch", "seq", 2048]),
         helper.make_tensor_value_info("Q", TensorProto.FLOAT, [64, 64])],
        outputs,
        [numpy_helper.from_array(a, n) for a, n in
         ((big, "Wbig"), (bias, "bias"), (small, "Wsmall"), (shared, "Wshared"))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model, (big, bias, small, shared)


def test_run_time_row_counts_over_released_weights_give_the_bits_of_kept_ones():
    model, (big, bias, small, shared) = _run_time_rows_model(np.random.default_rng(5), keep_originals=False)
    kept_model, _ = _run_time_rows_model(np.random.default_rng(5), keep_originals=True)
    released = velk.InferenceSession(model.SerializeToString())
    rng = np.random.default_rng(6)
    q = rng.standard_normal((64, 64)).astype(np.float32)
    # One row, a few rows, many rows, rows folded from two batches; one row
    # again after the packed product ran.
    for batch, seq in ((1, 1), (1, 4), (1, 128), (2, 3), (1, 1)):
        x = rng.standard_normal((batch, seq, 2048)).astype(np.float32)
        got_p, got_t = released.run(["P", "T"], {"X": x, "Q": q})
        # A fresh session with its originals for every shape: nothing it
        # caches can have come from the released one.
        kept = velk.InferenceSession(kept_model.SerializeToString())
        want_p, want_t = kept.run(["P", "T"], {"X": x, "Q": q})
        assert np.array_equal(got_p, want_p), (batch, seq)
        assert np.array_equal(got_t, shared + q)
        np.testing.assert_allclose(got_p, ((x @ big + bias) @ small) @ shared, rtol=1e-3, atol=1e-2)


def test_fixed_order_kernels_chosen_after_build_still_read_released_weights(monkeypatch):
    # The kernel choice is read on every run: switching to the fixed-order
    # kernels after the weights gave up their bytes must not read them.
    rng = np.random.default_rng(4)
    model, w, v, u = _model(rng)
    session = velk.InferenceSession(model.SerializeToString())
    feeds = {"X": rng.standard_normal((48, 64)).astype(np.float32),
             "Q": rng.standard_normal((48, 48)).astype(np.float32),
             "x1": rng.standard_normal((1, 64)).astype(np.float32),
             "X2": rng.standard_normal((2, 20, 64)).astype(np.float32)}
    monkeypatch.setenv("VELK_CPU_GEMM_BACKEND", "simd")
    got = session.run(None, feeds)
    want = [(feeds["X"] @ w) @ v, v + feeds["Q"], feeds["x1"] @ u, feeds["X2"] @ w]
    for g, e in zip(got, want):
        np.testing.assert_allclose(g, e, rtol=1e-4, atol=1e-4)


def _conv_model(rng, keep_originals):
    """X [1, 8, 10, 10] through a 3x3 Conv, a strided 1x1 Conv, a Conv over
    a 5x5 plane with 128 output channels (channel-lane tiles) and a grouped
    Conv; with keep_originals every weight is also a graph output."""
    weights = {"W1": rng.standard_normal((16, 8, 3, 3)), "W2": rng.standard_normal((128, 16, 1, 1)),
               "W3": rng.standard_normal((128, 128, 3, 3)) * 0.1, "W4": rng.standard_normal((128, 32, 1, 1))}
    nodes = [helper.make_node("Conv", ["X", "W1"], ["a"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["a"], ["r"]),
             helper.make_node("Conv", ["r", "W2"], ["b"], strides=[2, 2]),
             helper.make_node("Conv", ["b", "W3"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Conv", ["c", "W4"], ["Y"], group=4)]
    outputs = [helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)]
    if keep_originals:
        _keep_as_outputs(nodes, outputs, weights)
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 8, 10, 10])],
                              outputs, [numpy_helper.from_array(w.astype(np.float32), n) for n, w in weights.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def test_convolutions_over_released_weights_give_the_bits_of_kept_ones():
    released = velk.InferenceSession(_conv_model(np.random.default_rng(7), False).SerializeToString())
    kept = velk.InferenceSession(_conv_model(np.random.default_rng(7), True).SerializeToString())
    x = np.random.default_rng(8).standard_normal((1, 8, 10, 10)).astype(np.float32)
    for _ in range(2):
        assert np.array_equal(released.run(["Y"], {"X": x})[0], kept.run(["Y"], {"X": x})[0])


def _decode_model(rng, keep_originals):
    """A decode step: X [1, seq, 64] through two weights, the first product's
    rows appended to a cache that grows from run to run; with keep_originals
    the weights are also graph outputs and keep their bytes."""
    w = rng.standard_normal((64, 48)).astype(np.float32)
    v = rng.standard_normal((48, 2049)).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["X", "W"], ["h"]),
             helper.make_node("Unsqueeze", ["h", "axes"], ["h4"]),
             helper.make_node("Concat", ["past", "h4"], ["present"], axis=2),
             helper.make_node("MatMul", ["h", "V"], ["y"])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "seq", 2049]),
               helper.make_tensor_value_info("present", TensorProto.FLOAT, [1, 1, "total", 48])]
    if keep_originals:
        _keep_as_outputs(nodes, outputs, ("W", "V"))
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, "seq", 64]),
         helper.make_tensor_value_info("past", TensorProto.FLOAT, [1, 1, "past_len", 48])],
        outputs, [numpy_helper.from_array(w, "W"), numpy_helper.from_array(v, "V"),
                  numpy_helper.from_array(np.array([1], np.int64), "axes")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model, w, v


def test_decode_loop_weights_kept_as_one_form_give_the_bits_of_kept_ones():
    # A prompt of many rows, then single-row steps and a few rows at once:
    # every product reads the one form the weights keep.
    model, w, v = _decode_model(np.random.default_rng(7), keep_originals=False)
    kept_model, _, _ = _decode_model(np.random.default_rng(7), keep_originals=True)
    released = velk.InferenceSession(model.SerializeToString())
    kept = velk.InferenceSession(kept_model.SerializeToString())
    rng = np.random.default_rng(8)
    past = np.zeros((1, 1, 0, 48), np.float32)
    for seq in (40, 1, 1, 5, 1):
        x = rng.standard_normal((1, seq, 64)).astype(np.float32)
        got_y, got_present = released.run(["y", "present"], {"X": x, "past": past})
        want_y, want_present = kept.run(["y", "present"], {"X": x, "past": past})
        assert np.array_equal(got_y, want_y) and np.array_equal(got_present, want_present), seq
        np.testing.assert_allclose(got_y, (x @ w) @ v, rtol=1e-3, atol=1e-3)
        past = got_present
