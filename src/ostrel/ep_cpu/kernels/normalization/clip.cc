// Clip (bounds from optional inputs or attributes, one body per numeric
// element type, and a same-layout single-precision fast path for the float
// types) and the classification operators IsInf and IsNaN.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using support::BFloat16;
using support::Float16;

constexpr std::string_view kClip = "Clip";

// The node's Float attributes "min" and "max"; another kind counts as absent.
struct ClipAttributes {
  // The flag decides whether the value counts, because 0 is itself a valid bound and cannot mark
  // an absent one.
  bool has_min = false;
  float min = 0.0f;
  bool has_max = false;
  float max = 0.0f;
};

// Typed reads and writes of one element type through the view readers.
template <typename T>
struct Typed;
// Ties a C++ element type to its dtype tag and to the matching pair of view accessors, so that the
// Clip body can be written once over T. Both accessors return a result, and callers must pass a
// failure on.
#define VELK_CLIP_TYPED(T, DT, READ, WRITE)                                                          \
  template <>                                                                                         \
  struct Typed<T> {                                                                                   \
    static constexpr DataType kType = DataType::DT;                                                   \
    static ep::EpResult<std::vector<T>> read(const ep::TensorView& v) { return v.READ(); }            \
    static ep::EpResult<void> write(const ep::TensorViewMut& v, std::span<const T> x) { return v.WRITE(x); } \
  };
VELK_CLIP_TYPED(float, Float32, values_f32, write_f32)
VELK_CLIP_TYPED(double, Float64, values_f64, write_f64)
VELK_CLIP_TYPED(Float16, Float16, values_f16, write_f16)
VELK_CLIP_TYPED(BFloat16, BFloat16, values_bf16, write_bf16)
VELK_CLIP_TYPED(int8_t, Int8, values_i8, write_i8)
VELK_CLIP_TYPED(int16_t, Int16, values_i16, write_i16)
VELK_CLIP_TYPED(int32_t, Int32, values_i32, write_i32)
VELK_CLIP_TYPED(int64_t, Int64, values_i64, write_i64)
VELK_CLIP_TYPED(uint16_t, Uint16, values_u16, write_u16)
VELK_CLIP_TYPED(uint32_t, Uint32, values_u32, write_u32)
VELK_CLIP_TYPED(uint64_t, Uint64, values_u64, write_u64)
#undef VELK_CLIP_TYPED
template <>
struct Typed<uint8_t> {
  static constexpr DataType kType = DataType::Uint8;
  // Written out by hand because this reader takes the dtype as an argument, which the macro's
  // plain READ() call cannot supply.
  static ep::EpResult<std::vector<uint8_t>> read(const ep::TensorView& v) { return v.values_u8(DataType::Uint8); }
  static ep::EpResult<void> write(const ep::TensorViewMut& v, std::span<const uint8_t> x) { return v.write_u8(x); }
};

// Comparable value of an element: half types compare as the values they encode.
template <typename T>
auto key(T v) {
  if constexpr (std::is_same_v<T, Float16> || std::is_same_v<T, BFloat16>) {
    // Each 16-bit value is exact in single precision, so ordering the widened values orders the
    // originals.
    return v.to_f32();
  } else {
    return v;
  }
}

// An attribute bound in the body's type: integers truncate toward zero and
// saturate (NaN gives 0), floats round to nearest.
template <typename T>
T convert_bound(float f) {
  if constexpr (std::is_same_v<T, float>) {
    return f;
  } else if constexpr (std::is_same_v<T, double>) {
    return static_cast<double>(f);
  } else if constexpr (std::is_same_v<T, Float16> || std::is_same_v<T, BFloat16>) {
    return T::from_f32(f);
  } else {
    // NaN has to leave before the range tests: both comparisons would be false for it, and the
    // cast at the end is undefined for a NaN.
    if (std::isnan(f)) return T{0};
    const double t = std::trunc(static_cast<double>(f));
    // The lowest value of each integer type is 0 or a negative power of two, hence exact as a
    // double. For int8_t, -1000 stops here and gives -128; 300.7 truncates to 300, reaches 2^7 =
    // 128 in the next test and gives 127.
    if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // 2^63 and 2^64 are exact doubles; anything at or past the top saturates.
    if (t >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
    // Here t lies strictly between the lowest value and 2^digits, so the cast is in range; -4.9
    // arrives as -4.
    return static_cast<T>(t);
  }
}

// Accepts one element whatever the rank: shapes [], [1] and [1, 1] pass, while an empty tensor or
// a pair is refused. A failed read is handed back unchanged, with the reader's own error.
template <typename T>
ep::EpResult<T> read_clip_scalar(std::string_view name, const ep::TensorView& view) {
  auto values = Typed<T>::read(view);
  if (!values) return tl::unexpected(values.error());
  if (values->size() != 1) return ep::kernel_failed(fmt::format("{} must be a scalar", name));
  return (*values)[0];
}

// One bound of a per-type body: the input when present (of the body's own
// type), else the attribute, else none.
template <typename T>
ep::EpResult<std::optional<T>> body_bound(std::span<const ep::TensorView> inputs, size_t index, bool has_attr,
                                          float attr, std::string_view name) {
  if (const ep::TensorView* in = optional_input(inputs, index)) {
    // An input bound is not converted, unlike an attribute: an Int64 bound beside Int32 data is
    // refused here.
    if (in->dtype != Typed<T>::kType) return tl::unexpected(operand_dtype_error(kClip, in->dtype, Typed<T>::kType));
    auto v = read_clip_scalar<T>(name, *in);
    if (!v) return tl::unexpected(v.error());
    return std::optional<T>(*v);
  }
  if (has_attr) return std::optional<T>(convert_bound<T>(attr));
  // An empty optional is a success meaning no limit on this side, distinct from the error results
  // above.
  return std::optional<T>();
}

// The general route: it gathers the data into a vector of its own, clamps there and writes the
// result back through the view. Since the output is written last and from that copy, a refusal by
// the checks leaves it untouched, and input and output may share memory or differ in strides.
template <typename T>
ep::EpResult<void> clip_body(const ClipAttributes& attrs, std::span<const ep::TensorView> inputs,
                             const ep::TensorViewMut& output) {
  constexpr DataType kType = Typed<T>::kType;
  if (output.dtype != kType)
    return ep::kernel_failed(fmt::format("Clip: output dtype {} must match input dtype {}", output.dtype, kType));
  auto lo = body_bound<T>(inputs, 1, attrs.has_min, attrs.min, "Clip min");
  if (!lo) return tl::unexpected(lo.error());
  auto hi = body_bound<T>(inputs, 2, attrs.has_max, attrs.max, "Clip max");
  if (!hi) return tl::unexpected(hi.error());
  // The bounds are compared after conversion to T. For int32_t, min 2.7 and max 2.1 both become 2
  // and pass, while min 2.7 and max -0.5 become 2 and 0 and fail. A NaN bound compares false, so
  // it passes here and moves no element in the loop below.
  if (*lo && *hi && key(**lo) > key(**hi)) return ep::kernel_failed("Clip: min must not exceed max");
  auto data = Typed<T>::read(inputs[0]);
  if (!data) return tl::unexpected(data.error());
  for (T& x : *data) {
    // Strict comparisons leave an element equal to a bound as it is, so -0 survives a bound of +0,
    // and a NaN element fails both tests and stays NaN.
    if (*lo && key(x) < key(**lo)) x = **lo;
    if (*hi && key(x) > key(**hi)) x = **hi;
  }
  return Typed<T>::write(output, *data);
}

// A bound input of a float-data node as f32: float types read as one
// element, integers as Int64 or else Int32 scalars.
ep::EpResult<float> read_clip_bound(const ep::TensorView& view) {
  constexpr std::string_view kName = "Clip bound";
  switch (view.dtype) {
    case DataType::Float32: return read_clip_scalar<float>(kName, view);
    case DataType::Float16: {
      auto v = read_clip_scalar<Float16>(kName, view);
      if (!v) return tl::unexpected(v.error());
      return v->to_f32();
    }
    case DataType::Float64: {
      auto v = read_clip_scalar<double>(kName, view);
      if (!v) return tl::unexpected(v.error());
      // Narrowing can round the bound, so the clamp uses the nearest single-precision value rather
      // than the double itself.
      return static_cast<float>(*v);
    }
    case DataType::BFloat16: {
      auto v = read_clip_scalar<BFloat16>(kName, view);
      if (!v) return tl::unexpected(v.error());
      return v->to_f32();
    }
    default: break;
  }
  // A failed read only moves on to the next attempt and its error is dropped. An Int64 bound of
  // two elements therefore ends in the unsupported-dtype message below, not in the scalar one.
  // Integers beyond 2^24 in magnitude may round when they become float.
  if (auto v = read_clip_scalar<int64_t>(kName, view)) return static_cast<float>(*v);
  if (auto v = read_clip_scalar<int32_t>(kName, view)) return static_cast<float>(*v);
  return ep::kernel_failed("Clip: unsupported bound dtype for fast path");
}

// Same extents and strides, every stride positive on axes of extent > 1 and
// together covering a gap-free block, so storage element k of the input
// maps to storage element k of the output.
bool same_dense_layout(const ep::TensorView& in, const ep::TensorViewMut& out) {
  if (in.shape != out.shape || in.strides != out.strides || in.strides.size() != in.shape.size()) return false;
  std::vector<std::pair<int64_t, uint64_t>> axes;
  for (size_t i = 0; i < in.shape.size(); ++i) {
    // A zero extent means there are no elements, so the strides have nothing to map.
    if (in.shape[i] == 0) return true;
    // The stride of an axis of extent 1 is never stepped along, so its value must not decide the
    // outcome.
    if (in.shape[i] > 1) axes.emplace_back(in.strides[i], in.shape[i]);
  }
  // Sorting by stride lets permuted layouts pass too, provided input and output are permuted
  // alike.
  std::sort(axes.begin(), axes.end());
  // Strides count elements. For shape [2, 3] with strides [3, 1] the sorted pairs are (1, 3) and
  // (3, 2), and expected runs 1, 3, 6. A stride of 0, a negative stride or a gap differs from
  // expected and ends the walk.
  int64_t expected = 1;
  for (const auto& [stride, extent] : axes) {
    if (stride != expected) return false;
    expected *= static_cast<int64_t>(extent);
  }
  return true;
}

// The fast path of float data: handled (true) or declined with nothing
// written (false).
bool same_layout_fast_path(float lo, float hi, const ep::TensorView& in, const ep::TensorViewMut& out) {
  // No conversion happens on this path; a differing output dtype is declined here and then refused
  // with a message by clip_body.
  if (in.dtype != out.dtype) return false;
  if (in.dtype != DataType::Float32 && in.dtype != DataType::Float16 && in.dtype != DataType::BFloat16) return false;
  if (!same_dense_layout(in, out)) return false;
  // The loops below work on raw pointers, so both views have to pass their access check first; a
  // failure declines rather than reports, leaving the error to the general body.
  if (!in.check_access() || !out.check_access()) return false;
  const uint64_t n = in.numel();
  if (n == 0) return true;
  const norm::RowKernels& k = norm::row_kernels();
  if (in.dtype == DataType::Float32) {
    const float* src = in.base_as<float>();
    float* dst = out.base_as<float>();
    const auto s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    // Tests the half-open byte ranges [s, s + 4n) and [d, d + 4n) for a common byte. With n = 4, s
    // = 100 and d = 108 the ranges end at 116 and 124, so they overlap.
    const bool overlap = s < d + n * 4 && d < s + n * 4;
    // Declared outside the branch because src may point into it until the split run below has
    // finished.
    std::vector<float> copy;
    // With a shifted overlap, one slice could overwrite elements another has yet to read, so the
    // source is copied first. When s equals d each element lands on itself and no copy is needed.
    if (overlap && s != d) {
      copy.assign(src, src + n);
      src = copy.data();
    }
    // Disjoint, or element k onto itself: slices split as the elementwise
    // runs are.
    split_flat_run(n, 1, [&](uint64_t first, uint64_t end) { k.clamp(src + first, dst + first, end - first, lo, hi); });
    return true;
  }
  // 16-bit types: widen a block, clamp, narrow; each block is read in full
  // before it is stored, so an output that aliases the input is fine.
  constexpr uint64_t kBlock = 256;
  float wide[kBlock];
  uint16_t narrow[kBlock];
  const bool half = in.dtype == DataType::Float16;
  for (uint64_t i = 0; i < n; i += kBlock) {
    // The last block may be short: n = 600 gives blocks of 256, 256 and 88.
    const uint64_t m = std::min(kBlock, n - i);
    // Offsets are in bytes, two per element. Copying into a local array also keeps the storage
    // from being accessed through a uint16_t pointer.
    std::memcpy(narrow, in.base() + i * 2, m * 2);
    half ? ep::convert_f16_to_f32(narrow, wide, m) : ep::convert_bf16_to_f32(narrow, wide, m);
    k.clamp(wide, wide, m, lo, hi);
    half ? ep::convert_f32_to_f16(wide, narrow, m) : ep::convert_f32_to_bf16(wide, narrow, m);
    std::memcpy(out.base() + i * 2, narrow, m * 2);
  }
  return true;
}

// Holds the attribute bounds and settles the rest per call. Float32, Float16 and BFloat16 data
// first resolve their bounds as single precision and try the fast path; other types, and float
// data the fast path declines, go to clip_body.
class ClipKernel final : public FrontEndKernel<ClipKernel> {
 public:
  explicit ClipKernel(ClipAttributes attrs) : attrs_(attrs) {}
  const ClipAttributes& attributes() const { return attrs_; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kClip, Arity{1, 3, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& data = inputs[0];
    const DataType t = data.dtype;
    if (t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16) {
      // Infinite defaults stand for absent bounds, so the clamp needs no separate case for a
      // missing side.
      float lo = -INFINITY, hi = INFINITY;
      // A bound given as an input outranks the attribute; the attribute serves when the input is
      // omitted.
      if (const ep::TensorView* in = optional_input(inputs, 1)) {
        auto v = read_clip_bound(*in);
        if (!v) return tl::unexpected(v.error());
        lo = *v;
      } else if (attrs_.has_min) {
        lo = attrs_.min;
      }
      if (const ep::TensorView* in = optional_input(inputs, 2)) {
        auto v = read_clip_bound(*in);
        if (!v) return tl::unexpected(v.error());
        hi = *v;
      } else if (attrs_.has_max) {
        hi = attrs_.max;
      }
      // Checked before the fast path writes anything. A NaN bound compares false and is let
      // through.
      if (lo > hi) return ep::kernel_failed("Clip: min must not exceed max");
      if (same_layout_fast_path(lo, hi, data, outputs[0])) return {};
    }
    // Float data that arrives here has its bounds resolved again, from scratch, by clip_body. The
    // rule is stricter there: a Float64 bound accepted above for Float32 data is now refused,
    // because the body wants its own dtype.
    return dispatch_numeric_type(kClip, t, [&](auto tag) -> ep::EpResult<void> {
      using T = typename decltype(tag)::type;
      return clip_body<T>(attrs_, inputs, outputs[0]);
    });
  }

 private:
  ClipAttributes attrs_;
};

ep::EpResult<std::unique_ptr<ep::Kernel>> build_clip(const KernelBuildArgs& a) {
  ClipAttributes attrs;
  // The comma joins the two assignments under one condition, so flag and value are set together or
  // not at all.
  if (auto v = float_attribute(a.node, "min")) attrs.has_min = true, attrs.min = *v;
  if (auto v = float_attribute(a.node, "max")) attrs.has_max = true, attrs.max = *v;
  return std::unique_ptr<ep::Kernel>(std::make_unique<ClipKernel>(attrs));
}

// ---- IsInf and IsNaN ----

struct IsInfFlags {
  // Both signs are detected unless the node's attributes say otherwise; build_is_inf overwrites
  // just the flags whose attributes are present.
  bool detect_negative = true;
  bool detect_positive = true;
};

// Exact bit-pattern tests of one element of each float type.
template <typename Bits, Bits kPos, Bits kNeg, Bits kNanAbove>
struct FloatBits {
  static constexpr Bits kPosInf = kPos;
  static constexpr Bits kNegInf = kNeg;
  // Clears the sign bit and compares with the pattern of positive infinity: a larger one has a
  // full exponent and a non-zero fraction, which is a NaN. For Float16, 0xFE00 becomes 0x7E00,
  // above 0x7C00, while 0xFC00 becomes 0x7C00 and is not. The cast undoes the promotion of 16-bit
  // values to int.
  static bool is_nan(Bits b) { return static_cast<Bits>(b & ~(Bits{1} << (sizeof(Bits) * 8 - 1))) > kNanAbove; }
};
using F32Bits = FloatBits<uint32_t, 0x7F800000u, 0xFF800000u, 0x7F800000u>;
using F64Bits = FloatBits<uint64_t, 0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF0000000000000ull>;
using F16Bits = FloatBits<uint16_t, 0x7C00, 0xFC00, 0x7C00>;
using BF16Bits = FloatBits<uint16_t, 0x7F80, 0xFF80, 0x7F80>;

// Classifies every element of a float input into bytes 0 and 1. A dense
// input is read where it lies, and the bytes go straight into a dense
// output that shares no memory with it; anything else is gathered first and
// written through the raw writer.
template <typename Bits, typename Test>
void classify_run(const std::byte* src, uint8_t* dst, uint64_t n, const Test& test) {
  for (uint64_t i = 0; i < n; ++i) {
    Bits b;
    // Copying the bits out puts no alignment demand on src, and the test sees the stored pattern
    // without a floating-point load.
    std::memcpy(&b, src + i * sizeof(Bits), sizeof(Bits));
    dst[i] = test(b) ? 1 : 0;
  }
}

// Works on raw bits, so Bits must be exactly as wide as the input's element; the caller pairs the
// two.
template <typename Bits, typename Test>
ep::EpResult<void> classify_as(const ep::TensorView& in, const ep::TensorViewMut& out, const Test& test) {
  std::vector<uint8_t> gathered;
  const std::byte* src = nullptr;
  uint64_t n = 0;
  if (in.plainly_accessible()) {
    src = in.base();
    n = in.numel();
  } else {
    auto bytes = in.to_contiguous_bytes();
    if (!bytes) return tl::unexpected(bytes.error());
    // src points into this vector, so it has to live until the classification is done.
    gathered = std::move(*bytes);
    src = reinterpret_cast<const std::byte*>(gathered.data());
    n = gathered.size() / sizeof(Bits);
  }
  // A differing element count skips the direct route, so that write_output_bytes refuses it
  // instead of this loop running past the output.
  if (out.plainly_accessible() && out.numel() == n) {
    const auto o = reinterpret_cast<uintptr_t>(out.base());
    const auto i = reinterpret_cast<uintptr_t>(src);
    // The output takes one byte per element and the input sizeof(Bits). Four floats at address 100
    // end at 116, so flags at 116 are disjoint; flags at 100 are not, and the buffer below is
    // used.
    if (o + n <= i || i + n * sizeof(Bits) <= o) {
      classify_run<Bits>(src, reinterpret_cast<uint8_t*>(out.base()), n, test);
      return {};
    }
  }
  // The flags are complete before the first output byte is stored, so an output lying over the
  // input cannot spoil elements still to be read.
  std::vector<uint8_t> flags(n);
  classify_run<Bits>(src, flags.data(), n, test);
  return write_output_bytes(out, flags);
}

// The element type's test, chosen once per call.
template <typename MakeTest>
ep::EpResult<void> classify(std::string_view op, const ep::TensorView& in, const ep::TensorViewMut& out,
                            const MakeTest& make_test) {
  if (out.dtype != DataType::Bool) return ep::kernel_failed(fmt::format("{}: output must have Bool dtype", op));
  // The tag passed to make_test carries the bit patterns of the type. The integer type alone would
  // not do, since Float16 and BFloat16 are both read as uint16_t but have different infinities.
  switch (in.dtype) {
    case DataType::Float32: return classify_as<uint32_t>(in, out, make_test(F32Bits{}));
    case DataType::Float64: return classify_as<uint64_t>(in, out, make_test(F64Bits{}));
    case DataType::Float16: return classify_as<uint16_t>(in, out, make_test(F16Bits{}));
    case DataType::BFloat16: return classify_as<uint16_t>(in, out, make_test(BF16Bits{}));
    default: return tl::unexpected(ep::unsupported_element_type_error(op, in.dtype));
  }
}

class IsInfKernel final : public FrontEndKernel<IsInfKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  explicit IsInfKernel(IsInfFlags flags) : flags_(flags) {}
  const IsInfFlags& flags() const { return flags_; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity("IsInf", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const IsInfFlags f = flags_;
    return classify("IsInf", inputs[0], outputs[0], [f]<typename B>(B) {
      // Flags as all-ones masks keep the test free of branches.
      using Bits = std::remove_cv_t<decltype(B::kPosInf)>;
      const Bits pos = f.detect_positive ? B::kPosInf : Bits{0};
      const Bits neg = f.detect_negative ? B::kNegInf : Bits{0};
      // A switched-off sign has the pattern 0, which a +0 element would match; b != 0 rules that
      // out. The masks are captured by value because this lambda outlives the call that creates
      // it. Single & and | evaluate both sides and so avoid short-circuit branches.
      return [pos, neg](Bits b) { return (b != 0) & ((b == pos) | (b == neg)); };
    });
  }

 private:
  IsInfFlags flags_;
};

// Has no attributes and no state: the predicate depends on the element type's tag alone.
class IsNanKernel final : public FrontEndKernel<IsNanKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity("IsNaN", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    return classify("IsNaN", inputs[0], outputs[0], []<typename B>(B) { return [](auto b) { return B::is_nan(b); }; });
  }
};

ep::EpResult<std::unique_ptr<ep::Kernel>> build_is_inf(const KernelBuildArgs& a) {
  IsInfFlags flags;
  // The order fixes which error is reported when both attributes are bad: detect_negative comes
  // first.
  for (const char* name : {"detect_negative", "detect_positive"}) {
    // Presence is tested separately from the value, so an absent attribute keeps its default of
    // true while one of another kind is refused below.
    if (!has_attribute(a.node, name)) continue;
    auto v = int_attribute(a.node, name);
    if (!v) return ep::kernel_failed(fmt::format("IsInf: `{}` must be an integer attribute", name));
    if (*v != 0 && *v != 1) return ep::kernel_failed(fmt::format("IsInf: `{}` must be 0 or 1, got {}", name, *v));
    (std::string_view(name) == "detect_negative" ? flags.detect_negative : flags.detect_positive) = *v == 1;
  }
  return std::unique_ptr<ep::Kernel>(std::make_unique<IsInfKernel>(flags));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> clip_kernel_factory() { return make_front_end_factory(&build_clip, 1); }
std::unique_ptr<ep::KernelFactory> is_inf_kernel_factory() { return make_front_end_factory(&build_is_inf, 10); }
std::unique_ptr<ep::KernelFactory> is_nan_kernel_factory() {
  return make_front_end_factory(&build_plain_kernel<IsNanKernel>, 9);
}

}  // namespace ostrel::cpu
