"""Graphs that the CPU provider's fusions rewrite, and near misses that they
must leave alone, give the results of the unfused graph: checked against
onnxruntime with its own graph optimisations off and on, and against numpy
where the formula is short."""
import os
import subprocess
import sys

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
from encoder_export import make_exported_encoder  # noqa: E402

RNG = np.random.default_rng(7)


def model_bytes(nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs],
                              [numpy_helper.from_array(np.asarray(v, dtype=np.float32), k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    return m.SerializeToString()


def ort_run(data, feeds, level):
    opts = ort.SessionOptions()
    opts.graph_optimization_level = level
    return ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"]).run(None, feeds)


# Runs the model in a child process with velk's per-operator profile on
# (read once per process) and returns its outputs and the op types it ran.
_RUNNER = """
import sys, numpy as np, velk
data = open(sys.argv[1], 'rb').read()
feeds = dict(np.load(sys.argv[2]))
outs = velk.InferenceSession(data).run(None, feeds)
np.savez(sys.argv[3], *outs)
"""


def run_profiled(data, feeds, tmp_path, env=None):
    model, inputs, outputs = tmp_path / "m.onnx", tmp_path / "in.npz", tmp_path / "out.npz"
    model.write_bytes(data)
    np.savez(inputs, **feeds)
    env = dict(os.environ, CORVANE_PROFILE_OPS="1", **(env or {}))
    proc = subprocess.run([sys.executable, "-c", _RUNNER, str(model), str(inputs), str(outputs)], env=env,
                          capture_output=True, text=True, check=True)
    ops = {}
    for line in proc.stderr.splitlines():
        if line.startswith("[corvane-profile] ") and line.count(",") == 3 and "op_type" not in line:
            op, _, _, calls = line.split("] ", 1)[1].split(",")
            ops[op] = int(calls)
    with np.load(outputs) as z:
        got = [z[f"arr_{i}"] for i in range(len(z.files))]
    return got, ops


def check(data, feeds, tmp_path, fused=(), unfused=(), rtol=1e-5, atol=1e-5, ort_fuses_unsoundly=False, env=None):
    """velk's outputs equal the unfused graph's; `fused` ops ran and the
    `unfused` ones (the ops a fusion would have removed) ran too. Returns the
    outputs and the count of runs of each op type."""
    got, ops = run_profiled(data, feeds, tmp_path, env)
    for op in fused:
        assert op in ops, (op, ops)
    for op in unfused:
        assert op in ops, (op, ops)
    levels = [ort.GraphOptimizationLevel.ORT_DISABLE_ALL]
    if not ort_fuses_unsoundly:
        levels.append(ort.GraphOptimizationLevel.ORT_ENABLE_ALL)
    for level in levels:
        want = ort_run(data, feeds, level)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert g.shape == w.shape
            np.testing.assert_allclose(g, w, rtol=rtol, atol=atol)
    return got, ops


def n(op, ins, outs, **kw):
    return helper.make_node(op, ins, outs, **kw)


# ---- MatMul + bias (+ Relu) ----

@pytest.mark.parametrize("case", ["relu", "add_escapes", "bias_rows", "bias_1n", "bias_wider", "product_read_twice"])
def test_matmul_bias_chains(case, tmp_path):
    a = RNG.standard_normal((2, 3, 4)).astype(np.float32)
    w = RNG.standard_normal((4, 5)).astype(np.float32)
    inits = {"w": w, "b": RNG.standard_normal(5), "b1n": RNG.standard_normal((1, 5)), "brow": RNG.standard_normal((3, 1)),
             "bwide": RNG.standard_normal((2, 1, 1, 5))}
    bias = {"bias_rows": "brow", "bias_1n": "b1n", "bias_wider": "bwide"}.get(case, "b")
    nodes = [n("MatMul", ["a", "w"], ["d"]), n("Add", ["d", bias], ["s"]), n("Relu", ["s"], ["y"])]
    outputs = [("y", [2, 2, 3, 5] if case == "bias_wider" else [2, 3, 5])]
    if case == "add_escapes":
        outputs.append(("s", [2, 3, 5]))
    if case == "product_read_twice":
        nodes.append(n("Neg", ["d"], ["nd"]))
        outputs.append(("nd", [2, 3, 5]))
    expect = {"relu": ({"FusedGemm"}, set()), "add_escapes": ({"FusedMatMulBias", "Relu"}, set()),
              "bias_rows": ({"FusedGemm"}, set()), "bias_1n": ({"FusedGemm"}, set()),
              "bias_wider": ((), {"MatMul", "Add"}),
              "product_read_twice": ((), {"MatMul", "Add"})}[case]
    got, ops = check(model_bytes(nodes, [("a", [2, 3, 4])], outputs, inits), {"a": a}, tmp_path, *expect)
    if case in ("relu", "bias_rows", "bias_1n"):
        assert set(ops) == {"FusedGemm"}
    want = np.maximum(a @ w + np.asarray(inits[bias], dtype=np.float32), 0)
    np.testing.assert_allclose(got[0], want, rtol=1e-5, atol=1e-5)


# ---- Layer normalisation ----

def ln_model(two_subs=False, exponent=2.0, axes2=-1, swap_div=False, gamma_shape=(8,)):
    inits = {"two": exponent, "eps": 1e-5, "g": RNG.standard_normal(gamma_shape), "b": RNG.standard_normal(8)}
    nodes = [n("ReduceMean", ["x"], ["m"], axes=[-1]), n("Sub", ["x", "m"], ["d"]),
             n("Pow", ["d", "two"], ["sq"]), n("ReduceMean", ["sq"], ["v"], axes=[axes2]),
             n("Add", ["v", "eps"], ["ve"]), n("Sqrt", ["ve"], ["sd"])]
    num = "d"
    if two_subs:
        nodes.append(n("Sub", ["x", "m"], ["d2"]))
        num = "d2"
    nodes.append(n("Div", ["sd", num] if swap_div else [num, "sd"], ["nrm"]))
    nodes += [n("Mul", ["nrm", "g"], ["sc"]), n("Add", ["sc", "b"], ["y"])]
    return model_bytes(nodes, [("x", [2, 3, 8])], [("y", [2, 3, 8])], inits)


# onnxruntime's own layer-normalisation fusion takes the cube and the
# swapped division for a layer normalisation; those two are compared with
# its unoptimised run only.
@pytest.mark.parametrize("kw,ort_unsound", [({}, False), ({"two_subs": True}, False), ({"exponent": 3.0}, True),
                                            ({"axes2": 2}, False), ({"swap_div": True}, True),
                                            ({"gamma_shape": (3, 8)}, False)])
def test_layer_norm_forms(kw, ort_unsound, tmp_path):
    x = (RNG.standard_normal((2, 3, 8)) * 3 + 1).astype(np.float32)
    sound = kw in ({}, {"two_subs": True})
    _, ops = check(ln_model(**kw), {"x": x}, tmp_path, rtol=1e-4, atol=1e-4, ort_fuses_unsoundly=ort_unsound)
    assert ("LayerNormalization" in ops) == sound
    assert ("ReduceMean" in ops) == (not sound)


# ---- Attention ----

@pytest.mark.parametrize("case", ["transpose", "pre_transposed", "no_mask", "mul_scale", "axis_not_last"])
def test_attention_forms(case, tmp_path):
    q = RNG.standard_normal((1, 2, 5, 8)).astype(np.float32)
    k = RNG.standard_normal((1, 2, 5, 8)).astype(np.float32)
    v = RNG.standard_normal((1, 2, 5, 8)).astype(np.float32)
    mask = np.where(RNG.random((1, 1, 5, 5)) < 0.3, -1e4, 0).astype(np.float32)
    nodes = []
    key = "k"
    if case != "pre_transposed":
        nodes.append(n("Transpose", ["k"], ["kt"], perm=[0, 1, 3, 2]))
        key = "kt"
    nodes.append(n("MatMul", ["q", key], ["qk"]))
    nodes.append(n("Mul", ["qk", "c"], ["s"]) if case == "mul_scale" else n("Div", ["qk", "c"], ["s"]))
    scores = "s"
    if case != "no_mask":
        nodes.append(n("Add", ["s", "mask"], ["sm"]))
        scores = "sm"
    nodes.append(n("Softmax", [scores], ["p"], axis=2 if case == "axis_not_last" else -1))
    nodes.append(n("MatMul", ["p", "v"], ["y"]))
    kshape = [1, 2, 8, 5] if case == "pre_transposed" else [1, 2, 5, 8]
    feeds = {"q": q, "k": k.transpose(0, 1, 3, 2).copy() if case == "pre_transposed" else k, "v": v, "mask": mask}
    inputs = [("q", [1, 2, 5, 8]), ("k", kshape), ("v", [1, 2, 5, 8]), ("mask", [1, 1, 5, 5])]
    c = 0.125 if case == "mul_scale" else 8.0
    got, ops = check(model_bytes(nodes, inputs, [("y", [1, 2, 5, 8])], {"c": c}), feeds, tmp_path)
    assert (set(ops) == {"FusedAttention"}) == (case != "axis_not_last"), ops
    if case in ("transpose", "pre_transposed", "mul_scale"):
        s = q @ k.transpose(0, 1, 3, 2) / 8.0 + mask
        p = np.exp(s - s.max(-1, keepdims=True))
        p /= p.sum(-1, keepdims=True)
        np.testing.assert_allclose(got[0], p @ v, rtol=1e-5, atol=1e-5)


# ---- Unit scales ----

@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("keys", ["cached", "projected"])
def test_unit_scales_of_attention_are_dropped_and_the_bits_kept(rows, keys, tmp_path):
    """Attention exported through scaled_dot_product_attention after the
    query was scaled: query and transposed keys are each multiplied by 1.0.
    The products read them unscaled (the keys through their Transpose view)
    and give the bits of the graph whose 1.0 arrives at run time."""
    heads, t, d = 2, 70, 8
    q = RNG.standard_normal((1, heads, rows, d)).astype(np.float32)
    v = RNG.standard_normal((1, heads, t, d)).astype(np.float32)
    if keys == "cached":  # the past keys of a decoder step
        k = RNG.standard_normal((1, heads, t, d)).astype(np.float32)
        key_nodes = [n("Transpose", ["k"], ["kt"], perm=[0, 1, 3, 2])]
    else:  # keys of a projection, split into heads
        k = RNG.standard_normal((1, t, heads, d)).astype(np.float32)
        key_nodes = [n("Transpose", ["k"], ["kh"], perm=[0, 2, 1, 3]), n("Transpose", ["kh"], ["kt"], perm=[0, 1, 3, 2])]

    def model(scale_input):
        nodes = key_nodes + [n("Mul", ["q", "c"], ["qs"]), n("Mul", ["kt", "c"], ["ks"]),
                             n("MatMul", ["qs", "ks"], ["s"]), n("Softmax", ["s"], ["p"], axis=-1),
                             n("MatMul", ["p", "v"], ["y"])]
        inputs = [("q", list(q.shape)), ("k", list(k.shape)), ("v", list(v.shape))]
        inputs += [("c", [])] if scale_input else []
        return model_bytes(nodes, inputs, [("y", [1, heads, rows, d])], {} if scale_input else {"c": np.float32(1.0)})

    feeds = {"q": q, "k": k, "v": v}
    got, ops = check(model(False), feeds, tmp_path)
    assert "Mul" not in ops, ops
    want, ops = run_profiled(model(True), dict(feeds, c=np.float32(1.0)), tmp_path)
    assert ops["Mul"] == 2, ops
    assert got[0].tobytes() == want[0].tobytes()


# ---- Attention heads block by block ----

@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("keys", ["transposed_view", "pre_transposed"])
@pytest.mark.parametrize("mask", [False, True])
@pytest.mark.parametrize("heads", ["long_unscaled", "scaled", "one_sequence"])
def test_attention_heads_in_blocks_keep_the_bits_of_the_unfused_graph(threads, keys, mask, heads, tmp_path):
    """Speech and vision encoders scale Q before Q·Kᵀ, so the scores reach
    the softmax straight from the product: heads long enough for the packed
    GEMM (601 query rows, the last block short) fuse, and so do heads over
    one sequence of symbolic length (a vision encoder's 197 patches). Fused
    heads run block by block, each product on the kernel the batched
    products would use (the scaled 200-row heads: the unpacked one for Q·Kᵀ,
    the packed GEMM for the product with V). The result is the bits of the
    same graph kept unfused (its scores also a graph output), at one thread
    and at several."""
    sizes = {"long_unscaled": (2, 601, 600, 48), "scaled": (3, 200, 200, 64), "one_sequence": (3, 197, 197, 64)}
    h, m, t, d = sizes[heads]
    q = (RNG.standard_normal((1, h, m, d)) * 0.3).astype(np.float32)
    v = RNG.standard_normal((1, h, t, d)).astype(np.float32)
    k = (RNG.standard_normal((1, h, t, d)) * 0.3).astype(np.float32)
    feeds = {"q": q, "v": v}
    nodes = []
    if keys == "transposed_view":
        nodes.append(n("Transpose", ["k"], ["kt"], perm=[0, 1, 3, 2]))
        feeds["k"] = k
    else:
        feeds["kt"] = k.transpose(0, 1, 3, 2).copy()
    nodes.append(n("MatMul", ["q", "kt"], ["s"]))
    scores = "s"
    if heads == "scaled":
        nodes.append(n("Div", ["s", "c"], ["ss"]))
        scores = "ss"
    if mask:
        nodes.append(n("Add", [scores, "mask"], ["sm"]))
        scores = "sm"
    nodes += [n("Softmax", [scores], ["p"], axis=-1), n("MatMul", ["p", "v"], ["y"])]
    sm, st = ("seq", "seq") if heads == "one_sequence" else (m, t)
    inputs = [("q", [1, h, sm, d]), ("v", [1, h, st, d])]
    inputs.append(("k", [1, h, st, d]) if keys == "transposed_view" else ("kt", [1, h, d, st]))
    if mask:
        inputs.append(("mask", [1, 1, sm, st]))
        feeds["mask"] = np.where(RNG.random((1, 1, m, t)) < 0.2, -1e4, 0).astype(np.float32)
    inits = {"c": 8.0} if heads == "scaled" else {}
    env = {"CORVANE_CPU_TASK_THREADS": threads}
    got, ops = check(model_bytes(nodes, inputs, [("y", [1, h, sm, d])], inits), feeds, tmp_path, env=env)
    assert set(ops) == {"FusedAttention"}, ops
    want, ops = run_profiled(model_bytes(nodes, inputs, [("y", [1, h, sm, d]), ("s", [1, h, sm, st])], inits), feeds,
                             tmp_path, env)
    assert "FusedAttention" not in ops, ops
    assert got[0].tobytes() == want[0].tobytes()


# ---- Gelu and SiLU ----

@pytest.mark.parametrize("root2", [1.4142135, 1.41])
@pytest.mark.parametrize("half_last", [False, True])
def test_gelu_forms(root2, half_last, tmp_path):
    x = (RNG.standard_normal((4, 16)) * 3).astype(np.float32)
    nodes = [n("Div", ["x", "r2"], ["u"]), n("Erf", ["u"], ["e"]), n("Add", ["e", "one"], ["p"])]
    if half_last:  # (x * (1 + erf)) * 0.5, as PyTorch exports it
        nodes += [n("Mul", ["x", "p"], ["h"]), n("Mul", ["h", "half"], ["y"])]
    else:
        nodes += [n("Mul", ["x", "half"], ["h"]), n("Mul", ["h", "p"], ["y"])]
    _, ops = check(model_bytes(nodes, [("x", [4, 16])], [("y", [4, 16])], {"r2": root2, "one": 1.0, "half": 0.5}),
                   {"x": x}, tmp_path)
    assert (set(ops) == {"Gelu"}) == (root2 == 1.4142135), ops


@pytest.mark.parametrize("case", ["x_first", "sigmoid_first", "sigmoid_escapes"])
def test_silu_forms(case, tmp_path):
    x = (RNG.standard_normal((4, 16)) * 4).astype(np.float32)
    ins = ["s", "x"] if case == "sigmoid_first" else ["x", "s"]
    outputs = [("y", [4, 16])] + ([("s", [4, 16])] if case == "sigmoid_escapes" else [])
    got, ops = check(model_bytes([n("Sigmoid", ["x"], ["s"]), n("Mul", ins, ["y"])], [("x", [4, 16])], outputs, {}),
                     {"x": x}, tmp_path)
    assert (set(ops) == {"Swish"}) == (case != "sigmoid_escapes"), ops
    np.testing.assert_allclose(got[0], x / (1 + np.exp(-x)), rtol=1e-5, atol=1e-6)


# ---- Scalars written as Constant nodes (opset-11 exports such as the published MiniLM) ----

def as_constant_nodes(nodes, scalars):
    """The graph with each named scalar produced by a Constant node."""
    made = [n("Constant", [], [k], value=numpy_helper.from_array(np.array(v, np.float32), k)) for k, v in scalars.items()]
    return made + nodes


def test_chains_over_constant_nodes_fuse(tmp_path):
    x = (RNG.standard_normal((2, 3, 8)) * 3 + 1).astype(np.float32)
    ln = [n("ReduceMean", ["x"], ["m"], axes=[-1]), n("Sub", ["x", "m"], ["d"]), n("Pow", ["d", "two"], ["sq"]),
          n("ReduceMean", ["sq"], ["v"], axes=[-1]), n("Add", ["v", "eps"], ["ve"]), n("Sqrt", ["ve"], ["sd"]),
          n("Div", ["d", "sd"], ["nrm"]), n("Mul", ["nrm", "g"], ["sc"]), n("Add", ["sc", "b"], ["h"])]
    gelu = [n("Div", ["h", "r2"], ["u"]), n("Erf", ["u"], ["e"]), n("Add", ["e", "one"], ["p"]),
            n("Mul", ["h", "p"], ["hp"]), n("Mul", ["hp", "half"], ["y"])]
    nodes = as_constant_nodes(ln + gelu, {"two": 2.0, "eps": 1e-5, "r2": 1.4142135, "one": 1.0, "half": 0.5})
    inits = {"g": RNG.standard_normal(8), "b": RNG.standard_normal(8)}
    _, ops = check(model_bytes(nodes, [("x", [2, 3, 8])], [("y", [2, 3, 8])], inits), {"x": x}, tmp_path,
                   rtol=1e-4, atol=1e-4)
    assert set(ops) == {"LayerNormalization", "Gelu"}, ops


# ---- A whole exported encoder ----

@pytest.mark.parametrize("gelu", ["erf", "tanh"])
def test_exported_encoder_fuses_and_matches_onnxruntime(gelu, tmp_path):
    model, feeds = make_exported_encoder(layers=2, hidden=64, heads=4, ffn=128, seq=16, batch=2, gelu=gelu)
    _, ops = check(model.SerializeToString(), feeds, tmp_path, rtol=1e-4, atol=1e-4)
    assert {"FusedAttention", "LayerNormalization", "FusedMatMulBias"} <= set(ops)
    assert not set(ops) & {"Softmax", "ReduceMean", "Sqrt", "Div", "MatMul"}, ops
    # The Erf form becomes Gelu; the Tanh form has no fusion of its own.
    assert ("Gelu" in ops) == (gelu == "erf")
    assert ("Erf" in ops) is False


# ---- 4-bit projections ----

def nbits_weight(k, n, block, seed):
    """A random 4-bit weight without zero points and its dense [K, N] form."""
    rng = np.random.default_rng(seed)
    blocks = -(-k // block)
    q = rng.integers(0, 16, (n, blocks * block), dtype=np.uint8)
    packed = (q[:, 0::2] | (q[:, 1::2] << 4)).astype(np.uint8).reshape(n, blocks, block // 2)
    scales = rng.uniform(0.01, 0.2, (n, blocks)).astype(np.float32)
    dense = (scales.repeat(block, axis=1) * (q.astype(np.float32) - 8))[:, :k]
    return packed, scales, dense.T.copy()


def nbits_node(a, prefix, out, k, n, block, inits, seed):
    packed, scales, dense = nbits_weight(k, n, block, seed)
    inits[prefix + "_b"] = packed
    inits[prefix + "_s"] = scales.reshape(-1)
    return helper.make_node("MatMulNBits", [a, prefix + "_b", prefix + "_s"], [out], domain="com.microsoft", K=k, N=n,
                            bits=4, block_size=block), dense


def nbits_model_bytes(nodes, inputs, outputs, inits):
    tensors = [numpy_helper.from_array(v, k) for k, v in inits.items()]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs], tensors)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.microsoft", 1)])
    m.ir_version = 9
    return m.SerializeToString()


@pytest.mark.parametrize("bias_shape", [(24,), (1, 24)])
def test_matmul_nbits_bias_fold(bias_shape, tmp_path):
    a = RNG.standard_normal((3, 64)).astype(np.float32)
    inits = {"bias": RNG.standard_normal(bias_shape).astype(np.float32)}
    mm, dense = nbits_node("a", "w", "y0", 64, 24, 32, inits, 1)
    nodes = [mm, n("Add", ["bias", "y0"], ["y"])]
    data = nbits_model_bytes(nodes, [("a", [3, 64])], [("y", [3, 24])], inits)
    got, ops = check(data, {"a": a}, tmp_path, rtol=1e-4, atol=1e-4)
    # Only a plain [N] bias folds into the product.
    assert ("Add" in ops) == (bias_shape != (24,)), ops
    np.testing.assert_allclose(got[0], a @ dense + inits["bias"], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("switch", [None, "1", "true"])
def test_gate_and_up_projections_share_one_product(switch, tmp_path):
    a = RNG.standard_normal((2, 5, 64)).astype(np.float32)
    inits = {}
    gate, gd = nbits_node("a", "gate", "g", 64, 48, 32, inits, 2)
    up, ud = nbits_node("a", "up", "u", 64, 48, 32, inits, 3)
    nodes = [gate, up, n("Sigmoid", ["g"], ["sg"]), n("Mul", ["g", "sg"], ["act"]), n("Mul", ["u", "act"], ["y"])]
    data = nbits_model_bytes(nodes, [("a", [2, 5, 64])], [("y", [2, 5, 48])], inits)
    env = {} if switch is None else {"CORVANE_PROJECTION_FUSION": switch}
    got, ops = check(data, {"a": a}, tmp_path, rtol=1e-4, atol=1e-4, env=env)
    assert "Swish" in ops and "Sigmoid" not in ops
    fused = switch == "1"
    assert ops["MatMulNBits"] == (1 if fused else 2), ops
    assert ("Split" in ops) == fused
    g, u = a @ gd, a @ ud
    np.testing.assert_allclose(got[0], g / (1 + np.exp(-g)) * u, rtol=1e-4, atol=1e-4)


def test_transpose_of_a_weight_is_folded_once_at_session_build(tmp_path):
    # An embedding Gather reading through a Transpose of the tied output
    # weight, with the weight inline and in an external file: the result
    # matches, and the per-operator profile shows no Transpose at run time.
    import subprocess
    import sys

    import onnx
    from onnx import TensorProto as TP
    from onnx import helper, numpy_helper

    w = np.random.default_rng(0).normal(size=(8, 300)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Transpose", ["w"], ["wt"], perm=[1, 0]), helper.make_node("Gather", ["wt", "ids"], ["e"]),
         helper.make_node("MatMul", ["e", "w"], ["logits"])], "g",
        [helper.make_tensor_value_info("ids", TP.INT64, [1, "s"])],
        [helper.make_tensor_value_info("logits", TP.FLOAT, [1, "s", 300])], [numpy_helper.from_array(w, "w")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    ids = np.array([[5, 299, 0]], np.int64)
    want = w.T[ids] @ w
    script = (
        "import sys, numpy as np, velk\n"
        "s = velk.InferenceSession(sys.argv[1])\n"
        "ids = np.array([[5, 299, 0]], np.int64)\n"
        "np.save(sys.argv[2], s.run(None, {'ids': ids})[0])\n")
    for external in (False, True):
        path = tmp_path / f"m{int(external)}.onnx"
        onnx.save_model(m, str(path), save_as_external_data=external, location=f"m{int(external)}.data",
                        size_threshold=0)
        out = tmp_path / "out.npy"
        env = dict(os.environ, CORVANE_PROFILE_OPS="1")
        run = subprocess.run([sys.executable, "-c", script, str(path), str(out)], env=env, capture_output=True,
                             text=True, check=True)
        ops = [line.split(",")[0].split()[-1] for line in run.stderr.splitlines() if line.startswith("[corvane-profile]")]
        assert "Gather" in ops and "Transpose" not in ops, run.stderr
        np.testing.assert_allclose(np.load(out), want, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("rows", [2, 5, 7])
def test_lm_head_of_a_short_prompt_through_a_tied_weight(rows, tmp_path):
    # A few token rows against a large weight read through a Transpose (a
    # tied output projection, as torch's exporters write it): the small-M
    # product over the transposed weight, with row blocks and odd tails of
    # both k and n.
    k, vocab = 67, 60003
    w = np.random.default_rng(1).normal(size=(vocab, k)).astype(np.float32)
    data = model_bytes([n("Transpose", ["w"], ["wt"], perm=[1, 0]), n("MatMul", ["x", "wt"], ["y"])],
                       [("x", [1, "s", k])], [("y", [1, "s", vocab])], {"w": w})
    x = np.random.default_rng(2).normal(size=(1, rows, k)).astype(np.float32)
    got, _ = check(data, {"x": x}, tmp_path, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(got[0], x @ w.T, rtol=1e-4, atol=1e-4)
