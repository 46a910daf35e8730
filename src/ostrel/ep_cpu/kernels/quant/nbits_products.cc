#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"

#include <algorithm>
#include <cmath>

#include "ostrel/ep_cpu/decode_pool/spmd_dispatch.h"
#include "ostrel/ep_cpu/task_runtime/parallel_for.h"

namespace ostrel::cpu::nbits {

void q4_f32_columns_scalar(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks();
  for (uint64_t m = 0; m < job.rows; ++m) {
    const float* a = job.a + m * p.K;
    const float* sums = job.block_sums + m * kb;
    for (uint64_t n = n0; n < n1; ++n) {
      float acc = 0.0f;
      for (uint64_t b = 0; b < kb; ++b) {
        const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
        float dot = 0.0f;
        for (uint64_t k = k0; k < k1; ++k) dot += a[k] * static_cast<float>(element(p, job.w.b, n, k));
        const float z = static_cast<float>(zero_point(p, job.w.zero_points, n, b));
        acc += scale_at(job.w, n * kb + b) * (dot - z * sums[b]);
      }
      if (job.bias) acc += job.bias[n];
      job.out[m * p.N + n] = acc;
    }
  }
}

void q4_panel_scalar(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks();
  for (uint64_t n = n0; n < n1; ++n) {
    float* row = out + (n - n0) * stride;
    for (uint64_t k = 0; k < p.K; ++k) {
      const uint64_t b = k / p.block_size;
      const float z = static_cast<float>(zero_point(p, job.w.zero_points, n, b));
      row[k] = scale_at(job.w, n * kb + b) * (static_cast<float>(element(p, job.w.b, n, k)) - z);
    }
  }
}

void i8_columns_scalar(const I8Job& job, uint64_t n0, uint64_t n1) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k();
  for (uint64_t m = 0; m < job.rows; ++m) {
    const int8_t* qa = job.qa + m * pk;
    for (uint64_t n = n0; n < n1; ++n) {
      float acc = 0.0f;
      for (uint64_t b = 0; b < kb; ++b) {
        int32_t dot = 0;
        for (uint64_t j = 0; j < p.block_size; ++j) {
          const uint64_t k = b * p.block_size + j;
          const uint8_t byte = job.w->b[n * p.column_bytes() + b * p.block_bytes() + j / 2];
          dot += qa[k] * static_cast<int32_t>((j % 2) ? byte >> 4 : byte & 0xF);
        }
        dot -= static_cast<int32_t>(job.w->zero_points[n * kb + b]) * job.asum[m * kb + b];
        acc += job.sa[m * kb + b] * job.w->scales[n * kb + b] * static_cast<float>(dot);
      }
      job.out[m * p.N + n] = acc;
    }
  }
}

void block_sums(const Params& p, std::span<const float> row, float* sums) {
  for (uint64_t b = 0; b < p.k_blocks(); ++b) {
    const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
    float s = -0.0f;
    for (uint64_t k = k0; k < k1; ++k) s += row[k];
    sums[b] = s;
  }
}

template <typename T>
void permute_row(const Params& p, const T* row, T* out) {
  for (uint64_t g = 0; g < p.padded_k(); g += 32) {
    for (uint64_t j = 0; j < 16; ++j) {
      out[g + j] = row[g + 2 * j];
      out[g + 16 + j] = row[g + 2 * j + 1];
    }
  }
}
template void permute_row<float>(const Params&, const float*, float*);
template void permute_row<int8_t>(const Params&, const int8_t*, int8_t*);

void permute_row_pairs(const Params& p, const int8_t* row, int8_t* out) {
  const uint64_t runs = p.padded_k() / 32;
  uint64_t g = 0;
  for (; g + 2 <= runs; g += 2) {
    int8_t* o = out + g * 32;
    const int8_t* r = row + g * 32;
    for (uint64_t j = 0; j < 16; ++j) {
      o[j] = r[2 * j];
      o[16 + j] = r[32 + 2 * j];
      o[32 + j] = r[2 * j + 1];
      o[48 + j] = r[32 + 2 * j + 1];
    }
  }
  if (g < runs) {
    for (uint64_t j = 0; j < 16; ++j) {
      out[g * 32 + j] = row[g * 32 + 2 * j];
      out[g * 32 + 16 + j] = row[g * 32 + 2 * j + 1];
    }
  }
}

void quantize_row_i8(const Params& p, std::span<const float> row, int8_t* q, float* scales, int32_t* sums) {
  for (uint64_t b = 0; b < p.k_blocks(); ++b) {
    const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
    float amax = 0.0f;
    for (uint64_t k = k0; k < k1; ++k) {
      if (!std::isnan(row[k])) amax = std::max(amax, std::fabs(row[k]));
    }
    int32_t sum = 0;
    const float r = amax == 0.0f ? 0.0f : 127.0f / amax;
    for (uint64_t k = k0; k < k0 + p.block_size; ++k) {
      int8_t v = 0;
      if (k < k1 && amax != 0.0f && !std::isnan(row[k])) {
        v = static_cast<int8_t>(std::clamp(std::round(row[k] * r), -127.0f, 127.0f));
      }
      q[k] = v;
      sum += v;
    }
    scales[b] = amax / 127.0f;
    sums[b] = sum;
  }
}

void packed_columns(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0, uint64_t n1) {
  const uint64_t kb = p.k_blocks();
  for (uint64_t n = n0; n < n1; ++n) {
    float acc = 0.0f;
    for (uint64_t b = 0; b < kb; ++b) {
      const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
      const float s = w.scales[n * kb + b];
      const float z = static_cast<float>(zero_point(p, w.zero_points, n, b));
      for (uint64_t k = k0; k < k1; ++k) acc += a[k] * (s * (static_cast<float>(element(p, w.b, n, k)) - z));
    }
    out[n] = acc;
  }
}

void permute_row_2bit(const Params& p, const float* row, float* out) {
  for (uint64_t g = 0; g < p.padded_k(); g += 64) {
    for (uint64_t j = 0; j < 16; ++j) {
      for (uint64_t t = 0; t < 4; ++t) out[g + t * 16 + j] = row[g + 4 * j + t];
    }
  }
}

Packed2Body packed2_body() {
  static const Packed2Body body = [] {
    __builtin_cpu_init();
    const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return wide ? &packed2_columns_avx512 : nullptr;
  }();
  return body;
}

void u8_columns(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n0,
                uint64_t n1) {
  const uint64_t kb = p.k_blocks();
  for (uint64_t n = n0; n < n1; ++n) {
    const uint8_t* q = w.q.data() + n * p.K;
    float acc = 0.0f;
    for (uint64_t b = 0; b < kb; ++b) {
      const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
      float dot = 0.0f;
      for (uint64_t k = k0; k < k1; ++k) dot += a[k] * static_cast<float>(q[k]);
      acc += w.scales[n * kb + b] * dot - w.scaled_zero_points[n * kb + b] * sums[b];
    }
    out[n] = acc;
  }
}

I16Row quantize_row_i16(std::span<const float> row, uint64_t group) {
  I16Row r;
  r.group = group;
  r.a.assign(row.size(), 0);
  r.scales.assign((row.size() + group - 1) / group, 0.0f);
  for (uint64_t g = 0; g < r.scales.size(); ++g) {
    const uint64_t k0 = g * group, k1 = std::min<uint64_t>(row.size(), k0 + group);
    float amax = 0.0f;
    for (uint64_t k = k0; k < k1; ++k) {
      if (!std::isnan(row[k])) amax = std::max(amax, std::fabs(row[k]));
    }
    if (amax == 0.0f) continue;
    const float inv = 32767.0f / amax;
    for (uint64_t k = k0; k < k1; ++k) {
      const float v = row[k] * inv;
      r.a[k] = std::isnan(v) ? 0 : static_cast<int16_t>(std::clamp(std::round(v), -32767.0f, 32767.0f));
    }
    r.scales[g] = amax / 32767.0f;
  }
  return r;
}

void u8_i16_columns(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                    uint64_t n0, uint64_t n1) {
  const uint64_t kb = p.k_blocks();
  for (uint64_t n = n0; n < n1; ++n) {
    const uint8_t* q = w.q.data() + n * p.K;
    float acc = 0.0f;
    for (uint64_t b = 0; b < kb; ++b) {
      const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
      float t = 0.0f;
      for (uint64_t r0 = k0; r0 < k1; r0 += a.group) {
        const uint64_t r1 = std::min(k1, r0 + a.group);
        int32_t v = 0;
        for (uint64_t k = r0; k < r1; ++k) v += static_cast<int32_t>(q[k]) * a.a[k];
        t += a.scales[r0 / a.group] * static_cast<float>(v);
      }
      acc += t * w.scales[n * kb + b] - w.scaled_zero_points[n * kb + b] * sums[b];
    }
    out[n] = acc;
  }
}

void run_columns(uint64_t n, uint64_t work, uint64_t align, void (*body)(const void*, uint64_t, uint64_t),
                 const void* ctx) {
  // A decode thread hands the columns to the persistent pool; a column
  // layout split on 16-column boundaries is always dispatched there.
  if (decode::dispatch_decode_columns(n, work, align, align <= 1,
                                      [&](uint64_t first, uint64_t count) { body(ctx, first, first + count); }))
    return;
  const uint64_t w = in_task_body() ? 1 : process_task_pool().thread_count();
  auto serial = [&] { body(ctx, 0, n); };
  if (w < 2) return serial();
  const uint64_t c = w < 49 ? 8192 : 65536;
  if (work / w < c) return serial();
  const uint64_t pieces = std::min({w < 49 ? 2 * w : w, (work + 32767) / 32768, n});
  if (pieces < 2) return serial();
  uint64_t chunk = std::max<uint64_t>((n + pieces - 1) / pieces, 16);
  if (align > 1) chunk = (chunk + align - 1) / align * align;
  if (chunk >= n) return serial();
  const uint64_t count = (n + chunk - 1) / chunk;
  dispatch_chunks(count, [&](uint64_t i) { body(ctx, i * chunk, std::min(n, (i + 1) * chunk)); });
}

namespace {

bool avx2_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

BodyChoice avx2_choice() {
  BodyChoice c = scalar_bodies();
  c.q4_f32 = &q4_f32_columns_avx2;
  c.q4_panel = &q4_panel_avx2;
  c.q4_f32_permuted = true;
  c.i8 = &i8_columns_avx2;
  c.i8_permuted = true;
  return c;
}

BodyChoice pick_best() {
  BodyChoice c = scalar_bodies();
  __builtin_cpu_init();
  if (avx2_usable()) c = avx2_choice();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c")) {
    c.q4_f32 = &q4_f32_columns_avx512;
    c.q4_panel = &q4_panel_avx512;
    c.u8 = &u8_columns_avx512;
    c.u8_i16 = &u8_i16_columns_avx512;
    c.q4_f32_permuted = true;
    if (__builtin_cpu_supports("avx512vnni")) {
      c.i8 = &i8_columns_avx512vnni;
      c.i8_permuted = true;
      c.i8_pairs = true;
    }
  }
  return c;
}

}  // namespace

const BodyChoice& scalar_bodies() {
  static const BodyChoice c{&q4_f32_columns_scalar, &q4_panel_scalar, false, &i8_columns_scalar, false, false,
                            &u8_columns,           &u8_i16_columns};
  return c;
}

const BodyChoice& avx2_bodies(uint64_t block_size) {
  static const BodyChoice c = avx2_usable() ? avx2_choice() : scalar_bodies();
  return block_size % 32 == 0 ? c : scalar_bodies();
}

const BodyChoice& best_bodies(uint64_t block_size) {
  static const BodyChoice best = pick_best();
  // The 4-bit bodies walk 32 positions at a time; the 8-bit ones any block.
  static const BodyChoice small = [] {
    BodyChoice c = scalar_bodies();
    c.u8 = best.u8;
    c.u8_i16 = best.u8_i16;
    return c;
  }();
  return block_size % 32 == 0 ? best : small;
}

}  // namespace ostrel::cpu::nbits
