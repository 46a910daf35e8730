// The shared vocabulary of weight residency: which nodes consume large
// weights, which initializers and expert inputs a graph has, how many bytes a
// node's inputs take, and the check of a per-expert placement.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ir/graph.h"

namespace ostrel::ep {

// Matched exactly; the default domain only as the empty text.
enum class WeightConsumerKind : uint8_t { MatMul = 0, BlockQuantizedMoE = 1, QMoE = 2, MatMulNBits = 3 };

std::optional<WeightConsumerKind> weight_consumer_kind(std::string_view domain, std::string_view op_type);
bool is_weight_consumer(std::string_view domain, std::string_view op_type);

struct WeightInitializerEntry {
  ir::ValueId value;
  ir::NodeId first_consumer;
  WeightConsumerKind kind;
  bool operator==(const WeightInitializerEntry&) const = default;
};

// Initializers read only by weight consumers (no producer, not a graph
// output), with the kind of their lowest-id consumer. Unspecified order.
std::vector<WeightInitializerEntry> collect_weight_initializer_kinds(const ir::Graph& graph);

struct ExpertInputEntry {
  // Distinct initializer inputs, in input order.
  std::vector<ir::ValueId> values;
  uint32_t node_index = 0;
  WeightConsumerKind kind;
  bool operator==(const ExpertInputEntry&) const = default;
};

// For each mixture-of-experts node (BlockQuantizedMoE, QMoE) in arena order.
std::vector<ExpertInputEntry> collect_expert_weight_inputs(const ir::Graph& graph);

// Saturating estimate over the first min(len) inputs: a symbolic dim counts
// as 1, String as 0 bytes, Undefined makes the total the largest u64.
uint64_t estimate_static_input_bytes(std::span<const ir::Shape> input_shapes,
                                     std::span<const ir::DataType> input_dtypes);

// Whether a record is present and the provider's tags contain "velk".
bool has_velk_domain(bool record_present, std::span<const std::string> capability_tags);

// One entry of a placement plan for an expert bank.
struct ExpertPlanEntry {
  enum class Form : uint8_t { PerExpert, WholeBank };
  Form form = Form::PerExpert;
  std::vector<uint64_t> experts;  // PerExpert only
  bool operator==(const ExpertPlanEntry&) const = default;
};

struct ExpertBank {
  uint64_t expert_count = 0;
  // Experts 0..validated_count-1 have a validated byte range in the catalog.
  uint64_t validated_count = 0;
  bool pageable = false;

  // A per-expert entry comes back with its indices sorted; any other form
  // passes unchanged. Failures carry the message text.
  tl::expected<ExpertPlanEntry, std::string> validate_plan_entry(ExpertPlanEntry entry) const;
};

}  // namespace ostrel::ep
