"""velk.genai speculates when the package asks for it: a package whose
inference metadata declares a distribution-preserving MTP contract decodes
greedily through the MTP head and returns exactly the target's own greedy
tokens, streams the same tokens, and speculates on sampled requests too."""
import pytest

from conftest import run_model_fixture, stream_until_the_third_callback_raises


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
    # A sampled request speculates too; its seed reproduces it.
    a = mtp.generate(words(ref["prompt"]), max_tokens=12, temperature=0.8, seed=5)
    b = mtp.generate(words(ref["prompt"]), max_tokens=12, temperature=0.8, seed=5)
    assert list(a.token_ids) == list(b.token_ids) and len(a.token_ids) == 12


def test_a_speculating_stream_equals_generate(spec_models):
    from velk.genai import Engine

    out, ref = spec_models
    mtp = Engine.from_dir(str(out / "mtp_package"))
    prompt = words(ref["repetitive_prompt"])
    plain = mtp.generate(prompt, max_tokens=16, temperature=0)
    events = []
    streamed = mtp.generate_stream(prompt, lambda *e: events.append(e), max_tokens=16, temperature=0)
    assert list(streamed.token_ids) == list(plain.token_ids)
    assert [e[1] for e in events] == list(plain.token_ids)
    assert [e[2] for e in events] == [None] * 15 + [plain.finish_reason]
    assert [e[0] for e in events] == [f" t{t}" if i else f"t{t}" for i, t in enumerate(plain.token_ids)]

    # A callback that raises on the third token ends the call with its
    # exception; the engine goes on giving the same tokens.
    calls = stream_until_the_third_callback_raises(mtp, prompt, 16)
    assert calls == list(plain.token_ids[:3])
    assert list(mtp.generate(prompt, max_tokens=16, temperature=0).token_ids) == list(plain.token_ids)


def test_a_broken_mtp_head_refuses_the_load(spec_models):
    from velk.genai import Engine

    out, _ = spec_models
    with pytest.raises(ValueError, match="legacy MTP hidden_states input must be rank 3, got rank 4"):
        Engine.from_dir(str(out / "mtp_rank4_hidden"))
