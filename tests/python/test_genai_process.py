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


# The child caps its address space a little above what it uses once the
# module and ONNX Runtime are loaded, then loads.
CAPPED = textwrap.dedent("""
    import resource, sys
    import velk
    from velk.genai import Engine
    {warm}
    used = int(open("/proc/self/statm").read().split()[0]) * 4096
    resource.setrlimit(resource.RLIMIT_AS, (used + ({margin} << 20), resource.RLIM_INFINITY))
    try:
        {load}
        print("loaded")
    except MemoryError as e:
        print("MemoryError:", e)
""")


def capped_child(warm, load, margin, *args):
    done = run_child(CAPPED.format(warm=warm, load=load, margin=margin), *args)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


def test_an_engine_load_out_of_memory_names_what_it_allocated(models, tmp_path):
    # 64 KiB of KV per token over a long context plans a KV page pool of
    # gigabytes, far above the cap.
    import json
    from onnx import save
    from test_genai_stream_text import genai_config, scripted_decoder, word_level

    tok = word_level()
    tok.save(str(tmp_path / "tokenizer.json"))
    vocab = tok.get_vocab_size()
    save(scripted_decoder(vocab, 0, [1], kv_heads=64, head=128), tmp_path / "decoder.onnx")
    (tmp_path / "genai_config.json").write_text(json.dumps(genai_config(vocab, 0, 1 << 20, kv_heads=64, head=128)))
    warm = f"Engine.from_dir({str(models[0] / 'engine_a')!r})"
    line = capped_child(warm, "Engine.from_dir(sys.argv[1])", 512, tmp_path)
    assert line.startswith(f'MemoryError: failed to load genai model from "{tmp_path}": out of memory while '
                           "allocating the KV page pool, "), line
    assert "bytes); lower the context length" in line and "bug in the engine" not in line


def test_a_session_load_out_of_memory_is_a_memory_error_with_text(tmp_path):
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper, save

    weight = numpy_helper.from_array(np.ones((64 << 20) // 4, np.float32), "w")
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "big",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [(64 << 20) // 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [(64 << 20) // 4])], [weight])
    path = tmp_path / "big.onnx"
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)
    line = capped_child("", "velk.InferenceSession(sys.argv[1])", 16, path)
    assert line.startswith("MemoryError: "), line
    assert str(path) in line and ("out of memory while allocating" in line or "Cannot allocate memory" in line), line


def test_a_session_whose_weights_cannot_be_mapped_is_a_memory_error(tmp_path):
    # External weights of 1 GiB in a sparse file: mapping them fails with
    # ENOMEM under the cap, before any page is read.
    from onnx import TensorProto, helper, save

    count = (1 << 30) // 4
    weight = helper.make_tensor("w", TensorProto.FLOAT, [count], vals=[])
    weight.ClearField("float_data")
    weight.data_location = TensorProto.EXTERNAL
    for key, value in (("location", "w.bin"), ("offset", "0"), ("length", str(count * 4))):
        weight.external_data.add(key=key, value=value)
    with open(tmp_path / "w.bin", "wb") as f:
        f.truncate(count * 4)
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "mapped",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [count])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [count])], [weight])
    path = tmp_path / "mapped.onnx"
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)
    line = capped_child("", "velk.InferenceSession(sys.argv[1])", 16, path)
    assert line.startswith(f"MemoryError: failed to load ONNX model from {path}: weight mmap failed: "), line
