// The executor's kernel cache: compiled kernels per node and concrete input
// shapes, a bounded number of variants per node (least recently used out),
// and handler resolution, which claims and creates a kernel on a miss.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ep_api/kernel.h"
#include "ostrel/ir/graph.h"
#include "ostrel/session/session_error.h"

namespace ostrel::session {

// One variant: the node and the extents of each input slot (an omitted
// input and a rank-0 input both give an empty list).
struct KernelKey {
  ir::NodeId node;
  std::vector<std::vector<uint64_t>> input_shapes;
  auto operator<=>(const KernelKey&) const = default;
  bool operator==(const KernelKey&) const = default;
};

class KernelCache {
 public:
  // One cached kernel of a node, with the stamp of its last use.
  struct Variant {
    // Slot after slot, the slot's rank and then its extents: one list to
    // compare, and one to overwrite when a new variant takes this one's
    // place, however many inputs the node has.
    std::vector<uint64_t> extents;
    std::shared_ptr<ep::Kernel> kernel;
    uint64_t stamp = 0;
    // Of the shapes: a search compares it first, so a miss reads no
    // variant's extents.
    uint64_t shape_hash = 0;
    // The kernel's own answer, kept: it serves any extents of these ranks.
    bool any_extents = false;
    // Whether this variant's shapes are `input_shapes`.
    bool holds(std::span<const std::vector<uint64_t>> input_shapes) const;
    // Whether its kernel serves `input_shapes`: one that serves any extents,
    // made for the same ranks and for the same extents of every constant
    // slot (a nonzero byte of `constant_flags`).
    bool serves(std::span<const std::vector<uint64_t>> input_shapes, std::span<const uint8_t> constant_flags) const;
  };

  KernelCache() = default;
  KernelCache(const KernelCache&) = delete;
  KernelCache& operator=(const KernelCache&) = delete;

  std::optional<uint32_t> kernel_setting;
  std::atomic<uint64_t> next_stamp{0};
  uint64_t misses = 0;
  // Of the misses, those served by a kernel already made for other extents.
  uint64_t kept = 0;
  // A miss's claim arguments, kept from miss to miss for their storage.
  std::vector<ir::Shape> claim_dims;
  std::vector<ir::TensorLayout> claim_layouts;

  size_t size() const { return count_; }
  // Moves on whenever a kernel is stored or dropped.
  uint64_t generation() const { return generation_; }
  // The value `generation()` had when the node's variants last changed: a
  // pointer to one of them stays valid while this is unchanged, whatever
  // happens to other nodes' variants.
  uint64_t node_generation(ir::NodeId node) const {
    return node.index < node_generations_.size() ? node_generations_[node.index] : 0;
  }
  const ep::Kernel* find(const KernelKey& key) const;
  // The variant stored under the node and shapes, or null. The pointer stays
  // valid until the node's variants change.
  Variant* lookup(ir::NodeId node, std::span<const std::vector<uint64_t>> input_shapes);
  // The same, given the shapes' hash (`shapes_hash`).
  Variant* lookup(ir::NodeId node, std::span<const std::vector<uint64_t>> input_shapes, uint64_t hash);
  static uint64_t shapes_hash(std::span<const std::vector<uint64_t>> input_shapes);
  bool contains(const KernelKey& key) const;
  // Records a use of the key; an absent key is ignored.
  void touch(const KernelKey& key);
  void touch(Variant& variant) { variant.stamp = next_stamp.fetch_add(1, std::memory_order_relaxed); }
  // Stores the kernel under a key the cache does not hold (its caller has
  // just missed it), with a fresh stamp.
  // The stored variant is returned.
  Variant* insert(const KernelKey& key, std::shared_ptr<ep::Kernel> kernel);
  Variant* insert(const KernelKey& key, std::shared_ptr<ep::Kernel> kernel, uint64_t hash);
  // A kernel of the node's variants that serves these shapes (see
  // `Variant::serves`), or null.
  std::shared_ptr<ep::Kernel> kernel_serving(ir::NodeId node, std::span<const std::vector<uint64_t>> input_shapes,
                                             std::span<const uint8_t> constant_flags) const;
  // One variant of the node still cached (the one whose state a new variant
  // may adopt), or null.
  const ep::Kernel* first_variant(ir::NodeId node) const;
  // Trims the node's variants to the per-process limit, oldest use first.
  // True when it dropped any.
  bool evict_node_variants(ir::NodeId node);

 private:
  // Per node index, the node's variants in creation order: a lookup compares
  // the shapes of at most a few variants instead of searching every key.
  std::vector<std::vector<Variant>> nodes_;
  std::vector<uint64_t> node_generations_;
  size_t count_ = 0;
  uint64_t generation_ = 0;

  void node_changed(ir::NodeId node);
};

// What resolution needs besides the cache and the node.
struct KernelRequest {
  ir::NodeId node_id;
  const ir::Node* node = nullptr;
  std::vector<std::vector<uint64_t>> input_shapes;
  // The lists below are the caller's, read during the call.
  std::span<const ir::DataType> input_dtypes;
  // One byte per input slot, 1 for an initializer input.
  std::span<const uint8_t> constant_flags;
  std::span<const std::optional<ep::ConstantInput>> constant_inputs;
  uint64_t opset = 0;
  bool static_shapes = true;
  ep::KernelBuildContext context;
};

// The cached variant for the request's key, or a new one: claimed by the
// provider, created, configured, stored, and the node's older variants
// evicted beyond the limit. `readiness_epoch` advances on every creation.
// A kernel of the node that serves the new shapes is stored under the new
// key instead of a created one.
// `variant`, when given, receives the variant's entry (valid until the
// node's variants change).
SessionResult<KernelKey> resolve_kernel_handler(KernelCache& cache, KernelRequest&& request,
                                                uint64_t& readiness_epoch,
                                                const std::shared_ptr<ep::ExecutionProvider>& provider,
                                                KernelCache::Variant** variant = nullptr);

}  // namespace ostrel::session
