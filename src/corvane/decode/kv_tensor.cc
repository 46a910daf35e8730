/*
 * Creates, clones and enlarges the key/value cache tensors in host memory. Fresh buffers start as
 * zeros, either one at a time or as a full set of static cache entries, while an input with no
 * past gets a shape with a zero-length sequence axis. Growing checks the request, reads the old
 * data as a typed vector, and lets grow_rows lay the kept positions out in a larger zeroed buffer.
 * Cloning and growing accept only the three float types handled in their switches and return an
 * error for others.
 */
#include "corvane/decode/kv_tensor.h"

#include <fmt/format.h>

#include <cstring>


namespace corvane::decode {

using ort::element_type_name;
using ort::invalid_argument;
using ort::render_shape;

// Both the element count and the byte size are checked before any vector is built. The extents are
// multiplied in order, so a product that overflows is refused even if a later extent is zero.
Result<OrtTensor> allocate_zeroed_tensor(const Shape& dims, ElementType type) {
  uint64_t count = 1;
  for (int64_t d : dims) {
    if (d < 0) return invalid_argument(fmt::format("cannot allocate tensor with dynamic shape {}", render_shape(dims)));
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count))
      return invalid_argument(fmt::format("tensor shape too large: {}", render_shape(dims)));
  }
  const size_t elem = ort::element_type_size(type);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(elem), &bytes) || bytes > (uint64_t{1} << 48))
    return invalid_argument(fmt::format("tensor shape too large: {}", render_shape(dims)));
  // The typed constructors take a vector of elements, so they are sized by count; the default case
  // passes raw bytes and is sized by bytes. Half-precision values travel as uint16_t bit patterns,
  // and all-zero bits mean 0.0.
  switch (type) {
    case ElementType::Float32:
      return OrtTensor::from_vec_f32(std::vector<float>(count), dims);
    case ElementType::Float16:
      return OrtTensor::from_vec_f16_bits(std::vector<uint16_t>(count), dims);
    case ElementType::BFloat16:
      return OrtTensor::from_vec_bf16_bits(std::vector<uint16_t>(count), dims);
    default:
      return OrtTensor::from_raw_bytes(std::vector<uint8_t>(bytes), dims, type);
  }
}

// Builds the input for a run with no cached positions. For rank 3 and above, axis 0 becomes 1, the
// second-to-last axis becomes 0, and the others must be declared with fixed extents: [-1, 8, -1,
// 64] turns into [1, 8, 0, 64]. A dynamic extent elsewhere is an error because nothing here can
// supply its size.
Result<OrtTensor> empty_kv_input_tensor(const TensorDecl& decl) {
  const size_t rank = decl.shape.size();
  Shape dims(rank);
  for (size_t i = 0; i < rank; ++i) {
    if (i == 0) {
      dims[i] = 1;
    } else if (rank >= 2 && i == rank - 2) {
      dims[i] = 0;
    } else if (decl.shape[i] >= 1) {
      dims[i] = decl.shape[i];
    } else {
      return invalid_argument(fmt::format("cannot infer static dimension {} for empty KV input '{}'", i, decl.name));
    }
  }
  return OrtTensor::allocate_cpu(std::move(dims), decl.element_type);
}

// Copies by way of a typed vector, so the result has storage of its own and later writes to the
// source do not reach it.
Result<OrtTensor> clone_kv_to_host(const OrtTensor& tensor) {
  Shape shape = tensor.shape();
  switch (tensor.element_type()) {
    case ElementType::Float32: {
      auto v = tensor.to_vec_f32();
      if (!v) return tl::unexpected(v.error());
      return OrtTensor::from_vec_f32(std::move(*v), std::move(shape));
    }
    case ElementType::Float16: {
      auto v = tensor.to_vec_f16_bits();
      if (!v) return tl::unexpected(v.error());
      return OrtTensor::from_vec_f16_bits(std::move(*v), std::move(shape));
    }
    case ElementType::BFloat16: {
      auto v = tensor.to_vec_bf16_bits();
      if (!v) return tl::unexpected(v.error());
      return OrtTensor::from_vec_bf16_bits(std::move(*v), std::move(shape));
    }
    default:
      return invalid_argument(
          fmt::format("cannot export/clone KV tensor with dtype {}", element_type_name(tensor.element_type())));
  }
}

// Produces two entries per layer, key first and then value, in the order of the layers. If one
// allocation fails, the entries built so far are released and only the error is returned.
Result<std::vector<StaticCacheEntry>> allocate_static_cache_entries(int64_t batch,
                                                                    const std::vector<StaticCacheLayer>& layers) {
  if (batch < 1) return invalid_argument(fmt::format("batch_size must be positive, got {}", batch));
  std::vector<StaticCacheEntry> entries;
  entries.reserve(layers.size() * 2);
  for (const auto& layer : layers) {
    const std::pair<const TensorDecl*, const std::string*> ports[] = {{&layer.key_input, &layer.key_output},
                                                                      {&layer.value_input, &layer.value_output}};
    for (const auto& [decl, output] : ports) {
      Shape dims = decl->shape;
      // The batch replaces whatever the declaration says for axis 0. Other extents are kept, so
      // one that is still negative makes allocate_zeroed_tensor fail.
      if (!dims.empty()) dims[0] = batch;
      auto t = allocate_zeroed_tensor(dims, decl->element_type);
      if (!t) return tl::unexpected(t.error());
      entries.push_back(StaticCacheEntry{decl->name, *output, std::make_shared<OrtTensor>(std::move(*t)), nullptr});
    }
  }
  return entries;
}

namespace {
// Copies the first keep positions of each outer block and leaves the rest zero. Growing [1, 2, 3,
// 4] to [1, 2, 5, 4] on axis 2 with keep 3 gives outer 2 and inner 4; block 1 moves 12 elements
// from index 12 to index 20. The block sizes come from new_dims, so both shapes must agree on the
// other axes.
template <typename T>
Result<OrtTensor> grow_rows(const std::vector<T>& old, const Shape& old_dims, const Shape& new_dims, size_t axis,
                            uint64_t keep, Result<OrtTensor> (*wrap)(std::vector<T>, Shape)) {
  uint64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= static_cast<uint64_t>(new_dims[i]);
  for (size_t i = axis + 1; i < new_dims.size(); ++i) inner *= static_cast<uint64_t>(new_dims[i]);
  const auto new_len = static_cast<uint64_t>(new_dims[axis]);
  const auto old_len = static_cast<uint64_t>(old_dims[axis]);
  // keep has to fit in both the old and the new extent, and the old layout must not need more
  // elements than the vector holds, because the memcpy below checks nothing.
  if (keep > old_len || keep > new_len || outer * old_len * inner > old.size())
    return invalid_argument(fmt::format("cannot keep {} positions when growing KV {} to {}", keep,
                                        render_shape(old_dims), render_shape(new_dims)));
  std::vector<T> grown(outer * new_len * inner);
  for (uint64_t o = 0; o < outer; ++o)
    std::memcpy(grown.data() + o * new_len * inner, old.data() + o * old_len * inner, keep * inner * sizeof(T));
  return wrap(std::move(grown), new_dims);
}
}  // namespace

Result<OrtTensor> grow_kv_tensor_host(const OrtTensor& old, const Shape& new_dims, size_t axis, uint64_t keep,
                                      bool device_resident, const ort::OrtAllocator* device_allocator) {
  // Device-resident buffers are refused in either case; the allocator only decides which message
  // is returned.
  if (device_resident) {
    if (device_allocator)
      return invalid_argument(
          "CUDA KV growth needs the ONNX Runtime backend built with CUDA support; this build copies KV on the host only");
    return invalid_argument("CUDA KV growth requires the device allocator");
  }
  // The axis is tested against both shapes because grow_rows indexes both with it.
  if (axis >= new_dims.size() || axis >= old.shape().size())
    return invalid_argument(fmt::format("KV sequence axis {} is outside shape {}", axis, render_shape(new_dims)));
  // Negative extents must be caught before grow_rows casts them to unsigned and multiplies them
  // into a buffer size.
  for (int64_t d : new_dims)
    if (d < 0) return invalid_argument(fmt::format("cannot allocate tensor with dynamic shape {}", render_shape(new_dims)));
  if (!ort::validate_shape(new_dims)) return invalid_argument(fmt::format("tensor shape too large: {}", render_shape(new_dims)));
  switch (old.element_type()) {
    case ElementType::Float32: {
      auto v = old.to_vec_f32();
      if (!v) return tl::unexpected(v.error());
      return grow_rows<float>(*v, old.shape(), new_dims, axis, keep, &OrtTensor::from_vec_f32);
    }
    case ElementType::Float16: {
      auto v = old.to_vec_f16_bits();
      if (!v) return tl::unexpected(v.error());
      return grow_rows<uint16_t>(*v, old.shape(), new_dims, axis, keep, &OrtTensor::from_vec_f16_bits);
    }
    // Float16 and BFloat16 share the same uint16_t copy, so the wrapper passed last is what keeps
    // the element type right.
    case ElementType::BFloat16: {
      auto v = old.to_vec_bf16_bits();
      if (!v) return tl::unexpected(v.error());
      return grow_rows<uint16_t>(*v, old.shape(), new_dims, axis, keep, &OrtTensor::from_vec_bf16_bits);
    }
    default:
      return invalid_argument(
          fmt::format("cannot grow shared KV buffer with dtype {}", element_type_name(old.element_type())));
  }
}

}  // namespace corvane::decode
