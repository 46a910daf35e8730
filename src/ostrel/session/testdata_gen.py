"""Writes the small ONNX models of the session tests into the given folder."""
import os
import sys

import numpy as np
import onnx
from google.protobuf import text_format
from onnx import TensorProto, helper, numpy_helper

OUT = sys.argv[1]


def save(model, name):
    onnx.save(model, os.path.join(OUT, name))


def model(nodes, inputs, outputs, inits=(), opsets=(("", 17),), **kw):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(inits))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets], **kw)
    m.ir_version = 9
    return m


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


# Z = X + Y, all static.
add = model([helper.make_node("Add", ["X", "Y"], ["Z"], name="add0")],
            [f32("X", [2, 3]), f32("Y", [2, 3])], [f32("Z", [2, 3])],
            producer_name="velk-tests", doc_string="adds two tensors")
add.metadata_props.add(key="purpose", value="test")
save(add, "add.onnx")
with open(os.path.join(OUT, "add.textproto"), "w") as f:
    f.write(text_format.MessageToString(add))
with open(os.path.join(OUT, "mixed.TextProto"), "w") as f:
    f.write(text_format.MessageToString(add))
with open(os.path.join(OUT, "add.pbtxt"), "w") as f:
    f.write(text_format.MessageToString(add))
with open(os.path.join(OUT, "not_utf8.textproto"), "wb") as f:
    f.write(b"ir_version: 9\n# \xff\xfe\n")

# The same with a symbolic batch dimension.
save(model([helper.make_node("Relu", ["X"], ["Z"])], [f32("X", ["N", 3])], [f32("Z", ["N", 3])]),
     "symbolic.onnx")

# An operator no provider has.
save(model([helper.make_node("Foo", ["X"], ["Z"], domain="com.example", name="foo0")],
           [f32("X", [2])], [f32("Z", [2])], opsets=(("", 17), ("com.example", 1))), "custom_op.onnx")

# Two MatMul siblings on one input, each feeding a Relu.
rng = np.random.default_rng(0)
w1 = numpy_helper.from_array(rng.standard_normal((4, 3)).astype(np.float32), "W1")
w2 = numpy_helper.from_array(rng.standard_normal((4, 5)).astype(np.float32), "W2")
save(model([helper.make_node("MatMul", ["X", "W1"], ["A"]), helper.make_node("MatMul", ["X", "W2"], ["B"]),
            helper.make_node("Relu", ["A"], ["RA"]), helper.make_node("Relu", ["B"], ["RB"])],
           [f32("X", [2, 4])], [f32("RA", [2, 3]), f32("RB", [2, 5])], inits=[w1, w2]), "siblings.onnx")

# An EPContext node that no provider serves.
ctx = helper.make_node("EPContext", ["X"], ["Z"], domain="com.microsoft", name="ctx0", source="acme",
                       ep_cache_context=b"blob", embed_mode=1, main_context=1)
save(model([ctx], [f32("X", [2])], [f32("Z", [2])], opsets=(("", 17), ("com.microsoft", 1))), "ep_context.onnx")

# An If whose branches declare different output counts.
then_g = helper.make_graph([helper.make_node("Identity", ["X"], ["T0"])], "then", [], [f32("T0", [2])])
else_g = helper.make_graph([helper.make_node("Identity", ["X"], ["E0"]), helper.make_node("Identity", ["X"], ["E1"])],
                           "else", [], [f32("E0", [2]), f32("E1", [2])])
cond = helper.make_tensor_value_info("C", TensorProto.BOOL, [])
save(model([helper.make_node("If", ["C"], ["Z"], then_branch=then_g, else_branch=else_g)],
           [cond, f32("X", [2])], [f32("Z", [2])]), "if_mismatch.onnx")

with open(os.path.join(OUT, "garbage.onnx"), "wb") as f:
    f.write(b"\xff\xff\xff\xff not a model")

# A Float16 weight in an external file (at offset 0 of its mapping).
wh = numpy_helper.from_array(np.ones((4, 3), dtype=np.float16), "WH")
ext = model([helper.make_node("MatMul", ["X", "WH"], ["Z"])],
            [helper.make_tensor_value_info("X", TensorProto.FLOAT16, [2, 4])],
            [helper.make_tensor_value_info("Z", TensorProto.FLOAT16, [2, 3])], inits=[wh])
onnx.save_model(ext, os.path.join(OUT, "external.onnx"), save_as_external_data=True,
                all_tensors_to_one_file=True, location="external.bin", size_threshold=0)
