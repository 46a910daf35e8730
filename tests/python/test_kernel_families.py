"""Movement, activation, normalisation and reduction operators, each as a
one-node model, give what onnxruntime gives on the same model."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import helper

import velk
from conftest import make_model

F = np.float32
rng = np.random.default_rng(11)
X = rng.standard_normal((2, 3, 4)).astype(F)
M = rng.standard_normal((4, 6)).astype(F)
G = np.ones(4, F) * 1.5
Z = np.zeros(4, F) + 0.25


def i64(*values):
    return np.array(values, np.int64)


def case(op, inputs, opset=17, outputs=1, out_dtype=None, **attrs):
    shapes = "-".join(f"{v.dtype}{list(v.shape)}" for v in inputs.values())
    dtype = out_dtype or next(iter(inputs.values())).dtype
    dtypes = [np.dtype(d) for d in dtype] if isinstance(dtype, (list, tuple)) else [np.dtype(dtype)] * outputs
    return pytest.param(op, inputs, opset, outputs, dtypes, attrs, id=f"{op}-{shapes}-{len(attrs)}")


CASES = [
    # movement
    case("Transpose", {"x": X}, perm=[2, 0, 1]),
    case("Transpose", {"x": M}),
    case("Slice", {"x": X, "s": i64(0, 3), "e": i64(2, 0), "a": i64(0, 2), "st": i64(1, -1)}),
    case("Slice", {"x": M, "s": i64(1), "e": i64(100)}),
    case("Concat", {"a": X, "b": X * 2}, axis=-1),
    case("Concat", {"a": M, "b": M}, axis=0),
    case("Gather", {"x": M, "i": i64(3, -1, 0)}, axis=0),
    case("Gather", {"x": X, "i": np.array([[1, 0], [2, 2]], np.int64)}, axis=1),
    case("GatherElements", {"x": M, "i": np.array([[0, 1, 2, 3, 0, 1]] * 4, np.int64)}, axis=0),
    case("Split", {"x": M, "s": i64(2, 4)}, outputs=2, axis=1),
    case("Expand", {"x": G.reshape(4, 1), "s": i64(2, 4, 3)}),
    case("Tile", {"x": M, "r": i64(2, 1)}),
    case("NonZero", {"x": (M > 0)}, out_dtype=np.int64),
    # selection
    case("Squeeze", {"x": X.reshape(2, 1, 3, 4), "a": i64(1)}, opset=13),
    case("Range", {"s": np.array(1, np.int64), "l": np.array(10, np.int64), "d": np.array(3, np.int64)}),
    case("Trilu", {"x": M}, opset=14, upper=0),
    case("GatherND", {"x": M, "i": np.array([[1, 2], [3, 0]], np.int64)}),
    case("TopK", {"x": X, "k": i64(2)}, outputs=2, out_dtype=[F, np.int64], axis=-1),
    case("OneHot", {"i": i64(0, 2, -1), "d": np.array(3, np.int64), "v": np.array([0, 1], F)}, out_dtype=F, axis=-1),
    # Mod and bitwise
    case("Mod", {"a": np.array([7, -7, 5, -5], np.int32), "b": np.array([3, 3, -2, -2], np.int32)}),
    case("Mod", {"a": X, "b": np.float32(0.75) * np.ones(4, F)}, fmod=1),
    case("BitwiseAnd", {"a": np.array([[12, 7]], np.uint8), "b": np.array([10, 3], np.uint8)}, opset=18),
    case("BitwiseXor", {"a": np.array([-1, 5], np.int64), "b": np.array([3, 6], np.int64)}, opset=18),
    case("BitwiseNot", {"a": np.array([0, -1, 7], np.int16)}, opset=18),
    # unary math and activations
    case("Relu", {"x": X}),
    case("Sigmoid", {"x": X}),
    case("Tanh", {"x": X}),
    case("Erf", {"x": X}),
    case("Exp", {"x": X}),
    case("Sqrt", {"x": np.abs(X)}),
    case("Abs", {"x": X}),
    case("Neg", {"x": X}),
    case("Gelu", {"x": X}, opset=20),
    case("Gelu", {"x": X}, opset=20, approximate="tanh"),
    case("LeakyRelu", {"x": X}, alpha=0.1),
    case("HardSigmoid", {"x": X}),
    case("Softplus", {"x": X}),
    # softmax and normalisation
    case("Softmax", {"x": X}, axis=-1),
    case("Softmax", {"x": X}, opset=11, axis=1),
    case("LogSoftmax", {"x": X}, axis=1),
    case("LayerNormalization", {"x": X, "g": G, "b": Z}, axis=-1, epsilon=1e-5),
    case("Clip", {"x": X, "lo": np.array(-0.5, F), "hi": np.array(0.5, F)}),
    # reductions
    case("ReduceMean", {"x": X}, axes=[-1], keepdims=1),
    case("ReduceSum", {"x": X, "a": i64(0, 2)}, opset=13, keepdims=0),
    case("ReduceMax", {"x": X}, axes=[1]),
    case("ReduceL2", {"x": X}, keepdims=0),
    # axes left out with noop_with_empty_axes: nothing reduced, each element squared
    case("ReduceSumSquare", {"x": X}, opset=18, noop_with_empty_axes=1),
    case("ReduceSum", {"x": X}, opset=13, noop_with_empty_axes=1, keepdims=0),
    case("CumSum", {"x": M, "a": np.array(1, np.int64)}),
    case("ArgMax", {"x": X}, out_dtype=np.int64, axis=1, keepdims=0),
]


@pytest.mark.parametrize("op, inputs, opset, outputs, out_dtypes, attrs", CASES)
def test_operator_matches_onnxruntime(op, inputs, opset, outputs, out_dtypes, attrs):
    names = [f"y{k}" for k in range(outputs)]
    node = helper.make_node(op, list(inputs), names, **attrs)
    in_info = [(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape)) for n, v in inputs.items()]
    # The reference model declares output types only; shapes come from inference.
    probe = make_model([node], in_info,
                       [(n, helper.np_dtype_to_tensor_dtype(d), None) for n, d in zip(names, out_dtypes)], opset=opset)
    ref = ort.InferenceSession(probe, providers=["CPUExecutionProvider"]).run(None, inputs)
    model = make_model([node], in_info,
                       [(n, helper.np_dtype_to_tensor_dtype(r.dtype), list(r.shape)) for n, r in zip(names, ref)],
                       opset=opset)
    got = velk.InferenceSession(model).run(None, inputs)
    for g, r in zip(got, ref):
        assert g.dtype == r.dtype and g.shape == r.shape
        if np.issubdtype(r.dtype, np.floating):
            np.testing.assert_allclose(g, r, rtol=2e-5, atol=2e-6)
        else:
            np.testing.assert_array_equal(g, r)


@pytest.mark.parametrize("op", ["Softmax", "LogSoftmax"])
def test_softmax_columns_give_the_bits_of_the_same_rows_on_the_last_axis(op):
    """Softmax over a middle axis walks whole blocks of columns at once; each
    column must get exactly what its row gets on the last axis, with -inf,
    NaN, +inf and ties in some columns."""
    x = (rng.standard_normal((3, 37, 19)) * 30).astype(F)
    x[0, :, 2] = -np.inf
    x[1, 5, 3] = np.nan
    x[2, 7, 4] = np.inf
    x[0, :, 5] = 1.5
    x[1, :, 6] = [0.0 if i % 2 else -0.0 for i in range(37)]

    def run(data, axis):
        node = helper.make_node(op, ["x"], ["y"], axis=axis)
        info = [("x", helper.np_dtype_to_tensor_dtype(data.dtype), list(data.shape))]
        model = make_model([node], info, [("y", helper.np_dtype_to_tensor_dtype(data.dtype), list(data.shape))],
                           opset=13)
        return velk.InferenceSession(model).run(None, {"x": data})[0]

    got = run(x, 1)
    want = run(np.ascontiguousarray(x.transpose(0, 2, 1)), -1).transpose(0, 2, 1)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
