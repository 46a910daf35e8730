// The provider's own matrix product of two Float16 or two BFloat16 operands,
// accumulated and written in single precision, and the platform
// broadcast-matmul path that prefers it where the platform has one.
#pragma once

#include <cstdint>
#include <span>

#include "ostrel/ep_cpu/gemm/matmul.h"

namespace ostrel::cpu {

enum class HalfMode : uint8_t { F16, BF16 };

// 16-bit operand with element strides: element (i, j) at i·row + j·col.
struct HalfOperand {
  const uint16_t* data = nullptr;
  uint64_t len = 0;
  uint64_t row_stride = 0;
  uint64_t col_stride = 1;
};

// C [m, n] (row-major f32, overwritten) = A [m, k] · B [k, n]. Each C
// element is the sum over K blocks of 128, in block order starting from 0, of
// the block's partial sum: products accumulated from zero in increasing k by
// fused multiply-adds, except in the matrix's last n mod 8 columns, where
// each product is rounded before it is added. C is cut into tiles (at most
// 144 rows, columns in multiples of 64) that run on the task pool when the
// product reaches 2^20 multiply-adds; the tiling never changes a result.
void half_gemm_parallel(HalfMode mode, const HalfOperand& a, const HalfOperand& b, std::span<float> c, uint64_t m,
                        uint64_t k, uint64_t n);

// One product per output batch index of `plan`, A and B contiguous; C holds
// plan.total zero-filled values.
void half_gemm_batches(HalfMode mode, std::span<const uint16_t> a, std::span<const uint16_t> b,
                       const MatMulPlan& plan, std::span<float> c);

// Which tile bodies run: the widest the CPU has, at most AVX2, or the
// portable ones (forced for tests; a level the CPU lacks runs portably).
enum class HalfGemmTiles : uint8_t { Best, Avx2, Portable };
void force_half_gemm_tiles(HalfGemmTiles tiles);

// The platform's broadcast-matmul layer (Accelerate's BNNS on Apple
// systems). This platform has none: the probe answers false, no filter is
// ever created, and every product runs on the half GEMM above.
bool bnns_matmul_available();
bool bnns_matmul_apply(std::span<const uint16_t> a, std::span<const uint16_t> b, std::span<float> c, uint64_t m,
                       uint64_t k, uint64_t n);
bool bnns_matmul_apply_bt(std::span<const uint16_t> a, std::span<const uint16_t> bt, std::span<float> c,
                          uint64_t m, uint64_t k, uint64_t n);
void bnns_matmul_batches(std::span<const uint16_t> a, std::span<const uint16_t> b, const MatMulPlan& plan,
                         std::span<float> c);

}  // namespace ostrel::cpu
