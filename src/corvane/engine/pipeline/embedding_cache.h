// The runtime's resident token embedding tables: what the speculative
// proposers gathered out of component artifacts, kept for the engine's
// lifetime so later proposals share one buffer. The runtime record holds
// the cache; the drivers that gather into it sit above it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/ort/tensor.h"

namespace corvane::engine::pipeline {

// A [vocab, hidden] host table in its own element type.
struct EmbeddingTable {
  std::shared_ptr<ort::OrtTensor> tensor;
  uint64_t vocab = 0;
  uint64_t hidden = 0;
};

// Where a table lives: the host, or a CUDA device by index.
struct EmbeddingResidency {
  std::optional<uint32_t> cuda_device;
  // "host", "CUDA device {}"
  std::string to_string() const { return cuda_device ? "CUDA device " + std::to_string(*cuda_device) : "host"; }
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

}  // namespace corvane::engine::pipeline
