"""Public models, exported the way users export them, through velk and onnxruntime.

Never run by CI: it needs torch, transformers, optimum-onnx, onnxscript and
timm (from PyPI, in a virtual environment of their own) and downloads the
models by name from the Hugging Face hub. Each family is exported on the fly
into a temporary folder (--keep DIR keeps it, and reuses the exports found
there):

- "optimum": optimum-onnx's `main_export` (torch's classic TorchScript
  exporter underneath); for the decoders the task "...-with-past", which
  writes the decoder without past, the decoder with past KV and the merged
  decoder (an `If` on `use_cache_branch`) of encoder-decoder models, and one
  decoder taking a past of length 0 or more for GPT-2;
- "classic": `torch.onnx.export(..., dynamo=False)`, opset 17, batch and
  sequence axes dynamic;
- "dynamo": `torch.onnx.export(..., dynamo=True)` with the same axes;
- "published": an ONNX file as its publisher ships it.

Decoders run two steps: the first from the prompt (past of length 0 where
the graph takes one), the second one token on top of the first step's
present KV (made by onnxruntime, fed to both runtimes alike).

Per model file and step, velk.InferenceSession and onnxruntime
(CPUExecutionProvider, all graph optimisations) run the same inputs, each
runtime and thread count in a fresh process of its own: session creation,
first run, peak RSS (VmHWM) after the first run, the median of --runs steady
runs, and the outputs, which the parent compares (max |diff|, and max |diff|
over the largest magnitude of onnxruntime's output). The ratio is
onnxruntime time / velk time (above 1: velk is faster). Threads: velk's task
and decode pools (CORVANE_CPU_TASK_THREADS, CORVANE_CPU_DECODE_THREADS),
onnxruntime's intra-op threads. A failure of one export or one run is
printed and the rest go on.

    python bench/real_models.py                               # every family
    python bench/real_models.py --models bert-base-mlm,whisper-tiny --threads 1
    python bench/real_models.py --models vit-base --profile  # ms per op type
    python bench/real_models.py --keep /tmp/real_models --json results.json
    python bench/real_models.py --models smollm2-135m --grow 32  # decode loops too

--hide-avx512 runs both runtimes' AVX2 code on an AVX-512 host, as
bench/cnn_vs_ort.py does (CPUID faulting in every run worker, GLIBC_TUNABLES;
the exports are made as usual): a stand-in for an AVX2-only host, on the
AVX-512 host's cores and memory.

--grow N also times, for each one-token step on a past, a decode loop of N
steps that feeds each step's presents back as the next one's pasts (the
attention mask one longer, the positions one further), as a generation loop
does: the median ms per step is printed beside the repeated step's. Repeating
one step with the same inputs keeps every shape of the run as it was; a
loop's growing past does not.

with PYTHONPATH pointing at velk's build/python and the interpreter of the
environment that has torch (see bench/README.md). --lock FILE takes an
exclusive flock on FILE around each model's timed runs (exports run outside
it), so that runs of benchmarks that take the same lock do not overlap.
"""
import argparse
import collections
import contextlib
import fcntl
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from encoder_vs_ort import ort_session, status_kib  # noqa: E402  (numpy only: the workers' RSS stays theirs)

# family: (hub id, kind, optimum task, exporters tried by default)
FAMILIES = {
    "distilbert-sst2": ("distilbert/distilbert-base-uncased-finetuned-sst-2-english", "text", "text-classification",
                        ("optimum", "dynamo")),
    "bert-base-mlm": ("google-bert/bert-base-uncased", "text", "fill-mask", ("optimum", "dynamo")),
    "minilm-cross-encoder": ("cross-encoder/ms-marco-MiniLM-L6-v2", "text", "text-classification",
                             ("optimum", "dynamo")),
    "roberta-base-mlm": ("FacebookAI/roberta-base", "text", "fill-mask", ("optimum", "dynamo")),
    "minilm-published": ("Xenova/all-MiniLM-L6-v2", "text", None, ("published",)),
    "vit-base": ("google/vit-base-patch16-224", "image", "image-classification", ("optimum", "dynamo")),
    "dinov2-small": ("facebook/dinov2-small", "image", "feature-extraction", ("optimum", "dynamo")),
    "resnet50": ("microsoft/resnet-50", "image", "image-classification", ("optimum", "dynamo")),
    "resnet18-timm": ("timm/resnet18.a1_in1k", "timm", None, ("classic", "dynamo")),
    "detr-resnet50": ("facebook/detr-resnet-50", "detr", "object-detection", ("optimum", "dynamo")),
    "distilgpt2": ("distilbert/distilgpt2", "causal", "text-generation-with-past", ("optimum", "dynamo")),
    "smollm2-135m": ("HuggingFaceTB/SmolLM2-135M-Instruct", "causal", "text-generation-with-past", ("optimum",)),
    "t5-small": ("google-t5/t5-small", "seq2seq", "text2text-generation-with-past", ("optimum",)),
    "flan-t5-base": ("google/flan-t5-base", "seq2seq", "text2text-generation-with-past", ("optimum",)),
    "whisper-tiny": ("openai/whisper-tiny", "speech", "automatic-speech-recognition-with-past", ("optimum",)),
    "whisper-base": ("openai/whisper-base", "speech", "automatic-speech-recognition-with-past", ("optimum",)),
    "wav2vec2-base": ("facebook/wav2vec2-base-960h", "audio", "automatic-speech-recognition", ("optimum",)),
    "mpnet-base": ("sentence-transformers/all-mpnet-base-v2", "text", "feature-extraction", ("optimum",)),
    "xlm-roberta-base": ("FacebookAI/xlm-roberta-base", "text", "fill-mask", ("optimum",)),
    "bart-large-mnli": ("facebook/bart-large-mnli", "text", "text-classification", ("optimum",)),
    "bart-large-cnn": ("facebook/bart-large-cnn", "seq2seq", "text2text-generation-with-past", ("optimum",)),
    "whisper-small": ("openai/whisper-small", "speech", "automatic-speech-recognition-with-past", ("optimum",)),
    "trocr-base": ("microsoft/trocr-base-printed", "vision2seq", "image-to-text-with-past", ("optimum",)),
    # Task heads the families above lack (token labels, answer spans) and
    # the machine's other small text models; optimum's export only (the
    # torch exports above wrap the sequence-classification and fill-mask heads).
    "bert-ner": ("dslim/bert-base-NER", "text", "token-classification", ("optimum",)),
    "distilbert-squad": ("distilbert/distilbert-base-cased-distilled-squad", "text", "question-answering",
                         ("optimum",)),
    "e5-small": ("intfloat/e5-small-v2", "text", "feature-extraction", ("optimum",)),
    "multilingual-minilm": ("sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "text",
                            "feature-extraction", ("optimum",)),
    "gpt2": ("openai-community/gpt2", "causal", "text-generation-with-past", ("optimum",)),
    "flan-t5-small": ("google/flan-t5-small", "seq2seq", "text2text-generation-with-past", ("optimum",)),
}
EXPORTERS = ("optimum", "classic", "dynamo", "published")
TEXT_BATCH, TEXT_SEQ, PAD = 2, 16, 5  # the second row's last PAD tokens are padding
PROMPT, IMAGE, DETR_IMAGE = 6, 224, 512
AUDIO_SAMPLES = 32000  # two seconds at 16 kHz
CLASSIC_OPSET = 17


# ---- exports (in a worker process: torch and transformers stay out of the parent) ----

def torch_module(family, hub_id, kind):
    """(module returning a tuple of tensors, input names, example inputs, output names, dynamic axes)."""
    import torch
    import transformers as tf

    rng = np.random.default_rng(0)
    if kind == "text":
        mlm = FAMILIES[family][2] == "fill-mask"
        auto = tf.AutoModelForMaskedLM if mlm else tf.AutoModelForSequenceClassification
        model = auto.from_pretrained(hub_id).eval()
        ids = torch.from_numpy(rng.integers(1000, 2000, (TEXT_BATCH, TEXT_SEQ)))
        mask = torch.ones_like(ids)
        mask[1, -PAD:] = 0
        names = ["input_ids", "attention_mask"]
        args = [ids, mask]
        if "token_type_ids" in model.forward.__code__.co_varnames and model.config.model_type != "distilbert":
            names.append("token_type_ids")
            args.append(torch.zeros_like(ids))

        class Wrap(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.m = model

            def forward(self, input_ids, attention_mask, token_type_ids=None):
                extra = {} if token_type_ids is None else {"token_type_ids": token_type_ids}
                return (self.m(input_ids=input_ids, attention_mask=attention_mask, **extra).logits,)

        axes = {n: {0: "batch", 1: "sequence"} for n in names}
        axes["logits"] = {0: "batch", 1: "sequence"} if mlm else {0: "batch"}
        return Wrap(), names, tuple(args), ["logits"], axes
    if kind in ("image", "timm", "detr"):
        side = DETR_IMAGE if kind == "detr" else IMAGE
        pixels = torch.from_numpy(rng.standard_normal((1, 3, side, side), dtype=np.float32))
        if kind == "timm":
            import timm

            model = timm.create_model(hub_id.split("/", 1)[1], pretrained=True).eval()
            out_names = ["logits"]
        elif kind == "detr":
            model = tf.DetrForObjectDetection.from_pretrained(hub_id).eval()
            out_names = ["logits", "pred_boxes"]
        elif family == "dinov2-small":
            model = tf.AutoModel.from_pretrained(hub_id).eval()
            out_names = ["last_hidden_state"]
        else:
            model = tf.AutoModelForImageClassification.from_pretrained(hub_id).eval()
            out_names = ["logits"]

        class Wrap(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.m = model

            def forward(self, x):
                if kind == "timm":
                    return (self.m(x),)
                out = self.m(pixel_values=x)
                return tuple(getattr(out, n) for n in out_names)

        axes = {"pixel_values": {0: "batch"}}
        axes.update({n: {0: "batch"} for n in out_names})
        return Wrap(), ["pixel_values"], (pixels,), out_names, axes
    if kind == "causal":
        model = tf.AutoModelForCausalLM.from_pretrained(hub_id).eval()
        ids = torch.from_numpy(rng.integers(1000, 2000, (1, PROMPT)))

        class Wrap(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.m = model

            def forward(self, input_ids, attention_mask):
                return (self.m(input_ids=input_ids, attention_mask=attention_mask, use_cache=False).logits,)

        axes = {n: {0: "batch", 1: "sequence"} for n in ("input_ids", "attention_mask", "logits")}
        return Wrap(), ["input_ids", "attention_mask"], (ids, torch.ones_like(ids)), ["logits"], axes
    raise ValueError(f"{family}: no torch export for kind {kind}")


def export_torch(family, hub_id, kind, exporter, out_dir):
    import torch

    module, names, args, out_names, axes = torch_module(family, hub_id, kind)
    path = os.path.join(out_dir, "model.onnx")
    with torch.no_grad():
        if exporter == "classic":
            torch.onnx.export(module, args, path, input_names=names, output_names=out_names, dynamic_axes=axes,
                              opset_version=CLASSIC_OPSET, dynamo=False)
        else:
            auto = torch.export.Dim.AUTO
            shapes = tuple({axis: auto for axis in axes[n]} for n in names)
            torch.onnx.export(module, args, path, input_names=names, output_names=out_names, dynamic_shapes=shapes,
                              dynamo=True, external_data=False)
    return [path]


def export_optimum(hub_id, task, out_dir):
    from optimum.exporters.onnx import main_export

    main_export(hub_id, output=out_dir, task=task, do_validation=False)
    return sorted(os.path.join(out_dir, f) for f in os.listdir(out_dir) if f.endswith(".onnx"))


def export_published(hub_id, out_dir):
    from huggingface_hub import hf_hub_download

    src = hf_hub_download(hub_id, "onnx/model.onnx")
    path = os.path.join(out_dir, "model.onnx")
    shutil.copyfile(src, path)
    return [path]


class Feeder:
    """Inputs for one model file, by input name, as the family's users feed them."""

    def __init__(self, kind, config):
        self.kind, self.config = kind, config
        self.rng = np.random.default_rng(1)

    def tokens(self, batch, seq):
        return self.rng.integers(1000, 2000, (batch, seq)).astype(np.int64)

    def feeds(self, model, ctx):
        """`ctx`: batch, seq (new tokens), past (name -> array from the previous step), extra arrays by name."""
        import onnx

        out = {}
        past = ctx.get("past", {})
        past_len = next((v.shape[2] for k, v in past.items() if "encoder" not in k), 0)
        for inp in model.graph.input:
            name = inp.name
            dtype = onnx.helper.tensor_dtype_to_np_dtype(inp.type.tensor_type.elem_type)
            dims = [d.dim_value if d.HasField("dim_value") else None for d in inp.type.tensor_type.shape.dim]
            b, s = ctx["batch"], ctx["seq"]
            if name in ctx.get("extra", {}):
                out[name] = ctx["extra"][name]
            elif name.startswith("past_key_values"):
                if name in past:
                    out[name] = past[name]
                else:  # first step of a graph that always takes a past: length 0, as optimum feeds it
                    heads = dims[1] or self.heads(name)
                    head_dim = dims[3] or self.head_dim(name)
                    out[name] = np.zeros((b, heads, 0, head_dim), dtype=dtype)
            elif name == "use_cache_branch":
                out[name] = np.array([bool(past)])
            elif name in ("input_ids", "decoder_input_ids"):
                out[name] = self.tokens(b, s)
                if self.kind == "text" and self.config.model_type == "bart":
                    # BART's classifier reads each row's last end-of-sequence token.
                    for row in range(b):
                        out[name][row, s - 1 - (PAD if row == 1 else 0)] = self.config.eos_token_id
            elif name in ("attention_mask", "encoder_attention_mask"):
                length = past_len + s if name == "attention_mask" and self.kind == "causal" else ctx.get("src_len", s)
                mask = np.ones((b, length), dtype=dtype)
                if b > 1:
                    mask[1, -PAD:] = 0
                out[name] = mask
            elif name == "token_type_ids":
                out[name] = np.zeros((b, s), dtype=dtype)
            elif name == "position_ids":
                out[name] = np.arange(past_len, past_len + s, dtype=dtype)[None].repeat(b, 0)
            elif name == "cache_position":
                out[name] = np.arange(past_len, past_len + s, dtype=dtype)
            elif name == "pixel_values":
                side = DETR_IMAGE if self.kind == "detr" else IMAGE
                if self.kind == "vision2seq":
                    side = self.config.encoder.image_size
                out[name] = self.rng.standard_normal((1, 3, side, side)).astype(dtype)
            elif name == "pixel_mask":
                side = DETR_IMAGE if self.kind == "detr" else IMAGE
                out[name] = np.ones((1, side, side), dtype=dtype)
            elif name == "input_values":  # raw audio: a tone in a little noise
                t = np.arange(dims[1] or AUDIO_SAMPLES) / 16000.0
                wave = 0.3 * np.sin(2 * np.pi * 220.0 * t) + 0.05 * self.rng.standard_normal(t.shape)
                out[name] = wave.astype(dtype)[None].repeat(b, 0)
            elif name == "input_features":
                bins = dims[1] or self.config.num_mel_bins
                out[name] = (self.rng.standard_normal((1, bins, dims[2] or 3000)) * 0.5).astype(dtype)
            else:
                raise ValueError(f"no feed rule for input {name} {dims}")
        return out

    def heads(self, name):
        c = getattr(self.config, "decoder", self.config)  # an encoder-decoder pair's decoder holds its cache
        for key in ("num_heads", "n_head", "decoder_attention_heads", "num_attention_heads"):
            if getattr(c, key, None):
                return getattr(c, key)
        raise ValueError(f"{name}: head count unknown")

    def head_dim(self, name):
        c = getattr(self.config, "decoder", self.config)
        if getattr(c, "d_kv", None):
            return c.d_kv
        width = getattr(c, "d_model", None) or getattr(c, "n_embd", None) or c.hidden_size
        return width // self.heads(name)


def ort_outputs(path, feeds):
    import onnxruntime as ort

    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    names = [o.name for o in sess.get_outputs()]
    return dict(zip(names, sess.run(None, feeds)))


def presents_as_past(outputs):
    return {k.replace("present", "past_key_values", 1): v for k, v in outputs.items() if k.startswith("present")}


def export_worker(family, exporter, out_dir):
    """Exports one family with one exporter into `out_dir` and writes cases.json: per model file and step, the
    inputs (an .npz beside it)."""
    import onnx

    hub_id, kind, task, _ = FAMILIES[family]
    os.makedirs(out_dir, exist_ok=True)
    t0 = time.perf_counter()
    if exporter == "published":
        files = export_published(hub_id, out_dir)
    elif exporter == "optimum":
        files = export_optimum(hub_id, task, out_dir)
    else:
        files = export_torch(family, hub_id, kind, exporter, out_dir)
    export_s = time.perf_counter() - t0
    config = None
    if kind != "timm":
        import transformers as tf

        config = tf.AutoConfig.from_pretrained(hub_id)
    feeder = Feeder(kind, config)
    cases = []

    def add(path, step, feeds):
        model = onnx.load(path, load_external_data=False)
        opset = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), None)
        stem = os.path.splitext(os.path.basename(path))[0]
        npz = os.path.join(out_dir, f"{stem}.{step}.npz")
        np.savez(npz, **feeds)
        cases.append({"file": os.path.basename(path), "step": step, "feeds": os.path.basename(npz), "opset": opset,
                      "nodes": len(model.graph.node),
                      "ops": sorted({n.op_type for n in model.graph.node})})

    def load(path):
        return onnx.load(path, load_external_data=False)

    by_stem = {os.path.splitext(os.path.basename(f))[0]: f for f in files}
    if kind in ("seq2seq", "speech", "vision2seq"):
        enc = by_stem["encoder_model"]
        enc_feeds = feeder.feeds(load(enc), {"batch": 1, "seq": 12})
        add(enc, "run", enc_feeds)
        hidden = ort_outputs(enc, enc_feeds)["last_hidden_state"]
        extra = {"encoder_hidden_states": hidden}
        src_len = enc_feeds["input_ids"].shape[1] if "input_ids" in enc_feeds else hidden.shape[1]
        first = feeder.feeds(load(by_stem["decoder_model"]), {"batch": 1, "seq": 4, "extra": extra,
                                                                "src_len": src_len})
        add(by_stem["decoder_model"], "prompt", first)
        past = presents_as_past(ort_outputs(by_stem["decoder_model"], first))
        step = {"batch": 1, "seq": 1, "extra": extra, "src_len": src_len, "past": past}
        if "decoder_with_past_model" in by_stem:
            add(by_stem["decoder_with_past_model"], "next", feeder.feeds(load(by_stem["decoder_with_past_model"]),
                                                                         step))
        if "decoder_model_merged" in by_stem:
            merged = load(by_stem["decoder_model_merged"])
            prompt = feeder.feeds(merged, {"batch": 1, "seq": 4, "extra": extra, "src_len": src_len})
            for k in first:  # the same tokens as the unmerged decoder's prompt
                prompt[k] = first[k]
            add(by_stem["decoder_model_merged"], "prompt", prompt)
            add(by_stem["decoder_model_merged"], "next", feeder.feeds(merged, step))
    elif kind == "causal" and exporter == "optimum":
        path = by_stem["model"]
        model = load(path)
        first = feeder.feeds(model, {"batch": 1, "seq": PROMPT})
        add(path, "prompt", first)
        past = presents_as_past(ort_outputs(path, first))
        add(path, "next", feeder.feeds(model, {"batch": 1, "seq": 1, "past": past}))
    else:
        batch = TEXT_BATCH if kind == "text" else 1
        for path in files:
            add(path, "run", feeder.feeds(load(path), {"batch": batch, "seq": TEXT_SEQ if kind == "text" else
                                                          PROMPT}))
    with open(os.path.join(out_dir, "cases.json"), "w") as f:
        json.dump({"export_s": export_s, "cases": cases}, f)


# ---- runs (one runtime, one thread count, one process) ----

def fed_back(feeds, names, outputs):
    """The next decode step's feeds: each present as its past, the mask one longer, the positions one on."""
    nxt = dict(feeds)
    for name, value in zip(names, outputs):
        past = name.replace("present", "past_key_values", 1)
        if not name.startswith("present") or past not in feeds:
            continue
        # Only a cache that grew along its sequence axis: a merged decoder's
        # cached branch hands back no encoder cache of its own.
        value, old = np.asarray(value), feeds[past]
        if value.ndim == old.ndim and value.ndim >= 2 and value.shape[:-2] == old.shape[:-2] and \
                value.shape[-1] == old.shape[-1]:
            nxt[past] = value
    if "attention_mask" in feeds:
        mask = feeds["attention_mask"]
        nxt["attention_mask"] = np.concatenate([mask, np.ones_like(mask[:, :1])], axis=1)
    if "position_ids" in feeds:
        nxt["position_ids"] = feeds["position_ids"] + 1
    return nxt


def time_decode_loop(sess, feeds, names, steps):
    """Median seconds per step over three loops of `steps` fed-back steps (the first two of each left out)."""
    times = []
    for _ in range(3):
        f = feeds
        for i in range(steps):
            s = time.perf_counter()
            out = sess.run(None, f)
            if i >= 2:
                times.append(time.perf_counter() - s)
            f = fed_back(f, names, out)
    return statistics.median(times)


def run_worker(runtime, path, feeds_path, threads, runs, out_path, profile, grow=0):
    feeds = dict(np.load(feeds_path))
    if runtime == "ort":
        import onnxruntime  # noqa: F401  (imported before the clock starts)
    else:
        import velk
    t0 = time.perf_counter()
    prefix = os.path.join(os.path.dirname(out_path), f"ort_profile_{os.getpid()}") if profile else None
    sess = ort_session(path, threads, prefix) if runtime == "ort" else velk.InferenceSession(path)
    t1 = time.perf_counter()
    first = sess.run(None, feeds)
    t2 = time.perf_counter()
    peak = status_kib("VmHWM")
    names = [o.name for o in sess.get_outputs()]
    np.savez(out_path, **{f"o{i}": np.asarray(v) for i, v in enumerate(first)})
    first_s = t2 - t1
    # Bounded time per process: big models get fewer steady runs.
    n = max(3, min(runs, int(20.0 / max(first_s, 1e-4))))
    times = []
    for _ in range(n):
        s = time.perf_counter()
        sess.run(None, feeds)
        times.append(time.perf_counter() - s)
    result = {"create_ms": (t1 - t0) * 1e3, "first_ms": first_s * 1e3, "peak_mib": peak / 1024,
              "median_ms": statistics.median(times) * 1e3, "runs": n, "outputs": names}
    one_token = "input_ids" in feeds and feeds["input_ids"].shape[-1] == 1
    if grow > 2 and not profile and one_token and any(k.startswith("past_key_values") for k in feeds):
        result["grow_ms"] = time_decode_loop(sess, feeds, names, grow) * 1e3
        # A long loop holds more than one run does (its past grows).
        result["grow_peak_mib"] = status_kib("VmHWM") / 1024
    if profile and runtime == "ort":
        prof = sess.end_profiling()
        with open(prof) as f:
            events = json.load(f)
        os.remove(prof)
        kernels = [e for e in events if e.get("cat") == "Node" and e["name"].endswith("_kernel_time")]
        per_run = len(kernels) // (n + 1) if kernels else 0
        ms = collections.Counter()
        for e in kernels[per_run:]:  # skip the first run
            ms[e["args"]["op_name"]] += e["dur"] / 1e3 / n
        result["profile"] = ms
    print("RESULT " + json.dumps(result))


def velk_profile(stderr, runs):
    """CORVANE_PROFILE_OPS tables (one per run) on standard error, the first run's skipped: ms per op type."""
    ms = collections.Counter()
    table = -1
    for line in stderr.splitlines():
        if not line.startswith("[corvane-profile] "):
            continue
        parts = line.removeprefix("[corvane-profile] ").split(",")
        if len(parts) != 4:
            continue
        if parts[0] == "op_type":
            table += 1
        elif table >= 1:
            ms[parts[0]] += float(parts[1]) / runs
    return ms


def error_line(stderr):
    """The last exception line of a worker's standard error (or its tail)."""
    lines = [ln for ln in stderr.strip().splitlines() if ln.strip() and not ln.startswith("[corvane-profile]")]
    for ln in reversed(lines):
        if "Error" in ln.split(":", 1)[0] or ln.startswith(("velk.", "onnxruntime.")):
            return ln.strip()
    return lines[-1].strip() if lines else "no output"


# The environment of the run workers (--hide-avx512 adds to it).
RUN_ENV = dict(os.environ)


def run_one(runtime, path, feeds, threads, runs, out_path, profile, timeout, grow=0):
    env = dict(RUN_ENV, CORVANE_CPU_TASK_THREADS=str(threads), CORVANE_CPU_DECODE_THREADS=str(threads))
    if profile and runtime == "velk":
        env["CORVANE_PROFILE_OPS"] = "1"
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "run", runtime, path, feeds, str(threads),
           str(runs), out_path, "1" if profile else "0", str(grow)]
    try:
        res = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout} s"}
    line = next((ln for ln in res.stdout.splitlines() if ln.startswith("RESULT ")), None)
    if res.returncode != 0 or line is None:
        how = f"exit {res.returncode}" if res.returncode >= 0 else f"signal {-res.returncode}"
        return {"error": f"{error_line(res.stderr)} ({how})"}
    out = json.loads(line[len("RESULT "):])
    if profile and runtime == "velk":
        out["profile"] = velk_profile(res.stderr, out["runs"])
    return out


def compare(ort_npz, velk_npz, names):
    ref, got = np.load(ort_npz), np.load(velk_npz)
    worst = {"max_abs": 0.0, "max_rel": 0.0, "output": None}
    for i, name in enumerate(names):
        a, b = ref[f"o{i}"], got.get(f"o{i}")
        if b is None or a.shape != b.shape:
            return {"mismatch": f"{name}: shape {None if b is None else list(b.shape)} against {list(a.shape)}"}
        if a.dtype == bool or not np.issubdtype(a.dtype, np.number):
            diff = float(np.count_nonzero(a != b))
            scale = 1.0
        else:
            a64, b64 = a.astype(np.float64), b.astype(np.float64)
            if not np.all(np.isfinite(b64) == np.isfinite(a64)):
                return {"mismatch": f"{name}: non-finite values differ", "max_abs": float("inf"),
                        "max_rel": float("inf"), "output": name}
            fin = np.isfinite(a64)
            diff = float(np.max(np.abs(a64[fin] - b64[fin]), initial=0.0))
            scale = float(np.max(np.abs(a64[fin]), initial=0.0)) or 1.0
        if diff / scale >= worst["max_rel"]:
            worst = {"max_abs": diff, "max_rel": diff / scale, "output": name}
    return worst


@contextlib.contextmanager
def maybe_lock(path):
    if not path:
        yield
        return
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def fmt_ms(v):
    return f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default=",".join(FAMILIES),
                        help="comma-separated families: " + ", ".join(FAMILIES))
    parser.add_argument("--exporters", default="", help="comma-separated, instead of each family's defaults: "
                        + ", ".join(EXPORTERS))
    parser.add_argument("--threads", default="1,8", help="comma-separated thread counts")
    parser.add_argument("--runs", type=int, default=10, help="steady runs per process (fewer for slow models)")
    parser.add_argument("--profile", action="store_true", help="also print ms per op type of both runtimes")
    parser.add_argument("--grow", type=int, default=0, metavar="N",
                        help="also time decode loops of N fed-back steps (one-token steps on a past; not with --profile)")
    parser.add_argument("--keep", metavar="DIR", help="export into DIR and keep it (exports found there are reused)")
    parser.add_argument("--lock", metavar="FILE", help="hold an exclusive flock on FILE around each model's runs")
    parser.add_argument("--json", metavar="FILE", help="write every result to FILE")
    parser.add_argument("--hide-avx512", action="store_true",
                        help="both runtimes as on a host without AVX-512 (CPUID faulting; see above)")
    parser.add_argument("--timeout", type=int, default=900, help="seconds per worker process")
    parser.add_argument("--worker", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        if args.worker[0] == "export":
            export_worker(*args.worker[1:4])
        else:
            rt, path, feeds, threads, runs, out, prof, grow = args.worker[1:9]
            run_worker(rt, path, feeds, int(threads), int(runs), out, prof == "1", int(grow))
        return

    families = [m for m in args.models.split(",") if m]
    unknown = [m for m in families if m not in FAMILIES]
    if unknown:
        parser.error(f"unknown families {unknown}; known: {', '.join(FAMILIES)}")
    bad = [e for e in args.exporters.split(",") if e and e not in EXPORTERS]
    if bad:
        parser.error(f"unknown exporters {bad}; known: {', '.join(EXPORTERS)}")
    threads = [int(t) for t in args.threads.split(",")]
    root = args.keep or tempfile.mkdtemp(prefix="real_models_")
    os.makedirs(root, exist_ok=True)
    rows = []
    shim_dir = tempfile.mkdtemp(prefix="real_models_shim_") if args.hide_avx512 else None
    try:
        if shim_dir:
            from cnn_vs_ort import hide_avx512_env
            RUN_ENV.update(hide_avx512_env(RUN_ENV, shim_dir))
            print("AVX-512 hidden from both runtimes (CPUID faulting, GLIBC_TUNABLES)", flush=True)
        for family in families:
            exporters = [e for e in args.exporters.split(",") if e] or FAMILIES[family][3]
            for exporter in exporters:
                rows.extend(measure(family, exporter, root, threads, args))
                sys.stdout.flush()
    finally:
        if shim_dir:
            shutil.rmtree(shim_dir, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print_table(rows, threads)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


def measure(family, exporter, root, threads, args):
    out_dir = os.path.join(root, family, exporter)
    manifest = os.path.join(out_dir, "cases.json")
    base = {"family": family, "exporter": exporter}
    if not os.path.exists(manifest):
        shutil.rmtree(out_dir, ignore_errors=True)
        print(f"== {family} / {exporter}: exporting", flush=True)
        try:
            res = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", "export", family, exporter,
                                  out_dir], capture_output=True, text=True, timeout=max(args.timeout, 1800))
            failed = res.returncode != 0 or not os.path.exists(manifest)
            err = error_line(res.stderr) if failed else None
        except subprocess.TimeoutExpired:
            failed, err = True, "export timed out"
        if failed:
            print(f"   export failed: {err}", flush=True)
            return [dict(base, file="-", step="-", error="export: " + err)]
    with open(manifest) as f:
        cases = json.load(f)["cases"]
    rows = []
    with maybe_lock(args.lock):
        for case in cases:
            path = os.path.join(out_dir, case["file"])
            feeds = os.path.join(out_dir, case["feeds"])
            row = dict(base, file=case["file"], step=case["step"], opset=case["opset"], nodes=case["nodes"],
                       ops=case["ops"], runs={})
            for t in threads:
                for rt in ("ort", "velk"):
                    out = os.path.join(out_dir, f"out.{rt}.{t}.npz")
                    row["runs"][f"{rt}/{t}"] = run_one(rt, path, feeds, t, args.runs, out, args.profile,
                                                       args.timeout, args.grow)
                o, v = row["runs"][f"ort/{t}"], row["runs"][f"velk/{t}"]
                if "error" in o:
                    row.setdefault("error", "onnxruntime: " + o["error"])
                elif "error" in v:
                    row.setdefault("error", v["error"])
                else:
                    cmp = compare(os.path.join(out_dir, f"out.ort.{t}.npz"), os.path.join(out_dir,
                                                                                       f"out.velk.{t}.npz"),
                                  o["outputs"])
                    if "mismatch" in cmp:
                        row.setdefault("error", cmp["mismatch"])
                    if t == threads[0] or cmp.get("max_rel", 0) > row.get("max_rel", 0):
                        row.update({k: cmp[k] for k in ("max_abs", "max_rel", "output") if k in cmp})
            rows.append(row)
            print_row(row, threads)
            if args.profile:
                print_profile(row, threads)
            sys.stdout.flush()
    return rows


def print_row(row, threads):
    label = f"{row['family']} / {row['exporter']} / {row['file']} [{row['step']}] opset {row.get('opset')}"
    if "max_rel" in row:
        label += f": max |diff| {row['max_abs']:.2e} (rel {row['max_rel']:.1e}, {row['output']})"
    print(label)
    if "error" in row:
        print(f"   FAILS: {row['error']}")
    for t in threads:
        o, v = row["runs"].get(f"ort/{t}", {}), row["runs"].get(f"velk/{t}", {})
        if "median_ms" not in o or "median_ms" not in v:
            continue
        print(f"   threads {t}: onnxruntime {fmt_ms(o['median_ms'])} ms  velk {fmt_ms(v['median_ms'])} ms  ratio "
              f"{o['median_ms'] / v['median_ms']:.2f} | first run {fmt_ms(o['first_ms'])} / {fmt_ms(v['first_ms'])}"
              f" ms | create {fmt_ms(o['create_ms'])} / {fmt_ms(v['create_ms'])} ms | peak RSS "
              f"{o['peak_mib']:.0f} / {v['peak_mib']:.0f} MiB")
        if "grow_ms" in o and "grow_ms" in v:
            print(f"   threads {t}: decode loop, ms per step: onnxruntime {fmt_ms(o['grow_ms'])}  velk "
                  f"{fmt_ms(v['grow_ms'])}  ratio {o['grow_ms'] / v['grow_ms']:.2f} | peak RSS after the loop "
                  f"{o['grow_peak_mib']:.0f} / {v['grow_peak_mib']:.0f} MiB")


def print_profile(row, threads):
    for t in threads:
        o = row["runs"].get(f"ort/{t}", {}).get("profile")
        v = row["runs"].get(f"velk/{t}", {}).get("profile")
        if not o or not v:
            continue
        print(f"   -- threads {t}: ms per run by op type (onnxruntime, velk)")
        for op in sorted(set(o) | set(v), key=lambda k: -max(o.get(k, 0.0), v.get(k, 0.0)))[:25]:
            print(f"      {op:28} {o.get(op, 0.0):10.3f} {v.get(op, 0.0):10.3f}")
        print(f"      {'total':28} {sum(o.values()):10.3f} {sum(v.values()):10.3f}")


def print_table(rows, threads):
    print()
    head = "| family | exporter | file [step] | opset | max abs diff | rel | " + " | ".join(
        f"ratio {t}t" for t in threads) + " | first run ort/velk ms | peak RSS ort/velk MiB | error |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for r in rows:
        t0 = threads[0]
        o, v = r.get("runs", {}).get(f"ort/{t0}", {}), r.get("runs", {}).get(f"velk/{t0}", {})
        ratios = []
        for t in threads:
            ot, vt = r.get("runs", {}).get(f"ort/{t}", {}), r.get("runs", {}).get(f"velk/{t}", {})
            ratios.append(f"{ot['median_ms'] / vt['median_ms']:.2f}" if "median_ms" in ot and "median_ms" in vt
                          else "-")
        diff = f"{r['max_abs']:.1e}" if "max_abs" in r else "-"
        rel = f"{r['max_rel']:.1e}" if "max_rel" in r else "-"
        first = f"{fmt_ms(o['first_ms'])} / {fmt_ms(v['first_ms'])}" if "first_ms" in o and "first_ms" in v else "-"
        rss = f"{o['peak_mib']:.0f} / {v['peak_mib']:.0f}" if "peak_mib" in o and "peak_mib" in v else "-"
        err = r.get("error", "").replace("|", "/")[:160]
        print(f"| {r['family']} | {r['exporter']} | {r['file']} [{r['step']}] | {r.get('opset', '-')} | {diff} | "
              f"{rel} | " + " | ".join(ratios) + f" | {first} | {rss} | {err} |")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception:
        traceback.print_exc()
        sys.exit(1)
