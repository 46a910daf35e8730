import importlib
import inspect
import sys

import pytest

import velk


def test_version_and_doc():
    assert velk.__version__ == "0.1.0-dev.6"
    assert velk.__doc__ == (
        "velk \u2014 Python bindings for ONNX inference, eager op dispatch, and generative AI."
    )


def test_all_starts_with_version_and_doc():
    assert velk.__all__[:2] == ["__version__", "__doc__"]
    for name in velk.__all__:
        assert hasattr(velk, name), name


def test_submodules_are_registered_under_dotted_names():
    assert sys.modules["velk.eager"] is velk.eager
    assert importlib.import_module("velk.genai") is velk.genai
    assert velk.eager.__name__ == "eager"
    assert velk.eager.__doc__ == "Single-op eager execution over numpy-compatible arrays."
    assert velk.eager.LATEST_ONNX_OPSET == 26


def test_get_available_providers():
    assert velk.get_available_providers() == ["CPUExecutionProvider"]
    assert velk.get_available_providers() is not velk.get_available_providers()
    assert velk.get_available_providers.__module__ == "velk"
    assert str(inspect.signature(velk.get_available_providers)) == "()"


@pytest.mark.parametrize("name", ["NodeArg", "ModelMetadata", "Outputs"])
def test_module_made_classes_cannot_be_created_or_subclassed(name):
    cls = getattr(velk, name)
    assert cls.__module__ == "velk"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
