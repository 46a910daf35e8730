"""Builds a tiny ONNX model in a temporary folder and runs it with velk, then
builds a tiny model directory (decoder, tokenizer, genai_config.json) and
generates text from it with velk.genai."""
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper

import velk


def make_model(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])
    bias = helper.make_tensor("b", TensorProto.FLOAT, [3], [1.0, 2.0, 3.0])
    node = helper.make_node("Add", ["x", "b"], ["y"])
    graph = helper.make_graph([node], "example", [x], [y], [bias])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.save(model, path)


def main():
    print(f"velk {velk.__version__}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "example.onnx")
        make_model(path)
        x = np.arange(6, dtype=np.float32).reshape(2, 3)
        sess = velk.InferenceSession(path)
        print("inputs:", sess.get_inputs(), "outputs:", sess.get_outputs())
        (y,) = sess.run(None, {"x": x})
        print("y =", y.tolist())
        assert np.array_equal(y, x + np.array([1, 2, 3], dtype=np.float32))
        # Calling the session returns a VelkValue for a one-output model.
        value = sess(x)
        print(value)
        assert np.array_equal(value.numpy(), y)
    generate_example()


def generate_example():
    fixtures = pathlib.Path(__file__).resolve().parents[1] / "tests" / "fixtures"
    with tempfile.TemporaryDirectory() as tmp:
        # The tiny decoder's model directory: random weights, a 64-word vocabulary.
        subprocess.run([sys.executable, str(fixtures / "engine_models.py"), tmp], check=True,
                       stdout=subprocess.DEVNULL)
        engine = velk.genai.Engine.from_dir(os.path.join(tmp, "engine_b"))
        prompt = "t3 t17 t42 t5 t9"
        print("prompt:", prompt, "->", engine.tokenize(prompt))
        result = engine.generate(prompt, max_tokens=12, temperature=0)
        print("generated:", result.text)
        print(result)


if __name__ == "__main__":
    main()
