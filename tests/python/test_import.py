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


def test_all_lists_the_namespace_in_order():
    assert velk.__all__ == [
        "__version__",
        "__doc__",
        "InferenceSession",
        "NodeArg",
        "ModelMetadata",
        "Outputs",
        "BoundSession",
        "VelkValue",
        "eager",
        "genai",
        "_dlpack_import_data_ptr",
        "get_available_providers",
        "_dlpack_import_drop_on_thread",
        "load",
    ]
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
    first = velk.get_available_providers()
    first.append("changed")
    assert velk.get_available_providers() == ["CPUExecutionProvider"]
    assert velk.get_available_providers.__module__ == "velk"
    assert str(inspect.signature(velk.get_available_providers)) == "()"


def test_function_and_class_signatures():
    assert velk.load.__module__ == "velk"
    assert str(inspect.signature(velk.load)) == "(path, *, device=None, providers=None)"
    assert str(inspect.signature(velk.InferenceSession)) == "(path_or_bytes, providers=None)"
    assert str(inspect.signature(velk.InferenceSession.run)) == "(self, /, output_names, input_feed)"
    assert str(inspect.signature(velk.VelkValue.__dlpack__)) == (
        "(self, /, stream=None, max_version=None, dl_device=None, copy=None)"
    )
    assert str(inspect.signature(velk._dlpack_import_data_ptr)) == "(obj)"


@pytest.mark.parametrize("name", ["NodeArg", "ModelMetadata", "Outputs", "BoundSession", "VelkValue"])
def test_module_made_classes_cannot_be_created(name):
    cls = getattr(velk, name)
    assert cls.__module__ == "velk"
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    "name", ["InferenceSession", "NodeArg", "ModelMetadata", "Outputs", "BoundSession", "VelkValue"]
)
def test_no_class_can_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(velk, name),), {})
