/*
 * Decides which graph nodes count as weight consumers and derives from that which constants can be
 * treated as weights. Both collectors go through the same exact match on domain and operator,
 * though the expert collector keeps just the two mixture-of-experts kinds. The rest is separate
 * arithmetic and checking: a saturating byte estimate, a tag lookup, and the validation of a
 * per-expert placement against its bank.
 */
#include "ostrel/ep_api/weight_consumers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace ostrel::ep {

std::optional<WeightConsumerKind> weight_consumer_kind(std::string_view domain, std::string_view op_type) {
  if (domain.empty() && op_type == "MatMul") return WeightConsumerKind::MatMul;
  if (domain == "pkg.velk" && op_type == "BlockQuantizedMoE") return WeightConsumerKind::BlockQuantizedMoE;
  if (domain == "com.microsoft" && op_type == "QMoE") return WeightConsumerKind::QMoE;
  if (domain == "com.microsoft" && op_type == "MatMulNBits") return WeightConsumerKind::MatMulNBits;
  return std::nullopt;
}

bool is_weight_consumer(std::string_view domain, std::string_view op_type) {
  return weight_consumer_kind(domain, op_type).has_value();
}

std::vector<WeightInitializerEntry> collect_weight_initializer_kinds(const ir::Graph& graph) {
  std::vector<WeightInitializerEntry> out;
  for (const auto& [value_id, data] : graph.initializers) {
    const ir::Value* value = graph.try_value(value_id);
    if (value == nullptr) continue;
    std::vector<ir::NodeId> consumers = graph.consumer_nodes(value_id);
    // A value that has a producer, or is handed out as a graph output, is not purely a constant
    // read by its consumers, so it is skipped. The empty check also guarantees that first_kind is
    // set when all stays true.
    if (consumers.empty() || value->producer || value->is_graph_output) continue;
    std::optional<WeightConsumerKind> first_kind;
    bool all = true;
    for (ir::NodeId id : consumers) {
      const ir::Node* node = graph.try_node(id);
      // A missing node counts as a non-consumer and rules the initializer out. Kinds may differ
      // between consumers: one read by MatMul and then by MatMulNBits is still listed, as MatMul.
      auto kind = node ? weight_consumer_kind(node->domain, node->op_type) : std::nullopt;
      if (!kind) {
        all = false;
        break;
      }
      if (!first_kind) first_kind = kind;
    }
    if (all) out.push_back({value_id, consumers.front(), *first_kind});
  }
  return out;
}

std::vector<ExpertInputEntry> collect_expert_weight_inputs(const ir::Graph& graph) {
  std::vector<ExpertInputEntry> out;
  for (uint32_t index = 0; index < graph.nodes.slot_count(); ++index) {
    const ir::Node* node = graph.try_node(ir::NodeId{index});
    if (node == nullptr) continue;
    auto kind = weight_consumer_kind(node->domain, node->op_type);
    // An empty kind differs from both constants, so this also drops nodes that are no weight
    // consumers at all.
    if (kind != WeightConsumerKind::BlockQuantizedMoE && kind != WeightConsumerKind::QMoE) continue;
    std::vector<ir::ValueId> values;
    for (const std::optional<ir::ValueId>& in : node->inputs) {
      if (!in || !graph.initializers.contains(*in)) continue;
      if (std::find(values.begin(), values.end(), *in) == values.end()) values.push_back(*in);
    }
    if (!values.empty()) out.push_back({std::move(values), index, *kind});
  }
  return out;
}

uint64_t estimate_static_input_bytes(std::span<const ir::Shape> input_shapes,
                                     std::span<const ir::DataType> input_dtypes) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto sat_mul = [](uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
  };
  size_t n = std::min(input_shapes.size(), input_dtypes.size());
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t count = 1;
    // A shape of [symbolic, 4] counts as 1 * 4 = 4 elements; a scalar keeps the starting 1.
    for (const ir::Dim& d : input_shapes[i]) count = sat_mul(count, d.static_extent().value_or(1));
    // Undefined and a size past 64 bits count as the most there is; the
    // total saturates there.
    const uint64_t bytes = ir::storage_bytes(input_dtypes[i], count).value_or(kMax);
    uint64_t sum;
    total = __builtin_add_overflow(total, bytes, &sum) ? kMax : sum;
  }
  return total;
}

bool has_velk_domain(bool record_present, std::span<const std::string> capability_tags) {
  return record_present && std::find(capability_tags.begin(), capability_tags.end(), "velk") != capability_tags.end();
}

tl::expected<ExpertPlanEntry, std::string> ExpertBank::validate_plan_entry(ExpertPlanEntry entry) const {
  if (entry.form != ExpertPlanEntry::Form::PerExpert) return entry;
  if (!pageable) return tl::unexpected(std::string("policy proposed per-expert placement over a nonpageable catalog"));
  std::unordered_set<uint64_t> seen;
  for (uint64_t index : entry.experts) {
    // Checks run per index in this order, and the first failure decides the message. With
    // expert_count 8 and validated_count 6, index 9 is out of range, a second 3 is a repeat and 7
    // lacks a byte range, while {5, 2} comes back as {2, 5}.
    if (index >= expert_count) {
      return tl::unexpected(fmt::format("expert index {} out of range for a {}-expert bank", index, expert_count));
    }
    if (!seen.insert(index).second) {
      return tl::unexpected(fmt::format("expert index {} appears more than once in one plan entry", index));
    }
    if (index >= validated_count) {
      return tl::unexpected(fmt::format("expert {} has no validated byte range in its catalog", index));
    }
  }
  std::sort(entry.experts.begin(), entry.experts.end());
  return entry;
}

}  // namespace ostrel::ep
