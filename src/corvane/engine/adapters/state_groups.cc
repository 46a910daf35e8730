// The state service group proof: a component that writes indexed-scatter
// state in place is checked on the host before it runs, so a write position
// or a logical length outside the declared capacity never reaches a graph
// that would write out of bounds.
#include <fmt/format.h>

#include "corvane/engine/adapters/adapter_texts.h"
#include "corvane/engine/adapters/adapters.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace at = adapter_text;
using metadata::Value;
using metadata::ValueKind;

namespace {


// Runs the checks from cheap to per-row and returns the first failure: capacity, the extent of
// each bound state tensor, each write position, then the logical lengths. `writes` is the name of
// the value bound to the component's write-indices port, not the port name itself.
BoxedStatus check_group(const std::string& group, const Value& g, const Value& scatter, const std::string& component,
                        const std::string& writes, const Bindings& inputs, const Values& values) {
  const std::string& capacity_name = scatter.field(sc::kScatterCapacity).s;
  auto capacity = read_workflow_scalar(values, capacity_name);
  if (!capacity) return tl::unexpected(capacity.error().context(at::format(at::kGroupCapacity, group, capacity_name)));
  const uint64_t C = *capacity;
  // A zero capacity admits no write position, and an empty destination list would otherwise pass
  // the row loop below without complaint.
  if (C == 0) return decode::boxed(at::format(at::kGroupZeroCapacity, group, capacity_name));
  const Value& axis_value = g.field(sc::kSequenceAxis);
  if (axis_value.absent()) return decode::boxed(at::format(at::kGroupNoAxis, group));
  const uint64_t A = axis_value.u;
  // Only this component's alias ports are looked at. A port with no binding, or whose value is not
  // in `values`, is skipped rather than refused, unlike the write positions below, which must be
  // present.
  if (const Value* aliases = g.field(sc::kGroupPorts).find(component)) {
    for (const Value& alias : aliases->items) {
      const std::string& port = alias.field(sc::kAliasInput).s;
      auto bound = inputs.find(port);
      if (bound == inputs.end()) continue;
      auto value = values.find(bound->second);
      if (value == values.end()) continue;
      const Shape& shape = value->second.shape();
      // The rank test comes first because it guards `shape[A]`; the sign test keeps a negative
      // extent from turning into a huge unsigned number in the comparison that follows.
      if (shape.size() <= A || shape[A] < 0)
        return decode::boxed(at::format(at::kGroupStateShape, group, A, port, bound->second, ort::render_shape(shape)));
      if (static_cast<uint64_t>(shape[A]) != C)
        return decode::boxed(at::format(at::kGroupStateExtent, group, port, bound->second, shape[A], A, C));
    }
  }
  auto destinations_value = values.find(writes);
  if (destinations_value == values.end()) return decode::boxed(at::format(at::kGroupWritesUnavailable, group, writes));
  auto destinations = destinations_value->second.to_vec_i64();
  if (!destinations)
    return tl::unexpected(BoxedError::from(destinations.error()).context(at::format(at::kGroupWritesType, group, writes)));
  for (size_t row = 0; row < destinations->size(); ++row) {
    const int64_t d = (*destinations)[row];
    // Positions are zero-based, so with C = 8 a write at 7 passes and one at 8 is refused. The
    // negative test must precede the cast.
    if (d < 0 || static_cast<uint64_t>(d) >= C) return decode::boxed(at::format(at::kGroupWriteOutside, group, row, d, C));
  }
  const Value& lengths_name = g.field(sc::kLogicalLengths);
  if (lengths_name.absent()) return {};
  auto lengths_value = values.find(lengths_name.s);
  // A length value this turn has not produced leaves the lengths unchecked.
  if (lengths_value == values.end()) return {};
  auto lengths = lengths_value->second.to_vec_i64();
  if (!lengths)
    return tl::unexpected(
        BoxedError::from(lengths.error()).context(at::format(at::kGroupLengthsType, group, lengths_name.s)));
  for (size_t row = 0; row < lengths->size(); ++row) {
    const int64_t L = (*lengths)[row];
    // A length is a count, not an index, so it may equal the capacity: with C = 8, length 8 passes
    // and 9 is refused.
    if (L < 0 || static_cast<uint64_t>(L) > C) return decode::boxed(at::format(at::kGroupLengthBeyond, group, row, L, C));
  }
  // Lengths and write positions must pair up row by row; this is reached only when the group names
  // a lengths value and that value is present.
  if (lengths->size() != destinations->size())
    return decode::boxed(at::format(at::kGroupCounts, group, lengths->size(), destinations->size()));
  return {};
}

}  // namespace

// Applies `check_group` to each indexed-scatter group that has a write-indices port for
// `component` with a bound input; other groups pass unchecked. A spec without state groups
// succeeds.
BoxedStatus check_state_service_groups(const Value& spec, const std::string& component, const Bindings& inputs,
                                       const Values& values) {
  const Value* groups = metadata::state_groups(spec);
  if (!groups) return {};
  for (size_t k = 0; k < groups->items.size(); ++k) {
    const Value& g = groups->items[k];
    const Value& update = g.field(sc::kGroupUpdate);
    // The variant test must stay ahead of `items[0]`, which is read as the scatter payload.
    if (update.kind != ValueKind::Variant || update.variant != sc::kUpdateIndexedScatter) continue;
    const Value& scatter = update.items[0];
    const Value* port = scatter.field(sc::kWriteIndicesPorts).find(component);
    if (!port) continue;
    auto writes = inputs.find(port->s);
    if (writes == inputs.end()) continue;
    if (auto ok = check_group(groups->keys[k], g, scatter, component, writes->second, inputs, values); !ok) return ok;
  }
  return {};
}

}  // namespace corvane::engine::pipeline
