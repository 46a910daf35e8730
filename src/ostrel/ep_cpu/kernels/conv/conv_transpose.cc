// ConvTranspose: the output geometry and the transposed convolution, for one
// to three spatial axes, gathered per output element in the order of a
// direct scatter of every input element through every kernel position.
// Float64 accumulates in double, the other types in single precision; the
// half types are widened on read and rounded once on store.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/transpose_block_avx512.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
constexpr std::string_view kOp = "ConvTranspose";

ep::EpError failed(std::string_view text) { return ep::EpError::kernel_failed(std::string(text)); }

// Floor of t / 2 for a signed t (an arithmetic shift).
int64_t half_floor(int64_t t) { return t >= 0 ? t / 2 : -((-t + 1) / 2); }

// Values of a float view in the accumulator type.
template <typename Acc>
ep::EpResult<std::vector<Acc>> read_values(const ep::TensorView& v) {
  if constexpr (std::is_same_v<Acc, double>) {
    return v.values_f64();
  } else {
    if (v.dtype == DataType::Float32) return v.values_f32();
    std::vector<uint16_t> bits;
    if (v.dtype == DataType::Float16) {
      auto h = v.values_f16();
      if (!h) return tl::unexpected(h.error());
      for (const auto& e : *h) bits.push_back(e.bits);
      std::vector<float> out(bits.size());
      ep::convert_f16_to_f32(bits.data(), out.data(), bits.size());
      return out;
    }
    auto h = v.values_bf16();
    if (!h) return tl::unexpected(h.error());
    for (const auto& e : *h) bits.push_back(e.bits);
    std::vector<float> out(bits.size());
    ep::convert_bf16_to_f32(bits.data(), out.data(), bits.size());  // signalling NaNs come out quiet
    return out;
  }
}

template <typename Acc>
ep::EpResult<void> write_values(const ep::TensorViewMut& y, DataType t, const std::vector<Acc>& acc) {
  if constexpr (std::is_same_v<Acc, double>) {
    return y.write_f64(acc);
  } else {
    if (t == DataType::Float32) return y.write_f32(acc);
    std::vector<uint16_t> bits(acc.size());
    if (t == DataType::Float16) {
      ep::convert_f32_to_f16(acc.data(), bits.data(), acc.size());
      std::vector<support::Float16> h(bits.size());
      for (size_t i = 0; i < bits.size(); ++i) h[i].bits = bits[i];
      return y.write_f16(h);
    }
    ep::convert_f32_to_bf16(acc.data(), bits.data(), acc.size());
    std::vector<support::BFloat16> h(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) h[i].bits = bits[i];
    return y.write_bf16(h);
  }
}

// A buffer whose first element sits on a cache line, so that no vector load
// of a padded row splits across two lines. Left uninitialised: every element
// is written before it is read.
template <typename Acc>
struct LineBuffer {
  explicit LineBuffer(uint64_t n) : store(std::make_unique_for_overwrite<Acc[]>(n + 64 / sizeof(Acc))) {
    const auto at = reinterpret_cast<uintptr_t>(store.get());
    data = store.get() + ((64 - at % 64) % 64) / sizeof(Acc);
  }
  std::unique_ptr<Acc[]> store;
  Acc* data;
};

// One tile of output positions for a block of input channels: x and w point
// at the block's first channel; a holds the tile's accumulators.
template <typename Acc>
struct GatherArgs {
  const Acc* x;
  const Acc* w;
  uint64_t channels, x_step, w_step, mp;
  uint64_t m_lo, m_hi;  // the output channels (padded lanes) of this piece
  const uint64_t* start;
  const uint64_t* tp;
  const uint64_t* tq;
  uint64_t positions;
  Acc* a;
};

// Vectors of two doubles, of four, eight or sixteen floats. The group body
// below is written once over these and inlined into the baseline, 256-bit
// and 512-bit bodies.
typedef double Lanes2d __attribute__((vector_size(16)));
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes16 __attribute__((vector_size(64)));

template <typename Vec, typename Acc>
__attribute__((always_inline)) inline void lanes_load(Vec& v, const Acc* p) {
  __builtin_memcpy(&v, p, sizeof v);
}
template <typename Vec, typename Acc>
__attribute__((always_inline)) inline void lanes_store(Acc* p, const Vec& v) {
  __builtin_memcpy(p, &v, sizeof v);
}
template <typename Vec, typename Acc>
__attribute__((always_inline)) inline void lanes_splat(Vec& v, Acc x) {
  for (size_t i = 0; i < sizeof(Vec) / sizeof(Acc); ++i) v[i] = x;
}
// r = x * w + r with the operands in the scalar loop's order: when both
// operands of the multiply or of the add are NaN, the first one's NaN is
// kept. Written out because the compiler may swap the operands of a
// commutative operation; the product is rounded before the add.
template <typename Vec>
__attribute__((always_inline)) inline void lanes_mul_add(Vec& r, const Vec& x, const Vec& w) {
  Vec product;
  if constexpr (sizeof(Vec) == 64) {
    asm("vmulps %[w], %[x], %[o]" : [o] "=v"(product) : [x] "v"(x), [w] "v"(w));
    asm("vaddps %[s], %[p], %[o]" : [o] "=v"(r) : [p] "v"(product), [s] "v"(r));
  } else if constexpr (sizeof(Vec) == 32) {
    asm("vmulps %[w], %[x], %[o]" : [o] "=x"(product) : [x] "x"(x), [w] "x"(w));
    asm("vaddps %[s], %[p], %[o]" : [o] "=x"(r) : [p] "x"(product), [s] "x"(r));
  } else if constexpr (std::is_same_v<Vec, Lanes4>) {
    product = x;
    asm("mulps %[w], %[o]" : [o] "+x"(product) : [w] "x"(w));
    asm("addps %[s], %[o]" : [o] "+x"(product) : [s] "x"(r));
    r = product;
  } else {
    product = x;
    asm("mulpd %[w], %[o]" : [o] "+x"(product) : [w] "x"(w));
    asm("addpd %[s], %[o]" : [o] "+x"(product) : [s] "x"(r));
    r = product;
  }
}

// One term for P positions: a weight vector shared by all of them, times
// each position's input value.
template <typename Acc, typename Vec, int P, int V>
__attribute__((always_inline)) inline void group_term(Vec (&r)[P][V], const Acc* xr, const Acc* wq,
                                                      const uint64_t* xo) {
  constexpr int kWidth = sizeof(Vec) / sizeof(Acc);
  Vec wv[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) lanes_load(wv[v], wq + kWidth * v);
#pragma GCC unroll 8
  for (int k = 0; k < P; ++k) {
    Vec xv;
    lanes_splat(xv, xr[xo[k]]);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) lanes_mul_add(r[k][v], xv, wv[v]);
  }
}

// Output channels m0.. in runs of V vectors for P positions with the same
// kernel positions in the same order (so one weight load serves them all),
// held in registers across the block of channels. Each position keeps its
// own order of terms.
template <typename Acc, typename Vec, int P, int V>
__attribute__((always_inline)) inline void gather_group(const GatherArgs<Acc>& g, const uint64_t* pos, uint64_t m0) {
  constexpr int kWidth = sizeof(Vec) / sizeof(Acc);
  const uint64_t count = g.start[pos[0] + 1] - g.start[pos[0]];
  const uint64_t* tq = g.tq + g.start[pos[0]];
  const uint64_t* tp[P];
  Acc* a[P];
  Vec r[P][V];
#pragma GCC unroll 8
  for (int k = 0; k < P; ++k) {
    tp[k] = g.tp + g.start[pos[k]];
    a[k] = g.a + pos[k] * g.mp + m0;
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) lanes_load(r[k][v], a[k] + kWidth * v);
  }
  if (count == 1) {
    // One term per channel: the offsets stay in registers.
    uint64_t xo[P];
#pragma GCC unroll 8
    for (int k = 0; k < P; ++k) xo[k] = tp[k][0];
    const Acc* wr = g.w + m0 + tq[0];
    for (uint64_t c = 0; c < g.channels; ++c) group_term<Acc, Vec, P, V>(r, g.x + c * g.x_step, wr + c * g.w_step, xo);
  } else {
    for (uint64_t c = 0; c < g.channels; ++c) {
      const Acc* xr = g.x + c * g.x_step;
      const Acc* wr = g.w + c * g.w_step + m0;
      for (uint64_t t = 0; t < count; ++t) {
        uint64_t xo[P];
#pragma GCC unroll 8
        for (int k = 0; k < P; ++k) xo[k] = tp[k][t];
        group_term<Acc, Vec, P, V>(r, xr, wr + tq[t], xo);
      }
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < P; ++k)
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) lanes_store(a[k] + kWidth * v, r[k][v]);
}

template <int P>
__attribute__((target("avx2"))) void gather_group_runs_avx2(const GatherArgs<float>& g, const uint64_t* pos) {
  uint64_t m0 = g.m_lo;
  for (; m0 + 16 <= g.m_hi; m0 += 16) gather_group<float, Lanes8, P, 2>(g, pos, m0);
  for (; m0 < g.m_hi; m0 += 8) gather_group<float, Lanes8, P, 1>(g, pos, m0);
}

// Sixteen lanes at a time where 512-bit vectors exist; an eight-lane
// remainder runs on 256-bit vectors.
template <int P>
__attribute__((target("avx512f"))) void gather_group_runs_avx512(const GatherArgs<float>& g, const uint64_t* pos) {
  uint64_t m0 = g.m_lo;
  for (; m0 + 32 <= g.m_hi; m0 += 32) gather_group<float, Lanes16, P, 2>(g, pos, m0);
  for (; m0 + 16 <= g.m_hi; m0 += 16) gather_group<float, Lanes16, P, 1>(g, pos, m0);
  if (m0 < g.m_hi) gather_group<float, Lanes8, P, 1>(g, pos, m0);
}

// Baseline vectors (SSE2): runs of eight lanes, as two or four vectors.
template <typename Acc, int P>
void gather_group_runs_base(const GatherArgs<Acc>& g, const uint64_t* pos) {
  using Vec = std::conditional_t<std::is_same_v<Acc, float>, Lanes4, Lanes2d>;
  constexpr int kRun = 8 / (sizeof(Vec) / sizeof(Acc));
  for (uint64_t m0 = g.m_lo; m0 < g.m_hi; m0 += 8) gather_group<Acc, Vec, P, kRun>(g, pos, m0);
}


// Groups of up to four positions fit the sixteen 256-bit registers; with
// thirty-two 512-bit registers, groups of eight share each weight load.
constexpr uint64_t kGroup = 4;
constexpr uint64_t kWideGroup = 8;
template <typename Acc>
using GroupRuns = void (*)(const GatherArgs<Acc>&, const uint64_t*);

// Positions whose kernel-position lists are equal go in groups of up to
// `limit` (for a stride s, every s-th position along the last axis), split
// into groups of near-equal size (27 as 7, 7, 7, 6 rather than 8, 8, 8, 3);
// each group is its size, then its positions. Positions without terms are
// left out.
void group_positions(const uint64_t* start, const uint64_t* tq, uint64_t positions, uint64_t limit,
                     std::vector<uint64_t>& groups) {
  groups.clear();
  std::vector<char> used(positions, 0);
  std::vector<uint64_t> same;
  for (uint64_t o = 0; o < positions; ++o) {
    const uint64_t count = start[o + 1] - start[o];
    if (used[o] != 0 || count == 0) continue;
    same.assign(1, o);
    for (uint64_t o2 = o + 1; o2 < positions; ++o2)
      if (used[o2] == 0 && start[o2 + 1] - start[o2] == count &&
          std::equal(tq + start[o], tq + start[o + 1], tq + start[o2])) {
        used[o2] = 1;
        same.push_back(o2);
      }
    const uint64_t parts = (same.size() + limit - 1) / limit;
    for (uint64_t part = 0, at = 0; part < parts; ++part) {
      const uint64_t size = (same.size() - at) / (parts - part);
      groups.push_back(size);
      groups.insert(groups.end(), same.begin() + at, same.begin() + at + size);
      at += size;
    }
  }
}

// runs[n - 1] serves a group of n.
template <typename Acc>
void gather_tile_grouped(const GatherArgs<Acc>& g, const std::vector<uint64_t>& groups, const GroupRuns<Acc>* runs) {
  for (size_t i = 0; i < groups.size(); i += 1 + groups[i]) runs[groups[i] - 1](g, &groups[i + 1]);
}

constexpr GroupRuns<float> kRunsAvx2[kGroup] = {gather_group_runs_avx2<1>, gather_group_runs_avx2<2>,
                                                gather_group_runs_avx2<3>, gather_group_runs_avx2<4>};
constexpr GroupRuns<float> kRunsAvx512[kWideGroup] = {
    gather_group_runs_avx512<1>, gather_group_runs_avx512<2>, gather_group_runs_avx512<3>,
    gather_group_runs_avx512<4>, gather_group_runs_avx512<5>, gather_group_runs_avx512<6>,
    gather_group_runs_avx512<7>, gather_group_runs_avx512<8>};
template <typename Acc>
constexpr GroupRuns<Acc> kRunsBase[kGroup] = {gather_group_runs_base<Acc, 1>, gather_group_runs_base<Acc, 2>,
                                              gather_group_runs_base<Acc, 3>, gather_group_runs_base<Acc, 4>};

// The transposed convolution as a gather per output element, into a
// channel-last accumulator [n][group][output position][output channel,
// padded to the vector width]. For one output element the contributions
// (c, p, q) are exactly those with t(p, q) = its position; for a fixed c at
// most one q meets each p, so visiting the input channels in order and,
// within each, the input positions p in row-major order reproduces the order
// n, c, p, q of the plain scatter, with the bias as the first term and every
// product rounded before it is added (this file is built without
// contraction). The output channels of one element are independent lanes.
template <typename Acc>
struct Scatter {
  uint64_t n_img = 0, c_in = 0, m = 0, group = 1, s_in = 1, s_out = 1, k_size = 1;
  uint64_t mp = 0;  // output channels per group, padded to whole vectors
  size_t d = 0;
  // Per axis and output coordinate: the pairs (input offset, weight row
  // offset) of the (input index, kernel index) pairs that reach it, input
  // index rising, as offsets along that axis's strides. Unused leading axes
  // of a spatial rank below three hold one pair (0, 0), so that positions
  // are always walked over three axes.
  struct AxisTaps {
    std::vector<uint64_t> start;  // per output coordinate, and one past the end
    std::vector<uint64_t> p, q;
  };
  static constexpr size_t kAxes = 3;
  AxisTaps axes[kAxes];
  uint64_t out_ext[kAxes] = {1, 1, 1};

  void axis_taps(const ConvTransposeConfig& cfg, const ConvTransposeGeometry& geo, std::span<const uint64_t> in) {
    d = in.size();
    constexpr uint64_t kLanes = 8;
    mp = (m + kLanes - 1) / kLanes * kLanes;
    std::vector<uint64_t> in_stride(d, 1), k_stride(d, 1);
    for (size_t j = d; j-- > 1;) {
      in_stride[j - 1] = in_stride[j] * in[j];
      k_stride[j - 1] = k_stride[j] * static_cast<uint64_t>(cfg.kernel_shape[j]);
    }
    for (size_t slot = 0; slot < kAxes - d; ++slot) axes[slot] = {{0, 1}, {0}, {0}};
    for (size_t j = 0; j < d; ++j) {
      const int64_t s = cfg.strides[j], dl = cfg.dilations[j], pad = geo.pads[j];
      const int64_t n_in = static_cast<int64_t>(in[j]);
      AxisTaps& ax = axes[kAxes - d + j];
      out_ext[kAxes - d + j] = geo.output[j];
      ax = {};
      for (uint64_t t = 0; t < geo.output[j]; ++t) {
        ax.start.push_back(ax.p.size());
        for (int64_t q = cfg.kernel_shape[j]; q-- > 0;) {  // q falling: p rising
          const __int128 num = static_cast<__int128>(t) + pad - static_cast<__int128>(q) * dl;
          if (num < 0 || num % s != 0 || num / s >= n_in) continue;
          ax.p.push_back(static_cast<uint64_t>(num / s) * in_stride[j]);
          ax.q.push_back(static_cast<uint64_t>(q) * k_stride[j] * mp);
        }
      }
      ax.start.push_back(ax.p.size());
    }
  }

  // The taps of output positions [o0, o1) as (input offset, weight row
  // offset) pairs with a start index per position, in row-major order of
  // the kernel positions.
  void tile_taps(uint64_t o0, uint64_t o1, std::vector<uint64_t>& start, std::vector<uint64_t>& tp,
                 std::vector<uint64_t>& tq) const {
    start.clear();
    tp.clear();
    tq.clear();
    uint64_t t[kAxes];
    uint64_t rest = o0;
    for (size_t j = kAxes; j-- > 0;) {
      t[j] = rest % out_ext[j];
      rest /= out_ext[j];
    }
    const AxisTaps &a0 = axes[0], &a1 = axes[1], &a2 = axes[2];
    for (uint64_t o = o0; o < o1; ++o) {
      start.push_back(tp.size());
      for (uint64_t i0 = a0.start[t[0]]; i0 < a0.start[t[0] + 1]; ++i0)
        for (uint64_t i1 = a1.start[t[1]]; i1 < a1.start[t[1] + 1]; ++i1)
          for (uint64_t i2 = a2.start[t[2]]; i2 < a2.start[t[2] + 1]; ++i2) {
            tp.push_back(a0.p[i0] + a1.p[i1] + a2.p[i2]);
            tq.push_back(a0.q[i0] + a1.q[i1] + a2.q[i2]);
          }
      for (size_t j = kAxes; j-- > 0;) {
        if (++t[j] < out_ext[j]) break;
        t[j] = 0;
      }
    }
    start.push_back(tp.size());
  }

  LineBuffer<Acc> run(const Acc* xs, const Acc* ws, const std::vector<Acc>& bias) const {
    const uint64_t per_group = c_in / group;
    LineBuffer<Acc> acc(n_img * group * s_out * mp);
    if (n_img * group * s_out == 0) return acc;
    // Weights as [c][q][output channel, padded with zeros].
    LineBuffer<Acc> wt(c_in * k_size * mp);
    const uint64_t w_chunk = std::max<uint64_t>(1, grain::kGather.chunk / std::max<uint64_t>(1, k_size * mp));
    parallel_for(c_in, w_chunk, [&](uint64_t first, uint64_t end) {
      for (uint64_t c = first * w_chunk; c < std::min(c_in, end * w_chunk); ++c)
        for (uint64_t q = 0; q < k_size; ++q) {
          Acc* row = wt.data + (c * k_size + q) * mp;
          for (uint64_t mm = 0; mm < m; ++mm) row[mm] = ws[(c * m + mm) * k_size + q];
          std::fill(row + m, row + mp, Acc(0));
        }
    });
    // Each accumulator starts at its bias (0 without one, and in the
    // padding lanes).
    std::vector<Acc> lead(group * mp, Acc(0));
    if (!bias.empty())
      for (uint64_t g = 0; g < group; ++g)
        std::copy(bias.begin() + g * m, bias.begin() + (g + 1) * m, lead.begin() + g * mp);
    const bool work = c_in != 0 && s_in != 0 && k_size != 0;
    // Pieces of work: a tile of output positions times a slice of output
    // channels, enough of them that the pool gets a few per thread. Within
    // a piece the input channels go in blocks whose weights stay in cache
    // while every position of the tile uses them.
    constexpr uint64_t kSlice = 32;
    const uint64_t slices = (mp + kSlice - 1) / kSlice;
    uint64_t tile = std::min<uint64_t>(s_out, std::clamp<uint64_t>(n_img * group * s_out * slices / 48, 16, 128));
    // Whole output rows where a tile holds one: the positions of a phase
    // then fill groups, instead of leaving pieces of rows at tile edges.
    if (out_ext[kAxes - 1] <= tile) tile = tile / out_ext[kAxes - 1] * out_ext[kAxes - 1];
    const uint64_t tiles = (s_out + tile - 1) / tile;
    const uint64_t slice_w = std::min(mp, kSlice);
    const uint64_t block =
        std::max<uint64_t>(1, (uint64_t{16} << 10) / std::max<uint64_t>(1, k_size * slice_w * sizeof(Acc)));
    const GroupRuns<Acc>* runs = kRunsBase<Acc>;
    uint64_t group_limit = kGroup;
    if constexpr (std::is_same_v<Acc, float>) {
      if (__builtin_cpu_supports("avx2")) runs = kRunsAvx2;
      if (__builtin_cpu_supports("avx512f")) {
        runs = kRunsAvx512;
        group_limit = kWideGroup;
      }
    }
    parallel_for(n_img * group * tiles * slices, 1, [&](uint64_t first, uint64_t end) {
      std::vector<uint64_t> start, tp, tq, groups;
      uint64_t taps_of = UINT64_MAX;  // the tile whose taps are listed
      for (uint64_t item = first; item < end; ++item) {
        const uint64_t piece = item / slices, sl = item % slices;
        const uint64_t ng = piece / tiles, n = ng / group, g = ng % group;
        const uint64_t o0 = (piece % tiles) * tile, o1 = std::min(s_out, o0 + tile);
        const uint64_t m_lo = sl * kSlice, m_hi = std::min(mp, m_lo + kSlice);
        Acc* a = acc.data + (ng * s_out + o0) * mp;
        const Acc* first_term = lead.data() + g * mp;
        for (uint64_t o = 0; o < o1 - o0; ++o)
          std::copy(first_term + m_lo, first_term + m_hi, a + o * mp + m_lo);
        if (!work) continue;
        if (taps_of != piece % tiles) {
          tile_taps(o0, o1, start, tp, tq);
          group_positions(start.data(), tq.data(), o1 - o0, group_limit, groups);
          taps_of = piece % tiles;
        }
        for (uint64_t cb = g * per_group; cb < (g + 1) * per_group; cb += block) {
          const uint64_t ce = std::min((g + 1) * per_group, cb + block);
          GatherArgs<Acc> ga{xs + (n * c_in + cb) * s_in, wt.data + cb * k_size * mp, ce - cb, s_in, k_size * mp,
                             mp, m_lo, m_hi, start.data(), tp.data(), tq.data(), o1 - o0, a};
          gather_tile_grouped(ga, groups, runs);
        }
      }
    });
    return acc;
  }

  // The accumulator into planes [n][c_out][position]: sixteen channels by
  // sixteen positions at a time where 512-bit vectors exist, else in blocks
  // of positions so that the channel-last lines read stay in cache.
  void to_planes(const LineBuffer<Acc>& acc, Acc* out) const {
    if (s_out == 0) return;
    const uint64_t planes = n_img * group;
    if constexpr (std::is_same_v<Acc, float>) {
      if (m % 16 == 0 && __builtin_cpu_supports("avx512f")) {
        const uint64_t bands = planes * (m / 16);
        const uint64_t chunk = std::max<uint64_t>(1, grain::kGather.chunk / (16 * s_out));
        parallel_for(bands, chunk, [&](uint64_t first, uint64_t end) {
          for (uint64_t band = first * chunk; band < std::min(bands, end * chunk); ++band) {
            const uint64_t ng = band / (m / 16), m0 = band % (m / 16) * 16;
            const float* src = acc.data + ng * s_out * mp + m0;
            float* dst = out + (ng * m + m0) * s_out;
            uint64_t o = 0;
            for (; o + 16 <= s_out; o += 16) transpose16_block_avx512(src + o * mp, mp, dst + o, s_out);
            for (; o < s_out; ++o)
              for (uint64_t mm = 0; mm < 16; ++mm) dst[mm * s_out + o] = src[o * mp + mm];
          }
        });
        return;
      }
    }
    const uint64_t chunk = std::max<uint64_t>(1, grain::kGather.chunk / s_out);
    constexpr uint64_t kBlock = 64;
    parallel_for(planes * m, chunk, [&](uint64_t first, uint64_t end) {
      const uint64_t r_end = std::min(planes * m, end * chunk);
      for (uint64_t o0 = 0; o0 < s_out; o0 += kBlock) {
        const uint64_t o1 = std::min(s_out, o0 + kBlock);
        for (uint64_t r = first * chunk; r < r_end; ++r) {
          const uint64_t ng = r / m, mm = r % m;
          const Acc* src = acc.data + ng * s_out * mp + mm;
          Acc* dst = out + r * s_out;
          for (uint64_t o = o0; o < o1; ++o) dst[o] = src[o * mp];
        }
      }
    });
  }
};

template <typename Acc>
ep::EpResult<void> run(const ConvTransposeConfig& cfg, std::span<const ep::TensorView> inputs,
                       const ep::TensorViewMut& y) {
  const ep::TensorView& x = inputs[0];
  const ep::TensorView& w = inputs[1];
  const size_t d = x.shape.size() - 2;
  auto geo = conv_transpose_output_geometry(cfg, std::span<const uint64_t>(x.shape).subspan(2));
  if (!geo) return tl::unexpected(geo.error());
  const uint64_t n_img = x.shape[0], c_in = x.shape[1], m = w.shape[1];
  const uint64_t group = static_cast<uint64_t>(cfg.group);
  auto c_out = support::checked_mul<uint64_t>(m, group);
  if (!c_out) return tl::unexpected(failed("ConvTranspose: channel count overflow"));
  std::vector<uint64_t> expected = {n_img, *c_out};
  expected.insert(expected.end(), geo->output.begin(), geo->output.end());
  if (y.shape != expected)
    return ep::kernel_failed(
        fmt::format("ConvTranspose: output shape {}, expected {}", shape_text(y.shape), shape_text(expected)));
  if (w.dtype != x.dtype || y.dtype != x.dtype)
    return tl::unexpected(failed("ConvTranspose: X, W, and Y must have the same dtype"));
  const ep::TensorView* b = inputs.size() > 2 ? &inputs[2] : nullptr;
  if (b != nullptr && (b->dtype != x.dtype || b->shape.size() != 1 || b->shape[0] != *c_out))
    return ep::kernel_failed(fmt::format("ConvTranspose: B must have shape [{}] and match X dtype", *c_out));
  // Float32 inputs are read in place; the other types are widened once.
  std::optional<ep::F32Values> x32, w32;
  std::vector<Acc> xo, wo;
  if (std::is_same_v<Acc, float> && x.dtype == DataType::Float32) {
    auto xr = x.to_f32_values(kOp);
    if (!xr) return tl::unexpected(xr.error());
    x32.emplace(std::move(*xr));
    auto wr = w.to_f32_values(kOp);
    if (!wr) return tl::unexpected(wr.error());
    w32.emplace(std::move(*wr));
  } else {
    auto xr = read_values<Acc>(x);
    if (!xr) return tl::unexpected(xr.error());
    xo = std::move(*xr);
    auto wr = read_values<Acc>(w);
    if (!wr) return tl::unexpected(wr.error());
    wo = std::move(*wr);
  }
  std::vector<Acc> bias;
  if (b != nullptr) {
    auto bv = read_values<Acc>(*b);
    if (!bv) return tl::unexpected(bv.error());
    bias = std::move(*bv);
  }
  const Acc* xs = nullptr;
  const Acc* ws = nullptr;
  if constexpr (std::is_same_v<Acc, float>) {
    xs = x32 ? x32->data() : xo.data();
    ws = w32 ? w32->data() : wo.data();
  } else {
    xs = xo.data();
    ws = wo.data();
  }
  Scatter<Acc> sc;
  sc.n_img = n_img;
  sc.c_in = c_in;
  sc.m = m;
  sc.group = group;
  for (size_t j = 0; j < d; ++j) {
    sc.s_in *= x.shape[2 + j];
    sc.s_out *= geo->output[j];
    sc.k_size *= static_cast<uint64_t>(cfg.kernel_shape[j]);
  }
  sc.axis_taps(cfg, *geo, std::span<const uint64_t>(x.shape).subspan(2));
  const LineBuffer<Acc> acc = sc.run(xs, ws, bias);
  // A contiguous Float32 Y takes the channel-last accumulator directly.
  if (x.dtype == DataType::Float32 && y.is_contiguous() && y.check_access()) {
    if constexpr (std::is_same_v<Acc, float>) {
      sc.to_planes(acc, y.base_as<float>());
      return {};
    }
  }
  std::vector<Acc> planes(n_img * *c_out * sc.s_out);
  sc.to_planes(acc, planes.data());
  return write_values<Acc>(y, x.dtype, planes);
}

class ConvTransposeKernel final : public FrontEndKernel<ConvTransposeKernel> {
 public:
  explicit ConvTransposeKernel(ConvTransposeConfig c) : cfg_(std::move(c)) {}
  const ConvTransposeConfig& config() const { return cfg_; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    const auto& xs = inputs[0].shape;
    const auto& ws = inputs[1].shape;
    if (xs.size() < 3 || xs.size() > 5 || ws.size() != xs.size())
      return tl::unexpected(failed("ConvTranspose: X and W must have equal rank between 3 and 5"));
    if (ws[0] != xs[1] || xs[1] % static_cast<uint64_t>(cfg_.group) != 0 || ws[1] == 0)
      return tl::unexpected(failed(
          "ConvTranspose: W must be [C_in, C_out/group, kernel...] and C_in must be divisible by group"));
    // The attribute lists fit the rank and kernel the node was created with;
    // anything else would be read out of bounds.
    const size_t d = xs.size() - 2;
    bool kernel_ok = cfg_.kernel_shape.size() == d;
    for (size_t j = 0; kernel_ok && j < d; ++j) kernel_ok = ws[2 + j] == static_cast<uint64_t>(cfg_.kernel_shape[j]);
    if (!kernel_ok)
      return ep::kernel_failed(fmt::format("ConvTranspose: W spatial shape {} does not match kernel_shape {}",
                                           shape_text(std::span<const uint64_t>(ws).subspan(2)),
                                           fmt::join(cfg_.kernel_shape, ", ")));
    const ep::TensorViewMut& y = outputs[0];
    switch (inputs[0].dtype) {
      case DataType::Float32:
      case DataType::Float16:
      case DataType::BFloat16: return run<float>(cfg_, inputs, y);
      case DataType::Float64: return run<double>(cfg_, inputs, y);
      default: return tl::unexpected(ep::unsupported_element_type_error(kOp, inputs[0].dtype));
    }
  }

 private:
  ConvTransposeConfig cfg_;
};

}  // namespace

ep::EpResult<ConvTransposeGeometry> conv_transpose_output_geometry(const ConvTransposeConfig& c,
                                                                   std::span<const uint64_t> input_spatial) {
  const size_t d = input_spatial.size();
  ConvTransposeGeometry g;
  g.pads = c.pads;
  g.output.resize(d);
  if (c.kernel_shape.size() != d || c.strides.size() != d || c.dilations.size() != d ||
      c.output_padding.size() != d || c.pads.size() != 2 * d)
    return tl::unexpected(failed(fmt::format("ConvTranspose: input has spatial rank {}, the kernel was created for {}",
                                             d, c.kernel_shape.size())));
  for (size_t i = 0; i < d; ++i) {
    const uint64_t in = input_spatial[i], k = static_cast<uint64_t>(c.kernel_shape[i]);
    const uint64_t s = static_cast<uint64_t>(c.strides[i]), dl = static_cast<uint64_t>(c.dilations[i]);
    const uint64_t op = static_cast<uint64_t>(c.output_padding[i]);
    auto ek0 = support::checked_mul<uint64_t>(dl, k - 1);
    auto ek = ek0 ? support::checked_add<uint64_t>(*ek0, 1) : std::nullopt;
    if (!ek) return tl::unexpected(failed("ConvTranspose: effective kernel overflow"));
    auto f0 = support::checked_mul<uint64_t>(s, in == 0 ? 0 : in - 1);
    auto f1 = f0 ? support::checked_add<uint64_t>(*f0, op) : std::nullopt;
    auto full = f1 ? support::checked_add<uint64_t>(*f1, *ek) : std::nullopt;
    if (!full || *full > static_cast<uint64_t>(INT64_MAX))
      return tl::unexpected(failed("ConvTranspose: output size overflow"));
    const int64_t F = static_cast<int64_t>(*full);
    auto split = [&](int64_t total, bool upper) {
      const int64_t h = half_floor(total);
      const int64_t begin = upper ? h : total - h;
      g.pads[i] = begin;
      g.pads[d + i] = total - begin;
    };
    if (c.output_shape) {
      const uint64_t want = (*c.output_shape)[i];
      if (want > static_cast<uint64_t>(INT64_MAX)) return tl::unexpected(failed("ConvTranspose: output size overflow"));
      g.output[i] = want;
      split(F - static_cast<int64_t>(want), c.auto_pad == 1);
    } else if (c.auto_pad == 1 || c.auto_pad == 2) {
      auto out = support::checked_mul<uint64_t>(in, s);
      if (!out || *out > static_cast<uint64_t>(INT64_MAX))
        return tl::unexpected(failed("ConvTranspose: output size overflow"));
      g.output[i] = *out;
      split(F - static_cast<int64_t>(*out), c.auto_pad == 1);
    } else if (c.auto_pad == 3) {
      g.pads[i] = g.pads[d + i] = 0;
      g.output[i] = *full;
    } else {
      const __int128 out = static_cast<__int128>(F) - c.pads[i] - c.pads[d + i];
      if (out < 0) return tl::unexpected(failed("ConvTranspose: pads produce a negative output dimension"));
      g.output[i] = static_cast<uint64_t>(out);
    }
  }
  return g;
}

std::unique_ptr<ep::Kernel> make_conv_transpose_kernel(ConvTransposeConfig config) {
  return std::make_unique<ConvTransposeKernel>(std::move(config));
}

const ConvTransposeConfig* conv_transpose_kernel_config(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<ConvTransposeKernel>();
  return k != nullptr ? &k->config() : nullptr;
}

}  // namespace ostrel::cpu
