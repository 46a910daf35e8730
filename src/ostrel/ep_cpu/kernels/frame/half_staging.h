// Half-precision tensors staged through single precision: widened into and
// narrowed out of buffers that the caller keeps from run to run, in slices
// over the pool. A fresh vector per run faulted its pages in again, and one
// thread converted while the pool waited.
#pragma once

#include <span>
#include <string_view>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"

namespace ostrel::cpu {

// The view's values as f32: a dense Float16 or BFloat16 view widened into
// `kept`; any other through TensorView::to_f32_values under `op`.
ep::EpResult<ep::F32Values> f32_values_kept(const ep::TensorView& view, AlignedFloats& kept, std::string_view op);

// `values` stored into `out`: a dense Float16 or BFloat16 output of as many
// elements narrowed in place; any other through the converting writer under
// `op`. The same values either way.
ep::EpResult<void> write_f32_values(const ep::TensorViewMut& out, std::span<const float> values, std::string_view op);

}  // namespace ostrel::cpu
