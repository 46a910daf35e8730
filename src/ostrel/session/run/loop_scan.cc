// Loop and Scan: validate the node and its body, run the body once per
// iteration as a nested run, carry state from one iteration to the next,
// collect the scan outputs and store everything once the last iteration is
// done (a failure part-way stores nothing).
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "ostrel/ir/shape.h"
#include "ostrel/session/run/control_flow.h"
#include "ostrel/session/run/executor_calls.h"
#include "ostrel/session/run/scan_stacking.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

std::string type_name(ir::DataType t) { return std::string(ir::data_type_name(t)); }

// Returns the value only when its element type is settled. Null covers three cases at once (no
// such value, type not known, dtype Undefined), so callers can skip a type comparison with a
// single test.
const ir::Value* known_type(const ir::Graph& g, ir::ValueId id) {
  const ir::Value* v = g.try_value(id);
  if (v == nullptr || !g.is_type_known(id) || v->dtype == ir::DataType::Undefined) return nullptr;
  return v;
}

// The body value's extents when its shape is known and all of it static.
std::optional<std::vector<uint64_t>> static_body_dims(const ir::Graph& g, ir::ValueId id) {
  // An unknown shape comes back as nullopt and not as an empty list, because an empty list is a
  // real answer here: it means a scalar.
  const ir::Value* v = g.try_value(id);
  if (v == nullptr || !g.is_shape_known(id)) return std::nullopt;
  return ir::static_dims(v->shape);
}

// Builds a rank-0 tensor, since the extents passed are empty. The bytes must be exactly one
// element of `dtype`: exec_loop passes eight for its Int64 counter and one for its Bool condition.
SessionResult<Tensor> scalar_tensor(ir::DataType dtype, std::span<const uint8_t> bytes) {
  auto t = Tensor::from_host_data(dtype, {}, bytes);
  if (!t) return fail(from_run_error(t.error()));
  return std::move(*t);
}

// Takes the stacked result by value so the shape can be moved out of it. The bytes stay owned by
// `out` until the store call returns.
SessionResult<void> store_stacked(RunState& st, ir::ValueId id, StackedOutput out) {
  return store_output_bytes(st, id, out.dtype, std::move(out.shape), out.bytes);
}

// The element type of the node output from the outer graph (an executor
// invariant), checked against the body's where both know it.
SessionResult<ir::DataType> scan_output_dtype(const RunState& st, const ir::Graph& body, ir::ValueId body_out,
                                              ir::ValueId node_out, std::string_view op, uint64_t j) {
  // The table must hold an entry for each node output that reaches this point. A miss is treated
  // as a broken internal invariant and thrown, while a bad model is reported through the returned
  // error.
  auto table = st.ex.value_dtypes.find(node_out);
  if (table == st.ex.value_dtypes.end()) throw support::InternalError(kNoEntryForKey);
  const ir::Value* b = known_type(body, body_out);
  // With no settled type in the body, the executor's table is the only source left.
  if (b == nullptr) return table->second;
  // A difference is an error only when the outer graph itself knows the output's type. If it does
  // not, the table entry is not held against the body, and the body's dtype is the one returned.
  if (known_type(st.ex.graph, node_out) != nullptr && b->dtype != table->second)
    return fail(SessionError::ControlFlow{
        std::string(op), fmt::format("scan output {} has body dtype {}, but the {} node declares {}", j, b->dtype, op,
                                     table->second)});
  return b->dtype;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loop

SessionResult<void> exec_loop(RunState& st, const PlanStep& step, const ir::Node& node) {
  // Stays empty when input 0 is absent or omitted, which means no trip limit. A limit of zero or
  // below is accepted and gives zero iterations, because the loop tests `i < *max_trips` before
  // its first pass.
  std::optional<int64_t> max_trips;
  if (!node.inputs.empty() && node.inputs[0]) {
    auto m = materialize_control_flow_input(st, *node.inputs[0]);
    if (!m) return tl::unexpected(m.error());
    if (m->dtype() != ir::DataType::Int64)
      return fail(SessionError::DtypeMismatch{"Loop M", type_name(ir::DataType::Int64), type_name(m->dtype())});
    max_trips = scalar_i64(*m);
    if (!max_trips)
      return fail(SessionError::ControlFlow{
          "Loop", fmt::format("'M' must be an INT64 scalar or single-element tensor, got shape {}",
                              ir::debug_extents(m->shape()))});
  }
  // An omitted condition counts as true. Together with an omitted M, the loop then ends only when
  // the body returns a false `cond_out` or something fails. An initial false gives zero
  // iterations.
  bool cond = true;
  if (node.inputs.size() > 1 && node.inputs[1]) {
    auto c = materialize_control_flow_input(st, *node.inputs[1]);
    if (!c) return tl::unexpected(c.error());
    if (c->dtype() != ir::DataType::Bool)
      return fail(SessionError::DtypeMismatch{"Loop cond", type_name(ir::DataType::Bool), type_name(c->dtype())});
    auto v = scalar_bool(*c);
    if (!v)
      return fail(SessionError::ControlFlow{
          "Loop", fmt::format("'cond' must be a BOOL scalar or single-element tensor, got shape {}",
                              ir::debug_extents(c->shape()))});
    cond = *v;
  }
  std::vector<Tensor> carried;
  // Inputs from index 2 on are the initial carried values. None may be omitted, because position i
  // here decides which body input, body output and node output belong to the value; a gap would
  // shift all the later ones.
  for (size_t i = 2; i < node.inputs.size(); ++i) {
    if (!node.inputs[i])
      return fail_internal(
          "Loop: an interior loop-carried input is omitted (empty), which ONNX does not allow \xE2\x80\x94 every "
          "v_initial must be provided");
    auto t = materialize_control_flow_input(st, *node.inputs[i]);
    if (!t) return tl::unexpected(t.error());
    carried.push_back(std::move(*t));
  }
  const size_t c_count = carried.size();
  // The types are recorded apart from `carried`, whose tensors are replaced on each pass, so every
  // later iteration is still checked against the initial types.
  std::vector<ir::DataType> carried_types;
  for (const Tensor& t : carried) carried_types.push_back(t.dtype());
  // Node outputs are the carried finals followed by the scan outputs, so the number of scan
  // outputs is what remains. The comparison has to come first, as the unsigned subtraction below
  // would wrap. With 2 carried values and 3 outputs, `k_count` is 1.
  const size_t o_count = step.outputs.size();
  if (o_count < c_count)
    return fail_internal(fmt::format(
        "Loop: node declares {} output(s) but has {} loop-carried dependency(ies); outputs must be carried-finals "
        "followed by scan-outputs",
        o_count, c_count));
  const size_t k_count = o_count - c_count;

  auto sub = st.ex.graph.subgraphs.find(ir::SubgraphKey{step.node, "body"});
  if (sub == st.ex.graph.subgraphs.end() || !sub->second)
    return fail(SessionError::ControlFlow{"Loop", "missing required 'body' subgraph"});
  const ir::Graph& body = *sub->second;
  // The body takes the iteration number and the condition ahead of the carried values, and returns
  // the condition ahead of the carried values and scan outputs. With 2 carried values and 1 scan
  // output that is 4 inputs and 4 outputs. The indexing below relies on both counts.
  if (body.inputs.size() != c_count + 2)
    return fail(SessionError::ControlFlow{
        "Loop", fmt::format("body declares {} formal input(s), expected {}", body.inputs.size(), c_count + 2)});
  if (body.outputs.size() != 1 + c_count + k_count)
    return fail(SessionError::ControlFlow{
        "Loop", fmt::format("body declares {} output(s), expected {}", body.outputs.size(), 1 + c_count + k_count)});
  // Only types the body graph already knows are compared here. A type it does not know passes, and
  // the values the body returns are checked again after each iteration.
  const ir::DataType formal_types[2] = {ir::DataType::Int64, ir::DataType::Bool};
  for (size_t p = 0; p < 2; ++p) {
    if (const ir::Value* v = known_type(body, body.inputs[p]); v != nullptr && v->dtype != formal_types[p])
      return fail(SessionError::ControlFlow{
          "Loop", fmt::format("body formal input {} must be {}, got {}", p, formal_types[p], v->dtype)});
  }
  if (const ir::Value* v = known_type(body, body.outputs[0]); v != nullptr && v->dtype != ir::DataType::Bool)
    return fail(SessionError::ControlFlow{"Loop", fmt::format("body output 0 ('cond_out') must be Bool, got {}",
                                                              v->dtype)});
  // Carried value i sits at body input i + 2 but at body output i + 1, because only one value (the
  // condition) precedes it on the output side. Both ends must match the initial value's type, as
  // the output of one pass is the input of the next.
  for (size_t i = 0; i < c_count; ++i) {
    const std::pair<const char*, ir::ValueId> sides[2] = {{"formal input", body.inputs[i + 2]},
                                                          {"output", body.outputs[i + 1]}};
    for (const auto& [word, id] : sides) {
      if (const ir::Value* v = known_type(body, id); v != nullptr && v->dtype != carried_types[i])
        return fail(SessionError::ControlFlow{
            "Loop", fmt::format("loop-carried {} {} has dtype {}, but its initial value has dtype {}", word, i,
                                v->dtype, carried_types[i])});
    }
  }

  // Describes one iteration's element of each scan output. Working this out before the body runs
  // means that a dtype conflict is reported before any iteration is spent.
  std::vector<ElementSpec> specs;
  for (size_t j = 0; j < k_count; ++j) {
    const ir::ValueId body_out = body.outputs[1 + c_count + j];
    const ir::ValueId node_out = step.outputs[c_count + j];
    auto dtype = scan_output_dtype(st, body, body_out, node_out, "Loop", j);
    if (!dtype) return tl::unexpected(dtype.error());
    ElementSpec spec{*dtype, static_body_dims(body, body_out)};
    // When the body does not fix the extents, fall back to the node output's known shape without
    // its leading iteration axis: {5, 3} gives {3}. The emptiness test guards `begin() + 1`, which
    // needs at least one axis.
    if (!spec.dims) {
      if (auto s = st.shapes.find(node_out); s != st.shapes.end() && !s->second.empty())
        spec.dims = std::vector<uint64_t>(s->second.begin() + 1, s->second.end());
    }
    specs.push_back(std::move(spec));
  }
  std::vector<ScanOutputAccumulator> accs(k_count);

  // Done once, ahead of the loop; the same prepared body then serves each iteration.
  auto prepared = prepare_control_flow_subgraph(st, step.node, "body");
  if (!prepared) return tl::unexpected(prepared.error());

  // Starting contents only. Both tensors are allocated once here and have their bytes rewritten at
  // the top of each pass.
  const int64_t zero = 0;
  const uint8_t yes = 1;
  auto iteration = scalar_tensor(ir::DataType::Int64, {reinterpret_cast<const uint8_t*>(&zero), sizeof zero});
  if (!iteration) return tl::unexpected(iteration.error());
  auto condition = scalar_tensor(ir::DataType::Bool, {&yes, 1});
  if (!condition) return tl::unexpected(condition.error());

  // The first two pointers stay valid for the whole loop because `iteration` and `condition`
  // outlive it and are changed in place. The carried slots are filled in on each pass.
  std::vector<const Tensor*> args(2 + c_count);
  args[0] = &*iteration;
  args[1] = &*condition;
  // No reservation by M: a condition may end a loop long before its limit.
  for (int64_t i = 0; cond && (!max_trips || i < *max_trips);) {
    // The body sees the zero-based number of the current pass, written into the existing tensor so
    // that no new one is needed per iteration.
    if (auto r = iteration->overwrite_bytes({reinterpret_cast<const uint8_t*>(&i), sizeof i}); !r)
      return fail(from_run_error(r.error()));
    // The condition passed in is true on every pass: a false one would have ended the loop before
    // this point.
    if (auto r = condition->overwrite_bytes({&yes, 1}); !r) return fail(from_run_error(r.error()));
    for (size_t c = 0; c < c_count; ++c) args[2 + c] = &carried[c];
    auto outputs = run_control_flow_subgraph(st, *prepared, args);
    if (!outputs) return tl::unexpected(outputs.error());
    // Must precede the indexing below, which reads the condition at 0, the carried values from 1
    // and the scan outputs from 1 + c_count.
    if (outputs->size() != 1 + c_count + k_count)
      return fail(SessionError::OutputShapeCountMismatch{"Loop/body", 1 + c_count + k_count, outputs->size()});
    // Decides whether another pass follows. The results of the current pass are kept even when
    // this is false, so a body that returns false at once still contributes one element to each
    // scan output.
    auto next = scalar_bool((*outputs)[0]);
    if (!next)
      return fail_internal(fmt::format("Loop: body's first output 'cond_out' must be a BOOL scalar, got dtype {}",
                                       (*outputs)[0].dtype()));
    cond = *next;
    // A carried value keeps its element type; its extents may change from
    // one iteration to the next (a body specialisation per shape).
    for (size_t c = 0; c < c_count; ++c) {
      const Tensor& out = (*outputs)[1 + c];
      if (out.dtype() != carried_types[c])
        return fail(SessionError::ControlFlow{
            "Loop", fmt::format("loop-carried output {} dtype mismatch: expected {}, got {}", c, carried_types[c],
                                out.dtype())});
    }
    // Runs only after all the carried types have been checked. Moving leaves those entries of
    // `outputs` spent, so nothing below may read them; the scan outputs sit at higher indices and
    // are untouched.
    for (size_t c = 0; c < c_count; ++c) carried[c] = std::move((*outputs)[1 + c]);
    for (size_t j = 0; j < k_count; ++j)
      if (auto r = accs[j].push((*outputs)[1 + c_count + j]); !r) return r;
    // Tested before the increment because signed overflow is undefined behaviour. Only a loop
    // without M can get here: with a limit, `i < *max_trips` keeps i below the INT64 maximum.
    if (i == std::numeric_limits<int64_t>::max())
      return fail(SessionError::ControlFlow{"Loop", "iteration counter overflowed INT64"});
    ++i;
  }

  // After zero iterations `carried` still holds the initial values, so these become the final
  // outputs unchanged.
  for (size_t c = 0; c < c_count; ++c)
    if (auto r = store_tensor_output(st, step.outputs[c], carried[c]); !r) return r;
  // The accumulator is consumed here. The spec goes with it because an accumulator that received
  // no element, as after zero iterations, has no dtype or extents of its own to offer.
  for (size_t j = 0; j < k_count; ++j) {
    auto stacked = finish_loop_scan_output(std::move(accs[j]), specs[j], j);
    if (!stacked) return tl::unexpected(stacked.error());
    if (auto r = store_stacked(st, step.outputs[c_count + j], std::move(*stacked)); !r) return r;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Scan

namespace {

// Reads a list attribute that must have exactly `count` entries. A missing attribute yields
// `count` zeros, which the callers read as axis 0 or as the forward direction, so they need no
// separate default handling.
SessionResult<std::vector<int64_t>> node_ints_attribute(const ir::Node& node, std::string_view name, size_t count) {
  const ir::AttributeValue* a = node.attribute(name);
  if (a == nullptr) return std::vector<int64_t>(count, 0);
  const auto* ints = a->as<ir::AttributeValue::Ints>();
  if (ints == nullptr)
    return fail(SessionError::ControlFlow{"Scan", fmt::format("attribute '{}' must be an INTS list", name)});
  if (ints->value.size() != count)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("attribute '{}' has {} value(s), expected {}", name, ints->value.size(), count)});
  return ints->value;
}

// The element type and extents a state had before the first iteration. They are copied because the
// state tensors themselves are replaced as the scan runs.
struct StateSpec {
  ir::DataType dtype;
  std::vector<uint64_t> dims;
};

// The body against the node's states and scan inputs, before any iteration.
SessionResult<void> check_scan_body(const ir::Graph& body, std::span<const Tensor> states,
                                    std::span<const Tensor* const> scans, std::span<const uint64_t> axes,
                                    size_t k_count) {
  // The body takes n states and then m scan slices, and returns n states and then k scan outputs.
  // Unlike a Loop body it has no iteration number or condition, so state i has the same index on
  // both sides.
  const size_t n = states.size(), m = scans.size();
  if (body.inputs.size() != n + m)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("body declares {} formal input(s), expected {}", body.inputs.size(), n + m)});
  if (body.outputs.size() != n + k_count)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("body declares {} output(s), expected {}", body.outputs.size(), n + k_count)});
  // Only the state types are compared here; the extents are compared in run_scan_iterations
  // against what the body really returns.
  for (size_t i = 0; i < n; ++i) {
    const std::pair<const char*, ir::ValueId> sides[2] = {{"formal input", body.inputs[i]},
                                                          {"output", body.outputs[i]}};
    for (const auto& [word, id] : sides) {
      if (const ir::Value* v = known_type(body, id); v != nullptr && v->dtype != states[i].dtype())
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("state {} {} has dtype {}, but its initial value has dtype {}", word, i, v->dtype,
                                states[i].dtype())});
    }
  }
  for (size_t j = 0; j < m && j < axes.size(); ++j) {
    const ir::ValueId id = body.inputs[n + j];
    if (const ir::Value* v = known_type(body, id); v != nullptr && v->dtype != scans[j]->dtype())
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("scan formal input {} has dtype {}, but scan input {} has dtype {}", j, v->dtype, j,
                              scans[j]->dtype())});
    // The body sees the scan input with its scan axis removed: {4, 10, 3} scanned along axis 1
    // must match a formal shape of {4, 3}. Body shapes that are not fully static are skipped.
    // `axes[j]` must already be non-negative and below the input's rank, since erase does not
    // check it.
    if (auto dims = static_body_dims(body, id)) {
      std::vector<uint64_t> sliced(scans[j]->shape().begin(), scans[j]->shape().end());
      sliced.erase(sliced.begin() + static_cast<ptrdiff_t>(axes[j]));
      if (*dims != sliced)
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("scan formal input {} has shape {}, but slicing input shape {} along axis {} "
                                "produces {}",
                                j, ir::debug_extents(*dims), ir::debug_extents(scans[j]->shape()), axes[j],
                                ir::debug_extents(sliced))});
    }
  }
  return {};
}

// Runs `length` iterations: states are replaced by the body's state outputs
// (which must keep their type and extents), scan outputs are collected.
SessionResult<void> run_scan_iterations(RunState& st, const PreparedSubgraph& prepared, std::vector<Tensor>& states,
                                        std::span<const Tensor* const> scans, std::span<const uint64_t> axes,
                                        std::span<const int64_t> directions, uint64_t length,
                                        std::vector<ScanOutputAccumulator>& accs) {
  const size_t n = states.size(), m = scans.size(), k = accs.size();
  // With nothing to scan the states keep their initial values and the accumulators stay empty.
  // Returning here also keeps `length - 1` below from wrapping around to a huge index.
  if (length == 0) return {};
  std::vector<StateSpec> spec;
  for (const Tensor& s : states) spec.push_back({s.dtype(), {s.shape().begin(), s.shape().end()}});
  std::vector<Tensor> slices;
  std::vector<uint8_t> scratch;
  // Takes the slices for step 0 and creates one tensor per scan input. Later steps overwrite these
  // tensors in place. Direction 1 starts from the far end, so a length of 5 begins at index 4.
  for (size_t j = 0; j < m; ++j) {
    const uint64_t index = directions[j] == 1 ? length - 1 : 0;
    auto shape = scan_input_slice(*scans[j], axes[j], index, j, scratch);
    if (!shape) return tl::unexpected(shape.error());
    auto t = Tensor::from_host_data(scans[j]->dtype(), std::move(*shape), scratch);
    if (!t) return fail(from_run_error(t.error()));
    slices.push_back(std::move(*t));
  }
  std::vector<const Tensor*> args(n + m);
  for (uint64_t t = 0; t < length; ++t) {
    // Step 0 already has its slices from the set-up above.
    if (t > 0) {
      for (size_t j = 0; j < m; ++j) {
        // In reverse the index counts down from the end: with length 5, step 1 reads index 3 and
        // step 4 reads index 0.
        const uint64_t index = directions[j] == 1 ? length - 1 - t : t;
        auto shape = scan_input_slice(*scans[j], axes[j], index, j, scratch);
        if (!shape) return tl::unexpected(shape.error());
        // Reusing the tensor works because slices of one input along one axis all have the same
        // type and extents. The returned shape is therefore needed only for its error.
        if (auto r = slices[j].overwrite_bytes(scratch); !r) return fail(from_run_error(r.error()));
      }
    }
    // States come first and slices after them, the order check_scan_body assumes for the body's
    // inputs.
    for (size_t i = 0; i < n; ++i) args[i] = &states[i];
    for (size_t j = 0; j < m; ++j) args[n + j] = &slices[j];
    auto outputs = run_control_flow_subgraph(st, prepared, args);
    if (!outputs) return tl::unexpected(outputs.error());
    if (outputs->size() != n + k)
      return fail(SessionError::OutputShapeCountMismatch{"Scan/body", n + k, outputs->size()});
    // All states are checked before any is replaced. A Loop lets carried extents change between
    // passes; here both type and extents are fixed by the initial state.
    for (size_t i = 0; i < n; ++i) {
      const Tensor& out = (*outputs)[i];
      if (out.dtype() != spec[i].dtype)
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("state output {} dtype mismatch: expected {}, got {}", i, spec[i].dtype, out.dtype())});
      // The four-iterator form also compares the number of axes, so a change of rank counts as a
      // mismatch and does not read past the shorter list.
      if (!std::equal(out.shape().begin(), out.shape().end(), spec[i].dims.begin(), spec[i].dims.end()))
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("state output {} shape mismatch: expected {}, got {}", i,
                                ir::debug_extents(spec[i].dims), ir::debug_extents(out.shape()))});
    }
    for (size_t i = 0; i < n; ++i) states[i] = std::move((*outputs)[i]);
    // Pushed in execution order, also when the inputs are scanned in reverse. Any reversal of the
    // outputs is left to the stacking step in exec_scan.
    for (size_t j = 0; j < k; ++j)
      if (auto r = accs[j].push((*outputs)[n + j]); !r) return r;
  }
  return {};
}

SessionResult<std::vector<ElementSpec>> scan_output_specs(const RunState& st, const PlanStep& step,
                                                          const ir::Graph& body, size_t n, size_t k,
                                                          std::span<const int64_t> out_axes, bool batched) {
  // Each spec describes one iteration's element, without the stacking axis. The body's static
  // shape is preferred, and the node output's known shape is the fallback.
  std::vector<ElementSpec> specs;
  for (size_t j = 0; j < k; ++j) {
    const ir::ValueId body_out = body.outputs[n + j];
    const ir::ValueId node_out = step.outputs[n + j];
    auto dtype = scan_output_dtype(st, body, body_out, node_out, "Scan", j);
    if (!dtype) return tl::unexpected(dtype.error());
    ElementSpec spec{*dtype, static_body_dims(body, body_out)};
    const int64_t u = out_axes[j];
    if (!spec.dims) {
      if (auto s = st.shapes.find(node_out); s != st.shapes.end()) {
        const int64_t rank = static_cast<int64_t>(s->second.size());
        // A negative axis counts from the end of the stacked output. With output shape {4, 5, 10}
        // and axis -1, `at` is 2 and the element extents are {4, 5}. An axis outside the rank
        // leaves the extents unknown.
        const int64_t at = u < 0 ? u + rank : u;
        if (at >= 0 && at < rank) {
          std::vector<uint64_t> dims = s->second;
          dims.erase(dims.begin() + at);
          // The batched form also drops its leading batch axis.
          if (batched && !dims.empty()) dims.erase(dims.begin());
          spec.dims = std::move(dims);
        }
      }
    }
    if (spec.dims) {
      // The axis refers to the stacked output, which has one axis more than the element. For
      // element extents {4, 5}, r is 2 and the accepted values run from -3 to 2. Without known
      // extents the check is skipped here.
      const int64_t r = static_cast<int64_t>(spec.dims->size());
      if (u < -(r + 1) || u > r)
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("scan_output_axes[{}]={} is out of range for output rank {}", j, u, r + 1)});
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

// Slice `b` along axis 0 as a tensor of its own.
SessionResult<Tensor> batch_item(const Tensor& t, uint64_t b, uint64_t input_number) {
  // The result loses the batch axis: item b of a {2, 7, 3} input has shape {7, 3}.
  std::vector<uint8_t> bytes;
  auto shape = scan_input_slice(t, 0, b, input_number, bytes);
  if (!shape) return tl::unexpected(shape.error());
  auto item = Tensor::from_host_data(t.dtype(), std::move(*shape), bytes);
  if (!item) return fail(from_run_error(item.error()));
  return std::move(*item);
}

// The opset-8 form: a leading batch axis on every state and scan input, an
// optional per-batch sequence length (input 0), scan axis 1, per-input
// `directions`, scan outputs stacked along axis 1 and zero-padded past a
// batch's length.
SessionResult<void> exec_scan_batched(RunState& st, const PlanStep& step, const ir::Node& node, int64_t s_count) {
  // Input 0 is the optional sequence length list and is not counted. A node with no inputs gives
  // -1, which the next test rejects because `s_count` is at least 1; that is also why
  // `node.inputs[0]` can be read further down.
  const int64_t in_count = static_cast<int64_t>(node.inputs.size()) - 1;
  if (in_count < s_count)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("node has {} input(s) but num_scan_inputs={}", in_count < 0 ? 0 : in_count, s_count)});
  // The subtraction cannot be negative after the test above, so the cast to an unsigned size keeps
  // its value.
  const size_t n = static_cast<size_t>(in_count - s_count), m = static_cast<size_t>(s_count);
  if (step.outputs.size() < n)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("declares {} output(s) but has {} state variable(s)", step.outputs.size(), n)});
  const size_t k = step.outputs.size() - n;
  auto directions = node_ints_attribute(node, "directions", m);
  if (!directions) return tl::unexpected(directions.error());
  for (size_t i = 0; i < m; ++i)
    if ((*directions)[i] != 0 && (*directions)[i] != 1)
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("directions[{}] must be 0 (forward) or 1 (reverse), got {}", i, (*directions)[i])});
  // Holds states first and then scan inputs, without the sequence length list, so `inputs[i]` is
  // node input i + 1. Error texts that name a node input add the 1 back.
  std::vector<Tensor> inputs;
  for (size_t i = 1; i < node.inputs.size(); ++i) {
    if (!node.inputs[i])
      return fail(SessionError::ControlFlow{"Scan", i - 1 < n ? "an initial-state input is omitted (empty), which "
                                                                "ONNX does not allow"
                                                              : "a scan input is omitted (empty), which ONNX does "
                                                                "not allow"});
    auto t = materialize_control_flow_input(st, *node.inputs[i]);
    if (!t) return tl::unexpected(t.error());
    if (t->shape().empty())
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("input {} has no batch axis: every opset-8 Scan input has one", i)});
    inputs.push_back(std::move(*t));
  }
  const uint64_t batch = inputs.empty() ? 0 : inputs[0].shape()[0];
  uint64_t max_len = 0;
  // All inputs must agree on the batch size, and the scan inputs also on the length of axis 1. The
  // first scan input, at index n, sets `max_len` and the others are compared with it.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].shape()[0] != batch)
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("input {} has batch size {}, but the first input has {}", i + 1,
                              inputs[i].shape()[0], batch)});
    if (i >= n) {
      if (inputs[i].shape().size() < 2)
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("scan_input_axes[{}]=1 is out of range for input rank {}", i - n,
                                inputs[i].shape().size())});
      const uint64_t len = inputs[i].shape()[1];
      if (i == n) max_len = len;
      else if (len != max_len)
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("scan input {} has scan-axis length {}, but the first scan input has {}; all scan "
                                "inputs must agree",
                                i - n, len, max_len)});
    }
  }
  // Without a length list each batch item scans the full axis.
  std::vector<int64_t> lengths(batch, static_cast<int64_t>(max_len));
  if (node.inputs[0]) {
    auto t = materialize_control_flow_input(st, *node.inputs[0]);
    if (!t) return tl::unexpected(t.error());
    // Only the element count is compared, not the rank. Together with the type check it guarantees
    // that the copy below reads exactly one int64 per batch item.
    if (t->dtype() != ir::DataType::Int64 || t->element_count() != batch)
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("'sequence_lens' must be an INT64 tensor of {} value(s), got {} of shape {}", batch,
                              t->dtype(), ir::debug_extents(t->shape()))});
    std::memcpy(lengths.data(), t->host_bytes().data(), batch * sizeof(int64_t));
    // The upper bound matters because the trimming below cuts `length` rows out of an axis of
    // `max_len`. Zero is allowed and means that the batch item runs no iterations.
    for (int64_t len : lengths)
      if (len < 0 || static_cast<uint64_t>(len) > max_len)
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("sequence length {} is outside [0, {}]", len, max_len)});
  }
  auto sub = st.ex.graph.subgraphs.find(ir::SubgraphKey{step.node, "body"});
  if (sub == st.ex.graph.subgraphs.end() || !sub->second)
    return fail(SessionError::ControlFlow{"Scan", "missing required 'body' subgraph"});
  // Within one batch item the iterations are stacked along axis 0; the batch axis is added in
  // front afterwards, which puts the scan axis at 1 in the final output.
  const std::vector<int64_t> zero_axes(k, 0);
  auto specs = scan_output_specs(st, step, *sub->second, n, k, zero_axes, true);
  if (!specs) return tl::unexpected(specs.error());
  auto prepared = prepare_control_flow_subgraph(st, step.node, "body");
  if (!prepared) return tl::unexpected(prepared.error());

  // These collect one entry per batch item, unlike `accs` below, which collects one entry per
  // iteration of a single item.
  std::vector<ScanOutputAccumulator> final_states(n), stacked(k);
  // Scan axis 1 of the node input becomes axis 0 once batch_item has removed the batch axis.
  const std::vector<uint64_t> axes(m, 0);
  for (uint64_t b = 0; b < batch; ++b) {
    std::vector<Tensor> states;
    std::vector<Tensor> scan_items;
    // Splits the inputs for this batch item, keeping the order of `inputs` so that states and scan
    // values still line up with the body's formal inputs.
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto item = batch_item(inputs[i], b, i);
      if (!item) return tl::unexpected(item.error());
      (i < n ? states : scan_items).push_back(std::move(*item));
    }
    // A shorter sequence scans only its first `length` steps.
    const auto length = static_cast<uint64_t>(lengths[b]);
    // Trimming rather than just running fewer steps matters for reversed inputs. With `max_len` 5
    // and length 3, a reversed scan must start at row 2, the last row of this sequence, and not at
    // row 4.
    std::vector<Tensor> trimmed;
    std::vector<const Tensor*> scans;
    for (size_t j = 0; j < m; ++j) {
      if (length == max_len) {
        scans.push_back(&scan_items[j]);
        continue;
      }
      std::vector<uint64_t> shape(scan_items[j].shape().begin(), scan_items[j].shape().end());
      // Bytes in one step of the scan axis. As that axis is the first one, the leading `length`
      // steps are one contiguous run at the start of the buffer: 3 steps of 12 bytes are bytes 0
      // to 35.
      const uint64_t row = scan_items[j].byte_size() / std::max<uint64_t>(max_len, 1);
      shape[0] = length;
      auto t = Tensor::from_host_data(scan_items[j].dtype(), shape,
                                      scan_items[j].host_bytes().subspan(0, row * length));
      if (!t) return fail(from_run_error(t.error()));
      trimmed.push_back(std::move(*t));
    }
    // Pointers are taken only once `trimmed` has stopped growing, since a push_back may move its
    // elements. The length is the same for all scan inputs of one item, so `scans` is filled
    // either entirely here or entirely in the loop above.
    for (auto& t : trimmed) scans.push_back(&t);
    // Checking the first item is enough: the items share their types and their extents outside the
    // scan axis, and check_scan_body ignores the scan axis.
    if (b == 0)
      if (auto r = check_scan_body(*sub->second, states, scans, axes, k); !r) return r;
    std::vector<ScanOutputAccumulator> accs(k);
    if (auto r = run_scan_iterations(st, *prepared, states, scans, axes, *directions, length, accs); !r) return r;
    // `states` now holds this item's final states; collecting them in batch order rebuilds the
    // leading batch axis.
    for (size_t i = 0; i < n; ++i)
      if (auto r = final_states[i].push(states[i]); !r) return r;
    for (size_t j = 0; j < k; ++j) {
      ElementSpec spec = (*specs)[j];
      // After at least one iteration the type and extents that were really produced replace the
      // predicted ones. They have to be read before the accumulator is moved from on the next
      // line.
      if (accs[j].count() > 0) spec = ElementSpec{*accs[j].dtype(), accs[j].slice_shape()};
      auto out = finish_loop_scan_output(std::move(accs[j]), spec, j);
      if (!out) return tl::unexpected(out.error());
      // Zero rows past this batch's length.
      std::vector<uint64_t> full = out->shape;
      // Items of different lengths must end up with equal extents before they can be stacked. With
      // `max_len` 4, length 2 and 12-byte rows, the 24 bytes grow to 48 and the last 24 are zero.
      full[0] = max_len;
      auto bytes_per_row = out->shape[0] == 0 ? 0 : out->bytes.size() / out->shape[0];
      // An item that ran no iterations has no rows to derive a row size from, so the full byte
      // count is computed from the dtype and the padded shape.
      if (out->shape[0] == 0) {
        auto count = calls::byte_count(out->dtype, full, "Scan output");
        if (!count) return tl::unexpected(count.error());
        out->bytes.assign(*count, 0);
      } else {
        out->bytes.resize(bytes_per_row * max_len, 0);
      }
      auto t = Tensor::from_host_data(out->dtype, std::move(full), out->bytes);
      if (!t) return fail(from_run_error(t.error()));
      if (auto r = stacked[j].push(*t); !r) return r;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // One batch item's state has the input's extents without the batch axis: {2, 5} gives {5}.
    ElementSpec spec{inputs[i].dtype(), std::vector<uint64_t>(inputs[i].shape().begin() + 1, inputs[i].shape().end())};
    auto out = finish_loop_scan_output(std::move(final_states[i]), spec, i);
    if (!out) return tl::unexpected(out.error());
    if (auto r = store_stacked(st, step.outputs[i], std::move(*out)); !r) return r;
  }
  for (size_t j = 0; j < k; ++j) {
    ElementSpec spec = (*specs)[j];
    // What was stacked per batch item is already a padded sequence, so the element extents gain
    // `max_len` in front: {3} with `max_len` 7 becomes {7, 3}, and stacking 2 items gives {2, 7,
    // 3}.
    if (spec.dims) spec.dims->insert(spec.dims->begin(), max_len);
    auto out = finish_loop_scan_output(std::move(stacked[j]), spec, j);
    if (!out) return tl::unexpected(out.error());
    if (auto r = store_stacked(st, step.outputs[n + j], std::move(*out)); !r) return r;
  }
  return {};
}

}  // namespace

SessionResult<void> exec_scan(RunState& st, const PlanStep& step, const ir::Node& node) {
  // The number of scan inputs is what splits the node's input list into states and scan inputs, so
  // nothing else can be interpreted before it is known. A value below 1 is refused, which later
  // code relies on when it reads the first scan input.
  const ir::AttributeValue* s_attr = node.attribute("num_scan_inputs");
  const auto* s_int = s_attr != nullptr ? s_attr->as<ir::AttributeValue::Int>() : nullptr;
  if (s_int == nullptr)
    return fail(SessionError::ControlFlow{"Scan", "required attribute 'num_scan_inputs' is missing or not an INT"});
  const int64_t s_count = s_int->value;
  if (s_count < 1)
    return fail(SessionError::ControlFlow{"Scan", fmt::format("'num_scan_inputs' must be a positive INT, got {}",
                                                              s_count)});
  // Below opset 9 the inputs carry a batch axis and a leading length list, so that layout has its
  // own function. A node whose opset is not known is handled as the later form.
  if (auto opset = st.ex.graph.node_opset(step.node); opset && *opset < 9)
    return exec_scan_batched(st, step, node, s_count);

  const auto in_count = static_cast<int64_t>(node.inputs.size());
  if (in_count < s_count)
    return fail(SessionError::ControlFlow{"Scan", fmt::format("node has {} input(s) but num_scan_inputs={}",
                                                              in_count, s_count)});
  // The states are the leading inputs and the scan inputs the last `s_count`. With 5 inputs and 2
  // scan inputs, n is 3.
  const size_t n = static_cast<size_t>(in_count - s_count), m = static_cast<size_t>(s_count);
  if (step.outputs.size() < n)
    return fail(SessionError::ControlFlow{
        "Scan", fmt::format("declares {} output(s) but has {} state variable(s)", step.outputs.size(), n)});
  const size_t k = step.outputs.size() - n;
  auto in_axes = node_ints_attribute(node, "scan_input_axes", m);
  if (!in_axes) return tl::unexpected(in_axes.error());
  auto in_dirs = node_ints_attribute(node, "scan_input_directions", m);
  if (!in_dirs) return tl::unexpected(in_dirs.error());
  auto out_axes = node_ints_attribute(node, "scan_output_axes", k);
  if (!out_axes) return tl::unexpected(out_axes.error());
  auto out_dirs = node_ints_attribute(node, "scan_output_directions", k);
  if (!out_dirs) return tl::unexpected(out_dirs.error());
  // Directions are limited to 0 and 1 up front, because later code only compares with 1 and would
  // silently take any other number as forward.
  const std::pair<const char*, const std::vector<int64_t>*> dir_lists[2] = {{"scan_input_directions", &*in_dirs},
                                                                           {"scan_output_directions", &*out_dirs}};
  for (const auto& [name, list] : dir_lists)
    for (size_t i = 0; i < list->size(); ++i)
      if ((*list)[i] != 0 && (*list)[i] != 1)
        return fail(SessionError::ControlFlow{
            "Scan", fmt::format("{}[{}] must be 0 (forward) or 1 (reverse), got {}", name, i, (*list)[i])});

  std::vector<Tensor> states;
  std::vector<Tensor> scan_values;
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    if (!node.inputs[i])
      return fail(SessionError::ControlFlow{
          "Scan", i < n ? "an initial-state input is omitted (empty), which ONNX does not allow"
                        : "a scan input is omitted (empty), which ONNX does not allow"});
    auto t = materialize_control_flow_input(st, *node.inputs[i]);
    if (!t) return tl::unexpected(t.error());
    (i < n ? states : scan_values).push_back(std::move(*t));
  }
  std::vector<uint64_t> axes(m);
  for (size_t j = 0; j < m; ++j) {
    const auto rank = static_cast<int64_t>(scan_values[j].shape().size());
    // Negative axes count from the end: -1 on a rank 3 input becomes 2. A scalar input has rank 0,
    // so every axis is refused. The error text shows the value as the node gave it.
    const int64_t a = (*in_axes)[j] < 0 ? (*in_axes)[j] + rank : (*in_axes)[j];
    if (a < 0 || a >= rank)
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("scan_input_axes[{}]={} is out of range for input rank {}", j, (*in_axes)[j], rank)});
    axes[j] = static_cast<uint64_t>(a);
  }
  // Index 0 exists because `num_scan_inputs` is at least 1. The first scan input sets the
  // iteration count and the others must agree with it.
  const uint64_t length = scan_values[0].shape()[axes[0]];
  for (size_t j = 1; j < m; ++j) {
    const uint64_t len = scan_values[j].shape()[axes[j]];
    if (len != length)
      return fail(SessionError::ControlFlow{
          "Scan", fmt::format("scan input {} has scan-axis length {}, but the first scan input has {}; all scan "
                              "inputs must agree",
                              j, len, length)});
  }
  auto sub = st.ex.graph.subgraphs.find(ir::SubgraphKey{step.node, "body"});
  if (sub == st.ex.graph.subgraphs.end() || !sub->second)
    return fail(SessionError::ControlFlow{"Scan", "missing required 'body' subgraph"});
  // Points into `scan_values`, which must not grow or be released while the scan runs.
  std::vector<const Tensor*> scans;
  for (const Tensor& t : scan_values) scans.push_back(&t);
  // Comes before scan_output_specs, which indexes the body's outputs by n + j and depends on the
  // output count confirmed here.
  if (auto r = check_scan_body(*sub->second, states, scans, axes, k); !r) return r;
  auto specs = scan_output_specs(st, step, *sub->second, n, k, *out_axes, false);
  if (!specs) return tl::unexpected(specs.error());
  std::vector<ScanOutputAccumulator> accs(k);
  auto prepared = prepare_control_flow_subgraph(st, step.node, "body");
  if (!prepared) return tl::unexpected(prepared.error());
  // Updates `states` in place and fills `accs`. With a scan length of 0 both stay as they are, so
  // the initial states are stored as the final ones.
  if (auto r = run_scan_iterations(st, *prepared, states, scans, axes, *in_dirs, length, accs); !r) return r;

  for (size_t i = 0; i < n; ++i)
    if (auto r = store_tensor_output(st, step.outputs[i], states[i]); !r) return r;
  for (size_t j = 0; j < k; ++j) {
    // Passes on the axis as the node gave it, possibly negative, and whether the iterations are to
    // be laid out in reverse. This is where output direction takes effect; the run itself
    // collected the elements in execution order.
    auto out = stack_scan_output(std::move(accs[j]), (*out_axes)[j], (*out_dirs)[j] == 1, (*specs)[j], j);
    if (!out) return tl::unexpected(out.error());
    if (auto r = store_stacked(st, step.outputs[n + j], std::move(*out)); !r) return r;
  }
  return {};
}

}  // namespace ostrel::session
