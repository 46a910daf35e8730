// ConvTranspose: the output geometry and a direct scatter of every input
// element through every kernel position, for one to three spatial axes.
// Float64 accumulates in double, the other types in single precision; the
// half types are widened on read and rounded once on store.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/kernels/conv/conv_kernels.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
constexpr std::string_view kOp = "ConvTranspose";

ep::EpError failed(std::string_view text) { return ep::EpError::kernel_failed(std::string(text)); }

// Floor of t / 2 for a signed t (an arithmetic shift).
int64_t half_floor(int64_t t) { return t >= 0 ? t / 2 : -((-t + 1) / 2); }

// Values of a float view in the accumulator type.
template <typename Acc>
ep::EpResult<std::vector<Acc>> read_values(const ep::TensorView& v) {
  if constexpr (std::is_same_v<Acc, double>) {
    return v.values_f64();
  } else {
    if (v.dtype == DataType::Float32) return v.values_f32();
    std::vector<uint16_t> bits;
    if (v.dtype == DataType::Float16) {
      auto h = v.values_f16();
      if (!h) return tl::unexpected(h.error());
      for (const auto& e : *h) bits.push_back(e.bits);
      std::vector<float> out(bits.size());
      ep::convert_f16_to_f32(bits.data(), out.data(), bits.size());
      return out;
    }
    auto h = v.values_bf16();
    if (!h) return tl::unexpected(h.error());
    for (const auto& e : *h) bits.push_back(e.bits);
    std::vector<float> out(bits.size());
    ep::convert_bf16_to_f32(bits.data(), out.data(), bits.size());  // signalling NaNs come out quiet
    return out;
  }
}

template <typename Acc>
ep::EpResult<void> write_values(const ep::TensorViewMut& y, DataType t, const std::vector<Acc>& acc) {
  if constexpr (std::is_same_v<Acc, double>) {
    return y.write_f64(acc);
  } else {
    if (t == DataType::Float32) return y.write_f32(acc);
    std::vector<uint16_t> bits(acc.size());
    if (t == DataType::Float16) {
      ep::convert_f32_to_f16(acc.data(), bits.data(), acc.size());
      std::vector<support::Float16> h(bits.size());
      for (size_t i = 0; i < bits.size(); ++i) h[i].bits = bits[i];
      return y.write_f16(h);
    }
    ep::convert_f32_to_bf16(acc.data(), bits.data(), acc.size());
    std::vector<support::BFloat16> h(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) h[i].bits = bits[i];
    return y.write_bf16(h);
  }
}

template <typename Acc>
ep::EpResult<void> run(const ConvTransposeConfig& cfg, std::span<const ep::TensorView> inputs,
                       const ep::TensorViewMut& y) {
  const ep::TensorView& x = inputs[0];
  const ep::TensorView& w = inputs[1];
  const size_t d = x.shape.size() - 2;
  auto geo = conv_transpose_output_geometry(cfg, std::span<const uint64_t>(x.shape).subspan(2));
  if (!geo) return tl::unexpected(geo.error());
  const uint64_t n_img = x.shape[0], c_in = x.shape[1], m = w.shape[1];
  const uint64_t group = static_cast<uint64_t>(cfg.group);
  auto c_out = support::checked_mul<uint64_t>(m, group);
  if (!c_out) return tl::unexpected(failed("ConvTranspose: channel count overflow"));
  std::vector<uint64_t> expected = {n_img, *c_out};
  expected.insert(expected.end(), geo->output.begin(), geo->output.end());
  if (y.shape != expected)
    return ep::kernel_failed(
        fmt::format("ConvTranspose: output shape {}, expected {}", shape_text(y.shape), shape_text(expected)));
  if (w.dtype != x.dtype || y.dtype != x.dtype)
    return tl::unexpected(failed("ConvTranspose: X, W, and Y must have the same dtype"));
  const ep::TensorView* b = inputs.size() > 2 ? &inputs[2] : nullptr;
  if (b != nullptr && (b->dtype != x.dtype || b->shape.size() != 1 || b->shape[0] != *c_out))
    return ep::kernel_failed(fmt::format("ConvTranspose: B must have shape [{}] and match X dtype", *c_out));
  auto xv = read_values<Acc>(x);
  if (!xv) return tl::unexpected(xv.error());
  auto wv = read_values<Acc>(w);
  if (!wv) return tl::unexpected(wv.error());
  std::vector<Acc> bias;
  if (b != nullptr) {
    auto bv = read_values<Acc>(*b);
    if (!bv) return tl::unexpected(bv.error());
    bias = std::move(*bv);
  }
  uint64_t s_in = 1, s_out = 1, k_size = 1;
  for (size_t j = 0; j < d; ++j) {
    s_in *= x.shape[2 + j];
    s_out *= geo->output[j];
    k_size *= static_cast<uint64_t>(cfg.kernel_shape[j]);
  }
  // Each task owns one output plane (image n, output channel oc) and adds,
  // for every input channel c of its group, kernel positions q in reverse
  // row-major order and within each q the input positions p in row-major
  // order. For one output element the input position that meets kernel
  // position q falls as q rises, axis by axis, so this is exactly the order
  // n, c, p, q of the definition; each product is rounded before it is
  // added. For a fixed q the positions p reach distinct outputs, so the
  // innermost run over the last axis vectorises without reordering anything.
  const uint64_t per_group = c_in / group;
  std::vector<Acc> acc(n_img * *c_out * s_out, Acc(0));
  // Per axis and kernel index: the input range [lo, hi) that lands inside
  // the output, and the output coordinate of input index 0.
  struct Span {
    int64_t lo, hi, off;
  };
  std::vector<std::vector<Span>> spans(d);
  for (size_t j = 0; j < d; ++j) {
    const int64_t in = static_cast<int64_t>(x.shape[2 + j]), out = static_cast<int64_t>(geo->output[j]);
    const int64_t s = cfg.strides[j];
    for (int64_t q = 0; q < cfg.kernel_shape[j]; ++q) {
      const int64_t off = q * cfg.dilations[j] - geo->pads[j];  // t = p * s + off
      // 0 <= p * s + off < out
      int64_t lo = off >= 0 ? 0 : (-off + s - 1) / s;
      int64_t hi = out - off <= 0 ? 0 : (out - off + s - 1) / s;
      hi = std::min(hi, in);
      lo = std::min(lo, hi);
      spans[j].push_back({lo, hi, off});
    }
  }
  std::vector<uint64_t> out_stride(d, 1), in_stride(d, 1);
  for (size_t j = d; j-- > 1;) {
    out_stride[j - 1] = out_stride[j] * geo->output[j];
    in_stride[j - 1] = in_stride[j] * x.shape[2 + j];
  }
  // The last axis is accumulated in polyphase order (all outputs o with
  // o mod stride = r together), so that a kernel position's run over input
  // positions writes consecutive accumulators whatever the stride.
  const int64_t s_last = d > 0 ? cfg.strides[d - 1] : 1;
  const uint64_t out_last = d > 0 ? geo->output[d - 1] : 1;
  const uint64_t phase_len = (out_last + static_cast<uint64_t>(s_last) - 1) / static_cast<uint64_t>(s_last);
  const uint64_t outer = d > 0 ? s_out / std::max<uint64_t>(out_last, 1) : 1;
  const uint64_t poly_row = static_cast<uint64_t>(s_last) * phase_len;
  const uint64_t planes = n_img * *c_out;
  parallel_for(planes, 1, [&](uint64_t first, uint64_t end) {
    std::vector<int64_t> qi(d), pi(d);
    std::vector<Acc> poly(outer * poly_row);
    for (uint64_t plane = first; plane < end; ++plane) {
      const uint64_t n = plane / *c_out, oc = plane % *c_out, g = oc / m, mm = oc % m;
      Acc* y_plane = acc.data() + plane * s_out;
      const Acc b = bias.empty() ? Acc(0) : bias[oc];
      std::fill(y_plane, y_plane + s_out, b);
      if (c_in == 0 || s_in == 0 || k_size == 0 || s_out == 0) continue;
      std::fill(poly.begin(), poly.end(), b);
      for (uint64_t c = g * per_group; c < (g + 1) * per_group; ++c) {
        const Acc* x_plane = xv->data() + (n * c_in + c) * s_in;
        const Acc* w_row = wv->data() + (c * m + mm) * k_size;
        for (uint64_t qq = k_size; qq-- > 0;) {
          uint64_t rest = qq;
          bool empty = false;
          for (size_t j = d; j-- > 0;) {
            qi[j] = static_cast<int64_t>(rest % static_cast<uint64_t>(cfg.kernel_shape[j]));
            rest /= static_cast<uint64_t>(cfg.kernel_shape[j]);
            const Span& sp = spans[j][static_cast<size_t>(qi[j])];
            empty = empty || sp.lo >= sp.hi;
          }
          if (empty) continue;
          const Acc wval = w_row[qq];
          const Span& last = spans[d - 1][static_cast<size_t>(qi[d - 1])];
          // o = p * stride + off lies in phase r at index p + shift.
          const int64_t r = ((last.off % s_last) + s_last) % s_last;
          const int64_t shift = (last.off - r) / s_last;
          const uint64_t phase_base = static_cast<uint64_t>(r) * phase_len;
          for (size_t j = 0; j + 1 < d; ++j) pi[j] = spans[j][static_cast<size_t>(qi[j])].lo;
          while (true) {
            uint64_t xo = 0, yo = 0;
            for (size_t j = 0; j + 1 < d; ++j) {
              const Span& sp = spans[j][static_cast<size_t>(qi[j])];
              xo += static_cast<uint64_t>(pi[j]) * in_stride[j];
              yo += static_cast<uint64_t>(pi[j] * cfg.strides[j] + sp.off) * (out_stride[j] / out_last);
            }
            const Acc* __restrict xr = x_plane + xo;
            Acc* __restrict yt = poly.data() + yo * poly_row + phase_base + shift;
            for (int64_t p = last.lo; p < last.hi; ++p) yt[p] += xr[p] * wval;
            size_t j = d - 1;
            while (j-- > 0) {
              if (++pi[j] < spans[j][static_cast<size_t>(qi[j])].hi) break;
              pi[j] = spans[j][static_cast<size_t>(qi[j])].lo;
            }
            if (j == static_cast<size_t>(-1)) break;
          }
        }
      }
      for (uint64_t row = 0; row < outer; ++row)
        for (uint64_t o = 0; o < out_last; ++o)
          y_plane[row * out_last + o] =
              poly[row * poly_row + (o % static_cast<uint64_t>(s_last)) * phase_len + o / static_cast<uint64_t>(s_last)];
    }
  });
  return write_values<Acc>(y, x.dtype, acc);
}

class ConvTransposeKernel final : public FrontEndKernel<ConvTransposeKernel> {
 public:
  explicit ConvTransposeKernel(ConvTransposeConfig c) : cfg_(std::move(c)) {}
  const ConvTransposeConfig& config() const { return cfg_; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    const auto& xs = inputs[0].shape;
    const auto& ws = inputs[1].shape;
    if (xs.size() < 3 || xs.size() > 5 || ws.size() != xs.size())
      return tl::unexpected(failed("ConvTranspose: X and W must have equal rank between 3 and 5"));
    if (ws[0] != xs[1] || xs[1] % static_cast<uint64_t>(cfg_.group) != 0 || ws[1] == 0)
      return tl::unexpected(failed(
          "ConvTranspose: W must be [C_in, C_out/group, kernel...] and C_in must be divisible by group"));
    // The attribute lists fit the rank and kernel the node was created with;
    // anything else would be read out of bounds.
    const size_t d = xs.size() - 2;
    bool kernel_ok = cfg_.kernel_shape.size() == d;
    for (size_t j = 0; kernel_ok && j < d; ++j) kernel_ok = ws[2 + j] == static_cast<uint64_t>(cfg_.kernel_shape[j]);
    if (!kernel_ok)
      return ep::kernel_failed(fmt::format("ConvTranspose: W spatial shape {} does not match kernel_shape {}",
                                           shape_text(std::span<const uint64_t>(ws).subspan(2)),
                                           fmt::join(cfg_.kernel_shape, ", ")));
    const ep::TensorViewMut& y = outputs[0];
    switch (inputs[0].dtype) {
      case DataType::Float32:
      case DataType::Float16:
      case DataType::BFloat16: return run<float>(cfg_, inputs, y);
      case DataType::Float64: return run<double>(cfg_, inputs, y);
      default: return tl::unexpected(ep::unsupported_element_type_error(kOp, inputs[0].dtype));
    }
  }

 private:
  ConvTransposeConfig cfg_;
};

}  // namespace

ep::EpResult<ConvTransposeGeometry> conv_transpose_output_geometry(const ConvTransposeConfig& c,
                                                                   std::span<const uint64_t> input_spatial) {
  const size_t d = input_spatial.size();
  ConvTransposeGeometry g;
  g.pads = c.pads;
  g.output.resize(d);
  if (c.kernel_shape.size() != d || c.strides.size() != d || c.dilations.size() != d ||
      c.output_padding.size() != d || c.pads.size() != 2 * d)
    return tl::unexpected(failed(fmt::format("ConvTranspose: input has spatial rank {}, the kernel was created for {}",
                                             d, c.kernel_shape.size())));
  for (size_t i = 0; i < d; ++i) {
    const uint64_t in = input_spatial[i], k = static_cast<uint64_t>(c.kernel_shape[i]);
    const uint64_t s = static_cast<uint64_t>(c.strides[i]), dl = static_cast<uint64_t>(c.dilations[i]);
    const uint64_t op = static_cast<uint64_t>(c.output_padding[i]);
    auto ek0 = support::checked_mul<uint64_t>(dl, k - 1);
    auto ek = ek0 ? support::checked_add<uint64_t>(*ek0, 1) : std::nullopt;
    if (!ek) return tl::unexpected(failed("ConvTranspose: effective kernel overflow"));
    auto f0 = support::checked_mul<uint64_t>(s, in == 0 ? 0 : in - 1);
    auto f1 = f0 ? support::checked_add<uint64_t>(*f0, op) : std::nullopt;
    auto full = f1 ? support::checked_add<uint64_t>(*f1, *ek) : std::nullopt;
    if (!full || *full > static_cast<uint64_t>(INT64_MAX))
      return tl::unexpected(failed("ConvTranspose: output size overflow"));
    const int64_t F = static_cast<int64_t>(*full);
    auto split = [&](int64_t total, bool upper) {
      const int64_t h = half_floor(total);
      const int64_t begin = upper ? h : total - h;
      g.pads[i] = begin;
      g.pads[d + i] = total - begin;
    };
    if (c.output_shape) {
      const uint64_t want = (*c.output_shape)[i];
      if (want > static_cast<uint64_t>(INT64_MAX)) return tl::unexpected(failed("ConvTranspose: output size overflow"));
      g.output[i] = want;
      split(F - static_cast<int64_t>(want), c.auto_pad == 1);
    } else if (c.auto_pad == 1 || c.auto_pad == 2) {
      auto out = support::checked_mul<uint64_t>(in, s);
      if (!out || *out > static_cast<uint64_t>(INT64_MAX))
        return tl::unexpected(failed("ConvTranspose: output size overflow"));
      g.output[i] = *out;
      split(F - static_cast<int64_t>(*out), c.auto_pad == 1);
    } else if (c.auto_pad == 3) {
      g.pads[i] = g.pads[d + i] = 0;
      g.output[i] = *full;
    } else {
      const __int128 out = static_cast<__int128>(F) - c.pads[i] - c.pads[d + i];
      if (out < 0) return tl::unexpected(failed("ConvTranspose: pads produce a negative output dimension"));
      g.output[i] = static_cast<uint64_t>(out);
    }
  }
  return g;
}

std::unique_ptr<ep::Kernel> make_conv_transpose_kernel(ConvTransposeConfig config) {
  return std::make_unique<ConvTransposeKernel>(std::move(config));
}

const ConvTransposeConfig* conv_transpose_kernel_config(const ep::Kernel& kernel) {
  const auto* k = kernel.as_any().get<ConvTransposeKernel>();
  return k != nullptr ? &k->config() : nullptr;
}

}  // namespace ostrel::cpu
