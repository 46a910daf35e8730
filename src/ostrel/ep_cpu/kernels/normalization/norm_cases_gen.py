"""Writes norm_cases.inl: expected results of Softmax, LogSoftmax,
LayerNormalization and RMSNormalization, computed with numpy in double
precision. Run from the repository root:

    .venv/bin/python src/ostrel/ep_cpu/kernels/normalization/norm_cases_gen.py
"""
import math
import pathlib

import numpy as np

OUT = pathlib.Path(__file__).with_name("norm_cases.inl")
RNG = np.random.default_rng(7)


def f(v):
    v = float(v)
    if math.isnan(v):
        return "NAN"
    if math.isinf(v):
        return "INFINITY" if v > 0 else "-INFINITY"
    return repr(float(np.float32(v))) + "f"


def floats(a):
    return "{" + ", ".join(f(v) for v in np.asarray(a).ravel()) + "}"


def u64s(s):
    return "{" + ", ".join(str(int(v)) for v in s) + "}"


def softmax(x, axis, legacy, log):
    x = x.astype(np.float64)
    shape = x.shape
    if legacy:
        x = x.reshape(int(np.prod(shape[:axis])), -1)
        axis = 1
    with np.errstate(invalid="ignore", over="ignore"):
        m = np.max(np.where(np.isnan(x), -np.inf, x), axis=axis, keepdims=True)
        e = np.exp(x - m)
        s = e.sum(axis=axis, keepdims=True)
        y = (x - m) - np.log(s) if log else e / s
    return y.reshape(shape)


def softmax_cases():
    rows = []
    base = RNG.standard_normal((2, 3, 4)).astype(np.float32) * 3
    special = np.array([[1000, 1001, 0], [1, np.nan, 2], [np.inf, 1, 2], [-np.inf, -np.inf, -np.inf],
                        [-np.inf, 0, 1]], dtype=np.float32)
    cases = [
        # (x, legacy, axis or None, default axis)
        (base, True, None, 1),
        (base, False, None, -1),
        (base, False, 1, 1),
        (base, False, -3, -3),
        (base, False, 0, 0),
        (base, True, 2, 2),
        (base, True, 0, 0),
        (RNG.standard_normal(5).astype(np.float32), False, None, -1),
        (RNG.standard_normal(5).astype(np.float32), True, 0, 0),
        (special, False, None, -1),
        (special, True, None, 1),
        (RNG.standard_normal((2, 1, 3, 1)).astype(np.float32) * 20, False, 2, 2),
    ]
    for x, legacy, axis, eff in cases:
        a = eff + x.ndim if eff < 0 else eff
        for log in (False, True):
            y = softmax(x, a, legacy, log)
            has = "true" if axis is not None else "false"
            rows.append(f"    {{{str(log).lower()}, {str(legacy).lower()}, {has}, {axis or 0}, {u64s(x.shape)}, "
                        f"{floats(x)}, {floats(y)}}},")
    return rows


def layer_norm(x, scale, bias, axis, eps):
    x = x.astype(np.float64)
    a = axis + x.ndim if axis < 0 else axis
    n = int(np.prod(x.shape[a:]))
    r = x.reshape(-1, n)
    mu = r.mean(axis=1, keepdims=True)
    var = ((r - mu) ** 2).mean(axis=1, keepdims=True)
    inv = 1 / np.sqrt(var + np.float64(np.float32(eps)))
    y = (r - mu) * inv * scale.astype(np.float64).ravel()
    if bias is not None:
        y = y + bias.astype(np.float64).ravel()
    return y.reshape(x.shape), mu.ravel(), inv.ravel()


def layer_norm_cases():
    rows = []
    x23 = RNG.standard_normal((2, 3)).astype(np.float32)
    x234 = (RNG.standard_normal((2, 3, 4)) * 5 + 2).astype(np.float32)
    cases = [
        (x23, -1, 1e-5, True),
        (x23, 0, 1e-5, True),
        (x23, 1, 1e-3, False),
        (x23, 2, 1e-5, True),  # axis equal to the rank: every element is a row
        (x234, -2, 1e-5, True),
        (x234, 1, 0.5, False),
        (RNG.standard_normal(7).astype(np.float32), 0, 1e-5, True),
    ]
    for x, axis, eps, with_bias in cases:
        a = axis + x.ndim if axis < 0 else axis
        n = int(np.prod(x.shape[a:]))
        scale = RNG.standard_normal(n).astype(np.float32)
        bias = RNG.standard_normal(n).astype(np.float32) if with_bias else None
        y, mu, inv = layer_norm(x, scale, bias, axis, eps)
        rows.append(f"    {{{u64s(x.shape)}, {axis}, {f(eps)}, {floats(x)}, {floats(scale)}, "
                    f"{str(with_bias).lower()}, {floats(bias if with_bias else [])}, {floats(y)}, {floats(mu)}, "
                    f"{floats(inv)}}},")
    return rows


def rms_cases():
    rows = []
    x = RNG.standard_normal((2, 3, 4)).astype(np.float32) * 2
    for axis, sshape in [(-1, (4,)), (-1, (1, 4)), (-2, (3, 4)), (-1, (2, 1, 4)), (0, (1,)), (-1, ()), (1, (3, 1))]:
        scale = RNG.standard_normal(sshape).astype(np.float32) if sshape else np.float32(1.5).reshape(())
        a = axis + x.ndim if axis < 0 else axis
        xd = x.astype(np.float64)
        ms = (xd ** 2).mean(axis=tuple(range(a, x.ndim)), keepdims=True)
        y = xd / np.sqrt(ms + np.float64(np.float32(1e-5))) * scale.astype(np.float64)
        rows.append(f"    {{{axis}, {u64s(sshape)}, {floats(scale)}, {floats(y)}}},")
    return floats(x), rows


def batch_norm_cases():
    rows = []
    for shape, eps in [((2, 3, 2, 2), None), ((3, 2), 0.01), ((1, 4, 3), None)]:
        c = shape[1]
        x = (RNG.standard_normal(shape) * 3).astype(np.float32)
        scale, b, mean = (RNG.standard_normal(c).astype(np.float32) for _ in range(3))
        var = (RNG.random(c) * 2 + 0.1).astype(np.float32)
        e = np.float64(np.float32(1e-5 if eps is None else eps))
        bshape = (1, c) + (1,) * (len(shape) - 2)
        r = lambda v: v.astype(np.float64).reshape(bshape)
        y = r(scale) * ((x.astype(np.float64) - r(mean)) / np.sqrt(r(var) + e)) + r(b)
        has = "true" if eps is not None else "false"
        rows.append(f"    {{{u64s(shape)}, {has}, {f(eps or 0)}, {floats(x)}, {floats(scale)}, {floats(b)}, "
                    f"{floats(mean)}, {floats(var)}, {floats(y)}}},")
    return rows


def lp_cases():
    rows = []
    x23 = (RNG.standard_normal((2, 3)) * 2).astype(np.float32)
    x234 = RNG.standard_normal((2, 3, 4)).astype(np.float32)
    for x, axis, p in [(x23, -1, 1), (x23, -1, 2), (x23, 0, 2), (x234, 1, 2), (x234, -3, 1),
                       (np.array([3, -4], dtype=np.float32), 0, 1), (np.array([3, -4], dtype=np.float32), 0, 2)]:
        xd = x.astype(np.float64)
        norm = np.sum(np.abs(xd), axis=axis, keepdims=True) if p == 1 else np.sqrt(np.sum(xd * xd, axis=axis,
                                                                                        keepdims=True))
        rows.append(f"    {{{u64s(x.shape)}, {axis}, {p}, {floats(x)}, {floats(xd / norm)}}},")
    return rows


def main():
    rms_x, rms_rows = rms_cases()
    text = ["// Generated by norm_cases_gen.py from numpy results; do not edit.",
            "// The including file defines the case types.", "",
            "const SoftmaxCase kSoftmaxCases[] = {", *softmax_cases(), "};", "",
            "const LayerNormCase kLayerNormCases[] = {", *layer_norm_cases(), "};", "",
            "// RMSNormalization over one X of shape [2, 3, 4].",
            f"const std::vector<float> kRmsX = {rms_x};", "",
            "const RmsCase kRmsCases[] = {", *rms_rows, "};", "",
            "const BatchNormCase kBatchNormCases[] = {", *batch_norm_cases(), "};", "",
            "const LpNormCase kLpNormCases[] = {", *lp_cases(), "};", ""]
    OUT.write_text("\n".join(text))


if __name__ == "__main__":
    main()
