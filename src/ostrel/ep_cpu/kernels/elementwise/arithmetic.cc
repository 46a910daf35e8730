#include "ostrel/ep_cpu/kernels/elementwise/arithmetic.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "ostrel/ep_cpu/kernels/elementwise/fast_paths.h"
#include "ostrel/ep_cpu/kernels/elementwise/loops.h"
#include "ostrel/ep_cpu/kernels/elementwise/pow_vec.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "ostrel/ir/shape.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu::ew {

std::string_view arithmetic_op_name(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::Sub: return "Sub";
    case ArithmeticOp::Mul: return "Mul";
    case ArithmeticOp::Div: return "Div";
    case ArithmeticOp::Pow: return "Pow";
    case ArithmeticOp::Min: return "Min";
    case ArithmeticOp::Max: return "Max";
    case ArithmeticOp::Sum: return "Sum";
    case ArithmeticOp::Mean: return "Mean";
  }
  return "Arithmetic";
}

namespace {

using ir::DataType;

bool is_float(DataType t) {
  return t == DataType::Float32 || t == DataType::Float64 || t == DataType::Float16 || t == DataType::BFloat16;
}

// Working storage for the result, or the output itself when the result can
// be built there directly: a row-major, suitably aligned output in the
// compute type that overlaps no operand. Every check has passed by then, so
// writing early cannot leave a half-written output behind an error.
class Accumulator {
 public:
  Accumulator(const Output& out, size_t compute_width, bool compute_is_storage, std::span<const Operand> inputs,
              size_t input_width) {
    const uint64_t n = element_count(out.shape);
    bool direct = compute_is_storage && ep::is_contiguous_layout(out.shape, out.strides) &&
                  reinterpret_cast<uintptr_t>(out.data) % compute_width == 0;
    // The first operand may be the output itself (a run in place): it is
    // then already in the accumulator, and each later operand combines
    // element by element into it.
    first_in_place_ = direct && !inputs.empty() && inputs[0].data == out.data && n != 0 &&
                      std::equal(inputs[0].shape.begin(), inputs[0].shape.end(), out.shape.begin(), out.shape.end()) &&
                      std::equal(inputs[0].strides.begin(), inputs[0].strides.end(), out.strides.begin(),
                                 out.strides.end());
    for (size_t k = first_in_place_ ? 1 : 0; k < inputs.size(); ++k) {
      if (!direct) break;
      if (output_overlaps(out, compute_width, inputs[k], input_width)) direct = false;
    }
    if (!direct) first_in_place_ = false;
    if (direct) {
      data_ = out.data;
      direct_ = true;
    } else {
      // uint64_t words keep every compute type aligned.
      buffer_ = std::make_unique_for_overwrite<uint64_t[]>((n * compute_width + 7) / 8);
      data_ = reinterpret_cast<std::byte*>(buffer_.get());
    }
  }
  std::byte* data() const { return data_; }
  bool direct() const { return direct_; }
  // Whether the first operand already sits in the accumulator.
  bool first_in_place() const { return first_in_place_; }

 private:
  std::unique_ptr<uint64_t[]> buffer_;
  std::byte* data_ = nullptr;
  bool direct_ = false;
  bool first_in_place_ = false;
};

// Operands that a walk of the output would read crosswise (transposed
// views of dense tensors), each copied into its own row-major order with the
// Transpose kernel's tiles, so that the copy and the walk after it (one flat
// run) are split over the pool: read crosswise (the positional Add of a
// speech encoder over a convolution's channels-first output, token by
// token), one thread walks every axis.
class CrosswiseCopies {
 public:
  // `inputs` with each such operand replaced by its copy, and its entry of
  // `strides` by the copy's; `inputs` itself when there is none.
  EpResult<std::span<const Operand>> apply(std::string_view name, std::span<const Operand> inputs,
                                           std::span<AxisStrides> strides, std::span<const uint64_t> out_shape,
                                           size_t width) {
    const bool movable = width == 1 || width == 2 || width == 4 || width == 8 || width == 16;
    if (!movable || inputs.size() > kMaxSources) return inputs;
    // Only where the copy and the row-major walk after it run on the pool
    // (a walk of several axes does not): on one thread the two cost more
    // than the crosswise walk.
    if (element_count(out_shape) < grain::kFlatRun.min_work || process_task_pool().thread_count() < 2) return inputs;
    bool any = false;
    for (size_t k = 0; k < inputs.size(); ++k) {
      const Operand& in = inputs[k];
      const std::span<const int64_t> own[1] = {strides[k]};
      if (in.dense || !walks_crosswise(plan_runs(out_shape, own))) continue;
      const auto p = dense_permutation(in.shape, in.strides);
      if (!p) continue;
      if (!any) std::copy(inputs.begin(), inputs.end(), operands_.begin());
      any = true;
      const uint64_t bytes = p->count * width;
      // uint64_t words keep every element type aligned.
      rows_[k] = std::make_unique_for_overwrite<uint64_t[]>((bytes + 7) / 8);
      auto* dst = reinterpret_cast<std::byte*>(rows_[k].get());
      transpose_permute(std::span(in.data, bytes), std::span(dst, bytes), p->dense, p->perm, width);
      own_strides_[k] = ir::contiguous_strides(in.shape);
      Operand& copy = operands_[k];
      copy.data = dst;
      copy.strides = own_strides_[k];
      copy.dense = true;
      auto s = operand_strides(name, copy, out_shape);
      if (!s) return tl::unexpected(s.error());
      strides[k] = std::move(*s);
    }
    if (!any) return inputs;
    return std::span<const Operand>(operands_.data(), inputs.size());
  }

 private:
  std::array<Operand, kMaxSources> operands_;
  std::array<std::unique_ptr<uint64_t[]>, kMaxSources> rows_;
  std::array<std::vector<int64_t>, kMaxSources> own_strides_;
};

using Loop = void (*)(void* acc, const std::byte* src, int64_t stride, uint64_t n);

void run_source(std::span<const uint64_t> shape, std::span<const int64_t> strides, const Operand& in,
                size_t in_width, std::byte* acc, size_t acc_width, Loop loop) {
  const std::span<const int64_t> sources[1] = {strides};
  const RunPlan plan = plan_runs(shape, sources);
  for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t n) {
    loop(acc + pos * acc_width, in.data + off[0] * static_cast<int64_t>(in_width), inner[0], n);
  });
}

void store_result(const Output& out, size_t out_width, const std::byte* acc, size_t acc_width,
                  void (*store)(std::byte*, int64_t, const void*, uint64_t)) {
  const std::span<const int64_t> sources[1] = {out.strides};
  const RunPlan plan = plan_runs(out.shape, sources);
  for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t n) {
    store(out.data + off[0] * static_cast<int64_t>(out_width), inner[0], acc + pos * acc_width, n);
  });
}

// The shared n-ary frame. With `types_first` (the two-operand bodies) every
// further operand's type is checked before any operand is read.
EpResult<void> broadcast_body(std::string_view name, ArithmeticOp op, std::span<const Operand> inputs,
                              const Output& out, bool types_first) {
  const DataType dtype = inputs[0].dtype;
  const ArithLoops* loops = arith_loops(dtype);
  if (loops == nullptr) return tl::unexpected(unsupported_element_type_error(name, dtype));
  if (types_first) {
    for (size_t k = 1; k < inputs.size(); ++k) {
      if (inputs[k].dtype != dtype) return tl::unexpected(operand_dtype_error(name, inputs[k].dtype, dtype));
    }
  }
  // One entry per operand; the usual two or three sit on the stack.
  std::array<AxisStrides, 3> strides_inline;
  std::vector<AxisStrides> strides_heap(inputs.size() > strides_inline.size() ? inputs.size() : 0);
  const std::span<AxisStrides> strides = strides_heap.empty()
                                             ? std::span<AxisStrides>(strides_inline).first(inputs.size())
                                             : std::span<AxisStrides>(strides_heap);
  if (types_first) {
    for (const Operand& in : inputs) {
      if (auto ok = check_readable(in, dtype); !ok) return tl::unexpected(ok.error());
    }
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (!types_first) {
      if (k > 0 && inputs[k].dtype != dtype) {
        return tl::unexpected(operand_dtype_error(name, inputs[k].dtype, dtype));
      }
      if (auto ok = check_readable(inputs[k], dtype); !ok) return tl::unexpected(ok.error());
    }
    auto s = operand_strides(name, inputs[k], out.shape);
    if (!s) return tl::unexpected(s.error());
    strides[k] = std::move(*s);
  }
  if (auto ok = check_writable(out, dtype); !ok) return tl::unexpected(ok.error());

  const size_t sw = loops->storage_width;
  const size_t cw = loops->compute_width;
  CrosswiseCopies copies;
  auto copied = copies.apply(name, inputs, strides, out.shape, sw);
  if (!copied) return tl::unexpected(copied.error());
  const std::span<const Operand> operands = *copied;
  Accumulator acc(out, cw, sw == cw, operands, sw);
  const int code = static_cast<int>(op);
  size_t next = acc.first_in_place() ? 1 : 0;
  if (next == 0 && operands.size() >= 2) {
    // The first two operands meet in one pass over the output.
    const std::span<const int64_t> sources[2] = {strides[0], strides[1]};
    const RunPlan plan = plan_runs(out.shape, sources);
    const auto loop = loops->combine2[code];
    const int64_t w = static_cast<int64_t>(sw);
    for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t m) {
      loop(acc.data() + pos * cw, operands[0].data + off[0] * w, inner[0], operands[1].data + off[1] * w, inner[1], m);
    });
    next = 2;
  }
  for (size_t k = next; k < operands.size(); ++k) {
    run_source(out.shape, strides[k], operands[k], sw, acc.data(), cw, k == 0 ? loops->load : loops->combine[code]);
  }
  const uint64_t n = element_count(out.shape);
  if (op == ArithmeticOp::Mean && loops->divide != nullptr) loops->divide(acc.data(), n, operands.size());
  if (!acc.direct()) store_result(out, sw, acc.data(), cw, loops->store);
  return {};
}

bool is_numeric(DataType t) { return arith_loops(t) != nullptr; }

}  // namespace

PowVecLoop pow_vec_loop(double exponent) {
  struct Loops {
    PowVecLoop square, cube;
  };
  static const Loops chosen = []() -> Loops {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
      return {&pow_square_avx512, &pow_cube_avx512};
    if (__builtin_cpu_supports("avx2")) return {&pow_square_avx2, &pow_cube_avx2};
    // Elsewhere the library's powf element by element.
    return {+[](const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
              for (uint64_t i = 0; i < n; ++i) dst[i] = scalar(src[i], 2.0f);
            },
            +[](const float* src, float* dst, uint64_t n, float (*scalar)(float, float)) {
              for (uint64_t i = 0; i < n; ++i) dst[i] = scalar(src[i], 3.0f);
            }};
  }();
  if (exponent == 2.0) return chosen.square;
  if (exponent == 3.0) return chosen.cube;
  return nullptr;
}

namespace {

// Pow exponents of every numeric type become double precision.
// Inline for the usual scalar exponent.
EpResult<support::SmallVec<double, 8>> pow_exponent_as_f64(const Operand& exponent) {
  if (exponent.invalid) return tl::unexpected(*exponent.invalid);
  const ArithLoops* loops = arith_loops(exponent.dtype);
  if (loops == nullptr) {
    return tl::unexpected(EpError::kernel_failed(fmt::format("Pow: unsupported exponent dtype {}", exponent.dtype)));
  }
  support::SmallVec<double, 8> values(element_count(exponent.shape));
  const std::span<const int64_t> sources[1] = {exponent.strides};
  const RunPlan plan = plan_runs(exponent.shape, sources);
  const int64_t w = static_cast<int64_t>(loops->storage_width);
  for_each_run(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t n) {
    loops->to_f64(values.data() + pos, exponent.data + off[0] * w, inner[0], n);
  });
  return values;
}

void copy_loop_1(void* acc, const std::byte* src, int64_t stride, uint64_t n) {
  copy_elements(1, static_cast<std::byte*>(acc), 1, src, stride, n);
}
void copy_loop_2(void* acc, const std::byte* src, int64_t stride, uint64_t n) {
  copy_elements(2, static_cast<std::byte*>(acc), 1, src, stride, n);
}
void copy_loop_4(void* acc, const std::byte* src, int64_t stride, uint64_t n) {
  copy_elements(4, static_cast<std::byte*>(acc), 1, src, stride, n);
}
void copy_loop_8(void* acc, const std::byte* src, int64_t stride, uint64_t n) {
  copy_elements(8, static_cast<std::byte*>(acc), 1, src, stride, n);
}
Loop copy_loop(size_t width) {
  switch (width) {
    case 1: return &copy_loop_1;
    case 2: return &copy_loop_2;
    case 4: return &copy_loop_4;
    default: return &copy_loop_8;
  }
}

void store_copy_1(std::byte* dst, int64_t stride, const void* acc, uint64_t n) {
  copy_elements(1, dst, stride, static_cast<const std::byte*>(acc), 1, n);
}
void store_copy_2(std::byte* dst, int64_t stride, const void* acc, uint64_t n) {
  copy_elements(2, dst, stride, static_cast<const std::byte*>(acc), 1, n);
}
void store_copy_4(std::byte* dst, int64_t stride, const void* acc, uint64_t n) {
  copy_elements(4, dst, stride, static_cast<const std::byte*>(acc), 1, n);
}
void store_copy_8(std::byte* dst, int64_t stride, const void* acc, uint64_t n) {
  copy_elements(8, dst, stride, static_cast<const std::byte*>(acc), 1, n);
}
auto store_copy(size_t width) -> void (*)(std::byte*, int64_t, const void*, uint64_t) {
  switch (width) {
    case 1: return &store_copy_1;
    case 2: return &store_copy_2;
    case 4: return &store_copy_4;
    default: return &store_copy_8;
  }
}

}  // namespace

EpResult<void> variadic_broadcast(ArithmeticOp op, std::span<const Operand> inputs, const Output& output) {
  return broadcast_body(arithmetic_op_name(op), op, inputs, output, /*types_first=*/false);
}

EpResult<void> add_broadcast(std::span<const Operand> inputs, const Output& output) {
  return broadcast_body("Add", ArithmeticOp::Sum, inputs.first(2), output, /*types_first=*/true);
}

EpResult<void> pow_broadcast(std::span<const Operand> inputs, const Output& out) {
  const Operand& base = inputs[0];
  const Operand& exponent = inputs[1];
  const ArithLoops* loops = arith_loops(base.dtype);
  if (loops == nullptr) return tl::unexpected(unsupported_element_type_error("Pow", base.dtype));
  if (out.dtype != base.dtype) return tl::unexpected(EpError::kernel_failed("Pow: output dtype must match base dtype"));
  if (auto ok = check_readable(base, base.dtype); !ok) return tl::unexpected(ok.error());
  auto e = pow_exponent_as_f64(exponent);
  if (!e) return tl::unexpected(e.error());
  auto base_strides = operand_strides("Pow", base, out.shape);
  if (!base_strides) return tl::unexpected(base_strides.error());
  if (auto s = operand_strides("Pow", exponent, out.shape); !s) return tl::unexpected(s.error());
  if (auto ok = check_writable(out, base.dtype); !ok) return tl::unexpected(ok.error());

  const size_t sw = loops->storage_width;
  Accumulator acc(out, sw, true, inputs.first(1), sw);
  // Float32 squares (unfused layer norms) and cubes (the tanh form of
  // Gelu) in vector lanes, with powf's bits, reading the base where it lies.
  const PowVecLoop vec =
      base.dtype == DataType::Float32 && e->size() == 1 ? pow_vec_loop((*e)[0]) : PowVecLoop{nullptr};
  if (vec != nullptr) {
    // The library function itself: pow(x, 2.0f) written out would be folded
    // into x * x, whose bits differ from powf's.
    float (*const scalar)(float, float) = &::powf;
    auto* dst = reinterpret_cast<float*>(acc.data());
    if (acc.first_in_place()) {
      split_flat_run(element_count(out.shape), 1,
                     [&](uint64_t first, uint64_t end) { vec(dst + first, dst + first, end - first, scalar); });
    } else {
      const std::span<const int64_t> sources[1] = {*base_strides};
      const RunPlan plan = plan_runs(out.shape, sources);
      for_each_run_split(plan, [&](uint64_t pos, const auto& off, const auto& inner, uint64_t n) {
        const std::byte* src = base.data + off[0] * static_cast<int64_t>(sw);
        if (inner[0] == 1) {
          vec(reinterpret_cast<const float*>(src), dst + pos, n, scalar);
        } else {
          copy_elements(sw, reinterpret_cast<std::byte*>(dst + pos), 1, src, inner[0], n);
          vec(dst + pos, dst + pos, n, scalar);
        }
      });
    }
    if (!acc.direct()) store_result(out, sw, acc.data(), sw, store_copy(sw));
    return {};
  }
  // The exponent is indexed in its gathered row-major copy; its shape
  // broadcasts, as operand_strides found above.
  auto exp_rm = broadcast_strides(exponent.shape, out.shape);
  if (!exp_rm) return tl::unexpected(exp_rm.error());
  if (!acc.first_in_place()) run_source(out.shape, *base_strides, base, sw, acc.data(), sw, copy_loop(sw));
  const std::vector<int64_t> exp_strides(exp_rm->begin(), exp_rm->end());
  const std::span<const int64_t> sources[1] = {exp_strides};
  const RunPlan plan = plan_runs(out.shape, sources);
  auto pow_run = [&](uint64_t pos, const auto& off, const auto& inner, uint64_t n) {
    loops->pow(acc.data() + pos * sw, e->data() + off[0], inner[0], n);
  };
  // Each element's power is the same whichever range holds it; a flat run
  // splits by the heavier rule of the library's powf.
  if (plan.count > 0 && plan.extents.size() == 1 && plan.extents[0] >= grain::kLibraryPow.min_work &&
      !in_task_body()) {
    const int64_t step = plan.strides[0][0];
    parallel_for(plan.extents[0], grain::kLibraryPow.chunk, 1, [&](uint64_t first, uint64_t end) {
      const uint64_t begin = first * grain::kLibraryPow.chunk;
      const uint64_t stop = std::min(end * grain::kLibraryPow.chunk, plan.extents[0]);
      const std::array<int64_t, kMaxSources> off{step * static_cast<int64_t>(begin)};
      pow_run(begin, off, plan.strides[0], stop - begin);
    });
  } else {
    for_each_run_split(plan, pow_run);
  }
  if (!acc.direct()) store_result(out, sw, acc.data(), sw, store_copy(sw));
  return {};
}

EpResult<void> arithmetic_compute(ArithmeticOp op, std::span<const Operand> inputs, std::span<const Output> outputs) {
  const std::string_view name = arithmetic_op_name(op);
  const bool binary = static_cast<uint8_t>(op) < 4;
  const Arity arity{binary ? 2u : 1u, binary ? 2u : std::numeric_limits<size_t>::max()};
  if (auto ok = check_arity(name, arity, inputs.size(), outputs.size()); !ok) return ok;
  const DataType dtype = inputs[0].dtype;
  const Output& out = outputs[0];
  switch (op) {
    case ArithmeticOp::Sum:
    case ArithmeticOp::Mean:
      if (!is_float(dtype)) return tl::unexpected(unsupported_element_type_error(name, dtype));
      // A two-operand Sum is the first operand plus the second: Add's flat
      // loops give the same bits.
      if (op == ArithmeticOp::Sum && inputs.size() == 2 &&
          (binary_same_shape_path(op, inputs, out) || binary_strided_path(op, inputs, out) ||
           binary_transposed_scalar_path(op, inputs, out)))
        return {};
      return variadic_broadcast(op, inputs, out);
    case ArithmeticOp::Pow:
      if (!is_numeric(dtype)) return tl::unexpected(unsupported_element_type_error(name, dtype));
      return pow_broadcast(inputs, out);
    case ArithmeticOp::Sub:
    case ArithmeticOp::Mul:
    case ArithmeticOp::Div:
      if (binary_same_shape_path(op, inputs, out) || binary_strided_path(op, inputs, out) ||
          binary_transposed_scalar_path(op, inputs, out))
        return {};
      [[fallthrough]];
    case ArithmeticOp::Min:
    case ArithmeticOp::Max:
      if (!is_numeric(dtype)) return tl::unexpected(unsupported_element_type_error(name, dtype));
      return variadic_broadcast(op, inputs, out);
  }
  return tl::unexpected(unsupported_element_type_error(name, dtype));
}

EpResult<void> add_compute(std::span<const Operand> inputs, std::span<const Output> outputs) {
  if (inputs.size() != 2 || outputs.size() != 1)
    if (auto ok = check_arity("Add", {2, 2}, inputs.size(), outputs.size()); !ok) return ok;
  const Output& out = outputs[0];
  if (binary_same_shape_path(ArithmeticOp::Sum, inputs, out) || binary_strided_path(ArithmeticOp::Sum, inputs, out) ||
      binary_transposed_scalar_path(ArithmeticOp::Sum, inputs, out)) {
    return {};
  }
  if (!is_numeric(inputs[0].dtype)) return tl::unexpected(unsupported_element_type_error("Add", inputs[0].dtype));
  return add_broadcast(inputs, out);
}

}  // namespace ostrel::cpu::ew
