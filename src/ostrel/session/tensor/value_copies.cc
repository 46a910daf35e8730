/*
 * Most functions here walk a list of value ids or optional slots and build one entry per item in
 * the same order, so callers can match results by index. copy_function_values and partition_value
 * add values to a second graph and record them in a ValueCopyMap from source id to new id; the
 * same map has to be passed again for a repeated id to find its first copy. Shape lookups try an
 * override first, then the declared dims with the symbol bindings, and one failure voids the whole
 * result. The formatting functions at the end turn counts and groups into text lines.
 */
#include "ostrel/session/tensor/value_copies.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "support/internal_error.h"

namespace ostrel::session {

std::vector<ir::TensorLayout> slot_layouts(const ir::Graph& graph,
                                           std::span<const std::optional<ir::ValueId>> slots) {
  std::vector<ir::TensorLayout> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) {
    // An absent slot still pushes an entry, so out[i] belongs to slots[i].
    out.push_back(slot ? graph.value(*slot).layout : ir::TensorLayout{});
  }
  return out;
}

// Adds a new value on each call, as it consults no copy map; copy_function_values does that before
// calling it. The layout is not carried over.
ir::ValueId copy_value_into(ir::Graph& target, const ir::Graph& source, ir::ValueId source_id, std::string name) {
  const ir::Value& src = source.value(source_id);
  const ir::ValueId id = target.add_value(src.dtype, src.shape);
  target.value_mut(id).name = std::move(name);
  // The dims alone do not show whether they are known: an unknown shape stored as {} would pass
  // for a scalar in the target if the mark were left behind.
  if (!source.is_type_known(source_id)) target.mark_type_unknown(id);
  if (!source.is_shape_known(source_id)) target.mark_shape_unknown(id);
  // Initializers are kept in a map keyed by value id, so the entry has to be set again under the
  // new id.
  if (auto it = source.initializers.find(source_id); it != source.initializers.end()) {
    target.set_initializer(id, it->second);
  }
  return id;
}

std::vector<std::optional<ir::ValueId>> copy_function_values(const ir::Graph& source, ir::Graph& target,
                                                             ValueCopyMap& copies, uint32_t copy_tag,
                                                             uint64_t& name_counter,
                                                             std::span<const std::optional<ir::ValueId>> slots) {
  std::vector<std::optional<ir::ValueId>> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) {
    if (!slot) {
      out.emplace_back();
      continue;
    }
    // An entry the caller put in the map beforehand counts as well: it is used as it stands, no
    // value is added and the counter does not move.
    if (auto it = copies.find(*slot); it != copies.end()) {
      out.emplace_back(it->second);
      continue;
    }
    const ir::Value& v = source.value(*slot);
    std::string base = v.name ? *v.name : fmt::format("v{}", slot->index);
    // The counter keeps copies apart when two bodies use the same value name. This holds only
    // while callers with the same tag pass the same counter along: tag 2 and counter 17 turn "x"
    // into "__fn2_17_x", and the next copy gets 18.
    const ir::ValueId id =
        copy_value_into(target, source, *slot, fmt::format("__fn{}_{}_{}", copy_tag, name_counter, base));
    ++name_counter;
    copies.emplace(*slot, id);
    out.emplace_back(id);
  }
  return out;
}

// Carries over element type and dims only, not the unknown marks or the initializer that
// copy_value_into handles. The name is built from the source id, so two source values with the
// same name still get different ones.
ir::ValueId partition_value(const ir::Graph& source, ir::Graph& partition, ValueCopyMap& copies,
                            ir::ValueId source_id) {
  if (auto it = copies.find(source_id); it != copies.end()) return it->second;
  const ir::Value& src = source.value(source_id);
  const ir::ValueId id = partition.add_value(src.dtype, src.shape);
  partition.value_mut(id).name = fmt::format("hetero_v{}", source_id.index);
  copies.emplace(source_id, id);
  return id;
}

RunResult<std::vector<std::string>> subgraph_formal_input_names(const ir::Graph& subgraph, std::string_view name,
                                                                std::span<const ir::ValueId> formal_inputs) {
  std::vector<std::string> out;
  out.reserve(formal_inputs.size());
  for (ir::ValueId id : formal_inputs) {
    const ir::Value& v = subgraph.value(id);
    // The first unnamed input fails the call and no partial list is returned. A name that is
    // present but empty passes.
    if (!v.name) {
      return internal_error(fmt::format("subgraph '{}' has an unnamed formal input value#{}", name, id.index));
    }
    out.push_back(*v.name);
  }
  return out;
}

std::vector<ValueDescriptor> value_descriptors(const ir::Graph& graph, std::span<const ir::ValueId> ids) {
  std::vector<ValueDescriptor> out;
  out.reserve(ids.size());
  for (ir::ValueId id : ids) {
    const ir::Value& v = graph.value(id);
    // An unnamed value and one named "" give the same descriptor name.
    out.push_back(ValueDescriptor{v.name.value_or(std::string()), v.shape, v.dtype});
  }
  return out;
}

namespace {

// An override is taken unchecked, so its rank may differ from the declared one. The bindings are
// not consulted then, and an unbound symbol in the declared dims does no harm.
std::optional<std::vector<uint64_t>> concrete_shape(const ir::Graph& graph, const ShapeOverrides& overrides,
                                                    const SymbolBindings& bindings, ir::ValueId id) {
  if (auto it = overrides.find(id); it != overrides.end()) return it->second;
  return resolve_dims(graph.value(id).shape, bindings);
}

}  // namespace

std::optional<std::vector<std::vector<uint64_t>>> concrete_shapes(const ir::Graph& graph,
                                                                  const ShapeOverrides& overrides,
                                                                  const SymbolBindings& bindings,
                                                                  std::span<const ir::ValueId> ids) {
  std::vector<std::vector<uint64_t>> out;
  out.reserve(ids.size());
  for (ir::ValueId id : ids) {
    auto shape = concrete_shape(graph, overrides, bindings, id);
    // Skipping the value instead would shift later entries against ids. An empty ids list gives an
    // empty result, not nullopt.
    if (!shape) return std::nullopt;
    out.push_back(std::move(*shape));
  }
  return out;
}

// The five vectors of PluginInputs grow in step, so index i means the same input in each. A path
// through the loop must push to all five or return.
std::optional<PluginInputs> collect_plugin_inputs(const ir::Graph& graph, const ShapeOverrides& overrides,
                                                  const SymbolBindings& bindings, const RunShapeData& shape_data,
                                                  std::span<const std::optional<ir::ValueId>> slots) {
  PluginInputs out;
  for (const auto& slot : slots) {
    if (!slot) {
      // The empty shape and Float32 are filler and look like a scalar input; the empty entry in
      // records is what marks the slot as absent.
      out.shapes.emplace_back();
      out.dtypes.push_back(ir::DataType::Float32);
      out.constant_values.emplace_back();
      out.float_values.emplace_back();
      out.records.emplace_back();
      continue;
    }
    auto shape = concrete_shape(graph, overrides, bindings, *slot);
    if (!shape) return std::nullopt;
    const ir::DataType dtype = graph.value(*slot).dtype;
    out.shapes.push_back(*shape);
    out.dtypes.push_back(dtype);

    const shape_inference::ShapeData* data = nullptr;
    if (auto it = shape_data.find(*slot); it != shape_data.end()) data = &it->second;
    if (data != nullptr) {
      // Constants are all or nothing: for {4, n} with n symbolic the list is reset, as a partial
      // one would mislead by position. An empty vector means known to have no elements, while
      // nullopt means not known.
      std::optional<std::vector<int64_t>> constants(std::in_place);
      for (const auto& e : data->values) {
        auto c = e.as_constant();
        if (!c) {
          constants.reset();
          break;
        }
        constants->push_back(*c);
      }
      out.constant_values.push_back(std::move(constants));
      out.float_values.push_back(data->float_values);
    } else {
      out.constant_values.emplace_back();
      out.float_values.emplace_back();
    }

    shape_inference::InferredValue record;
    shape_inference::InferredTensorType type;
    type.dtype = dtype;
    for (uint64_t extent : *shape) {
      // The cast below would turn 2^63 into a negative extent, so the whole collection is given
      // up.
      if (extent > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
      type.shape.push_back(shape_inference::DimExpr::constant(static_cast<int64_t>(extent)));
    }
    record.tensor_type = std::move(type);
    // The record keeps the full data, including symbolic elements for which constant_values was
    // reset.
    if (data != nullptr) record.known_values = *data;
    out.records.emplace_back(std::move(record));
  }
  return out;
}

std::vector<uint8_t> slot_codes(std::span<const uint32_t> ids, const std::unordered_map<uint32_t, uint8_t>& codes) {
  std::vector<uint8_t> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) {
    auto it = codes.find(id);
    // Has to come before it->second, since an id missing from the map leaves `it` at end().
    support::check_invariant(it != codes.end(), "slot_codes: id without a code");
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::vector<uint64_t>> view_shapes(std::span<const ep::TensorView> views) {
  std::vector<std::vector<uint64_t>> out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(v.shape);
  return out;
}

std::vector<std::vector<uint64_t>> view_shapes(std::span<const ep::TensorViewMut> views) {
  std::vector<std::vector<uint64_t>> out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(v.shape);
  return out;
}

std::vector<std::string> format_placement_summary(const std::map<ep::EpId, uint64_t>& counts,
                                                  std::span<const ProviderRegistration> providers) {
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (const auto& [ep_id, count] : counts) {
    // The first registration with this id wins. One holding a null provider falls back to the
    // "ep#" label too, as there is no object to ask for a name or device.
    auto it = std::find_if(providers.begin(), providers.end(),
                           [&](const ProviderRegistration& r) { return r.second == ep_id; });
    std::string label;
    if (it != providers.end() && it->first) {
      const ir::DeviceId device = it->first->device();
      label = fmt::format("{} ({}:{})", it->first->name(), device.device_type.label(), device.index);
    } else {
      label = fmt::format("ep#{}", ep_id.value);
    }
    out.push_back(fmt::format("{} node(s) on {}", count, label));
  }
  return out;
}

std::vector<std::string> format_unsupported_ops(const UnsupportedOpGroups& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& [key, names] : groups) {
    const auto& [domain, op_type, reason] = key;
    // Sorting and trimming work on a copy, because the count in the line is taken from the full
    // list: {c, a, d, b} gives count=4 with examples a, b, c.
    std::vector<std::string> sorted = names;
    std::stable_sort(sorted.begin(), sorted.end());
    if (sorted.size() > 3) sorted.resize(3);
    out.push_back(fmt::format("{}::{}: {} [count={}; examples: {}]", domain, op_type, reason, names.size(),
                              fmt::join(sorted, ", ")));
  }
  return out;
}

}  // namespace ostrel::session
