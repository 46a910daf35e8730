"""MatMulNBits against a numpy dequantise-then-matmul reference, and against
onnxruntime for the forms both run."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import velk

F = np.float32


def pack_values(q, bits, per_row):
    """Rows of unsigned `bits`-wide values packed little end first into
    `per_row` bytes per row (zero padding at the end)."""
    n, count = q.shape
    per = 8 // bits
    padded = np.zeros((n, per_row * per), np.uint32)
    padded[:, :count] = q
    grouped = padded.reshape(n, per_row, per)
    out = np.zeros((n, per_row), np.uint32)
    for i in range(per):
        out |= grouped[:, :, i] << (i * bits)
    return out.astype(np.uint8)


class Weight:
    """A random quantised weight of N columns of K values and its dense
    dequantised form."""

    def __init__(self, k, n, bits, bs, zero_points, g_idx, seed=0, scale_dtype=F):
        rng = np.random.default_rng(seed)
        self.k, self.n, self.bits, self.bs = k, n, bits, bs
        g = -(-k // bs)
        self.q = rng.integers(0, 1 << bits, (n, k), dtype=np.uint32)
        self.scales = rng.uniform(0.01, 0.2, (n, g)).astype(scale_dtype)
        self.z = rng.integers(0, 1 << bits, (n, g), dtype=np.uint32) if zero_points else None
        self.g_idx = rng.permutation(np.arange(k) // bs).astype(np.int32) if g_idx else None
        padded_q = np.zeros((n, g * bs), np.uint32)
        padded_q[:, :k] = self.q
        self.b = pack_values(padded_q, bits, g * bs * bits // 8).reshape(n, g, bs * bits // 8)
        self.zp = pack_values(self.z, bits, -(-g * bits // 8)) if zero_points else None
        groups = self.g_idx if g_idx else np.arange(k) // bs
        z = self.z if zero_points else np.full((n, g), 1 << (bits - 1), np.uint32)
        s = self.scales.astype(F)
        self.dense = s[:, groups] * (self.q.astype(F) - z[:, groups].astype(F))  # [N, K]

    def inputs(self):
        names = ["b", "scales", "zp" if self.zp is not None else "", "g_idx" if self.g_idx is not None else ""]
        while names[-1] == "":
            names.pop()
        arrays = {"b": self.b, "scales": self.scales, "zp": self.zp, "g_idx": self.g_idx}
        return names, {n: arrays[n] for n in names if n}


def nbits_model(w, a_shape, *, accuracy_level=0, bias=None, constant=True, a_type=TensorProto.FLOAT):
    names, arrays = w.inputs()
    inputs = ["a"] + names
    if bias is not None:
        inputs += [""] * (5 - len(inputs)) + ["bias"]
        arrays = dict(arrays, bias=bias)
    node = helper.make_node("MatMulNBits", inputs, ["y"], domain="com.microsoft", K=w.k, N=w.n, bits=w.bits,
                            block_size=w.bs, accuracy_level=accuracy_level)
    y_shape = list(a_shape[:-1]) + [w.n]
    graph_inputs = [helper.make_tensor_value_info("a", a_type, list(a_shape))]
    inits = []
    for name, arr in arrays.items():
        if constant:
            inits.append(numpy_helper.from_array(arr, name))
        else:
            graph_inputs.append(helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(arr.dtype),
                                                              list(arr.shape)))
    graph = helper.make_graph([node], "nbits", graph_inputs, [helper.make_tensor_value_info("y", a_type, y_shape)],
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 9
    return model.SerializeToString(), ({} if constant else arrays)


def run_velk(model, feeds):
    (y,) = velk.InferenceSession(model).run(None, feeds)
    return y


def quantised_activation(a, k, bs):
    """The per-block symmetric 8-bit form of `a` that the 8-bit-activation
    product multiplies, back in f32."""
    rows = a.reshape(-1, k)
    g = -(-k // bs)
    padded = np.zeros((rows.shape[0], g * bs), F)
    padded[:, :k] = rows
    blocks = padded.reshape(rows.shape[0], g, bs)
    amax = np.abs(blocks).max(axis=2, keepdims=True)
    safe = np.where(amax == 0, 1, amax)
    x = blocks * (F(127) / safe)
    q = np.clip(np.sign(x) * np.floor(np.abs(x) + 0.5), -127, 127)
    q = np.where(amax == 0, 0, q)
    return (q * (amax / F(127))).reshape(rows.shape[0], g * bs)[:, :k].reshape(a.shape).astype(F)


CASES = [
    pytest.param(bits, bs, zp, gi, m, id=f"b{bits}-bs{bs}-{'zp' if zp else 'nozp'}-{'g' if gi else 'nog'}-m{m}")
    for bits in (2, 4, 8)
    for bs in (16, 32, 128)
    for zp in (False, True)
    for gi in (False, True)
    for m in (1, 7, 128)
]


@pytest.mark.parametrize("bits,bs,zp,gi,m", CASES)
def test_matches_dequantised_reference(bits, bs, zp, gi, m):
    k, n = 200, 37  # K not a multiple of the block, odd N
    w = Weight(k, n, bits, bs, zp, gi, seed=bits * 1000 + bs + m)
    a = np.random.default_rng(m).uniform(-1, 1, (m, k)).astype(F)
    model, feeds = nbits_model(w, a.shape)
    got = run_velk(model, {"a": a, **feeds})
    want = a @ w.dense.T
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


@pytest.mark.parametrize("m", [1, 7, 128])
@pytest.mark.parametrize("bs,zp", [(32, False), (32, True), (16, True), (64, False)])
def test_eight_bit_activations(m, bs, zp):
    k, n = 200, 37
    w = Weight(k, n, 4, bs, zp, False, seed=m + bs)
    a = np.random.default_rng(m).uniform(-1, 1, (m, k)).astype(F)
    model, feeds = nbits_model(w, a.shape, accuracy_level=4)
    got = run_velk(model, {"a": a, **feeds})
    want = quantised_activation(a, k, bs) @ w.dense.T
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


@pytest.mark.parametrize("bits", [2, 4, 8])
def test_weights_fed_at_run_time(bits):
    w = Weight(96, 20, bits, 32, True, False, seed=3)
    a = np.random.default_rng(2).uniform(-1, 1, (1, 96)).astype(F)
    model, feeds = nbits_model(w, a.shape, constant=False)
    sess = velk.InferenceSession(model)
    for _ in range(2):
        (got,) = sess.run(None, {"a": a, **feeds})
        want = a @ w.dense.T
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * np.abs(want).max())
    w2 = Weight(96, 20, bits, 32, True, False, seed=4)  # new weights, same session: nothing stale is reused
    (got,) = sess.run(None, {"a": a, **w2.inputs()[1]})
    want = a @ w2.dense.T
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * np.abs(want).max())


def test_half_activation_scales_bias_and_batch_axes():
    w = Weight(64, 24, 4, 32, True, False, seed=5, scale_dtype=np.float16)
    a = np.random.default_rng(3).uniform(-1, 1, (2, 3, 64)).astype(np.float16)
    bias = np.linspace(-1, 1, 24).astype(np.float16)
    model, _ = nbits_model(w, a.shape, bias=bias, a_type=TensorProto.FLOAT16)
    got = run_velk(model, {"a": a})
    assert got.dtype == np.float16 and got.shape == (2, 3, 24)
    want = a.astype(F) @ w.dense.T + bias.astype(F)
    np.testing.assert_allclose(got.astype(F), want, rtol=2e-3, atol=2e-3 * np.abs(want).max())


@pytest.mark.parametrize("bits,zp,m", [(4, False, 1), (4, True, 5), (8, True, 1), (8, False, 3), (2, True, 2)])
def test_same_as_onnxruntime(bits, zp, m):
    w = Weight(256, 48, bits, 32, zp, False, seed=bits + m)
    a = np.random.default_rng(m).uniform(-1, 1, (m, 256)).astype(F)
    model, _ = nbits_model(w, a.shape)
    got = run_velk(model, {"a": a})
    (want,) = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, {"a": a})
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


def session_error(model, feeds):
    with pytest.raises(Exception) as info:
        velk.InferenceSession(model).run(None, feeds)
    return str(info.value)


@pytest.mark.parametrize("attrs,text", [
    ({"bits": 3}, "MatMulNBits: MatMulNBits CPU supports bits in {2, 4, 8}, got bits=3."),
    ({"block_size": 24}, "MatMulNBits: block_size must be a power of two and at least 16, got 24"),
    ({"weight_prepacked": 1}, "MatMulNBits: weight_prepacked=1 requires the ostrel-ep-cpu 'mlas' feature"),
])
def test_creation_refusals(attrs, text):
    w = Weight(64, 8, 4, 32, False, False)
    model, _ = nbits_model(w, (1, 64))
    import onnx
    proto = onnx.load_from_string(model)
    for key, value in attrs.items():
        for attr in proto.graph.node[0].attribute:
            if attr.name == key:
                attr.i = value
                break
        else:
            proto.graph.node[0].attribute.append(helper.make_attribute(key, value))
    assert text in session_error(proto.SerializeToString(), {"a": np.zeros((1, 64), F)})


def test_group_index_out_of_range():
    w = Weight(64, 8, 4, 32, False, True)
    w.g_idx[10] = 2
    model, _ = nbits_model(w, (1, 64))
    assert "MatMulNBits: g_idx[10]=2 is outside 0..2" in session_error(model, {"a": np.zeros((1, 64), F)})


def sixteen_bit_activation(a, group):
    """`a` (one row) quantised in runs of `group` positions to 16-bit values
    with scale amax / 32767, back in f32."""
    out = np.zeros_like(a)
    for g0 in range(0, a.shape[-1], group):
        run = a[..., g0:g0 + group]
        amax = np.abs(run).max()
        if amax == 0:
            continue
        x = run * (F(32767) / amax)
        q = np.clip(np.sign(x) * np.floor(np.abs(x) + 0.5), -32767, 32767)
        out[..., g0:g0 + group] = q * (amax / F(32767))
    return out


@pytest.mark.parametrize("bs,zp", [(16, True), (32, False), (64, True)])
def test_eight_bit_weights_with_sixteen_bit_activations(bs, zp):
    # accuracy_level 2 and one row: the activation runs as 16-bit groups of
    # min(block_size, 32) positions.
    k, n = 200, 21
    w = Weight(k, n, 8, bs, zp, False, seed=bs)
    a = np.random.default_rng(bs).uniform(-1, 1, (1, k)).astype(F)
    model, _ = nbits_model(w, a.shape, accuracy_level=2)
    got = run_velk(model, {"a": a})
    # The weight products use the 16-bit activation, the zero-point term the
    # f32 block sums of the activation itself.
    g = -(-k // bs)
    groups = np.arange(k) // bs
    s = w.scales.astype(F)
    z = w.z if zp else np.full((n, g), 128, np.uint32)
    sums = np.array([a[0, b * bs:(b + 1) * bs].sum() for b in range(g)], F)
    want = (sixteen_bit_activation(a, min(bs, 32)) @ (s[:, groups] * w.q.astype(F)).T
            - (s * z.astype(F)) @ sums)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5 * np.abs(want).max())
    assert np.abs(got - a @ w.dense.T).max() > 0  # the activation really was quantised


@pytest.mark.parametrize("bits,accuracy_level,gi", [(4, 0, False), (4, 4, False), (8, 0, False), (2, 0, False),
                                                    (4, 0, True)])
def test_no_rows(bits, accuracy_level, gi):
    w = Weight(64, 8, bits, 32, True, gi)
    model, _ = nbits_model(w, (2, 0, 64), accuracy_level=accuracy_level)
    got = run_velk(model, {"a": np.zeros((2, 0, 64), F)})
    assert got.shape == (2, 0, 8)


@pytest.mark.parametrize("accuracy_level", [0, 4])
def test_mapped_weights_given_back_after_build(tmp_path, accuracy_level):
    """A weight file's quantised bytes leave the resident set once the kernel
    has its own forms of them; the products read the same values (a read
    faults them back from the file), run after run."""
    import onnx

    k, n = 256, 96
    w = Weight(k, n, 4, 32, True, False, seed=5)
    model, _ = nbits_model(w, (None, k), accuracy_level=accuracy_level)
    path = str(tmp_path / "m.onnx")
    onnx.save(onnx.load_from_string(model), path, save_as_external_data=True, all_tensors_to_one_file=True,
              location="m.bin", size_threshold=0)
    mapped, inline = velk.InferenceSession(path), velk.InferenceSession(model)
    rng = np.random.default_rng(accuracy_level)
    for m in (1, 7, 1):
        a = rng.uniform(-1, 1, (m, k)).astype(F)
        (got,) = mapped.run(None, {"a": a})
        (want,) = inline.run(None, {"a": a})
        np.testing.assert_array_equal(got, want)
