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



def stream_until_the_third_callback_raises(engine, prompt, max_tokens):
    """Streams with a callback that raises on the third token: the call ends
    with that very exception. Returns the token ids the callback saw."""
    raised = KeyError("stop here")
    calls = []

    def callback(text, token_id, reason):
        calls.append(token_id)
        if len(calls) == 3:
            raise raised

    with pytest.raises(KeyError) as info:
        engine.generate_stream(prompt, callback, max_tokens=max_tokens, temperature=0)
    assert info.value is raised
    return calls


def run_model_fixture(tmp_path_factory, script):
    """Runs a fixture generator of tests/fixtures into a fresh folder; the
    folder and the reference.json it wrote."""
    out = tmp_path_factory.mktemp(pathlib.Path(script).stem)
    subprocess.run([sys.executable, str(FIXTURES / script), str(out)], check=True, stdout=subprocess.DEVNULL)
    return out, json.loads((out / "reference.json").read_text())


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """The engine's tiny model directories and their numpy reference."""
    return run_model_fixture(tmp_path_factory, "engine_models.py")


@pytest.fixture(scope="session")
def ref(models):
    return models[1]


# Block-quantised formats by attribute name: (values per block, bytes per
# block, offsets of the half-precision scale fields).
BLOCK_FORMATS = {
    "mxfp4": (32, 17, ()), "iq4_nl": (32, 18, (0,)), "iq4_xs": (256, 136, (0,)), "iq3_s": (256, 110, (0,)),
    "iq3_xxs": (256, 98, (0,)), "iq2_s": (256, 82, (0,)), "iq2_xs": (256, 74, (0,)), "iq2_xxs": (256, 66, (0,)),
    "iq1_s": (256, 50, (0,)), "iq1_m": (256, 56, ()), "q2_k": (256, 84, (80, 82)), "q3_k": (256, 110, (108,)),
    "q5_k": (256, 176, (0, 2)), "q6_k": (256, 210, (208,)), "q8_0": (32, 34, (0,)),
}


def random_blocks(fmt, rows, k, rng):
    """Random blocks of a block format for a [rows, k] weight: packed
    [rows, ceil(k / QK), B] bytes and their dequantisation by the gguf
    package, [rows, k] float32. Scale fields hold moderate finite values;
    every other bit is random."""
    from gguf import GGMLQuantizationType, quants

    qk, bb, halves = BLOCK_FORMATS[fmt]
    nb = -(-k // qk)
    packed = rng.integers(0, 256, (rows, nb, bb), dtype=np.uint8)
    for off in halves:
        d = (rng.uniform(0.002, 0.02, (rows, nb)) * rng.choice([-1, 1], (rows, nb))).astype(np.float16)
        packed[:, :, off:off + 2] = d.view(np.uint8).reshape(rows, nb, 2)
    if fmt == "mxfp4":
        packed[:, :, 0] = rng.integers(118, 131, (rows, nb))
    elif fmt == "iq1_m":
        # The half scale d is spread over the top nibbles of the four
        # sub-scale words.
        d = rng.uniform(0.002, 0.02, (rows, nb)).astype(np.float16).view(np.uint16)
        sc = packed[:, :, 48:56].copy().view(np.uint16) & np.uint16(0x0FFF)
        for i in range(4):
            sc[:, :, i] |= ((d >> np.uint16(4 * i)) & np.uint16(0xF)) << np.uint16(12)
        packed[:, :, 48:56] = sc.view(np.uint8)
    qtype = GGMLQuantizationType[fmt.upper()]
    dense = quants.dequantize(packed.reshape(rows, nb * bb), qtype).reshape(rows, nb * qk)[:, :k]
    return packed, np.ascontiguousarray(dense, dtype=np.float32)
