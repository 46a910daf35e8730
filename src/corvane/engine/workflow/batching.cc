/*
 * Works out how many requests a set of tensors carries and refuses a batch whose tensors disagree
 * on that number. A port's declared layout decides the method: an axis extent, an extent divided
 * by an expansion factor, or a walk through offsets and owner tables. The count found over the
 * workflow's inputs can be handed to the admission of a component, which compares it with its own
 * ports, derives a batching plan from the contracts and checks the real extents against the
 * budgets. Outputs are then held to the input count. Refusals come back as error values, and no
 * state outlives a call.
 */
#include "corvane/engine/workflow/batching.h"

#include <fmt/format.h>

#include "corvane/metadata/schema/schema_workflow.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
using metadata::Value;
using metadata::ValueKind;
using Kind = BatchOwnershipError::Kind;

namespace {

// Applies to packed layouts: units either belong directly to requests or pass through one grouping
// in between.
constexpr uint64_t kMaxOwnershipDepth = 2;

// The unexpected value converts to any Batching<T>, so functions with different result types share
// this helper.
tl::unexpected<BatchOwnershipError> refuse(BatchOwnershipError e) { return tl::unexpected(std::move(e)); }

// Fills only what the refusals have in common; callers add the fields that their kind needs.
BatchOwnershipError error(Kind kind, std::string component, std::string value = {}) {
  BatchOwnershipError e;
  e.kind = kind;
  e.component = std::move(component);
  e.value = std::move(value);
  return e;
}

// The location is either a capacity symbol or a rendered place in a port, such as "ids[axis 0]".
BatchOwnershipError unresolved(const std::string& owner, std::string location) {
  BatchOwnershipError e = error(Kind::MissingCapacityDimension, owner);
  e.symbol = std::move(location);
  return e;
}

// The first label and count seen while one set of values is checked.
struct RequestCountState {
  // Empty until something is counted. Later counts are compared with it and never replace it.
  std::optional<std::pair<std::string, uint64_t>> first;
};

// With a=4, b=4, c=3 in that order, c is refused and the error carries a and 4 as the first pair
// and 3 as the count.
Batching<void> agree_request_count(const std::string& owner, RequestCountState& state, const std::string& label,
                                   uint64_t count) {
  if (!state.first) {
    state.first.emplace(label, count);
    return {};
  }
  if (state.first->second == count) return {};
  BatchOwnershipError e = error(Kind::RequestCountMismatch, owner, label);
  e.first_value = state.first->first;
  e.first_count = state.first->second;
  e.count = count;
  return refuse(std::move(e));
}

// An extent of 12 with factor 4 gives 3 requests, while 10 with factor 4 is refused because it
// leaves a remainder. A zero extent is valid and gives zero.
Batching<uint64_t> port_request_count(const std::string& owner, const std::string& port, const ort::Shape& shape,
                                      uint64_t axis, uint64_t factor) {
  // The rank test has to come first, as it guards the index. The sign test must precede the
  // unsigned cast, which would turn -1 into a huge extent.
  if (axis >= shape.size() || shape[axis] < 0) return refuse(unresolved(owner, fmt::format("{}[axis {}]", port, axis)));
  const auto extent = static_cast<uint64_t>(shape[axis]);
  // Zero is tested before the modulo, which is undefined for a zero divisor.
  if (factor == 0 || extent % factor != 0)
    return refuse(unresolved(owner, fmt::format("{}[axis {}] / expansion {}", port, axis, factor)));
  return extent / factor;
}

// Checks only that the tensor is a readable one-dimensional int64 tensor. What the numbers mean is
// checked later by validate_ownership_chain.
Batching<std::vector<int64_t>> read_ownership_metadata(const std::string& owner, const std::string& value,
                                                       uint64_t level, const char* kind, const std::string& name,
                                                       const ort::OrtTensor& tensor) {
  auto fail = [&](std::string reason) {
    BatchOwnershipError e = error(Kind::InvalidCompanion, owner, value);
    e.level = level;
    e.kind_text = kind;
    e.companion = name;
    e.reason = std::move(reason);
    return refuse(std::move(e));
  };
  if (tensor.element_type() != ort::ElementType::Int64 || tensor.shape().size() != 1)
    return fail(fmt::format("got {} shape {}", ort::element_type_name(tensor.element_type()),
                            ort::render_shape(tensor.shape())));
  // Two answers are nested here: the outer one says whether the query worked, the inner one
  // whether the host can read the memory.
  auto host = tensor.is_host_accessible();
  if (!host) return fail(host.error().message());
  if (!*host) {
    // Fetched before the copy so that a staging failure can name the device.
    auto ordinal = tensor.device_id();
    if (!ordinal) return fail(ordinal.error().message());
    auto staged = tensor.to_host();
    if (!staged)
      return fail(fmt::format("failed to stage device-resident ownership metadata from CUDA device {}: {}", *ordinal,
                              staged.error().message()));
    // Reads the host copy, since the original tensor's memory is out of the host's reach on this
    // path.
    auto v = staged->to_vec_i64();
    if (!v) return fail(v.error().message());
    return std::move(*v);
  }
  auto v = tensor.to_vec_i64();
  if (!v) return fail(v.error().message());
  return std::move(*v);
}

// Where companions are looked up: the step's own tensors first, then the
// workflow's values.
struct CompanionSource {
  // Neither pointer is owned, and find skips a null one. Workflow checks leave this one null;
  // component checks set both.
  const PortTensors* borrowed = nullptr;
  const ValueTable* values = nullptr;
  // The result points into the source and must not outlive it. A name matched in borrowed ends the
  // search there, so a step's own tensor hides a workflow value of the same name.
  const ort::OrtTensor* find(const std::string& name) const {
    if (borrowed)
      for (const auto& [n, t] : *borrowed)
        if (n == name) return t;
    if (values)
      if (auto it = values->find(name); it != values->end()) return &it->second;
    return nullptr;
  }
};

// Gathers the offsets and owner tensors of each level, then leaves the arithmetic to
// validate_ownership_chain. A payload of extent 5 with offsets [0,2,5] and owners [0,0,1,1,1]
// counts as 2 requests.
Batching<uint64_t> packed_request_count(const std::string& owner, const std::string& value, const Value& layout,
                                        const ort::OrtTensor& payload, const CompanionSource& source,
                                        std::optional<uint64_t> expected_spans) {
  const Value& fields = layout.items[0];
  const uint64_t axis = fields.field(0).u;
  // The chain below is measured against the payload's leading extent, so no other axis can be
  // packed.
  if (axis != 0) {
    BatchOwnershipError e = error(Kind::PackedAxis, owner, value);
    e.axis = axis;
    return refuse(std::move(e));
  }
  const auto& levels = fields.field(1).items;
  // Tested before any companion is looked up, so a bad depth costs no device copies.
  if (levels.empty() || levels.size() > kMaxOwnershipDepth) {
    BatchOwnershipError e = error(Kind::OwnershipDepth, owner, value);
    e.depth = levels.size();
    e.max_depth = kMaxOwnershipDepth;
    return refuse(std::move(e));
  }
  // Kept in declared order, innermost first: level 0 divides the payload, and a second level
  // divides the groups that level 0 formed.
  std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> chain;
  for (size_t k = 0; k < levels.size(); ++k) {
    std::vector<int64_t> read[2];
    const char* kinds[2] = {"offsets", "owner"};
    // Runs parallel to kinds and read: slot 0 is offsets and slot 1 is owner. The pair built after
    // the loop depends on that order.
    const std::string* names[2] = {&levels[k].field(sc::kLevelOffsets).s, &levels[k].field(sc::kLevelOwner).s};
    for (int c = 0; c < 2; ++c) {
      const ort::OrtTensor* t = source.find(*names[c]);
      if (!t) {
        BatchOwnershipError e = error(Kind::MissingCompanion, owner, value);
        e.level = k;
        e.kind_text = kinds[c];
        e.companion = *names[c];
        return refuse(std::move(e));
      }
      auto v = read_ownership_metadata(owner, value, k, kinds[c], *names[c], *t);
      if (!v) return tl::unexpected(v.error());
      read[c] = std::move(*v);
    }
    chain.emplace_back(std::move(read[0]), std::move(read[1]));
  }
  // Names the packed value itself as the companion and sets no level, because the fault lies in
  // the payload and not in one of its tables.
  auto payload_error = [&](std::string reason) {
    BatchOwnershipError e = error(Kind::InvalidCompanion, owner, value);
    e.kind_text = "payload";
    e.companion = value;
    e.reason = std::move(reason);
    return refuse(std::move(e));
  };
  // A scalar has no axis 0 to read in the next check.
  if (payload.shape().empty()) return payload_error("packed value must have rank at least one");
  if (payload.shape()[0] < 0)
    return payload_error(fmt::format("packed axis extent must be non-negative, got {}", payload.shape()[0]));
  return validate_ownership_chain(owner, value, static_cast<uint64_t>(payload.shape()[0]), chain, expected_spans);
}

// The count a port's value carries, or nothing for a port that takes no
// part in request counting.
Batching<std::optional<uint64_t>> port_count(const std::string& owner, const std::string& port, const Value& contract,
                                             const ort::OrtTensor& tensor, const CompanionSource& source,
                                             std::optional<uint64_t> expected_spans) {
  const Value& layout = contract.field(sc::kContractBatchLayout);
  // An empty optional is not the same as zero: a zero would take part in the agreement check,
  // while an empty result is passed over.
  if (layout.kind != ValueKind::Variant) return std::optional<uint64_t>();
  switch (layout.variant) {
    case sc::kLayoutRequestAligned: {
      // Factor 1 makes the division a no-op, so the count is the axis extent itself.
      auto c = port_request_count(owner, port, tensor.shape(), layout.items[0].field(0).u, 1);
      if (!c) return tl::unexpected(c.error());
      return std::optional<uint64_t>(*c);
    }
    case sc::kLayoutRequestExpanded: {
      auto c = port_request_count(owner, port, tensor.shape(), layout.items[0].field(0).u, layout.items[0].field(1).u);
      if (!c) return tl::unexpected(c.error());
      return std::optional<uint64_t>(*c);
    }
    case sc::kLayoutTokenPacked: {
      // Only this layout uses expected_spans; counts from the other layouts are compared by the
      // caller.
      auto c = packed_request_count(owner, port, layout, tensor, source, expected_spans);
      if (!c) return tl::unexpected(c.error());
      return std::optional<uint64_t>(*c);
    }
    default: return std::optional<uint64_t>();
  }
}

const ort::OrtTensor* find_port(const PortTensors& ports, const std::string& name) {
  for (const auto& [n, t] : ports)
    if (n == name) return t;
  return nullptr;
}

// The axis is returned as declared, without a check against the shape's rank, so callers must
// bound it before indexing.
std::optional<uint64_t> batch_axis(const Value& contract) {
  const Value& layout = contract.field(sc::kContractBatchLayout);
  if (layout.kind != ValueKind::Variant) return std::nullopt;
  switch (layout.variant) {
    case sc::kLayoutRequestAligned:
    case sc::kLayoutRequestExpanded:
    case sc::kLayoutTokenPacked: return layout.items[0].field(0).u;
    default: return std::nullopt;
  }
}

// Gives null for a dimension that is not symbolic. Otherwise the pointer refers into dim and lives
// only as long as it does.
const std::string* dim_symbol(const Value& dim) {
  return dim.kind == ValueKind::Variant && dim.variant == sc::kDimSymbol ? &dim.items[0].s : nullptr;
}

// Padded dimensions combine by the largest value and counts by addition: lengths 7 and 9 give 9,
// while batches of 2 and 3 give 5.
BatchPolicy policy_of(const BatchingPlan& plan) {
  BatchPolicy policy;
  for (const auto& b : plan.budgets) policy.budgets.push_back(b);
  for (const auto& [symbol, padded] : plan.symbols) {
    policy.aggregation[symbol] = padded ? SymbolAggregation::Max : SymbolAggregation::Sum;
    // Includes uniform dimensions that no budget mentions, since the plan classifies those as
    // well.
    policy.further_symbols.insert(symbol);
  }
  return policy;
}

// The value of each capacity symbol: the largest extent the invocation's
// tensors give it, starting from what its inputs bound.
Batching<std::map<std::string, uint64_t>> resolve_shape_symbols(const std::string& id, const Value& ports,
                                                               const PortTensors& inputs, const BatchingPlan& plan,
                                                               const std::map<std::string, int64_t>& known) {
  std::map<std::string, uint64_t> out;
  for (const auto& [symbol, padded] : plan.symbols) {
    auto start = known.find(symbol);
    // A planned symbol needs a known, non-negative starting value even if a tensor below could
    // supply one.
    if (start == known.end() || start->second < 0) return refuse(unresolved(id, symbol));
    auto best = static_cast<uint64_t>(start->second);
    for (size_t k = 0; k < ports.keys.size(); ++k) {
      const ort::OrtTensor* t = find_port(inputs, ports.keys[k]);
      // An absent port adds nothing; the starting value still stands for the symbol.
      if (!t) continue;
      const auto& shape = ports.items[k].field(sc::kContractShape).items;
      for (size_t j = 0; j < shape.size(); ++j) {
        const std::string* s = dim_symbol(shape[j]);
        if (!s || *s != symbol) continue;
        // The tensor may have fewer dimensions than its contract declares, so the rank is tested
        // before the extent is read and cast.
        if (j >= t->shape().size() || t->shape()[j] < 0) return refuse(unresolved(id, symbol));
        // Starting from 8, extents 10 and 6 give 10; starting from 12, the result stays 12.
        best = std::max(best, static_cast<uint64_t>(t->shape()[j]));
      }
    }
    out.emplace(symbol, best);
  }
  return out;
}

}  // namespace

// Walks from the innermost level outwards, turning units into parents at each step. Extent 5 with
// offsets [0,2,5] leaves 2 units; a second level with offsets [0,2] and owners [0,0] leaves 1,
// which is the count returned.
Batching<uint64_t> validate_ownership_chain(const std::string& owner, const std::string& value, uint64_t extent,
                                            const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>>& levels,
                                            std::optional<uint64_t> expected_spans) {
  // Repeated here because this function can be called without packed_request_count. With no levels
  // at all, the raw extent would otherwise be returned as the request count.
  if (levels.empty() || levels.size() > kMaxOwnershipDepth) {
    BatchOwnershipError e = error(Kind::OwnershipDepth, owner, value);
    e.depth = levels.size();
    e.max_depth = kMaxOwnershipDepth;
    return refuse(std::move(e));
  }
  uint64_t units = extent;
  for (size_t level = 0; level < levels.size(); ++level) {
    const auto& [offsets, owners] = levels[level];
    auto base = [&](Kind kind) {
      BatchOwnershipError e = error(kind, owner, value);
      e.level = level;
      return e;
    };
    // Even zero parents need the single entry 0, and back() below requires a non-empty list. The
    // offset -1 marks that there was no entry to report.
    if (offsets.empty()) {
      BatchOwnershipError e = base(Kind::InvalidOffset);
      e.index = 0;
      e.offset = -1;
      return refuse(std::move(e));
    }
    // Offsets start at 0 and never fall. Equal neighbours are allowed: [0,2,2,5] describes a
    // middle parent that owns nothing.
    for (size_t i = 0; i < offsets.size(); ++i)
      if (offsets[i] < 0 || (i == 0 && offsets[i] != 0) || (i > 0 && offsets[i] < offsets[i - 1])) {
        BatchOwnershipError e = base(Kind::InvalidOffset);
        e.index = i;
        e.offset = offsets[i];
        return refuse(std::move(e));
      }
    // Together with the ordering check, this keeps each offset within the number of units.
    if (static_cast<uint64_t>(offsets.back()) != units) {
      BatchOwnershipError e = base(Kind::TerminalExtent);
      e.actual = static_cast<uint64_t>(offsets.back());
      e.expected = units;
      return refuse(std::move(e));
    }
    // One owner per unit is what makes the owners[u] lookup below stay in bounds.
    if (owners.size() != units) {
      BatchOwnershipError e = base(Kind::OwnerExtent);
      e.actual = owners.size();
      e.expected = units;
      return refuse(std::move(e));
    }
    // N+1 offsets delimit N parents. The list is known to be non-empty here, so the subtraction
    // cannot wrap.
    const uint64_t parents = offsets.size() - 1;
    for (uint64_t p = 0; p < parents; ++p)
      for (auto u = static_cast<uint64_t>(offsets[p]); u < static_cast<uint64_t>(offsets[p + 1]); ++u) {
        const int64_t named = owners[u];
        // Checked before the order test so that an impossible parent gets its own error kind; the
        // sign is tested ahead of the cast.
        if (named < 0 || static_cast<uint64_t>(named) >= parents) {
          BatchOwnershipError e = base(Kind::OwnerOutsideLevel);
          e.unit = u;
          e.owner = named;
          e.parent_count = parents;
          return refuse(std::move(e));
        }
        // Owners must restate the grouping given by the offsets. For offsets [0,2,5], owners
        // [0,1,1,1,1] fail at unit 1, with 1 found and 0 expected.
        if (static_cast<uint64_t>(named) != p) {
          BatchOwnershipError e = base(Kind::OwnerOrder);
          e.unit = u;
          e.actual = static_cast<uint64_t>(named);
          e.expected = p;
          return refuse(std::move(e));
        }
      }
    // This level's parents are the units that the next level must cover.
    units = parents;
  }
  // Compared only after the last level, when units holds the outermost count.
  if (expected_spans && *expected_spans != units) {
    BatchOwnershipError e = error(Kind::RequestExtent, owner, value);
    e.actual = units;
    e.expected = *expected_spans;
    return refuse(std::move(e));
  }
  return units;
}

Batching<uint64_t> workflow_request_count(const Value& inputs, const ValueTable& values) {
  const std::string owner = "<workflow>";
  RequestCountState state;
  const CompanionSource source{nullptr, &values};
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    auto v = values.find(inputs.keys[k]);
    // A declared input without a value is skipped here, not refused.
    if (v == values.end()) continue;
    auto c = port_count(owner, inputs.keys[k], inputs.items[k].field(sc::kInputContract), v->second, source, std::nullopt);
    if (!c) return tl::unexpected(c.error());
    if (*c)
      if (auto ok = agree_request_count(owner, state, inputs.keys[k], **c); !ok) return tl::unexpected(ok.error());
  }
  // With no input that carries a count, the workflow is treated as a single request.
  return state.first ? state.first->second : 1;
}

// Counts from packed inputs alone, ignoring aligned and expanded ones. Unlike
// workflow_request_count, it returns an empty result when nothing was counted, so the caller can
// tell that apart from one request.
Batching<std::optional<uint64_t>> count_request_rows(const Value& inputs, const ValueTable& values) {
  const std::string owner = "<workflow>";
  RequestCountState state;
  const CompanionSource source{nullptr, &values};
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const Value& contract = inputs.items[k].field(sc::kInputContract);
    const Value& layout = contract.field(sc::kContractBatchLayout);
    if (layout.kind != ValueKind::Variant || layout.variant != sc::kLayoutTokenPacked) continue;
    auto v = values.find(inputs.keys[k]);
    if (v == values.end()) continue;
    auto c = port_count(owner, inputs.keys[k], contract, v->second, source, std::nullopt);
    if (!c) return tl::unexpected(c.error());
    if (*c)
      if (auto ok = agree_request_count(owner, state, inputs.keys[k], **c); !ok) return tl::unexpected(ok.error());
  }
  if (!state.first) return std::optional<uint64_t>();
  return std::optional<uint64_t>(state.first->second);
}

// Works from contracts alone, with no tensors. It collects the symbols that capacity names, then
// decides for each whether it is a padded length or a count. A component without a capacity record
// gets an empty plan.
Batching<BatchingPlan> component_batching_plan(const std::string& id, const Value& component) {
  BatchingPlan plan;
  const Value& capacity = component.field(sc::kComponentBatchCapacity);
  if (capacity.kind != ValueKind::Record) return plan;
  for (const Value& s : capacity.field(sc::kUniformDimensions).items) plan.uniform_dimensions.push_back(s.s);
  // A set, because the same symbol may be uniform and also appear in several budgets.
  std::set<std::string> capacity_symbols(plan.uniform_dimensions.begin(), plan.uniform_dimensions.end());
  for (const Value& b : capacity.field(sc::kBudgets).items) {
    BatchBudget budget;
    for (const Value& s : b.field(sc::kBudgetDimensions).items) budget.symbols.push_back(s.s);
    budget.max_total = b.field(sc::kBudgetMaxTotal).u;
    // Must run before the budget is moved into the plan, which takes its symbols away.
    capacity_symbols.insert(budget.symbols.begin(), budget.symbols.end());
    plan.budgets.push_back(std::move(budget));
  }
  const Value& ports = component.field(sc::kComponentPortsKey).field(sc::kPortsInputs);
  // The two sets hold different things: structural has port names, counts has dimension symbols.
  std::set<std::string> structural, counts;
  for (const Value& contract : ports.items) {
    const Value& layout = contract.field(sc::kContractBatchLayout);
    if (layout.kind == ValueKind::Variant && layout.variant == sc::kLayoutTokenPacked)
      for (const Value& level : layout.items[0].field(1).items) {
        structural.insert(level.field(sc::kLevelOffsets).s);
        structural.insert(level.field(sc::kLevelOwner).s);
      }
    // Ports that hold valid lengths describe the padding of other ports, so they are left out of
    // the classification along with offsets and owners.
    for (const Value& p : contract.field(sc::kContractPadding).items) structural.insert(p.field(sc::kValidLengths).s);
  }
  for (size_t k = 0; k < ports.keys.size(); ++k) {
    const Value& contract = ports.items[k];
    const auto& shape = contract.field(sc::kContractShape).items;
    if (auto axis = batch_axis(contract); axis && *axis < shape.size())
      if (const std::string* s = dim_symbol(shape[*axis])) counts.insert(*s);
    const Value& layout = contract.field(sc::kContractBatchLayout);
    if (layout.kind == ValueKind::Variant && layout.variant == sc::kLayoutTokenPacked)
      for (const Value& level : layout.items[0].field(1).items)
        if (const Value* owner_port = ports.find(level.field(sc::kLevelOwner).s)) {
          // An owner table has one entry per unit of its level, so its leading dimension is a
          // count even though the port itself is structural.
          const auto& owner_shape = owner_port->field(sc::kContractShape).items;
          if (!owner_shape.empty())
            if (const std::string* s = dim_symbol(owner_shape[0])) counts.insert(*s);
        }
  }
  for (const std::string& symbol : capacity_symbols) {
    // Three states: empty means not seen yet, false means a count, true means padded.
    std::optional<bool> padded;
    if (counts.contains(symbol)) padded = false;
    for (size_t k = 0; k < ports.keys.size(); ++k) {
      if (structural.contains(ports.keys[k])) continue;
      const Value& contract = ports.items[k];
      const auto axis = batch_axis(contract);
      const auto& shape = contract.field(sc::kContractShape).items;
      for (size_t j = 0; j < shape.size(); ++j) {
        const std::string* s = dim_symbol(shape[j]);
        if (!s || *s != symbol) continue;
        // A dimension counts as padded unless it is the port's batch axis. An aligned [batch, seq]
        // on axis 0 makes batch a count and seq padded; [seq, seq] would make seq both and is
        // refused as ambiguous.
        const bool occurrence = !axis || *axis != j;
        if (padded && *padded != occurrence) {
          BatchOwnershipError e = error(Kind::AmbiguousDimension, id);
          e.symbol = symbol;
          return refuse(std::move(e));
        }
        padded = occurrence;
      }
    }
    // Reached when capacity names a symbol that neither the count symbols nor the shape of a
    // non-structural input contains.
    if (!padded) return refuse(unresolved(id, symbol));
    plan.symbols.emplace(symbol, *padded);
  }
  return plan;
}

// Runs in a fixed order: the ports must agree with each other, then with the workflow if asked,
// and only then are extents checked against capacity. Success returns the agreed request count.
Batching<uint64_t> admit_component_inputs(const std::string& id, const Value& component, const PortTensors& inputs,
                                          const ValueTable& values, bool tolerate_missing, bool compare_with_workflow,
                                          uint64_t workflow_count, const std::map<std::string, int64_t>& symbols) {
  RequestCountState state;
  const CompanionSource source{&inputs, &values};
  const bool has_capacity = component.field(sc::kComponentBatchCapacity).kind == ValueKind::Record;
  const Value& ports = component.field(sc::kComponentPortsKey).field(sc::kPortsInputs);
  for (size_t k = 0; k < ports.keys.size(); ++k) {
    const std::string& port = ports.keys[k];
    const Value& contract = ports.items[k];
    const Value& layout = contract.field(sc::kContractBatchLayout);
    // A contract without a layout is treated as shared and so takes no part in counting.
    const uint32_t variant = layout.kind == ValueKind::Variant ? layout.variant : uint32_t{sc::kLayoutShared};
    if (variant == sc::kLayoutShared || variant == sc::kLayoutRuntimeSequenceState) continue;
    const ort::OrtTensor* t = find_port(inputs, port);
    if (!t) {
      if (tolerate_missing || contract.field(sc::kContractOptional).b) continue;
      // Without declared capacity, a missing aligned input is let through, but a missing expanded
      // or packed one is still an error.
      if (!has_capacity && variant != sc::kLayoutRequestExpanded && variant != sc::kLayoutTokenPacked) continue;
      BatchOwnershipError e = error(Kind::MissingBatchInput, id);
      e.port = port;
      return refuse(std::move(e));
    }
    auto c = port_count(id, port, contract, *t, source, std::nullopt);
    if (!c) return tl::unexpected(c.error());
    if (*c)
      if (auto ok = agree_request_count(id, state, port, **c); !ok) return tl::unexpected(ok.error());
  }
  // Comes after the ports, so a mismatch names a port as the first holder. If no port carried a
  // count, the workflow's number becomes the component's.
  if (compare_with_workflow)
    if (auto ok = agree_request_count(id, state, "<workflow>", workflow_count); !ok) return tl::unexpected(ok.error());
  const uint64_t count = state.first ? state.first->second : 1;
  // A component that declares no capacity may still run, but not with more than one request.
  if (!has_capacity) {
    if (count > 1) {
      BatchOwnershipError e = error(Kind::UndeclaredCapacity, id);
      e.request_count = count;
      return refuse(std::move(e));
    }
    return count;
  }
  auto plan = component_batching_plan(id, component);
  if (!plan) return tl::unexpected(plan.error());
  auto extents = resolve_shape_symbols(id, ports, inputs, *plan, symbols);
  if (!extents) return tl::unexpected(extents.error());
  // The budget check's own error is kept in source, so the cause survives beneath the Admission
  // kind.
  if (auto admitted = check_materialized_batch(policy_of(*plan), *extents); !admitted) {
    BatchOwnershipError e = error(Kind::Admission, id);
    e.source = admitted.error();
    return refuse(std::move(e));
  }
  return count;
}

Batching<void> check_output_request_count(const std::string& id, const Value& component, const ValueTable& values,
                                          const PortTensors& produced, uint64_t input_count) {
  RequestCountState state;
  // Seeding the state makes the input count the reference, so a wrong output is reported against
  // the inputs and not against another output.
  state.first.emplace("<inputs>", input_count);
  const CompanionSource source{&produced, &values};
  const Value& ports = component.field(sc::kComponentPortsKey).field(sc::kPortsOutputs);
  for (size_t k = 0; k < ports.keys.size(); ++k) {
    const ort::OrtTensor* t = find_port(produced, ports.keys[k]);
    // An output that was not produced is skipped; this check does not demand that outputs exist.
    if (!t) continue;
    // Passing input_count makes a packed output with the wrong total fail inside
    // validate_ownership_chain as RequestExtent, before the agreement check is reached.
    auto c = port_count(id, ports.keys[k], ports.items[k], *t, source, input_count);
    if (!c) return tl::unexpected(c.error());
    if (*c)
      if (auto ok = agree_request_count(id, state, ports.keys[k], **c); !ok) return tl::unexpected(ok.error());
  }
  return {};
}

}  // namespace corvane::engine::pipeline
