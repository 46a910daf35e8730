// Hardmax: one 1 per line along the axis, at the first maximum.
#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/typed_io.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

template <typename T>
auto numeric(T v) {
  if constexpr (is_half_type_v<T>) {
    return v.to_f32();
  } else {
    return v;
  }
}

template <typename T>
T one() {
  if constexpr (is_half_type_v<T>) {
    return T::from_f32(1.0f);
  } else {
    return T(1);
  }
}

// The winner of a line is the element a strict greater-than scan from the
// first element ends on: ties keep the first, and a NaN never wins unless it
// is the first element, which then nothing beats.
template <typename T>
uint64_t first_max_strided(const T* x, uint64_t d, uint64_t stride) {
  uint64_t best = 0;
  auto best_value = numeric(x[0]);
  for (uint64_t k = 1; k < d; ++k) {
    const auto v = numeric(x[k * stride]);
    if (v > best_value) {
      best = k;
      best_value = v;
    }
  }
  return best;
}

// The same winner of a contiguous float row, many lanes at a time. With a
// first element that is not NaN, the scan ends on the first element equal
// to the largest non-NaN value: the running value only ever grows, and it
// grows exactly at the first element above everything before it. So the
// row's largest value is found first (max(element, running) keeps the
// running value for a NaN element, as the scan does), then the first
// element equal to it (-0 and +0 compare equal there as in the scan).
__attribute__((target("avx2"))) uint64_t first_max_row_avx2(const float* x, uint64_t n) {
  if (x[0] != x[0]) return 0;
  __m256 m[4];
  for (auto& v : m) v = _mm256_set1_ps(x[0]);
  uint64_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int u = 0; u < 4; ++u) m[u] = _mm256_max_ps(_mm256_loadu_ps(x + i + 8 * u), m[u]);
  for (; i + 8 <= n; i += 8) m[0] = _mm256_max_ps(_mm256_loadu_ps(x + i), m[0]);
  __m256 r = _mm256_max_ps(_mm256_max_ps(m[0], m[1]), _mm256_max_ps(m[2], m[3]));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, r);
  float top = lanes[0];
  for (float v : lanes) top = v > top ? v : top;
  for (; i < n; ++i) top = x[i] > top ? x[i] : top;
  const __m256 t = _mm256_set1_ps(top);
  for (i = 0; i + 8 <= n; i += 8)
    if (const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), t, _CMP_EQ_OQ)))
      return i + __builtin_ctz(hit);
  for (; i < n; ++i)
    if (x[i] == top) return i;
  return 0;
}

bool avx2_lanes() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Columns of one [d, inner] slab scanned a block at a time: row k of the
// block is compared with the best so far as a whole, which is the line scan
// of every column at once.
constexpr uint64_t kColumnBlock = 256;

// Rows up to this long are scanned and written one element at a time: too
// short for vectors and library calls to pay off.
constexpr uint64_t kShortRow = 16;

// Fewer columns than this are scanned line by line.
constexpr uint64_t kNarrow = 8;

// Outputs from this size on are streamed to memory.
constexpr uint64_t kStreamBytes = uint64_t{1} << 23;

// One block of up to kColumnBlock columns, one column at a time.
template <typename T>
void mark_column_block(const T* in, T* y, uint64_t d, uint64_t inner, uint64_t width) {
  using N = decltype(numeric(T{}));
  N best[kColumnBlock];
  uint32_t at[kColumnBlock];
  const T hot = one<T>();
  for (uint64_t c = 0; c < width; ++c) {
    best[c] = numeric(in[c]);
    at[c] = 0;
  }
  for (uint64_t k = 1; k < d; ++k) {
    const T* row = in + k * inner;
    const auto kk = static_cast<uint32_t>(k);
    for (uint64_t c = 0; c < width; ++c) {
      const N v = numeric(row[c]);
      const bool greater = v > best[c];
      best[c] = greater ? v : best[c];
      at[c] = greater ? kk : at[c];
    }
  }
  for (uint64_t k = 0; k < d; ++k) {
    T* out = y + k * inner;
    const auto kk = static_cast<uint32_t>(k);
    for (uint64_t c = 0; c < width; ++c) out[c] = at[c] == kk ? hot : T{};
  }
}

// Float blocks of w columns (a multiple of eight), eight lanes at a time:
// the ordered greater-than is false with a NaN on either side, as in the
// line scan.
__attribute__((target("avx2"))) void mark_column_block_avx2(const float* in, float* y, uint64_t d, uint64_t inner,
                                                            uint64_t w) {
  __m256 best[kColumnBlock / 8];
  __m256i at[kColumnBlock / 8];
  const uint64_t lanes = w / 8;
  for (uint64_t v = 0; v < lanes; ++v) {
    best[v] = _mm256_loadu_ps(in + 8 * v);
    at[v] = _mm256_setzero_si256();
  }
  for (uint64_t k = 1; k < d; ++k) {
    const float* row = in + k * inner;
    const __m256i kk = _mm256_set1_epi32(static_cast<int32_t>(k));
    for (uint64_t v = 0; v < lanes; ++v) {
      const __m256 x = _mm256_loadu_ps(row + 8 * v);
      const __m256 greater = _mm256_cmp_ps(x, best[v], _CMP_GT_OQ);
      best[v] = _mm256_blendv_ps(best[v], x, greater);
      at[v] = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(at[v]), _mm256_castsi256_ps(kk), greater));
    }
  }
  const __m256 hot = _mm256_set1_ps(1.0f);
  for (uint64_t k = 0; k < d; ++k) {
    float* out = y + k * inner;
    const __m256i kk = _mm256_set1_epi32(static_cast<int32_t>(k));
    for (uint64_t v = 0; v < lanes; ++v)
      _mm256_storeu_ps(out + 8 * v, _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(at[v], kk)), hot));
  }
}

template <typename T>
void mark_columns(const T* in, T* y, uint64_t d, uint64_t inner, uint64_t c0, uint64_t c1) {
  for (uint64_t b = c0; b < c1; b += kColumnBlock) {
    const uint64_t w = std::min(kColumnBlock, c1 - b);
    uint64_t lanes = 0;
    if constexpr (std::is_same_v<T, float>) {
      if (avx2_lanes()) lanes = w - w % 8;
      if (lanes != 0) mark_column_block_avx2(in + b, y + b, d, inner, lanes);
    }
    if (lanes != w) mark_column_block(in + b + lanes, y + b + lanes, d, inner, w - lanes);
  }
}

// The one-hot row, each element written once.
template <typename T>
void write_one_hot(T* y, uint64_t n, uint64_t hot) {
  if (n <= kShortRow) {
    for (uint64_t k = 0; k < n; ++k) y[k] = k == hot ? one<T>() : T{};
    return;
  }
  std::fill(y, y + hot, T{});
  y[hot] = one<T>();
  std::fill(y + hot + 1, y + n, T{});
}

// The same for a float row, streamed past the caches (for outputs too large
// to stay there, which need not be read before being written).
__attribute__((target("avx2"))) void stream_one_hot(float* y, uint64_t n, uint64_t hot) {
  uint64_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(y + i) & 31) != 0; ++i) y[i] = i == hot ? 1.0f : 0.0f;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256i at = _mm256_set1_epi32(static_cast<int32_t>(hot - i < 8 ? hot - i : 8));
    _mm256_stream_ps(y + i, _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(lane, at)), one));
  }
  for (; i < n; ++i) y[i] = i == hot ? 1.0f : 0.0f;
}

// Lines are independent, so spreading them over the task pool changes no
// result.
template <typename T>
void mark(const T* in, T* y, uint64_t outer, uint64_t d, uint64_t inner) {
  if (inner == 1) {
    split_flat_run(outer, d, [&](uint64_t r0, uint64_t r1) {
      if constexpr (std::is_same_v<T, float>) {
        if (avx2_lanes() && d > kShortRow) {
          const bool stream = outer * d * sizeof(float) >= kStreamBytes;
          for (uint64_t r = r0; r < r1; ++r) {
            const uint64_t hot = first_max_row_avx2(in + r * d, d);
            if (stream) {
              stream_one_hot(y + r * d, d, hot);
            } else {
              write_one_hot(y + r * d, d, hot);
            }
          }
          if (stream) _mm_sfence();
          return;
        }
      }
      for (uint64_t r = r0; r < r1; ++r) write_one_hot(y + r * d, d, first_max_strided(in + r * d, d, 1));
    });
  } else if (inner >= kNarrow && d <= UINT32_MAX) {
    const uint64_t blocks = (inner + kColumnBlock - 1) / kColumnBlock;
    split_flat_run(outer * blocks, d * std::min(inner, kColumnBlock), [&](uint64_t u0, uint64_t u1) {
      for (uint64_t u = u0; u < u1; ++u) {
        const uint64_t o = u / blocks, c0 = (u % blocks) * kColumnBlock;
        mark_columns(in + o * d * inner, y + o * d * inner, d, inner, c0, std::min(inner, c0 + kColumnBlock));
      }
    });
  } else {
    split_flat_run(outer * inner, d, [&](uint64_t l0, uint64_t l1) {
      for (uint64_t line = l0; line < l1; ++line) {
        const uint64_t base = (line / inner) * d * inner + line % inner;
        const uint64_t hot = first_max_strided(in + base, d, inner);
        for (uint64_t k = 0; k < d; ++k) y[base + k * inner] = k == hot ? one<T>() : T{};
      }
    });
  }
}

class HardmaxKernel final : public FrontEndKernel<HardmaxKernel> {
 public:
  explicit HardmaxKernel(int64_t axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Hardmax", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    return dispatch_float_type("Hardmax", inputs[0].dtype, [&](auto tag) -> EpResult<void> {
      using T = typename decltype(tag)::type;
      const TensorView& x = inputs[0];
      if (outputs[0].dtype != x.dtype)
        return ep::kernel_failed(
            fmt::format("Hardmax: output dtype {} must match input dtype {}", outputs[0].dtype, x.dtype));
      const auto rank = static_cast<int64_t>(x.shape.size());
      if (rank == 0) return ep::kernel_failed("Hardmax: input must have rank >= 1");
      const int64_t a = axis_ < 0 ? axis_ + rank : axis_;
      if (a < 0 || a >= rank)
        return ep::kernel_failed(fmt::format("Hardmax: axis {} out of range for rank {}", axis_, rank));
      const uint64_t d = x.shape[a];
      if (d == 0) return ep::kernel_failed("Hardmax: selected axis must be non-empty");
      uint64_t outer = 1, inner = 1;
      for (int64_t i = 0; i < a; ++i) outer *= x.shape[i];
      for (int64_t i = a + 1; i < rank; ++i) inner *= x.shape[i];
      // A contiguous input is read in place and a contiguous output apart
      // from it written in place.
      const TensorViewMut& out = outputs[0];
      if (x.is_contiguous() && out.is_contiguous() && ep::is_host_addressable(x.device) &&
          ep::is_host_addressable(out.device) && out.shape == x.shape) {
        auto src = contiguous_input_span(x);
        auto dst = contiguous_output_span(out);
        if (src && dst && src->size() == dst->size() &&
            (dst->data() + dst->size() <= src->data() || src->data() + src->size() <= dst->data())) {
          mark(reinterpret_cast<const T*>(src->data()), reinterpret_cast<T*>(dst->data()), outer, d, inner);
          return {};
        }
      }
      auto values = read_values<T>(x);
      if (!values) return tl::unexpected(values.error());
      std::vector<T> y(values->size());
      mark(values->data(), y.data(), outer, d, inner);
      return write_values<T>(out, y);
    });
  }

 private:
  int64_t axis_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_hardmax(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<HardmaxKernel>(int_attribute(args.node, "axis").value_or(-1)));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> hardmax_kernel_factory() { return make_front_end_factory(build_hardmax, 13); }

}  // namespace ostrel::cpu
