"""velk.genai over workflow packages that run the built-in adapters: media
preprocessing into tiny encoders, grammar guidance, telemetry, and the
refusals of encoded video and damaged media."""
import json
import pathlib
import resource
import subprocess
import sys

import pytest

from velk.genai import Engine

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
GENERATION_HINT = (". Verify the prompt fits the model context, generation parameters are valid, and the model "
                   "directory contains matching ONNX graphs, metadata/config, and tokenizer files.")


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    out = tmp_path_factory.mktemp("workflow_adapters")
    subprocess.run([sys.executable, str(FIXTURES / "workflow_adapters.py"), str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    return out, json.loads((out / "reference.json").read_text())


def generate(engine, prompt="t1 t2"):
    return engine.generate(prompt, max_tokens=8, temperature=0).token_ids


def test_media_reaches_the_encoders_as_their_contracts_declare(packages):
    # The encoders' arg maxes were chosen to win by more than one 8-bit
    # rounding step (images) or the log-mel tolerance (audio) can move them,
    # so equal tokens mean the encoder input matched the numpy reference.
    out, ref = packages
    assert generate(Engine.from_dir(out / "vision")) == ref["vision"]  # patch tokens, then height and width
    assert generate(Engine.from_dir(out / "audio")) == ref["audio"]  # frame tokens, then the valid frame count


def grammar_reference(table, prompt, width=2):
    """The lookahead row: consume while allowed, then what the state allows next."""
    state, consumed = 0, 0
    for token in prompt[:width]:
        nxt = table[str(state)].get(str(token))
        if nxt is None:
            break
        state, consumed = nxt, consumed + 1
    allowed = sorted(int(t) for t in table[str(state)])
    forced = allowed[0] if len(allowed) == 1 else 0
    return [forced, consumed, state, int(len(allowed) == 1)]


def test_grammar_guidance_forces_the_tables_only_token(packages):
    out, ref = packages
    engine = Engine.from_dir(out / "grammar")
    for prompt in ([1, 3], [2, 7], [1, 5], [9, 1]):
        expected = grammar_reference(ref["grammar"], prompt)
        assert generate(engine, " ".join(f"t{t}" for t in prompt)) == expected, prompt
    assert generate(engine, "t1 t3") == [5, 1, 1, 1]  # state 1 allows only t5


def test_telemetry_records_a_timestamp_and_an_elapsed_time(packages):
    out, _ = packages
    # [timestamp >= 0, 0 <= duration_ms < 60000]
    assert generate(Engine.from_dir(out / "telemetry")) == [1, 1]


def test_adapter_refusals_leave_the_engine_usable(packages):
    out, _ = packages
    cases = [
        ("video", "t1 t2",
         "encoded video-container decode and temporal sampling are not implemented; use the grouped frame-sequence "
         "preprocessing API with ordered encoded frames, or provide a supported video decoder adapter"),
        ("vision_truncated", "t1 t2", "grouped media preprocessing failed: failed to decode image 0: invalid PNG: "
                                      "file is truncated"),
        ("vision_bomb", "t1 t2", "grouped media preprocessing failed: failed to decode image 0: image dimensions "
                                 "100000x100000 contain 10000000000 pixels, exceeding the decoder limit of 16777216; "
                                 "resize the image before preprocessing"),
        ("vision_magic", "t1 t2", "grouped media preprocessing failed: failed to decode image 0: unrecognised image "
                                  "format: expected PNG or JPEG content"),
        ("grammar_commit", "t1 t3", "workflow grammar commit adapter 'guide' rejected token 3 at row 0, position 1"),
    ]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for name, prompt, message in cases:
        engine = Engine.from_dir(out / name)
        with pytest.raises(RuntimeError) as info:
            generate(engine, prompt)
        assert str(info.value) == f"text generation failed: {message}{GENERATION_HINT}", name
    # The 10-gigapixel header was refused before anything was allocated for it.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 * 1024  # KiB
    # The committing grammar accepts a prompt its table allows, on the same engine.
    engine = Engine.from_dir(out / "grammar_commit")
    with pytest.raises(RuntimeError):
        generate(engine, "t1 t3")
    assert generate(engine, "t1 t5") == [0, 2, 2, 0]
