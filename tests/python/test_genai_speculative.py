"""velk.genai speculates when the package asks for it: a package whose
inference metadata declares a distribution-preserving MTP contract decodes
greedily through the MTP head and returns exactly the target's own greedy
tokens; sampling requests decode as before."""
import pytest

from conftest import run_model_fixture


@pytest.fixture(scope="module")
def spec_models(tmp_path_factory):
    return run_model_fixture(tmp_path_factory, "speculative_models.py")


def words(ids):
    return " ".join(f"t{i}" for i in ids)


def test_mtp_package_reproduces_the_targets_greedy_tokens(spec_models):
    from velk.genai import Engine

    out, ref = spec_models
    target = Engine.from_dir(str(out / "target"))
    mtp = Engine.from_dir(str(out / "mtp_package"))
    for prompt in (ref["prompt"], ref["repetitive_prompt"]):
        plain = target.generate(words(prompt), max_tokens=20, temperature=0)
        speculated = mtp.generate(words(prompt), max_tokens=20, temperature=0)
        assert list(speculated.token_ids) == list(plain.token_ids)
        assert speculated.text == plain.text
        assert speculated.finish_reason == plain.finish_reason == "max_tokens"
    # A sampled request is not speculated and keeps the seeded result.
    a = target.generate(words(ref["prompt"]), max_tokens=12, temperature=0.8, seed=5)
    b = mtp.generate(words(ref["prompt"]), max_tokens=12, temperature=0.8, seed=5)
    assert list(a.token_ids) == list(b.token_ids)


def test_a_broken_mtp_head_refuses_the_load(spec_models):
    from velk.genai import Engine

    out, _ = spec_models
    with pytest.raises(ValueError, match="legacy MTP hidden_states input must be rank 3, got rank 4"):
        Engine.from_dir(str(out / "mtp_rank4_hidden"))
