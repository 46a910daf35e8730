#include "ostrel/session/executor/kernel_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrel/session/record_utils.h"
#include "ostrel/tracer/profile.h"

namespace ostrel::session {

const ep::Kernel* KernelCache::find(const KernelKey& key) const {
  auto it = variants.find(key);
  return it == variants.end() ? nullptr : it->second.get();
}

void KernelCache::touch(const KernelKey& key) {
  auto it = recency.find(key);
  if (it != recency.end()) it->second = next_stamp.fetch_add(1, std::memory_order_relaxed);
}

void KernelCache::evict_node_variants(ir::NodeId node) {
  // Keys order by node first: a node's variants are one contiguous range.
  std::vector<std::pair<uint64_t, KernelKey>> entries;
  for (auto it = recency.lower_bound(KernelKey{node, {}}); it != recency.end() && it->first.node == node; ++it)
    entries.emplace_back(it->second, it->first);
  const uint64_t limit = tracer::kernel_cache_variants_per_node();
  if (entries.size() <= limit) return;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < entries.size() - limit; ++i) {
    variants.erase(entries[i].second);
    recency.erase(entries[i].second);
  }
}

SessionResult<KernelKey> resolve_kernel_handler(KernelCache& cache, const KernelRequest& request,
                                                uint64_t& readiness_epoch,
                                                const std::shared_ptr<ep::ExecutionProvider>& provider) {
  const ir::Node& node = *request.node;
  KernelKey key{request.node_id, request.input_shapes};
  if (cache.variants.contains(key)) {
    cache.touch(key);
    return key;
  }
  if (cache.misses == std::numeric_limits<uint64_t>::max())
    return fail(ep::EpError::kernel_failed(
        "kernel cache miss counter exhausted; refusing to wrap provider artifact readiness"));
  if (readiness_epoch == std::numeric_limits<uint64_t>::max())
    return fail(ep::EpError::kernel_failed(
        "executor artifact readiness epoch space exhausted; refusing to wrap and authorize an ABA-stale provider "
        "artifact"));
  const uint64_t next_epoch = readiness_epoch + 1;

  std::shared_ptr<void> sibling_state;
  if (auto first = cache.variants.lower_bound(KernelKey{request.node_id, {}});
      first != cache.variants.end() && first->first.node == request.node_id)
    sibling_state = first->second->shared_state();

  std::vector<ir::Shape> dims = shapes_to_static_dims(request.input_shapes);
  std::vector<ir::TensorLayout> layouts(dims.size());
  auto claim = provider->claim_node(node, request.opset, dims, request.input_dtypes, layouts);
  if (!claim) return fail(claim.error());
  if (const std::string* reason = claim->reason())
    return fail(unsupported_op_for_node(node, request.node_id, request.opset, provider->name(), *reason));

  auto created = provider->create_kernel_with_context(request.context, node, request.input_shapes, request.opset);
  if (!created) {
    if (const auto* no_ep = created.error().as<ep::EpError::NoEpForOp>()) {
      return fail(unsupported_op_for_node(
          node, request.node_id, request.opset, provider->name(),
          fmt::format("no handler for {}::{} at opset {} — add a claim+handler", no_ep->domain, no_ep->op_type,
                      no_ep->opset)));
    }
    return fail(created.error());
  }
  std::shared_ptr<ep::Kernel> kernel(std::move(*created));
  kernel->set_constant_inputs(request.constant_flags);
  bool adopted = false;
  if (sibling_state) {
    auto r = kernel->adopt_shared_state(std::move(sibling_state));
    if (!r) return fail(r.error());
    adopted = *r;
  }
  if (!adopted) {
    if (auto r = kernel->prepare(request.constant_inputs, provider); !r) return fail(r.error());
    if (cache.kernel_setting) {
      if (auto r = kernel->apply_kernel_setting(*cache.kernel_setting); !r) return fail(r.error());
    }
  }
  kernel->set_static_shapes(request.static_shapes);

  cache.variants[key] = std::move(kernel);
  cache.recency[key] = cache.next_stamp.fetch_add(1, std::memory_order_relaxed);
  ++cache.misses;
  readiness_epoch = next_epoch;
  cache.evict_node_variants(request.node_id);
  cache.touch(key);
  return key;
}

}  // namespace ostrel::session
