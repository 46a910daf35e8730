"""Operators the CPU provider has no kernel for still come out of loading
with inferred types and shapes (graph outputs declare no shape), and the
session, not the loader, refuses the node."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import velk

F, D, I64, I32, S = TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT64, TensorProto.INT32, TensorProto.STRING
TYPE_NAMES = {F: "tensor(float)", D: "tensor(double)", I64: "tensor(int64)"}


def model_bytes(nodes, inputs, outputs, *, initializers=(), opsets=(("", 17),)):
    graph = helper.make_graph(
        nodes,
        "g",
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
        # No declared shape: every extent the session reports was inferred.
        [helper.make_tensor_value_info(n, t, None) for n, t in outputs],
        list(initializers),
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])
    return model.SerializeToString()


def shapes(sess):
    """(name, type, shape) per output, a symbolic extent shown as None."""
    return [(o.name, o.type, [d if isinstance(d, int) else None for d in o.shape]) for o in sess.get_outputs()]


def unsupported(op, node, opset, domain="ai.onnx"):
    return (
        f"unsupported operator {domain}::{op}: no available execution provider has a kernel; node {node}, opset "
        f"{opset}; decline reason: no handler for {domain}::{op} at opset {opset} \u2014 add a claim+handler; "
        "consulted execution providers (priority order): cpu_ep. To fix: enable another EP that supports this "
        "operator and opset, convert or decompose the model operator, or file an velk issue with the model details"
    )


def lstm_model(seq, batch):
    w = helper.make_tensor("W", F, [2, 12, 4], np.zeros(96, np.float32))
    r = helper.make_tensor("R", F, [2, 12, 3], np.zeros(72, np.float32))
    lstm = helper.make_node("LSTM", ["x", "W", "R", "", "lens"], ["y", "y_h", "y_c"], name="lstm0",
                            hidden_size=3, direction="bidirectional")
    return model_bytes([lstm], [("x", F, [seq, batch, 4]), ("lens", I32, [batch])],
                       [("y", F), ("y_h", F), ("y_c", F)], initializers=[w, r], opsets=(("", 14),))


def test_bidirectional_lstm_with_sequence_lens_is_typed_then_refused_at_run():
    sess = velk.InferenceSession(lstm_model("S", "B"))
    assert shapes(sess) == [
        ("y", "tensor(float)", [None, 2, None, 3]),
        ("y_h", "tensor(float)", [2, None, 3]),
        ("y_c", "tensor(float)", [2, None, 3]),
    ]
    outs = {o.name: o.shape for o in sess.get_outputs()}
    assert outs["y"][2] == outs["y_h"][1] == outs["y_c"][1]  # one batch extent throughout
    with pytest.raises(ValueError) as info:
        sess.run(None, {"x": np.zeros((5, 2, 4), np.float32), "lens": np.array([5, 3], np.int32)})
    assert str(info.value) == unsupported("LSTM", "lstm0", 14) + (
        ". This operator is not implemented by velk's CPU execution provider yet."
    )


def test_static_lstm_is_refused_by_the_session_build():
    data = lstm_model(5, 2)
    with pytest.raises(ValueError) as info:
        velk.InferenceSession(data)
    assert str(info.value) == f"failed to load ONNX model from <{len(data)} bytes>: " + unsupported("LSTM", "lstm0", 14)


ML = ("ai.onnx.ml", 4)

CASES = [
    pytest.param(
        helper.make_node("TfIdfVectorizer", ["x"], ["y"], mode="TF", min_gram_length=1, max_gram_length=1,
                         max_skip_count=0, ngram_counts=[0], ngram_indexes=[0, 1, 5, 2], pool_int64s=[1, 2, 3, 4]),
        [("x", I64, ["N", 7])], (("", 17),), [("y", F, [None, 6])], id="TfIdfVectorizer"),
    pytest.param(
        helper.make_node("LabelEncoder", ["x"], ["y"], domain="ai.onnx.ml", keys_strings=["a", "b"],
                         values_int64s=[1, 2], default_int64=-1),
        [("x", S, ["N", 4])], (("", 17), ML), [("y", I64, [None, 4])], id="LabelEncoder"),
    pytest.param(
        helper.make_node("SoftmaxCrossEntropyLoss", ["s", "l", "w"], ["loss", "log_prob"], reduction="none",
                         ignore_index=0),
        [("s", F, ["N", 10]), ("l", I64, ["N"]), ("w", F, [10])], (("", 17),),
        [("loss", F, [None]), ("log_prob", F, [None, 10])], id="SoftmaxCrossEntropyLoss"),
    pytest.param(
        helper.make_node("NegativeLogLikelihoodLoss", ["x", "t"], ["loss"]),
        [("x", F, ["N", 5, 6]), ("t", I64, ["N", 6])], (("", 17),), [("loss", F, [])], id="NegativeLogLikelihoodLoss"),
    pytest.param(
        helper.make_node("RandomNormalLike", ["x"], ["y"], dtype=D),
        [("x", F, ["N", 3])], (("", 17),), [("y", D, [None, 3])], id="RandomNormalLike"),
    pytest.param(
        helper.make_node("GRU", ["x", "W", "R"], ["y", "y_h"], hidden_size=5, layout=1),
        [("x", F, ["N", 7, 4]), ("W", F, [1, 15, 4]), ("R", F, [1, 15, 5])], (("", 14),),
        [("y", F, [None, 7, 1, 5]), ("y_h", F, [None, 1, 5])], id="GRU"),
]


@pytest.mark.parametrize("node, inputs, opsets, expected", CASES)
def test_operators_without_kernels_load_typed(node, inputs, opsets, expected):
    sess = velk.InferenceSession(model_bytes([node], inputs, [(n, t) for n, t, _ in expected], opsets=opsets))
    assert shapes(sess) == [(n, TYPE_NAMES[t], s) for n, t, s in expected]
    # onnx's own inference agrees on every known extent.
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs], [])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])
    inferred = {v.name: v.type.tensor_type for v in onnx.shape_inference.infer_shapes(model).graph.value_info}
    for name, dtype, shape in expected:
        assert inferred[name].elem_type == dtype
        assert [d.dim_value if d.HasField("dim_value") else None for d in inferred[name].shape.dim] == shape, name
    if any(t == S for _, t, _ in inputs):
        return  # string tensors cannot be fed from Python
    feed = {n: np.zeros([2 if isinstance(d, str) else d for d in s], helper.tensor_dtype_to_np_dtype(t))
            for n, t, s in inputs}
    with pytest.raises(ValueError) as info:
        sess.run(None, feed)
    assert str(info.value).startswith(f"unsupported operator {node.domain or 'ai.onnx'}::{node.op_type}: ")
