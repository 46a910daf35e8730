/*
 * Compares the values of a turn, looked up by name, with limits declared elsewhere, and returns
 * the first violation as an error. One walk covers the workflow's inputs and another the outputs
 * of a single invocation; both hand their values to the same id scan and differ mainly in how they
 * describe the origin. The state check is separate and compares only an axis length with a
 * maximum. Values that cannot be matched to a limit are passed over, so an empty status means that
 * no violation was found, not that everything was examined.
 */
#include "corvane/engine/pipeline/entry_checks.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;

namespace {

bool is_prompt_tokens(const Value& input) {
  const Value& role = input.field(sc::kInputRole);
  // Must come first, because the payload read below belongs to the runtime role. The index is then
  // checked against the table before its spelling is read.
  if (role.variant != sc::kRoleRuntime) return false;
  const uint32_t v = role.items[0].field(1).variant;
  return v < std::size(sc::kRuntimeInputRoleVariants) && sc::kRuntimeInputRoleVariants[v].spelling == "prompt_tokens";
}

}  // namespace

BoxedStatus check_token_ids(const OrtTensor& value, const TokenPort& port, const std::string& what) {
  if (value.element_type() != ElementType::Int64) return {};
  auto ids = value.to_vec_i64();
  if (!ids) return backend_error(ids.error());
  for (size_t k = 0; k < ids->size(); ++k) {
    const int64_t id = (*ids)[k];
    // The sign is tested before the cast to unsigned. With a vocabulary of 32, ids 0 to 31 pass,
    // and the first -1 or 32 is reported with its position.
    if (id < 0 || static_cast<uint64_t>(id) >= port.vocabulary)
      return decode::boxed(fmt::format("{} token {} at position {}, outside the vocabulary of {} ids that component '{}' "
                                       "input '{}' embeds",
                                       what, id, k, port.vocabulary, port.component, port.port));
  }
  return {};
}

BoxedStatus check_input_token_ids(const Value& spec, const TokenFeeds& feeds, const Values& values,
                                  const ComponentOverrides& overrides) {
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const std::string& name = inputs.keys[k];
    auto port = feeds.find(name);
    auto value = values.find(name);
    // Skips inputs that feed no token port, inputs the turn did not supply, and ports whose
    // component is replaced for this turn.
    if (port == feeds.end() || value == values.end() || overrides.contains(port->second.component)) continue;
    const std::string what = is_prompt_tokens(inputs.items[k]) ? fmt::format("the prompt (workflow input '{}') holds", name)
                                                               : fmt::format("workflow input '{}' holds", name);
    if (auto ok = check_token_ids(value->second, port->second, what); !ok) return ok;
  }
  return {};
}

BoxedStatus check_emitted_token_ids(const metadata::LoweredInvoke& invoke, const TokenFeeds& feeds,
                                    const Values& values, const ComponentOverrides& overrides) {
  // Feeds and values are keyed by the workflow's value name; the output port name serves only the
  // error text.
  for (const auto& [port, value_name] : invoke.outputs) {
    auto fed = feeds.find(value_name);
    auto value = values.find(value_name);
    if (fed == feeds.end() || value == values.end() || overrides.contains(fed->second.component)) continue;
    const std::string what =
        fmt::format("component '{}' output '{}' (value '{}') emitted", invoke.component, port, value_name);
    if (auto ok = check_token_ids(value->second, fed->second, what); !ok) return ok;
  }
  return {};
}

BoxedStatus check_inputs_fit_states(const Value& spec, const Values& values) {
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  const Value& cells = spec.field(sc::kWorkflowState);
  for (size_t k = 0; k < cells.keys.size(); ++k) {
    const Value& cell = cells.items[k];
    const Value& rec = cell.field(sc::kCellRecurrence);
    // An invariant cell does not change length, so it has no maximum to compare.
    if (rec.variant == sc::kRecurrenceInvariant) continue;
    const std::string& initial = cell.field(sc::kCellInitializer).s;
    auto value = values.find(initial);
    if (inputs.find(initial) == nullptr || value == values.end()) continue;
    const uint64_t axis = rec.items[0].field(0).u;
    // The maximum's name sits in slot 1 of a bounded recurrence and in slot 2 otherwise, while the
    // axis is in slot 0 for both.
    const std::string& max_name = rec.items[0].field(rec.variant == sc::kRecurrenceBounded ? 1 : 2).s;
    const Shape& shape = value->second.shape();
    // The axis is compared with the rank before it indexes the shape, and a negative dimension is
    // left alone because the cast below would turn it into a huge length.
    if (axis >= shape.size() || shape[axis] < 0 || !values.contains(max_name)) continue;
    // A maximum the turn cannot read yet is the loop's to refuse.
    auto max = read_integer_control(values, max_name);
    // The empty case must be skipped too, since `max_element` would then return the end iterator.
    if (!max || max->empty()) continue;
    // With several maxima the largest counts: for 8 and 12, a start of 12 positions passes and 13
    // is refused.
    const uint64_t largest = *std::max_element(max->begin(), max->end());
    if (static_cast<uint64_t>(shape[axis]) > largest)
      return decode::boxed(fmt::format("workflow input '{}' starts state '{}' with {} positions on axis {}, above the "
                                       "state's declared maximum of {} ('{}')",
                                       initial, cells.keys[k], shape[axis], axis, largest, max_name));
  }
  return {};
}

}  // namespace corvane::engine::pipeline
