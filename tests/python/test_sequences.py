"""The sequence operators on velk against onnxruntime, sequence outputs as
Python lists, and velk's messages for what it refuses."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto as TP
from onnx import helper

import velk

F = np.float32
X = np.arange(12, dtype=F).reshape(3, 4)
Y = np.array([7, 8, 9], F)


def vi(name, elem=TP.FLOAT, shape=None):
    return helper.make_tensor_value_info(name, elem, shape)


def seq_vi(name, elem=TP.FLOAT):
    return helper.make_tensor_sequence_value_info(name, elem, None)


def model(nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


def i64(name, values):
    values = np.asarray(values, np.int64)
    return helper.make_tensor(name, TP.INT64, values.shape, values.flatten().tolist())


def assert_same(got, expected):
    if isinstance(expected, list):
        assert isinstance(got, list) and len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e)
        return
    assert got.shape == expected.shape and got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


N = helper.make_node
# Each case: nodes after x (float [3, 4]) and y (float [3]), constant
# initializers, and the outputs (name, sequence?, element type).
CASES = {
    "split-columns": ([N("SplitToSequence", ["x"], ["s"], axis=1, keepdims=0)], [], [("s", True)]),
    "split-rows-keepdims": ([N("SplitToSequence", ["x"], ["s"], axis=0)], [], [("s", True)]),
    "split-chunk": ([N("SplitToSequence", ["x", "two"], ["s"], axis=1)], [i64("two", 3)], [("s", True)]),
    "split-sizes": ([N("SplitToSequence", ["x", "sz"], ["s"], axis=-1)], [i64("sz", [1, 3])], [("s", True)]),
    "construct-at": (
        [N("SequenceConstruct", ["x", "x"], ["s"]), N("SequenceAt", ["s", "m1"], ["e"])],
        [i64("m1", -1)], [("s", True), ("e", False)],
    ),
    "insert-erase": (
        [
            N("SplitToSequence", ["x"], ["s"], axis=1, keepdims=0),
            N("SequenceInsert", ["s", "y", "zero"], ["s2"]),
            N("SequenceInsert", ["s2", "y"], ["s3"]),
            N("SequenceErase", ["s3", "one"], ["s4"]),
            N("SequenceErase", ["s4"], ["s5"]),
        ],
        [i64("zero", 0), i64("one", 1)], [("s3", True), ("s5", True)],
    ),
    "length-empty": (
        [N("SequenceEmpty", [], ["s"], dtype=TP.INT64), N("SequenceLength", ["s"], ["n"]),
         N("SplitToSequence", ["x"], ["t"]), N("SequenceLength", ["t"], ["m"])],
        [], [("n", False), ("m", False)],
    ),
    "concat-axis": (
        [N("SplitToSequence", ["x", "sz"], ["s"], axis=1), N("ConcatFromSequence", ["s"], ["c"], axis=1),
         N("ConcatFromSequence", ["s"], ["d"], axis=0)],
        [i64("sz", [2, 2])], [("c", False), ("d", False)],
    ),
    "concat-new-axis": (
        [N("SplitToSequence", ["x"], ["s"], axis=1, keepdims=0),
         N("ConcatFromSequence", ["s"], ["c"], axis=-1, new_axis=1),
         N("ConcatFromSequence", ["s"], ["d"], axis=0, new_axis=1)],
        [], [("c", False), ("d", False)],
    ),
    "element-feeds-kernels": (
        [N("SplitToSequence", ["x"], ["s"], axis=0, keepdims=0), N("SequenceAt", ["s", "one"], ["e"]),
         N("Add", ["e", "e"], ["f"]), N("Relu", ["x"], ["r"]), N("SequenceConstruct", ["r", "f"], ["t"])],
        [i64("one", 1)], [("f", False), ("t", True), ("r", False)],
    ),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_sequence_operators_match_onnxruntime(name):
    nodes, inits, outs = CASES[name]
    outputs = [seq_vi(n) if is_seq else vi(n, TP.INT64 if n in ("n", "m") else TP.FLOAT) for n, is_seq in outs]
    m = model(nodes, [vi("x", TP.FLOAT, [3, 4]), vi("y", TP.FLOAT, [3])], outputs, inits)
    feed = {"x": X, "y": Y}
    expected = ort.InferenceSession(m).run(None, feed)
    sess = velk.InferenceSession(m)
    assert_same(sess.run(None, feed), expected)
    # A second run with other values: nothing of the first run leaks in, and
    # the first run's lists are left intact.
    first = sess.run(None, feed)
    second = sess.run(None, {"x": X * 2 + 1, "y": Y})
    assert_same(second, ort.InferenceSession(m).run(None, {"x": X * 2 + 1, "y": Y}))
    assert_same(first, expected)


def test_run_with_values_gives_a_list_per_sequence_output():
    m = model([N("SplitToSequence", ["x"], ["s"], axis=0, keepdims=0)], [vi("x", TP.FLOAT, [3, 4])], [seq_vi("s")])
    (values,) = velk.InferenceSession(m).run_with_values(None, {"x": X})
    assert [v.numpy().tolist() for v in values] == X.tolist()


def failing(nodes, inits=(), inputs=None):
    inputs = inputs or [vi("x", TP.FLOAT, [3, 4])]
    m = model(nodes, inputs, [vi("out", TP.FLOAT)], inits)
    sess = velk.InferenceSession(m)
    with pytest.raises(RuntimeError) as info:
        sess.run(None, {"x": X})
    return str(info.value)


SPLIT = N("SplitToSequence", ["x"], ["s"], axis=0, keepdims=0)


@pytest.mark.parametrize(
    "nodes, inits, message",
    [
        ([SPLIT, N("SequenceAt", ["s", "p"], ["out"])], [i64("p", -4)],
         "Sequence op SequenceAt: SequenceAt index -4 is out of bounds for a sequence of length 3 (valid range "
         "[-3, 2])"),
        ([SPLIT, N("SequenceInsert", ["s", "x", "p"], ["t"]), N("SequenceAt", ["t", "p"], ["out"])], [i64("p", 4)],
         "Sequence op SequenceInsert: SequenceInsert index 4 is out of bounds for a sequence of length 3 (valid "
         "range [-3, 3])"),
        ([N("SequenceEmpty", [], ["s"]), N("SequenceErase", ["s"], ["t"]), N("SequenceAt", ["t", "p"], ["out"])],
         [i64("p", 0)], "Sequence op SequenceErase: SequenceErase cannot erase from an empty sequence"),
        ([SPLIT, N("SequenceAt", ["s", "p"], ["out"])], [i64("p", [0])],
         "Sequence op SequenceAt: position input must be a rank-0 scalar, got rank 1 with shape [1]"),
        ([SPLIT, N("SequenceAt", ["s", "p"], ["out"])], [helper.make_tensor("p", TP.FLOAT, [], [0.0])],
         "Sequence op SequenceAt: position input has dtype Float32, expected an integer (int32/int64). To fix: "
         "provide an int64 scalar index"),
        ([N("SplitToSequence", ["x", "p"], ["s"]), N("ConcatFromSequence", ["s"], ["out"], axis=0)],
         [i64("p", [[1, 1], [1, 0]])],
         "Sequence op SplitToSequence: 'split' input must be rank 0 (chunk size) or rank 1 (explicit sizes), got "
         "rank 2 with shape [2, 2]"),
        ([N("SplitToSequence", ["x", "p"], ["s"]), N("ConcatFromSequence", ["s"], ["out"], axis=0)],
         [i64("p", [1, 1])],
         "Sequence op SplitToSequence: SplitToSequence has invalid split specification: sizes sum to 2, but axis 0 "
         "has extent 3"),
        ([N("SequenceEmpty", [], ["s"], dtype=0), N("SequenceAt", ["s", "p"], ["out"])], [i64("p", 0)],
         "Sequence op SequenceEmpty: attribute 'dtype' = 0 is not a known ONNX TensorProto.DataType. To fix: use a "
         "valid element dtype id (e.g. 1=float32, 7=int64)"),
        ([N("SequenceEmpty", [], ["s"]), N("ConcatFromSequence", ["s"], ["out"], axis=0)], [],
         "Sequence op ConcatFromSequence: ConcatFromSequence has invalid split specification: cannot concatenate an "
         "empty sequence"),
        ([N("SequenceAt", ["x", "p"], ["out"])], [i64("p", 0)],
         "Sequence op SequenceAt: input value#1 is not a live sequence. To fix: ensure it is produced by a "
         "Sequence-producing op (SequenceEmpty/Construct/Insert/Erase/SplitToSequence)"),
    ],
    ids=["at-range", "insert-range", "erase-empty", "position-rank", "position-dtype", "split-rank", "split-sum",
         "empty-dtype", "concat-empty", "not-a-sequence"],
)
def test_sequence_refusals(nodes, inits, message):
    assert failing(nodes, inits) == message


def test_sequence_at_output_shares_the_elements_memory_until_the_next_run():
    # e aliases the sequence element (no copy); its consumer still reads the
    # right bytes, and so does a second run with other inputs.
    m = model(
        [N("Relu", ["x"], ["r"]), N("SequenceConstruct", ["r", "x"], ["s"]), N("SequenceAt", ["s", "zero"], ["e"]),
         N("Mul", ["e", "x"], ["out"])],
        [vi("x", TP.FLOAT, [3, 4])], [vi("out", TP.FLOAT), seq_vi("s")], [i64("zero", 0)],
    )
    sess = velk.InferenceSession(m)
    for x in (X - 5, X * 3):
        out, s = sess.run(None, {"x": x})
        np.testing.assert_array_equal(out, np.maximum(x, 0) * x)
        np.testing.assert_array_equal(s[0], np.maximum(x, 0))


def test_mixed_element_types_are_refused_when_the_model_loads():
    m = model([N("SequenceConstruct", ["x", "p"], ["s"]), N("SequenceAt", ["s", "p"], ["out"])],
              [vi("x", TP.FLOAT, [3, 4])], [vi("out", TP.FLOAT)], [i64("p", 0)])
    with pytest.raises(ValueError, match="sequence elements must share a dtype, found Float32 and Int64"):
        velk.InferenceSession(m)


def sequence_input_model():
    return model(
        [N("SequenceAt", ["s", "m1"], ["e"]), N("Add", ["e", "e"], ["twice"]), N("SequenceLength", ["s"], ["n"]),
         N("SequenceInsert", ["s", "y"], ["t"])],
        [seq_vi("s"), vi("y", TP.FLOAT, [3])],
        [vi("twice", TP.FLOAT), vi("n", TP.INT64), seq_vi("t")],
        [i64("m1", -1)],
    )


def test_sequence_inputs_are_lists_of_arrays():
    m = sequence_input_model()
    sess = velk.InferenceSession(m)
    assert [(i.name, i.type) for i in sess.get_inputs()] == [("s", "seq(tensor(float))"), ("y", "tensor(float)")]
    assert [o.type for o in sess.get_outputs()] == ["tensor(float)", "tensor(int64)", "seq(tensor(float))"]
    for items in ([X[0], X[1, :3]], (Y,)):
        feed = {"s": list(items), "y": Y}
        assert_same(sess.run(None, feed), ort.InferenceSession(m).run(None, feed))
    # The caller's arrays are shared by the run, never written.
    keep = X.copy()
    sess.run(None, {"s": [X], "y": Y})
    np.testing.assert_array_equal(X, keep)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (X, TypeError, 'input "s" is a sequence: pass a list of arrays, got numpy.ndarray'),
        ([X.astype(np.int64)], ValueError, "input s: dtype mismatch (expected Float32, got Int64)"),
        ([X, X.astype(np.int64)], ValueError,
         'input "s": SequenceConstruct element 1 dtype Int64 does not match expected Float32; ONNX sequences are '
         "homogeneous. To fix: Cast the tensor to Float32"),
    ],
    ids=["not-a-list", "element-type", "mixed-elements"],
)
def test_sequence_input_refusals(value, exc, message):
    sess = velk.InferenceSession(sequence_input_model())
    with pytest.raises(exc) as info:
        sess.run(None, {"s": value, "y": Y})
    assert str(info.value) == message


def test_a_missing_sequence_input_is_named_with_its_type():
    with pytest.raises(ValueError) as info:
        velk.InferenceSession(sequence_input_model()).run(None, {"y": Y})
    assert str(info.value) == 'missing required input "s" of type seq(tensor(float)) in input_feed (provided: ["y"])'


def test_an_empty_list_is_an_empty_sequence():
    m = model([N("SequenceLength", ["s"], ["n"])], [seq_vi("s")], [vi("n", TP.INT64)])
    (n,) = velk.InferenceSession(m).run(None, {"s": []})
    assert n.tolist() == 0 and n.dtype == np.int64
