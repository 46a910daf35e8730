// A per-channel Mul, the Add of a per-channel shift after it and an optional
// Relu, folded into one pass over the tensor (a normalisation exporters
// spell as Mul/Add before an activation, where no Conv precedes it to take
// it in). Each element gets the bits of the separate nodes: x * s rounded,
// then + t rounded, then the Relu operator's 0 > v ? 0 : v. This file is
// compiled without contracting the product and the sum into one rounding.
#include <fmt/format.h>
#include "support/x86_intrinsics.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/kernels.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
constexpr std::string_view kMul = "Mul";

// Whether `shape` broadcasts against X (of `rank`, `channels` on axis 1) as
// one value per channel: right-aligned, every extent 1 but the one on axis 1,
// which is the channel count.
bool per_channel(std::span<const uint64_t> shape, size_t rank, uint64_t channels) {
  if (shape.size() > rank || rank < 2) return false;
  const size_t lead = rank - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) {
    const size_t axis = lead + i;
    if (shape[i] != (axis == 1 ? channels : 1)) return false;
  }
  return lead <= 1;
}

void rows(const float* x, const float* s, const float* t, uint64_t channels, uint64_t plane, uint64_t r0,
          uint64_t r1, bool relu, float* y) {
  for (uint64_t r = r0; r < r1; ++r) {
    const float sv = s[r % channels], tv = t[r % channels];
    const float* in = x + r * plane;
    float* out = y + r * plane;
    if (relu) {
      for (uint64_t i = 0; i < plane; ++i) {
        const float p = in[i] * sv;
        const float v = p + tv;
        out[i] = 0.0f > v ? 0.0f : v;
      }
    } else {
      for (uint64_t i = 0; i < plane; ++i) {
        const float p = in[i] * sv;
        out[i] = p + tv;
      }
    }
  }
}

// The same rows sixteen lanes at a time: a product, a sum and max(0, v)
// (which returns v for a NaN and for -0, as 0 > v ? 0 : v does), each its
// own rounding.
__attribute__((target("avx512f"))) void rows_avx512(const float* x, const float* s, const float* t,
                                                    uint64_t channels, uint64_t plane, uint64_t r0, uint64_t r1,
                                                    bool relu, float* y) {
  const __m512 zero = _mm512_setzero_ps();
  for (uint64_t r = r0; r < r1; ++r) {
    const __m512 sv = _mm512_set1_ps(s[r % channels]), tv = _mm512_set1_ps(t[r % channels]);
    const float* in = x + r * plane;
    float* out = y + r * plane;
    for (uint64_t i = 0; i < plane; i += 16) {
      const __mmask16 m = plane - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (plane - i)) - 1);
      __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, in + i), sv), tv);
      if (relu) v = _mm512_max_ps(zero, v);
      _mm512_mask_storeu_ps(out + i, m, v);
    }
  }
}

// Eight lanes at a time, the same three roundings; the partial vector at a
// plane's end is read and written through a lane mask, which touches
// nothing past the plane.
__attribute__((target("avx2"))) void rows_avx2(const float* x, const float* s, const float* t, uint64_t channels,
                                               uint64_t plane, uint64_t r0, uint64_t r1, bool relu, float* y) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(plane % 8)), lane);
  const uint64_t full = plane - plane % 8;
  for (uint64_t r = r0; r < r1; ++r) {
    const __m256 sv = _mm256_set1_ps(s[r % channels]), tv = _mm256_set1_ps(t[r % channels]);
    const float* in = x + r * plane;
    float* out = y + r * plane;
    uint64_t i = 0;
    // Four vectors per step: the loads of one overlap the arithmetic of the
    // others.
    for (; i + 32 <= full; i += 32) {
      __m256 v[4];
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) {
        v[u] = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(in + i + 8 * u), sv), tv);
        if (relu) v[u] = _mm256_max_ps(zero, v[u]);
      }
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) _mm256_storeu_ps(out + i + 8 * u, v[u]);
    }
    for (; i < full; i += 8) {
      __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(in + i), sv), tv);
      if (relu) v = _mm256_max_ps(zero, v);
      _mm256_storeu_ps(out + i, v);
    }
    if (i < plane) {
      __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_maskload_ps(in + i, tail), sv), tv);
      if (relu) v = _mm256_max_ps(zero, v);
      _mm256_maskstore_ps(out + i, tail, v);
    }
  }
}

bool avx512_rows() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

bool avx2_rows() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

class ChannelAffineKernel final : public FrontEndKernel<ChannelAffineKernel> {
 public:
  explicit ChannelAffineKernel(bool relu) : relu_(relu) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kMul, Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& x = inputs[0];
    const ep::TensorView& s = inputs[1];
    const ep::TensorView& t = inputs[2];
    const ep::TensorViewMut& y = outputs[0];
    if (x.dtype != DataType::Float32 || s.dtype != DataType::Float32 || t.dtype != DataType::Float32 ||
        y.dtype != DataType::Float32)
      return ep::kernel_failed(fmt::format("{}: the per-channel scale and shift take f32 X, scale, shift and Y", kMul));
    const size_t rank = x.shape.size();
    const uint64_t channels = rank >= 2 ? x.shape[1] : 0;
    for (const ep::TensorView* v : {&s, &t})
      if (!per_channel(v->shape, rank, channels))
        return ep::kernel_failed(fmt::format("{}: per-channel operand of shape {} does not match X of shape {}", kMul,
                                             shape_text(v->shape), shape_text(x.shape)));
    if (y.shape != x.shape)
      return ep::kernel_failed(fmt::format("{}: Y of shape {} differs from X of shape {}", kMul, shape_text(y.shape),
                                           shape_text(x.shape)));
    auto xv = x.to_f32_values(kMul);
    if (!xv) return tl::unexpected(std::move(xv.error()));
    auto sv = s.to_f32_values(kMul);
    if (!sv) return tl::unexpected(std::move(sv.error()));
    auto tv = t.to_f32_values(kMul);
    if (!tv) return tl::unexpected(std::move(tv.error()));
    const uint64_t total = xv->size();
    const bool direct = y.is_contiguous() && y.check_access();
    std::vector<float> buffer;
    float* out = nullptr;
    if (direct) {
      out = y.base_as<float>();
    } else {
      buffer.assign(total, 0.0f);
      out = buffer.data();
    }
    uint64_t leading = 1;
    for (size_t i = 0; i < 2 && i < rank; ++i) leading *= x.shape[i];
    const uint64_t plane = leading == 0 ? 0 : total / leading;
    if (leading != 0 && plane != 0) {
      const uint64_t chunk = total < grain::kFlatRun.min_work ? leading
                                                              : std::max<uint64_t>(1, grain::kFlatRun.chunk / plane);
      parallel_for(leading, chunk, [&](uint64_t begin, uint64_t end) {
        const uint64_t r1 = std::min(leading, end * chunk);
        if (avx512_rows()) {
          rows_avx512(xv->data(), sv->data(), tv->data(), channels, plane, begin * chunk, r1, relu_, out);
        } else if (avx2_rows()) {
          rows_avx2(xv->data(), sv->data(), tv->data(), channels, plane, begin * chunk, r1, relu_, out);
        } else {
          rows(xv->data(), sv->data(), tv->data(), channels, plane, begin * chunk, r1, relu_, out);
        }
      });
    }
    if (direct) return {};
    return y.write_from_f32(kMul, buffer);
  }

 private:
  bool relu_;
};

}  // namespace

std::unique_ptr<ep::Kernel> build_channel_affine_kernel(bool relu) {
  return std::make_unique<ChannelAffineKernel>(relu);
}

}  // namespace ostrel::cpu
