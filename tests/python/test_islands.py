"""Execution islands through velk.genai: the fused generation loop of a
workflow package against onnxruntime running its components one after the
other, and the load log of a declined fusion."""
import json
import pathlib
import subprocess
import sys

import pytest

from velk.genai import Engine

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
import workflow_packages as wp  # noqa: E402


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    out = tmp_path_factory.mktemp("islands")
    for script, sub in (("workflow_packages.py", "workflow"), ("island_packages.py", "islands")):
        subprocess.run([sys.executable, str(FIXTURES / script), str(out / sub)], check=True, stdout=subprocess.DEVNULL)
    return out


def test_the_fused_loop_generates_what_the_unfused_components_do(packages):
    ref = json.loads((packages / "workflow" / "reference.json").read_text())
    pipe = packages / "workflow" / "pipe"
    n = len(ref["greedy"])
    expected = wp.unfused_generator(pipe, ref["prompt"])(n)
    engine = Engine.from_dir(pipe)
    prompt = " ".join(f"t{i}" for i in ref["prompt"])
    # The second generation runs on the stable bindings the first one built.
    for _ in range(2):
        assert engine.generate(prompt, max_tokens=n, temperature=0).token_ids == expected


@pytest.mark.parametrize("package, reason", [
    ("pair_external", "file-backed external-data fusion requires ORT-managed CUDA graph capture"),
    ("opset_clash", "component 'head' imports opset domain '' at version 18, but the island already uses version 17; "
                    "convert artifacts to one opset before fusion"),
])
def test_a_declined_fusion_is_in_the_load_log(packages, capfd, package, reason):
    Engine.from_dir(packages / "islands" / package)
    err = capfd.readouterr().err
    assert f"[corvane-warning] workflow execution-island fusion declined: {reason} components=[embed, head]" in err
