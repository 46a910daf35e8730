"""A transformer encoder layer built with the onnx package runs end to end and
matches onnxruntime."""
import os
import sys

import numpy as np
import onnxruntime as ort
import pytest

import velk

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
from transformer_block import make_transformer_block  # noqa: E402


@pytest.mark.parametrize("seq,batch", [(16, 1), (7, 2)])
def test_transformer_block_matches_onnxruntime(seq, batch):
    model, feeds = make_transformer_block(hidden=64, heads=4, ffn=128, seq=seq, batch=batch)
    data = model.SerializeToString()
    want = ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feeds)[0]
    session = velk.InferenceSession(data)
    got = session.run(None, feeds)[0]
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
    # A second run reuses the compiled kernels and gives the same result.
    np.testing.assert_array_equal(session.run(None, feeds)[0], got)


# Runs a saved model in a fresh process (the task pool's size is read once per
# process) and prints the output's bytes as hex.
_RUN_IN_CHILD = """
import sys
import numpy as np
import velk
feeds = dict(np.load(sys.argv[2]))
sys.stdout.write(velk.InferenceSession(sys.argv[1]).run(None, feeds)[0].tobytes().hex())
"""


def test_outputs_are_the_same_bits_at_every_thread_count(tmp_path):
    # An encoder layer at sequence 128 (every split on the pool: products,
    # the exact Gelu, residual adds, layer norms, attention) and at sequence
    # 8, and a Float16 product on the half GEMM.
    import subprocess

    from onnx import TensorProto, helper, numpy_helper

    cases = []
    for seq in (128, 8):
        model, feeds = make_transformer_block(seq=seq)
        cases.append((model, feeds))
    rng = np.random.default_rng(5)
    w = numpy_helper.from_array(rng.uniform(-1, 1, (300, 200)).astype(np.float16), "w")
    half = helper.make_model(helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["y"])], "half",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT16, [130, 300])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT16, [130, 200])], [w]),
        opset_imports=[helper.make_opsetid("", 17)])
    cases.append((half, {"x": rng.uniform(-1, 1, (130, 300)).astype(np.float16)}))
    env = dict(os.environ)
    for i, (model, feeds) in enumerate(cases):
        model_path, feeds_path = tmp_path / f"m{i}.onnx", tmp_path / f"f{i}.npz"
        model_path.write_bytes(model.SerializeToString())
        np.savez(feeds_path, **feeds)
        outputs = {}
        for threads in (1, 2, 3, 8):
            env["CORVANE_CPU_TASK_THREADS"] = str(threads)
            outputs[threads] = subprocess.run([sys.executable, "-c", _RUN_IN_CHILD, str(model_path), str(feeds_path)],
                                              env=env, check=True, capture_output=True, text=True).stdout
        assert len(outputs[1]) > 0
        for threads, out in outputs.items():
            assert out == outputs[1], f"case {i}: {threads} threads differ from one"
