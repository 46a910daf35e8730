"""Generation throughput: velk.genai against a plain onnxruntime decode loop
and onnxruntime-genai.

All three run the same decoder.onnx of a model directory written by
tests/fixtures/bench_decoder.py on one ONNX Runtime library file, the one of
the onnxruntime Python package (velk.genai is pointed at it through
CORVANE_ORT_LIB unless CORVANE_ORT_LIB or CORVANE_ORT_LIB_DIR is set; the
project's own download is another build of the same release): velk.genai
through Engine.generate, the plain loop through onnxruntime's Python API fed
with numpy (past KV in, present KV out, greedy argmax over the last logits),
and onnxruntime-genai (a benchmark-only peer) through its Generator, over a
genai_config.json this script writes from the decoder's ports into a folder
of its own. Each measurement runs in a process of its own, the three
alternating, so the copies of ONNX Runtime never share a process and machine
drift hits all of them.

Prints per model and thread count the median tokens per second of each, the
ratios velk / plain loop and velk / onnxruntime-genai (above 1 means velk is
faster), the median time to first token, the bound velk's is held to (the
plain loop's first token plus one decode step at its steady rate) and
whether it is within it, the minor page faults the
process took by then (a count that load does not change), the peak RSS of
each process,
whether the greedy tokens of the three agree and the library file velk.genai
loaded. Time to first token is measured
the same way for all three: wall time from the call of a one-token
generation of a fresh prompt to that token handed to the caller (velk's
streaming callback, the plain loop's argmax, onnxruntime-genai's
get_next_tokens), the prompt's prefill included. One token, because velk
hands a decoder turn's tokens over once the turn has committed, after the
pass that feeds the last token back: a longer turn would time all of it.

    .venv/bin/python tests/fixtures/bench_decoder.py /tmp/bench_decoder
    PYTHONPATH=build/python .venv/bin/python bench/genai_vs_ort.py /tmp/bench_decoder --threads 1 8
"""
import argparse
import glob
import importlib.util
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

RUNNERS = ("velk", "ort", "ogenai")

def prompt_ids(run):
    """A 32-token prompt of its own for every generation: a repeated prompt
    would let velk serve its prefill from the prefix cache, which the plain
    loop has no counterpart for."""
    return [(i * 7 + 3 + 11 * run) % 509 for i in range(32)]


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def mark_first(first):
    """Records, once, when the first token reaches the caller and the minor
    page faults taken by then."""
    if not first:
        first.extend([time.perf_counter(), minor_faults()])


def measure(generate, tokens, repeats):
    """Rates, first-token times and minor page faults, and the first run's
    greedy ids of a runner's `generate(count, run, first)`, which calls
    mark_first(first) when its first token reaches the caller."""
    generate(4, -1)  # warm-up
    rates, ttft, faults, ids = [], [], [], None
    for r in range(repeats):
        first = []
        faults_before = minor_faults()
        begin = time.perf_counter()
        generate(1, 2 * r, first)
        ttft.append(first[0] - begin)
        faults.append(first[1] - faults_before)
        begin = time.perf_counter()
        out = generate(tokens, 2 * r + 1)
        rates.append(len(out) / (time.perf_counter() - begin))
        if r == 0:
            ids = out
    return rates, ttft, faults, ids


def run_velk(model_dir, tokens, repeats):
    from velk.genai import Engine

    engine = Engine.from_dir(model_dir)

    def generate(count, run, first=None):
        text = " ".join(f"t{i}" for i in prompt_ids(run))
        if first is None:
            return list(engine.generate(text, max_tokens=count, temperature=0).token_ids)
        result = engine.generate_stream(text, lambda *_: mark_first(first), max_tokens=count, temperature=0)
        return list(result.token_ids)

    return measure(generate, tokens, repeats)


def run_ort(model_dir, tokens, repeats, threads):
    import numpy as np
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.log_severity_level = 3
    sess = ort.InferenceSession(os.path.join(model_dir, "decoder.onnx"), so, providers=["CPUExecutionProvider"])
    names = [i.name for i in sess.get_inputs()]
    kv = [n for n in names if n.startswith("past_key_values.")]
    shape = sess.get_inputs()[names.index(kv[0])].shape
    heads, head_dim = shape[1], shape[3]

    def generate(count, run, first=None):
        past = {n: np.zeros((1, heads, 0, head_dim), np.float32) for n in kv}
        ids, out, start = prompt_ids(run), [], 0
        for _ in range(count):
            n = len(ids)
            feed = {"input_ids": np.array([ids], np.int64),
                    "attention_mask": np.ones((1, start + n), np.int64),
                    "position_ids": np.arange(start, start + n, dtype=np.int64)[None]}
            feed.update(past)
            results = sess.run(None, feed)
            token = int(np.argmax(results[0][0, -1]))
            for name, value in zip(kv, results[1:]):
                past[name] = value
            out.append(token)
            if first is not None:
                mark_first(first)
            start += n
            ids = [token]
        return out

    return measure(generate, tokens, repeats)


def ogenai_dir(model_dir, threads, tokens, work):
    """A folder for onnxruntime-genai apart from the product's: the decoder
    linked in and a genai_config.json written from its ports, by a process of
    its own (reading the model would raise the peak RSS the runners inherit)."""
    out = os.path.join(work, f"{os.path.basename(model_dir)}-{threads}")
    if not os.path.exists(os.path.join(out, "genai_config.json")):
        cmd = [sys.executable, __file__, "--write-ogenai-config", out, "--child-threads", str(threads),
               "--tokens", str(tokens), model_dir]
        subprocess.run(cmd, check=True)
    return out


def write_ogenai_config(model_dir, threads, tokens, out):
    import onnx

    model = onnx.load(os.path.join(model_dir, "decoder.onnx"), load_external_data=False)
    ports = {v.name: [d.dim_value or d.dim_param for d in v.type.tensor_type.shape.dim]
             for v in list(model.graph.input) + list(model.graph.output)}
    layers = sum(1 for n in ports if n.startswith("past_key_values.") and n.endswith(".key"))
    _, heads, _, head_size = ports["past_key_values.0.key"]
    vocab = ports["logits"][-1]
    gqa = any(n.op_type == "GroupQueryAttention" for n in model.graph.node)
    os.makedirs(out, exist_ok=True)
    link = os.path.join(out, "decoder.onnx")
    if not os.path.exists(link):
        os.symlink(os.path.abspath(os.path.join(model_dir, "decoder.onnx")), link)
    config = {
        "model": {
            # onnxruntime-genai wants the end-of-sequence id inside the vocabulary; min_length below keeps it
            # from ending a run early (the token check shows if it ever masks a greedy pick).
            "bos_token_id": 1, "context_length": 2048, "eos_token_id": [vocab - 1], "pad_token_id": vocab - 1,
            "type": "llama", "vocab_size": vocab,
            "decoder": {
                "session_options": {"log_id": "onnxruntime-genai", "intra_op_num_threads": threads,
                                    "provider_options": []},
                "filename": "decoder.onnx", "head_size": head_size, "hidden_size": heads * head_size,
                "num_attention_heads": heads, "num_key_value_heads": heads, "num_hidden_layers": layers,
                "inputs": {"input_ids": "input_ids", "attention_mask": "attention_mask",
                           "position_ids": "position_ids", "past_key_names": "past_key_values.%d.key",
                           "past_value_names": "past_key_values.%d.value"},
                "outputs": {"logits": "logits", "present_key_names": "present.%d.key",
                            "present_value_names": "present.%d.value"},
            },
        },
        "search": {"do_sample": False, "num_beams": 1, "max_length": 32 + tokens,
                   "past_present_share_buffer": gqa},
    }
    with open(os.path.join(out, "genai_config.json"), "w") as f:
        json.dump(config, f)


def run_ogenai(model_dir, tokens, repeats):
    import onnxruntime_genai as og

    model = og.Model(model_dir)

    def generate(count, run, first=None):
        params = og.GeneratorParams(model)
        params.set_search_options(do_sample=False, max_length=32 + count, min_length=32 + count)
        gen = og.Generator(model, params)
        gen.append_tokens(prompt_ids(run))
        out = []
        while not gen.is_done():
            gen.generate_next_token()
            out.append(int(gen.get_next_tokens()[0]))
            if first is not None:
                mark_first(first)
        return out

    return measure(generate, tokens, repeats)


def child(args):
    if args.which == "velk":
        rates, ttft, faults, ids = run_velk(args.model_dir, args.tokens, args.repeats)
    elif args.which == "ogenai":
        rates, ttft, faults, ids = run_ogenai(args.model_dir, args.tokens, args.repeats)
    else:
        rates, ttft, faults, ids = run_ort(args.model_dir, args.tokens, args.repeats, args.child_threads)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"rates": rates, "ttft": ttft, "ttft_faults": faults, "ids": ids, "rss_mib": rss}))


def package_ort_library():
    """The shared library of the onnxruntime Python package, which the plain
    loop and onnxruntime-genai load; found without importing the package,
    whose memory every child would otherwise start with."""
    spec = importlib.util.find_spec("onnxruntime")
    for folder in (spec.submodule_search_locations or []) if spec else []:
        found = sorted(glob.glob(os.path.join(folder, "capi", "libonnxruntime.so.*")))
        if found:
            return found[0]
    sys.exit("the onnxruntime Python package holds no libonnxruntime.so.*")


def spawn(which, model_dir, threads, tokens, repeats, work):
    if which == "ogenai":
        model_dir = ogenai_dir(model_dir, threads, tokens, work)
    env = dict(os.environ)
    if which == "velk" and "CORVANE_ORT_LIB" not in env and "CORVANE_ORT_LIB_DIR" not in env:
        env["CORVANE_ORT_LIB"] = package_ort_library()
    env["CORVANE_INTRA_OP_THREADS"] = str(threads)
    # numpy's own BLAS threads spin at start-up beside whichever runner loads.
    env["OPENBLAS_NUM_THREADS"] = "1"
    cmd = [sys.executable, __file__, "--child", which, "--child-threads", str(threads), "--tokens", str(tokens),
           "--repeats", str(repeats), model_dir]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{which} run failed:\n{done.stderr}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if which == "velk":
        # velk.genai names the library it loaded on stderr.
        loaded = [line for line in done.stderr.splitlines() if "loaded ONNX Runtime support library" in line]
        result["ort_library"] = loaded[0].split(" from ", 1)[1].split(" (", 1)[0] if loaded else None
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root", help="folder written by tests/fixtures/bench_decoder.py, or one model directory")
    p.add_argument("--models", nargs="+", default=["concat", "gqa"])
    p.add_argument("--threads", nargs="+", type=int, default=[1, 8])
    p.add_argument("--tokens", type=int, default=128)
    p.add_argument("--repeats", type=int, default=3, help="timed generations per process")
    p.add_argument("--rounds", type=int, default=3, help="process pairs per line")
    p.add_argument("--child")
    p.add_argument("--child-threads", type=int, default=1)
    p.add_argument("--write-ogenai-config")
    p.add_argument("--runners", nargs="+", default=list(RUNNERS), choices=RUNNERS)
    args = p.parse_args()
    if args.write_ogenai_config:
        return write_ogenai_config(args.root, args.child_threads, args.tokens, args.write_ogenai_config)
    if args.child:
        args.which, args.model_dir = args.child, args.root
        return child(args)

    work = tempfile.mkdtemp(prefix="genai_vs_ort-")
    for model in args.models:
        model_dir = os.path.join(args.root, model)
        if not os.path.isdir(model_dir):
            continue
        for threads in args.threads:
            runs = {which: [] for which in args.runners}
            for _ in range(args.rounds):
                for which in args.runners:
                    runs[which].append(spawn(which, model_dir, threads, args.tokens, args.repeats, work))
            line = {"model": model, "threads": threads, "tokens": args.tokens}
            rate = {w: statistics.median(r for run in runs[w] for r in run["rates"]) for w in runs}
            for w in runs:
                line[f"{w}_tok_s"] = round(rate[w], 2)
            for w in runs:
                if w != "velk" and "velk" in runs:
                    line[f"velk_per_{w}"] = round(rate["velk"] / rate[w], 3)
            for w in runs:
                line[f"{w}_ttft_ms"] = round(1e3 * statistics.median(t for run in runs[w] for t in run["ttft"]), 2)
            if "velk" in runs and "ort" in runs:
                # The goal for velk's first token: the plain loop's (its prefill and argmax) plus one
                # decode step at the loop's own steady rate.
                bound = line["ort_ttft_ms"] + 1e3 / rate["ort"]
                line["ttft_bound_ms"] = round(bound, 2)
                line["velk_ttft_within_bound"] = line["velk_ttft_ms"] <= bound
            for w in runs:
                line[f"{w}_ttft_faults"] = statistics.median(f for run in runs[w] for f in run["ttft_faults"])
            for w in runs:
                line[f"{w}_rss_mib"] = round(max(run["rss_mib"] for run in runs[w]))
            ids = [runs[w][0]["ids"] for w in runs]
            line["same_tokens"] = all(i == ids[0] for i in ids)
            if "velk" in runs:
                line["velk_ort_library"] = runs["velk"][0]["ort_library"]
            print(json.dumps(line), flush=True)

if __name__ == "__main__":
    main()
