// InstanceNormalization and GroupNormalization: every normalised group is
// one contiguous run of X; its mean and population variance are summed in
// element order in the path's arithmetic type (single precision for the
// 32- and 16-bit floats, double for Float64), so groups may run on the task
// pool without changing any bit.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/typed_io.h"
#include "ostrel/ep_cpu/kernels/normalization/norm_common.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

// The values of `view` in the arithmetic type A of the element type T.
template <typename T, typename A>
EpResult<std::vector<A>> read_as(const TensorView& view) {
  auto values = read_values<T>(view);
  if (!values) return tl::unexpected(values.error());
  if constexpr (std::is_same_v<T, A>) {
    return std::move(*values);
  } else {
    std::vector<A> out(values->size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = (*values)[i].to_f32();
    return out;
  }
}

template <typename T, typename A>
EpResult<void> write_as(const TensorViewMut& out, const std::vector<A>& y) {
  if constexpr (std::is_same_v<T, A>) {
    return write_values<T>(out, y);
  } else {
    std::vector<T> values(y.size());
    for (size_t i = 0; i < y.size(); ++i) values[i] = T::from_f32(y[i]);
    return write_values<T>(out, values);
  }
}

EpResult<void> expect_shape_1d(std::string_view op, std::string_view name, const TensorView& v, uint64_t n) {
  if (v.shape.size() != 1 || v.shape[0] != n)
    return ep::kernel_failed(fmt::format("{}: {} must have shape [{}], got {}", op, name, n, shape_text(v.shape)));
  return {};
}

// Elements applied between two bursts of fetches of the next rows.
constexpr uint64_t kApplyPiece = 256;
// The largest set of groups whose successor is fetched ahead: two sets and
// their outputs stay within a 1 MiB second-level cache.
constexpr uint64_t kFetchSetElements = uint64_t{1} << 16;

// Normalises `groups` runs of `size` elements of x into y; affine(g, e)
// gives the scale and bias index of element e of group g, constant over
// runs of `run` elements (a channel) that start at multiples of `run`.
template <typename A, typename Index>
void normalize_groups(std::span<const A> x, std::span<A> y, uint64_t groups, uint64_t size, uint64_t run, A epsilon,
                      const std::vector<A>& scale, const std::vector<A>& bias, const Index& affine) {
  if constexpr (std::is_same_v<A, float>) {
    // Up to sixteen groups side by side, so that their dependent additions
    // overlap (each group's sums still run in element order); one block of
    // groups per pool thread.
    const float fn = static_cast<float>(size);
    const norm::RowKernels& k = norm::row_kernels();
    norm::for_balanced_row_blocks(groups, size, [&](uint64_t first, uint64_t end) {
      for (uint64_t g = first; g < end;) {
        float mu[norm::kStatGroupRows], rho[norm::kStatGroupRows];
        const uint64_t count = norm::row_group_stats(x.data() + g * size, size, end - g, fn, epsilon, mu, rho);
        // The next set's rows are fetched while this set is applied (the
        // same offset of the row `count` rows on), so that its statistics
        // read them from the cache instead of waiting on sixteen streams;
        // larger sets would only push this one's data out of the cache.
        const uint64_t next_rows = count * size <= kFetchSetElements ? std::min(count, end - g - count) : 0;
        for (uint64_t r = 0; r < count; ++r) {
          const float* xs = x.data() + (g + r) * size;
          float* ys = y.data() + (g + r) * size;
          const float* ahead = r < next_rows ? xs + count * size : nullptr;
          for (uint64_t e0 = 0; e0 < size; e0 += run) {
            const uint64_t a = affine(g + r, e0);
            for (uint64_t p = e0; p < e0 + run; p += kApplyPiece) {
              const uint64_t len = std::min(kApplyPiece, e0 + run - p);
              if (ahead != nullptr)
                for (uint64_t l = 0; l < len; l += 16) __builtin_prefetch(ahead + p + l);
              k.channel_apply(xs + p, ys + p, len, mu[r], rho[r], scale[a], bias[a]);
            }
          }
        }
        g += count;
      }
    });
    return;
  }
  norm::for_row_blocks(groups, size, [&](uint64_t first, uint64_t end) {
    for (uint64_t g = first; g < end; ++g) {
      const A* xs = x.data() + g * size;
      A* ys = y.data() + g * size;
      A sum = 0;
      for (uint64_t e = 0; e < size; ++e) sum += xs[e];
      const A mean = sum / static_cast<A>(size);
      A sq = 0;
      for (uint64_t e = 0; e < size; ++e) {
        const A d = xs[e] - mean;
        sq += d * d;
      }
      const A var = sq / static_cast<A>(size);
      const A inv = A(1) / std::sqrt(epsilon + var);
      // The affine index is constant over each channel's run of `run` elements.
      for (uint64_t e0 = 0; e0 < size; e0 += run) {
        const uint64_t k = affine(g, e0);
        const A sc = scale[k], bi = bias[k];
        for (uint64_t e = e0; e < e0 + run; ++e) ys[e] = sc * (inv * (xs[e] - mean)) + bi;
      }
    }
  });
}

// Runs `body(x, y)` over X's values and Y's storage in the arithmetic type:
// a contiguous Float32 X is read in place and a contiguous Float32 Y apart
// from it is written in place; every other case goes through copies.
template <typename T, typename A, typename Body>
EpResult<void> with_values(const TensorView& x, const TensorViewMut& out, const Body& body) {
  if constexpr (std::is_same_v<T, float>) {
    if (x.is_contiguous() && out.is_contiguous() && out.dtype == ir::DataType::Float32 &&
        ep::is_host_addressable(x.device) && ep::is_host_addressable(out.device)) {
      auto in = contiguous_input_span(x);
      auto dst = contiguous_output_span(out);
      if (in && dst && dst->size() == in->size()) {
        const auto* src = reinterpret_cast<const std::byte*>(in->data());
        const bool apart = dst->data() + dst->size() <= src || src + in->size() <= dst->data();
        if (apart) {
          body(std::span<const float>(reinterpret_cast<const float*>(src), in->size() / 4),
               std::span<float>(reinterpret_cast<float*>(dst->data()), dst->size() / 4));
          return {};
        }
      }
    }
  }
  auto xv = read_as<T, A>(x);
  if (!xv) return tl::unexpected(xv.error());
  std::vector<A> y(xv->size(), A(0));
  body(std::span<const A>(*xv), std::span<A>(y));
  return write_as<T, A>(out, y);
}

class InstanceNormKernel final : public FrontEndKernel<InstanceNormKernel> {
 public:
  explicit InstanceNormKernel(float epsilon) : epsilon_(epsilon) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    static constexpr std::string_view kOp = "InstanceNormalization";
    if (auto r = check_arity(kOp, Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    return dispatch_float_type(kOp, inputs[0].dtype, [&](auto tag) -> EpResult<void> {
      using T = typename decltype(tag)::type;
      using A = std::conditional_t<std::is_same_v<T, double>, double, float>;
      const TensorView& x = inputs[0];
      if (x.shape.size() < 3)
        return ep::kernel_failed("InstanceNormalization: X must have rank at least 3 (N,C,spatial...)");
      if (outputs[0].shape != x.shape)
        return ep::kernel_failed(fmt::format("{}: output shape {} must match X shape {}", kOp,
                                             shape_text(outputs[0].shape), shape_text(x.shape)));
      const uint64_t n = x.shape[0], c = x.shape[1];
      const uint64_t s = norm::extent_product(x.shape, 2, x.shape.size());
      if (c == 0 || s == 0)
        return ep::kernel_failed("InstanceNormalization: channel and spatial dimensions must be non-empty");
      for (size_t i : {1, 2})
        if (inputs[i].dtype != x.dtype) return tl::unexpected(operand_dtype_error(kOp, inputs[i].dtype, x.dtype));
      if (auto r = expect_shape_1d(kOp, "scale", inputs[1], c); !r) return r;
      if (auto r = expect_shape_1d(kOp, "B", inputs[2], c); !r) return r;
      auto scale = read_as<T, A>(inputs[1]);
      if (!scale) return tl::unexpected(scale.error());
      auto bias = read_as<T, A>(inputs[2]);
      if (!bias) return tl::unexpected(bias.error());
      return with_values<T, A>(x, outputs[0], [&](std::span<const A> xv, std::span<A> y) {
        normalize_groups<A>(xv, y, n * c, s, s, static_cast<A>(epsilon_), *scale, *bias,
                            [c](uint64_t g, uint64_t) { return g % c; });
      });
    });
  }

 private:
  float epsilon_;
};

class GroupNormKernel final : public FrontEndKernel<GroupNormKernel> {
 public:
  GroupNormKernel(int64_t groups, float epsilon, bool channel_wise)
      : groups_(static_cast<uint64_t>(groups)), epsilon_(epsilon), channel_wise_(channel_wise) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    static constexpr std::string_view kOp = "GroupNormalization";
    if (auto r = check_arity(kOp, Arity{3, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    return dispatch_float_type(kOp, inputs[0].dtype, [&](auto tag) -> EpResult<void> {
      using T = typename decltype(tag)::type;
      using A = std::conditional_t<std::is_same_v<T, double>, double, float>;
      const TensorView& x = inputs[0];
      if (x.shape.size() < 3)
        return ep::kernel_failed("GroupNormalization: X must have rank at least 3 (N,C,spatial...)");
      if (outputs[0].shape != x.shape)
        return ep::kernel_failed(fmt::format("{}: output shape {} must match X shape {}", kOp,
                                             shape_text(outputs[0].shape), shape_text(x.shape)));
      const uint64_t n = x.shape[0], c = x.shape[1], g = groups_;
      if (c == 0 || c % g != 0)
        return ep::kernel_failed(
            fmt::format("GroupNormalization: channel count {} must be non-zero and divisible by num_groups {}", c, g));
      const uint64_t s = norm::extent_product(x.shape, 2, x.shape.size());
      if (s == 0) return ep::kernel_failed("GroupNormalization: spatial dimensions must be non-empty");
      for (size_t i : {1, 2})
        if (inputs[i].dtype != x.dtype) return tl::unexpected(operand_dtype_error(kOp, inputs[i].dtype, x.dtype));
      const uint64_t affine_len = channel_wise_ ? c : g;
      if (auto r = expect_shape_1d(kOp, "scale", inputs[1], affine_len); !r) return r;
      if (auto r = expect_shape_1d(kOp, "bias", inputs[2], affine_len); !r) return r;
      auto scale = read_as<T, A>(inputs[1]);
      if (!scale) return tl::unexpected(scale.error());
      auto bias = read_as<T, A>(inputs[2]);
      if (!bias) return tl::unexpected(bias.error());
      const uint64_t k = c / g;
      return with_values<T, A>(x, outputs[0], [&](std::span<const A> xv, std::span<A> y) {
        if (channel_wise_) {
          normalize_groups<A>(xv, y, n * g, k * s, s, static_cast<A>(epsilon_), *scale, *bias,
                              [g, k, s](uint64_t grp, uint64_t e) { return (grp % g) * k + e / s; });
        } else {
          normalize_groups<A>(xv, y, n * g, k * s, s, static_cast<A>(epsilon_), *scale, *bias,
                              [g](uint64_t grp, uint64_t) { return grp % g; });
        }
      });
    });
  }

 private:
  uint64_t groups_;
  float epsilon_;
  bool channel_wise_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_instance_norm(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<InstanceNormKernel>(float_attribute(args.node, "epsilon").value_or(1e-5f)));
}

EpResult<std::unique_ptr<ep::Kernel>> build_group_norm(const KernelBuildArgs& args) {
  const bool channel_wise = args.since >= 21;
  if (auto stash = int_attribute(args.node, "stash_type"); stash && channel_wise && *stash != 1)
    return ep::kernel_failed(fmt::format("GroupNormalization: stash_type {} unsupported (only 1 = float)", *stash));
  auto groups = int_attribute(args.node, "num_groups");
  if (!groups) return ep::kernel_failed("GroupNormalization: required num_groups attribute is missing");
  if (*groups <= 0) return ep::kernel_failed(fmt::format("GroupNormalization: num_groups must be positive, got {}", *groups));
  return std::unique_ptr<ep::Kernel>(std::make_unique<GroupNormKernel>(
      *groups, float_attribute(args.node, "epsilon").value_or(1e-5f), channel_wise));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> instance_normalization_kernel_factory() {
  return make_front_end_factory(build_instance_norm, 6);
}
std::unique_ptr<ep::KernelFactory> group_normalization_v18_kernel_factory() {
  return make_front_end_factory(build_group_norm, 18);
}
std::unique_ptr<ep::KernelFactory> group_normalization_v21_kernel_factory() {
  return make_front_end_factory(build_group_norm, 21);
}

}  // namespace ostrel::cpu
