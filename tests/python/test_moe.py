"""MoE and QMoE against a numpy reference: routing with ties, normalised and
full-softmax weights, every activation form, 4- and 8-bit experts, the
host-cache road with and without the prefetch worker, and the refusals."""
import numpy as np
import pytest
import onnx
from onnx import TensorProto, helper, numpy_helper

import velk
from conftest import random_blocks

F = np.float32
E, H, I = 4, 16, 8


def silu(x):
    return x / (1 + np.exp(-x))


def swiglu(g, l, alpha=1.0, beta=0.0, limit=3.4028235e38):
    g = np.minimum(g, limit)
    l = np.clip(l, -limit, limit)
    return g / (1 + np.exp(-alpha * g)) * (l + beta)


def gelu(x):
    x = x.astype(np.float64)
    return (0.5 * x * (1 + np.tanh(0.7978845608028654 * (x + 0.044715 * x ** 3)))).astype(F)


def route(logits, k, normalize, probs=None):
    order = np.argsort(-logits, kind="stable")[:k]
    if probs is not None:
        p = probs[order]
        return order, (p / p.sum() if normalize and p.sum() != 0 else (p * 0 if normalize else p))
    e = np.exp(logits - logits.max())
    return order, e[order] / (e[order].sum() if normalize else e.sum())


def expert(x, e, w, act, fusion=0, alpha=1.0, beta=0.0, limit=3.4028235e38):
    h1 = x @ w["fc1"][e].T + (w["b1"][e] if "b1" in w else 0)
    if act == "swiglu" and fusion:
        g, l = (h1[:, 0::2], h1[:, 1::2]) if fusion == 1 else (h1[:, :I], h1[:, I:])
        a = swiglu(g, l, alpha, beta, limit)
    elif "fc3" in w:
        a = swiglu(h1, x @ w["fc3"][e].T + (w["b3"][e] if "b3" in w else 0), alpha, beta, limit)
    else:
        a = {"relu": lambda v: np.maximum(v, 0), "gelu": gelu, "silu": silu, "identity": lambda v: v}[act](h1)
    return a @ w["fc2"][e].T + (w["b2"][e] if "b2" in w else 0)


def reference(x, logits, w, k, normalize, act, fusion=0, probs=None, **kw):
    out = np.zeros_like(x)
    for r in range(x.shape[0]):
        order, wts = route(logits[r], k, normalize, None if probs is None else probs[r])
        for e, wt in zip(order, wts):
            out[r] += wt * expert(x[r:r + 1], e, w, act, fusion, **kw)[0]
    return out


def weights(rng, act, fusion, fc3, bias):
    f1 = 2 * I if act == "swiglu" and fusion else I
    w = {"fc1": rng.normal(0, 0.3, (E, f1, H)).astype(F), "fc2": rng.normal(0, 0.3, (E, H, I)).astype(F)}
    if fc3:
        w["fc3"] = rng.normal(0, 0.3, (E, I, H)).astype(F)
    if bias:
        w["b1"] = rng.normal(0, 0.1, (E, f1)).astype(F)
        w["b2"] = rng.normal(0, 0.1, (E, H)).astype(F)
        if fc3:
            w["b3"] = rng.normal(0, 0.1, (E, I)).astype(F)
    return w


def moe_model(w, rows, k, normalize, act, fusion=0, elem=TensorProto.FLOAT, **attrs):
    names = ["x", "router", "fc1", "b1", "fc2", "b2", "fc3", "b3"]
    ins = [n if (n in ("x", "router") or n in w) else "" for n in names]
    while ins[-1] == "":
        ins.pop()
    node = helper.make_node("MoE", ins, ["y"], domain="com.microsoft", k=k, activation_type=act,
                            normalize_routing_weights=int(normalize), swiglu_fusion=fusion, **attrs)
    graph_in = [helper.make_tensor_value_info("x", elem, [rows, H]),
                helper.make_tensor_value_info("router", elem, [rows, E])]
    graph_in += [helper.make_tensor_value_info(n, elem, list(w[n].shape)) for n in ins[2:] if n]
    graph = helper.make_graph([node], "moe", graph_in, [helper.make_tensor_value_info("y", elem, [rows, H])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 9
    return model.SerializeToString()


def run_moe(w, x, logits, k, normalize, act, fusion=0, dtype=F, **attrs):
    elem = {F: TensorProto.FLOAT, np.float16: TensorProto.FLOAT16}[dtype]
    model = moe_model(w, x.shape[0], k, normalize, act, fusion, elem, **attrs)
    feeds = {"x": x.astype(dtype), "router": logits.astype(dtype)}
    feeds.update({n: v.astype(dtype) for n, v in w.items()})
    (y,) = velk.InferenceSession(model).run(None, feeds)
    return y


CASES = [  # activation, fusion, fc3, bias, k, normalize
    ("relu", 0, False, True, 2, False),
    ("gelu", 0, False, False, 2, True),
    ("silu", 0, False, True, 1, False),
    ("silu", 0, True, True, 2, True),
    ("identity", 0, False, True, E, False),
    ("swiglu", 0, True, True, 2, True),
    ("swiglu", 1, False, True, 2, False),
    ("swiglu", 2, False, False, 3, True),
]


@pytest.mark.parametrize("grouped", [False, True])
@pytest.mark.parametrize("act,fusion,fc3,bias,k,normalize", CASES)
def test_moe_matches_numpy(monkeypatch, grouped, act, fusion, fc3, bias, k, normalize):
    monkeypatch.setenv("CORVANE_MOE_GROUPED_MIN_WORK", "0" if grouped else "-1")
    rng = np.random.default_rng(hash((act, fusion, k)) % 1000)
    w = weights(rng, act, fusion, fc3, bias)
    x = rng.normal(0, 1, (11, H)).astype(F)
    logits = rng.normal(0, 1, (11, E)).astype(F)
    logits[3] = [1, 3, 3, 0]  # ties go to the lower expert index
    got = run_moe(w, x, logits, k, normalize, act, fusion)
    np.testing.assert_allclose(got, reference(x, logits, w, k, normalize, act, fusion), rtol=1e-4, atol=1e-5)


def test_moe_gated_attributes_half_input_and_empty_batch():
    rng = np.random.default_rng(5)
    w = weights(rng, "swiglu", 1, False, True)
    x = rng.normal(0, 2, (6, H)).astype(F)
    logits = rng.normal(0, 1, (6, E)).astype(F)
    kw = dict(alpha=1.702, beta=1.0, limit=0.5)
    got = run_moe(w, x, logits, 2, True, "swiglu", 1, activation_alpha=1.702, activation_beta=1.0, swiglu_limit=0.5)
    np.testing.assert_allclose(got, reference(x, logits, w, 2, True, "swiglu", 1, **kw), rtol=1e-4, atol=1e-5)
    w16 = {n: v.astype(np.float16).astype(F) for n, v in w.items()}
    x16, l16 = x.astype(np.float16).astype(F), logits.astype(np.float16).astype(F)
    got = run_moe(w, x, logits, 2, False, "relu" if False else "swiglu", 1, dtype=np.float16)
    assert got.dtype == np.float16
    np.testing.assert_allclose(got.astype(F), reference(x16, l16, w16, 2, False, "swiglu", 1), rtol=2e-2, atol=2e-2)
    assert run_moe(w, x[:0], logits[:0], 2, False, "swiglu", 1).shape == (0, H)


def moe_error(w, x, logits, k, act, fusion=0):
    with pytest.raises(Exception) as info:
        run_moe(w, x, logits, k, False, act, fusion)
    return str(info.value)


def test_moe_refusals():
    rng = np.random.default_rng(1)
    x = rng.normal(0, 1, (3, H)).astype(F)
    logits = rng.normal(0, 1, (3, E)).astype(F)
    w = weights(rng, "relu", 0, False, False)
    assert "MoE: requires 0 < k <= num_experts, got k=5 and num_experts=4" in moe_error(w, x, logits, 5, "relu")
    bad = logits.copy()
    bad[2, 1] = np.nan
    assert "MoE: router_probs row 2 expert 1 is NaN" in moe_error(w, x, bad, 2, "relu")
    assert "MoE: unfused swiglu requires input 6 fc3_experts_weights" in moe_error(w, x, logits, 2, "swiglu")
    w3 = weights(rng, "relu", 0, True, False)
    assert "MoE: fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU" in moe_error(
        w3, x, logits, 2, "relu")
    wrong = dict(w, fc1=w["fc1"][:, :5])
    assert "MoE: fc1_experts_weights dimension 1 must be 8, got 5" in moe_error(wrong, x, logits, 2, "relu")


# ---- QMoE ----

def pack(q, bits):
    per = 8 // bits
    q = q.reshape(*q.shape[:-1], q.shape[-1] // per, per).astype(np.uint32)
    out = np.zeros(q.shape[:-1], np.uint32)
    for i in range(per):
        out |= q[..., i] << (i * bits)
    return out.astype(np.uint8)


def quantize(rng, rows, cols, bits, block, zero_points):
    q = rng.integers(0, 1 << bits, (E, rows, cols))
    scales = (rng.uniform(0.01, 0.1, (E, rows, cols // block)) / (1 << (bits - 2))).astype(F)
    zp = rng.integers(0, 1 << bits, (E, rows, cols // block)) if zero_points else None
    z = zp if zero_points else np.full_like(scales, 1 << (bits - 1), dtype=np.int64)
    dense = (np.repeat(scales, block, axis=2) * (q - np.repeat(z, block, axis=2))).astype(F)
    per = 8 // bits
    zpad = None
    if zero_points:
        nb = cols // block
        padded = np.zeros((E, rows, -(-nb // per) * per), np.int64)
        padded[..., :nb] = zp
        zpad = pack(padded, bits)
    return pack(q, bits), scales, zpad, dense


QH, QI, QB = 64, 32, 16


def qmoe_model(bits, act, fusion, fc3, zero_points, rows, k, normalize, router_weights, seed=0, constant=False):
    rng = np.random.default_rng(seed)
    f1 = 2 * QI if act == "swiglu" and fusion else QI
    arrays, dense = {}, {}
    for name, r, c in [("fc1", f1, QH), ("fc2", QH, QI)] + ([("fc3", QI, QH)] if fc3 else []):
        w, s, z, d = quantize(rng, r, c, bits, QB, zero_points)
        arrays[name + "_w"], arrays[name + "_s"], dense[name] = w, s, d
        if z is not None:
            arrays[name + "_z"] = z
    arrays["b1"] = dense["b1"] = rng.normal(0, 0.1, (E, f1)).astype(F)
    arrays["b2"] = dense["b2"] = rng.normal(0, 0.1, (E, QH)).astype(F)
    names = ["x", "router", "fc1_w", "fc1_s", "b1", "fc2_w", "fc2_s", "b2", "fc3_w", "fc3_s", "", "fc1_z", "fc2_z",
             "fc3_z", "rw"]
    ins = [n if n in ("x", "router") or n in arrays or (n == "rw" and router_weights) else "" for n in names]
    while ins[-1] == "":
        ins.pop()
    node = helper.make_node("QMoE", ins, ["y"], domain="com.microsoft", k=k, activation_type=act,
                            normalize_routing_weights=int(normalize), swiglu_fusion=fusion, expert_weight_bits=bits,
                            block_size=QB)
    graph_in = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [rows, QH]),
                helper.make_tensor_value_info("router", TensorProto.FLOAT, [rows, E])]
    if router_weights:
        graph_in.append(helper.make_tensor_value_info("rw", TensorProto.FLOAT, [rows, E]))
    inits = []
    for n in ins[2:]:
        if n and n != "rw":
            if constant:
                inits.append(numpy_helper.from_array(arrays[n], n))
            else:
                graph_in.append(helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(arrays[n].dtype),
                                                              list(arrays[n].shape)))
    graph = helper.make_graph([node], "qmoe", graph_in,
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [rows, QH])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 9
    feeds = {} if constant else {n: arrays[n] for n in ins[2:] if n and n != "rw"}
    return model.SerializeToString(), feeds, dense


def qmoe_reference(x, logits, dense, k, normalize, act, fusion, probs=None):
    global I
    saved, I = I, QI
    try:
        return reference(x, logits, dense, k, normalize, act, fusion, probs)
    finally:
        I = saved


@pytest.mark.parametrize("bits", [4, 8, 2])
@pytest.mark.parametrize("act,fusion,fc3,zero_points,router_weights", [
    ("relu", 0, False, False, False),
    ("swiglu", 1, False, True, False),
    ("swiglu", 0, True, False, True),
    ("silu", 0, True, True, False),
])
def test_qmoe_matches_numpy(bits, act, fusion, fc3, zero_points, router_weights):
    rows, k = 7, 2
    model, feeds, dense = qmoe_model(bits, act, fusion, fc3, zero_points, rows, k, True, router_weights)
    rng = np.random.default_rng(bits)
    x = rng.normal(0, 1, (rows, QH)).astype(F)
    logits = rng.normal(0, 1, (rows, E)).astype(F)
    probs = rng.uniform(0, 1, (rows, E)).astype(F) if router_weights else None
    if router_weights:
        probs[0] = 0  # a row whose chosen weights sum to 0 contributes nothing
        feeds["rw"] = probs
    (got,) = velk.InferenceSession(model).run(None, dict(feeds, x=x, router=logits))
    want = qmoe_reference(x, logits, dense, k, True, act, fusion, probs)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * np.abs(want).max())
    if router_weights:
        assert not got[0].any()


def external(model, path):
    """The model saved with every initializer in one external file beside
    it: velk maps that file, which is what weight offload reads from."""
    m = onnx.load_model_from_string(model)
    onnx.save_model(m, str(path), save_as_external_data=True, location=path.name + ".data", size_threshold=0)
    return str(path)


def offload_run(monkeypatch, prefetch, budget, model, runs):
    monkeypatch.setenv("CORVANE_WEIGHT_OFFLOAD", "1")
    monkeypatch.setenv("CORVANE_WEIGHT_OFFLOAD_PREFETCH", "1" if prefetch else "0")
    monkeypatch.setenv("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", str(budget))
    sess = velk.InferenceSession(model)
    return [sess.run(None, feeds)[0] for feeds in runs]


def test_qmoe_host_cache_and_prefetch_match_direct(monkeypatch, tmp_path):
    """External expert weights with offload on take the host-cache road
    (with and without the prefetch worker, budgets from none to all experts)
    and give the results of the ordinary road."""
    rows = 5
    model, _, dense = qmoe_model(4, "swiglu", 2, False, True, rows, 2, False, False, seed=3, constant=True)
    model = external(model, tmp_path / "qmoe.onnx")
    rng = np.random.default_rng(9)
    runs = [{"x": rng.normal(0, 1, (rows, QH)).astype(F), "router": rng.normal(0, 1, (rows, E)).astype(F)}
            for _ in range(4)]
    direct = [velk.InferenceSession(model).run(None, r)[0] for r in runs]
    for got, r in zip(direct, runs):
        np.testing.assert_allclose(got, qmoe_reference(r["x"], r["router"], dense, 2, False, "swiglu", 2),
                                   rtol=1e-4, atol=1e-4)
    expert_bytes = 4 * (2 * QI * QH + QH * QI)
    for budget in (0, expert_bytes, 10 * expert_bytes):
        for prefetch in (False, True):
            got = offload_run(monkeypatch, prefetch, budget, model, runs)
            for a, b in zip(got, direct):
                np.testing.assert_array_equal(a, b)


def test_qmoe_stale_addresses_across_sessions(monkeypatch, tmp_path):
    """Sessions created and dropped in turn, each with its own expert weights
    of one shape (held in memory, or mapped from files written at one path
    after another), under offload with a budget that keeps every expert:
    whatever addresses the weights reuse, each session gets its own result."""
    monkeypatch.setenv("CORVANE_WEIGHT_OFFLOAD", "1")
    monkeypatch.setenv("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", str(1 << 30))
    rows = 4
    rng = np.random.default_rng(5)
    x = rng.normal(0, 1, (rows, QH)).astype(F)
    logits = rng.normal(0, 1, (rows, E)).astype(F)
    for mapped in (False, True):
        for seed in range(4):
            model, _, dense = qmoe_model(4, "relu", 0, False, False, rows, 2, True, False, seed=seed, constant=True)
            if mapped:
                model = external(model, tmp_path / f"qmoe_{seed % 2}.onnx")
            sess = velk.InferenceSession(model)
            want = qmoe_reference(x, logits, dense, 2, True, "relu", 0)
            for _ in range(3):  # the second miss admits the experts, the third hits
                np.testing.assert_allclose(sess.run(None, {"x": x, "router": logits})[0], want, rtol=1e-4,
                                           atol=1e-5 * np.abs(want).max())
            del sess


def test_qmoe_refusals(monkeypatch, tmp_path):
    rows = 3
    model, feeds, _ = qmoe_model(4, "relu", 0, False, False, rows, 2, False, False)
    x = np.ones((rows, QH), F)
    bad = np.zeros((rows, E), F)
    bad[1, 3] = np.nan
    with pytest.raises(Exception) as info:
        velk.InferenceSession(model).run(None, dict(feeds, x=x, router=bad))
    assert "QMoE: router_probs row 1 expert 3 is NaN" in str(info.value)
    model, feeds, _ = qmoe_model(4, "relu", 0, False, False, rows, 2, False, False, constant=True)
    model = external(model, tmp_path / "qmoe.onnx")
    monkeypatch.setenv("CORVANE_WEIGHT_OFFLOAD", "1")
    monkeypatch.setenv("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", "-1")
    with pytest.raises(Exception) as info:
        velk.InferenceSession(model).run(None, dict(feeds, x=x, router=np.zeros((rows, E), F)))
    assert "QMoE: host-cache byte budget is not valid for the memory governor" in str(info.value)


# ---- BlockQuantizedMoE ----

def q8_0(rng, e, out, width):
    """Random Q8_0 blocks (f16 scale, 32 signed bytes) and their dense form."""
    blocks = width // 32
    d = rng.uniform(0.002, 0.02, (e, out, blocks)).astype(np.float16)
    q = rng.integers(-127, 128, (e, out, blocks, 32)).astype(np.int8)
    packed = np.concatenate([d[..., None].view(np.uint8).reshape(e, out, blocks, 2), q.view(np.uint8)], axis=-1)
    dense = (d.astype(F)[..., None] * q.astype(F)).reshape(e, out, width)
    return packed, dense


def bqmoe_model(arrays, rows, hidden, constants=(), **attrs):
    names = ["x", "router", "fc1", "b1", "fc2", "b2", "fc3", "b3", "rw"]
    ins = [n if n in ("x", "router") or n in arrays else "" for n in names]
    while ins[-1] == "":
        ins.pop()
    node = helper.make_node("BlockQuantizedMoE", ins, ["y"], domain="pkg.velk", **attrs)
    graph_in = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [rows, hidden]),
                helper.make_tensor_value_info("router", TensorProto.FLOAT, [rows, E])]
    graph_in += [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(arrays[n].dtype),
                                               list(arrays[n].shape)) for n in ins[2:] if n and n not in constants]
    graph = helper.make_graph([node], "bqmoe", graph_in,
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [rows, hidden])],
                              initializer=[numpy_helper.from_array(arrays[n], n) for n in constants])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("pkg.velk", 1)])
    model.ir_version = 9
    return model.SerializeToString()


@pytest.mark.parametrize("act,fusion,fc3,router_weights", [
    ("swiglu", 0, True, True), ("swiglu", 1, False, False), ("gelu", 0, False, False)])
def test_block_quantized_moe_matches_numpy(act, fusion, fc3, router_weights):
    global I
    rng = np.random.default_rng(4)
    rows, hidden, inter = 6, 64, 32
    f1 = 2 * inter if fusion else inter
    arrays, dense = {}, {}
    arrays["fc1"], dense["fc1"] = q8_0(rng, E, f1, hidden)
    arrays["fc2"], dense["fc2"] = q8_0(rng, E, hidden, inter)
    arrays["b1"] = dense["b1"] = rng.normal(0, 0.1, (E, f1)).astype(F)
    attrs = dict(k=2, activation_type=act, swiglu_fusion=fusion, normalize_routing_weights=1, fc1_format="q8_0",
                 fc2_format="q8_0")
    if fc3:
        arrays["fc3"], dense["fc3"] = q8_0(rng, E, inter, hidden)
        attrs["fc3_format"] = "q8_0"
    x = rng.normal(0, 1, (rows, hidden)).astype(F)
    logits = rng.normal(0, 1, (rows, E)).astype(F)
    logits[1] = [2, 2, 0, 0]
    probs = rng.uniform(0, 1, (rows, E)).astype(F) if router_weights else None
    if router_weights:
        arrays["rw"] = probs
    model = bqmoe_model(arrays, rows, hidden, **attrs)
    feeds = dict({n: v for n, v in arrays.items()}, x=x, router=logits)
    (got,) = velk.InferenceSession(model).run(None, feeds)
    saved, I = I, inter
    try:
        want = reference(x, logits, dense, 2, True, act, fusion, probs)
    finally:
        I = saved
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * np.abs(want).max())


def test_block_quantized_moe_constant_banks_across_runs():
    """Constant expert banks are dequantised once and reused: later runs with
    other activations and routes still match the dense reference."""
    rng = np.random.default_rng(9)
    rows, hidden, inter = 5, 64, 32
    arrays, dense = {}, {}
    arrays["fc1"], dense["fc1"] = q8_0(rng, E, inter, hidden)
    arrays["fc2"], dense["fc2"] = q8_0(rng, E, hidden, inter)
    model = bqmoe_model(arrays, rows, hidden, constants=("fc1", "fc2"), k=2, activation_type="relu",
                        normalize_routing_weights=1, fc1_format="q8_0", fc2_format="q8_0")
    runs_match_reference(velk.InferenceSession(model), rng, 3, rows, hidden, inter, dense, "relu")


def runs_match_reference(session, rng, runs, rows, hidden, inter, dense, act):
    """Runs with fresh activations and routes (top 2, normalised) against
    the dense reference."""
    global I
    for _ in range(runs):
        x = rng.normal(0, 1, (rows, hidden)).astype(F)
        logits = rng.normal(0, 1, (rows, E)).astype(F)
        (got,) = session.run(None, dict(x=x, router=logits))
        saved, I = I, inter
        try:
            want = reference(x, logits, dense, 2, True, act, 0, None)
        finally:
            I = saved
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * np.abs(want).max())


def test_block_quantized_moe_refusals():
    rng = np.random.default_rng(2)
    rows, hidden, inter = 2, 64, 32
    arrays = {}
    arrays["fc1"], _ = q8_0(rng, E, inter, hidden)
    arrays["fc2"], _ = q8_0(rng, E, hidden, inter)
    base = dict(k=2, activation_type="relu", fc1_format="q8_0", fc2_format="q8_0")
    feeds = dict(arrays, x=np.ones((rows, hidden), F), router=np.zeros((rows, E), F))

    def error(attrs, arrays=arrays, feeds=feeds):
        with pytest.raises(Exception) as info:
            velk.InferenceSession(bqmoe_model(arrays, rows, hidden, **attrs)).run(None, feeds)
        return str(info.value)

    assert "attribute 'use_sparse_mixer' is not part of the BlockQuantizedMoE ABI" in error(
        dict(base, use_sparse_mixer=0))
    assert "block_layout_version must be 1, got 2" in error(dict(base, block_layout_version=2))
    assert "unsupported format 'q4_k'" in error(dict(base, fc2_format="q4_k"))


def test_block_quantized_moe_lattice_format():
    """fc1 in IQ2_XS (a lattice format), fc2 in Q8_0, as constant banks over
    two runs, against gguf's dequantisation."""
    rng = np.random.default_rng(12)
    rows, hidden, inter = 5, 256, 32
    arrays, dense = {}, {}
    fc1, fc1_dense = random_blocks("iq2_xs", E * inter, hidden, rng)
    arrays["fc1"], dense["fc1"] = fc1.reshape(E, inter, 1, 74), fc1_dense.reshape(E, inter, hidden)
    arrays["fc2"], dense["fc2"] = q8_0(rng, E, hidden, inter)
    model = bqmoe_model(arrays, rows, hidden, constants=("fc1", "fc2"), k=2, activation_type="silu",
                        normalize_routing_weights=1, fc1_format="iq2_xs", fc2_format="q8_0")
    runs_match_reference(velk.InferenceSession(model), rng, 2, rows, hidden, inter, dense, "silu")


def test_qmoe_route_dump(monkeypatch, capfd):
    rows = 2
    model, feeds, _ = qmoe_model(8, "relu", 0, False, False, rows, E, False, False)
    monkeypatch.setenv("CORVANE_QMOE_ROUTE_DUMP", "")
    router = np.array([[0, 3, 3, 1], [1, 1, 1, 1]], F)
    velk.InferenceSession(model).run(None, dict(feeds, x=np.ones((rows, QH), F), router=router))
    lines = [l for l in capfd.readouterr().err.splitlines() if l.startswith("QMOE_ROUTE_CPU")]
    assert len(lines) == 2
    assert "row=0 order=[1, 2, 3, 0] set=[0, 1, 2, 3] min_sel_logit=0 max_rej_logit=-inf margin=inf" in lines[0]
