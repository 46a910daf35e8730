/*
 * Runs single operators immediately on concrete tensors. A call picks the one device its inputs
 * share, finds the provider for it, takes a kernel from a bounded cache or creates one, infers the
 * output shapes, allocates the outputs and executes. The cache is keyed by everything passed along
 * when a kernel is made, including input shapes and a text form of the attributes. Separate locks
 * guard the domain table, the cache and each cached kernel, so execution does not hold the cache
 * lock.
 */
#include "ostrel/eager/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/cpu_provider.h"
#include "ostrel/shape_inference/registry.h"
#include "ostrel/shape_inference/shape_data.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace ostrel::eager {
namespace {

constexpr const char* kMixedDeviceHint = "use .to(device) to move all inputs to the same device";

bool same_device(ir::DeviceId a, ir::DeviceId b) { return a == b; }

// The shifts of the running seed make the result depend on order, so extents 2, 3 and 3, 2
// normally hash apart.
void hash_combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

template <typename T, typename F>
std::string list_text(const std::vector<T>& items, F render) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += render(items[i]);
  }
  return out + "]";
}

// Appends the bit pattern, so values that print alike, such as NaNs with different payloads, still
// get different keys. 1.0f ends in #3f800000.
std::string float_text(float f) { return fmt::format("{}#{:08x}", f, std::bit_cast<uint32_t>(f)); }

}  // namespace

// The kind is part of the text, which keeps an integer 1 and a float 1 from sharing a cached
// kernel.
std::string attribute_key_text(const ir::AttributeValue& value) {
  using AV = ir::AttributeValue;
  if (const auto* v = value.as<AV::Int>()) return fmt::format("Int({})", v->value);
  if (const auto* v = value.as<AV::Float>()) return fmt::format("Float({})", float_text(v->value));
  if (const auto* v = value.as<AV::String>()) return fmt::format("String({})", support::debug_str(v->value));
  if (const auto* v = value.as<AV::Ints>()) return fmt::format("Ints({})", support::debug_list(v->value));
  if (const auto* v = value.as<AV::Floats>()) return fmt::format("Floats({})", list_text(v->value, float_text));
  if (const auto* v = value.as<AV::Strings>()) return fmt::format("Strings({})", support::debug_str_list(v->value));
  // Eager calls only carry the kinds above; anything else keys by identity.
  return fmt::format("Other({}@{})", value.v.index(), static_cast<const void*>(&value));
}

size_t KernelCacheKeyHash::operator()(const KernelCacheKey& key) const {
  size_t seed = 0;
  std::hash<std::string> hs;
  hash_combine(seed, hs(key.op_type));
  hash_combine(seed, hs(key.domain));
  hash_combine(seed, std::hash<uint64_t>()(key.opset));
  for (const auto& shape : key.input_shapes) {
    // Mixing in the rank marks where each shape ends: [2], [3] feeds 1, 2, 1, 3 while [2, 3] feeds
    // 2, 2, 3.
    hash_combine(seed, shape.size());
    for (uint64_t e : shape) hash_combine(seed, std::hash<uint64_t>()(e));
  }
  for (uint8_t d : key.input_dtypes) hash_combine(seed, d);
  // Order matters here, so the attributes must already be sorted; dispatch does that when it
  // builds the key.
  for (const auto& [name, text] : key.attributes) {
    hash_combine(seed, hs(name));
    hash_combine(seed, hs(text));
  }
  hash_combine(seed, std::hash<uint64_t>()(key.outputs));
  hash_combine(seed, hs(key.device.device_type.label()));
  hash_combine(seed, key.device.index);
  return seed;
}

// Takes no lock itself; dispatch calls it with cache_mu_ held. `key` must describe the same node,
// shapes and opset as the other arguments, since on a hit those are ignored.
EagerResult<std::shared_ptr<CachedKernel>> KernelCache::get_or_create(
    const KernelCacheKey& key, const ep::ExecutionProvider& provider, const ir::Node& node,
    const std::vector<std::vector<uint64_t>>& input_shapes, uint64_t opset) {
  if (auto it = map_.find(key); it != map_.end()) {
    ++hits_;
    // A hit moves the key to the back, so the front of order_ is the least recently used entry.
    // The search is linear in the number of cached kernels.
    auto pos = std::find(order_.begin(), order_.end(), key);
    if (pos != order_.end()) order_.erase(pos);
    order_.push_back(key);
    return it->second;
  }
  // Counted before creation, so a failed attempt is also a miss. Failures are not cached, and the
  // next identical call asks the provider again.
  ++misses_;
  auto kernel = provider.create_kernel(node, input_shapes, opset);
  if (!kernel) {
    // Only the provider's "no kernel for this op" answer becomes NoKernel with the operator's
    // identity; other failures are passed on wrapped.
    if (kernel.error().is<ep::EpError::NoEpForOp>()) return tl::unexpected(EagerError::NoKernel{key.op_type, key.domain, key.device});
    return tl::unexpected(EagerError::Kernel{kernel.error()});
  }
  auto cached = std::make_shared<CachedKernel>();
  cached->kernel = std::move(*kernel);
  map_.emplace(key, cached);
  order_.push_back(key);
  // Evicts from the least recently used end. With capacity 2, a third kernel pushes out the
  // oldest; with capacity 0 even the new entry goes, yet the caller can still use it through the
  // shared pointer `cached`.
  while (map_.size() > capacity_ && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  return cached;
}

std::unique_ptr<EagerContext> EagerContext::create(size_t cache_capacity) {
  std::unique_ptr<EagerContext> ctx(new EagerContext());
  auto cpu = cpu::create_cpu_provider();
  if (!cpu) {
    throw support::InternalError(
        fmt::format("failed to initialize eager context: {}", EagerError(EagerError::Kernel{cpu.error()}).debug()));
  }
  // Read before the provider is moved into the list on the next line.
  ctx->default_device_ = (*cpu)->device();
  ctx->providers_.push_back(std::move(*cpu));
  ctx->cache_ = KernelCache(cache_capacity);
  ctx->domains_ = {{"", kLatestOnnxOpset}, {"ai.onnx.ml", 3}, {"com.microsoft", 1}};
  ctx->shape_registry_ = &shape_inference::ShapeInferenceRegistry::builtin();
  return ctx;
}

EagerContext& EagerContext::get() {
  // Initialization of a function-local static is thread-safe and happens once; if create() throws,
  // the next call tries again.
  static const std::unique_ptr<EagerContext> context = create();
  return *context;
}

uint64_t EagerContext::domain_opset(std::string_view domain) const {
  std::shared_lock lock(domains_mu_);
  auto it = domains_.find(domain);
  // An unregistered domain falls back to the latest ONNX opset instead of failing.
  return it == domains_.end() ? kLatestOnnxOpset : it->second;
}

CacheStats EagerContext::cache_stats() const {
  std::lock_guard lock(cache_mu_);
  return cache_.stats();
}

// Checks run from cheap to costly, and each failure returns before the next stage. Outputs are
// allocated only after a kernel exists and every inferred shape is concrete, so a refused call
// does no numeric work.
EagerResult<std::vector<Tensor>> EagerContext::dispatch(std::string_view op_type, std::string_view domain,
                                                        const std::vector<const Tensor*>& inputs,
                                                        const ir::AttributeMap& attributes, uint64_t outputs,
                                                        std::optional<uint64_t> opset) {
  if (outputs == 0) return tl::unexpected(EagerError::InvalidOutputCount{});
  const uint64_t resolved = opset ? *opset : domain_opset(domain);

  // One device for every input, each listed once in order of appearance.
  std::vector<ir::DeviceId> devices;
  for (const Tensor* t : inputs) {
    if (std::none_of(devices.begin(), devices.end(), [&](ir::DeviceId d) { return same_device(d, t->device()); }))
      devices.push_back(t->device());
  }
  if (devices.size() > 1) return tl::unexpected(EagerError::MixedDeviceInputs{devices, kMixedDeviceHint});
  // Without inputs nothing names a device, so the CPU provider's device is used.
  const ir::DeviceId device = devices.empty() ? default_device_ : devices[0];
  std::shared_ptr<const ep::ExecutionProvider> provider;
  for (const auto& p : providers_) {
    if (same_device(p->device(), device)) {
      provider = p;
      break;
    }
  }
  if (!provider) return tl::unexpected(EagerError::NoEpForDevice{device});

  // The output count was checked to be non-zero; a count past the id space
  // cannot name its outputs.
  if (outputs > UINT32_MAX - inputs.size()) {
    // With 2 inputs, 4294967293 outputs still pass and 4294967294 are refused. The comparison
    // subtracts rather than adds, so a huge `outputs` cannot wrap around it.
    return tl::unexpected(EagerError::ShapeInference{std::string(op_type), std::string(domain),
                                                     fmt::format("{} outputs exceed the value id space", outputs)});
  }
  const ir::Node node = build_eager_node(op_type, domain, attributes, inputs.size(), static_cast<size_t>(outputs));

  // Holds the resolved opset, so passing the domain's default explicitly hits the same entry as
  // leaving it out.
  KernelCacheKey key{std::string(op_type), std::string(domain), resolved, {}, {}, {}, outputs, device};
  std::vector<std::vector<uint64_t>> input_shapes;
  for (const Tensor* t : inputs) {
    input_shapes.push_back(t->shape());
    key.input_dtypes.push_back(static_cast<uint8_t>(t->dtype()));
  }
  // Copied, not moved, because input_shapes is still handed to the kernel factory below.
  key.input_shapes = input_shapes;
  for (const auto& [name, value] : attributes) key.attributes.emplace_back(name, attribute_key_text(value));
  // Gives equal attribute sets equal keys whatever order the map yields them in.
  std::sort(key.attributes.begin(), key.attributes.end());

  std::shared_ptr<CachedKernel> cached;
  {
    // A kernel factory that throws leaves the cache as it was: nothing was
    // inserted and the lock is released on the way out.
    std::lock_guard lock(cache_mu_);
    // The lock spans kernel creation, so two threads cannot build the same kernel twice, but calls
    // for other operators wait meanwhile.
    auto got = cache_.get_or_create(key, *provider, node, input_shapes, resolved);
    if (!got) return tl::unexpected(got.error());
    // This reference keeps the kernel alive after the lock is released, even if another thread
    // evicts the entry before it runs.
    cached = std::move(*got);
  }

  // Shape inference of the single node; small integer inputs on the CPU
  // give their values, so value-dependent rules resolve.
  shape_inference::OpsetImports imports{{std::string(domain), resolved}};
  std::vector<shape_inference::InferredValue> records(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& t = *inputs[i];
    shape_inference::InferredTensorType type;
    type.dtype = t.dtype();
    for (uint64_t e : t.shape()) {
      // Dimension constants are signed, so a larger extent would turn negative in the cast below.
      if (e > static_cast<uint64_t>(INT64_MAX)) {
        return tl::unexpected(EagerError::ShapeInference{std::string(op_type), std::string(domain),
                                                         fmt::format("input {} extent {} exceeds i64", i, e)});
      }
      type.shape.push_back(shape_inference::DimExpr::constant(static_cast<int64_t>(e)));
    }
    records[i].tensor_type = std::move(type);
    // Host bytes are read only for CPU device 0; other inputs contribute type and shape alone.
    if (t.device() == ir::DeviceId{ir::DeviceType::Cpu, 0}) {
      records[i].known_values = shape_inference::ShapeData::from_tensor_bytes(t.dtype(), t.shape(), t.host_bytes());
    }
  }
  shape_inference::ShapeInferenceState state(ir::SymbolId{0});
  auto inferred = shape_inference::infer_node_shapes(*shape_registry_, node, imports, std::move(records), false, state);
  if (!inferred) return tl::unexpected(EagerError::ShapeInferEngine{inferred.error()});

  auto refuse = [&](std::string reason) {
    return tl::unexpected(EagerError::ShapeInference{std::string(op_type), std::string(domain), std::move(reason)});
  };
  std::vector<std::pair<ir::DataType, std::vector<uint64_t>>> specs;
  // Validates all outputs before the first is allocated, so a bad second output does not waste
  // storage on the first.
  for (size_t i = 0; i < inferred->size(); ++i) {
    const auto& out = (*inferred)[i];
    if (!out.tensor_type) {
      return refuse(fmt::format("no shape-inference rule resolved output {} (kernel-provided fallback is DEFERRED, "
                                "EAGER.md \xC2\xA7" "9.2)",
                                i));
    }
    // An element type inference could not name has no storage to allocate.
    if (out.tensor_type->dtype == ir::DataType::Undefined) {
      return refuse(fmt::format("output {} has no inferred element type", i));
    }
    std::vector<uint64_t> extents;
    for (size_t a = 0; a < out.tensor_type->shape.size(); ++a) {
      auto c = out.tensor_type->shape[a].as_constant();
      if (!c) return refuse(fmt::format("output {} axis {} is symbolic, not allocatable", i, a));
      // Must come before the cast, which would turn -1 into an enormous extent.
      if (*c < 0) return refuse(fmt::format("output {} axis {} has a negative extent {}", i, a, *c));
      extents.push_back(static_cast<uint64_t>(*c));
    }
    specs.emplace_back(out.tensor_type->dtype, std::move(extents));
  }

  std::vector<Tensor> results;
  results.reserve(specs.size());
  for (auto& [dtype, extents] : specs) {
    auto t = Tensor::zeros_in(provider, dtype, std::move(extents));
    // Returning here also destroys the outputs allocated so far.
    if (!t) return tl::unexpected(EagerError::Kernel{t.error()});
    results.push_back(std::move(*t));
  }

  std::vector<ep::TensorView> in_views;
  in_views.reserve(inputs.size());
  for (const Tensor* t : inputs) {
    in_views.push_back(ep::TensorView::contiguous(t->data(), t->buffer_len(), t->dtype(), t->shape(), device));
  }
  std::vector<ep::TensorViewMut> out_views;
  out_views.reserve(results.size());
  // The views hold raw pointers into `results`, which must stay unchanged until execution ends.
  for (Tensor& t : results) {
    out_views.push_back(ep::TensorViewMut::contiguous(t.data(), t.buffer_len(), t.dtype(), t.shape(), device));
  }
  {
    // Calls that share a cached kernel execute one at a time, while different kernels can run in
    // parallel.
    std::lock_guard lock(cached->mu);
    // On failure the outputs are dropped, so the caller never sees partly written tensors.
    if (auto r = cached->kernel->execute(in_views, out_views); !r) return tl::unexpected(EagerError::Kernel{r.error()});
  }
  return results;
}

}  // namespace ostrel::eager
