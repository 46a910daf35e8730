// AVX2 kernels of the packed convolution product, with the layouts and
// results of the AVX-512 ones: output tiles of up to 12 channels by 32
// columns, run as passes of at most twelve ymm accumulators over the whole
// depth (each output still one multiply-add chain from 0 in the depth's
// order), and the packing of 32 output columns of the image, row by row of
// the depth, straight from the input planes (masked loads for unit column
// stride, loads and a shuffle for stride 2, gathers otherwise).
#include <immintrin.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "ostrel/ep_cpu/kernels/conv/avx2_lanes.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

constexpr size_t kNr = 32;

// Bits [first, end) of a 64-bit mask (0 <= first <= end <= 64).
inline uint64_t bit_range(uint64_t first, uint64_t end) {
  const uint64_t hi = end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1;
  const uint64_t lo = first >= 64 ? ~uint64_t{0} : (uint64_t{1} << first) - 1;
  return hi & ~lo;
}

// p + offset floats, where p + offset may lie outside the plane: only lanes
// inside it are ever read.
inline const float* shifted(const float* p, int64_t offset) {
  return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(offset * 4));
}

inline __m256 load_masked(const float* p, __m256i m) { return _mm256_maskload_ps(p, m); }

// acc[j] += a[Disp / 4] * b[j] for j < V, the weight broadcast once into a
// register of its own. Written in assembly so that each accumulator keeps
// its register: in unrolled depth loops GCC otherwise hoists later steps'
// broadcasts and spills. Each multiply-add rounds once, as _mm256_fmadd_ps.
template <int Disp, int V>
__attribute__((always_inline)) inline void broadcast_fma(const float* a, const __m256* b, __m256* acc) {
  __m256 t;
  if constexpr (V == 1) {
    __asm__("vbroadcastss %c[d](%[p]), %[t]\n\t"
            "vfmadd231ps %[b0], %[t], %[a0]"
            : [a0] "+x"(acc[0]), [t] "=&x"(t)
            : [p] "r"(a), [b0] "x"(b[0]), [d] "i"(Disp));
  } else if constexpr (V == 2) {
    __asm__("vbroadcastss %c[d](%[p]), %[t]\n\t"
            "vfmadd231ps %[b0], %[t], %[a0]\n\t"
            "vfmadd231ps %[b1], %[t], %[a1]"
            : [a0] "+x"(acc[0]), [a1] "+x"(acc[1]), [t] "=&x"(t)
            : [p] "r"(a), [b0] "x"(b[0]), [b1] "x"(b[1]), [d] "i"(Disp));
  } else {
    static_assert(V == 3);
    __asm__("vbroadcastss %c[d](%[p]), %[t]\n\t"
            "vfmadd231ps %[b0], %[t], %[a0]\n\t"
            "vfmadd231ps %[b1], %[t], %[a1]\n\t"
            "vfmadd231ps %[b2], %[t], %[a2]"
            : [a0] "+x"(acc[0]), [a1] "+x"(acc[1]), [a2] "+x"(acc[2]), [t] "=&x"(t)
            : [p] "r"(a), [b0] "x"(b[0]), [b1] "x"(b[1]), [b2] "x"(b[2]), [d] "i"(Disp));
  }
}

// Depth step U of a group of eight of a pass of R rows by V vectors (the
// tile's weights MR per step, `a` at the pass's first row): rows in order.
template <int MR, int R, int V, int U, int I = 0>
__attribute__((always_inline)) inline void update_pass(__m256 (*acc)[V], const float* a, const __m256* b) {
  if constexpr (I < R) {
    broadcast_fma<(U * MR + I) * 4, V>(a, b, acc[I]);
    update_pass<MR, R, V, U, I + 1>(acc, a, b);
  }
}

// The `lines` cache lines from `ahead` (the weight panel the caller reads
// next), fetched a few per eight depth steps over all of a tile's passes,
// so that they do not queue for the fill buffers in front of the tile's own
// loads. A packing tile also fetches the next column panel's image rows
// into the second-level cache this way: a layer's input has often left it
// (a pool or a block of branches ran since it was written), and the next
// tile then finds its rows there. Spread over all passes rather than
// fetched in the first pass alone, the rows no longer arrive in a burst
// beside that pass's own reads of the image.
struct AheadFetch {
  const char* ahead;
  size_t lines, per_group, issued = 0;
  const char* rows = nullptr;
  size_t row_stride = 0, row_count = 0, rows_per_group = 0, rows_issued = 0;
  AheadFetch(const float* p, size_t n, size_t groups)
      : ahead(reinterpret_cast<const char*>(p)),
        lines(p == nullptr ? 0 : n),
        per_group(groups == 0 || lines == 0 ? 0 : (lines + groups - 1) / groups) {}
  // `count` rows of 32 floats from `first`, `stride_floats` apart.
  void image_rows(const float* first, size_t stride_floats, size_t count, size_t groups) {
    rows = reinterpret_cast<const char*>(first);
    row_stride = stride_floats * sizeof(float);
    row_count = count;
    rows_per_group = groups == 0 ? 0 : (count + groups - 1) / groups;
  }
  __attribute__((always_inline)) void group() {
    for (size_t l = 0; l < per_group && issued < lines; ++l, ++issued) _mm_prefetch(ahead + issued * 64, _MM_HINT_T1);
    for (size_t r = 0; r < rows_per_group && rows_issued < row_count; ++r, ++rows_issued) {
      const char* row = rows + rows_issued * row_stride;
      _mm_prefetch(row, _MM_HINT_T1);
      _mm_prefetch(row + 64, _MM_HINT_T1);
    }
  }
  void finish() {
    for (; issued < lines; ++issued) _mm_prefetch(ahead + issued * 64, _MM_HINT_T1);
    for (; rows_issued < row_count; ++rows_issued) {
      const char* row = rows + rows_issued * row_stride;
      _mm_prefetch(row, _MM_HINT_T1);
      _mm_prefetch(row + 64, _MM_HINT_T1);
    }
  }
};

// Runs `steps` depth steps, eight at a time: step(u) is step u of the
// group of eight (u an integral constant, so that the group's operands sit
// at fixed displacements from one base), advance(n) moves the bases n steps
// on.
template <class Step, class Advance, int... U>
__attribute__((always_inline)) inline void eight_steps(Step& step, Advance& advance,
                                                       std::integer_sequence<int, U...>) {
  (step(std::integral_constant<int, U>{}), ...);
  advance(8);
}

template <class Step, class Advance>
__attribute__((always_inline)) inline void steps_fetching(size_t steps, Step&& step, Advance&& advance,
                                                          AheadFetch& fetch) {
  size_t p = 0;
  for (; p + 8 <= steps; p += 8) {
    fetch.group();
    eight_steps(step, advance, std::make_integer_sequence<int, 8>{});
  }
  for (; p < steps; ++p) {
    step(std::integral_constant<int, 0>{});
    advance(1);
  }
}

// The lines of a tile laid out as the output (rows of 32 floats, ldc
// apart), read at its end: fetched at its start (null: none), so that the
// end does not wait for each. Used for the residual on the last block.
template <int MR>
__attribute__((always_inline)) inline void fetch_tile(const float* p, size_t ldc, size_t rows) {
  if (p == nullptr) return;
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    if (static_cast<size_t>(i) >= rows) break;
    _mm_prefetch(reinterpret_cast<const char*>(p + i * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + i * ldc + 16), _MM_HINT_T0);
  }
}

// What a tile's end applies to each output: C = acc (first) or C += acc;
// on the last block + bias per row, then the residual z (null: none; laid
// out as C) and then ReLU. With a residual the ReLU is the Relu operator's
// own 0 > v ? 0 : v (NaN kept), without it v > 0 ? v : 0 (NaN to 0), as the
// AVX-512 tile's operand orders give.
struct TileEnd {
  float* c;
  size_t ldc, rows, cols;
  bool first, last;
  const float* bias;
  bool relu;
  const float* z;
};

// The output lines a pass stores (its rows, columns 8 * V0 to 8 * (V0 + V)
// within the tile's), fetched for writing as the pass starts, so that they
// arrive during its multiply-adds. A layer's output mostly lies outside
// the caches (its buffer last held an earlier layer's values): stored
// unfetched, each line stalled the pass's end. Only the tile's own
// columns: past them lie lines that another
// task may be writing. The residual stays fetched at the tile's start: per
// pass, it came too late for the shallow layers.
template <int R0, int R, int V0, int V>
__attribute__((always_inline)) inline void fetch_pass_lines(const TileEnd& e) {
  constexpr size_t from = 8 * V0;
  if (e.cols <= from) return;
  const size_t last = std::min<size_t>(8 * (V0 + V), e.cols) - 1;
#pragma GCC unroll 12
  for (int i = R0; i < R0 + R; ++i) {
    if (static_cast<size_t>(i) >= e.rows) break;
    const float* row = e.c + i * e.ldc;
    __builtin_prefetch(row + from, 1, 3);
    __builtin_prefetch(row + last, 1, 3);
  }
}

// store_pass for a pass wholly inside the tile's rows, the common case:
// each step of the end is one test for the whole pass and then
// straight-line code, so that the next pass's multiply-adds are not held
// up behind a tangle of branches per row and vector. Masked: some of the
// pass's vectors reach past the columns.
template <int R0, int R, int V0, int V, bool Masked>
__attribute__((always_inline)) inline void store_whole(__m256 (*acc)[V], const TileEnd& e) {
  const __m256 zero = _mm256_setzero_ps();
  float* c = e.c + R0 * e.ldc + V0 * 8;
  __m256i m[V];
  if constexpr (Masked) {
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      const size_t from = static_cast<size_t>(V0 + j) * 8;
      m[j] = first_lanes(e.cols > from ? e.cols - from : 0);
    }
  }
  auto load = [&](const float* p, int j) __attribute__((always_inline)) {
    return Masked ? load_masked(p, m[j]) : _mm256_loadu_ps(p);
  };
  if (!e.first) {
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) acc[i][j] = _mm256_add_ps(acc[i][j], load(c + i * e.ldc + 8 * j, j));
  }
  if (e.last) {
    if (e.bias != nullptr) {
#pragma GCC unroll 12
      for (int i = 0; i < R; ++i) {
        const __m256 b = _mm256_set1_ps(e.bias[R0 + i]);
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) acc[i][j] = _mm256_add_ps(acc[i][j], b);
      }
    }
    if (e.z != nullptr) {
      const float* z = e.z + R0 * e.ldc + V0 * 8;
#pragma GCC unroll 12
      for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) acc[i][j] = _mm256_add_ps(acc[i][j], load(z + i * e.ldc + 8 * j, j));
    }
    if (e.relu) {
#pragma GCC unroll 12
      for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) acc[i][j] = _mm256_max_ps(zero, acc[i][j]);
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      if constexpr (Masked) {
        _mm256_maskstore_ps(c + i * e.ldc + 8 * j, m[j], acc[i][j]);
      } else {
        _mm256_storeu_ps(c + i * e.ldc + 8 * j, acc[i][j]);
      }
    }
}

// Stores rows R0 .. R0 + R - 1 (those below e.rows) by vectors V0 .. V0 +
// V - 1 of a tile. Whole vectors inside the columns take plain loads and
// stores.
template <int R0, int R, int V0, int V>
__attribute__((always_inline)) inline void store_pass(__m256 (*acc)[V], const TileEnd& e) {
  if (e.rows >= static_cast<size_t>(R0 + R)) {
    if (e.cols >= static_cast<size_t>(V0 + V) * 8) {
      store_whole<R0, R, V0, V, false>(acc, e);
    } else {
      store_whole<R0, R, V0, V, true>(acc, e);
    }
    return;
  }
  const __m256 zero = _mm256_setzero_ps();
  const bool full = e.cols >= static_cast<size_t>(V0 + V) * 8;
  __m256i m[V];
#pragma GCC unroll 4
  for (int j = 0; j < V; ++j) {
    const size_t from = static_cast<size_t>(V0 + j) * 8;
    m[j] = first_lanes(e.cols > from ? e.cols - from : 0);
  }
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) {
    if (static_cast<size_t>(R0 + i) >= e.rows) break;
    float* cr = e.c + (R0 + i) * e.ldc + V0 * 8;
    const float* zr = e.z != nullptr ? e.z + (R0 + i) * e.ldc + V0 * 8 : nullptr;
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      __m256 r = acc[i][j];
      if (!e.first) r = _mm256_add_ps(r, full ? _mm256_loadu_ps(cr + 8 * j) : load_masked(cr + 8 * j, m[j]));
      if (e.last) {
        if (e.bias != nullptr) r = _mm256_add_ps(r, _mm256_set1_ps(e.bias[R0 + i]));
        if (zr != nullptr) {
          r = _mm256_add_ps(r, full ? _mm256_loadu_ps(zr + 8 * j) : load_masked(zr + 8 * j, m[j]));
        }
        if (e.relu) r = _mm256_max_ps(zero, r);
      }
      if (full) {
        _mm256_storeu_ps(cr + 8 * j, r);
      } else {
        _mm256_maskstore_ps(cr + 8 * j, m[j], r);
      }
    }
  }
}

// One pass of a tile: rows R0 .. R0 + R - 1 by vectors V0 .. V0 + V - 1
// over the whole depth, then stored. load(u, b) puts the pass's V vectors
// of B's depth step u of the group into b, next(n) moves B n steps on.
template <int MR, int R0, int R, int V0, int V, class Load, class Next>
__attribute__((always_inline)) inline void run_pass(size_t kc, const float* a, Load&& load, Next&& next,
                                                    AheadFetch& fetch, const TileEnd& e) {
  if (R0 > 0 && static_cast<size_t>(R0) >= e.rows) return;
  fetch_pass_lines<R0, R, V0, V>(e);
  __m256 acc[R][V];
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) acc[i][j] = _mm256_setzero_ps();
  a += R0;
  auto step = [&](auto u) __attribute__((always_inline)) {
    constexpr int U = decltype(u)::value;
    __m256 b[V];
    load(u, b);
    update_pass<MR, R, V, U>(acc, a, b);
  };
  auto advance = [&](size_t n) __attribute__((always_inline)) {
    a += n * MR;
    next(n);
  };
  steps_fetching(kc, step, advance, fetch);
  store_pass<R0, R, V0, V>(acc, e);
}

// How a tile of MR rows by NV vectors runs: passes of R rows by V vectors,
// column group by column group (so that a packing tile reads each column
// of the image once, in the group's first pass). Twelve accumulators where
// the shape allows, eight at least (two pipes of four-cycle multiply-adds).
template <int MR, int NV>
struct Plan {
  static constexpr int V = 2;
  static constexpr int R = MR == 12 ? 6 : 4;
  static constexpr int groups = NV / 2;
  static constexpr int passes = groups * (MR / R);
};

// Packed B: step p's vector j at b + p * 32 + 8 * j. A group's first
// pass (Fetch) reads the panel from the second-level cache, a line of
// every two: the hardware does not run ahead of that stride, so the pass
// fetches the lines kFetchSteps steps on itself.
constexpr size_t kFetchSteps = 16;

template <int V0, int V, bool Fetch = false>
struct PackedB {
  const float* b;
  template <class U>
  __attribute__((always_inline)) void operator()(U, __m256* v) const {
    if constexpr (Fetch)
      _mm_prefetch(reinterpret_cast<const char*>(b + (U::value + kFetchSteps) * kNr + 8 * V0), _MM_HINT_T0);
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) v[j] = _mm256_load_ps(b + U::value * kNr + 8 * (V0 + j));
  }
};

template <int MR, int NV, int G = 0, int P = 0>
__attribute__((always_inline)) inline void packed_passes(size_t kc, const float* a, const float* b,
                                                         AheadFetch& fetch, const TileEnd& e) {
  using L = Plan<MR, NV>;
  if constexpr (G < L::groups) {
    if constexpr (P * L::R < MR) {
      constexpr int V0 = G * L::V;
      PackedB<V0, L::V, P == 0> load{b};
      run_pass<MR, P * L::R, L::R, V0, L::V>(
          kc, a, load, [&](size_t n) __attribute__((always_inline)) { load.b += n * kNr; }, fetch, e);
      packed_passes<MR, NV, G, P + 1>(kc, a, b, fetch, e);
    } else {
      packed_passes<MR, NV, G + 1, 0>(kc, a, b, fetch, e);
    }
  }
}

// NV vectors of columns: 4 (a full tile) or 2 (at most 16 columns: half the
// multiply-adds).
template <int MR, int NV>
void tile(size_t kc, const float* a, const float* b, float* c, size_t ldc, size_t rows, size_t cols, bool first,
          bool last, const float* bias, bool relu, const float* z, const float* ahead, size_t ahead_lines) {
  fetch_tile<MR>(last ? z : nullptr, ldc, rows);
  AheadFetch fetch(ahead, ahead_lines, Plan<MR, NV>::passes * (kc / 8));
  const TileEnd e{c, ldc, rows, cols, first, last, bias, relu, last ? z : nullptr};
  packed_passes<MR, NV>(kc, a, b, fetch, e);
  fetch.finish();
}

// B from the image for a packing tile: step p's columns at x + p * plane,
// lanes past the columns zero, stored into the packed panel as they are
// read.
template <int V0, int V, bool Full>
struct ImageB {
  const float* x;
  size_t plane;
  float* packed;
  const __m256i* mask;  // per vector of the tile (unless Full)
  const float* end;     // x + kc * plane
  template <class U>
  __attribute__((always_inline)) void operator()(U, __m256* v) const {
    // The planes' rows lie too far apart for the hardware to fetch ahead.
    // Each group fetches the lines of its own columns: a later group's
    // lines fetched by the first would have left the first-level cache
    // (a whole depth of rows later) before that group reads them.
    constexpr size_t kAhead = 16;
    const float* row = x + U::value * plane;
    if (row + kAhead * plane < end) {
      _mm_prefetch(reinterpret_cast<const char*>(row + kAhead * plane + 8 * V0), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row + kAhead * plane + 8 * (V0 + V) - 1), _MM_HINT_T0);
    }
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      v[j] = Full ? _mm256_loadu_ps(row + 8 * (V0 + j)) : load_masked(row + 8 * (V0 + j), mask[V0 + j]);
      _mm256_store_ps(packed + U::value * kNr + 8 * (V0 + j), v[j]);
    }
  }
};

template <int MR, int NV, bool Full, int G = 0, int P = 0>
__attribute__((always_inline)) inline void packing_passes(size_t kc, const float* a, const float* x, size_t plane,
                                                          float* packed, const __m256i* mask, AheadFetch& fetch,
                                                          const TileEnd& e) {
  using L = Plan<MR, NV>;
  if constexpr (G < L::groups) {
    constexpr int V0 = G * L::V;
    if constexpr (P == 0) {
      // The group's first pass reads the image, the rest the panel.
      ImageB<V0, L::V, Full> load{x, plane, packed, mask, x + kc * plane};
      run_pass<MR, 0, L::R, V0, L::V>(
          kc, a, load,
          [&](size_t n) __attribute__((always_inline)) {
            load.x += n * plane;
            load.packed += n * kNr;
          },
          fetch, e);
      packing_passes<MR, NV, Full, G, 1>(kc, a, x, plane, packed, mask, fetch, e);
    } else if constexpr (P * L::R < MR) {
      PackedB<V0, L::V> load{packed};
      run_pass<MR, P * L::R, L::R, V0, L::V>(
          kc, a, load, [&](size_t n) __attribute__((always_inline)) { load.b += n * kNr; }, fetch, e);
      packing_passes<MR, NV, Full, G, P + 1>(kc, a, x, plane, packed, mask, fetch, e);
    } else {
      packing_passes<MR, NV, Full, G + 1, 0>(kc, a, x, plane, packed, mask, fetch, e);
    }
  }
}

// The tile for a pointwise problem's first row panel: B read from the
// image (depth step p is the run at x + p * plane) and stored into the
// packed panel on the way, so that no separate packing pass reads the image.
// The panel gets what the AVX-512 tile stores: 32 floats per step (16 for a
// narrow tile), zeros past the columns.
template <int MR, int NV>
void tile_packing(size_t kc, const float* a, const float* x, size_t plane, float* packed, float* c, size_t ldc,
                  size_t rows, size_t cols, bool first, bool last, const float* bias, bool relu, const float* z,
                  const float* ahead, size_t ahead_lines) {
  fetch_tile<MR>(last ? z : nullptr, ldc, rows);
  AheadFetch fetch(ahead, ahead_lines, Plan<MR, NV>::passes * (kc / 8));
  // A panel short of 32 columns is a plane's last: past it lie other rows,
  // which fetching would only pull in beside the tile's own.
  if (cols == kNr) fetch.image_rows(x + kNr, plane, kc, Plan<MR, NV>::passes * (kc / 8));
  const TileEnd e{c, ldc, rows, cols, first, last, bias, relu, last ? z : nullptr};
  if (NV == 4 && cols == kNr) {
    packing_passes<MR, NV, true>(kc, a, x, plane, packed, nullptr, fetch, e);
  } else {
    __m256i mask[4];
    for (size_t j = 0; j < 4; ++j) mask[j] = first_lanes(cols > 8 * j ? cols - 8 * j : 0);
    packing_passes<MR, NV, false>(kc, a, x, plane, packed, mask, fetch, e);
  }
  fetch.finish();
}

// The same tile with B read from the image itself: depth step (channel ch,
// tap t) over the tile's columns is the run at x + ch * plane + offset[t],
// its lanes outside masks[t] zero. Passes of R rows by two vectors.
template <int MR, int R0, int R, int V0>
__attribute__((always_inline)) inline void direct_pass(size_t channels, size_t taps, const float* a, const float* x,
                                                       size_t plane, const int64_t* offset, const __m256i* mask,
                                                       AheadFetch& fetch, size_t per_channel, const TileEnd& e) {
  if (R0 > 0 && static_cast<size_t>(R0) >= e.rows) return;
  fetch_pass_lines<R0, R, V0, 2>(e);
  __m256 acc[R][2];
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
  a += R0;
  for (size_t ch = 0; ch < channels; ++ch, x += plane) {
    for (size_t l = 0; l < per_channel && fetch.issued < fetch.lines; ++l, ++fetch.issued)
      _mm_prefetch(fetch.ahead + fetch.issued * 64, _MM_HINT_T1);
    for (size_t t = 0; t < taps; ++t) {
      const float* p = shifted(x, offset[t]) + 8 * V0;
      __m256 b[2] = {load_masked(p, mask[t * 4 + V0]), load_masked(p + 8, mask[t * 4 + V0 + 1])};
      update_pass<MR, R, 2, 0>(acc, a, b);
      a += MR;
    }
  }
  store_pass<R0, R, V0, 2>(acc, e);
}

template <int MR, int G = 0, int P = 0>
__attribute__((always_inline)) inline void direct_passes(size_t channels, size_t taps, const float* a,
                                                         const float* x, size_t plane, const int64_t* offset,
                                                         const __m256i* mask, AheadFetch& fetch, size_t per_channel,
                                                         const TileEnd& e) {
  using L = Plan<MR, 4>;
  if constexpr (G < L::groups) {
    if constexpr (P * L::R < MR) {
      direct_pass<MR, P * L::R, L::R, G * 2>(channels, taps, a, x, plane, offset, mask, fetch, per_channel, e);
      direct_passes<MR, G, P + 1>(channels, taps, a, x, plane, offset, mask, fetch, per_channel, e);
    } else {
      direct_passes<MR, G + 1, 0>(channels, taps, a, x, plane, offset, mask, fetch, per_channel, e);
    }
  }
}

constexpr size_t kMaxDirectTaps = 64;

template <int MR>
void tile_direct(size_t channels, size_t taps, const float* a, const float* x, size_t plane, const int64_t* offset,
                 const uint32_t* masks, float* c, size_t ldc, size_t rows, size_t cols, bool first, bool last,
                 const float* bias, bool relu, const float* z, const float* ahead, size_t ahead_lines) {
  // Each tap's four lane masks, made once for all the passes.
  __m256i mask[kMaxDirectTaps * 4];
  for (size_t t = 0; t < taps; ++t)
    for (size_t j = 0; j < 4; ++j) mask[t * 4 + j] = lane_mask(masks[t] >> (8 * j));
  constexpr size_t passes = Plan<MR, 4>::passes;
  AheadFetch fetch(ahead, ahead_lines, 0);
  const size_t per_channel = channels == 0 ? 0 : (fetch.lines + channels * passes - 1) / (channels * passes);
  const TileEnd e{c, ldc, rows, cols, first, last, bias, relu, last ? z : nullptr};
  direct_passes<MR>(channels, taps, a, x, plane, offset, mask, fetch, per_channel, e);
  fetch.finish();
}

// One run of output columns inside one output row: lanes [lane0, lane0 +
// len) of the panel are output columns [ow0, ow0 + len) of row oh.
struct Segment {
  int64_t oh, ow0;
  uint32_t lane0, len;
};

constexpr uint32_t kMaxRunKw = 16, kMaxRunSegments = 8;
// Column panels packed together, depth row by depth row.
constexpr uint32_t kRunPanels = 8;

// What one (segment, kernel column) of a panel reads at column strides 1
// and 2, worked out once per panel, so that a depth row costs only its row
// test and its loads.
struct Run {
  int64_t base;           // row offset of lane 0's input
  uint32_t bits0, bits1;  // stride 2: the elements read of the 32 from base and from base + 32
  uint32_t m;             // lanes written, of the panel's 32
};

// A panel's runs of output columns, one per output row it touches, and
// their runs per kernel column (runs[s * kMaxRunKw + kw]).
struct RunPanel {
  Segment seg[kMaxRunSegments];
  uint32_t nseg;
  Run runs[kMaxRunSegments * kMaxRunKw];
};

void fill_runs(const PanelSource& src, RunPanel& panel) {
  const int64_t W = static_cast<int64_t>(src.w), sw = static_cast<int64_t>(src.sw);
  for (int64_t k = 0; k < static_cast<int64_t>(src.kw); ++k) {
    const int64_t off = k * static_cast<int64_t>(src.dw) - static_cast<int64_t>(src.pad_left);
    const int64_t lo = off >= 0 ? 0 : (-off + sw - 1) / sw;
    const int64_t hi = W - off <= 0 ? 0 : (W - off + sw - 1) / sw;
    for (uint32_t s = 0; s < panel.nseg; ++s) {
      const Segment& g = panel.seg[s];
      Run& r = panel.runs[s * kMaxRunKw + static_cast<uint32_t>(k)];
      r.base = (g.ow0 - static_cast<int64_t>(g.lane0)) * sw + off;
      const int64_t a = g.ow0 > lo ? g.ow0 : lo;
      const int64_t e = g.ow0 + g.len < hi ? g.ow0 + g.len : hi;
      uint64_t la = 0, le = 0;
      if (a < e) {
        la = g.lane0 + static_cast<uint64_t>(a - g.ow0);
        le = g.lane0 + static_cast<uint64_t>(e - g.ow0);
      }
      r.m = static_cast<uint32_t>(bit_range(la, le));
      // Lanes 16h .. 16h + 15 are the even elements of the 32 from 32h.
      const uint64_t ra0 = la < 16 ? la : 16, re0 = le < 16 ? le : 16;
      const uint64_t ra1 = la > 16 ? la - 16 : 0, re1 = le > 16 ? le - 16 : 0;
      r.bits0 = ra0 < re0 ? static_cast<uint32_t>(bit_range(2 * ra0, 2 * re0) & 0x55555555u) : 0;
      r.bits1 = ra1 < re1 ? static_cast<uint32_t>(bit_range(2 * ra1, 2 * re1) & 0x55555555u) : 0;
    }
  }
}

// The even elements of the 16 floats at p whose bits (of 16) are set, as
// eight lanes; the rest zero.
inline __m256 even_of(const float* p, uint32_t bits) {
  const __m256 x0 = load_masked(p, lane_mask(bits));
  const __m256 x1 = load_masked(p + 8, lane_mask(bits >> 8));
  // (x0[0], x0[2], x1[0], x1[2], x0[4], x0[6], x1[4], x1[6]), then the
  // middle quarters swapped.
  const __m256 s = _mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 1, 2, 0)));
}

// pack_columns_avx2 for column strides 1 and 2 over `count` panels, the
// depth row by row across all of them, so that the input rows of a kernel
// row are read once for all the panels. Each kernel row's inputs are a new
// part of the image (a channel is a plane away from the one before), which
// the hardware's prefetch does not foresee: they are fetched a few kernel
// rows ahead. Panel i goes to dst + i * 32 * kc. The same values as the
// general loop below.
void pack_runs(const PanelSource& src, const RunPanel* panels, uint32_t count, int64_t c, int64_t kh, int64_t kw,
               uint64_t kc, float* dst) {
  const int64_t H = static_cast<int64_t>(src.h), W = static_cast<int64_t>(src.w);
  const int64_t sh = static_cast<int64_t>(src.sh), sw = static_cast<int64_t>(src.sw);
  const int64_t kwn = static_cast<int64_t>(src.kw);
  const __m256 zero = _mm256_setzero_ps();
  const float* chan = src.image + static_cast<uint64_t>(c) * src.plane;
  const uint64_t panel_floats = kNr * kc;
  // Kernel rows fetched ahead: about eight depth rows.
  const int64_t khn = static_cast<int64_t>(src.kh);
  const int64_t ahead = kwn >= 8 ? 1 : 8 / kwn;
  for (uint64_t r = 0; r < kc; ++r, dst += kNr) {
    const int64_t row_off = kh * static_cast<int64_t>(src.dh) - static_cast<int64_t>(src.pad_top);
    if (kw == 0 && r + static_cast<uint64_t>(ahead * kwn) < kc) {
      // Every segment's input columns of that kernel row, all kernel
      // columns, inside the row.
      const int64_t kh2 = (kh + ahead) % khn, c2 = (kh + ahead) / khn;
      const float* chan2 = chan + c2 * static_cast<int64_t>(src.plane);
      const int64_t off2 = kh2 * static_cast<int64_t>(src.dh) - static_cast<int64_t>(src.pad_top);
      for (uint32_t i = 0; i < count; ++i)
        for (uint32_t s = 0; s < panels[i].nseg; ++s) {
          const Segment& g = panels[i].seg[s];
          const int64_t ih = g.oh * sh + off2;
          if (ih < 0 || ih >= H) continue;
          int64_t a = g.ow0 * sw - static_cast<int64_t>(src.pad_left);
          int64_t e = (g.ow0 + g.len - 1) * sw + (kwn - 1) * static_cast<int64_t>(src.dw) -
                      static_cast<int64_t>(src.pad_left) + 1;
          a = a < 0 ? 0 : a;
          e = e > W ? W : e;
          const char* row = reinterpret_cast<const char*>(chan2 + ih * W);
          for (int64_t b = a * 4; b < e * 4; b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
          if (a < e) _mm_prefetch(row + e * 4 - 4, _MM_HINT_T0);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
      const RunPanel& panel = panels[i];
      __m256 v[4] = {zero, zero, zero, zero};
      for (uint32_t s = 0; s < panel.nseg; ++s) {
        const int64_t ih = panel.seg[s].oh * sh + row_off;
        if (ih < 0 || ih >= H) continue;
        const Run& run = panel.runs[s * kMaxRunKw + static_cast<uint32_t>(kw)];
        const float* p = shifted(chan + ih * W, run.base);
        if (sw == 1) {
          // The segments' lanes do not overlap, and a masked load leaves
          // the others zero.
#pragma GCC unroll 4
          for (int j = 0; j < 4; ++j) {
            const uint32_t m = (run.m >> (8 * j)) & 0xFF;
            if (m) v[j] = _mm256_or_ps(v[j], load_masked(p + 8 * j, lane_mask(m)));
          }
        } else {
#pragma GCC unroll 4
          for (int j = 0; j < 4; ++j) {
            const uint32_t m = (run.m >> (8 * j)) & 0xFF;
            if (!m) continue;
            const uint32_t bits = ((j < 2 ? run.bits0 : run.bits1) >> (16 * (j & 1))) & 0xFFFF;
            v[j] = _mm256_blendv_ps(v[j], even_of(p + 16 * j, bits), _mm256_castsi256_ps(lane_mask(m)));
          }
        }
      }
      float* out = dst + i * panel_floats;
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) _mm256_store_ps(out + 8 * j, v[j]);
    }
    if (++kw == kwn) {
      kw = 0;
      if (++kh == static_cast<int64_t>(src.kh)) {
        kh = 0;
        chan += src.plane;
      }
    }
  }
}

// The runs of output columns of the panel of columns [j0, j0 + cols).
uint32_t segments(const PanelSource& src, uint64_t j0, uint64_t cols, Segment* seg) {
  uint32_t nseg = 0;
  for (uint64_t j = j0; j < j0 + cols;) {
    const uint64_t oh = j / src.ow, ow = j % src.ow;
    const uint64_t len = src.ow - ow < j0 + cols - j ? src.ow - ow : j0 + cols - j;
    seg[nseg++] = Segment{static_cast<int64_t>(oh), static_cast<int64_t>(ow), static_cast<uint32_t>(j - j0),
                          static_cast<uint32_t>(len)};
    j += len;
  }
  return nseg;
}

// One panel of any column stride.
void pack_panel(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t cols, float* dst) {
  const __m256 zero = _mm256_setzero_ps();
  Segment seg[kNr];
  const uint32_t nseg = segments(src, j0, cols, seg);
  const int64_t H = static_cast<int64_t>(src.h), W = static_cast<int64_t>(src.w);
  const int64_t sh = static_cast<int64_t>(src.sh), sw = static_cast<int64_t>(src.sw);
  const int64_t taps = static_cast<int64_t>(src.kh * src.kw);
  int64_t c = static_cast<int64_t>(p0) / taps;
  int64_t kh = (static_cast<int64_t>(p0) % taps) / static_cast<int64_t>(src.kw);
  int64_t kw = static_cast<int64_t>(p0) % static_cast<int64_t>(src.kw);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i idx[4];
  for (int j = 0; j < 4; ++j)
    idx[j] = _mm256_mullo_epi32(_mm256_add_epi32(lane, _mm256_set1_epi32(8 * j)),
                                _mm256_set1_epi32(static_cast<int32_t>(sw)));
  // Per kernel column: the output columns whose input column lies inside
  // the row, [lo, hi).
  constexpr int64_t kMaxKw = 64;
  int64_t col_lo[kMaxKw], col_hi[kMaxKw];
  auto columns = [&](int64_t k, int64_t off, int64_t& lo, int64_t& hi) {
    if (k < kMaxKw && col_hi[k] >= 0) {
      lo = col_lo[k], hi = col_hi[k];
      return;
    }
    lo = off >= 0 ? 0 : (-off + sw - 1) / sw;
    hi = W - off <= 0 ? 0 : (W - off + sw - 1) / sw;
    if (k < kMaxKw) col_lo[k] = lo, col_hi[k] = hi;
  };
  for (int64_t k = 0; k < kMaxKw; ++k) col_hi[k] = -1;
  for (uint64_t r = 0; r < kc; ++r, dst += kNr) {
    const float* chan = src.image + static_cast<uint64_t>(c) * src.plane;
    const int64_t off = kw * static_cast<int64_t>(src.dw) - static_cast<int64_t>(src.pad_left);
    int64_t lo, hi;
    columns(kw, off, lo, hi);
    const int64_t row_off = kh * static_cast<int64_t>(src.dh) - static_cast<int64_t>(src.pad_top);
    __m256 v[4] = {zero, zero, zero, zero};
    for (uint32_t s = 0; s < nseg; ++s) {
      const Segment& g = seg[s];
      const int64_t ih = g.oh * sh + row_off;
      if (ih < 0 || ih >= H) continue;
      const int64_t a = g.ow0 > lo ? g.ow0 : lo;
      const int64_t e = g.ow0 + g.len < hi ? g.ow0 + g.len : hi;
      if (a >= e) continue;
      const uint64_t la = g.lane0 + static_cast<uint64_t>(a - g.ow0), le = g.lane0 + static_cast<uint64_t>(e - g.ow0);
      const uint64_t mask = bit_range(la, le);
      // Lane l reads the row at column (ow0 + l - lane0) * sw + off.
      const float* row = chan + ih * W;
      const int64_t base = (g.ow0 - static_cast<int64_t>(g.lane0)) * sw + off;
      for (int j = 0; j < 4; ++j) {
        const uint32_t m = static_cast<uint32_t>(mask >> (8 * j)) & 0xFF;
        if (!m) continue;
        const __m256i lanes = lane_mask(m);
        if (sw == 1) {
          v[j] = _mm256_or_ps(v[j], load_masked(shifted(row, base + 8 * j), lanes));
        } else if (sw == 2) {
          // Lanes 8j .. 8j + 7 are the even elements of the 16 from 16j.
          const uint64_t ra = la > 8u * j ? la - 8u * j : 0, re = le < 8u * j + 8 ? le - 8u * j : 8;
          const uint32_t bits = static_cast<uint32_t>(bit_range(2 * ra, 2 * re) & 0x5555u);
          v[j] = _mm256_blendv_ps(v[j], even_of(shifted(row, base + 16 * j), bits), _mm256_castsi256_ps(lanes));
        } else {
          v[j] = _mm256_mask_i32gather_ps(v[j], shifted(row, base), idx[j], _mm256_castsi256_ps(lanes), 4);
        }
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) _mm256_store_ps(dst + 8 * j, v[j]);
    if (++kw == static_cast<int64_t>(src.kw)) {
      kw = 0;
      if (++kh == static_cast<int64_t>(src.kh)) {
        kh = 0;
        ++c;
      }
    }
  }
}

}  // namespace

void pack_columns_avx2(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t cols, float* dst) {
  const uint64_t panel_floats = kNr * kc, count = (cols + kNr - 1) / kNr;
  const bool pointwise = src.kh == 1 && src.kw == 1 && src.sh == 1 && src.sw == 1 && src.pad_top == 0 &&
                         src.pad_left == 0 && src.ow == src.w;
  if (pointwise) {
    // Column j is element j of every plane.
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t left = cols - i * kNr;
      const float* p = src.image + p0 * src.plane + j0 + i * kNr;
      float* out = dst + i * panel_floats;
      if (left >= kNr) {
        for (uint64_t r = 0; r < kc; ++r, p += src.plane, out += kNr)
          for (int j = 0; j < 4; ++j) _mm256_store_ps(out + 8 * j, _mm256_loadu_ps(p + 8 * j));
        continue;
      }
      __m256i m[4];
      for (uint64_t j = 0; j < 4; ++j) m[j] = first_lanes(left > 8 * j ? left - 8 * j : 0);
      for (uint64_t r = 0; r < kc; ++r, p += src.plane, out += kNr)
        for (int j = 0; j < 4; ++j) _mm256_store_ps(out + 8 * j, load_masked(p + 8 * j, m[j]));
    }
    return;
  }
  const int64_t taps = static_cast<int64_t>(src.kh * src.kw);
  const int64_t c = static_cast<int64_t>(p0) / taps;
  const int64_t kh = (static_cast<int64_t>(p0) % taps) / static_cast<int64_t>(src.kw);
  const int64_t kw = static_cast<int64_t>(p0) % static_cast<int64_t>(src.kw);
  const bool runs = (src.sw == 1 || src.sw == 2) && src.kw <= kMaxRunKw;
  RunPanel panels[kRunPanels];
  for (uint64_t i = 0; i < count;) {
    // Up to kRunPanels panels in a row that touch few enough output rows
    // go together; any other panel alone.
    uint32_t n = 0;
    while (runs && i + n < count && n < kRunPanels) {
      const uint64_t pj = j0 + (i + n) * kNr, pc = cols - (i + n) * kNr < kNr ? cols - (i + n) * kNr : kNr;
      if ((pj + pc - 1) / src.ow - pj / src.ow + 1 > kMaxRunSegments) break;
      panels[n].nseg = segments(src, pj, pc, panels[n].seg);
      fill_runs(src, panels[n]);
      ++n;
    }
    if (n > 0) {
      pack_runs(src, panels, n, c, kh, kw, kc, dst + i * panel_floats);
      i += n;
      continue;
    }
    const uint64_t left = cols - i * kNr;
    pack_panel(src, p0, kc, j0 + i * kNr, left < kNr ? left : kNr, dst + i * panel_floats);
    ++i;
  }
}

void pack_pixels_avx2(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t count,
                      uint64_t height, float* dst) {
  constexpr uint64_t kMaxK = 16;
  const int64_t H = static_cast<int64_t>(src.h), W = static_cast<int64_t>(src.w);
  // Per lane: the input position of the window's first tap; per kernel row
  // and column, the lanes whose input lies inside.
  alignas(32) int32_t first[16] = {};
  uint32_t row_ok[kMaxK] = {}, col_ok[kMaxK] = {};
  for (uint64_t l = 0; l < count; ++l) {
    const int64_t oh = static_cast<int64_t>((j0 + l) / src.ow), ow = static_cast<int64_t>((j0 + l) % src.ow);
    const int64_t ih0 = oh * static_cast<int64_t>(src.sh) - static_cast<int64_t>(src.pad_top);
    const int64_t iw0 = ow * static_cast<int64_t>(src.sw) - static_cast<int64_t>(src.pad_left);
    first[l] = static_cast<int32_t>(ih0 * W + iw0);
    for (uint64_t kh = 0; kh < src.kh; ++kh) {
      const int64_t ih = ih0 + static_cast<int64_t>(kh * src.dh);
      if (ih >= 0 && ih < H) row_ok[kh] |= 1u << l;
    }
    for (uint64_t kw = 0; kw < src.kw; ++kw) {
      const int64_t iw = iw0 + static_cast<int64_t>(kw * src.dw);
      if (iw >= 0 && iw < W) col_ok[kw] |= 1u << l;
    }
  }
  const __m256i base0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
  const __m256i base1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(first + 8));
  // The lanes of dst's rows (height floats apart): all of the first vector
  // for heights 8 and 12, four lanes of one vector for the rest.
  const __m256i keep0 = first_lanes(height), keep1 = first_lanes(height > 8 ? height - 8 : 0);
  const bool two = height > 8;
  // Unit strides over full-width rows: the lanes are consecutive inputs.
  const bool runs = src.sh == 1 && src.sw == 1 && src.ow == src.w;
  const uint64_t taps = src.kh * src.kw;
  // The depth row's channel, kernel row and column, counted along (no
  // division per row).
  uint64_t kh = (p0 % taps) / src.kw, kw = p0 % src.kw;
  const float* chan = src.image + (p0 / taps) * src.plane;
  const __m256 zero = _mm256_setzero_ps();
  for (uint64_t r = 0; r < kc; ++r, dst += height) {
    const uint32_t m = row_ok[kh] & col_ok[kw];
    const int64_t offset = static_cast<int64_t>(kh * src.dh) * W + static_cast<int64_t>(kw * src.dw);
    const __m256i m0 = lane_mask(m), m1 = lane_mask(m >> 8);
    __m256 v0, v1 = zero;
    if (runs) {
      const float* p = shifted(chan, static_cast<int64_t>(first[0]) + offset);
      v0 = load_masked(p, m0);
      if (two) v1 = load_masked(p + 8, m1);
    } else {
      const __m256i off = _mm256_set1_epi32(static_cast<int32_t>(offset));
      v0 = _mm256_mask_i32gather_ps(zero, chan, _mm256_add_epi32(base0, off), _mm256_castsi256_ps(m0), 4);
      if (two)
        v1 = _mm256_mask_i32gather_ps(zero, chan, _mm256_add_epi32(base1, off), _mm256_castsi256_ps(m1), 4);
    }
    _mm256_maskstore_ps(dst, keep0, v0);
    if (two) _mm256_maskstore_ps(dst + 8, keep1, v1);
    if (++kw == src.kw) {
      kw = 0;
      if (++kh == src.kh) {
        kh = 0;
        chan += src.plane;
      }
    }
  }
}

DirectTileFn direct_tile_avx2(uint32_t height) {
  switch (height) {
    case 4: return &tile_direct<4>;
    case 8: return &tile_direct<8>;
    default: return &tile_direct<12>;
  }
}

namespace {

// The last columns of a plane with the output channels as lanes: the
// panels' vectors of eight channels (`count` of them, from up to four
// panels) by T columns, each vector's weights at a[v] + p * stride[v]
// (lanes past the panel's height zero).
// How a chunk's vectors load their weights. A panel's vectors hold eight
// channels or its last four, so most chunks take plain loads (the four as a
// half-width load, the upper lanes zero) rather than masked ones, which
// cost the load ports several times as much.
enum class TailLoads { Masked, Whole, OddHalf, EvenHalf };

template <int N, int T, TailLoads L>
void tail_vectors(size_t kc, const float* const* a, const size_t* stride, const __m256i* lanes, const float* b,
                  size_t ldb, float (*vals)[4][8]) {
  __m256 acc[N][T];
  const float* ap[N];
  __m256i m[N];
#pragma GCC unroll 8
  for (int v = 0; v < N; ++v) {
    ap[v] = a[v];
    m[v] = lanes[v];
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) acc[v][t] = _mm256_setzero_ps();
  }
  auto load = [&](int v, const float* w) __attribute__((always_inline)) {
    if constexpr (L == TailLoads::Masked) {
      return load_masked(w, m[v]);
    } else if (L == TailLoads::Whole || (L == TailLoads::OddHalf) == (v % 2 == 0)) {  // v unrolled
      return _mm256_loadu_ps(w);
    } else {
      return _mm256_zextps128_ps256(_mm_loadu_ps(w));
    }
  };
  // One depth step: B's columns at bp, vector v's weights at weight(v).
  auto step = [&](const float* bp, auto weight) __attribute__((always_inline)) {
    if constexpr (T == 4) {
      // The chunk's weights first, then one column at a time: twelve
      // accumulators, three weights and a broadcast fill the sixteen
      // registers (four broadcasts held at once would spill one sum).
      __m256 av[N];
#pragma GCC unroll 8
      for (int v = 0; v < N; ++v) av[v] = load(v, weight(v));
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) {
        const __m256 bt = _mm256_broadcast_ss(bp + t);
#pragma GCC unroll 8
        for (int v = 0; v < N; ++v) acc[v][t] = _mm256_fmadd_ps(av[v], bt, acc[v][t]);
      }
    } else {
      __m256 bt[T];
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) bt[t] = _mm256_broadcast_ss(bp + t);
#pragma GCC unroll 8
      for (int v = 0; v < N; ++v) {
        const __m256 av = load(v, weight(v));
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) acc[v][t] = _mm256_fmadd_ps(av, bt[t], acc[v][t]);
      }
    }
  };
  bool uniform = true;
  for (int v = 1; v < N; ++v) uniform = uniform && stride[v] == stride[0];
  if (uniform) {
    // Panels of one height (all but a layer's last few channels): one
    // offset steps every vector's weights, no multiply per vector and step.
    const size_t st = stride[0];
    size_t off = 0;
    for (size_t p = 0; p < kc; ++p, b += ldb, off += st)
      step(b, [&](int v) __attribute__((always_inline)) { return ap[v] + off; });
  } else {
    for (size_t p = 0; p < kc; ++p, b += ldb)
      step(b, [&](int v) __attribute__((always_inline)) { return ap[v] + p * stride[v]; });
  }
#pragma GCC unroll 8
  for (int v = 0; v < N; ++v)
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) _mm256_store_ps(vals[v][t], acc[v][t]);
}

template <int T, TailLoads L>
void tail_chunk(size_t k, size_t kc, const float* const* a, const size_t* stride, const __m256i* lanes,
                const float* b, size_t ldb, float (*out)[4][8]) {
  switch (k) {
    case 1: return tail_vectors<1, T, L>(kc, a, stride, lanes, b, ldb, out);
    case 2: return tail_vectors<2, T, L>(kc, a, stride, lanes, b, ldb, out);
    case 3: return tail_vectors<3, T, L>(kc, a, stride, lanes, b, ldb, out);
    case 4: return tail_vectors<4, T, L>(kc, a, stride, lanes, b, ldb, out);
    case 5: return tail_vectors<5, T, L>(kc, a, stride, lanes, b, ldb, out);
    case 6: return tail_vectors<6, T, L>(kc, a, stride, lanes, b, ldb, out);
    case 7: return tail_vectors<7, T, L>(kc, a, stride, lanes, b, ldb, out);
    default: return tail_vectors<8, T, L>(kc, a, stride, lanes, b, ldb, out);
  }
}

template <int T>
void tail_columns(size_t kc, const TailPanel* panels, size_t count, const float* b, size_t ldb, size_t ldc,
                  bool first, bool last, bool relu) {
  // Up to eight vectors (four panels of at most twelve channels), run in
  // chunks of at most about twelve accumulators.
  const float* a[8];
  size_t stride[8];
  __m256i lanes[8];
  size_t n = 0;
  uint32_t half = 0;  // bit n: vector n holds four channels
  bool ragged = false;
  for (size_t g = 0; g < count; ++g)
    for (uint32_t h = 0; h < panels[g].height; h += 8, ++n) {
      a[n] = panels[g].a + h;
      stride[n] = panels[g].height;
      lanes[n] = first_lanes(panels[g].height - h);
      if (panels[g].height - h == 4) half |= 1u << n;
      else if (panels[g].height - h < 8) ragged = true;
    }
  alignas(32) float vals[8][4][8];
  constexpr size_t kChunk = T == 1 ? 8 : T == 2 ? 6 : 3;
  for (size_t v = 0; v < n; v += kChunk) {
    const size_t k = n - v < kChunk ? n - v : kChunk;
    float(*out)[4][8] = vals + v;
    uint32_t halves = 0;
    for (size_t i = 0; i < k; ++i) halves |= (half >> (v + i) & 1u) << i;
    const uint32_t span = (1u << k) - 1;
    // Vectors of other widths than eight and four take masked loads.
    switch (ragged ? 0 : halves == 0 ? 1 : halves == (0xAAu & span) ? 2 : halves == (0x55u & span) ? 3 : 0) {
      case 1: tail_chunk<T, TailLoads::Whole>(k, kc, a + v, stride + v, lanes + v, b, ldb, out); break;
      case 2: tail_chunk<T, TailLoads::OddHalf>(k, kc, a + v, stride + v, lanes + v, b, ldb, out); break;
      case 3: tail_chunk<T, TailLoads::EvenHalf>(k, kc, a + v, stride + v, lanes + v, b, ldb, out); break;
      default: tail_chunk<T, TailLoads::Masked>(k, kc, a + v, stride + v, lanes + v, b, ldb, out); break;
    }
  }
  // Each output takes the tiles' steps in their order: the earlier blocks'
  // sum, then on the last block the bias, the residual and the ReLU (0 > v
  // ? 0 : v with a residual, v > 0 ? v : 0 without). One column: element
  // by element.
  size_t first_vector = 0;
  if constexpr (T == 1) {
    for (size_t g = 0; g < count; ++g) {
      const TailPanel& tp = panels[g];
      for (uint32_t i = 0; i < tp.rows; ++i) {
        const float v = vals[first_vector + i / 8][0][i % 8];
        float* out = tp.c + i * ldc;
        float r = first ? v : v + *out;
        if (last) {
          if (tp.bias != nullptr) r = r + tp.bias[i];
          if (tp.z != nullptr) r = r + tp.z[i * ldc];
          if (relu) r = 0.0f > r ? 0.0f : r;
        }
        *out = r;
      }
      first_vector += (tp.height + 7) / 8;
    }
    return;
  }
  // More: a row at a time, the row's T columns side by side in the output
  // (each vector of eight channels turned into eight rows of four lanes).
  const __m256 zero8 = _mm256_setzero_ps();
  const __m128 zero = _mm_setzero_ps();
  for (size_t g = 0; g < count; ++g) {
    const TailPanel& tp = panels[g];
    for (uint32_t i0 = 0; i0 < tp.rows; i0 += 8) {
      const float(*cols)[8] = vals[first_vector + i0 / 8];
      __m256 rows[4];
      transpose4(_mm256_load_ps(cols[0]), _mm256_load_ps(cols[1]), T > 2 ? _mm256_load_ps(cols[2]) : zero8,
                 T > 3 ? _mm256_load_ps(cols[3]) : zero8, rows);
      const uint32_t n = tp.rows - i0 < 8 ? tp.rows - i0 : 8;
      for (uint32_t l = 0; l < n; ++l) {
        const uint32_t i = i0 + l;
        __m128 r = l < 4 ? _mm256_castps256_ps128(rows[l]) : _mm256_extractf128_ps(rows[l - 4], 1);
        float* out = tp.c + i * ldc;
        if (!first) r = _mm_add_ps(r, load_first4(out, T));
        if (last) {
          if (tp.bias != nullptr) r = _mm_add_ps(r, _mm_set1_ps(tp.bias[i]));
          if (tp.z != nullptr) {
            r = _mm_add_ps(r, load_first4(tp.z + i * ldc, T));
          }
          if (relu) r = _mm_max_ps(zero, r);
        }
        store_first4(out, T, r);
      }
    }
    first_vector += (tp.height + 7) / 8;
  }
}

}  // namespace

void tail_avx2(size_t kc, const TailPanel* panels, size_t count, const float* b, size_t ldb, size_t cols,
               size_t ldc, bool first, bool last, bool relu) {
  switch (cols) {
    case 1: return tail_columns<1>(kc, panels, count, b, ldb, ldc, first, last, relu);
    case 2: return tail_columns<2>(kc, panels, count, b, ldb, ldc, first, last, relu);
    case 3: return tail_columns<3>(kc, panels, count, b, ldb, ldc, first, last, relu);
    default: return tail_columns<4>(kc, panels, count, b, ldb, ldc, first, last, relu);
  }
}

TileFn tile_avx2(uint32_t height, bool narrow) {
  switch (height) {
    case 4: return narrow ? &tile<4, 2> : &tile<4, 4>;
    case 8: return narrow ? &tile<8, 2> : &tile<8, 4>;
    default: return narrow ? &tile<12, 2> : &tile<12, 4>;
  }
}

PackingTileFn packing_tile_avx2(uint32_t height, bool narrow) {
  switch (height) {
    case 4: return narrow ? &tile_packing<4, 2> : &tile_packing<4, 4>;
    case 8: return narrow ? &tile_packing<8, 2> : &tile_packing<8, 4>;
    default: return narrow ? &tile_packing<12, 2> : &tile_packing<12, 4>;
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
