// Eager dispatch: one ONNX operator on eager tensors without a graph, a
// session or a memory plan. A process-wide context holds a CPU provider, the
// shape-inference handlers, a bounded least-recently-used cache of compiled
// kernels and the default opset of each domain.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/eager/eager_tensor.h"
#include "ostrel/ep_api/kernel.h"

namespace ostrel::shape_inference {
class ShapeInferenceRegistry;
}

namespace ostrel::eager {

inline constexpr uint64_t kLatestOnnxOpset = 26;
inline constexpr size_t kKernelCacheCapacity = 4096;

struct KernelCacheKey {
  std::string op_type;
  std::string domain;
  uint64_t opset = 0;
  std::vector<std::vector<uint64_t>> input_shapes;
  std::vector<uint8_t> input_dtypes;
  // (name, rendering), sorted, so the caller's attribute order does not matter.
  std::vector<std::pair<std::string, std::string>> attributes;
  uint64_t outputs = 0;
  ir::DeviceId device;
  bool operator==(const KernelCacheKey&) const = default;
};

struct KernelCacheKeyHash {
  size_t operator()(const KernelCacheKey& key) const;
};

// A compiled kernel shared by the cache and the dispatches using it; one
// dispatch runs it at a time.
struct CachedKernel {
  std::unique_ptr<ep::Kernel> kernel;
  std::mutex mu;
};

struct CacheStats {
  uint64_t entries = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

class KernelCache {
 public:
  explicit KernelCache(size_t capacity = kKernelCacheCapacity) : capacity_(capacity) {}
  // Runs with the cache mutex held by the caller. A failed creation caches
  // nothing; the miss stays counted.
  EagerResult<std::shared_ptr<CachedKernel>> get_or_create(const KernelCacheKey& key,
                                                           const ep::ExecutionProvider& provider,
                                                           const ir::Node& node,
                                                           const std::vector<std::vector<uint64_t>>& input_shapes,
                                                           uint64_t opset);
  CacheStats stats() const { return {map_.size(), hits_, misses_}; }

 private:
  size_t capacity_;
  std::deque<KernelCacheKey> order_;  // least recently used first
  std::unordered_map<KernelCacheKey, std::shared_ptr<CachedKernel>, KernelCacheKeyHash> map_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

class EagerContext {
 public:
  // The process-wide context, created on first use.
  static EagerContext& get();
  // A context of its own (tests), with the given cache capacity.
  static std::unique_ptr<EagerContext> create(size_t cache_capacity = kKernelCacheCapacity);

  EagerResult<std::vector<Tensor>> dispatch(std::string_view op_type, std::string_view domain,
                                            const std::vector<const Tensor*>& inputs,
                                            const ir::AttributeMap& attributes, uint64_t outputs,
                                            std::optional<uint64_t> opset);
  CacheStats cache_stats() const;
  // The opset a domain resolves to without an explicit one.
  uint64_t domain_opset(std::string_view domain) const;

 private:
  EagerContext() = default;

  std::vector<std::shared_ptr<const ep::ExecutionProvider>> providers_;
  const shape_inference::ShapeInferenceRegistry* shape_registry_ = nullptr;
  mutable std::mutex cache_mu_;
  KernelCache cache_;
  mutable std::shared_mutex domains_mu_;
  std::map<std::string, uint64_t, std::less<>> domains_;
  ir::DeviceId default_device_;
};

// Renders an attribute for the cache key: equal values give equal text.
std::string attribute_key_text(const ir::AttributeValue& value);

}  // namespace ostrel::eager
