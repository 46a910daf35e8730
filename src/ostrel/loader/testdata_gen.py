"""Writes the small ONNX models that the loader tests read.

Usage: testdata_gen.py OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from google.protobuf import text_format
from onnx import TensorProto, helper, numpy_helper
from onnx.external_data_helper import convert_model_to_external_data

OPSETS = [helper.make_opsetid("", 18)]


def save(model, path, check=True):
    if check:
        onnx.checker.check_model(model)
    onnx.save_model(model, path)


def external(out):
    """Two initializers in one external file, one inline initializer."""
    d = os.path.join(out, "ext")
    os.makedirs(d, exist_ok=True)
    w1 = numpy_helper.from_array(np.arange(256, dtype=np.float32).reshape(16, 16), "W1")
    w2 = numpy_helper.from_array(np.full((16, 16), 2.0, dtype=np.float32), "W2")
    c = numpy_helper.from_array(np.ones(16, dtype=np.float32), "C")
    graph = helper.make_graph(
        [
            helper.make_node("Add", ["X", "W1"], ["T"], name="add"),
            helper.make_node("Mul", ["T", "W2"], ["U"], name="mul"),
            helper.make_node("Add", ["U", "C"], ["Y"], name="bias"),
        ],
        "ext",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [16, 16])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [16, 16])],
        initializer=[w1, w2, c],
    )
    model = helper.make_model(graph, opset_imports=OPSETS)
    onnx.checker.check_model(model)
    convert_model_to_external_data(model, all_tensors_to_one_file=True, location="weights.bin", size_threshold=512)
    onnx.save_model(model, os.path.join(d, "model.onnx"))

    # Same weights, but a node reads a name nothing produces: the load fails
    # after the weights were mapped.
    bad = onnx.ModelProto()
    bad.CopyFrom(model)
    bad.graph.node.append(helper.make_node("Relu", ["ghost"], ["G"], name="dangling"))
    bad.graph.output.append(helper.make_tensor_value_info("G", TensorProto.FLOAT, None))
    onnx.save_model(bad, os.path.join(d, "dangling.onnx"))


def functions(out):
    """Nested model-local functions with attribute references and a default,
    then a bias from an initializer."""
    ref = helper.make_attribute_ref("alpha", onnx.AttributeProto.FLOAT)
    ref.ref_attr_name = "alpha"
    leaky = helper.make_node("LeakyRelu", ["x"], ["y"])
    leaky.attribute.append(ref)
    g = helper.make_function("custom", "G", ["x"], ["y"], [leaky], OPSETS, attributes=["alpha"])

    fwd = helper.make_attribute_ref("alpha", onnx.AttributeProto.FLOAT)
    fwd.ref_attr_name = "scale"
    call_g = helper.make_node("G", ["x"], ["t"], domain="custom")
    call_g.attribute.append(fwd)
    relu = helper.make_node("Relu", ["t"], ["y"], name="relu")
    f = helper.make_function(
        "custom",
        "F",
        ["x"],
        ["y"],
        [call_g, relu],
        OPSETS + [helper.make_opsetid("custom", 1)],
        attribute_protos=[helper.make_attribute("scale", 0.1)],
    )
    graph = helper.make_graph(
        [
            helper.make_node("F", ["X"], ["A"], domain="custom", name="call_a", scale=0.25),
            helper.make_node("F", ["A"], ["Z"], domain="custom", name="call_b"),
            helper.make_node("Add", ["Z", "B"], ["Y"], name="bias"),
        ],
        "functions",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [4])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [4])],
        [numpy_helper.from_array(np.array([1, 2, 3, 4], dtype=np.float32), "B")],
    )
    model = helper.make_model(
        graph, opset_imports=OPSETS + [helper.make_opsetid("custom", 1)], functions=[f, g]
    )
    save(model, os.path.join(out, "functions.onnx"))


def control_flow(out):
    """If, Loop and Scan with subgraphs that read outer values."""
    then_g = helper.make_graph(
        [helper.make_node("Add", ["X", "K"], ["t_out"])],
        "then",
        [],
        [helper.make_tensor_value_info("t_out", TensorProto.FLOAT, [2])],
    )
    else_g = helper.make_graph(
        [helper.make_node("Sub", ["X", "K"], ["e_out"])],
        "else",
        [],
        [helper.make_tensor_value_info("e_out", TensorProto.FLOAT, [2])],
    )
    loop_body = helper.make_graph(
        [
            helper.make_node("Identity", ["cond_in"], ["cond_out"]),
            helper.make_node("Add", ["acc_in", "K"], ["acc_out"]),
        ],
        "loop_body",
        [
            helper.make_tensor_value_info("iter", TensorProto.INT64, []),
            helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
            helper.make_tensor_value_info("acc_in", TensorProto.FLOAT, [2]),
        ],
        [
            helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
            helper.make_tensor_value_info("acc_out", TensorProto.FLOAT, [2]),
        ],
    )
    scan_body = helper.make_graph(
        [
            helper.make_node("Add", ["s_in", "x_t"], ["s_out"]),
            helper.make_node("Identity", ["s_out"], ["y_t"]),
        ],
        "scan_body",
        [
            helper.make_tensor_value_info("s_in", TensorProto.FLOAT, [2]),
            helper.make_tensor_value_info("x_t", TensorProto.FLOAT, [2]),
        ],
        [
            helper.make_tensor_value_info("s_out", TensorProto.FLOAT, [2]),
            helper.make_tensor_value_info("y_t", TensorProto.FLOAT, [2]),
        ],
    )
    graph = helper.make_graph(
        [
            helper.make_node("If", ["B"], ["I"], name="if", then_branch=then_g, else_branch=else_g),
            helper.make_node("Loop", ["N", "B", "I"], ["L"], name="loop", body=loop_body),
            helper.make_node("Scan", ["L", "XS"], ["S", "SY"], name="scan", body=scan_body, num_scan_inputs=1),
        ],
        "control_flow",
        [
            helper.make_tensor_value_info("X", TensorProto.FLOAT, [2]),
            helper.make_tensor_value_info("B", TensorProto.BOOL, []),
            helper.make_tensor_value_info("N", TensorProto.INT64, []),
            helper.make_tensor_value_info("XS", TensorProto.FLOAT, [3, 2]),
        ],
        [
            helper.make_tensor_value_info("S", TensorProto.FLOAT, [2]),
            helper.make_tensor_value_info("SY", TensorProto.FLOAT, [3, 2]),
        ],
        initializer=[numpy_helper.from_array(np.array([1.0, 2.0], dtype=np.float32), "K")],
    )
    model = helper.make_model(graph, opset_imports=OPSETS)
    save(model, os.path.join(out, "control_flow.onnx"))
    with open(os.path.join(out, "control_flow.TextProto"), "w", encoding="utf-8") as f:
        f.write(text_format.MessageToString(model))


def sparse(out):
    """A sparse Constant and a sparse initializer."""
    values = numpy_helper.from_array(np.array([1.0, 2.0, 3.0], dtype=np.float32), "sv")
    indices = numpy_helper.from_array(np.array([0, 4, 9], dtype=np.int64), "si")
    sp = helper.make_sparse_tensor(values, indices, [10])
    init_values = numpy_helper.from_array(np.array([5.0], dtype=np.float32), "S")
    init_indices = numpy_helper.from_array(np.array([1], dtype=np.int64), "S_idx")
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["Y"], name="const", sparse_value=sp)],
        "sparse",
        [],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [10])],
        sparse_initializer=[helper.make_sparse_tensor(init_values, init_indices, [4])],
    )
    save(helper.make_model(graph, opset_imports=OPSETS), os.path.join(out, "sparse.onnx"))


def cycle(out):
    """Two nodes feeding each other: structurally invalid."""
    graph = helper.make_graph(
        [
            helper.make_node("Add", ["X", "B"], ["A"], name="a"),
            helper.make_node("Relu", ["A"], ["B"], name="b"),
        ],
        "cycle",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("B", TensorProto.FLOAT, [2])],
    )
    save(helper.make_model(graph, opset_imports=OPSETS), os.path.join(out, "cycle.onnx"), check=False)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    external(out)
    functions(out)
    control_flow(out)
    sparse(out)
    cycle(out)


if __name__ == "__main__":
    main()
