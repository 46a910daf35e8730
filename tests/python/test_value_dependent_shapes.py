"""Nodes whose output extents follow from input values (Resize sizes and
scales, Slice bounds, Compress conditions, NonMaxSuppression selections) fed
as graph inputs, so that only the run knows their shapes: outputs match
onnxruntime in shape and value."""
import numpy as np
import onnxruntime as ort
import pytest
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


@pytest.mark.parametrize("max_boxes,selected", [(None, 0), (i64(2), 4), (i64(10), 6)])
def test_non_max_suppression(max_boxes, selected):
    boxes = np.array([[[0, 0, 1, 1], [0, 0.1, 1, 1.1], [0, 3, 1, 4], [0, 5, 1, 6]]], F)
    scores = np.array([[[0.9, 0.8, 0.7, 0.6], [0.1, 0.95, 0.2, 0.3]]], F)
    inputs = {"boxes": boxes, "scores": scores, "max_output_boxes_per_class": max_boxes}
    if max_boxes is not None:
        inputs["iou_threshold"] = np.array([0.5], F)
    assert run_both("NonMaxSuppression", inputs, 13, np.int64) == (selected, 3)
