// The reduction operators (ReduceSum, ReduceMax, ReduceMin, ReduceProd,
// ReduceSumSquare, ReduceL1, ReduceL2, ReduceLogSum, ReduceLogSumExp,
// ReduceMean), the cumulative operators (CumSum, CumProd) and the
// arg-reductions (ArgMax, ArgMin) of the default domain.
//
// A Reduce kernel takes its axes from the second input when one is given
// (newer opsets) and from the "axes" attribute otherwise (older opsets), so
// one registration at since-opset 1 serves every opset. The output arrives
// shaped by shape inference; keepdims does not change the element order, so
// the kernels only check the element count.
//
// One factory per operator, for the provider's registration table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_api/tensor_view.h"

namespace ostrel::cpu {

std::unique_ptr<ep::KernelFactory> reduce_sum_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_max_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_min_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_prod_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_sum_square_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_l1_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_l2_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_log_sum_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_log_sum_exp_kernel_factory();
std::unique_ptr<ep::KernelFactory> reduce_mean_kernel_factory();
std::unique_ptr<ep::KernelFactory> cumsum_kernel_factory();
std::unique_ptr<ep::KernelFactory> cumprod_kernel_factory();
std::unique_ptr<ep::KernelFactory> argmax_kernel_factory();
std::unique_ptr<ep::KernelFactory> argmin_kernel_factory();

namespace reduction {

// The reduction of the shared Reduce kernel; the values are fixed.
enum class ReduceKind : uint8_t { Sum = 0, Max, Min, Prod, SumSquare, L1, L2, LogSum, LogSumExp };

// The operator name every message of the kind starts with ("ReduceSum", ...).
std::string_view reduce_name(ReduceKind kind);
// The value every single-precision accumulator starts from.
float reduce_identity(ReduceKind kind);

// The axes and flags a Reduce kernel keeps from its node.
struct ReduceAxesAttrs {
  std::optional<std::vector<int64_t>> axes;  // absent differs from empty
  bool keepdims = true;
  bool noop_with_empty_axes = false;
};

// One byte per input axis, 1 where the axis is reduced. The axes come from
// the second input when two inputs are given and it carries data, else from
// the attribute. No axes at all reduce everything; an empty list reduces
// nothing when noop_with_empty_axes is set and everything otherwise. A
// negative axis counts from the end; out of range fails with
// "{op}: axis {} out of range for rank {}".
ep::EpResult<std::vector<uint8_t>> resolve_reduce_axes(std::string_view op, const ReduceAxesAttrs& attrs,
                                                       std::span<const ep::TensorView> inputs, uint64_t rank);

// The extents of dims[first, end) whose mask byte is 0, in order.
std::vector<uint64_t> reduce_kept_dims(std::span<const uint8_t> mask, std::span<const uint64_t> dims, size_t first,
                                       size_t end);

}  // namespace reduction
}  // namespace ostrel::cpu
