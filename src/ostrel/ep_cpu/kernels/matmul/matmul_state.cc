/*
 * Computes matrix products over CPU tensor views, either directly on 16-bit float elements or on
 * operands read as f32. matmul_compute tries the half-precision road first and takes the f32 road
 * when that one declines. Copies of constant inputs are kept in the cells of MatMulState, each
 * filled at most once and tagged with the storage and layout it came from, so every reuse is
 * checked with made_from. Where a function returns an optional result, an empty optional means the
 * road does not apply, while a held error is final. To write a product in place,
 * matmul_output_writable has to accept the output before direct_output hands out its span.
 */
#include "ostrel/ep_cpu/kernels/matmul/matmul_state.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/matmul/half_gemm.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

// The byte range [start, end) that a view's elements occupy, or none when it
// addresses nothing (no data, or no elements). Saturates instead of wrapping.
std::optional<std::pair<uintptr_t, uintptr_t>> addressed_bytes(const void* data, uint64_t byte_offset,
                                                               ir::DataType dtype, std::span<const uint64_t> shape,
                                                               std::span<const int64_t> strides) {
  if (data == nullptr) return std::nullopt;
  // This must come before the loop: a zero dimension would wrap shape[i] - 1 to a huge unsigned
  // value.
  if (std::find(shape.begin(), shape.end(), uint64_t{0}) != shape.end()) return std::nullopt;
  const __int128 width = std::max<uint64_t>(ep::element_width(dtype), 1);
  // Negative strides extend the range below the base and positive ones above it. For a 4-byte
  // type, shape {4} with stride {-1} gives lo = -3 and hi = 0, so the range runs from base - 12 to
  // base + 4.
  __int128 lo = 0, hi = 0;  // element offsets of the first and last addressed element
  for (size_t i = 0; i < shape.size() && i < strides.size(); ++i) {
    const __int128 reach = static_cast<__int128>(strides[i]) * static_cast<__int128>(shape[i] - 1);
    if (reach < 0) {
      lo += reach;
    } else {
      hi += reach;
    }
  }
  constexpr __int128 kMax = std::numeric_limits<uintptr_t>::max();
  const __int128 base = static_cast<__int128>(reinterpret_cast<uintptr_t>(data)) + byte_offset;
  const __int128 start = std::clamp<__int128>(base + lo * width, 0, kMax);
  // The + 1 takes in the whole last element: shape {2, 3} with strides {3, 1} reaches element 5,
  // so 4-byte elements end at base + 24.
  const __int128 end = std::clamp<__int128>(base + (hi + 1) * width, 0, kMax);
  return std::make_pair(static_cast<uintptr_t>(start), static_cast<uintptr_t>(end));
}

bool overlaps(std::pair<uintptr_t, uintptr_t> a, std::pair<uintptr_t, uintptr_t> b) {
  // The ranges are half-open, so neighbours that only touch do not overlap: [0, 24) and [24, 48)
  // fail the second test because 24 < 24 is false.
  return a.first < b.second && b.first < a.second;
}

}  // namespace

// Compares address, type and layout but never the contents, so a match is only meaningful for
// storage whose bytes do not change, which is why the cells serve constant inputs alone.
bool ConstantInputCopy::made_from(const ep::TensorView& view) const {
  return base == view.base() && dtype == view.dtype && shape == view.shape && strides == view.strides;
}

// Returns the copy that won, which may not be the one passed in, so a caller has to check
// made_from on the result. The losing copy is destroyed with the parameter.
const ConstantInputCopy& ConstantInputCell::fill(std::unique_ptr<ConstantInputCopy> copy) {
  std::lock_guard lock(fill_);
  if (!owned_) {
    owned_ = std::move(copy);
    // The release store pairs with the acquire load in get(), so a reader that sees the pointer
    // also sees the finished copy. owned_ is never replaced afterwards, so the pointer stays valid
    // as long as the cell.
    ready_.store(owned_.get(), std::memory_order_release);
  }
  return *owned_;
}

void MatMulState::take_weight_identities(std::span<const std::optional<ep::ConstantInput>> constant_inputs) {
  for (size_t i = 0; i < constant_inputs.size() && i < 2; ++i) {
    const auto& c = constant_inputs[i];
    // A zero owner or key counts as no identity, and the input's weight identity is then left
    // unset.
    if (c && c->weight_owner != 0 && c->weight_key != 0)
      weights.set_weight_identity(i, WeightIdentity{c->weight_owner, c->weight_key});
  }
}

void MatMulState::set_constant_inputs(std::span<const uint8_t> flags) {
  // The two bytes are read differently: flags {2, 2} mark input 0 constant but not input 1, whose
  // bit 0 is clear.
  const bool f[2] = {!flags.empty() && flags[0] != 0, flags.size() > 1 && (flags[1] & 1) != 0};
  weights.set_constant_inputs(f);
}

ep::EpError gemm_failure(const GemmError& error) { return ep::EpError::kernel_failed(error.message()); }

ep::EpResult<ep::F32Values> matmul_weight_f32(MatMulState& state, size_t input, const ep::TensorView& view,
                                              std::string_view op) {
  if (!state.is_constant(input)) return view.to_f32_values(op);
  ConstantInputCell& cell = state.copies[input];
  if (const ConstantInputCopy* copy = cell.get(); copy != nullptr && copy->made_from(view)) {
    // The result points into the cell, so it must not outlive the kernel state.
    return ep::F32Values::borrowed(copy->values);
  }
  auto values = view.to_f32_values(op);
  if (!values) return tl::unexpected(std::move(values.error()));
  // A borrowed view needs no copy; a cell already filled from other storage
  // keeps its contents, and this run computes with its own conversion.
  if (values->is_borrowed() || cell.get() != nullptr) return values;
  auto copy = std::make_unique<ConstantInputCopy>();
  copy->base = view.base();
  copy->dtype = view.dtype;
  copy->shape = view.shape;
  copy->strides = view.strides;
  // The elements are copied rather than moved out because `values` is still returned below when
  // another run's copy won the cell.
  copy->values.assign(values->span().begin(), values->span().end());
  const ConstantInputCopy& kept = cell.fill(std::move(copy));
  if (!kept.made_from(view)) return values;  // another run filled it from other storage meanwhile
  return ep::F32Values::borrowed(kept.values);
}

namespace {

// The half-precision elements of a checked, 2-byte-aligned Float16 view
// addressing exactly `count` elements from its base.
std::optional<std::span<const uint16_t>> half_elements(const ep::TensorView& view, uint64_t count) {
  if (view.dtype != ir::DataType::Float16 || !view.check_access()) return std::nullopt;
  if (reinterpret_cast<uintptr_t>(view.base()) % alignof(uint16_t) != 0) return std::nullopt;
  // An empty view returns before its base is turned into a typed pointer.
  if (count == 0) return std::span<const uint16_t>();
  return std::span<const uint16_t>(view.base_as<uint16_t>(), count);
}

bool two_byte_aligned(const ep::TensorView& view) {
  return reinterpret_cast<uintptr_t>(view.base()) % alignof(uint16_t) == 0;
}

// The product of contiguous 16-bit A and B under the plan, in f32.
ep::EpResult<std::vector<float>> half_product(HalfMode mode, std::span<const uint16_t> a, std::span<const uint16_t> b,
                                              const MatMulPlan& plan) {
  // Starting from zeros makes the early return right for k == 0, where each output element is a
  // sum of no terms.
  std::vector<float> r(plan.total, 0.0f);
  if (plan.total == 0 || plan.k == 0) return r;
  // BNNS is used only for F16 products of at least two rows, and only where it is available; BF16
  // and single-row products go to the half GEMM.
  if (mode == HalfMode::F16 && plan.m >= 2 && bnns_matmul_available()) {
    bnns_matmul_batches(a, b, plan, r);
  } else {
    half_gemm_batches(mode, a, b, plan, r);
  }
  return r;
}

}  // namespace

std::optional<HalfMode> half_mode_of(const ep::TensorView& a, const ep::TensorView& b) {
  if (a.dtype == ir::DataType::Float16 && b.dtype == ir::DataType::Float16) return HalfMode::F16;
  if (a.dtype == ir::DataType::BFloat16 && b.dtype == ir::DataType::BFloat16) return HalfMode::BF16;
  return std::nullopt;
}

std::optional<ep::EpResult<std::vector<float>>> matmul_half_dispatch(const ep::TensorView& a, const ep::TensorView& b,
                                                                     const MatMulPlan& plan) {
  const auto mode = half_mode_of(a, b);
  if (!mode || !a.is_contiguous() || !b.is_contiguous()) return std::nullopt;
  for (const ep::TensorView* v : {&a, &b}) {
    // Access is checked before any element pointer is formed. A failure is returned as a held
    // error, so the caller reports it instead of trying the f32 road.
    if (auto ok = v->check_access(); !ok) return tl::unexpected(std::move(ok.error()));
  }
  // Misaligned 16-bit storage cannot be read in place; the f32 road copies it.
  if (!two_byte_aligned(a) || !two_byte_aligned(b)) return std::nullopt;
  return half_product(*mode, std::span<const uint16_t>(a.base_as<uint16_t>(), a.numel()),
                      std::span<const uint16_t>(b.base_as<uint16_t>(), b.numel()), plan);
}

std::optional<std::span<const uint16_t>> kernel_contiguous_half_weight(MatMulState& state, const ep::TensorView& b) {
  if (!state.is_constant(1) || b.dtype != ir::DataType::Float16 || b.is_contiguous()) return std::nullopt;
  ConstantInputCell& cell = state.half_copy;
  const ConstantInputCopy* copy = cell.get();
  if (copy == nullptr) {
    auto bytes = b.to_contiguous_bytes();
    // A failed conversion leaves the cell empty, so a later call tries again.
    if (!bytes) return std::nullopt;
    auto made = std::make_unique<ConstantInputCopy>();
    made->base = b.base();
    made->dtype = b.dtype;
    made->shape = b.shape;
    made->strides = b.strides;
    made->bits.resize(bytes->size() / sizeof(uint16_t));
    // Copying bytes into a uint16_t vector avoids relying on the alignment of the source buffer. A
    // [2, 3] weight gives 12 bytes and therefore 6 patterns.
    std::memcpy(made->bits.data(), bytes->data(), made->bits.size() * sizeof(uint16_t));
    copy = &cell.fill(std::move(made));
  }
  // Checked for fresh copies as well as cached ones, since fill may have returned a copy another
  // run made from different storage.
  if (!copy->made_from(b) || copy->bits.size() != b.numel()) return std::nullopt;
  return std::span<const uint16_t>(copy->bits);
}

std::optional<ep::EpResult<std::vector<float>>> matmul_half_strided_weight(MatMulState& state,
                                                                           const ep::TensorView& a,
                                                                           const ep::TensorView& b,
                                                                           const MatMulPlan& plan) {
  if (a.dtype != ir::DataType::Float16 || b.dtype != ir::DataType::Float16 || !a.is_contiguous() ||
      b.is_contiguous() || !state.is_constant(1) || plan.m < 2)
    return std::nullopt;
  if (auto ok = a.check_access(); !ok) return tl::unexpected(std::move(ok.error()));
  if (!two_byte_aligned(a)) return std::nullopt;
  // An empty product is answered before the weight is touched, so it does not cause a copy to be
  // made.
  if (plan.total == 0 || plan.k == 0) return std::vector<float>(plan.total, 0.0f);
  const auto copy = kernel_contiguous_half_weight(state, b);
  if (!copy) return std::nullopt;
  return half_product(HalfMode::F16, std::span<const uint16_t>(a.base_as<uint16_t>(), a.numel()), *copy, plan);
}

std::optional<std::span<const uint16_t>> single_row_half_weight(MatMulState& state, const ep::TensorView& b,
                                                                uint64_t k, uint64_t n) {
  if (!state.is_constant(1) || b.dtype != ir::DataType::Float16) return std::nullopt;
  const auto count = support::checked_mul(k, n);
  if (!count) return std::nullopt;
  if (b.is_contiguous()) {
    // Only the element count is compared here, so k and n must really be B's row and column
    // counts, in that order.
    if (b.checked_numel() != count) return std::nullopt;
    const auto data = half_elements(b, *count);
    if (!data) return std::nullopt;
    return kernel_transposed_half_weight(state.weights, *data, k, n);
  }
  // With these strides B[i][j] sits at i + j * k, which is where row-major Wt [n, k] keeps
  // Wt[j][i]. For k = 3 and n = 2, B[2][1] and Wt[1][2] are both element 5, so no transposed copy
  // is needed.
  const std::vector<int64_t> column_major = {1, static_cast<int64_t>(k)};
  if (b.shape.size() != 2 || b.shape[0] != k || b.shape[1] != n || b.strides != column_major) return std::nullopt;
  return half_elements(b, *count);
}

ep::EpResult<MatMulPlan> matmul_view_plan(const ep::TensorView& a, const ep::TensorView& b) {
  auto plan = matmul_plan(a.shape, b.shape);
  if (!plan) return tl::unexpected(gemm_failure(plan.error()));
  return std::move(*plan);
}

ep::EpResult<std::vector<float>> matmul_compute(MatMulState& state, const ep::TensorView& a,
                                                const ep::TensorView& b, const MatMulPlan& plan, bool own,
                                                std::string_view op) {
  // A held result ends the call even if it is an error. The strided-weight and single-row roads
  // are not tried here.
  if (auto half = matmul_half_dispatch(a, b, plan)) return std::move(*half);
  auto av = matmul_weight_f32(state, 0, a, op);
  if (!av) return tl::unexpected(std::move(av.error()));
  auto bv = matmul_weight_f32(state, 1, b, op);
  if (!bv) return tl::unexpected(std::move(bv.error()));
  // av and bv must stay alive through this call, because their spans may point into them, into the
  // views or into the kernel's cells.
  auto r = matmul_f32_to_vec(av->span(), bv->span(), plan, own, &state.weights);
  if (!r) return tl::unexpected(gemm_failure(r.error()));
  return std::move(*r);
}

bool matmul_output_writable(std::initializer_list<const ep::TensorView*> inputs, const ep::TensorViewMut& out) {
  if (out.dtype != ir::DataType::Float32 || out.device.device_type.kind() != ir::DeviceType::Kind::Cpu) return false;
  if (!out.is_contiguous() || out.data == nullptr) return false;
  // Floats are stored in place only at a float-aligned address.
  if (reinterpret_cast<uintptr_t>(out.base()) % alignof(float) != 0) return false;
  // The test compares whole address ranges, so an input whose strides merely step around the
  // output's bytes is also refused, even if no element is shared.
  const auto mine = addressed_bytes(out.data, out.byte_offset, out.dtype, out.shape, out.strides);
  // A null output was refused above, so no range here means the output has no elements and nothing
  // will be written.
  if (!mine) return true;
  for (const ep::TensorView* in : inputs) {
    if (in->device != out.device) continue;
    const auto theirs = addressed_bytes(in->data, in->byte_offset, in->dtype, in->shape, in->strides);
    if (theirs && overlaps(*mine, *theirs)) return false;
  }
  return true;
}

ep::EpResult<std::span<float>> direct_output(const ep::TensorViewMut& out) {
  // matmul_output_writable does not check the view against its allocation, so this check has to
  // pass before the span is built.
  if (auto ok = out.check_access(); !ok) return tl::unexpected(std::move(ok.error()));
  // In bounds, so the count fits the allocation.
  const uint64_t count = out.numel();
  if (count == 0) return std::span<float>();
  return std::span<float>(out.base_as<float>(), count);
}

}  // namespace ostrel::cpu
