// Constant, ConstantOfShape and EyeLike: outputs made from attributes alone
// (EyeLike reads only its input's shape and type, never its elements).
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/shape_ops/shape_ops.h"
#include "ostrel/ir/attribute.h"
#include "support/checked.h"
#include "support/half.h"
#include "support/same_elements.h"
#include "support/small_vec.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// Appends the value's in-memory bytes, so the result is little-endian on a little-endian host. The
// destination pointer is taken after the resize, because growing may move the buffer.
template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// ---- Constant ----

class ConstantKernel final : public FrontEndKernel<ConstantKernel, StridedInputs::none()> {
 public:
  // An empty `value` is a legal state: the kernel is still built, and execute reports the refusal.
  explicit ConstantKernel(std::optional<std::vector<uint8_t>> value) : value_(std::move(value)) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Constant", Arity{0, 0, 1}, inputs.size(), outputs.size()); !r) return r;
    if (!value_) return ep::kernel_failed("Constant: no supported value attribute");
    // Neither dtype nor shape is compared in this method. The write refuses an output whose byte
    // count differs, so a value_int (8 bytes) cannot go into an Int32 scalar (4 bytes).
    return write_output_bytes(outputs[0], *value_);
  }

 private:
  std::optional<std::vector<uint8_t>> value_;
};

// The first supported value attribute, as raw little-endian bytes. String
// and sparse constants leave the record empty; the run then refuses.
std::optional<std::vector<uint8_t>> constant_bytes(const ep::KernelNodeInfo& node) {
  // Looked up before the other forms, so `value` wins whatever the attribute order on the node.
  // The bytes are copied out, and the kernel does not refer back to the node's tensor.
  if (const ir::TensorData* t = tensor_attribute(node, "value")) return t->data;
  std::vector<uint8_t> bytes;
  // An attribute of the right name but the wrong kind counts as absent here, and the search moves
  // on to the next form.
  if (auto f = float_attribute(node, "value_float")) {
    append_le(bytes, *f);
    return bytes;
  }
  if (auto fs = floats_attribute(node, "value_floats")) {
    // An empty list yields a present but empty byte vector, which differs from the nullopt at the
    // end: the first is a zero-byte constant, the second a refusal at run time.
    for (float v : *fs) append_le(bytes, v);
    return bytes;
  }
  if (auto i = int_attribute(node, "value_int")) {
    // The integer is appended at its full 64 bits, so value_int gives 8 bytes and three value_ints
    // give 24.
    append_le(bytes, *i);
    return bytes;
  }
  if (auto is = ints_attribute(node, "value_ints")) {
    for (int64_t v : *is) append_le(bytes, v);
    return bytes;
  }
  return std::nullopt;
}

// ---- ConstantOfShape ----

class ConstantOfShapeKernel final : public FrontEndKernel<ConstantOfShapeKernel, StridedInputs::none()> {
 public:
  // The kernel stores no extents: element and dtype are fixed at build time, and the dimensions
  // are read from the shape input on each run.
  bool serves_any_extents() const override { return true; }
  // `element` must hold exactly one element of `dtype` and must not be empty, since the fill loop
  // advances by its size. build_constant_of_shape cuts it to that width.
  ConstantOfShapeKernel(std::vector<uint8_t> element, DataType dtype) : element_(std::move(element)), dtype_(dtype) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("ConstantOfShape", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& shape_in = inputs[0];
    // Rank 0 passes as well as rank 1; a scalar shape input of 3 asks for an output of shape [3].
    if (shape_in.shape.size() > 1)
      return ep::kernel_failed(fmt::format(
          "ConstantOfShape: WHAT: shape input has rank {} (shape {}). WHY: the shape input must be a 1-D int64 "
          "tensor. HOW: provide a rank-1 int64 shape tensor.",
          shape_in.shape.size(), shape_text(shape_in.shape)));
    // Int32 and Int64 shape tensors are both read as int64 entries; another dtype comes back as an
    // error and is passed on unchanged.
    auto entries = index_values(shape_in);
    if (!entries) return tl::unexpected(entries.error());
    support::SmallVec<uint64_t, 8> dims;
    for (int64_t e : entries->span) {
      if (e < 0)
        return ep::kernel_failed(fmt::format(
            "ConstantOfShape: WHAT: shape entry {} is negative. WHY: output dimensions must be non-negative. HOW: "
            "supply a shape tensor with non-negative dimensions.",
            e));
      // Negative entries have been refused by now, so the cast to unsigned keeps the value instead
      // of turning -3 into a huge extent.
      dims.push_back(static_cast<uint64_t>(e));
    }
    const TensorViewMut& out = outputs[0];
    if (out.dtype != dtype_)
      return ep::kernel_failed(fmt::format(
          "ConstantOfShape: WHAT: output dtype {0} differs from `value` dtype {1}. WHY: the output element type is "
          "dictated by the `value` attribute. HOW: allocate the output with dtype {1}.",
          out.dtype, dtype_));
    // This also settles the rank: the output must have one dimension per entry, in the same order,
    // so [3, 2] is refused for entries {2, 3}.
    if (!support::same_elements(out.shape, dims))
      return ep::kernel_failed(fmt::format(
          "ConstantOfShape: WHAT: executor supplied output shape {0}, but the shape input requires {1}. WHY: the "
          "output must match the runtime shape tensor. HOW: allocate the output with shape {1}.",
          shape_text(out.shape), shape_text(dims)));
    // The entries come from tensor data: the fill size is checked, not wrapped.
    auto count = support::checked_product<uint64_t>(dims.span());
    // An overflow in the element count is carried on as an empty optional, so both products share
    // the refusal below. For dims {2, 3} and an Int64 element the count is 6 and the size 48
    // bytes.
    auto bytes = count ? support::checked_mul<uint64_t>(*count, element_.size()) : std::nullopt;
    if (!bytes || *bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return ep::kernel_failed("ConstantOfShape: tensor element count overflow");
    // A view whose shape overstates its allocation is refused before the fill
    // buffer is sized from that shape.
    if (*bytes != 0) {
      if (auto r = out.check_access(); !r) return r;
    }
    auto fill_into = [&](uint8_t* dst) {
      // The size is a whole multiple of the element width, so the last copy ends exactly at the
      // end of the buffer. With zero bytes the loop does not run and `dst` is not touched.
      for (uint64_t at = 0; at < *bytes; at += element_.size()) std::memcpy(dst + at, element_.data(), element_.size());
    };
    // A dense output is filled where it lies, with no staging buffer.
    if (auto direct = direct_output_bytes(out, *bytes, {&shape_in})) {
      // The fill needs only the element and the byte count; the shape entries were copied into
      // `dims` earlier, so the input is not read again while the output is written.
      fill_into(reinterpret_cast<uint8_t*>(direct->data()));
      return {};
    }
    // Fallback when the output cannot be filled in place: build the packed bytes first and let
    // write_output_bytes place them.
    std::vector<uint8_t> fill(*bytes);
    fill_into(fill.data());
    return write_output_bytes(out, fill);
  }

 private:
  std::vector<uint8_t> element_;
  DataType dtype_;
};

// Fixes the fill element and output dtype once, at build time. Without a `value` attribute the
// element is four zero bytes, which is 0.0f, and the dtype Float32.
EpResult<std::unique_ptr<ep::Kernel>> build_constant_of_shape(const KernelBuildArgs& args) {
  const ir::TensorData* value = tensor_attribute(args.node, "value");
  if (value == nullptr) {
    return std::unique_ptr<ep::Kernel>(
        std::make_unique<ConstantOfShapeKernel>(std::vector<uint8_t>(sizeof(float), 0), DataType::Float32));
  }
  // Types without a fixed byte width, such as String, are refused here, before the data size is
  // looked at.
  auto width = element_byte_width(value->dtype);
  if (!width) return tl::unexpected(width.error());
  if (value->data.size() < *width)
    return ep::kernel_failed(fmt::format(
        "ConstantOfShape: WHAT: `value` tensor holds {} bytes but dtype {} needs {}. WHY: `value` must carry exactly "
        "one element. HOW: provide a one-element `value` tensor.",
        value->data.size(), value->dtype, *width));
  // The size test above guarantees at least `width` bytes, which keeps the end iterator inside the
  // data.
  std::vector<uint8_t> element(value->data.begin(), value->data.begin() + static_cast<std::ptrdiff_t>(*width));
  return std::unique_ptr<ep::Kernel>(std::make_unique<ConstantOfShapeKernel>(std::move(element), value->dtype));
}

// ---- EyeLike ----

// One element of value 1 in `dtype`: the twelve numeric types through their
// typed value, Bool as the byte 1; any other type has no identity.
EpResult<std::vector<uint8_t>> one_of(DataType dtype) {
  // Bool is answered first because the dispatch below covers only the numeric types.
  if (dtype == DataType::Bool) return std::vector<uint8_t>{1};
  return dispatch_numeric_type("EyeLike", dtype, [](auto tag) -> EpResult<std::vector<uint8_t>> {
    using T = typename decltype(tag)::type;
    std::vector<uint8_t> bytes;
    // Half types keep their encoding in `bits`, so 1.0 is converted first and the raw pattern
    // appended: 0x3C00 for Float16, 0x3F80 for BFloat16.
    if constexpr (std::is_same_v<T, support::Float16> || std::is_same_v<T, support::BFloat16>) {
      append_le(bytes, T::from_f32(1.0f).bits);
    } else {
      append_le(bytes, T{1});
    }
    return bytes;
  });
}

// Builds a zero matrix with ones on diagonal `k_`. An empty `dtype_` means the output takes the
// input's element type.
class EyeLikeKernel final : public FrontEndKernel<EyeLikeKernel, StridedInputs::none()> {
 public:
  EyeLikeKernel(int64_t k, std::optional<DataType> dtype) : k_(k), dtype_(dtype) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("EyeLike", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& in = inputs[0];
    const TensorViewMut& out = outputs[0];
    // Rank is tested before the shapes are compared, so together the two checks make shape[0] and
    // shape[1] of the output valid to index below.
    if (in.shape.size() != 2) return ep::kernel_failed("EyeLike: input must be rank 2");
    if (out.shape != in.shape) return ep::kernel_failed("EyeLike: output shape must match input");
    const DataType expected = dtype_.value_or(in.dtype);
    if (out.dtype != expected)
      return ep::kernel_failed(fmt::format("EyeLike: output dtype {} does not match expected {}", out.dtype, expected));
    // Obtained before any sizing, because the element width used below is the length of this byte
    // pattern.
    auto one = one_of(expected);
    if (!one) return tl::unexpected(one.error());
    const uint64_t rows = out.shape[0], cols = out.shape[1], width = one->size();
    auto count = support::checked_mul(rows, cols);
    auto bytes = count ? support::checked_mul(*count, width) : std::nullopt;
    if (!bytes || *bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return ep::kernel_failed("EyeLike: tensor element count overflow");
    // An empty matrix has nothing to access, so the check is made only when bytes will be written.
    if (*bytes != 0) {
      if (auto r = out.check_access(); !r) return r;
    }
    std::vector<uint8_t> buffer(*bytes, 0);
    // The ones sit at column i + k; rows whose column falls outside stay zero.
    // Compared without forming i + k, which could overflow for extreme k.
    for (uint64_t i = 0; i < rows; ++i) {
      uint64_t col;
      if (k_ >= 0) {
        const auto uk = static_cast<uint64_t>(k_);
        // The first test keeps `cols - uk` from wrapping. Columns grow with the row, so once one
        // falls outside, the later ones do too. With 4 columns and k = 1, rows 0 to 2 get columns
        // 1 to 3 and row 3 stops the loop.
        if (uk >= cols || i >= cols - uk) break;
        col = i + uk;
      } else {
        const uint64_t back = 0 - static_cast<uint64_t>(k_);  // |k|, also for the most negative k
        // Skips rather than stops, since later rows do reach the diagonal: for k = -2, rows 0 and
        // 1 stay zero and row 2 gets column 0.
        if (i < back) continue;
        col = i - back;
        if (col >= cols) break;
      }
      // i < rows and col < cols hold here, so the offset stays below the checked byte count. In a
      // 3x4 Float32 matrix with k = 1, row 1 writes at (1 * 4 + 2) * 4 = 24.
      std::memcpy(buffer.data() + (i * cols + col) * width, one->data(), width);
    }
    return write_output_bytes(out, buffer);
  }

 private:
  int64_t k_;
  std::optional<DataType> dtype_;
};

// Unlike Constant, an attribute of the wrong kind is a build error here, not treated as absent.
EpResult<std::unique_ptr<ep::Kernel>> build_eye_like(const KernelBuildArgs& args) {
  const ir::AttributeValue* k = args.node.attribute("k");
  if (k != nullptr && !k->is<ir::AttributeValue::Int>()) return ep::kernel_failed("EyeLike: `k` must be an integer");
  const ir::AttributeValue* d = args.node.attribute("dtype");
  if (d != nullptr && !d->is<ir::AttributeValue::Int>())
    return ep::kernel_failed("EyeLike: `dtype` must be an integer");
  std::optional<DataType> dtype;
  if (d != nullptr) {
    const int64_t number = d->as<ir::AttributeValue::Int>()->value;
    // The range is tested on the full 64-bit number before the lookup, so 4294967297, whose low 32
    // bits equal 1, is refused and not mistaken for type 1.
    auto parsed = number >= 1 && number <= ir::kMaxDataTypeNumber ? ir::data_type_from_onnx(number) : std::nullopt;
    if (!parsed) return ep::kernel_failed(fmt::format("EyeLike: invalid dtype {}", number));
    dtype = *parsed;
  }
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<EyeLikeKernel>(k != nullptr ? k->as<ir::AttributeValue::Int>()->value : 0, dtype));
}

// Does not fail for an unsupported value form; the empty optional travels into the kernel and is
// reported by execute.
EpResult<std::unique_ptr<ep::Kernel>> build_constant(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ConstantKernel>(constant_bytes(args.node)));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> constant_kernel_factory() { return make_front_end_factory(build_constant, 1); }
std::unique_ptr<ep::KernelFactory> constant_of_shape_kernel_factory() {
  return make_front_end_factory(build_constant_of_shape, 1);
}
std::unique_ptr<ep::KernelFactory> eye_like_kernel_factory() { return make_front_end_factory(build_eye_like, 9); }

}  // namespace ostrel::cpu
