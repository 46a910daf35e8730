"""velk.genai over packages of the fixture generators, each damaged in one place: a package loads where it
should, or is refused naming the key, file or input at fault; nothing hangs; and an engine loaded before still
generates its reference afterwards. The table runs in a child process under a timeout, so a hang fails."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from test_genai_hostile import extra_added_token, outcome, text_of

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures"


def edit_json(file, edit):
    doc = json.loads(file.read_text())
    edit(doc)
    file.write_text(json.dumps(doc))


def genai_config(edit):
    return lambda path: edit_json(path / "genai_config.json", edit)


def metadata(edit):
    return lambda path: edit_json(path / "inference_metadata.json", edit)


def workflow_input(name, value):
    def edit(doc):
        doc["pipeline"]["workflow"]["inputs"][name]["default"] = value
    return metadata(edit)


def loop_bound_literal(value):
    def edit(doc):
        workflow = doc["pipeline"]["workflow"]
        workflow["inputs"]["huge"] = {"contract": {"dtype": "int64", "shape": []}, "role": {"kind": "opaque"},
                                      "source": {"kind": "literal"}, "required": False, "default": value}
        workflow["steps"][0]["max_iterations"] = "huge"
    return metadata(edit)


def nested_before_publication_mode(depth):
    def edit(doc):
        workflow = doc["pipeline"]["workflow"]
        mode = workflow.pop("publication_mode")
        value = 1
        for _ in range(depth):
            value = [value]
        workflow["inputs"]["start"]["default"] = value
        workflow["publication_mode"] = mode  # after the nesting, where the parse stops
    return metadata(edit)


def transforms(edit):
    return metadata(lambda doc: edit(doc["preprocessing"]["audio"]["transforms"]))


def audio_clip(rate, samples):
    """The audio package's clip replaced by `samples` of silence declared at `rate` Hz."""
    sys.path.insert(0, str(FIXTURES))
    import media_audio as ma
    wav = list(ma.wav_bytes([0.0] * samples, rate))

    def edit(doc):
        clip = doc["pipeline"]["workflow"]["inputs"]["clip"]
        clip["default"], clip["contract"]["shape"] = wav, [len(wav)]
        doc["pipeline"]["workflow"]["components"]["features"]["ports"]["inputs"]["encoded"]["shape"] = [len(wav)]
    return metadata(edit)


def token_offset(model, output, offset):
    """`model`'s `output` shifted by `offset`: the ids it emits move past the vocabulary."""
    def fault(path):
        import numpy as np
        import onnx
        from onnx import helper, numpy_helper
        m = onnx.load(str(path / model))
        for node in m.graph.node:
            node.output[:] = [o + "_raw" if o == output else o for o in node.output]
        m.graph.initializer.append(numpy_helper.from_array(np.array(offset, np.int64), "shift"))
        m.graph.node.append(helper.make_node("Add", [output + "_raw", "shift"], [output]))
        onnx.save(m, str(path / model))
    return fault


def all_of(*faults):
    def fault(path):
        for f in faults:
            f(path)
    return fault


def mkdir(name):
    return lambda path: (path / name).mkdir()


def write(name, data):
    return lambda path: (path / name).write_bytes(data)


def link(name, target):
    def fault(path):
        (path / name).unlink(missing_ok=True)
        os.symlink(target, path / name)
    return fault


def fifo(name):
    def fault(path):
        (path / name).unlink()
        os.mkfifo(path / name)
    return fault


def invalid_utf8(path):
    text = (path / "inference_metadata.json").read_bytes()
    (path / "inference_metadata.json").write_bytes(text[:1] + b"\xff" + text[1:])


def pad_to(n):
    return transforms(lambda t: t.insert(2, {"op": "pad", "target_length": n}))


def artifact_alpha(value):
    return metadata(lambda doc: doc["adapters"]["artifacts"]["alpha"].update(alpha=value))


# name, package (fixture folder / directory), fault, call ("load" or generate keywords), expected exception (None:
# it succeeds) and words its message holds.
CASES = [
    # A default page longer than a short context fits itself to it; a chosen one is refused.
    ("context shorter than the default page", "models/engine_b", genai_config(
        lambda c: c["model"].update(context_length=10)), {"prompt": "ref", "max_tokens": 4}, None, []),
    ("context length beyond its type", "models/engine_b", genai_config(
        lambda c: c["model"].update(context_length=2**64 - 1)), "load", "ValueError",
     ["model.context_length 18446744073709551615 in genai_config.json exceeds 9223372036854775807"]),
    # The first regular file is the document.
    ("directory in the yaml document's place", "workflow/pipe", mkdir("inference_metadata.yaml"),
     {"prompt": "ref", "max_tokens": 3}, None, []),
    ("broken yaml beside a valid json", "workflow/pipe", write("inference_metadata.yaml", b"model: [1,,]\n"), "load",
     "ValueError", ["Parse error", "(in ", "/inference_metadata.yaml)"]),
    ("dangling link in the document's place", "workflow/pipe", link("inference_metadata.json", "gone.json"), "load",
     "ValueError", ["IO error: No such file or directory (", "/inference_metadata.json)"]),
    ("link loop in the document's place", "workflow/pipe", link("inference_metadata.json", "inference_metadata.json"),
     "load", "ValueError", ["IO error: Too many levels of symbolic links (", "/inference_metadata.json)"]),
    ("document that is not UTF-8", "workflow/pipe", invalid_utf8, "load", "ValueError",
     ["IO error: Invalid or incomplete multibyte or wide character (", "/inference_metadata.json at byte 1)"]),
    ("document nested 200 deep", "workflow/pipe", nested_before_publication_mode(200), "load", "ValueError",
     ["recursion limit exceeded at line 1"]),
    # Only a regular file is opened: a FIFO tokenizer.json is no tokenizer, not a wait for a writer.
    ("FIFO tokenizer.json", "workflow/pipe", fifo("tokenizer.json"), "load", None, []),
    # Workflow literals are checked at load and name their input.
    ("literal past int64", "workflow/steps", workflow_input("keep", 2**63), "load", "ValueError",
     ["floating-point workflow literal is incompatible with declared dtype 'int64' (workflow input 'keep')"]),
    ("huge floating-point literal for int64", "workflow/steps", workflow_input("keep", 1e30), "load", "ValueError",
     ["floating-point workflow literal is incompatible with declared dtype 'int64' (workflow input 'keep')"]),
    ("fractional literal for int64", "workflow/steps", workflow_input("keep", 1.5), "load", "ValueError",
     ["floating-point workflow literal is incompatible with declared dtype 'int64' (workflow input 'keep')"]),
    ("string literal", "workflow/steps", workflow_input("keep", "x"), "load", "ValueError",
     ["string literal workflow inputs require an adapter binding (workflow input 'keep')"]),
    ("literal shorter than its contract", "workflow/steps", workflow_input("bias", [0.5, 1.5, 2.5]), "load",
     "ValueError", ["workflow literal declares 3 elements but its contract holds 4 (workflow input 'bias')"]),
    ("literal past float32", "workflow/steps", workflow_input("bias", [1e39, 0, 0, 0]), "load", "ValueError",
     ["floating-point literal 1e+39 exceeds the range of dtype 'float32' (workflow input 'bias')"]),
    # The request's token budget ends a token loop whatever bound the package gives it.
    ("token loop bounded by a literal of 2^40", "workflow/pipe", loop_bound_literal(2**40),
     {"prompt": "ref", "max_tokens": 4}, None, []),
    # Token ids are checked where they enter, against the table the decoder embeds them with, and a prompt
    # against the state it starts: never a Gather failure inside the fused island.
    ("prompt id past the vocabulary in a fused island", "workflow/pipe", extra_added_token,
     {"prompt": "t1 <extra>", "max_tokens": 2}, "RuntimeError",
     ["the prompt (workflow input 'prompt') holds token 64 at position 1, outside the vocabulary of 64 ids that "
      "component 'decoder' input 'input_ids' embeds"]),
    ("policy token past the vocabulary", "workflow/pipe", token_offset("policy.onnx", "token", 64),
     {"prompt": "ref", "max_tokens": 4}, "RuntimeError",
     ["component 'policy' output 'next_ids' (value 'ids_next') emitted token ",
      ", outside the vocabulary of 64 ids that component 'decoder' input 'input_ids' embeds"]),
    ("prompt longer than the state it starts", "workflow/pipe", lambda path: None,
     {"prompt": "t1 " * 1025, "max_tokens": 2}, "RuntimeError",
     ["workflow input 'prompt' starts state 'ids' with 1025 positions on axis 1, above the state's declared maximum "
      "of 1024 ('max_len')"]),
    ("candidate-tree token past the vocabulary", "tree/tree", token_offset("drafter.onnx", "candidate_tokens", 64),
     {"prompt": "ref", "max_tokens": 4}, "RuntimeError",
     ["candidate-tree token ", " is outside target vocabulary 64"]),
    # Adapter scales are applied in float32.
    ("adapter alpha past float32", "adapters/overlay", artifact_alpha(1e39), "load", "ValueError",
     ["adapters.artifacts.alpha.alpha 1e+39 exceeds the float32 range adapter scales are applied in"]),
    # Sizes an audio program derives are bounded before anything is allocated.
    ("audio padded to 10^9 samples", "adapters/audio", pad_to(10**9), {"prompt": "t1 t2", "max_tokens": 8},
     "RuntimeError", ["audio 'pad' transform target_length 1000000000 exceeds the limit of 67108864 samples"]),
    ("audio padded to 2^40 samples", "adapters/audio", pad_to(2**40), {"prompt": "t1 t2", "max_tokens": 8},
     "RuntimeError", ["audio 'pad' transform target_length 1099511627776 exceeds the limit of 67108864 samples"]),
    # A clip declared at 1 Hz would resample its 4000 samples to 64 million: refused by its rate, fitted or not.
    ("audio clip declared at 1 Hz", "adapters/audio", audio_clip(1, 4000), {"prompt": "t1 t2", "max_tokens": 8},
     "RuntimeError", ["sample rate 1 Hz is below the 1000 Hz this program accepts"]),
    ("audio clip declared at 1 Hz, padded", "adapters/audio", all_of(audio_clip(1, 4000), pad_to(800)),
     {"prompt": "t1 t2", "max_tokens": 8}, "RuntimeError", ["sample rate 1 Hz is below the 1000 Hz"]),
]


def run_table(roots, tmp_dir):
    from velk.genai import Engine
    roots, tmp = {k: pathlib.Path(v) for k, v in roots.items()}, pathlib.Path(tmp_dir)
    ref = json.loads((roots["models"] / "reference.json").read_text())
    engine = Engine.from_dir(roots["models"] / "engine_b")

    def reference():
        r = engine.generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=0)
        return r.token_ids == ref["greedy"]

    results = {}
    for name, package, fault, call, _, _ in CASES:
        root, folder = package.split("/")
        path = tmp / name.replace(" ", "_")
        shutil.copytree(roots[root] / folder, path, symlinks=True)
        fault(path)

        def run():
            damaged = Engine.from_dir(path)
            if call != "load":
                prompt = text_of(ref["prompt"]) if call["prompt"] == "ref" else call["prompt"]
                r = damaged.generate(prompt, max_tokens=call["max_tokens"], temperature=0)
                if call["prompt"] == "ref":
                    assert r.token_ids == ref["greedy"][:call["max_tokens"]], r.token_ids
        results[name] = outcome(run) + [reference()]
    return results


@pytest.fixture(scope="module")
def roots(tmp_path_factory):
    out = {}
    for key, script in (("models", "engine_models.py"), ("workflow", "workflow_packages.py"),
                        ("adapters", "workflow_adapters.py"), ("tree", "candidate_tree_packages.py")):
        out[key] = tmp_path_factory.mktemp(key)
        subprocess.run([sys.executable, str(FIXTURES / script), str(out[key])], check=True, stdout=subprocess.DEVNULL)
    return out


def in_child(function, roots, tmp_path, *args):
    """What `function(roots, tmp_path, *args)` of this module returns, run in a child process under a timeout."""
    call = ", ".join(repr(a) for a in ({k: str(v) for k, v in roots.items()}, str(tmp_path), *args))
    script = (f"import json, sys; sys.path.insert(0, {str(HERE)!r}); import test_genai_damaged_packages as t; "
              f"print('RESULTS' + json.dumps(t.{function}({call})))")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULTS")]
    assert child.returncode == 0 and lines, child.stdout[-2000:] + child.stderr[-4000:]
    return json.loads(lines[0][len("RESULTS"):])


def test_damaged_packages_are_refused_by_name_and_leave_generation_intact(roots, tmp_path):
    results = in_child("run_table", roots, tmp_path)
    for name, _, _, _, kind, words in CASES:
        got_kind, message, reference_after = results[name]
        assert got_kind == kind, (name, message)
        for w in words:
            assert w in message, (name, w, message)
        assert "island0_c" not in message and "context length exceeded" not in message, (name, message)
        if "link" in name:  # a broken document is no package without one
            assert "no longer loadable" not in message, (name, message)
        assert reference_after, name


def ones_literal(path, n):
    """Adds to the package an unused int64 literal input of `n` ones, written compactly: two document bytes a value."""
    doc = json.loads((path / "inference_metadata.json").read_text())
    doc["pipeline"]["workflow"]["inputs"]["ones"] = {
        "contract": {"dtype": "int64", "shape": [n]}, "role": {"kind": "opaque"}, "source": {"kind": "literal"},
        "required": False, "default": [1] * n}
    (path / "inference_metadata.json").write_text(json.dumps(doc, separators=(",", ":")))
    return (path / "inference_metadata.json").stat().st_size


def literal_peak(roots, tmp_dir, n):
    """Peak RSS growth (bytes) of loading and running a package with a literal of `n` values, over the peak of the
    same package without it; the document's size; whether both gave the reference tokens."""
    import resource
    from velk.genai import Engine
    roots, tmp = {k: pathlib.Path(v) for k, v in roots.items()}, pathlib.Path(tmp_dir)
    ref = json.loads((roots["models"] / "reference.json").read_text())

    def run(path):
        r = Engine.from_dir(path).generate(text_of(ref["prompt"]), max_tokens=len(ref["greedy"]), temperature=0)
        return r.token_ids == ref["greedy"]

    big = tmp / "large_literal"
    shutil.copytree(roots["workflow"] / "pipe", big)
    size = ones_literal(big, n)
    plain_ok = run(roots["workflow"] / "pipe")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    big_ok = run(big)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return [(after - before) * 1024, size, plain_ok and big_ok]


def test_a_large_workflow_literal_costs_a_bounded_multiple_of_its_document(roots, tmp_path):
    # A million numbers: each was a value record of its own, several copies deep (about 840 bytes a number).
    growth, size, tokens_ok = in_child("literal_peak", roots, tmp_path, 1_000_000)
    assert tokens_ok
    assert growth <= 40 * size, (growth, size)

