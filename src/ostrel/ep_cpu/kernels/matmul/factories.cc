/*
 * Builds the matrix-product kernels and wraps each builder in a factory. A factory call passes
 * through build_with, which unpacks the node and input shapes for the chosen builder. Only the
 * MatMul builder uses the shapes, to give its kernel a work estimate; only the Gemm builder reads
 * node attributes.
 */
#include <algorithm>
#include <limits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_kernels.h"

namespace ostrel::cpu {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// Overflow sticks at the maximum instead of wrapping to a small number, though a later zero factor
// still brings the product to 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// Build is a template argument, so each instantiation is a plain function whose address can go to
// make_front_end_factory.
template <auto Build>
ep::EpResult<std::unique_ptr<ep::Kernel>> build_with(const KernelBuildArgs& args) {
  return Build(args.node, args.input_shapes);
}

}  // namespace

// Counts 2 * batch * m * n * k. For [2, 3, 4] by [4, 5], batch is 2, m 3, n 5 and k 4, which gives
// 240. Missing, rank 0 or mismatched shapes give no estimate rather than an error.
std::optional<uint64_t> matmul_work_estimate(ep::KnownInputShapes input_shapes) {
  if (input_shapes.size() < 2 || input_shapes[0].empty() || input_shapes[1].empty()) return std::nullopt;
  std::vector<uint64_t> a = input_shapes[0], b = input_shapes[1];
  // A 1-D left operand becomes a row and a 1-D right operand a column, so the size() - 2 reads
  // below stay in range.
  if (a.size() == 1) a.insert(a.begin(), 1);
  if (b.size() == 1) b.push_back(1);
  const uint64_t k = a.back();
  if (k != b[b.size() - 2]) return std::nullopt;
  const uint64_t m = a[a.size() - 2], n = b.back();
  const size_t a_batch = a.size() - 2, b_batch = b.size() - 2;
  const size_t batch_rank = std::max(a_batch, b_batch);
  uint64_t batch = 1;
  for (size_t i = 0; i < batch_rank; ++i) {
    // Aligned from the right; a missing axis counts as extent 1.
    const uint64_t x = i < batch_rank - a_batch ? 1 : a[i - (batch_rank - a_batch)];
    // With batch axes [7, 2] and [2], y is 1 at i = 0 and b[0] at i = 1.
    const uint64_t y = i < batch_rank - b_batch ? 1 : b[i - (batch_rank - b_batch)];
    uint64_t extent;
    // An extent of 1 yields to the other side even when that is 0, so the batch can become 0.
    if (x == y || y == 1) {
      extent = x;
    } else if (x == 1) {
      extent = y;
    } else {
      return std::nullopt;
    }
    batch = saturating_mul(batch, extent);
  }
  // An empty batch is counted as one; a zero m, n or k still makes the work 0.
  uint64_t work = saturating_mul(2, std::max<uint64_t>(batch, 1));
  for (uint64_t f : {m, n, k}) work = saturating_mul(work, f);
  return work;
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_matmul_kernel(const ep::KernelNodeInfo&,
                                                              ep::KnownInputShapes input_shapes) {
  // The build succeeds without an estimate too.
  return std::unique_ptr<ep::Kernel>(std::make_unique<MatMulKernel>(matmul_work_estimate(input_shapes)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_fused_matmul_bias_kernel(const ep::KernelNodeInfo&,
                                                                         ep::KnownInputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<FusedMatMulBiasKernel>());
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_fused_gemm_kernel(const ep::KernelNodeInfo&, ep::KnownInputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<FusedGemmKernel>());
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_gemm_kernel(const ep::KernelNodeInfo& node, ep::KnownInputShapes) {
  // An absent alpha or beta counts as 1, which leaves its term unscaled.
  return std::unique_ptr<ep::Kernel>(std::make_unique<GemmKernel>(
      float_attribute(node, "alpha").value_or(1.0f), float_attribute(node, "beta").value_or(1.0f),
      flag_attribute(node, "transA"), flag_attribute(node, "transB")));
}

std::unique_ptr<ep::KernelFactory> matmul_kernel_factory() {
  return make_front_end_factory(&build_with<build_matmul_kernel>, 1);
}
std::unique_ptr<ep::KernelFactory> fused_matmul_bias_kernel_factory() {
  return make_front_end_factory(&build_with<build_fused_matmul_bias_kernel>, 1);
}
std::unique_ptr<ep::KernelFactory> gemm_kernel_factory() {
  return make_front_end_factory(&build_with<build_gemm_kernel>, 1);
}
std::unique_ptr<ep::KernelFactory> fused_gemm_kernel_factory() {
  return make_front_end_factory(&build_with<build_fused_gemm_kernel>, 1);
}

}  // namespace ostrel::cpu
