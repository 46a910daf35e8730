import sys

import velk


def test_version():
    assert velk.__version__ == "0.1.0-dev.6"


def test_submodules_are_registered():
    assert sys.modules["velk.eager"] is velk.eager
    assert sys.modules["velk.genai"] is velk.genai


def test_submodules_import_by_dotted_name():
    import importlib

    assert importlib.import_module("velk.genai") is velk.genai
