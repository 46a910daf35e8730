"""Scatter, Pad, depth-space, Hardmax, Unique, NonMaxSuppression, signal and
instance/group normalisation operators, each as a one-node model, against
onnxruntime (or numpy where onnxruntime has no kernel), and their refusals."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import helper

import velk
from conftest import make_model

F = np.float32
rng = np.random.default_rng(24)
X = rng.standard_normal((2, 3, 4)).astype(F)
IMG = rng.standard_normal((2, 4, 4, 6)).astype(F)
NAN = np.float32("nan")


def i64(*values):
    return np.array(values, np.int64)


def case(op, inputs, opset=18, outputs=1, out_dtype=None, tol=(2e-5, 2e-6), **attrs):
    shapes = "-".join(f"{v.dtype}{list(v.shape)}" for v in inputs.values())
    dtype = out_dtype or next(iter(inputs.values())).dtype
    dtypes = [np.dtype(d) for d in dtype] if isinstance(dtype, (list, tuple)) else [np.dtype(dtype)] * outputs
    tag = "-".join(f"{k}={v}" for k, v in attrs.items())
    return pytest.param(op, inputs, opset, outputs, dtypes, attrs, tol, id=f"{op}{opset}-{shapes}-{tag}")


def one_node(op, inputs, opset, out_types, attrs, out_shapes=None):
    names = [f"y{k}" for k in range(len(out_types))]
    node = helper.make_node(op, list(inputs), names, **attrs)
    in_info = [(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape)) for n, v in inputs.items()]
    shapes = out_shapes or [None] * len(out_types)
    return make_model([node], in_info,
                      [(n, helper.np_dtype_to_tensor_dtype(np.dtype(d)), s)
                       for n, d, s in zip(names, out_types, shapes)],
                      opset=opset)


def velk_run(op, inputs, opset, refs, attrs):
    model = one_node(op, inputs, opset, [r.dtype for r in refs], attrs, [list(r.shape) for r in refs])
    return velk.InferenceSession(model).run(None, inputs)


def compare(got, refs, tol):
    for g, r in zip(got, refs):
        assert g.dtype == r.dtype and g.shape == r.shape
        if np.issubdtype(r.dtype, np.floating):
            np.testing.assert_allclose(g, r, rtol=tol[0], atol=tol[1])
        else:
            np.testing.assert_array_equal(g, r)


DUP = np.array([[0, 1, 0], [2, 1, 2]], np.int64)  # repeated positions within each row
CACHE = rng.standard_normal((2, 6, 3)).astype(F)

CASES = [
    # scatter: reductions over duplicate indices, negative indices
    *[case("ScatterND", {"x": X, "i": np.array([[1, -1], [0, 2], [1, -3]], np.int64),
                         "u": rng.standard_normal((3, 4)).astype(F)}, reduction=r)
      for r in ("none", "add", "mul", "max", "min")],
    *[case("ScatterND", {"x": X, "i": np.array([[1], [1], [0]], np.int64),
                         "u": rng.standard_normal((3, 3, 4)).astype(F)}, reduction=r)
      for r in ("add", "mul", "max", "min")],
    # large enough for the data copy to be split over the task pool
    case("ScatterND", {"x": rng.standard_normal((1024, 1024)).astype(F), "i": np.array([[5], [1000], [5]], np.int64),
                       "u": rng.standard_normal((3, 1024)).astype(F)}, reduction="add"),
    case("ScatterND", {"x": np.arange(8, dtype=np.int32), "i": np.array([[3], [-1], [3]], np.int64),
                       "u": np.array([5, 6, 7], np.int32)}, opset=16, reduction="add"),
    *[case("ScatterElements", {"x": X[0], "i": DUP, "u": rng.standard_normal((2, 3)).astype(F)}, axis=1,
           reduction=r) for r in ("add", "mul", "max", "min")],
    case("ScatterElements", {"x": X[0], "i": np.array([[-1, 0], [1, -4]], np.int64),
                             "u": np.ones((2, 2), F)}, opset=11, axis=-1),
    case("ScatterElements", {"x": np.arange(12, dtype=np.int64).reshape(3, 4), "i": np.array([[2, 0, 1, 2]], np.int64),
                             "u": np.array([[9, 8, 7, 6]], np.int64)}, axis=0),
    # Pad: every mode with growth and negative (cropping) pads, inputs and axes
    *[case("Pad", {"x": X, "p": i64(0, 2, -1, 1, -1, 3)}, mode=m) for m in ("constant", "edge")],
    case("Pad", {"x": X, "p": i64(1, 1, -1, 1, 1, 2)}, mode="reflect"),
    case("Pad", {"x": X, "p": i64(0, -1, 1, 0, 1, -1)}, mode="reflect"),
    case("Pad", {"x": X, "p": i64(1, 1, 2, 1, 2, 3)}, mode="wrap"),
    case("Pad", {"x": X, "p": i64(1, 2, 0, 1), "c": np.array(7.5, F), "a": i64(2, 0)}),
    case("Pad", {"x": np.arange(6, dtype=np.int32).reshape(2, 3), "p": i64(1, 1, 1, 1), "c": np.array(-3, np.int32)},
         opset=13),
    case("Pad", {"x": X}, opset=2, pads=[0, 1, 0, 0, 1, 2], mode="edge"),
    case("Pad", {"x": X}, opset=2, pads=[0, 0, 1, 0, 0, 1], value=2.5),
    # depth-space and centre crop
    case("SpaceToDepth", {"x": IMG}, opset=13, blocksize=2),
    case("CenterCropPad", {"x": IMG, "s": i64(3, 7)}, axes=[1, 2]),
    case("CenterCropPad", {"x": X, "s": i64(5, 2, 5)}),
    # Hardmax
    case("Hardmax", {"x": np.array([[2, 5, 5], [1, 1, 0]], F)}, opset=13),
    case("Hardmax", {"x": X}, opset=13, axis=1),
    case("Hardmax", {"x": np.array([[1, 3, 3, 0], [NAN, 9, 1, 2]], F)}, opset=13, axis=0),
    # instance and group normalisation
    case("InstanceNormalization", {"x": IMG, "s": rng.standard_normal(4).astype(F), "b": rng.standard_normal(4).astype(F)},
         opset=6, epsilon=1e-3),
    case("GroupNormalization", {"x": IMG, "s": rng.standard_normal(4).astype(F), "b": rng.standard_normal(4).astype(F)},
         opset=21, num_groups=2),
    case("GroupNormalization", {"x": IMG, "s": np.ones(4, F), "b": np.zeros(4, F)}, opset=21, num_groups=4,
         epsilon=1e-2),
    # signal
    case("DFT", {"x": X.reshape(2, 12, 1)}, opset=17, tol=(1e-4, 2e-5)),
    case("DFT", {"x": X.reshape(2, 12, 1)}, opset=17, onesided=1, tol=(1e-4, 2e-5)),
    case("DFT", {"x": X.reshape(2, 6, 2)}, opset=17, inverse=1, tol=(1e-4, 2e-5)),
    case("DFT", {"x": X.reshape(3, 8, 1), "n": np.array(5, np.int64)}, opset=17, tol=(1e-4, 2e-5)),
    case("DFT", {"x": IMG[..., :2]}, opset=20, tol=(1e-4, 2e-5)),
    case("DFT", {"x": IMG[..., :2]}, opset=20, inverse=1, tol=(1e-4, 2e-5)),
    case("DFT", {"x": IMG[..., :1], "n": np.array(16, np.int64), "a": np.array(1, np.int64)}, opset=20, onesided=1,
         tol=(1e-4, 2e-5)),
    case("STFT", {"s": rng.standard_normal((2, 40, 1)).astype(F), "st": np.array(6, np.int64),
                  "w": np.hanning(16).astype(F)}, opset=17, tol=(1e-4, 1e-5)),
    case("STFT", {"s": rng.standard_normal((1, 30, 1)).astype(F), "st": np.array(4, np.int64),
                  "w": np.ones(10, F), "l": np.array(10, np.int64)}, opset=17, onesided=0, tol=(1e-4, 1e-5)),
    *[case(w, {"n": np.array(10, np.int64)}, opset=17, out_dtype=F, periodic=p)
      for w in ("HannWindow", "HammingWindow", "BlackmanWindow") for p in (0, 1)],
    case("HannWindow", {"n": np.array(7, np.int64)}, opset=17, out_dtype=np.float64, output_datatype=11),
]


@pytest.mark.parametrize("op, inputs, opset, outputs, out_dtypes, attrs, tol", CASES)
def test_operator_matches_onnxruntime(op, inputs, opset, outputs, out_dtypes, attrs, tol):
    probe = one_node(op, inputs, opset, out_dtypes, attrs)
    ref = ort.InferenceSession(probe, providers=["CPUExecutionProvider"]).run(None, inputs)
    compare(velk_run(op, inputs, opset, ref, attrs), ref, tol)


def padded_reference(x, pads, mode, value=0):
    """Growth through numpy's pad (on the whole input), then the negative pads crop."""
    r = x.ndim
    grow = [(max(pads[a], 0), max(pads[a + r], 0)) for a in range(r)]
    kwargs = {"constant_values": value} if mode == "constant" else {}
    y = np.pad(x, grow, mode={"edge": "edge", "reflect": "reflect", "wrap": "wrap", "constant": "constant"}[mode],
               **kwargs)
    index = tuple(slice(max(-pads[a], 0), y.shape[a] - max(-pads[a + r], 0)) for a in range(r))
    return y[index]


@pytest.mark.parametrize("mode", ["constant", "reflect", "edge", "wrap"])
@pytest.mark.parametrize("pads", [(0, 5, -1, 1, -2, 7), (-1, 0, 3, 0, -1, -2), (1, -2, 0, 0, 2, -3)])
def test_pad_modes_with_large_and_negative_pads(mode, pads):
    x = np.arange(24, dtype=np.int16).reshape(2, 3, 4)
    want = padded_reference(x, pads, mode, 0)
    got = velk_run("Pad", {"x": x, "p": i64(*pads)}, 18, [want], {"mode": mode})
    compare(got, [want], (0, 0))


def stft_reference(signal, step, window, onesided):
    frames = (signal.shape[1] - len(window)) // step + 1
    out = []
    for b in range(signal.shape[0]):
        z = signal[b, :, 0] + (1j * signal[b, :, 1] if signal.shape[2] == 2 else 0)
        spectra = [np.fft.fft(z[t * step:t * step + len(window)] * window) for t in range(frames)]
        out.append(np.array(spectra)[:, : len(window) // 2 + 1] if onesided else np.array(spectra))
    out = np.array(out)
    return np.stack([out.real, out.imag], -1).astype(F)


def test_stft_of_a_complex_signal():
    signal = rng.standard_normal((2, 30, 2)).astype(F)
    window = np.hamming(10).astype(F)
    want = stft_reference(signal, 4, window, False)
    inputs = {"s": signal, "st": np.array(4, np.int64), "w": window}
    got = velk_run("STFT", inputs, 17, [want], {"onesided": 0})
    compare(got, [want], (1e-4, 2e-5))


def unique_reference(x, axis, sorted_):
    """numpy's unique with first indices, inverse and counts; unsorted keeps first-occurrence order."""
    y, idx, inv, cnt = np.unique(x, return_index=True, return_inverse=True, return_counts=True, axis=axis)
    inv = inv.reshape(-1)
    if not sorted_:
        order = np.argsort(idx, kind="stable")
        position = np.empty_like(order)
        position[order] = np.arange(len(order))
        y = np.take(y, order, axis=0 if axis is None else axis)
        idx, cnt, inv = idx[order], cnt[order], position[inv]
    return [y, idx.astype(np.int64), inv.astype(np.int64), cnt.astype(np.int64)]


@pytest.mark.parametrize("x, axis", [
    (np.array([2, 1, 1, 3, 4, 3], np.int64), None),
    (np.array([[1, 0, 0], [1, 0, 0], [2, 3, 4]], F), 0),
    (np.array([[1, 0, 1], [1, 0, 1], [2, 3, 2]], np.int64), 1),
    (np.array([[1, 0, 1], [1, 0, 1]], np.int64), -1),
    (np.round(X * 2).astype(F), None),
])
@pytest.mark.parametrize("sorted_", [1, 0])
def test_unique_matches_onnxruntime(x, axis, sorted_):
    attrs = {"sorted": sorted_} if axis is None else {"sorted": sorted_, "axis": axis}
    types = [x.dtype, np.dtype(np.int64), np.dtype(np.int64), np.dtype(np.int64)]
    probe = one_node("Unique", {"x": x}, 11, types, attrs)
    ref = ort.InferenceSession(probe, providers=["CPUExecutionProvider"]).run(None, {"x": x})
    compare(velk_run("Unique", {"x": x}, 11, ref, attrs), ref, (0, 0))
    compare(ref, unique_reference(x, axis, sorted_), (0, 0))


def test_unique_folds_nan_and_signed_zeros():
    x = np.array([NAN, 1, NAN, -0.0, 0.0], F)
    ref = [np.array([-0.0, 1, NAN], F), i64(3, 1, 0), i64(2, 1, 2, 0, 0), i64(2, 1, 2)]
    got = velk_run("Unique", {"x": x}, 11, ref, {})
    compare(got, ref, (0, 0))
    assert np.signbit(got[0][0])


BOXES = np.array([[[0, 0, 1, 1], [0, 0.1, 1, 1.1], [0, -0.1, 1, 0.9], [0, 10, 1, 11], [0, 10.1, 1, 11.1],
                   [0, 100, 1, 101]]], F)
SCORES = np.array([[[0.9, 0.75, 0.6, 0.95, 0.5, 0.3], [0.1, 0.2, 0.9, 0.3, 0.8, 0.7]]], F)


@pytest.mark.parametrize("boxes, center, iou, score, limit", [
    (BOXES, 0, 0.5, 0.0, 3),
    (BOXES[:, :, [2, 3, 0, 1]], 0, 0.5, 0.0, 3),  # flipped corners
    (np.stack([(BOXES[..., 1] + BOXES[..., 3]) / 2, (BOXES[..., 0] + BOXES[..., 2]) / 2,
               BOXES[..., 3] - BOXES[..., 1], BOXES[..., 2] - BOXES[..., 0]], -1), 1, 0.5, 0.0, 3),
    (BOXES, 0, 0.0, 0.0, 10),
    (BOXES, 0, 0.8181818, 0.0, 10),  # IoU of boxes 0 and 1 is 0.9 / 1.1
    (BOXES, 0, 0.5, 0.65, 2),
])
def test_non_max_suppression_matches_onnxruntime(boxes, center, iou, score, limit):
    inputs = {"b": boxes.astype(F), "s": SCORES, "m": np.array([limit], np.int64), "i": np.array([iou], F),
              "t": np.array([score], F)}
    probe = one_node("NonMaxSuppression", inputs, 11, [np.int64], {"center_point_box": center})
    ref = ort.InferenceSession(probe, providers=["CPUExecutionProvider"]).run(None, inputs)
    compare(velk_run("NonMaxSuppression", inputs, 11, ref, {"center_point_box": center}), ref, (0, 0))
    # Without a declared output shape the run sizes the output from the selection itself.
    compare(velk.InferenceSession(probe).run(None, inputs), ref, (0, 0))


def test_iou_equal_to_the_threshold_keeps_the_box():
    # Boxes 0 and 1 overlap with IoU exactly 0.5: not above the threshold, so both stay.
    boxes = np.array([[[0, 0, 1, 2], [0, 1, 1, 3]]], F)
    scores = np.array([[[0.9, 0.8]]], F)
    inputs = {"b": boxes, "s": scores, "m": i64(5), "i": np.array([0.5], F)}
    ref = [np.array([[0, 0, 0], [0, 0, 1]], np.int64)]
    compare(velk_run("NonMaxSuppression", inputs, 11, ref, {}), ref, (0, 0))


def test_tensor_scatter_writes_at_each_rows_position():
    cache = np.zeros((2, 2, 5, 3), F)
    update = rng.standard_normal((2, 2, 3, 3)).astype(F)
    write = i64(1, 4)
    want = cache.copy()
    for b, w in enumerate(write):
        for s in range(3):
            want[b, :, (w + s) % 5] = update[b, :, s]
    inputs = {"c": cache, "u": update, "w": write}
    got = velk_run("TensorScatter", inputs, 24, [want], {"mode": "circular"})
    compare(got, [want], (0, 0))


def test_scatter_nd_duplicates_without_reduction_keep_the_last():
    inputs = {"x": np.zeros(4, F), "i": np.array([[1], [1], [1]], np.int64), "u": np.array([1, 2, 3], F)}
    got = velk_run("ScatterND", inputs, 18, [np.array([0, 3, 0, 0], F)], {})
    compare(got, [np.array([0, 3, 0, 0], F)], (0, 0))


def refusal(op, inputs, opset, out_types, out_shapes, attrs=None):
    model = one_node(op, inputs, opset, out_types, attrs or {}, out_shapes)
    with pytest.raises(Exception) as e:
        velk.InferenceSession(model).run(None, inputs)
    return str(e.value)


@pytest.mark.parametrize("op, inputs, opset, attrs, text", [
    ("ScatterND", {"x": np.zeros(4, F), "i": np.array([[0], [4]], np.int64), "u": np.ones(2, F)}, 18, {},
     "ScatterND: index 4 out of range at tuple dimension 0"),
    ("ScatterElements", {"x": np.zeros((2, 2), F), "i": np.array([[0, -3]], np.int64), "u": np.ones((1, 2), F)}, 18,
     {"axis": 1}, "ScatterElements: index -3 out of range at axis 1"),
    ("Pad", {"x": np.zeros(4, F), "p": i64(-3, -2)}, 18, {},
     "Pad: WHAT: axis 0 pads [-3]/[-2] crop past extent 4. WHY: the padded extent -1 is negative."),
    ("Pad", {"x": np.zeros(0, F), "p": i64(1, 0)}, 18, {"mode": "reflect"},
     "Pad: WHAT: Reflect mode needs a non-empty axis 0 to sample from."),
    ("ScatterND", {"x": np.zeros(4, F), "i": np.array([[0]], np.int64), "u": np.ones(1, F)}, 18,
     {"reduction": "Add"}, 'ScatterND: unsupported reduction "Add"'),
    ("GroupNormalization", {"x": np.zeros((1, 6, 2), F), "s": np.ones(6, F), "b": np.ones(6, F)}, 21,
     {"num_groups": 4}, "GroupNormalization: channel count 6 must be non-zero and divisible by num_groups 4"),
    ("NonMaxSuppression", {"b": BOXES, "s": SCORES, "m": i64(-1)}, 11, {},
     "NonMaxSuppression: max_output_boxes_per_class must be non-negative"),
])
def test_refusals_name_the_offending_item(op, inputs, opset, attrs, text):
    first = next(iter(inputs.values()))
    shape = [0, 3] if op == "NonMaxSuppression" else list(first.shape) if op != "Pad" else [1]
    dtype = np.int64 if op == "NonMaxSuppression" else first.dtype
    assert text in refusal(op, inputs, opset, [dtype], [shape], attrs)


def test_unique_sizes_its_outputs_without_declared_shapes():
    # Outputs 1 and 2 left out: Y and counts come back, sized by the data.
    x = np.array([[2, 1], [1, 3]], np.int64)
    node = helper.make_node("Unique", ["x"], ["y", "", "", "c"], sorted=0)
    model = make_model([node], [("x", helper.np_dtype_to_tensor_dtype(x.dtype), [2, 2])],
                       [("y", helper.np_dtype_to_tensor_dtype(x.dtype), None),
                        ("c", helper.np_dtype_to_tensor_dtype(np.dtype(np.int64)), None)], opset=11)
    y, counts = velk.InferenceSession(model).run(None, {"x": x})
    np.testing.assert_array_equal(y, [2, 1, 3])
    np.testing.assert_array_equal(counts, [1, 2, 1])
