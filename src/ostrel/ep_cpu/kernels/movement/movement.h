// Tensor movement operators of the default domain: Transpose, Expand, Tile,
// Slice, Split, Concat, Gather, GatherElements, Compress and NonZero. They
// move raw element bytes, so one body per element width serves every type
// with a fixed-width byte layout.
//
// One factory per operator, for the provider's registration table; each
// serves every since-opset its operator is registered at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ep_api/tensor_view.h"

namespace ostrel::cpu {

std::unique_ptr<ep::KernelFactory> transpose_kernel_factory();
std::unique_ptr<ep::KernelFactory> expand_kernel_factory();
std::unique_ptr<ep::KernelFactory> tile_kernel_factory();
std::unique_ptr<ep::KernelFactory> slice_kernel_factory();
std::unique_ptr<ep::KernelFactory> split_kernel_factory();
std::unique_ptr<ep::KernelFactory> concat_kernel_factory();
std::unique_ptr<ep::KernelFactory> gather_kernel_factory();
std::unique_ptr<ep::KernelFactory> gather_elements_kernel_factory();
std::unique_ptr<ep::KernelFactory> compress_kernel_factory();
std::unique_ptr<ep::KernelFactory> non_zero_kernel_factory();

// ---- Transpose ----

// Writes `dst` in row-major order of the permuted shape (out[k] =
// shape[perm[k]]) from the row-major `src`. `perm` must be a permutation of
// 0 .. rank-1, w one of 1, 2, 4, 8, 16, and both spans hold exactly the
// tensor's bytes (broken invariants throw). Large moves run on the task pool.
void transpose_permute(std::span<const std::byte> src, std::span<std::byte> dst, std::span<const uint64_t> shape,
                       std::span<const uint64_t> perm, uint64_t w);

// A view that permutes the axes of a dense tensor (Transposes of it, one
// after another) as transpose_permute takes it: the dense tensor's extents
// over the view's axes of more than one element (largest stride first),
// where each of those axes lands among them, and the element count. None
// for any other layout (a zero extent, a negative stride, a gap or overlap).
struct DensePermutation {
  std::vector<uint64_t> dense;
  std::vector<uint64_t> perm;
  uint64_t count = 0;
};
std::optional<DensePermutation> dense_permutation(std::span<const uint64_t> shape, std::span<const int64_t> strides);

// The elements of `input`, a permuted view of a dense tensor (as
// dense_permutation finds it), in row-major order into `dst` (exactly the
// view's bytes) by the tiled moves of transpose_permute. False, with nothing
// written, for any other view (or a contiguous one) or element width.
bool copy_permuted_view(const ep::TensorView& input, std::span<std::byte> dst);

// Whether the result of `byte_count` bytes may be written straight into
// `output`: contiguous, host-addressable, of the input's type and size, and
// not overlapping the input's bytes.
bool transpose_output_check(const ep::TensorView& input, const ep::TensorViewMut& output, uint64_t byte_count);

// Output rows b, b+1, ... of the transpose of the row-major R x C matrix
// `src` (C x R result), as many whole rows as `dst` holds.
void transpose_2d_blocked(std::span<const std::byte> src, std::span<std::byte> dst, uint64_t rows, uint64_t cols,
                          uint64_t w, uint64_t first_row);

// ---- Split, Concat, Gather helpers ----

// Extent `a` divided into `p` parts: equal when p divides a, else chunks of
// a / p + 1 with the remainder last.
ep::EpResult<std::vector<uint64_t>> split_extents(uint64_t a, uint64_t p);

// Product of `dims` (0 as soon as one is 0), or Concat's overflow refusal
// naming `label`.
ep::EpResult<uint64_t> checked_dims_product(std::span<const uint64_t> dims, std::string_view label);

// `index` moved into [0, extent) (negative counts from the end), or
// "Gather: index {} out of range for axis dim {}".
ep::EpResult<uint64_t> gather_normalize_index(int64_t index, uint64_t extent);

}  // namespace ostrel::cpu
