// CumSum and CumProd: every element replaced by the running sum or product
// along one axis, inclusive or exclusive, forward or reverse. Float16 and
// BFloat16 keep the running value in single precision and round only what
// they store; integers wrap.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/reduction/reduction.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

struct CumulativeFlags {
  bool exclusive = false;
  bool reverse = false;
  bool product = false;
};

// Element type T, running value A, and how the two convert.
template <typename T>
struct Scan {
  using Acc = T;
  static Acc widen(T v) { return v; }
  static T narrow(Acc v) { return v; }
  static Acc combine(Acc a, Acc b, bool product) {
    if constexpr (std::is_integral_v<T>) {
      // Unsigned arithmetic wraps instead of overflowing.
      using U = std::make_unsigned_t<T>;
      return static_cast<T>(product ? static_cast<U>(a) * static_cast<U>(b) : static_cast<U>(a) + static_cast<U>(b));
    } else {
      return product ? a * b : a + b;
    }
  }
};
template <>
struct Scan<support::Float16> {
  using Acc = float;
  static Acc widen(support::Float16 v) { return v.to_f32(); }
  static support::Float16 narrow(Acc v) { return support::Float16::from_f32(v); }
  static Acc combine(Acc a, Acc b, bool product) { return product ? a * b : a + b; }
};
template <>
struct Scan<support::BFloat16> {
  using Acc = float;
  static Acc widen(support::BFloat16 v) { return v.to_f32(); }
  static support::BFloat16 narrow(Acc v) { return support::BFloat16::from_f32(v); }
  static Acc combine(Acc a, Acc b, bool product) { return product ? a * b : a + b; }
};

// Scans lines (o, w) for o in [o0, o1) and w in [w0, w1); `dst` may be
// `src` itself, since each element is read before it is written.
template <typename T>
void scan_block(const T* src, T* dst, uint64_t len, uint64_t inner, uint64_t o0, uint64_t o1, uint64_t w0,
                uint64_t w1, const CumulativeFlags& f) {
  using S = Scan<T>;
  using Acc = typename S::Acc;
  // Flags as locals: stores through dst could otherwise alias them.
  const bool exclusive = f.exclusive, reverse = f.reverse, product = f.product;
  const Acc identity = product ? Acc(1) : Acc(0);
  auto step = [&](Acc& a, const T* in, T* out) {
    const Acc v = S::widen(*in);
    if (exclusive) {
      *out = S::narrow(a);
      a = S::combine(a, v, product);
    } else {
      a = S::combine(a, v, product);
      *out = S::narrow(a);
    }
  };
  if (inner == 1) {
    for (uint64_t o = o0; o < o1; ++o) {
      Acc a = identity;
      const T* line_in = src + o * len;
      T* line_out = dst + o * len;
      if (reverse) {
        for (uint64_t t = len; t-- > 0;) step(a, line_in + t, line_out + t);
      } else {
        for (uint64_t t = 0; t < len; ++t) step(a, line_in + t, line_out + t);
      }
    }
    return;
  }
  // One running value per line, advanced a whole row of the block at a time,
  // so a scan along an outer axis reads memory in order.
  std::vector<Acc> acc(w1 - w0);
  Acc* __restrict ap = acc.data();
  for (uint64_t o = o0; o < o1; ++o) {
    std::fill(acc.begin(), acc.end(), identity);
    for (uint64_t k = 0; k < len; ++k) {
      const uint64_t row = (o * len + (reverse ? len - 1 - k : k)) * inner;
      for (uint64_t w = w0; w < w1; ++w) step(ap[w - w0], src + row + w, dst + row + w);
    }
  }
}

// Below this many elements a scan runs on the calling thread.
constexpr uint64_t kParallelMinElements = grain::kStream.min_work;
constexpr uint64_t kChunkElements = grain::kStream.chunk;

// Lines are independent: large scans are split over the task pool by outer
// blocks, or by columns when there is one outer block. Each line is scanned
// whole by one task, so results do not depend on the split.
template <typename T>
void scan_lines(const T* src, T* dst, std::span<const uint64_t> dims, size_t axis, const CumulativeFlags& f) {
  uint64_t outer = 1, inner = 1;
  for (size_t a = 0; a < axis; ++a) outer *= dims[a];
  for (size_t a = axis + 1; a < dims.size(); ++a) inner *= dims[a];
  const uint64_t len = dims[axis];
  if (outer == 0 || len == 0 || inner == 0) return;
  const uint64_t n = outer * len * inner;
  if (n < kParallelMinElements || (outer == 1 && inner == 1)) {
    return scan_block(src, dst, len, inner, 0, outer, 0, inner, f);
  }
  if (outer > 1) {
    const uint64_t chunk = std::max<uint64_t>(1, kChunkElements / (len * inner));
    parallel_for(outer, chunk, [&](uint64_t first, uint64_t end) {
      scan_block(src, dst, len, inner, first * chunk, std::min(end * chunk, outer), 0, inner, f);
    });
    return;
  }
  const uint64_t chunk = std::max<uint64_t>(64, kChunkElements / len);
  parallel_for(inner, chunk, [&](uint64_t first, uint64_t end) {
    scan_block(src, dst, len, inner, 0, 1, first * chunk, std::min(end * chunk, inner), f);
  });
}

// Whether the scan may go straight from the input's memory into the
// output's: both contiguous on the host, of one element count, and either
// the same memory or none shared. Every check has passed by then, so a
// failure cannot leave the output half written.
template <typename T>
bool direct_scan(const TensorView& x, const TensorViewMut& out) {
  if (!x.is_contiguous() || !out.is_contiguous() || !x.check_access() || !out.check_access()) return false;
  const auto n = x.checked_numel();
  if (!n || out.checked_numel() != n) return false;
  const auto src = reinterpret_cast<uintptr_t>(x.base());
  const auto dst = reinterpret_cast<uintptr_t>(out.base());
  const uint64_t bytes = *n * sizeof(T);
  return src == dst || src + bytes <= dst || dst + bytes <= src;
}

template <typename T, typename Read, typename Write>
EpResult<void> cumulative_body(const TensorView& x, const TensorViewMut& out, size_t axis, const CumulativeFlags& f,
                               Read read, Write write) {
  if (direct_scan<T>(x, out)) {
    scan_lines<T>(x.base_as<T>(), out.base_as<T>(), x.shape, axis, f);
    return {};
  }
  auto values = (x.*read)();
  if (!values) return tl::unexpected(values.error());
  scan_lines<T>(values->data(), values->data(), x.shape, axis, f);
  return (out.*write)(std::span<const T>(*values));
}

EpResult<void> compute_cumulative(std::string_view op, std::span<const TensorView> inputs,
                                  std::span<TensorViewMut> outputs, const CumulativeFlags& f) {
  if (inputs.size() != 2) return tl::unexpected(input_count_error(op, 2, 2, inputs.size()));
  if (outputs.empty()) return tl::unexpected(output_count_error(op, 1, 0));
  const TensorView& x = inputs[0];
  const TensorViewMut& out = outputs[0];
  auto axes = ep::index_tensor_to_i64(inputs[1]);
  if (!axes) return tl::unexpected(axes.error());
  if (axes->size() != 1) return ep::kernel_failed(fmt::format("{}: axis must contain exactly one element", op));
  const auto rank = static_cast<int64_t>(x.shape.size());
  int64_t axis = (*axes)[0];
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return ep::kernel_failed(fmt::format("{}: axis out of range", op));
  if (out.dtype != x.dtype) return ep::kernel_failed(fmt::format("{}: output dtype must match input", op));
  const auto a = static_cast<size_t>(axis);
  switch (x.dtype) {
    case DataType::Float32:
      return cumulative_body<float>(x, out, a, f, &TensorView::values_f32, &TensorViewMut::write_f32);
    case DataType::Float64:
      return cumulative_body<double>(x, out, a, f, &TensorView::values_f64, &TensorViewMut::write_f64);
    case DataType::Float16:
      return cumulative_body<support::Float16>(x, out, a, f, &TensorView::values_f16, &TensorViewMut::write_f16);
    case DataType::BFloat16:
      return cumulative_body<support::BFloat16>(x, out, a, f, &TensorView::values_bf16, &TensorViewMut::write_bf16);
    case DataType::Int32:
      return cumulative_body<int32_t>(x, out, a, f, &TensorView::values_i32, &TensorViewMut::write_i32);
    case DataType::Int64:
      return cumulative_body<int64_t>(x, out, a, f, &TensorView::values_i64, &TensorViewMut::write_i64);
    case DataType::Uint32:
      return cumulative_body<uint32_t>(x, out, a, f, &TensorView::values_u32, &TensorViewMut::write_u32);
    case DataType::Uint64:
      return cumulative_body<uint64_t>(x, out, a, f, &TensorView::values_u64, &TensorViewMut::write_u64);
    default: return ep::kernel_failed(fmt::format("{}: unsupported dtype {}", op, x.dtype));
  }
}

class CumulativeKernel final : public FrontEndKernel<CumulativeKernel> {
 public:
  CumulativeKernel(std::string_view op, CumulativeFlags flags) : op_(op), flags_(flags) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return compute_cumulative(op_, inputs, outputs, flags_);
  }

  bool exclusive() const { return flags_.exclusive; }
  bool reverse() const { return flags_.reverse; }

 private:
  std::string_view op_;  // a literal
  CumulativeFlags flags_;
};

template <bool Product>
EpResult<std::unique_ptr<ep::Kernel>> build_cumulative_kernel(const KernelBuildArgs& args) {
  CumulativeFlags f{flag_attribute(args.node, "exclusive"), flag_attribute(args.node, "reverse"), Product};
  return std::unique_ptr<ep::Kernel>(std::make_unique<CumulativeKernel>(Product ? "CumProd" : "CumSum", f));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> cumsum_kernel_factory() {
  return make_front_end_factory(build_cumulative_kernel<false>, 14);
}
std::unique_ptr<ep::KernelFactory> cumprod_kernel_factory() {
  return make_front_end_factory(build_cumulative_kernel<true>, 26);
}

}  // namespace ostrel::cpu
