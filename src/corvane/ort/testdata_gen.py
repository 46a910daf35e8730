"""Writes the small models of the ONNX Runtime backend tests into a folder,
with inputs and the outputs that onnxruntime's Python package gives for them
(raw little-endian bytes, one file per tensor)."""
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
from google.protobuf import text_format
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(7)


def model(nodes, inputs, outputs, initializers=(), opset=17):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 9
    onnx.checker.check_model(m)
    return m


def run_reference(name, m, feeds):
    src = m if isinstance(m, str) else m.SerializeToString()
    sess = ort.InferenceSession(src, providers=["CPUExecutionProvider"])
    for k, v in feeds.items():
        v.tofile(os.path.join(out, f"{name}.{k}.bin"))
    for o, v in zip(sess.get_outputs(), sess.run(None, feeds)):
        np.asarray(v).tofile(os.path.join(out, f"{name}.out.{o.name}.bin"))


# One two-input model per element type: y = op(a, b), z = op2(a, b).
cases = {
    "f32": (TensorProto.FLOAT, np.float32, "Mul", "Sub", [2, 3]),
    "f16": (TensorProto.FLOAT16, np.float16, "Add", "Mul", [4]),
    "i64": (TensorProto.INT64, np.int64, "Mul", "Sub", [3, 2]),
    "bool": (TensorProto.BOOL, np.bool_, "And", "Xor", [5]),
}
for name, (et, dt, op1, op2, shape) in cases.items():
    m = model(
        [helper.make_node(op1, ["a", "b"], ["y"]), helper.make_node(op2, ["a", "b"], ["z"])],
        [helper.make_tensor_value_info("a", et, shape), helper.make_tensor_value_info("b", et, shape)],
        [helper.make_tensor_value_info("y", et, shape), helper.make_tensor_value_info("z", et, shape)],
    )
    onnx.save(m, os.path.join(out, f"{name}.onnx"))
    if dt == np.bool_:
        feeds = {k: rng.integers(0, 2, size=shape).astype(np.bool_) for k in ("a", "b")}
    elif dt == np.int64:
        feeds = {k: rng.integers(-1000, 1000, size=shape).astype(np.int64) for k in ("a", "b")}
    else:
        feeds = {k: rng.standard_normal(shape).astype(dt) for k in ("a", "b")}
    run_reference(name, m, feeds)

# The float model again in protobuf text format.
f32 = onnx.load(os.path.join(out, "f32.onnx"))
with open(os.path.join(out, "f32.TextProto"), "w") as f:
    f.write(text_format.MessageToString(f32))
with open(os.path.join(out, "broken.textproto"), "w") as f:
    f.write("graph { node { op_type: \n")

# y = MatMul(x, w) with w stored in an external file "weights.bin".
w = rng.standard_normal((3, 4)).astype(np.float32)
ext = model(
    [helper.make_node("MatMul", ["x", "w"], ["y"])],
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])],
    [numpy_helper.from_array(w, "w")],
)
ext_dir = os.path.join(out, "ext")
os.makedirs(ext_dir, exist_ok=True)
onnx.save_model(ext, os.path.join(ext_dir, "model.onnx"), save_as_external_data=True,
                all_tensors_to_one_file=True, location="weights.bin", size_threshold=0)
run_reference("ext", os.path.join(ext_dir, "model.onnx"), {"x": rng.standard_normal((2, 3)).astype(np.float32)})

# y = MatMul(x, w) with a 4 MiB weight: large enough for a huge page of its own.
w = rng.standard_normal((1024, 1024)).astype(np.float32)
big = model(
    [helper.make_node("MatMul", ["x", "w"], ["y"])],
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 1024])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 1024])],
    [numpy_helper.from_array(w, "w")],
)
onnx.save(big, os.path.join(out, "big_weight.onnx"))
run_reference("big_weight", big, {"x": rng.standard_normal((2, 1024)).astype(np.float32)})

# No inputs: one constant output.
const = model(
    [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.arange(3, dtype=np.int64)))],
    [],
    [helper.make_tensor_value_info("c", TensorProto.INT64, [3])],
)
onnx.save(const, os.path.join(out, "const.onnx"))

# An output that is a sequence, not a tensor.
seq = model(
    [helper.make_node("SequenceConstruct", ["a"], ["s"])],
    [helper.make_tensor_value_info("a", TensorProto.FLOAT, [2])],
    [helper.make_tensor_sequence_value_info("s", TensorProto.FLOAT, [2])],
)
onnx.save(seq, os.path.join(out, "seq.onnx"))

# A double input, which the backend's element types do not cover.
dbl = model(
    [helper.make_node("Identity", ["a"], ["y"])],
    [helper.make_tensor_value_info("a", TensorProto.DOUBLE, [2])],
    [helper.make_tensor_value_info("y", TensorProto.DOUBLE, [2])],
)
onnx.save(dbl, os.path.join(out, "double.onnx"))
print("ok")
