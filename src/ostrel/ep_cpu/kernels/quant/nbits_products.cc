#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"

#include <algorithm>
#include <cmath>

#include "support/internal_error.h"

#include "ostrel/parallel/decode_pool/budget.h"
#include "ostrel/parallel/decode_pool/spmd_dispatch.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu::nbits {

namespace {

float* aligned64(float* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return p + ((64 - a % 64) % 64) / sizeof(float);
}

}  // namespace

void q4_f32_columns_scalar_rows(const Q4F32Job& job, uint64_t m0, uint64_t m1, uint64_t n0, uint64_t n1) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks();
  for (uint64_t m = m0; m < m1; ++m) {
    const float* a = job.a + m * p.K;
    const float* sums = job.block_sums + m * kb;
    for (uint64_t n = n0; n < n1; ++n) {
      float acc = job.bias != nullptr ? job.bias[n] : 0.0f;
      for (uint64_t b = 0; b < kb; ++b) {
        const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
        float d = 0.0f;
        if (p.block_size == 32 && k1 - k0 == 32) {
          float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          for (uint64_t g = 0; g < 8; ++g) {
            for (uint64_t l = 0; l < 4; ++l) {
              const uint64_t k = k0 + 4 * g + l;
              lanes[l] = std::fma(a[k], static_cast<float>(element(p, job.w.b, n, k)), lanes[l]);
            }
          }
          d = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        } else {
          for (uint64_t k = k0; k < k1; ++k) d = d + a[k] * static_cast<float>(element(p, job.w.b, n, k));
        }
        const float z = static_cast<float>(zero_point(p, job.w.zero_points, n, b));
        acc = acc + (d - z * sums[b]) * scale_at(job.w, n * kb + b);
      }
      job.out[m * p.N + n] = acc;
    }
  }
}

void q4_f32_columns_scalar(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  q4_f32_columns_scalar_rows(job, 0, job.rows, n0, n1);
}

void block_sums(const Params& p, std::span<const float> row, float* sums) {
  for (uint64_t b = 0; b < p.k_blocks(); ++b) {
    const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
    float s = -0.0f;
    for (uint64_t k = k0; k < k1; ++k) s += row[k];
    sums[b] = s;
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

void u8_columns(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n0,
                uint64_t n1) {
  const uint64_t kb = p.k_blocks();
  for (uint64_t n = n0; n < n1; ++n) {
    const uint8_t* q = w.q.data() + n * p.K;
    float acc = 0.0f;
    for (uint64_t b = 0; b < kb; ++b) {
      const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
      // Four 4-lane accumulators over 16 positions per step (product, then
      // addition), their lanes added in order; the rest one after another.
      float lanes[16] = {};
      uint64_t k = k0;
      for (; k + 16 <= k1; k += 16) {
        for (int l = 0; l < 16; ++l) lanes[l] = lanes[l] + a[k + l] * static_cast<float>(q[k + l]);
      }
      float vec = 0.0f;
      for (float l : lanes) vec = vec + l;
      float rest = 0.0f;
      for (; k < k1; ++k) rest = rest + a[k] * static_cast<float>(q[k]);
      const float d = vec + rest;
      acc = acc + (d * w.scales[n * kb + b] - w.scaled_zero_points[n * kb + b] * sums[b]);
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
        t = t + a.scales[r0 / a.group] * static_cast<float>(v);
      }
      acc = acc + (t * w.scales[n * kb + b] - w.scaled_zero_points[n * kb + b] * sums[b]);
    }
    out[n] = acc;
  }
}

void run_columns(uint64_t n, uint64_t work, uint64_t align, bool threshold,
                 void (*body)(const void*, uint64_t, uint64_t), const void* ctx, uint64_t finer) {
  // NUMA scope first: this host never has a plan (asking prints, once, why
  // a numa-split request falls back).
  (void)decode::NumaPlan::for_current_thread();
  // A decode thread hands the columns to the persistent pool.
  if (decode::dispatch_decode_columns(n, work, align, threshold,
                                      [&](uint64_t first, uint64_t count) { body(ctx, first, first + count); }))
    return;
  const uint64_t cap = decode::decode_parallelism_cap();
  const TaskPoolRecord& pool = decode::decode_driver_pool();
  const uint64_t w = in_task_body() || in_runtime_task() ? 1 : cap != 0 ? cap : pool.thread_count();
  auto serial = [&] { body(ctx, 0, n); };
  if (w < 2) return serial();
  const uint64_t c = w < 49 ? 8192 : 65536;
  if (work / w < c) return serial();
  const uint64_t pieces = std::min({w < 49 ? 2 * w : w, (work + 32767) / 32768, n});
  if (pieces < 2) return serial();
  uint64_t chunk = std::max<uint64_t>((n + pieces - 1) / pieces, 16);
  if (align > 1) chunk = (chunk + align - 1) / align * align;
  if (chunk >= n) return serial();
  if (finer > 1) {
    chunk = std::max<uint64_t>((chunk + finer - 1) / finer, 16);
    if (align > 1) chunk = (chunk + align - 1) / align * align;
  }
  const uint64_t count = (n + chunk - 1) / chunk;
  // From 16 threads on the chunks go to the task pool.
  dispatch_chunks(count, [&](uint64_t i) { body(ctx, i * chunk, std::min(n, (i + 1) * chunk)); },
                  w >= 16 ? &process_task_pool() : &pool);
}

void f32_row_chunk_scalar(const float* w, const float* x, uint64_t k, float* out, uint64_t rows) {
  support::check_invariant(k != 0, "chunk_size must not be zero");
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = w + r * k;
    // Four 4-lane accumulators over 16 positions per step.
    float lanes[16] = {};
    uint64_t i = 0;
    for (; i + 16 <= k; i += 16) {
      for (int l = 0; l < 16; ++l) lanes[l] = std::fma(row[i + l], x[i + l], lanes[l]);
    }
    float tail = 0.0f;
    for (; i < k; ++i) tail += row[i] * x[i];
    float v = 0.0f;
    for (float l : lanes) v += l;
    out[r] = v + tail;
  }
}

void f32_rows(const BodyChoice& bodies, std::span<const float> w, std::span<const float> x, std::span<float> out,
              uint64_t n, uint64_t k) {
  support::check_invariant(w.size() >= n * k && x.size() >= k && out.size() >= n, "f32 rows beyond their buffers");
  const F32RowChunk body = bodies.f32_row;
  run_columns(n, n * k, 1, true, [&](uint64_t r0, uint64_t r1) {
    body(w.data() + r0 * k, x.data(), k, out.data() + r0, r1 - r0);
  });
}

namespace {

// Buffers of the many-row roads, kept per thread between calls: fresh pages
// of a large buffer cost more than the product's setup. (Pool workers reach
// them through the job's pointers, not by name.) Each holds 16 floats of
// slack for the 64-byte alignment.
struct ManyRowBuffers {
  std::vector<float> at, st;
};
thread_local ManyRowBuffers t_many_rows;

// Few rows: one after another, each row's columns split as one decode job.
void q4_single_rows(const BodyChoice& bodies, const Params& p, const Q4F32Job& job, std::span<const float> x,
                    float* sums) {
  const uint64_t kb = p.k_blocks();
  std::vector<float> x4;
  if (p.block_size == 32) x4.resize(p.K / 128 * 128);
  for (uint64_t m = 0; m < job.rows; ++m) {
    block_sums(p, x.subspan(m * p.K, p.K), sums + m * kb);
    Q4F32Job one = job;
    one.rows = 1;
    one.a = x.data() + m * p.K;
    if (!x4.empty()) {
      // Groups of four blocks: per position group g, the four blocks'
      // positions 4g .. 4g+3 side by side.
      const float* row = one.a;
      for (uint64_t h = 0; h < p.K / 128; ++h)
        for (uint64_t g = 0; g < 8; ++g)
          for (uint64_t i = 0; i < 4; ++i)
            std::copy_n(row + (4 * h + i) * 32 + 4 * g, 4, x4.data() + (h * 8 + g) * 16 + 4 * i);
      one.x4 = x4.data();
    }
    one.block_sums = sums + m * kb;
    one.out = job.out + m * p.N;
    run_columns(
        p.N, p.N * p.K, 1, true, [&](uint64_t n0, uint64_t n1) { bodies.q4_row(one, n0, n1); }, 2);
  }
}

// The pair body over the rows as they lie, with their block sums by quads
// of 4 rows.
void q4_pairs_product(const BodyChoice& bodies, const Params& p, Q4F32Job job, std::span<const float> x,
                      float* sums, uint64_t threads, const TaskPoolRecord& pool) {
  const uint64_t kb = p.k_blocks(), rows = job.rows;
  const uint64_t quads = (rows + 3) / 4;
  std::vector<float>& st_buffer = t_many_rows.st;
  st_buffer.assign(quads * kb * 4 + 16, 0.0f);
  float* const qs = aligned64(st_buffer.data());
  dispatch_chunks(
      quads,
      [&](uint64_t g) {
        for (uint64_t r = 0; r < 4 && g * 4 + r < rows; ++r) {
          const uint64_t m = g * 4 + r;
          block_sums(p, x.subspan(m * p.K, p.K), sums + m * kb);
          for (uint64_t b = 0; b < kb; ++b) qs[(g * kb + b) * 4 + r] = sums[m * kb + b];
        }
      },
      &pool);
  job.quad_sums = qs;
  // Items of whole column groups (of 6) × row ranges (of whole quads),
  // about four per thread; the rows split only when the columns alone
  // give too few items.
  const uint64_t want = 4 * threads;
  const uint64_t chunk = std::clamp<uint64_t>(p.N / want / 6, 1, 16) * 6;
  const uint64_t col_chunks = (p.N + chunk - 1) / chunk;
  const uint64_t row_groups = std::clamp<uint64_t>((want + col_chunks - 1) / col_chunks, 1, quads);
  const uint64_t per = (quads + row_groups - 1) / row_groups * 4;
  dispatch_chunks(
      col_chunks * ((rows + per - 1) / per),
      [&](uint64_t i) {
        const uint64_t cc = i % col_chunks, rg = i / col_chunks;
        const uint64_t m0 = rg * per, m1 = std::min(rows, m0 + per), n0 = cc * chunk, n1 = std::min(p.N, n0 + chunk);
        thread_local std::vector<float> scratch;
        const uint64_t need = q4_pairs_scratch(m1 - m0, n1 - n0);
        if (scratch.size() < need) scratch.resize(need);
        Q4F32Job mine = job;
        mine.scratch = scratch.data();
        bodies.q4_pairs(mine, m0, m1, n0, n1);
      },
      &pool);
}

// Quads of 4 rows, [quad][K/4][4 rows × 4 positions], and their block sums,
// [quad][k_blocks][16] with row r's sum in lanes 4r .. 4r+3: few rows fill
// these registers better than tiles of 16.
void q4_quads_product(const BodyChoice& bodies, const Params& p, Q4F32Job job, std::span<const float> x,
                      float* sums, uint64_t threads, const TaskPoolRecord& pool) {
  const uint64_t kb = p.k_blocks(), rows = job.rows;
  const uint64_t quads = (rows + 3) / 4;
  std::vector<float>& at_buffer = t_many_rows.at;
  std::vector<float>& st_buffer = t_many_rows.st;
  at_buffer.resize(quads * p.K * 4 + 16);
  st_buffer.resize(quads * kb * 16 + 16);
  float* const at4 = aligned64(at_buffer.data());
  float* const st4 = aligned64(st_buffer.data());
  if (rows % 4 != 0) {
    // The last quad's missing rows read as zeros.
    std::fill(at4 + (quads - 1) * p.K * 4, at4 + quads * p.K * 4, 0.0f);
    std::fill(st4 + (quads - 1) * kb * 16, st4 + quads * kb * 16, 0.0f);
  }
  dispatch_chunks(
      quads,
      [&](uint64_t g) {
        for (uint64_t r = 0; r < 4 && g * 4 + r < rows; ++r) {
          const uint64_t m = g * 4 + r;
          const float* row = x.data() + m * p.K;
          block_sums(p, x.subspan(m * p.K, p.K), sums + m * kb);
          float* dst = at4 + g * p.K * 4 + r * 4;
          for (uint64_t k = 0; k < p.K; k += 4) std::copy(row + k, row + k + 4, dst + k * 4);
          for (uint64_t b = 0; b < kb; ++b) std::fill_n(st4 + (g * kb + b) * 16 + r * 4, 4, sums[m * kb + b]);
        }
      },
      &pool);
  job.at4 = at4;
  job.st4 = st4;
  // Chunks of whole column octets, at most 192 columns so that a chunk's
  // running outputs stay in the second-level cache.
  const uint64_t chunk = std::clamp<uint64_t>((p.N / (4 * threads)) / 8 * 8, 8, 192);
  dispatch_chunks(
      (p.N + chunk - 1) / chunk,
      [&](uint64_t i) {
        thread_local std::vector<float> scratch;
        Q4F32Job mine = job;
        const uint64_t need = quads * 4 * chunk;
        if (scratch.size() < need) scratch.resize(need);
        mine.scratch = scratch.data();
        bodies.q4_rows(mine, 0, 0, i * chunk, std::min(p.N, (i + 1) * chunk));
      },
      &pool);
}

// The activation and its block sums as tiles of 16 rows, one row per lane.
void q4_tiles_product(const BodyChoice& bodies, const Params& p, const Weights& w, Q4F32Job job,
                      std::span<const float> x, float* sums, uint64_t threads, const TaskPoolRecord& pool) {
  const uint64_t kb = p.k_blocks(), rows = job.rows;
  const uint64_t tiles = (rows + 15) / 16;
  const bool default_zp = w.zero_points.empty();
  // Tiles 2 KiB further apart than their length, so that the same block of
  // consecutive tiles falls on different first-level cache sets.
  const uint64_t at_stride = p.K * 16 + 512;
  std::vector<float>& at_buffer = t_many_rows.at;
  std::vector<float>& st_buffer = t_many_rows.st;
  at_buffer.resize(tiles * at_stride + 16);
  st_buffer.resize(2 * tiles * kb * 16 + 16);
  float* const at = aligned64(at_buffer.data());
  float* const st = aligned64(st_buffer.data());
  float* const zst = st + tiles * kb * 16;
  const float z = static_cast<float>(p.default_zero_point());
  dispatch_chunks(
      tiles,
      [&](uint64_t t) {
        float* xt = at + t * at_stride;
        float* s = st + t * kb * 16;
        float* zs = zst + t * kb * 16;
        for (uint64_t r = 0; r < 16; ++r) {
          const uint64_t m = t * 16 + r;
          if (m >= rows) {
            // Missing rows of the last tile read as zeros.
            for (uint64_t k = 0; k < p.K; ++k) xt[k * 16 + r] = 0.0f;
            for (uint64_t b = 0; b < kb; ++b) s[b * 16 + r] = zs[b * 16 + r] = 0.0f;
            continue;
          }
          const float* row = x.data() + m * p.K;
          block_sums(p, x.subspan(m * p.K, p.K), sums + m * kb);
          for (uint64_t k = 0; k < p.K; ++k) xt[k * 16 + r] = row[k];
          for (uint64_t b = 0; b < kb; ++b) {
            s[b * 16 + r] = sums[m * kb + b];
            // The product z × S that the columns without zero points share.
            if (default_zp) zs[b * 16 + r] = z * sums[m * kb + b];
          }
        }
      },
      &pool);
  job.at = at;
  job.at_stride = at_stride;
  job.st = st;
  job.zst = zst;
  // Items of row tiles × column chunks, about four per thread so that a
  // thread that falls behind holds up little: whole 96-column passes of
  // the AVX-512 body; the rows are split (into runs of at least two tiles)
  // only when the columns alone give too few items.
  const uint64_t want = 4 * threads;
  const uint64_t chunk = std::clamp<uint64_t>(p.N / want / 96, 1, 4) * 96;
  const uint64_t col_chunks = (p.N + chunk - 1) / chunk;
  const uint64_t row_groups = std::clamp<uint64_t>((want + col_chunks - 1) / col_chunks, 1, (tiles + 1) / 2);
  const uint64_t per = (tiles + row_groups - 1) / row_groups;
  dispatch_chunks(
      col_chunks * ((tiles + per - 1) / per),
      [&](uint64_t i) {
        const uint64_t cc = i % col_chunks, rg = i / col_chunks;
        Q4F32Job mine = job;
        if (!bodies.q4_quads) {
          thread_local std::vector<float> scratch;
          const uint64_t need = q4_rows_scratch(p, std::min(p.N, (cc + 1) * chunk) - cc * chunk);
          if (scratch.size() < need) scratch.resize(need);
          mine.scratch = scratch.data();
        }
        bodies.q4_rows(mine, rg * per, std::min(tiles, (rg + 1) * per), cc * chunk, std::min(p.N, (cc + 1) * chunk));
      },
      &pool);
}

}  // namespace

void q4_f32_product(const BodyChoice& bodies, const Params& p, const Weights& w, std::span<const float> x,
                    uint64_t rows, const float* bias, float* out) {
  Q4F32Job job;
  job.p = p;
  job.rows = rows;
  job.a = x.data();
  job.w = w;
  job.bias = bias;
  job.out = out;
  std::vector<float> sums(rows * p.k_blocks());
  const TaskPoolRecord& pool = decode::current_data_parallel_pool();
  if (rows < kManyRows || bodies.q4_rows == nullptr) return q4_single_rows(bodies, p, job, x, sums.data());
  job.block_sums = sums.data();
  const uint64_t threads = in_task_body() || in_runtime_task() ? 1 : pool.thread_count();
  const bool blocks_of_32 = p.block_size == 32 && p.K % 32 == 0;
  if (bodies.q4_pairs != nullptr && blocks_of_32) return q4_pairs_product(bodies, p, job, x, sums.data(), threads, pool);
  if (bodies.q4_quads && rows < kTileRows && blocks_of_32)
    return q4_quads_product(bodies, p, job, x, sums.data(), threads, pool);
  q4_tiles_product(bodies, p, w, job, x, sums.data(), threads, pool);
}

void decode_tiles(const BodyChoice& bodies, const Params& p, const TileLayout& w, std::span<const float> x,
                  float* out) {
  const AsymRow a = quantize_row_asym(p, x);
  const TilesColumnsBody body = bodies.tiles;
  run_columns(p.N, p.N * p.padded_k(), 16, false, [&](uint64_t n0, uint64_t n1) { body(p, w, a, out, n0, n1); });
}

void parallel_rows(const BodyChoice& bodies, const Params& p, const TileLayout& w, std::span<const float> a,
                   uint64_t rows, float* out) {
  const I8TileBody body = bodies.i8;
  const uint64_t pk = p.padded_k(), kb = p.k_blocks();
  if (rows == 0) return;
  if (rows == 1) {
    // Kept per thread: a decode step quantises one row of the same length
    // again and again. (Pool workers reach it through this reference, not
    // by name.)
    thread_local SymRows kept;
    SymRows& q = kept;
    q.rows = 1;
    q.q.resize(pk);
    q.scales.resize(kb);
    q.sums.resize(kb);
    quantize_row_i8(p, a.first(p.K), q.q.data(), q.scales.data(), q.sums.data());
    run_columns(p.N, p.N * pk, 16, true, [&](uint64_t n0, uint64_t n1) { body(p, w, q, out, 0, 1, n0, n1); }, 2);
    return;
  }
  SymRows q;
  q.rows = rows;
  q.q.resize(rows * pk);
  q.scales.resize(rows * kb);
  q.sums.resize(rows * kb);
  const TaskPoolRecord& pool = decode::current_data_parallel_pool();
  dispatch_chunks(
      rows,
      [&](uint64_t m) {
        quantize_row_i8(p, a.subspan(m * p.K, p.K), q.q.data() + m * pk, q.scales.data() + m * kb,
                        q.sums.data() + m * kb);
      },
      &pool);
  // Blocks of up to 32 rows by runs of at least 4 whole tiles, about eight
  // items per thread so that a slow thread holds up little; every element
  // is computed by the same operations whatever the blocking.
  const uint64_t threads = in_task_body() || in_runtime_task() ? 1 : pool.thread_count();
  const uint64_t row_blocks = (rows + 31) / 32, tiles = (p.N + 15) / 16;
  const uint64_t want = std::max<uint64_t>(1, (8 * threads + row_blocks - 1) / row_blocks);
  const uint64_t per = std::max<uint64_t>(4, tiles / want);
  const uint64_t col_chunks = (tiles + per - 1) / per;
  dispatch_chunks(
      row_blocks * col_chunks,
      [&](uint64_t i) {
        const uint64_t rb = i % row_blocks, cc = i / row_blocks;
        const uint64_t m0 = rb * 32, m1 = std::min(rows, m0 + 32);
        const uint64_t n0 = cc * per * 16, n1 = std::min(p.N, (cc + 1) * per * 16);
        body(p, w, q, out, m0, m1, n0, n1);
      },
      &pool);
}

namespace {

bool avx2_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool avx512_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && avx2_usable();
}

BodyChoice avx2_choice() {
  BodyChoice c = scalar_bodies();
  if (avx2_usable()) {
    c.q4_row = &q4_f32_row_avx2;
    c.i8 = &i8_tile_avx2;
    c.tiles = &tiles_columns_avx2;
    c.f32_row = &f32_row_chunk_avx2;
    c.u8 = &u8_columns_avx2;
    c.u8_i16 = &u8_i16_columns_avx2;
    c.packed = &packed_columns_avx2;
    c.q4_rows = &q4_f32_rows_avx2;
    c.q4_pairs = &q4_f32_pairs_avx2;
  }
  return c;
}

// The widest body of each product: AVX-512 where the CPU has it (the tile
// products only with its dot-product instructions), else AVX2, else the
// scalar reference.
BodyChoice pick_best() {
  BodyChoice c = avx2_choice();
  if (avx512_usable()) {
    c.q4_row = &q4_f32_row_avx512;
    c.q4_rows = &q4_f32_rows_avx512;
    c.q4_quads = true;
    c.q4_pairs = nullptr;
    c.u8 = &u8_columns_avx512;
    c.u8_i16 = &u8_i16_columns_avx512;
    c.packed = &packed_columns_avx512;
    c.f32_row = &f32_row_chunk_avx512;
    if (__builtin_cpu_supports("avx512vnni")) {
      c.i8 = &i8_tile_vnni;
      c.tiles = &tiles_columns_vnni;
    }
  }
  return c;
}

}  // namespace

const BodyChoice& scalar_bodies() {
  static const BodyChoice c = [] {
    BodyChoice s;
    s.q4_row = &q4_f32_columns_scalar;
    s.u8 = &u8_columns;
    s.u8_i16 = &u8_i16_columns;
    s.packed = &packed_columns;
    s.i8 = &i8_tile_scalar;
    s.tiles = &tiles_columns_scalar;
    s.f32_row = &f32_row_chunk_scalar;
    return s;
  }();
  return c;
}

const BodyChoice& avx2_bodies() {
  static const BodyChoice c = avx2_choice();
  return c;
}

const BodyChoice& best_bodies() {
  static const BodyChoice best = pick_best();
  return best;
}

}  // namespace ostrel::cpu::nbits
