"""With the activation-plan switch on, every run also plans its activation
memory; the outputs of encoders (one layer and twelve) must not change. The
switch is read once per process, so each run is its own process."""
import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
from encoder_export import make_exported_encoder  # noqa: E402

_RUNNER = """
import sys, numpy as np, velk
data = open(sys.argv[1], 'rb').read()
feeds = dict(np.load(sys.argv[2]))
sess = velk.InferenceSession(data)
outs = sess.run(None, feeds) + sess.run(None, feeds)
np.savez(sys.argv[3], *outs)
"""


@pytest.mark.parametrize("layers", [1, 12])
def test_encoder_outputs_do_not_change_with_the_plan(layers, tmp_path):
    m, feeds = make_exported_encoder(layers=layers, hidden=64, heads=4, ffn=256, seq=16, batch=2, vocab=100)
    model, inputs = tmp_path / "m.onnx", tmp_path / "in.npz"
    model.write_bytes(m.SerializeToString())
    np.savez(inputs, **feeds)
    results = {}
    for switch in ("VELK_ACTIVATION_MEMORY_PLAN", "VELK_EXEC_PHASE_PROFILE", None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("VELK_ACTIVATION_MEMORY_PLAN", "VELK_EXEC_PHASE_PROFILE")}
        if switch:
            env[switch] = "1"
        out = tmp_path / f"out_{switch}.npz"
        subprocess.run([sys.executable, "-c", _RUNNER, str(model), str(inputs), str(out)], env=env, check=True)
        with np.load(out) as z:
            results[switch] = [z[f"arr_{i}"] for i in range(len(z.files))]
    base = results[None]
    assert len(base) >= 2
    for switch, got in results.items():
        assert len(got) == len(base)
        for a, b in zip(got, base):
            np.testing.assert_array_equal(a, b, err_msg=str(switch))
