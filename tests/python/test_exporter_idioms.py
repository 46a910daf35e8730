"""The idioms torch's exporters and optimum write give onnxruntime's answers,
value by value: every intermediate value has onnxruntime's element type,
shape and data, and the type the session plans for it is the one the run
produces."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T, helper, numpy_helper

import velk

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
from exporter_idioms import IDIOMS, every_value  # noqa: E402

ort = pytest.importorskip("onnxruntime")

NUMPY_TYPE = {"tensor(float)": np.float32, "tensor(int64)": np.int64, "tensor(bool)": np.bool_,
              "tensor(int32)": np.int32, "tensor(double)": np.float64}


def compare_every_value(model, feeds):
    full = every_value(model).SerializeToString()
    expected = ort.InferenceSession(full, providers=["CPUExecutionProvider"]).run(None, feeds)
    sess = velk.InferenceSession(full)
    planned = {o.name: o.type for o in sess.get_outputs()}
    names = [o.name for o in sess.get_outputs()]
    for _ in range(2):  # the second run replays what the first one settled
        got = sess.run(None, feeds)
        for name, want, have in zip(names, expected, got):
            have = np.asarray(have)
            assert have.dtype == want.dtype, f"{name}: {have.dtype} against onnxruntime's {want.dtype}"
            assert have.shape == want.shape, f"{name}: {have.shape} against onnxruntime's {want.shape}"
            np.testing.assert_allclose(have, want, rtol=1e-5, atol=1e-6, err_msg=name)
            if planned[name] in NUMPY_TYPE:
                assert NUMPY_TYPE[planned[name]] == have.dtype, f"{name}: planned {planned[name]}, ran {have.dtype}"


@pytest.mark.parametrize("idiom", sorted(IDIOMS))
def test_idiom_matches_onnxruntime_value_by_value(idiom):
    model, feeds = IDIOMS[idiom]()
    compare_every_value(model, feeds)


def seven_node_mask_shape():
    c = lambda n, v: numpy_helper.from_array(np.array(v, dtype=np.int64), n)
    nodes = [helper.make_node("Shape", ["mask"], ["s"]), helper.make_node("Equal", ["s", "minus1"], ["eq"]),
             helper.make_node("Where", ["eq", "one", "s"], ["target"]),
             helper.make_node("Expand", ["mask", "target"], ["e"]), helper.make_node("Shape", ["e"], ["es"]),
             helper.make_node("Slice", ["es", "start", "end"], ["last"]),
             helper.make_node("Cast", ["last"], ["y"], to=T.FLOAT)]
    g = helper.make_graph(nodes, "repro", [helper.make_tensor_value_info("mask", T.INT64, ["b", "s"])],
                          [helper.make_tensor_value_info("y", T.FLOAT, [1])],
                          [c("minus1", [-1]), c("one", [1]), c("start", [-1]), c("end", [2**63 - 1])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    return m


def test_expand_to_where_equal_minus_one_keeps_the_mask_shape():
    m = seven_node_mask_shape()
    feeds = {"mask": np.ones((3, 13), np.int64)}
    assert velk.InferenceSession(m.SerializeToString()).run(None, feeds)[0].tolist() == [13.0]
    compare_every_value(m, feeds)


def test_expand_of_a_run_time_target_types_its_shape_chain():
    """The target comes from an input, so only the run knows the Expand's
    extents; the Shape, Slice, Equal and Concat after it keep Int64/Bool."""
    c = lambda n, v: numpy_helper.from_array(np.array(v, dtype=np.int64), n)
    nodes = [helper.make_node("Expand", ["mask", "target"], ["e"]), helper.make_node("Shape", ["e"], ["es"]),
             helper.make_node("Slice", ["es", "start", "end"], ["last"]),
             helper.make_node("Equal", ["last", "start"], ["q"]),
             helper.make_node("Concat", ["es", "last"], ["cat"], axis=0),
             helper.make_node("Cast", ["cat"], ["y"], to=T.FLOAT)]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("mask", T.INT64, ["b", "s"]),
                                       helper.make_tensor_value_info("target", T.INT64, [2])],
                          [helper.make_tensor_value_info("y", T.FLOAT, None)], [c("start", [-1]), c("end", [2**62])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    compare_every_value(m, {"mask": np.ones((1, 13), np.int64), "target": np.array([3, 13], np.int64)})


def test_shape_mismatch_names_the_declared_symbolic_extents():
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                          [helper.make_tensor_value_info("pixel_values", T.FLOAT, ["batch", 3, 4, 4])],
                          [helper.make_tensor_value_info("y", T.FLOAT, None)])
    g.node[0].input[0] = "pixel_values"
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    sess = velk.InferenceSession(m.SerializeToString())
    with pytest.raises(ValueError) as info:
        sess.run(None, {"pixel_values": np.ones((1, 4, 4, 4), np.float32)})
    assert str(info.value) == "input pixel_values: shape mismatch (expected [batch, 3, 4, 4], got [1, 4, 4, 4])"


@pytest.mark.parametrize("q,k,perm", [([1, 4, 6, 8], [1, 4, 40, 8], [0, 1, 3, 2]), ([2, 3, 5, 8], [2, 3, 7, 8], [0, 1, 3, 2]),
                                      ([3, 5, 8], [3, 11, 8], [0, 2, 1])])
def test_scores_over_transposed_keys_plus_a_position_bias(q, k, perm):
    """T5's attention scores: the keys through a Transpose, then a bias of the
    scores' own shape added after the product. The fused product and sum give
    the bits of the graph run node by node, and onnxruntime's answers."""
    def scores(keep_product):
        nodes = [helper.make_node("Transpose", ["k"], ["kt"], perm=perm), helper.make_node("MatMul", ["q", "kt"], ["s"]),
                 helper.make_node("Add", ["s", "bias"], ["y"])]
        outs = [helper.make_tensor_value_info("y", T.FLOAT, None)]
        if keep_product:  # a second reader of the product: nothing fuses
            outs.append(helper.make_tensor_value_info("s", T.FLOAT, None))
        bias_shape = q[:-1] + [k[-2]]
        g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("q", T.FLOAT, q),
                                           helper.make_tensor_value_info("k", T.FLOAT, k),
                                           helper.make_tensor_value_info("bias", T.FLOAT, bias_shape)], outs)
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
        m.ir_version = 8
        return m.SerializeToString(), bias_shape
    rng = np.random.default_rng(3)
    fused, bias_shape = scores(False)
    feeds = {"q": rng.standard_normal(q).astype(np.float32), "k": rng.standard_normal(k).astype(np.float32),
             "bias": rng.standard_normal(bias_shape).astype(np.float32)}
    got = velk.InferenceSession(fused).run(None, feeds)[0]
    apart = velk.InferenceSession(scores(True)[0]).run(None, feeds)[0]
    assert np.array_equal(got.view(np.uint32), apart.view(np.uint32))
    want = ort.InferenceSession(fused, providers=["CPUExecutionProvider"]).run(None, feeds)[0]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
