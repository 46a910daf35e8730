"""Careless and hostile inputs: never a wrong answer, never unbounded memory,
and errors that say what went wrong."""
import os

import numpy as np
import pytest
from onnx import TensorProto, helper

import velk
from conftest import make_model

F = TensorProto.FLOAT
I64 = TensorProto.INT64


def one_node_session(node, inputs, outputs=(("z", F, None),)):
    return velk.InferenceSession(make_model([node], inputs, list(outputs)))


@pytest.mark.parametrize("dtype", [">f4", ">i8", ">f8", ">i4", ">u2"])
def test_byte_swapped_inputs_are_read_by_value(dtype):
    onnx_type = {"f4": F, "i8": I64, "f8": TensorProto.DOUBLE, "i4": TensorProto.INT32,
                 "u2": TensorProto.UINT16}[dtype[1:]]
    sess = one_node_session(helper.make_node("Add", ["x", "y"], ["z"]),
                            [("x", onnx_type, [2, 3]), ("y", onnx_type, [3])], [("z", onnx_type, None)])
    x = np.arange(6, dtype=dtype).reshape(2, 3)
    y = np.array([1, 2, 3], dtype=dtype)
    (z,) = sess.run(None, {"x": x, "y": y})
    np.testing.assert_array_equal(z, x.astype(x.dtype.newbyteorder("=")) + y)


def external_model(tmp_path, entries, dims=(4,)):
    (tmp_path / "w.bin").write_bytes(bytes(range(64)))
    w = helper.make_tensor("w", TensorProto.UINT8, list(dims), [])
    w.ClearField("raw_data")
    w.data_location = TensorProto.EXTERNAL
    for key, value in [("location", "w.bin"), *entries]:
        entry = w.external_data.add()
        entry.key, entry.value = key, value
    path = tmp_path / "m.onnx"
    path.write_bytes(make_model([helper.make_node("Identity", ["w"], ["z"])], [],
                                [("z", TensorProto.UINT8, list(dims))], initializers=[w]))
    return str(path)


@pytest.mark.parametrize("key", ["offset", "length"])
@pytest.mark.parametrize("bad", ["-4", "12abc", " 8", "0x8", "8.0", "1e1"])
def test_malformed_external_window_fields_fail_the_load(tmp_path, key, bad):
    with pytest.raises(ValueError) as e:
        velk.InferenceSession(external_model(tmp_path, [(key, bad)]))
    assert f'external initializer "w" has a malformed "{key}" entry "{bad}"' in str(e.value)


def test_well_formed_external_window_reads_its_bytes(tmp_path):
    sess = velk.InferenceSession(external_model(tmp_path, [("offset", "+8"), ("length", "4")]))
    np.testing.assert_array_equal(sess.run(None, {})[0], [8, 9, 10, 11])


def test_negative_initializer_dimension_fails_the_load():
    w = helper.make_tensor("w", F, [2, 3], np.zeros(6, np.float32))
    w.dims[:] = [2, -3]
    model = make_model([helper.make_node("Identity", ["w"], ["z"])], [], [("z", F, None)], initializers=[w])
    with pytest.raises(ValueError, match=r'initializer "w" has negative dimension -3 at axis 1'):
        velk.InferenceSession(model)


def test_non_regular_model_paths_are_refused_without_reading(tmp_path):
    fifo = tmp_path / "fifo.onnx"
    os.mkfifo(fifo)
    cases = [("/dev/zero", "not a regular file"), (str(fifo), "not a regular file"),
             (str(tmp_path), "Is a directory")]
    for path, reason in cases:
        with pytest.raises(ValueError) as e:
            velk.InferenceSession(path)
        assert f"failed to read model file {path}: {reason}" in str(e.value)


RUNTIME_SHAPE_CASES = [
    (helper.make_node("Reshape", ["x", "s"], ["z"]), [("s", I64, [2])], {"s": np.array([4, 4])},
     "no inferred shape for value z produced by op Reshape: op `Reshape`: input element count 6 does not match "
     "target element count 16"),
    (helper.make_node("Tile", ["x", "r"], ["z"]), [("r", I64, [3])], {"r": np.array([1, 2, 3])},
     "no inferred shape for value z produced by op Tile: op `Tile`: repeats has 3 values but input rank is 2"),
    (helper.make_node("Slice", ["x", "s", "e", "a"], ["z"]), [("s", I64, [1]), ("e", I64, [1]), ("a", I64, [1])],
     {"s": np.array([0]), "e": np.array([1]), "a": np.array([5])},
     "no inferred shape for value z produced by op Slice: op `Slice`: axis 5 is out of range for rank 2"),
    (helper.make_node("Concat", ["x", "y"], ["z"], axis=0), [("y", F, None)], {"y": np.zeros((2, 4), np.float32)},
     "no inferred shape for value z produced by op Concat: op `Concat`: non-concat dimension 1 differs: 3 != 4"),
    (helper.make_node("Split", ["x", "p"], ["z"], axis=1), [("p", I64, [1])], {"p": np.array([2])},
     "no inferred shape for value z produced by op Split: op `Split`: split sizes sum to 2, but axis extent is 3"),
    (helper.make_node("Range", ["a", "b", "d"], ["z"]), [("a", F, []), ("b", F, []), ("d", F, [])],
     {"a": np.float32(0), "b": np.float32(5), "d": np.float32(0)},
     "no inferred shape for value z produced by op Range"),
    (helper.make_node("Gather", ["x", "i"], ["z"], name="pick"), [("i", I64, [2])], {"i": np.array([0, 7])},
     "kernel execution failed: Gather: index 7 out of range for axis dim 2 at node 0 (pick, op '::Gather'"),
    (helper.make_node("Gather", ["x", "i"], ["z"]), [("i", I64, [1])], {"i": np.array([-3])},
     "kernel execution failed: Gather: index -3 out of range for axis dim 2 at node 0 (<unnamed node #0>, "
     "op '::Gather'"),
]


@pytest.mark.parametrize("node,inputs,feeds,message", RUNTIME_SHAPE_CASES, ids=lambda c: getattr(c, "op_type", ""))
def test_runtime_shape_and_index_errors_say_why(x23, node, inputs, feeds, message):
    uses_x = "x" in node.input
    sess = one_node_session(node, ([("x", F, [2, 3])] if uses_x else []) + inputs)
    with pytest.raises(RuntimeError) as e:
        sess.run(None, ({"x": x23} if uses_x else {}) | feeds)
    # Shape texts are whole; kernel texts go on to describe the node.
    exact = message.startswith("no inferred shape")
    assert str(e.value) == message if exact else str(e.value).startswith(message), str(e.value)
