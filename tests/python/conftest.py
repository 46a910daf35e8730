"""Shared helpers: tiny ONNX models built with the `onnx` package, and the
generation engine's model directories."""
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"


def make_model(nodes, inputs, outputs, *, initializers=(), opset=17, doc=None, metadata=None, name="g"):
    """Serialized bytes of a one-graph model. `inputs`/`outputs` are
    (name, elem_type, shape) triples."""
    graph = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs],
        list(initializers),
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="velk-tests")
    if doc is not None:
        model.doc_string = doc
    if metadata:
        helper.set_model_props(model, metadata)
    return model.SerializeToString()


def add_bias_model():
    """y = x + [1, 2, 3] for x of shape [2, 3]."""
    bias = helper.make_tensor("b", TensorProto.FLOAT, [3], [1.0, 2.0, 3.0])
    return make_model(
        [helper.make_node("Add", ["x", "b"], ["y"])],
        [("x", TensorProto.FLOAT, [2, 3])],
        [("y", TensorProto.FLOAT, [2, 3])],
        initializers=[bias],
    )


@pytest.fixture
def add_model_path(tmp_path):
    path = tmp_path / "add.onnx"
    path.write_bytes(add_bias_model())
    return path


@pytest.fixture
def x23():
    return np.arange(6, dtype=np.float32).reshape(2, 3)


@pytest.fixture
def two_output_session():
    """x -> (sum = x + x, prod = x * x, keys = x - x) with x float [2]."""
    import velk

    model = make_model(
        [
            helper.make_node("Add", ["x", "x"], ["sum"]),
            helper.make_node("Mul", ["x", "x"], ["prod"]),
            helper.make_node("Sub", ["x", "x"], ["keys"]),
        ],
        [("x", TensorProto.FLOAT, [2])],
        [("sum", TensorProto.FLOAT, [2]), ("prod", TensorProto.FLOAT, [2]), ("keys", TensorProto.FLOAT, [2])],
    )
    return velk.InferenceSession(model)


def save(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path



@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """The engine's tiny model directories and their numpy reference."""
    out = tmp_path_factory.mktemp("engine_models")
    subprocess.run([sys.executable, str(FIXTURES / "engine_models.py"), str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    return out, json.loads((out / "reference.json").read_text())


@pytest.fixture(scope="session")
def ref(models):
    return models[1]
