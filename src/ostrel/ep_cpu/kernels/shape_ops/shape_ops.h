// The shape and metadata operators of the default domain, which describe,
// relabel, copy or create whole tensors without arithmetic on their
// elements: Shape, Size, Reshape, Flatten, Unsqueeze, Identity, Constant,
// ConstantOfShape, EyeLike and Dropout.
//
// Their output shapes are decided before the call (shape inference or the
// executor's run-time shape evaluation); the kernels check that the outputs
// they are handed agree with what the operator produces, then copy or fill
// bytes. Reshape can also bind its output as a view of its input.
//
// One factory per operator, for the provider's registration table; each
// serves every since-opset its operator is registered at (Dropout 13 and 22,
// the others one each: EyeLike 9, the rest 1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

std::unique_ptr<ep::KernelFactory> shape_kernel_factory();
std::unique_ptr<ep::KernelFactory> size_kernel_factory();
std::unique_ptr<ep::KernelFactory> reshape_kernel_factory();
std::unique_ptr<ep::KernelFactory> flatten_kernel_factory();
std::unique_ptr<ep::KernelFactory> unsqueeze_kernel_factory();
std::unique_ptr<ep::KernelFactory> identity_kernel_factory();
std::unique_ptr<ep::KernelFactory> constant_kernel_factory();
std::unique_ptr<ep::KernelFactory> constant_of_shape_kernel_factory();
std::unique_ptr<ep::KernelFactory> eye_like_kernel_factory();
std::unique_ptr<ep::KernelFactory> dropout_kernel_factory();

// Enters every factory above into `table` in the default domain at its
// since-opsets; a registration already there under the same key is replaced.
void register_shape_ops_kernels(ep::OpKernelTable& table);

// Reshape's target shape resolved against an input of `input_shape`: an
// entry above 0 is taken as is; 0 copies the input's extent at the same
// position (stays 0 with `allowzero`); one -1 is inferred from the element
// count. None when the target is invalid or any product overflows.
std::optional<std::vector<uint64_t>> resolve_reshape_target(std::span<const uint64_t> input_shape,
                                                            std::span<const int64_t> target, bool allowzero);

}  // namespace ostrel::cpu
