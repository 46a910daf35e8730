// DFT, STFT and the window generators. Every line of a DFT and every frame
// of an STFT is copied into split real and imaginary sequences of the
// transform length; up to sixteen of them go to the transform together, so
// that direct sums read their table once for the group (each signal's bins
// are still those of its own transform).
#include "ostrel/ep_cpu/kernels/signal/signal.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/frame/typed_io.h"
#include "ostrel/ep_cpu/kernels/signal/direct_sums.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

// Single-precision constants: the transforms and the f32 windows form their angles from these, so
// changing a digit changes result bits.
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;

// Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// ---- windows ----

const char* window_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::Hamming: return "HammingWindow";
    case WindowKind::Blackman: return "BlackmanWindow";
    case WindowKind::Hann: break;
  }
  return "HannWindow";
}

// Evaluates the window entirely in F, so the f64 form is not a widened f32 one. The grouping of
// each formula fixes its rounding. A Hann window of 4 is 0, 0.5, 1, 0.5 when periodic (d = 4) and
// about 0, 0.75, 0.75, 0 when symmetric (d = 3).
template <typename F>
std::vector<F> window_in(WindowKind kind, uint64_t n, bool periodic) {
  constexpr bool f32 = std::is_same_v<F, float>;
  const F pi = f32 ? F(kPi) : F(3.141592653589793);
  const F two_pi = f32 ? F(kTwoPi) : F(6.283185307179586);
  const F four_pi = f32 ? F(kFourPi) : F(12.566370614359172);
  // The two weights add up to 1: a Hamming window starts at alpha - beta = 4/46, about 0.087, and
  // peaks at 1 where the cosine is -1.
  const F alpha = F(25) / F(46), beta = F(21) / F(46);
  // For n = 0 the subtraction wraps, but the loop does not run and d goes unused.
  const F d = static_cast<F>(periodic ? n : n - 1);
  std::vector<F> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    const F k = static_cast<F>(i);
    switch (kind) {
      case WindowKind::Hann: {
        const F s = std::sin((k * pi) / d);
        out[i] = s * s;
        break;
      }
      case WindowKind::Hamming: out[i] = std::cos(((k * pi) * F(2)) / d) * (-beta) + alpha; break;
      // At k = 0 both cosines are 1 and the terms cancel to about 0 (0.08 - 0.5 + 0.42); at k = d
      // / 2 they add up to about 1 (0.08 + 0.5 + 0.42).
      case WindowKind::Blackman:
        out[i] = (F(0.08) * std::cos((k * four_pi) / d) + F(-0.5) * std::cos((k * two_pi) / d)) + F(0.42);
        break;
    }
  }
  return out;
}

// Converts toward zero with clamping, so 0.75 becomes 0. NaN maps to 0, because casting it to an
// integer is undefined.
template <typename I>
I saturate(float v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(static_cast<double>(v));
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // The comparison includes equality because the largest 64-bit values round up as doubles: the
  // int64 maximum becomes 2^63, which would already be out of range for the cast below.
  if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

// Checks the size input and the output's shape and type, then computes the window in f64 for a
// Float64 output and in f32 for the other types, converting element by element where needed.
class WindowKernel final : public FrontEndKernel<WindowKernel> {
 public:
  WindowKernel(WindowKind kind, bool periodic, uint8_t output_datatype)
      : kind_(kind), periodic_(periodic), output_datatype_(output_datatype) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    const char* op = window_name(kind_);
    if (auto r = check_arity(op, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    // A scalar holds exactly one element, which is what makes reading entry 0 below valid.
    if (!inputs[0].shape.empty()) return ep::kernel_failed(fmt::format("{}: size input must be a scalar", op));
    auto size = ep::index_tensor_to_i64(inputs[0]);
    if (!size) return tl::unexpected(size.error());
    const int64_t n = (*size)[0];
    if (n < 0) return ep::kernel_failed(fmt::format("{}: size must be non-negative", op));
    const TensorViewMut& out = outputs[0];
    if (out.shape.size() != 1 || out.shape[0] != static_cast<uint64_t>(n))
      return ep::kernel_failed(fmt::format("{}: output shape must be [{}]", op, n));
    // 255 is the mark build_window leaves for a code out of range. The node is therefore accepted
    // at build time and refused here, before the value is cast to a data type.
    if (output_datatype_ == 255) return ep::kernel_failed(fmt::format("{}: unsupported output_datatype attribute", op));
    const auto wanted = static_cast<ir::DataType>(output_datatype_);
    if (out.dtype != wanted)
      return ep::kernel_failed(
          fmt::format("{}: output dtype {} does not match output_datatype {}", op, out.dtype, wanted));
    const auto count = static_cast<uint64_t>(n);
    // Handled ahead of the dispatch, whose branches start from f32 values and would lose the extra
    // precision.
    if (out.dtype == ir::DataType::Float64) {
      auto v = window_values_f64(kind_, count, periodic_);
      return out.write_f64(v);
    }
    return dispatch_numeric_type(op, out.dtype, [&](auto tag) -> EpResult<void> {
      using T = typename decltype(tag)::type;
      const auto v = window_values(kind_, count, periodic_);
      if constexpr (std::is_same_v<T, float>) {
        return out.write_f32(v);
      } else {
        std::vector<T> converted(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
          if constexpr (is_half_type_v<T>) {
            converted[i] = T::from_f32(v[i]);
          } else if constexpr (std::is_integral_v<T>) {
            // Integer outputs are truncated, so in most windows few elements other than the peak
            // are nonzero.
            converted[i] = saturate<T>(v[i]);
          } else {
            converted[i] = static_cast<T>(v[i]);
          }
        }
        return write_values<T>(out, converted);
      }
    });
  }

 private:
  WindowKind kind_;
  bool periodic_;
  uint8_t output_datatype_;
};

template <WindowKind Kind>
EpResult<std::unique_ptr<ep::Kernel>> build_window(const KernelBuildArgs& args) {
  const bool periodic = int_attribute(args.node, "periodic").value_or(1) != 0;
  const int64_t dt = int_attribute(args.node, "output_datatype").value_or(1);
  // The range is tested before narrowing: 257 cast straight to uint8_t would become 1 and pass for
  // the default.
  const auto code = static_cast<uint8_t>(dt >= 1 && dt <= 26 ? dt : 255);
  return std::unique_ptr<ep::Kernel>(std::make_unique<WindowKernel>(Kind, periodic, code));
}

// ---- DFT ----

class DftKernel final : public FrontEndKernel<DftKernel> {
 public:
  // The axis is kept in three parts because its source is settled per call: an axis input wins
  // over the attribute, and the attribute over the default. `axis` counts only when `has_axis` is
  // set.
  DftKernel(bool has_axis, int64_t axis, int64_t default_axis, bool inverse, bool onesided)
      : has_axis_(has_axis), axis_(axis), default_axis_(default_axis), inverse_(inverse), onesided_(onesided) {}

  // Validates the shapes, converts the input to f32, and treats the tensor as outer * inner
  // independent lines along the axis. Groups of lines are gathered into scratch, transformed by
  // one shared plan and scattered into y, which is written to the output at the end.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("DFT", Arity{1, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& x = inputs[0];
    const auto rank = static_cast<int64_t>(x.shape.size());
    if (rank < 2) return ep::kernel_failed("DFT: input must have rank >= 2");
    int64_t axis = has_axis_ ? axis_ : default_axis_;
    if (const TensorView* a = inputs.size() == 3 ? optional_input(inputs, 2) : nullptr) {
      auto v = ep::index_tensor_to_i64(*a);
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return ep::kernel_failed("DFT: axis input must hold one value");
      axis = (*v)[0];
    }
    // The last dimension holds the components and cannot be transformed. At rank 3, axes 0 and 1
    // are allowed and -2 means 1, while -1 resolves to 2 and is refused.
    const int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank - 1)
      return ep::kernel_failed(
          fmt::format("DFT: axis {} invalid for rank {} (last dim is complex component)", axis, rank));
    const uint64_t comps = x.shape[rank - 1];
    if (comps != 1 && comps != 2)
      return ep::kernel_failed(fmt::format("DFT: last dimension must be 1 (real) or 2 (complex), got {}", comps));
    // Half the bins suffice for a real signal because the others are their complex conjugates; a
    // complex signal has no such symmetry.
    if (onesided_ && comps == 2)
      return ep::kernel_failed("DFT: onesided=1 is valid only for real input (last dimension 1)");
    const uint64_t extent = x.shape[a];
    // Without a dft_length input the line's own extent is used. A given length may be shorter,
    // which crops the line, or longer, which pads it with zeros.
    uint64_t length = extent;
    if (const TensorView* l = optional_input(inputs, 1)) {
      auto v = ep::index_tensor_to_i64(*l);
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return ep::kernel_failed("DFT: dft_length input must hold one value");
      if ((*v)[0] < 1) return ep::kernel_failed(fmt::format("DFT: dft_length must be positive, got {}", (*v)[0]));
      length = static_cast<uint64_t>((*v)[0]);
    }
    // One-sided output keeps bins 0 to length / 2: 5 of 8, or 4 of 7.
    const uint64_t bins = onesided_ ? length / 2 + 1 : length;
    const TensorViewMut& out = outputs[0];
    if (out.shape.size() != x.shape.size())
      return ep::kernel_failed(
          fmt::format("DFT: output rank {} must match input rank {}", out.shape.size(), x.shape.size()));
    if (out.shape.back() != 2) return ep::kernel_failed(fmt::format("DFT: output last dim must be 2, got {}", out.shape.back()));
    if (out.shape[a] != bins)
      return ep::kernel_failed(
          fmt::format("DFT: output signal axis size mismatch: expected {}, got {}", bins, out.shape[a]));
    for (int64_t i = 0; i + 1 < rank; ++i)
      if (i != a && out.shape[i] != x.shape[i])
        return ep::kernel_failed(fmt::format("DFT: output shape {} must match input shape {} outside axis {}",
                                             shape_text(out.shape), shape_text(x.shape), a));
    auto values = x.to_f32_values("DFT");
    if (!values) return tl::unexpected(values.error());
    // outer counts the index combinations before the axis, inner those between it and the
    // component dimension. Shape {3, 8, 5, 2} with axis 1 gives outer 3 and inner 5, so 15 lines
    // of 8 samples.
    uint64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < a; ++i) outer *= x.shape[i];
    for (int64_t i = a + 1; i + 1 < rank; ++i) inner *= x.shape[i];
    auto total = support::checked_product({outer, inner, bins, uint64_t{2}});
    if (!total) return ep::kernel_failed("DFT: output element count overflows");
    std::vector<float> y(*total, 0.0f);
    const uint64_t copy = std::min(extent, length);
    // Lines are independent: each task keeps its own scratch.
    const uint64_t lines = outer * inner;
    // Built once and shared by the tasks, which is possible because execute_many is const and
    // reads the tables without changing them.
    const DftPlan plan(length, inverse_);
    // A line is costed at length * length multiply-adds, and a chunk holds as many lines as fit
    // the grain. The outer max keeps at least one line for long transforms; the inner one avoids a
    // division by zero for an empty axis.
    const uint64_t chunk = std::max<uint64_t>(1, grain::kDftMultiplyAdds / std::max<uint64_t>(length * length, 1));
    // Lines go to the plan a group at a time, which reads its cosines and
    // sines once per group.
    constexpr uint64_t kGroup = 16;
    // The body receives a range of chunk numbers, not lines, hence the products with `chunk`; the
    // min cuts off the last chunk, which may be short.
    parallel_for(lines, chunk, [&](uint64_t first_chunk, uint64_t end_chunk) {
      std::vector<float> re(kGroup * length), im(kGroup * length), ore(kGroup * bins), oim(kGroup * bins);
      const uint64_t end = std::min(lines, end_chunk * chunk);
      for (uint64_t line0 = first_chunk * chunk; line0 < end; line0 += kGroup) {
        const uint64_t group = std::min(kGroup, end - line0);
        // Samples from `copy` to `length` keep these zeros as padding, and for real input so does
        // the whole imaginary part, since the gather loop below does not write it.
        std::fill(re.begin(), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
        for (uint64_t i = 0; i < group; ++i) {
          const uint64_t o = (line0 + i) / inner, in = (line0 + i) % inner;
          for (uint64_t k = 0; k < copy; ++k) {
            // Row-major position of sample k. In {3, 8, 5, 2} with o = 1, k = 2 and in = 2 it is
            // ((8 + 2) * 5 + 2) * 2 = 104, which matches the strides 80, 10, 2.
            const uint64_t at = ((o * extent + k) * inner + in) * comps;
            re[i * length + k] = (*values)[at];
            if (comps == 2) im[i * length + k] = (*values)[at + 1];
          }
        }
        plan.execute_many(re.data(), im.data(), group, bins, ore.data(), oim.data());
        for (uint64_t i = 0; i < group; ++i) {
          const uint64_t o = (line0 + i) / inner, in = (line0 + i) % inner;
          for (uint64_t k = 0; k < bins; ++k) {
            // The same layout with `bins` in place of the extent and two components. Different
            // lines map to different elements, so the tasks write y without a lock.
            const uint64_t at = ((o * bins + k) * inner + in) * 2;
            y[at] = ore[i * bins + k];
            y[at + 1] = oim[i * bins + k];
          }
        }
      }
    });
    return out.write_from_f32("DFT", y);
  }

 private:
  bool has_axis_;
  int64_t axis_;
  int64_t default_axis_;
  bool inverse_;
  bool onesided_;
};

// ---- STFT ----

EpResult<void> stft_dtype_check(std::string_view name, ir::DataType dtype) {
  using enum ir::DataType;
  if (dtype == Float32 || dtype == Float16 || dtype == BFloat16) return {};
  return ep::kernel_failed(fmt::format(
      "STFT: `{}` dtype must be float32, float16, or bfloat16 (the CPU kernel computes in f32); got {}", name, dtype));
}

// Accepts a null pointer and reports it as an absent input. A result is at least 1, which the
// caller relies on when it casts to unsigned and divides by frame_step.
EpResult<int64_t> stft_scalar_input_check(std::string_view name, const TensorView* input) {
  if (input == nullptr) return ep::kernel_failed(fmt::format("STFT: required `{}` input is absent", name));
  if (!input->shape.empty())
    return ep::kernel_failed(fmt::format("STFT: `{}` must be a scalar, got shape {}", name, shape_text(input->shape)));
  auto v = ep::index_tensor_to_i64(*input);
  if (!v) return tl::unexpected(v.error());
  if ((*v)[0] <= 0) return ep::kernel_failed(fmt::format("STFT: `{}` must be greater than zero, got {}", name, (*v)[0]));
  return (*v)[0];
}

// Cuts each batch entry into overlapping or spaced frames, weights them by the window and runs a
// forward transform on each. Signal, window and output must share one of the three accepted float
// types.
class StftKernel final : public FrontEndKernel<StftKernel> {
 public:
  explicit StftKernel(bool onesided) : onesided_(onesided) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("STFT", Arity{2, 4, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& signal = inputs[0];
    if (auto r = stft_dtype_check("signal", signal.dtype); !r) return r;
    if (signal.shape.size() != 3)
      return ep::kernel_failed(fmt::format("STFT: `signal` must have rank 3 [batch, signal_length, 1|2], got rank {}",
                                           signal.shape.size()));
    const uint64_t comps = signal.shape[2];
    if (comps != 1 && comps != 2)
      return ep::kernel_failed(
          fmt::format("STFT: `signal` last dimension must be 1 (real) or 2 (complex), got {}", comps));
    if (onesided_ && comps == 2)
      return ep::kernel_failed(
          "STFT: `onesided=1` requires a real signal (last dimension 1); use `onesided=0` for complex input");
    auto step = stft_scalar_input_check("frame_step", optional_input(inputs, 1));
    if (!step) return tl::unexpected(step.error());
    const TensorView* window = inputs.size() >= 3 ? optional_input(inputs, 2) : nullptr;
    const TensorView* frame_length = inputs.size() == 4 ? optional_input(inputs, 3) : nullptr;
    if (window == nullptr && frame_length == nullptr)
      return ep::kernel_failed("STFT: either optional `window` or `frame_length` must be provided");
    // The frame length comes from the window, from frame_length, or from both, in which case they
    // must agree. One of them is present at this point, so f ends up above 0.
    uint64_t f = 0;
    if (window != nullptr) {
      if (auto r = stft_dtype_check("window", window->dtype); !r) return r;
      if (window->dtype != signal.dtype)
        return ep::kernel_failed(
            fmt::format("STFT: `window` dtype {} must match `signal` dtype {}", window->dtype, signal.dtype));
      if (window->shape.size() != 1)
        return ep::kernel_failed(fmt::format("STFT: `window` must have rank 1, got rank {}", window->shape.size()));
      if (window->shape[0] == 0) return ep::kernel_failed("STFT: `window` length must be greater than zero");
      f = window->shape[0];
    }
    if (frame_length != nullptr) {
      auto v = stft_scalar_input_check("frame_length", frame_length);
      if (!v) return tl::unexpected(v.error());
      if (window != nullptr && f != static_cast<uint64_t>(*v))
        return ep::kernel_failed(fmt::format("STFT: `window` length {} must equal `frame_length` {}", f, *v));
      f = static_cast<uint64_t>(*v);
    }
    const uint64_t batch = signal.shape[0], len = signal.shape[1];
    // Must come before the frame count below, where len - f would wrap around in unsigned
    // arithmetic.
    if (f > len)
      return ep::kernel_failed(fmt::format(
          "STFT: frame length {} exceeds signal length {}; STFT uses complete unpadded frames", f, len));
    const TensorViewMut& out = outputs[0];
    if (auto r = stft_dtype_check("output", out.dtype); !r) return r;
    if (out.dtype != signal.dtype)
      return ep::kernel_failed(
          fmt::format("STFT: output dtype {} must match `signal` dtype {}", out.dtype, signal.dtype));
    const auto frame_step = static_cast<uint64_t>(*step);
    // Counts complete frames: length 11, frame 4 and step 3 give 7 / 3 + 1 = 3 frames, starting at
    // 0, 3 and 6. The last sample fills no frame and is dropped.
    const uint64_t frames = (len - f) / frame_step + 1;
    const uint64_t bins = onesided_ ? f / 2 + 1 : f;
    const std::vector<uint64_t> expected = {batch, frames, bins, 2};
    if (out.shape != expected)
      return ep::kernel_failed(fmt::format("STFT: output shape mismatch: expected {}, got {}", shape_text(expected),
                                           shape_text(out.shape)));
    auto x = signal.to_f32_values("STFT signal");
    if (!x) return tl::unexpected(x.error());
    // Weights of 1 stand in for an absent window, so the frame loop needs no separate case.
    std::vector<float> weights(f, 1.0f);
    if (window != nullptr) {
      auto w = window->to_f32_values("STFT window");
      if (!w) return tl::unexpected(w.error());
      weights.assign(w->span().begin(), w->span().end());
    }
    std::vector<float> y(batch * frames * bins * 2);
    const uint64_t count = batch * frames;
    const DftPlan plan(f, false);
    const uint64_t chunk = std::max<uint64_t>(1, grain::kDftMultiplyAdds / std::max<uint64_t>(f * f, 1));
    // Frames go to the plan a group at a time, which reads its cosines and
    // sines once per group.
    constexpr uint64_t kGroup = 16;
    // Frames are numbered across the whole batch, so a chunk or a group may run from one batch
    // entry into the next.
    parallel_for(count, chunk, [&](uint64_t first_chunk, uint64_t end_chunk) {
      std::vector<float> re(kGroup * f), im(kGroup * f), ore(kGroup * bins), oim(kGroup * bins);
      const uint64_t end = std::min(count, end_chunk * chunk);
      for (uint64_t bt0 = first_chunk * chunk; bt0 < end; bt0 += kGroup) {
        const uint64_t group = std::min(kGroup, end - bt0);
        for (uint64_t i = 0; i < group; ++i) {
          const uint64_t b = (bt0 + i) / frames, t = (bt0 + i) % frames;
          for (uint64_t j = 0; j < f; ++j) {
            // Frame t starts t * frame_step samples into its batch entry. The frame count keeps
            // the last index inside: with 11 samples, frame 4 and step 3, it is 2 * 3 + 3 = 9.
            const uint64_t at = (b * len + t * frame_step + j) * comps;
            re[i * f + j] = weights[j] * (*x)[at];
            // The imaginary part is written for real input too, so scratch reused from the
            // previous group needs no clearing.
            im[i * f + j] = comps == 2 ? weights[j] * (*x)[at + 1] : 0.0f;
          }
        }
        plan.execute_many(re.data(), im.data(), group, bins, ore.data(), oim.data());
        for (uint64_t i = 0; i < group; ++i) {
          // Bins and components are the innermost output dimensions, so a frame's result is one
          // contiguous run and needs no split into batch and frame.
          float* dst = y.data() + (bt0 + i) * bins * 2;
          for (uint64_t k = 0; k < bins; ++k) {
            dst[2 * k] = ore[i * bins + k];
            dst[2 * k + 1] = oim[i * bins + k];
          }
        }
      }
    });
    return out.write_from_f32("STFT", y);
  }

 private:
  bool onesided_;
};

// A butterfly on four lanes: u, v (real and imaginary parts) become u + t
// and u - t, t = (c vr - s vi, s vr + c vi), each operation rounded on its
// own as in the scalar loop.
inline void butterfly4(__m128& ur, __m128& ui, __m128& vr, __m128& vi, __m128 c, __m128 s) {
  const __m128 tr = _mm_sub_ps(_mm_mul_ps(c, vr), _mm_mul_ps(s, vi));
  const __m128 ti = _mm_add_ps(_mm_mul_ps(s, vr), _mm_mul_ps(c, vi));
  // v is written before u because both need the old u; t was already taken from the old v.
  vr = _mm_sub_ps(ur, tr);
  vi = _mm_sub_ps(ui, ti);
  ur = _mm_add_ps(ur, tr);
  ui = _mm_add_ps(ui, ti);
}

// The radix-2 stages of half-width h = 1, 2 or 4 over eight values at a
// time (n a multiple of eight), their u and v lanes sorted apart and back
// with shuffles.
void radix2_short_stage(float* re, float* im, uint64_t n, uint64_t h, const float* cos, const float* sin) {
  if (h == 4) {
    // The stage has exactly four twiddles, one per lane, and each block of eight values is one
    // whole group, so no shuffling is needed.
    const __m128 c = _mm_loadu_ps(cos), s = _mm_loadu_ps(sin);
    for (uint64_t b = 0; b < n; b += 8) {
      __m128 ur = _mm_loadu_ps(re + b), ui = _mm_loadu_ps(im + b);
      __m128 vr = _mm_loadu_ps(re + b + 4), vi = _mm_loadu_ps(im + b + 4);
      butterfly4(ur, ui, vr, vi, c, s);
      _mm_storeu_ps(re + b, ur), _mm_storeu_ps(im + b, ui);
      _mm_storeu_ps(re + b + 4, vr), _mm_storeu_ps(im + b + 4, vi);
    }
    return;
  }
  // Two groups (h = 2) or four (h = 1) in eight values: u takes lanes
  // {0, 1, 4, 5} or the even ones, v the others.
  const __m128 c = h == 2 ? _mm_setr_ps(cos[0], cos[1], cos[0], cos[1]) : _mm_set1_ps(cos[0]);
  // For h = 2 a vector spans two groups, so the pair of twiddles is repeated; for h = 1 each group
  // uses the stage's single twiddle.
  const __m128 s = h == 2 ? _mm_setr_ps(sin[0], sin[1], sin[0], sin[1]) : _mm_set1_ps(sin[0]);
  for (uint64_t b = 0; b < n; b += 8) {
    const __m128 r0 = _mm_loadu_ps(re + b), r1 = _mm_loadu_ps(re + b + 4);
    const __m128 i0 = _mm_loadu_ps(im + b), i1 = _mm_loadu_ps(im + b + 4);
    if (h == 2) {
      // 0x44 joins the low halves of two vectors and 0xEE the high halves. Values 0 to 7 split
      // into u = {0, 1, 4, 5} and v = {2, 3, 6, 7}, and the same two shuffles put them back in
      // order afterwards.
      __m128 ur = _mm_shuffle_ps(r0, r1, 0x44), vr = _mm_shuffle_ps(r0, r1, 0xEE);
      __m128 ui = _mm_shuffle_ps(i0, i1, 0x44), vi = _mm_shuffle_ps(i0, i1, 0xEE);
      butterfly4(ur, ui, vr, vi, c, s);
      _mm_storeu_ps(re + b, _mm_shuffle_ps(ur, vr, 0x44)), _mm_storeu_ps(re + b + 4, _mm_shuffle_ps(ur, vr, 0xEE));
      _mm_storeu_ps(im + b, _mm_shuffle_ps(ui, vi, 0x44)), _mm_storeu_ps(im + b + 4, _mm_shuffle_ps(ui, vi, 0xEE));
    } else {
      // 0x88 picks the even lanes and 0xDD the odd ones: u = {0, 2, 4, 6}, v = {1, 3, 5, 7}.
      // Interleaving them with the unpack instructions restores {0, 1, 2, 3} and {4, 5, 6, 7}.
      __m128 ur = _mm_shuffle_ps(r0, r1, 0x88), vr = _mm_shuffle_ps(r0, r1, 0xDD);
      __m128 ui = _mm_shuffle_ps(i0, i1, 0x88), vi = _mm_shuffle_ps(i0, i1, 0xDD);
      butterfly4(ur, ui, vr, vi, c, s);
      _mm_storeu_ps(re + b, _mm_unpacklo_ps(ur, vr)), _mm_storeu_ps(re + b + 4, _mm_unpackhi_ps(ur, vr));
      _mm_storeu_ps(im + b, _mm_unpacklo_ps(ui, vi)), _mm_storeu_ps(im + b + 4, _mm_unpackhi_ps(ui, vi));
    }
  }
}

}  // namespace

// Prepares one of three ways to transform: stage twiddles and a permutation for powers of two
// above 1, a full table of angles for other lengths within the size limit, and nothing for the
// rest. Empty cosines are how the execute methods recognise that last case.
DftPlan::DftPlan(uint64_t n, bool inverse) : n_(n), inverse_(inverse) {
  const float sigma = inverse ? 1.0f : -1.0f;
  if (n > 1 && is_power_of_two(n)) {
    // Stage g's h = g / 2 twiddles start at h - 1; each is the cosine and
    // sine of its own angle, so the table holds the bits a butterfly would
    // compute afresh.
    cos_.resize(n - 1);
    // The stages need 1 + 2 + ... + n / 2 = n - 1 entries. For n = 8 they hold 1, 2 and 4
    // twiddles, at offsets 0, 1 and 3.
    sin_.resize(n - 1);
    // The bit-reversal permutation, an involution: value p of the
    // reordered line is input value rev_[p].
    const int bits = std::countr_zero(n);
    rev_.resize(n);
    for (uint64_t p = 0; p < n; ++p) {
      uint64_t q = 0;
      // Bit b of p moves to the mirrored place: with three bits, 1 (001) becomes 4 (100) and 3
      // (011) becomes 6 (110).
      for (int b = 0; b < bits; ++b) q |= ((p >> b) & 1u) << (bits - 1 - b);
      rev_[p] = q;
    }
    for (uint64_t g = 2; g <= n; g *= 2) {
      const uint64_t h = g / 2;
      const float theta = sigma * kTwoPi / static_cast<float>(g);
      for (uint64_t w = 0; w < h; ++w) {
        // Each angle is a product with w rather than a running sum, so rounding errors do not
        // build up along the stage.
        const float angle = theta * static_cast<float>(w);
        cos_[h - 1 + w] = std::cos(angle);
        sin_[h - 1 + w] = std::sin(angle);
      }
    }
  } else if (n != 0 && n <= kMaxDirectTable / n) {
    // The angle of bin k and sample j depends on both (the product is not
    // reduced modulo n): one entry per pair.
    const float step = sigma * kTwoPi;
    const auto l = static_cast<float>(n);
    // Blocks of eight bins, each sample-major ([k / 8][j][k % 8]): eight
    // bins advance together, reading their entries as one contiguous run.
    const uint64_t padded = (n + kBinBlock - 1) / kBinBlock * kBinBlock;
    // Rounding the bins up to whole blocks keeps full vector loads inside the table. For n = 12 it
    // holds 16 * 12 entries, and the lanes of bins 12 to 15 stay 0.
    cos_.assign(padded * n, 0.0f);
    sin_.assign(padded * n, 0.0f);
    for (uint64_t k = 0; k < n; ++k)
      for (uint64_t j = 0; j < n; ++j) {
        // The order of the operations matters: execute forms the angle in the same order when
        // there is no table, so both paths use the same cosines and sines.
        const float phi = ((step * static_cast<float>(k)) * static_cast<float>(j)) / l;
        // For n = 12, bin 9 and sample 2 lie in block 1, lane 1: (12 + 2) * 8 + 1 = 113.
        const uint64_t at = (k / kBinBlock * n + j) * kBinBlock + k % kBinBlock;
        cos_[at] = std::cos(phi);
        sin_[at] = std::sin(phi);
      }
  }
}

// Transforms one signal of n samples into n bins. For powers of two the output spans are also the
// working storage and are filled in permuted order, so they must not overlap the inputs.
void DftPlan::execute(std::span<const float> re, std::span<const float> im, std::span<float> out_re,
                      std::span<float> out_im) const {
  const uint64_t n = n_;
  const float scale = 1.0f / static_cast<float>(n);
  if (n > 1 && is_power_of_two(n)) {
    for (uint64_t p = 0; p < n; ++p) {
      out_re[p] = re[rev_[p]];
      out_im[p] = im[rev_[p]];
    }
    // Stages run from the narrowest to the widest, each combining pairs of the half-size
    // transforms the previous one left in the output.
    for (uint64_t g = 2; g <= n; g *= 2) {
      const uint64_t h = g / 2;
      const float* cosines = cos_.data() + (h - 1);
      const float* sines = sin_.data() + (h - 1);
      // Takes the stages with h = 8, 16 and up. On a CPU without the instructions the call returns
      // false with the data untouched, and the scalar loop below does the stage.
      if (h % 8 == 0 && signal_detail::radix2_stage_avx2(out_re.data(), out_im.data(), n, h, cosines, sines))
        continue;
      // The shuffled stages work on eight values at once, so lengths 2 and 4 go to the scalar
      // loop.
      if (h <= 4 && n >= 8) {
        radix2_short_stage(out_re.data(), out_im.data(), n, h, cosines, sines);
        continue;
      }
      for (uint64_t b = 0; b < n; b += g) {
        for (uint64_t w = 0; w < h; ++w) {
          const float c = cosines[w], s = sines[w];
          const uint64_t u = b + w, v = b + h + w;
          // Both parts of t are computed before v is overwritten, and v is written while u still
          // holds its old value.
          const float tre = c * out_re[v] - s * out_im[v];
          const float tim = s * out_re[v] + c * out_im[v];
          out_re[v] = out_re[u] - tre;
          out_im[v] = out_im[u] - tim;
          out_re[u] = out_re[u] + tre;
          out_im[u] = out_im[u] + tim;
        }
      }
    }
    // The factor 1 / n is applied to the inverse alone, so a forward transform followed by an
    // inverse returns the input up to rounding.
    if (inverse_) {
      for (uint64_t k = 0; k < n; ++k) {
        out_re[k] *= scale;
        out_im[k] *= scale;
      }
    }
    return;
  }
  // This cannot loop back: execute_many calls execute for powers of two and for empty tables, and
  // neither case reaches this line.
  if (!cos_.empty()) return execute_many(re.data(), im.data(), 1, n, out_re.data(), out_im.data());
  const float step = (inverse_ ? 1.0f : -1.0f) * kTwoPi;
  const auto l = static_cast<float>(n);
  // For lengths whose table would be too large, the cosine and sine of each bin and sample pair
  // are computed on the spot, at n * n evaluations of each.
  for (uint64_t k = 0; k < n; ++k) {
    float sr = 0.0f, si = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      const float phi = ((step * static_cast<float>(k)) * static_cast<float>(j)) / l;
      const float c = std::cos(phi), s = std::sin(phi);
      sr += re[j] * c - s * im[j];
      si += re[j] * s + c * im[j];
    }
    out_re[k] = inverse_ ? sr * scale : sr;
    out_im[k] = inverse_ ? si * scale : si;
  }
}

// Transforms `count` signals stored one after another, n samples apart, and stores the first
// `bins` bins of each, `bins` apart. `bins` must not exceed n.
void DftPlan::execute_many(const float* re, const float* im, uint64_t count, uint64_t bins, float* out_re,
                           float* out_im) const {
  const uint64_t n = n_;
  // These paths yield all n bins at once, so each signal is transformed into scratch and its
  // leading bins are copied out. The direct sums further down compute just the bins asked for.
  if ((n > 1 && is_power_of_two(n)) || cos_.empty()) {
    std::vector<float> ore(n), oim(n);
    for (uint64_t i = 0; i < count; ++i) {
      execute({re + i * n, n}, {im + i * n, n}, ore, oim);
      std::copy(ore.begin(), ore.begin() + static_cast<std::ptrdiff_t>(bins), out_re + i * bins);
      std::copy(oim.begin(), oim.begin() + static_cast<std::ptrdiff_t>(bins), out_im + i * bins);
    }
    return;
  }
  const float scale = 1.0f / static_cast<float>(n);
  // A false return means nothing was written, and the loop below then does the whole job from the
  // same tables.
  if (signal_detail::direct_sums_avx2(cos_.data(), sin_.data(), n, re, im, count, bins, inverse_, scale, out_re,
                                      out_im))
    return;
  // Eight bins at a time, each with its own running sums over the samples
  // in order: the same operations per bin as one bin at a time.
  constexpr uint64_t kLanes = kBinBlock;
  for (uint64_t i = 0; i < count; ++i) {
    const float* r = re + i * n;
    const float* m = im + i * n;
    for (uint64_t k0 = 0; k0 < bins; k0 += kLanes) {
      // The last block may be partial: 13 bins run as 8 and then 5, and the table's remaining
      // lanes are skipped.
      const uint64_t lanes = std::min(kLanes, bins - k0);
      float sr[kLanes] = {}, si[kLanes] = {};
      for (uint64_t j = 0; j < n; ++j) {
        const float rj = r[j], ij = m[j];
        // k0 * n is the start of the block and j * kLanes the run of eight entries for sample j,
        // matching the layout the constructor fills.
        const float* c = cos_.data() + (k0 * n + j * kLanes);
        const float* s = sin_.data() + (k0 * n + j * kLanes);
        for (uint64_t q = 0; q < lanes; ++q) {
          sr[q] += rj * c[q] - s[q] * ij;
          si[q] += rj * s[q] + c[q] * ij;
        }
      }
      for (uint64_t q = 0; q < lanes; ++q) {
        out_re[i * bins + k0 + q] = inverse_ ? sr[q] * scale : sr[q];
        out_im[i * bins + k0 + q] = inverse_ ? si[q] * scale : si[q];
      }
    }
  }
}

// Builds the tables for a single call and drops them afterwards; a caller with several signals of
// one length saves that work by keeping a plan.
void dft_execute(uint64_t n, bool inverse, std::span<const float> re, std::span<const float> im,
                 std::span<float> out_re, std::span<float> out_im) {
  DftPlan(n, inverse).execute(re, im, out_re, out_im);
}

std::vector<float> window_values(WindowKind kind, uint64_t n, bool periodic) {
  return window_in<float>(kind, n, periodic);
}
std::vector<double> window_values_f64(WindowKind kind, uint64_t n, bool periodic) {
  return window_in<double>(kind, n, periodic);
}

std::unique_ptr<ep::KernelFactory> hann_window_kernel_factory() {
  return make_front_end_factory(build_window<WindowKind::Hann>, 17);
}
std::unique_ptr<ep::KernelFactory> hamming_window_kernel_factory() {
  return make_front_end_factory(build_window<WindowKind::Hamming>, 17);
}
std::unique_ptr<ep::KernelFactory> blackman_window_kernel_factory() {
  return make_front_end_factory(build_window<WindowKind::Blackman>, 17);
}

// Stores the settings unchecked; an axis that does not fit is reported at execution, when the
// input's rank is known.
std::unique_ptr<ep::Kernel> build_dft_kernel(bool has_axis, int64_t axis, int64_t default_axis, bool inverse,
                                             bool onesided) {
  return std::make_unique<DftKernel>(has_axis, axis, default_axis, inverse, onesided);
}
std::unique_ptr<ep::Kernel> build_stft_kernel(bool onesided) { return std::make_unique<StftKernel>(onesided); }

}  // namespace ostrel::cpu
