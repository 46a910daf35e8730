// TopK: the k best elements of every line along one axis, best first, with
// their positions in the line. Values are ranked by the IEEE totalOrder of
// their single-precision bits, ties broken by the lower position, so the
// order is strict and the result does not depend on the sort algorithm.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/selection/selection.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// Signed comparison of these keys is IEEE totalOrder:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// Branch-free: the sign of a line's values is a coin toss.
int32_t order_key(float v) {
  const auto b = std::bit_cast<int32_t>(v);
  return b ^ ((b >> 31) & 0x7FFFFFFF);
}

// One entry of a line: its rank key (the order key, complemented when the
// smallest values are wanted, so that a larger key is always better) and
// its position.
struct Candidate {
  int32_t key;
  uint64_t index;
};

// a before b: the larger key, on equal keys the lower position. Strict and
// total, so any selection and sort give the one result.
struct Better {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return a.key != b.key ? a.key > b.key : a.index < b.index;
  }
};

// The k best entries of the line of n values at stride `step`, best first,
// into `best`. A heap keeps the k best seen so far with the worst on top;
// a later entry has a higher position than every kept one, so it displaces
// the top exactly when its key is larger (on an equal key it loses to all
// k). Most entries cost one comparison with the top's key, a whole block at
// a time when the line is contiguous.
// Built twice: AVX2 doubles the width of the block test.
[[gnu::target_clones("avx2", "default")]] void select_line(const float* line, uint64_t n, uint64_t step, uint64_t k,
                                                            bool largest, std::vector<Candidate>& best) {
  const int32_t flip = largest ? 0 : -1;  // ~key reverses the order
  auto key_at = [&](uint64_t t) { return order_key(line[t * step]) ^ flip; };
  best.clear();
  for (uint64_t t = 0; t < k; ++t) best.push_back(Candidate{key_at(t), t});
  std::make_heap(best.begin(), best.end(), Better{});
  int32_t floor_key = best.front().key;
  auto offer = [&](int32_t key, uint64_t t) {
    if (key <= floor_key) return;
    std::pop_heap(best.begin(), best.end(), Better{});
    best.back() = Candidate{key, t};
    std::push_heap(best.begin(), best.end(), Better{});
    floor_key = best.front().key;
  };
  uint64_t t = k;
  if (step == 1) {
    constexpr uint64_t kBlock = 16;
    for (; t + kBlock <= n; t += kBlock) {
      int32_t keys[kBlock];
      int above = 0;
      for (uint64_t j = 0; j < kBlock; ++j) {
        keys[j] = order_key(line[t + j]) ^ flip;
        above |= keys[j] > floor_key;
      }
      if (above == 0) continue;
      for (uint64_t j = 0; j < kBlock; ++j) offer(keys[j], t + j);
    }
  }
  for (; t < n; ++t) offer(key_at(t), t);
  std::sort(best.begin(), best.end(), Better{});
}

EpResult<int64_t> normalize_axis_checked(std::string_view op, int64_t axis, int64_t rank) {
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) return ep::kernel_failed(fmt::format("{}: axis out of range", op));
  return a;
}

class TopKKernel final : public FrontEndKernel<TopKKernel> {
 public:
  TopKKernel(int64_t axis, bool largest) : axis_(axis), largest_(largest) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("TopK", Arity{2, 2, 2}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& x = inputs[0];
    const TensorViewMut& values_out = outputs[0];
    const TensorViewMut& indices_out = outputs[1];
    if (indices_out.dtype != DataType::Int64) return ep::kernel_failed("TopK: indices output must be Int64");
    if (values_out.dtype != x.dtype)
      return ep::kernel_failed(
          fmt::format("TopK: values output dtype {} must match input dtype {}", values_out.dtype, x.dtype));
    if (!is_float_type(x.dtype)) return tl::unexpected(ep::unsupported_element_type_error("TopK", x.dtype));
    auto kv = ep::index_tensor_to_i64(inputs[1]);
    if (!kv) return tl::unexpected(kv.error());
    if (kv->size() != 1 || kv->front() < 0) return ep::kernel_failed("TopK: K must be a non-negative scalar");
    const auto k = static_cast<uint64_t>(kv->front());
    auto axis = normalize_axis_checked("TopK", axis_, static_cast<int64_t>(x.shape.size()));
    if (!axis) return tl::unexpected(axis.error());
    const size_t a = static_cast<size_t>(*axis);
    const uint64_t n = x.shape[a];
    if (k > n) return ep::kernel_failed("TopK: K exceeds selected axis");

    uint64_t outer = 1, inner = 1;
    for (size_t i = 0; i < a; ++i) outer *= x.shape[i];
    for (size_t i = a + 1; i < x.shape.size(); ++i) inner *= x.shape[i];
    // Both outputs are checked before either is written, so a misfit
    // indices output cannot leave the values output half done.
    const uint64_t count = outer * k * inner;
    auto values_count = values_out.checked_numel();
    if (!values_count || *values_count != count)
      return ep::kernel_failed(fmt::format("TopK: values output has shape {}, expected {} elements",
                                           shape_text(values_out.shape), count));
    auto indices_count = indices_out.checked_numel();
    auto indices_bytes = indices_count ? support::checked_mul(*indices_count, uint64_t{8}) : std::nullopt;
    if (!indices_bytes || *indices_bytes != count * 8)
      return ep::kernel_failed(fmt::format("output byte count {} does not match produced {}",
                                           indices_bytes ? fmt::format("{}", *indices_bytes) : "overflow", count * 8));

    auto data = x.to_f32_values("TopK");
    if (!data) return tl::unexpected(data.error());
    std::vector<float> result_values(count, 0.0f);
    std::vector<int64_t> result_indices(count, 0);
    if (k > 0) {
      const std::span<const float> xs = data->span();
      std::vector<Candidate> best;
      best.reserve(k);
      for (uint64_t o = 0; o < outer; ++o) {
        for (uint64_t i = 0; i < inner; ++i) {
          select_line(xs.data() + o * n * inner + i, n, inner, k, largest_, best);
          for (uint64_t r = 0; r < k; ++r) {
            const uint64_t at = i + inner * (o * k + r);
            result_values[at] = xs[o * n * inner + i + best[r].index * inner];
            result_indices[at] = static_cast<int64_t>(best[r].index);
          }
        }
      }
    }
    if (auto r = values_out.write_from_f32("TopK", result_values); !r) return r;
    const auto* bytes = reinterpret_cast<const uint8_t*>(result_indices.data());
    return write_output_bytes(indices_out, std::span<const uint8_t>(bytes, result_indices.size() * 8));
  }

 private:
  int64_t axis_;
  bool largest_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_top_k_kernel(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<TopKKernel>(int_attribute(args.node, "axis").value_or(-1),
                                                                  int_attribute(args.node, "largest").value_or(1) != 0));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> top_k_kernel_factory() { return make_front_end_factory(build_top_k_kernel); }

}  // namespace ostrel::cpu
