// Internal to the half GEMM: the tile bodies built for wider instruction
// sets, in plain C types so that their files hold intrinsics only.
#pragma once

#include <cstdint>

namespace ostrel::cpu::detail {

// Depth of one K block; every output adds one partial sum per block.
inline constexpr uint64_t kHalfKc = 128;
// Most rows of one tile (twelve AVX-512 row groups of 12); the A panel holds
// them, kHalfKc floats per row.
inline constexpr uint64_t kHalfTileRows = 144;
inline constexpr uint64_t kHalfRowGroup = 12;
// Columns of an AVX-512 B strip (two vectors); the B panel holds the tile's
// columns as whole strips.
inline constexpr uint64_t kHalfStrip = 32;

// One tile of C: rows [0, rows) of the tile times columns [n0, n1), over all
// of K. `c` (already holding this tile's earlier sums, zeros at the start)
// points at the tile's first row, column 0. Columns from `fused_end` on are
// the matrix's last N mod 8 columns: their products are rounded before they
// are added; all other columns use fused multiply-adds.
struct HalfGemmTile {
  const uint16_t* a;  // the tile's first row of A
  uint64_t a_row, a_col;
  const uint16_t* b;  // B from row 0, column 0
  uint64_t b_row, b_col;
  float* c;
  uint64_t ldc;
  uint64_t rows, k, n0, n1, fused_end;
  bool bf16;
  float* a_panel;  // kHalfTileRows x kHalfKc floats, 64-byte aligned
  float* b_panel;  // kHalfKc x (n1 - n0 rounded up to a strip) floats, 64-byte aligned
};

// The same tile on AVX-512F/BW/VL with F16C, and on AVX2/FMA/F16C; the
// caller checks the CPU.
void half_gemm_tile_avx512(const HalfGemmTile& tile);
void half_gemm_tile_avx2(const HalfGemmTile& tile);

}  // namespace ostrel::cpu::detail
