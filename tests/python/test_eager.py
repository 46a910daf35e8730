"""velk.eager: single operators without a graph."""
import numpy as np
import pytest

import velk

eager = velk.eager
WRAP = ("eager dispatch failed for operator {} in domain {}: {}. Verify the operator/domain/opset is supported by "
        "velk's CPU execution provider, and that input dtypes and shapes satisfy the ONNX schema.")


def test_module_surface():
    assert eager.__all__ == ["__doc__", "LATEST_ONNX_OPSET", "dispatch", "opset", "cache_stats"]
    assert eager.opset() == eager.LATEST_ONNX_OPSET == 26
    assert eager.dispatch.__text_signature__ == '(op_type, inputs, attributes=None, *, outputs=1, domain="", opset=None)'
    assert list(eager.cache_stats()) == ["entries", "hits", "misses"]


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


A = np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5
B = np.array([1.0, -2.0, 0.5], dtype=np.float32)
W = np.arange(12, dtype=np.float32).reshape(3, 4) / 7

CASES = [
    ("Add", [A, B], None, {}, [A + B]),
    ("Mul", (A, np.float32(3)), None, {}, [A * 3]),
    ("MatMul", [A, W], None, {}, [A @ W]),
    ("Softmax", [A], {"axis": 0}, {}, [softmax(A, 0)]),
    ("Reshape", [A, np.array([3, 2])], None, {}, [A.reshape(3, 2)]),
    ("Transpose", [A], {"perm": (1, 0)}, {}, [A.T]),
    ("TopK", [A, np.array([2])], {"axis": 1, "largest": True}, {"outputs": 2},
     [np.sort(A, axis=1)[:, ::-1][:, :2], np.argsort(-A, axis=1)[:, :2]]),
    ("Relu", [A], None, {"opset": 14}, [np.maximum(A, 0)]),
    ("LeakyRelu", [A], {"alpha": 0.25}, {}, [np.where(A > 0, A, 0.25 * A)]),
    ("Cast", [A], {"to": 7}, {}, [A.astype(np.int64)]),
]


@pytest.mark.parametrize("op,inputs,attrs,kw,expected", CASES, ids=[c[0] for c in CASES])
def test_dispatch_matches_numpy(op, inputs, attrs, kw, expected):
    outs = eager.dispatch(op, inputs, attrs, **kw)
    assert isinstance(outs, list) and len(outs) == len(expected)
    for got, want in zip(outs, expected):
        assert got.dtype == want.dtype
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def test_cache_hits_and_attribute_order():
    x = np.random.default_rng(0).random((3, 5, 7), dtype=np.float32)
    before = eager.cache_stats()
    eager.dispatch("ReduceSum", [x, np.array([1])], {"keepdims": 0, "noop_with_empty_axes": 0})
    after_first = eager.cache_stats()
    assert after_first["misses"] == before["misses"] + 1
    assert after_first["entries"] == before["entries"] + 1
    eager.dispatch("ReduceSum", [x, np.array([1])], {"noop_with_empty_axes": 0, "keepdims": 0})
    after_second = eager.cache_stats()
    assert after_second["hits"] == after_first["hits"] + 1
    assert after_second["misses"] == after_first["misses"]


def test_eviction_bounds_the_cache():
    # 4097 distinct keys: the cache holds 4096 and the first one is gone.
    start = eager.cache_stats()
    first = np.zeros(7001, np.float32)
    eager.dispatch("Neg", [first])
    for n in range(1, 4097):
        eager.dispatch("Neg", [np.zeros(7001 + n, np.float32)])
    stats = eager.cache_stats()
    assert stats["entries"] == 4096
    eager.dispatch("Neg", [first])
    assert eager.cache_stats()["misses"] == stats["misses"] + 1
    assert stats["misses"] - start["misses"] == 4097


@pytest.mark.parametrize("args,kwargs,exc,message", [
    (("Foo", [np.ones(2, np.float32)]), {}, ValueError,
     WRAP.format('"Foo"', '""', 'no kernel for op \'Foo\' (domain "") on device DeviceId { device_type: Cpu, index: 0 }')),
    (("Add", [np.ones(2, np.float32)]), {}, ValueError,
     WRAP.format('"Add"', '""', "shape inference failed for op 'Add' (domain \"\"): no shape-inference rule resolved "
                 "output 0 (kernel-provided fallback is DEFERRED, EAGER.md \u00a79.2)")),
    (("Add", [np.ones(2, np.float32)] * 2), {"outputs": 0}, ValueError,
     WRAP.format('"Add"', '""', "eager dispatch requires at least one requested output")),
    (("", []), {}, ValueError, "op_type must not be empty; pass an ONNX operator name such as 'Add'"),
    (("Add", {"a": 1}), {}, TypeError, "eager.dispatch inputs must be a list or tuple of numpy-compatible arrays"),
    (("Add", 3), {}, TypeError, "eager.dispatch inputs must be a list or tuple of numpy-compatible arrays"),
    (("Relu", [], {"x": None}), {}, TypeError,
     'eager attribute "x" must be bool, int, float, str, bytes, or a homogeneous non-empty sequence of int, float, '
     "str, or bytes"),
    (("Relu", [], {"axes": []}), {}, ValueError,
     'eager attribute "axes" is an empty sequence, whose ONNX element type is ambiguous. Pass a non-empty '
     "homogeneous sequence."),
    (("Relu", [], {"x": ["a", b"b"]}), {}, TypeError,
     'eager attribute "x" has a mixed or unsupported sequence type. Pass only homogeneous int, float, str, or bytes '
     "values."),
    (("Relu", [], {1: 2}), {}, TypeError, "eager attribute names must be strings, for example {'axis': 0}"),
])
def test_refusals(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        eager.dispatch(*args, **kwargs)
    assert str(e.value) == message


def test_kernel_failures_are_runtime_errors():
    with pytest.raises(RuntimeError, match=r"execution provider error: kernel execution failed: Gather: index 5"):
        eager.dispatch("Gather", [np.ones(3, np.float32), np.array([5])])
    with pytest.raises(OverflowError):
        eager.dispatch("Relu", [np.ones(1, np.float32)], outputs=-1)
