#!/usr/bin/env python3
"""Tokenizer encode speed and grammar-mask time, velk against the Python
`tokenizers` package (the same tokenizer.json, same run).

Makes a 32k-token byte-level BPE by training on generated English-like text
(nothing is downloaded) and 1 MB of further text, runs bench/text_bench on
them, times the package's `encode` on the same text, and prints both and the
ratio (package time / velk time; above 1 means velk is faster).

Usage: text_vs_hf.py [--bench build/bench/text_bench] [--rounds 5] [--workdir DIR]
"""

import argparse
import os
import random
import re
import subprocess
import tempfile
import time

from tokenizers import Tokenizer, decoders, models, pre_tokenizers, processors, trainers

SYLLABLES = ["ka", "to", "ri", "men", "sol", "da", "ve", "nor", "lin", "pa", "que", "str", "an", "ex", "ion",
             "th", "er", "ou", "ing", "al", "be", "co", "di", "fu", "ga", "he", "ja", "ki", "lo", "mu"]


def make_text(rng, n_bytes):
    words = ["".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4))) for _ in range(20000)]
    parts, size = [], 0
    while size < n_bytes:
        sentence = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
        sentence = sentence.capitalize() + rng.choice([".", ",", "!", "?", ";"]) + rng.choice([" ", "\n", "  "])
        if rng.random() < 0.1:
            sentence += f"{rng.randint(0, 99999)} "
        parts.append(sentence)
        size += len(sentence)
    return "".join(parts)[:n_bytes]


def train_tokenizer(path, corpus):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.post_processor = processors.ByteLevel(trim_offsets=False)
    trainer = trainers.BpeTrainer(vocab_size=32000, special_tokens=["<|endoftext|>"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(corpus.splitlines(), trainer)
    tok.save(path)
    return tok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/text_bench")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workdir")
    args = ap.parse_args()
    work = args.workdir or tempfile.mkdtemp(prefix="velk_text_bench_")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(7)
    tok_path = os.path.join(work, "tokenizer.json")
    text_path = os.path.join(work, "text.txt")
    if not os.path.exists(tok_path):
        train_tokenizer(tok_path, make_text(rng, 8 << 20))
    text = make_text(random.Random(11), 1 << 20)
    with open(text_path, "w", encoding="utf-8") as f:
        f.write(text)
    tok = Tokenizer.from_file(tok_path)

    best = float("inf")
    for _ in range(args.rounds):
        t = time.perf_counter()
        ids = tok.encode(text, add_special_tokens=True).ids
        best = min(best, time.perf_counter() - t)
    hf_mbs = len(text.encode()) / best / 1e6

    out = subprocess.run([args.bench, tok_path, text_path, "--rounds", str(args.rounds)], check=True,
                         capture_output=True, text=True).stdout
    print(out, end="")
    velk_mbs = float(re.search(r"encode: ([0-9.]+) MB/s", out).group(1))
    velk_tokens = int(re.search(r"-> (\d+) tokens", out).group(1))
    if velk_tokens != len(ids):
        raise SystemExit(f"token counts differ: velk {velk_tokens}, tokenizers {len(ids)}")
    print(f"tokenizers (Python package {__import__('tokenizers').__version__}) encode: {hf_mbs:.1f} MB/s")
    print(f"encode ratio (package time / velk time): {velk_mbs / hf_mbs:.2f}")


if __name__ == "__main__":
    main()
