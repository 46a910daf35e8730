"""A decoder merged as exporters write it (one `If` on `use_cache_branch`
whose branches are whole decoders over the outer weights and past
tensors, Whisper-tiny's shapes) against its twin without the `If`, velk and
onnxruntime, each runtime, model and thread count in a process of its own.

Per process: session creation, the first run and the second run (fresh
session, past length 16), then the median step of a decode loop whose past
grows by one each step. Ratio = onnxruntime / velk (above 1: velk faster).

    PYTHONPATH=build/python .venv/bin/python bench/merged_decoder_vs_ort.py --threads 1,8
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
sys.path.insert(0, HERE)
from encoder_vs_ort import ort_session  # noqa: E402


def child(runtime, kind, threads, steps, tied):
    import merged_decoder as md

    model = md.merged_model(tied=tied) if kind == "merged" else md.twin_model(tied=tied)
    feeds = [md.feeds(p, with_flag=kind == "merged") for p in range(16, 16 + steps + 2)]
    start = time.perf_counter()
    if runtime == "velk":
        import velk

        session = velk.InferenceSession(model)
    else:
        session = ort_session(model, threads)
    created = time.perf_counter() - start
    times = []
    for f in feeds:
        t = time.perf_counter()
        session.run(None, f)
        times.append(time.perf_counter() - t)
    return {"create": created, "first": times[0], "second": times[1], "step": statistics.median(times[2:])}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--steps", type=int, default=40)
    ap.add_argument("--tied", action="store_true",
                    help="output projection through a Transpose of the embedding, as optimum writes it with accelerate")
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        runtime, kind, threads = args.child
        print(json.dumps(child(runtime, kind, int(threads), args.steps, args.tied)))
        return
    for threads in [int(t) for t in args.threads.split(",")]:
        env = dict(os.environ, CORVANE_CPU_TASK_THREADS=str(threads))
        results = {}
        for kind in ("merged", "twin"):
            for runtime in ("velk", "ort"):
                cmd = [sys.executable, __file__, "--steps", str(args.steps), "--child", runtime, kind, str(threads)]
                out = subprocess.run(cmd + ["--tied"] * args.tied, env=env, check=True, capture_output=True,
                                     text=True)
                results[runtime, kind] = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{threads} thread(s), ms (velk / onnxruntime, ratio):")
        for kind in ("merged", "twin"):
            v, o = results["velk", kind], results["ort", kind]
            cells = [f"{k} {v[k] * 1e3:.1f} / {o[k] * 1e3:.1f} ({o[k] / v[k]:.2f})"
                     for k in ("create", "first", "second", "step")]
            print(f"  {kind:6s} " + ", ".join(cells))
        m, t = results["velk", "merged"], results["velk", "twin"]
        print(f"  velk merged step / twin step: {m['step'] / t['step']:.3f}")


if __name__ == "__main__":
    main()
