/*
 * Lets device memory supplied by a caller stand in for graph inputs and outputs over several runs
 * of an executor. A request is checked against the graph and turned into a binding that holds a
 * borrowed buffer, its shapes and a validation owner registration, which the binding's destructor
 * winds down. Running with bindings first opens a validation scope, then merges the bindings into
 * the executor's persistent input and output maps, passes non-owning views to the scoped run and
 * stores the maps back. The bindings outlive that call, while the views and the validation guard's
 * duty last for one run.
 */
#include "ostrel/session/run/bindings.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_set>

#include "ostrel/session/mask_capacity.h"
#include "ostrel/session/tensor/geometry.h"
#include "support/internal_error.h"

namespace ostrel::session {

namespace {

// An output-only request has no input name and falls back to its output name. The result labels
// errors and becomes the binding's own name, which is later matched against graph values.
std::string binding_name(const DeviceBindingRequest& r) {
  return r.input_name.empty() ? r.output_name.value_or(std::string()) : r.input_name;
}

// Whether anything read from `value` flows into a graph output.
bool reaches_graph_output(const ir::Graph& graph, ir::ValueId value) {
  // Breadth-first search that starts at the value itself, so a value that is already a graph
  // output answers true at once. The seen set queues each value a single time, even when several
  // paths lead to it.
  std::unordered_set<ir::ValueId> seen{value};
  std::deque<ir::ValueId> queue{value};
  while (!queue.empty()) {
    const ir::Value* v = graph.try_value(queue.front());
    queue.pop_front();
    if (v == nullptr) continue;
    if (v->is_graph_output) return true;
    for (const ir::Consumer& c : v->consumers) {
      const ir::Node* n = graph.try_node(c.node);
      if (n == nullptr) continue;
      for (ir::ValueId out : n->outputs)
        if (seen.insert(out).second) queue.push_back(out);
    }
  }
  return false;
}

// One read of a value by a planned node. The pointer refers into the executor's graph and is valid
// only while that graph stays in place.
struct Use {
  const ir::Node* node;
  size_t slot;
};

// Walks the execution plan, not the graph's consumer lists, so a node that no step runs does not
// count. A node reading the value twice yields two entries: inputs {v, w, v} give slots 0 and 2.
std::vector<Use> plan_uses(const SessionExecutor& ex, ir::ValueId value) {
  std::vector<Use> uses;
  for (const PlanStep& step : ex.plan) {
    for (size_t i = 0; i < step.inputs.size(); ++i)
      if (step.inputs[i] == value) uses.push_back(Use{&ex.graph.node(step.node), i});
  }
  return uses;
}

// What a heterogeneous executor refuses: persistent state that outlives one
// of its runs.
SessionError heterogeneous_refusal(std::string_view what) {
  return SessionError::HeterogeneousExecutionUnsupported{
      fmt::format("{} requires persistent external state or device-graph capture, which the first heterogeneous "
                  "execution slice deliberately rejects before execution",
                  what)};
}

// A missing verdict counts as not freezable, the conservative answer.
bool analysis_holds(const SessionExecutor& ex, ir::ValueId value, bool decode_freeze) {
  auto verdict = analyze_mask_capacity(ex.graph, value, decode_freeze);
  return verdict && verdict->freezable();
}

}  // namespace

// Cleanup runs in a fixed order: wait for the device, consume outstanding validation, retire the
// captured graph, release the buffer, then unregister the validation owner. A failure in the first
// three keeps the buffer from being released. Failures are printed, since a destructor has no
// caller to return them to.
DeviceIoBinding::~DeviceIoBinding() {
  // Moving out of an optional leaves it engaged, hence the explicit reset.
  std::optional<ep::DeviceBuffer> held = std::move(buffer);
  buffer.reset();
  if (held && provider) {
    bool clean = true;
    // A failed synchronize skips the validation step, but the captured graph is still retired
    // below.
    if (auto r = provider->synchronize(); !r) {
      std::fprintf(stderr, "[ostrel-session] device binding drop could not synchronize deferred work before release: %s\n",
                   r.error().message().c_str());
      clean = false;
    } else if (deferred_validation) {
      if (!validation_registration) {
        // Never unwind out of a destructor: report the broken invariant.
        std::fprintf(stderr, "[ostrel-session] device binding validation registration exists until Drop\n");
        clean = false;
      } else {
        ep::ValidationScopeToken token;
        token.words[0] = (*deferred_validation)[0];
        token.words[1] = (*deferred_validation)[1];
        auto flags = provider->consume_deferred_validation(*validation_registration, token);
        if (!flags) {
          std::fprintf(stderr, "[ostrel-session] device binding drop could not consume its deferred validation: %s\n",
                       flags.error().message().c_str());
          clean = false;
        } else if (*flags != 0) {
          // Nonzero flags mean the validation itself failed, but reading them worked, so the
          // buffer may still be released.
          std::fprintf(stderr,
                       "[ostrel-session] device binding drop consumed its deferred validation failure (flags=0x%x)\n",
                       static_cast<unsigned>(*flags));
        }
      }
    }
    // Clears the stored id before the call, so a graph is retired at most once from here.
    if (std::optional<uint64_t> graph = std::exchange(captured_graph, std::nullopt)) {
      if (auto r = provider->reset_graph(*graph); !r) {
        std::fprintf(stderr, "[ostrel-session] device binding drop could not retire its captured graph generation: %s\n",
                     r.error().message().c_str());
        clean = false;
      }
    }
    if (clean) {
      (void)provider->deallocate(std::move(*held));
    } else {
      // The device may still be using the memory: it stays the caller's,
      // untouched, and is never handed to the allocator.
      std::fprintf(stderr, "[ostrel-session] quarantining device binding allocation after failed drop cleanup\n");
    }
  }
  // Comes after the buffer block because consuming deferred validation needs the registration. It
  // also runs when the buffer was quarantined or had already been taken.
  if (validation_registration && provider) {
    if (auto r = provider->unregister_validation_owner(*validation_registration); !r) {
      std::fprintf(stderr, "[ostrel-session] device binding drop could not unregister validation owner %llu: %s\n",
                   static_cast<unsigned long long>(validation_registration->owner_id), r.error().message().c_str());
    } else {
      validation_registration.reset();
    }
  }
}

// Turns a request into a binding once its shapes, size, alignment and address have passed. The two
// flags are decided by the caller and only stored here.
SessionResult<DeviceIoBinding> check_device_binding_capacity(std::shared_ptr<ep::ExecutionProvider> provider,
                                                             const DeviceBindingRequest& request, bool exact_shape,
                                                             bool decode_freeze_safe) {
  const std::string name = binding_name(request);
  const auto& logical = request.logical_shape;
  const auto& physical = request.physical_shape;
  // Ranks must match and each logical extent must fit its physical one: {1, 5} fits {1, 8}, while
  // {1, 9} or {5} does not.
  bool within = logical.size() == physical.size();
  for (size_t i = 0; within && i < logical.size(); ++i) within = logical[i] <= physical[i];
  if (!within)
    return fail_internal(fmt::format("device binding logical shape {} exceeds physical capacity {}",
                                     ir::debug_extents(logical), ir::debug_extents(physical)));
  auto bytes = ir::checked_tensor_bytes(request.dtype, physical);
  if (!bytes) return fail(SessionError::ShapeOverflow{fmt::format("device binding '{}'", name), physical});
  // Size is judged on the physical shape. An 8-byte element type with shape {1, 8} needs 64 bytes
  // even if only {1, 5} is in use. A zero extent gives 0 bytes, raised to 1.
  const uint64_t need = std::max<uint64_t>(*bytes, 1);
  if (request.size < need)
    return fail(SessionError::ExternalBuffer{
        name, fmt::format("it is {} bytes but {} of {} needs {}; pass a buffer at least that large or reduce the "
                          "physical shape",
                          request.size, ir::debug_extents(physical), ir::data_type_name(request.dtype), need)});
  const uint64_t align = ir::element_alignment(request.dtype);
  if (request.address % align != 0)
    return fail(SessionError::ExternalBuffer{
        name, fmt::format("it is at address {:#x}, which is not a multiple of the {}-byte alignment {} requires; "
                          "allocate it with at least that alignment",
                          request.address, align, ir::data_type_name(request.dtype))});
  const ir::DeviceId device = provider->device();
  // Zero is a multiple of any alignment and so passes the test above; null needs its own check.
  if (request.address == 0)
    return fail(SessionError::ExternalBuffer{name, "it is null; pass the address of a real allocation"});
  // Registered after the checks, so a rejected request leaves no owner behind to unregister.
  auto registration = provider->register_validation_owner();
  if (!registration) return fail(registration.error());

  DeviceIoBinding b;
  // The length recorded is the bytes needed, not the size offered: a 100-byte allocation for a
  // 64-byte shape is seen as 64 bytes from here on.
  b.buffer = ep::DeviceBuffer::from_borrowed_parts(reinterpret_cast<void*>(request.address), device, need, align);
  b.name = name;
  b.shape = physical;
  b.logical_shape = logical;
  b.output_name = request.output_name;
  b.provider = std::move(provider);
  b.validation_registration = std::move(*registration);
  b.binds_input = request.binds_input;
  b.use_logical_shape = exact_shape;
  b.decode_freeze_safe = decode_freeze_safe;
  b.dtype = request.dtype;
  return b;
}

// Decides whether an input may be presented at its full physical capacity instead of its logical
// shape. A quick test on the planned readers comes first, then the mask analysis without decode
// freezing. A decline can be explained on stderr, which does not alter the answer.
bool mask_capacity_aware(const SessionExecutor& ex, ir::ValueId value) {
  const std::vector<Use> uses = plan_uses(ex, value);
  // Holds when each planned read is the first input of a standard-domain ReduceSum or Shape. The
  // empty case is excluded explicitly because all_of is true for an empty range.
  const bool shape_only = !uses.empty() && std::all_of(uses.begin(), uses.end(), [](const Use& u) {
    return u.slot == 0 && (u.node->domain.empty() || u.node->domain == "ai.onnx") &&
           (u.node->op_type == "ReduceSum" || u.node->op_type == "Shape");
  });
  if (shape_only && !reaches_graph_output(ex.graph, value)) return true;
  auto fixed = analyze_mask_capacity(ex.graph, value, false);
  if (fixed && fixed->freezable()) return true;

  std::vector<std::string> described;
  for (const Use& u : uses)
    if (auto d = describe_node_input(*u.node, u.slot)) described.push_back(std::move(*d));
  const char* debug = std::getenv("CORVANE_CUDA_DEBUG_MASK_CAPACITY");
  if (!described.empty() && debug != nullptr && std::string_view(debug) != "0") {
    std::string out = fmt::format("mask_capacity_decline: non-capacity-aware consumer(s) {}\n",
                                  fmt::join(described, ", "));
    if (fixed && fixed->reason()) out += fmt::format("mask_capacity_decline: static freeze rejected: {}\n", *fixed->reason());
    // Run for the debug text alone; even if this analysis holds, the function still returns false.
    auto decode = analyze_mask_capacity(ex.graph, value, true);
    if (decode && decode->reason())
      out += fmt::format("mask_capacity_decline: decode-freeze-safe rejected: {}\n", *decode->reason());
    else if (decode)
      out += "mask_capacity_decline: decode-freeze-safe HOLDS (capture may still proceed)\n";
    std::fputs(out.c_str(), stderr);
  }
  return false;
}

// Chooses the shape policy for a binding before the capacity checks. An input name the graph lacks
// is not refused here: both flags stay false, and syncing reports it later if the binding feeds an
// input.
SessionResult<DeviceIoBinding> prepare_device_binding(const SessionExecutor& ex, const DeviceBindingRequest& request) {
  if (ex.heterogeneous) return fail(heterogeneous_refusal("persistent external-memory device binding"));
  if (!request.output_name && !request.binds_input)
    return fail(SessionError::ExternalBuffer{
        binding_name(request), "it binds neither an input nor an output, so nothing would ever read or write it"});
  // When exact is true, the run sees the logical shape of an input; otherwise it sees the physical
  // one.
  bool exact = false, freeze_safe = false;
  if (auto it = ex.input_names.find(request.input_name); it != ex.input_names.end()) {
    const ir::ValueId v = it->second;
    if (!request.output_name) {
      exact = !mask_capacity_aware(ex, v);
    } else {
      // A state buffer every reader updates in place may keep its capacity.
      const std::vector<Use> uses = plan_uses(ex, v);
      // With an output name, capacity is kept only if each planned reader takes the value as an
      // in-place state input. No readers at all means the exact shape, which all_of alone would
      // get the other way round.
      exact = uses.empty() || !std::all_of(uses.begin(), uses.end(),
                                           [](const Use& u) { return in_place_state_input(*u.node, u.slot); });
    }
    freeze_safe = analysis_holds(ex, v, true);
  }
  return check_device_binding_capacity(ex.provider, request, exact, freeze_safe);
}

// Takes both maps by value, drops entries no longer bound, rejects conflicting bindings, then
// writes a fresh entry for each binding. It returns the maps only if all bindings pass.
SessionResult<std::pair<BoundValueMap, BoundValueMap>> sync_device_bindings(
    const SessionExecutor& ex, BoundValueMap inputs, BoundValueMap outputs,
    std::span<const DeviceIoBinding* const> bindings) {
  // Matches by graph value name, so an entry whose value is missing or unnamed counts as not
  // listed and is erased below.
  auto listed = [&](ir::ValueId id, bool as_input) {
    const ir::Value* v = ex.graph.try_value(id);
    if (v == nullptr || !v->name) return false;
    return std::any_of(bindings.begin(), bindings.end(), [&](const DeviceIoBinding* b) {
      return as_input ? b->binds_input && b->name == *v->name : b->output_name == *v->name;
    });
  };
  std::erase_if(inputs, [&](const auto& e) { return !listed(e.first, true); });
  std::erase_if(outputs, [&](const auto& e) { return !listed(e.first, false); });

  // Compares each pair once; three bindings give (1,0), (2,0), (2,1). Without this, the later of
  // two same-named bindings would silently replace the earlier one in the map.
  for (size_t i = 1; i < bindings.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (bindings[i]->binds_input && bindings[j]->binds_input && bindings[i]->name == bindings[j]->name)
        return fail_internal(fmt::format("duplicate device input binding '{}'", bindings[i]->name));
      // The engaged test matters: two empty optionals compare equal, so two input-only bindings
      // would otherwise be reported as duplicates.
      if (bindings[i]->output_name && bindings[i]->output_name == bindings[j]->output_name)
        return fail_internal(fmt::format("duplicate device output binding '{}'", *bindings[i]->output_name));
    }
  }

  const ir::DeviceId device = ex.provider->device();
  for (const DeviceIoBinding* b : bindings) {
    if (!b->buffer) throw support::InternalError("DeviceIoBinding buffer taken only in Drop");
    const ep::DeviceBuffer& buffer = *b->buffer;
    if (buffer.device() != device)
      return fail_internal(fmt::format("device binding '{}' is on {}, session is on {}", b->name,
                                       ir::debug(buffer.device()), ir::debug(device)));
    auto bytes = ir::checked_tensor_bytes(b->dtype, b->shape);
    if (!bytes) return fail(SessionError::ShapeOverflow{fmt::format("device binding '{}'", b->name), b->shape});
    if (buffer.len() < *bytes)
      return fail_internal(fmt::format("device binding '{}' needs {} bytes for {}, allocation has {}", b->name, *bytes,
                                       ir::debug_extents(b->shape), buffer.len()));
    BoundDeviceValue entry;
    entry.data = buffer.ptr();
    entry.bytes = buffer.len();
    entry.device = buffer.device();
    entry.dtype = b->dtype;
    if (b->binds_input) {
      auto it = ex.input_names.find(b->name);
      if (it == ex.input_names.end()) return fail(SessionError::InputNotFound{b->name});
      entry.value = it->second;
      // With logical {1, 5} and physical {1, 8}, the input appears as {1, 5} under the exact
      // policy and as {1, 8} otherwise.
      entry.dims = b->use_logical_shape ? b->logical_shape : b->shape;
      entry.shape_differs = false;
      inputs.insert_or_assign(it->second, entry);
    }
    if (b->output_name) {
      auto out = std::find_if(ex.graph.outputs.begin(), ex.graph.outputs.end(), [&](ir::ValueId id) {
        const ir::Value* v = ex.graph.try_value(id);
        return v != nullptr && v->name == *b->output_name;
      });
      if (out == ex.graph.outputs.end())
        return fail_internal(fmt::format("device binding output not found: {}", *b->output_name));
      if (ex.sequence_outputs.contains(*out))
        return fail(SessionError::SequenceOp{
            "<graph output binding>",
            fmt::format("graph output '{}' is a Sequence value and cannot be bound to tensor device storage",
                        *b->output_name)});
      // The type is compared only when the graph declares one for this output.
      auto declared = ex.value_dtypes.find(*out);
      if (declared != ex.value_dtypes.end() && declared->second != b->dtype)
        return fail(SessionError::DtypeMismatch{*b->output_name, std::string(ir::data_type_name(declared->second)),
                                                std::string(ir::data_type_name(b->dtype))});
      entry.value = *out;
      entry.dims = b->shape;
      // Outputs carry the physical shape; this flag later turns it into a capacity. A binding that
      // serves both directions reuses the same entry, so the input's copy was stored with false
      // before this point.
      entry.shape_differs = b->logical_shape != b->shape;
      outputs.insert_or_assign(*out, entry);
    }
  }
  return std::pair<BoundValueMap, BoundValueMap>(std::move(inputs), std::move(outputs));
}

// Acts only while armed, which is the case when a run was abandoned before its validation was
// consumed. It waits for the device first, and a failed wait takes the place of the flags as the
// error reported.
DeferredDeviceValidation::~DeferredDeviceValidation() {
  if (!armed_ || !provider_) return;
  auto sync = provider_->synchronize();
  auto flags = sync ? provider_->recover_deferred_validation() : ep::EpResult<uint32_t>(tl::unexpected(sync.error()));
  if (!flags) {
    std::fprintf(stderr, "[ostrel-session] could not recover deferred device validation while unwinding provider=%s: %s\n",
                 provider_->name().c_str(), flags.error().message().c_str());
  } else if (*flags != 0) {
    std::fprintf(stderr, "[ostrel-session] recovered device validation failure while unwinding: provider=%s flags=0x%x\n",
                 provider_->name().c_str(), static_cast<unsigned>(*flags));
  }
}

// Opens a scope covering the executor and all bindings, records a receipt on each binding with an
// output, then closes the scope and leaves it pending on the executor.
SessionResult<DeferredDeviceValidation> arm_binding_validation(SessionExecutor& ex,
                                                               std::span<const DeviceIoBinding* const> bindings) {
  if (!ex.validation_registration) throw support::InternalError("executor validation registration exists until Drop");
  std::vector<ep::BindingRegistration> registrations;
  // A binding without a registration is listed as owner 0; if it also has an output, the loop
  // below throws.
  for (const DeviceIoBinding* b : bindings)
    registrations.push_back(ep::BindingRegistration{b->validation_registration ? b->validation_registration->owner_id : 0});
  auto scope = ex.provider->begin_validation_scope(*ex.validation_registration, registrations);
  if (!scope) return fail(scope.error());
  // Created as soon as the scope exists, so any early exit below still recovers the device's
  // validation state.
  DeferredDeviceValidation guard(ex.provider, *scope);
  for (const DeviceIoBinding* b : bindings) {
    if (!b->output_name) continue;
    if (!b->validation_registration)
      throw support::InternalError("device binding validation registration exists until Drop");
    auto receipt =
        ex.provider->record_binding_validation(*scope, ep::BindingRegistration{b->validation_registration->owner_id});
    if (!receipt) return fail(receipt.error());
    b->receipt = *receipt;
  }
  if (auto r = ex.provider->end_validation_scope(*scope); !r) return fail(r.error());
  // Set only after the scope has closed without error. The caller later reads this field to tell
  // whether the validation is still outstanding.
  ex.pending_validation = *scope;
  return guard;
}

// Runs the graph once with the bindings in place. The validation guard is created first, so a
// failure while syncing or running is still followed by recovery.
SessionResult<RunOutputs> run_with_device_bindings(SessionExecutor& ex, std::span<const RunInput> inputs,
                                                   std::span<const DeviceIoBinding* const> bindings) {
  if (ex.heterogeneous) return fail(heterogeneous_refusal("execution with persistent device bindings/state"));
  auto validation = arm_binding_validation(ex, bindings);
  if (!validation) return tl::unexpected(validation.error());
  // Both maps are moved out of the executor, so if syncing fails they stay empty there. The bound
  // set is cleared too and refilled from the synced maps.
  BoundValueMap held_inputs = std::exchange(ex.persistent_inputs, {});
  BoundValueMap held_outputs = std::exchange(ex.persistent_outputs, {});
  ex.persistently_bound.clear();
  auto synced = sync_device_bindings(ex, std::move(held_inputs), std::move(held_outputs), bindings);
  if (!synced) return tl::unexpected(synced.error());
  auto& [bound_inputs, bound_outputs] = *synced;

  // Non-owning views of the caller's memory for this run.
  std::vector<ep::DeviceBuffer> views;
  // The reservation is required: view_of returns pointers into this vector, and a reallocation
  // would leave the earlier ones dangling.
  views.reserve(bound_inputs.size() + bound_outputs.size());
  RunBindings run;
  auto view_of = [&](const BoundDeviceValue& e) {
    views.push_back(ep::DeviceBuffer::from_borrowed_parts(e.data, e.device, e.bytes, 0));
    return &views.back();
  };
  for (const auto& [id, e] : bound_inputs) {
    run.inputs.emplace(id, ExternalBinding{view_of(e), e.dtype, e.dims, std::nullopt});
    ex.persistently_bound.insert(id);
  }
  for (const auto& [id, e] : bound_outputs) {
    // An output whose logical extent differs may be written at any extent
    // its storage holds.
    std::optional<std::vector<uint64_t>> capacity;
    // For logical {1, 5} in physical {1, 8}, the capacity is {1, 8}; with equal shapes it stays
    // empty.
    if (e.shape_differs) capacity = e.dims;
    run.outputs.emplace(id, ExternalBinding{view_of(e), e.dtype, e.dims, std::move(capacity)});
    ex.persistently_bound.insert(id);
  }
  const OuterScope outer;
  auto result = run_scoped(ex, inputs, outer, run);
  // A run that completed (or whose boundary consumed the validation) leaves
  // nothing to recover.
  if (result || !ex.pending_validation) validation->disarm();
  // Stored back whether or not the run succeeded, so the next call starts from these entries.
  ex.persistent_inputs = std::move(bound_inputs);
  ex.persistent_outputs = std::move(bound_outputs);
  // Unless the executor retains the staged buffer, it is released after either outcome, and a
  // release error is returned in place of the run's result.
  if (!ex.retain_staged_owned_buffer)
    if (auto r = release_staged_owned_buffer(ex); !r) return tl::unexpected(r.error());
  return result;
}

}  // namespace ostrel::session
