"""Stop strings match wherever they end in the text that the latest token
added: inside that token, across several tokens, or as the whole token. The
returned text ends with the stop string (what the stopping token adds after
it is dropped), the token ids include the stopping token, and the streamed
events join to the returned text.

The decoder is scripted (see test_genai_stream_text): greedy decoding emits
whole-word tokens of a byte-level vocabulary, one of them ending inside the
two bytes of "é"."""
import json

import pytest
from onnx import save

from velk.genai import Engine

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Tokenizer, decoders, models, pre_tokenizers  # noqa: E402
from test_genai_stream_text import EOS, PROMPT, byte_level, genai_config, scripted_decoder  # noqa: E402

# Byte-level spellings: "Ġ" is a space, "Ã" and "©" the two bytes of "é".
PIECES = ["ĠThe", "Ġcapital", "Ġof", "Ġthe", "Ġcountry", "Ġof", "Ġwhich", "Ġit", "Ġis", "Ġthe", "ĠcafÃ", "©", "."]
TEXT = " The capital of the country of which it is the café."


@pytest.fixture(scope="module")
def scripted(tmp_path_factory):
    vocab = dict(byte_level().get_vocab())
    for piece in PIECES:
        vocab.setdefault(piece, len(vocab))
    tok = Tokenizer(models.BPE(vocab=vocab, merges=[]))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens([EOS])
    eos = tok.token_to_id(EOS)
    script = [vocab[p] for p in PIECES] + [eos]
    assert tok.decode(script) == TEXT
    d = tmp_path_factory.mktemp("scripted_stop")
    tok.save(str(d / "tokenizer.json"))
    size = tok.get_vocab_size()
    prompt = tok.encode(PROMPT, add_special_tokens=False).ids
    save(scripted_decoder(size, len(prompt) - 1, script), d / "decoder.onnx")
    (d / "genai_config.json").write_text(json.dumps(genai_config(size, eos)))
    return Engine.from_dir(d), script


def upto(end):
    """The text up to and including `end`'s first occurrence."""
    return TEXT[:TEXT.index(end) + len(end)]


CASES = [
    # (name, stop list, returned text, generated tokens, finish reason)
    ("the whole token", ["country"], upto("country"), 5, "stop_sequence:country"),
    ("the whole token with its space", [" country"], upto("country"), 5, "stop_sequence: country"),
    ("the end of the token", ["ountry"], upto("country"), 5, "stop_sequence:ountry"),
    ("inside the token", ["coun"], upto("coun"), 5, "stop_sequence:coun"),
    ("across tokens, ending inside one", ["capital of the c"], upto("the c"), 5, "stop_sequence:capital of the c"),
    ("across tokens, later", ["which it is th"], upto("is th"), 10, "stop_sequence:which it is th"),
    ("the second entry ends first", ["is", "ountry of"], upto("country of"), 6, "stop_sequence:ountry of"),
    ("the earlier end within one token", ["which", "whi"], upto("whi"), 7, "stop_sequence:whi"),
    # "caf" arrives with the token that completes "é".
    ("before a split character", ["caf"], upto("caf"), 12, "stop_sequence:caf"),
    ("a split character", ["é"], upto("é"), 12, "stop_sequence:é"),
    ("just before the end-of-sequence token", ["é."], TEXT, 13, "stop_sequence:é."),
    ("no match until the end-of-sequence token", ["never"], TEXT, 14, "eos_token"),
]


@pytest.mark.parametrize("name, stop, text, count, reason", CASES, ids=[c[0] for c in CASES])
def test_stop_strings_end_the_text_where_they_end(scripted, name, stop, text, count, reason):
    engine, script = scripted
    r = engine.generate(PROMPT, max_tokens=len(script) + 2, temperature=0, stop=stop)
    assert (r.text, list(r.token_ids), r.finish_reason) == (text, script[:count], reason)
    events = []
    s = engine.generate_stream(PROMPT, lambda *e: events.append(e), max_tokens=len(script) + 2, temperature=0,
                               stop=stop)
    assert (s.text, list(s.token_ids), s.finish_reason) == (text, script[:count], reason)
    assert "".join(t for t, _, _ in events) == s.text
    assert [token for _, token, _ in events] == script[:count]
    assert [f for _, _, f in events] == [None] * (count - 1) + [reason]


def test_the_token_budget_ends_a_text_without_a_match(scripted):
    engine, script = scripted
    r = engine.generate(PROMPT, max_tokens=6, temperature=0, stop=["which"])
    assert (r.text, list(r.token_ids), r.finish_reason) == (upto("country of"), script[:6], "max_tokens")
