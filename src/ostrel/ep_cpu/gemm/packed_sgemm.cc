#include "ostrel/ep_cpu/gemm/packed_sgemm.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/memory/host_allocator.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

using detail::SgemmKernelTable;

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }
size_t round_up(size_t a, size_t b) { return ceil_div(a, b) * b; }

size_t checked_elems(std::initializer_list<size_t> factors) {
  auto n = support::checked_product<size_t>(factors);
  if (!n || *n > std::numeric_limits<size_t>::max() / sizeof(float)) throw std::bad_alloc();
  return *n;
}

const SgemmKernelTable* table_for(SgemmPath path) {
  switch (path) {
    case SgemmPath::Scalar: return &detail::scalar_sgemm_table();
    case SgemmPath::Avx2: return &detail::avx2_sgemm_table();
    case SgemmPath::Avx512: return &detail::avx512_sgemm_table();
    case SgemmPath::Auto:
    case SgemmPath::OpenBlas: break;
  }
  return nullptr;
}

// The best own micro-kernels on this CPU.
SgemmPath best_own_path() {
  if (sgemm_path_available(SgemmPath::Avx512)) return SgemmPath::Avx512;
  if (sgemm_path_available(SgemmPath::Avx2)) return SgemmPath::Avx2;
  return SgemmPath::Scalar;
}

struct Problem {
  bool ta, tb;
  size_t m, n, k;
  float alpha;
  const float* a;
  size_t lda;
  const float* b;
  size_t ldb;
  float beta;
  float* c;
  size_t ldc;
  // Added to every row once the last K block is in, while the block is hot;
  // null for none.
  const float* bias;
};

// c[i][j] += bias[j] over a rows × cols block (four lanes at a time; the
// compiler leaves the plain loop scalar).
void add_bias_block(float* c, size_t ldc, size_t rows, size_t cols, const float* bias) {
  for (size_t i = 0; i < rows; ++i) {
    float* row = c + i * ldc;
    size_t j = 0;
    for (; j + 4 <= cols; j += 4) _mm_storeu_ps(row + j, _mm_add_ps(_mm_loadu_ps(row + j), _mm_loadu_ps(bias + j)));
    for (; j < cols; ++j) row[j] += bias[j];
  }
}

// One panel of op(A): rows [i0, i0 + r) x depth [p0, p0 + kc), stored
// [kc][mr] and zero-padded to mr rows.
void pack_a_panel(const Problem& pr, size_t i0, size_t r, size_t p0, size_t kc, size_t mr, float* panel) {
  if (pr.ta) {
    // op(A)(i, p) = A[p][i]: each depth step is a contiguous run of rows.
    for (size_t p = 0; p < kc; ++p) {
      const float* src = pr.a + (p0 + p) * pr.lda + i0;
      float* d = panel + p * mr;
      std::memcpy(d, src, r * sizeof(float));
      std::fill(d + r, d + mr, 0.0f);
    }
    return;
  }
  if (r < mr) std::fill(panel, panel + mr * kc, 0.0f);
  // Four rows by four depth steps at a time through a 4x4 transpose: the
  // element-wise copy below costs as much as a few percent of the product.
  size_t i = 0;
  for (; i + 4 <= r; i += 4) {
    const float* s0 = pr.a + (i0 + i) * pr.lda + p0;
    const float* s1 = s0 + pr.lda;
    const float* s2 = s1 + pr.lda;
    const float* s3 = s2 + pr.lda;
    float* d = panel + i;
    size_t p = 0;
    for (; p + 4 <= kc; p += 4) {
      __m128 r0 = _mm_loadu_ps(s0 + p), r1 = _mm_loadu_ps(s1 + p);
      __m128 r2 = _mm_loadu_ps(s2 + p), r3 = _mm_loadu_ps(s3 + p);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(d + p * mr, r0);
      _mm_storeu_ps(d + (p + 1) * mr, r1);
      _mm_storeu_ps(d + (p + 2) * mr, r2);
      _mm_storeu_ps(d + (p + 3) * mr, r3);
    }
    for (; p < kc; ++p) {
      d[p * mr] = s0[p];
      d[p * mr + 1] = s1[p];
      d[p * mr + 2] = s2[p];
      d[p * mr + 3] = s3[p];
    }
  }
  for (; i < r; ++i) {
    const float* src = pr.a + (i0 + i) * pr.lda + p0;
    float* d = panel + i;
    for (size_t p = 0; p < kc; ++p) d[p * mr] = src[p];
  }
}

// Columns [j0, j0 + cols) x depth [p0, p0 + kc) of op(B) into panels of nr
// columns, each stored [kc][nr] and zero-padded to nr columns.
void pack_b_block(const float* b, size_t ldb, bool tb, size_t p0, size_t kc, size_t j0, size_t cols, size_t nr,
                  float* dst) {
  for (size_t jp = 0; jp < cols; jp += nr) {
    const size_t w = std::min(nr, cols - jp);
    float* panel = dst + (jp / nr) * nr * kc;
    if (!tb) {
      for (size_t p = 0; p < kc; ++p) {
        const float* src = b + (p0 + p) * ldb + j0 + jp;
        float* d = panel + p * nr;
        std::memcpy(d, src, w * sizeof(float));
        std::fill(d + w, d + nr, 0.0f);
      }
    } else {
      // op(B)(p, j) = B[j][p]: each column is a contiguous run of depth.
      // Four columns by four depths at a time go through one register
      // transpose: element by element, the panel's stores one row apart
      // made packing a third of a head's Q.Kᵀ time where the keys are read
      // through their Transpose.
      if (w < nr) std::fill(panel, panel + nr * kc, 0.0f);
      const float* col = b + (j0 + jp) * ldb + p0;
      size_t j = 0;
      for (; j + 4 <= w; j += 4) {
        const float* s = col + j * ldb;
        size_t p = 0;
        for (; p + 4 <= kc; p += 4) {
          __m128 r0 = _mm_loadu_ps(s + p), r1 = _mm_loadu_ps(s + ldb + p);
          __m128 r2 = _mm_loadu_ps(s + 2 * ldb + p), r3 = _mm_loadu_ps(s + 3 * ldb + p);
          _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
          float* d = panel + p * nr + j;
          _mm_storeu_ps(d, r0);
          _mm_storeu_ps(d + nr, r1);
          _mm_storeu_ps(d + 2 * nr, r2);
          _mm_storeu_ps(d + 3 * nr, r3);
        }
        for (; p < kc; ++p)
          for (size_t c = 0; c < 4; ++c) panel[p * nr + j + c] = s[c * ldb + p];
      }
      for (; j < w; ++j) {
        const float* src = col + j * ldb;
        float* d = panel + j;
        for (size_t p = 0; p < kc; ++p) d[p * nr] = src[p];
      }
    }
  }
}

thread_local AlignedFloats t_pack_a;  // op(A) of one call, shared by its tiles
thread_local AlignedFloats t_pack_b;  // one B block of one tile

struct Blocking {
  const SgemmKernelTable* table;
  size_t variant;  // row-tile variant of the full panels
  size_t mr, nr, kc, k_blocks;
};

Blocking make_blocking(const SgemmKernelTable& t, size_t m, size_t k, size_t kc_fixed) {
  size_t v = t.variants - 1;
  for (size_t i = 0; i < t.variants; ++i) {
    if (t.mr[i] >= m) {
      v = i;
      break;
    }
  }
  // A depth of up to two table blocks runs as one block: each output then
  // goes through its micro-kernel once instead of twice (the 512 x 768 x
  // 3072 product about 1.5% faster, 128 rows about 2%). The depth depends
  // on K alone, so a row's bits do not depend on how many rows share it.
  size_t kc = kc_fixed;
  if (kc == 0) kc = k == 0 ? 1 : k <= 2 * t.kc ? k : ceil_div(k, ceil_div(k, t.kc));
  return {&t, v, t.mr[v], t.nr, kc, k == 0 ? 0 : ceil_div(k, kc)};
}

// The smallest row-tile variant that covers r rows (r <= the full panel's).
size_t variant_for_rows(const SgemmKernelTable& t, size_t r) {
  for (size_t i = 0; i < t.variants; ++i) {
    if (t.mr[i] >= r) return i;
  }
  return t.variants - 1;
}

template <class Fn>
void run_tasks(size_t count, const Fn& fn, const TaskPoolRecord* pool) {
  dispatch_chunks(count, [&](uint64_t i) { fn(static_cast<size_t>(i)); }, pool);
}

struct Grid {
  size_t tile_rows, tile_cols, tm, tn;
};

// Tiles for the OpenBLAS tile engine: about eight per thread (each worth at
// least ~2^21 multiply-adds), the grid whose busiest thread does the least
// work (multiply-adds and streamed operands).
Grid choose_grid(size_t m, size_t n, size_t k, size_t mr, size_t nr, size_t threads) {
  constexpr uint64_t kTilesPerThread = 8;
  uint64_t fma;
  if (__builtin_mul_overflow(static_cast<uint64_t>(m) * n, std::max<size_t>(k, 1), &fma)) fma = UINT64_MAX;
  const size_t target =
      static_cast<size_t>(std::clamp<uint64_t>(fma >> 21, 1, kTilesPerThread * std::min<uint64_t>(threads, 1024)));
  if (target <= 1 || threads < 2) return {m, n, 1, 1};
  constexpr double kStream = 16.0;
  const size_t row_panels = ceil_div(m, mr), col_panels = ceil_div(n, nr);
  Grid best{m, n, 1, 1};
  double best_cost = std::numeric_limits<double>::infinity();
  for (size_t tn = 1; tn <= std::min(col_panels, target); ++tn) {
    const size_t tm = std::min(row_panels, ceil_div(target, tn));
    const size_t rows = round_up(ceil_div(m, tm), mr), cols = round_up(ceil_div(n, tn), nr);
    const size_t tiles = ceil_div(m, rows) * ceil_div(n, cols);
    const double rounds = double(ceil_div(tiles, threads));
    const double cost = rounds * (double(rows) * cols + kStream * (rows + cols)) * double(k);
    if (cost < best_cost) {
      best_cost = cost;
      best = {rows, cols, ceil_div(m, rows), ceil_div(n, cols)};
    }
  }
  return best;
}

// One micro-panel of a tile's rows: `rows` rows from `row` (relative to the
// tile), computed by row variant `variant`.
struct RowPanel {
  size_t row, rows, variant;
};

// Largest row-tile variant of the table with at most r rows (r >= 1).
size_t variant_at_most(const SgemmKernelTable& t, size_t r) {
  size_t v = 0;
  for (size_t i = 0; i < t.variants; ++i) {
    if (t.mr[i] <= r) v = i;
  }
  return v;
}

// Whether the table has an in-place kernel for every row count up to its
// widest panel, so that rows read in place can be cut into panels of even
// height.
bool has_every_row_count(const SgemmKernelTable& t) {
  if (t.kernel_rows[0] == nullptr) return false;
  for (size_t i = 0; i < t.variants; ++i) {
    if (t.mr[i] != i + 1) return false;
  }
  return true;
}

// The micro-panels of `rows` rows. A read in place is cut exactly, so that
// no kernel touches a row outside the tile: into the fewest panels of the
// full height or less, their heights differing by one at most, where the
// table has every row count (32 rows as 6 6 5 5 5 5, not 6 6 6 6 6 2: a
// panel of two rows keeps too few accumulators to hide the multiply-add
// latency and runs at half the rate, 4% of an encoder's products), else the
// widest panels first and the rest with the largest variant that fits.
// Packed A has panels of the full height, the last one packed for the
// smallest variant that covers it. Each output's sums do not depend on the
// panel that computes it.
template <class Fn>
void for_each_panel(const SgemmKernelTable& t, size_t full_variant, bool in_place, size_t rows, const Fn& fn) {
  const size_t mr = t.mr[full_variant];
  if (in_place && has_every_row_count(t)) {
    const size_t count = ceil_div(rows, mr);
    if (count == 0) return;
    const size_t base = rows / count, taller = rows % count;
    size_t row = 0;
    for (size_t q = 0; q < count; ++q) {
      const size_t r = base + (q < taller ? 1 : 0);
      fn(RowPanel{row, r, r - 1});
      row += r;
    }
    return;
  }
  size_t row = 0;
  while (row < rows) {
    const size_t left = rows - row;
    size_t v;
    if (left >= mr) {
      v = full_variant;
    } else {
      v = in_place ? variant_at_most(t, left) : variant_for_rows(t, left);
    }
    const size_t r = std::min(t.mr[v], left);
    fn(RowPanel{row, r, v});
    row += r;
  }
}

constexpr double kAStream = 0.5;

// The A share of tile_cost: the tile's rows, once per column block.
double a_stream_cost(const SgemmKernelTable& t, size_t rows, size_t cols) {
  return kAStream * double(rows) * double(ceil_div(cols, t.nc));
}

// Time of one tile in cycles per depth step: each micro-panel and column
// panel costs its row count (two FMA per row per cycle over 32 columns) but
// no less than a third of the widest panel (the B loads bound the narrow
// ones), plus the B panel stream (`b_stream` per column panel, from L3 or
// memory: more where each tile packs its B) and the A rows read once per
// column block (one float per row against 32 per B panel, mostly from L2).
double tile_cost(const SgemmKernelTable& t, size_t full_variant, bool in_place, double b_stream, size_t rows,
                 size_t cols) {
  const double floor = double(t.mr[t.variants - 1]) / 3.0;
  const size_t mr = t.mr[full_variant];
  double panels = 0.0;
  if (in_place && has_every_row_count(t)) {
    // The even cut of for_each_panel, counted without walking it.
    const size_t count = ceil_div(rows, mr);
    if (count > 0) {
      const size_t base = rows / count, taller = rows % count;
      panels = double(taller) * std::max(double(base + 1), floor) +
               double(count - taller) * std::max(double(base), floor);
    }
  } else {
    panels = double(rows / mr) * std::max(double(mr), floor);
    for_each_panel(t, full_variant, in_place, rows % mr, [&](const RowPanel& p) {
      panels += std::max(double(t.mr[p.variant]), floor);
    });
  }
  const double col_panels = double(ceil_div(cols, t.nr));
  return (panels + b_stream) * col_panels + a_stream_cost(t, rows, cols);
}

// Rows of A read in place that stay in a core's L2 from one tile to the
// next (three quarters of the 2 MiB and more of the CPUs with the wide
// kernels).
constexpr uint64_t kResidentABytes = uint64_t{3} << 19;

// Tiles of C over `threads` threads: the grid whose slowest thread finishes
// first, counting the work of its tiles (tile_cost), a fixed cost per tile
// and the hand-off to the pool. Row bands are multiples of `row_unit`
// (whole packed panels, or four rows in place); tiles are claimed one at a
// time, so a thread that falls behind takes fewer. Where the rows of M or
// the columns of N do not divide evenly, finer bands in the other direction
// balance them (M = 128 is 10 2/3 panels of 12 rows). When the tiles span
// every row, A is read in place and fits in L2, a thread streams A once for
// all of its tiles and every B panel is read once in all (a weight of a
// large model comes from memory on each run; a second band of rows would
// read it twice), so narrow full-height tiles are charged their A once.
Grid choose_tiles(const SgemmKernelTable& t, size_t full_variant, bool in_place, bool b_prepacked, size_t m,
                  size_t n, size_t k, size_t row_unit, size_t threads) {
  if (threads < 2) return {m, n, 1, 1};
  constexpr double kPerTile = 3000.0, kHandOff = 4000.0, kSkew = 0.5;
  const double b_stream = b_prepacked ? 16.0 : 24.0;
  const size_t row_units = ceil_div(m, row_unit), col_panels = ceil_div(n, t.nr);
  const size_t max_tiles = 8 * threads;
  const bool a_resident = in_place && k > 0 && m <= kResidentABytes / sizeof(float) / k;
  Grid best{m, n, 1, 1};
  double best_cost = tile_cost(t, full_variant, in_place, b_stream, m, n) * double(k);
  size_t last_rows = 0;
  for (size_t tm = 1; tm <= std::min(row_units, max_tiles); ++tm) {
    const size_t rows = round_up(ceil_div(m, tm), row_unit);
    if (rows == last_rows) continue;
    last_rows = rows;
    const size_t bands = ceil_div(m, rows);
    size_t last_cols = 0;
    for (size_t tn = 1; tn <= col_panels && bands * tn <= max_tiles; ++tn) {
      const size_t cols = round_up(ceil_div(n, tn), t.nr);
      if (cols == last_cols) continue;
      last_cols = cols;
      const size_t tiles = bands * ceil_div(n, cols);
      if (tiles < 2) continue;
      const double rounds = double(ceil_div(tiles, threads));
      const double tile = tile_cost(t, full_variant, in_place, b_stream, rows, cols) * double(k) + kPerTile;
      double cost = (rounds + kSkew) * tile + kHandOff;
      if (a_resident && bands == 1) {
        const double a = a_stream_cost(t, rows, cols) * double(k);
        cost = (rounds + kSkew) * (tile - a) + a + kHandOff;
      }
      if (cost < best_cost) {
        best_cost = cost;
        best = {rows, cols, bands, ceil_div(n, cols)};
      }
    }
  }
  return best;
}

// choose_tiles through a small per-thread memory of its last answers: a
// model runs the same few shapes over and over, and the search costs a
// microsecond or two on the dispatching thread before any tile starts.
Grid remembered_tiles(const SgemmKernelTable& t, size_t full_variant, bool in_place, bool b_prepacked, size_t m,
                      size_t n, size_t k, size_t row_unit, size_t threads) {
  if (threads < 2) return {m, n, 1, 1};
  struct Entry {
    const SgemmKernelTable* table = nullptr;
    size_t variant, m, n, k, row_unit, threads;
    bool in_place, b_prepacked;
    Grid grid;
  };
  constexpr size_t kEntries = 16;
  thread_local Entry entries[kEntries];
  const size_t slot = (m * 0x9E3779B1u ^ n * 0x85EBCA77u ^ k * 0xC2B2AE3Du ^ threads) % kEntries;
  Entry& e = entries[slot];
  if (e.table == &t && e.variant == full_variant && e.m == m && e.n == n && e.k == k && e.row_unit == row_unit &&
      e.threads == threads && e.in_place == in_place && e.b_prepacked == b_prepacked)
    return e.grid;
  const Grid g = choose_tiles(t, full_variant, in_place, b_prepacked, m, n, k, row_unit, threads);
  e = Entry{&t, full_variant, m, n, k, row_unit, threads, in_place, b_prepacked, g};
  return g;
}

// Bounds the shared packed A of one pass (in floats); larger problems run
// in passes of whole row panels.
constexpr size_t kMaxSharedA = size_t{4} << 20;

// Where a tile's A comes from: the pass's packed panels (K block kb at
// apack + p0 * rows_pad, row panel q of the pass at + q * mr * kc), or the
// rows of A read in place (apack null).
struct ASource {
  const float* apack;
  size_t rows_pad, pass_row0;
};

// Rows of A times one K block that the column-panels-outside order sweeps
// per column panel: up to about 256 rows of 384 floats it beats row panels
// outside (M = 128: about 5%); at 512 rows it loses about as much.
constexpr size_t kColumnOuterABytes = size_t{384} << 10;
// The C block that order writes a column panel at a time must stay in L2
// until its neighbouring panels complete the lines, and so must the slice's
// A, which every column panel reads again: with a shallow K (an attention
// head's Q.K^T, K = 64) the 384 rows of a slice by 512 columns would not,
// and every line of C would be read and written twice; at M = 197 (a ViT's
// tokens) by K blocks of 256 the A and C of 512 columns overflow a 512 KiB
// L2 together, and row panels outside run 2.5-3% faster there (5.5% at
// M = 256).
constexpr size_t kColumnOuterCBytes = size_t{512} << 10;

// Columns of the K-blocks-inside order below, and the most bytes of B (all
// of K times those columns) that it keeps in L2 besides the next block.
constexpr size_t kKInsideCols = 256;
constexpr size_t kKInsideBBytes = size_t{768} << 10;

// Whether a slice of rows runs every K block of a row panel before the next
// panel (sweep_k_inside): A read in place, B pre-packed, a slice too tall
// for the column-panels-outside order, and all of K over kKInsideCols
// columns small enough to stay in L2.
bool k_blocks_inside(const Blocking& bl, const Problem& pr, bool in_place, const float* packed_b,
                     size_t slice_rows) {
  return in_place && packed_b != nullptr && bl.k_blocks > 1 && kKInsideCols % bl.nr == 0 &&
         slice_rows * std::min(bl.kc, pr.k) * sizeof(float) >= kColumnOuterABytes &&
         pr.k * kKInsideCols * sizeof(float) <= kKInsideBBytes;
}

// The rows of `panels` times columns [j0, j1) with B pre-packed and A in
// place: column blocks of kKInsideCols outside, then row panels, then every
// K block of the panel, then its column panels. The panel's C rows stay in
// L1/L2 from one K block to the next, so C goes to and comes from memory
// once instead of once per K block (the narrower kernels' 512 x 768 x 3072
// product; the wide ones run that depth as one block). Each output still
// sums its K blocks in order, with the kernels and scales of the other
// orders: the same bits. While it runs, the kernels pull the next column
// block into L2, each K block's share spread over the row panels.
void sweep_k_inside(const Blocking& bl, const Problem& pr, const float* packed_b, size_t packed_panels,
                    const RowPanel* panels, size_t panel_count, size_t i0, size_t j0, size_t j1) {
  const SgemmKernelTable& t = *bl.table;
  const size_t nr = bl.nr, nc = kKInsideCols;
  auto packed_block = [&](size_t kb, size_t jb) {
    const size_t p0 = kb * bl.kc, kc = std::min(bl.kc, pr.k - p0);
    return packed_b + p0 * packed_panels * nr + (jb / nr) * kc * nr;
  };
  // Lines of each K block of the next column block issued so far (K is at
  // most kKInsideBBytes / kKInsideCols / 4 = 768 deep: a few blocks).
  size_t issued[8];
  const size_t tracked = std::min(bl.k_blocks, std::size(issued));
  for (size_t jb = j0; jb < j1; jb += nc) {
    const size_t ncols = std::min(nc, j1 - jb);
    const size_t col_panels = ceil_div(ncols, nr);
    const size_t next_cols = jb + nc < j1 ? round_up(std::min(nc, j1 - jb - nc), nr) : 0;
    std::fill(issued, issued + tracked, size_t{0});
    for (size_t q = 0; q < panel_count; ++q) {
      const RowPanel& rp = panels[q];
      const size_t row = i0 + rp.row;
      float* crow = pr.c + row * pr.ldc + jb;
      const detail::SgemmRowsKernel kernel = t.kernel_rows[rp.variant];
      for (size_t kb = 0; kb < bl.k_blocks; ++kb) {
        const size_t p0 = kb * bl.kc, kc = std::min(bl.kc, pr.k - p0);
        const float beta = kb == 0 ? pr.beta : 1.0f;
        const float* bias = kb + 1 == bl.k_blocks ? pr.bias : nullptr;
        const float* bblk = packed_block(kb, jb);
        const float* arow = pr.a + row * pr.lda + p0;
        const char* next = nullptr;
        size_t next_lines = 0, per_call = 0;
        if (next_cols > 0 && kb < tracked) {
          next = reinterpret_cast<const char*>(packed_block(kb, jb + nc));
          next_lines = next_cols * kc * sizeof(float) / 64;
          per_call = ceil_div(next_lines, panel_count * col_panels);
        }
        for (size_t jp = 0; jp < ncols; jp += nr) {
          const size_t w = std::min(nr, ncols - jp);
          const float* bias_p = bias != nullptr ? bias + jb + jp : nullptr;
          const size_t lines = next != nullptr ? std::min(per_call, next_lines - issued[kb]) : 0;
          kernel(kc, arow, pr.lda, bblk + (jp / nr) * kc * nr, crow + jp, pr.ldc, w, pr.alpha, beta, bias_p,
                 next + (next != nullptr ? issued[kb] * 64 : 0), lines);
          if (next != nullptr) issued[kb] += lines;
        }
      }
    }
  }
}

// One tile of C: rows [i0, i1) and columns [j0, j1) (j0 a multiple of nr;
// with packed A, i0 - pass_row0 a multiple of mr).
void run_tile(const Blocking& bl, const Problem& pr, const ASource& as, const float* packed_b, size_t packed_panels,
              size_t i0, size_t i1, size_t j0, size_t j1) {
  const SgemmKernelTable& t = *bl.table;
  const size_t nr = bl.nr, nc = t.nc;
  const bool in_place = as.apack == nullptr;
  const size_t rows = i1 - i0;
  RowPanel panels[64];
  size_t panel_count = 0;
  // Bands are at most a few hundred rows; longer ones run in slices.
  for (size_t s0 = 0; s0 < rows;) {
    panel_count = 0;
    size_t s1 = s0;
    for_each_panel(t, bl.variant, in_place, rows - s0, [&](const RowPanel& p) {
      if (panel_count < std::size(panels)) {
        panels[panel_count++] = RowPanel{s0 + p.row, p.rows, p.variant};
        s1 = s0 + p.row + p.rows;
      }
    });
    const size_t slice_rows = s1 - s0;
    s0 = s1;
    if (k_blocks_inside(bl, pr, in_place, packed_b, slice_rows)) {
      sweep_k_inside(bl, pr, packed_b, packed_panels, panels, panel_count, i0, j0, j1);
      continue;
    }
    const size_t cols = j1 - j0;
    if (packed_b == nullptr) t_pack_b.reserve_discard(checked_elems({std::min(round_up(cols, nr), nc), bl.kc}));
    auto packed_block = [&](size_t kb, size_t jb) {
      const size_t p0 = kb * bl.kc, kc = std::min(bl.kc, pr.k - p0);
      return packed_b + p0 * packed_panels * nr + (jb / nr) * kc * nr;
    };
    // Column blocks outside, K blocks inside: the C block stays in L2 while
    // every K block is added into it.
    for (size_t jb = j0; jb < j1; jb += nc) {
      const size_t ncols = std::min(nc, j1 - jb);
      const size_t col_panels = ceil_div(ncols, nr);
      for (size_t kb = 0; kb < bl.k_blocks; ++kb) {
        const size_t p0 = kb * bl.kc, kc = std::min(bl.kc, pr.k - p0);
        const float beta = kb == 0 ? pr.beta : 1.0f;
        const float* bblk;
        // A pre-packed B block lives in memory or L3; while the later row
        // panels reuse the current block from L2, the kernels pull in the next.
        const char* next = nullptr;
        size_t next_lines = 0, lines_per_call = 0;
        if (packed_b != nullptr) {
          bblk = packed_block(kb, jb);
          if (kb + 1 < bl.k_blocks) {
            const size_t kc1 = std::min(bl.kc, pr.k - (kb + 1) * bl.kc);
            next = reinterpret_cast<const char*>(packed_block(kb + 1, jb));
            next_lines = col_panels * nr * kc1 * sizeof(float) / 64;
          } else if (jb + nc < j1) {
            next = reinterpret_cast<const char*>(packed_block(0, jb + nc));
            next_lines = round_up(std::min(nc, j1 - jb - nc), nr) * std::min(bl.kc, pr.k) * sizeof(float) / 64;
          } else if (s0 < rows) {
            next = reinterpret_cast<const char*>(packed_block(0, j0));
            next_lines = round_up(std::min(nc, j1 - j0), nr) * std::min(bl.kc, pr.k) * sizeof(float) / 64;
          }
          // The later row panels reuse the block; the first brings it in.
          lines_per_call = ceil_div(next_lines, std::max<size_t>(panel_count - 1, 1) * col_panels);
        } else {
          pack_b_block(pr.b, pr.ldb, pr.tb, p0, kc, jb, ncols, nr, t_pack_b.data());
          bblk = t_pack_b.data();
        }
        const float* bias = kb + 1 == bl.k_blocks ? pr.bias : nullptr;
        // A's rows from `row` on for this K block: where they lie, or packed.
        auto a_rows = [&](size_t row) {
          return in_place ? pr.a + row * pr.lda + p0 : as.apack + p0 * as.rows_pad + (row - as.pass_row0) * kc;
        };
        if (slice_rows * kc * sizeof(float) < kColumnOuterABytes &&
            slice_rows * (kc + ncols) * sizeof(float) <= kColumnOuterCBytes) {
          // Column panels outside, row panels inside: each B panel comes from
          // L3 once and serves every row panel from L1/L2, while the next
          // panel is pulled into L2 a slice per call. Taller slices run row
          // panels outside instead (below): their A no longer stays in L2
          // from one column panel to the next, and the B block held in L2
          // serves the rows with the A micro-panel staying in L1. A single
          // row panel (a prompt of a few tokens) runs this order too: the
          // other one would pull the whole next block, as large as L2, into
          // L2 while the current one streams through it.
          for (size_t jp = 0; jp < ncols; jp += nr) {
            const size_t w = std::min(nr, ncols - jp);
            const float* bp = bblk + (jp / nr) * kc * nr;
            const char* pnext = nullptr;
            size_t plines = 0;
            if (packed_b != nullptr) {
              if (jp + nr < ncols) {
                pnext = reinterpret_cast<const char*>(bp + kc * nr);
                plines = kc * nr * sizeof(float) / 64;
              } else if (next != nullptr) {
                pnext = next;
                plines = std::min(next_lines, std::min(bl.kc, pr.k) * nr * sizeof(float) / 64);
              }
            }
            const size_t per_call = ceil_div(plines, panel_count);
            size_t done = 0;
            const float* bias_p = bias != nullptr ? bias + jb + jp : nullptr;
            for (size_t q = 0; q < panel_count; ++q) {
              const RowPanel& rp = panels[q];
              const size_t row = i0 + rp.row;
              float* crow = pr.c + row * pr.ldc + jb;
              const float* arow = a_rows(row);
              const size_t lines = std::min(per_call, plines - done);
              if (in_place) {
                t.kernel_rows[rp.variant](kc, arow, pr.lda, bp, crow + jp, pr.ldc, w, pr.alpha, beta, bias_p,
                                          pnext + done * 64, lines);
              } else {
                t.kernel[rp.variant](kc, arow, bp, crow + jp, pr.ldc, rp.rows, w, pr.alpha, beta, bias_p,
                                     pnext + done * 64, lines);
              }
              done += lines;
            }
          }
          continue;
        }
        size_t issued = 0;
        for (size_t q = 0; q < panel_count; ++q) {
          const RowPanel& rp = panels[q];
          const size_t row = i0 + rp.row;
          float* crow = pr.c + row * pr.ldc + jb;
          const float* arow = a_rows(row);
          const detail::SgemmMicroKernel kernel = t.kernel[rp.variant];
          const detail::SgemmRowsKernel rows_kernel = t.kernel_rows[rp.variant];
          for (size_t jp = 0; jp < ncols; jp += nr) {
            size_t lines = 0;
            if (q > 0 && issued < next_lines) {
              lines = std::min(lines_per_call, next_lines - issued);
            }
            const size_t w = std::min(nr, ncols - jp);
            const float* bp = bblk + (jp / nr) * kc * nr;
            const float* bias_p = bias != nullptr ? bias + jb + jp : nullptr;
            if (in_place) {
              rows_kernel(kc, arow, pr.lda, bp, crow + jp, pr.ldc, w, pr.alpha, beta, bias_p, next + issued * 64,
                          lines);
            } else {
              kernel(kc, arow, bp, crow + jp, pr.ldc, rp.rows, w, pr.alpha, beta, bias_p, next + issued * 64, lines);
            }
            issued += lines;
          }
        }
      }
    }
  }
}

// Whether the tiles read A where it lies instead of packing it: the table
// has in-place kernels and A is not transposed. (Rows 4 KiB apart share L1
// sets, but the panel's rows still fit the ways: K = 3072 runs as fast in
// place as packed.)
bool reads_a_in_place(const Blocking& bl, const Problem& pr) {
  return !pr.ta && bl.table->kernel_rows[0] != nullptr;
}

void run_packed(const Blocking& bl, const Problem& pr, const float* packed_b, size_t packed_panels,
                const TaskPoolRecord* pool) {
  const SgemmKernelTable& t = *bl.table;
  const size_t mr = bl.mr, threads = pool_thread_count(pool);
  if (reads_a_in_place(bl, pr)) {
    const Grid g = remembered_tiles(t, bl.variant, true, packed_b != nullptr, pr.m, pr.n, pr.k, 4, threads);
    const ASource as{nullptr, 0, 0};
    run_tasks(
        g.tm * g.tn,
        [&](size_t tile) {
          const size_t ti = tile / g.tn, tj = tile % g.tn;
          const size_t i0 = ti * g.tile_rows, j0 = tj * g.tile_cols;
          run_tile(bl, pr, as, packed_b, packed_panels, i0, std::min(pr.m, i0 + g.tile_rows), j0,
                   std::min(pr.n, j0 + g.tile_cols));
        },
        pool);
    return;
  }
  const size_t pass_rows = std::max(mr, kMaxSharedA / std::max<size_t>(pr.k, 1) / mr * mr);
  for (size_t r0 = 0; r0 < pr.m; r0 += pass_rows) {
    const size_t rows = std::min(pass_rows, pr.m - r0);
    const size_t row_panels = ceil_div(rows, mr);
    const size_t rows_pad = row_panels * mr;
    const size_t last_rows = rows - (row_panels - 1) * mr;
    const size_t last_mr = t.mr[variant_for_rows(t, last_rows)];
    t_pack_a.reserve_discard(checked_elems({rows_pad, pr.k}));
    float* apack = t_pack_a.data();
    // Pack every (K block, row panel) of the pass; the last panel of a K
    // block is packed for the smaller tile that covers its rows.
    // Small operands are packed on the calling thread; a hand-off would cost more.
    const bool pack_inline = static_cast<uint64_t>(rows_pad) * pr.k < (uint64_t{1} << 16);
    run_tasks(
        pack_inline ? 0 : bl.k_blocks * row_panels,
        [&](size_t item) {
          const size_t kb = item / row_panels, q = item % row_panels;
          const size_t p0 = kb * bl.kc, kc = std::min(bl.kc, pr.k - p0);
          const bool last = q + 1 == row_panels;
          pack_a_panel(pr, r0 + q * mr, last ? last_rows : mr, p0, kc, last ? last_mr : mr,
                       apack + p0 * rows_pad + q * mr * kc);
        },
        pool);
    if (pack_inline) {
      for (size_t kb = 0; kb < bl.k_blocks; ++kb) {
        const size_t p0 = kb * bl.kc, kc = std::min(bl.kc, pr.k - p0);
        for (size_t q = 0; q < row_panels; ++q) {
          const bool last = q + 1 == row_panels;
          pack_a_panel(pr, r0 + q * mr, last ? last_rows : mr, p0, kc, last ? last_mr : mr,
                       apack + p0 * rows_pad + q * mr * kc);
        }
      }
    }
    const Grid g = remembered_tiles(t, bl.variant, false, packed_b != nullptr, rows, pr.n, pr.k, mr, threads);
    const ASource as{apack, rows_pad, r0};
    run_tasks(
        g.tm * g.tn,
        [&](size_t tile) {
          const size_t ti = tile / g.tn, tj = tile % g.tn;
          const size_t i0 = r0 + ti * g.tile_rows, j0 = tj * g.tile_cols;
          run_tile(bl, pr, as, packed_b, packed_panels, i0, std::min(r0 + rows, i0 + g.tile_rows), j0,
                   std::min(pr.n, j0 + g.tile_cols));
        },
        pool);
  }
}

// C = beta * C (zeros when beta = 0) for an empty inner dimension.
void scale_c(const Problem& pr) {
  for (size_t i = 0; i < pr.m; ++i) {
    float* row = pr.c + i * pr.ldc;
    if (pr.beta == 0.0f) {
      std::fill(row, row + pr.n, 0.0f);
    } else {
      for (size_t j = 0; j < pr.n; ++j) row[j] *= pr.beta;
    }
  }
  if (pr.bias != nullptr) add_bias_block(pr.c, pr.ldc, pr.m, pr.n, pr.bias);
}

void check_problem(const Problem& pr) {
  const size_t a_cols = pr.ta ? pr.m : pr.k, b_cols = pr.tb ? pr.k : pr.n;
  support::check_invariant(pr.ldc >= pr.n, "sgemm: ldc is smaller than n");
  support::check_invariant(pr.lda >= a_cols || pr.m == 0 || pr.k == 0, "sgemm: lda is smaller than a row of A");
  support::check_invariant(pr.ldb >= b_cols || pr.n == 0 || pr.k == 0, "sgemm: ldb is smaller than a row of B");
}

// OpenBLAS is loaded on first use only: linking it would start its own
// worker threads in every process that imports us, though the automatic
// choice never picks it.
struct OpenBlas {
  // cblas_sgemm with the CBLAS enumerations as plain ints (row-major 101,
  // no-transpose 111, transpose 112).
  using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                         int);
  Sgemm sgemm = nullptr;
};

const OpenBlas* openblas() {
  static const OpenBlas* lib = []() -> const OpenBlas* {
    void* handle = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto sgemm = reinterpret_cast<OpenBlas::Sgemm>(dlsym(handle, "cblas_sgemm"));
    auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(handle, "openblas_set_num_threads"));
    if (sgemm == nullptr) return nullptr;
    // Our pool owns the parallelism; OpenBLAS's own threads would oversubscribe.
    if (set_threads != nullptr) set_threads(1);
    static const OpenBlas loaded{sgemm};
    return &loaded;
  }();
  return lib;
}

void sgemm_openblas(const Problem& pr, const TaskPoolRecord* pool) {
  const OpenBlas* blas = openblas();
  support::check_invariant(blas != nullptr, "sgemm: the OpenBLAS library could not be loaded");
  const Grid g = choose_grid(pr.m, pr.n, pr.k, 16, 16, pool_thread_count(pool));
  run_tasks(
      g.tm * g.tn,
      [&](size_t tile) {
        const size_t i0 = (tile / g.tn) * g.tile_rows, j0 = (tile % g.tn) * g.tile_cols;
        const size_t i1 = std::min(pr.m, i0 + g.tile_rows), j1 = std::min(pr.n, j0 + g.tile_cols);
        const float* a = pr.ta ? pr.a + i0 : pr.a + i0 * pr.lda;
        const float* b = pr.tb ? pr.b + j0 * pr.ldb : pr.b + j0;
        constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
        blas->sgemm(kRowMajor, pr.ta ? kTrans : kNoTrans, pr.tb ? kTrans : kNoTrans, static_cast<int>(i1 - i0),
                    static_cast<int>(j1 - j0), static_cast<int>(pr.k), pr.alpha, a, static_cast<int>(pr.lda), b,
                    static_cast<int>(pr.ldb), pr.beta, pr.c + i0 * pr.ldc + j0, static_cast<int>(pr.ldc));
      },
      pool);
}

}  // namespace

void AlignedFloats::Free::operator()(float* p) const {
  if (pages) {
    memory::free_pages(p, mapped_bytes);
  } else if (mapped_bytes != 0) {
    ::munmap(p, mapped_bytes);
  } else {
    std::free(p);
  }
}

AlignedFloats::AlignedFloats(size_t count) { reserve_discard(count); }

void AlignedFloats::reserve_discard(size_t count) {
  if (count <= size_) return;
  const size_t bytes = round_up(checked_elems({count}) * sizeof(float), 64);
  // Large buffers are mapped straight from the kernel and unmapped when
  // they grow. From malloc, a freed large block raises its threshold for
  // mapping, and the thread's later, larger blocks then stay in its arena
  // when freed: the scratch of Inception v2's layers held 11 MiB more that
  // way.
  constexpr size_t kMapBytes = size_t{128} << 10;
  if (bytes >= kMapBytes) {
    const size_t len = round_up(bytes, 4096);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = std::unique_ptr<float, Free>(static_cast<float*>(p), Free{len, false});
  } else {
    auto* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (p == nullptr) throw std::bad_alloc();
    data_ = std::unique_ptr<float, Free>(p, Free{0, false});
  }
  size_ = count;
}

void AlignedFloats::reserve_pages(size_t count, bool huge_pages) {
  if (count <= size_) return;
  const size_t bytes = round_up(checked_elems({count}) * sizeof(float), 64);
  auto* p = static_cast<float*>(memory::allocate_pages(bytes, huge_pages));
  if (p == nullptr) throw std::bad_alloc();
  data_ = std::unique_ptr<float, Free>(p, Free{bytes, true});
  size_ = count;
}

std::string_view sgemm_path_name(SgemmPath path) {
  switch (path) {
    case SgemmPath::Auto: return "auto";
    case SgemmPath::Scalar: return "scalar";
    case SgemmPath::Avx2: return "avx2";
    case SgemmPath::Avx512: return "avx512";
    case SgemmPath::OpenBlas: return "openblas";
  }
  return "unknown";
}

bool sgemm_path_available(SgemmPath path) {
  switch (path) {
    case SgemmPath::Auto:
    case SgemmPath::Scalar: return true;
    case SgemmPath::OpenBlas: return openblas() != nullptr;
    case SgemmPath::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case SgemmPath::Avx512:
      return sgemm_path_available(SgemmPath::Avx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

SgemmPath best_sgemm_path() {
  static const SgemmPath best = best_own_path();
  return best;
}

void sgemm(bool trans_a, bool trans_b, size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda,
           const float* b, size_t ldb, float beta, float* c, size_t ldc, SgemmPath path, const TaskPoolRecord* pool) {
  const Problem pr{trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, nullptr};
  check_problem(pr);
  if (m == 0 || n == 0) return;
  if (k == 0) return scale_c(pr);
  if (path == SgemmPath::Auto) path = best_sgemm_path();
  support::check_invariant(sgemm_path_available(path), "sgemm: the requested kernels are not available on this CPU");
  if (path == SgemmPath::OpenBlas) return sgemm_openblas(pr, pool);

  run_packed(make_blocking(*table_for(path), m, k, 0), pr, nullptr, 0, pool);
}

void sgemm_batch(bool trans_b, size_t m, size_t n, size_t k, std::span<const float* const> a, size_t lda,
                 std::span<const float* const> b, size_t ldb, std::span<float* const> c, size_t ldc,
                 const TaskPoolRecord* pool) {
  const size_t batch = a.size();
  support::check_invariant(b.size() == batch && c.size() == batch, "sgemm_batch: operand counts differ");
  const SgemmPath path = best_sgemm_path();
  const Blocking bl = make_blocking(*table_for(path == SgemmPath::OpenBlas ? best_own_path() : path), m, k, 0);
  const size_t threads = pool_thread_count(pool);
  auto problem = [&](size_t i) { return Problem{false, trans_b, m, n, k, 1.0f, a[i], lda, b[i], ldb, 0.0f, c[i], ldc,
                                                nullptr}; };
  const bool tiles_here = path != SgemmPath::OpenBlas && k > 0 && m > 0 && n > 0 && batch > 1 && threads > 1 &&
                          reads_a_in_place(bl, problem(0));
  if (!tiles_here) {
    for (size_t i = 0; i < batch; ++i)
      sgemm(false, trans_b, m, n, k, 1.0f, a[i], lda, b[i], ldb, 0.0f, c[i], ldc, SgemmPath::Auto, pool);
    return;
  }
  for (size_t i = 0; i < batch; ++i) check_problem(problem(i));
  // Each product is cut as it would be for its share of the threads, and in
  // two where that pays even with more products than threads: twelve heads
  // of 1024 tokens on eight threads are otherwise two rounds, the second
  // half empty (Q·Kᵀ about 20% slower).
  const Grid g =
      remembered_tiles(*bl.table, bl.variant, true, false, m, n, k, 4, std::max<size_t>(2, ceil_div(threads, batch)));
  const size_t per = g.tm * g.tn;
  const ASource as{nullptr, 0, 0};
  run_tasks(
      batch * per,
      [&](size_t item) {
        const size_t i = item / per, tile = item % per;
        const size_t ti = tile / g.tn, tj = tile % g.tn;
        const size_t i0 = ti * g.tile_rows, j0 = tj * g.tile_cols;
        run_tile(bl, problem(i), as, nullptr, 0, i0, std::min(m, i0 + g.tile_rows), j0, std::min(n, j0 + g.tile_cols));
      },
      pool);
}

namespace {

// op(B) (k x n) into the panels of `bl` at dst (k * ceil(n / nr) * nr
// floats): per K block, the panels side by side. Panel ranges run as tasks:
// a large weight packed at session build or at a first run is otherwise one
// thread copying (and faulting in) it all.
void pack_b_panels(const float* b, size_t ldb, bool trans_b, size_t k, size_t n, const Blocking& bl, float* dst) {
  const size_t panels = ceil_div(n, bl.nr), nr = bl.nr;
  auto pack_panels = [&](size_t first, size_t end) {
    const size_t j0 = first * nr, cols = std::min(n, end * nr) - j0;
    for (size_t kb = 0; kb < bl.k_blocks; ++kb) {
      const size_t p0 = kb * bl.kc, kc = std::min(bl.kc, k - p0);
      pack_b_block(b, ldb, trans_b, p0, kc, j0, cols, nr, dst + p0 * panels * nr + first * nr * kc);
    }
  };
  if (k * n < (size_t{1} << 18)) {
    if (panels > 0) pack_panels(0, panels);
  } else {
    parallel_for(panels, 1, 4, [&](uint64_t first, uint64_t end) { pack_panels(first, end); });
  }
}

}  // namespace

// Declared by PackedB as its friend; `when` none: a buffer refilled at every
// run (pack_b_into).
void pack_b_with(PackedB& out, bool trans_b, size_t k, size_t n, const float* b, size_t ldb, SgemmPath path,
                 std::optional<PackTime> when) {
  if (path == SgemmPath::Auto || path == SgemmPath::OpenBlas) path = best_own_path();
  support::check_invariant(sgemm_path_available(path), "sgemm: the requested kernels are not available on this CPU");
  support::check_invariant(ldb >= (trans_b ? k : n) || k == 0 || n == 0, "sgemm: ldb is smaller than a row of B");
  out.table_ = table_for(path);
  out.path_ = path;
  out.k_ = k;
  out.n_ = n;
  const Blocking bl = make_blocking(*out.table_, 1, k, 0);
  out.kc_ = bl.kc;
  out.panels_ = ceil_div(n, bl.nr);
  const size_t count = checked_elems({k, out.panels_, bl.nr});
  if (when) {
    out.data_.reserve_pages(count, *when == PackTime::Build);
  } else {
    out.data_.reserve_discard(count);
  }
  pack_b_panels(b, ldb, trans_b, k, n, bl, out.data_.data());
}

void pack_b_into(PackedB& out, bool trans_b, size_t k, size_t n, const float* b, size_t ldb, SgemmPath path) {
  pack_b_with(out, trans_b, k, n, b, ldb, path, std::nullopt);
}

PackedB pack_b(bool trans_b, size_t k, size_t n, const float* b, size_t ldb, SgemmPath path, PackTime when) {
  PackedB out;
  pack_b_with(out, trans_b, k, n, b, ldb, path, when);
  return out;
}

void sgemm_packed(bool trans_a, size_t m, float alpha, const float* a, size_t lda, const PackedB& b, float beta,
                  float* c, size_t ldc, const TaskPoolRecord* pool, const float* bias) {
  support::check_invariant(!b.empty(), "sgemm: product with an unpacked B");
  const Problem pr{trans_a, false, m, b.n_, b.k_, alpha, a, lda, nullptr, 0, beta, c, ldc, bias};
  support::check_invariant(ldc >= b.n_, "sgemm: ldc is smaller than n");
  support::check_invariant(lda >= (trans_a ? m : b.k_) || m == 0 || b.k_ == 0, "sgemm: lda is smaller than a row of A");
  if (m == 0 || b.n_ == 0) return;
  if (b.k_ == 0) return scale_c(pr);
  run_packed(make_blocking(*b.table_, m, b.k_, b.kc_), pr, b.data_.data(), b.panels_, pool);
}


namespace {

// Cᵀ of sgemm_transposed_b, one per thread that dispatches such products.
thread_local AlignedFloats t_transposed_c;
// Aᵀ's panels of the same products.
thread_local AlignedFloats t_transposed_a;

// dst[i * ldd + j] = src[j * lds + i] (+ bias[j]) for i < rows, j in [j0, j1).
void transpose_block(const float* src, size_t lds, float* dst, size_t ldd, size_t rows, size_t j0, size_t j1,
                     const float* bias) {
  constexpr size_t kTile = 16;
  for (size_t i0 = 0; i0 < rows; i0 += kTile) {
    const size_t i1 = std::min(rows, i0 + kTile);
    for (size_t jt = j0; jt < j1; jt += kTile) {
      const size_t jt1 = std::min(j1, jt + kTile);
      for (size_t i = i0; i < i1; ++i) {
        float* d = dst + i * ldd;
        if (bias != nullptr) {
          for (size_t j = jt; j < jt1; ++j) d[j] = src[j * lds + i] + bias[j];
        } else {
          for (size_t j = jt; j < jt1; ++j) d[j] = src[j * lds + i];
        }
      }
    }
  }
}

// The columns [0, n) of a transpose in chunks over the pool, inline when small.
template <class Fn>
void over_columns(size_t rows, size_t n, const Fn& fn, const TaskPoolRecord* pool) {
  constexpr size_t kChunk = 64;
  if (static_cast<uint64_t>(rows) * n < (uint64_t{1} << 16) || pool_thread_count(pool) < 2) return fn(0, n);
  run_tasks(ceil_div(n, kChunk), [&](size_t q) { fn(q * kChunk, std::min(n, (q + 1) * kChunk)); }, pool);
}

}  // namespace

void sgemm_transposed_b(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* bt,
                        float beta, float* c, size_t ldc, const TaskPoolRecord* pool, const float* bias,
                        SgemmPath path) {
  if (path == SgemmPath::Auto || path == SgemmPath::OpenBlas) path = best_own_path();
  support::check_invariant(sgemm_path_available(path), "sgemm: the requested kernels are not available on this CPU");
  support::check_invariant(ldc >= n, "sgemm: ldc is smaller than n");
  support::check_invariant(lda >= k || m == 0 || k == 0, "sgemm: lda is smaller than a row of A");
  if (m == 0 || n == 0) return;
  if (k == 0) return scale_c(Problem{false, false, m, n, k, alpha, a, lda, bt, k, beta, c, ldc, bias});
  if (m <= 12 && (path == SgemmPath::Avx2 || path == SgemmPath::Avx512)) {
    // A few rows (a prompt's tokens): the weight's rows transposed in
    // registers block by block, with the packed tile's sums; panels over Cᵀ
    // would fill m of their lanes. From 13 rows on (three row groups, each
    // transposing the block again) panels over Cᵀ are faster (16 rows over
    // SmolLM2's layers at one thread: 55-62 against 70-75 ms).
    const size_t kc = make_blocking(*table_for(path), m, k, 0).kc;
    const size_t threads = pool_thread_count(pool);
    const size_t chunk = threads < 2 || m * n * k < (size_t{1} << 18)
                             ? round_up(n, 8)
                             : std::max<size_t>(32, round_up(ceil_div(n, 2 * threads), 8));
    run_tasks(
        ceil_div(n, chunk),
        [&](size_t q) {
          detail::rows_over_bt_avx2(m, k, kc, a, lda, bt, k, alpha, beta, c, ldc, bias, q * chunk,
                                    std::min(n, (q + 1) * chunk));
        },
        pool);
    return;
  }
  // m columns of Cᵀ would leave much of a wide panel's lanes empty: panels
  // of one vector take them where those cover m in fewer lanes.
  const SgemmKernelTable& wide = *table_for(path);
  const SgemmKernelTable* narrow = path == SgemmPath::Avx2     ? &detail::avx2_narrow_sgemm_table()
                                   : path == SgemmPath::Avx512 ? &detail::avx512_narrow_sgemm_table()
                                                               : nullptr;
  const SgemmKernelTable& t = narrow != nullptr && round_up(m, narrow->nr) < round_up(m, wide.nr) ? *narrow : wide;
  support::check_invariant(t.kc == wide.kc, "sgemm: a narrow table with other depth blocks");
  // Cᵀ a band of weight rows at a time, so that the scratch stays a few MiB
  // whatever the rows (a long prompt's logits would otherwise be held
  // twice, the copy kept by the thread). No output depends on the bands.
  constexpr size_t kScratchFloats = size_t{1} << 20;
  const size_t band = std::min(n, std::max<size_t>(64, kScratchFloats / m / 64 * 64));
  t_transposed_c.reserve_discard(checked_elems({band, m}));
  float* ct = t_transposed_c.data();
  // Aᵀ's panels once for every band and tile: packed per tile, each row
  // band of tiles packed them again (the cross-attention projections of a
  // 1500-frame encoder about 40% slower at 8 threads).
  const Blocking packing = make_blocking(t, 1, k, 0);
  const size_t a_panels = ceil_div(m, packing.nr);
  t_transposed_a.reserve_discard(checked_elems({k, a_panels, packing.nr}));
  pack_b_panels(a, lda, true, k, m, packing, t_transposed_a.data());
  for (size_t j0 = 0; j0 < n; j0 += band) {
    const size_t rows = std::min(band, n - j0);
    float* cb = c + j0;
    if (beta != 0.0f) {
      over_columns(m, rows, [&](size_t r0, size_t r1) {
        for (size_t j = r0; j < r1; ++j)
          for (size_t i = 0; i < m; ++i) ct[j * m + i] = cb[i * ldc + j];
      }, pool);
    }
    // Cᵀ [rows, m] = alpha * Bt · Aᵀ + beta * Cᵀ: Bt is the "A" read in
    // place, A the transposed "B" whose rows are packed into panels. The
    // depth blocks depend on K alone, as they do for pack_b's panels.
    const Problem pr{false, false, rows, m, k, alpha, bt + j0 * k, k, nullptr, 0, beta, ct, m, nullptr};
    run_packed(make_blocking(t, rows, k, 0), pr, t_transposed_a.data(), a_panels, pool);
    over_columns(m, rows, [&](size_t r0, size_t r1) {
      transpose_block(ct, m, cb, ldc, m, r0, r1, bias != nullptr ? bias + j0 : nullptr);
    }, pool);
  }
}

}  // namespace ostrel::cpu
