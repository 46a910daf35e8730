#include "ostrel/ep_cpu/cpu_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/claim.h"
#include "ostrel/ep_cpu/cpu_transformers.h"
#include "support/checked.h"
#include "ostrel/ep_cpu/cpu_env.h"
#include "ostrel/ep_cpu/cpu_kernel_registry.h"
#include "ostrel/parallel/decode_pool/budget.h"
#include "ostrel/ep_cpu/gemm/matmul.h"
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/gemm/transposed_weight_cache.h"
#include "ostrel/ep_cpu/conv_attrs.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ir/domain.h"
#include "ostrel/ir/product_ops.h"
#include "ostrel/ep_cpu/kernels/quant/matmul_nbits.h"
#include "ostrel/ep_cpu/node_view.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu {
namespace {

tl::unexpected<ep::EpError> fail(std::string message) { return ep::kernel_failed(std::move(message)); }

}  // namespace

CpuExecutionProvider::CpuExecutionProvider() : CpuExecutionProvider(make_host_allocator()) {}

CpuExecutionProvider::CpuExecutionProvider(std::shared_ptr<HostAllocator> allocator)
    : table_(build_cpu_kernel_registry()), allocator_(std::move(allocator)) {}

std::string CpuExecutionProvider::name() const { return std::string(kCpuProviderName); }

ir::DeviceId CpuExecutionProvider::device() const { return device_; }

ep::EpResult<void> CpuExecutionProvider::init(const std::map<std::string, std::string>&) {
  // The decode scheduler settings (placement, affinity) are the start-up
  // settings that can be wrong; their message is reported unchanged and the
  // provider stays uninitialised. The decode budget is applied once.
  if (auto error = decode::apply_cpu_decode_budget()) return fail(*error);
  initialized_.store(true, std::memory_order_release);
  return {};
}

ep::EpResult<std::shared_ptr<CpuExecutionProvider>> create_cpu_provider(
    const std::map<std::string, std::string>& options) {
  auto cpu = std::make_shared<CpuExecutionProvider>();
  if (auto r = cpu->init(options); !r) return tl::unexpected(r.error());
  return cpu;
}

std::shared_ptr<CpuExecutionProvider> shared_host_provider() {
  static const std::shared_ptr<CpuExecutionProvider> provider = [] {
    auto cpu = std::make_shared<CpuExecutionProvider>();
    (void)cpu->init({});
    return cpu;
  }();
  return provider;
}

ep::EpResult<void> CpuExecutionProvider::shutdown() {
  initialized_.store(false, std::memory_order_release);
  return {};
}

ep::EpResult<ep::ClaimOutcome> CpuExecutionProvider::claim_node(const ir::Node& node, uint64_t opset,
                                                                std::span<const ir::Shape> input_shapes,
                                                                std::span<const ir::DataType> input_dtypes,
                                                                std::span<const ir::TensorLayout>) const {
  return claim_node_with_table(table_, node, opset, input_shapes, input_dtypes);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> CpuExecutionProvider::create_kernel(const ir::Node& node,
                                                                              ep::KnownInputShapes input_shapes,
                                                                              uint64_t opset) const {
  const ep::KernelFactory* factory = table_.resolve(node.op_type, node.domain, opset);
  if (factory == nullptr)
    return tl::unexpected(ep::EpError(ep::EpError::NoEpForOp{
        node.domain.empty() ? std::string("ai.onnx") : node.domain, node.op_type, opset}));
  // A node that carries its version is read as it is.
  if (node.version || opset >= (uint64_t{1} << 63)) return factory->build(node, input_shapes);
  // The versioned copy is assigned over one kept per thread: its strings,
  // lists and attribute entries reuse their storage, where a fresh copy of
  // every node allocated each of them again (a first run of a graph with
  // symbolic shapes creates thousands of kernels). Only nodes of plain
  // attributes: the kept copy would otherwise hold tensor bytes or a body
  // after the node is gone. A factory never creates kernels itself; a
  // nested call still gets a copy of its own.
  thread_local ep::KernelNodeInfo kept;
  thread_local bool kept_in_use = false;
  using Attr = ir::AttributeValue;
  const bool plain = std::all_of(node.attributes.begin(), node.attributes.end(), [](const auto& entry) {
    const Attr& a = entry.second;
    return a.is<Attr::Int>() || a.is<Attr::Float>() || a.is<Attr::String>() || a.is<Attr::Ints>() ||
           a.is<Attr::Floats>() || a.is<Attr::Strings>();
  });
  if (kept_in_use || !plain) {
    ep::KernelNodeInfo info = node;
    info.version = static_cast<int64_t>(opset);
    return factory->build(info, input_shapes);
  }
  kept_in_use = true;
  struct Release {
    ~Release() { kept_in_use = false; }
  } release;
  kept = node;
  kept.version = static_cast<int64_t>(opset);
  return factory->build(kept, input_shapes);
}

ep::EpResult<ep::DeviceBuffer> CpuExecutionProvider::allocate(uint64_t bytes, uint64_t alignment) const {
  if (alignment - 1 >= (alignment ^ (alignment - 1))) return tl::unexpected(ep::EpError(ep::EpError::AlignmentError{}));
  auto p = allocator_->allocate(bytes, alignment);
  if (!p)
    return fail(fmt::format("{}: could not allocate {} bytes aligned to {}: {}", kCpuProviderName, bytes, alignment,
                            p.error().message()));
  return ep::DeviceBuffer::from_raw_parts(*p, device_, bytes, alignment);
}

ep::EpResult<void> CpuExecutionProvider::deallocate(ep::DeviceBuffer buffer) const {
  // Buffers the provider does not own are refused as errors: a refusal here
  // may run on a teardown path that must not unwind.
  if (buffer.device() != device_)
    return fail(fmt::format("{}: refusing to deallocate a buffer from device {}", kCpuProviderName,
                            ir::debug(buffer.device())));
  switch (buffer.form()) {
    case ep::DeviceBuffer::Form::Borrowed:
      return {};
    case ep::DeviceBuffer::Form::OwningAllocation:
    case ep::DeviceBuffer::Form::BoundOwner:
      // Dropping the buffer releases it through the binding layer's owner.
      return fail(fmt::format(
          "{}: refusing to deallocate a binding-issued buffer; it is released through the memory binding layer",
          kCpuProviderName));
    case ep::DeviceBuffer::Form::Raw:
      break;
  }
  const uint64_t len = buffer.len(), alignment = buffer.alignment();
  void* p = std::move(buffer).into_raw();
  if (p != nullptr) allocator_->release(p, len, alignment);
  return {};
}

ep::EpResult<void> CpuExecutionProvider::copy(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst,
                                              uint64_t len) const {
  if (src.device() != device_) return fail("cpu_ep::copy: foreign src buffer");
  if (dst.device() != device_) return fail("cpu_ep::copy: foreign dst buffer");
  if (len > src.len() || len > dst.len())
    return fail(fmt::format("cpu_ep::copy: size {} exceeds src {} or dst {}", len, src.len(), dst.len()));
  // memmove: the same bytes as a plain copy, and still correct should a
  // caller hand in overlapping regions.
  if (len != 0) std::memmove(dst.ptr(), src.ptr(), static_cast<size_t>(len));
  return {};
}

ep::EpResult<uint64_t> CpuExecutionProvider::copy_async(const ep::DeviceBuffer& src, const ep::DeviceBuffer& dst,
                                                        uint64_t len) const {
  auto r = copy(src, dst, len);
  if (!r) return tl::unexpected(r.error());
  return uint64_t{0};
}

std::vector<std::pair<uint64_t, uint64_t>> host_upload_chunks(uint64_t len, uint64_t threshold, uint64_t workers) {
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  if (len == 0 || threshold == 0 || len < threshold) return chunks;
  const uint64_t c = std::min<uint64_t>(std::max<uint64_t>(workers, 1), 8);
  if (c < 2) return chunks;
  const uint64_t size = len / c + (len % c != 0 ? 1 : 0);
  for (uint64_t begin = 0; begin < len;) {
    const uint64_t end = len - begin > size ? begin + size : len;
    chunks.emplace_back(begin, end);
    begin = end;
  }
  return chunks;
}

ep::EpResult<void> CpuExecutionProvider::upload(std::span<const uint8_t> host, uint64_t len,
                                                const ep::DeviceBuffer& dst) const {
  if (!ep::is_host_addressable(dst.device()))
    return fail(fmt::format("{}: host upload is not implemented for device {}", kCpuProviderName,
                            ir::debug(dst.device())));
  if (len > dst.len())
    return fail(fmt::format("{}: host upload of {} bytes exceeds destination {} bytes", kCpuProviderName, len,
                            dst.len()));
  if (len > host.size())
    return fail(fmt::format("{}: host upload of {} bytes exceeds source {} bytes", kCpuProviderName, len, host.size()));
  if (len == 0) return {};
  auto* out = static_cast<uint8_t*>(dst.ptr());
  const uint64_t threshold = env::host_copy_parallel_min_bytes();
  if (threshold == 0 || len < threshold) {
    std::memcpy(out, host.data(), static_cast<size_t>(len));
    return {};
  }
  const uint64_t workers = process_task_pool().thread_count();
  auto chunks = host_upload_chunks(len, threshold, workers);
  if (chunks.empty()) {
    std::memcpy(out, host.data(), static_cast<size_t>(len));
    return {};
  }
  const uint8_t* in = host.data();
  parallel_for(chunks.size(), 1, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) {
      auto [b, e] = chunks[i];
      std::memcpy(out + b, in + b, static_cast<size_t>(e - b));
    }
  });
  return {};
}

namespace {

// The constant B, scales and zero points of MatMulNBits nodes, gathered as
// the build hands them over one at a time, keyed by owner and node.
struct NBitsPending {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint32_t>, std::array<std::optional<ep::ConstantInput>, 4>> nodes;
};

NBitsPending& nbits_pending() {
  static NBitsPending* pending = new NBitsPending();
  return *pending;
}

bool node_has_input(const ir::Node& node, size_t i) { return i < node.inputs.size() && node.inputs[i].has_value(); }

// Once a node's B, scales and (when it has them) zero points are all in,
// a kernel of the node makes the forms its later kernels share. Nodes with
// group indices read no shared form.
bool prepare_nbits_input(const CpuExecutionProvider& provider, const ir::Node& node, size_t input,
                         const ep::ConstantInput& weight) {
  if (input < 1 || input > 3 || weight.weight_owner == 0 || node_has_input(node, 4)) return false;
  const bool has_zp = node_has_input(node, 3);
  std::array<std::optional<ep::ConstantInput>, 4> inputs;
  {
    NBitsPending& pending = nbits_pending();
    std::lock_guard lock(pending.mu);
    const auto key = std::make_pair(weight.weight_owner, node.id.index);
    auto& slot = pending.nodes[key];
    slot[input] = weight;
    if (!slot[1] || !slot[2] || (has_zp && !slot[3])) return false;
    inputs = std::move(slot);
    pending.nodes.erase(key);
  }
  // A kernel as the node's runs get them (the factory reads the settings).
  auto kernel = provider.create_kernel(node, {}, 1);
  if (!kernel) return false;
  const auto* nb = (*kernel)->as_any().get<MatMulNBitsKernel>();
  if (nb == nullptr || !(*kernel)->prepare(inputs, nullptr)) return false;
  nb->prepare_shared_forms(inputs, has_zp);
  return true;
}

}  // namespace

bool CpuExecutionProvider::prepare_constant_weight(const ir::Node& node, size_t input,
                                                   const ep::ConstantInput& weight) const {
  if (node.op_type == "MatMulNBits" && node.domain == "com.microsoft")
    return prepare_nbits_input(*this, node, input, weight);
  const auto product = ir::product_op(node);
  if (product != ir::ProductOp::MatMul && product != ir::ProductOp::FusedMatMulBias) return false;
  if (input != 1 || weight.weight_owner == 0 || weight.shape.size() != 2) return false;
  const uint64_t k = weight.shape[0], n = weight.shape[1];
  const uint64_t elem = weight.dtype == ir::DataType::Float32 ? 4 : weight.dtype == ir::DataType::Float16 ? 2 : 0;
  auto need = support::checked_product({k, n, elem});
  if (elem == 0 || !need || weight.bytes.size() < *need) return false;
  const WeightIdentity identity{weight.weight_owner, weight.weight_key};
  if (weight.dtype == ir::DataType::Float32) {
    const std::span<const float> data(reinterpret_cast<const float*>(weight.bytes.data()), k * n);
    // A decode loop's single-row products stream the panels from its first
    // step on, whether the weight keeps its bytes or not and whatever twin
    // it has (the same sums in every case).
    if (weight.single_rows && k * n <= kTransposedRowsElements)
      return cache_single_row_packed_weight(identity, data, k, n);
    // A transpose the session holds anyway is read in place of a copy.
    if (weight.transposed.size() == *need &&
        reinterpret_cast<uintptr_t>(weight.transposed.data()) % alignof(float) == 0) {
      lend_transposed_weight(identity, k, n, {reinterpret_cast<const float*>(weight.transposed.data()), k * n});
      return true;
    }
    // The larger weights of a decode loop are read through the transposed
    // copy from its first step on; other graphs get it only for the largest
    // weights.
    if (weight.single_rows || transpose_worth_precomputing(k, n))
      (void)shared_transposed_weight_f32(identity, data, k, n);
    // A few rows over one of the largest weights read packed panels, as
    // they do once its original is given up for them: the same bits whether
    // the weight keeps its bytes or not.
    if (!weight.single_rows && transpose_worth_precomputing(k, n) && !find_transposed_only_weight(identity, k, n) &&
        reinterpret_cast<uintptr_t>(data.data()) % alignof(float) == 0)
      (void)cache_packed_weight(identity, data, k, n);
  } else {
    register_weight_transpose(identity, {reinterpret_cast<const uint16_t*>(weight.bytes.data()), k * n}, k, n);
  }
  return true;
}

namespace {

// The input extent taken for a spatial extent a run decides: a plane large
// enough to get the layout ordinary images get (rows of at least 16
// outputs, no single-tile planes).
constexpr uint64_t kNominalConvExtent = 64;

// The extent guessed for a plane a run decides, from the channels of the
// layer (the fewer of its input's and its output's): image networks at
// ImageNet's sizes run 56 x 56 planes at 64 channels and halve them as the
// channels double (ResNet's stages at 64, 128, 256 and 512 channels: 56,
// 28, 14 and 7; a bottleneck's 1 x 1 layers widen and narrow those four
// times, so the narrower side tells the stage). The copies in the layout
// the guessed plane takes, where it is not the plain copy's (Winograd's,
// which only a plane of many tiles reads and which takes four times the
// plain copy; eight-row panels for 7 x 7 planes), are made at build; made
// at the first run they cost it their transform and the first touch of
// their pages, a large share of that run. A wrong guess costs
// either that (the run makes the copy it needs) or an unread copy.
constexpr uint64_t kGuessedPlaneArea = 56 * 64;
uint64_t guessed_extent(uint64_t channels) {
  return std::max<uint64_t>(1, kGuessedPlaneArea / std::max<uint64_t>(channels, 1));
}

// The guessed layouts' copies of weights whose plane a run decides (see
// guessed_extent), made once the build has given up the originals: read
// from the plain copies, they take the pages the originals left, which the
// host hands back warm, instead of fresh ones, and the build's peak never
// holds them beside the originals.
struct ConvPending {
  std::mutex mu;
  std::vector<std::pair<WeightIdentity, ConvWeightLayout>> layouts;
};

ConvPending& conv_pending() {
  static ConvPending* pending = new ConvPending();
  return *pending;
}

// Takes `owner`'s pending copies off the list.
std::vector<std::pair<WeightIdentity, ConvWeightLayout>> take_conv_pending(uint64_t owner) {
  ConvPending& pending = conv_pending();
  std::lock_guard lock(pending.mu);
  std::vector<std::pair<WeightIdentity, ConvWeightLayout>> mine;
  for (const auto& entry : pending.layouts)
    if (entry.first.owner == owner) mine.push_back(entry);
  std::erase_if(pending.layouts, [owner](const auto& entry) { return entry.first.owner == owner; });
  return mine;
}

// A Conv weight packed in the layout its kernel reads, when the kernel
// computes through the packed product (not depthwise). A half-precision
// weight is widened as the kernel widens it and packed the same, so that its
// first run finds it packed too.
bool prepare_conv_weight(const ir::Node& node, const ep::ConstantInput& weight,
                         std::span<const std::optional<uint64_t>> x_shape, std::span<const uint64_t> likely_x) {
  const bool half = is_half_type(weight.dtype);
  if (!conv_gemm_available() || (weight.dtype != ir::DataType::Float32 && !half) || weight.weight_owner == 0 ||
      weight.weight_key == 0 || (weight.shape.size() != 3 && weight.shape.size() != 4) ||
      x_shape.size() != weight.shape.size())
    return false;
  const size_t width = half ? 2 : 4;
  if (reinterpret_cast<uintptr_t>(weight.bytes.data()) % width != 0) return false;
  // The packed layout does not depend on the batch: a batch the run decides
  // is packed for as one image, and every batch's kernel finds that copy.
  // Spatial extents a run decides are packed for as a large plane, outside
  // Winograd's form (which does not unpack): kernels whose extents take
  // another layout pack theirs from that copy.
  // Channels a run decides can only be the weight's (a run with others is
  // refused before the weight is read).
  const auto* group_attr = node.attribute("group");
  const auto* group_int = group_attr != nullptr ? group_attr->as<ir::AttributeValue::Int>() : nullptr;
  const uint64_t channels = weight.shape[1] * static_cast<uint64_t>(group_int != nullptr && group_int->value > 0
                                                                        ? group_int->value
                                                                        : 1);
  auto shape_of = [&](const std::vector<uint64_t>& x_dims) -> std::optional<Conv2dShape> {
    const std::vector<uint64_t> shapes[2] = {x_dims, weight.shape};
    auto attrs = ConvKernelAttrs::parse(view_of(node), shapes);
    if (!attrs) return std::nullopt;
    const ConvPlan plan{attrs->input_shape, attrs->weight_shape, attrs->output_shape,
                        attrs->strides,     attrs->dilations,    attrs->pads,
                        static_cast<uint64_t>(attrs->group),     attrs->fuse_relu};
    return conv_shape4(plan);
  };
  // The shape with spatial extents a run decides set to `unknown_extent`.
  auto shape_with = [&](uint64_t unknown_extent) {
    std::vector<uint64_t> x_dims;
    for (size_t i = 0; i < x_shape.size(); ++i)
      x_dims.push_back(x_shape[i].value_or(i == 0 ? 1 : i == 1 ? channels : unknown_extent));
    return shape_of(x_dims);
  };
  bool spatial_unknown = false;
  for (size_t i = 2; i < x_shape.size(); ++i) spatial_unknown = spatial_unknown || !x_shape[i];
  // The session's guess of a run's extents, where it agrees with those
  // declared.
  bool likely_fits = likely_x.size() == x_shape.size() && likely_x.size() > 1 && likely_x[1] == channels;
  for (size_t i = 0; i < x_shape.size() && likely_fits; ++i) likely_fits = !x_shape[i] || *x_shape[i] == likely_x[i];
  const auto s = shape_with(kNominalConvExtent);
  if (!s || conv_is_depthwise(*s)) return false;
  const ConvWeightLayout layout = conv_weight_layout(*s, !spatial_unknown);
  auto need = support::checked_product({layout.m, layout.k, uint64_t{width}});
  if (!need || *need == 0 || weight.bytes.size() != *need) return false;
  const WeightIdentity identity{weight.weight_owner, weight.weight_key};
  const auto* w = reinterpret_cast<const float*>(weight.bytes.data());
  std::vector<float> widened;
  if (half) {
    widened.resize(layout.m * layout.k);
    const auto* bits = reinterpret_cast<const uint16_t*>(weight.bytes.data());
    weight.dtype == ir::DataType::Float16 ? ep::convert_f16_to_f32(bits, widened.data(), widened.size())
                                          : ep::convert_bf16_to_f32(bits, widened.data(), widened.size());
    w = widened.data();
  }
  if (cache_conv_weights(identity, layout, w) == nullptr) return false;
  if (spatial_unknown) {
    const auto guessed = likely_fits ? shape_of(std::vector<uint64_t>(likely_x.begin(), likely_x.end()))
                                     : shape_with(guessed_extent(std::min(s->c, s->m)));
    const std::optional<ConvWeightLayout> likely =
        guessed ? std::optional(conv_weight_layout(*guessed)) : std::nullopt;
    if (likely && *likely != layout) {
      ConvPending& pending = conv_pending();
      std::lock_guard lock(pending.mu);
      pending.layouts.emplace_back(identity, *likely);
    }
  }
  return true;
}

}  // namespace

bool CpuExecutionProvider::prepare_weight_replacing_original(
    const ir::Node& node, size_t input, const ep::ConstantInput& weight,
    ep::DeclaredShape other_shape, std::span<const uint64_t> likely_other) const {
  if (node.op_type == "Conv" && ir::is_default_domain(node.domain) && input == 1)
    return other_shape && prepare_conv_weight(node, weight, *other_shape, likely_other);
  // FusedGemm (MatMul, bias, Relu) reads its weight as MatMul does.
  const auto product = ir::product_op(node);
  if (!product) return false;
  const bool gemm = *product == ir::ProductOp::Gemm;
  if (input != 1 || weight.weight_owner == 0 || weight.weight_key == 0 || weight.shape.size() != 2) return false;
  if (weight.dtype != ir::DataType::Float32 || gemm_backend_override()) return false;
  if (reinterpret_cast<uintptr_t>(weight.bytes.data()) % alignof(float) != 0) return false;
  const uint64_t k = weight.shape[0], n = weight.shape[1];
  auto need = support::checked_product({k, n, uint64_t{4}});
  if (!need || *need == 0 || weight.bytes.size() != *need) return false;
  const WeightIdentity identity{weight.weight_owner, weight.weight_key};
  const std::span<const float> data(reinterpret_cast<const float*>(weight.bytes.data()), k * n);
  if (gemm) {
    // Gemm reads B only through its packed panels of op(B) (one row
    // streamed over them, more rows by the packed product), found under the
    // weight's identity and the layout B was packed from. A must be [m, k]
    // ([k, m] under transA) and the kernel refuses any other rank before it
    // reads B; an A of fixed extents that cannot be multiplied is left for
    // the kernel to refuse.
    const bool trans = flag_attribute(node, "transB");
    const uint64_t gk = trans ? n : k, gn = trans ? k : n;
    if (other_shape) {
      if (other_shape->size() != 2) return false;
      const auto& a_k = (*other_shape)[flag_attribute(node, "transA") ? 0 : 1];
      if (a_k && *a_k != gk) return false;
    }
    return cache_packed_weight(identity, data, gk, gn, trans) != nullptr;
  }
  // A must be a row or rows of k values; one that cannot be multiplied at
  // all is left for the kernel to refuse with the original in place. An A
  // of unknown rank may be either at a run: the panels serve both.
  if (other_shape) {
    const std::span<const std::optional<uint64_t>> a = *other_shape;
    if (a.empty() || (a.back() && *a.back() != k)) return false;
  }
  // A decode loop's products keep one form of the weight: the packed
  // panels, on which the prompt's few rows run the packed tiles at full
  // width and the single rows of the steps stream as fast as a transposed
  // copy. A weight large enough for the few rows' dot products (an output
  // projection over the vocabulary) keeps the transposed copy instead, for
  // which a resident twin serves without making one.
  if (weight.single_rows) {
    if (k * n <= kTransposedRowsElements) return cache_single_row_packed_weight(identity, data, k, n);
    std::span<const float> lent;
    if (weight.transposed.size() == weight.bytes.size() &&
        reinterpret_cast<uintptr_t>(weight.transposed.data()) % alignof(float) == 0)
      lent = {reinterpret_cast<const float*>(weight.transposed.data()), k * n};
    return cache_transposed_only_weight(identity, data, k, n, lent);
  }
  if (other_shape) {
    const std::span<const std::optional<uint64_t>> a = *other_shape;
    // A row vector always takes the single-row product over the transposed
    // copy, and so does any product whose fixed shape routes it away from
    // the packed panels: packing would only add a copy that nothing reads.
    if (a.size() == 1) return false;
    if (std::all_of(a.begin(), a.end(), [](const auto& d) { return d.has_value(); })) {
      std::vector<uint64_t> dims;
      for (const auto& d : a) dims.push_back(*d);
      auto plan = matmul_plan(dims, weight.shape);
      if (!plan || !matmul_reads_packed_weight(*plan, false)) return false;
    }
  }
  // A weight kept as its transposed copy alone (for another executor's
  // decode loop) serves every route from that copy: packing it would read
  // bytes that may be gone.
  if (find_transposed_only_weight(identity, k, n)) return true;
  // Every other route rebuilds what it reads (the transposed copy, the
  // matrix itself) from the packed panels kept under the weight's identity.
  // A resident transpose (a tied twin) is packed in the weight's place: the
  // same panels, and the weight's own pages may have gone already.
  if (weight.transposed.size() == weight.bytes.size() &&
      reinterpret_cast<uintptr_t>(weight.transposed.data()) % alignof(float) == 0)
    return cache_packed_weight_from_transpose(
               identity, {reinterpret_cast<const float*>(weight.transposed.data()), k * n}, k, n) != nullptr;
  return cache_packed_weight(identity, data, k, n) != nullptr;
}

void CpuExecutionProvider::finish_prepared_weights(uint64_t owner) const {
  // Read from the plain copy, whose panels hold each channel's filters side
  // by side (the same values as the original).
  for (const auto& [identity, layout] : take_conv_pending(owner))
    if (auto plain = find_unpackable_conv_weights(identity)) (void)cache_conv_weights(identity, layout, *plain);
}

void CpuExecutionProvider::release_prepared_weights(uint64_t owner) const {
  release_weight_transposes(owner);
  release_packed_weights(owner);
  release_conv_weights(owner);
  (void)take_conv_pending(owner);
  release_nbits_weights(owner);
  NBitsPending& pending = nbits_pending();
  std::lock_guard lock(pending.mu);
  std::erase_if(pending.nodes, [owner](const auto& entry) { return entry.first.first == owner; });
}

std::vector<std::shared_ptr<optimizer::GraphPass>> CpuExecutionProvider::graph_passes() const {
  std::vector<std::shared_ptr<optimizer::GraphPass>> out;
  for (auto& pass : cpu_provider_passes()) out.push_back(std::move(pass));
  return out;
}

}  // namespace ostrel::cpu
