"""A tiny GroupQueryAttention decoder generates the same greedy tokens as
onnxruntime, prefill then one token at a time over the growing cache."""
import os
import sys

import numpy as np
import onnxruntime as ort

import velk

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
from tiny_decoder import greedy_decode, make_tiny_decoder  # noqa: E402


def test_tiny_decoder_greedy_tokens_match_onnxruntime():
    model, info = make_tiny_decoder()
    data = model.SerializeToString()
    ref = ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    ours = velk.InferenceSession(data)
    prompt = [3, 17, 42, 5, 9]
    want = greedy_decode(lambda f: ref.run(None, f), info, prompt, 16)
    got = greedy_decode(lambda f: ours.run(None, f), info, prompt, 16)
    assert got == want
    # The logits of the last step agree closely too.
    feeds = {f"past_{kind}_{i}": np.zeros((1, info["kv_heads"], 0, info["head"]), np.float32)
             for i in range(info["layers"]) for kind in ("key", "value")}
    feeds.update(input_ids=np.array([prompt + want[:-1]], np.int64),
                 position_ids=np.arange(len(prompt) + 15, dtype=np.int64)[None, :],
                 seqlens_k=np.array([len(prompt) + 14], np.int32),
                 total_sequence_length=np.array(len(prompt) + 15, np.int32))
    np.testing.assert_allclose(ours.run(None, feeds)[0], ref.run(None, feeds)[0], rtol=1e-4, atol=1e-4)
