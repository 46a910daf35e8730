// Softmax, LogSoftmax, the layer-normalisation family, BatchNormalization,
// LpNormalization, Clip, IsInf and IsNaN of the CPU provider: one factory
// per operator for the provider's registration table, and the in-place row
// softmax that attention front ends apply to their scores.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/ep_api/op_kernel_table.h"

namespace ostrel::cpu {

// Softmax and LogSoftmax: the since-1 form (rows of all axes from `axis` on,
// default axis 1) and the since-13 form (one axis, default -1).
std::unique_ptr<ep::KernelFactory> softmax_v1_kernel_factory();
std::unique_ptr<ep::KernelFactory> softmax_kernel_factory();
std::unique_ptr<ep::KernelFactory> log_softmax_v1_kernel_factory();
std::unique_ptr<ep::KernelFactory> log_softmax_kernel_factory();

// The layer-normalisation family; LayerNormalization and
// SimplifiedLayerNormalization serve both of their domains.
std::unique_ptr<ep::KernelFactory> layer_normalization_kernel_factory();
std::unique_ptr<ep::KernelFactory> simplified_layer_normalization_kernel_factory();
std::unique_ptr<ep::KernelFactory> rms_normalization_kernel_factory();
std::unique_ptr<ep::KernelFactory> skip_layer_normalization_kernel_factory();
std::unique_ptr<ep::KernelFactory> skip_simplified_layer_normalization_kernel_factory();

// BatchNormalization (inference form only) and LpNormalization.
std::unique_ptr<ep::KernelFactory> batch_normalization_kernel_factory();
std::unique_ptr<ep::KernelFactory> lp_normalization_kernel_factory();

// InstanceNormalization; GroupNormalization with scale and bias per group
// (since 18) or per channel (since 21).
std::unique_ptr<ep::KernelFactory> instance_normalization_kernel_factory();
std::unique_ptr<ep::KernelFactory> group_normalization_v18_kernel_factory();
std::unique_ptr<ep::KernelFactory> group_normalization_v21_kernel_factory();

std::unique_ptr<ep::KernelFactory> clip_kernel_factory();
std::unique_ptr<ep::KernelFactory> is_inf_kernel_factory();
std::unique_ptr<ep::KernelFactory> is_nan_kernel_factory();

// An additive mask broadcast over score rows: values, element strides and
// extents per axis (the last axis runs along a row).
struct AdditiveMask {
  std::span<const float> values;
  std::vector<int64_t> strides;
  std::vector<uint64_t> extents;
};

// Replaces each of `rows` rows of `row_len` values in `scores` by
// softmax(scale * x + mask), splitting large row sets over the task pool.
// The buffer must hold rows * row_len values and every addressed mask
// offset must lie inside the mask (both broken invariants otherwise).
void softmax_parallel_for(std::span<float> scores, uint64_t rows, uint64_t row_len, const AdditiveMask* mask,
                          float scale);

// The same on the calling thread for the `rows` rows held in `scores`, which
// are rows first_row, first_row + 1, ... of the score tensor the mask is
// broadcast to.
void softmax_rows_serial(std::span<float> scores, uint64_t first_row, uint64_t rows, uint64_t row_len,
                         const AdditiveMask* mask, float scale);

}  // namespace ostrel::cpu
