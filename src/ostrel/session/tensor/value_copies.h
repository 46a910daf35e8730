// Small per-item operations the session build, the heterogeneous planner,
// function legalisation and kernel dispatch share: describing a node's
// values, copying values from one graph into another under generated names
// (each value at most once per copy map), resolving concrete shapes, and the
// lines of the placement summary and of the unclaimed-operator notice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ir/graph.h"
#include "ostrel/session/tensor/geometry.h"
#include "ostrel/session/tensor/run_error.h"
#include "ostrel/shape_inference/context.h"

namespace ostrel::session {

using ValueCopyMap = std::unordered_map<ir::ValueId, ir::ValueId>;
using ShapeOverrides = std::unordered_map<ir::ValueId, std::vector<uint64_t>>;
using RunShapeData = std::unordered_map<ir::ValueId, shape_inference::ShapeData>;

// One TensorLayout per slot: the value's own, or the default (Contiguous, no
// strides, alignment 64) for an absent slot.
std::vector<ir::TensorLayout> slot_layouts(const ir::Graph& graph,
                                           std::span<const std::optional<ir::ValueId>> slots);

// Adds a copy of `source_id` to `target` (element type, dims, unknown-type and
// unknown-shape marks, initializer) under `name`.
ir::ValueId copy_value_into(ir::Graph& target, const ir::Graph& source, ir::ValueId source_id, std::string name);

// Translates slots of a function body into the calling graph. New copies are
// named "__fn{tag}_{counter}_{name}" ("v{id}" for an unnamed value); the
// counter grows by one per copy.
std::vector<std::optional<ir::ValueId>> copy_function_values(const ir::Graph& source, ir::Graph& target,
                                                             ValueCopyMap& copies, uint32_t copy_tag,
                                                             uint64_t& name_counter,
                                                             std::span<const std::optional<ir::ValueId>> slots);

// The partition graph's stand-in for a source value, named "hetero_v{id}".
ir::ValueId partition_value(const ir::Graph& source, ir::Graph& partition, ValueCopyMap& copies,
                            ir::ValueId source_id);

// The names of a subgraph's formal inputs; an unnamed one is refused.
RunResult<std::vector<std::string>> subgraph_formal_input_names(const ir::Graph& subgraph, std::string_view name,
                                                                std::span<const ir::ValueId> formal_inputs);

struct ValueDescriptor {
  std::string name;  // empty when the value has none
  std::vector<ir::Dim> dims;
  ir::DataType dtype = ir::DataType::Undefined;
  bool operator==(const ValueDescriptor&) const = default;
};
std::vector<ValueDescriptor> value_descriptors(const ir::Graph& graph, std::span<const ir::ValueId> ids);

// The run's extents of each value: its override, else its declared dims
// resolved against the bindings. None when any symbol is unbound.
std::optional<std::vector<std::vector<uint64_t>>> concrete_shapes(const ir::Graph& graph,
                                                                  const ShapeOverrides& overrides,
                                                                  const SymbolBindings& bindings,
                                                                  std::span<const ir::ValueId> ids);

// What the run-time shape evaluation of a plugin node knows of its inputs.
struct PluginInputs {
  std::vector<std::vector<uint64_t>> shapes;
  std::vector<ir::DataType> dtypes;
  std::vector<std::optional<std::vector<int64_t>>> constant_values;
  std::vector<std::optional<std::vector<double>>> float_values;
  // One per slot; absent for an absent slot.
  std::vector<std::optional<shape_inference::InferredValue>> records;
};
// None when a symbol is unbound or an extent does not fit a signed 64-bit
// dimension expression.
std::optional<PluginInputs> collect_plugin_inputs(const ir::Graph& graph, const ShapeOverrides& overrides,
                                                  const SymbolBindings& bindings, const RunShapeData& shape_data,
                                                  std::span<const std::optional<ir::ValueId>> slots);

// Each id's code, in list order; a missing code is a broken invariant.
std::vector<uint8_t> slot_codes(std::span<const uint32_t> ids, const std::unordered_map<uint32_t, uint8_t>& codes);

std::vector<std::vector<uint64_t>> view_shapes(std::span<const ep::TensorView> views);
std::vector<std::vector<uint64_t>> view_shapes(std::span<const ep::TensorViewMut> views);

using ProviderRegistration = std::pair<std::shared_ptr<ep::ExecutionProvider>, ep::EpId>;
// "{count} node(s) on {name} ({device label}:{index})", or "... on ep#{n}"
// for a provider that is not registered; ascending EpId.
std::vector<std::string> format_placement_summary(const std::map<ep::EpId, uint64_t>& counts,
                                                  std::span<const ProviderRegistration> providers);

// (domain, op type, decline reason) to the names of the unclaimed nodes.
using UnsupportedOpGroups = std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>>;
// "{domain}::{op}: {reason} [count={n}; examples: {first three names}]", one
// line per group in key order.
std::vector<std::string> format_unsupported_ops(const UnsupportedOpGroups& groups);

}  // namespace ostrel::session
