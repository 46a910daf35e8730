// Running an island in a workflow turn. The first call with an input
// signature runs the session eagerly and builds a stable binding: an IO
// binding over buffers the island owns. Later calls with that signature
// copy only changed inputs into those buffers and run on the binding. A
// binding run that fails degrades to an eager run, recording why; it never
// fails the turn by itself.
#include <chrono>

#include <fmt/format.h>

#include "corvane/engine/islands/islands.h"
#include "support/internal_error.h"

namespace corvane::engine::pipeline {

using ort::OrtTensor;
using Clock = std::chrono::steady_clock;

namespace {

// Size in bytes for the statistics: element count times element size, so a 2x3 float tensor gives
// 24. A product that does not fit in 64 bits becomes UINT64_MAX instead of wrapping round to a
// small number.
uint64_t byte_size(const OrtTensor& t) {
  uint64_t r = 0;
  return __builtin_mul_overflow(t.element_count(), static_cast<uint64_t>(ort::element_type_size(t.element_type())), &r)
             ? UINT64_MAX
             : r;
}

// Adds in place and pins the counter at UINT64_MAX on overflow. Once pinned it stays there,
// because a further nonzero addition overflows again.
void add_to(uint64_t& counter, uint64_t v) {
  if (__builtin_add_overflow(counter, v, &counter)) counter = UINT64_MAX;
}

tl::unexpected<BoxedError> backend(const ort::OrtError& e) { return tl::unexpected(BoxedError::from(e)); }
tl::unexpected<BoxedError> with_context(const ort::OrtError& e, std::string context) {
  return tl::unexpected(BoxedError::from(e).context(std::move(context)));
}

// Deep copy by way of raw bytes: the content is read out of the tensor and a new one of the same
// shape and element type is made from it. The result shares no buffer with the source, so either
// can be overwritten or freed without affecting the other.
Boxed<OrtTensor> host_copy(const OrtTensor& t) {
  auto bytes = t.to_raw_bytes();
  if (!bytes) return backend(bytes.error());
  auto copy = OrtTensor::from_raw_bytes(std::move(*bytes), t.shape(), t.element_type());
  if (!copy) return backend(copy.error());
  return std::move(*copy);
}

// The island may not run re-entrantly; the flag is cleared on every exit.
struct ExecutingGuard {
  ExecutionIsland& island;
  explicit ExecutingGuard(ExecutionIsland& i) : island(i) {
    // A throw here leaves the guard unconstructed, so its destructor does not run and the flag set
    // by the run already in progress stays set.
    if (island.executing) throw support::InternalError("execution island executed re-entrantly");
    island.executing = true;
  }
  ~ExecutingGuard() { island.executing = false; }
};

using NamedInputs = std::vector<std::pair<std::string, const OrtTensor*>>;

// A run failure of the linked model, its nodes named as the package
// declared them.
tl::unexpected<BoxedError> island_run_failure(const ExecutionIsland& island, const ort::OrtError& e) {
  return decode::boxed(declared_island_node_names(island, e.message()));
}

// Runs the session on the caller's own tensors and moves the results straight into the workflow
// values, without touching a stable binding. It is also the last resort of run_binding_hit, so an
// error from here does fail the turn. The run is counted before it starts, so failed attempts are
// included.
BoxedStatus eager_run(ExecutionIsland& island, IslandValues& values, const NamedInputs& named) {
  ++island.stats.session_runs;
  ++island.stats.eager_runs;
  auto outs = island.session->run(named);
  if (!outs) return island_run_failure(island, outs.error());
  return publish_island_outputs(island, values, std::move(*outs));
}

// The bound output buffers are written again by the next run on this binding, so the workflow gets
// a retained copy of each one, never the buffer itself.
BoxedStatus publish_bound_outputs(ExecutionIsland& island, IslandValues& values, StableBinding& b) {
  bool sync = false;
  for (const BoundValue& out : b.outputs) {
    const std::string& value_name = island.boundary_outputs.at(out.name);
    auto retained = retain_island_output(island, value_name, out.tensor);
    if (!retained)
      return tl::unexpected(
          retained.error().context(fmt::format("execution island {} could not retain output '{}'", island.id, out.name)));
    sync = sync || retained->needs_sync;
    values.insert_or_assign(value_name, std::move(retained->tensor));
  }
  // One synchronize covers all the copies started in the loop. The values are already in the map
  // at this point, but they may be read only after this call has returned.
  if (sync) {
    ++island.stats.sync_points;
    if (auto ok = island.session->synchronize(); !ok) return backend(ok.error());
  }
  return {};
}

// Refreshes the bound inputs, runs on the binding and publishes copies of the bound outputs. The
// inputs in named, addresses and b.inputs must be in the same order, since they are matched by
// index; the equal signature ensures that the types and shapes line up too.
BoxedStatus run_binding_hit(ExecutionIsland& island, IslandValues& values, StableBinding& b, const NamedInputs& named,
                            const std::vector<uintptr_t>& addresses) {
  ++island.stats.binding_hits;
  // The execution count serves as the clock for evicting the least recently used binding.
  b.last_use = island.stats.executions;
  const bool cuda = island.session->cuda_device_id().has_value();
  const size_t n = std::min(b.inputs.size(), named.size());
  const bool new_turn = b.generation != island.generation;
  for (size_t i = 0; i < n; ++i) {
    const OrtTensor& input = *named[i].second;
    // An empty tensor has no bytes to copy, and execute_island recorded address 0 for it instead
    // of asking for its data pointer.
    if (input.element_count() == 0) continue;
    const std::string& name = named[i].first;
    // In-place inputs follow a different rule from the rest. They are copied on the first run of a
    // new generation even if the addresses match, then left alone until the generation changes.
    // Other inputs are copied in either case, unless the caller passed the bound buffer itself (P
    // == Q), where the data is already in place.
    const bool in_place = b.in_place_inputs.contains(name);
    auto q = b.inputs[i].tensor.data_ptr();
    if (!q)
      return with_context(q.error(), fmt::format("execution island {} stable input '{}' lost its tensor data", island.id, name));
    const uintptr_t P = addresses[i], Q = reinterpret_cast<uintptr_t>(*q);
    // Within a turn an input whose address equals the last source is still
    // copied: a value freed and reallocated at the same address is a new
    // value, and skipping its copy would run on stale data.
    const bool refresh = new_turn ? (P != Q || in_place) : (P != Q && !in_place);
    if (!refresh) continue;
    // This only updates the transfer counters; the copy itself follows below.
    if (auto ok = classify_island_transfer(island, input, b.inputs[i].tensor); !ok)
      return tl::unexpected(ok.error().context(fmt::format("execution island {} could not classify input '{}'", island.id, name)));
    if (cuda) {
      if (auto ok = OrtTensor::copy_from(b.inputs[i].tensor, input); !ok)
        return with_context(ok.error(), fmt::format("execution island {} could not refresh input '{}'", island.id, name));
    } else if (auto ok = OrtTensor::copy_from_host(b.inputs[i].tensor, input); !ok) {
      return backend(ok.error());
    }
    b.last_sources[i] = P;
  }
  // Recorded only after every copy has succeeded. If a refresh fails part way, the old generation
  // remains and the next call applies the new-turn rule again.
  b.generation = island.generation;

  std::optional<ort::OrtError> failure;
  if (island.capture_eligible && island.session->graph_capture() && !island.capture_disabled) {
    // Only the run that is to capture the graph waits for outstanding work first. Replays of a
    // captured graph skip this wait.
    if (!b.captured) {
      ++island.stats.sync_points;
      if (auto ok = island.session->synchronize(); !ok) return backend(ok.error());
    }
    ++island.stats.session_runs;
    if (auto ok = island.session->run_graph(b.io_binding, b.capture_id); ok) {
      // The counter is chosen from the state before this run, so the flag must be set after it:
      // the first success counts as a capture and later ones as replays.
      ++(b.captured ? island.stats.replays : island.stats.captures);
      b.captured = true;
    } else {
      island.fallback_reason =
          fmt::format("island graph capture/replay failed; continuing with stable binding: {}", ok.error().message());
      // Graph capture is switched off for the whole island, not just for this binding. Later hits
      // on any signature then take the plain binding run below.
      island.capture_disabled = true;
      ++island.stats.session_runs;
      // The same IO binding is tried once more without a capture id, so the inputs copied above
      // are used as they are. Only if this fails as well does the eager path take over.
      if (auto plain = island.session->run_with_binding(b.io_binding); plain) {
        ++(b.captured ? island.stats.replays : island.stats.captures);
        b.captured = true;
      } else {
        failure = plain.error();
      }
    }
  } else {
    ++island.stats.session_runs;
    if (auto ok = island.session->run_with_binding(b.io_binding); !ok) failure = ok.error();
  }
  // The eager run reads the caller's tensors through named, not the bound buffers, so it does not
  // depend on what the failed run left in them. The binding stays in the map, and the next call
  // with this signature tries it again.
  if (failure) {
    island.fallback_reason = fmt::format("stable island binding failed; executing eagerly: {}",
                                         declared_island_node_names(island, failure->message()));
    island.capture_disabled = true;
    return eager_run(island, values, named);
  }
  return publish_bound_outputs(island, values, b);
}

// Takes the first call for a signature. The eager run comes first because its results supply the
// output shapes the buffers need, and those same results are what this turn publishes. The bound
// output buffers are first written by a later hit.
BoxedStatus build_host_binding(ExecutionIsland& island, IslandValues& values, InputSignature signature,
                               const NamedInputs& named, std::vector<uintptr_t> addresses) {
  ++island.stats.session_runs;
  ++island.stats.eager_runs;
  auto outs = island.session->run(named);
  if (!outs) return island_run_failure(island, outs.error());
  auto io = ort::IoBinding::make(island.session);
  if (!io) return backend(io.error());
  std::vector<BoundValue> inputs, outputs;
  uint64_t bytes = 0;
  for (const auto& [name, tensor] : named) {
    auto copy = host_copy(*tensor);
    if (!copy) return tl::unexpected(copy.error());
    ++island.stats.host_to_host_copies;
    add_to(island.stats.host_to_host_bytes, byte_size(*copy));
    if (auto ok = io->bind_input(name, *copy); !ok) return backend(ok.error());
    add_to(bytes, byte_size(*copy));
    // The BoundValue keeps the copy alive for as long as the IO binding refers to it; both end up
    // in the same StableBinding and are released together.
    inputs.push_back(BoundValue{name, std::move(*copy)});
  }
  const auto& names = island.session->output_names();
  for (size_t k = 0; k < names.size() && k < outs->size(); ++k) {
    // The buffer is fixed to the shape this run produced. Reusing the binding therefore relies on
    // the output shapes following from the input types and shapes in the signature.
    const OrtTensor& eager = (*outs)[k];
    auto buffer = OrtTensor::allocate_cpu(eager.shape(), eager.element_type());
    if (!buffer) return backend(buffer.error());
    auto view = OrtTensor::view(std::move(*buffer), eager.shape());
    if (!view) return backend(view.error());
    ++island.stats.host_to_host_copies;
    add_to(island.stats.host_to_host_bytes, byte_size(*view));
    if (auto ok = io->bind_output(names[k], *view); !ok) return backend(ok.error());
    add_to(bytes, byte_size(*view));
    outputs.push_back(BoundValue{names[k], std::move(*view)});
  }
  // Taken only once all buffers are bound, so a failure above does not use up an id.
  auto capture_id = take_capture_id(island.next_capture_id);
  if (!capture_id) return tl::unexpected(capture_id.error());
  add_to(island.stats.binding_bytes, bytes);
  // An entry with the same signature is removed first. It would make the emplace below do nothing,
  // and it should not count towards the limit.
  island.bindings.erase(signature);
  // Makes room by dropping the binding with the smallest last_use. With last uses 4, 9 and 7 the
  // one at 4 goes; on a tie the first in map order goes.
  if (island.bindings.size() >= kMaxStableBindings) {
    auto oldest = island.bindings.begin();
    for (auto it = island.bindings.begin(); it != island.bindings.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    island.bindings.erase(oldest);
  }
  island.bindings.emplace(std::move(signature),
                          StableBinding{std::move(inputs), std::move(outputs), std::move(addresses), {},
                                        island.generation, *capture_id, false, island.stats.executions,
                                        std::move(*io)});
  // The eager results are moved out without a copy, because the binding has buffers of its own.
  return publish_island_outputs(island, values, std::move(*outs));
}

// Bindings on a device allocator bind every output to the island's CUDA
// device, which this backend cannot do.
BoxedStatus build_device_binding(ExecutionIsland& island) {
  if (!island.session->cuda_device_id())
    return decode::boxed(fmt::format("execution island {} is capture eligible but has no CUDA device", island.id));
  auto io = ort::IoBinding::make(island.session);
  if (!io) return backend(io.error());
  const auto& names = island.session->output_names();
  return decode::boxed(fmt::format("execution island {} cannot bind output '{}' to its CUDA device", island.id,
                                   names.empty() ? std::string() : names[0]));
}

}  // namespace

// An island with no recorded members, or a call with no overrides, is never blocked.
bool island_has_overridden_component(const ExecutionIsland& island, const std::set<std::string>& overridden) {
  if (island.member_components.empty() || overridden.empty()) return false;
  for (const std::string& c : island.member_components)
    if (overridden.contains(c)) return true;
  return false;
}

// Hands out the current value and advances the counter. INT32_MAX itself is refused so that the
// increment cannot overflow, which makes 2147483646 the last id given out.
Boxed<int32_t> take_capture_id(int32_t& counter) {
  if (counter < 0)
    return decode::boxed(fmt::format(
        "CUDA graph capture ids for this session are exhausted: the next id would be {}, and ORT reserves negative ids "
        "for uncaptured runs",
        counter));
  if (counter == INT32_MAX) return decode::boxed("CUDA graph capture id exceeds i32");
  return counter++;
}

// Rewrites linked node names inside an error text and copies everything else unchanged. For island
// 3 whose member 1 is "enc", "island3_c1_n12_Add" becomes "component 'enc' node 'Add'". The
// pattern must match the node names written by fuse_execution_island.
std::string declared_island_node_names(const ExecutionIsland& island, std::string_view text) {
  // Linked nodes are named "island{id}_c{member}_n{index}_{declared name}".
  const std::string prefix = fmt::format("island{}_c", island.id);
  // Reads decimal digits at p and moves p past them; no digit at all gives nullopt. Nineteen
  // digits at most are taken, since any 19-digit number fits in 64 bits.
  auto number = [&](size_t& p) -> std::optional<uint64_t> {
    const size_t start = p;
    uint64_t v = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - start < 19) v = v * 10 + uint64_t(text[p++] - '0');
    if (p == start) return std::nullopt;
    return v;
  };
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(prefix, pos)) != std::string_view::npos;) {
    size_t p = at + prefix.size();
    const auto member = number(p);
    std::optional<uint64_t> node;
    if (member && text.substr(p, 2) == "_n") {
      p += 2;
      node = number(p);
    }
    // Tensor names carry the same prefix but usually lack the node index, and a member number may
    // be out of range. Such text is kept as it stands. As pos moves past the prefix, the search
    // makes progress.
    if (!node || p >= text.size() || text[p] != '_' || *member >= island.member_components.size()) {
      out.append(text.substr(pos, p - pos));
      pos = p;
      continue;
    }
    // The declared name runs up to a quote, space or newline. An empty one is reported by its node
    // index instead.
    size_t end = ++p;
    while (end < text.size() && text[end] != '\'' && text[end] != '"' && text[end] != ' ' && text[end] != '\n') ++end;
    const std::string_view declared = text.substr(p, end - p);
    const std::string& component = island.member_components[static_cast<size_t>(*member)];
    out.append(text.substr(pos, at - pos));
    out += declared.empty() ? fmt::format("component '{}' node #{}", component, *node)
                            : fmt::format("component '{}' node '{}'", component, declared);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Resolves the inputs, forms the signature and picks the path: a known signature runs on its
// binding, and a new one builds a binding first.
BoxedStatus execute_island(ExecutionIsland& island, IslandValues& values, const std::set<std::string>& overridden) {
  const auto start = Clock::now();
  if (island_has_overridden_component(island, overridden))
    return decode::boxed(fmt::format(
        "execution island {} contains an application-overridden component; the caller must execute its unfused "
        "fallback",
        island.id));
  NamedInputs named;
  for (const auto& [name, value] : island.inputs) {
    auto it = values.find(value);
    if (it == values.end())
      return decode::boxed(fmt::format("execution island {} input '{}' references unavailable workflow value '{}'",
                                       island.id, name, value));
    // These pointers refer to tensors held in values, so the map must not be changed until the run
    // has finished reading them.
    named.emplace_back(name, &it->second);
  }
  std::vector<uintptr_t> addresses;
  InputSignature signature;
  for (const auto& [name, tensor] : named) {
    uintptr_t address = 0;
    if (tensor->element_count() != 0) {
      auto p = tensor->data_ptr();
      if (!p) return with_context(p.error(), fmt::format("execution island {} input '{}' has no tensor data", island.id, name));
      address = reinterpret_cast<uintptr_t>(*p);
    }
    addresses.push_back(address);
    signature.emplace_back(ort::element_type_name(tensor->element_type()), tensor->shape());
  }
  // Counted before the lookup because both paths store this number as the binding's last_use.
  ++island.stats.executions;
  ExecutingGuard guard(island);
  BoxedStatus ran;
  if (auto hit = island.bindings.find(signature); hit != island.bindings.end())
    ran = run_binding_hit(island, values, hit->second, named, addresses);
  else if (!island.device_allocator)
    ran = build_host_binding(island, values, std::move(signature), named, std::move(addresses));
  else
    ran = build_device_binding(island);
  if (!ran) return ran;
  // Only successful executions add to the run time, and the time includes resolving inputs and
  // publishing outputs.
  island.total_run_time +=
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  return {};
}

// ---- output transfer ----

Boxed<RetainedOutput> retain_island_output(ExecutionIsland& island, const std::string& value_name,
                                           const OrtTensor& bound) {
  if (island.session->cuda_device_id()) {
    // This backend has no device copies; the attempts below fail with the
    // backend's own refusal.
    if (!island.device_allocator)
      return decode::boxed(fmt::format("execution island {} has a CUDA output but no device allocator", island.id));
    auto fresh = OrtTensor::allocate(bound.shape(), bound.element_type(), *island.device_allocator);
    if (!fresh) return backend(fresh.error());
    if (auto ok = classify_island_transfer(island, bound, *fresh); !ok) return tl::unexpected(ok.error());
    // A value listed in alias_values is copied with the blocking call and needs no wait
    // afterwards. Any other value gets an asynchronous copy, and needs_sync tells
    // publish_bound_outputs to synchronize before it returns.
    if (!island.alias_values.contains(value_name)) {
      if (auto ok = OrtTensor::copy_from_async(*fresh, bound, nullptr); !ok) return backend(ok.error());
      return RetainedOutput{std::move(*fresh), true};
    }
    if (auto ok = OrtTensor::copy_from(*fresh, bound); !ok) return backend(ok.error());
    return RetainedOutput{std::move(*fresh), false};
  }
  ++island.stats.host_to_host_copies;
  add_to(island.stats.host_to_host_bytes, byte_size(bound));
  auto copy = host_copy(bound);
  if (!copy) return tl::unexpected(copy.error());
  return RetainedOutput{std::move(*copy), false};
}

// Sorts a transfer by which side the host can reach and updates the matching counters; it copies
// nothing. Both sides are queried before any counter changes, so an error leaves the statistics as
// they were. A transfer between host and device also counts as a sync point.
BoxedStatus classify_island_transfer(ExecutionIsland& island, const OrtTensor& source, const OrtTensor& destination) {
  auto src_host = source.is_host_accessible();
  if (!src_host) return backend(src_host.error());
  auto dst_host = destination.is_host_accessible();
  if (!dst_host) return backend(dst_host.error());
  const uint64_t bytes = byte_size(source);
  IslandStats& s = island.stats;
  if (*src_host && *dst_host) {
    ++s.host_to_host_copies;
    add_to(s.host_to_host_bytes, bytes);
  } else if (*src_host) {
    ++s.host_to_device_copies;
    add_to(s.host_to_device_bytes, bytes);
    ++s.sync_points;
  } else if (*dst_host) {
    ++s.device_to_host_copies;
    add_to(s.device_to_host_bytes, bytes);
    ++s.sync_points;
  } else {
    ++s.device_to_device_copies;
    add_to(s.device_to_device_bytes, bytes);
  }
  return {};
}

// Session outputs and names are paired by position, and boundary_outputs maps each name to its
// workflow value. An undeclared name stops the loop, with the outputs before it already published.
BoxedStatus publish_island_outputs(ExecutionIsland& island, IslandValues& values, std::vector<OrtTensor> outputs) {
  const auto& names = island.session->output_names();
  for (size_t k = 0; k < names.size() && k < outputs.size(); ++k) {
    auto it = island.boundary_outputs.find(names[k]);
    if (it == island.boundary_outputs.end())
      return decode::boxed(
          fmt::format("execution island {} produced undeclared boundary output '{}'", island.id, names[k]));
    values.insert_or_assign(it->second, std::move(outputs[k]));
  }
  return {};
}

}  // namespace corvane::engine::pipeline
