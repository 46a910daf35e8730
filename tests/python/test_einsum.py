"""Einsum nodes on velk equal numpy's einsum (optimize=False) over a table of
equations and every element type, under every kernel mode; malformed nodes
are refused at load with the node named."""
import os
import subprocess
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

import velk
from conftest import make_model

EQUATIONS = [
    ("ij->ji", [(3, 4)]),
    ("ii->i", [(4, 4)]),
    ("ii", [(3, 3)]),
    ("ij->", [(3, 5)]),
    ("ij->i", [(3, 5)]),
    ("ij,jk->ik", [(3, 4), (4, 5)]),
    ("ij,jk", [(3, 4), (4, 5)]),
    ("bij,bjk->bik", [(2, 3, 4), (2, 4, 5)]),
    ("bij,bjk->bki", [(2, 3, 4), (2, 4, 5)]),
    ("bhqd,bhkd->bhqk", [(2, 2, 3, 4), (2, 2, 5, 4)]),
    ("bhqk,bhkd->bhqd", [(2, 2, 3, 5), (2, 2, 5, 4)]),
    ("i,j->ij", [(3,), (4,)]),
    ("ij,kl->ijkl", [(2, 3), (2, 2)]),
    ("i,i->", [(6,), (6,)]),
    ("i,i->i", [(6,), (6,)]),
    ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)]),
    ("ab,bc,cd,de->ae", [(2, 3), (3, 2), (2, 4), (4, 3)]),
    ("ab,bc,cd,de,ef->af", [(3, 4), (4, 5), (5, 2), (2, 6), (6, 3)]),
    ("ij,jk->i", [(3, 4), (4, 5)]),
    ("ii,ij->j", [(3, 3), (3, 2)]),
    ("bn,anm,bm->ba", [(2, 3), (4, 3, 5), (2, 5)]),
    ("...ij,jk->...ik", [(2, 3, 4, 5), (5, 3)]),
    ("...ij,...jk->...ik", [(1, 3, 4), (2, 4, 2)]),
    ("...ij,...jk->ik", [(2, 3, 4), (2, 4, 2)]),  # numpy needs the dropped ellipsis spelled out
    ("...i,...i->...", [(2, 1, 3), (1, 4, 3)]),
    ("...ii->...i", [(2, 3, 3)]),
    ("i...->...", [(3, 2, 2)]),
    ("ij,jk->ik", [(0, 4), (4, 5)]),
    ("ij,jk->ik", [(3, 0), (0, 5)]),
    ("ij->ji", [(0, 3)]),
    ("Ab,bA", [(2, 3), (3, 2)]),
]

TYPES = [
    (np.float32, TensorProto.FLOAT),
    (np.float64, TensorProto.DOUBLE),
    (np.float16, TensorProto.FLOAT16),
    (np.int8, TensorProto.INT8),
    (np.uint8, TensorProto.UINT8),
    (np.int16, TensorProto.INT16),
    (np.uint16, TensorProto.UINT16),
    (np.int32, TensorProto.INT32),
    (np.uint32, TensorProto.UINT32),
    (np.int64, TensorProto.INT64),
    (np.uint64, TensorProto.UINT64),
]


def einsum_model(eq, shapes, elem, opset=17):
    names = [f"x{i}" for i in range(len(shapes))]
    return make_model(
        [helper.make_node("Einsum", names, ["y"], equation=eq)],
        [(n, elem, list(s)) for n, s in zip(names, shapes)],
        [("y", elem, None)],
        opset=opset,
    )


def operands(shapes, dtype, seed):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        lo = 0 if np.issubdtype(dtype, np.unsignedinteger) else -50
        return [rng.integers(lo, 50, size=s).astype(dtype) for s in shapes]
    return [rng.standard_normal(s).astype(dtype) for s in shapes]


NUMPY_FORM = {"...ij,...jk->ik": "zij,zjk->ik"}


def expected(eq, xs, dtype):
    eq = NUMPY_FORM.get(eq, eq)
    if dtype == np.float16:  # velk computes half in float32
        return np.einsum(eq, *[x.astype(np.float32) for x in xs], optimize=False).astype(np.float16)
    return np.einsum(eq, *xs, optimize=False)


@pytest.mark.parametrize("dtype,elem", TYPES, ids=[t[0].__name__ for t in TYPES])
def test_equations_match_numpy(dtype, elem):
    for k, (eq, shapes) in enumerate(EQUATIONS):
        xs = operands(shapes, dtype, k)
        sess = velk.InferenceSession(einsum_model(eq, shapes, elem))
        (got,) = sess.run(None, {f"x{i}": x for i, x in enumerate(xs)})
        want = expected(eq, xs, dtype)
        assert got.dtype == want.dtype and got.shape == want.shape, eq
        if np.issubdtype(dtype, np.integer):
            np.testing.assert_array_equal(got, want, err_msg=eq)
        else:
            tol = {np.float16: 1e-2, np.float32: 1e-5, np.float64: 1e-12}[dtype]
            np.testing.assert_allclose(got, want, rtol=tol, atol=tol, err_msg=eq)


MODE_SCRIPT = """
import sys, numpy as np, velk
sys.path.insert(0, {tests!r})
from test_einsum import EQUATIONS, einsum_model, operands, expected
from onnx import TensorProto
for dtype, elem in ((np.float32, TensorProto.FLOAT), (np.float16, TensorProto.FLOAT16), (np.int32, TensorProto.INT32)):
    for k, (eq, shapes) in enumerate(EQUATIONS):
        xs = operands(shapes, dtype, k)
        (got,) = velk.InferenceSession(einsum_model(eq, shapes, elem)).run(None, {{f"x{{i}}": x for i, x in enumerate(xs)}})
        np.testing.assert_allclose(got.astype(np.float64), expected(eq, xs, dtype).astype(np.float64), rtol=1e-2, atol=1e-2, err_msg=eq)
print("ok")
"""


@pytest.mark.parametrize("mode", ["generic-native", "ORACLE"])
def test_diagnostic_modes_match_numpy(mode):
    env = dict(os.environ, VELK_CPU_EINSUM_MODE=mode)
    script = MODE_SCRIPT.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_large_contractions_match_numpy():
    # Sizes that take the parallel and blocked GEMM paths.
    cases = [
        ("bhqd,bhkd->bhqk", [(2, 4, 64, 32), (2, 4, 96, 32)]),
        ("bsd,de->bse", [(4, 50, 96), (96, 80)]),
        ("bi,ij,bj->b", [(64, 48), (48, 40), (64, 40)]),
        ("ij,jk,kl->il", [(40, 300), (300, 20), (20, 50)]),
    ]
    for k, (eq, shapes) in enumerate(cases):
        xs = operands(shapes, np.float32, k)
        (got,) = velk.InferenceSession(einsum_model(eq, shapes, TensorProto.FLOAT)).run(
            None, {f"x{i}": x for i, x in enumerate(xs)}
        )
        want = np.einsum(eq, *[x.astype(np.float64) for x in xs], optimize=False)
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-3, err_msg=eq)


RULES = (
    ". RULES #1: Einsum syntax, schema version, homogeneous dtype, rank, diagonal, and broadcast constraints must be "
    "valid at model load."
)


@pytest.mark.parametrize(
    "eq,shapes,opset,detail",
    [
        ("ij,jk->ik", [(2, 3), (4, 5)], 17,
         "Einsum equation `ij,jk->ik`: label `j` requires equal dimensions, but input #0 axis 1 is 3 and input #1 axis 0 is 4"),
        ("ij,jk->ik", [(2, 3), (3, 4)], 11,
         "Einsum equation `ij,jk->ik`: effective ai.onnx opset 11 predates Einsum-12; HOW: export this node with ai.onnx opset >= 12"),
        ("ij->jj", [(2, 3)], 17, "Einsum equation `ij->jj`: output label `j` appears more than once"),
        ("i.j", [(2, 3)], 17,
         "Einsum equation `i.j`: input term #0 has invalid character `.` at normalized byte offset 1; expected "
         "case-sensitive ASCII letters or one `...`"),
        ("ijk", [(2, 3)], 17, "Einsum equation `ijk`: input #0 rank 2 does not match its 3 equation labels"),
    ],
)
def test_refused_at_load(eq, shapes, opset, detail):
    names = [f"x{i}" for i in range(len(shapes))]
    node = helper.make_node("Einsum", names, ["y"], equation=eq, name="ein")
    model = make_model(
        [node], [(n, TensorProto.FLOAT, list(s)) for n, s in zip(names, shapes)], [("y", TensorProto.FLOAT, None)],
        opset=opset,
    )
    with pytest.raises(Exception) as info:
        velk.InferenceSession(model)
    assert f"illegal ONNX Einsum at node ein: {detail}{RULES}" in str(info.value)


def test_symbolic_extent_across_runs():
    # One session, a new batch extent at every run (zero included).
    model = make_model(
        [helper.make_node("Einsum", ["a", "b"], ["y"], equation="ni,ij->nj")],
        [("a", TensorProto.FLOAT, ["n", 3]), ("b", TensorProto.FLOAT, [3, 4])],
        [("y", TensorProto.FLOAT, None)],
    )
    sess = velk.InferenceSession(model)
    b = operands([(3, 4)], np.float32, 1)[0]
    for n in (2, 5, 0, 2):
        a = operands([(n, 3)], np.float32, n)[0]
        (got,) = sess.run(None, {"a": a, "b": b})
        np.testing.assert_allclose(got, a @ b, rtol=1e-5, atol=1e-5)
