"""velk.genai against onnxruntime-genai on the model folders users have: the
ones onnxruntime-genai's model builder writes from a Hugging Face model.

Builds each folder once (skipped when it exists) with

    BUILDER_PYTHON -m onnxruntime_genai.models.builder -m MODEL -o DIR -p fp32|int4 -e cpu \\
        --extra_options hf_token=false

(the builder needs torch, transformers and onnx_ir besides onnxruntime-genai:
give it a venv of its own with --builder-python), then loads each folder
unchanged in velk.genai and in onnxruntime-genai, one process per
measurement, alternating, and prints per folder and thread count: whether
the greedy tokens of both agree on every prompt, the median time to the first
token (a one-token generation of a fresh prompt, prefill included), the
median tokens per second of the decode steps (a generation less the
one-token generation of the same prompt; a generation that ends early at the
end-of-sequence token counts the tokens it made), the ratio velk /
onnxruntime-genai (above 1: velk faster for rates, slower for times), and
once the number of threads a velk process runs with the folder's own
settings.

velk's one-token generation also runs the generated token through the
decoder before it returns, so that the session's KV state and the prefix
cache hold the whole sequence; onnxruntime-genai's stops after the prefill.
The first-token line therefore also gives `same_work_ratio`: velk's time
over onnxruntime-genai's time plus one of its decode steps (the inverse of
its median rate), the same work on both sides.

velk.genai is pointed at the onnxruntime Python package's library
(CORVANE_ORT_LIB) so both run one ONNX Runtime build; velk's thread count is
set with CORVANE_INTRA_OP_THREADS, onnxruntime-genai's with the
intra_op_num_threads of a config copy beside symbolic links to the model
files. Not run by CI.

    python3 -m venv /tmp/genai-venv
    /tmp/genai-venv/bin/pip install torch transformers onnx_ir onnxruntime-genai
    PYTHONPATH=build/python .venv/bin/python bench/genai_builder_vs_ogenai.py \\
        --builder-python /tmp/genai-venv/bin/python --threads 1 8
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROMPTS = [
    "The capital of France is",
    "Write a short poem about the sea.",
    "def fibonacci(n):",
    "Explain what a neural network is in one paragraph.",
    "List three colours:",
    "Once upon a time, in a small village,",
]


def ort_library():
    import onnxruntime
    capi = os.path.join(os.path.dirname(onnxruntime.__file__), "capi")
    found = sorted(glob.glob(os.path.join(capi, "libonnxruntime.so*")))
    return found[0] if found else None


def build(builder_python, model, precision, out, cache):
    if os.path.exists(os.path.join(out, "genai_config.json")):
        return
    cmd = [builder_python, "-m", "onnxruntime_genai.models.builder", "-m", model, "-o", out, "-p", precision,
           "-e", "cpu", "-c", cache, "--extra_options", "hf_token=false"]
    print("building:", " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def ogenai_copy(folder, threads, work):
    out = os.path.join(work, f"{os.path.basename(folder)}-t{threads}")
    if os.path.exists(out):
        return out
    os.makedirs(out)
    for name in os.listdir(folder):
        if name != "genai_config.json":
            os.symlink(os.path.join(folder, name), os.path.join(out, name))
    config = json.load(open(os.path.join(folder, "genai_config.json")))
    config["model"]["decoder"].setdefault("session_options", {})["intra_op_num_threads"] = threads
    json.dump(config, open(os.path.join(out, "genai_config.json"), "w"), indent=4)
    return out


def child_velk(folder, tokens, repeats, run):
    from velk.genai import Engine
    engine = Engine.from_dir(folder)
    threads = len(os.listdir("/proc/self/task"))

    def generate(prompt, n):
        begin = time.perf_counter()
        r = engine.generate(prompt, max_tokens=n, temperature=0)
        return time.perf_counter() - begin, list(r.token_ids)

    return measure(generate, tokens, repeats, run) | {"threads_after_load": threads}


def child_ogenai(folder, tokens, repeats, run):
    import onnxruntime_genai as og
    model = og.Model(folder)
    tokenizer = og.Tokenizer(model)

    def generate(prompt, n):
        ids = tokenizer.encode(prompt)
        begin = time.perf_counter()
        params = og.GeneratorParams(model)
        params.set_search_options(max_length=len(ids) + n, do_sample=False)
        g = og.Generator(model, params)
        g.append_tokens(ids)
        out = []
        while not g.is_done() and len(out) < n:
            g.generate_next_token()
            out.append(int(g.get_next_tokens()[0]))
        return time.perf_counter() - begin, out

    return measure(generate, tokens, repeats, run)


def measure(generate, tokens, repeats, run):
    """Rates over prompts the process has not seen (a repeated prompt would
    let velk serve its prefill from its prefix cache), and the greedy ids of
    every prompt."""
    generate("warm up", 4)
    ids = [generate(p, tokens)[1] for p in PROMPTS]
    first_token, decode_rates = [], []
    for r in range(repeats):
        prompt = f"{PROMPTS[(r + run) % len(PROMPTS)]} (take {run}.{r})"
        one, _ = generate(prompt, 1)
        # The same prompt again: velk's prefix cache would serve it, so the
        # longer generation takes a prompt of its own of the same length.
        whole, got = generate(prompt.replace("take", "turn"), tokens)
        first_token.append(one)
        if len(got) > 1 and whole > one:
            decode_rates.append((len(got) - 1) / (whole - one))
    return {"first_token_s": first_token, "decode_rates": decode_rates, "ids": ids}


def spawn(which, folder, threads, tokens, repeats, run, work):
    env = dict(os.environ)
    if which == "velk":
        env["CORVANE_INTRA_OP_THREADS"] = str(threads)
        if not env.get("CORVANE_ORT_LIB") and not env.get("CORVANE_ORT_LIB_DIR") and ort_library():
            env["CORVANE_ORT_LIB"] = ort_library()
    else:
        folder = ogenai_copy(folder, threads, work)
    if threads == 0:
        env.pop("CORVANE_INTRA_OP_THREADS", None)
    env.setdefault("OMP_NUM_THREADS", "1")
    cmd = [sys.executable, __file__, "--child", which, "--folder", folder, "--tokens", str(tokens),
           "--repeats", str(repeats), "--run", str(run)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--builder-python", default=sys.executable)
    p.add_argument("--models", nargs="+", default=["HuggingFaceTB/SmolLM2-135M-Instruct"])
    p.add_argument("--precisions", nargs="+", default=["fp32", "int4"])
    p.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "velk-builder-bench"))
    p.add_argument("--threads", nargs="+", type=int, default=[1, 8])
    p.add_argument("--tokens", type=int, default=64)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--series", type=int, default=2)
    p.add_argument("--child")
    p.add_argument("--folder")
    p.add_argument("--run", type=int, default=0)
    args = p.parse_args()
    if args.child:
        run = child_velk if args.child == "velk" else child_ogenai
        print(json.dumps(run(args.folder, args.tokens, args.repeats, args.run)))
        return

    os.makedirs(args.work, exist_ok=True)
    cache = os.path.join(args.work, "hf-cache")
    links = tempfile.mkdtemp(prefix="ogenai-", dir=args.work)
    try:
        for model in args.models:
            for precision in args.precisions:
                folder = os.path.join(args.work, f"{model.split('/')[-1]}-{precision}")
                build(args.builder_python, model, precision, folder, cache)
                own = spawn("velk", folder, 0, 4, 1, 0, links)
                print(json.dumps({"folder": folder, "velk_threads_with_folder_settings": own["threads_after_load"]}),
                      flush=True)
                for threads in args.threads:
                    runs = {"velk": [], "ogenai": []}
                    for s in range(args.series):
                        for which in ("velk", "ogenai") if s % 2 == 0 else ("ogenai", "velk"):
                            runs[which].append(spawn(which, folder, threads, args.tokens, args.repeats, s, links))
                    line = {"folder": os.path.basename(folder), "threads": threads, "tokens": args.tokens,
                            "greedy_equal": runs["velk"][0]["ids"] == runs["ogenai"][0]["ids"]}
                    for key, digits in (("first_token_s", 4), ("decode_rates", 1)):
                        per_series = []
                        for v, o in zip(runs["velk"], runs["ogenai"]):
                            vm, om = statistics.median(v[key]), statistics.median(o[key])
                            entry = {"velk": round(vm, digits), "ogenai": round(om, digits), "ratio": round(vm / om, 3)}
                            if key == "first_token_s" and o["decode_rates"]:
                                step = 1 / statistics.median(o["decode_rates"])
                                entry["same_work_ratio"] = round(vm / (om + step), 3)
                            per_series.append(entry)
                        line[key] = per_series
                    print(json.dumps(line), flush=True)
    finally:
        shutil.rmtree(links, ignore_errors=True)


if __name__ == "__main__":
    main()
