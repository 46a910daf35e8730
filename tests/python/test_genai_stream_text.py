"""Streamed text is whole characters: each event carries what its token adds
to the decoded text, a character split over several tokens arrives with the
token that completes it, and the events joined equal the result's text, for
each tokenizer model that tokenizer.json describes.

The decoder is scripted: its logits at position p pick the p-th token of a
fixed continuation, so greedy decoding emits exactly the tokens under test."""
import json

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper, save

from velk.genai import Engine

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers  # noqa: E402

TARGET = "東京 🌟 café e\u0301 日本語!"
PROMPT = "a"
EOS = "</s>"
MAX_POS = 128


def byte_level():
    tok = Tokenizer(models.BPE(vocab={chr(c): i for i, c in enumerate(
        [c for c in range(ord("!"), ord("~") + 1)] + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
        + list(range(256, 256 + 68)))}, merges=[]))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    return tok


def metaspace_vocab():
    vocab = {"<unk>": 0, "▁": 1, "a": 2, "c": 3, "f": 4, "é": 5, "e": 6, "!": 7, "京": 8}
    for b in range(256):
        vocab[f"<0x{b:02X}>"] = len(vocab)
    return vocab


def metaspace(tok):
    tok.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    tok.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse(),
                                     decoders.Strip(" ", 1, 0)])
    return tok


def byte_fallback_bpe():
    return metaspace(Tokenizer(models.BPE(vocab=metaspace_vocab(), merges=[], byte_fallback=True, unk_token="<unk>")))


def byte_fallback_unigram():
    vocab = [(t, -1.0 - i * 0.01) for i, t in enumerate(metaspace_vocab())]
    return metaspace(Tokenizer(models.Unigram(vocab, unk_id=0, byte_fallback=True)))


def word_piece():
    words = ["[UNK]", "東", "##京", "🌟", "ca", "##f", "##é", "e", "##\u0301", "日", "##本", "##語", "##!", "a"]
    tok = Tokenizer(models.WordPiece({w: i for i, w in enumerate(words)}, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tok.decoder = decoders.WordPiece(cleanup=True)
    return tok


def word_level():
    words = ["<unk>", "東京", "🌟", "café", "e\u0301", "日本語!", "a"]
    tok = Tokenizer(models.WordLevel({w: i for i, w in enumerate(words)}, unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    return tok


def scripted_decoder(vocab, start, script, kv_heads=1, head=4):
    """Logits that put token script[k] first at position start + k; one
    layer of zero KV, kv_heads heads of `head` values."""
    table = np.zeros((MAX_POS, vocab), np.float32)
    for k, token in enumerate(script):
        table[start + k, token] = 1.0
    c = lambda name, v: numpy_helper.from_array(np.array(v, np.int64), name)  # noqa: E731
    nodes = [
        helper.make_node("Shape", ["attention_mask"], ["mask_shape"]),
        helper.make_node("Gather", ["mask_shape", "one"], ["total"], axis=0),
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "one"], ["count"], axis=0),
        helper.make_node("Sub", ["total", "count"], ["first"]),
        helper.make_node("Range", ["first", "total", "one"], ["positions"]),
        helper.make_node("Gather", ["table", "positions"], ["rows"], axis=0),
        helper.make_node("Unsqueeze", ["rows", "axis0"], ["logits"]),
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "zero"], ["zeros"]),
        helper.make_node("Unsqueeze", ["zeros", "axes13"], ["zeros4"]),
        helper.make_node("Expand", ["zeros4", "kv_row"], ["new_kv"]),
        helper.make_node("Concat", ["past_key_values.0.key", "new_kv"], ["present.0.key"], axis=2),
        helper.make_node("Concat", ["past_key_values.0.value", "new_kv"], ["present.0.value"], axis=2),
    ]
    inits = [numpy_helper.from_array(table, "table"), c("one", 1), c("axis0", [0]), c("axes13", [1, 3]),
             c("kv_row", [1, kv_heads, 1, head]), numpy_helper.from_array(np.array(0, np.float32), "zero")]
    kv = lambda n, s: helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, kv_heads, s, head])  # noqa: E731
    graph = helper.make_graph(
        nodes, "scripted",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "S"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "T"]),
         kv("past_key_values.0.key", "P"), kv("past_key_values.0.value", "P")],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "S", vocab]),
         kv("present.0.key", "T"), kv("present.0.value", "T")],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=9)


def genai_config(vocab, eos, context=MAX_POS, kv_heads=1, head=4):
    return {
        "model": {
            "bos_token_id": eos, "context_length": context, "eos_token_id": eos, "pad_token_id": eos,
            "type": "llama", "vocab_size": vocab,
            "decoder": {
                "filename": "decoder.onnx", "head_size": head, "hidden_size": head, "num_attention_heads": kv_heads,
                "num_hidden_layers": 1, "num_key_value_heads": kv_heads,
                "inputs": {"input_ids": "input_ids", "attention_mask": "attention_mask",
                           "past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
                "outputs": {"logits": "logits", "present_key_names": "present.%d.key",
                            "present_value_names": "present.%d.value"},
            },
        },
        "search": {"max_length": MAX_POS},
    }


@pytest.mark.parametrize("make", [byte_level, byte_fallback_bpe, byte_fallback_unigram, word_piece, word_level])
def test_stream_events_join_to_the_text_in_whole_characters(make, tmp_path):
    tok = make()
    tok.add_special_tokens([EOS])
    eos = tok.token_to_id(EOS)
    script = tok.encode(TARGET, add_special_tokens=False).ids + [eos]
    want = tok.decode(script)
    prompt = tok.encode(PROMPT, add_special_tokens=False).ids
    tok.save(str(tmp_path / "tokenizer.json"))
    vocab = tok.get_vocab_size()
    save(scripted_decoder(vocab, len(prompt) - 1, script), tmp_path / "decoder.onnx")
    (tmp_path / "genai_config.json").write_text(json.dumps(genai_config(vocab, eos)))

    engine = Engine.from_dir(tmp_path)
    assert engine.tokenize(PROMPT) == prompt
    events = []
    r = engine.generate_stream(PROMPT, lambda text, token, reason: events.append((text, token, reason)),
                               max_tokens=len(script) + 4, temperature=0)
    assert list(r.token_ids) == script
    assert r.text == want
    assert "".join(text for text, _, _ in events) == r.text
    assert [token for _, token, _ in events] == script
    assert events[-1][2] == r.finish_reason and all(reason is None for _, _, reason in events[:-1])
    # Every character arrives whole, with the token that completes it.
    assert all("\ufffd" not in text for text, _, _ in events)
    if make in (byte_level, byte_fallback_bpe, byte_fallback_unigram):
        assert len(script) > len(TARGET)  # the test splits characters over tokens
        assert "東" in [text.strip() for text, _, _ in events]


def test_an_incomplete_character_at_the_end_is_flushed_as_decoded(tmp_path):
    # The continuation stops one byte short of "京": the last event flushes
    # what the decode of all tokens gives for the torn bytes.
    tok = byte_level()
    tok.add_special_tokens([EOS])
    ids = tok.encode("東京", add_special_tokens=False).ids
    script = ids[:-1]
    prompt = tok.encode(PROMPT, add_special_tokens=False).ids
    tok.save(str(tmp_path / "tokenizer.json"))
    vocab = tok.get_vocab_size()
    save(scripted_decoder(vocab, len(prompt) - 1, script), tmp_path / "decoder.onnx")
    (tmp_path / "genai_config.json").write_text(json.dumps(genai_config(vocab, tok.token_to_id(EOS))))
    events = []
    r = Engine.from_dir(tmp_path).generate_stream(PROMPT, lambda text, *_: events.append(text),
                                                  max_tokens=len(script), temperature=0)
    assert r.text == tok.decode(script) and r.text.startswith("東") and r.text.endswith("\ufffd")
    assert events[:3] == ["", "", "東"] and "".join(events) == r.text
