#include "ostrel/ep_cpu/kernels/quant/nbits_format.h"

#include <fmt/format.h>

#include "ostrel/ep_cpu/task_runtime/parallel_for.h"
#include "support/half.h"

namespace ostrel::cpu::nbits {

float scale_at(const Weights& w, uint64_t index) {
  switch (w.scale_type) {
    case ScaleType::F32:
      return static_cast<const float*>(w.scales)[index];
    case ScaleType::F16:
      return support::f16_bits_to_f32(static_cast<const uint16_t*>(w.scales)[index]);
    case ScaleType::BF16:
      return support::bf16_bits_to_f32(static_cast<const uint16_t*>(w.scales)[index]);
  }
  return 0.0f;
}

namespace {

std::vector<float> scales_f32(const Params& p, const Weights& w) {
  std::vector<float> s(p.N * p.k_blocks());
  for (uint64_t i = 0; i < s.size(); ++i) s[i] = scale_at(w, i);
  return s;
}

}  // namespace

ep::EpResult<std::vector<float>> dequantize(const Params& p, const Weights& w, std::span<const int32_t> g_idx,
                                            bool nk) {
  const uint64_t kb = p.k_blocks();
  for (uint64_t i = 0; i < g_idx.size(); ++i) {
    if (g_idx[i] < 0 || static_cast<uint64_t>(g_idx[i]) >= kb) {
      return ep::kernel_failed(fmt::format("MatMulNBits: g_idx[{}]={} is outside 0..{}", i, g_idx[i], kb));
    }
  }
  std::vector<float> out(p.N * p.K);
  auto column = [&](uint64_t n) {
    for (uint64_t k = 0; k < p.K; ++k) {
      const uint64_t g = g_idx.empty() ? k / p.block_size : static_cast<uint64_t>(g_idx[k]);
      const float s = scale_at(w, n * kb + g);
      const float z = static_cast<float>(zero_point(p, w.zero_points, n, g));
      const float v = s * (static_cast<float>(element(p, w.b, n, k)) - z);
      out[nk ? n * p.K + k : k * p.N + n] = v;
    }
  };
  if (g_idx.empty()) {
    parallel_for(p.N, 16, [&](uint64_t first, uint64_t end) {
      for (uint64_t c = first * 16; c < std::min(end * 16, p.N); ++c) column(c);
    });
  } else {
    for (uint64_t n = 0; n < p.N; ++n) column(n);
  }
  return out;
}

Int8Prepack prepare_int8(const Params& p, const Weights& w) {
  Int8Prepack r;
  r.b.assign(w.b.begin(), w.b.end());
  r.scales = scales_f32(p, w);
  const uint64_t kb = p.k_blocks();
  r.zero_points.resize(p.N * kb);
  r.default_zero_points = w.zero_points.empty();
  for (uint64_t i = 0; i < p.N * kb; ++i) {
    r.zero_points[i] = static_cast<uint8_t>(zero_point(p, w.zero_points, i / kb, i % kb));
  }
  return r;
}

U8Prepack prepare_u8(const Params& p, const Weights& w) {
  U8Prepack r;
  const uint64_t kb = p.k_blocks();
  r.q.resize(p.N * p.K);
  for (uint64_t n = 0; n < p.N; ++n) {
    for (uint64_t b = 0; b < kb; ++b) {
      const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
      const uint8_t* src = w.b.data() + n * p.column_bytes() + b * p.block_bytes();
      std::copy(src, src + (k1 - k0), r.q.begin() + static_cast<ptrdiff_t>(n * p.K + k0));
    }
  }
  r.scales = scales_f32(p, w);
  r.scaled_zero_points.resize(p.N * kb);
  for (uint64_t n = 0; n < p.N; ++n) {
    for (uint64_t b = 0; b < kb; ++b) {
      r.scaled_zero_points[n * kb + b] =
          r.scales[n * kb + b] * static_cast<float>(zero_point(p, w.zero_points, n, b));
    }
  }
  return r;
}

PackedWeight prepare_packed(const Params& p, const Weights& w) {
  PackedWeight r;
  r.b.assign(w.b.begin(), w.b.end());
  r.scales = scales_f32(p, w);
  r.zero_points.assign(w.zero_points.begin(), w.zero_points.end());
  return r;
}

}  // namespace ostrel::cpu::nbits
