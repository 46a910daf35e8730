"""Decode loops give the same bytes with the decode-plan memo on, off and
verifying, and a session prints the memo's statistics line when it is dropped,
only when asked to."""
import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

# Runs in a fresh interpreter: the memo switches are read when a session is
# built, the statistics switch when it is dropped.
SCRIPT = textwrap.dedent(
    """
    import hashlib, os, sys
    import numpy as np
    sys.path.insert(0, os.path.join({root!r}, "tests", "fixtures"))
    sys.path.insert(0, os.path.join({root!r}, "bench"))
    import velk
    from tiny_decoder import greedy_decode, make_tiny_decoder
    from decode_memo_model import build

    digest = hashlib.sha256()
    model, info = make_tiny_decoder()
    session = velk.InferenceSession(model.SerializeToString())
    def run(feeds):
        results = session.run(None, feeds)
        for r in results:
            digest.update(np.ascontiguousarray(r).tobytes())
        return results
    tokens = greedy_decode(run, info, [3, 17, 42, 5, 9], 12)
    del session

    loop = velk.InferenceSession(build(6).SerializeToString())
    names = [i.name for i in loop.get_inputs()]
    for past in list(range(1, 11)) + [4, 5, 6]:
        feeds = {{n: (np.full((1, 1, past, 8), 0.01 * past, np.float32) if n.startswith("past_")
                     else np.linspace(-1, 1, 8, dtype=np.float32).reshape(1, 1, 8)) for n in names}}
        for r in loop.run(None, feeds):
            digest.update(np.ascontiguousarray(r).tobytes())
    del loop
    print(tokens, digest.hexdigest())
    """
)


def run_loop(**env):
    environ = dict(os.environ)
    for key in ("CORVANE_DECODE_MEMO", "CORVANE_DECODE_MEMO_VERIFY", "CORVANE_DECODE_MEMO_STATS"):
        environ.pop(key, None)
    environ.update(env)
    done = subprocess.run([sys.executable, "-c", SCRIPT.format(root=os.path.abspath(ROOT))], env=environ,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip(), [line for line in done.stderr.splitlines() if line.startswith("[decode-memo]")]


def test_memo_on_off_and_verify_give_the_same_bytes_and_stats_only_when_asked():
    off, off_lines = run_loop(CORVANE_DECODE_MEMO="0", CORVANE_DECODE_MEMO_STATS="1")
    on, on_lines = run_loop(CORVANE_DECODE_MEMO_STATS="1")
    verify, _ = run_loop(CORVANE_DECODE_MEMO_VERIFY="1")
    quiet, quiet_lines = run_loop(CORVANE_DECODE_MEMO_STATS="TRUE")
    assert on == off == verify == quiet
    # Memo off: no line. Memo on: one line per session at its drop.
    assert off_lines == [] and quiet_lines == []
    assert len(on_lines) == 2
    fields = [dict(item.split("=") for item in line.split()[1:]) for line in on_lines]
    # The tiny decoder: the prefill and the first decode step prime (the step
    # length shrank), the second decode step rebuilds, the 9 after replay.
    assert (fields[0]["primed"], fields[0]["rebuilt"], fields[0]["replayed"]) == ("2", "1", "9")
    # The simulated loop: 10 growing steps (8 replayed), then a shorter
    # sequence that replays too (only the grown symbol changed).
    assert fields[1]["replayed"] == "11" and fields[1]["primed"] == "1"
    assert int(fields[1]["dispatch_elided"]) > 0
