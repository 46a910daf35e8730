"""velk.genai over candidate-tree speculation packages: a drafter proposes a
tree, the target scores it in one pass, the accepted path is the output."""
import pytest

from velk.genai import Engine

from conftest import run_model_fixture

GENERATION_HINT = (". Verify the prompt fits the model context, generation parameters are valid, and the model "
                   "directory contains matching ONNX graphs, metadata/config, and tokenizer files.")


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    return run_model_fixture(tmp_path_factory, "candidate_tree_packages.py")


def text_of(ids):
    return " ".join(f"t{i}" for i in ids)


def test_greedy_tree_generation_equals_the_plain_targets(packages):
    out, ref = packages
    prompt = text_of(ref["prompt"])
    plain, tree = Engine.from_dir(out / "plain"), Engine.from_dir(out / "tree")
    # The same with the topology as an ancestor mask, with a rollback
    # participant recomputed along each accepted path, and with the seam
    # inside an authored loop that carries the context itself.
    variants = [Engine.from_dir(out / name) for name in ("tree_mask", "tree_history", "tree_in_loop")]
    for n in (1, 7, 20):
        want = plain.generate(prompt, max_tokens=n, temperature=0)
        got = tree.generate(prompt, max_tokens=n, temperature=0)
        assert got.token_ids == want.token_ids == ref["greedy"][:n]
        assert (got.finish_reason, got.text) == ("max_tokens", text_of(ref["greedy"][:n]))
        for variant in variants:
            assert variant.generate(prompt, max_tokens=n, temperature=0).token_ids == ref["greedy"][:n]
    events = []
    r = tree.generate_stream(prompt, lambda *e: events.append(e), max_tokens=7, temperature=0)
    assert r.token_ids == ref["greedy"][:7]
    assert events == [(f" t{t}" if i else f"t{t}", t, "max_tokens" if i == 6 else None)
                      for i, t in enumerate(ref["greedy"][:7])]


def test_sampling_verification_is_seeded_and_refuses_what_it_cannot_preserve(packages):
    out, ref = packages
    prompt = text_of(ref["prompt"])
    probs = Engine.from_dir(out / "tree_probs")
    first = probs.generate(prompt, max_tokens=12, temperature=1.0, seed=7)
    assert len(first.token_ids) == 12 and all(0 <= t < 64 for t in first.token_ids)
    assert probs.generate(prompt, max_tokens=12, temperature=1.0, seed=7).token_ids == first.token_ids
    # Without a seed the generator starts from 0: reproducible as well.
    assert (probs.generate(prompt, max_tokens=12, temperature=1.0).token_ids ==
            probs.generate(prompt, max_tokens=12, temperature=1.0, seed=0).token_ids)
    # Greedy verification of the same package is the target's greedy text.
    assert probs.generate(prompt, max_tokens=9, temperature=0).token_ids == ref["greedy"][:9]

    with pytest.raises(RuntimeError) as e:
        probs.generate(prompt, max_tokens=4, temperature=1.0, top_k=40)
    assert str(e.value).startswith(
        "text generation failed: candidate-tree sampling currently preserves the exact declared target distribution "
        "only; temperature/logit processors/grammar require matching proposer-side transforms and are refused before "
        "transaction admission")
    with pytest.raises(RuntimeError) as e:
        Engine.from_dir(out / "tree").generate(prompt, max_tokens=4, temperature=1.0)
    assert "candidate-tree sampling admission failed before component execution: " in str(e.value)

    bad = Engine.from_dir(out / "tree_bad_probs")
    with pytest.raises(RuntimeError) as e:
        bad.generate(prompt, max_tokens=4, temperature=1.0, seed=1)
    assert str(e.value) == ("text generation failed: candidate-tree proposal probabilities row 0 sums to 0.5, expected 1"
                            + GENERATION_HINT)
    # The refused turn committed nothing; the engine goes on.
    assert bad.generate(prompt, max_tokens=5, temperature=0).token_ids == ref["greedy"][:5]


def test_a_proposer_output_that_breaks_its_declared_port_is_refused(packages):
    out, ref = packages
    with pytest.raises(RuntimeError) as e:
        Engine.from_dir(out / "tree_short_parents").generate(text_of(ref["prompt"]), max_tokens=4, temperature=0)
    assert str(e.value) == ("text generation failed: workflow value 'parent_indices' axis 1 binds symbol 'n' to 3, "
                            "but it was already 4" + GENERATION_HINT)


def test_a_seam_split_across_loop_setup_and_body_is_refused_at_load(packages):
    out, _ = packages
    with pytest.raises(ValueError) as e:
        Engine.from_dir(out / "tree_loop_seam")
    assert ("cannot execute the declared candidate-tree variant: candidate-tree proposer 'drafter' at "
            "pipeline.workflow.steps[0].setup[0] has control provenance [LoopSetup { path: \"pipeline.workflow.steps[0]\" "
            "}], but target 'verifier' at pipeline.workflow.steps[0].steps[0] has [LoopBody { path: "
            "\"pipeline.workflow.steps[0]\" }]") in str(e.value)
