"""Workflow generation through an execution island against a plain
onnxruntime loop over the same two component models.

The "pipe" package of tests/fixtures/workflow_packages.py runs a decoder and
a token-policy graph once per generated token; velk.genai fuses the two
consecutive invocations into one island (one session run on a stable
binding per token). The plain loop runs the two models one after the other
through onnxruntime's Python API with numpy, as an unfused pipeline would.
Each measurement runs in a process of its own, the two alternating, so the
two copies of ONNX Runtime never share a process and machine drift hits both.

Both sides run with the same intra-op thread count (--threads, default 1:
the components are tiny, so the run is per-token overhead). Prints the median tokens per second of each, the ratio velk / plain loop
(above 1 means velk is faster) and whether the tokens agree:

    .venv/bin/python tests/fixtures/workflow_packages.py /tmp/workflow_packages
    PYTHONPATH=build/python .venv/bin/python bench/islands_vs_ort.py /tmp/workflow_packages
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def run_velk(package, prompt, tokens, repeats, threads):
    os.environ["CORVANE_INTRA_OP_THREADS"] = str(threads)
    from velk.genai import Engine

    engine = Engine.from_dir(os.path.join(package, "pipe"))
    text = " ".join(f"t{i}" for i in prompt)
    engine.generate(text, max_tokens=2, temperature=0)  # warm-up
    rates, ids = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        ids = list(engine.generate(text, max_tokens=tokens, temperature=0).token_ids)
        rates.append(len(ids) / (time.perf_counter() - start))
    return rates, ids


def run_ort(package, prompt, tokens, repeats, threads):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
    import workflow_packages

    generate = workflow_packages.unfused_generator(os.path.join(package, "pipe"), prompt, threads)
    generate(2)
    rates, ids = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        ids = generate(tokens)
        rates.append(len(ids) / (time.perf_counter() - start))
    return rates, ids


def child(args):
    ref = json.load(open(os.path.join(args.package, "reference.json")))
    run = run_velk if args.child == "velk" else run_ort
    rates, ids = run(args.package, ref["prompt"], args.tokens, args.repeats, args.threads)
    print(json.dumps({"rates": rates, "ids": ids}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("package")
    parser.add_argument("--tokens", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--child", choices=["velk", "ort"])
    args = parser.parse_args()
    if args.child:
        return child(args)
    rates = {"velk": [], "ort": []}
    ids = {}
    for _ in range(args.rounds):
        for side in ("velk", "ort"):
            out = subprocess.run([sys.executable, __file__, args.package, "--child", side, "--tokens", str(args.tokens),
                                  "--repeats", str(args.repeats), "--threads", str(args.threads)], check=True, capture_output=True, text=True)
            result = json.loads(out.stdout.strip().splitlines()[-1])
            rates[side] += result["rates"]
            ids[side] = result["ids"]
    velk, ort_rate = statistics.median(rates["velk"]), statistics.median(rates["ort"])
    print(f"{args.threads} thread(s), tokens/s median: velk {velk:.1f}, plain onnxruntime loop {ort_rate:.1f}, ratio {velk / ort_rate:.2f}; "
          f"tokens agree: {ids['velk'] == ids['ort']}")


if __name__ == "__main__":
    main()
