// Hardmax: one 1 per line along the axis, at the first maximum.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/typed_io.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

template <typename T>
auto numeric(T v) {
  if constexpr (is_half_type_v<T>) {
    return v.to_f32();
  } else {
    return v;
  }
}

template <typename T>
T one() {
  if constexpr (is_half_type_v<T>) {
    return T::from_f32(1.0f);
  } else {
    return T(1);
  }
}

class HardmaxKernel final : public FrontEndKernel<HardmaxKernel> {
 public:
  explicit HardmaxKernel(int64_t axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Hardmax", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    return dispatch_float_type("Hardmax", inputs[0].dtype, [&](auto tag) -> EpResult<void> {
      using T = typename decltype(tag)::type;
      const TensorView& x = inputs[0];
      if (outputs[0].dtype != x.dtype)
        return ep::kernel_failed(
            fmt::format("Hardmax: output dtype {} must match input dtype {}", outputs[0].dtype, x.dtype));
      const auto rank = static_cast<int64_t>(x.shape.size());
      if (rank == 0) return ep::kernel_failed("Hardmax: input must have rank >= 1");
      const int64_t a = axis_ < 0 ? axis_ + rank : axis_;
      if (a < 0 || a >= rank)
        return ep::kernel_failed(fmt::format("Hardmax: axis {} out of range for rank {}", axis_, rank));
      const uint64_t d = x.shape[a];
      if (d == 0) return ep::kernel_failed("Hardmax: selected axis must be non-empty");
      uint64_t outer = 1, inner = 1;
      for (int64_t i = 0; i < a; ++i) outer *= x.shape[i];
      for (int64_t i = a + 1; i < rank; ++i) inner *= x.shape[i];
      // Lines along the axis; a contiguous input is read in place and a
      // contiguous output apart from it written in place.
      const auto mark = [&](const T* in, T* y) {
        const uint64_t lines = outer * inner;
        const uint64_t chunk = std::max<uint64_t>(1, 16384 / d);
        parallel_for(lines, chunk, [&](uint64_t first_chunk, uint64_t end_chunk) {
          for (uint64_t line = first_chunk * chunk; line < std::min(lines, end_chunk * chunk); ++line) {
            const uint64_t base = (line / inner) * d * inner + line % inner;
            uint64_t best = 0;
            auto best_value = numeric(in[base]);
            for (uint64_t k = 1; k < d; ++k) {
              const auto v = numeric(in[base + k * inner]);
              if (v > best_value) {
                best = k;
                best_value = v;
              }
            }
            for (uint64_t k = 0; k < d; ++k) y[base + k * inner] = k == best ? one<T>() : T{};
          }
        });
      };
      const TensorViewMut& out = outputs[0];
      if (x.is_contiguous() && out.is_contiguous() && ep::is_host_addressable(x.device) &&
          ep::is_host_addressable(out.device) && out.shape == x.shape) {
        auto src = contiguous_input_span(x);
        auto dst = contiguous_output_span(out);
        if (src && dst && src->size() == dst->size() &&
            (dst->data() + dst->size() <= src->data() || src->data() + src->size() <= dst->data())) {
          mark(reinterpret_cast<const T*>(src->data()), reinterpret_cast<T*>(dst->data()));
          return {};
        }
      }
      auto values = read_values<T>(x);
      if (!values) return tl::unexpected(values.error());
      std::vector<T> y(values->size(), T{});
      mark(values->data(), y.data());
      return write_values<T>(out, y);
    });
  }

 private:
  int64_t axis_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_hardmax(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<HardmaxKernel>(int_attribute(args.node, "axis").value_or(-1)));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> hardmax_kernel_factory() { return make_front_end_factory(build_hardmax, 13); }

}  // namespace ostrel::cpu
