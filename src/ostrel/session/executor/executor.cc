/*
 * Keeps an executor's per-step kernel lookups and per-value buffers, and tears both down. A plan
 * index selects the same step in compile_records, recorded_variants and versioned_nodes; the last
 * two are sized on first use, and recorded_variants saves a cache lookup while the node's
 * generation stands. Value buffers and their sized shapes are keyed by value id, and taking a
 * buffer out drops its shape too. The destructor depends on its order: device work is settled
 * first, and the outcome decides whether memory goes back to the provider.
 */
#include "ostrel/session/executor/executor.h"

#include <fmt/format.h>

#include <cstdio>

#include "ostrel/loader/weights.h"
#include "ostrel/session/placement/hetero_plan.h"
#include "ostrel/session/record_utils.h"
#include "ostrel/tracer/span.h"
#include "support/env.h"

namespace ostrel::session {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string CpuFallback::message() const {
  return fmt::format(
      "{} nodes assigned to CPU (ops: {}) — GPU EP {} did not claim {} node(s): {}. Heterogeneous CUDA+CPU placement "
      "is unavailable, so the whole session uses {}",
      assigned_nodes, join(op_classes, ", "), primary_provider, unclaimed.size(), group_unclaimed_nodes(unclaimed),
      fallback_provider);
}

// Ends in its own newline because the destructor prints it with fputs, which adds none.
std::string decode_memo_stats_line(const DecodeMemoCounters& c) {
  return fmt::format("[decode-memo] primed={} rebuilt={} replayed={} ineligible={} views_reused={} dispatch_elided={}\n",
                     c.primed, c.rebuilt, c.replayed, c.ineligible, c.views_reused, c.dispatch_elided);
}

// Refuses values whose bytes outlive or belong outside the step: graph inputs and outputs,
// initializers, borrowed initializers and persistent bindings. An id the graph does not know is
// refused as well.
bool SessionExecutor::input_buffer_overwritable(ir::ValueId id) const {
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || v->is_graph_input || v->is_graph_output) return false;
  if (graph.initializers.contains(id) || borrowed_initializers.contains(id) || persistently_bound.contains(id))
    return false;
  auto it = value_buffers.find(id);
  // A value with no buffer entry passes; an existing entry is refused only when its form is
  // Borrowed.
  return it == value_buffers.end() || it->second.form() != ep::DeviceBuffer::Form::Borrowed;
}

// Stricter than input_buffer_overwritable about the buffer, which must already exist and be Raw,
// but graph outputs are allowed here.
bool SessionExecutor::output_buffer_adoptable(ir::ValueId id) const {
  if (graph.initializers.contains(id) || borrowed_initializers.contains(id) || persistently_bound.contains(id))
    return false;
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || v->is_graph_input) return false;
  auto it = value_buffers.find(id);
  return it != value_buffers.end() && it->second.form() == ep::DeviceBuffer::Form::Raw;
}

std::string SessionExecutor::value_label(ir::ValueId id) const { return session::value_label(graph, id); }

// Requires index to be within compile_records; a step without a record yields null.
KernelCache::Variant* SessionExecutor::recorded_variant(size_t index) {
  const std::optional<KernelKey>& record = compile_records[index];
  if (!record) return nullptr;
  if (recorded_variants.size() != plan.size()) recorded_variants.assign(plan.size(), {});
  RecordedVariant& found = recorded_variants[index];
  // Other nodes' new variants (every step of a decode loop makes some)
  // leave this one's pointer valid.
  const uint64_t generation = kernel_cache.node_generation(record->node);
  // A null lookup result is stored too. With an entry found at node generation 3, calls return it
  // unchanged until the node reaches 4, when the cache is searched again.
  if (found.generation != generation) {
    found.variant = kernel_cache.lookup(record->node, record->input_shapes);
    found.generation = generation;
  }
  return found.variant;
}

// Gives kernel creation a node that carries its opset as version. A node that already has a
// version is returned as is, as is any opset from 2^63 up, which int64_t cannot hold. For opset
// 17, a step without a compile record gets the original node; once a record exists, a copy with
// version 17 is made and returned from then on.
const ir::Node& SessionExecutor::node_for_kernels(size_t index, const ir::Node& node, uint64_t opset) {
  if (node.version || opset >= (uint64_t{1} << 63)) return node;
  if (versioned_nodes.size() != plan.size()) versioned_nodes.resize(plan.size());
  std::unique_ptr<ir::Node>& copy = versioned_nodes[index];
  if (!copy) {
    // The first creation takes the node as it is.
    if (index >= compile_records.size() || !compile_records[index]) return node;
    copy = std::make_unique<ir::Node>(node);
    copy->version = static_cast<int64_t>(opset);
  }
  return *copy;
}

// compile_step calls this after replacing a record, so that a pointer found for the old shapes is
// not returned for the new ones.
void SessionExecutor::forget_recorded_variant(size_t index) {
  if (index < recorded_variants.size()) recorded_variants[index] = {};
}

// The step must already have a compile record, since it is dereferenced unchecked to find the
// node's generation.
void SessionExecutor::remember_recorded_variant(size_t index, KernelCache::Variant* variant) {
  if (recorded_variants.size() != plan.size()) recorded_variants.assign(plan.size(), {});
  recorded_variants[index] = {kernel_cache.node_generation(compile_records[index]->node), variant};
}

ep::DeviceBuffer SessionExecutor::take_value_buffer(ValueBuffers::iterator it) {
  // Copied first because erasing the entry invalidates the iterator, and the id is still needed to
  // drop the sized shape.
  const ir::ValueId id = it->first;
  ep::DeviceBuffer buffer = std::move(it->second);
  value_buffers.erase(it);
  drop_table_dims(sized_shapes, id, &spare_entries);
  return buffer;
}

void SessionExecutor::put_value_buffer(ir::ValueId id, ep::DeviceBuffer buffer) {
  value_buffers.emplace(id, std::move(buffer));
}

void SessionExecutor::put_sized_shape(ir::ValueId id, std::span<const uint64_t> dims) {
  put_table_dims(sized_shapes, id, dims, &spare_entries);
}

SessionExecutor::SessionExecutor() = default;

// Memory is returned to the provider only while device_clean holds. A failed synchronize, deferred
// validation that cannot be consumed, or a failed retirement of the graph owner clears it for all
// the buffers below.
SessionExecutor::~SessionExecutor() {
  // Nested executors go first: they share the provider and the weights.
  control_flow_children.clear();
  if (switches.decode_memo && support::parse_exact_on(support::env_value("CORVANE_DECODE_MEMO_STATS")))
    std::fputs(decode_memo_stats_line(memo_counters).c_str(), stderr);
  if (!provider) return;
  if (weight_owner != 0) provider->release_prepared_weights(weight_owner);
  // Device memory the device may still be using is given up, never freed.
  bool device_clean = true;
  if (auto r = provider->synchronize(); !r) {
    std::fprintf(stderr, "[ostrel-session] executor drop could not synchronize deferred work: %s\n",
                 r.error().message().c_str());
    device_clean = false;
  }
  if (device_clean && pending_validation) {
    if (!validation_registration) {
      std::fprintf(stderr, "[ostrel-session] executor drop is missing its validation registration\n");
      device_clean = false;
    } else if (auto flags = provider->consume_deferred_validation(*validation_registration, *pending_validation);
               !flags) {
      std::fprintf(stderr, "[ostrel-session] executor drop could not consume its deferred validation: %s\n",
                   flags.error().message().c_str());
      device_clean = false;
    } else if (*flags != 0) {
      // Nonzero flags are only reported: the validation was consumed, so device_clean stays true
      // and buffers are still freed.
      std::fprintf(stderr, "[ostrel-session] executor drop consumed its deferred validation failure (flags=0x%x)\n",
                   static_cast<unsigned>(*flags));
    }
  }
  if (auto r = provider->retire_graph_owner(validation_owner_id); !r) {
    std::fprintf(stderr, "[ostrel-session] executor drop could not retire graph owner %llu: %s\n",
                 static_cast<unsigned long long>(validation_owner_id), r.error().message().c_str());
    device_clean = false;
  }
  if (owns_artifact) {
    owns_artifact = false;
    // Names the artifacts by the same instance id and generation that compile_step puts in each
    // kernel request. A failure here is printed but does not stop buffers from being freed.
    auto r = rollback_provider_artifacts(
        *provider, ep::ArtifactRequirement{ep::EpId{0}, artifact.instance_id, artifact.generation});
    if (!r)
      std::fprintf(stderr, "[ostrel-session] executor %llu generation %llu provider-artifact teardown failed: %s\n",
                   static_cast<unsigned long long>(artifact.instance_id),
                   static_cast<unsigned long long>(artifact.generation), r.error().message().c_str());
  }
  // Buffers waiting on the device: freed when it is known idle, otherwise
  // only dropped here (the memory is given up, never freed).
  for (auto& [ticket, buffer] : deferred_buffers)
    if (device_clean) (void)provider->deallocate(std::move(buffer));
  deferred_buffers.clear();
  for (ep::DeviceBuffer& buffer : retired_buffers)
    if (device_clean) (void)provider->deallocate(std::move(buffer));
  retired_buffers.clear();
  for (std::optional<ep::OwnedDeviceBuffer>* held : {&owned_buffer, &staged_owned_buffer}) {
    if (!*held) continue;
    // Moved out and the holder reset before release, so neither member still holds the buffer.
    // When the device is not clean, only the record's released callback runs, if one is set.
    ep::OwnedDeviceBuffer owned = std::move(**held);
    held->reset();
    if (device_clean) {
      (void)provider->release_owned_buffer(std::move(owned));
    } else if (owned.record.released) {
      owned.record.released();
    }
  }
  for (auto& [id, buffer] : value_buffers) {
    // Borrowed bytes belong to the weight store; binding-issued buffers
    // release themselves when dropped.
    if (buffer.form() != ep::DeviceBuffer::Form::Raw || !device_clean) continue;
    if (auto r = provider->deallocate(std::move(buffer)); !r)
      std::fprintf(stderr, "[ostrel-session] executor %llu could not release the buffer of %s: %s\n",
                   static_cast<unsigned long long>(artifact.instance_id), value_label(id).c_str(),
                   r.error().message().c_str());
  }
  value_buffers.clear();
  // Unregistered last, since consuming the deferred validation above needs the registration.
  if (validation_registration) {
    if (auto r = provider->unregister_validation_owner(*validation_registration); !r) {
      std::fprintf(stderr, "[ostrel-session] executor drop could not unregister validation owner %llu: %s\n",
                   static_cast<unsigned long long>(validation_registration->owner_id), r.error().message().c_str());
      // Kept undropped: the provider may still refer to it.
      new ep::ValidationRegistration(std::move(*validation_registration));
    }
    validation_registration.reset();
  }
}

}  // namespace ostrel::session
