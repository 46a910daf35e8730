"""The convolutional networks of the benchmark, at a small size: every
output equals onnxruntime's within 1e-4 of the largest magnitude, on the
whole road (fusions, convolution bodies, pools, Concat, channel shuffle)."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
from cnn_models import KINDS, make_cnn  # noqa: E402

import velk  # noqa: E402

ort = pytest.importorskip("onnxruntime")


@pytest.mark.parametrize("kind", KINDS)
def test_network_matches_onnxruntime(tmp_path, kind):
    path = str(tmp_path / f"{kind}.onnx")
    make_cnn(kind, path, image=64, width=0.5)
    x = {"x": np.random.default_rng(1).standard_normal((1, 3, 64, 64)).astype(np.float32)}
    want = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, x)[0]
    session = velk.InferenceSession(path)
    for _ in range(2):  # the second run reads the weights as packed by the first
        got = session.run(None, x)[0]
        assert got.shape == want.shape
        assert np.max(np.abs(got - want)) <= 1e-4 * np.max(np.abs(want))
