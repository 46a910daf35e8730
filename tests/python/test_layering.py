"""scripts/check-layering: the real tree passes, a planted upward include fails."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layering"


def check(src):
    return subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)


def test_the_tree_keeps_its_layers():
    r = check(ROOT / "src")
    assert r.returncode == 0, r.stdout + r.stderr


def test_planted_upward_and_crossing_includes_fail(tmp_path):
    files = {
        "support/ok.h": '#include "support/other.h"\n',
        "ostrel/ir/graph.h": '#include "support/ok.h"\n',
        "ostrel/ir/bad.cc": '#include "ostrel/session/session.h"\n',
        "ostrel/ir/bad_test.cc": '#include "ostrel/session/session.h"\n',
        "corvane/kv/pages.cc": '#include "ostrel/ir/graph.h"\n',
    }
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    r = check(tmp_path)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        "corvane/kv/pages.cc:1: corvane/kv (rank 11) includes ostrel/ir/graph.h of ostrel/ir (rank 1)",
        "ostrel/ir/bad.cc:1: ostrel/ir (rank 1) includes ostrel/session/session.h of ostrel/session (rank 8)",
    ]
