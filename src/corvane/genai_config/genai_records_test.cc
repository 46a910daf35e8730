/*
 * Tests the reader through its text entry point, from accepted documents to the exact wording of
 * refusals. The accepted cases pin down what is absent, what is skipped and how repeated or
 * oversized values end up in the structs. The refusal table compares whole messages including line
 * and column, so a change to a record name, a field count or the reader's position tracking shows
 * up here.
 */
#include "corvane/genai_config/genai_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace corvane::genai_config {
namespace {

// For n of 2 this gives [[]], that is, n arrays each inside the last.
std::string nested_arrays(int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); }

// A document whose model holds `model_body` beside an empty decoder.
std::string with_model(const std::string& model_body) {
  // An empty body adds no comma and leaves {"model": {"decoder": {}}}. Otherwise the body starts
  // at column 27, which the expected columns below build on: a 19-digit pad_token_id ends at
  // column 61.
  return R"({"model": {"decoder": {})" + (model_body.empty() ? "" : ", " + model_body) + "}}";
}

// Spells the same content three ways: as objects, with the config as an array, and with the model
// as an array too. In the last, eleven nulls stand for the optional fields before the decoder. The
// arrays stop early, as the fields after the last given one may be missing.
TEST(GenAiRecords, EmptyDecoderReadsWithEverythingAbsent) {
  for (const char* text : {R"({"model": {"decoder": {}}})", R"([{"decoder": {}}])",
                           R"([[null,null,null,null,null,null,null,null,null,null,null,{}]])"}) {
    auto c = read_genai_config_text(text);
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_FALSE(c->model.type || c->model.eos_token_id || c->model.encoder || c->model.vad);
    EXPECT_FALSE(c->model.decoder.inputs.input_ids || c->model.decoder.outputs.logits);
    EXPECT_TRUE(c->model.decoder.pipeline.empty());
    EXPECT_FALSE(c->search.max_length || c->search.temperature || c->search.do_sample);
  }
}

// One document mixes the accepted oddities: inputs given as an array, unknown keys with nested
// values, an unknown key given twice, and a stage name given twice.
TEST(GenAiRecords, ReadsEveryKind) {
  auto c = read_genai_config_text(R"({
    "model": {"type": "llama", "context_length": 18446744073709551615, "pad_token_id": -1,
      "eos_token_id": [2, 32000, 2],
      "decoder": {"filename": "m.onnx", "num_key_value_heads": 8,
        "inputs": ["ids", "embeds", "mask"], "outputs": {"logits": "lg", "unknown": [1, {"a": null}]},
        "pipeline": [{"b": {"filename": "b.onnx", "inputs": ["x"]}, "a": {"outputs": ["y"]}, "b": {"filename": "b2"}}, {}]},
      "encoder": {}, "vad": null, "vision": {"patch_size": 14, "spatial_merge_size": 2}},
    "search": {"temperature": 1, "top_p": 1e39, "do_sample": true, "top_k": 40, "other": {"x": 1}},
    "extra": [{"k": 1}], "extra": 3
  })");
  ASSERT_TRUE(c) << c.error();
  const GenAiModel& m = c->model;
  EXPECT_EQ(m.type, "llama");
  // The largest 64-bit unsigned value, which would not survive a detour through a signed integer
  // or a double.
  EXPECT_EQ(m.context_length, 18446744073709551615ULL);
  EXPECT_EQ(m.pad_token_id, -1);
  ASSERT_TRUE(m.eos_token_id);
  // The repeated 2 stays, so the list is not treated as a set.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(*m.eos_token_id), (std::vector<std::int64_t>{2, 32000, 2}));
  EXPECT_EQ(m.decoder.num_key_value_heads, 8u);
  // The inputs were an array of three texts, so they fill the first three fields by position, and
  // position_ids, the fourth, stays absent.
  EXPECT_EQ(m.decoder.inputs.input_ids, "ids");
  EXPECT_EQ(m.decoder.inputs.attention_mask, "mask");
  EXPECT_FALSE(m.decoder.inputs.position_ids);
  EXPECT_EQ(m.decoder.outputs.logits, "lg");
  ASSERT_EQ(m.decoder.pipeline.size(), 2u);
  const PipelineStageMap& stages = m.decoder.pipeline[0];
  ASSERT_EQ(stages.size(), 2u);
  // The file names "b" first; the map sorts by name, so "a" leads.
  EXPECT_EQ(stages.begin()->first, "a");
  EXPECT_EQ(stages.at("b").filename, "b2");  // the later stage of one name replaces the earlier
  // The first "b" had an input "x". It is gone, which shows that the stages are replaced and not
  // merged.
  EXPECT_TRUE(stages.at("b").inputs.empty());
  EXPECT_TRUE(m.decoder.pipeline[1].empty());
  // An empty object makes the section present with absent fields, whereas the null given for vad
  // leaves it out.
  ASSERT_TRUE(m.encoder);
  EXPECT_FALSE(m.encoder->filename);
  EXPECT_FALSE(m.vad);
  ASSERT_TRUE(m.vision);
  EXPECT_EQ(m.vision->patch_size, 14u);
  EXPECT_EQ(c->search.temperature, 1.0f);
  // 1e39 fits a double but not a float, so it becomes infinity without an error. 1e400 exceeds
  // even a double and is refused in the table below.
  EXPECT_TRUE(std::isinf(*c->search.top_p));
  EXPECT_EQ(c->search.top_k, 40u);
}

TEST(GenAiRecords, EosTokenIdForms) {
  // Puts one spelling of the id into an otherwise minimal model, so that only its form decides the
  // result.
  auto eos = [](const std::string& v) { return read_genai_config_text(with_model(R"("eos_token_id": )" + v)); };
  EXPECT_EQ(std::get<std::int64_t>(*eos("2")->model.eos_token_id), 2);
  EXPECT_EQ(std::get<std::int64_t>(*eos("-1")->model.eos_token_id), -1);
  EXPECT_TRUE(std::get<std::vector<std::int64_t>>(*eos("[]")->model.eos_token_id).empty());
  // Null counts as an absent key and is not tried against the two forms.
  EXPECT_FALSE(eos("null")->model.eos_token_id);
  // None of these is an i64 or a list of them; the last number is one past the largest i64.
  for (const char* bad : {"2.0", R"("2")", "true", "[2, null]", "9223372036854775808"}) {
    auto c = eos(bad);
    ASSERT_FALSE(c) << bad;
    // Searching backwards from position 0 can only match at the start, so this is a prefix check
    // that leaves line and column open.
    EXPECT_EQ(c.error().rfind("data did not match any variant of untagged enum EosTokenId at line", 0), 0u)
        << bad << ": " << c.error();
  }
}

// The reader's exact words, with the position where the reader detected the
// fault.
TEST(GenAiRecords, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and usually name the last character read: in {"model": {}} the missing
  // decoder is noticed at the inner closing brace, column 12. Empty input gives column 0.
  // Repeating a known key is an error even if its first value was null. Integers that don't fit 64
  // bits, and -0, are reported as floating point numbers.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"3", "invalid type: integer `3`, expected struct GenAiConfig at line 1 column 1"},
      {"{}", "missing field `model` at line 1 column 2"},
      {R"({"model": {}})", "missing field `decoder` at line 1 column 12"},
      {R"({"model": {"decoder": null}})", "invalid type: null, expected struct GenAiDecoder at line 1 column 26"},
      {"[]", "invalid length 0, expected struct GenAiConfig with 2 elements at line 1 column 2"},
      {R"([{"decoder": {}}, {}, 1])", "trailing characters at line 1 column 23"},
      {R"({"model": []})", "invalid length 11, expected struct GenAiModel with 18 elements at line 1 column 12"},
      {R"({"model": {"type": null, "type": "x", "decoder": {}}})", "duplicate field `type` at line 1 column 31"},
      {R"({"Model": {"decoder": {}}})", "missing field `model` at line 1 column 26"},
      {R"({"model": {"decoder": {}}} x)", "trailing characters at line 1 column 28"},
      {with_model(R"("pad_token_id": 9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
      {R"({"model": {"decoder": {"head_size": -1}}})",
       "invalid value: integer `-1`, expected usize at line 1 column 38"},
      {R"({"model": {"decoder": {"head_size": 6.4e1}}})",
       "invalid type: floating point `64.0`, expected usize at line 1 column 41"},
      {R"({"model": {"decoder": {"head_size": -0}}})",
       "invalid type: floating point `-0.0`, expected usize at line 1 column 38"},
      {with_model(R"("context_length": 18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 64"},
      {R"({"model": {"decoder": {"inputs": null}}})",
       "invalid type: null, expected struct DecoderInputs at line 1 column 37"},
      {R"({"model": {"decoder": {"pipeline": null}}})", "invalid type: null, expected a sequence at line 1 column 39"},
      {R"({"model": {"decoder": {"pipeline": [[]]}}})", "invalid type: sequence, expected a map at line 1 column 36"},
      {R"({"model": {"decoder": {"pipeline": [{"s": null}]}}})",
       "invalid type: null, expected struct PipelineStageModel at line 1 column 46"},
      {R"({"model": {"decoder": {"pipeline": [{"s": {"inputs": [1]}}]}}})",
       "invalid type: integer `1`, expected a string at line 1 column 55"},
      {R"({"model": {"decoder": {"inputs": ["a","b","c","d","e","f","g","h","i","j","k","l","m","n"]}}})",
       "trailing characters at line 1 column 87"},
      {with_model(R"("encoder": "x")"), "invalid type: string \"x\", expected struct GenAiEncoder at line 1 column 40"},
      {with_model(R"("joiner": {"filename": null, "filename": "j"})"),
       "duplicate field `filename` at line 1 column 65"},
      {with_model(R"("joiner": [null, {}, {}, 1])"), "trailing characters at line 1 column 52"},
      {R"({"model": {"decoder": {}}, "search": null})", "invalid type: null, expected struct GenAiSearch at line 1 column 41"},
      {R"({"model": {"decoder": {}}, "search": {"top_k": -1}})",
       "invalid value: integer `-1`, expected usize at line 1 column 49"},
      {R"({"model": {"decoder": {}}, "search": {"temperature": 1e400}})", "number out of range at line 1 column 58"},
      {R"({"model": {"decoder": {}}, "search": {"do_sample": 1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 52"},
      {R"({"model": {"decoder": {}}, "search": {"temperature": "1"}})",
       "invalid type: string \"1\", expected f32 at line 1 column 56"},
      {R"({"model": {"decoder": {}}, "search": [null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "trailing characters at line 1 column 109"},
  };
  for (const Case& c : cases) {
    auto r = read_genai_config_text(c.text);
    // Stops the test if a text is accepted, because there is no error to read then. A wrong
    // message only fails its own case, and the loop goes on.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(GenAiRecords, EscapedKeysMatchAndDeepSkippedValuesRead) {
  EXPECT_TRUE(read_genai_config_text(R"({"mod\u0065l": {"decoder": {}}})"));
  // The value of the unknown key is 126 arrays deep, 127 levels with the outer object, and still
  // has to be skipped without an error.
  EXPECT_TRUE(read_genai_config_text(R"({"model": {"decoder": {}}, "x": )" + nested_arrays(126) + "}"));
}

}  // namespace
}  // namespace corvane::genai_config
