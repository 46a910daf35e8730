"""velk.genai under hostile input: each refusal names its cause, nothing hangs or panics, and the engine
still generates the reference afterwards. The table runs in a child process under an address-space limit,
so a refusal that allocates first shows up as a failure instead of passing on a large machine."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
# Address space, not resident memory: every worker thread reserves its stack, so the limit grows with the cores.
MEMORY_LIMIT = max(2 << 30, (os.cpu_count() or 1) * (256 << 20))
U64_RANGE = "expected one from 0 to 18446744073709551615"


def text_of(ids):
    return " ".join(f"t{i}" for i in ids)


# ---- packages with one fault each (run in the child) -----------------------------------------


def copy_of(models, name):
    def make(tmp):
        path = tmp / name
        shutil.copytree(models / "engine_b", path)
        return path
    return make


def with_genai_config(text):
    def fault(path):
        (path / "genai_config.json").write_text(text)
    return fault


def with_decoder_edit(edit):
    def fault(path):
        import onnx
        model = onnx.load(path / "decoder.onnx")
        edit(model)
        onnx.save(model, path / "decoder.onnx")
    return fault


def unknown_opset(model):
    model.opset_import[0].version = 99


def unknown_custom_op(model):
    import onnx.helper
    model.graph.node[0].op_type, model.graph.node[0].domain = "NoSuchOp", "com.example"
    model.opset_import.append(onnx.helper.make_opsetid("com.example", 1))


def extra_added_token(path):
    spec = json.loads((path / "tokenizer.json").read_text())
    spec["added_tokens"].append({"id": 64, "content": "<extra>", "single_word": False, "lstrip": False,
                                 "rstrip": False, "normalized": False, "special": False})
    (path / "tokenizer.json").write_text(json.dumps(spec))


def tokenizer_link_loop(path):
    (path / "tokenizer.json").unlink()
    os.symlink("tokenizer.json", path / "tokenizer.json")


# name, fault applied to a copy of engine_b (or None), the call, expected exception, words it must hold.
LOAD_CASES = [
    ("genai_config syntax", with_genai_config('{"model": {"bos_token_id": 1,,}}'), {}, "ValueError",
     ["declares no pipeline.workflow", "genai_config.json", "key must be a string at line 1 column 30"]),
    ("genai_config duplicate key", with_genai_config('{"model": {"context_length": 5, "context_length": 6}}'), {},
     "ValueError", ["declares no pipeline.workflow", "duplicate field `context_length` at line 1 column 48"]),
    ("genai_config wrong type", with_genai_config('{"model": {"context_length": "x"}}'), {}, "ValueError",
     ["declares no pipeline.workflow", 'invalid type: string "x"', "line 1 column 32"]),
    ("genai_config nested brackets", with_genai_config("[" * 100_000), {}, "ValueError",
     ["declares no pipeline.workflow", "recursion limit exceeded at line 1 column 128"]),
    ("unknown opset", with_decoder_edit(unknown_opset), {}, "ValueError",
     ["ONNX Runtime could not load this model", "Failed to load ORT session", "opset"]),
    ("unknown custom op", with_decoder_edit(unknown_custom_op), {}, "ValueError",
     ["Failed to load ORT session", "com.example:NoSuchOp(-1) is not a registered function/op"]),
    ("tokenizer.json in a link loop", tokenizer_link_loop, {}, "ValueError",
     ["cannot read", "tokenizer.json: Too many levels of symbolic links"]),
    ("page size above the context", None, {"page_size": 10**6}, "ValueError",
     ["page_size 1000000 exceeds the model's context length of 1024 tokens"]),
    ("huge page size", None, {"page_size": 5_000_000}, "ValueError",
     ["page_size 5000000 exceeds the model's context length of 1024 tokens"]),
    ("negative page size", None, {"page_size": -1}, "OverflowError",
     ["from_dir() argument 'page_size' is out of range: got a negative integer", U64_RANGE]),
]

GENERATE_CASES = [
    ("negative max_tokens", {"max_tokens": -1}, "OverflowError",
     ["generate() argument 'max_tokens' is out of range: got a negative integer", U64_RANGE]),
    ("huge top_k", {"top_k": 2**64}, "OverflowError",
     ["generate() argument 'top_k' is out of range: got a too large integer", U64_RANGE]),
    ("negative seed", {"seed": -5}, "OverflowError", ["argument 'seed' is out of range"]),
]


def outcome(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the child reports every exception to the parent
        return [type(e).__name__, str(e)]
    return [None, ""]


def run_table(models_dir, tmp_dir):
    """Runs every case; after each, the loaded engine must still give the greedy reference."""
    from velk.genai import Engine
    models, tmp = pathlib.Path(models_dir), pathlib.Path(tmp_dir)
    ref = json.loads((models / "reference.json").read_text())
    engine = Engine.from_dir(models / "engine_b")

    def reference():
        r = engine.generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=0)
        return r.token_ids == ref["greedy"]

    results = {}
    for name, fault, kwargs, _, _ in LOAD_CASES:
        path = models / "engine_b"
        if fault is not None:
            path = copy_of(models, name.replace(" ", "_"))(tmp)
            fault(path)
        results[name] = outcome(lambda: Engine.from_dir(path, **kwargs)) + [reference()]
    for name, kwargs, _, _ in GENERATE_CASES:
        results[name] = outcome(lambda: engine.generate("t1", **kwargs)) + [reference()]

    # An added token the model has no embedding row for, in a prompt.
    extra = copy_of(models, "extra_token")(tmp)
    extra_added_token(extra)
    extra_engine = Engine.from_dir(extra)
    results["prompt id outside the vocabulary"] = outcome(lambda: extra_engine.generate("t1 <extra>")) + [reference()]
    return results


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit allows")
def test_hostile_inputs_under_a_memory_limit(models, tmp_path):
    script = (f"import json, resource, sys; sys.path.insert(0, {str(HERE)!r}); "
              f"resource.setrlimit(resource.RLIMIT_AS, ({MEMORY_LIMIT}, {MEMORY_LIMIT})); "
              f"import test_genai_hostile as t; "
              f"print('RESULTS' + json.dumps(t.run_table({str(models[0])!r}, {str(tmp_path)!r})))")
    # numpy's BLAS (the onnx package's) reserves buffers per thread: one thread fits the limit.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, env=env)
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULTS")]
    assert child.returncode == 0 and lines, child.stdout[-2000:] + child.stderr[-4000:]
    results = json.loads(lines[0][len("RESULTS"):])
    expected = [(name, kind, words) for name, _, _, kind, words in LOAD_CASES]
    expected += [(name, kind, words) for name, _, kind, words in GENERATE_CASES]
    expected.append(("prompt id outside the vocabulary", "RuntimeError",
                     ["prompt token id 64 is outside the model's vocabulary of 64 tokens"]))
    for name, kind, words in expected:
        got_kind, message, reference_after = results[name]
        assert got_kind == kind, (name, got_kind, message)
        for w in words:
            assert w in message, (name, w, message)
        assert reference_after, name


def test_non_utf8_directory_names(models, ref, tmp_path):
    from velk.genai import Engine
    raw = os.fsencode(tmp_path) + b"/model-\xff"
    shutil.copytree(models[0] / "engine_b", os.fsdecode(raw))
    for arg in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
        r = Engine.from_dir(arg).generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=0)
        assert r.token_ids == ref["greedy"]
    with pytest.raises(FileNotFoundError, match=r"model-\\xff-missing"):
        Engine.from_dir(raw + b"-missing")


def test_tiny_temperatures_give_the_greedy_tokens(models, ref):
    from velk.genai import Engine
    engine = Engine.from_dir(models[0] / "engine_b")
    for temperature in (1e-45, 1e-38, 1e-30):
        for seed in (0, 1, 7, 12345):
            r = engine.generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=temperature,
                                seed=seed)
            assert r.token_ids == ref["greedy"], (temperature, seed)


def test_an_engine_from_the_parent_refuses_at_once_after_fork(models, ref):
    from velk.genai import Engine
    engine = Engine.from_dir(models[0] / "engine_b")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave without running the parent's cleanup
        try:
            os.close(read_end)
            try:
                engine.generate("t1", max_tokens=1)
                message = "no error"
            except RuntimeError as e:
                message = str(e)
            os.write(write_end, message.encode())
            del engine  # dropping it must not wait for the parent's thread either
            os.write(write_end, b"|dropped")
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + 60
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            pytest.fail("the forked child hung")
        time.sleep(0.05)
    with os.fdopen(read_end, "rb") as f:
        report = f.read().decode()
    assert report == ("velk genai Engine was created in another process: its owner thread does not exist after "
                      "os.fork(); create the Engine in the process that uses it|dropped")
    r = engine.generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=0)
    assert r.token_ids == ref["greedy"]
