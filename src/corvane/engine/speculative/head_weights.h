// The weights a draft head shares with its target: the token-embedding table
// and the LM-head matrix, read from raw f32 files or viewed in place inside
// the target model's initializers (Float32, Float16 or BFloat16, converted
// one value at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane/decode/decode_values.h"

namespace ostrel::loader {
struct LoadedModel;
}

namespace corvane::speculative {

using decode::Boxed;
using decode::BoxedError;
using decode::BoxedStatus;

// A validated [rows, cols] view of one initializer of the target model.
struct TargetInitializer {
  std::shared_ptr<const ostrel::loader::LoadedModel> model;  // keeps the bytes alive
  std::span<const uint8_t> bytes;
  int32_t onnx_type = 0;  // FLOAT, FLOAT16 or BFLOAT16
  uint64_t rows = 0;
  uint64_t cols = 0;
};

Boxed<float> target_initializer_value(const TargetInitializer& view, uint64_t row, uint64_t col);
BoxedStatus embed_token_from_target(const TargetInitializer& view, uint32_t token, std::span<float> out);

struct TargetHeadWeights {
  TargetInitializer embedding;  // [vocab, hidden]
  TargetInitializer lm_head;
  uint64_t hidden = 0;
  uint64_t vocab = 0;
  bool vocab_major = false;  // the LM head is stored [vocab, hidden]
};

Boxed<TargetHeadWeights> load_target_initializers(const std::filesystem::path& model, const std::string& embedding,
                                                  const std::string& lm_head, uint64_t hidden);

// The file's little-endian f32 values in order.
Boxed<std::vector<float>> read_f32_weight_file(const std::filesystem::path& path);
Boxed<std::vector<float>> check_embedder_weight(std::vector<float> values, uint64_t vocab, uint64_t hidden);
Boxed<std::vector<float>> check_lm_head_weight(std::vector<float> values, uint64_t hidden, uint64_t vocab);

}  // namespace corvane::speculative
