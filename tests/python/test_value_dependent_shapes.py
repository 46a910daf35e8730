"""Nodes whose output extents follow from input values (Resize sizes and
scales, Slice bounds, Compress conditions, NonMaxSuppression selections, Range
limits, NonZero's input) fed as graph inputs, so that only the run knows their
shapes, and element types that loading leaves open: outputs match onnxruntime
in element type, shape and value."""
import numpy as np
import onnxruntime as ort
import pytest
import onnx
from onnx import helper

import velk
from conftest import make_model

F = np.float32
rng = np.random.default_rng(7)


def i64(*v):
    return np.array(v, np.int64)


def run_both(op, inputs, opset, out_type, values=True, **attrs):
    names = [n if v is not None else "" for n, v in inputs.items()]
    node = helper.make_node(op, names, ["y"], **attrs)
    feeds = {n: v for n, v in inputs.items() if v is not None}
    # Every input is a graph input: the values that settle the output shape
    # are known only to the run.
    info = [(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape)) for n, v in feeds.items()]
    model = make_model([node], info, [("y", helper.np_dtype_to_tensor_dtype(np.dtype(out_type)), None)], opset=opset)
    ref = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feeds)[0]
    got = velk.InferenceSession(model).run(None, feeds)[0]
    assert got.shape == ref.shape
    if values:
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5)
    return got.shape


X = rng.standard_normal((1, 3, 4, 4)).astype(F)
EMPTY = np.zeros((0,), F)


@pytest.mark.parametrize(
    "inputs,opset,attrs,shape",
    [
        # Sizes under an aspect-ratio policy: 6/4 (not larger) and 9/4 (not smaller).
        ({"x": X, "roi": None, "scales": None, "sizes": i64(6, 9)}, 18,
         {"axes": [2, 3], "keep_aspect_ratio_policy": "not_larger"}, (1, 3, 6, 6)),
        ({"x": X, "roi": None, "scales": None, "sizes": i64(6, 9)}, 18,
         {"axes": [2, 3], "keep_aspect_ratio_policy": "not_smaller"}, (1, 3, 9, 9)),
        ({"x": X, "roi": None, "scales": None, "sizes": i64(1, 3, 7, 2)}, 13, {}, (1, 3, 7, 2)),
        # Scales from input 2, floor of scale x extent.
        ({"x": X, "roi": EMPTY, "scales": np.array([1, 1, 1.5, 0.5], F)}, 13, {}, (1, 3, 6, 2)),
        # Opset 10 reads its scales from input 1.
        ({"x": X, "scales": np.array([1, 1, 2, 0.75], F)}, 10, {}, (1, 3, 8, 3)),
    ],
)
def test_resize(inputs, opset, attrs, shape):
    # Opset 10's nearest sampling is not what this checks.
    assert run_both("Resize", inputs, opset, F, values=opset > 10, **attrs) == shape


@pytest.mark.parametrize(
    "starts,ends,axes,steps,shape",
    [
        (i64(1, 0), i64(3, 100), None, None, (2, 5, 6)),
        (i64(-1), i64(-100), i64(2), i64(-2), (4, 5, 3)),
        (i64(0, 4), i64(4, 1), i64(0, -1), i64(2, -1), (2, 5, 3)),
        (i64(2), i64(2), i64(1), None, (4, 0, 6)),
    ],
)
def test_slice(starts, ends, axes, steps, shape):
    data = rng.standard_normal((4, 5, 6)).astype(F)
    inputs = {"data": data, "starts": starts, "ends": ends, "axes": axes, "steps": steps}
    while list(inputs.values())[-1] is None:
        inputs.popitem()
    assert run_both("Slice", inputs, 13, F) == shape


@pytest.mark.parametrize(
    "condition,attrs,shape",
    [
        (np.array([1, 0, 1], bool), {}, (2,)),
        (np.array([1, 0, 1], bool), {"axis": 1}, (2, 2)),
        (np.array([0, 1], bool), {"axis": -2}, (1, 3)),
        # A condition shorter than the axis keeps only what it selects.
        (np.array([1, 1, 0, 1, 1, 1, 1, 1, 1], bool), {}, (5,)),
    ],
)
def test_compress(condition, attrs, shape):
    data = np.arange(6, dtype=F).reshape(2, 3)
    assert run_both("Compress", {"x": data, "condition": condition}, 13, F, **attrs) == shape


@pytest.mark.parametrize(
    "x,shape",
    [
        (np.array([[1, 0, 2], [0, 0, 3]], F), (2, 3)),
        (np.array([[True, False], [False, True]]), (2, 2)),
        (np.zeros((2, 3, 4), F), (3, 0)),
    ],
)
def test_non_zero(x, shape):
    assert run_both("NonZero", {"x": x}, 13, np.int64) == shape


def test_non_zero_of_computed_values_in_repeated_runs():
    """NonZero over a tensor the run computes: its length changes with the
    data from one run of the same session to the next."""
    model = make_model(
        [helper.make_node("Not", ["x"], ["b"]), helper.make_node("NonZero", ["b"], ["y"])],
        [("x", onnx.TensorProto.BOOL, [2, 4])],
        [("y", onnx.TensorProto.INT64, None)],
    )
    sess = velk.InferenceSession(model)
    for x in (np.eye(2, 4, dtype=bool), np.ones((2, 4), bool), np.zeros((2, 4), bool)):
        np.testing.assert_array_equal(sess.run(None, {"x": x})[0], np.array(np.nonzero(~x)))


def test_value_dependent_shapes_follow_new_values_of_the_same_shapes():
    """Reshape, Range and Slice whose extents come from values of unchanged
    shape: each run of one session takes the values it is given, also when
    they return to those of an earlier run."""
    T = onnx.TensorProto
    model = make_model(
        [
            helper.make_node("Reshape", ["x", "shape"], ["r"]),
            helper.make_node("Range", ["start", "limit", "delta"], ["g"]),
            helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["s"]),
        ],
        [("x", T.FLOAT, [2, 6]), ("shape", T.INT64, [2]), ("start", T.INT64, []), ("limit", T.INT64, []),
         ("delta", T.INT64, []), ("starts", T.INT64, [1]), ("ends", T.INT64, [1]), ("axes", T.INT64, [1])],
        [("r", T.FLOAT, None), ("g", T.INT64, None), ("s", T.FLOAT, None)],
    )
    sess = velk.InferenceSession(model)
    x = rng.standard_normal((2, 6)).astype(F)
    for shape, limit, end in [((3, 4), 5, 2), ((4, 3), 3, 5), ((3, 4), 5, 2), ((12, 1), 0, 6), ((3, 4), 5, 2)]:
        feeds = {"x": x, "shape": i64(*shape), "start": np.array(0, np.int64), "limit": np.array(limit, np.int64),
                 "delta": np.array(1, np.int64), "starts": i64(0), "ends": i64(end), "axes": i64(1)}
        r, g, s = sess.run(None, feeds)
        np.testing.assert_array_equal(r, x.reshape(shape))
        np.testing.assert_array_equal(g, np.arange(limit, dtype=np.int64))
        np.testing.assert_array_equal(s, x[:, :end])


@pytest.mark.parametrize("max_boxes,selected", [(None, 0), (i64(2), 4), (i64(10), 6)])
def test_non_max_suppression(max_boxes, selected):
    boxes = np.array([[[0, 0, 1, 1], [0, 0.1, 1, 1.1], [0, 3, 1, 4], [0, 5, 1, 6]]], F)
    scores = np.array([[[0.9, 0.8, 0.7, 0.6], [0.1, 0.95, 0.2, 0.3]]], F)
    inputs = {"boxes": boxes, "scores": scores, "max_output_boxes_per_class": max_boxes}
    if max_boxes is not None:
        inputs["iou_threshold"] = np.array([0.5], F)
    assert run_both("NonMaxSuppression", inputs, 13, np.int64) == (selected, 3)


def expanded(node, input_types, opset):
    """The nodes of `node`'s function body, as the ONNX node tests expand it."""
    from onnx.backend.test.case.node import function_testcase_helper

    (nodes, _), = function_testcase_helper(node, input_types, "t", [helper.make_opsetid("", opset)])[0][:1]
    return nodes


def run_graph(nodes, feeds, outputs, opset, domains=()):
    """Velk and onnxruntime on one graph. Velk's copy declares neither element
    type nor shape for its outputs: every type in it comes from inference or
    the run (onnxruntime needs `outputs`' element types declared)."""
    info = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
            for n, v in feeds.items()]
    imports = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, 1) for d in domains]

    def model(outs):
        return helper.make_model(helper.make_graph(nodes, "g", info, outs), opset_imports=imports).SerializeToString()

    declared = [helper.make_tensor_value_info(o, helper.np_dtype_to_tensor_dtype(np.dtype(t)), None)
                for o, t in outputs.items()]
    ref = ort.InferenceSession(model(declared), providers=["CPUExecutionProvider"]).run(None, feeds)
    got = velk.InferenceSession(model([helper.make_empty_tensor_value_info(o) for o in outputs])).run(None, feeds)
    for g, r in zip(got, ref):
        assert g.dtype == r.dtype and g.shape == r.shape
        np.testing.assert_allclose(g.astype(np.float64), r.astype(np.float64), rtol=1e-3, atol=1e-3)
    return got


def tensor_type(array):
    return helper.make_tensor_type_proto(helper.np_dtype_to_tensor_dtype(array.dtype), list(array.shape))


def test_function_expansions_take_open_element_types_from_the_run():
    # LayerNormalization's body builds Int64 shapes with ConstantOfShape and
    # Concat from values only the run knows.
    x, w, b = rng.standard_normal((3, 4, 5)).astype(F), rng.standard_normal(5).astype(F), np.ones(5, F)
    ln = helper.make_node("LayerNormalization", ["x", "w", "b"], ["y", "mean", "inv"], axis=-1)
    run_graph(expanded(ln, [tensor_type(v) for v in (x, w, b)], 17), {"x": x, "w": w, "b": b},
              dict(y=F, mean=F, inv=F), 17)
    # Attention in half precision expands its key and value with a run-time Expand.
    h = np.float16
    q, k, v = (rng.standard_normal(s).astype(h) for s in ((2, 3, 4, 8), (2, 3, 6, 8), (2, 3, 6, 8)))
    att = helper.make_node("Attention", ["q", "k", "v"], ["y"])
    run_graph(expanded(att, [tensor_type(a) for a in (q, k, v)], 23), {"q": q, "k": k, "v": v}, dict(y=h), 23)


def test_open_element_type_of_a_graph_output_settles_at_run():
    one = helper.make_tensor("one", 7, [1], [5])
    nodes = [helper.make_node("ConstantOfShape", ["n"], ["c"], value=one),
             helper.make_node("Concat", ["c", "c"], ["z"], axis=0)]
    for n in (2, 3):  # a second run reuses the settled type
        (z,) = run_graph(nodes, {"n": i64(n)}, dict(z=np.int64), 17)
        assert z.dtype == np.int64 and z.tolist() == [5] * 2 * n


@pytest.mark.parametrize("window", ["HannWindow", "HammingWindow", "BlackmanWindow"])
@pytest.mark.parametrize("periodic", [0, 1])
def test_window_of_a_run_time_size(window, periodic):
    # The body's Float32 Range reads its limit, computed from the size, at run time.
    size = np.array(10, np.int32)
    node = helper.make_node(window, ["size"], ["y"], periodic=periodic)
    run_graph(expanded(node, [tensor_type(size)], 17), {"size": size}, dict(y=F), 17)


@pytest.mark.parametrize("inputs", [("x", "w"), ("x", "w", "b")])
def test_causal_conv_with_state_present_state_without_past(inputs):
    feeds = {"x": rng.standard_normal((2, 4, 6)).astype(F), "w": rng.standard_normal((4, 1, 3)).astype(F),
             "b": rng.standard_normal(4).astype(F)}
    feeds = {n: feeds[n] for n in inputs}
    node = helper.make_node("CausalConvWithState", list(inputs), ["y", "present"], domain="com.microsoft")
    y, present = run_graph([node], feeds, dict(y=F, present=F), 17, domains=("com.microsoft",))
    assert present.shape == (2, 4, 2)


def test_half_precision_squeeze_in_a_scan_body_with_outer_scope_axes():
    # The body's Squeeze reads its axes from the outer graph: its extents wait
    # for the run, its Float16 element type does not.
    H = onnx.TensorProto.FLOAT16
    body = helper.make_graph(
        [helper.make_node("Squeeze", ["xi", "axes"], ["sq"]), helper.make_node("Add", ["s_in", "sq"], ["s_out"]),
         helper.make_node("Identity", ["sq"], ["yo"])],
        "body", [helper.make_tensor_value_info("s_in", H, [3]), helper.make_tensor_value_info("xi", H, [1, 3])],
        [helper.make_tensor_value_info("s_out", H, [3]), helper.make_tensor_value_info("yo", H, [3])])
    scan = helper.make_node("Scan", ["s0", "x"], ["s", "y"], body=body, num_scan_inputs=1)
    model = make_model([scan], [("s0", H, [3]), ("x", H, [4, 1, 3]), ("axes", onnx.TensorProto.INT64, [1])],
                       [("s", H, [3]), ("y", H, None)])
    feeds = {"s0": np.zeros(3, np.float16), "x": np.arange(12).reshape(4, 1, 3).astype(np.float16), "axes": i64(0)}
    ref = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feeds)
    got = velk.InferenceSession(model).run(None, feeds)
    for g, r in zip(got, ref):
        assert g.dtype == r.dtype and np.array_equal(g, r)
