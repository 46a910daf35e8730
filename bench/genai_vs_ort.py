"""Generation throughput: velk.genai against a plain onnxruntime decode loop.

Both run the same decoder.onnx of a model directory written by
tests/fixtures/bench_decoder.py on the same ONNX Runtime release: velk.genai
through Engine.generate, the plain loop through onnxruntime's Python API fed
with numpy (past KV in, present KV out, greedy argmax over the last logits).
Each measurement runs in a process of its own, the two alternating, so the
two copies of ONNX Runtime never share a process and machine drift hits both.

Prints per model and thread count the median tokens per second of each, the
ratio velk / plain loop (above 1 means velk is faster), the median time to
first token (a one-token generation of a fresh prompt), the peak RSS of each process, and whether the greedy tokens agree:

    .venv/bin/python tests/fixtures/bench_decoder.py /tmp/bench_decoder
    PYTHONPATH=build/python VELK_ORT_LIBRARY_DIR=third_party/onnxruntime/lib \\
        .venv/bin/python bench/genai_vs_ort.py /tmp/bench_decoder --threads 1 8
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

def prompt_ids(run):
    """A 32-token prompt of its own for every generation: a repeated prompt
    would let velk serve its prefill from the prefix cache, which the plain
    loop has no counterpart for."""
    return [(i * 7 + 3 + 11 * run) % 509 for i in range(32)]


def run_velk(model_dir, tokens, repeats):
    from velk.genai import Engine

    engine = Engine.from_dir(model_dir)
    text = lambda run: " ".join(f"t{i}" for i in prompt_ids(run))  # noqa: E731
    engine.generate(text(-1), max_tokens=4, temperature=0)  # warm-up
    rates, ttft, ids = [], [], None
    for r in range(repeats):
        start = time.perf_counter()
        engine.generate(text(2 * r), max_tokens=1, temperature=0)
        ttft.append(time.perf_counter() - start)
        start = time.perf_counter()
        out = list(engine.generate(text(2 * r + 1), max_tokens=tokens, temperature=0).token_ids)
        rates.append(len(out) / (time.perf_counter() - start))
        if r == 0:
            ids = out
    return rates, ttft, ids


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

    def generate(count, run):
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
            start += n
            ids = [token]
        return out

    generate(4, -1)  # warm-up
    rates, ttft, ids = [], [], None
    for r in range(repeats):
        begin = time.perf_counter()
        generate(1, 2 * r)
        ttft.append(time.perf_counter() - begin)
        begin = time.perf_counter()
        out = generate(tokens, 2 * r + 1)
        rates.append(len(out) / (time.perf_counter() - begin))
        if r == 0:
            ids = out
    return rates, ttft, ids


def child(args):
    if args.which == "velk":
        rates, ttft, ids = run_velk(args.model_dir, args.tokens, args.repeats)
    else:
        rates, ttft, ids = run_ort(args.model_dir, args.tokens, args.repeats, args.child_threads)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"rates": rates, "ttft": ttft, "ids": ids, "rss_mib": rss}))


def spawn(which, model_dir, threads, tokens, repeats):
    env = dict(os.environ)
    env["CORVANE_INTRA_OP_THREADS"] = str(threads)
    cmd = [sys.executable, __file__, "--child", which, "--child-threads", str(threads), "--tokens", str(tokens),
           "--repeats", str(repeats), model_dir]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{which} run failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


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
    args = p.parse_args()
    if args.child:
        args.which, args.model_dir = args.child, args.root
        return child(args)

    for model in args.models:
        model_dir = os.path.join(args.root, model)
        if not os.path.isdir(model_dir):
            continue
        for threads in args.threads:
            velk, plain = [], []
            for _ in range(args.rounds):
                velk.append(spawn("velk", model_dir, threads, args.tokens, args.repeats))
                plain.append(spawn("ort", model_dir, threads, args.tokens, args.repeats))
            v_rate = statistics.median(r for run in velk for r in run["rates"])
            o_rate = statistics.median(r for run in plain for r in run["rates"])
            print(json.dumps({
                "model": model, "threads": threads, "tokens": args.tokens,
                "velk_tok_s": round(v_rate, 2), "ort_loop_tok_s": round(o_rate, 2),
                "ratio": round(v_rate / o_rate, 3),
                "velk_ttft_ms": round(1e3 * statistics.median(t for run in velk for t in run["ttft"]), 2),
                "ort_ttft_ms": round(1e3 * statistics.median(t for run in plain for t in run["ttft"]), 2),
                "velk_rss_mib": round(max(run["rss_mib"] for run in velk)),
                "ort_rss_mib": round(max(run["rss_mib"] for run in plain)),
                "same_tokens": velk[0]["ids"] == plain[0]["ids"],
            }), flush=True)


if __name__ == "__main__":
    main()
