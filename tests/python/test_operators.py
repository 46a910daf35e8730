"""Models built with the onnx package run on velk, match numpy, and match
onnxruntime on the same model."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import velk
from conftest import make_model

F = np.float32
rng = np.random.default_rng(7)
A = rng.standard_normal((2, 3)).astype(F)
B = rng.standard_normal((3,)).astype(F) + 3.0  # positive, away from zero
I = np.array([[1, -2, 3], [4, 5, -6]], np.int64)
J = np.array([2, 2, -1], np.int64)
P = np.array([[True, False, True], [False, False, True]])
Q = np.array([True, True, False])


def case(op, inputs, expected, opset=17, **attrs):
    shapes = "-".join(f"{v.dtype}{list(v.shape)}" for v in inputs.values())
    return pytest.param(op, inputs, expected, attrs, opset, id=f"{op}-{shapes}")


CASES = [
    case("Add", {"a": A, "b": B}, A + B),
    case("Sub", {"a": I, "b": J}, I - J),
    case("Mul", {"a": A, "b": B}, A * B),
    case("Div", {"a": A, "b": B}, A / B),
    case("Div", {"a": I, "b": J}, np.trunc(I / J).astype(np.int64)),
    case("Pow", {"a": np.abs(A) + 1, "b": B}, (np.abs(A) + 1) ** B),
    case("Min", {"a": A, "b": B}, np.minimum(A, B)),
    case("Max", {"a": I, "b": J}, np.maximum(I, J)),
    case("Sum", {"a": A, "b": B, "c": A}, A + B + A),
    case("Mean", {"a": A, "b": B}, (A + B) / 2),
    case("Equal", {"a": I, "b": J}, I == J),
    case("Greater", {"a": A, "b": B}, A > B),
    case("Less", {"a": I, "b": J}, I < J),
    case("GreaterOrEqual", {"a": I, "b": J}, I >= J),
    case("LessOrEqual", {"a": A, "b": B}, A <= B),
    case("And", {"a": P, "b": Q}, P & Q),
    case("Or", {"a": P, "b": Q}, P | Q),
    case("Xor", {"a": P, "b": Q}, P ^ Q),
    case("Not", {"a": P}, ~P),
    case("Where", {"c": P, "a": A, "b": B}, np.where(P, A, B)),
    case("Cast", {"a": A * 10}, (A * 10).astype(np.int32), to=TensorProto.INT32),
    case("CastLike", {"a": I, "b": A}, I.astype(F)),
    case(
        "BitShift",
        {"a": np.array([1, 2, 40], np.uint32), "b": np.array([1, 3, 2], np.uint32)},
        np.array([2, 16, 160], np.uint32),
        direction="LEFT",
    ),
    case("Shape", {"a": A}, np.array([2, 3], np.int64)),
    case("Size", {"a": A}, np.array(6, np.int64)),
    case("Reshape", {"a": A, "s": np.array([3, -1], np.int64)}, A.reshape(3, 2)),
    case("Flatten", {"a": np.arange(24, dtype=F).reshape(2, 3, 4)}, np.arange(24, dtype=F).reshape(6, 4), axis=2),
    case("Unsqueeze", {"a": A, "axes": np.array([0, 3], np.int64)}, A.reshape(1, 2, 3, 1)),
    case("Identity", {"a": I}, I),
    case("ConstantOfShape", {"s": np.array([2, 2], np.int64)}, np.zeros((2, 2), F)),
    case("EyeLike", {"a": np.zeros((3, 4), F)}, np.eye(3, 4, dtype=F)),
    case("Dropout", {"a": A}, A),
    case("Add", {"a": A.astype(np.float16), "b": B.astype(np.float16)}, A.astype(np.float16) + B.astype(np.float16)),
    case("Mul", {"a": I.astype(np.int32), "b": J.astype(np.int32)}, (I * J).astype(np.int32)),
    case("Sub", {"a": np.array([200, 3], np.uint8), "b": np.array([100, 1], np.uint8)}, np.array([100, 2], np.uint8)),
    case("Cast", {"a": P}, P.astype(np.float64), to=TensorProto.DOUBLE),
    case("Where", {"c": Q, "a": I, "b": J}, np.where(Q, I, J)),
    case("MatMul", {"a": A, "b": A.T.copy()}, A @ A.T),
    case("MatMul", {"a": np.stack([A, A * 2]), "b": A.T.copy()}, np.stack([A, A * 2]) @ A.T),
    case("Gemm", {"a": A, "b": A, "c": B[:2]}, A @ A.T * 0.5 + B[:2], transB=1, alpha=0.5),
]


def build(op, inputs, expected, attrs, opset):
    names = list(inputs)
    node = helper.make_node(op, names, ["out"], **attrs)
    return make_model(
        [node],
        [(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape)) for n, v in inputs.items()],
        [("out", helper.np_dtype_to_tensor_dtype(expected.dtype), list(expected.shape))],
        opset=opset,
    )


@pytest.mark.parametrize("op, inputs, expected, attrs, opset", CASES)
def test_operator_matches_numpy_and_onnxruntime(op, inputs, expected, attrs, opset):
    model = build(op, inputs, expected, attrs, opset)
    (got,) = velk.InferenceSession(model).run(None, inputs)
    (ref,) = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, inputs)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if np.issubdtype(expected.dtype, np.floating):
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-6)
    else:
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(got, ref)


def test_constant_node():
    value = helper.make_tensor("v", TensorProto.FLOAT, [2], [1.5, -2.5])
    model = make_model([helper.make_node("Constant", [], ["out"], value=value)], [], [("out", TensorProto.FLOAT, [2])])
    (got,) = velk.InferenceSession(model).run(None, {})
    (ref,) = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, {})
    assert got.tolist() == ref.tolist() == [1.5, -2.5]


def test_chain_with_broadcast_and_dynamic_batch():
    """y = (x * 2 + b) >= 0 over a symbolic batch, run at two batch sizes."""
    b = helper.make_tensor("b", TensorProto.FLOAT, [3], [0.5, -1.0, 0.0])
    two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
    model = make_model(
        [
            helper.make_node("Mul", ["x", "two"], ["m"]),
            helper.make_node("Add", ["m", "b"], ["s"]),
            helper.make_node("GreaterOrEqual", ["s", "zero"], ["y"]),
        ],
        [("x", TensorProto.FLOAT, ["N", 3])],
        [("y", TensorProto.BOOL, ["N", 3]), ("s", TensorProto.FLOAT, ["N", 3])],
        initializers=[b, two, helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])],
    )
    sess = velk.InferenceSession(model)
    ref = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    for n in (1, 4):
        x = rng.standard_normal((n, 3)).astype(F)
        got = sess.run(None, {"x": x})
        want = ref.run(None, {"x": x})
        assert got[0].dtype == np.bool_ and np.array_equal(got[0], want[0])
        np.testing.assert_allclose(got[1], want[1], rtol=1e-6)
