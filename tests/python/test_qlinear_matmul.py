"""QLinearMatMul against onnxruntime: signedness combinations, per-row and
per-column scales, 1-D operands and broadcast batches."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import velk

F = np.float32
rng = np.random.default_rng(9)


def q(shape, dtype):
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max + 1, shape, dtype=dtype)


def qmodel(a, sa, za, b, sb, zb, sy, zy, y_shape):
    names = ["a", "sa", "za", "b", "sb", "zb", "sy", "zy"]
    arrays = [a, sa, za, b, sb, zb, sy, zy]
    node = helper.make_node("QLinearMatMul", names, ["y"])
    graph = helper.make_graph(
        [node], "q",
        [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
         for n, v in zip(names, arrays)],
        [helper.make_tensor_value_info("y", helper.np_dtype_to_tensor_dtype(zy.dtype), y_shape)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 9
    return m.SerializeToString(), dict(zip(names, arrays))


CASES = [
    # a shape, b shape, a type, b type, y type, per-row a, per-column b
    ((4, 33), (33, 7), np.uint8, np.uint8, np.uint8, False, False),
    ((5, 64), (64, 9), np.int8, np.int8, np.int8, False, True),
    ((3, 16), (16, 12), np.uint8, np.int8, np.uint8, True, True),
    ((2, 1, 3, 8), (3, 8, 5), np.uint8, np.uint8, np.int8, False, False),
    ((17,), (17, 4), np.uint8, np.uint8, np.uint8, False, False),
    ((6, 17), (17,), np.int8, np.uint8, np.uint8, False, False),
    ((64, 256), (256, 96), np.uint8, np.int8, np.uint8, False, True),
]


@pytest.mark.parametrize("sa_shape,sb_shape,ta,tb,ty,per_row,per_col", CASES)
def test_matches_onnxruntime(sa_shape, sb_shape, ta, tb, ty, per_row, per_col):
    a, b = q(sa_shape, ta), q(sb_shape, tb)
    m, n = sa_shape[-2] if len(sa_shape) > 1 else 1, sb_shape[-1] if len(sb_shape) > 1 else 1
    sa = rng.uniform(0.01, 0.05, (m,) if per_row else ()).astype(F)
    za = q(sa.shape, ta)
    sb = rng.uniform(0.01, 0.05, (n,) if per_col else ()).astype(F)
    zb = q(sb.shape, tb)
    sy, zy = np.array(0.5, F), q((), ty)
    y_shape = list(np.broadcast_shapes(sa_shape[:-2], sb_shape[:-2]))
    if len(sa_shape) > 1:
        y_shape.append(m)
    if len(sb_shape) > 1:
        y_shape.append(n)
    model, feeds = qmodel(a, sa, za, b, sb, zb, sy, zy, y_shape)
    aa = a.astype(np.int64) - (za.reshape(-1, 1) if per_row else za)
    bb = b.astype(np.int64) - zb
    acc = np.matmul(aa, bb).astype(F)
    mult = ((sa.reshape(-1, 1) if per_row else sa) * sb) / sy
    info = np.iinfo(ty)
    definition = np.clip(np.rint(mult * acc) + zy.astype(np.int64), info.min, info.max).astype(ty)
    try:
        (want,) = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feeds)
    except Exception:  # a form onnxruntime does not run: check against the definition instead
        want = definition
    # Without 8-bit dot-product instructions onnxruntime's uint8 x int8
    # products saturate in 16-bit pairs: the definition holds then.
    if ta == np.uint8 and tb == np.int8 and not np.array_equal(want, definition):
        want = definition
    (got,) = velk.InferenceSession(model).run(None, feeds)
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


def test_empty_inner_dimension_gives_the_zero_point():
    a, b = np.zeros((2, 0), np.uint8), np.zeros((0, 3), np.uint8)
    s = np.array(0.1, F)
    model, feeds = qmodel(a, s, np.array(1, np.uint8), b, s, np.array(2, np.uint8), s, np.array(7, np.uint8), [2, 3])
    (got,) = velk.InferenceSession(model).run(None, feeds)
    np.testing.assert_array_equal(got, np.full((2, 3), 7, np.uint8))


def test_non_positive_scale_is_refused():
    a, b = q((2, 4), np.uint8), q((4, 3), np.uint8)
    s = np.array(0.1, F)
    z = np.array(0, np.uint8)
    model, feeds = qmodel(a, np.array(0.0, F), z, b, s, z, s, z, [2, 3])
    with pytest.raises(Exception, match="QLinearMatMul: scales must be finite and positive"):
        velk.InferenceSession(model).run(None, feeds)
