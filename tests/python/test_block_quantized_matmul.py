"""BlockQuantizedMatMul: Q8_0 and IQ4_NL weights against a numpy reference
built from the block layouts, every block format against the gguf package's
dequantiser, the grid tables against their generator, bias and element
types, and the refusals."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import velk
from conftest import BLOCK_FORMATS, random_blocks

ROOT = pathlib.Path(__file__).resolve().parents[2]

F = np.float32
IQ4NL = np.array([-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113], F)
rng = np.random.default_rng(4)


def q8_0(k, n):
    """Random Q8_0 weight: packed [N, ceil(K/32), 34] and its dense [N, K]."""
    g = -(-k // 32)
    d = rng.uniform(0.01, 0.1, (n, g)).astype(np.float16)
    q = rng.integers(-128, 128, (n, g, 32), dtype=np.int8)
    packed = np.concatenate([d.reshape(n, g, 1).view(np.uint8), q.view(np.uint8)], axis=2)
    dense = (d.astype(F)[:, :, None] * q.astype(F)).reshape(n, g * 32)[:, :k]
    return packed, dense


def iq4_nl(k, n):
    g = -(-k // 32)
    d = rng.uniform(0.001, 0.01, (n, g)).astype(np.float16)
    idx = rng.integers(0, 16, (n, g, 32), dtype=np.uint8)
    qs = idx[:, :, :16] | (idx[:, :, 16:] << 4)
    packed = np.concatenate([d.reshape(n, g, 1).view(np.uint8), qs], axis=2)
    dense = (d.astype(F)[:, :, None] * IQ4NL[idx]).reshape(n, g * 32)[:, :k]
    return packed, dense


def bq_model(fmt, k, n, packed, a_shape, dtype=TensorProto.FLOAT, bias=None, constant=True, **extra):
    inputs = ["a", "w"] + (["bias"] if bias is not None else [])
    node = helper.make_node("BlockQuantizedMatMul", inputs, ["y"], domain="pkg.velk", K=k, N=n, format=fmt, **extra)
    graph_inputs = [helper.make_tensor_value_info("a", dtype, list(a_shape))]
    inits = [numpy_helper.from_array(bias, "bias")] if bias is not None else []
    if constant:
        inits.append(numpy_helper.from_array(packed, "w"))
    else:
        graph_inputs.append(helper.make_tensor_value_info("w", TensorProto.UINT8, list(packed.shape)))
    graph = helper.make_graph([node], "bq", graph_inputs,
                              [helper.make_tensor_value_info("y", dtype, list(a_shape[:-1]) + [n])], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("pkg.velk", 1)])
    m.ir_version = 9
    return m.SerializeToString()


@pytest.mark.parametrize("fmt,make", [("q8_0", q8_0), ("iq4_nl", iq4_nl)])
@pytest.mark.parametrize("a_shape", [(1, 100), (7, 100), (2, 3, 100), (100,)])
@pytest.mark.parametrize("constant", [True, False])
def test_matches_reference(fmt, make, a_shape, constant):
    k, n = 100, 9
    packed, dense = make(k, n)
    a = rng.uniform(-1, 1, a_shape).astype(F)
    model = bq_model(fmt, k, n, packed, a_shape, constant=constant)
    feeds = {"a": a} if constant else {"a": a, "w": packed}
    sess = velk.InferenceSession(model)
    for _ in range(2):  # the second run of a constant weight reads the kept dense matrix
        (got,) = sess.run(None, feeds)
        np.testing.assert_allclose(got, a @ dense.T, rtol=1e-5, atol=1e-5)


def test_half_activation_with_bias():
    k, n = 64, 5
    packed, dense = q8_0(k, n)
    a = rng.uniform(-1, 1, (3, k)).astype(np.float16)
    bias = np.arange(n).astype(np.float16)
    model = bq_model("q8_0", k, n, packed, a.shape, dtype=TensorProto.FLOAT16, bias=bias)
    (got,) = velk.InferenceSession(model).run(None, {"a": a})
    assert got.dtype == np.float16
    want = a.astype(F) @ dense.T + bias.astype(F)
    np.testing.assert_allclose(got.astype(F), want, rtol=2e-3, atol=2e-3)


def refusal(model, feeds):
    with pytest.raises(Exception) as info:
        velk.InferenceSession(model).run(None, feeds)
    return str(info.value)


def test_refusals():
    packed, _ = q8_0(300, 2)
    a = {"a": np.zeros((1, 300), F)}
    assert ("pkg.velk::BlockQuantizedMatMul: packed_B must have shape [2, 10, 34], got [2, 10, 33]"
            in refusal(bq_model("q8_0", 300, 2, packed[:, :, :33].copy(), (1, 300)), a))
    assert ("pkg.velk::BlockQuantizedMatMul: unsupported format 'Q8_0'; supported formats are mxfp4, iq4_nl, iq4_xs, "
            "iq3_s, iq3_xxs, iq2_s, iq2_xs, iq2_xxs, iq1_s, iq1_m, q2_k, q3_k, q5_k, q6_k, and q8_0"
            in refusal(bq_model("Q8_0", 300, 2, packed, (1, 300)), a))
    assert ("pkg.velk::BlockQuantizedMatMul: block_layout_version must be 1, got 2"
            in refusal(bq_model("q8_0", 300, 2, packed, (1, 300), block_layout_version=2), a))


@pytest.mark.parametrize("fmt", list(BLOCK_FORMATS))
def test_every_format_matches_gguf(fmt):
    """Random blocks (K = 300 leaves a partial last block; N = 19 rows
    leave a partial row tile): identity activations read back gguf's
    dequantisation exactly, and a product equals gguf's weights times the
    activations in float64 within f32 rounding."""
    rng = np.random.default_rng(sum(map(ord, fmt)))
    k, n = 300, 19
    packed, dense = random_blocks(fmt, n, k, rng)
    sess = velk.InferenceSession(bq_model(fmt, k, n, packed, ("m", k)))
    (w,) = sess.run(None, {"a": np.eye(k, dtype=F)})
    np.testing.assert_array_equal(w, dense.T)
    a = rng.uniform(-1, 1, (5, k)).astype(F)
    (y,) = sess.run(None, {"a": a})
    want = a.astype(np.float64) @ dense.T.astype(np.float64)
    bound = np.abs(a).astype(np.float64) @ np.abs(dense.T).astype(np.float64)
    assert np.all(np.abs(y - want) <= 1e-5 * bound), fmt


def test_grid_tables_regenerate_identically():
    subprocess.run([sys.executable, str(ROOT / "tools" / "gen_block_grids.py"), "--check"], check=True)
