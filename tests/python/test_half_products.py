"""Float16 and BFloat16 matrix products (MatMul, Gemm) on the half-precision
road: bit for bit the half GEMM's block order, through a session and through
velk.eager."""
import ml_dtypes
import numpy as np
import pytest
from onnx import TensorProto, helper

import velk
from conftest import make_model

BF16 = ml_dtypes.bfloat16
ELEM = {np.dtype(np.float16): TensorProto.FLOAT16, np.dtype(BF16): TensorProto.BFLOAT16}


def block_order(a, b):
    """a @ b as the half GEMM sums it: per K block of 128 a partial sum from
    zero in increasing k (fused multiply-adds, except in the last n mod 8
    columns, where each product is rounded first), the blocks' sums added in
    order into zeros, all in float32."""
    a32 = a.astype(np.float32)
    b32 = b.astype(np.float32)
    batch = np.broadcast_shapes(a.shape[:-2], b.shape[:-2])
    a32 = np.broadcast_to(a32, batch + a.shape[-2:])
    b32 = np.broadcast_to(b32, batch + b.shape[-2:])
    k, n = a.shape[-1], b.shape[-1]
    fused_cols = n - n % 8
    c = np.zeros(batch + (a.shape[-2], n), np.float32)
    for k0 in range(0, k, 128):
        s = np.zeros_like(c)
        for q in range(k0, min(k, k0 + 128)):
            x, y = a32[..., :, q, None], b32[..., None, q, :]
            # A product of two half values is exact in float64 and the sum
            # with a float32 rounds once on the way to float32: a fused
            # multiply-add.
            fused = (s.astype(np.float64) + x.astype(np.float64) * y.astype(np.float64)).astype(np.float32)
            rounded = s + x * y
            s = np.concatenate([fused[..., :fused_cols], rounded[..., fused_cols:]], axis=-1)
        c = c + s
    return c


def halves(dtype, shape, seed):
    return np.random.default_rng(seed).uniform(-1, 1, shape).astype(dtype)


def matmul_case(dtype, a_shape, b_shape, seed):
    a, b = halves(dtype, a_shape, seed), halves(dtype, b_shape, seed + 1)
    name = f"MatMul-{np.dtype(dtype).name}-{a_shape}x{b_shape}"
    return pytest.param("MatMul", [a, b], {}, block_order(a, b).astype(dtype), id=name)


def gemm_case(dtype, m, k, n, trans_a, trans_b, alpha, with_c, seed):
    a = halves(dtype, (k, m) if trans_a else (m, k), seed)
    b = halves(dtype, (n, k) if trans_b else (k, n), seed + 1)
    r = block_order(a.T if trans_a else a, b.T if trans_b else b) * np.float32(alpha)
    inputs = [a, b]
    if with_c:
        c = halves(dtype, (n,), seed + 2)
        r = r + c.astype(np.float32)
        inputs.append(c)
    attrs = {"transA": int(trans_a), "transB": int(trans_b), "alpha": float(alpha)}
    name = f"Gemm-{np.dtype(dtype).name}-{m}x{k}x{n}-tA{int(trans_a)}-tB{int(trans_b)}-c{int(with_c)}"
    return pytest.param("Gemm", inputs, attrs, r.astype(dtype), id=name)


CASES = [
    case
    for dtype in (np.float16, BF16)
    for case in (
        # Batches broadcast both ways; n = 9 leaves one edge column.
        matmul_case(dtype, (2, 1, 5, 3), (3, 3, 9), 1),
        # Two K blocks (128 + 1) added in order; N = 72 ends in an 8-column block.
        matmul_case(dtype, (4, 129), (129, 72), 3),
        matmul_case(dtype, (1, 300), (300, 20), 5),
        # k = 0: zeros.
        matmul_case(dtype, (3, 0), (0, 5), 7),
        gemm_case(dtype, 5, 130, 9, True, False, 1.0, False, 9),
        gemm_case(dtype, 6, 20, 17, False, True, 0.5, True, 11),
        gemm_case(dtype, 4, 140, 8, True, True, 1.0, True, 13),
        gemm_case(dtype, 3, 0, 4, False, False, 1.0, True, 15),
    )
]


def model_of(op, inputs, attrs):
    names = ["a", "b", "c"][: len(inputs)]
    elem = ELEM[inputs[0].dtype]
    node = helper.make_node(op, names, ["y"], **attrs)
    return make_model(
        [node], [(nm, elem, list(x.shape)) for nm, x in zip(names, inputs)], [("y", elem, None)], opset=17
    )


def same_bits(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint16), want.view(np.uint16))


@pytest.mark.parametrize("op, inputs, attrs, want", CASES)
def test_session_gives_the_block_order(op, inputs, attrs, want):
    session = velk.InferenceSession(model_of(op, inputs, attrs))
    (got,) = session.run(None, dict(zip(["a", "b", "c"], inputs)))
    same_bits(got, want)


@pytest.mark.parametrize("op, inputs, attrs, want", CASES)
def test_eager_gives_the_block_order(op, inputs, attrs, want):
    (got,) = velk.eager.dispatch(op, inputs, attrs)
    same_bits(np.asarray(got), want)
