"""velk.genai: Engine on its owner thread, generate, generate_stream, tokenize."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

import velk
import velk.genai as genai
from conftest import stream_until_the_third_callback_raises
from velk.genai import Engine, GenerateResult


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settles_at(expected):
    """Whether the process's thread count comes back to `expected` (within
    30 s, for a loaded machine)."""
    for _ in range(3000):
        if thread_count() == expected:
            return True
        time.sleep(0.01)
    return False


# ---- module surface ----------------------------------------------------------


def test_submodule_surface():
    assert velk.genai is genai and sys.modules["velk.genai"] is genai
    assert genai.__all__ == ["__doc__", "Engine", "GenerateResult"]
    assert (Engine.__module__, Engine.__name__) == ("velk.genai", "Engine")
    assert (GenerateResult.__module__, GenerateResult.__name__) == ("velk.genai", "GenerateResult")
    assert "thread" in Engine.__doc__
    assert Engine.from_dir.__text_signature__ == "(model_dir, *, page_size=None)"
    assert Engine.generate_stream.__text_signature__ == (
        "($self, prompt, callback, *, max_tokens=128, temperature=1.0, top_p=1.0, top_k=0, seed=None, stop=None)")
    with pytest.raises(TypeError):
        Engine()
    with pytest.raises(TypeError):
        GenerateResult()
    with pytest.raises(TypeError):
        type("Sub", (Engine,), {})


# ---- from_dir checks before the engine is loaded ------------------------------


def not_found(path):
    return (f'genai model directory not found: "{path}". Pass a directory containing the model ONNX graph(s), '
            "tokenizer.json, and model metadata/config.")


def test_from_dir_path_errors(tmp_path):
    missing = tmp_path / "missing"
    onnx_file = tmp_path / "model.onnx"
    onnx_file.write_bytes(b"")
    cases = [
        # A missing path is reported before a zero page size.
        (dict(model_dir=str(missing)), FileNotFoundError, not_found(missing)),
        (dict(model_dir=missing, page_size=0), FileNotFoundError, not_found(missing)),
        # Not the existing directory before the NUL byte.
        (dict(model_dir=f"{tmp_path}\0x"), FileNotFoundError, not_found(f"{tmp_path}\\0x")),
        (dict(model_dir=str(onnx_file)), ValueError,
         f'genai model path is not a directory: "{onnx_file}". Engine.from_dir expects a model directory, '
         "not an individual .onnx file."),
        (dict(model_dir=tmp_path, page_size=0), ValueError, "page_size must be greater than zero when provided"),
    ]
    for kwargs, exc, message in cases:
        with pytest.raises(exc) as info:
            Engine.from_dir(**kwargs)
        assert str(info.value) == message, kwargs
        assert type(info.value) is exc


def test_from_dir_argument_conversion(tmp_path):
    class NoStr:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(TypeError, match=r"^Engine\.from_dir\(model_dir\): expected a filesystem path "
                                        r"\(str/os\.PathLike\)$"):
        Engine.from_dir(NoStr())
    with pytest.raises(OverflowError):
        Engine.from_dir(tmp_path, page_size=-1)
    with pytest.raises(TypeError, match="page_size"):
        Engine.from_dir(tmp_path, page_size="16")
    with pytest.raises(TypeError):
        Engine.from_dir(tmp_path, 16)  # page_size is keyword-only


def test_failed_load_names_the_directory_and_leaves_no_thread(tmp_path, engine):
    # Counted once ONNX Runtime's process-wide environment (and its thread)
    # exists, which the loaded `engine` guarantees.
    (tmp_path / "README").write_text("no model here")
    before = thread_count()
    with pytest.raises(ValueError) as info:
        Engine.from_dir(tmp_path)
    message = str(info.value)
    assert message.startswith(f'failed to load genai model from "{tmp_path}": ')
    assert message.endswith(". Verify the directory contains compatible ONNX graph(s), tokenizer.json, and "
                            "inference_metadata.yaml or genai_config.json.")
    # The owner thread of a failed load ends by itself.
    assert settles_at(before)


# ---- a loaded engine (the model directories come from conftest.py) --------------


@pytest.fixture(scope="module")
def engine(models):
    return Engine.from_dir(models[0] / "engine_b")


@pytest.fixture(scope="module")
def hf_tokenizer(models):
    tokenizers = pytest.importorskip("tokenizers")
    return tokenizers.Tokenizer.from_file(str(models[0] / "engine_b" / "tokenizer.json"))


LOAD_HINT = (". Verify the directory contains compatible ONNX graph(s), tokenizer.json, and "
             "inference_metadata.yaml or genai_config.json.")


def test_from_dir_load_errors(models, tmp_path):
    no_model = tmp_path / "no_model"
    shutil.copytree(models[0] / "engine_b", no_model)
    (no_model / "decoder.onnx").unlink()
    bad_metadata = tmp_path / "bad_metadata"
    shutil.copytree(models[0] / "engine_b", bad_metadata)
    (bad_metadata / "genai_config.json").write_text("{not json")
    cases = [
        (no_model, f"Failed to resolve model directory: IO error: no .onnx model found in {no_model}"),
        # Without a metadata document every inspection failure reads as the migration notice.
        (bad_metadata, f"{bad_metadata}: this package declares no pipeline.workflow."),
    ]
    for path, cause in cases:
        with pytest.raises(ValueError) as info:
            Engine.from_dir(path)
        message = str(info.value)
        assert message.startswith(f'failed to load genai model from "{path}": {cause}'), message
        assert message.endswith(LOAD_HINT)


def with_graph_hints(models, path, props):
    """engine_b with metadata entries on its decoder's main graph (named hinted_graph)."""
    onnx = pytest.importorskip("onnx")
    shutil.copytree(models[0] / "engine_b", path)
    model = onnx.load(path / "decoder.onnx")
    model.graph.name = "hinted_graph"
    for key, value in props.items():
        entry = model.graph.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.save(model, path / "decoder.onnx")
    return path


def test_graph_scope_metadata_hints(models, ref, tmp_path, capfd):
    # A graph's own entries are read as model hints; unknown keys are reported with the graph's name.
    hinted = Engine.from_dir(with_graph_hints(models, tmp_path / "hinted",
                                              {"ostrel.model.num_layers": "2", "ostrel.x": "1"}))
    assert "Ignoring unrecognized ONNX runtime metadata hint scope=hinted_graph key=ostrel.x" in capfd.readouterr().err
    r = hinted.generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=0)
    assert r.token_ids == ref["greedy"]
    del hinted

    negative = with_graph_hints(models, tmp_path / "negative", {"ostrel.memory.arena_cpu_mb": "-1"})
    truncated = tmp_path / "truncated"
    shutil.copytree(models[0] / "engine_b", truncated)
    model_bytes = (truncated / "decoder.onnx").read_bytes()
    (truncated / "decoder.onnx").write_bytes(model_bytes[: len(model_bytes) // 2])
    cases = [
        (negative, "ostrel.memory.arena_cpu_mb must be a non-negative integer, got -1"),
        (truncated, "Failed to decode ONNX metadata hints: failed to decode Protobuf message: ScanModelProto.graph: "
                    "buffer underflow"),
    ]
    for path, cause in cases:
        with pytest.raises(ValueError) as info:
            Engine.from_dir(path)
        assert str(info.value) == f'failed to load genai model from "{path}": {cause}{LOAD_HINT}'


def text_of(ids):
    return " ".join(f"t{i}" for i in ids)


def test_generate_greedy_and_seeded_match_the_reference(engine, ref, hf_tokenizer):
    prompt = text_of(ref["prompt"])
    n = len(ref["greedy"])
    for temperature in (0.0, -0.0):  # negative zero is greedy too
        r = engine.generate(prompt, max_tokens=n, temperature=temperature)
        assert isinstance(r, GenerateResult)
        assert r.token_ids == ref["greedy"]
        assert r.finish_reason == "max_tokens"
        assert r.text == hf_tokenizer.decode(r.token_ids)
        assert isinstance(r.prefix_cache_hit_len, int) and r.prefix_cache_hit_len >= 0
    sampled = ref["sampled"]
    r = engine.generate(prompt, max_tokens=len(sampled["ids"]), temperature=sampled["temperature"],
                        seed=sampled["seed"])
    assert r.token_ids == sampled["ids"]
    again = engine.generate(prompt, max_tokens=len(sampled["ids"]), temperature=sampled["temperature"],
                            seed=sampled["seed"])
    assert again.token_ids == r.token_ids


def test_page_size_and_from_dir_on_an_instance(models, engine, ref):
    # from_dir is a static method: it works on an instance too.
    small_pages = engine.from_dir(str(models[0] / "engine_b"), page_size=4)
    r = small_pages.generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=0)
    assert r.token_ids == ref["greedy"]


def test_result_is_an_immutable_value(models, ref, tmp_path):
    # A vocabulary whose first generated word holds a double quote, to show
    # the escaping of the representation.
    d = tmp_path / "quoted"
    shutil.copytree(models[0] / "engine_b", d)
    tok = json.loads((d / "tokenizer.json").read_text())
    vocab = tok["model"]["vocab"]
    vocab['a"b'] = vocab.pop(f"t{ref['greedy'][0]}")
    (d / "tokenizer.json").write_text(json.dumps(tok))
    r = Engine.from_dir(d).generate(text_of(ref["prompt"]), max_tokens=1, temperature=0)
    assert r.text == 'a"b'
    assert repr(r) == ('GenerateResult(text="a\\"b", token_ids=1, finish_reason="max_tokens", '
                       f"prefix_cache_hit_len={r.prefix_cache_hit_len})")
    ids = r.token_ids
    ids.append(99)
    assert r.token_ids == ref["greedy"][:1]  # a new list on every read
    for attribute in ("text", "token_ids", "finish_reason", "prefix_cache_hit_len"):
        with pytest.raises(AttributeError):
            setattr(r, attribute, None)


@pytest.fixture(scope="module")
def fused_engine(models, tmp_path_factory):
    """The same model with a tokenizer whose decoder joins pieces without a
    separator, so that the text of every token adds up to the whole text."""
    d = tmp_path_factory.mktemp("fused") / "engine"
    shutil.copytree(models[0] / "engine_b", d)
    tok = json.loads((d / "tokenizer.json").read_text())
    tok["decoder"] = {"type": "Fuse"}
    (d / "tokenizer.json").write_text(json.dumps(tok))
    return Engine.from_dir(d)


def test_generate_stream_calls_back_once_per_token(fused_engine, ref):
    prompt = text_of(ref["prompt"])
    n = 12
    events = []
    r = fused_engine.generate_stream(prompt, lambda *args: events.append(args) or "ignored", max_tokens=n,
                                     temperature=0)
    plain = fused_engine.generate(prompt, max_tokens=n, temperature=0)
    assert (r.text, r.token_ids, r.finish_reason) == (plain.text, plain.token_ids, plain.finish_reason)
    assert [e[1] for e in events] == ref["greedy"][:n]
    for text, token_id, reason in events:
        assert type(text) is str and type(token_id) is int
        assert reason is None or reason == r.finish_reason
    assert events[-1][2] == "max_tokens"
    assert "".join(e[0] for e in events) == r.text == "".join(f"t{i}" for i in ref["greedy"][:n])


def test_tokenize_matches_the_tokenizers_package(engine, hf_tokenizer):
    for text in ("t1 t2 t63", "t5", "  t7   t8 ", "unknown t3", ""):
        assert engine.tokenize(text) == hf_tokenizer.encode(text).ids, text
    with pytest.raises(TypeError, match="text"):
        engine.tokenize(b"t1")


def test_argument_checks_come_before_the_engine(engine):
    bad = [
        (dict(prompt=""), "prompt must not be empty; pass text containing at least one model token"),
        (dict(max_tokens=0), "max_tokens must be greater than zero; choose the maximum number of new tokens"),
        (dict(temperature=float("nan")), "temperature must be finite and non-negative; use 0 for greedy decoding"),
        (dict(temperature=-0.5), "temperature must be finite and non-negative; use 0 for greedy decoding"),
        (dict(top_p=1.5), "top_p must be finite and between 0 and 1 inclusive"),
        (dict(top_p=float("inf")), "top_p must be finite and between 0 and 1 inclusive"),
    ]
    for kwargs, message in bad:
        options = dict(kwargs)
        prompt = options.pop("prompt", "t1 t2")
        for call in (lambda: engine.generate(prompt, **options), lambda: engine.generate_stream(prompt, print, **options)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message
    with pytest.raises(TypeError, match=r"Can't extract `str` to `Vec`"):
        engine.generate("t1", stop="t2")
    with pytest.raises(TypeError, match="prompt"):
        engine.generate(1)
    with pytest.raises(OverflowError):
        engine.generate("t1", max_tokens=-1)
    with pytest.raises(TypeError, match="temperature"):
        engine.generate("t1", temperature="hot")
    # Callability is checked before the option values.
    with pytest.raises(TypeError) as info:
        engine.generate_stream("t1", 3, max_tokens=0)
    assert str(info.value) == "callback must be callable and accept (text, token_id, finish_reason)"


def test_finish_reasons(models, engine, ref, tmp_path):
    prompt = text_of(ref["prompt"])
    greedy = ref["greedy"]
    # A stop string: the first generated token whose text appears nowhere earlier.
    k = next(i for i in range(1, len(greedy)) if f"t{greedy[i]}" not in text_of(ref["prompt"] + greedy[:i]))
    stop = f"t{greedy[k]}"
    r = engine.generate(prompt, max_tokens=len(greedy), temperature=0, stop=["never-seen", stop])
    assert r.finish_reason == "stop_sequence:" + stop
    assert r.token_ids == greedy[:k + 1]
    # An end-of-sequence id declared by the package.
    eos_dir = tmp_path / "with_eos"
    shutil.copytree(models[0] / "engine_b", eos_dir)
    config = json.loads((eos_dir / "genai_config.json").read_text())
    config["model"]["eos_token_id"] = greedy[k]
    (eos_dir / "genai_config.json").write_text(json.dumps(config))
    with_eos = Engine.from_dir(eos_dir)
    first = greedy.index(greedy[k])
    r = with_eos.generate(prompt, max_tokens=len(greedy), temperature=0)
    assert r.finish_reason == "eos_token"
    assert r.token_ids[:first] == greedy[:first]
    # The model's context (1024 positions) ends the generation before the budget.
    r = engine.generate(prompt, max_tokens=ref["max_positions"] + 100, temperature=0)
    assert r.finish_reason == "length"
    assert len(ref["prompt"]) + len(r.token_ids) <= ref["max_positions"]


def test_engine_refusal_is_a_runtime_error(engine, ref):
    # Whitespace passes the argument checks but has no model token.
    for call in (lambda: engine.generate("   ", max_tokens=3), lambda: engine.generate_stream("   ", print, max_tokens=3)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == (
            "text generation failed: prompt must contain at least one token. Verify the prompt fits the model "
            "context, generation parameters are valid, and the model directory contains matching ONNX graphs, "
            "metadata/config, and tokenizer files.")
    assert engine.generate(text_of(ref["prompt"]), max_tokens=3, temperature=0).token_ids == ref["greedy"][:3]


# ---- the owner thread and the interpreter lock ----------------------------------

LONG = 1000  # new tokens: long enough for another thread to make visible progress


def test_other_python_threads_run_during_a_generation(engine, ref):
    count = 0
    done = threading.Event()

    def counter():
        # Gives the lock up on every turn, so it can only count while the
        # other thread does not hold the lock.
        nonlocal count
        while not done.is_set():
            count += 1
            time.sleep(0)

    t = threading.Thread(target=counter)
    t.start()
    try:
        start = count
        r = engine.generate(text_of(ref["prompt"]), max_tokens=LONG, temperature=0)
        advanced = count - start
    finally:
        done.set()
        t.join()
    assert len(r.token_ids) == LONG
    assert advanced > 100


def test_second_caller_is_refused_while_a_call_runs(engine, ref):
    busy = ("engine is in use by another thread \u2014 velk genai Engine is not re-entrant; serialize calls or use "
            "one Engine per thread")
    prompt = text_of(ref["prompt"])
    entered, release = threading.Event(), threading.Event()
    inner = []

    def callback(text, token_id, reason):
        if not entered.is_set():
            # A call into the same engine from its own callback is refused too.
            try:
                engine.tokenize("t1")
            except RuntimeError as e:
                inner.append(str(e))
            entered.set()
            release.wait()

    results = []
    t = threading.Thread(target=lambda: results.append(engine.generate_stream(prompt, callback, max_tokens=4,
                                                                              temperature=0)))
    t.start()
    try:
        assert entered.wait(30)
        with pytest.raises(RuntimeError) as info:
            engine.generate(prompt, max_tokens=2, temperature=0)
        assert str(info.value) == busy
    finally:
        release.set()
        t.join()
    assert inner == [busy]
    assert results[0].token_ids == ref["greedy"][:4]
    assert engine.generate(prompt, max_tokens=4, temperature=0).token_ids == ref["greedy"][:4]


def test_callback_exception_is_reraised_and_the_engine_stays_usable(engine, ref):
    prompt = text_of(ref["prompt"])
    calls = stream_until_the_third_callback_raises(engine, prompt, 20)
    assert len(calls) == 3  # the generation stopped at the failing call
    assert engine.generate(prompt, max_tokens=6, temperature=0).token_ids == ref["greedy"][:6]


def test_dropping_the_engine_during_a_generation_joins_its_thread(models, ref, engine):
    # Counted after ONNX Runtime's process-wide environment exists: its thread
    # outlives every engine.
    before = thread_count()
    eng = Engine.from_dir(models[0] / "engine_b")
    named = [(pathlib.Path("/proc/self/task") / t / "comm").read_text().strip() for t in os.listdir("/proc/self/task")]
    assert "velk-genai" in named
    started = threading.Event()
    results = []

    def callback(*_):
        started.set()

    t = threading.Thread(target=lambda: results.append(
        eng.generate_stream(text_of(ref["prompt"]), callback, max_tokens=200, temperature=0)))
    t.start()
    assert started.wait(30)
    del eng  # the running call keeps the engine until it returns
    t.join(60)
    assert not t.is_alive()
    assert len(results[0].token_ids) == 200
    assert settles_at(before)  # the owner thread and everything it started are gone


SHUTDOWN_SCRIPT = """
import sys, threading, time
import velk.genai
eng = velk.genai.Engine.from_dir(sys.argv[1])
mode, delay = sys.argv[2], float(sys.argv[3])
prompt = "t3 t17 t42"
if mode != "idle":
    started = threading.Event()
    def run():
        while True:
            eng.generate_stream(prompt, lambda *a: started.set(), max_tokens=300, temperature=0)
            if mode == "non-daemon":
                print("finished", flush=True)
                return
    threading.Thread(target=run, daemon=(mode == "daemon")).start()
    started.wait(30)
    time.sleep(delay)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("mode,runs", [("idle", 1), ("non-daemon", 1), ("daemon", 12)])
def test_interpreter_shutdown_with_a_live_engine(models, mode, runs):
    # A daemon thread may be anywhere in a streaming generation when the
    # interpreter shuts down: run it many times with different timings.
    procs = [subprocess.Popen([sys.executable, "-c", SHUTDOWN_SCRIPT, str(models[0] / "engine_b"), mode,
                               str(0.0005 * i)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(runs)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        assert "exiting" in out
        if mode == "non-daemon":
            assert "finished" in out
