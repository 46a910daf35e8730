"""The convolutional networks of the benchmark, at a small size: every
output equals onnxruntime's within 1e-4 of the largest magnitude, on the
whole road (fusions, convolution bodies, pools, Concat, channel shuffle)."""
import os
import sys

import ml_dtypes
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
from cnn_models import KINDS, make_cnn  # noqa: E402

import velk  # noqa: E402

ort = pytest.importorskip("onnxruntime")


@pytest.mark.parametrize("kind", KINDS)
def test_network_matches_onnxruntime(tmp_path, kind):
    path = str(tmp_path / f"{kind}.onnx")
    make_cnn(kind, path, image=64, width=0.5)
    x = {"x": np.random.default_rng(1).standard_normal((1, 3, 64, 64)).astype(np.float32)}
    want = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, x)[0]
    session = velk.InferenceSession(path)
    for _ in range(2):  # the second run reads the weights as packed by the first
        got = session.run(None, x)[0]
        assert got.shape == want.shape
        assert np.max(np.abs(got - want)) <= 1e-4 * np.max(np.abs(want))


def half_network(dtype, weights_as_inputs):
    """Two 3 x 3 convolutions with Relu in half precision between Casts, as
    onnxconverter-common's float16 conversion writes a network: constant
    half weights, or the same weights fed at run time."""
    elem = TensorProto.FLOAT16 if dtype == np.float16 else TensorProto.BFLOAT16
    rng = np.random.default_rng(3)
    weights = {"w1": rng.standard_normal((16, 8, 3, 3)) * 0.2, "b1": rng.standard_normal(16) * 0.1,
               "w2": rng.standard_normal((8, 16, 3, 3)) * 0.2, "b2": rng.standard_normal(8) * 0.1}
    weights = {k: v.astype(np.float32).astype(dtype) for k, v in weights.items()}
    nodes = [helper.make_node("Cast", ["x"], ["h"], to=elem),
             helper.make_node("Conv", ["h", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"]),
             helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1], strides=[2, 2]),
             helper.make_node("Relu", ["c2"], ["r2"]),
             helper.make_node("Cast", ["r2"], ["y"], to=TensorProto.FLOAT)]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 8, "h", "w"])]
    inits = []
    for name, v in weights.items():
        if weights_as_inputs:
            inputs.append(helper.make_tensor_value_info(name, elem, list(v.shape)))
        else:
            inits.append(helper.make_tensor(name, elem, list(v.shape), v.view(np.uint16).tobytes(), raw=True))
    graph = helper.make_graph(nodes, "half", inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString(), weights


@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
def test_half_network_gives_the_same_bits_with_weights_packed_at_build(dtype):
    # Constant half weights are widened and packed when the session is built,
    # fed ones at every run: both give the same bits, run after run, and the
    # value onnxruntime's single-precision network gives within half
    # precision.
    t = np.float16 if dtype == "float16" else ml_dtypes.bfloat16
    x = np.random.default_rng(4).standard_normal((2, 8, 17, 19)).astype(np.float32)
    const_model, weights = half_network(t, False)
    fed_model, _ = half_network(t, True)
    want = velk.InferenceSession(fed_model).run(None, {"x": x, **weights})[0]
    session = velk.InferenceSession(const_model)
    for _ in range(2):
        np.testing.assert_array_equal(session.run(None, {"x": x})[0], want)
    wide = {k: v.astype(np.float32) for k, v in weights.items()}
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"]),
             helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1], strides=[2, 2]),
             helper.make_node("Relu", ["c2"], ["y"])]
    g = helper.make_graph(nodes, "f32", [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                          [numpy_helper.from_array(v, k) for k, v in wide.items()])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    ref = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
    tol = 2e-2 if dtype == "float16" else 1e-1
    assert np.max(np.abs(want - ref)) <= tol * np.max(np.abs(ref))
