// Range: the arithmetic sequence start, start + delta, ... that stays on the
// start side of limit. Float types compute each element as one product and
// one sum from the start, never a running sum, so no element accumulates
// the rounding of the ones before it.
#include <fmt/format.h>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// Produces the Range sequence in three stages: count the elements, refuse a count whose bytes are
// out of reach, then fill and write. The kernel's execute checks arity, shapes and dtypes and
// picks the integer or the float path. Integers are counted and computed in 128 bits. Floats of
// each width are counted and computed in single precision, and the half types are narrowed at the
// final write. The fill helpers rely on the count and size checks having run first, and errors
// travel back as EpResult values.
constexpr const char* kCountTooLarge = "Range: element count exceeds addressable memory";

// The count is the quotient rounded up: 1, 2, 0.375 gives 2.67, so 3 elements. A delta pointing
// away from limit gives a negative quotient, which the clamp turns into 0. The caller has already
// refused a zero delta.
EpResult<uint64_t> range_count_f32(float start, float limit, float delta) {
  float c = std::ceil((limit - start) / delta);
  c = std::fmax(c, 0.0f);  // a NaN quotient gives 0
  // The bound is 2^64. Converting a float at or above it to uint64_t is undefined, so the test
  // must come before the cast.
  if (std::isinf(c) || c >= 18446744073709551616.0f) return ep::kernel_failed(kCountTooLarge);
  return static_cast<uint64_t>(c);
}

// Rounds the distance over the step up in whole numbers: 0, 10, 3 gives (10 - 0 - 1 + 3) / 3 = 4.
// The descending branch mirrors it with both signs turned: 9, -3, -5 gives (9 + 3 - 1 + 5) / 5 =
// 3. Equal ends, or a delta pointing away from limit, leave the count at 0.
EpResult<uint64_t> range_count_i64(int64_t start, int64_t limit, int64_t delta) {
  // 128 bits are needed because limit - start can reach 2^64 - 1, and because -d has no Int64
  // value when delta is the Int64 minimum.
  const __int128 s = start, l = limit, d = delta;
  __int128 count = 0;
  if (s < l && d > 0) {
    count = (l - s - 1 + d) / d;
  } else if (s > l && d < 0) {
    count = (s - l - 1 - d) / -d;
  }
  if (count > static_cast<__int128>(UINT64_MAX)) return ep::kernel_failed(kCountTooLarge);
  return static_cast<uint64_t>(count);
}

// The size refusals of n elements of type T.
template <typename T>
EpResult<void> range_size_check(uint64_t n) {
  constexpr uint64_t w = sizeof(T);
  uint64_t bytes = 0;
  // When the product wraps there is no 64-bit byte count to print, so the message carries the word
  // "overflow" in its place.
  if (__builtin_mul_overflow(n, w, &bytes))
    return ep::kernel_failed(
        fmt::format("Range output too large: {} elements ({} bytes) exceeds addressable limit", n, "overflow"));
  // Exactly 2^63 bytes is already refused: 2^60 Int64 elements fail, one fewer passes.
  if (bytes >= (uint64_t{1} << 63))
    return ep::kernel_failed(
        fmt::format("Range output too large: {} elements ({} bytes) exceeds addressable limit", n, bytes));
  return {};
}

// Room for n elements of type T, or the size refusals.
template <typename T>
EpResult<std::vector<T>> range_reserve(uint64_t n) {
  // Passing this check also means n * sizeof(T) in the messages below cannot wrap.
  if (auto r = range_size_check<T>(n); !r) return tl::unexpected(r.error());
  std::vector<T> v;
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return ep::kernel_failed(
        fmt::format("Range output too large: failed to allocate {} elements ({} bytes)", n, n * sizeof(T)));
  } catch (const std::length_error&) {
    return ep::kernel_failed(
        fmt::format("Range output too large: failed to allocate {} elements ({} bytes)", n, n * sizeof(T)));
  }
  // The vector has capacity for n but size 0, so callers still have to push_back or resize.
  return v;
}

// Element i is start + delta * float(i), product and sum rounded apart. Four
// lanes at a time while i fits Int32, whose conversion rounds as the 64-bit
// one does.
void range_fill_f32(float* dst, float start, float delta, uint64_t n) {
  // dst must have room for n floats; it need not be 16-byte aligned, since the stores are
  // unaligned ones.
  uint64_t i = 0;
  // Rounded down to a multiple of four: n = 10 gives two vector steps for 0 to 7, and the scalar
  // loop does 8 and 9. The cap of 2^31 keeps each lane index that is used within Int32.
  const uint64_t lanes = std::min<uint64_t>(n, uint64_t{1} << 31) & ~uint64_t{3};
  const __m128 s = _mm_set1_ps(start), d = _mm_set1_ps(delta);
  __m128i at = _mm_setr_epi32(0, 1, 2, 3);
  for (; i < lanes; i += 4) {
    _mm_storeu_ps(dst + i, _mm_add_ps(s, _mm_mul_ps(d, _mm_cvtepi32_ps(at))));
    // After the last block under the cap this addition wraps, but the wrapped lanes are not read.
    at = _mm_add_epi32(at, _mm_set1_epi32(4));
  }
  for (; i < n; ++i) {
    const float step = delta * static_cast<float>(i);
    dst[i] = start + step;
  }
}

std::vector<float> range_values_f32(std::vector<float> values, float start, float delta, uint64_t n) {
  // Stays within the capacity the caller reserved, so no new allocation happens here, outside the
  // guarded one.
  values.resize(n);
  range_fill_f32(values.data(), start, delta, n);
  return values;
}

template <typename T>
EpResult<void> run_integer(const TensorView& start_v, const TensorView& limit_v, const TensorView& delta_v,
                           const TensorViewMut& output) {
  int64_t s = 0, l = 0, d = 0;
  for (auto [view, slot] : {std::pair{&start_v, &s}, std::pair{&limit_v, &l}, std::pair{&delta_v, &d}}) {
    // front() needs at least one element, which holds because execute admits only tensors of empty
    // shape, that is, of one element.
    auto v = ep::index_tensor_to_i64(*view);
    if (!v) return tl::unexpected(v.error());
    *slot = v->front();
  }
  if (d == 0) return ep::kernel_failed("Range: delta must not be zero");
  auto n = range_count_i64(s, l, d);
  if (!n) return tl::unexpected(n.error());
  // The limit depends on the output type: 2^60 elements pass the size check as Int32 and fail it
  // as Int64.
  auto values = range_reserve<T>(*n);
  if (!values) return tl::unexpected(values.error());
  for (uint64_t j = 0; j < *n; ++j) {
    // Computed from the start in 128 bits, so neither the product nor the sum wraps before the
    // range test.
    const __int128 x = static_cast<__int128>(s) + static_cast<__int128>(j) * d;
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
      return ep::kernel_failed("Range: value overflow");
    values->push_back(static_cast<T>(x));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(values->data());
  // The output is touched only here, after the whole sequence exists, so an earlier refusal leaves
  // it as it was.
  return write_output_bytes(output, std::span<const uint8_t>(bytes, values->size() * sizeof(T)));
}

EpResult<void> run_float(const TensorView& start_v, const TensorView& limit_v, const TensorView& delta_v,
                         const TensorViewMut& output) {
  const bool f32 = output.dtype == DataType::Float32;
  float scalars[3] = {0, 0, 0};
  const TensorView* views[3] = {&start_v, &limit_v, &delta_v};
  for (int i = 0; i < 3; ++i) {
    if (f32) {
      auto v = ep::input_as_f32_vec(*views[i]);
      if (!v) return tl::unexpected(v.error());
      scalars[i] = v->front();
    } else {
      auto v = views[i]->to_f32_values("Range");
      if (!v) return tl::unexpected(v.error());
      scalars[i] = (*v)[0];
    }
  }
  const float start = scalars[0], limit = scalars[1], delta = scalars[2];
  // Negative zero compares equal to zero and is refused too. A NaN delta passes this test and ends
  // as a count of 0.
  if (delta == 0.0f) return ep::kernel_failed("Range: delta must not be zero");
  auto n = range_count_f32(start, limit, delta);
  if (!n) return tl::unexpected(n.error());
  if (f32) {
    // Checked ahead of the direct path, which does not go through range_reserve and would
    // otherwise skip the size limits.
    if (auto r = range_size_check<float>(*n); !r) return tl::unexpected(r.error());
    // The scalars are read, so the sequence may go straight to its place.
    if (*n != 0 && ep::output_view_disjoint_from_inputs(output, *n, {})) {
      range_fill_f32(output.base_as<float>(), start, delta, *n);
      return {};
    }
    // Taken for an empty sequence or when the output cannot be filled in place; the values are
    // staged and the write goes through the view's own method.
    auto values = range_reserve<float>(*n);
    if (!values) return tl::unexpected(values.error());
    return output.write_f32_named(range_values_f32(std::move(*values), start, delta, *n));
  }
  // The half types reserve under the same limits as Float32.
  auto values = range_reserve<float>(*n);
  if (!values) return tl::unexpected(values.error());
  return output.write_from_f32("Range", range_values_f32(std::move(*values), start, delta, *n));
}

class RangeKernel final : public FrontEndKernel<RangeKernel> {
 public:
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    // Must come first, since the checks below index inputs up to 2 and outputs at 0.
    if (auto r = check_arity("Range", Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    for (size_t i = 0; i < 3; ++i)
      if (!inputs[i].shape.empty()) return ep::kernel_failed("Range: inputs must be scalars");
    const DataType dtype = inputs[0].dtype;
    // With one dtype shared by the three inputs and the output, the run functions can take the
    // element type from a single tensor.
    if (inputs[1].dtype != dtype || inputs[2].dtype != dtype || outputs[0].dtype != dtype)
      return ep::kernel_failed("Range: input and output dtypes must match");
    switch (dtype) {
      case DataType::Float32:
      case DataType::Float16:
      case DataType::BFloat16: return run_float(inputs[0], inputs[1], inputs[2], outputs[0]);
      case DataType::Int32: return run_integer<int32_t>(inputs[0], inputs[1], inputs[2], outputs[0]);
      case DataType::Int64: return run_integer<int64_t>(inputs[0], inputs[1], inputs[2], outputs[0]);
      default: return ep::kernel_failed(fmt::format("Range: unsupported dtype {}", dtype));
    }
  }
};

}  // namespace

std::unique_ptr<ep::KernelFactory> range_kernel_factory() {
  return make_front_end_factory(build_plain_kernel<RangeKernel>);
}

}  // namespace ostrel::cpu
