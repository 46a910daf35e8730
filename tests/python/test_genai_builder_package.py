"""Packages as onnxruntime-genai's model builder writes them: KV ports whose
head-size axis is the symbol "kv_cache_dim", int4 weights, GroupQueryAttention
with rotary embedding. They load unchanged and generate onnxruntime's greedy
reference; where nothing fixes the KV geometry the load names the port and
what to declare."""
import json
import shutil

import onnx
import pytest

from conftest import run_model_fixture
from velk.genai import Engine


@pytest.fixture(scope="module")
def builder(tmp_path_factory):
    return run_model_fixture(tmp_path_factory, "builder_package.py")


def test_builder_package_loads_unchanged_and_generates_the_reference(builder):
    out, ref = builder
    ops = {n.op_type for n in onnx.load(out / "builder" / "model.onnx").graph.node}
    assert {"GroupQueryAttention", "SkipSimplifiedLayerNormalization", "MatMulNBits", "GatherBlockQuantized"} <= ops
    engine = Engine.from_dir(out / "builder")
    assert engine.tokenize(ref["prompt_text"]) == ref["prompt"]
    r = engine.generate(ref["prompt_text"], max_tokens=len(ref["greedy"]), temperature=0)
    assert list(r.token_ids) == ref["greedy"]


def symbolic_head_size(src, dst, config_edit):
    """A copy of an engine package whose KV ports leave the last axis
    symbolic, with its genai_config.json edited."""
    shutil.copytree(src, dst)
    model = onnx.load(dst / "decoder.onnx")
    for v in list(model.graph.input) + list(model.graph.output):
        if "key" in v.name or "value" in v.name:
            v.type.tensor_type.shape.dim[-1].dim_param = "kv_cache_dim"
    onnx.save(model, dst / "decoder.onnx")
    config = json.loads((dst / "genai_config.json").read_text())
    config_edit(config["model"]["decoder"])
    (dst / "genai_config.json").write_text(json.dumps(config))
    return dst


def test_symbolic_head_size_comes_from_the_config_or_is_refused_with_a_fix(models, ref, tmp_path):
    # engine_a joins its KV with Concat: no attention node fixes the head size.
    declared = symbolic_head_size(models[0] / "engine_a", tmp_path / "declared", lambda d: None)
    r = Engine.from_dir(declared).generate(" ".join(f"t{i}" for i in ref["prompt"]), max_tokens=len(ref["greedy"]),
                                           temperature=0)
    assert list(r.token_ids) == ref["greedy"]

    undeclared = symbolic_head_size(models[0] / "engine_a", tmp_path / "undeclared", lambda d: d.pop("head_size"))
    with pytest.raises(ValueError) as info:
        Engine.from_dir(undeclared)
    message = str(info.value)
    assert "cannot infer KV head_dim from 'present.0.key': its last axis is symbolic" in message
    assert "declare head_size in genai_config.json" in message


def test_a_repeated_prompt_reuses_its_cached_prefix(builder):
    # The builder's config shares one fixed-capacity buffer between past and
    # present KV; the cached pages are copied into it.
    out, ref = builder
    assert json.loads((out / "builder" / "genai_config.json").read_text())["search"]["past_present_share_buffer"]
    engine = Engine.from_dir(out / "builder")
    prompt = ref["prompt_text"] * 6
    n = len(engine.tokenize(prompt))
    assert n > 100
    first = engine.generate(prompt, max_tokens=8, temperature=0)
    assert first.prefix_cache_hit_len == 0
    for _ in range(2):
        again = engine.generate(prompt, max_tokens=8, temperature=0)
        assert (again.prefix_cache_hit_len, again.token_ids) == (n, first.token_ids)
    # A longer prompt starting with the cached one reuses that much and
    # continues as a fresh engine does.
    longer = prompt + " and more"
    extended = engine.generate(longer, max_tokens=8, temperature=0)
    assert extended.prefix_cache_hit_len == n
    assert extended.token_ids == Engine.from_dir(out / "builder").generate(longer, max_tokens=8, temperature=0).token_ids
