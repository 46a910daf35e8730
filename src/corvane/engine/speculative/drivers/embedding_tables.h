// Token embedding tables that speculative proposers read out of a
// component's ONNX artifact (a `TokenEmbeddingSource`): gathered once from
// the artifact's initializer, optionally scaled, and kept resident in the
// runtime's cache so later proposals share the same buffer.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/engine/pipeline/values.h"

namespace corvane::engine::pipeline {

struct PipelineRuntime;

struct TokenEmbeddingSource {
  std::string component;
  std::string table;  // an initializer of the component's artifact
  std::optional<float> scale;
};
// `source` is a read `TokenEmbeddingSource` record.
TokenEmbeddingSource read_token_embedding_source(const metadata::Value& source);

// A [vocab, hidden] host table in its own element type.
struct EmbeddingTable {
  std::shared_ptr<OrtTensor> tensor;
  uint64_t vocab = 0;
  uint64_t hidden = 0;
};

// Where a table lives: the host, or a CUDA device by index.
struct EmbeddingResidency {
  std::optional<uint32_t> cuda_device;
  // "host", "CUDA device {}"
  std::string to_string() const;
  auto operator<=>(const EmbeddingResidency&) const = default;
};

struct EmbeddingTableKey {
  std::string component;
  std::string table;
  EmbeddingResidency residency;
  std::optional<uint32_t> scale_bits;  // 0.0 and -0.0 are two tables
  auto operator<=>(const EmbeddingTableKey&) const = default;
};

// The runtime's resident tables (never evicted) and how many tables were
// gathered from artifacts.
struct EmbeddingTableCache {
  std::map<EmbeddingTableKey, std::shared_ptr<const EmbeddingTable>> tables;
  uint64_t gathered = 0;
};

// Reads, checks and (with a scale) scales the table; counts the gather.
Boxed<EmbeddingTable> load_token_embedding_table(PipelineRuntime& runtime, const TokenEmbeddingSource& source);
// The cached host table for `source`, gathered on the first request.
Boxed<std::shared_ptr<const EmbeddingTable>> resident_token_embedding_table(PipelineRuntime& runtime,
                                                                            const TokenEmbeddingSource& source);

}  // namespace corvane::engine::pipeline
