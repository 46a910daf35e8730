// Small selection and movement operators of the default domain: Squeeze,
// Range, Trilu, GatherND, TopK and OneHot. One factory per operator (per
// registration for OneHot, whose two opsets treat negative indices
// differently), for the provider's registration table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/kernel.h"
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
std::unique_ptr<ep::KernelFactory> hardmax_kernel_factory();
std::unique_ptr<ep::KernelFactory> non_max_suppression_kernel_factory();

// Unique with its parsed attributes: the distinct elements (or slices along
// `axis`), their first indices, the inverse map and the counts. Its outputs
// are sized by the data.
std::unique_ptr<ep::Kernel> build_unique_kernel(std::optional<int64_t> axis, bool sorted);
// Unique's index outputs (indices, inverse, counts) as Int64 bytes; a value
// beyond the signed range is refused.
ep::EpResult<std::vector<uint8_t>> unique_index_bytes(std::span<const uint64_t> values);

}  // namespace ostrel::cpu
