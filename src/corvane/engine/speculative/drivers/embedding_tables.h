// Token embedding tables that speculative proposers read out of a
// component's ONNX artifact (a `TokenEmbeddingSource`): gathered once from
// the artifact's initializer, optionally scaled, and kept resident in the
// runtime's cache so later proposals share the same buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/engine/pipeline/embedding_cache.h"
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

// Reads, checks and (with a scale) scales the table; counts the gather.
Boxed<EmbeddingTable> load_token_embedding_table(PipelineRuntime& runtime, const TokenEmbeddingSource& source);
// The cached host table for `source`, gathered on the first request.
Boxed<std::shared_ptr<const EmbeddingTable>> resident_token_embedding_table(PipelineRuntime& runtime,
                                                                            const TokenEmbeddingSource& source);

}  // namespace corvane::engine::pipeline
