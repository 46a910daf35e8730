/*
 * Keeps each node's kernels in a small list of variants, keyed by the concrete input shapes, and
 * fills that list on a miss. Resolution tries an exact match first, then a kernel of the same node
 * that accepts other extents, and only then has the provider claim and create one. Each use takes
 * a stamp from one shared counter, and the lowest stamp decides which variant gives way. Storing
 * or dropping a variant also advances a generation, by which holders of variant pointers can tell
 * that theirs may be stale.
 */
#include "ostrel/session/executor/kernel_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrel/session/record_utils.h"
#include "ostrel/tracer/profile.h"

namespace ostrel::session {

namespace {

// Shapes [2,3], [] and [5] become 2,2,3,0,1,5. The leading rank keeps the list unambiguous:
// [2],[3] gives 1,2,1,3 instead. Clearing keeps the capacity, so overwriting a variant of similar
// size need not allocate.
void encode_shapes(std::span<const std::vector<uint64_t>> shapes, std::vector<uint64_t>& out) {
  out.clear();
  for (const std::vector<uint64_t>& dims : shapes) {
    out.push_back(dims.size());
    out.insert(out.end(), dims.begin(), dims.end());
  }
}

// Every extent and every slot's rank, so that shapes with the same extents
// split differently over the slots hash apart.
uint64_t hash_shapes(std::span<const std::vector<uint64_t>> shapes) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ shapes.size();
  auto mix = [&](uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  for (const std::vector<uint64_t>& dims : shapes) {
    mix(dims.size());
    for (uint64_t d : dims) mix(d);
  }
  return h;
}

// Stamps are unique: the least recently used variant is one entry.
std::vector<KernelCache::Variant>::iterator least_recent(std::vector<KernelCache::Variant>& variants) {
  // The list must not be empty, since callers dereference or erase the result; both check the size
  // before they call.
  return std::min_element(variants.begin(), variants.end(),
                          [](const KernelCache::Variant& a, const KernelCache::Variant& b) { return a.stamp < b.stamp; });
}

}  // namespace

bool KernelCache::Variant::holds(std::span<const std::vector<uint64_t>> input_shapes) const {
  size_t at = 0;
  for (const std::vector<uint64_t>& dims : input_shapes) {
    // The subtraction cannot wrap: `at` moves forward only after this test has shown that the rank
    // and all its extents fit. The room is checked before extents[at] is read.
    if (extents.size() - at < dims.size() + 1 || extents[at] != dims.size() ||
        !std::equal(dims.begin(), dims.end(), extents.begin() + at + 1))
      return false;
    at += dims.size() + 1;
  }
  // Leftover entries mean the variant has more slots: stored 2,2,3,0 against the single shape
  // [2,3] stops at 3 of 4 and is no match.
  return at == extents.size();
}

bool KernelCache::Variant::serves(std::span<const std::vector<uint64_t>> input_shapes,
                                  std::span<const uint8_t> constant_flags) const {
  if (!any_extents) return false;
  size_t at = 0;
  for (size_t i = 0; i < input_shapes.size(); ++i) {
    const std::vector<uint64_t>& dims = input_shapes[i];
    if (extents.size() - at < dims.size() + 1 || extents[at] != dims.size()) return false;
    // Ranks must agree in every slot, extents only in constant ones. With stored 2,1,8,1,4 and
    // flags 0,1, the shapes [1,16],[4] are served, but [1,16],[5] are not. A slot beyond the end
    // of the flags counts as not constant.
    if (i < constant_flags.size() && constant_flags[i] != 0 &&
        !std::equal(dims.begin(), dims.end(), extents.begin() + at + 1))
      return false;
    at += dims.size() + 1;
  }
  return at == extents.size();
}

uint64_t KernelCache::shapes_hash(std::span<const std::vector<uint64_t>> input_shapes) {
  return hash_shapes(input_shapes);
}

KernelCache::Variant* KernelCache::lookup(ir::NodeId node, std::span<const std::vector<uint64_t>> input_shapes) {
  // Checked here as well as in the overload below, so that a node without variants costs no
  // hashing.
  if (node.index >= nodes_.size() || nodes_[node.index].empty()) return nullptr;
  return lookup(node, input_shapes, hash_shapes(input_shapes));
}

KernelCache::Variant* KernelCache::lookup(ir::NodeId node, std::span<const std::vector<uint64_t>> input_shapes,
                                          uint64_t hash) {
  if (node.index >= nodes_.size()) return nullptr;
  // The hash only filters; `holds` confirms the match, so two shape lists with the same hash
  // cannot be given each other's kernel. A hash not made by `shapes_hash` from these same shapes
  // would miss a stored variant.
  for (Variant& v : nodes_[node.index])
    if (v.shape_hash == hash && v.holds(input_shapes)) return &v;
  return nullptr;
}

// Leaves the stamp alone, so a query does not protect a variant from eviction. A variant stored
// with a null kernel reads as absent here, though `lookup` returns it.
const ep::Kernel* KernelCache::find(const KernelKey& key) const {
  if (key.node.index >= nodes_.size() || nodes_[key.node.index].empty()) return nullptr;
  const uint64_t hash = hash_shapes(key.input_shapes);
  for (const Variant& v : nodes_[key.node.index])
    if (v.shape_hash == hash && v.holds(key.input_shapes)) return v.kernel.get();
  return nullptr;
}

bool KernelCache::contains(const KernelKey& key) const { return find(key) != nullptr; }

void KernelCache::touch(const KernelKey& key) {
  if (Variant* v = lookup(key.node, key.input_shapes)) touch(*v);
}

void KernelCache::node_changed(ir::NodeId node) {
  ++generation_;
  if (node.index >= node_generations_.size()) node_generations_.resize(size_t{node.index} + 1, 0);
  // Nodes take their value from the one global counter, so a node's generation never repeats an
  // earlier one. The counter is raised before use, which leaves 0 to mean that the node has not
  // changed yet.
  node_generations_[node.index] = generation_;
}

KernelCache::Variant* KernelCache::insert(const KernelKey& key, std::shared_ptr<ep::Kernel> kernel) {
  return insert(key, std::move(kernel), hash_shapes(key.input_shapes));
}

KernelCache::Variant* KernelCache::insert(const KernelKey& key, std::shared_ptr<ep::Kernel> kernel, uint64_t hash) {
  // Needed on both paths below: overwriting changes what an old pointer refers to, and push_back
  // may move the whole list.
  node_changed(key.node);
  // Growing the outer list moves each node's list whole: the variants
  // themselves stay where they are.
  if (key.node.index >= nodes_.size()) nodes_.resize(size_t{key.node.index} + 1);
  std::vector<Variant>& variants = nodes_[key.node.index];
  if (!variants.empty() && variants.size() >= tracer::kernel_cache_variants_per_node()) {
    // A full node: the new variant takes the least recently used one's
    // place, as storing it and evicting that one would, reusing its extents'
    // storage (a decode loop makes a kernel and drops one every step).
    auto oldest = least_recent(variants);
    encode_shapes(key.input_shapes, oldest->extents);
    // The kernel must be asked before the next line moves it away. This path replaces an entry, so
    // count_ stays as it is.
    oldest->any_extents = kernel != nullptr && kernel->serves_any_extents();
    oldest->kernel = std::move(kernel);
    oldest->shape_hash = hash;
    touch(*oldest);
    return &*oldest;
  }
  const bool any_extents = kernel != nullptr && kernel->serves_any_extents();
  Variant v{{}, std::move(kernel), 0, hash, any_extents};
  encode_shapes(key.input_shapes, v.extents);
  touch(v);
  variants.push_back(std::move(v));
  ++count_;
  return &variants.back();
}

std::shared_ptr<ep::Kernel> KernelCache::kernel_serving(ir::NodeId node,
                                                        std::span<const std::vector<uint64_t>> input_shapes,
                                                        std::span<const uint8_t> constant_flags) const {
  if (node.index >= nodes_.size()) return nullptr;
  // Hashes are no help here, since the extents may differ from the stored ones. The result shares
  // ownership because storing it under a new key may overwrite the very variant it came from.
  for (const Variant& v : nodes_[node.index])
    if (v.serves(input_shapes, constant_flags)) return v.kernel;
  return nullptr;
}

const ep::Kernel* KernelCache::first_variant(ir::NodeId node) const {
  if (node.index >= nodes_.size() || nodes_[node.index].empty()) return nullptr;
  return nodes_[node.index].front().kernel.get();
}

bool KernelCache::evict_node_variants(ir::NodeId node) {
  if (node.index >= nodes_.size()) return false;
  std::vector<Variant>& variants = nodes_[node.index];
  const uint64_t limit = tracer::kernel_cache_variants_per_node();
  bool dropped = false;
  // With a limit of 4 and six variants, the two with the lowest stamps go. `insert` already
  // replaces in place at the limit, so this has work only when the list is longer than the current
  // limit.
  while (variants.size() > limit) {
    variants.erase(least_recent(variants));
    --count_;
    node_changed(node);
    dropped = true;
  }
  return dropped;
}

SessionResult<KernelKey> resolve_kernel_handler(KernelCache& cache, KernelRequest&& request,
                                                uint64_t& readiness_epoch,
                                                const std::shared_ptr<ep::ExecutionProvider>& provider,
                                                KernelCache::Variant** variant) {
  const ir::Node& node = *request.node;
  // The shapes are moved out of the request, so everything below must read them from the key.
  KernelKey key{request.node_id, std::move(request.input_shapes)};
  const uint64_t hash = KernelCache::shapes_hash(key.input_shapes);
  if (KernelCache::Variant* hit = cache.lookup(key.node, key.input_shapes, hash)) {
    cache.touch(*hit);
    if (variant != nullptr) *variant = hit;
    return key;
  }
  if (cache.misses == std::numeric_limits<uint64_t>::max())
    return fail(ep::EpError::kernel_failed(
        "kernel cache miss counter exhausted; refusing to wrap provider artifact readiness"));
  if (readiness_epoch == std::numeric_limits<uint64_t>::max())
    return fail(ep::EpError::kernel_failed(
        "executor artifact readiness epoch space exhausted; refusing to wrap and authorize an ABA-stale provider "
        "artifact"));
  // (Nothing since the lookup above changed the cache: the key is new. Its
  // fresh stamp is the newest, so eviction keeps it and a second touch
  // would change no order. Eviction moves the node's variants only when the
  // limit is below the node's count, which a node kept to the limit never
  // is.)
  auto store = [&](std::shared_ptr<ep::Kernel> kernel) {
    KernelCache::Variant* stored = cache.insert(key, std::move(kernel), hash);
    ++cache.misses;
    // Erasing shifts the variants behind the gap, so the pointer from `insert` has to be looked up
    // again.
    if (cache.evict_node_variants(request.node_id)) stored = cache.lookup(key.node, key.input_shapes, hash);
    if (variant != nullptr) *variant = stored;
  };
  // A kept kernel is not created again: the provider's artifacts stay ready.
  if (std::shared_ptr<ep::Kernel> kept = cache.kernel_serving(key.node, key.input_shapes, request.constant_flags)) {
    // This path returns without advancing readiness_epoch. `store` counts it as a miss, and `kept`
    // then counts it separately.
    store(std::move(kept));
    ++cache.kept;
    return key;
  }
  // Only computed here and written back after the kernel is stored, so a failed claim, creation or
  // preparation leaves the epoch, the miss count and the variants unchanged.
  const uint64_t next_epoch = readiness_epoch + 1;

  std::shared_ptr<void> sibling_state;
  // Taken before the new kernel is stored, because storing may replace the sibling that `first`
  // points to.
  if (const ep::Kernel* first = cache.first_variant(request.node_id)) sibling_state = first->shared_state();

  std::vector<ir::Shape>& dims = cache.claim_dims;
  shapes_to_static_dims(key.input_shapes, dims);
  std::vector<ir::TensorLayout>& layouts = cache.claim_layouts;
  layouts.resize(dims.size());
  auto claim = provider->claim_node(node, request.opset, dims, request.input_dtypes, layouts);
  if (!claim) return fail(claim.error());
  if (const std::string* reason = claim->reason())
    return fail(unsupported_op_for_node(node, request.node_id, request.opset, provider->name(), *reason));

  auto created = provider->create_kernel_with_context(request.context, node, key.input_shapes, request.opset);
  if (!created) {
    // This one error is reworded to name the node and provider; other creation errors pass through
    // unchanged.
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
  // A kernel that took over its sibling's state skips both preparation and the kernel setting. One
  // that had no sibling state, or declined it, goes through both.
  if (!adopted) {
    if (auto r = kernel->prepare(request.constant_inputs, provider); !r) return fail(r.error());
    if (cache.kernel_setting) {
      if (auto r = kernel->apply_kernel_setting(*cache.kernel_setting); !r) return fail(r.error());
    }
  }
  kernel->set_static_shapes(request.static_shapes);

  // Configuration has to be finished by now: `insert` asks the kernel once whether it serves any
  // extents and keeps that answer for later searches.
  store(std::move(kernel));
  readiness_epoch = next_epoch;
  return key;
}

}  // namespace ostrel::session
