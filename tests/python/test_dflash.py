"""velk.genai over DFlash flat-block packages: greedy output equals the
target's own greedy decode, and malformed packages are refused with the
driver's texts."""
import pytest

from velk.genai import Engine

from conftest import run_model_fixture

GEN_HINT = (". Verify the prompt fits the model context, generation parameters are valid, and the model directory "
            "contains matching ONNX graphs, metadata/config, and tokenizer files.")


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    return run_model_fixture(tmp_path_factory, "dflash_models.py")


@pytest.fixture(scope="module")
def engine(packages):
    out, _ = packages
    return Engine.from_dir(out / "dflash")


def text_of(ids):
    return " ".join(f"t{i}" for i in ids)


@pytest.mark.parametrize("budget", [1, 2, 7, 20, 32])
def test_greedy_output_is_the_targets_greedy_output(packages, engine, budget):
    _, ref = packages
    r = engine.generate(text_of(ref["prompt"]), max_tokens=budget, temperature=0)
    assert r.token_ids == ref["greedy"][:budget]
    assert (r.finish_reason, r.text) == ("max_tokens", text_of(ref["greedy"][:budget]))


def test_a_stream_receives_the_committed_tokens_in_order(packages, engine):
    _, ref = packages
    events = []
    r = engine.generate_stream(text_of(ref["prompt"]), lambda text, token, finish: events.append((text, token, finish)),
                               max_tokens=20, temperature=0)
    assert r.token_ids == ref["greedy"][:20]
    assert events == [(f" t{t}" if i else f"t{t}", t, "max_tokens" if i == 19 else None)
                      for i, t in enumerate(ref["greedy"][:20])]
    assert "".join(e[0] for e in events) == r.text


def test_seeded_sampling_repeats_and_processors_are_refused(packages, engine):
    _, ref = packages
    prompt = text_of(ref["prompt"])
    first = engine.generate(prompt, max_tokens=12, temperature=0.8, seed=5)
    assert len(first.token_ids) == 12 and first.finish_reason == "max_tokens"
    assert engine.generate(prompt, max_tokens=12, temperature=0.8, seed=5).token_ids == first.token_ids
    # Without a seed the generator starts from 0: two requests agree as well.
    unseeded = engine.generate(prompt, max_tokens=12, temperature=0.8).token_ids
    assert engine.generate(prompt, max_tokens=12, temperature=0.8).token_ids == unseeded
    with pytest.raises(RuntimeError) as info:
        engine.generate(prompt, max_tokens=4, temperature=0.8, top_k=40)
    assert str(info.value) == (
        "text generation failed: DFlash sampling currently supports the exact unwarped target distribution only; "
        "processors require matching proposal-side transforms and are refused before transaction admission" + GEN_HINT)
    # A refused request leaves the engine as it was.
    assert engine.generate(prompt, max_tokens=7, temperature=0).token_ids == ref["greedy"][:7]


PROPOSER = "DFlash proposer execution failed before commit: "
REFUSALS = {
    "bad_projection_layout":
        PROPOSER + "DFlash shared output projection 'lm_head' has shape [48, 24], but layout vocabulary_hidden and "
        "embedding [24, 48] require [24, 48]",
    "bad_noise_extent":
        PROPOSER + "DFlash proposer 'drafter' noise input 'noise' must declare a fixed block extent; proposal width is "
        "runtime policy within that structural capacity",
    "no_proposer_call":
        "DFlash proposer 'drafter' is never invoked by the workflow, so its explicit bindings cannot be resolved",
    "bad_prompt_binding":
        "DFlash target 'target' must bind exactly one declared runtime prompt_tokens input; found 0. The verifier "
        "token port is semantic metadata, never inferred from a port name.",
    "bad_candidates":
        PROPOSER + "DFlash proposer emitted candidate token 29 at position 0, outside shared target vocabulary 24",
    "short_probabilities":
        PROPOSER + "DFlash probability output 'probs' row 0 sums to 0.49999976, expected 1; rejection sampling requires "
        "normalized proposal probabilities",
    "short_chain": PROPOSER + "DFlash proposer produced 2 candidates for requested width 4",
    "bad_mask_token": PROPOSER + "DFlash mask token 24 is outside shared target vocabulary 24",
    "int8_projection": PROPOSER + "DFlash output projection 'lm_head' must be floating, got Int8",
    "double_projection": PROPOSER + "DFlash output projection 'lm_head' has unsupported element type Float64",
}


def test_malformed_packages_are_refused_with_the_drivers_texts(packages):
    out, ref = packages
    for name, cause in REFUSALS.items():
        e = Engine.from_dir(out / name)
        with pytest.raises(RuntimeError) as info:
            e.generate(text_of(ref["prompt"]), max_tokens=8, temperature=0)
        assert str(info.value) == f"text generation failed: {cause}{GEN_HINT}", name


def test_an_unsupported_contract_version_is_refused_at_load(packages):
    out, _ = packages
    with pytest.raises(ValueError) as info:
        Engine.from_dir(out / "bad_version")
    assert ("DFlash version 2 requires structure.kind selector_convolution_v1; optional tensors cannot implicitly "
            "select that architecture") in str(info.value)
