"""Writes the simulated decoder used by decode_memo_bench: `layers` blocks, each
with a key and a value cache of shape [1, 1, past, 8] that grows by one row per
step (Concat with the step's new row) and a fixed-shape hidden-state chain.

    .venv/bin/python bench/decode_memo_model.py out.onnx [layers]
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build(layers: int) -> onnx.ModelProto:
    nodes, inits, inputs, outputs = [], [], [], []
    hidden = "hidden"
    inputs.append(helper.make_tensor_value_info("hidden", TensorProto.FLOAT, [1, 1, 8]))
    inits.append(numpy_helper.from_array(np.array([1, 1, 1, 8], dtype=np.int64), "row_shape"))
    rng = np.random.default_rng(0)
    for i in range(layers):
        w = f"w{i}"
        inits.append(numpy_helper.from_array((rng.standard_normal((8, 8)) * 0.3).astype(np.float32), w))
        inits.append(numpy_helper.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), f"b{i}"))
        nodes += [
            helper.make_node("MatMul", [hidden, w], [f"proj{i}"]),
            helper.make_node("Add", [f"proj{i}", f"b{i}"], [f"biased{i}"]),
            helper.make_node("Reshape", [f"biased{i}", "row_shape"], [f"row{i}"]),
            helper.make_node("Neg", [f"row{i}"], [f"vrow{i}"]),
        ]
        for kind, row in (("key", f"row{i}"), ("value", f"vrow{i}")):
            past, present = f"past_{kind}.{i}", f"present_{kind}.{i}"
            inputs.append(helper.make_tensor_value_info(past, TensorProto.FLOAT, [1, 1, "past", 8]))
            nodes.append(helper.make_node("Concat", [past, row], [present], axis=2))
            outputs.append(helper.make_tensor_value_info(present, TensorProto.FLOAT, None))
        nodes += [
            helper.make_node("ReduceMean", [f"present_key.{i}"], [f"mean{i}"], axes=[2], keepdims=0),
            helper.make_node("Reshape", [f"mean{i}", "row_shape"], [f"mrow{i}"]),
            helper.make_node("Flatten", [f"mrow{i}"], [f"flat{i}"], axis=3),
            helper.make_node("Tanh", [f"biased{i}"], [f"act{i}"]),
            helper.make_node("Sigmoid", [f"act{i}"], [f"gate{i}"]),
            helper.make_node("Mul", [f"act{i}", f"gate{i}"], [f"gated{i}"]),
            helper.make_node("Add", [f"gated{i}", hidden], [f"h{i}"]),
        ]
        hidden = f"h{i}"
    nodes.append(helper.make_node("Identity", [hidden], ["out"]))
    outputs.insert(0, helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 1, 8]))
    graph = helper.make_graph(nodes, "decode_memo", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return onnx.shape_inference.infer_shapes(model)


if __name__ == "__main__":
    layers = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    onnx.save(build(layers), sys.argv[1])
