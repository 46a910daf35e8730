"""velk.genai: Engine on its owner thread, generate, generate_stream, tokenize."""
import pathlib
import sys
import time

import pytest

import velk
import velk.genai as genai
from velk.genai import Engine, GenerateResult


def owner_threads():
    """Threads of this process named like an engine's owner thread."""
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # the thread ended while we looked
    return names.count("velk-genai")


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


def test_failed_load_names_the_directory_and_leaves_no_thread(tmp_path):
    (tmp_path / "README").write_text("no model here")
    before = owner_threads()
    with pytest.raises(ValueError) as info:
        Engine.from_dir(tmp_path)
    message = str(info.value)
    assert message.startswith(f'failed to load genai model from "{tmp_path}": ')
    assert message.endswith(". Verify the directory contains compatible ONNX graph(s), tokenizer.json, and "
                            "inference_metadata.yaml or genai_config.json.")
    # The owner thread of a failed load ends by itself.
    for _ in range(200):
        if owner_threads() == before:
            break
        time.sleep(0.01)
    assert owner_threads() == before
