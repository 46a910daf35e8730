"""QuantizeLinear, DequantizeLinear and DynamicQuantizeLinear against
onnxruntime for the forms it runs, and the refusals."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import velk

F = np.float32


def model(op, inputs, outputs, opset, **attrs):
    """One node; inputs are (name, array) pairs with None for a left-out
    input; outputs are (name, elem_type) pairs."""
    names = [n if a is not None else "" for n, a in inputs]
    node = helper.make_node(op, names, [n for n, _ in outputs], **attrs)
    graph_inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), list(a.shape))
                    for n, a in inputs if a is not None]
    graph = helper.make_graph([node], "q", graph_inputs, [helper.make_tensor_value_info(n, t, None) for n, t in outputs])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 9
    return m.SerializeToString(), {n: a for n, a in inputs if a is not None}


def both(op, inputs, outputs, opset, **attrs):
    mbytes, feeds = model(op, inputs, outputs, opset, **attrs)
    got = velk.InferenceSession(mbytes).run(None, feeds)
    want = ort.InferenceSession(mbytes, providers=["CPUExecutionProvider"]).run(None, feeds)
    return got, want


rng = np.random.default_rng(5)
X = (rng.standard_normal((3, 8)) * 40).astype(F)
X[0, :4] = [0.5, 1.5, 2.5, -0.5]  # ties go to even
X[1, :3] = [1e9, -1e9, np.inf]


@pytest.mark.parametrize("zp,axis,scale,block,opset", [
    (None, 1, np.array(0.5, F), None, 13),
    (np.array(3, np.uint8), 1, np.array(0.25, F), None, 13),
    (np.array(-5, np.int8), 1, np.array(0.3, F), None, 13),
    (np.array([1, 2, 3], np.uint8), 0, np.array([0.5, 1.0, 2.0], F), None, 13),
    (np.arange(8, dtype=np.int8) - 4, -1, np.linspace(0.1, 1, 8).astype(F), None, 13),
    (np.array([[4, 2]] * 3, np.int8).reshape(3, 2)[:, :2].reshape(-1)[:2], 1, np.array([0.5, 2.0], F), 4, 21),
])
def test_quantize_matches_onnxruntime(zp, axis, scale, block, opset):
    attrs = {"axis": axis}
    if block:
        attrs["block_size"] = block
        scale = np.tile(scale, (3, 1))
        zp = np.tile(zp, (3, 1))
    out_type = helper.np_dtype_to_tensor_dtype(zp.dtype) if zp is not None else TensorProto.UINT8
    got, want = both("QuantizeLinear", [("x", X), ("s", scale), ("z", zp)], [("y", out_type)], opset, **attrs)
    np.testing.assert_array_equal(got[0], want[0])
    if block is None:  # round trip back through DequantizeLinear
        got, want = both("DequantizeLinear", [("x", want[0]), ("s", scale), ("z", zp)], [("y", TensorProto.FLOAT)],
                         opset, axis=axis)
        np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("x,zp,out_type,want", [
    ([np.nan, np.inf, -np.inf, 300, -300], np.array(10, np.uint8), TensorProto.UINT8, [10, 255, 0, 255, 0]),
    ([300, -300, 2.5, -2.5], np.array(0, np.int8), TensorProto.INT8, [127, -128, 2, -2]),
    ([1e10, -5.4, -1e10], np.array(7, np.int32), TensorProto.INT32, [2147483647, 2, -2147483648]),
])
def test_quantize_saturates(x, zp, out_type, want):
    mbytes, feeds = model("QuantizeLinear", [("x", np.array(x, F)), ("s", np.array(1, F)), ("z", zp)],
                          [("y", out_type)], 13)
    np.testing.assert_array_equal(velk.InferenceSession(mbytes).run(None, feeds)[0], want)


@pytest.mark.parametrize("x,zp,scale,axis,block,opset", [
    (np.array([-4, 2], np.int8), None, np.array(0.5, F), 1, None, 13),
    (rng.integers(0, 256, (4, 6), dtype=np.uint8), np.array([1, 2, 3, 4, 5, 6], np.uint8),
     np.linspace(0.1, 0.6, 6).astype(F), 1, None, 13),
    (rng.integers(-100, 100, (2, 6), dtype=np.int32), None, np.array(0.125, F), 1, None, 13),
    (rng.integers(-128, 128, (2, 6), dtype=np.int8), np.zeros((2, 2), np.int8), np.array([[0.5, 2.0]] * 2, F), 1, 4,
     21),
    (rng.integers(0, 256, (4, 3), dtype=np.uint8), None, np.array([1.0, 2.0, 4.0], np.float16), -1, None, 19),
])
def test_dequantize_matches_onnxruntime(x, zp, scale, axis, block, opset):
    attrs = {"axis": axis}
    if block:
        attrs["block_size"] = block
    out = helper.np_dtype_to_tensor_dtype(scale.dtype)
    got, want = both("DequantizeLinear", [("x", x), ("s", scale), ("z", zp)], [("y", out)], opset, **attrs)
    assert got[0].dtype == want[0].dtype
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("x,scale,zero,y", [
    ([0, 255], 1.0, 0, [0, 255]),
    ([-128, 127], 1.0, 128, [0, 255]),
    ([-2.5, 252.5], 1.0, 2, [0, 254]),
    ([0, 0, 0], 1.0, 0, [0, 0, 0]),
    ([1.0, np.nan, 3.0], 3.0 / 255, 0, [85, 0, 255]),
    # x / scale on a tie rounds to even: 2.5 -> 2, 3.5 -> 4.
    ([0.0, 2.5, 3.5, 255.0], 1.0, 0, [0, 2, 4, 255]),
])
def test_dynamic_quantize_cases(x, scale, zero, y):
    x = np.array(x, F)
    mbytes, feeds = model("DynamicQuantizeLinear", [("x", x)],
                          [("y", TensorProto.UINT8), ("s", TensorProto.FLOAT), ("z", TensorProto.UINT8)], 11)
    got = velk.InferenceSession(mbytes).run(None, feeds)
    assert got[1] == np.float32(scale) and got[2] == zero
    np.testing.assert_array_equal(got[0], y)


def test_dynamic_quantize_matches_onnxruntime():
    x = (rng.standard_normal((5, 33)) * 3 + 1).astype(F)
    got, want = both("DynamicQuantizeLinear", [("x", x)],
                     [("y", TensorProto.UINT8), ("s", TensorProto.FLOAT), ("z", TensorProto.UINT8)], 11)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


# Long runs take the vector bodies: their values must be the element
# formulas' bits, checked against numpy on ties, NaN, infinities and values
# far outside the range, at a length that leaves a tail, per tensor and per
# axis, split over the pool.
LONG = np.resize(np.concatenate([
    np.array([np.nan, np.inf, -np.inf, 0.5, 1.5, 2.5, -0.5, -1.5, -0.0, 1e30, -1e30, 3e9, 127.5, 128.5, -128.5,
              255.5, 1e-40], F),
    (rng.standard_normal(4000) * 200).astype(F), rng.integers(-300, 300, 500).astype(F) + F(0.5)]), (8, 8197)).astype(F)


def quantize_formula(x, s, z, lo, hi):
    q = np.rint(x / s)
    return np.clip(np.where(np.isnan(q), 0, np.clip(q, -1e6, 1e6)).astype(np.int64) + np.int64(z), lo, hi)


@pytest.mark.parametrize("dtype,lo,hi", [(np.uint8, 0, 255), (np.int8, -128, 127)])
def test_long_runs_give_the_formula_bits(dtype, lo, hi):
    scale = np.array([0.37, 1.0, 2.5, 0.01, 3.0, 0.5, 7.0, 0.2], F)
    zero = np.array([3, 0, 10, 100, 1, 20, 50, 7], dtype)
    for s, z, axis in [(scale[:1].reshape(()), zero[:1].reshape(()), 1), (scale, zero, 0)]:
        m, feeds = model("QuantizeLinear", [("x", LONG), ("s", s), ("z", z)],
                         [("y", helper.np_dtype_to_tensor_dtype(np.dtype(dtype)))], 13, axis=axis)
        got = velk.InferenceSession(m).run(None, feeds)[0]
        want = quantize_formula(LONG, s.reshape(-1, 1), z.reshape(-1, 1).astype(np.int64), lo, hi).astype(dtype)
        np.testing.assert_array_equal(got, want)
        q = want
        m, feeds = model("DequantizeLinear", [("x", q), ("s", s), ("z", z)], [("y", TensorProto.FLOAT)], 13,
                         axis=axis)
        got = velk.InferenceSession(m).run(None, feeds)[0]
        want = (s.reshape(-1, 1) * (q.astype(np.int64) - z.reshape(-1, 1).astype(np.int64)).astype(F)).astype(F)
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    m, feeds = model("DynamicQuantizeLinear", [("x", LONG)],
                     [("y", TensorProto.UINT8), ("s", TensorProto.FLOAT), ("z", TensorProto.UINT8)], 11)
    x = np.clip(np.nan_to_num(LONG, nan=1.0, posinf=1e3, neginf=-1e3), -1e3, 1e3).astype(F)
    x[0, :3] = [np.nan, 1e3, -1e3]
    y, ys, yz = velk.InferenceSession(m).run(None, {"x": x})
    s = (np.float32(1e3) - np.float32(-1e3)) / np.float32(255)
    zero = np.clip(np.rint(np.float32(1e3) / s), 0, 255)
    q = np.rint(x / s) + np.float32(zero)
    assert ys == s and yz == zero
    np.testing.assert_array_equal(y, np.where(np.isnan(q), 0, np.clip(q, 0, 255)).astype(np.uint8))


def error(op, inputs, outputs, opset, **attrs):
    mbytes, feeds = model(op, inputs, outputs, opset, **attrs)
    with pytest.raises(Exception) as info:
        velk.InferenceSession(mbytes).run(None, feeds)
    return str(info.value)


@pytest.mark.parametrize("op,x,scale,opset,attrs,text", [
    # values: refused by the kernel
    ("QuantizeLinear", np.zeros((2, 6), F), np.array([1, 1, 1, 0, 1, 1], F), 13, {},
     "QuantizeLinear: scale values must be finite and positive"),
    ("DequantizeLinear", np.zeros((2, 6), np.int8), np.array(np.nan, F), 13, {},
     "DequantizeLinear: scale values must be finite and positive"),
    ("DequantizeLinear", np.zeros((2, 6), np.int8), np.ones(6, F), 13, {"zp": np.zeros(2, np.int8)},
     "DequantizeLinear: zero_point must be scalar or have the same length as scale"),
    # geometry: refused when the model is loaded
    ("QuantizeLinear", np.zeros((2, 6), F), np.ones((2, 1), F), 19, {},
     "scale rank 2 must be 0, 1, or the input rank 2"),
    ("QuantizeLinear", np.zeros((2, 6), F), np.ones(3, F), 21, {"block_size": 4},
     "blocked scale rank 1 must match input rank 2"),
    ("DequantizeLinear", np.zeros((2, 6), np.int8), np.ones((2, 3), F), 21, {"block_size": 4},
     "blocked scale dimension 1 is 3, expected 2"),
    ("DequantizeLinear", np.zeros((2, 6), np.int8), np.ones(2, F), 13, {"axis": 2},
     "axis 2 is out of range for rank 2"),
    ("DequantizeLinear", np.zeros((2, 6), np.int8), np.ones(4, F), 13, {},
     "per-axis scale length 4 does not match input axis 1 extent 6"),
])
def test_refusals(op, x, scale, opset, attrs, text):
    out = TensorProto.UINT8 if op == "QuantizeLinear" else TensorProto.FLOAT
    zp = attrs.pop("zp", None)
    assert text in error(op, [("x", x), ("s", scale), ("z", zp)], [("y", out)], opset, **attrs)
