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
