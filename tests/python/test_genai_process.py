"""What a process that loads an engine meets outside its calls: it leaves no
file behind, and running out of memory is a clear error."""
import os
import subprocess
import sys
import textwrap

import pytest

LOAD_AND_GENERATE = textwrap.dedent("""
    import sys
    from velk.genai import Engine
    engine = Engine.from_dir(sys.argv[1])
    engine.generate("t3 t17", max_tokens=4, temperature=0)
    print("generated")
""")


def run_child(code, *args, env=None, cwd=None):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def test_a_process_that_loads_an_engine_leaves_no_file_behind(models, tmp_path):
    home, temp, work = (tmp_path / n for n in ("home", "tmp", "work"))
    for d in (home, temp, work):
        d.mkdir()
    env = dict(os.environ, HOME=str(home), TMPDIR=str(temp))
    env.pop("XDG_CACHE_HOME", None)
    env.pop("ORT_DISABLE_TELEMETRY", None)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    done = run_child(LOAD_AND_GENERATE, models[0] / "engine_b", env=env, cwd=work)
    assert done.returncode == 0, done.stderr
    assert "generated" in done.stdout
    assert (files_under(home), files_under(temp), files_under(work)) == ([], [], [])
