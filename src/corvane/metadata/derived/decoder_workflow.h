// The workflow of a package that describes one ONNX decoder by its decoder
// ABI alone (an imported genai_config.json): an explicit autoregressive loop
// of a "decoder" and a "token_policy" component with the state cells, state
// groups and inputs that carry it.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/metadata/document/value.h"

namespace corvane::metadata {

class DecoderWorkflowError {
 public:
  struct NoSequenceInput {};
  struct EmbeddingsDriven {};
  struct NoLogitsOutput {};
  struct StatePairCountMismatch {
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::string kind;  // "kv", "cross_kv" or "static_cache"
  };
  struct NoSingleGenerationLoop {};
  struct MissingLoopComponent {
    std::string contract;
  };
  using Kind = std::variant<NoSequenceInput, EmbeddingsDriven, NoLogitsOutput, StatePairCountMismatch,
                            NoSingleGenerationLoop, MissingLoopComponent>;

  DecoderWorkflowError(Kind k) : kind_(std::move(k)) {}  // NOLINT: implicit from a kind
  const Kind& kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

// What the caller knows beyond the ABI: the longest sequence (4096 when not
// known) and the graph's tensor contracts by port name (`TensorContract`
// values; ports not found take a preset).
struct GraphFacts {
  std::optional<std::uint64_t> max_sequence_length;
  std::map<std::string, Value> tensor_contracts;
};

// `abi` is a read `DecoderAbi`; the result a read `WorkflowSpecWire`.
tl::expected<Value, DecoderWorkflowError> derive_decoder_workflow(const Value& abi, std::string_view artifact,
                                                                  const GraphFacts& facts);

}  // namespace corvane::metadata
