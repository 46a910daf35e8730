"""One velk.genai Engine serving request after request on a model folder
(one that onnxruntime-genai's model builder writes), as a long-lived server
would: N requests in a row, mixed.

Each request is one of
- fresh: a prompt of about --prompt-tokens tokens of text no earlier request
  held;
- repeat: one of the last 20 fresh prompts again, unchanged;
- turn: the previous request's prompt, its answer and a new question (a
  multi-turn conversation; at most --turns of them, then a fresh prompt);
and independently greedy (temperature 0) or sampled (temperature 0.8, top_p
0.95, a seed of its own), through `generate` or `generate_stream`.

Prints one JSON line: per-request time p50/p99 over the run and over its
first and last 100 requests (and their p99 ratio), prefix-cache hits (the
`prefix_cache_hit_len` of each result, by kind of request), the process's
peak RSS (and its RSS after load, after the first 100 requests and at the
end), the failures with their messages, and streams whose pieces do not add
up to the returned text.

The engine's governor sizes its KV page pool from the host memory limit
(0.25 of the host's memory, or of its cgroup limit, by default); a model
takes a lower one from its "ostrel.memory.arena_cpu_mb" metadata property.
--host-limit-mb writes a copy of the folder whose decoder carries that
property (the other files are hard links), so that the pool is bounded by
the budget left beside the weights.

With --peer the same requests (the same prompt texts, velk's answers
included in the multi-turn ones) run through onnxruntime-genai in another
process, and the greedy tokens are compared request by request where velk
reused nothing from its prefix cache (a hit runs the last prompt token as a
one-row step, which can change a greedy token where two logits nearly tie).
Both run the onnxruntime package's library (velk through CORVANE_ORT_LIB) at
the same intra-op thread count (velk's CORVANE_INTRA_OP_THREADS,
onnxruntime-genai's intra_op_num_threads in a config copy). Not run by CI:

    PYTHONPATH=build/python .venv/bin/python bench/genai_long_run.py \\
        --folder /tmp/models/smollm2-135m-int4 --requests 1000 --threads 8 \\
        [--host-limit-mb 1024] [--peer]
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from genai_builder_vs_ogenai import ogenai_copy, ort_library

WORDS = (
    "river mountain lantern orchard harbour engine meadow copper signal winter garden tower market "
    "library valley thunder canvas marble forest bridge candle journey silver island ribbon harvest "
    "compass shadow window kettle planet feather anchor blanket circuit crystal desert ember falcon "
    "glacier hammer jungle ladder magnet needle ocean pepper quarry rocket saddle timber umbrella "
    "velvet wagon yarn zephyr acorn basket cactus dolphin easel fountain goblet hollow igloo jasmine "
    "kayak lemon mosaic nectar oyster pebble quill raven sapphire tulip urchin violet walnut yacht "
    "walks builds carries paints measures follows gathers repairs watches sings counts opens writes "
    "quietly slowly brightly gently loudly carefully early often rarely twice "
    "red green small large ancient modern narrow wide bright dark warm cold heavy light hidden open "
    "the a one every each some many few near under over beside behind through across toward"
).split()

QUESTIONS = [
    "What is the main subject of these notes?",
    "Name two objects the notes mention.",
    "Summarise that in one sentence.",
    "Which place appears first?",
    "Continue the story in two sentences.",
    "What colour words are used?",
]


def note_text(rng, words):
    """Sentences of random words, about `words` of them."""
    out, n = [], 0
    while n < words:
        k = rng.randint(6, 14)
        s = " ".join(rng.choice(WORDS) for _ in range(k))
        out.append(s[0].upper() + s[1:] + ".")
        n += k
    return " ".join(out)


def fresh_prompt(rng, index, tokens, tokenize):
    # A number of its own in front keeps any two fresh prompts apart from
    # their first tokens on.
    body = note_text(rng, int(tokens * 0.75))
    text = f"Notes {index}-{rng.randrange(10**6)}: {body}\n\nQuestion: {rng.choice(QUESTIONS)}\nAnswer:"
    # One correction by the measured length keeps prompts near the target.
    have = len(tokenize(text))
    if have and abs(have - tokens) > tokens // 20:
        body = note_text(rng, max(1, int(tokens * 0.75 * tokens / have)))
        text = f"Notes {index}-{rng.randrange(10**6)}: {body}\n\nQuestion: {rng.choice(QUESTIONS)}\nAnswer:"
    return text


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    k = (len(s) - 1) * q / 100
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def times_of(values):
    return {"n": len(values), "p50_s": round(percentile(values, 50), 4) if values else None,
            "p99_s": round(percentile(values, 99), 4) if values else None}


def status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return round(int(line.split()[1]) / 1024, 1)
    return None


def rss_mib():
    return status_mib("VmRSS")


def peak_rss_mib():
    # VmHWM, not ru_maxrss: a child's ru_maxrss starts from its parent's.
    return status_mib("VmHWM")


def decoder_file(folder):
    config = json.load(open(os.path.join(folder, "genai_config.json")))
    return config["model"]["decoder"]["filename"]


def bounded_copy(folder, host_limit_mb, work):
    """The folder with its decoder carrying a host memory limit of
    `host_limit_mb` MiB; every other file is a hard link (or a symbolic one
    across file systems)."""
    import onnx
    out = os.path.join(work, f"{os.path.basename(os.path.abspath(folder))}-host{host_limit_mb}")
    decoder = decoder_file(folder)
    if os.path.exists(os.path.join(out, decoder)):
        return out
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(folder):
        if name == decoder:
            continue
        src, dst = os.path.join(folder, name), os.path.join(out, name)
        if os.path.lexists(dst):
            continue
        try:
            os.link(src, dst)
        except OSError:
            os.symlink(os.path.abspath(src), dst)
    # The weights stay in their data file; only the graph is rewritten.
    model = onnx.load(os.path.join(folder, decoder), load_external_data=False)
    kept = [p for p in model.metadata_props if p.key != "ostrel.memory.arena_cpu_mb"]
    del model.metadata_props[:]
    model.metadata_props.extend(kept)
    model.metadata_props.add(key="ostrel.memory.arena_cpu_mb", value=str(host_limit_mb))
    tmp = os.path.join(out, decoder + ".tmp")
    onnx.save(model, tmp)
    os.replace(tmp, os.path.join(out, decoder))
    return out


def plan(n, seed):
    """The kind, decoding and entry point of each request, fixed by the seed."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        r = rng.random()
        kind = "fresh" if r < 0.5 else "repeat" if r < 0.7 else "turn"
        out.append({"kind": kind, "greedy": rng.random() < 0.5,
                    "stream": rng.random() < 0.5, "seed": rng.randrange(2**31)})
    return out


def run_velk(folder, args):
    from velk.genai import Engine
    begin = time.perf_counter()
    engine = Engine.from_dir(folder)
    load_s = time.perf_counter() - begin
    rss_after_load = rss_mib()
    rng = random.Random(args.seed + 1)
    fresh, records = [], []
    prev = None  # the previous request's record, for a following turn
    rss_after_100 = None
    for i, req in enumerate(plan(args.requests, args.seed)):
        kind = req["kind"]
        if kind == "repeat" and not fresh:
            kind = "fresh"
        if kind == "turn" and (prev is None or prev["error"] is not None or prev["depth"] >= args.turns):
            kind = "fresh"
        depth = 0
        if kind == "fresh":
            prompt = fresh_prompt(rng, i, args.prompt_tokens, engine.tokenize)
            fresh.append(prompt)
            del fresh[:-20]
        elif kind == "repeat":
            prompt = rng.choice(fresh)
        else:
            depth = prev["depth"] + 1
            prompt = f"{prev['prompt']}{prev['text']}\n\nQuestion: {rng.choice(QUESTIONS)}\nAnswer:"
        options = {"max_tokens": args.max_tokens}
        if req["greedy"]:
            options["temperature"] = 0.0
        else:
            options.update(temperature=0.8, top_p=0.95, seed=req["seed"])
        rec = {"index": i, "kind": kind, "depth": depth, "greedy": req["greedy"], "stream": req["stream"],
               "prompt": prompt, "options": options, "prompt_tokens": len(engine.tokenize(prompt)),
               "error": None, "text": "", "token_ids": [], "finish_reason": None, "hit": 0}
        pieces = []
        begin = time.perf_counter()
        try:
            if req["stream"]:
                r = engine.generate_stream(prompt, lambda text, _id, _reason: pieces.append(text), **options)
            else:
                r = engine.generate(prompt, **options)
            rec["seconds"] = time.perf_counter() - begin
            rec.update(text=r.text, token_ids=list(r.token_ids), finish_reason=r.finish_reason,
                       hit=r.prefix_cache_hit_len)
            if req["stream"] and "".join(pieces) != r.text:
                rec["stream_disagrees"] = True
        except Exception as e:  # a failed request is counted and the run goes on
            rec["seconds"] = time.perf_counter() - begin
            rec["error"] = f"{type(e).__name__}: {e}"
        records.append(rec)
        prev = rec
        if i + 1 == 100:
            rss_after_100 = rss_mib()
    return records, {"load_s": round(load_s, 2), "rss_after_load_mib": rss_after_load,
                     "rss_after_100_mib": rss_after_100, "rss_end_mib": rss_mib(), "peak_rss_mib": peak_rss_mib()}


def run_ogenai(folder, requests):
    import onnxruntime_genai as og
    model = og.Model(folder)
    tokenizer = og.Tokenizer(model)
    out = []
    for req in requests:
        o = req["options"]
        begin = time.perf_counter()
        try:
            ids = tokenizer.encode(req["prompt"])
            params = og.GeneratorParams(model)
            search = {"max_length": len(ids) + o["max_tokens"]}
            if req["greedy"]:
                search["do_sample"] = False
            else:
                search.update(do_sample=True, temperature=o["temperature"], top_p=o["top_p"],
                              random_seed=o["seed"])
            params.set_search_options(**search)
            g = og.Generator(model, params)
            g.append_tokens(ids)
            tokens = []
            while not g.is_done() and len(tokens) < o["max_tokens"]:
                g.generate_next_token()
                tokens.append(int(g.get_next_tokens()[0]))
            out.append({"seconds": time.perf_counter() - begin, "token_ids": tokens, "error": None,
                        "prompt_tokens": len(ids)})
        except Exception as e:
            out.append({"seconds": time.perf_counter() - begin, "token_ids": [], "error": f"{type(e).__name__}: {e}",
                        "prompt_tokens": None})
    return out, {"peak_rss_mib": peak_rss_mib()}


def summary(records):
    seconds = [r["seconds"] for r in records]
    ok = [r for r in records if r["error"] is None]
    first, last = seconds[:100], seconds[-100:]
    line = {"requests": len(records), "failures": len(records) - len(ok),
            "time": times_of(seconds), "first_100": times_of(first), "last_100": times_of(last)}
    if len(records) >= 200:
        line["last_over_first_p99"] = round(percentile(last, 99) / percentile(first, 99), 3)
    by_kind = {}
    for r in records:
        k = by_kind.setdefault(r["kind"], {"n": 0, "hits": 0, "hit_tokens": 0, "seconds": []})
        k["n"] += 1
        k["hits"] += r["hit"] > 0
        k["hit_tokens"] += r["hit"]
        k["seconds"].append(r["seconds"])
    for k in by_kind.values():
        k["p50_s"] = round(percentile(k.pop("seconds"), 50), 4)
    line["by_kind"] = by_kind
    line["prefix_cache_hits"] = sum(r["hit"] > 0 for r in records)
    line["greedy"] = sum(r["greedy"] for r in records)
    line["streams"] = sum(r["stream"] for r in records)
    tokens = [r["prompt_tokens"] for r in records]
    line["prompt_tokens"] = {"min": min(tokens), "p50": int(percentile(tokens, 50)), "max": max(tokens)}
    line["generated_tokens"] = sum(len(r["token_ids"]) for r in ok)
    reasons = {}
    for r in ok:
        reasons[r["finish_reason"]] = reasons.get(r["finish_reason"], 0) + 1
    line["finish_reasons"] = reasons
    messages = {}
    for r in records:
        if r["error"] is not None:
            # Messages that differ only in their numbers (a sequence id, a
            # byte count) count as one; the first is shown whole.
            key = re.sub(r"\d+", "#", r["error"])
            m = messages.setdefault(key, {"count": 0, "first_request": r["index"], "first": r["error"], "kinds": {}})
            m["count"] += 1
            m["kinds"][r["kind"]] = m["kinds"].get(r["kind"], 0) + 1
    line["failure_messages"] = list(messages.values())
    line["stream_disagreements"] = [r["index"] for r in records if r.get("stream_disagrees")]
    return line


def compare(records, peer):
    """Greedy tokens of both where velk's request reused no prefix."""
    compared, mismatches, peer_failures = 0, [], {}
    for r, p in zip(records, peer):
        if p["error"] is not None:
            peer_failures[p["error"]] = peer_failures.get(p["error"], 0) + 1
        if not r["greedy"] or r["hit"] > 0 or r["error"] is not None or p["error"] is not None:
            continue
        compared += 1
        a, b = r["token_ids"], p["token_ids"]
        if a != b:
            at = next((j for j, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            mismatches.append({"request": r["index"], "kind": r["kind"], "at": at, "velk": a[at:at + 4],
                               "ogenai": b[at:at + 4], "velk_len": len(a), "ogenai_len": len(b),
                               "prompt_tokens": [r["prompt_tokens"], p["prompt_tokens"]]})
    return {"greedy_compared": compared, "greedy_equal": compared - len(mismatches), "mismatches": mismatches[:20],
            "peer_failures": peer_failures, "peer_time": times_of([p["seconds"] for p in peer])}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--folder", required=True, help="a model folder written by onnxruntime-genai's model builder")
    p.add_argument("--requests", type=int, default=1000)
    p.add_argument("--threads", type=int, default=8, help="intra-op threads of both runtimes (0: the folder's own)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--max-tokens", type=int, default=32)
    p.add_argument("--prompt-tokens", type=int, default=700)
    p.add_argument("--turns", type=int, default=4, help="turns of one conversation before a fresh prompt")
    p.add_argument("--host-limit-mb", type=int, help="host memory limit of the engine, which bounds its KV pool")
    p.add_argument("--peer", action="store_true", help="also run the requests through onnxruntime-genai")
    p.add_argument("--peer-python", default=sys.executable, help="an interpreter with onnxruntime-genai")
    p.add_argument("--records", help="write every request's record here (JSON lines)")
    p.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "velk-long-run"))
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--requests-file", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.child == "ogenai":
        requests = json.load(open(args.requests_file))
        peer, extra = run_ogenai(args.folder, requests)
        print(json.dumps({"records": peer} | extra))
        return

    os.makedirs(args.work, exist_ok=True)
    folder = args.folder
    if args.host_limit_mb is not None:
        folder = bounded_copy(folder, args.host_limit_mb, args.work)
    if args.threads:
        os.environ["CORVANE_INTRA_OP_THREADS"] = str(args.threads)
    if not os.environ.get("CORVANE_ORT_LIB") and not os.environ.get("CORVANE_ORT_LIB_DIR") and ort_library():
        os.environ["CORVANE_ORT_LIB"] = ort_library()
    os.environ.setdefault("OMP_NUM_THREADS", "1")

    # The host's load around the run says whether its times were quiet ones.
    load_before = os.getloadavg()[0]
    records, memory = run_velk(folder, args)
    line = {"folder": os.path.basename(os.path.abspath(args.folder)), "host_limit_mb": args.host_limit_mb,
            "threads": args.threads, "max_tokens": args.max_tokens, "seed": args.seed,
            "loadavg_1min": [round(load_before, 1), round(os.getloadavg()[0], 1)]}
    line |= summary(records) | memory

    if args.peer:
        links = tempfile.mkdtemp(prefix="ogenai-", dir=args.work)
        try:
            peer_folder = ogenai_copy(args.folder, args.threads, links) if args.threads else args.folder
            requests = os.path.join(links, "requests.json")
            json.dump([{k: r[k] for k in ("prompt", "greedy", "options")} for r in records], open(requests, "w"))
            env = dict(os.environ)
            env.pop("PYTHONPATH", None)
            cmd = [args.peer_python, os.path.abspath(__file__), "--child", "ogenai", "--folder", peer_folder,
                   "--requests-file", requests]
            out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
            peer = json.loads(out.strip().splitlines()[-1])
            line["peer"] = compare(records, peer["records"]) | {"peer_peak_rss_mib": peer["peak_rss_mib"]}
        finally:
            shutil.rmtree(links, ignore_errors=True)

    if args.records:
        with open(args.records, "w") as f:
            for r in records:
                f.write(json.dumps(r) + "\n")
    print(json.dumps(line), flush=True)


if __name__ == "__main__":
    main()
