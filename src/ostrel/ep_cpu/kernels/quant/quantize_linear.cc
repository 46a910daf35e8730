/*
 * Converts tensors between floats and scaled integers, with scales given or derived from the data.
 * Inputs are read in place where possible and otherwise widened to f32 or i32; a validated layout
 * then maps each flat element position to its scale entry. When the output can be written
 * directly, the work is cut into runs that share a scale and may execute in parallel; otherwise a
 * plain loop fills a temporary buffer. The AVX2 functions return how many elements they handled
 * and scalar formulas finish the rest, so a change to the rounding, NaN or clamping rules must be
 * made in both.
 */
#include "ostrel/ep_cpu/kernels/quant/quantize_linear.h"

#include <fmt/format.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

float bf16_to_f32_quiet(uint16_t bits) {
  const bool nan = (bits & 0x7F80) == 0x7F80 && (bits & 0x7F) != 0;
  // Sets the top mantissa bit, which turns a signalling NaN into a quiet one: 0x7F81 becomes
  // 0x7FC1. Infinity, 0x7F80, has a zero mantissa and stays as it is.
  if (nan) bits |= 0x40;
  return support::bf16_bits_to_f32(bits);
}

// Saturating conversion of a rounded f32 to signed 64 bits; NaN gives 0.
int64_t to_i64_saturating(float v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a float, which is already one too large for int64, so equality
  // must saturate too. Without these bounds the cast would be undefined for large values and
  // infinities.
  if (v >= 9223372036854775807.0f) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// ---- element runs that share one scale and zero point ----
//
// The vector bodies give the bits of the element formulas: the same IEEE
// division, rounding to nearest with ties to even, exact integer widening.
// For 8-bit outputs an integral quotient beyond +-65536 clamps to the same
// end of the range as its saturated 64-bit value would, and a NaN quotient
// is 0 before the zero point is added.

// The QuantizeLinear element formula into an 8-bit output.
inline uint8_t quantize_u8_formula(float x, float s, int32_t z, int64_t lo, int64_t hi) {
  // In the default rounding mode ties go to the even neighbour. With x = 5 and s = 2 the quotient
  // 2.5 becomes 2, and a zero point of 128 gives 130.
  const float q = std::nearbyint(x / s);
  // Saturating before adding z keeps an infinite x meaningful: +inf turns into the largest int64,
  // stays there, and clamps to hi. The trip through int8 preserves the low eight bits, so 200 is
  // still stored as 0xC8.
  return static_cast<uint8_t>(static_cast<int8_t>(std::clamp(add_saturating(to_i64_saturating(q), z), lo, hi)) & 0xFF);
}

bool has_avx2() {
  // The static is initialised once, and C++ makes that initialisation thread-safe, so pool workers
  // may call this at the same time.
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// With `nan_gives_zero` (DynamicQuantizeLinear's form, nearbyint(x / s) + z
// clamped) a NaN gives 0 instead of the zero point; other values agree.
__attribute__((target("avx2"))) uint64_t quantize_run_avx2(const float* x, uint64_t n, float s, int32_t z,
                                                            int32_t lo, int32_t hi, bool is_signed,
                                                            bool nan_gives_zero, uint8_t* out) {
  const __m256 vs = _mm256_set1_ps(s);
  const __m256 bound = _mm256_set1_ps(65536.0f);
  const __m256 neg_bound = _mm256_set1_ps(-65536.0f);
  const __m256i vz = _mm256_set1_epi32(z), vlo = _mm256_set1_epi32(lo), vhi = _mm256_set1_epi32(hi);
  // The packs work inside each 128-bit lane, leaving the 4-byte groups as the low halves of v[0]
  // to v[3] followed by their high halves. Picking groups 0, 4, 1, 5 and so on puts each low half
  // next to its high half again.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint64_t i = 0;
  // Handles whole groups of 32 and never reads past n. For n = 70 it returns 64, and the caller's
  // scalar loop does the last 6.
  for (; i + 32 <= n; i += 32) {
    __m256i v[4];
    for (int b = 0; b < 4; ++b) {
      __m256 q = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(x + i + 8 * b), vs),
                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m256 nan = _mm256_cmp_ps(q, q, _CMP_UNORD_Q);
      // Has to precede the min and max: maxps returns its second operand for a NaN, so the value
      // would become neg_bound and end at lo.
      q = _mm256_andnot_ps(nan, q);  // NaN -> 0
      // Values beyond the int32 range convert to the most negative integer, which would send a
      // large positive quotient to lo. At 65536 the conversion is exact, and adding an 8-bit zero
      // point still leaves the value outside the output range.
      q = _mm256_min_ps(_mm256_max_ps(q, neg_bound), bound);
      __m256i w = _mm256_add_epi32(_mm256_cvtps_epi32(q), vz);
      w = _mm256_max_epi32(_mm256_min_epi32(w, vhi), vlo);
      v[b] = nan_gives_zero ? _mm256_andnot_si256(_mm256_castps_si256(nan), w) : w;
    }
    // Every value already lies in the output's range, so the saturating
    // packs only narrow; the permute undoes their lane interleave.
    const __m256i p01 = _mm256_packs_epi32(v[0], v[1]), p23 = _mm256_packs_epi32(v[2], v[3]);
    const __m256i bytes = is_signed ? _mm256_packs_epi16(p01, p23) : _mm256_packus_epi16(p01, p23);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permutevar8x32_epi32(bytes, order));
  }
  return i;
}

void quantize_run_u8(const float* x, uint64_t n, float s, int32_t z, int64_t lo, int64_t hi, uint8_t* out) {
  uint64_t i = 0;
  // The sign of lo selects the pack: Int8 passes -128 and needs the signed one, Uint8 passes 0. On
  // a machine without AVX2, i stays 0 and the scalar loop covers the whole run.
  if (has_avx2())
    i = quantize_run_avx2(x, n, s, z, static_cast<int32_t>(lo), static_cast<int32_t>(hi), lo < 0, false, out);
  for (; i < n; ++i) out[i] = quantize_u8_formula(x[i], s, z, lo, hi);
}

// lo = min and hi = max of lo, hi and the non-NaN values of x: v < lo ? v : lo
// and v > hi ? v : hi are exactly what minps(v, lo) and maxps(v, hi) compute
// (a NaN compares false and keeps the running value).
__attribute__((target("avx2"))) uint64_t range_fold_avx2(const float* x, uint64_t n, float& lo, float& hi) {
  __m256 l = _mm256_set1_ps(lo), h = _mm256_set1_ps(hi);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    l = _mm256_min_ps(v, l);
    h = _mm256_max_ps(v, h);
  }
  alignas(32) float ls[8], hs[8];
  _mm256_store_ps(ls, l);
  _mm256_store_ps(hs, h);
  // Folds the eight lane results into one pair. The lanes started from the incoming lo and hi, so
  // earlier results are kept and the caller's tail loop can continue from here.
  for (int k = 0; k < 8; ++k) {
    lo = ls[k] < lo ? ls[k] : lo;
    hi = hs[k] > hi ? hs[k] : hi;
  }
  return i;
}

// Widens the range the caller passes in, so lo and hi must be initialised. Starting from 0 and 0,
// the values [NaN, -2, 3] give -2 and 3.
void range_fold(const float* x, uint64_t n, float& lo, float& hi) {
  uint64_t i = 0;
  if (has_avx2()) i = range_fold_avx2(x, n, lo, hi);
  for (; i < n; ++i) {
    lo = x[i] < lo ? x[i] : lo;
    hi = x[i] > hi ? x[i] : hi;
  }
}

// DynamicQuantizeLinear's element formula into Uint8.
inline uint8_t dynamic_quantize_formula(float x, float scale, uint8_t zero) {
  // The zero point is added in float before clamping, so a huge or infinite quotient never passes
  // through an integer type.
  const float q = std::nearbyint(x / scale) + static_cast<float>(zero);
  // A NaN would pass through clamp unchanged and make the cast undefined, hence the test before
  // it.
  return std::isnan(q) ? 0 : static_cast<uint8_t>(std::clamp(q, 0.0f, 255.0f));
}

void dynamic_quantize_run(const float* x, uint64_t n, float scale, uint8_t zero, uint8_t* out) {
  uint64_t i = 0;
  // Shares the vector body with QuantizeLinear; the last flag selects 0 for NaN, matching the
  // scalar formula used on the tail.
  if (has_avx2()) i = quantize_run_avx2(x, n, scale, zero, 0, 255, false, true, out);
  for (; i < n; ++i) out[i] = dynamic_quantize_formula(x[i], scale, zero);
}

// y = s * (x - z) from 8-bit values (signed or not) into f32.
__attribute__((target("avx2"))) uint64_t dequantize_run_avx2(const uint8_t* x, uint64_t n, float s, int32_t z,
                                                              bool is_signed, float* out) {
  const __m256 vs = _mm256_set1_ps(s);
  const __m256i vz = _mm256_set1_epi32(z);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loads exactly eight bytes, so the last full group does not read beyond the input.
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i));
    const __m256i w = is_signed ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b);
    _mm256_storeu_ps(out + i, _mm256_mul_ps(vs, _mm256_cvtepi32_ps(_mm256_sub_epi32(w, vz))));
  }
  return i;
}

// The same along a row whose every element has its own scale and zero point.
__attribute__((target("avx2"))) uint64_t dequantize_row_avx2(const uint8_t* x, uint64_t n, const float* s,
                                                              const int32_t* z, bool is_signed, float* out) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i));
    const __m256i w = is_signed ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b);
    const __m256i d = _mm256_sub_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i)));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(s + i), _mm256_cvtepi32_ps(d)));
  }
  return i;
}

void dequantize_row_8bit(const uint8_t* x, uint64_t n, const float* s, const int32_t* z, bool is_signed, float* out) {
  uint64_t i = 0;
  if (has_avx2()) i = dequantize_row_avx2(x, n, s, z, is_signed, out);
  for (; i < n; ++i) {
    // The same byte has two readings: 0xFE is -2 when signed and 254 when not. With s = 0.5 and z
    // = 10, a byte of 30 gives 10.0.
    const int64_t v = is_signed ? int64_t{static_cast<int8_t>(x[i])} : int64_t{x[i]};
    out[i] = s[i] * static_cast<float>(v - z[i]);
  }
}

void dequantize_run_8bit(const uint8_t* x, uint64_t n, float s, int32_t z, bool is_signed, float* out) {
  uint64_t i = 0;
  if (has_avx2()) i = dequantize_run_avx2(x, n, s, z, is_signed, out);
  for (; i < n; ++i) {
    const int64_t v = is_signed ? int64_t{static_cast<int8_t>(x[i])} : int64_t{x[i]};
    out[i] = s * static_cast<float>(v - z);
  }
}

// Runs of `inner` consecutive elements share a scale entry unless the layout
// is blocked over the whole rank; calls body(first, end, scale index) over
// the runs, split over the pool when there is enough work.
template <class Body>
void for_scale_runs(const QuantizationLayout& layout, uint64_t count, const Body& body) {
  // With one scale there are no run boundaries to respect, so the elements can be cut anywhere.
  // The body may run on several threads at once and must write just the range it is given.
  if (layout.scale_count == 1) {
    split_flat_run(count, 1, [&](uint64_t first, uint64_t end) { body(first, end, uint64_t{0}); });
    return;
  }
  // A zero-length axis after the quantised one makes inner 0; the guard avoids dividing by it, and
  // there are no elements to visit anyway.
  const uint64_t runs = layout.inner == 0 ? 0 : count / layout.inner;
  split_flat_run(runs, layout.inner, [&](uint64_t first, uint64_t end) {
    // Run o covers inner elements at one position on the quantised axis. For shape [2, 4, 3], axis
    // 1 and block 2, inner is 3 and run 6 covers elements 18 to 20; its axis position is 6 % 4 =
    // 2, so it uses scale entry 2 / 2 = 1.
    for (uint64_t o = first; o < end; ++o)
      body(o * layout.inner, (o + 1) * layout.inner, (o % layout.axis_len) / layout.block);
  });
}

// A borrowed Float32 input, when it can be read in place.
std::optional<std::span<const float>> f32_in_place(const TensorView& view) {
  if (view.dtype != DataType::Float32) return std::nullopt;
  auto span = ep::kernel_input_f32(view);
  // A failed view is not an error yet. Callers fall back to a copying read, and it is that read's
  // failure which gets reported.
  if (!span) return std::nullopt;
  return *span;
}

}  // namespace

// Returns an owned copy in every supported case. Both 16-bit formats fit in f32 exactly, so
// widening loses no precision. The op name serves just the error text.
EpResult<std::vector<float>> float_values_as_f32(std::string_view op, const TensorView& view) {
  switch (view.dtype) {
    case DataType::Float32:
      return view.values_f32();
    case DataType::Float16: {
      auto v = view.values_f16();
      if (!v) return tl::unexpected(std::move(v.error()));
      std::vector<float> out(v->size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = (*v)[i].to_f32();
      return out;
    }
    case DataType::BFloat16: {
      auto v = view.values_bf16();
      if (!v) return tl::unexpected(std::move(v.error()));
      std::vector<float> out(v->size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = bf16_to_f32_quiet((*v)[i].bits);
      return out;
    }
    default:
      return ep::kernel_failed(
          fmt::format("{}: only Float32, Float16, and BFloat16 inputs are supported, got {}", op, view.dtype));
  }
}

// Gives data and zero points one common type, so later arithmetic need not know the stored width
// or sign.
EpResult<std::vector<int32_t>> quantized_values_as_i32(std::string_view op, const TensorView& view) {
  switch (view.dtype) {
    case DataType::Int8: {
      auto v = view.values_i8();
      if (!v) return tl::unexpected(std::move(v.error()));
      return std::vector<int32_t>(v->begin(), v->end());
    }
    case DataType::Uint8: {
      auto v = view.values_u8(DataType::Uint8);
      if (!v) return tl::unexpected(std::move(v.error()));
      return std::vector<int32_t>(v->begin(), v->end());
    }
    case DataType::Int32:
      return view.values_i32();
    default:
      return ep::kernel_failed(
          fmt::format("{}: only Int8, Uint8, and Int32 quantized tensors are supported, got {}", op, view.dtype));
  }
}

// Covers a scalar or 1-D scale. The rank and the values are passed separately because a scalar and
// a one-element list hold the same data but differ in rank. Callers must check the result before
// using the layout to index scale.
EpResult<QuantizationLayout> check_quantization_params(std::string_view op, std::span<const uint64_t> dims,
                                                       size_t scale_rank, std::span<const float> scale,
                                                       std::optional<size_t> zero_point_rank,
                                                       size_t zero_point_count, int64_t axis,
                                                       std::optional<int64_t> block_size) {
  if (scale_rank > 1 || (scale_rank == 0 && scale.size() != 1)) {
    return ep::kernel_failed(fmt::format("{}: scale must be a scalar or 1-D tensor", op));
  }
  for (float s : scale) {
    if (!std::isfinite(s) || !(s > 0.0f))
      return ep::kernel_failed(fmt::format("{}: scale values must be finite and positive", op));
  }
  // This rule is what lets the kernels pick zero[0] when there is one zero point and zero[j]
  // otherwise, with j a scale index.
  if (zero_point_count != 1 && zero_point_count != scale.size()) {
    return ep::kernel_failed(fmt::format("{}: zero_point must be scalar or have the same length as scale", op));
  }
  if (zero_point_rank && *zero_point_rank > 1) {
    return ep::kernel_failed(fmt::format("{}: zero_point must be a scalar or 1-D tensor", op));
  }
  QuantizationLayout layout;
  // A single scale applies everywhere, so the axis and block size are not examined and even an
  // out-of-range axis is accepted here.
  if (scale.size() == 1) return layout;
  const int64_t rank = static_cast<int64_t>(dims.size());
  // Negative axes count from the end: -1 with rank 3 is axis 2.
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    return ep::kernel_failed(fmt::format("{}: axis {} is out of range for rank {}", op, axis, rank));
  // The block size must be positive, since it is cast to unsigned and divided by. The build_linear
  // function drops zero and negative values before a kernel is made.
  const uint64_t block = block_size ? static_cast<uint64_t>(*block_size) : 1;
  const uint64_t len = dims[static_cast<size_t>(a)];
  // Rounds up so that a short last block gets its own entry: length 10 with block 4 needs 3
  // scales, length 8 needs 2. Testing the remainder avoids the overflow that adding block - 1
  // could cause.
  const uint64_t expected = len / block + (len % block != 0 ? 1 : 0);
  if (scale.size() != expected) {
    return ep::kernel_failed(
        fmt::format("{}: scale length {} does not match expected blocked axis length {}", op, scale.size(), expected));
  }
  layout.axis_len = len;
  layout.block = block;
  layout.scale_count = scale.size();
  layout.inner = 1;
  // The number of consecutive elements at one position of the axis, and so the length of a run in
  // for_scale_runs.
  for (size_t d = static_cast<size_t>(a) + 1; d < dims.size(); ++d) layout.inner *= dims[d];
  return layout;
}

// Covers a scale with the same rank as the input, where every position outside the quantised axis
// has its own blocks. An input of [2, 10] with axis 1 and block 4 needs a scale of [2, 3].
EpResult<QuantizationLayout> check_full_rank_blocks(std::string_view op, std::span<const uint64_t> dims,
                                                    std::span<const uint64_t> scale_dims, std::span<const float> scale,
                                                    const std::vector<uint64_t>* zero_point_dims, int64_t axis,
                                                    int64_t block_size) {
  for (float s : scale) {
    if (!std::isfinite(s) || !(s > 0.0f))
      return ep::kernel_failed(fmt::format("{}: scale values must be finite and positive", op));
  }
  const int64_t rank = static_cast<int64_t>(dims.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    return ep::kernel_failed(fmt::format("{}: axis {} is out of range for rank {}", op, axis, rank));
  const auto ax = static_cast<size_t>(a);
  const uint64_t block = static_cast<uint64_t>(block_size);
  // Used for both the scale and a non-scalar zero point, so the two must have identical shapes and
  // one index serves both.
  auto check = [&](std::string_view name, std::span<const uint64_t> got) -> EpResult<void> {
    if (got.size() != dims.size()) {
      return ep::kernel_failed(
          fmt::format("{}: blocked {} rank {} must match input rank {}", op, name, got.size(), dims.size()));
    }
    for (size_t i = 0; i < dims.size(); ++i) {
      const uint64_t want = i == ax ? dims[i] / block + (dims[i] % block != 0 ? 1 : 0) : dims[i];
      if (got[i] != want) {
        return ep::kernel_failed(
            fmt::format("{}: blocked {} dimension {} is {}, expected {}", op, name, i, got[i], want));
      }
    }
    return {};
  };
  if (auto ok = check("scale", scale_dims); !ok) return tl::unexpected(std::move(ok.error()));
  // A scalar zero point serves every block.
  if (zero_point_dims && !zero_point_dims->empty()) {
    if (auto ok = check("zero-point", *zero_point_dims); !ok) return tl::unexpected(std::move(ok.error()));
  }
  QuantizationLayout layout;
  layout.axis_len = dims[ax];
  layout.block = block;
  layout.scale_count = scale.size();
  // Tells the kernels to avoid for_scale_runs, whose index depends on the axis position alone and
  // would ignore the other dimensions of the scale.
  layout.full_rank = true;
  for (size_t d = ax + 1; d < dims.size(); ++d) layout.inner *= dims[d];
  return layout;
}

EpResult<void> QuantizeLinearKernel::execute(std::span<const TensorView> inputs,
                                             std::span<TensorViewMut> outputs) const {
  return dequantize_ ? dequantize(inputs, outputs) : quantize(inputs, outputs);
}

EpResult<void> QuantizeLinearKernel::quantize(std::span<const TensorView> inputs,
                                              std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "QuantizeLinear";
  if (auto ok = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !ok) return ok;
  // A Float32 input is read where it lies.
  const std::optional<std::span<const float>> x_in_place = f32_in_place(inputs[0]);
  // Starts as a successful empty result so that the error test below passes when the input is read
  // in place. It must outlive x_values, which borrows its storage after a copy.
  EpResult<std::vector<float>> x_copy = std::vector<float>();
  if (!x_in_place) x_copy = float_values_as_f32(kOp, inputs[0]);
  if (!x_copy) return tl::unexpected(std::move(x_copy.error()));
  const std::span<const float> x_values = x_in_place ? *x_in_place : std::span<const float>(*x_copy);
  const std::span<const float>* x = &x_values;
  auto scale = float_values_as_f32(kOp, inputs[1]);
  if (!scale) return tl::unexpected(std::move(scale.error()));
  const TensorViewMut& y = outputs[0];
  const TensorView* zp = optional_input(inputs, 2);
  // An absent zero point acts as a single 0 shared by all scales, which also satisfies the count
  // check.
  std::vector<int32_t> zero{0};
  if (zp) {
    if (y.dtype != zp->dtype) {
      return ep::kernel_failed(
          fmt::format("QuantizeLinear: output dtype {} must match zero_point dtype {}", y.dtype, zp->dtype));
    }
    auto z = quantized_values_as_i32(kOp, *zp);
    if (!z) return tl::unexpected(std::move(z.error()));
    zero = std::move(*z);
  } else if (y.dtype != DataType::Uint8) {
    return ep::kernel_failed(
        fmt::format("QuantizeLinear: output dtype {} must match zero_point dtype {}", y.dtype, DataType::Uint8));
  }
  // The full-rank form needs a block size and a scale of rank 2 or more equal to the input's rank.
  // Other scales go to the second check, which refuses any rank above 1.
  auto layout = block_size_ && inputs[1].shape.size() >= 2 && inputs[1].shape.size() == inputs[0].shape.size()
                    ? check_full_rank_blocks(kOp, inputs[0].shape, inputs[1].shape, *scale,
                                             zp ? &zp->shape : nullptr, axis_, *block_size_)
                    : check_quantization_params(kOp, inputs[0].shape, inputs[1].shape.size(), *scale,
                                                zp ? std::optional<size_t>(zp->shape.size()) : std::nullopt,
                                                zero.size(), axis_, block_size_);
  if (!layout) return tl::unexpected(std::move(layout.error()));
  int64_t lo, hi;
  uint64_t width;
  switch (y.dtype) {
    case DataType::Uint8:
      lo = 0, hi = 255, width = 1;
      break;
    case DataType::Int8:
      lo = -128, hi = 127, width = 1;
      break;
    case DataType::Int32:
      lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max(), width = 4;
      break;
    default:
      if (x->empty()) return write_output_bytes(y, {});
      return ep::kernel_failed(fmt::format("QuantizeLinear: unsupported output dtype {}", y.dtype));
  }
  // Int32 outputs and full-rank layouts always use the buffered loop further down.
  if (width == 1 && !layout->full_rank && direct_output_bytes(y, x->size(), {&inputs[0], &inputs[1], zp})) {
    uint8_t* out = y.base_as<uint8_t>();
    for_scale_runs(*layout, x->size(), [&](uint64_t first, uint64_t end, uint64_t j) {
      const int32_t z = zero.size() == 1 ? zero[0] : zero[j];
      quantize_run_u8(x->data() + first, end - first, (*scale)[j], z, lo, hi, out + first);
    });
    return {};
  }
  std::vector<uint8_t> bytes(x->size() * width);
  // Applies the same formula one element at a time. Clamping in 64 bits lets an Int32 output
  // saturate: a quotient of 3e9 becomes 2147483647 instead of wrapping.
  for (size_t i = 0; i < x->size(); ++i) {
    const uint64_t j = layout->scale_index(i);
    const int32_t z = zero.size() == 1 ? zero[0] : zero[j];
    const float q = std::nearbyint((*x)[i] / (*scale)[j]);
    const int64_t v = std::clamp(add_saturating(to_i64_saturating(q), z), lo, hi);
    if (width == 1) {
      bytes[i] = static_cast<uint8_t>(static_cast<int8_t>(v) & 0xFF);
    } else {
      const int32_t w = static_cast<int32_t>(v);
      std::memcpy(&bytes[i * 4], &w, 4);
    }
  }
  return write_output_bytes(y, bytes);
}

EpResult<void> QuantizeLinearKernel::dequantize(std::span<const TensorView> inputs,
                                                std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "DequantizeLinear";
  if (auto ok = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !ok) return ok;
  // Contiguous 8-bit values are read where they lie; others are widened to
  // 32 bits first.
  const TensorView& xv = inputs[0];
  const bool eight_bit = xv.dtype == DataType::Int8 || xv.dtype == DataType::Uint8;
  // Int32 input is excluded because the direct loops read single bytes.
  const bool x_in_place = eight_bit && xv.data != nullptr && xv.is_contiguous() && xv.plainly_accessible() &&
                          xv.check_access().has_value();
  EpResult<std::vector<int32_t>> x = std::vector<int32_t>();
  if (!x_in_place) x = quantized_values_as_i32(kOp, xv);
  if (!x) return tl::unexpected(std::move(x.error()));
  // When the input is read in place x is still empty, so the count has to come from the view.
  const uint64_t count = x_in_place ? xv.numel() : x->size();
  auto scale = float_values_as_f32(kOp, inputs[1]);
  if (!scale) return tl::unexpected(std::move(scale.error()));
  const TensorViewMut& y = outputs[0];
  // The result takes its type from the scale, not from the quantised input.
  if (y.dtype != inputs[1].dtype) {
    return ep::kernel_failed(
        fmt::format("DequantizeLinear: output dtype {} must match scale dtype {}", y.dtype, inputs[1].dtype));
  }
  const TensorView* zp = optional_input(inputs, 2);
  std::vector<int32_t> zero{0};
  if (zp) {
    auto z = quantized_values_as_i32(kOp, *zp);
    if (!z) return tl::unexpected(std::move(z.error()));
    zero = std::move(*z);
  }
  auto layout = block_size_ && inputs[1].shape.size() >= 2 && inputs[1].shape.size() == inputs[0].shape.size()
                    ? check_full_rank_blocks(kOp, inputs[0].shape, inputs[1].shape, *scale,
                                             zp ? &zp->shape : nullptr, axis_, *block_size_)
                    : check_quantization_params(kOp, inputs[0].shape, inputs[1].shape.size(), *scale,
                                                zp ? std::optional<size_t>(zp->shape.size()) : std::nullopt,
                                                zero.size(), axis_, block_size_);
  if (!layout) return tl::unexpected(std::move(layout.error()));
  if (x_in_place && y.dtype == DataType::Float32 && !layout->full_rank &&
      direct_output_bytes(y, count * sizeof(float), {&inputs[0], &inputs[1], zp})) {
    const uint8_t* in = xv.base_as<uint8_t>();
    float* out = y.base_as<float>();
    const bool is_signed = xv.dtype == DataType::Int8;
    // With inner and block both 1 a run would be a single element, so whole rows are handed to the
    // vector code instead.
    if (layout->scale_count > 1 && layout->inner == 1 && layout->block == 1) {
      // Scales along the last axis: rows of axis_len elements, each element
      // with its own entry.
      std::vector<int32_t> zeros(layout->axis_len, zero[0]);
      // The check above left either one zero point or one per scale, and with block 1 that is
      // axis_len, so zeros always covers a full row.
      if (zero.size() > 1) zeros = zero;
      const uint64_t len = layout->axis_len;
      // Division by len is sound because block 1 makes axis_len equal to scale_count, which is
      // above 1 here. Twelve elements with len 4 make 3 rows, the last starting at element 8.
      split_flat_run(count / len, len, [&](uint64_t first, uint64_t end) {
        for (uint64_t r = first; r < end; ++r)
          dequantize_row_8bit(in + r * len, len, scale->data(), zeros.data(), is_signed, out + r * len);
      });
      return {};
    }
    for_scale_runs(*layout, count, [&](uint64_t first, uint64_t end, uint64_t j) {
      const int32_t z = zero.size() == 1 ? zero[0] : zero[j];
      dequantize_run_8bit(in + first, end - first, (*scale)[j], z, is_signed, out + first);
    });
    return {};
  }
  // Reached when the input could be borrowed but the output could not be written directly, for
  // example with a Float16 scale. The widening was postponed until now to spare the direct path a
  // copy.
  if (x_in_place) {
    x = quantized_values_as_i32(kOp, xv);
    if (!x) return tl::unexpected(std::move(x.error()));
  }
  std::vector<float> out(x->size());
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t j = layout->scale_index(i);
    const int64_t z = zero.size() == 1 ? zero[0] : zero[j];
    // Subtracting in 64 bits keeps Int32 extremes from overflowing, such as -2147483648 minus 1.
    out[i] = (*scale)[j] * static_cast<float>(static_cast<int64_t>((*x)[i]) - z);
  }
  return y.write_from_f32(kOp, out);
}

EpResult<void> DynamicQuantizeLinearKernel::execute(std::span<const TensorView> inputs,
                                                    std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "DynamicQuantizeLinear";
  if (auto ok = check_arity(kOp, Arity{1, 1, 3}, inputs.size(), outputs.size()); !ok) return ok;
  if (inputs[0].dtype != DataType::Float32) {
    return ep::kernel_failed(fmt::format(
        "DynamicQuantizeLinear: input dtype must be Float32 per the ONNX schema, got {}; cast the input to Float32 or "
        "use QuantizeLinear with a BFloat16 scale",
        inputs[0].dtype));
  }
  if (outputs[0].dtype != DataType::Uint8 || outputs[1].dtype != DataType::Float32 ||
      outputs[2].dtype != DataType::Uint8) {
    return ep::kernel_failed("DynamicQuantizeLinear: output dtypes must be Uint8, Float32, Uint8");
  }
  const std::optional<std::span<const float>> x_in_place = f32_in_place(inputs[0]);
  EpResult<std::vector<float>> x_copy = std::vector<float>();
  if (!x_in_place) x_copy = inputs[0].values_f32();
  if (!x_copy) return tl::unexpected(std::move(x_copy.error()));
  const std::span<const float> x = x_in_place ? *x_in_place : std::span<const float>(*x_copy);
  // The range over the non-NaN values and 0: min and max are exact, so
  // slices may be folded in any order.
  std::mutex fold;
  float lo = 0.0f, hi = 0.0f;
  split_flat_run(x.size(), 1, [&](uint64_t first, uint64_t end) {
    // Each slice folds into its own pair and takes the lock once to merge, so the threads do not
    // contend per element. Starting from 0 is harmless because the overall range includes 0 as
    // well.
    float l = 0.0f, h = 0.0f;
    range_fold(x.data() + first, end - first, l, h);
    std::lock_guard<std::mutex> hold(fold);
    lo = std::min(lo, l);
    hi = std::max(hi, h);
  });
  // With lo = -51 and hi = 204 the scale is 1 and the zero point 51, so -51 maps to 0, 0 to 51 and
  // 204 to 255.
  float scale = (hi - lo) / 255.0f;
  // An empty or all-zero input has no range; a scale of 1 avoids dividing by zero and gives a zero
  // point of 0.
  if (scale == 0.0f) scale = 1.0f;
  const float zf = std::clamp(std::nearbyint(-lo / scale), 0.0f, 255.0f);
  const uint8_t zero = static_cast<uint8_t>(zf);
  if (direct_output_bytes(outputs[0], x.size(), {&inputs[0]})) {
    uint8_t* out = outputs[0].base_as<uint8_t>();
    split_flat_run(x.size(), 1, [&](uint64_t first, uint64_t end) {
      dynamic_quantize_run(x.data() + first, end - first, scale, zero, out + first);
    });
  } else {
    std::vector<uint8_t> y(x.size());
    // Must produce the same bytes as the direct branch, since which branch runs depends on the
    // output tensor and not on the values.
    for (size_t i = 0; i < y.size(); ++i) y[i] = dynamic_quantize_formula(x[i], scale, zero);
    if (auto ok = write_output_bytes(outputs[0], y); !ok) return ok;
  }
  // The scale and zero point are written after the data, so a failure here leaves the first output
  // already filled.
  uint8_t scale_bytes[4];
  std::memcpy(scale_bytes, &scale, 4);
  if (auto ok = write_output_bytes(outputs[1], scale_bytes); !ok) return ok;
  return write_output_bytes(outputs[2], std::span<const uint8_t>(&zero, 1));
}

namespace {

EpResult<std::unique_ptr<ep::Kernel>> build_linear(const ep::KernelNodeInfo& node, bool dequantize) {
  const auto block = int_attribute(node, "block_size");
  // A missing, zero or negative block_size means no blocking, which leaves one scale per axis
  // position. The axis defaults to 1.
  const std::optional<int64_t> block_size = block && *block > 0 ? block : std::nullopt;
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<QuantizeLinearKernel>(dequantize, block_size, int_attribute(node, "axis").value_or(1)));
}

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> build_quantize_linear_kernel(const ep::KernelNodeInfo& node) {
  return build_linear(node, false);
}
EpResult<std::unique_ptr<ep::Kernel>> build_dequantize_linear_kernel(const ep::KernelNodeInfo& node) {
  return build_linear(node, true);
}

std::unique_ptr<ep::KernelFactory> quantize_linear_kernel_factory() {
  // Of the build arguments just the node is needed, since both attributes are read from it.
  return make_front_end_factory([](const KernelBuildArgs& a) { return build_quantize_linear_kernel(a.node); });
}
std::unique_ptr<ep::KernelFactory> dequantize_linear_kernel_factory() {
  return make_front_end_factory([](const KernelBuildArgs& a) { return build_dequantize_linear_kernel(a.node); });
}
std::unique_ptr<ep::KernelFactory> dynamic_quantize_linear_kernel_factory() {
  // This operator derives its parameters from the data at run time, so no attribute is read when
  // it is built.
  return make_front_end_factory(&build_plain_kernel<DynamicQuantizeLinearKernel>);
}

}  // namespace ostrel::cpu
