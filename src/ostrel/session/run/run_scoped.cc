// Run entries, the scoped run, input checks and binding, the node loop and
// output collection.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "ostrel/parallel/decode_pool/spmd_pool.h"
#include "ostrel/session/executor/offload_prefetch.h"
#include "ostrel/session/run/decode_memo.h"
#include "ostrel/session/run/executor_calls.h"
#include "ostrel/session/placement/hetero_run.h"
#include "ostrel/session/run/run_state.h"
#include "ostrel/session/session_builder.h"
#include "ostrel/session/tensor/geometry.h"
#include "ostrel/tracer/profile.h"
#include "support/internal_error.h"
#include "support/same_elements.h"

namespace ostrel::session {

namespace {

thread_local uint32_t t_run_depth = 0;

class DepthGuard {
 public:
  DepthGuard() : top_level_(t_run_depth == 0) { ++t_run_depth; }
  ~DepthGuard() {
    if (t_run_depth > 0) --t_run_depth;
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool top_level() const { return top_level_; }

 private:
  bool top_level_;
};

// An open device-validation scope of a top-level run. Released while still
// armed (the run did not reach its completion step), it asks the provider to
// recover the unfinished validation and reports a failure on stderr.
class ValidationGuard {
 public:
  explicit ValidationGuard(ProviderHandle provider) : provider_(std::move(provider)) {}
  ValidationGuard(const ValidationGuard&) = delete;
  ValidationGuard& operator=(const ValidationGuard&) = delete;
  ~ValidationGuard() {
    if (!armed_) return;
    if (auto r = provider_->recover_deferred_validation(); !r)
      std::fprintf(stderr, "[ostrel-session] deferred device validation recovery failed: %s\n",
                   r.error().message().c_str());
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  ProviderHandle provider_;
  bool armed_ = false;
};

// Puts back the buffers that borrowed inputs displaced. A borrowed entry in
// the table gives way to the displaced buffer; an owning one stays and the
// displaced buffer is released. Every entry is drained even after a failed
// release; the first failure is returned.
SessionResult<void> drain_restore_stack(RunState& st) {
  std::optional<ep::EpError> first;
  while (!st.restore_stack.empty()) {
    auto [id, buffer] = std::move(st.restore_stack.back());
    st.restore_stack.pop_back();
    auto it = st.ex.value_buffers.find(id);
    if (it == st.ex.value_buffers.end()) {
      st.ex.value_buffers.emplace(id, std::move(buffer));
    } else if (it->second.form() == ep::DeviceBuffer::Form::Borrowed) {
      it->second = std::move(buffer);
    } else if (buffer.form() == ep::DeviceBuffer::Form::Raw) {
      if (auto r = st.provider()->deallocate(std::move(buffer)); !r && !first) first = r.error();
    }
  }
  if (first) return fail(*first);
  return {};
}

// Drains the restore stack when a run unwinds, so that no borrowed caller
// memory stays in the executor's table past the run.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(RunState& st) : st_(st) {}
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  ~RestoreOnExit() {
    if (st_.restore_stack.empty()) return;
    if (auto r = drain_restore_stack(st_); !r)
      std::fprintf(stderr, "[ostrel-session] restoring input buffers failed: %s\n", r.error().message().c_str());
  }

 private:
  RunState& st_;
};

bool is_graph_output(const ir::Graph& graph, ir::ValueId id) {
  const ir::Value* v = graph.try_value(id);
  return v != nullptr && v->is_graph_output;
}

std::string symbol_name(const SessionExecutor& ex, ir::SymbolId symbol) {
  auto it = ex.graph.symbol_constraints.find(symbol);
  if (it != ex.graph.symbol_constraints.end() && it->second.name) return *it->second.name;
  for (const auto& [name, id] : ex.graph.symbol_names)
    if (id == symbol) return name;
  return fmt::format("symbol#{}", symbol.index);
}

// Symbols that two inputs gave different sizes, one of them 0, left
// unbound for the run, each with the non-zero size it was given: the other
// non-empty inputs must still agree on it.
using UnboundSymbols = std::unordered_map<ir::SymbolId, uint64_t>;

// One offered input against its declaration: element type, rank, fixed
// extents, and the sizes its symbolic extents give their symbols.
SessionResult<void> check_bound_input(const SessionExecutor& ex, const std::string& name, ir::ValueId id,
                                      ir::DataType dtype, std::span<const uint64_t> dims, SymbolBindings& symbols,
                                      UnboundSymbols& unbound) {
  auto declared_type = ex.value_dtypes.find(id);
  if (declared_type == ex.value_dtypes.end()) throw support::InternalError(kNoEntryForKey);
  if (declared_type->second != dtype)
    return fail(SessionError::DtypeMismatch{name, std::string(ir::data_type_name(declared_type->second)),
                                            std::string(ir::data_type_name(dtype))});
  auto declared = ex.value_shapes.find(id);
  if (declared == ex.value_shapes.end()) throw support::InternalError(kNoEntryForKey);
  // A graph input without a declared shape accepts any shape.
  if (!ex.graph.is_shape_known(id)) return {};
  const ir::Shape& shape = declared->second;
  if (shape.size() != dims.size()) return fail(SessionError::RankMismatch{name, shape.size(), dims.size()});
  for (size_t i = 0; i < shape.size(); ++i) {
    if (auto extent = shape[i].static_extent()) {
      if (*extent == dims[i]) continue;
      std::vector<uint64_t> expected;
      // A declaration with symbolic extents is shown by their names: an
      // empty list would read as a scalar.
      std::vector<std::string> declared;
      if (auto all = ir::static_dims(shape)) {
        expected = std::move(*all);
      } else {
        for (const ir::Dim& d : shape)
          declared.push_back(d.symbol() ? symbol_name(ex, *d.symbol()) : std::to_string(*d.static_extent()));
      }
      return fail(SessionError::ShapeMismatch{name, std::move(expected),
                                              std::vector<uint64_t>(dims.begin(), dims.end()), std::move(declared)});
    }
    if (auto symbol = shape[i].symbol()) {
      if (auto u = unbound.find(*symbol); u != unbound.end()) {
        if (dims[i] == 0 || dims[i] == u->second) continue;
        return fail(SessionError::SymbolConflict{symbol_name(ex, *symbol), u->second, dims[i]});
      }
      auto [it, inserted] = symbols.try_emplace(*symbol, dims[i]);
      if (inserted || it->second == dims[i]) continue;
      // An empty input against a non-empty one is how callers spell an
      // absent cache: optimum's first step of a merged seq2seq decoder
      // feeds every past, the cross-attention ones too, with 0 positions
      // while the encoder's states give the same symbol its length. The
      // symbol then stays unbound: the values it would size take the
      // extents the run computes.
      if (it->second == 0 || dims[i] == 0) {
        unbound.emplace(*symbol, std::max(it->second, dims[i]));
        symbols.erase(it);
        continue;
      }
      return fail(SessionError::SymbolConflict{symbol_name(ex, *symbol), it->second, dims[i]});
    }
  }
  return {};
}

std::string input_display_name(const ir::Graph& graph, ir::ValueId id) {
  const ir::Value* v = graph.try_value(id);
  return v != nullptr && v->name ? *v->name : std::string("<unnamed>");
}

// A sequence input against its declaration: a sequence, of the declared
// element type.
SessionResult<void> check_sequence_input(const SessionExecutor& ex, const RunInput& input, ir::ValueId id) {
  const bool declared = ex.sequence_outputs.contains(id);
  if (input.sequence == nullptr || !declared)
    return fail_internal(fmt::format("input '{}' is declared as a {} but was given a {}", input.name,
                                     declared ? "sequence" : "tensor", declared ? "tensor" : "sequence"));
  const ir::DataType expected = ex.value_dtypes.at(id);
  if (expected != ir::DataType::Undefined && input.sequence->dtype != expected)
    return fail(SessionError::DtypeMismatch{input.name, std::string(ir::data_type_name(expected)),
                                            std::string(ir::data_type_name(input.sequence->dtype))});
  return {};
}

// Also gives each input's value, in the inputs' order.
SessionResult<SymbolBindings> bind_run_symbols(const SessionExecutor& ex, std::span<const RunInput> inputs,
                                               const RunBindings& bindings, std::vector<ir::ValueId>& ids) {
  SymbolBindings symbols;
  UnboundSymbols unbound;
  ids.clear();
  ids.reserve(inputs.size());
  for (const RunInput& input : inputs) {
    auto it = ex.input_names.find(input.name);
    if (it == ex.input_names.end()) return fail(SessionError::InputNotFound{input.name});
    ids.push_back(it->second);
    if (ex.sequence_outputs.contains(it->second) || input.sequence != nullptr) {
      if (auto r = check_sequence_input(ex, input, it->second); !r) return tl::unexpected(r.error());
      continue;
    }
    if (input.tensor == nullptr) return fail_internal(fmt::format("input '{}' has no tensor", input.name));
    if (auto r = check_bound_input(ex, input.name, it->second, input.tensor->dtype(), input.tensor->shape(), symbols,
                                   unbound);
        !r)
      return tl::unexpected(r.error());
  }
  for (const auto& [id, binding] : bindings.inputs) {
    if (auto r =
            check_bound_input(ex, input_display_name(ex.graph, id), id, binding.dtype, binding.shape, symbols, unbound);
        !r)
      return tl::unexpected(r.error());
  }
  return symbols;
}

SessionResult<void> size_and_bind_inputs(RunState& st, std::span<const RunInput> inputs,
                                         std::span<const ir::ValueId> ids) {
  SessionExecutor& ex = st.ex;
  {
    tracer::PhaseTimer timer("run_scoped.size_buffers");
    std::unordered_set<ir::ValueId> bound;
    for (const auto& [id, b] : st.bindings.inputs) bound.insert(id);
    for (const auto& [id, b] : st.bindings.outputs) bound.insert(id);
    // Values that live in caller-bound memory give up the executor's own
    // storage; an output-bound value no node produces keeps it, to be copied
    // into its binding after the node loop.
    for (ir::ValueId id : bound) {
      const ir::Value* v = ex.graph.try_value(id);
      if (!st.bindings.inputs.contains(id) && v != nullptr && !v->producer) continue;
      st.shared_handles.erase(id);
      ex.sized_shapes.erase(id);
      auto it = ex.value_buffers.find(id);
      if (it == ex.value_buffers.end()) continue;
      ep::DeviceBuffer buffer = std::move(it->second);
      ex.value_buffers.erase(it);
      if (buffer.form() == ep::DeviceBuffer::Form::Raw) {
        if (auto r = st.provider()->deallocate(std::move(buffer)); !r) return fail(r.error());
      }
    }
    if (auto r = calls::size_run_buffers(ex, st.shapes, bound); !r) return r;
  }
  tracer::PhaseTimer timer("run_scoped.bind_inputs");
  uint64_t host_bytes = 0, borrowed_bytes = 0;
  const ir::DeviceId device = st.provider()->device();
  std::vector<uint64_t> dims;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const RunInput& input = inputs[k];
    if (input.sequence != nullptr) continue;
    const ir::ValueId id = ids[k];
    if (!input.tensor->is_host())
      return fail_internal(fmt::format("input '{}' is not in host memory", input.name));
    std::span<const uint8_t> bytes = input.tensor->host_bytes();
    // The kernels read their inputs with unaligned loads, so memory aligned
    // for every element type (16 bytes, what allocators such as numpy's
    // give) is read where it lies rather than copied. Such an input keeps
    // the buffer it has, of whatever length, rather than one sized afresh
    // for every past length of a decode loop. Cached views do not stand in
    // the way: they name their source by value, and the executor's own
    // buffer, which is what their source checks look at, waits on the
    // restore stack and keeps its address.
    const uintptr_t address = reinterpret_cast<uintptr_t>(bytes.data());
    const bool in_place = !bytes.empty() && address % 16 == 0 && !is_graph_output(ex.graph, id) &&
                          !st.shared_handles.contains(id);
    auto it = ex.value_buffers.find(id);
    auto borrowable = [&] {
      return in_place && it != ex.value_buffers.end() && ep::is_host_addressable(it->second.device()) &&
             it->second.device() == device;
    };
    if (!borrowable()) {
      dims.assign(input.tensor->shape().begin(), input.tensor->shape().end());
      if (auto r = calls::size_value_buffer(ex, id, input.tensor->dtype(), dims); !r) return r;
      it = ex.value_buffers.find(id);
    }
    if (it == ex.value_buffers.end()) throw support::InternalError("input value has a buffer");
    ep::DeviceBuffer& buffer = it->second;
    const bool borrow = borrowable();
    if (borrow) {
      // Read in place for this run only; the caller's memory is never
      // written (borrowed buffers are no in-place targets) and the displaced
      // buffer comes back when the run ends.
      ep::DeviceBuffer displaced = std::move(buffer);
      const uint64_t alignment = std::min<uint64_t>(64, address & (~address + 1));
      buffer = ep::DeviceBuffer::from_borrowed_parts(const_cast<uint8_t*>(bytes.data()), displaced.device(),
                                                     bytes.size(), alignment);
      st.restore_stack.emplace_back(id, std::move(displaced));
      borrowed_bytes += bytes.size();
    } else {
      if (auto r = st.provider()->upload(bytes, bytes.size(), buffer); !r) return fail(r.error());
      host_bytes += bytes.size();
    }
  }
  tracer::record_exec_phase("bind_inputs.host_bytes", host_bytes);
  tracer::record_exec_phase("bind_inputs.borrowed_bytes", borrowed_bytes);
  return {};
}

// The value's bytes when it is a plain host buffer holding exactly them.
std::optional<std::span<const uint8_t>> plain_host_bytes(const RunState& st, ir::ValueId id, uint64_t byte_count) {
  if (st.views.contains(id) || st.shared_handles.contains(id)) return std::nullopt;
  auto it = st.ex.value_buffers.find(id);
  if (it == st.ex.value_buffers.end() || !ep::is_host_addressable(it->second.device()) ||
      it->second.len() < byte_count)
    return std::nullopt;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(it->second.ptr()), byte_count);
}

SessionResult<RunOutputValue> collect_output(RunState& st, ir::ValueId id, bool listed_once, uint64_t& copied) {
  SessionExecutor& ex = st.ex;
  if (auto b = st.bindings.outputs.find(id); b != st.bindings.outputs.end()) {
    const ir::Value* v = ex.graph.try_value(id);
    auto own = ex.value_buffers.find(id);
    if ((v == nullptr || !v->producer) && own != ex.value_buffers.end()) {
      if (b->second.buffer == nullptr || b->second.buffer->ptr() == nullptr)
        return fail_internal("external output binding has a null pointer");
      const uint64_t len = std::min(b->second.buffer->len(), own->second.len());
      if (auto r = st.provider()->copy(own->second, *b->second.buffer, len); !r) return fail(r.error());
    }
    return RunOutputValue(BoundOutput{});
  }
  if (ex.sequence_outputs.contains(id)) {
    auto seq = st.sequences.find(id);
    if (seq == st.sequences.end())
      return fail_internal(fmt::format("sequence graph output value#{} has no live runtime value", id.index));
    return RunOutputValue(seq->second);
  }
  auto dtype_it = ex.value_dtypes.find(id);
  auto dims_it = st.shapes.find(id);
  if (dtype_it == ex.value_dtypes.end() || dims_it == st.shapes.end()) throw support::InternalError(kNoEntryForKey);
  const ir::DataType dtype = dtype_it->second;
  const std::vector<uint64_t>& dims = dims_it->second;
  auto byte_count = calls::byte_count(dtype, dims, ex.value_label(id));
  if (!byte_count) return tl::unexpected(byte_count.error());

  const ir::Value* value = ex.graph.try_value(id);
  if (listed_once && value != nullptr && value->producer && !st.shared_handles.contains(id) &&
      !st.is_protected(id) && !st.views.contains(id) && !st.view_sources.is_source(id)) {
    auto it = ex.value_buffers.find(id);
    if (it != ex.value_buffers.end() && it->second.form() != ep::DeviceBuffer::Form::Borrowed &&
        ep::is_host_addressable(it->second.device()) && it->second.len() == *byte_count) {
      // Hand the buffer itself to the caller; the next run sizes a new one.
      ep::DeviceBuffer buffer = ex.take_value_buffer(it);
      auto tensor = Tensor::from_record(BufferRecord(std::move(buffer), ex.provider), dtype, dims);
      if (!tensor) return fail(from_run_error(tensor.error()));
      return RunOutputValue(std::move(*tensor));
    }
  }
  if (auto plain = plain_host_bytes(st, id, *byte_count)) {
    if (ex.lends_outputs && *byte_count > 0) {
      // The record's provider is the host provider, which never frees
      // borrowed memory.
      const ep::DeviceBuffer& own = ex.value_buffers.find(id)->second;
      auto tensor = Tensor::from_record(
          BufferRecord(ep::DeviceBuffer::from_borrowed_parts(own.ptr(), own.device(), *byte_count, own.alignment()),
                       session_host_provider()),
          dtype, dims);
      if (!tensor) return fail(from_run_error(tensor.error()));
      return RunOutputValue(std::move(*tensor));
    }
    auto tensor = Tensor::from_raw_in(session_host_provider(), dtype, dims, *plain);
    if (!tensor) return fail(from_run_error(tensor.error()));
    if (!st.nested) copied += plain->size();
    return RunOutputValue(std::move(*tensor));
  }
  // A branch of an If copies a view (a transposed key cache, say) into its
  // own provider's memory, which the If's node then takes over as its
  // output instead of copying it a second time.
  const bool lend = ex.lends_outputs && ep::is_host_addressable(ex.provider->device());
  auto tensor = lend ? materialize_host_tensor_in(st, id, dims, dtype, ex.provider)
                     : materialize_host_tensor(st, id, dims, dtype);
  if (!tensor) return tl::unexpected(tensor.error());
  if (!st.nested) copied += *byte_count;
  return RunOutputValue(std::move(*tensor));
}

SessionResult<RunOutputs> plan_eager(RunState& st) {
  SessionExecutor& ex = st.ex;
  // An applied view cache leaves values unbuilt: no memory plan then.
  const bool plan_memory = st.view_reuse != RunState::ViewReuse::Applied && tracer::read_run_profile_switches();
  memory::ViewEdges view_edges;
  {
    tracer::PhaseTimer loop_timer(st.nested ? "run_scoped.plan_eager.child" : "run_scoped.plan_eager.top");
    const bool profile = tracer::profile_ops_enabled();
    std::vector<tracer::OpProfileEntry> entries;
    const auto loop_start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < ex.plan.size(); ++i) {
      if (!st.elided.empty() && st.elided[i]) {
        if (elision_inputs_hold(st, i)) {
          install_cached_views(st, i);
          release_dead_buffers(st, i);
          continue;
        }
        skip_cached_views(st, i);
      }
      // Only weights with a lazy handle are ever prefetched.
      if (ex.switches.prefetch_lookahead != 0 && !ex.lazy_tables.handles.empty()) {
        if (auto r = prefetch_offloaded_weights(ex, i); !r) return tl::unexpected(r.error());
      }
      if (!profile) {
        if (auto r = exec_node(st, i); !r) return tl::unexpected(r.error());
      } else {
        const auto start = std::chrono::steady_clock::now();
        auto r = exec_node(st, i);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        if (!r) return tl::unexpected(r.error());
        const std::string& op = ex.graph.node(ex.plan[i].node).op_type;
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.op_type == op; });
        if (entry == entries.end()) entry = entries.insert(entries.end(), tracer::OpProfileEntry{op, {}, 0});
        if (elapsed.count() > 0 &&
            entry->total.count() > std::chrono::nanoseconds::max().count() - elapsed.count())
          throw support::InternalError("overflow when adding durations");
        entry->total += elapsed;
        ++entry->calls;
      }
      if (plan_memory) {
        // Views can be released before the loop ends: note each as it appears.
        for (ir::ValueId out : ex.graph.node(ex.plan[i].node).outputs) {
          if (auto v = st.views.find(out); v != st.views.end()) view_edges[out] = v->second.source;
        }
      }
      release_dead_buffers(st, i);
    }
    if (profile)
      tracer::print_op_profile(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - loop_start),
          entries);
  }
  plan_run_memory(ex, plan_memory, st.shapes, view_edges);
  maintain_view_cache(st, st.memo_eligible);

  tracer::PhaseTimer collect_timer(st.nested ? "run_scoped.collect_outputs.child"
                                             : "run_scoped.collect_outputs.top");
  RunOutputs outputs;
  outputs.reserve(ex.graph.outputs.size());
  uint64_t copied = 0;
  for (ir::ValueId id : ex.graph.outputs) {
    const bool listed_once = std::count(ex.graph.outputs.begin(), ex.graph.outputs.end(), id) == 1;
    auto value = collect_output(st, id, listed_once, copied);
    if (!value) return tl::unexpected(value.error());
    outputs.push_back(std::move(*value));
  }
  if (!st.nested) tracer::record_exec_phase("collect_outputs.top_host_bytes", copied);
  return outputs;
}

}  // namespace

SessionResult<void> check_route_residency_boundary(SessionExecutor& ex) {
  const ArtifactOutcome& outcome = ex.artifact_outcome;
  const bool required = outcome.state == ArtifactOutcome::State::CompleteRequired;
  std::optional<ep::ValidationScopeToken> pending = std::exchange(ex.pending_validation, std::nullopt);
  if (!pending) {
    if (!required) return {};
    return fail(ep::EpError::kernel_failed(
        fmt::format("{}: route-residency boundary for executor {} is missing its owner-scoped device-validation "
                    "receipt",
                    ex.provider->name(), ex.artifact_requirement.executor)));
  }
  if (!ex.validation_registration) throw support::InternalError("executor validation registration exists until Drop");
  auto flags = ex.provider->consume_deferred_validation(*ex.validation_registration, *pending);
  if (!flags) {
    ex.pending_validation = pending;
    return fail(flags.error());
  }
  if (*flags != 0)
    return fail(ep::EpError::kernel_failed(
        fmt::format("{}: device validation failed (flags={:#x})", ex.provider->name(), *flags)));
  if (required) {
    if (auto r = ex.provider->release_exact_use_requirement(outcome.handle); !r) return fail(r.error());
  }
  return {};
}

uint32_t current_run_depth() { return t_run_depth; }

SessionError from_run_error(RunError error) {
  if (auto* e = error.as<RunError::ShapeOverflow>())
    return SessionError::ShapeOverflow{std::move(e->value), std::move(e->dims)};
  if (auto* e = error.as<RunError::Internal>()) return SessionError::internal(std::move(e->message));
  return std::get<ep::EpError>(std::move(error.v));
}

DispatchContext RunState::dispatch_context() {
  return DispatchContext{ex.graph,
                         ex.provider,
                         ex.value_buffers,
                         ex.sized_shapes,
                         shared_handles,
                         views,
                         view_sources,
                         protected_values,
                         deferred_release,
                         persistent_workspace,
                         step_workspace,
                         lazy_weights,
                         resident_weights,
                         bindings,
                         std::nullopt,
                         ex.artifact.instance_id,
                         false,
                         false,
                         true,
                         &ex.spare_entries,
                         &ex.spare_views,
                         !ex.releases_buffers() && ep::is_host_addressable(ex.provider->device())};
}

namespace {

// The caller's inputs, then the default of every graph input that has one
// and that the caller neither feeds nor binds: a feed always wins.
std::span<const RunInput> with_input_defaults(const SessionExecutor& ex, std::span<const RunInput> inputs,
                                              const RunBindings& bindings, std::vector<RunInput>& storage) {
  if (ex.input_defaults.empty()) return inputs;
  storage.assign(inputs.begin(), inputs.end());
  for (const SessionExecutor::InputDefault& d : ex.input_defaults) {
    if (bindings.inputs.contains(d.id) ||
        std::any_of(inputs.begin(), inputs.end(), [&](const RunInput& in) { return in.name == d.name; }))
      continue;
    storage.push_back(RunInput{d.name, &d.tensor, nullptr});
  }
  return storage;
}

// A top-level run opens the provider's device-validation scope, which the
// guard recovers should the run end before its completion.
SessionResult<void> open_validation_scope(SessionExecutor& ex, ValidationGuard& validation) {
  if (!ex.validation_registration) throw support::InternalError("executor validation registration exists until Drop");
  auto scope = ex.provider->begin_validation_scope(*ex.validation_registration, {});
  if (!scope) return fail(scope.error());
  validation.arm();
  if (auto r = ex.provider->end_validation_scope(*scope); !r) return fail(r.error());
  return {};
}

// Every input the run needs is supplied once: as a host tensor or as a
// bound buffer, never both.
SessionResult<void> check_supplied_inputs(const SessionExecutor& ex, std::span<const RunInput> inputs,
                                          const RunBindings& bindings, const std::vector<ir::ValueId>& input_ids) {
  for (size_t k = 0; k < inputs.size() && !bindings.inputs.empty(); ++k) {
    if (bindings.inputs.contains(input_ids[k]))
      return fail_internal(
          fmt::format("input '{}' is bound both as a host tensor and a persistent device buffer", inputs[k].name));
  }
  std::vector<ir::ValueId> supplied_ids(input_ids);
  std::sort(supplied_ids.begin(), supplied_ids.end());
  for (ir::ValueId id : ex.run_inputs) {
    if (bindings.inputs.contains(id) || std::binary_search(supplied_ids.begin(), supplied_ids.end(), id)) continue;
    const ir::Value* v = ex.graph.try_value(id);
    return fail(SessionError::InputNotFound{v != nullptr && v->name ? *v->name : fmt::format("value#{}", id.index)});
  }
  return {};
}

// The run's shape table, with every input at the extents the caller
// supplied (declared or not), and whether it is the last run's table: the
// same declared table and the same extents for every input.
void resolve_input_shapes(RunState& st, std::span<const RunInput> inputs, const std::vector<ir::ValueId>& input_ids,
                          const SymbolBindings& symbols, bool& memo_eligible) {
  SessionExecutor& ex = st.ex;
  const RunBindings& bindings = st.bindings;
  st.shapes = resolve_run_shapes(ex, symbols, bindings, !st.nested || ex.memo_in_nested_runs, memo_eligible);
  for (size_t k = 0; k < inputs.size(); ++k) {
    const RunInput& input = inputs[k];
    if (input.sequence != nullptr) {
      st.sequences.insert_or_assign(input_ids[k], *input.sequence);
      continue;
    }
    st.shapes[input_ids[k]].assign(input.tensor->shape().begin(), input.tensor->shape().end());
  }
  bool same_inputs = ex.soft_shapes_reused && bindings.inputs.empty() && ex.last_input_shapes.size() == inputs.size();
  if (ex.last_input_shapes.size() != inputs.size()) ex.last_input_shapes.resize(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    auto& [id, dims] = ex.last_input_shapes[k];
    const std::span<const uint64_t> given =
        inputs[k].sequence != nullptr ? std::span<const uint64_t>() : inputs[k].tensor->shape();
    if (id != input_ids[k] || !support::same_elements(dims, given) || inputs[k].sequence != nullptr) {
      same_inputs = false;
      id = input_ids[k];
      dims.assign(given.begin(), given.end());
    }
  }
  ex.compile_pass_unchanged = same_inputs;
  if (!same_inputs) ++ex.table_epoch;
}

// Kernels for the run's table, compiled once the buffers' release is
// chosen; no kernel starts unless the provider's artifacts are complete.
SessionResult<void> compile_run_kernels(RunState& st, bool memo_eligible) {
  SessionExecutor& ex = st.ex;
  choose_buffer_release(ex, st.shapes);
  // A decode step's table comes from its memo, which keeps what the plan
  // may take from one step to the next.
  DecodePlanMemo* memo = memo_eligible && ex.decode_memo && (ex.memo_state == MemoState::Rebuilt ||
                                                            ex.memo_state == MemoState::Replayed)
                             ? &*ex.decode_memo
                             : nullptr;
  ex.table_regime = ex.soft_shapes_current                                     ? 2 * ex.table_epoch + 2
                    : memo != nullptr && ex.memo_state == MemoState::Replayed ? 2 * ex.memo_serial + 1
                                                                              : 0;
  if (auto r = calls::compile_kernels(ex, st.shapes, memo); !r) return tl::unexpected(r.error());
  if (auto r = require_terminal_artifact_outcome(ex.artifact_outcome, ex.provider->name(),
                                                 ex.artifact_requirement.executor);
      !r)
    return tl::unexpected(r.error());
  auto token = bind_artifact_requirement(ex.artifact_outcome, *ex.provider, ex.artifact_requirement);
  if (!token) return tl::unexpected(token.error());
  return {};
}

// Whether the run's steps may run from their records: a run of fixed
// shapes that reuses no views replays them; a decode step keeps its
// buffers and may skip view nodes, and the steps that run still run from
// their records (a record binds the buffers the step finds and leaves
// anything else to the full road). An If branch keeps its memo across
// steps like a top-level run, so its steps may run from their records too.
void choose_replay(RunState& st) {
  const SessionExecutor& ex = st.ex;
  const RunBindings& bindings = st.bindings;
  const bool replayable = (!st.nested || ex.memo_in_nested_runs) && bindings.inputs.empty() &&
                          bindings.outputs.empty() && ex.open_dtypes.empty() && st.lazy_weights.empty() &&
                          st.shared_handles.empty() && !tracer::exec_phase_profile_enabled();
  st.replay = replayable && !ex.has_symbols && st.view_reuse == RunState::ViewReuse::None && st.elided.empty() &&
              ex.releases_buffers();
  st.symbolic_replay = replayable && ex.has_symbols;
  st.all_replayed = st.replay;
}

// Everything before the node loop: the symbols the inputs bind, the
// supplied inputs checked, the shape table, the kernels, the replay roads
// and the inputs sized and bound.
SessionResult<void> set_up_run(RunState& st, std::span<const RunInput> inputs, bool& memo_eligible) {
  SessionExecutor& ex = st.ex;
  tracer::PhaseTimer setup(st.nested ? "run_scoped.setup_total.child" : "run_scoped.setup_total.top");
  std::vector<ir::ValueId> input_ids;
  auto symbols = bind_run_symbols(ex, inputs, st.bindings, input_ids);
  if (!symbols) return tl::unexpected(symbols.error());
  if (auto r = check_supplied_inputs(ex, inputs, st.bindings, input_ids); !r) return r;
  resolve_input_shapes(st, inputs, input_ids, *symbols, memo_eligible);
  if (auto r = compile_run_kernels(st, memo_eligible); !r) return r;
  st.memo_eligible = memo_eligible;
  prepare_view_reuse(st, memo_eligible);
  choose_replay(st);
  if (auto r = size_and_bind_inputs(st, inputs, input_ids); !r) return tl::unexpected(r.error());
  return {};
}

// The node loop. A step of a decode loop (its symbols grew from the
// previous run's, the memo's test) marks its thread: the CPU kernels'
// single-row products and attention items may then use the persistent
// decode pool.
SessionResult<RunOutputs> run_node_loop(RunState& st, bool memo_eligible) {
  const SessionExecutor& ex = st.ex;
  std::optional<cpu::decode::DecodeThreadScope> decode_step;
  if (memo_eligible && (ex.memo_state == MemoState::Rebuilt || ex.memo_state == MemoState::Replayed))
    decode_step.emplace();
  return plan_eager(st);
}

// A top-level run completes on the provider: the provider completes a run
// whose outputs are all bound itself; any other is synchronized and its
// route-residency boundary checked. The validation scope is closed either
// way; the error, if any, is the run's.
std::optional<SessionError> complete_top_level_run(SessionExecutor& ex, const RunBindings& bindings,
                                                   const SessionResult<RunOutputs>& loop_result,
                                                   ValidationGuard& validation) {
  std::optional<SessionError> completion_error;
  const bool all_outputs_bound = !ex.graph.outputs.empty() && loop_result.has_value() &&
                                 ex.artifact_outcome.state != ArtifactOutcome::State::CompleteRequired &&
                                 std::all_of(ex.graph.outputs.begin(), ex.graph.outputs.end(),
                                             [&](ir::ValueId id) { return bindings.outputs.contains(id); });
  const bool completed_by_provider =
      all_outputs_bound && ex.provider->complete_bound_run(ex.artifact_requirement.executor,
                                                           static_cast<uint8_t>(ex.artifact_outcome.state));
  if (!completed_by_provider) {
    if (auto r = ex.provider->synchronize(); !r) {
      completion_error = SessionError(r.error());
    } else if (auto b = check_route_residency_boundary(ex); !b) {
      completion_error = std::move(b.error());
    }
  }
  validation.disarm();
  return completion_error;
}

}  // namespace

SessionResult<RunOutputs> run_scoped(SessionExecutor& ex, std::span<const RunInput> fed, const OuterScope& outer,
                                     const RunBindings& bindings) {
  std::vector<RunInput> with_defaults;
  const std::span<const RunInput> inputs = with_input_defaults(ex, fed, bindings, with_defaults);
  DepthGuard depth;
  const bool nested = !depth.top_level();
  RunState st(ex, outer, bindings, nested);
  RestoreOnExit restore(st);
  ValidationGuard validation(ex.provider);
  if (!nested)
    if (auto r = open_validation_scope(ex, validation); !r) return tl::unexpected(std::move(r.error()));

  if (auto r = reconcile_shared_buffers(ex); !r) return tl::unexpected(r.error());
  st.capability_tags = ex.provider->capability_tags();
  // Initializers are read-only for the whole run (often a read-only mapping).
  // The graph's initializers are settled at build; the set is made once.
  if (ex.initializer_ids.size() != ex.graph.initializers.size()) {
    ex.initializer_ids.clear();
    for (const auto& [id, data] : ex.graph.initializers) ex.initializer_ids.insert(id);
  }

  bool memo_eligible = false;
  if (auto r = set_up_run(st, inputs, memo_eligible); !r) return tl::unexpected(std::move(r.error()));
  SessionResult<RunOutputs> loop_result = run_node_loop(st, memo_eligible);
  const bool settled = memo_eligible && st.replay && st.all_replayed && loop_result.has_value();
  retain_run_shapes(ex, std::move(st.shapes), memo_eligible);
  if (!nested) ex.retained_shapes_settled = settled;

  std::optional<SessionError> completion_error;
  if (!nested) completion_error = complete_top_level_run(ex, bindings, loop_result, validation);
  auto drained = drain_restore_stack(st);
  if (completion_error) return fail(std::move(*completion_error));
  if (!loop_result) return loop_result;
  if (!drained) return tl::unexpected(drained.error());
  return loop_result;
}

SessionResult<void> release_staged_owned_buffer(SessionExecutor& executor) {
  if (!executor.staged_owned_buffer) return {};
  ep::OwnedDeviceBuffer owned = std::move(*executor.staged_owned_buffer);
  executor.staged_owned_buffer.reset();
  if (auto r = executor.provider->release_owned_buffer(std::move(owned)); !r) return fail(r.error());
  return {};
}

SessionResult<RunOutputs> run_with_placement(SessionExecutor& executor, std::span<const RunInput> inputs) {
  // An ordinary run reads no caller memory, whatever earlier bound runs did.
  executor.persistently_bound.clear();
  if (executor.heterogeneous) {
    auto tensors = run_heterogeneous(*executor.heterogeneous, inputs);
    if (!tensors) return tl::unexpected(tensors.error());
    RunOutputs outputs;
    outputs.reserve(tensors->size());
    for (Tensor& t : *tensors) outputs.emplace_back(std::move(t));
    return outputs;
  }
  const OuterScope outer;
  const RunBindings bindings;
  auto result = run_scoped(executor, inputs, outer, bindings);
  if (auto r = release_staged_owned_buffer(executor); !r) return tl::unexpected(r.error());
  return result;
}

SessionResult<RunOutputs> run_subgraph_scoped(SessionExecutor& executor, std::span<const RunInput> inputs,
                                              const OuterScope& outer, const RunBindings& bindings) {
  return run_scoped(executor, inputs, outer, bindings);
}

SessionResult<std::vector<SessionOutput>> run_session_outputs(RtSession& session, std::span<const RunInput> inputs) {
  if (!session.executor) return fail(SessionError::NotInitialized{});
  auto outputs = run_with_placement(*session.executor, inputs);
  if (!outputs) return tl::unexpected(outputs.error());
  std::vector<SessionOutput> values;
  values.reserve(outputs->size());
  for (RunOutputValue& value : *outputs) {
    if (auto* t = std::get_if<Tensor>(&value)) {
      values.emplace_back(std::move(*t));
    } else if (auto* q = std::get_if<SequenceValue>(&value)) {
      values.emplace_back(std::move(*q));
    } else {
      return fail_internal("ordinary run unexpectedly suppressed a bound graph output");
    }
  }
  return values;
}

SessionResult<std::vector<Tensor>> run_session(RtSession& session, std::span<const RunInput> inputs) {
  if (!session.executor) return fail(SessionError::NotInitialized{});
  auto outputs = run_with_placement(*session.executor, inputs);
  if (!outputs) return tl::unexpected(outputs.error());
  std::vector<Tensor> tensors;
  tensors.reserve(outputs->size());
  for (RunOutputValue& value : *outputs) {
    if (auto* t = std::get_if<Tensor>(&value)) {
      tensors.push_back(std::move(*t));
    } else {
      return fail_internal("ordinary run unexpectedly suppressed a bound graph output");
    }
  }
  return tensors;
}

}  // namespace ostrel::session
