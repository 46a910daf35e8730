"""Attention operators as one-node models, against onnxruntime on the same
model: GroupQueryAttention (prefill, decode over a past cache, packed QKV,
rotary, windows, softcap, group sizes) and RotaryEmbedding of both domains."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import velk

F = np.float32
MS = "com.microsoft"


def model_bytes(node, feeds, outputs, opset=23):
    """A one-node model; `outputs` are (name, numpy dtype) pairs, shapes left
    to inference."""
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items() if n]
    outs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(np.dtype(d)), None) for n, d in outputs]
    graph = helper.make_graph([node], "g", inputs, outs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset), helper.make_opsetid(MS, 1)])
    model.ir_version = 10
    return model.SerializeToString()


def run_both(node, feeds, outputs, opset=23):
    data = model_bytes(node, feeds, outputs, opset)
    feeds = {n: v for n, v in feeds.items() if n}
    ref = ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feeds)
    got = velk.InferenceSession(data).run(None, feeds)
    return got, ref


def rotary_tables(rows, half, rng):
    angles = rng.uniform(0, 6.3, (rows, half)).astype(F)
    return np.cos(angles).astype(F), np.sin(angles).astype(F)


def gqa_case(batch=1, seq=5, past=0, heads=4, kv_heads=2, d=16, packed=False, rotary=None, window=None,
             softcap=None, seqlens=None, scale=None, cache_rows=64, seed=0):
    rng = np.random.default_rng(seed)
    total = past + seq
    feeds = {}
    if packed:
        feeds["q"] = rng.standard_normal((batch, seq, (heads + 2 * kv_heads) * d)).astype(F)
        feeds[""] = None
    else:
        feeds["q"] = rng.standard_normal((batch, seq, heads * d)).astype(F)
        feeds["k"] = rng.standard_normal((batch, seq, kv_heads * d)).astype(F)
        feeds["v"] = rng.standard_normal((batch, seq, kv_heads * d)).astype(F)
    names = ["q", "" if packed else "k", "" if packed else "v"]
    if past:
        feeds["pk"] = rng.standard_normal((batch, kv_heads, past, d)).astype(F)
        feeds["pv"] = rng.standard_normal((batch, kv_heads, past, d)).astype(F)
        names += ["pk", "pv"]
    else:
        names += ["", ""]
    sl = np.full((batch,), total - 1, np.int32) if seqlens is None else np.array(seqlens, np.int32)
    feeds["seqlens"] = sl
    feeds["total"] = np.array(int(sl.max()) + 1, np.int32)
    names += ["seqlens", "total"]
    attrs = dict(num_heads=heads, kv_num_heads=kv_heads)
    if rotary is not None:
        cos, sin = rotary_tables(cache_rows, d // 2, rng)
        feeds["cos"], feeds["sin"] = cos, sin
        names += ["cos", "sin"]
        attrs.update(do_rotary=1, rotary_interleaved=int(rotary == "interleaved"))
    if window is not None:
        attrs["local_window_size"] = window
    if softcap is not None:
        attrs["softcap"] = softcap
    if scale is not None:
        attrs["scale"] = scale
    feeds.pop("", None)
    node = helper.make_node("GroupQueryAttention", names, ["out", "present_k", "present_v"], domain=MS, **attrs)
    return node, feeds


GQA_CASES = {
    "prefill_group2": dict(),
    "prefill_group1": dict(heads=2, kv_heads=2),
    "prefill_group8_batch2": dict(batch=2, heads=8, kv_heads=1, seq=7),
    "prefill_long_parallel": dict(seq=150, heads=8, kv_heads=2, d=32),
    "rotary_half": dict(rotary="half", seq=6),
    "rotary_interleaved": dict(rotary="interleaved", seq=6),
    "window": dict(seq=12, window=4),
    "softcap_scale": dict(softcap=2.0, scale=0.3),
    "packed_qkv": dict(packed=True, rotary="half"),
    "decode_past": dict(seq=1, past=9, rotary="half"),
    "decode_past_group8": dict(seq=1, past=30, heads=8, kv_heads=1, d=64),
    "decode_window": dict(seq=1, past=20, window=4),
    "chunk_after_past": dict(seq=3, past=5, rotary="interleaved"),
    "batch_ragged_decode": dict(batch=2, seq=1, past=8, seqlens=[8, 5]),
    "decode_long_split": dict(seq=1, past=1800, heads=2, kv_heads=1, d=64, cache_rows=2048),
}


@pytest.mark.parametrize("name", list(GQA_CASES))
def test_group_query_attention_matches_onnxruntime(name):
    node, feeds = gqa_case(**GQA_CASES[name])
    got, ref = run_both(node, feeds, [("out", F), ("present_k", F), ("present_v", F)])
    for g, r in zip(got, ref):
        assert g.shape == r.shape
        np.testing.assert_allclose(g, r, rtol=1e-4, atol=2e-5)


def test_group_query_attention_ragged_present_rows_are_zero():
    node, feeds = gqa_case(batch=2, seq=1, past=8, seqlens=[8, 5])
    data = model_bytes(node, feeds, [("out", F), ("present_k", F), ("present_v", F)])
    _, pk, pv = velk.InferenceSession(data).run(None, feeds)
    assert pk.shape == (2, 2, 9, 16)
    # Batch row 1 holds 6 rows: 5 past rows and the new one; the rest is zero.
    np.testing.assert_array_equal(pk[1, :, :5], feeds["pk"][1, :, :5])
    np.testing.assert_array_equal(pk[1, :, 5], feeds["k"][1, 0].reshape(2, 16))
    assert not pk[1, :, 6:].any() and not pv[1, :, 6:].any()


@pytest.mark.parametrize("change, message", [
    (lambda f: f.update(total=np.array(8, np.int32)),
     "GroupQueryAttention: total_sequence_length 8 must equal max(seqlens_k + 1)"),
    (lambda f: f.update(seqlens=np.array([4, 4], np.int32)),
     "GroupQueryAttention: seqlens_k must be int32 [batch_size], [batch_size, 1], or a scalar for batch_size 1; "
     "got shape [2]"),
    (lambda f: f.update(seqlens=np.array([-1], np.int32), total=np.array(0, np.int32)),
     "GroupQueryAttention: seqlens_k must be non-negative int32 [batch_size]"),
    (lambda f: f.update(seqlens=np.array([1], np.int32), total=np.array(2, np.int32)),
     "GroupQueryAttention: seqlens_k + 1 is shorter than current key sequence"),
    (lambda f: f.update(seqlens=np.array([2000], np.int32), total=np.array(2001, np.int32)),
     "GroupQueryAttention: effective past length exceeds past cache extent"),
])
def test_group_query_attention_refusals(change, message):
    # A past cache of 4 rows and 3 new rows.
    node, feeds = gqa_case(seq=3, past=4)
    change(feeds)
    data = model_bytes(node, feeds, [("out", F), ("present_k", F), ("present_v", F)])
    with pytest.raises(Exception, match=None) as err:
        velk.InferenceSession(data).run(None, feeds)
    assert message in str(err.value)


def test_group_query_attention_rotary_position_beyond_cache():
    node, feeds = gqa_case(seq=1, past=9, rotary="half", cache_rows=9)
    data = model_bytes(node, feeds, [("out", F), ("present_k", F), ("present_v", F)])
    with pytest.raises(Exception) as err:
        velk.InferenceSession(data).run(None, feeds)
    assert "GroupQueryAttention: rotary position 9 exceeds cache rows 9" in str(err.value)


def test_group_query_attention_window_zero_refused_at_run():
    node, feeds = gqa_case(window=0)
    data = model_bytes(node, feeds, [("out", F), ("present_k", F), ("present_v", F)])
    sess = velk.InferenceSession(data)
    with pytest.raises(Exception) as err:
        sess.run(None, feeds)
    assert "GroupQueryAttention: local_window_size must be -1 or a positive integer" in str(err.value)


def rotary_case(domain, interleaved, with_ids, rank, rot_dim=0, seed=1):
    rng = np.random.default_rng(seed)
    b, s, n, h = 2, 5, 3, 8
    x = rng.standard_normal((b, s, n * h) if rank == 3 else (b, n, s, h)).astype(F)
    half = (rot_dim or h) // 2
    if with_ids:
        cos, sin = rotary_tables(16, half, rng)
        ids = rng.integers(0, 16, (b, s)).astype(np.int64)
    else:
        cos, sin = (t.reshape(b, s, half) for t in rotary_tables(b * s, half, rng))
        ids = None
    attrs = dict(interleaved=int(interleaved))
    if rank == 3:
        attrs["num_heads"] = n
    if rot_dim:
        attrs["rotary_embedding_dim"] = rot_dim
    if domain == MS:
        feeds = {"x": x, "ids": ids, "cos": cos, "sin": sin}
    else:
        feeds = {"x": x, "cos": cos, "sin": sin}
        if with_ids:
            feeds["ids"] = ids
    node = helper.make_node("RotaryEmbedding", list(feeds), ["y"], domain=domain, **attrs)
    return node, feeds


@pytest.mark.parametrize("domain, interleaved, with_ids, rank, rot_dim", [
    ("", False, True, 4, 0),
    ("", True, True, 3, 0),
    ("", False, False, 4, 4),
    ("", True, False, 3, 0),
])
def test_rotary_embedding_matches_onnxruntime(domain, interleaved, with_ids, rank, rot_dim):
    node, feeds = rotary_case(domain, interleaved, with_ids, rank, rot_dim)
    got, ref = run_both(node, feeds, [("y", F)])
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-6, atol=1e-6)


def numpy_rotary(x, cos, sin, interleaved, rot):
    y = x.copy()
    c, s = cos, sin
    if interleaved:
        a, b = x[..., 0:rot:2], x[..., 1:rot:2]
        y[..., 0:rot:2] = a * c - b * s
        y[..., 1:rot:2] = b * c + a * s
    else:
        half = rot // 2
        a, b = x[..., :half], x[..., half:rot]
        y[..., :half] = a * c - b * s
        y[..., half:rot] = b * c + a * s
    return y


@pytest.mark.parametrize("interleaved", [False, True])
def test_rotary_embedding_microsoft_form(interleaved):
    # [B, S, N*H] with positions; compared with a numpy rotation.
    node, feeds = rotary_case(MS, interleaved, True, 3)
    got = velk.InferenceSession(model_bytes(node, feeds, [("y", F)])).run(None, feeds)[0]
    x = feeds["x"].reshape(2, 5, 3, 8)
    pos = feeds["ids"]
    c = feeds["cos"][pos][:, :, None, :]
    s = feeds["sin"][pos][:, :, None, :]
    want = numpy_rotary(x, c, s, interleaved, 8).reshape(2, 5, 24)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def test_rotary_embedding_refusals():
    node, feeds = rotary_case("", False, True, 4)
    feeds["ids"] = feeds["ids"].copy()
    feeds["ids"][0, 0] = 16
    with pytest.raises(Exception) as err:
        velk.InferenceSession(model_bytes(node, feeds, [("y", F)])).run(None, feeds)
    assert "RotaryEmbedding: position 16 exceeds cos/sin cache extent (row width 4)" in str(err.value)
    feeds["ids"][0, 0] = -1
    with pytest.raises(Exception) as err:
        velk.InferenceSession(model_bytes(node, feeds, [("y", F)])).run(None, feeds)
    assert "RotaryEmbedding: negative position id" in str(err.value)
    node = helper.make_node("RotaryEmbedding", ["x", "ids", "cos"], ["y"], domain=MS)
    f3 = {k: feeds[k] for k in ("x", "ids", "cos")}
    with pytest.raises(Exception) as err:
        velk.InferenceSession(model_bytes(node, f3, [("y", F)])).run(None, f3)
    assert "RotaryEmbedding (com.microsoft): expected 4 inputs (X, position_ids, cos_cache, sin_cache)" in str(err.value)


def mha_case(batch=2, seq=4, kv_seq=None, heads=2, d=8, bias=False, mask=None, attn_bias=None, past=0,
             unidirectional=0, rank4=False, outputs=1, seed=3):
    rng = np.random.default_rng(seed)
    kv_seq = seq if kv_seq is None else kv_seq
    hidden = heads * d
    feeds = {"q": rng.standard_normal((batch, seq, hidden)).astype(F)}
    if rank4:
        feeds["k"] = rng.standard_normal((batch, heads, kv_seq, d)).astype(F)
        feeds["v"] = rng.standard_normal((batch, heads, kv_seq, d)).astype(F)
    else:
        feeds["k"] = rng.standard_normal((batch, kv_seq, hidden)).astype(F)
        feeds["v"] = rng.standard_normal((batch, kv_seq, hidden)).astype(F)
    names = ["q", "k", "v"]
    total = past + kv_seq
    extra = {}
    if bias:
        extra["bias"] = rng.standard_normal(3 * hidden).astype(F)
    if mask == "lengths":
        extra["mask"] = np.array([total, max(1, total - 2)][:batch], np.int32)
    elif mask == "2d":
        m = np.ones((batch, total), np.int32)
        m[0, -1] = 0
        extra["mask"] = m
    if attn_bias == "b1":
        extra["ab"] = rng.standard_normal((1, heads, seq, total)).astype(F)
    elif attn_bias == "11":
        extra["ab"] = rng.standard_normal((1, 1, seq, total)).astype(F)
    if past:
        extra["pk"] = rng.standard_normal((batch, heads, past, d)).astype(F)
        extra["pv"] = rng.standard_normal((batch, heads, past, d)).astype(F)
    for name in ("bias", "mask", "ab", "pk", "pv"):
        if name in extra:
            while len(names) < ["q", "k", "v", "bias", "mask", "ab", "pk", "pv"].index(name):
                names.append("")
            names.append(name)
            feeds[name] = extra[name]
    outs = ["out", "present_k", "present_v"][:outputs]
    node = helper.make_node("MultiHeadAttention", names, outs, domain=MS, num_heads=heads,
                            unidirectional=unidirectional)
    return node, feeds, outs


MHA_CASES = {
    "plain": dict(),
    "bias": dict(bias=True),
    "lengths_mask": dict(mask="lengths"),
    "mask_2d_attn_bias": dict(mask="2d", attn_bias="b1"),
    "broadcast_bias": dict(attn_bias="11"),
    "past_present": dict(past=3, outputs=3),
    "unidirectional_past": dict(past=3, unidirectional=1, outputs=3),
    "rank4_kv": dict(rank4=True, kv_seq=6),
    "long_gemm": dict(seq=40, kv_seq=70, heads=4, d=16),
    "decode_rows": dict(seq=1, past=200, heads=8, d=64, outputs=3),
}


@pytest.mark.parametrize("name", list(MHA_CASES))
def test_multi_head_attention_matches_onnxruntime(name):
    node, feeds, outs = mha_case(**MHA_CASES[name])
    got, ref = run_both(node, feeds, [(o, F) for o in outs])
    for g, r in zip(got, ref):
        assert g.shape == r.shape
        np.testing.assert_allclose(g, r, rtol=1e-4, atol=2e-5)


def onnx_attention_case(q_heads=4, kv_heads=2, seq=5, kv_seq=None, d=8, rank=3, mask=None, causal=0, past=0,
                        softcap=None, outputs=1, mode=None, nonpad=None, seed=5):
    rng = np.random.default_rng(seed)
    kv_seq = seq if kv_seq is None else kv_seq
    b = 2
    if rank == 3:
        feeds = {"q": rng.standard_normal((b, seq, q_heads * d)).astype(F),
                 "k": rng.standard_normal((b, kv_seq, kv_heads * d)).astype(F),
                 "v": rng.standard_normal((b, kv_seq, kv_heads * d)).astype(F)}
        attrs = dict(q_num_heads=q_heads, kv_num_heads=kv_heads)
    else:
        feeds = {"q": rng.standard_normal((b, q_heads, seq, d)).astype(F),
                 "k": rng.standard_normal((b, kv_heads, kv_seq, d)).astype(F),
                 "v": rng.standard_normal((b, kv_heads, kv_seq, d)).astype(F)}
        attrs = {}
    names = ["q", "k", "v"]
    total = past + kv_seq
    if mask == "bool":
        feeds["m"] = rng.random((seq, total)) > 0.3
        feeds["m"][:, 0] = True
    elif mask == "float":
        feeds["m"] = rng.standard_normal((b, 1, seq, total)).astype(F)
    names.append("m" if mask else "")
    if past:
        feeds["pk"] = rng.standard_normal((b, kv_heads, past, d)).astype(F)
        feeds["pv"] = rng.standard_normal((b, kv_heads, past, d)).astype(F)
        names += ["pk", "pv"]
    if nonpad is not None:
        names += ["", "", "n"] if not past else ["n"]
        feeds["n"] = np.array(nonpad, np.int64)
    while names and names[-1] == "":
        names.pop()
    if causal:
        attrs["is_causal"] = 1
    if softcap is not None:
        attrs["softcap"] = softcap
    if mode is not None:
        attrs["qk_matmul_output_mode"] = mode
    outs = ["y", "pk_out", "pv_out", "qk"][:outputs]
    node = helper.make_node("Attention", names, outs, **attrs)
    return node, feeds, outs


ATTENTION_CASES = {
    "gqa_3d": dict(),
    "mha_4d": dict(rank=4, q_heads=2, kv_heads=2),
    "bool_mask": dict(mask="bool"),
    "float_mask_causal": dict(mask="float", causal=1),
    "past_causal": dict(past=4, causal=1, outputs=3),
    "softcap": dict(softcap=3.0),
    "scores_mode1": dict(softcap=2.0, outputs=4, mode=1, past=2),
    "scores_mode3": dict(outputs=4, mode=3, mask="bool"),
    "long_gemm": dict(seq=64, kv_seq=96, q_heads=8, kv_heads=2, d=32, causal=1),
}


@pytest.mark.parametrize("name", list(ATTENTION_CASES))
def test_onnx_attention_matches_onnxruntime(name):
    node, feeds, outs = onnx_attention_case(**ATTENTION_CASES[name])
    got, ref = run_both(node, feeds, [(o, F) for o in outs], opset=24)
    for g, r in zip(got, ref):
        assert g.shape == r.shape
        np.testing.assert_allclose(g, r, rtol=1e-4, atol=2e-5)


def test_onnx_attention_nonpad_kv_seqlen_and_opset_gate():
    node, feeds, outs = onnx_attention_case(nonpad=[3, 5], causal=1, seq=2, kv_seq=5)
    data = model_bytes(node, feeds, [(o, F) for o in outs], opset=24)
    got = velk.InferenceSession(data).run(None, feeds)[0]
    # Row s of batch b sees keys 0 .. n_b - S + s: rebuild with numpy.
    q = feeds["q"].reshape(2, 2, 4, 8).transpose(0, 2, 1, 3)
    k = np.repeat(feeds["k"].reshape(2, 5, 2, 8).transpose(0, 2, 1, 3), 2, axis=1)
    v = np.repeat(feeds["v"].reshape(2, 5, 2, 8).transpose(0, 2, 1, 3), 2, axis=1)
    s = q @ k.transpose(0, 1, 3, 2) / np.sqrt(8)
    for b, n in enumerate([3, 5]):
        for row in range(2):
            s[b, :, row, n - 2 + row + 1:] = -np.inf
    p = np.exp(s - s.max(-1, keepdims=True))
    p /= p.sum(-1, keepdims=True)
    want = (p @ v).transpose(0, 2, 1, 3).reshape(2, 2, 32)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
    data = model_bytes(node, feeds, [(o, F) for o in outs], opset=23)
    with pytest.raises(Exception) as err:
        velk.InferenceSession(data).run(None, feeds)
    assert "Attention: the optional `nonpad_kv_seqlen` input was added in opset 24 and is not valid for opset 23" \
        in str(err.value)


def test_attention_refusals():
    node, feeds, outs = onnx_attention_case(q_heads=6, kv_heads=4)
    with pytest.raises(Exception) as err:
        velk.InferenceSession(model_bytes(node, feeds, [("y", F)], opset=24)).run(None, feeds)
    assert "Attention: q_num_heads 6 must be a positive multiple of kv_num_heads 4 (MHA/GQA/MQA)" in str(err.value)
    node, feeds, outs = mha_case(mask="lengths")
    feeds["mask"] = np.ones((3,), np.int32)
    with pytest.raises(Exception) as err:
        velk.InferenceSession(model_bytes(node, feeds, [("out", F)])).run(None, feeds)
    assert ("MultiHeadAttention: unsupported key_padding_mask shape [3] for batch=2, q_seq=4, total_seq=4 "
            "(expected (B,), (3B+2), (B, T) or (B, S, T))") in str(err.value)


def msft_attention_case(batch=2, seq=4, d_in=12, heads=2, hidden=16, mask=None, past=0, attn_bias=False,
                        unidirectional=0, sizes=None, present=False, seed=7):
    rng = np.random.default_rng(seed)
    m = sum(sizes) if sizes else 3 * hidden
    feeds = {"x": rng.standard_normal((batch, seq, d_in)).astype(F),
             "w": (rng.standard_normal((d_in, m)) * 0.3).astype(F),
             "b": rng.standard_normal(m).astype(F)}
    names = ["x", "w", "b"]
    total = past + seq
    if mask == "lengths":
        feeds["mask"] = np.array([total, total - 1][:batch], np.int32)
    elif mask == "2d":
        feeds["mask"] = np.ones((batch, total), np.int32)
        feeds["mask"][-1, 0] = 0
    elif mask == "3d":
        feeds["mask"] = (rng.random((batch, seq, total)) > 0.3).astype(np.int32)
        feeds["mask"][:, :, -1] = 1
    names.append("mask" if mask else "")
    if past:
        feeds["past"] = rng.standard_normal((2, batch, heads, past, hidden // heads)).astype(F)
    names.append("past" if past else "")
    if attn_bias:
        feeds["ab"] = rng.standard_normal((1, heads, seq, total)).astype(F)
        names.append("ab")
    while names[-1] == "":
        names.pop()
    attrs = dict(num_heads=heads, unidirectional=unidirectional)
    if sizes:
        attrs["qkv_hidden_sizes"] = list(sizes)
    outs = ["y", "present"] if present else ["y"]
    return helper.make_node("Attention", names, outs, domain=MS, **attrs), feeds, outs


MSFT_ATTENTION_CASES = {
    "plain": dict(),
    "mask_lengths": dict(mask="lengths"),
    "mask_2d_unidirectional": dict(mask="2d", unidirectional=1),
    "mask_2d_past_unidirectional": dict(mask="2d", past=3, present=True, unidirectional=1),
    "mask_3d": dict(mask="3d", seq=5),
    "past_present": dict(past=3, present=True, unidirectional=1),
    "attention_bias": dict(attn_bias=True),
    "asymmetric_sizes": dict(sizes=(16, 16, 8)),
}


@pytest.mark.parametrize("name", list(MSFT_ATTENTION_CASES))
def test_msft_attention_matches_onnxruntime(name):
    node, feeds, outs = msft_attention_case(**MSFT_ATTENTION_CASES[name])
    got, ref = run_both(node, feeds, [(o, F) for o in outs])
    for g, r in zip(got, ref):
        assert g.shape == r.shape
        np.testing.assert_allclose(g, r, rtol=1e-4, atol=2e-5)


def test_msft_attention_runs_of_changing_lengths_match_onnxruntime():
    # One session over sequences that grow and shrink: buffers kept from an
    # earlier run must never show through.
    node, feeds, _ = msft_attention_case(mask="2d", seq=6)
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, "S", 12]),
              helper.make_tensor_value_info("w", TensorProto.FLOAT, [12, 48]),
              helper.make_tensor_value_info("b", TensorProto.FLOAT, [48]),
              helper.make_tensor_value_info("mask", TensorProto.INT32, [2, "S"])]
    graph = helper.make_graph([node], "g", inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23), helper.make_opsetid(MS, 1)])
    model.ir_version = 10
    data = model.SerializeToString()
    ours, ref = velk.InferenceSession(data), ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    for seq in (6, 3, 1, 6, 2):
        f = dict(feeds, x=feeds["x"][:, :seq], mask=np.ascontiguousarray(feeds["mask"][:, :seq]))
        f["mask"][0, -1] = 0
        np.testing.assert_allclose(ours.run(None, f)[0], ref.run(None, f)[0], rtol=1e-4, atol=2e-5)


def numpy_softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


@pytest.mark.parametrize("k_transposed, kv_batch, mask_shape", [
    (0, 2, None),
    (1, 2, (5, 7)),
    (0, 1, (2, 1, 1, 7)),
])
def test_fused_attention_matches_numpy(k_transposed, kv_batch, mask_shape):
    rng = np.random.default_rng(9)
    q = rng.standard_normal((2, 3, 5, 4)).astype(F)
    k = rng.standard_normal((kv_batch, 3, 7, 4)).astype(F)
    v = rng.standard_normal((kv_batch, 3, 7, 6)).astype(F)
    feeds = {"q": q, "k": k.swapaxes(-1, -2).copy() if k_transposed else k, "v": v}
    scores = 0.5 * (q @ k.swapaxes(-1, -2))
    if mask_shape:
        feeds["m"] = rng.standard_normal(mask_shape).astype(F)
        scores = scores + feeds["m"]
    want = numpy_softmax(scores) @ v
    node = helper.make_node("FusedAttention", list(feeds), ["y"], domain=MS, scale=0.5, k_transposed=k_transposed)
    data = model_bytes(node, feeds, [("y", F)])
    got = velk.InferenceSession(data).run(None, feeds)[0]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def model_with_shapes(node, feeds, out_shape, domain_opsets=(("pkg.velk", 1),)):
    inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(v.dtype), list(v.shape))
              for n, v in feeds.items()]
    outs = [helper.make_tensor_value_info(node.output[0], TensorProto.FLOAT, list(out_shape))]
    graph = helper.make_graph([node], "g", inputs, outs)
    opsets = [helper.make_opsetid("", 17), helper.make_opsetid(MS, 1)] + [helper.make_opsetid(d, v)
                                                                          for d, v in domain_opsets]
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 10
    return model.SerializeToString()


def numpy_varlen(q, k, v, cu_q, cu_kv, scale, causal, nonpad=None, softcap=None):
    """q [Tq, Hq, D], k/v [Tk, Hkv, D] packed; reference attention per sequence."""
    hq, hkv = q.shape[1], k.shape[1]
    out = np.zeros((q.shape[0], hq, v.shape[2]), np.float64)
    for b in range(len(cu_q) - 1):
        qs, qe, ks = cu_q[b], cu_q[b + 1], cu_kv[b]
        kl = cu_kv[b + 1] - ks if nonpad is None else nonpad[b]
        for h in range(hq):
            qq = q[qs:qe, h].astype(np.float64)
            kk = k[ks:ks + kl, h // (hq // hkv)].astype(np.float64)
            vv = v[ks:ks + kl, h // (hq // hkv)].astype(np.float64)
            s = scale * qq @ kk.T
            if softcap:
                s = softcap * np.tanh(s / softcap)
            if causal:
                ql = qe - qs
                for r in range(ql):
                    s[r, r + (kl - ql) + 1:] = -np.inf
            m = s.max(-1, keepdims=True) if kl else np.zeros((qe - qs, 1))
            with np.errstate(invalid="ignore"):
                e = np.where(np.isfinite(m), np.exp(s - m), 0.0)
                p = e / np.where(e.sum(-1, keepdims=True) > 0, e.sum(-1, keepdims=True), 1)
            out[qs:qe, h] = p @ vv if kl else 0
    return out.astype(F)


@pytest.mark.parametrize("causal, nonpad, softcap", [(0, None, 0.0), (1, None, 0.0), (1, [2, 4, 0], 3.0)])
def test_varlen_attention_matches_numpy(causal, nonpad, softcap):
    rng = np.random.default_rng(11)
    cu_q = np.array([0, 3, 4, 6], np.int64)
    cu_kv = np.array([0, 4, 9, 12], np.int64)
    q = rng.standard_normal((6, 4, 8)).astype(F)
    k = rng.standard_normal((12, 2, 8)).astype(F)
    v = rng.standard_normal((12, 2, 5)).astype(F)
    feeds = {"q": q, "k": k, "v": v, "cq": cu_q, "ck": cu_kv}
    if nonpad is not None:
        feeds["n"] = np.array(nonpad, np.int64)
    attrs = dict(is_causal=causal)
    if softcap:
        attrs["softcap"] = softcap
    node = helper.make_node("VarlenAttention", list(feeds), ["y"], domain="pkg.velk", **attrs)
    got = velk.InferenceSession(model_with_shapes(node, feeds, (6, 4, 5))).run(None, feeds)[0]
    want = numpy_varlen(q, k, v, cu_q, cu_kv, 1 / np.sqrt(8), causal, nonpad, softcap)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("cu, message", [
    ([0], "VarlenAttention: cu_seqlens_q must contain at least [0, total]"),
    ([1, 6], "VarlenAttention: cu_seqlens_q[0] must be 0, got 1"),
    ([0, 4, 2, 6], "VarlenAttention: cu_seqlens_q must be non-decreasing"),
    ([0, 5], "VarlenAttention: cu_seqlens_q last offset must equal packed token count 6, got 5"),
])
def test_varlen_attention_refuses_bad_offsets(cu, message):
    rng = np.random.default_rng(1)
    feeds = {"q": rng.standard_normal((6, 2, 4)).astype(F), "k": rng.standard_normal((6, 2, 4)).astype(F),
             "v": rng.standard_normal((6, 2, 4)).astype(F), "cq": np.array(cu, np.int64),
             "ck": np.array([0] * (len(cu) - 1) + [6], np.int64)}
    node = helper.make_node("VarlenAttention", list(feeds), ["y"], domain="pkg.velk")
    with pytest.raises(Exception) as err:
        velk.InferenceSession(model_with_shapes(node, feeds, (6, 2, 4))).run(None, feeds)
    assert message in str(err.value)


def test_packed_varlen_and_packed_mha_match_numpy():
    rng = np.random.default_rng(12)
    cu = np.array([0, 2, 7], np.int32)
    q = rng.standard_normal((7, 4 * 8)).astype(F)
    k = rng.standard_normal((7, 2 * 8)).astype(F)
    v = rng.standard_normal((7, 2 * 8)).astype(F)
    feeds = {"q": q, "k": k, "v": v, "cq": cu, "ck": cu}
    node = helper.make_node("PackedVarlenAttention", list(feeds), ["y"], domain="pkg.velk", num_heads=4,
                            kv_num_heads=2, is_causal=1)
    got = velk.InferenceSession(model_with_shapes(node, feeds, (7, 32))).run(None, feeds)[0]
    want = numpy_varlen(q.reshape(7, 4, 8), k.reshape(7, 2, 8), v.reshape(7, 2, 8), cu, cu, 1 / np.sqrt(8), 1)
    np.testing.assert_allclose(got, want.reshape(7, 32), rtol=1e-5, atol=1e-5)

    kf = rng.standard_normal((7, 32)).astype(F)
    vf = rng.standard_normal((7, 32)).astype(F)
    feeds = {"q": q, "k": kf, "v": vf, "": None, "to": np.zeros((2, 5), np.int32), "cu": cu}
    names = ["q", "k", "v", "", "to", "cu"]
    feeds.pop("")
    node = helper.make_node("PackedMultiHeadAttention", names, ["y"], domain=MS, num_heads=4)
    got = velk.InferenceSession(model_with_shapes(node, feeds, (7, 32))).run(None, feeds)[0]
    want = numpy_varlen(q.reshape(7, 4, 8), kf.reshape(7, 4, 8), vf.reshape(7, 4, 8), cu, cu, 1 / np.sqrt(8), 0)
    np.testing.assert_allclose(got, want.reshape(7, 32), rtol=1e-5, atol=1e-5)
    feeds["to"] = np.zeros((2, 3), np.int32)
    with pytest.raises(Exception) as err:
        velk.InferenceSession(model_with_shapes(node, feeds, (7, 32))).run(None, feeds)
    assert ("com.microsoft::PackedMultiHeadAttention: token_offset covers 6 padded positions, fewer than 7 packed "
            "tokens") in str(err.value)


def test_group_query_attention_float16_matches_onnxruntime():
    node, feeds = gqa_case(seq=1, past=12, rotary="half", heads=4, kv_heads=2, d=16)
    feeds = {n: (v.astype(np.float16) if v.dtype == F else v) for n, v in feeds.items()}
    H = np.float16
    got, ref = run_both(node, feeds, [("out", H), ("present_k", H), ("present_v", H)])
    for g, r in zip(got, ref):
        assert g.dtype == np.float16 and g.shape == r.shape
        np.testing.assert_allclose(g.astype(F), r.astype(F), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("seq, past", [(5, 0), (1, 1700)])
def test_group_query_attention_head_sink_matches_onnxruntime(seq, past):
    node, feeds = gqa_case(seq=seq, past=past, heads=4, kv_heads=2, d=16, window=600 if past else None,
                           cache_rows=2048)
    feeds["sink"] = np.array([0.5, -1.0, 4.0, 0.0], F)
    inputs = list(node.input) + [""] * (11 - len(node.input)) + ["sink"]
    node = helper.make_node("GroupQueryAttention", inputs, list(node.output), domain=MS,
                            **{a.name: helper.get_attribute_value(a) for a in node.attribute})
    got, ref = run_both(node, feeds, [("out", F), ("present_k", F), ("present_v", F)])
    for g, r in zip(got, ref):
        np.testing.assert_allclose(g, r, rtol=1e-4, atol=2e-5)
