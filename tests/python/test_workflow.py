"""velk.genai over workflow pipeline packages: load, admission refusals, and
generation through the workflow interpreter."""
import numpy as np
import pytest

from velk.genai import Engine

from conftest import run_model_fixture
from test_genai import settles_at, thread_count

LOAD_HINT = (". Verify the directory contains compatible ONNX graph(s), tokenizer.json, and "
             "inference_metadata.yaml or genai_config.json.")


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    return run_model_fixture(tmp_path_factory, "workflow_packages.py")


def text_of(ids):
    return " ".join(f"t{i}" for i in ids)


def test_pipeline_generates_the_plain_decoders_tokens(packages):
    out, ref = packages
    prompt, n = text_of(ref["prompt"]), len(ref["greedy"])
    plain = Engine.from_dir(out / "plain").generate(prompt, max_tokens=n, temperature=0)
    pipe = Engine.from_dir(out / "pipe")
    events = []
    r = pipe.generate_stream(prompt, lambda text, token, finish: events.append((text, token, finish)),
                             max_tokens=n, temperature=0)
    assert r.token_ids == plain.token_ids == ref["greedy"]
    assert (r.finish_reason, r.text) == ("max_tokens", text_of(ref["greedy"]))
    # Each event carries what its token adds to the text, the separating space included.
    assert events == [(f" t{t}" if i else f"t{t}", t, "max_tokens" if i == n - 1 else None)
                      for i, t in enumerate(ref["greedy"])]
    # A shorter budget stops the loop at its bound; the tokenizer is the package's.
    assert pipe.generate(prompt, max_tokens=3, temperature=0).token_ids == ref["greedy"][:3]
    assert pipe.tokenize(prompt) == ref["prompt"]
    # A component in protobuf text form is admitted and run the same way.
    text_form = Engine.from_dir(out / "pipe_textproto").generate(prompt, max_tokens=n, temperature=0)
    assert text_form.token_ids == ref["greedy"]


def test_the_policys_predicate_ends_the_loop(packages):
    out, ref = packages
    r = Engine.from_dir(out / "pipe_eos").generate(text_of(ref["prompt"]), max_tokens=20, temperature=0)
    assert r.token_ids == ref["greedy"][:3] and r.token_ids[-1] == ref["eos"]
    assert r.finish_reason == "eos_token"


def test_load_refusals_name_the_offending_item(packages):
    out, _ = packages
    cases = {
        "bad_port_dtype":
            "Invalid argument: workflow component 'decoder' output 'logits' declares dtype float16, but the ONNX "
            "graph exposes float32",
        "bad_graph_dtype":
            f"Invalid argument: package admission rejected component 'policy': ONNX graph input 'logits' declares "
            f"unsupported tensor dtype 0 at model path '{out / 'bad_graph_dtype' / 'policy.onnx'}'. How to fix: "
            f"regenerate the package with a valid ONNX graph and native sidecar for component 'policy'",
        # The validator lowers the step tree before admission reads a graph.
        "unknown_component":
            "Invalid argument: Invalid inference metadata: pipeline.workflow lowering failed: workflow invoke "
            "references unknown component 'sampler'",
        "unbound_input": "Invalid argument: workflow invocation of 'decoder' is missing input port 'temperature'",
        "bad_replacement":
            "Invalid argument: replacement component 'alt' semantic port 'scores' is incompatible with 'decoder'",
        "no_loop": "the workflow declares no loop; an autoregressive decoder's token stream is a loop by construction",
        "steps_no_default_value":
            "Invalid argument: Invalid inference metadata: pipeline.workflow.steps.nodes[2].outputs.chosen must map "
            "the default branch exactly when one is declared",
    }
    before = thread_count()
    for name, cause in cases.items():
        path = out / name
        with pytest.raises(ValueError) as info:
            Engine.from_dir(path)
        assert str(info.value) == f'failed to load genai model from "{path}": {cause}{LOAD_HINT}', name
    # Each refused load ended its owner thread: nothing half-built stays behind.
    assert settles_at(before)


def test_engines_run_their_sessions_on_one_shared_thread_pool(packages):
    out, ref = packages
    prompt, n = text_of(ref["prompt"]), len(ref["greedy"])
    first = Engine.from_dir(out / "pipe")
    before = thread_count()
    second = Engine.from_dir(out / "pipe")
    # The second engine's decoder and policy sessions draw on ONNX Runtime's
    # shared intra-op pool: its owner thread is the only new one.
    assert thread_count() == before + 1
    for engine in (first, second, first):
        assert engine.generate(prompt, max_tokens=n, temperature=0).token_ids == ref["greedy"]


def steps_reference(out, prompt, max_new_tokens, modulus=2):
    """The steps package computed with ONNX Runtime, component by component."""
    ort = pytest.importorskip("onnxruntime")
    d = out / "steps"

    def run(name, feeds):
        return ort.InferenceSession(str(d / f"{name}.onnx"), providers=["CPUExecutionProvider"]).run(None, feeds)[0]

    ids = np.array([prompt], np.int64)
    acc = np.array([[0.5, 1.5, 2.5, 3.5]], np.float32)
    for _ in range(max_new_tokens):
        acc = run("add", {"acc": acc, "prompt": ids})
    case = prompt[0] % modulus
    chosen = {0: lambda: run("double", {"x": acc}), 1: lambda: run("plus_ten", {"x": acc})}.get(case, lambda: acc)()
    return run("to_ids", {"x": chosen})[0, :3].tolist()


def test_branches_literals_carries_and_valid_length(packages):
    out, _ = packages
    steps = Engine.from_dir(out / "steps")
    for prompt in ([2, 1], [3, 1, 4]):  # both arms of the branch
        for max_new_tokens in (1, 3):
            r = steps.generate(text_of(prompt), max_tokens=max_new_tokens, temperature=0)
            expected = steps_reference(out, prompt, max_new_tokens)
            assert r.token_ids == expected, (prompt, max_new_tokens)
            assert (r.text, r.finish_reason) == (text_of(expected), "max_tokens")
    # A selector without a case takes the default arm and its output.
    r = Engine.from_dir(out / "steps_default").generate("t5 t1", max_tokens=2, temperature=0)
    assert r.token_ids == steps_reference(out, [5, 1], 2, modulus=3)


def test_turn_refusals_leave_the_engine_usable(packages):
    out, _ = packages
    cases = [
        ("steps_no_case", "t5 t1", "workflow branch has no case '2' and no default"),
        ("steps_zero_loop", "t2 t1", "workflow emit value 'acc_next' is unavailable"),
    ]
    for name, prompt, message in cases:
        engine = Engine.from_dir(out / name)
        with pytest.raises(RuntimeError) as info:
            engine.generate(prompt, max_tokens=2, temperature=0)
        assert str(info.value).startswith(f"text generation failed: {message}. "), str(info.value)
    # The same engine answers the next request.
    engine = Engine.from_dir(out / "steps_no_case")
    with pytest.raises(RuntimeError):
        engine.generate("t5 t1", max_tokens=2, temperature=0)
    assert engine.generate("t3 t1", max_tokens=2, temperature=0).token_ids == steps_reference(out, [3, 1], 2, 3)


def test_stream_over_a_pipeline_equals_generate(packages):
    out, ref = packages
    prompt, n = text_of(ref["prompt"]), len(ref["greedy"])
    pipe = Engine.from_dir(out / "pipe")
    events = []
    streamed = pipe.generate_stream(prompt, lambda *e: events.append(e), max_tokens=n, temperature=0)
    plain = pipe.generate(prompt, max_tokens=n, temperature=0)
    assert (streamed.text, streamed.token_ids, streamed.finish_reason) == (plain.text, plain.token_ids,
                                                                             plain.finish_reason)
    assert [e[1] for e in events] == plain.token_ids and [e[2] for e in events][-2:] == [None, "max_tokens"]


def test_each_generation_from_python_is_a_conversation_of_its_own(packages):
    # The package keeps a session-scoped total; the Python entry points never
    # name a session, so every call starts from the declared initial state.
    out, _ = packages
    engine = Engine.from_dir(out / "session_counter")
    first = engine.generate("t3 t1", max_tokens=2, temperature=0)
    assert first.token_ids == [3, 6] and first.text == "t3 t6"
    assert engine.generate("t3 t1", max_tokens=2, temperature=0).token_ids == [3, 6]


@pytest.mark.parametrize("package", ["pipe", "plain"])
def test_a_stream_the_caller_stops_ends_the_call_and_leaves_the_engine_usable(packages, package):
    # The workflow road and the decoder road (its turn under the token-policy
    # host) deliver events after the committed turn; a raising callback ends
    # the call with its exception.
    out, ref = packages
    prompt, n = text_of(ref["prompt"]), len(ref["greedy"])
    engine = Engine.from_dir(out / package)
    seen = []

    def stop_at_second(text, token, finish):
        seen.append(token)
        if len(seen) == 2:
            raise KeyboardInterrupt("enough")

    with pytest.raises(KeyboardInterrupt, match="enough"):
        engine.generate_stream(prompt, stop_at_second, max_tokens=n, temperature=0)
    assert seen == ref["greedy"][:2]
    r = engine.generate(prompt, max_tokens=n, temperature=0)
    assert r.token_ids == ref["greedy"] and r.finish_reason == "max_tokens"
