"""Writes a model whose nodes call model-local functions, with the outputs
onnxruntime computes for fixed inputs, for the placement tests."""
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

OUT = sys.argv[1]
opsets = [helper.make_opsetid("", 17), helper.make_opsetid("local", 1)]

# AddRelu(x, y) = relu(x + y); Block(a, b) = AddRelu(a, b) * a: Block calls
# a second function, so taking both apart needs two rounds.
add_relu = helper.make_function("local", "AddRelu", ["x", "y"], ["z"],
                                [helper.make_node("Add", ["x", "y"], ["t"]),
                                 helper.make_node("Relu", ["t"], ["z"])], opsets)
block = helper.make_function("local", "Block", ["a", "b"], ["o"],
                             [helper.make_node("AddRelu", ["a", "b"], ["s"], domain="local"),
                              helper.make_node("Mul", ["s", "a"], ["o"])], opsets)


def f32(name):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [2, 3])


w = np.array([[0.5, -1.0, 2.0], [0.25, 0.0, -3.5]], dtype=np.float32)
graph = helper.make_graph(
    [helper.make_node("Block", ["X", "Y"], ["O"], domain="local", name="block0"),
     helper.make_node("Sigmoid", ["O"], ["Q"], name="sig0"),
     helper.make_node("Sub", ["Q", "W"], ["R"], name="sub0")],
    "g", [f32("X"), f32("Y")], [f32("R"), f32("O")],
    initializer=[numpy_helper.from_array(w, "W")], value_info=[f32("Q")])
model = helper.make_model(graph, opset_imports=opsets, functions=[add_relu, block])
model.ir_version = 9
onnx.checker.check_model(model)
onnx.save(model, os.path.join(OUT, "functions.onnx"))

x = np.array([[1.0, -2.0, 3.0], [-0.5, 0.75, 4.0]], dtype=np.float32)
y = np.array([[-1.5, 1.0, 0.5], [2.0, -3.0, 0.125]], dtype=np.float32)
sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
r, o = sess.run(["R", "O"], {"X": x, "Y": y})
for name, arr in (("X", x), ("Y", y), ("R", r), ("O", o)):
    arr.astype(np.float32).tofile(os.path.join(OUT, f"functions_{name}.bin"))
