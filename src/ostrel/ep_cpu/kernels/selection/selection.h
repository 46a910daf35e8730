// Small selection and movement operators of the default domain: Squeeze,
// Range, Trilu, GatherND, TopK and OneHot. One factory per operator (per
// registration for OneHot, whose two opsets treat negative indices
// differently), for the provider's registration table.
#pragma once

#include <memory>

#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

std::unique_ptr<ep::KernelFactory> squeeze_kernel_factory();
std::unique_ptr<ep::KernelFactory> range_kernel_factory();
std::unique_ptr<ep::KernelFactory> trilu_kernel_factory();
std::unique_ptr<ep::KernelFactory> gather_nd_kernel_factory();
std::unique_ptr<ep::KernelFactory> top_k_kernel_factory();
// Since 9: negative indices are ignored.
std::unique_ptr<ep::KernelFactory> one_hot_v9_kernel_factory();
// Since 11: negative indices count from the end of depth.
std::unique_ptr<ep::KernelFactory> one_hot_kernel_factory();

}  // namespace ostrel::cpu
