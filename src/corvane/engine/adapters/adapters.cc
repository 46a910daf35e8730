/*
 * Runs built-in workflow components in-process: a lookup by ABI and version yields an executor,
 * which reads its port names from the component's contract and its tensors from the value table.
 * Inputs resolve from port to value name to tensor, and outputs go back through one function that
 * checks the declared port before it stores. The executors implemented here walk token rows
 * through a transition table, read a steady clock, or refuse to run. The one thing kept between
 * calls is the clock's origin, fixed by the first reading.
 */
#include "corvane/engine/adapters/adapters.h"

#include <chrono>

#include <fmt/format.h>

#include "corvane/engine/adapters/adapter_texts.h"
#include "corvane/metadata/schema/schema_engine.h"
#include "corvane/metadata/schema/schema_workflow.h"
#include "corvane/metadata/workflow/workflow_access.h"

namespace corvane::engine::pipeline {

namespace sc = metadata::schema;
namespace at = adapter_text;
using metadata::Value;
using metadata::ValueKind;

namespace {


// The integer-range failure with the row's context in front of it.
tl::unexpected<BoxedError> below_zero(std::string context) {
  return tl::unexpected(BoxedError::text(std::string(at::kNumberTooSmall)).context(std::move(context)));
}

// The component's contract when it declares one with `id`.
const Value* contract_with_id(const Value& declaration, std::string_view id) {
  const Value& c = declaration.field(sc::kComponentContractKey);
  // An absent contract and a contract with another id both give nullptr, so callers report the two
  // cases with the same message. The pointer refers into `declaration` and is valid as long as
  // that is.
  if (c.kind != ValueKind::Record || c.field(sc::kContractId).s != id) return nullptr;
  return &c;
}

// The ports of `roles`, resolved in order.
template <size_t N>
Boxed<std::array<std::string, N>> bind_roles(const Value& contract, const std::array<std::string_view, N>& roles) {
  std::array<std::string, N> ports;
  for (size_t k = 0; k < N; ++k) {
    // The first role without a binding ends the loop, so the error names the earliest unbound role
    // in the order of `roles`.
    auto port = contract_binding(contract, roles[k]);
    if (!port) return tl::unexpected(port.error());
    ports[k] = std::move(*port);
  }
  return ports;
}

// An empty `shape` makes a scalar, which is how the telemetry timestamp is built. A failure from
// the backend is converted to the boxed error the executors return.
Boxed<OrtTensor> i64_tensor(std::vector<int64_t> data, Shape shape) {
  auto t = OrtTensor::from_vec_i64(std::move(data), std::move(shape));
  if (!t) return backend_error(t.error());
  return std::move(*t);
}

// Registered like the other executors so that the lookup finds the ABI; the refusal then names the
// component instead of reporting an unknown adapter.
BoxedStatus refuse_text_assembly_adapter(PipelineRuntime&, const std::string& component, const Bindings&,
                                         const Bindings&, const Value&, Values&, const SymbolTable&,
                                         const SymbolTable&) {
  return decode::boxed(sc::text_assembly_refusal(component));
}

// ---- grammar guidance ----

enum class GrammarAction : uint8_t { Clone, Lookahead, Commit };

// The rows' outputs, filled before anything is bound.
struct GrammarRows {
  std::vector<int64_t> next_state, consumed, forced, forced_length;
  std::vector<uint8_t> mask;
};

// Walks each row from its start state through `table`, where cell s * V + token holds the next
// state and a negative cell means the token is not allowed. The mask and the forced token describe
// the state where the walk ended. An error in one row abandons the whole batch, and since the
// results live in `out`, no output has been bound by then.
Boxed<GrammarRows> advance_grammar(const std::string& component, GrammarAction action,
                                   const std::vector<int64_t>& state, const std::vector<int64_t>& tokens,
                                   const std::vector<int64_t>& valid_length, const std::vector<int64_t>& table,
                                   uint64_t T, uint64_t S, uint64_t V) {
  const size_t B = state.size();
  GrammarRows out;
  out.next_state.resize(B);
  out.consumed.resize(B);
  out.forced.resize(B);
  out.forced_length.resize(B);
  // One byte per row and token, laid out row by row, which is the layout the Bool tensor is later
  // built from.
  out.mask.resize(B * V);
  for (size_t r = 0; r < B; ++r) {
    uint64_t take = 0;
    // Clone leaves `take` at 0, so neither valid_length nor the tokens are looked at and the row
    // keeps its state.
    if (action != GrammarAction::Clone) {
      if (valid_length[r] < 0) return below_zero(at::format(at::kGrammarValidLengthNegative, r));
      take = static_cast<uint64_t>(valid_length[r]);
      // Keeping `take` within T keeps the index r * T + k inside row r; a larger value would run
      // into the tokens of the next row.
      if (take > T) return at::fail(at::kGrammarValidLengthWidth, component, r, take, T);
    }
    if (state[r] < 0) return below_zero(at::format(at::kGrammarStateNegative, r));
    uint64_t s = static_cast<uint64_t>(state[r]);
    // The state indexes the table even when no token is consumed, because the mask is read from
    // its row. It therefore has to be checked for clone too.
    if (s >= S) return at::fail(at::kGrammarStateOutside, component, r, s, S);
    uint64_t consumed = take;
    for (uint64_t k = 0; k < take; ++k) {
      const int64_t t = tokens[r * T + k];
      if (t < 0) return below_zero(at::format(at::kGrammarTokenNegative, r));
      const uint64_t token = static_cast<uint64_t>(t);
      // A token of V or more counts as rejected before the table is indexed. With V = 4 and state
      // 0, token 4 would otherwise read cell 4, which is the first cell of state 1.
      const int64_t next = token < V ? table[s * V + token] : -1;
      // A rejected token is an error for commit, while lookahead stops there, keeps the state
      // reached so far and reports k tokens as consumed.
      if (next < 0) {
        if (action == GrammarAction::Commit) return at::fail(at::kGrammarCommitRejected, component, token, r, k);
        consumed = k;
        break;
      }
      // The next state becomes a row index in the following step and in the mask loop, so it is
      // checked before it is taken over.
      if (static_cast<uint64_t>(next) >= S) return at::fail(at::kGrammarInvalidState, component, next);
      s = static_cast<uint64_t>(next);
    }
    out.next_state[r] = static_cast<int64_t>(s);
    out.consumed[r] = static_cast<int64_t>(consumed);
    // `only` holds the last allowed token seen, so it identifies the forced token just when
    // `allowed` ends at 1.
    uint64_t allowed = 0, only = 0;
    for (uint64_t j = 0; j < V; ++j) {
      const bool ok = table[s * V + j] >= 0;
      out.mask[r * V + j] = ok ? 1 : 0;
      if (ok) {
        ++allowed;
        only = j;
      }
    }
    // With no allowed token or several, forced and forced_length keep the zeros from resize. A
    // forced value of 0 is therefore ambiguous by itself, and forced_length tells whether it
    // counts.
    if (allowed == 1) {
      out.forced[r] = static_cast<int64_t>(only);
      out.forced_length[r] = 1;
    }
  }
  return out;
}

// ---- telemetry ----

// Nanoseconds since the process's first telemetry reading.
Boxed<int64_t> telemetry_now() {
  using Clock = std::chrono::steady_clock;
  // Initialised once, on the first call, and before the clock is read again below, so the first
  // result is close to zero. Later calls in the same process measure from this same point, which
  // makes their differences meaningful.
  static const Clock::time_point origin = Clock::now();
  const auto elapsed = std::max(Clock::now() - origin, Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
  int64_t out = 0;
  // Seconds and the remainder are joined with checked arithmetic: 2.5 s gives 2 * 1000000000 +
  // 500000000 = 2500000000. A result beyond int64 becomes an error instead of wrapping.
  if (__builtin_mul_overflow(static_cast<int64_t>(seconds.count()), int64_t{1000000000}, &out) ||
      __builtin_add_overflow(out, nanos, &out))
    return decode::boxed(std::string(at::kTelemetryOverflow));
  return out;
}

}  // namespace

// ---- the invocation frame ----

Boxed<const OrtTensor*> adapter_input_value(const std::string& component, const std::string& port,
                                            const Bindings& inputs, const Values& values) {
  // The two lookups fail differently: a port without a binding is reported by component and port,
  // a bound name without a value by the value's name.
  auto bound = inputs.find(port);
  if (bound == inputs.end()) return at::fail(at::kRequiresInputPort, component, port);
  auto value = values.find(bound->second);
  if (value == values.end()) return at::fail(at::kInputValueUnavailable, bound->second);
  // The pointer refers to the tensor inside `values`, so replacing or erasing that entry affects
  // what the caller sees.
  return &value->second;
}

Boxed<std::string> contract_binding(const Value& contract, std::string_view role) {
  const Value* port = contract.field(sc::kContractBindings).find(role);
  if (!port) return at::fail(at::kContractNoBinding, contract.field(sc::kContractId).s, role);
  return port->s;
}

Boxed<std::string> contract_string_parameter(const Value& contract, std::string_view parameter) {
  const Value* p = contract.field(sc::kContractParameters).find(parameter);
  // A parameter that is absent and one that holds something other than text, such as a number,
  // give the same error.
  if (!p || p->kind != ValueKind::Variant || p->variant != sc::kScalarText)
    return at::fail(at::kContractStringParameter, contract.field(sc::kContractId).s, parameter);
  return p->items[0].s;
}

BoxedStatus bind_adapter_output(const std::string& component, const std::string& port, OrtTensor tensor,
                                const Bindings& outputs, const Value& declaration, Values& values, SymbolTable& frame) {
  auto bound = outputs.find(port);
  if (bound == outputs.end()) return at::fail(at::kRequiresOutputBinding, component, port);
  const Value* declared = metadata::output_port(declaration, port);
  if (!declared) return at::fail(at::kNoDeclaredOutputPort, component, port);
  // The check comes before the move into `values`, so a tensor that does not fit its declaration
  // leaves an earlier value of that name in place.
  if (auto ok = check_workflow_value(bound->second, tensor, *declared, frame, DynamicSymbols{}); !ok) return ok;
  values.insert_or_assign(bound->second, std::move(tensor));
  return {};
}

const AdapterExecutor* find_adapter(std::string_view abi, std::string_view version) {
  // In the order of `BuiltinAdapter`.
  static constexpr AdapterExecutor kExecutors[] = {
      run_image_preprocess_adapter, run_video_preprocess_adapter,  run_audio_preprocess_adapter,
      run_grammar_guidance_adapter, run_telemetry_adapter,         run_parameter_overlay_adapter,
      refuse_text_assembly_adapter,
  };
  const auto adapter = sc::find_builtin_adapter(abi, version);
  if (!adapter) return nullptr;
  // The enum value is used directly as the index, so an adapter added to or moved within the enum
  // needs the same change in the table above.
  return &kExecutors[static_cast<size_t>(*adapter)];
}

// ---- grammar guidance ----

BoxedStatus run_grammar_guidance_adapter(PipelineRuntime&, const std::string& component, const Bindings& inputs,
                                         const Bindings& outputs, const Value& declaration, Values& values,
                                         const SymbolTable&, const SymbolTable& frame) {
  const Value* contract = contract_with_id(declaration, "corvane.grammar-guidance");
  if (!contract) return decode::boxed(std::string(at::kGrammarContract));
  auto action_text = contract_string_parameter(*contract, "action");
  if (!action_text) return tl::unexpected(action_text.error());
  GrammarAction action;
  if (*action_text == "clone") action = GrammarAction::Clone;
  else if (*action_text == "lookahead") action = GrammarAction::Lookahead;
  else if (*action_text == "commit") action = GrammarAction::Commit;
  else return at::fail(at::kGrammarUnknownAction, *action_text);
  // The order matters: positions 0 to 3 are read as inputs and positions 4 to 8 are bound as
  // outputs, both by index below.
  static constexpr std::array<std::string_view, 9> kRoles = {
      "state",     "tokens",          "valid_length", "transition_table", "next_state",
      "consumed_length", "logits_mask", "forced_tokens", "forced_length"};
  auto ports = bind_roles(*contract, kRoles);
  if (!ports) return tl::unexpected(ports.error());
  std::array<const OrtTensor*, 4> in{};
  for (size_t k = 0; k < in.size(); ++k) {
    auto v = adapter_input_value(component, (*ports)[k], inputs, values);
    if (!v) return tl::unexpected(v.error());
    in[k] = *v;
  }
  // The inputs are copied out as int64 vectors, and a tensor that cannot be read that way ends the
  // call before any shape is examined.
  std::array<std::vector<int64_t>, 4> host;
  for (size_t k = 0; k < in.size(); ++k) {
    auto v = in[k]->to_vec_i64();
    if (!v) return backend_error(v.error());
    host[k] = std::move(*v);
  }
  const Shape& state = in[0]->shape();
  const Shape& tokens = in[1]->shape();
  const Shape& valid = in[2]->shape();
  const Shape& table = in[3]->shape();
  // The batch size is the element count of the state; the check below then requires the state to
  // be rank 1 and the tokens and valid lengths to have the same number of rows.
  const auto B = static_cast<int64_t>(host[0].size());
  if (state.size() != 1 || tokens.size() != 2 || state[0] != B || tokens[0] != B || valid.size() != 1 ||
      table.size() != 2 || valid[0] != B)
    return at::fail(at::kGrammarShapes, component);
  // Negative extents are refused before the casts, which would turn them into huge unsigned sizes.
  if (tokens[1] < 0 || table[0] < 0 || table[1] < 0) return decode::boxed(std::string(at::kNumberTooSmall));
  const auto T = static_cast<uint64_t>(tokens[1]);
  const auto S = static_cast<uint64_t>(table[0]);
  const auto V = static_cast<uint64_t>(table[1]);
  uint64_t cells = 0;
  // A wrapped product could equal the real element count by accident and let a wrong S or V
  // through the size check that follows.
  if (__builtin_mul_overflow(S, V, &cells)) return decode::boxed(std::string(at::kGrammarTableOverflow));
  if (host[3].size() != cells) return at::fail(at::kGrammarTableSize, component);
  auto rows = advance_grammar(component, action, host[0], host[1], host[2], host[3], T, S, V);
  if (!rows) return tl::unexpected(rows.error());
  const int64_t width = static_cast<int64_t>(V);
  // Tensors are made first and bound in this order. A failure in the loop ends it there, so
  // outputs bound earlier stay in `values`.
  std::vector<std::pair<const std::string*, Boxed<OrtTensor>>> produced;
  produced.emplace_back(&(*ports)[4], i64_tensor(std::move(rows->next_state), {B}));
  produced.emplace_back(&(*ports)[5], i64_tensor(std::move(rows->consumed), {B}));
  auto mask = OrtTensor::from_raw_bytes(std::move(rows->mask), {B, width}, ElementType::Bool);
  produced.emplace_back(&(*ports)[6], mask ? Boxed<OrtTensor>(std::move(*mask)) : backend_error(mask.error()));
  produced.emplace_back(&(*ports)[7], i64_tensor(std::move(rows->forced), {B, 1}));
  produced.emplace_back(&(*ports)[8], i64_tensor(std::move(rows->forced_length), {B}));
  // One working copy is shared by the five outputs, since binding takes a mutable table and the
  // caller's frame is const.
  SymbolTable symbols = frame;
  for (auto& [port, tensor] : produced) {
    if (!tensor) return tl::unexpected(tensor.error());
    if (auto ok = bind_adapter_output(component, *port, std::move(*tensor), outputs, declaration, values, symbols); !ok)
      return ok;
  }
  return {};
}

// ---- telemetry ----

BoxedStatus run_telemetry_adapter(PipelineRuntime&, const std::string& component, const Bindings& inputs,
                                  const Bindings& outputs, const Value& declaration, Values& values,
                                  const SymbolTable&, const SymbolTable& frame) {
  const Value* contract = contract_with_id(declaration, "corvane.telemetry");
  if (!contract) return decode::boxed(std::string(at::kTelemetryContract));
  auto action = contract_string_parameter(*contract, "action");
  if (!action) return tl::unexpected(action.error());
  // Checked before any port is resolved, so an unknown action is reported even when the bindings
  // are incomplete too.
  if (*action != "start" && *action != "elapsed") return at::fail(at::kTelemetryUnknownAction, *action);
  auto timestamp_port = contract_binding(*contract, "timestamp");
  if (!timestamp_port) return tl::unexpected(timestamp_port.error());
  SymbolTable symbols = frame;
  if (*action == "start") {
    auto now = telemetry_now();
    if (!now) return tl::unexpected(now.error());
    auto t = i64_tensor({*now}, {});
    if (!t) return tl::unexpected(t.error());
    // The start action writes the port bound to the timestamp role; elapsed reads the port of that
    // same role as its input.
    return bind_adapter_output(component, *timestamp_port, std::move(*t), outputs, declaration, values, symbols);
  }
  auto start_value = adapter_input_value(component, *timestamp_port, inputs, values);
  if (!start_value) return tl::unexpected(start_value.error());
  auto start = (*start_value)->to_vec_i64();
  if (!start) return backend_error(start.error());
  // The element count decides, not the rank: shape [] and shape [1] are both accepted.
  if (start->size() != 1) return decode::boxed(std::string(at::kTelemetryOneValue));
  auto now = telemetry_now();
  if (!now) return tl::unexpected(now.error());
  auto duration_port = contract_binding(*contract, "duration_ms");
  if (!duration_port) return tl::unexpected(duration_port.error());
  // A start taken later than now (another clock's value) counts as no time.
  const __int128 elapsed = std::max<__int128>(static_cast<__int128>(*now) - (*start)[0], 0);
  // Nanoseconds to milliseconds: 1500000 becomes 1.5.
  const float ms = static_cast<float>(elapsed) / 1000000.0f;
  auto t = OrtTensor::from_vec_f32({ms}, {});
  if (!t) return backend_error(t.error());
  return bind_adapter_output(component, *duration_port, std::move(*t), outputs, declaration, values, symbols);
}

}  // namespace corvane::engine::pipeline
