// ArgMax and ArgMin: the Int64 index of the largest or smallest element of
// every line along one axis. Values are compared in a type that orders them
// exactly as their own type does (half types widened to single precision,
// signed integers to Int64, unsigned to Uint64), so four loop instances
// serve twelve element types. Floating comparisons are IEEE: a NaN never
// replaces the best and is never replaced when it comes first; -0 equals +0.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.h"
#include "ostrel/ep_cpu/kernels/reduction/reduction.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

struct ArgReduceAttrs {
  int64_t axis = 0;
  bool is_min = false;
  bool keepdims = true;
  bool select_last_index = false;
};

// The lines of `values` along `axis`; indices in row-major order of the
// shape with the axis removed.
template <typename T>
std::vector<int64_t> arg_lines(std::span<const T> values, uint64_t outer, uint64_t len, uint64_t inner,
                               const ArgReduceAttrs& a) {
  std::vector<int64_t> result;
  if (outer == 0 || inner == 0) return result;
  result.reserve(outer * inner);
  for (uint64_t o = 0; o < outer; ++o) {
    const T* block = values.data() + o * len * inner;
    for (uint64_t i = 0; i < inner; ++i) {
      uint64_t best = 0;
      for (uint64_t t = 1; t < len; ++t) {
        const T c = block[t * inner + i];
        const T b = block[best * inner + i];
        bool take;
        if (a.is_min) {
          take = a.select_last_index ? c <= b : c < b;
        } else {
          take = a.select_last_index ? c >= b : c > b;
        }
        if (take) best = t;
      }
      result.push_back(static_cast<int64_t>(best));
    }
  }
  return result;
}

// Contiguous Float32 lines: the vector row loops, which settle on the same
// position as the scan above.
std::vector<int64_t> arg_rows_f32(std::span<const float> values, uint64_t outer, uint64_t len,
                                  const ArgReduceAttrs& a) {
  const reduction::RowLoops& loops = reduction::row_loops();
  const auto row = a.is_min ? loops.arg_min : loops.arg_max;
  std::vector<int64_t> result(outer);
  // Long inputs share their lines out over the pool, as the flat passes do;
  // each line is still scanned in one pass by one thread, so the indices
  // do not depend on the split.
  split_flat_run(outer, len, [&](uint64_t first, uint64_t end) {
    for (uint64_t o = first; o < end; ++o) {
      const float* line = values.data() + o * len;
      result[o] = line[0] != line[0] ? 0 : static_cast<int64_t>(row(line, len, a.select_last_index));
    }
  });
  return result;
}

// Float32 lines at stride `inner`: the lines of one outer block are scanned
// side by side, each comparing with its best value so far, as the scan
// above does.
std::vector<int64_t> arg_columns_f32(std::span<const float> values, uint64_t outer, uint64_t len, uint64_t inner,
                                     const ArgReduceAttrs& a) {
  const reduction::RowLoops& loops = reduction::row_loops();
  const auto step = a.is_min ? loops.arg_min_step : loops.arg_max_step;
  std::vector<int64_t> result(outer * inner, 0);
  // Outer blocks split over the pool, each group with best values of its own.
  split_flat_run(outer, len * inner, [&](uint64_t first, uint64_t end) {
    std::vector<float> best(inner);
    for (uint64_t o = first; o < end; ++o) {
      const float* block = values.data() + o * len * inner;
      int64_t* index = result.data() + o * inner;
      std::copy(block, block + inner, best.begin());
      for (uint64_t t = 1; t < len; ++t)
        step(block + t * inner, best.data(), index, inner, static_cast<int64_t>(t), a.select_last_index);
    }
  });
  return result;
}

template <typename To, typename From>
std::vector<To> widen(const std::vector<From>& v) {
  std::vector<To> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if constexpr (std::is_same_v<From, support::Float16> || std::is_same_v<From, support::BFloat16>) {
      out[i] = v[i].to_f32();
    } else {
      out[i] = static_cast<To>(v[i]);
    }
  }
  return out;
}

// The input's values in one of the four comparison types.
struct Values {
  std::span<const float> borrowed;  // a contiguous Float32 input, read in place
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<int64_t> i64;
  std::vector<uint64_t> u64;
  enum { F32, F64, I64, U64 } kind = F32;
};

EpResult<Values> read_values(std::string_view op, const TensorView& x) {
  Values v;
  auto fail = [](const ep::EpError& e) { return tl::unexpected(e); };
  switch (x.dtype) {
    case DataType::Float32: {
      if (x.is_contiguous()) {
        auto span = ep::kernel_input_f32(x);
        if (span) {
          v.borrowed = *span;
          return v;
        }
      }
      auto r = x.values_f32();
      if (!r) return fail(r.error());
      v.f32 = std::move(*r);
      v.borrowed = v.f32;
      return v;
    }
    case DataType::Float16: {
      auto r = x.values_f16();
      if (!r) return fail(r.error());
      v.f32 = widen<float>(*r);
      v.borrowed = v.f32;
      return v;
    }
    case DataType::BFloat16: {
      auto r = x.values_bf16();
      if (!r) return fail(r.error());
      v.f32 = widen<float>(*r);
      v.borrowed = v.f32;
      return v;
    }
    case DataType::Float64: {
      auto r = x.values_f64();
      if (!r) return fail(r.error());
      v.f64 = std::move(*r);
      v.kind = Values::F64;
      return v;
    }
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64: {
      v.kind = Values::I64;
      if (x.dtype == DataType::Int8) {
        auto r = x.values_i8();
        if (!r) return fail(r.error());
        v.i64 = widen<int64_t>(*r);
      } else if (x.dtype == DataType::Int16) {
        auto r = x.values_i16();
        if (!r) return fail(r.error());
        v.i64 = widen<int64_t>(*r);
      } else if (x.dtype == DataType::Int32) {
        auto r = x.values_i32();
        if (!r) return fail(r.error());
        v.i64 = widen<int64_t>(*r);
      } else {
        auto r = x.values_i64();
        if (!r) return fail(r.error());
        v.i64 = std::move(*r);
      }
      return v;
    }
    case DataType::Uint8:
    case DataType::Uint16:
    case DataType::Uint32:
    case DataType::Uint64: {
      v.kind = Values::U64;
      if (x.dtype == DataType::Uint8) {
        auto r = x.values_u8(DataType::Uint8);
        if (!r) return fail(r.error());
        v.u64 = widen<uint64_t>(*r);
      } else if (x.dtype == DataType::Uint16) {
        auto r = x.values_u16();
        if (!r) return fail(r.error());
        v.u64 = widen<uint64_t>(*r);
      } else if (x.dtype == DataType::Uint32) {
        auto r = x.values_u32();
        if (!r) return fail(r.error());
        v.u64 = widen<uint64_t>(*r);
      } else {
        auto r = x.values_u64();
        if (!r) return fail(r.error());
        v.u64 = std::move(*r);
      }
      return v;
    }
    default: return tl::unexpected(ep::unsupported_element_type_error(op, x.dtype));
  }
}

class ArgReduceKernel final : public FrontEndKernel<ArgReduceKernel> {
 public:
  explicit ArgReduceKernel(ArgReduceAttrs attrs) : attrs_(attrs) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    const std::string_view op = attrs_.is_min ? "ArgMin" : "ArgMax";
    if (auto r = check_arity(op, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    if (outputs[0].dtype != DataType::Int64) return ep::kernel_failed(fmt::format("{}: output must be Int64", op));
    const TensorView& x = inputs[0];
    auto values = read_values(op, x);
    if (!values) return tl::unexpected(values.error());
    const auto rank = static_cast<int64_t>(x.shape.size());
    const int64_t axis = attrs_.axis < 0 ? attrs_.axis + rank : attrs_.axis;
    if (axis < 0 || axis >= rank) return ep::kernel_failed(fmt::format("{}: axis out of range", op));
    const auto a = static_cast<size_t>(axis);
    const uint64_t len = x.shape[a];
    if (len == 0) return ep::kernel_failed(fmt::format("{}: reduced axis must be non-empty", op));
    uint64_t outer = 1, inner = 1;
    for (size_t d = 0; d < a; ++d) outer *= x.shape[d];
    for (size_t d = a + 1; d < x.shape.size(); ++d) inner *= x.shape[d];
    std::vector<int64_t> idx;
    switch (values->kind) {
      case Values::F32:
        idx = inner == 1 ? arg_rows_f32(values->borrowed, outer, len, attrs_)
                         : arg_columns_f32(values->borrowed, outer, len, inner, attrs_);
        break;
      case Values::F64: idx = arg_lines<double>(values->f64, outer, len, inner, attrs_); break;
      case Values::I64: idx = arg_lines<int64_t>(values->i64, outer, len, inner, attrs_); break;
      case Values::U64: idx = arg_lines<uint64_t>(values->u64, outer, len, inner, attrs_); break;
    }
    std::vector<uint8_t> bytes(idx.size() * sizeof(int64_t));
    if (!idx.empty()) std::memcpy(bytes.data(), idx.data(), bytes.size());
    return write_output_bytes(outputs[0], bytes);
  }

  const ArgReduceAttrs& attrs() const { return attrs_; }

 private:
  ArgReduceAttrs attrs_;
};

template <bool IsMin>
EpResult<std::unique_ptr<ep::Kernel>> build_arg_reduce_kernel(const KernelBuildArgs& args) {
  ArgReduceAttrs a;
  a.axis = int_attribute(args.node, "axis").value_or(0);
  a.is_min = IsMin;
  a.keepdims = int_attribute(args.node, "keepdims").value_or(1) != 0;
  a.select_last_index = flag_attribute(args.node, "select_last_index");
  return std::unique_ptr<ep::Kernel>(std::make_unique<ArgReduceKernel>(a));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> argmax_kernel_factory() {
  return make_front_end_factory(build_arg_reduce_kernel<false>, 1);
}
std::unique_ptr<ep::KernelFactory> argmin_kernel_factory() {
  return make_front_end_factory(build_arg_reduce_kernel<true>, 1);
}

}  // namespace ostrel::cpu
