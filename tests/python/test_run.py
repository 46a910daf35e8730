import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

import velk
from conftest import add_bias_model, make_model


@pytest.fixture
def add_session():
    return velk.InferenceSession(add_bias_model())


@pytest.fixture
def two_input_session():
    """z = a - b for float [2]."""
    return velk.InferenceSession(
        make_model(
            [helper.make_node("Sub", ["a", "b"], ["z"])],
            [("a", TensorProto.FLOAT, [2]), ("b", TensorProto.FLOAT, [2])],
            [("z", TensorProto.FLOAT, [2])],
        )
    )


def test_run_selection_forms(two_output_session):
    x = np.array([1.0, 3.0], dtype=np.float32)
    s, p, k = two_output_session.run(None, {"x": x})
    assert s.tolist() == [2, 6] and p.tolist() == [1, 9] and k.tolist() == [0, 0]
    assert two_output_session.run([], {"x": x}) == []
    (p,) = two_output_session.run(["prod"], {"x": x})
    assert p.tolist() == [1, 9] and p.flags.writeable and p.flags.c_contiguous
    values = two_output_session.run_with_values(["keys", "sum"], {"x": x})
    assert [type(v) for v in values] == [velk.VelkValue, velk.VelkValue]
    assert values[1].numpy().tolist() == [2, 6]


def test_run_outputs_belong_to_the_caller(two_output_session):
    # Outputs are handed over without a copy: each array is the caller's
    # alone, so neither later runs nor the session's end can change it.
    x = np.array([1.0, 3.0], dtype=np.float32)
    (p,) = two_output_session.run(["prod"], {"x": x})
    p[:] = -1
    s, q, _ = two_output_session.run(None, {"x": x * 2})
    assert p.tolist() == [-1, -1] and q.tolist() == [4, 36] and s.tolist() == [4, 12]
    assert not np.shares_memory(p, q)
    view = q[1:]
    del q, two_output_session
    import gc

    gc.collect()
    assert view.tolist() == [36]


def test_run_argument_checks(add_session, x23):
    with pytest.raises(TypeError, match="output_names"):
        add_session.run("y", {"x": x23})
    with pytest.raises(TypeError, match="input_feed"):
        add_session.run(None, [("x", x23)])
    with pytest.raises(TypeError):
        add_session.run(None)


@pytest.mark.parametrize(
    "names, feed, exc, message",
    [
        (["y", "y"], "ok", ValueError, 'output "y" was requested more than once; request each output at most once'),
        (None, {}, ValueError, 'missing required input "x" of type tensor(float) in input_feed (provided: [])'),
        (["nope"], {"bad": 1}, ValueError, 'requested output "nope" is not a model output. Model outputs are: ["y"]'),
        (None, {"bad": 1}, ValueError, 'unknown input "bad" in input_feed. Model inputs are: ["x"]'),
        (None, {1: 1}, TypeError, "input_feed keys must be strings (input names)"),
        (None, {"x": np.zeros((3, 3), np.float32)}, ValueError, "input x: shape mismatch (expected [2, 3], got [3, 3])"),
        (None, {"x": np.zeros((2, 3))}, ValueError, "input x: dtype mismatch (expected Float32, got Float64)"),
        (None, {"x": np.zeros(2, np.float32)}, ValueError, "input x: rank mismatch (graph declares rank 2, got 1)"),
        (
            None,
            {"x": np.array(["a"])},
            TypeError,
            'input "x" has numpy dtype "str32", which velk does not support. Supported dtypes: bool, int8/16/32/64, '
            "uint8/16/32/64, float16, float32, float64, bfloat16. Cast the array with `.astype(...)` to a supported "
            "dtype.",
        ),
        (
            None,
            {"x": object()},
            TypeError,
            'input "x" has numpy dtype "object", which velk does not support. Supported dtypes: bool, int8/16/32/64, '
            "uint8/16/32/64, float16, float32, float64, bfloat16. Cast the array with `.astype(...)` to a supported "
            "dtype.",
        ),
    ],
)
def test_run_errors(add_session, x23, names, feed, exc, message):
    if feed == "ok":
        feed = {"x": x23}
    with pytest.raises(exc) as info:
        add_session.run(names, feed)
    assert str(info.value) == message


def test_stray_key_is_reported_before_a_missing_input(two_input_session):
    with pytest.raises(ValueError, match='unknown input "c"'):
        two_input_session.run(None, {"a": np.zeros(2, np.float32), "c": 1})


def test_unconvertible_value_and_complex(add_session):
    class Bad:
        def __array__(self, *a, **k):
            raise RuntimeError("nope")

    with pytest.raises(TypeError) as info:
        add_session.run(None, {"x": Bad()})
    assert str(info.value) == (
        'input "x": expected a numpy.ndarray, got a value numpy could not interpret as an array'
    )
    # complex arrays are refused by the DLPack import before numpy is asked
    with pytest.raises(TypeError, match=r"dtype \(code=5, bits=64\)"):
        add_session.run(None, {"x": np.zeros((2, 3), np.complex64)})


def test_feed_values_of_every_numpy_route(add_session, x23):
    expected = (x23 + [1, 2, 3]).tolist()
    strided = np.repeat(x23, 2, axis=1)[:, ::2]
    read_only = np.frombuffer(x23.tobytes(), np.float32).reshape(2, 3)
    raw = np.zeros(6 * 4 + 1, np.uint8)
    misaligned = raw[1:].view(np.float32).reshape(2, 3)
    misaligned[:] = x23

    class Sub(np.ndarray):
        pass

    routes = [x23, x23.T.copy().T, np.asfortranarray(x23), strided, np.array(x23.tolist(), np.float32), read_only,
              misaligned, x23.view(Sub), x23[None][0], np.broadcast_to(x23[:1], (2, 3)).copy()]
    for value in routes:
        refs = sys.getrefcount(value)
        (y,) = add_session.run(None, {"x": value})
        assert y.tolist() == (value + [1, 2, 3]).tolist()
        assert sys.getrefcount(value) == refs  # whatever the run borrowed it gave back
    assert (routes[0] + [1, 2, 3]).tolist() == expected


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint16, np.int32, np.int64, np.uint64, np.float16, np.float64])
def test_inputs_of_every_element_type_are_read_in_place(dtype):
    proto = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    sess = velk.InferenceSession(
        make_model([helper.make_node("Identity", ["x"], ["y"])], [("x", proto, [2, 3])], [("y", proto, [2, 3])])
    )
    x = (np.arange(6).reshape(2, 3) % 2 == 1) if dtype is np.bool_ else np.arange(6).reshape(2, 3).astype(dtype)
    assert velk._dlpack_import_data_ptr(x) == x.ctypes.data
    (y,) = sess.run(None, {"x": x})
    assert y.dtype == x.dtype and np.array_equal(y, x) and not np.shares_memory(x, y)


def test_empty_inputs_of_any_layout_keep_their_type_and_extents():
    # A prompt's empty caches: the run sees their dtype and every extent,
    # whatever numpy's strides or write flag for them.
    sess = velk.InferenceSession(
        make_model(
            [helper.make_node("Concat", ["past", "x"], ["y"], axis=2), helper.make_node("Shape", ["past"], ["s"])],
            [("past", TensorProto.INT64, [1, 2, "p", 3]), ("x", TensorProto.INT64, [1, 2, "n", 3])],
            [("y", TensorProto.INT64, [1, 2, "t", 3]), ("s", TensorProto.INT64, [4])],
        )
    )
    x = np.arange(12, dtype=np.int64).reshape(1, 2, 2, 3)
    read_only = np.zeros((1, 2, 0, 3), np.int64)
    read_only.flags.writeable = False
    for past in [np.zeros((1, 2, 0, 3), np.int64), np.zeros((1, 3, 0, 2), np.int64).transpose(0, 2, 1, 3).reshape(1, 2, 0, 3),
                 np.zeros((3, 0, 2, 1), np.int64).T, read_only]:
        y, s = sess.run(None, {"past": past, "x": x})
        assert y.dtype == np.int64 and np.array_equal(y, x) and s.tolist() == [1, 2, 0, 3]
    with pytest.raises(Exception, match="past"):
        sess.run(None, {"past": np.zeros((1, 2, 0, 3), np.float32), "x": x})


def test_scalar_inputs_keep_rank_zero():
    sess = velk.InferenceSession(
        make_model(
            [helper.make_node("Add", ["x", "x"], ["y"])], [("x", TensorProto.DOUBLE, [])], [("y", TensorProto.DOUBLE, [])]
        )
    )
    for value in [2.0, np.float64(2.0), np.array(2.0)]:
        (y,) = sess.run(None, {"x": value})
        assert y.shape == () and y == 4.0
    v = sess(2.5)
    assert v.shape == () and v.numpy() == 5.0
    with pytest.raises(TypeError, match="len"):
        len(v)


def test_inputs_of_changing_length_read_in_place_or_copied():
    # An input read in place keeps the executor's buffer of an earlier
    # length; one that must be copied (misaligned) gets a buffer of its own
    # length again, whatever the runs before it left.
    sess = velk.InferenceSession(
        make_model([helper.make_node("Add", ["x", "x"], ["y"])], [("x", TensorProto.FLOAT, ["n"])],
                   [("y", TensorProto.FLOAT, ["n"])])
    )

    def misaligned(n):
        raw = np.zeros(4 * n + 8, np.uint8)
        start = (-raw.ctypes.data) % 16 + 4
        return raw[start : start + 4 * n].view(np.float32)

    for n, aligned in [(3, True), (5, True), (9, False), (2, True), (7, False), (4, False), (11, True)]:
        x = np.arange(n, dtype=np.float32) + 1 if aligned else misaligned(n)
        if not aligned:
            x[:] = np.arange(n, dtype=np.float32) - n
        (y,) = sess.run(None, {"x": x})
        assert y.tolist() == (x + x).tolist()


@pytest.mark.parametrize("offset", [0, 16])  # bytes past a 64-byte boundary: both are read in place
def test_borrowed_inputs_are_never_written(offset):
    sess = velk.InferenceSession(
        make_model(
            [
                helper.make_node("Identity", ["x"], ["i"]),
                helper.make_node("Add", ["x", "x"], ["a"]),
                helper.make_node("Mul", ["a", "x"], ["m"]),
                helper.make_node("Reshape", ["x", "shape"], ["r"]),
            ],
            [("x", TensorProto.FLOAT, [4])],
            [
                ("i", TensorProto.FLOAT, [4]),
                ("a", TensorProto.FLOAT, [4]),
                ("m", TensorProto.FLOAT, [4]),
                ("r", TensorProto.FLOAT, [2, 2]),
            ],
            initializers=[helper.make_tensor("shape", TensorProto.INT64, [2], [2, 2])],
        )
    )
    raw = np.zeros(16 + 128, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64 + offset
    x = raw[start : start + 16].view(np.float32)
    x[:] = np.arange(4, dtype=np.float32)
    assert velk._dlpack_import_data_ptr(x) == x.ctypes.data  # the run borrows it
    before = x.copy()
    values = sess.run_with_values(None, {"x": x})
    assert np.array_equal(x, before)
    x[:] = -1  # outputs do not alias the caller's array
    del x
    assert values[0].numpy().tolist() == [0, 1, 2, 3]
    assert values[2].numpy().tolist() == [0, 2, 8, 18]
    assert values[3].numpy().tolist() == [[0, 1], [2, 3]]


def test_a_hook_that_mutates_the_feed_raises_runtime_error(two_input_session):
    feed = {}

    class Mutating:
        def __init__(self, action):
            self.action = action

        def __array__(self, dtype=None, copy=None):
            self.action()
            return np.zeros(2, np.float32)

    feed = {"a": Mutating(lambda: feed.__setitem__("b", np.zeros(2, np.float32))), "z": 0}
    feed.pop("z")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        two_input_session.run(None, feed)

    class Swapping:
        def __dlpack_device__(self):
            del feed["a"]
            feed["c"] = 1
            return (1, 0)

        def __dlpack__(self, **kwargs):
            return np.zeros(2, np.float32).__dlpack__(**kwargs)

    feed = {"a": Swapping(), "b": np.zeros(2, np.float32)}
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        two_input_session.run(None, feed)


def test_call_forms(two_input_session):
    a = np.array([5.0, 7.0], np.float32)
    b = np.array([1.0, 2.0], np.float32)
    for result in [
        two_input_session(a, b),
        two_input_session(a, b=b),
        two_input_session(b=b, a=a),
        two_input_session({"a": a, "b": b}),
        two_input_session({"a": a}, b=b),
    ]:
        assert type(result) is velk.VelkValue
        assert result.numpy().tolist() == [4.0, 5.0]


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (
            (1, 2, 3),
            {},
            ValueError,
            'too many positional inputs: got 3, but the model has 2 input(s): ["a", "b"]. Pass at most 2 positional '
            "array(s), or use keyword arguments by input name.",
        ),
        ((), {"c": 1}, ValueError, 'unknown input "c" passed as a keyword argument. Model inputs are: ["a", "b"]'),
        (
            ("A",),
            {"a": 1},
            ValueError,
            'input "a" was supplied both positionally and as a keyword argument; provide it only once',
        ),
        (
            ({"a": 1},),
            {"a": 1},
            ValueError,
            'input "a" was supplied both in the feed mapping and as a keyword argument; provide it only once',
        ),
        ((), {}, ValueError, 'missing required input "a" of type tensor(float) in input_feed (provided: [])'),
    ],
)
def test_call_form_errors(two_input_session, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        two_input_session(*args, **kwargs)
    assert str(info.value) == message


def test_outputs_behaviour(two_output_session):
    out = two_output_session(np.array([1.0, 3.0], np.float32))
    assert type(out) is velk.Outputs
    assert len(out) == 3
    assert out.keys() == ["sum", "prod", "keys"]
    assert repr(out) == "Outputs(sum: float32 [2], prod: float32 [2], keys: float32 [2])"
    values = out.values()
    assert out[0] is values[0] and out[-1] is values[2] and out[True] is values[1]
    assert out["prod"] is values[1] and out.prod is values[1]
    assert out["keys"] is values[2]
    assert callable(out.keys)  # the method wins over the output named keys
    assert list(out) == values
    s, p, k = out
    assert p.numpy().tolist() == [1, 9]
    assert dict(out.items()) == {"sum": values[0], "prod": values[1], "keys": values[2]}
    assert "sum" in out and "other" not in out
    with pytest.raises(TypeError):
        1 in out
    cases = [
        (3, IndexError, "output index 3 out of range for 3 output(s)"),
        (-4, IndexError, "output index -4 out of range for 3 output(s)"),
        ("nope", KeyError, 'no output named "nope"; outputs are: ["sum", "prod", "keys"]'),
        (1.0, TypeError, "Outputs indices must be an int (position) or str (output name)"),
        (2**70, TypeError, "Outputs indices must be an int (position) or str (output name)"),
    ]
    for key, exc, message in cases:
        with pytest.raises(exc) as info:
            out[key]
        assert info.value.args[0] == message
    with pytest.raises(AttributeError) as info:
        out.nope
    assert str(info.value) == "'Outputs' object has no output named \"nope\"; outputs are: [\"sum\", \"prod\", \"keys\"]"


def test_empty_and_bound_outputs(two_output_session):
    x = np.array([1.0, 3.0], np.float32)
    bound = two_output_session.bind_outputs("keys", "sum")
    out = bound(x)
    assert out.keys() == ["keys", "sum"]
    assert repr(bound) == 'BoundSession(outputs=["keys", "sum"])'
    assert bound.session is two_output_session
    assert bound.output_names == ["keys", "sum"] and bound.output_names is not bound.output_names
    (one,) = two_output_session.bind_outputs("prod").run(None, {"x": x})
    assert one.tolist() == [1, 9]
    (other,) = two_output_session.bind_outputs("prod").run(["sum"], {"x": x})
    assert other.tolist() == [2, 6]
    with two_output_session.bind_outputs("prod") as s:
        assert type(s) is velk.BoundSession
        assert s(x).numpy().tolist() == [1, 9]
        assert [v.numpy().tolist() for v in s.run_with_values(None, {"x": x})] == [[1, 9]]
    with pytest.raises(KeyError):
        with two_output_session.bind_outputs("prod"):
            raise KeyError("inside")
    twice = two_output_session.bind_outputs("sum", "sum")
    with pytest.raises(ValueError, match='output "sum" was requested more than once'):
        twice(x)
    # the session itself is unaffected by any proxy
    assert len(two_output_session(x)) == 3


def test_bind_outputs_errors(two_output_session):
    with pytest.raises(ValueError) as info:
        two_output_session.bind_outputs()
    assert str(info.value) == "bind_outputs: pass at least one output name to select"
    with pytest.raises(ValueError) as info:
        two_output_session.bind_outputs("sum", "nope")
    assert str(info.value) == (
        'bind_outputs: "nope" is not a model output. Model outputs are: ["sum", "prod", "keys"]'
    )
    with pytest.raises(TypeError, match="names"):
        two_output_session.bind_outputs(1)


def test_model_without_inputs_runs_with_no_arguments():
    value = helper.make_tensor("v", TensorProto.INT64, [2], [4, 5])
    sess = velk.InferenceSession(
        make_model([helper.make_node("Constant", [], ["c"], value=value)], [], [("c", TensorProto.INT64, [2])])
    )
    assert sess().numpy().tolist() == [4, 5]
    assert sess.get_modelmeta().description == ""
    assert sess.get_modelmeta().custom_metadata_map == {}


def test_values_chain_into_the_next_run(add_session, x23):
    first = add_session(x23)
    second = add_session(first)  # borrowed through DLPack from velk's own export
    assert second.numpy().tolist() == (x23 + 2 * np.array([1, 2, 3], np.float32)).tolist()
    del first
    assert second.numpy()[0, 0] == 2.0


def test_concurrent_runs_of_one_session(add_session):
    import threading

    errors = []

    def worker(k):
        try:
            bound = add_session.bind_outputs("y")
            for i in range(25):
                x = np.full((2, 3), k * 100 + i, np.float32)
                y = bound(x).numpy() if i % 2 else add_session.run(None, {"x": x})[0]
                assert y.tolist() == (x + [1, 2, 3]).tolist()
        except Exception as e:  # reported below; assertion errors in threads are otherwise lost
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_runs_with_changing_shapes_match_fresh_sessions():
    """Tables kept from run to run carry nothing stale into a run of other
    shapes, and an initializer never becomes an in-place target."""
    from onnx import numpy_helper

    shape = numpy_helper.from_array(np.array([-1, 2, 4], dtype=np.int64), "shape")
    bias = numpy_helper.from_array(np.array([0.5, -1.0], dtype=np.float32), "bias")
    w = numpy_helper.from_array(np.array([1.0, 2.0], dtype=np.float32), "w")
    model = make_model(
        [
            helper.make_node("Reshape", ["x", "shape"], ["r"]),
            helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 1]),
            helper.make_node("Add", ["t", "bias"], ["a"]),
            helper.make_node("Relu", ["a"], ["y"]),
            helper.make_node("Add", ["w", "k"], ["wk"]),
            helper.make_node("Mul", ["wk", "k"], ["z"]),
        ],
        [("x", TensorProto.FLOAT, ["n", 8]), ("k", TensorProto.FLOAT, [])],
        [("y", TensorProto.FLOAT, None), ("z", TensorProto.FLOAT, [2])],
        initializers=[shape, bias, w],
    )
    kept = velk.InferenceSession(model)
    rng = np.random.default_rng(3)
    for n in [3, 5, 3, 1, 5, 5]:
        x = rng.standard_normal((n, 8), dtype=np.float32)
        k = np.float32(n)
        feeds = {"x": x, "k": k}
        want_y = np.maximum(x.reshape(-1, 2, 4).transpose(0, 2, 1) + np.array([0.5, -1.0], np.float32), 0)
        want_z = (np.array([1.0, 2.0], np.float32) + k) * k
        y, z = kept.run(None, feeds)
        fy, fz = velk.InferenceSession(model).run(None, feeds)
        np.testing.assert_array_equal(y, want_y)
        np.testing.assert_array_equal(z, want_z)
        np.testing.assert_array_equal(y, fy)
        np.testing.assert_array_equal(z, fz)


def test_repeated_runs_of_a_static_graph_follow_each_runs_data():
    """A graph whose shapes are all fixed runs its steps as the previous run
    left them (kernel, shapes, supplied weights): every run still reads its
    own input, borrowed (64-byte aligned) or copied, and writes fresh
    outputs, through in-place steps and views alike."""
    from onnx import numpy_helper

    rng = np.random.default_rng(5)
    w = rng.standard_normal((8, 4), dtype=np.float32)
    b = rng.standard_normal(4, dtype=np.float32)
    model = make_model(
        [
            helper.make_node("MatMul", ["x", "w"], ["m"]),
            helper.make_node("Add", ["m", "b"], ["a"]),
            helper.make_node("Relu", ["a"], ["y"]),
            helper.make_node("Reshape", ["y", "flat"], ["r"]),
            helper.make_node("Neg", ["r"], ["n"]),
        ],
        [("x", TensorProto.FLOAT, [2, 8])],
        [("y", TensorProto.FLOAT, [2, 4]), ("n", TensorProto.FLOAT, [8])],
        initializers=[
            numpy_helper.from_array(w, "w"),
            numpy_helper.from_array(b, "b"),
            numpy_helper.from_array(np.array([8], np.int64), "flat"),
        ],
    )
    sess = velk.InferenceSession(model)

    def placed(x, aligned):
        raw = np.empty(x.size + 32, np.float32)
        start = (-raw.ctypes.data // 4) % 16 + (0 if aligned else 1)
        out = raw[start : start + x.size].reshape(x.shape)
        out[...] = x
        assert (out.ctypes.data % 64 == 0) == aligned
        return out

    held = []
    for i in range(6):
        x = rng.standard_normal((2, 8), dtype=np.float32)
        y, n = sess.run(None, {"x": placed(x, aligned=i % 2 == 0)})
        want = np.maximum(x @ w + b, 0)
        np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-6)
        np.testing.assert_array_equal(n, -y.ravel())
        held.append((y, want))
    for y, want in held:  # earlier outputs were not overwritten by later runs
        np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-6)


def test_replayed_steps_read_strided_views_where_they_lie():
    """Steps reading strided views (the halves of a transposed activation,
    rotated as a rotary embedding rotates them, and a negated transpose)
    replay through the views: every run follows its own data, and a reader
    of a view never takes over the bytes of the view's source, which a later
    step still reads."""
    from onnx import numpy_helper

    rng = np.random.default_rng(7)
    cos = rng.standard_normal((1, 1, 3, 8), dtype=np.float32)
    sin = rng.standard_normal((1, 1, 3, 8), dtype=np.float32)
    ints = {n: numpy_helper.from_array(np.array(v, np.int64), n)
            for n, v in (("lo", [0]), ("mid", [4]), ("hi", [8]), ("last", [3]))}
    model = make_model(
        [
            helper.make_node("Relu", ["x"], ["r"]),
            helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 1, 3]),
            helper.make_node("Slice", ["t", "lo", "mid", "last"], ["a"]),
            helper.make_node("Slice", ["t", "mid", "hi", "last"], ["b"]),
            helper.make_node("Neg", ["b"], ["nb"]),
            helper.make_node("Concat", ["nb", "a"], ["rot"], axis=-1),
            helper.make_node("Mul", ["t", "cos"], ["m1"]),
            helper.make_node("Mul", ["rot", "sin"], ["m2"]),
            helper.make_node("Add", ["m1", "m2"], ["y"]),
            helper.make_node("Neg", ["t"], ["nt"]),
            helper.make_node("Add", ["r", "r"], ["z"]),
        ],
        [("x", TensorProto.FLOAT, [1, 3, 2, 8])],
        [("y", TensorProto.FLOAT, [1, 2, 3, 8]), ("nt", TensorProto.FLOAT, [1, 2, 3, 8]),
         ("z", TensorProto.FLOAT, [1, 3, 2, 8])],
        initializers=[numpy_helper.from_array(cos, "cos"), numpy_helper.from_array(sin, "sin"), *ints.values()],
    )
    sess = velk.InferenceSession(model)
    for _ in range(5):
        x = rng.standard_normal((1, 3, 2, 8), dtype=np.float32)
        r = np.maximum(x, 0)
        t = r.transpose(0, 2, 1, 3)
        rot = np.concatenate([-t[..., 4:], t[..., :4]], axis=-1)
        y, nt, z = sess.run(None, {"x": x})
        np.testing.assert_array_equal(y, t * cos + rot * sin)
        np.testing.assert_array_equal(nt, -t)
        np.testing.assert_array_equal(z, r + r)


@pytest.mark.parametrize("unsqueezed", [False, True], ids=["fed start", "start read through a view"])
def test_replayed_view_steps_follow_their_index_values(unsqueezed):
    """A slice of one width (as the graph declares it) whose start each run
    feeds anew keeps its shape from run to run, so its step replays; its
    view still starts where this run's start says, whether the start is a
    value of its own or a view of one."""
    from onnx import numpy_helper

    nodes = [
        helper.make_node("Add", ["s", "two"], ["e"]),
        helper.make_node("Slice", ["x", "s", "e", "one"], ["v"]),
        helper.make_node("Neg", ["v"], ["y"]),
    ]
    start_shape = [1]
    if unsqueezed:
        start_shape = []
        nodes.insert(0, helper.make_node("Unsqueeze", ["start", "zero"], ["s"]))
    else:
        nodes[0].input[0] = nodes[1].input[1] = "start"
    model = make_model(
        nodes,
        [("x", TensorProto.FLOAT, [3, 6]), ("start", TensorProto.INT64, start_shape)],
        [("y", TensorProto.FLOAT, [3, 2]), ("v", TensorProto.FLOAT, [3, 2])],
        initializers=[numpy_helper.from_array(np.array([2], np.int64), "two"),
                      numpy_helper.from_array(np.array([1], np.int64), "one"),
                      numpy_helper.from_array(np.array([0], np.int64), "zero")],
    )
    sess = velk.InferenceSession(model)
    x = np.arange(18, dtype=np.float32).reshape(3, 6)
    for start in (0, 0, 3, 1, 1, 4, 0, 2, 2, 2):
        y, v = sess.run(None, {"x": x, "start": np.array(start, np.int64).reshape(start_shape)})
        np.testing.assert_array_equal(v, x[:, start : start + 2])
        np.testing.assert_array_equal(y, -v)


def _direct_replay_cases():
    from onnx import numpy_helper

    rng = np.random.default_rng(11)
    chain = [helper.make_node("Add", ["x" if i == 0 else f"t{i - 1}", "x"], [f"t{i}"]) for i in range(6)]
    chain[-1].output[0] = "y"
    x = rng.standard_normal((1, 16), dtype=np.float32)
    # t2 is read by the next step and handed to the caller as well.
    yield (
        "chain, then an input of another shape and type",
        make_model(
            chain,
            [("x", TensorProto.FLOAT, [1, 16])],
            [("y", TensorProto.FLOAT, [1, 16]), ("t2", TensorProto.FLOAT, [1, 16])],
        ),
        [{"x": x}, {"x": x + 1}, {"x": x * 2}, {"x": np.ones((2, 16), np.float32)},
         {"x": x.astype(np.float64)}, {"x": x - 3}],
    )
    # Extents that only the data settles: a Reshape to a fed shape, and
    # NonZero.
    one = numpy_helper.from_array(np.array(1, np.int64), "one")
    a = rng.standard_normal((2, 6), dtype=np.float32)
    yield (
        "data-dependent shapes",
        make_model(
            [
                helper.make_node("Add", ["a", "a"], ["d"]),
                helper.make_node("Reshape", ["d", "s"], ["r"]),
                helper.make_node("Mul", ["r", "r"], ["y"]),
                helper.make_node("NonZero", ["a"], ["nz"]),
                helper.make_node("Add", ["nz", "one"], ["z"]),
            ],
            [("a", TensorProto.FLOAT, [2, 6]), ("s", TensorProto.INT64, [2])],
            [("y", TensorProto.FLOAT, None), ("z", TensorProto.INT64, None)],
            initializers=[one],
        ),
        [{"a": a, "s": np.array(v, np.int64)} for v in ([3, 4], [3, 4], [4, 3], [12, 1], [5, 5], [3, 4])]
        + [{"a": np.where(a > 0, a, 0).astype(np.float32), "s": np.array([3, 4], np.int64)}],
    )
    # A kernel's refusal of its data on a step that replays directly.
    table = numpy_helper.from_array(rng.standard_normal((5, 4), dtype=np.float32), "table")
    yield (
        "kernel error on a replayed step",
        make_model(
            [helper.make_node("Gather", ["table", "i"], ["g"]), helper.make_node("Add", ["g", "g"], ["y"])],
            [("i", TensorProto.INT64, [3])],
            [("y", TensorProto.FLOAT, [3, 4])],
            initializers=[table],
        ),
        [{"i": np.array(v, np.int64)} for v in ([0, 1, 2], [4, 3, 2], [1, 1, 1], [0, 9, 1], [2, 0, 4])],
    )


@pytest.mark.parametrize("model, feeds", [pytest.param(m, f, id=n) for n, m, f in _direct_replay_cases()])
def test_replayed_steps_give_what_a_fresh_session_gives(model, feeds):
    """Steps of a static graph replay as they last ran while every run has
    the same shapes; each run still gives exactly the outputs and the errors
    of a session running it first, and outputs the caller keeps stay as they
    came out."""
    kept = velk.InferenceSession(model)
    held = []
    for feed in feeds:
        try:
            want = velk.InferenceSession(model).run(None, feed)
        except Exception as e:  # noqa: BLE001 - the same error is expected of the kept session
            with pytest.raises(type(e)) as got:
                kept.run(None, feed)
            assert str(got.value) == str(e)
            continue
        got = kept.run(None, feed)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert g.dtype == w.dtype and g.shape == w.shape
            np.testing.assert_array_equal(g, w)
        held.append((got, [w.copy() for w in want]))
    for got, want in held:
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
