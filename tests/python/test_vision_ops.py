"""Convolution, pooling, Resize and sampling operators as one-node models,
against onnxruntime on the same model."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import helper, numpy_helper

import velk
from conftest import make_model

F = np.float32
rng = np.random.default_rng(23)


def rand(*shape):
    return rng.standard_normal(shape).astype(F)


def i64(*v):
    return np.array(v, np.int64)


def run_both(op, inputs, consts=(), opset=19, outputs=1, **attrs):
    """Runs one node on velk and onnxruntime; `consts` names inputs that are
    initializers (weights), `None` values are left-out optional inputs."""
    names = [n if v is not None else "" for n, v in inputs.items()]
    outs = [f"y{k}" for k in range(outputs)]
    node = helper.make_node(op, names, outs, **attrs)
    feeds = {n: v for n, v in inputs.items() if v is not None and n not in consts}
    inits = [numpy_helper.from_array(inputs[n], n) for n in consts]
    info = [(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape)) for n, v in feeds.items()]
    x_type = helper.np_dtype_to_tensor_dtype(next(iter(inputs.values())).dtype)
    out_types = [x_type, helper.np_dtype_to_tensor_dtype(np.dtype(np.int64))][:outputs]
    probe = make_model([node], info, [(o, t, None) for o, t in zip(outs, out_types)], initializers=inits,
                       opset=opset)
    ref = ort.InferenceSession(probe, providers=["CPUExecutionProvider"]).run(None, feeds)
    model = make_model([node], info,
                       [(o, helper.np_dtype_to_tensor_dtype(r.dtype), list(r.shape)) for o, r in zip(outs, ref)],
                       initializers=inits, opset=opset)
    got = velk.InferenceSession(model).run(None, feeds)
    return got, ref


def close(got, ref, rtol=1e-4, atol=1e-4):
    for g, r in zip(got, ref):
        assert g.shape == r.shape and g.dtype == r.dtype
        if np.issubdtype(r.dtype, np.floating):
            np.testing.assert_allclose(g.astype(np.float64), r.astype(np.float64), rtol=rtol, atol=atol)
        else:
            np.testing.assert_array_equal(g, r)


CONV = [
    # (X, W, bias?, attrs)
    ((1, 3, 17, 15), (8, 3, 3, 3), True, dict(pads=[1, 1, 1, 1])),
    ((2, 16, 14, 14), (32, 16, 3, 3), False, dict(strides=[2, 2], pads=[1, 0, 1, 2])),
    ((1, 8, 12, 12), (8, 2, 3, 3), True, dict(group=4, dilations=[2, 2], pads=[2, 2, 2, 2])),
    ((1, 32, 10, 10), (64, 32, 1, 1), True, {}),
    ((1, 32, 10, 10), (64, 32, 1, 1), True, dict(strides=[2, 2])),
    ((2, 24, 15, 15), (24, 1, 3, 3), True, dict(group=24, pads=[1, 1, 1, 1])),
    ((1, 24, 16, 16), (24, 1, 3, 3), True, dict(group=24, strides=[2, 2], pads=[1, 1, 1, 1])),
    ((1, 16, 13, 13), (16, 1, 5, 5), False, dict(group=16, auto_pad="SAME_UPPER")),
    ((1, 8, 9, 9), (16, 1, 3, 3), True, dict(group=8, auto_pad="SAME_LOWER", strides=[2, 2])),
    ((1, 4, 20), (6, 4, 3), True, dict(pads=[1, 2])),
    ((1, 4, 20), (4, 2, 5), False, dict(group=2, strides=[3], dilations=[2], auto_pad="VALID")),
    ((1, 3, 32, 32), (16, 3, 7, 7), True, dict(strides=[2, 2], pads=[3, 3, 3, 3])),
]


@pytest.mark.parametrize("xs, ws, bias, attrs", CONV)
def test_conv_matches_onnxruntime(xs, ws, bias, attrs):
    inputs = {"x": rand(*xs), "w": rand(*ws)}
    if bias:
        inputs["b"] = rand(ws[0])
    consts = [n for n in ("w", "b") if n in inputs]
    close(*run_both("Conv", inputs, consts, **attrs))


def test_conv_by_winograd_matches_onnxruntime():
    """A 3 x 3 layer large enough for the product by Winograd's F(4 x 4,
    3 x 3), over planes of partial 4 x 4 tiles, with the residual Add and
    Relu fused: its transforms round otherwise than a direct sum, so the
    outputs are held to the largest one's magnitude."""
    inputs = {"x": rand(2, 64, 58, 57), "w": rand(96, 64, 3, 3), "b": rand(96), "z": rand(2, 96, 58, 57)}
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Add", ["c", "z"], ["s"]), helper.make_node("Relu", ["s"], ["y"])]
    feeds = {n: inputs[n] for n in ("x", "z")}
    model = make_model(nodes, [(n, helper.np_dtype_to_tensor_dtype(np.dtype(F)), list(v.shape)) for n, v in feeds.items()],
                       [("y", helper.np_dtype_to_tensor_dtype(np.dtype(F)), [2, 96, 58, 57])],
                       initializers=[numpy_helper.from_array(inputs[n], n) for n in ("w", "b")], opset=19)
    (got,) = velk.InferenceSession(model).run(None, feeds)
    (want,) = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feeds)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * float(np.abs(want).max()))


def test_conv_half_precision():
    inputs = {"x": rand(1, 4, 8, 8).astype(np.float16), "w": rand(6, 4, 3, 3).astype(np.float16)}
    close(*run_both("Conv", inputs, ["w"], pads=[1, 1, 1, 1]), rtol=1e-2, atol=1e-2)


CONV_T = [
    ((1, 4, 5, 5), (4, 3, 3, 3), dict(strides=[2, 2], pads=[1, 1, 1, 1], output_padding=[1, 1])),
    ((2, 4, 6), (4, 2, 4), dict(group=2, strides=[2], dilations=[2])),
    ((1, 2, 3, 3, 3), (2, 2, 2, 2, 2), dict(strides=[2, 2, 2])),
    ((1, 3, 4, 4), (3, 2, 3, 3), dict(strides=[2, 2], auto_pad="SAME_UPPER")),
    ((1, 3, 4, 4), (3, 2, 3, 3), dict(strides=[2, 2], output_shape=[10, 9])),
]


@pytest.mark.parametrize("xs, ws, attrs", CONV_T)
def test_conv_transpose_matches_onnxruntime(xs, ws, attrs):
    inputs = {"x": rand(*xs), "w": rand(*ws), "b": rand(ws[1] * attrs.get("group", 1))}
    close(*run_both("ConvTranspose", inputs, ["w", "b"], **attrs))


POOL = [
    ("MaxPool", (1, 3, 9, 9), 1, dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    ("MaxPool", (2, 2, 8, 7), 2, dict(kernel_shape=[2, 3], strides=[2, 2], ceil_mode=1)),
    ("MaxPool", (1, 2, 6, 6), 2, dict(kernel_shape=[2, 2], storage_order=1, dilations=[2, 2])),
    ("MaxPool", (1, 2, 11), 1, dict(kernel_shape=[3], strides=[2], auto_pad="SAME_UPPER")),
    ("MaxPool", (1, 2, 4, 4, 4), 1, dict(kernel_shape=[2, 2, 2], strides=[2, 2, 2])),
    ("AveragePool", (1, 3, 9, 9), 1, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1])),
    ("AveragePool", (1, 3, 9, 9), 1, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1)),
    ("AveragePool", (1, 2, 7, 8), 1, dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1)),
    ("AveragePool", (1, 2, 7, 8), 1, dict(kernel_shape=[3, 2], auto_pad="SAME_LOWER")),
    # ceil_mode windows that run past the end pad divide by their taps inside the padded extent
    ("AveragePool", (1, 2, 10), 1, dict(kernel_shape=[3], strides=[2], pads=[1, 1], ceil_mode=1,
                                        count_include_pad=1)),
    ("AveragePool", (1, 2, 7, 8), 1, dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1, count_include_pad=1)),
    ("AveragePool", (1, 2, 9, 6), 1, dict(kernel_shape=[3, 3], strides=[2, 3], pads=[1, 0, 0, 1], ceil_mode=1,
                                          count_include_pad=1)),
    ("AveragePool", (1, 1, 7, 7, 8), 1, dict(kernel_shape=[3, 2, 3], strides=[2, 2, 2], pads=[1, 0, 1, 1, 0, 0],
                                             ceil_mode=1, count_include_pad=1)),
    ("AveragePool", (1, 1, 9, 9, 9), 1, dict(kernel_shape=[3, 3, 3], strides=[2, 2, 2], dilations=[2, 2, 2],
                                             pads=[1, 1, 1, 1, 1, 1], ceil_mode=1, count_include_pad=1)),
    ("LpPool", (1, 2, 6, 6), 1, dict(kernel_shape=[2, 2], p=3)),
    ("GlobalAveragePool", (2, 5, 7, 7), 1, {}),
    ("GlobalMaxPool", (2, 5, 7), 1, {}),
    ("GlobalLpPool", (1, 3, 4, 4), 1, dict(p=2)),
]


@pytest.mark.parametrize("op, xs, outputs, attrs", POOL)
def test_pool_matches_onnxruntime(op, xs, outputs, attrs):
    close(*run_both(op, {"x": rand(*xs)}, outputs=outputs, **attrs))


def test_pool_exact_results():
    x = np.arange(16, dtype=F).reshape(1, 1, 4, 4)
    for order, idx in ((0, [[5, 7], [13, 15]]), (1, [[5, 13], [7, 15]])):
        (y, i), _ = run_both("MaxPool", {"x": x}, outputs=2, kernel_shape=[2, 2], strides=[2, 2], storage_order=order)
        np.testing.assert_array_equal(y[0, 0], [[5, 7], [13, 15]])
        np.testing.assert_array_equal(i[0, 0], idx)
    x = np.array([[[[1, 2], [3, 4]]]], F)
    for include, want in ((0, 2.5), (1, F(10) / F(9))):
        (y,), _ = run_both("AveragePool", {"x": x}, kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=include)
        assert y[0, 0, 0, 0] == F(want)
    (y,), _ = run_both("ConvTranspose", {"x": np.ones((1, 1, 4), F), "w": np.ones((1, 1, 3), F)}, ["w"], strides=[2])
    np.testing.assert_array_equal(y[0, 0], [1, 1, 2, 1, 2, 1, 2, 1, 1])
    (y,), _ = run_both("GridSample", {"x": x, "g": np.array([[[[-1, -1]]]], F)}, opset=16, align_corners=0)
    assert y[0, 0, 0, 0] == F(0.25)


RESIZE = [
    (dict(mode="nearest"), (1, 2, 4, 5), "scales", [1, 1, 2, 1.5], 19),
    (dict(mode="nearest", nearest_mode="round_prefer_ceil", coordinate_transformation_mode="asymmetric"),
     (1, 2, 4, 5), "sizes", [1, 2, 7, 3], 19),
    (dict(mode="linear"), (1, 3, 6, 6), "scales", [1, 1, 2, 2], 19),
    (dict(mode="linear", coordinate_transformation_mode="align_corners"), (2, 1, 5, 4), "sizes", [2, 1, 9, 3], 19),
    (dict(mode="linear", coordinate_transformation_mode="pytorch_half_pixel"), (1, 1, 6, 6), "scales",
     [1, 1, 0.5, 0.5], 19),
    (dict(mode="cubic"), (1, 2, 5, 5), "scales", [1, 1, 2, 2], 19),
    (dict(mode="cubic", exclude_outside=1, cubic_coeff_a=-0.5), (1, 2, 5, 5), "scales", [1, 1, 1.5, 2], 19),
    (dict(mode="linear", coordinate_transformation_mode="half_pixel_symmetric"), (1, 1, 4, 6), "scales",
     [1, 1, 1.5, 0.75], 19),
    (dict(mode="linear", axes=[2, 3], keep_aspect_ratio_policy="not_larger"), (1, 1, 6, 10), "sizes", [3, 7], 19),
    (dict(mode="nearest"), (1, 1, 2, 2), "scales10", [1, 1, 2, 2], 10),
]


@pytest.mark.parametrize("attrs, xs, kind, values, opset", RESIZE)
def test_resize_matches_onnxruntime(attrs, xs, kind, values, opset):
    x = rand(*xs)
    if kind == "scales10":
        inputs = {"x": x, "s": np.array(values, F)}
        consts = ["s"]
    elif kind == "scales":
        inputs = {"x": x, "roi": None, "s": np.array(values, F)}
        consts = ["s"]
    else:
        inputs = {"x": x, "roi": None, "s": None, "z": np.array(values, np.int64)}
        consts = ["z"]
    close(*run_both("Resize", inputs, consts, opset=opset, **attrs))


@pytest.mark.parametrize("mode", ["linear", "nearest", "cubic"])
@pytest.mark.parametrize("padding", ["zeros", "border", "reflection"])
@pytest.mark.parametrize("align", [0, 1])
def test_grid_sample_matches_onnxruntime(mode, padding, align):
    x = rand(2, 3, 5, 6)
    g = (rng.random((2, 4, 7, 2)).astype(F) * 2.6 - 1.3)
    close(*run_both("GridSample", {"x": x, "g": g}, opset=20, mode=mode, padding_mode=padding, align_corners=align),
          rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("image,block,strides,dil,pads", [
    ([9, 11], [3, 3], [1, 1], [1, 1], [1, 1, 1, 1]),
    ([9, 11], [3, 2], [2, 1], [2, 1], [2, 0, 1, 3]),
    ([5, 6, 7], [2, 3, 2], [1, 2, 1], [1, 1, 2], [1, 0, 1, 0, 2, 1]),
])
def test_col2im_sums_each_pixel_in_column_order(image, block, strides, dil, pads):
    """Every pixel's contributions are added in increasing column order, one
    rounding each: the bits of a walk over the columns."""
    d, u, n, c = len(image), int(np.prod(block)), 2, 3
    blocks = [(image[i] + pads[i] + pads[d + i] - dil[i] * (block[i] - 1) - 1) // strides[i] + 1 for i in range(d)]
    cols = int(np.prod(blocks))
    x = (rng.standard_normal((n, c * u, cols)) * 1e3).astype(F)
    node = helper.make_node("Col2Im", ["x", "i", "b"], ["y"], strides=strides, dilations=dil, pads=pads)
    model = make_model([node], [("x", helper.np_dtype_to_tensor_dtype(x.dtype), list(x.shape))],
                       [("y", helper.np_dtype_to_tensor_dtype(x.dtype), [n, c] + image)],
                       initializers=[numpy_helper.from_array(i64(*image), "i"), numpy_helper.from_array(i64(*block), "b")],
                       opset=18)
    got = velk.InferenceSession(model).run(None, {"x": x})[0].reshape(n, c, -1)
    want = np.zeros((n, c, int(np.prod(image))), F)
    for col in range(cols):
        q = np.unravel_index(col, blocks)
        for j in range(u):
            k = np.unravel_index(j, block)
            pos = [q[i] * strides[i] + k[i] * dil[i] - pads[i] for i in range(d)]
            if all(0 <= pos[i] < image[i] for i in range(d)):
                off = np.ravel_multi_index(pos, image)
                want[:, :, off] = (want[:, :, off] + x[:, np.arange(c) * u + j, col]).astype(F)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_col2im_and_affine_grid_match_onnxruntime():
    x = rand(1, 2 * 6, 12)
    close(*run_both("Col2Im", {"x": x, "i": i64(5, 6), "b": i64(2, 3)}, ["i", "b"], opset=18,
                    strides=[2, 1], pads=[1, 0, 0, 0]))
    theta = rand(2, 2, 3)
    for align in (0, 1):
        close(*run_both("AffineGrid", {"t": theta, "s": i64(2, 3, 4, 5)}, ["s"], opset=20, align_corners=align))
    close(*run_both("AffineGrid", {"t": rand(1, 3, 4), "s": i64(1, 1, 2, 3, 4)}, ["s"], opset=20))


def test_conv_batchnorm_relu_block_with_a_dynamic_batch():
    """Conv -> BatchNormalization -> Relu -> MaxPool -> Conv -> Resize with a
    symbolic batch: the normalisation folds into the Conv, and every
    intermediate shape comes from shape inference at run time."""
    c = 6
    inits = [numpy_helper.from_array(v, n) for n, v in {
        "w1": rand(c, 3, 3, 3), "b1": rand(c), "s": rand(c), "o": rand(c), "m": rand(c),
        "v": np.abs(rand(c)) + 0.5, "w2": rand(4, c, 1, 1),
        "scales": np.array([1, 1, 2, 2], F)}.items()]
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization", ["c1", "s", "o", "m", "v"], ["n1"], epsilon=1e-3),
        helper.make_node("Relu", ["n1"], ["r1"]),
        helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Conv", ["p1", "w2"], ["c2"]),
        helper.make_node("Resize", ["c2", "", "scales"], ["y"], mode="linear"),
    ]
    model = make_model(nodes, [("x", 1, ["N", 3, 10, 12])], [("y", 1, None)], initializers=inits)
    ref = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    ours = velk.InferenceSession(model)
    for n in (1, 3):
        x = rand(n, 3, 10, 12)
        close(ours.run(None, {"x": x}), ref.run(None, {"x": x}))


@pytest.mark.parametrize("cin,cout,size,kernel,attrs", [
    (64, 96, 14, 1, {}),                                          # pointwise: the product's tiles
    (64, 96, 58, 3, {"pads": [1, 1, 1, 1]}),                      # Winograd
    (8, 16, 9, 3, {"pads": [1, 1, 1, 1], "strides": [2, 2]}),     # direct, strided
    (16, 16, 12, 3, {"pads": [1, 1, 1, 1], "group": 16}),         # depthwise
])
def test_conv_relu_keeps_the_relu_operators_bits(cin, cout, size, kernel, attrs):
    """A Relu after a Conv becomes the Conv's activation; every element keeps
    the separate Relu's bits, NaN (from a NaN pixel) included."""
    x = rand(1, cin, size, size)
    x[0, 0, size // 2, size // 3] = np.nan
    w = rand(cout, cin // attrs.get("group", 1), kernel, kernel)
    b = rand(cout)
    t = helper.np_dtype_to_tensor_dtype(np.dtype(F))
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]

    def model(with_relu):
        nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], **attrs)]
        if with_relu:
            nodes.append(helper.make_node("Relu", ["c"], ["y"]))
        return make_model(nodes, [("x", t, list(x.shape))], [("y" if with_relu else "c", t, None)],
                          initializers=inits, opset=19)

    (fused,) = velk.InferenceSession(model(True)).run(None, {"x": x})
    (conv,) = velk.InferenceSession(model(False)).run(None, {"x": x})
    assert np.isnan(conv).any() and (conv < 0).any()
    np.testing.assert_array_equal(fused.view(np.uint32), np.where(0 > conv, F(0), conv).view(np.uint32))


def cubic_resize_reference(x, sizes, a=-0.75):
    """Resize (cubic, half_pixel, every axis listed) as the nested weighted
    sum over each axis's four taps, in double precision, axis 0 outermost,
    each level summed from -0 in tap order."""
    def taps(n_in, n_out):
        s = n_out / n_in
        rows = []
        for o in range(n_out):
            c = (o + 0.5) / s - 0.5
            i = int(np.floor(c))
            row = []
            for t in range(i - 1, i + 3):
                d = c - t
                m = abs(d)
                m3 = m * (m * m)
                if m <= 1.0:
                    w = ((a + 2.0) * m3) - ((a + 3.0) * (d * d)) + 1.0
                elif m < 2.0:
                    w = (8.0 * a * m + (a * m3 - 5.0 * a * (d * d))) - 4.0 * a
                else:
                    w = 0.0
                row.append((min(max(t, 0), n_in - 1), w))
            rows.append(row)
        return rows

    table = [taps(n, m) for n, m in zip(x.shape, sizes)]
    flat = x.astype(np.float64).ravel().tolist()
    strides = [s // x.itemsize for s in x.strides]
    out = np.empty(sizes, F)

    def level(k, idx, weight, offset):
        total = -0.0
        for i, w in table[k][idx[k]]:
            ww = weight * w
            at = offset + i * strides[k]
            total += ww * flat[at] if k + 1 == x.ndim else level(k + 1, idx, ww, at)
        return total

    for idx in np.ndindex(*sizes):
        out[idx] = level(0, idx, 1.0, 0)
    return out


@pytest.mark.parametrize("case", ["finite", "zero_plane", "nan"])
def test_resize_cubic_keeping_outer_extents_gives_the_nested_sum(case):
    # DINOv2's position-embedding resize: cubic over every axis, the batch
    # and channel axes kept at their extents (taps weighing 0, 1, 0, 0).
    x = rand(1, 4, 7, 6)
    sizes = [1, 4, 3, 4]
    if case == "zero_plane":
        # A plane of -0 kept at its extents sums to -0 on its own; the
        # zero-weight taps of the planes beside it make it +0.
        x[0, 1] = -0.0
        sizes = [1, 4, 7, 6]
    if case == "nan":
        x[0, 3, 2, 2] = np.nan
    inputs = {"x": x, "roi": None, "s": None, "z": np.array(sizes, np.int64)}
    (got,), (ref,) = run_both("Resize", inputs, ["z"], opset=19, mode="cubic")
    want = cubic_resize_reference(x, sizes)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    if case == "finite":
        close([got], [ref])
