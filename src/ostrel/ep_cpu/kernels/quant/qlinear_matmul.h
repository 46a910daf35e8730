// QLinearMatMul: numpy matrix product of two 8-bit quantised tensors,
// accumulated exactly in 32-bit integers and requantised to an 8-bit output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"

namespace ostrel::cpu {

// acc[i][j] = Σ_k (a[i][k] − za[i]) × (b[k][j] − zb[j]) in wrapping 32-bit
// arithmetic, for M × K bytes of a and K × N bytes of b, each read as signed
// or unsigned. The accumulators (M × N) are overwritten.
void qgemm_native(const uint8_t* a, bool a_signed, const uint8_t* b, bool b_signed, const int32_t* za,
                  const int32_t* zb, uint64_t m, uint64_t k, uint64_t n, int32_t* acc);

class QLinearMatMulKernel final : public FrontEndKernel<QLinearMatMulKernel> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

std::unique_ptr<ep::KernelFactory> qlinear_matmul_kernel_factory();

}  // namespace ostrel::cpu
