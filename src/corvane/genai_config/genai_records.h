// The records of an ONNX Runtime GenAI `genai_config.json`, read by the
// metadata reader through their descriptors. They hold exactly what the file
// says: a key left out stays absent (or empty), and nothing here decides what
// a key means; the import does.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/metadata/document/document.h"
#include "corvane/metadata/document/reader.h"

namespace corvane::genai_config {

using OptText = std::optional<std::string>;

// A text field of a read document; absent stays absent.
inline OptText opt_text(const metadata::Value& v) { return v.absent() ? OptText() : OptText(v.s); }
using OptSize = std::optional<std::uint64_t>;
using OptInt = std::optional<std::int64_t>;
using OptReal = std::optional<float>;
using OptFlag = std::optional<bool>;

// One end-of-sequence id or a list of them (possibly empty).
using EosTokenId = std::variant<std::int64_t, std::vector<std::int64_t>>;

struct DecoderInputs {
  OptText input_ids, inputs_embeds, attention_mask, position_ids, past_key_names, past_value_names, past_names,
      cross_past_key_names, cross_past_value_names, encoder_hidden_states, targets, lstm_hidden_state,
      lstm_cell_state;
};

struct DecoderOutputs {
  OptText logits, present_key_names, present_value_names, present_names, output_cross_qk_names;
};

struct PipelineStageModel {
  OptText filename;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// One element of a decoder pipeline: stages by name, in byte order.
using PipelineStageMap = std::map<std::string, PipelineStageModel>;

struct GenAiDecoder {
  OptText filename;
  OptSize head_size, num_attention_heads, num_key_value_heads, num_hidden_layers;
  DecoderInputs inputs;
  DecoderOutputs outputs;
  std::vector<PipelineStageMap> pipeline;
};

struct EncoderInputs {
  OptText input_ids, audio_features, attention_mask;
};
struct EncoderOutputs {
  OptText encoder_hidden_states, cross_present_key_names, cross_present_value_names;
};
struct GenAiEncoder {
  OptText filename;
  OptSize num_attention_heads, num_hidden_layers;
  EncoderInputs inputs;
  EncoderOutputs outputs;
};

struct EmbeddingInputs {
  OptText input_ids, image_features, audio_features;
};
struct EmbeddingOutputs {
  OptText inputs_embeds;
};
struct GenAiEmbedding {
  OptText filename;
  EmbeddingInputs inputs;
  EmbeddingOutputs outputs;
};

struct VisionInputs {
  OptText pixel_values, image_sizes, image_grid_thw;
};
struct VisionOutputs {
  OptText image_features;
};
struct GenAiVision {
  OptText filename, config_filename;
  OptSize spatial_merge_size, patch_size;
  VisionInputs inputs;
  VisionOutputs outputs;
};

struct SpeechInputs {
  OptText audio_embeds, attention_mask;
};
struct SpeechOutputs {
  OptText audio_features;
};
struct GenAiSpeech {
  OptText filename;
  SpeechInputs inputs;
  SpeechOutputs outputs;
};

struct JoinerInputs {
  OptText encoder_outputs, decoder_outputs;
};
struct JoinerOutputs {
  OptText logits;
};
struct GenAiJoiner {
  OptText filename;
  JoinerInputs inputs;
  JoinerOutputs outputs;
};

struct GenAiVad {
  OptText filename;
};

struct GenAiModel {
  OptText type;
  OptSize context_length, vocab_size;
  OptInt pad_token_id, bos_token_id;
  std::optional<EosTokenId> eos_token_id;
  OptInt sep_token_id, decoder_start_token_id, image_token_id, video_token_id, vision_start_token_id;
  GenAiDecoder decoder;
  std::optional<GenAiEncoder> encoder;
  std::optional<GenAiEmbedding> embedding;
  std::optional<GenAiVision> vision;
  std::optional<GenAiSpeech> speech;
  std::optional<GenAiJoiner> joiner;
  std::optional<GenAiVad> vad;
};

struct GenAiSearch {
  OptFlag past_present_share_buffer;
  OptSize max_length;
  OptFlag do_sample;
  OptReal temperature;
  OptSize top_k;
  OptReal top_p, repetition_penalty;
  OptSize num_beams, num_return_sequences, min_length;
  OptReal length_penalty;
  OptSize no_repeat_ngram_size;
  OptReal diversity_penalty;
  OptFlag early_stopping;
};

struct GenAiConfig {
  GenAiModel model;
  GenAiSearch search;
};

// Reads a loaded JSON document as `GenAiConfig`. The error is the JSON
// reader's message with its position (no document path).
tl::expected<GenAiConfig, std::string> read_genai_config(const metadata::Document& doc);
tl::expected<GenAiConfig, std::string> read_genai_config_text(std::string_view text);

}  // namespace corvane::genai_config
