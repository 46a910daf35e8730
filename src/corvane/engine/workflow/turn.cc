/*
 * Prepares one request as a set of named input tensors and runs a workflow's root component over
 * them inside a transaction. prepare_workflow_turn takes the runtime as const: it checks component
 * overrides, folds a session's conversation into the prompt, seeds and validates the inputs, and
 * returns a PreparedTurn. execute_workflow_turn consumes that object, applies a row selection,
 * leases the session, begins the transaction, seeds session states, invokes the root and
 * finalizes. Failures from the host snapshot through finalization are resolved by
 * resolve_failed_turn. The two steps are tied by the session's baseline version, read at
 * preparation, compared under the lease and raised after a commit.
 */
#include "corvane/engine/workflow/turn.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/decode/row_plan.h"
#include "corvane/decode/failure_texts.h"
#include "corvane/engine/workflow/batching.h"
#include "corvane/engine/workflow/transaction.h"
#include "corvane/engine/sampling/json_constraint.h"
#include "corvane/engine/sampling/token_sampling.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"
#include "corvane/metadata/workflow/session_carriers.h"
#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace ft = failure_text;
using metadata::Value;
using metadata::ValueKind;

namespace {


// Runtime input roles, in declaration order.
enum RoleCode : uint32_t {
  // These numbers are compared with the variant index of a declared runtime role, so they must
  // stay in step with the schema's variant order. A role without a case in bind_request_input
  // reaches its default branch and binds nothing.
  kPromptText = 0,
  kPromptTokens = 1,
  kMaxIterations = 5,
  kMaxOutputTokens = 6,
  kEosTokenIds = 7,
  kEosTokenLengths = 8,
  kSeed = 9,
  kSamplingTemperature = 14,
  kSamplingTopK = 15,
  kSamplingTopP = 16,
  kSamplingMinP = 17,
  // Has no case in bind_request_input, so the request's options never produce it. The tensor has
  // to arrive as an application input under the workflow input's own name; read_row_selection then
  // finds it among the seeded values.
  kRowSelection = 20,
};

Boxed<OrtTensor> i64_tensor(std::vector<int64_t> data, Shape shape) {
  auto t = OrtTensor::from_vec_i64(std::move(data), std::move(shape));
  if (!t) return backend_error(t.error());
  return std::move(*t);
}

// A contract may declare a request scalar as rank 0, giving shape {}, or as rank 1, giving shape
// {1}. A higher rank is refused here, since one value does not say how to fill the other axes.
Boxed<OrtTensor> request_int64_scalar(size_t rank, int64_t v) {
  if (rank > 1) return decode::boxed(fmt::format("request scalar binding requires rank 0 or 1, got {}", rank));
  return i64_tensor({v}, rank == 0 ? Shape{} : Shape{1});
}

Boxed<OrtTensor> request_f32_scalar(size_t rank, float v) {
  if (rank > 1) return decode::boxed(fmt::format("request scalar binding requires rank 0 or 1, got {}", rank));
  auto t = OrtTensor::from_vec_f32({v}, rank == 0 ? Shape{} : Shape{1});
  if (!t) return backend_error(t.error());
  return std::move(*t);
}

// Text and single token prompts count as one row. A Rows prompt counts its rows and may give 0 for
// an empty list, which the prompt_tokens binding refuses on its own.
uint64_t prompt_rows(const WorkflowPrompt& p) { return p.kind == WorkflowPrompt::Kind::Rows ? p.rows.size() : 1; }

// Wraps the payload twice, scalar inside literal, so that the result has the form of a declared
// default and build_contract_literal can take either one.
Value bool_literal(bool b) {
  Value scalar = Value::unit_variant(sc::kScalarBool);
  scalar.items.push_back(Value::boolean(b));
  Value lit = Value::unit_variant(sc::kLiteralScalar);
  lit.items.push_back(std::move(scalar));
  return lit;
}
Value int_literal(int64_t v) {
  Value scalar = Value::unit_variant(sc::kScalarInt);
  scalar.items.push_back(Value::sint(v));
  Value lit = Value::unit_variant(sc::kLiteralScalar);
  lit.items.push_back(std::move(scalar));
  return lit;
}

// The EOS ids a request carries: its list, else its single id.
std::vector<uint32_t> request_eos_ids(const sampling::GenerateOptions& o) {
  if (!o.eos_token_ids.empty()) return o.eos_token_ids;
  if (o.eos_token_id) return {*o.eos_token_id};
  return {};
}

const Value* component_decl(const Value& spec, const std::string& name) { return metadata::component(spec, name); }

// Compares position by position, so order counts: ["a", "b"] and ["b", "a"] are different. The
// length test first keeps the indexing of b within range.
bool same_strings(const Value& a, const Value& b) {
  if (a.items.size() != b.items.size()) return false;
  for (size_t k = 0; k < a.items.size(); ++k)
    if (a.items[k].s != b.items[k].s) return false;
  return true;
}

}  // namespace

// Makes the tensor for one runtime role, with the rank of the declared shape choosing its form. An
// empty optional means the request has nothing for this role, which seed_request_inputs may still
// fill from a serving control or report as a missing required input; an error means the request
// and the contract cannot be matched.
Boxed<std::optional<OrtTensor>> bind_request_input(uint32_t role, const WorkflowExecution& request,
                                                   const Value& contract) {
  const size_t rank = contract.field(sc::kContractShape).items.size();
  const auto& o = request.options;
  const auto& p = request.prompt;
  const uint64_t rows = prompt_rows(p);
  // Lifts a tensor result into the optional result, so the cases below can return a built tensor
  // or its error in one expression.
  auto some = [](Boxed<OrtTensor> t) -> Boxed<std::optional<OrtTensor>> {
    if (!t) return tl::unexpected(t.error());
    return std::optional<OrtTensor>(std::move(*t));
  };
  switch (role) {
    case kPromptText: return decode::boxed("prompt_text request binding requires a versioned tokenizer adapter");
    case kPromptTokens: {
      if (p.kind == WorkflowPrompt::Kind::Text)
        return decode::boxed("prompt_tokens request binding requires token ids; use a tokenizer adapter for text");
      if (p.kind == WorkflowPrompt::Kind::Tokens) {
        // Ids are widened to int64 for the tensor. Three tokens become shape {3} for a rank 1
        // contract and {1, 3} for rank 2, where the leading axis is the single row.
        std::vector<int64_t> ids(p.tokens.begin(), p.tokens.end());
        const auto m = static_cast<int64_t>(ids.size());
        if (rank == 1) return some(i64_tensor(std::move(ids), {m}));
        if (rank == 2) return some(i64_tensor(std::move(ids), {1, m}));
        return decode::boxed(fmt::format("prompt token workflow input must have rank 1 or 2, got {}", rank));
      }
      // Rank 1 is not accepted for several rows because flattening them would lose where one row
      // ends and the next begins.
      if (rank != 2) return decode::boxed("multi-row prompt token workflow input must have rank 2");
      // Must come before the code below, which reads p.rows[0] for the row length.
      if (p.rows.empty()) return decode::boxed("multi-row prompt must not be empty");
      std::vector<int64_t> ids;
      // Rows are appended one after the other, so the data is in row-major order: two rows of
      // three ids become six values with shape {2, 3}. That only works when the rows have equal
      // lengths.
      for (const auto& row : p.rows) {
        if (row.size() != p.rows[0].size())
          return decode::boxed(
              "multi-row prompt token rows must have equal lengths; padded or ragged prompt execution requires a "
              "rectangular token tensor plus an explicit padding.valid_lengths companion");
        ids.insert(ids.end(), row.begin(), row.end());
      }
      return some(i64_tensor(std::move(ids), {static_cast<int64_t>(p.rows.size()), static_cast<int64_t>(p.rows[0].size())}));
    }
    case kMaxIterations:
    // Both limit roles take the same number, since a request has one bound on new tokens.
    case kMaxOutputTokens: return some(request_int64_scalar(rank, static_cast<int64_t>(o.max_new_tokens)));
    case kSeed: return some(request_int64_scalar(rank, static_cast<int64_t>(o.seed.value_or(0))));
    // A greedy request overrides its own sampling numbers in this case and the three below: top_k
    // 1, temperature 0, top_p 1 and min_p 0. The workflow therefore sees greedy settings even if
    // the options still hold, say, top_k 40.
    case kSamplingTopK: return some(request_int64_scalar(rank, sampling::is_greedy(o) ? 1 : static_cast<int64_t>(o.top_k)));
    case kSamplingTemperature: return some(request_f32_scalar(rank, sampling::is_greedy(o) ? 0.0f : o.temperature));
    case kSamplingTopP: return some(request_f32_scalar(rank, sampling::is_greedy(o) ? 1.0f : o.top_p));
    case kSamplingMinP: return some(request_f32_scalar(rank, sampling::is_greedy(o) ? 0.0f : o.min_p));
    case kEosTokenIds: {
      const auto ids = request_eos_ids(o);
      // No ids is not an error at this point. The input stays unbound, and the caller decides by
      // its required flag whether that is acceptable.
      if (ids.empty()) return std::optional<OrtTensor>();
      std::vector<int64_t> data;
      const auto k = static_cast<int64_t>(ids.size());
      if (rank == 1) {
        data.assign(ids.begin(), ids.end());
        return some(i64_tensor(std::move(data), {k}));
      }
      if (rank != 2) return decode::boxed(fmt::format("EOS token-id workflow input must have rank 1 or 2, got {}", rank));
      // The same ids are repeated for each prompt row. Ids [7, 9] with two rows give the data [7,
      // 9, 7, 9] with shape {2, 2}.
      for (uint64_t r = 0; r < rows; ++r) data.insert(data.end(), ids.begin(), ids.end());
      return some(i64_tensor(std::move(data), {static_cast<int64_t>(rows), k}));
    }
    case kEosTokenLengths: {
      if (rank != 1) return decode::boxed(fmt::format("EOS length workflow input must have rank 1, got {}", rank));
      // One count per prompt row, telling how many of the EOS ids apply. When the engine handles
      // EOS itself the count is 0 in each row, although the ids may still be bound by the case
      // above.
      const int64_t n = request.eos_in_workflow ? static_cast<int64_t>(request_eos_ids(o).size()) : 0;
      return some(i64_tensor(std::vector<int64_t>(rows, n), {static_cast<int64_t>(rows)}));
    }
    // Roles this function does not know yield no value rather than an error, so an optional input
    // with such a role can simply stay absent.
    default: return std::optional<OrtTensor>();
  }
}

Boxed<SeededInputs> seed_request_inputs(const Value& spec, const WorkflowExecution& request,
                                        std::map<std::string, OrtTensor> application_inputs,
                                        const std::set<std::string>& host_supplied,
                                        const std::set<std::string>& pass_through,
                                        const std::map<std::string, ServingControl>& serving_controls) {
  // Sources are tried in a fixed order: an application tensor under the input's name, one under
  // its declared application name, the request or the default, then a serving control. The first
  // that yields a tensor wins, so a caller can replace even a request-bound input by naming it.
  SeededInputs out;
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const std::string& n = inputs.keys[k];
    const Value& d = inputs.items[k];
    const Value& source = d.field(sc::kInputSourceKey);
    const Value& contract = d.field(sc::kInputContract);
    std::optional<OrtTensor> value;
    if (auto it = application_inputs.find(n); it != application_inputs.end()) {
      value.emplace(std::move(it->second));
      // Erasing marks the tensor as used. Whatever is left in the map after the loop matched no
      // declared input and is refused, which catches misspelled names.
      application_inputs.erase(it);
    } else if (source.variant == sc::kSourceApplication) {
      if (auto a = application_inputs.find(source.items[0].field(0).s); a != application_inputs.end()) {
        value.emplace(std::move(a->second));
        application_inputs.erase(a);
      }
    }
    // Skips the rest of the loop body, so an unsupplied pass-through input gets neither a default,
    // nor a presence flag, nor the required check.
    if (!value && pass_through.contains(n)) continue;
    if (!value) {
      if (source.variant == sc::kSourceRequest) {
        const Value& role = d.field(sc::kInputRole);
        if (role.variant != sc::kRoleRuntime)
          return decode::boxed(fmt::format("workflow request input '{}' must declare a versioned runtime role", n));
        auto bound = bind_request_input(role.items[0].field(1).variant, request, contract);
        if (!bound) return tl::unexpected(bound.error().context(fmt::format("binding workflow request input '{}'", n)));
        if (*bound) value.emplace(std::move(**bound));
      } else if (source.variant == sc::kSourceApplication || source.variant == sc::kSourceLiteral) {
        const Value& def = d.field(sc::kInputDefault);
        // Without a declared default nothing is built here, and the input goes on to the serving
        // control and required checks below.
        if (def.kind == ValueKind::Variant) {
          // Stores the address of the default inside spec, so spec must outlive the result.
          // prepare_workflow_turn uses it to build the tensor again once the symbolic dimensions
          // are known.
          out.literals.emplace(n, &def);
          auto t = build_contract_literal(def, contract, n);
          if (!t) return tl::unexpected(t.error());
          value.emplace(std::move(*t));
        }
      } else {
        return decode::boxed(fmt::format("workflow input '{}' requires artifact binding '{}', which is not a tensor request input",
                                n, source.items[0].field(0).s));
      }
    }
    if (!value) {
      if (auto control = serving_controls.find(n); control != serving_controls.end()) {
        // An Active control starts as true and a Done control as false, so the workflow begins in
        // the running state; any other kind of control starts at the integer 0.
        Value lit = control->second == ServingControl::Active ? bool_literal(true)
                    : control->second == ServingControl::Done ? bool_literal(false)
                                                              : int_literal(0);
        auto t = build_contract_literal(lit, contract, "");
        if (!t)
          return tl::unexpected(
              t.error().context(fmt::format("failed to seed serving control '{}' from its declared contract", n)));
        // Keeps the literal itself, as there is no declared default in spec to point to. The
        // tensor is built first because the move leaves lit unusable.
        out.made.insert_or_assign(n, std::move(lit));
        value.emplace(std::move(*t));
      }
    }
    // The flag is written for an absent input too, as 0, so that the workflow can branch on it. An
    // input filled from its default or from a serving control counts as present and gets 1.
    if (const Value& present_as = d.field(sc::kInputPresentAs); present_as.kind == ValueKind::String) {
      auto flag = OrtTensor::from_raw_bytes({static_cast<uint8_t>(value ? 1 : 0)}, {}, ElementType::Bool);
      if (!flag) return backend_error(flag.error());
      out.values.insert_or_assign(present_as.s, std::move(*flag));
    }
    if (value) {
      out.values.insert_or_assign(n, std::move(*value));
    } else if (d.field(sc::kInputRequired).b && !host_supplied.contains(n)) {
      return decode::boxed(fmt::format("required workflow package input '{}' was not supplied", n));
    }
  }
  if (!application_inputs.empty()) {
    std::string names;
    for (const auto& [name, v] : application_inputs) names += (names.empty() ? "" : ", ") + support::debug_str(name);
    return decode::boxed(fmt::format("workflow request supplied undeclared application inputs: [{}]", names));
  }
  return out;
}

// Takes a map from target component to replacement and accepts a pair only if the replacement can
// stand in for the target without changes to the graph. Both must be declared and ONNX, have the
// same contract id and version, and agree on ports and effects. The first mismatch ends the check;
// an empty map passes.
BoxedStatus check_component_overrides(const Value& spec, const std::map<std::string, std::string>& overrides) {
  for (const auto& [t, r] : overrides) {
    const Value* target = component_decl(spec, t);
    if (!target) return decode::boxed(fmt::format("component override target '{}' is not declared by the package", t));
    if (!target->field(sc::kApplicationOverridable).b)
      return decode::boxed(fmt::format("workflow component '{}' does not allow application replacement", t));
    const Value* repl = component_decl(spec, r);
    if (!repl) return decode::boxed(fmt::format("replacement component '{}' is not declared by the package", r));
    if (target->field(sc::kComponentImplementation).variant != sc::kImplOnnx ||
        repl->field(sc::kComponentImplementation).variant != sc::kImplOnnx)
      return decode::boxed(fmt::format("component override '{}' -> '{}' requires ONNX components", t, r));
    // The contract may be absent, so its kind is tested before its fields are read; the same holds
    // for the replacement below.
    const Value& tc = target->field(sc::kComponentContractKey);
    if (tc.kind != ValueKind::Record) return decode::boxed(fmt::format("overridable component '{}' has no versioned contract", t));
    const Value& rc = repl->field(sc::kComponentContractKey);
    if (rc.kind != ValueKind::Record) return decode::boxed(fmt::format("replacement component '{}' has no versioned contract", r));
    if (tc.field(sc::kContractId).s != rc.field(sc::kContractId).s ||
        tc.field(sc::kContractVersion).s != rc.field(sc::kContractVersion).s)
      return decode::boxed(fmt::format("replacement component '{}' has contract {}@{}, expected {}@{} for '{}'", r,
                              rc.field(sc::kContractId).s, rc.field(sc::kContractVersion).s,
                              tc.field(sc::kContractId).s, tc.field(sc::kContractVersion).s, t));
    const Value& tb = tc.field(sc::kContractBindings);
    const Value& rb = rc.field(sc::kContractBindings);
    // Compares the semantic port names in order. The loop below depends on this, since it uses one
    // index k for both binding lists.
    if (tb.keys != rb.keys)
      return decode::boxed(fmt::format("replacement component '{}' does not implement the complete semantic port ABI of '{}'", r, t));
    // The effects must be equal as ordered lists, so the same effects declared in another order
    // are refused.
    if (!same_strings(target->field(sc::kComponentEffects), repl->field(sc::kComponentEffects)))
      return decode::boxed(fmt::format("replacement component '{}' does not match the effect ABI of '{}'", r, t));
    const Value& tp = target->field(sc::kComponentPortsKey);
    const Value& rp = repl->field(sc::kComponentPortsKey);
    for (size_t k = 0; k < tb.keys.size(); ++k) {
      // A binding maps a semantic port to the component's own port name, and the two names may
      // differ. If the semantic port "scores" is bound to "out" in the target and to "y" in the
      // replacement, the code compares the contracts of "out" and "y".
      const std::string& tport = tb.items[k].s;
      const std::string& rport = rb.items[k].s;
      const Value* ti = tp.field(sc::kPortsInputs).find(tport);
      const Value* ri = rp.field(sc::kPortsInputs).find(rport);
      const Value* to = tp.field(sc::kPortsOutputs).find(tport);
      const Value* ro = rp.field(sc::kPortsOutputs).find(rport);
      // Each side is looked up among inputs and outputs. Null against non-null means the port is
      // an input on one side only, or an output on one side only. Passing this test also makes it
      // valid to dereference ri and ro below when ti and to are set.
      if ((ti != nullptr) != (ri != nullptr) || (to != nullptr) != (ro != nullptr))
        return decode::boxed(fmt::format("replacement component '{}' semantic port '{}' has a different direction from '{}'", r,
                                tb.keys[k], t));
      if (ti && !sc::tensor_contracts_identical(*ti, *ri))
        return decode::boxed(fmt::format("replacement component '{}' input '{}' is incompatible with '{}.{}'", r, rport, t, tport));
      if (to && !sc::tensor_contracts_identical(*to, *ro))
        return decode::boxed(fmt::format("replacement component '{}' output '{}' is incompatible with '{}.{}'", r, rport, t, tport));
    }
  }
  return {};
}

namespace {

// Checks that each padded input that is present comes with a tensor of valid lengths and that
// these lengths fit the padded axis. It needs the final input tensors, so it runs after literals
// have been rebuilt to their resolved shapes.
BoxedStatus check_padding_companions(const Value& spec, const Values& values) {
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const std::string& name = inputs.keys[k];
    auto v = values.find(name);
    if (v == values.end()) continue;
    const Value& contract = inputs.items[k].field(sc::kInputContract);
    const Value& shape = contract.field(sc::kContractShape);
    for (const Value& pad : contract.field(sc::kContractPadding).items) {
      const std::string& dim = pad.field(sc::kPaddedDimension).s;
      const std::string& companion = pad.field(sc::kValidLengths).s;
      std::optional<size_t> axis;
      // Finds the padded axis by its symbol in the declared shape and stops at the first match, so
      // a symbol used twice refers to its earlier axis.
      for (size_t a = 0; a < shape.items.size() && !axis; ++a)
        if (shape.items[a].variant == sc::kDimSymbol && shape.items[a].items[0].s == dim) axis = a;
      // The declared axis must also exist in the actual tensor, otherwise reading its extent below
      // would go out of range.
      if (!axis || *axis >= v->second.shape().size())
        return decode::boxed(fmt::format("workflow input '{}' padding dimension '{}' is not present in its shape", name, dim));
      const int64_t extent = v->second.shape()[*axis];
      auto c = values.find(companion);
      if (c == values.end())
        return decode::boxed(fmt::format("workflow input '{}' requires padding.valid_lengths companion '{}'", name, companion));
      auto lens = c->second.to_vec_i64();
      if (!lens) return backend_error(lens.error());
      // Both ends are allowed: with a padded extent of 6, the lengths 0 and 6 pass while -1 and 7
      // are refused. Length 0 describes a row that is entirely padding.
      for (size_t row = 0; row < lens->size(); ++row)
        if ((*lens)[row] < 0 || (*lens)[row] > extent)
          return decode::boxed(fmt::format("workflow input '{}' padding.valid_lengths companion '{}' row {} is {}, expected an "
                                  "explicit logical extent in 0..={} for padded dimension '{}'",
                                  name, companion, row, (*lens)[row], extent, dim));
    }
  }
  return {};
}

// The source rows a row-selection input maps the turn's rows to, when the
// workflow declares one and the request supplied it.
Boxed<std::optional<std::vector<uint64_t>>> read_row_selection(const Value& spec, const Values& values) {
  // The first declared input with the row-selection role decides, and later ones are not looked
  // at. A declared but unsupplied selection gives the same empty result as a workflow without one.
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const Value& d = inputs.items[k];
    const Value& role = d.field(sc::kInputRole);
    if (d.field(sc::kInputSourceKey).variant != sc::kSourceRequest || role.variant != sc::kRoleRuntime ||
        role.items[0].field(1).variant != kRowSelection)
      continue;
    const std::string& name = inputs.keys[k];
    auto v = values.find(name);
    if (v == values.end()) return std::optional<std::vector<uint64_t>>();
    auto ids = v->second.to_vec_i64();
    if (!ids)
      return tl::unexpected(BoxedError::from(ids.error()).context(fmt::format("row selection input '{}' must be host int64", name)));
    std::vector<uint64_t> rows;
    for (int64_t id : *ids) {
      // Negative ids are caught before the cast, which would turn -1 into the largest uint64
      // value. The upper limit is not tested here; plan_turn_rows passes the rows to
      // check_row_selection together with the source row count.
      if (id < 0) return decode::boxed(fmt::format(fmt::runtime(ft::kRowSelectionInputContainsNegativeSource), name, id));
      rows.push_back(static_cast<uint64_t>(id));
    }
    return std::optional(std::move(rows));
  }
  return std::optional<std::vector<uint64_t>>();
}

// Translates the contract's batch layout into the form apply_row_plan takes, which tells it how
// the tensor's contents relate to the rows. A layout outside the listed variants is treated as
// shared between the rows.
decode::BatchLayout batch_layout_of(const Value& contract) {
  const Value& l = contract.field(sc::kContractBatchLayout);
  switch (l.variant) {
    case sc::kLayoutRequestAligned: return decode::BatchRequestAligned{static_cast<size_t>(l.items[0].field(0).u)};
    case sc::kLayoutRequestExpanded:
      return decode::BatchRequestExpanded{static_cast<size_t>(l.items[0].field(0).u), l.items[0].field(1).u};
    case sc::kLayoutTokenPacked:
      // The second number is the length of the declared list, not a value stored in the contract.
      return decode::BatchTokenPacked{static_cast<size_t>(l.items[0].field(0).u),
                                      static_cast<uint32_t>(l.items[0].field(1).items.size())};
    case sc::kLayoutRuntimeSequenceState: return decode::BatchRuntimeSequenceState{};
    default: return decode::BatchShared{};
  }
}

}  // namespace

namespace {

// A request that continues a session's conversation reaches the workflow as
// the conversation followed by its own prompt; returns that sequence.
Boxed<std::optional<std::vector<int64_t>>> continue_session_prompt(const PipelineRuntime& runtime,
                                                                   WorkflowExecution& request) {
  // Picks the first session cell that is written as a continuation; its name is half of the key
  // under which the conversation is committed. The pointer refers to the plan's own key and stays
  // valid while the workflow exists.
  const std::string* cell = nullptr;
  for (const auto& [name, entry] : runtime.workflow->plan.index.state_cells)
    if (entry.session && std::holds_alternative<metadata::ContinuationOutput>(entry.final_writer)) {
      cell = &name;
      break;
    }
  // Without such a cell or without a session id the request is left untouched, and the empty
  // result later tells the caller to skip the conversation bound check.
  if (!cell || !request.session_id) return std::optional<std::vector<int64_t>>();
  std::vector<int64_t> conversation;
  // A session that has not committed this state yet has no entry. The conversation then starts
  // empty and the result is just this request's prompt.
  if (auto it = runtime.committed.states.find({*request.session_id, *cell}); it != runtime.committed.states.end()) {
    const Shape& shape = it->second.shape();
    const auto not_a_conversation = fmt::format("session state '{}' is not a conversation", *cell);
    // A leading axis other than 1 would mean several conversations in one state, which cannot be
    // joined with one prompt. A rank 1 state has no batch axis and passes.
    if (shape.size() > 1 && shape[0] != 1)
      return tl::unexpected(
          BoxedError::text(fmt::format("a session continues one conversation, but its state holds {} batch rows", shape[0]))
              .context(not_a_conversation));
    auto ids = it->second.to_vec_i64();
    if (!ids) return tl::unexpected(BoxedError::from(ids.error()).context(not_a_conversation));
    conversation = std::move(*ids);
  }
  const std::vector<uint32_t>* prompt = &request.prompt.tokens;
  if (request.prompt.kind == WorkflowPrompt::Kind::Text)
    return decode::boxed("a session-continued prompt must reach the workflow as token ids; this request still carries text");
  if (request.prompt.kind == WorkflowPrompt::Kind::Rows) {
    if (request.prompt.rows.size() != 1)
      return decode::boxed(fmt::format("a session continues one conversation, but this request carries {} prompt rows; "
                                       "batch several requests instead of several rows in a session",
                                       request.prompt.rows.size()));
    // One row is accepted as a plain prompt, so a request in Rows form can continue a session as
    // long as it holds a single row.
    prompt = &request.prompt.rows[0];
  }
  // Committed ids come first: [5, 6, 7] with the prompt [8, 9] gives [5, 6, 7, 8, 9]. This has to
  // happen before request.prompt is replaced below, because prompt points into it.
  conversation.insert(conversation.end(), prompt->begin(), prompt->end());
  std::vector<uint32_t> ids;
  ids.reserve(conversation.size());
  for (int64_t id : conversation) {
    // The state holds int64 while prompt tokens are uint32, so each id is checked before it is
    // narrowed; a plain cast would silently change the token.
    if (id < 0 || id > static_cast<int64_t>(UINT32_MAX)) return decode::boxed("a conversation token id does not fit the prompt token type");
    ids.push_back(static_cast<uint32_t>(id));
  }
  // The request now carries the full conversation as one token row, so bind_request_input needs no
  // knowledge of sessions.
  request.prompt = WorkflowPrompt{WorkflowPrompt::Kind::Tokens, {}, std::move(ids), {}};
  return std::optional(std::move(conversation));
}

// A continued conversation must leave room for this request's tokens within
// the bound its conversation state declares; refused before anything runs.
BoxedStatus check_conversation_bound(const PreparedWorkflow& wf, const sampling::GenerateOptions& options,
                                     const std::vector<int64_t>& conversation, const Values& values) {
  const Value& declared = wf.spec.field(sc::kWorkflowState);
  for (const auto& [name, cell] : wf.plan.index.state_cells) {
    if (!cell.session || !std::holds_alternative<metadata::ContinuationOutput>(cell.final_writer)) continue;
    const Value* decl = declared.find(name);
    // A cell without a declaration has no bound to read and is passed over in favour of the next
    // one.
    if (!decl) continue;
    auto bound = conversation_bound(name, *decl, values);
    if (!bound) return tl::unexpected(bound.error());
    // The conversation already includes this request's prompt, so the sum is the longest it can
    // grow. With 90 tokens and 20 new ones allowed, 110 is requested and a bound of 100 refuses
    // it, while 110 would pass. A sum that overflows becomes UINT64_MAX, which keeps it from
    // wrapping to a small number and slipping under the bound.
    const uint64_t requested = support::checked_add<uint64_t>(options.max_new_tokens, conversation.size()).value_or(UINT64_MAX);
    if (*bound < requested) return decode::boxed(refusal_message(ConversationOverBound{name, requested, *bound}));
    return {};
  }
  return {};
}

}  // namespace

// Does the work that needs no lease or transaction. The runtime is const here, so a failure at any
// step leaves its state as it was and needs no rollback.
Boxed<PreparedTurn> prepare_workflow_turn(const PipelineRuntime& runtime, WorkflowExecution request,
                                          const std::vector<std::string>& host_contracts) {
  const PreparedWorkflow& wf = *runtime.workflow;
  const Value& spec = wf.spec;
  if (auto refusal = wf.admission.refusal()) return decode::boxed(refusal_message(*refusal));
  if (auto ok = check_component_overrides(spec, request.component_overrides); !ok) return tl::unexpected(ok.error());
  // Must run before the inputs are seeded, since it rewrites request.prompt and the prompt_tokens
  // binding reads that field.
  auto conversation = continue_session_prompt(runtime, request);
  if (!conversation) return tl::unexpected(conversation.error());
  const auto host_supplied = collect_host_supplied_inputs(spec, host_contracts);
  const auto pass_through = collect_pass_through_inputs(spec, wf.plan.index);
  const auto serving = collect_serving_controls(spec);
  // The application tensors are moved out of the request while the request itself is passed by
  // reference, so the callee has to use its own parameter and not request.application_inputs.
  auto seeded = seed_request_inputs(spec, request, std::move(request.application_inputs), host_supplied, pass_through,
                                    serving);
  if (!seeded) return tl::unexpected(seeded.error());
  PreparedTurn turn;
  turn.session_id = request.session_id;
  turn.values = std::move(seeded->values);
  const Value& cells = spec.field(sc::kWorkflowState);
  for (const Value& cell : cells.items) {
    const Value& rec = cell.field(sc::kCellRecurrence);
    // Gathers the symbols of axes along which a state changes during the turn. For a cell of shape
    // [batch, length] that recurs on axis 1, "length" is added. The set goes to the shape checks
    // below and on into execution; invariant cells contribute nothing.
    if (rec.variant == sc::kRecurrenceInvariant) continue;
    const uint64_t axis = rec.items[0].field(0).u;
    const Value& shape = cell.field(sc::kCellContract).field(sc::kContractShape);
    if (axis < shape.items.size() && shape.items[axis].variant == sc::kDimSymbol)
      turn.dynamic_symbols.insert(shape.items[axis].items[0].s);
  }
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  // Supplied tensors are checked first, and this pass fills turn.symbols from their shapes.
  // Literals are left for the next loop because their own shapes may depend on those symbols,
  // whatever the order of declaration.
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const std::string& name = inputs.keys[k];
    if (seeded->literal(name)) continue;
    auto v = turn.values.find(name);
    if (v == turn.values.end()) continue;
    if (auto ok = check_workflow_value(name, v->second, inputs.items[k].field(sc::kInputContract), turn.symbols,
                                       turn.dynamic_symbols);
        !ok)
      return tl::unexpected(ok.error());
  }
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const std::string& name = inputs.keys[k];
    const Value* lit = seeded->literal(name);
    auto v = turn.values.find(name);
    if (!lit || v == turn.values.end()) continue;
    const Value& contract = inputs.items[k].field(sc::kInputContract);
    auto shape = resolve_declared_shape(contract, turn.symbols);
    // If the declared shape cannot be resolved from the known symbols, the literal keeps the shape
    // it was seeded with. Otherwise it is rebuilt when they differ: a default declared over
    // [batch] gets shape {2} once the other inputs have set batch to 2.
    const Shape wanted = shape ? *shape : v->second.shape();
    if (wanted != v->second.shape()) {
      auto rebuilt = build_literal_tensor(*lit, contract.field(sc::kContractDtype).s, wanted, name);
      if (!rebuilt) return tl::unexpected(rebuilt.error());
      v->second = std::move(*rebuilt);
    }
    if (auto ok = check_workflow_value(name, v->second, contract, turn.symbols, turn.dynamic_symbols); !ok)
      return tl::unexpected(ok.error());
  }
  // What enters from outside is checked here, not where a model would
  // index past a table with it.
  if (auto ok = check_inputs_fit_states(spec, turn.values); !ok) return tl::unexpected(ok.error());
  if (auto ok = check_input_token_ids(spec, wf.token_feeds, turn.values, request.component_overrides); !ok)
    return tl::unexpected(ok.error());
  // Token-packed inputs say how many requests they carry; otherwise each
  // prompt row is one.
  auto packed = count_request_rows(inputs, turn.values);
  if (!packed) return decode::boxed(packed.error().message());
  // The fallback counts the prompt as it stands now. A continued session was rewritten to a single
  // token row, so it counts as 1.
  turn.request_rows = packed->value_or(prompt_rows(request.prompt));
  if (auto ok = check_padding_companions(spec, turn.values); !ok) return tl::unexpected(ok.error());
  if (*conversation)
    if (auto ok = check_conversation_bound(wf, request.options, **conversation, turn.values); !ok)
      return tl::unexpected(ok.error());
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const Value& source = inputs.items[k].field(sc::kInputSourceKey);
    // Records which workflow input takes each application name, whether or not a tensor was
    // supplied this time.
    if (source.variant == sc::kSourceApplication) turn.application_input_names[source.items[0].field(0).s] = inputs.keys[k];
  }
  turn.component_overrides = std::move(request.component_overrides);
  turn.eos_by_engine = !request.eos_in_workflow;
  turn.max_new_tokens = request.options.max_new_tokens;
  turn.conversation_tokens = std::move(*conversation);
  // Remembers the version the conversation was read at, to be compared under the session lease
  // when the turn executes. Version 0 stands for a session with no commit so far; turns without a
  // session or without session cells bind no version.
  if (turn.session_id && std::any_of(wf.plan.index.state_cells.begin(), wf.plan.index.state_cells.end(),
                                     [](const auto& c) { return c.second.session; })) {
    auto version = runtime.committed_baseline_versions.find(*turn.session_id);
    turn.bound_baseline = version == runtime.committed_baseline_versions.end() ? 0 : version->second;
  }
  return turn;
}

namespace {

// Ends a begun turn that failed: the transaction (with its journal) aborts to
// its admitted baseline, the host hears the outcome and restores its own
// snapshot, and the failure is returned.
BoxedError resolve_failed_turn(OutputPublicationJournal* journal, TurnTransaction& transaction, AbortReason reason,
                               WorkflowHost* host, BoxedError failure, const char* abort_context) {
  // If the abort itself fails, its error is returned instead of the original failure and the host
  // calls below do not take place. Otherwise the host hears the outcome before it is asked to
  // restore its snapshot.
  auto outcome = abort_to_output_baseline(journal, transaction, reason);
  if (!outcome) return outcome.error().context(abort_context);
  deliver_turn_outcome(host, *outcome);
  if (host) host->restore_snapshot({});
  return failure;
}

// The session's states seeded into the turn, each as its carrier reads it:
// a loop-carried cell under "__session_state.{cell}" (the loop's setup takes
// it from there), a state-service-group cell under every value its
// components read it through; a continued conversation reaches the turn as
// its prompt instead. A semantic state comes from the transaction's
// snapshot, any other from the committed store; with a row plan the copy
// moves into the turn's rows first.
BoxedStatus seed_session_states(const PipelineRuntime& rt, const TurnTransaction& transaction,
                                const std::optional<decode::RowPlan>& plan, Values& values) {
  if (!transaction.session) return {};
  const auto& cells = rt.workflow->plan.index.state_cells;
  const Value& declared = rt.workflow->spec.field(sc::kWorkflowState);
  for (const auto& [name, carrier] : metadata::collect_flagged_entry_sets(rt.workflow->plan.index).carriers) {
    auto cell = cells.find(name);
    // The carriers and the cells come from the same plan index, so a carrier without a cell is
    // reported as an error and not skipped.
    if (cell == cells.end()) return decode::boxed(fmt::format("resolved state plan has no session state '{}'", name));
    const OrtTensor* held = nullptr;
    if (cell->second.semantic) {
      held = decode::find_semantic_snapshot(transaction, name);
    } else if (auto it = rt.committed.states.find({*transaction.session, name}); it != rt.committed.states.end()) {
      held = &it->second;
    }
    // Nothing is held on a session's first turn. The value is then left out, and the workflow
    // starts without a previous state.
    if (!held) continue;
    // The turn works on a clone, so the committed store keeps its tensor unchanged if the turn is
    // aborted.
    auto copy = decode::clone_ort_value(*held);
    if (!copy) return tl::unexpected(copy.error());
    if (plan) {
      const Value* decl = declared.find(name);
      support::check_invariant(decl != nullptr, "a planned session state has no declaration");
      // Stored states are arranged by source rows, while the inputs have already been moved to the
      // selected rows. Without the same plan the two would not line up.
      auto moved = decode::apply_row_plan(*copy, batch_layout_of(decl->field(sc::kCellContract)), *plan);
      if (!moved) return tl::unexpected(moved.error().context(fmt::format("apply row plan to session state '{}'", name)));
      copy = std::move(moved);
    }
    switch (carrier) {
      case metadata::SessionCarrier::Continuation: break;
      case metadata::SessionCarrier::LoopCarry:
        values.insert_or_assign("__session_state." + name, std::move(*copy));
        break;
      case metadata::SessionCarrier::StateServiceGroup:
        for (const metadata::StateReader& reader : cell->second.readers) {
          // A reader without a binding has no value name to write to. The others get a clone each,
          // since the tensor is moved into the map and one copy could serve only a single name.
          if (reader.binding.empty()) continue;
          auto each = decode::clone_ort_value(*copy);
          if (!each) return tl::unexpected(each.error());
          values.insert_or_assign(reader.binding, std::move(*each));
        }
        break;
    }
  }
  return {};
}

}  // namespace

namespace {

// A session turn prepared before another turn of the session committed
// would run on a conversation that is no longer current.
BoxedStatus check_bound_baseline(const PipelineRuntime& runtime, const std::string& session,
                                 std::optional<uint64_t> bound) {
  // A turn that bound no version has nothing to compare and passes.
  if (!bound) return {};
  auto it = runtime.committed_baseline_versions.find(session);
  // A session without an entry counts as version 0, the same default prepare_workflow_turn uses,
  // so first turns match. If two turns are both prepared at version 3 and one commits, the version
  // becomes 4 and the other is refused.
  const uint64_t current = it == runtime.committed_baseline_versions.end() ? 0 : it->second;
  if (*bound == current) return {};
  return decode::boxed(fmt::format(
      "prepared workflow turn for session '{}' is stale: it bound committed baseline version {}, but version {} is "
      "current. Rebuild the execution plan after the earlier turn completes.",
      session, *bound, current));
}

}  // namespace

// Rearranges the inputs in values to the rows the request selected and returns the new row count,
// symbols and plan. The plan is handed back so that seed_session_states can move the session
// states in the same way.
Boxed<PlannedRows> plan_turn_rows(const Value& spec, const PreparedTurn& prepared, Values& values) {
  uint64_t rows = prepared.request_rows;
  auto selection = read_row_selection(spec, values);
  if (!selection) return tl::unexpected(selection.error());
  // Without a selection the tensors stay as prepared, so the symbols found during preparation
  // still hold and are reused.
  if (!*selection) return PlannedRows{rows, prepared.symbols, std::nullopt};
  const auto& plan_rows = **selection;
  // The selected ids are checked against the number of source rows before any tensor is moved with
  // them.
  if (auto ok = decode::check_row_selection(plan_rows, rows); !ok) return tl::unexpected(std::move(ok.error()));
  const decode::RowPlan plan = decode::RowSelect{plan_rows, rows};
  const Value& inputs = spec.field(sc::kWorkflowInputs);
  // Results are collected here first and written to values only after each input has been moved,
  // so an error halfway through does not leave a mix of old and new row layouts.
  std::vector<std::pair<std::string, OrtTensor>> planned;
  for (size_t k = 0; k < inputs.keys.size(); ++k) {
    const Value& role = inputs.items[k].field(sc::kInputRole);
    // The selection input describes the move and is not moved itself; its entries are source row
    // ids, not data belonging to a row.
    if (role.variant == sc::kRoleRuntime && role.items[0].field(1).variant == kRowSelection) continue;
    auto v = values.find(inputs.keys[k]);
    if (v == values.end()) continue;
    auto moved = decode::apply_row_plan(v->second, batch_layout_of(inputs.items[k].field(sc::kInputContract)), plan);
    if (!moved)
      return tl::unexpected(moved.error().context(fmt::format("apply row plan to workflow input '{}'", inputs.keys[k])));
    planned.emplace_back(inputs.keys[k], std::move(*moved));
  }
  for (auto& [name, t] : planned) values.insert_or_assign(name, std::move(t));
  // The old symbols no longer fit once the row count has changed. Selecting [0, 0, 1] from 2 rows
  // gives 3, so a batch symbol bound to 2 would contradict the moved tensors; checking again with
  // an empty table binds it anew.
  SymbolTable fresh;
  for (size_t k = 0; k < inputs.keys.size(); ++k)
    if (auto v = values.find(inputs.keys[k]); v != values.end())
      if (auto ok = check_workflow_value(inputs.keys[k], v->second, inputs.items[k].field(sc::kInputContract), fresh,
                                         prepared.dynamic_symbols);
          !ok)
        return tl::unexpected(ok.error());
  return PlannedRows{plan_rows.size(), std::move(fresh), plan};
}

// Runs a prepared turn to commit or abort and returns the turn's values. The steps depend on their
// order: rows are planned before requests are counted, the lease is held before the baseline is
// compared, and the host snapshot is taken before any component runs.
Boxed<Values> execute_workflow_turn(PipelineRuntime& runtime, PreparedTurn prepared, WorkflowHost* host,
                                    const TurnFinalization* finalization) {
  // Cleared first and filled again only after a commit, so it stays empty when this turn fails and
  // does not show the records of an earlier one.
  runtime.last_published.clear();
  ++runtime.turn_serial;
  // The islands are stamped with the new serial before the turn starts. The serial rises even if
  // the turn fails later, so two attempts do not share a generation.
  for (auto& island : runtime.islands) island->generation = runtime.turn_serial;
  TurnContext turn;
  turn.stats.started = std::chrono::steady_clock::now();
  turn.stats.turn_number = runtime.turn_serial;
  turn.stats.eos_by_engine = prepared.eos_by_engine;
  turn.host = host;
  const PreparedWorkflow& wf = *runtime.workflow;
  const Value& spec = wf.spec;
  const bool provisional = spec.field(sc::kPublicationModeKey).kind == ValueKind::Variant &&
                           spec.field(sc::kPublicationModeKey).variant == sc::kProvisionalRevisions;
  // Refused before the inputs are taken and the transaction begins, so there is nothing to abort.
  // A call without a host is not subject to this test.
  if (host && provisional && !host->supports_provisional_revisions())
    return decode::boxed(
        "pipeline.workflow.publication_mode is provisional_revisions, but this execution host has no typed "
        "revision/commit/abort transport; select commit_only or use a host that preserves transaction lineage before "
        "mutation");
  Values values = std::move(prepared.values);
  auto planned = plan_turn_rows(spec, prepared, values);
  if (!planned) return tl::unexpected(planned.error());
  const uint64_t rows = planned->rows;
  turn.symbols = std::move(planned->symbols);
  // The request adapters' overlay lives exactly as long as the turn.
  if (auto ok = activate_request_adapters(runtime, values); !ok) return tl::unexpected(ok.error());
  // Resets the adapter context in its destructor, so each return from here on, early errors
  // included, ends the overlay without code of its own.
  struct ClearOverlay {
    PipelineRuntime& rt;
    ~ClearOverlay() { rt.adapter_context.reset(); }
  } clear_overlay{runtime};
  turn.dynamic_symbols = prepared.dynamic_symbols;
  // This is the count after row selection, which can differ from prepared.request_rows.
  turn.request_rows = rows;
  turn.token_budget = prepared.max_new_tokens;
  turn.turn_overrides = prepared.component_overrides;
  // Counted from values after the row plan has been applied, so it describes the tensors the
  // components will really receive.
  auto requests = workflow_request_count(spec.field(sc::kWorkflowInputs), values);
  if (!requests) return decode::boxed(requests.error().message());
  turn.workflow_requests = *requests;

  // The session's lease lives until the turn has ended, however it ends.
  std::optional<SessionTurnLease> lease;
  // A session id alone is not enough: the plan must also call for a lease. Otherwise the turn
  // neither takes one nor raises the session's version.
  const bool session_turn = prepared.session_id && plan_leases_sessions(wf.plan);
  if (session_turn) {
    auto granted = lease_session_turn(runtime.sessions_in_flight, *prepared.session_id);
    if (!granted) return tl::unexpected(granted.error());
    lease.emplace(std::move(*granted));
    // Compared only once the lease is held. If it came first, another turn of the session could
    // commit between the comparison and the lease, and this turn would run on an outdated
    // conversation.
    if (auto ok = check_bound_baseline(runtime, *prepared.session_id, prepared.bound_baseline); !ok)
      return tl::unexpected(ok.error());
  }
  // Stops at the maximum instead of wrapping round to 0, where ids would begin to repeat.
  if (runtime.transaction_counter != UINT64_MAX) ++runtime.transaction_counter;
  auto begun = begin_turn(runtime.transaction_counter, prepared.session_id, wf.plan, spec, runtime.committed, provisional);
  if (!begun) return tl::unexpected(begun.error());
  TurnTransaction& transaction = *begun;
  auto admitted = admit_publication_journal(transaction.transaction, spec, transaction.stream_baselines, provisional);
  if (!admitted) return tl::unexpected(admitted.error());
  OutputPublicationJournal& journal = *admitted;
  // The context holds a plain pointer to the local journal, so the journal must stay in place
  // until the components and the finalization are done.
  turn.journal = &journal;
  if (host)
    if (auto ok = host->take_snapshot(transaction); !ok)
      return tl::unexpected(resolve_failed_turn(&journal, transaction, AbortReason::ExecutionFailure, host, ok.error(),
                                                "failed to resolve the workflow turn after begin_turn failed"));
  if (auto ok = seed_session_states(runtime, transaction, planned->plan, values); !ok)
    return tl::unexpected(resolve_failed_turn(&journal, transaction, AbortReason::ExecutionFailure, host, ok.error(),
                                              "failed to resolve the workflow turn after execution failed"));
  std::map<std::string, std::string> state_values;
  // The root component reads its inputs from values, and the same two maps then go on to
  // finalization.
  if (auto ok = invoke_component(runtime, wf.lowered.root, values, state_values, turn); !ok)
    return tl::unexpected(resolve_failed_turn(&journal, transaction, AbortReason::ExecutionFailure, host, ok.error(),
                                              "failed to resolve the workflow turn after execution failed"));
  // The turn's tensors are in values by now; prepared.values was moved from at the start, so
  // finalization has to read the former.
  auto committed = finalize_workflow_turn(runtime, values, state_values, turn, transaction, prepared, finalization);
  if (!committed)
    return tl::unexpected(resolve_failed_turn(&journal, transaction, AbortReason::CommitFailure, host, committed.error(),
                                              "failed to resolve the workflow turn after commit preparation failed"));
  if (session_turn) {
    // Raised only after finalization has succeeded, while the lease is still held. A session's
    // first commit takes it from 0 to 1, which makes other turns prepared at 0 stale. The maximum
    // is kept and does not wrap.
    uint64_t& version = runtime.committed_baseline_versions[*prepared.session_id];
    if (version != UINT64_MAX) ++version;
  }
  // The session version has already moved on, so an error here returns directly and does not go
  // through the abort path.
  if (auto ok = record_committed_transaction(journal, *committed); !ok) return tl::unexpected(ok.error());
  deliver_turn_outcome(host, *committed);
  // Moves the records out of the journal, so it has to follow the step above that still writes to
  // it.
  runtime.last_published = take_journal_records(std::move(journal));
  if (host) {
    // The host receives a single record with the commit outcome, which closes the snapshot it took
    // at the start of the turn.
    JournalRecord record;
    record.kind = JournalRecord::Kind::CommitOutcome;
    record.outcome = *committed;
    std::vector<JournalRecord> entries;
    entries.push_back(std::move(record));
    host->commit_snapshot(std::move(entries));
  }
  record_turn_stats(runtime, std::move(turn.stats));
  return values;
}

// Picks the declared outputs out of the turn's values and drops the rest, since values is taken by
// copy or move and dies here. For an output "text" the match is given the name itself and the
// stems "text.row." and "text.", so per-row and indexed entries keep their own keys.
Values collect_output_values(const Value& spec, Values values) {
  Values out;
  const Value& outputs = spec.field(sc::kWorkflowOutputs);
  for (const std::string& o : outputs.keys) {
    const std::string prefix = o + ".row.", stem = o + ".";
    for (auto it = values.begin(); it != values.end();) {
      const bool belongs = sc::matches_name_or_indexed_prefix(it->first, o, prefix, stem);
      if (belongs) {
        out.insert_or_assign(it->first, std::move(it->second));
        // Removing the entry means a value goes to the first declared output that matches it and
        // is not tested again. erase returns the next iterator, which is why the loop header does
        // not advance.
        it = values.erase(it);
      } else {
        ++it;
      }
    }
  }
  return out;
}

Boxed<PreparedTurn> prepare_admitted_workflow_turn(const PipelineRuntime& runtime, WorkflowExecution request,
                                                   const std::vector<std::string>& host_contracts) {
  // Answers a refused workflow before the request is moved on, with the same message
  // prepare_workflow_turn would give.
  if (auto refusal = runtime.workflow->admission.refusal()) return decode::boxed(refusal_message(*refusal));
  return prepare_workflow_turn(runtime, std::move(request), host_contracts);
}

// Settles whether a generation may commit or was cancelled first. State 0 is undecided, 1 is
// cancelled and 2 is committing, and neither 1 nor 2 is left again here. True means the caller has
// won the right to commit, false means cancellation came first, and an error means the checkpoint
// failed or a commit had already begun.
Boxed<bool> begin_semantic_commit(GenerationControl& control) {
  uint8_t state = control.state.load(std::memory_order_acquire);
  if (state == 1) return false;
  if (state == 0) {
    // The checkpoint runs before cancellation is polled, so a cancel raised during the checkpoint
    // is still noticed.
    if (control.checkpoint) {
      if (auto status = control.checkpoint(CancellationPoint::BeforeSemanticCommit); !status)
        return tl::unexpected(status.error());
    }
    if (control.is_cancelled && control.is_cancelled()) {
      uint8_t expected = 0;
      // The exchange can fail when another thread has settled the state in the meantime, so the
      // state is read again instead of trusting the attempt. Finding 1 reports cancellation;
      // finding 2 falls through to the exchange below, which then reports the second commit.
      control.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_acquire);
      if (control.state.load(std::memory_order_acquire) == 1) return false;
    }
  }
  uint8_t expected = 0;
  // This exchange is the deciding step. If a cancel sets the state to 1 after the poll above, the
  // exchange fails, expected receives 1 and the result is false, so commit and cancel cannot both
  // succeed.
  if (control.state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel, std::memory_order_acquire))
    return true;
  if (expected == 1) return false;
  return tl::unexpected(BoxedError::text(
      fmt::format("generation control cannot begin a second semantic commit from state {}", expected)));
}

// The result has the opposite sense to begin_semantic_commit: true means cancelled, so the caller
// should not publish. The shared state is neither read nor changed, which allows repeated calls. A
// failing checkpoint returns its error before cancellation is asked, and without a cancel callback
// the answer is false.
Boxed<bool> output_checkpoint(GenerationControl& control) {
  if (control.checkpoint) {
    if (auto status = control.checkpoint(CancellationPoint::BeforeOutputPublication); !status)
      return tl::unexpected(status.error());
  }
  return control.is_cancelled ? control.is_cancelled() : false;
}

}  // namespace corvane::engine::pipeline
