"""Sparse and recurrent attention operators as one-node models against numpy
references written from their definitions: SparseKvGather, LinearAttention
(four update rules, state carried over several calls, grouped and inverse
grouped heads) and CausalConvWithState (state carried over several calls)."""
import numpy as np
import pytest
from onnx import TensorProto, helper

import velk

F = np.float32
MS = "com.microsoft"
VELK = "pkg.velk"


def session(node, feeds, outputs, domain_opsets=((MS, 1), (VELK, 1)), opset=23):
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items()]
    # Outputs are names, or (name, shape) where shape inference has no rule.
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) if isinstance(n, str)
            else helper.make_tensor_value_info(n[0], TensorProto.FLOAT, list(n[1])) for n in outputs]
    graph = helper.make_graph([node], "g", inputs, outs)
    imports = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, v) for d, v in domain_opsets]
    model = helper.make_model(graph, opset_imports=imports)
    model.ir_version = 10
    return velk.InferenceSession(model.SerializeToString())


def run(node, feeds, outputs, **kw):
    return session(node, feeds, outputs, **kw).run(None, feeds)


# SparseKvGather --------------------------------------------------------------

def gather_ref(cache, indices, valid=None):
    B, G, S, D = cache.shape
    out = np.zeros(indices.shape + (D,), F)
    for b in range(B):
        for g in range(G):
            for q in range(indices.shape[2]):
                for k in range(indices.shape[3]):
                    out[b, g, q, k] = cache[b, g, indices[b, g, q, k]]
    return out


@pytest.mark.parametrize("itype,valid", [(np.int64, None), (np.int32, None), (np.int64, [3, 7]), (np.int32, [7, 1])])
def test_sparse_kv_gather_matches_reference(itype, valid):
    rng = np.random.default_rng(1)
    cache = rng.standard_normal((2, 3, 7, 5)).astype(F)
    limits = valid or [7, 7]
    indices = np.stack([rng.integers(0, limits[b], (3, 4, 6)) for b in range(2)]).astype(itype)
    feeds = {"cache": cache, "indices": indices}
    names = ["cache", "indices"]
    if valid is not None:
        feeds["valid"] = np.array(valid, itype)
        names.append("valid")
    node = helper.make_node("SparseKvGather", names, ["selected"], domain=VELK)
    (got,) = run(node, feeds, [("selected", indices.shape + (5,))])
    np.testing.assert_array_equal(got, gather_ref(cache, indices))


@pytest.mark.parametrize("indices,valid,message", [
    ([[-1, 0]], None, "SparseKvGather: negative index -1 at [batch=0, group=0, query=0, index=0]"),
    ([[0, 2]], [2], "SparseKvGather: index 2 at [batch=0, group=0, query=0, index=1] is out of range for valid "
                    "length 2"),
    ([[0, 5]], None, "SparseKvGather: index 5 at [batch=0, group=0, query=0, index=1] is out of range for valid "
                     "length 5"),
    ([[0, 1]], [2, 2], "SparseKvGather: valid_lengths must have shape [1], got [2]"),
])
def test_sparse_kv_gather_refusals(indices, valid, message):
    feeds = {"cache": np.zeros((1, 1, 5, 2), F), "indices": np.array(indices, np.int64).reshape(1, 1, 1, -1)}
    names = ["cache", "indices"]
    if valid is not None:
        feeds["valid"] = np.array(valid, np.int64)
        names.append("valid")
    node = helper.make_node("SparseKvGather", names, ["selected"], domain=VELK)
    with pytest.raises(Exception) as err:
        run(node, feeds, [("selected", (1, 1, 1, 2, 2))])
    assert message in str(err.value)


def test_sparse_kv_gather_refuses_other_out_of_range_policy():
    node = helper.make_node("SparseKvGather", ["cache", "indices"], ["selected"], domain=VELK, out_of_range="clamp")
    feeds = {"cache": np.zeros((1, 1, 5, 2), F), "indices": np.zeros((1, 1, 1, 1), np.int64)}
    with pytest.raises(Exception) as err:
        run(node, feeds, [("selected", (1, 1, 1, 1, 2))])
    assert "out_of_range='clamp' is unsupported; v1 requires 'error'" in str(err.value)


# LinearAttention ---------------------------------------------------------------

def linear_attention_ref(q, k, v, state, decay, beta, hq, hkv, rule, scale=None):
    B, T, _ = q.shape
    dk = q.shape[2] // hq
    hk = k.shape[2] // dk
    dv = v.shape[2] // hkv
    scale = F(1 / np.sqrt(dk)) if scale is None else F(scale)
    S = np.zeros((B, hkv, dk, dv), np.float64) if state is None else state.astype(np.float64).copy()
    out = np.zeros((B, T, max(hq, hkv) * dv), np.float64)
    qh = q.reshape(B, T, hq, dk)
    kh = k.reshape(B, T, hk, dk)
    vh = v.reshape(B, T, hkv, dv)
    gated = rule in ("gated", "gated_delta")
    delta = rule in ("delta", "gated_delta")
    for b in range(B):
        for h in range(hkv):
            kk = h // (hkv // hk)
            for t in range(T):
                if gated:
                    if decay.shape[2] == hkv * dk:
                        S[b, h] *= np.exp(decay[b, t, h * dk:(h + 1) * dk].astype(np.float64))[:, None]
                    else:
                        S[b, h] *= np.exp(float(decay[b, t, h]))
                kv_ = kh[b, t, kk].astype(np.float64)
                vv = vh[b, t, h].astype(np.float64)
                if delta:
                    bt = beta[b, t, h] if beta.shape[2] == hkv else beta[b, t, 0]
                    vv = bt * (vv - kv_ @ S[b, h])
                S[b, h] += np.outer(kv_, vv)
                if hq >= hkv:
                    g = hq // hkv
                    for j in range(g):
                        out[b, t, (h * g + j) * dv:(h * g + j + 1) * dv] = scale * (qh[b, t, h * g + j] @ S[b, h])
                else:
                    out[b, t, h * dv:(h + 1) * dv] = scale * (qh[b, t, h * hq // hkv] @ S[b, h])
    return out.astype(F), S.astype(F)


LA_CASES = {
    "linear": dict(rule="linear", hq=2, hkv=2, hk=2, dk=4, dv=3),
    "gated_per_head": dict(rule="gated", hq=4, hkv=2, hk=2, dk=4, dv=5, decay="head"),
    "gated_per_key_dim": dict(rule="gated", hq=2, hkv=2, hk=1, dk=8, dv=4, decay="key"),
    "delta_shared_beta": dict(rule="delta", hq=2, hkv=2, hk=2, dk=4, dv=4, beta="shared"),
    "gated_delta": dict(rule="gated_delta", hq=2, hkv=2, hk=2, dk=16, dv=20, decay="head", beta="head"),
    "gated_delta_key_dim_inverse": dict(rule="gated_delta", hq=2, hkv=4, hk=2, dk=4, dv=3, decay="key",
                                        beta="head"),
    "default_rule_scale": dict(rule=None, hq=1, hkv=1, hk=1, dk=1, dv=2, decay="key", beta="head", scale=0.5),
}


def la_inputs(c, B, T, rng):
    hkv, dk = c["hkv"], c["dk"]
    q = rng.standard_normal((B, T, c["hq"] * dk)).astype(F)
    k = (rng.standard_normal((B, T, c["hk"] * dk)) / np.sqrt(dk)).astype(F)
    v = rng.standard_normal((B, T, hkv * c["dv"])).astype(F)
    decay = rng.uniform(-0.5, 0, (B, T, hkv * dk if c.get("decay") == "key" else hkv)).astype(F)
    beta = rng.uniform(0, 1, (B, T, hkv if c.get("beta", "head") == "head" else 1)).astype(F)
    return q, k, v, decay, beta


@pytest.mark.parametrize("name", list(LA_CASES))
def test_linear_attention_state_over_calls(name):
    c = LA_CASES[name]
    rng = np.random.default_rng(7)
    attrs = dict(q_num_heads=c["hq"], kv_num_heads=c["kv_num_heads"] if "kv_num_heads" in c else c["hkv"])
    if c["rule"] is not None:
        attrs["update_rule"] = c["rule"]
    if "scale" in c:
        attrs["scale"] = c["scale"]
    rule = c["rule"] or "gated_delta"
    B = 2
    node = helper.make_node("LinearAttention", ["q", "k", "v", "past", "decay", "beta"], ["out", "present"],
                            domain=MS, **attrs)
    state = np.zeros((B, c["hkv"], c["dk"], c["dv"]), F)
    ref_state = None
    width = max(c["hq"], c["hkv"]) * c["dv"]
    for T in (5, 1, 1, 3):  # a prefill, decode steps, then a chunk
        q, k, v, decay, beta = la_inputs(c, B, T, rng)
        feeds = {"q": q, "k": k, "v": v, "past": state, "decay": decay, "beta": beta}
        out, state = run(node, feeds, [("out", (B, T, width)), ("present", state.shape)])
        want_out, ref_state = linear_attention_ref(q, k, v, ref_state, decay, beta, c["hq"], c["hkv"], rule,
                                                   c.get("scale"))
        np.testing.assert_allclose(out, want_out, rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(state, ref_state, rtol=1e-4, atol=1e-4)


def test_linear_attention_omitted_past_state_starts_from_zeros():
    rng = np.random.default_rng(11)
    c = LA_CASES["gated_delta"]
    q, k, v, decay, beta = la_inputs(c, 1, 3, rng)
    node = helper.make_node("LinearAttention", ["q", "k", "v", "", "decay", "beta"], ["out", "present"], domain=MS,
                            q_num_heads=2, kv_num_heads=2)
    feeds = {"q": q, "k": k, "v": v, "decay": decay, "beta": beta}
    out, present = run(node, feeds, [("out", (1, 3, 40)), ("present", (1, 2, 16, 20))])
    want_out, want_state = linear_attention_ref(q, k, v, None, decay, beta, 2, 2, "gated_delta")
    np.testing.assert_allclose(out, want_out, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(present, want_state, rtol=1e-4, atol=1e-4)


def test_linear_attention_default_domain_and_empty_sequence():
    rng = np.random.default_rng(3)
    past = rng.standard_normal((1, 2, 4, 4)).astype(F)
    feeds = {"q": np.zeros((1, 0, 8), F), "k": np.zeros((1, 0, 8), F), "v": np.zeros((1, 0, 8), F),
             "past": past}
    node = helper.make_node("LinearAttention", ["q", "k", "v", "past"], ["out", "present"], q_num_heads=2,
                            kv_num_heads=2, update_rule="linear")
    out, present = run(node, feeds, [("out", (1, 0, 8)), ("present", past.shape)], domain_opsets=())
    assert out.shape == (1, 0, 8)
    np.testing.assert_array_equal(present, past)


@pytest.mark.parametrize("attrs,inputs,message", [
    (dict(), 3, "LinearAttention: decay input is required for update_rule=gated/gated_delta"),
    (dict(update_rule="delta"), 5, "LinearAttention: beta input is required for update_rule=delta/gated_delta"),
    (dict(update_rule="Linear"), 3,
     "LinearAttention: update_rule must be one of linear, gated, delta, gated_delta; got Linear"),
    (dict(kv_num_heads=0), 3, "LinearAttention: `kv_num_heads` must be a positive integer"),
    (dict(update_rule="linear", q_num_heads=3), 3, "LinearAttention: query hidden 8 not divisible by q_num_heads 3"),
    (dict(update_rule="linear", kv_num_heads=3, q_num_heads=4), 3,
     "LinearAttention: value hidden 8 not divisible by kv_num_heads 3"),
])
def test_linear_attention_refusals(attrs, inputs, message):
    a = dict(q_num_heads=2, kv_num_heads=2)
    a.update(attrs)
    names = ["q", "k", "v", "past", "decay", "beta"][:inputs]
    shapes = dict(q=(1, 2, 8), k=(1, 2, 8), v=(1, 2, 8), past=(1, 2, 4, 4), decay=(1, 2, 2), beta=(1, 2, 2))
    feeds = {n: np.zeros(shapes[n], F) for n in names}
    node = helper.make_node("LinearAttention", names, ["out"], domain=MS, **a)
    with pytest.raises(Exception) as err:
        run(node, feeds, [("out", (1, 2, 8))])
    assert message in str(err.value)


# CausalConvWithState ----------------------------------------------------------

def causal_conv_ref(x, w, bias, past, silu):
    B, C, L = x.shape
    K = w.shape[2]
    past = np.zeros((B, C, K - 1), F) if past is None else past
    ext = np.concatenate([past, x], axis=2).astype(np.float64)
    out = np.zeros((B, C, L))
    for t in range(L):
        out[:, :, t] = (ext[:, :, t:t + K] * w[None, :, 0, :]).sum(-1)
    if bias is not None:
        out += bias.reshape(1, C, 1)
    if silu:
        out = out / (1 + np.exp(-out))
    return out.astype(F), ext[:, :, L:].astype(F)


@pytest.mark.parametrize("K,activation,with_bias,domain", [
    (4, "silu", True, MS), (1, None, True, MS), (3, "none", False, ""), (4, "swish", True, "")])
def test_causal_conv_state_over_calls(K, activation, with_bias, domain):
    rng = np.random.default_rng(K)
    B, C = 2, 19
    w = rng.standard_normal((C, 1, K)).astype(F)
    bias = rng.standard_normal((C,)).astype(F)
    attrs = {} if activation is None else dict(activation=activation)
    names = ["x", "w", "bias" if with_bias else "", "past"]
    node = helper.make_node("CausalConvWithState", names, ["y", "present"], domain=domain, **attrs)
    past, ref_past = None, None
    for L in (6, 1, 1, 2):
        x = rng.standard_normal((B, C, L)).astype(F)
        feeds = {"x": x, "w": w, "past": np.zeros((B, C, K - 1), F) if past is None else past}
        if with_bias:
            feeds["bias"] = bias
        y, past = run(node, feeds, [("y", x.shape), ("present", (B, C, K - 1))], opset=27 if domain == "" else 23)
        want, ref_past = causal_conv_ref(x, w, bias if with_bias else None, ref_past, activation in ("silu", "swish"))
        np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-5)
        np.testing.assert_array_equal(past, ref_past)


def test_causal_conv_refusals():
    feeds = {"x": np.zeros((1, 2, 3), F), "w": np.zeros((2, 1, 4), F), "past": np.zeros((1, 2, 2), F)}
    node = helper.make_node("CausalConvWithState", ["x", "w", "", "past"], ["y"], domain=MS)
    with pytest.raises(Exception) as err:
        run(node, feeds, [("y", (1, 2, 3))])
    assert "CausalConvWithState: past_state must be [B=1, C=2, K-1=3], got shape [1, 2, 2]" in str(err.value)


# DsaIndexSelect ----------------------------------------------------------------

def dsa_ref(q, k, w, bias, top_k, scale, weights_scale=1.0):
    B, S, H, D = q.shape
    T = k.shape[1]
    out = np.full((B, 1, S, top_k), -1, np.int64)
    for b in range(B):
        for s in range(S):
            cands = []
            for j in range(T):
                t = bias[b, 0, s, j]
                if not t > F(-1e30):
                    continue
                dots = (q[b, s].astype(np.float64) @ k[b, j].astype(np.float64)) * scale
                score = t + float(np.sum(np.maximum(dots, 0) * (w[b, s].astype(np.float64) * weights_scale)))
                cands.append((np.inf if np.isnan(score) else score, j))
            cands.sort(key=lambda c: (-c[0], c[1]))
            chosen = sorted(j for _, j in cands[:top_k])
            out[b, 0, s, :len(chosen)] = chosen
    return out


def dsa_run(q, k, w, bias, top_k, scale, **attrs):
    node = helper.make_node("DsaIndexSelect", ["q", "k", "w", "bias"], ["sel"], domain=VELK, top_k=top_k,
                            scale=scale, **attrs)
    feeds = {"q": q, "k": k, "w": w, "bias": bias}
    B, S = q.shape[:2]
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items()]
    outs = [helper.make_tensor_value_info("sel", TensorProto.INT64, [B, 1, S, top_k])]
    model = helper.make_model(helper.make_graph([node], "g", inputs, outs),
                              opset_imports=[helper.make_opsetid("", 23), helper.make_opsetid(VELK, 1)])
    model.ir_version = 10
    return velk.InferenceSession(model.SerializeToString()).run(None, feeds)[0]


@pytest.mark.parametrize("T,top_k,masked,dtype", [(40, 8, 0.3, F), (5, 8, 0.0, F), (64, 16, 0.5, np.float16)])
def test_dsa_index_select_matches_reference(T, top_k, masked, dtype):
    rng = np.random.default_rng(T)
    B, S, H, D = 2, 3, 4, 16
    q = rng.standard_normal((B, S, H, D)).astype(dtype)
    k = rng.standard_normal((B, T, D)).astype(dtype)
    w = rng.uniform(-1, 1, (B, S, H)).astype(dtype)
    bias = rng.standard_normal((B, 1, S, T)).astype(F)
    bias[rng.uniform(size=bias.shape) < masked] = -np.inf
    bias[0, 0, 0, :] = F(-1e30)  # a fully masked row
    got = dsa_run(q, k, w, bias, top_k, 0.25, weights_scale=2.0)
    np.testing.assert_array_equal(got, dsa_ref(q.astype(F), k.astype(F), w.astype(F), bias, top_k, 0.25, 2.0))
    assert (got[0, 0, 0] == -1).all()


def test_dsa_index_select_ties_nan_and_soft_bias():
    # One head, D = 1, key values chosen so the scores are exact.
    q = np.ones((1, 1, 1, 1), F)
    k = np.array([[[1], [3], [3], [-5], [2], [0]]], F)
    w = np.ones((1, 1, 1), F)
    bias = np.zeros((1, 1, 1, 6), F)
    bias[0, 0, 0, 5] = np.nan       # masked
    bias[0, 0, 0, 4] = F(-1e29)     # only lowers the score
    # Scores: 1, 3, 3, 0 (ReLU), -1e29; top 2 of the tie: positions 1 and 2.
    np.testing.assert_array_equal(dsa_run(q, k, w, bias, 2, 1.0)[0, 0, 0], [1, 2])
    np.testing.assert_array_equal(dsa_run(q, k, w, bias, 5, 1.0)[0, 0, 0], [0, 1, 2, 3, 4])
    k[0, 2, 0] = 1                  # tie between 0 and 2 for the second slot: the lower position wins
    np.testing.assert_array_equal(dsa_run(q, k, w, bias, 2, 1.0)[0, 0, 0], [0, 1])
    # Two heads whose products overflow to +inf and -inf give key 3 a NaN
    # score, which ranks above every finite one; the others score 0.
    q2 = np.full((1, 1, 2, 1), 1e30, F)
    w2 = np.array([[[1, -1]]], F)
    k[0, 3, 0] = 1e30
    np.testing.assert_array_equal(dsa_run(q2, k, w2, bias, 1, 1.0)[0, 0, 0], [3])


# IndexShare ----------------------------------------------------------------------

def index_share_ref(q, k, v, pk, pv, idx, bias, hkv, scale=None):
    B, Hq, Sq, D = q.shape
    pk_ = k if pk is None else np.concatenate([pk, k], 2)
    pv_ = v if pv is None else np.concatenate([pv, v], 2)
    L = pk_.shape[2]
    scale = 1 / np.sqrt(D) if scale is None else scale
    out = np.zeros(q.shape, np.float64)
    full_bias = None if bias is None else np.broadcast_to(bias, (B, Hq, Sq, L))
    for b in range(B):
        for h in range(Hq):
            g = h // (Hq // hkv)
            for s in range(Sq):
                row = idx[b, 0 if idx.shape[1] == 1 else h, s]
                pos = row[row >= 0]
                sc = (k_ := pk_[b, g, pos].astype(np.float64)) @ q[b, h, s].astype(np.float64) * scale
                if full_bias is not None:
                    sc = sc + full_bias[b, h, s, pos]
                m = np.max(sc)
                if m == -np.inf:
                    continue
                e = np.exp(sc - m)
                out[b, h, s] = (e / e.sum()) @ pv_[b, g, pos].astype(np.float64)
    return out.astype(F), pk_, pv_


def sorted_rows(rng, shape, limit, fill):
    rows = np.full(shape, -1, np.int64)
    for pos in np.ndindex(*shape[:-1]):
        n = rng.integers(1, min(fill, limit) + 1)
        rows[pos][:n] = np.sort(rng.choice(limit, n, replace=False))
    return rows


def index_share_run(q, k, v, pk, pv, idx, bias, outputs, **attrs):
    feeds = {"q": q, "k": k, "v": v, "idx": idx}
    names = ["q", "k", "v", "", "", "idx"]
    if pk is not None:
        feeds.update(pk=pk, pv=pv)
        names[3:5] = ["pk", "pv"]
    if bias is not None:
        feeds["bias"] = bias
        names.append("bias")
    node = helper.make_node("IndexShare", names, [n for n, _ in outputs], domain=VELK, **attrs)
    return run(node, feeds, outputs)


@pytest.mark.parametrize("Hq,Hkv,Hi,past,Skv,with_bias", [
    (4, 2, 1, 6, 1, False), (4, 4, 4, 0, 5, True), (4, 1, 4, 9, 3, True), (2, 2, 1, 3, 1, False)])
def test_index_share_growing_matches_reference(Hq, Hkv, Hi, past, Skv, with_bias):
    rng = np.random.default_rng(Hq * 10 + past)
    B, Sq, D, K = 2, Skv, 8, 4
    q = rng.standard_normal((B, Hq, Sq, D)).astype(F)
    k = rng.standard_normal((B, Hkv, Skv, D)).astype(F)
    v = rng.standard_normal((B, Hkv, Skv, D)).astype(F)
    pk = rng.standard_normal((B, Hkv, past, D)).astype(F) if past else None
    pv = rng.standard_normal((B, Hkv, past, D)).astype(F) if past else None
    L = past + Skv
    idx = sorted_rows(rng, (B, Hi, Sq, K), L, K)
    bias = rng.standard_normal((1, 1, Sq, L)).astype(F) if with_bias else None
    outs = [("out", q.shape), ("pk_out", (B, Hkv, L, D)), ("pv_out", (B, Hkv, L, D))]
    out, pk_out, pv_out = index_share_run(q, k, v, pk, pv, idx, bias, outs, num_heads=Hq, kv_num_heads=Hkv)
    want, wk, wv = index_share_ref(q, k, v, pk, pv, idx, bias, Hkv)
    np.testing.assert_allclose(out, want, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(pk_out, wk)
    np.testing.assert_array_equal(pv_out, wv)


@pytest.mark.parametrize("row,message", [
    ([5, 3, -1, -1], "selected_indices [batch=0, head=0, query=0, column=1]: indices are not strictly increasing: "
                     "5 then 3"),
    ([3, -1, 4, -1], "selected_indices [batch=0, head=0, query=0, column=2]: index 4 follows trailing -1 padding"),
    ([-2, 1, 2, 3], "selected_indices [batch=0, head=0, query=0, column=0]: invalid sentinel -2"),
    ([3, 3, -1, -1], "selected_indices [batch=0, head=0, query=0, column=1]: duplicate index 3"),
    ([-1, -1, -1, -1], "selected_indices row [batch=0, head=0, query=0] is all -1"),
    ([2, 9, -1, -1], "selected_indices [batch=0, head=0, query=0, column=1]: index 9 is out of range for cache "
                     "length 9"),
])
def test_index_share_row_refusals(row, message):
    q = np.zeros((1, 1, 1, 4), F)
    kv = np.zeros((1, 1, 1, 4), F)
    past = np.zeros((1, 1, 8, 4), F)
    idx = np.array(row, np.int64).reshape(1, 1, 1, 4)
    with pytest.raises(Exception) as err:
        index_share_run(q, kv, kv, past, past, idx, None, [("out", q.shape)], num_heads=1)
    assert "IndexShare: " + message in str(err.value)



# CompressedSparseAttention, ratio 128 -----------------------------------------

CSA_D, CSA_RD, BLOCK = 512, 64, 128


def bf16(x):
    b = np.asarray(x, F).view(np.uint32).astype(np.uint64)
    h = (b >> 16) + (((b & 0x8000) != 0) & ((b & 0x17FFF) != 0))
    return (h.astype(np.uint32) << 16).view(F)


def fp8_simulate(block):
    amax = max(1e-4, float(np.max(np.abs(block))))
    s = 2.0 ** np.ceil(np.log2(np.float32(amax) / np.float32(448)))
    q = np.clip(block / s, -448, 448).astype(np.float64)
    a = np.abs(q)
    small = a < 2.0 ** -6
    with np.errstate(divide="ignore"):
        k = np.floor(np.log2(np.where(a > 0, a, 1)))
    normal = np.rint(a / 2.0 ** (k - 3)) * 2.0 ** (k - 3)
    sub = np.minimum(np.rint(a * 512), 8) / 512
    value = np.minimum(np.where(small, sub, normal), 448)
    return (np.sign(q) * value * s).astype(F)


def finalize_record(pooled, norm, position):
    r = bf16(pooled)
    inv = 1 / np.sqrt(np.float32(np.sum(r.astype(np.float64) ** 2) / CSA_D) + np.float32(1e-6))
    r = bf16(norm * (r * np.float32(inv)))
    n = CSA_D - CSA_RD
    for i in range(CSA_RD // 2):
        f = np.float32(160000.0) ** (np.float32(-2 * i) / np.float32(CSA_RD))
        g = np.clip((i - 15) / 10, 0, 1)
        angle = np.float32((f * 0.0625) * g + f * (1 - g)) * np.float32(position)
        c, s = np.cos(angle), np.sin(angle)
        x0, x1 = r[n + 2 * i], r[n + 2 * i + 1]
        r[n + 2 * i], r[n + 2 * i + 1] = bf16(c * x0 - s * x1), bf16(s * x0 + c * x1)
    for start in range(0, n, 64):
        r[start:start + 64] = fp8_simulate(r[start:start + 64])
    return r


class Ratio128Reference:
    """The compressor carry as per-slot (kv, score) rows, the completed
    records, and attention over the dense window plus visible records."""

    def __init__(self, batch):
        self.slots = [dict() for _ in range(batch)]
        self.records = [[] for _ in range(batch)]

    def step(self, q, hist, ckv, gate, ape, norm, sink, T, scale=None):
        B, S, H, D = q.shape
        P0 = T - S
        for b in range(B):
            for s in range(S):
                p = P0 + s
                self.slots[b][p % BLOCK] = (ckv[b, s], gate[b, s] + ape[p % BLOCK])
                if (p + 1) % BLOCK == 0:
                    kv = np.stack([v for _, v in sorted((t, v[0]) for t, v in self.slots[b].items())])
                    sc = np.stack([v for _, v in sorted((t, v[1]) for t, v in self.slots[b].items())])
                    w = np.exp(sc.astype(np.float64) - sc.max(0))
                    pooled = ((w * kv).sum(0) / w.sum(0)).astype(F)
                    self.records[b].append(finalize_record(pooled, norm, p + 1 - BLOCK))
                    self.slots[b] = {}
        scale = 1 / np.sqrt(D) if scale is None else scale
        y = np.zeros(q.shape)
        for b in range(B):
            recs = np.array(self.records[b]).reshape(-1, D).astype(np.float64)
            for s in range(S):
                pos = P0 + s
                window = hist[b, max(0, pos + 1 - BLOCK):pos + 1].astype(np.float64)
                visible = recs[:(pos + 1) // BLOCK]
                cands = np.concatenate([window, visible])
                for h in range(H):
                    scores = cands @ q[b, s, h].astype(np.float64) * scale
                    m = scores.max()
                    e = np.exp(scores - m)
                    y[b, s, h] = (e @ cands) / (e.sum() + np.exp(sink[h] - m))
        return y.astype(F)


def csa_node(fmt):
    names = ["query", "current_kv", "ckv", "gate", "ape", "norm", "past", "carry", "seqlens", "total", "sink"]
    return helper.make_node("CompressedSparseAttention", names, ["Y", "present", "present_carry"], domain=VELK,
                            num_heads=2, head_dim=CSA_D, qk_rope_head_dim=CSA_RD, compression_ratio=128,
                            cache_format=fmt)


def csa_run(node, feeds, out_shapes, past_dtype):
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items()]
    outs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(np.dtype(t)), list(s))
            for n, t, s in zip(["Y", "present", "present_carry"], [F, past_dtype, F], out_shapes)]
    model = helper.make_model(helper.make_graph([node], "g", inputs, outs),
                              opset_imports=[helper.make_opsetid("", 23), helper.make_opsetid(VELK, 1)])
    model.ir_version = 10
    return velk.InferenceSession(model.SerializeToString()).run(None, feeds)


@pytest.mark.parametrize("fmt", ["f32", "fp8_e4m3_block64"])
def test_compressed_sparse_attention_ratio128_over_calls(fmt):
    rng = np.random.default_rng(128)
    B, H, D = 2, 2, CSA_D
    width = D if fmt == "f32" else 583
    past_dtype = F if fmt == "f32" else np.uint8
    ape = (0.1 * rng.standard_normal((BLOCK, D))).astype(F)
    norm = (1 + 0.1 * rng.standard_normal(D)).astype(F)
    sink = rng.standard_normal(H).astype(F)
    hist = np.zeros((B, 0, D), F)
    past = np.zeros((B, 0, width), past_dtype)
    carry = np.zeros((B, BLOCK, 2, D), F)
    ref = Ratio128Reference(B)
    T = 0
    for S in (100, 60, 1, 120):  # completes block 0 in the second call and block 1 in the fourth
        T += S
        q = (rng.standard_normal((B, S, H, D)) / 8).astype(F)
        new_kv = (rng.standard_normal((B, S, D)) / 8).astype(F)
        hist = np.concatenate([hist, new_kv], 1)
        K = min(T, BLOCK + S)
        feeds = {"query": q, "current_kv": hist[:, T - K:], "ckv": rng.standard_normal((B, S, D)).astype(F),
                 "gate": rng.standard_normal((B, S, D)).astype(F), "ape": ape, "norm": norm, "past": past,
                 "carry": carry, "seqlens": np.full(B, T - 1, np.int32), "total": np.array(T, np.int64),
                 "sink": sink}
        y, past, carry = csa_run(csa_node(fmt), feeds, [(B, S, H, D), (B, T // BLOCK, width), carry.shape],
                                 past_dtype)
        want = ref.step(q, hist, feeds["ckv"], feeds["gate"], ape, norm, sink, T)
        np.testing.assert_allclose(y, want, rtol=2e-3, atol=2e-3)
        assert past.shape == (B, T // BLOCK, width)
        if fmt == "f32":
            np.testing.assert_allclose(past, np.array(ref.records).reshape(past.shape), rtol=1e-2, atol=1e-2)
        # Completed blocks leave empty slots (score -inf) in the carry.
        filled = {t % BLOCK for t in range(T // BLOCK * BLOCK, T)}
        for t in range(BLOCK):
            assert np.isfinite(carry[0, t, 1]).all() == (t in filled)


@pytest.mark.parametrize("change,message", [
    (dict(seqlens=np.array([5, 6], np.int32)),
     "CompressedSparseAttention: v1 requires equal-length rows and total_sequence_length == seqlens_k[b] + 1; "
     "row 0 gives 6, total is 7"),
    # Declined when the node is claimed, before any kernel exists.
    (dict(cache_format="fp4_e2m1_block32"),
     "CompressedSparseAttention: ratio-128 attention-compressor state uses f32 or hybrid FP8/BF16 records, not FP4"),
    (dict(gate_nan=True), "CompressedSparseAttention: compressor_gate[3] must be finite, got nan"),
])
def test_compressed_sparse_attention_ratio128_refusals(change, message):
    B, S, T, D = 2, 7, 7, CSA_D
    feeds = {"query": np.zeros((B, S, 2, D), F), "current_kv": np.zeros((B, S, D), F),
             "ckv": np.zeros((B, S, D), F), "gate": np.zeros((B, S, D), F), "ape": np.zeros((BLOCK, D), F),
             "norm": np.ones(D, F), "past": np.zeros((B, 0, D), F), "carry": np.zeros((B, BLOCK, 2, D), F),
             "seqlens": np.full(B, T - 1, np.int32), "total": np.array(T, np.int64), "sink": np.zeros(2, F)}
    if "seqlens" in change:
        feeds["seqlens"] = change["seqlens"]
    if change.get("gate_nan"):
        feeds["gate"][0, 0, 3] = np.nan
    fmt = change.get("cache_format", "f32")
    with pytest.raises(Exception) as err:
        csa_run(csa_node(fmt), feeds, [(B, S, 2, D), (B, 0, D), (B, BLOCK, 2, D)], F)
    assert message in str(err.value)


# CompressedSparseAttention, ratio 4 -------------------------------------------

ID = 128
FP4_GRID = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6])


def fp8_decode_table():
    t = np.zeros(256)
    for c in range(256):
        e, m = (c >> 3) & 15, c & 7
        v = (1 + m / 8) * 2.0 ** (e - 7) if e else m * 2.0 ** -9
        t[c] = -v if c & 0x80 else v
    return t


FP8_TABLE = fp8_decode_table()


def decode_hybrid(rec):
    out = np.zeros(CSA_D)
    for k in range(7):
        blk = rec[65 * k:65 * k + 65]
        out[64 * k:64 * k + 64] = FP8_TABLE[blk[1:]] * 2.0 ** (int(blk[0]) - 127)
    tail = rec[455:].view(np.uint16).astype(np.uint32) << 16
    out[448:] = tail.view(F)
    return out.astype(F)


def decode_fp4(rec):
    vals = np.concatenate([FP4_GRID, -FP4_GRID])
    out = np.zeros(len(rec) // 17 * 32)
    for k in range(len(rec) // 17):
        blk = rec[17 * k:17 * k + 17]
        codes = np.stack([blk[1:] & 15, blk[1:] >> 4], 1).reshape(-1)
        out[32 * k:32 * k + 32] = vals[codes] * 2.0 ** (int(blk[0]) - 127)
    return out.astype(F)


def fp4_simulate(row):
    out = np.zeros_like(row)
    for k in range(0, len(row), 32):
        v = row[k:k + 32]
        amax = max(6 * 2.0 ** -126, float(np.max(np.abs(v))))
        s = 2.0 ** np.ceil(np.log2(np.float32(amax) / np.float32(6)))
        q = np.clip(v / s, -6, 6)
        dist = np.abs(np.abs(q)[:, None] - FP4_GRID)
        best = dist.min(1, keepdims=True)
        ties = dist == best
        even = ties & (np.arange(8) % 2 == 0)
        idx = np.where(even.any(1), even.argmax(1), ties.argmax(1))
        out[k:k + 32] = np.sign(q) * FP4_GRID[idx] * s
    return out.astype(F)


def hadamard(x):
    n = len(x)
    h = np.array([[1.0]])
    while h.shape[0] < n:
        h = np.block([[h, h], [h, -h]])
    return bf16((h @ x.astype(np.float64)).astype(F) * np.float32(1 / np.sqrt(np.float32(n))))


def rope_tail(r, n, position):
    rd = len(r) - n
    for i in range(rd // 2):
        f = np.float32(160000.0) ** (np.float32(-2 * i) / np.float32(rd))
        g = np.clip((i - 15) / 10, 0, 1)
        angle = np.float32((f * 0.0625) * g + f * (1 - g)) * np.float32(position)
        c, s = np.cos(angle), np.sin(angle)
        x0, x1 = r[n + 2 * i], r[n + 2 * i + 1]
        r[n + 2 * i], r[n + 2 * i + 1] = bf16(c * x0 - s * x1), bf16(s * x0 + c * x1)
    return r


def finalize_index(pooled, norm, position):
    x = bf16(pooled)
    inv = 1 / np.sqrt(np.float32(np.sum(x.astype(np.float64) ** 2) / ID) + np.float32(1e-6))
    x = bf16(norm * (x * np.float32(inv)))
    return fp4_simulate(hadamard(rope_tail(x, ID - 64, position)))


def transform_index_query(q, position):
    return fp4_simulate(hadamard(rope_tail(bf16(q), ID - 64, position)))


class Ratio4Reference:
    """Both compressor streams (8 slots: the previous block in columns [0, R),
    the current one in [R, 2R)) and the index selection."""

    def __init__(self, batch):
        self.slots = [[dict(), dict()] for _ in range(batch)]  # per stream: slot -> (kv, score)
        self.records = [[[], []] for _ in range(batch)]

    def compress(self, b, stream, pos, kv, score, norm):
        R = kv.shape[0] // 2
        slots = self.slots[b][stream]
        slots[4 + pos % 4] = (kv, score)
        if pos % 4 != 3:
            return
        kvs = np.array([slots[r][0][:R] if r < 4 else slots[r][0][R:] for r in sorted(slots)], np.float64)
        scs = np.array([slots[r][1][:R] if r < 4 else slots[r][1][R:] for r in sorted(slots)], np.float64)
        w = np.exp(scs - scs.max(0))
        pooled = ((w * kvs).sum(0) / w.sum(0)).astype(F)
        rec = finalize_record(pooled, norm, pos - 3) if stream == 0 else finalize_index(pooled, norm, pos - 3)
        self.records[b][stream].append(rec)
        self.slots[b][stream] = {r - 4: v for r, v in slots.items() if r >= 4}

    def select(self, b, iq, iw, pos, k_sel):
        keys = self.records[b][1]
        visible = min(len(keys), (pos + 1) // 4)
        IH = iq.shape[0]
        c = np.float32(1 / np.sqrt(np.float32(ID))) / np.sqrt(np.float32(IH))
        qs = [transform_index_query(iq[h], pos) for h in range(IH)]
        scores = [sum(c * max(float(qs[h].astype(np.float64) @ keys[i]), 0) * iw[h] for h in range(IH))
                  for i in range(visible)]
        order = sorted(range(visible), key=lambda i: (-scores[i], i))
        return order[:k_sel], scores


def csa4_node(topk, outputs=6):
    names = ["query", "current_kv", "ckv", "gate", "ape", "norm", "past", "carry", "seqlens", "total", "sink",
             "iq", "iw", "ickv", "igate", "iape", "inorm", "past_index", "index_carry"]
    outs = ["Y", "present", "present_carry", "present_index", "present_index_carry", "selected"][:outputs]
    return helper.make_node("CompressedSparseAttention", names, outs, domain=VELK, num_heads=2, head_dim=CSA_D,
                            qk_rope_head_dim=CSA_RD, compression_ratio=4, cache_format="fp8_e4m3_block64",
                            index_num_heads=2, index_head_dim=ID, index_topk=topk)


def csa4_run(node, feeds, out_specs):
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items()]
    outs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(np.dtype(t)), list(s))
            for n, t, s in out_specs]
    model = helper.make_model(helper.make_graph([node], "g", inputs, outs),
                              opset_imports=[helper.make_opsetid("", 23), helper.make_opsetid(VELK, 1)])
    model.ir_version = 10
    return velk.InferenceSession(model.SerializeToString()).run(None, feeds)


def test_compressed_sparse_attention_ratio4_over_calls():
    rng = np.random.default_rng(4)
    B, H, IH, D, topk = 1, 2, 2, CSA_D, 2
    ape = (0.1 * rng.standard_normal((4, 2 * D))).astype(F)
    norm = (1 + 0.1 * rng.standard_normal(D)).astype(F)
    iape = (0.1 * rng.standard_normal((4, 2 * ID))).astype(F)
    inorm = (1 + 0.1 * rng.standard_normal(ID)).astype(F)
    sink = rng.standard_normal(H).astype(F)
    hist = np.zeros((B, 0, D), F)
    past = np.zeros((B, 0, 583), np.uint8)
    past_index = np.zeros((B, 0, 68), np.uint8)
    carry = np.zeros((B, 8, 2, 2 * D), F)
    index_carry = np.zeros((B, 8, 2, 2 * ID), F)
    ref = Ratio4Reference(B)
    T = 0
    agree = total_rows = 0
    for S in (6, 1, 9, 1, 3):
        T += S
        p0 = T - S
        N, k_sel = T // 4, min(topk, T // 4)
        q = (rng.standard_normal((B, S, H, D)) / 8).astype(F)
        hist = np.concatenate([hist, (rng.standard_normal((B, S, D)) / 8).astype(F)], 1)
        feeds = {"query": q, "current_kv": hist, "ckv": rng.standard_normal((B, S, 2 * D)).astype(F),
                 "gate": rng.standard_normal((B, S, 2 * D)).astype(F), "ape": ape, "norm": norm, "past": past,
                 "carry": carry, "seqlens": np.full(B, T - 1, np.int32), "total": np.array(T, np.int64),
                 "sink": sink, "iq": rng.standard_normal((B, S, IH, ID)).astype(F),
                 "iw": rng.standard_normal((B, S, IH)).astype(F),
                 "ickv": rng.standard_normal((B, S, 2 * ID)).astype(F),
                 "igate": rng.standard_normal((B, S, 2 * ID)).astype(F), "iape": iape, "inorm": inorm,
                 "past_index": past_index, "index_carry": index_carry}
        specs = [("Y", F, (B, S, H, D)), ("present", np.uint8, (B, N, 583)), ("present_carry", F, carry.shape),
                 ("present_index", np.uint8, (B, N, 68)), ("present_index_carry", F, index_carry.shape),
                 ("selected", np.int32, (B, IH, S, k_sel))]
        y, past, carry, past_index, index_carry, selected = csa4_run(csa4_node(topk), feeds, specs)
        for b in range(B):
            for s in range(S):
                ref.compress(b, 0, p0 + s, feeds["ckv"][b, s], feeds["gate"][b, s] + ape[(p0 + s) % 4], norm)
                ref.compress(b, 1, p0 + s, feeds["ickv"][b, s], feeds["igate"][b, s] + iape[(p0 + s) % 4], inorm)
        # Records: the stored bytes decode to the reference's logical records.
        got_records = np.array([decode_hybrid(r) for r in past[0]]).reshape(N, D)
        got_keys = np.array([decode_fp4(r) for r in past_index[0]]).reshape(N, ID)
        want_records = np.array(ref.records[0][0]).reshape(N, D)
        want_keys = np.array(ref.records[0][1]).reshape(N, ID)
        assert np.mean(np.isclose(got_records, want_records, rtol=1e-2, atol=1e-2)) > 0.99
        assert np.mean(np.isclose(got_keys, want_keys, rtol=1e-2, atol=1e-2)) > 0.97
        # Selection: every index head repeats the shared rows, -1 padded.
        assert (selected == selected[:, :1]).all()
        for s in range(S):
            pos = p0 + s
            chosen, _ = ref.select(0, feeds["iq"][0, s], feeds["iw"][0, s], pos, k_sel)
            row = list(selected[0, 0, s])
            assert row[len(chosen):] == [-1] * (k_sel - len(chosen))
            agree += row[:len(chosen)] == chosen
            total_rows += 1
            # Attention over the dense window and the records the kernel selected.
            window = hist[0, max(0, pos - 127):pos + 1].astype(np.float64)
            picked = got_records[[i for i in row if i >= 0]].astype(np.float64)
            cands = np.concatenate([window, picked])
            for h in range(H):
                sc = cands @ q[0, s, h].astype(np.float64) / np.sqrt(D)
                m = sc.max()
                e = np.exp(sc - m)
                want = (e @ cands) / (e.sum() + np.exp(sink[h] - m))
                np.testing.assert_allclose(y[0, s, h], want, rtol=1e-3, atol=1e-4)
    assert agree >= total_rows - 1  # near-ties may order differently under rounding
    # The carries hold the positions of the last, unfinished block in slots 4.. (T = 20: none).
    assert T % 4 == 0 and np.isneginf(carry[0, 4:, 1]).all() and np.isfinite(carry[0, :4, 1]).all()


def ratio4_feeds(T, S, K, B=2, seqlens=None):
    P = (T - S) // 4
    z = np.zeros
    return {"query": z((B, S, 2, CSA_D), F), "current_kv": z((B, K, CSA_D), F), "ckv": z((B, S, 2 * CSA_D), F),
            "gate": z((B, S, 2 * CSA_D), F), "ape": z((4, 2 * CSA_D), F), "norm": np.ones(CSA_D, F),
            "past": z((B, P, 583), np.uint8), "carry": z((B, 8, 2, 2 * CSA_D), F),
            "seqlens": np.full(B, T - 1, np.int32) if seqlens is None else np.array(seqlens, np.int32),
            "total": np.array(T, np.int64), "sink": z(2, F), "iq": z((B, S, 2, ID), F), "iw": z((B, S, 2), F),
            "ickv": z((B, S, 2 * ID), F), "igate": z((B, S, 2 * ID), F), "iape": z((4, 2 * ID), F),
            "inorm": np.ones(ID, F), "past_index": z((B, P, 68), np.uint8),
            "index_carry": z((B, 8, 2, 2 * ID), F)}


@pytest.mark.parametrize("T,S,K,seqlens,message", [
    (201, 1, 72, None, "current_kv starts at 129, but the earliest query needs dense-window position 73"),
    (9, 9, 9, [8, 7], "v1 requires total_sequence_length == seqlens_k[b] + 1; row 1 gives 8, total is 9"),
])
def test_compressed_sparse_attention_ratio4_refusals(T, S, K, seqlens, message):
    feeds = ratio4_feeds(T, S, K, seqlens=seqlens)
    B, N = 2, T // 4
    specs = [("Y", F, (B, S, 2, CSA_D)), ("present", np.uint8, (B, N, 583)), ("present_carry", F, (B, 8, 2, 1024)),
             ("present_index", np.uint8, (B, N, 68)), ("present_index_carry", F, (B, 8, 2, 256))]
    with pytest.raises(Exception) as err:
        csa4_run(csa4_node(4, outputs=5), feeds, specs)
    assert "CompressedSparseAttention: " + message in str(err.value)


def test_compressed_sparse_attention_ratio4_first_call_keeps_partial_block():
    # T = S = 3: no record yet, an empty selection, positions 0..2 in slots 4..6.
    feeds = ratio4_feeds(3, 3, 3, B=1)
    feeds["carry"][:] = 5.0  # ignored on a first call
    rng = np.random.default_rng(2)
    feeds["current_kv"] = rng.standard_normal((1, 3, CSA_D)).astype(F)
    feeds["query"] = rng.standard_normal((1, 3, 2, CSA_D)).astype(F) / 8
    specs = [("Y", F, (1, 3, 2, CSA_D)), ("present", np.uint8, (1, 0, 583)), ("present_carry", F, (1, 8, 2, 1024)),
             ("present_index", np.uint8, (1, 0, 68)), ("present_index_carry", F, (1, 8, 2, 256)),
             ("selected", np.int32, (1, 2, 3, 0))]
    y, present, carry, _, _, selected = csa4_run(csa4_node(4), feeds, specs)
    assert present.shape == (1, 0, 583) and selected.shape == (1, 2, 3, 0)
    assert np.isfinite(carry[0, 4:7, 1]).all() and np.isneginf(carry[0, [0, 1, 2, 3, 7], 1]).all()
    # Position 0 attends to its own row (and the sink) only.
    kv, q = feeds["current_kv"][0, 0].astype(np.float64), feeds["query"][0, 0, 0].astype(np.float64)
    score = kv @ q / np.sqrt(CSA_D)
    np.testing.assert_allclose(y[0, 0, 0], kv / (1 + np.exp(-score)), rtol=1e-4, atol=1e-5)
