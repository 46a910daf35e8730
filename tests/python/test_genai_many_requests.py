"""velk.genai over many requests on one Engine: repeated prompts and prompts
that extend an earlier prompt and its answer reuse cached KV pages, also
when the host's memory limit, not the context, bounds the KV page pool."""
import random
import shutil

import onnx
import pytest

from velk.genai import Engine


def text_of(ids):
    return " ".join(f"t{i}" for i in ids)


def with_host_limit(models, path, megabytes):
    """engine_b with a host memory limit small enough that the KV budget, not
    the token limit, sizes its page pool (pages of 8 KiB, a few hundred of
    them in 2 MiB)."""
    shutil.copytree(models[0] / "engine_b", path)
    model = onnx.load(path / "decoder.onnx")
    entry = model.metadata_props.add()
    entry.key, entry.value = "ostrel.memory.arena_cpu_mb", str(megabytes)
    onnx.save(model, path / "decoder.onnx")
    return path


def request_mix(count, seed=0):
    """(prompt kind, fresh tokens, options) per request: fresh prompts, the
    previous prompt again, and the previous prompt with its answer and a few
    more tokens; greedy and seeded sampling, plain and streamed."""
    rng = random.Random(seed)
    for i in range(count):
        kind = ("fresh", "repeat", "extend")[i % 3]
        fresh = [rng.randrange(64) for _ in range(rng.randrange(20, 90) if kind == "fresh" else rng.randrange(1, 9))]
        options = dict(max_tokens=rng.randrange(4, 16), temperature=0)
        if i % 4 == 3:
            options.update(temperature=0.8, seed=i)
        yield kind, fresh, options, i % 2 == 1


def run_requests(engine, count):
    """Runs the mix on one engine; answers (token ids, hit length) per request."""
    out = []
    prompt, answer = [], []
    for kind, fresh, options, streamed in request_mix(count):
        if kind == "fresh":
            prompt = fresh
        elif kind == "extend":
            prompt = prompt + answer + fresh
        if streamed:
            seen = []
            r = engine.generate_stream(text_of(prompt), lambda _text, token, _reason: seen.append(token), **options)
            assert seen == list(r.token_ids)
        else:
            r = engine.generate(text_of(prompt), **options)
        answer = list(r.token_ids)
        out.append((answer, r.prefix_cache_hit_len))
    return out


def test_a_pool_bounded_by_the_host_limit_serves_request_after_request(models, tmp_path):
    # The pool takes what the budget allows; copying a shared page on a
    # prefix-cache hit must still find the memory it needs.
    bounded = run_requests(Engine.from_dir(with_host_limit(models, tmp_path / "bounded", 2)), 50)
    reference = run_requests(Engine.from_dir(models[0] / "engine_b"), 50)
    assert bounded == reference
    kinds = [kind for kind, *_ in request_mix(50)]
    hits = [hit for (_, hit), kind in zip(bounded, kinds) if kind != "fresh"]
    assert all(hit > 0 for hit in hits), hits
    # Hits that end inside a page make the turn write into a page it shares
    # with the cached prefix.
    assert any(hit % 16 != 0 for hit in hits), hits


def test_a_prompt_that_fills_the_context_is_refused_and_changes_nothing(models):
    engine = Engine.from_dir(models[0] / "engine_b")
    context = 1024  # engine_b's genai_config.json
    ids = [(7 * i + 3) % 64 for i in range(context + 1)]
    assert engine.tokenize(text_of(ids)) == ids
    streamed = []
    for n in (context, context + 1):
        message = (f"the prompt has {n} tokens, which fills the model's context of {context} tokens and leaves no "
                   f"room to generate; shorten the prompt to at most {context - 1} tokens")
        for call in (lambda: engine.generate(text_of(ids[:n]), max_tokens=4, temperature=0),
                     lambda: engine.generate_stream(text_of(ids[:n]), lambda *event: streamed.append(event),
                                                    max_tokens=4, temperature=0)):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value).startswith(f"text generation failed: {message}. "), str(info.value)
    assert streamed == []
    # One position left: at most one token, as on an engine that never saw
    # the refused prompts.
    fresh = Engine.from_dir(models[0] / "engine_b")
    results = []
    for prompt in (ids[:context - 1], ids[:40]):
        r = engine.generate(text_of(prompt), max_tokens=4, temperature=0)
        expected = fresh.generate(text_of(prompt), max_tokens=4, temperature=0)
        results.append((list(r.token_ids), r.finish_reason, r.prefix_cache_hit_len))
        assert results[-1] == (list(expected.token_ids), expected.finish_reason, expected.prefix_cache_hit_len)
    assert len(results[0][0]) <= 1 and results[0][1] in ("length", "eos_token")
    assert len(results[1][0]) == 4
