#include "ostrel/session/executor/executor.h"

#include <fmt/format.h>

#include <cstdio>

#include "ostrel/loader/weights.h"
#include "ostrel/session/placement/hetero_plan.h"
#include "ostrel/session/record_utils.h"
#include "ostrel/tracer/span.h"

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

bool SessionExecutor::input_buffer_overwritable(ir::ValueId id) const {
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || v->is_graph_input || v->is_graph_output) return false;
  if (graph.initializers.contains(id) || borrowed_initializers.contains(id) || persistently_bound.contains(id))
    return false;
  auto it = value_buffers.find(id);
  return it == value_buffers.end() || it->second.form() != ep::DeviceBuffer::Form::Borrowed;
}

bool SessionExecutor::output_buffer_adoptable(ir::ValueId id) const {
  if (graph.initializers.contains(id) || borrowed_initializers.contains(id) || persistently_bound.contains(id))
    return false;
  const ir::Value* v = graph.try_value(id);
  if (v == nullptr || v->is_graph_input) return false;
  auto it = value_buffers.find(id);
  return it != value_buffers.end() && it->second.form() == ep::DeviceBuffer::Form::Raw;
}

std::string SessionExecutor::value_label(ir::ValueId id) const { return session::value_label(graph, id); }

SessionExecutor::SessionExecutor() = default;

SessionExecutor::~SessionExecutor() {
  // Nested executors go first: they share the provider and the weights.
  control_flow_children.clear();
  if (!provider) return;
  if (validation_registration) {
    if (auto r = provider->unregister_validation_owner(*validation_registration); !r)
      std::fprintf(stderr, "[ostrel-session] executor %llu validation owner release failed: %s\n",
                   static_cast<unsigned long long>(artifact.instance_id), r.error().message().c_str());
  }
  for (auto& [id, buffer] : value_buffers) {
    // Borrowed bytes belong to the weight store; binding-issued buffers
    // release themselves when dropped.
    if (buffer.form() != ep::DeviceBuffer::Form::Raw) continue;
    if (auto r = provider->deallocate(std::move(buffer)); !r)
      std::fprintf(stderr, "[ostrel-session] executor %llu could not release the buffer of %s: %s\n",
                   static_cast<unsigned long long>(artifact.instance_id), value_label(id).c_str(),
                   r.error().message().c_str());
  }
  value_buffers.clear();
  if (weight_owner != 0) provider->release_prepared_weights(weight_owner);
  if (owns_artifact) {
    auto r = provider->rollback_provider_artifacts(
        artifact.instance_id, artifact.generation,
        ep::ArtifactRequirement{ep::EpId{0}, artifact.instance_id, artifact.generation});
    if (!r)
      std::fprintf(stderr, "[ostrel-session] executor %llu generation %llu provider-artifact teardown failed: %s\n",
                   static_cast<unsigned long long>(artifact.instance_id),
                   static_cast<unsigned long long>(artifact.generation), r.error().message().c_str());
  }
}

}  // namespace ostrel::session
