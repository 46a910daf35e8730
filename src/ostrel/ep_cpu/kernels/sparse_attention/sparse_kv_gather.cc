// SparseKvGather: copies the cache rows an index selector chose for every
// (batch, group, query, slot). Every index is checked against the batch's
// valid length before anything is copied; there is no padding index.
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/sparse_attention/sparse_attention_kernels.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

// Puts the operator name in front, so callers pass only the bare text. The returned unexpected
// converts to an EpResult of whatever value type the caller has, so one helper serves both the
// checks and the gather.
tl::unexpected<ep::EpError> fail(std::string_view message) {
  return ep::kernel_failed(fmt::format("SparseKvGather: {}", message));
}

// The builtin reports true when the product does not fit in 64 bits; that becomes nullopt instead
// of a wrapped number that a later size comparison could accept.
std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// An empty list gives 1. The overflow test runs at each step, so the order of dimensions matters:
// {0, 2^40, 2^40} gives 0, but {2^40, 2^40, 0} gives nullopt because the second step already
// overflows.
std::optional<uint64_t> product(std::span<const uint64_t> dims) {
  uint64_t r = 1;
  for (uint64_t d : dims) {
    auto m = mul(r, d);
    if (!m) return std::nullopt;
    r = *m;
  }
  return r;
}

EpResult<void> check_dtype(std::string_view name, ir::DataType dtype) {
  if (dtype == ir::DataType::Float32) return {};
  return fail(fmt::format("{} must have dtype {}, got {}", name, ir::DataType::Float32, dtype));
}

EpResult<void> check_index_dtype(std::string_view name, ir::DataType dtype) {
  if (dtype == ir::DataType::Int32 || dtype == ir::DataType::Int64) return {};
  return fail(fmt::format("{} must have dtype Int32 or Int64, got {}", name, dtype));
}

// Checks the dtype first, then the element count at 8 bytes each, the width of the int64 values
// that even an Int32 input is widened to.
EpResult<std::vector<int64_t>> read_indices(const TensorView& view, std::string_view name) {
  if (auto ok = check_index_dtype(name, view.dtype); !ok) return tl::unexpected(ok.error());
  if (auto count = ep::checked_shape_element_count(view.shape, 8, name); !count)
    return tl::unexpected(count.error());
  return ep::index_tensor_to_i64(view);
}

// Wants exactly one length per batch, each in 0..cache_len with both ends allowed: for a cache
// length of 8, 0 and 8 pass and 9 is refused.
EpResult<std::vector<int64_t>> read_valid_lengths(uint64_t batch, uint64_t cache_len, const TensorView& view) {
  if (view.shape.size() != 1 || view.shape[0] != batch)
    return fail(fmt::format("valid_lengths must have shape [{}], got {}", batch, shape_text(view.shape)));
  auto values = read_indices(view, "valid_lengths");
  if (!values) return values;
  for (size_t j = 0; j < values->size(); ++j) {
    const int64_t v = (*values)[j];
    // The sign is tested before the cast below; otherwise -1 would turn into 2^64 - 1 and be
    // reported as exceeding the cache length.
    if (v < 0) return fail(fmt::format("valid_lengths[{}] must be non-negative", j));
    if (static_cast<uint64_t>(v) > cache_len)
      return fail(fmt::format("valid_lengths[{}]={} exceeds cache length {}", j, v, cache_len));
  }
  return values;
}

class SparseKvGatherKernel final : public FrontEndKernel<SparseKvGatherKernel> {
 public:
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override;
};

// Settles arity, dtypes, ranks and shapes from the views' metadata before it reads tensor data,
// then hands flat row-major arrays to sparse::gather.
EpResult<void> SparseKvGatherKernel::execute(std::span<const TensorView> inputs,
                                             std::span<TensorViewMut> outputs) const {
  if (auto ok = check_arity("SparseKvGather", Arity{2, 3, 1}, inputs.size(), outputs.size()); !ok) return ok;
  const TensorView& cache = inputs[0];
  const TensorView& indices = inputs[1];
  if (auto ok = check_dtype("cache", cache.dtype); !ok) return ok;
  if (auto ok = check_index_dtype("indices", indices.dtype); !ok) return ok;
  if (auto ok = check_dtype("selected", outputs[0].dtype); !ok) return ok;
  // Ranks come first because the code below subscripts both shapes up to index 3 without further
  // tests.
  for (auto [name, view] : {std::pair{"cache", &cache}, std::pair{"indices", &indices}})
    if (view->shape.size() != 4)
      return fail(fmt::format("{} must be rank 4, got shape {}", name, shape_text(view->shape)));
  const auto& cs = cache.shape;
  const auto& is = indices.shape;
  if (cs[0] != is[0] || cs[1] != is[1])
    return fail(fmt::format("cache and indices batch/group dimensions must match, got {} and {}",
                            shape_text(std::span(cs).first(2)), shape_text(std::span(is).first(2))));
  // One cache row of length cs[3] per index: a cache of [2, 4, 128, 64] with indices of [2, 4, 10,
  // 3] needs an output of [2, 4, 10, 3, 64].
  const std::vector<uint64_t> out_shape{cs[0], cs[1], is[2], is[3], cs[3]};
  if (auto count = ep::checked_shape_element_count(out_shape, 4, "selected"); !count)
    return fail(fmt::format("{} byte count overflow or exceeds isize::MAX for shape {}", "selected",
                            shape_text(out_shape)));
  if (outputs[0].shape != out_shape)
    return fail(fmt::format("selected must have shape {}, got {}", shape_text(out_shape),
                            shape_text(outputs[0].shape)));

  // Declared outside the branch because cache_values may point into it and must stay valid until
  // gather has returned.
  std::vector<float> cache_copy;
  std::span<const float> cache_values;
  // A contiguous cache is borrowed without a copy. Others are first unpacked into a vector, since
  // gather finds rows by plain offset arithmetic and knows nothing of strides.
  if (cache.is_contiguous()) {
    auto borrowed = ep::kernel_input_f32(cache);
    if (!borrowed) return tl::unexpected(borrowed.error());
    cache_values = *borrowed;
  } else {
    auto copied = ep::input_as_f32_vec(cache);
    if (!copied) return tl::unexpected(copied.error());
    cache_copy = std::move(*copied);
    // The span must be taken after the move, when cache_copy holds its final storage.
    cache_values = cache_copy;
  }
  auto index_values = read_indices(indices, "indices");
  if (!index_values) return tl::unexpected(index_values.error());
  // Stays empty when the optional input is absent, which gather reads as "every batch may use the
  // whole cache length".
  std::vector<int64_t> valid;
  if (const TensorView* v = optional_input(inputs, 2)) {
    auto read = read_valid_lengths(cs[0], cs[2], *v);
    if (!read) return tl::unexpected(read.error());
    valid = std::move(*read);
  }
  // The result is built completely in its own vector, so a bad index found halfway returns an
  // error while the output is still untouched.
  auto selected = sparse::gather(cache_values, cs, *index_values, is, valid);
  if (!selected) return tl::unexpected(selected.error());
  return outputs[0].write_f32_named(*selected);
}

}  // namespace

namespace sparse {

// Both shapes must have at least four entries; this is the one thing not tested here. Element
// counts and valid lengths are tested again so that the function does not depend on execute having
// run first.
EpResult<std::vector<float>> gather(std::span<const float> cache, std::span<const uint64_t> cache_shape,
                                    std::span<const int64_t> indices, std::span<const uint64_t> index_shape,
                                    std::span<const int64_t> valid_lengths) {
  const uint64_t B = cache_shape[0], G = cache_shape[1], S = cache_shape[2], D = cache_shape[3];
  const uint64_t Q = index_shape[2], K = index_shape[3];
  if (index_shape[0] != B || index_shape[1] != G)
    return fail(fmt::format("cache and indices batch/group dimensions must match, got [{},{}] and [{},{}]", B, G,
                            index_shape[0], index_shape[1]));
  // The raw pointer arithmetic in the copy loop relies on these counts matching the spans exactly.
  auto cache_count = product(cache_shape);
  if (!cache_count) return fail(fmt::format("cache element count overflow for shape {}", shape_text(cache_shape)));
  auto index_count = product(index_shape);
  if (!index_count) return fail(fmt::format("indices element count overflow for shape {}", shape_text(index_shape)));
  if (cache.size() != *cache_count)
    return fail(fmt::format("cache contains {} elements, expected {}", cache.size(), *cache_count));
  if (indices.size() != *index_count)
    return fail(fmt::format("indices contains {} elements, expected {}", indices.size(), *index_count));
  if (!valid_lengths.empty()) {
    if (valid_lengths.size() != B)
      return fail(fmt::format("valid_lengths must contain {} entries, got {}", B, valid_lengths.size()));
    for (size_t j = 0; j < valid_lengths.size(); ++j)
      if (valid_lengths[j] < 0 || static_cast<uint64_t>(valid_lengths[j]) > S)
        return fail(fmt::format("valid_lengths[{}]={} exceeds cache length {}", j, valid_lengths[j], S));
  }
  const std::vector<uint64_t> out_shape{B, G, Q, K, D};
  auto out_count = ep::checked_shape_element_count(out_shape, 4, "selected");
  if (!out_count) return tl::unexpected(out_count.error());
  std::vector<float> out;
  // An allocation refused by the system becomes an ordinary error result instead of an exception
  // leaving the kernel.
  try {
    out.assign(*out_count, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("failed to allocate {} elements for {}", *out_count, "selected values"));
  }
  // Indices offsets are row-major over [B, G, Q, K], so the flat position p
  // walks them in order; both offsets are bounded by the counts checked above.
  uint64_t p = 0;
  for (uint64_t b = 0; b < B; ++b) {
    const int64_t limit = valid_lengths.empty() ? static_cast<int64_t>(S) : valid_lengths[b];
    for (uint64_t g = 0; g < G; ++g) {
      // Start of the S by D block for this batch and group. With G=4, S=128, D=64, batch 1 and
      // group 2 start at (1*4 + 2) * 128 * 64 = 49152 floats.
      const float* group = cache.data() + (b * G + g) * S * D;
      for (uint64_t q = 0; q < Q; ++q)
        for (uint64_t k = 0; k < K; ++k, ++p) {
          const int64_t i = indices[p];
          // Must precede the copy, where the index is cast to unsigned.
          if (i < 0)
            return fail(fmt::format("negative index {} at [batch={}, group={}, query={}, index={}]", i, b, g, q, k));
          // The limit is exclusive: a valid length of 5 admits 0..4, and a valid length of 0
          // refuses every index of that batch.
          if (i >= limit)
            return fail(fmt::format(
                "index {} at [batch={}, group={}, query={}, index={}] is out of range for valid length {}", i, b, g,
                q, k, limit));
          // With D zero the vectors may have null data pointers, which memcpy must not be given
          // even for zero bytes. The indices have still been checked by then. Otherwise position
          // p=7 with D=64 writes floats 448..511.
          if (D != 0) std::memcpy(out.data() + p * D, group + static_cast<uint64_t>(i) * D, D * sizeof(float));
        }
    }
  }
  return out;
}

}  // namespace sparse

std::unique_ptr<ep::Kernel> make_sparse_kv_gather_kernel() { return std::make_unique<SparseKvGatherKernel>(); }

}  // namespace ostrel::cpu
