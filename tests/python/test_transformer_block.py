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
