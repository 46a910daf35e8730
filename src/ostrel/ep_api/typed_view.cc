// Typed readers and writers over views, the f32 bridges, and the untyped
// copies (contiguous byte images, index tensors). Element access is by
// fixed-width memcpy, so any layout and alignment is handled the same way;
// every view is checked against its allocation before memory is touched.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ir/shape.h"
#include "support/internal_error.h"

namespace ostrel::ep {

using ir::DataType;

namespace {

// Calls row(offset, inner_extent, inner_stride) for every run of the last
// axis, in row-major logical order. Offsets are in elements. The caller has
// proven the byte range, so every partial sum below stays inside the
// allocation and fits 64 bits.
template <typename Fn>
void for_each_row(std::span<const uint64_t> shape, std::span<const int64_t> strides, Fn&& row) {
  const size_t rank = shape.size();
  // A rank 0 view is a scalar: it has no last axis to read, so it is reported as one row of one
  // element. The stride of 1 is made up here and lets callers take their block copy path.
  if (rank == 0) {
    row(int64_t{0}, uint64_t{1}, int64_t{1});
    return;
  }
  // One zero extent makes the whole shape empty. The walk below calls row before it tests any
  // index, so an empty shape has to leave here or it would visit an element that does not exist.
  for (uint64_t e : shape) {
    if (e == 0) return;
  }
  const uint64_t inner = shape[rank - 1];
  const int64_t inner_stride = strides[rank - 1];
  // The outer axes count like an odometer. base is the sum of axis_off over them, and axis_off[k]
  // is what axis k has added so far, so a wrap subtracts it in one step. With shape {2,2,4} and
  // strides {8,4,1} the rows start at 0, 4, 8 and 12; going from 4 to 8, axis 1 takes back its 4
  // and axis 0 adds 8.
  std::vector<uint64_t> idx(rank, 0);
  std::vector<int64_t> axis_off(rank, 0);
  int64_t base = 0;
  for (;;) {
    row(base, inner, inner_stride);
    size_t k = rank - 1;
    for (;;) {
      // Reaching axis 0 without an increment means that every outer axis has wrapped, so the last
      // row is done. With rank 1 this returns right after the single row.
      if (k == 0) return;
      --k;
      if (idx[k] + 1 < shape[k]) {
        ++idx[k];
        base += strides[k];
        axis_off[k] += strides[k];
        break;
      }
      base -= axis_off[k];
      axis_off[k] = 0;
      idx[k] = 0;
    }
  }
}

// Calls fn(element_offset) for every element in row-major logical order.
template <typename Fn>
void for_each_offset(std::span<const uint64_t> shape, std::span<const int64_t> strides, Fn&& fn) {
  for_each_row(shape, strides, [&](int64_t off, uint64_t n, int64_t step) {
    for (uint64_t i = 0;;) {
      fn(off);
      // The step is added only between elements, so off never moves past the last one of the row.
      // n is at least 1 here because for_each_row makes no call for an empty shape.
      if (++i == n) break;
      off += step;
    }
  });
}

// Axes of extent 1 dropped, and each axis folded into the next when it
// steps over exactly that axis's span, so that a walk meets the longest rows
// the layout has (a transposed pair of channel groups over contiguous planes
// walks whole planes, not their rows). Extents are nonzero.
void merge_axes(std::span<const uint64_t> shape, std::span<const int64_t> strides, std::vector<uint64_t>& merged_shape,
                std::vector<int64_t>& merged_strides) {
  merged_shape.clear();
  merged_strides.clear();
  for (size_t k = 0; k < shape.size(); ++k) {
    // An extent of 1 never moves the offset, so its stride is irrelevant and must not block a
    // fold. If all extents are 1 the result has rank 0, which for_each_row treats as a single
    // element at offset 0.
    if (shape[k] == 1) continue;
    // Folding keeps the row-major order. Shape {2,3,4} with strides {12,4,1} becomes {6,4} with
    // {4,1} since 12 = 3 * 4, and then {24} with {1} since 4 = 4 * 1. The merged axis takes the
    // inner stride because that is the step between its neighbours.
    if (!merged_shape.empty() &&
        merged_strides.back() == static_cast<int64_t>(shape[k]) * strides[k]) {
      merged_shape.back() *= shape[k];
      merged_strides.back() = strides[k];
      continue;
    }
    merged_shape.push_back(shape[k]);
    merged_strides.push_back(strides[k]);
  }
}

// Rows whose elements are adjacent move as one block.
template <size_t W>
void gather(std::span<const uint64_t> in_shape, std::span<const int64_t> in_strides, const std::byte* base,
            bool contiguous, uint64_t n, void* out) {
  auto* dst = static_cast<std::byte*>(out);
  if (contiguous) {
    std::memcpy(dst, base, n * W);
    return;
  }
  // merge_axes relies on nonzero extents, so empty shapes stop before it.
  for (uint64_t e : in_shape) {
    if (e == 0) return;
  }
  std::vector<uint64_t> merged_shape;
  std::vector<int64_t> merged_strides;
  merge_axes(in_shape, in_strides, merged_shape, merged_strides);
  const std::span<const uint64_t> shape(merged_shape);
  const std::span<const int64_t> strides(merged_strides);
  const size_t rank = shape.size();
  // The test runs on the merged axes, so it also finds planes that only appear after folding. The
  // unit stride sits on the second to last axis here, which would make the plain row walk jump
  // through the source for each element. Planes with a side below 16 take that row walk anyway.
  if (rank >= 2 && strides[rank - 2] == 1 && strides[rank - 1] != 1 && shape[rank - 2] >= 16 &&
      shape[rank - 1] >= 16) {
    // A transposed plane: walk it in square tiles so that reads run along the
    // unit stride while the writes of one tile stay in cache.
    constexpr uint64_t kTile = 32;
    const uint64_t cols = shape[rank - 1];
    const int64_t col_step = strides[rank - 1];
    // Leaving out the last axis makes the unit stride axis the inner one, so each call delivers a
    // whole plane: off is its first element and rows its extent. The ignored third argument is the
    // stride already known to be 1.
    for_each_row(shape.first(rank - 1), strides.first(rank - 1), [&](int64_t off, uint64_t rows, int64_t) {
      for (uint64_t j0 = 0; j0 < cols; j0 += kTile) {
        const uint64_t j1 = std::min(cols, j0 + kTile);
        for (uint64_t i0 = 0; i0 < rows; i0 += kTile) {
          const uint64_t i1 = std::min(rows, i0 + kTile);
          for (uint64_t j = j0; j < j1; ++j) {
            // Output element (i, j) comes from source offset off + j * col_step + i. For shape
            // {20,40} with strides {1,20}, element (2,3) is read at 62 and written at 2 * 40 + 3 =
            // 83. The arithmetic is signed because col_step may be negative.
            const std::byte* src = base + (off + static_cast<int64_t>(j) * col_step + static_cast<int64_t>(i0)) *
                                              static_cast<int64_t>(W);
            for (uint64_t i = i0; i < i1; ++i, src += W) std::memcpy(dst + (i * cols + j) * W, src, W);
          }
        }
      }
      // Tiles write at computed positions inside the plane, so dst stays at the plane's start
      // until the plane is complete and then skips it whole.
      dst += rows * cols * W;
    });
    return;
  }
  for_each_row(shape, strides, [&](int64_t off, uint64_t len, int64_t step) {
    const std::byte* src = base + off * static_cast<int64_t>(W);
    if (step == 1) {
      std::memcpy(dst, src, len * W);
      dst += len * W;
      return;
    }
    for (uint64_t i = 0;;) {
      std::memcpy(dst, src, W);
      dst += W;
      // Leaving before the advance keeps src from being moved beyond the row's last element, where
      // a wide stride could form a pointer outside the allocation.
      if (++i == len) break;
      src += step * static_cast<int64_t>(W);
    }
  });
}

// With a zero stride the last value stored wins, as the walk order gives it.
// Block copies use memmove: produced values may alias the output buffer.
template <size_t W>
void scatter(std::span<const uint64_t> shape, std::span<const int64_t> strides, std::byte* base, bool contiguous,
             uint64_t n, const void* in) {
  const auto* src = static_cast<const std::byte*>(in);
  if (contiguous) {
    std::memmove(base, src, n * W);
    return;
  }
  // The packed input is consumed strictly front to back, so src must advance by the full row on
  // both paths below, whichever way the destination is strided.
  for_each_row(shape, strides, [&](int64_t off, uint64_t len, int64_t step) {
    std::byte* dst = base + off * static_cast<int64_t>(W);
    if (step == 1) {
      std::memmove(dst, src, len * W);
      src += len * W;
      return;
    }
    for (uint64_t i = 0;;) {
      std::memcpy(dst, src, W);
      src += W;
      if (++i == len) break;
      dst += step * static_cast<int64_t>(W);
    }
  });
}

// Turns the runtime width into a template argument so that the element copies have a constant
// size. Strides count elements, so the width must be that of the view's dtype or every offset
// would be scaled wrongly. A width without a case leaves out untouched and reports nothing, so a
// new element size needs a case here and in scatter_width.
void gather_width(uint64_t width, const TensorView& v, uint64_t n, void* out) {
  bool c = v.is_contiguous();
  switch (width) {
    case 1:
      return gather<1>(v.shape, v.strides, v.base(), c, n, out);
    case 2:
      return gather<2>(v.shape, v.strides, v.base(), c, n, out);
    case 4:
      return gather<4>(v.shape, v.strides, v.base(), c, n, out);
    case 8:
      return gather<8>(v.shape, v.strides, v.base(), c, n, out);
    case 16:
      return gather<16>(v.shape, v.strides, v.base(), c, n, out);
    default:
      return;
  }
}

// The counterpart of gather_width for stores. The caller has already matched n against the input
// length, since scatter has no other bound on what it reads from in.
void scatter_width(uint64_t width, const TensorViewMut& v, uint64_t n, const void* in) {
  bool c = v.is_contiguous();
  switch (width) {
    case 1:
      return scatter<1>(v.shape, v.strides, v.base(), c, n, in);
    case 2:
      return scatter<2>(v.shape, v.strides, v.base(), c, n, in);
    case 4:
      return scatter<4>(v.shape, v.strides, v.base(), c, n, in);
    case 8:
      return scatter<8>(v.shape, v.strides, v.base(), c, n, in);
    case 16:
      return scatter<16>(v.shape, v.strides, v.base(), c, n, in);
    default:
      return;
  }
}

// Returns the unexpected wrapper rather than a result, so functions with different value types can
// all return it directly.
tl::unexpected<EpError> count_overflow(std::span<const uint64_t> shape) {
  return invalid_view(fmt::format("element count overflows for shape {}", ir::debug_extents(shape)));
}

// What a reader checks after the structure and the type: the element count,
// then, when there is anything to read, the memory.
EpResult<uint64_t> check_load(const TensorView& v) {
  auto n = v.checked_numel();
  if (!n) return count_overflow(v.shape);
  // An empty view skips the memory check, so it is accepted even if its allocation could not be
  // accessed. Callers must therefore not use the base pointer when the count is 0.
  if (*n != 0) {
    if (auto r = v.check_access(); !r) return tl::unexpected(r.error());
  }
  return *n;
}

// What a writer checks after the structure and the type: the element count
// against the produced one ("{op}: " before the message when `op` is given),
// then, when there is anything to store, the memory.
EpResult<uint64_t> check_store(const TensorViewMut& v, size_t produced, std::string_view op = {}) {
  auto n = v.checked_numel();
  if (!n) return count_overflow(v.shape);
  // The counts must be equal; a shorter result is not padded and a longer one is not cut. With op
  // "Relu", a view of 6 elements and 4 produced values, the message reads "Relu: output element
  // count 6 does not match produced 4".
  if (*n != produced) {
    return kernel_failed(fmt::format("{}{}output element count {} does not match produced {}", op,
                                     op.empty() ? "" : ": ", *n, produced));
  }
  if (*n != 0) {
    if (auto r = v.check_access(); !r) return tl::unexpected(r.error());
  }
  return *n;
}

// Shared body of the typed readers: the structural check, the type check,
// then the memory check right before the copy.
template <typename T>
EpResult<std::vector<T>> read_elements(const TensorView& v, DataType expected) {
  if (auto r = v.validate(); !r) return tl::unexpected(r.error());
  if (v.dtype != expected) return invalid_view(fmt::format("expected {} view, got {}", expected, v.dtype));
  auto n = check_load(v);
  if (!n) return tl::unexpected(n.error());
  std::vector<T> out(*n);
  if (*n != 0) gather_width(sizeof(T), v, *n, out.data());
  return out;
}

template <typename T>
EpResult<void> write_elements(const TensorViewMut& v, DataType required, std::span<const T> values) {
  if (auto r = v.validate(); !r) return r;
  if (v.dtype != required) return invalid_view(fmt::format("expected {} output, got {}", required, v.dtype));
  auto n = check_store(v, values.size());
  if (!n) return tl::unexpected(n.error());
  if (*n != 0) scatter_width(sizeof(T), v, *n, values.data());
  return {};
}

// The 16-bit float wrappers hold exactly one uint16_t bit pattern.
static_assert(sizeof(support::Float16) == 2 && sizeof(support::BFloat16) == 2);
template <typename H>
const uint16_t* as_bits(const H* p) {
  // An empty vector's data() may be null: no member access through it.
  return reinterpret_cast<const uint16_t*>(p);
}
// The mutable overload lets the half converters fill a wrapper vector in place.
template <typename H>
uint16_t* as_bits(H* p) {
  return reinterpret_cast<uint16_t*>(p);
}

}  // namespace

// The typed readers below differ only in element type and expected dtype. They do not convert: a
// view of another dtype is an error.
EpResult<std::vector<support::BFloat16>> TensorView::values_bf16() const {
  return read_elements<support::BFloat16>(*this, DataType::BFloat16);
}
EpResult<std::vector<support::Float16>> TensorView::values_f16() const {
  return read_elements<support::Float16>(*this, DataType::Float16);
}
EpResult<std::vector<int8_t>> TensorView::values_i8() const { return read_elements<int8_t>(*this, DataType::Int8); }
EpResult<std::vector<double>> TensorView::values_f64() const {
  return read_elements<double>(*this, DataType::Float64);
}
EpResult<std::vector<float>> TensorView::values_f32() const {
  return read_elements<float>(*this, DataType::Float32);
}
// Several dtypes may be one byte wide, so the caller names the one it expects and gets the raw
// bytes. A wider type would break the match between sizeof(uint8_t) and the stride unit; that is
// checked as an invariant, not returned as an EpError.
EpResult<std::vector<uint8_t>> TensorView::values_u8(DataType expected) const {
  support::check_invariant(element_width(expected) == 1, "TensorView::values_u8: expected type is not one byte wide");
  return read_elements<uint8_t>(*this, expected);
}
EpResult<std::vector<int32_t>> TensorView::values_i32() const {
  return read_elements<int32_t>(*this, DataType::Int32);
}
EpResult<std::vector<uint32_t>> TensorView::values_u32() const {
  return read_elements<uint32_t>(*this, DataType::Uint32);
}
EpResult<std::vector<int16_t>> TensorView::values_i16() const {
  return read_elements<int16_t>(*this, DataType::Int16);
}
EpResult<std::vector<uint16_t>> TensorView::values_u16() const {
  return read_elements<uint16_t>(*this, DataType::Uint16);
}
EpResult<std::vector<int64_t>> TensorView::values_i64() const {
  return read_elements<int64_t>(*this, DataType::Int64);
}
EpResult<std::vector<uint64_t>> TensorView::values_u64() const {
  return read_elements<uint64_t>(*this, DataType::Uint64);
}

// The typed writers take values packed in row-major order and store them through the view's
// strides. They do not convert either; write_from_f32 is the one that does.
EpResult<void> TensorViewMut::write_bf16(std::span<const support::BFloat16> values) const {
  return write_elements(*this, DataType::BFloat16, values);
}
EpResult<void> TensorViewMut::write_f16(std::span<const support::Float16> values) const {
  return write_elements(*this, DataType::Float16, values);
}
EpResult<void> TensorViewMut::write_i8(std::span<const int8_t> values) const {
  return write_elements(*this, DataType::Int8, values);
}
EpResult<void> TensorViewMut::write_f64(std::span<const double> values) const {
  return write_elements(*this, DataType::Float64, values);
}
EpResult<void> TensorViewMut::write_f32(std::span<const float> values) const {
  return write_elements(*this, DataType::Float32, values);
}
// Unlike values_u8, this accepts Uint8 alone and not other byte-wide dtypes.
EpResult<void> TensorViewMut::write_u8(std::span<const uint8_t> values) const {
  return write_elements(*this, DataType::Uint8, values);
}
EpResult<void> TensorViewMut::write_i32(std::span<const int32_t> values) const {
  return write_elements(*this, DataType::Int32, values);
}
EpResult<void> TensorViewMut::write_u32(std::span<const uint32_t> values) const {
  return write_elements(*this, DataType::Uint32, values);
}
EpResult<void> TensorViewMut::write_i16(std::span<const int16_t> values) const {
  return write_elements(*this, DataType::Int16, values);
}
EpResult<void> TensorViewMut::write_u16(std::span<const uint16_t> values) const {
  return write_elements(*this, DataType::Uint16, values);
}
EpResult<void> TensorViewMut::write_i64(std::span<const int64_t> values) const {
  return write_elements(*this, DataType::Int64, values);
}
EpResult<void> TensorViewMut::write_u64(std::span<const uint64_t> values) const {
  return write_elements(*this, DataType::Uint64, values);
}

// Returns a bare EpError, so callers wrap it in tl::unexpected themselves.
EpError unsupported_element_type_error(std::string_view op_name, DataType dtype) {
  return EpError::kernel_failed(fmt::format(
      "{0}: unsupported element type {1} (WHAT: this CPU kernel was asked to run {0} on a {1} tensor). WHY: ONNX "
      "does not define {0} for {1}, or arithmetic on it is not implemented by this execution provider. HOW: insert "
      "a `Cast` to a supported numeric dtype (e.g. Float32) before {0}, or run the op on an EP that implements {1}.",
      op_name, dtype));
}

// The result either owns its floats or borrows the view's memory. It borrows only for contiguous,
// aligned Float32 (or an empty contiguous one), and then it must not outlive the allocation and
// will show later writes to it. op_name is used only in the error for unsupported types.
EpResult<F32Values> TensorView::to_f32_values(std::string_view op_name) const {
  switch (dtype) {
    case DataType::Float32: {
      if (!is_contiguous()) {
        auto v = values_f32();
        if (!v) return tl::unexpected(v.error());
        return F32Values::owned(std::move(*v));
      }
      // This path does not go through read_elements, so it repeats the same checks before it hands
      // out or reads the memory.
      if (auto r = validate(); !r) return tl::unexpected(r.error());
      auto n = check_load(*this);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) return F32Values::borrowed({});
      // A misaligned base cannot be read as floats in place; copy instead.
      if (reinterpret_cast<uintptr_t>(base()) % alignof(float) != 0) {
        std::vector<float> out(*n);
        std::memcpy(out.data(), base(), *n * sizeof(float));
        return F32Values::owned(std::move(out));
      }
      return F32Values::borrowed(std::span<const float>(base_as<float>(), *n));
    }
    case DataType::Float16: {
      std::vector<float> out;
      // Contiguous halves are converted straight from the view's memory, which saves the
      // intermediate vector that the strided path needs.
      if (is_contiguous()) {
        if (auto r = validate(); !r) return tl::unexpected(r.error());
        auto n = check_load(*this);
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return F32Values::owned({});
        out.resize(*n);
        // The converter takes uint16_t pointers, so an odd base address goes through an aligned
        // copy first.
        if (reinterpret_cast<uintptr_t>(base()) % alignof(uint16_t) == 0) {
          convert_f16_to_f32(base_as<uint16_t>(), out.data(), *n);
        } else {
          std::vector<uint16_t> bits(*n);
          std::memcpy(bits.data(), base(), *n * 2);
          convert_f16_to_f32(bits.data(), out.data(), *n);
        }
        return F32Values::owned(std::move(out));
      }
      auto v = values_f16();
      if (!v) return tl::unexpected(v.error());
      out.resize(v->size());
      convert_f16_to_f32(as_bits(v->data()), out.data(), v->size());
      return F32Values::owned(std::move(out));
    }
    case DataType::BFloat16: {
      // Contiguous or not, this type is gathered into a packed vector before conversion;
      // values_bf16 does all the checks.
      auto v = values_bf16();
      if (!v) return tl::unexpected(v.error());
      std::vector<float> out(v->size());
      convert_bf16_to_f32(as_bits(v->data()), out.data(), v->size());
      return F32Values::owned(std::move(out));
    }
    case DataType::Float64: {
      auto v = values_f64();
      if (!v) return tl::unexpected(v.error());
      std::vector<float> out(v->size());
      // Narrowing rounds to float precision: 16777217.0 becomes 16777216.0f.
      for (size_t i = 0; i < v->size(); ++i) out[i] = static_cast<float>((*v)[i]);
      return F32Values::owned(std::move(out));
    }
    default:
      return tl::unexpected(unsupported_element_type_error(op_name, dtype));
  }
}

// Converts packed floats to the output's dtype and stores them. Every path requires values.size()
// to equal the view's element count.
EpResult<void> TensorViewMut::write_from_f32(std::string_view op_name, std::span<const float> values) const {
  switch (dtype) {
    case DataType::Float16: {
      if (is_contiguous()) {
        // Here the conversion writes directly into the output, so all checks must pass before it
        // starts.
        if (auto r = validate(); !r) return r;
        auto n = check_store(*this, values.size());
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return {};
        if (reinterpret_cast<uintptr_t>(base()) % alignof(uint16_t) == 0) {
          convert_f32_to_f16(values.data(), base_as<uint16_t>(), values.size());
        } else {
          std::vector<uint16_t> bits(values.size());
          convert_f32_to_f16(values.data(), bits.data(), values.size());
          std::memcpy(base(), bits.data(), bits.size() * 2);
        }
        return {};
      }
      // A strided output is converted into a packed temporary first. write_f16 then does the
      // checks and the scatter, so a rejected view costs the conversion but is not written.
      std::vector<support::Float16> tmp(values.size());
      convert_f32_to_f16(values.data(), as_bits(tmp.data()), values.size());
      return write_f16(tmp);
    }
    case DataType::Float32: {
      if (is_contiguous()) {
        if (auto r = validate(); !r) return r;
        auto n = check_store(*this, values.size(), op_name);
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return {};
        // The values may already lie in this very buffer when a kernel works in place, and memmove
        // allows that overlap.
        std::memmove(base(), values.data(), values.size() * sizeof(float));
        return {};
      }
      return write_f32(values);
    }
    case DataType::BFloat16: {
      std::vector<support::BFloat16> tmp(values.size());
      convert_f32_to_bf16(values.data(), as_bits(tmp.data()), values.size());
      return write_bf16(tmp);
    }
    case DataType::Float64: {
      // Each float is exactly representable as a double, so nothing is rounded here.
      std::vector<double> tmp(values.begin(), values.end());
      return write_f64(tmp);
    }
    default:
      return tl::unexpected(unsupported_element_type_error(op_name, dtype));
  }
}

namespace {
tl::unexpected<EpError> requires_f32(std::string_view what, DataType got) {
  return invalid_view(fmt::format("{} requires {}, got {}", what, DataType::Float32, got));
}
}  // namespace

// Always returns an owned, packed copy and accepts strided views. It matches values_f32 except
// that a wrong dtype is reported in terms of the kernel input, and unlike to_f32_values it does
// not convert.
EpResult<std::vector<float>> input_as_f32_vec(const TensorView& view) {
  if (auto r = view.validate(); !r) return tl::unexpected(r.error());
  if (view.dtype != DataType::Float32) return requires_f32("f32 kernel input", view.dtype);
  auto n = check_load(view);
  if (!n) return tl::unexpected(n.error());
  std::vector<float> out(*n);
  if (*n != 0) gather_width(4, view, *n, out.data());
  return out;
}

// Lends the view's memory without copying, and fails where a copy would be needed: strided,
// misaligned or not host addressable. The span is valid only while the allocation lives. Callers
// that must accept strided input use input_as_f32_vec.
EpResult<std::span<const float>> kernel_input_f32(const TensorView& view) {
  if (auto r = view.validate(); !r) return tl::unexpected(r.error());
  if (view.dtype != DataType::Float32) return requires_f32("f32 kernel input", view.dtype);
  if (!is_host_addressable(view.device) || !view.is_contiguous()) {
    return invalid_view("direct f32 slice requires a contiguous host-accessible tensor");
  }
  auto n = view.checked_numel();
  if (!n) return invalid_view("direct f32 slice element count overflow");
  // 2^61 floats take 2^63 bytes, one more than a signed 64-bit size can hold. The largest count
  // let through, 2^61 - 1, takes 2^63 - 4 bytes.
  if (*n >= (uint64_t{1} << 61)) return invalid_view("direct f32 slice byte count overflow or exceeds isize::MAX");
  // An empty view returns before the memory and alignment checks, so its base pointer does not
  // matter.
  if (*n == 0) return std::span<const float>();
  if (auto r = view.check_access(); !r) return tl::unexpected(r.error());
  if (reinterpret_cast<uintptr_t>(view.base()) % alignof(float) != 0) {
    return invalid_view("direct f32 slice requires 4-byte aligned data");
  }
  return std::span<const float>(view.base_as<float>(), *n);
}

// Behaves like write_f32, but words a dtype mismatch as a kernel output requirement.
EpResult<void> TensorViewMut::write_f32_named(std::span<const float> values) const {
  if (auto r = validate(); !r) return r;
  if (dtype != DataType::Float32) return requires_f32("f32 kernel output", dtype);
  auto n = check_store(*this, values.size());
  if (!n) return tl::unexpected(n.error());
  if (*n != 0) scatter_width(4, *this, *n, values.data());
  return {};
}

// Answers whether a kernel may write its floats directly into the output while still reading its
// inputs. False is not an error; it only means that the direct route is not available. The input
// ranges are half-open address pairs of start and end.
bool output_view_disjoint_from_inputs(const TensorViewMut& view, uint64_t expected_count,
                                      std::span<const std::pair<uintptr_t, uintptr_t>> input_ranges) {
  if (view.dtype != DataType::Float32) return false;
  if (!view.is_contiguous()) return false;
  if (!is_host_addressable(view.device)) return false;
  auto n = view.checked_numel();
  if (!n || *n != expected_count) return false;
  // Writing straight into the output is only safe inside its allocation.
  if (expected_count != 0 && !view.check_access()) return false;
  uintptr_t start = reinterpret_cast<uintptr_t>(view.base());
  uintptr_t end;
  uint64_t len = 0;
  // If the end address cannot be represented, the range is stretched to the top of the address
  // space. That can only turn a true answer into false, never the reverse.
  if (__builtin_mul_overflow(expected_count, uint64_t{4}, &len) || __builtin_add_overflow(start, len, &end)) {
    end = std::numeric_limits<uintptr_t>::max();
  }
  for (const auto& [s, e] : input_ranges) {
    // Ranges that merely touch do not overlap. An output of 10 floats at address 1000 covers 1000
    // to 1040, so an input ending at 1000 passes while one starting at 1036 does not. An input
    // over the same range as a nonempty output is an overlap too.
    if (!(e <= start || s >= end)) return false;
  }
  return true;
}

// Works for any dtype with a fixed width and keeps the elements' bytes as they are in memory,
// packed in row-major order.
EpResult<std::vector<uint8_t>> TensorView::to_contiguous_bytes() const {
  if (auto r = validate(); !r) return tl::unexpected(r.error());
  uint64_t width = element_width(dtype);
  if (width == 0) return invalid_view(fmt::format("dtype {} has no fixed-width byte layout", dtype));
  auto n = checked_numel();
  if (!n) return count_overflow(shape);
  uint64_t len;
  // The second test catches lengths that fit 64 unsigned bits but not a signed size: 2^60 elements
  // of 8 bytes are 2^63 bytes. Both tests come before the resize, so an absurd shape gives an
  // error and not a failed allocation.
  if (__builtin_mul_overflow(*n, width, &len) || len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return invalid_view(fmt::format("byte image of shape {} does not fit memory", ir::debug_extents(shape)));
  }
  std::vector<uint8_t> out;
  if (*n == 0) return out;
  if (auto r = check_access(); !r) return tl::unexpected(r.error());
  out.resize(len);
  gather_width(width, *this, *n, out.data());
  return out;
}

// Same image as to_contiguous_bytes, written into memory the caller provides, which avoids an
// allocation for the result.
EpResult<void> TensorView::copy_contiguous_to(std::span<std::byte> out) const {
  if (auto r = validate(); !r) return tl::unexpected(r.error());
  const uint64_t width = element_width(dtype);
  if (width == 0) return invalid_view(fmt::format("dtype {} has no fixed-width byte layout", dtype));
  auto n = checked_numel();
  if (!n) return count_overflow(shape);
  uint64_t len;
  // The destination must have exactly the image's size, so a {2,3} Float32 view needs 24 bytes and
  // an empty view needs 0. On a mismatch nothing is written.
  if (__builtin_mul_overflow(*n, width, &len) || len != out.size()) {
    return invalid_view(fmt::format("byte image of shape {} does not match a destination of {} bytes",
                                    ir::debug_extents(shape), out.size()));
  }
  if (*n == 0) return {};
  if (auto r = check_access(); !r) return tl::unexpected(r.error());
  gather_width(width, *this, *n, out.data());
  return {};
}

EpResult<std::vector<int64_t>> index_tensor_to_i64(const TensorView& view) {
  if (auto r = view.validate(); !r) return tl::unexpected(r.error());
  auto n = view.checked_numel();
  if (!n) return count_overflow(view.shape);
  std::vector<int64_t> out;
  // This comes before the dtype test on purpose of order: an empty index tensor yields an empty
  // list whatever its element type.
  if (*n == 0) return out;
  if (view.dtype != DataType::Int32 && view.dtype != DataType::Int64) {
    return invalid_view(fmt::format("index tensor must be Int64 or Int32, got {}", view.dtype));
  }
  if (auto r = view.check_access(); !r) return tl::unexpected(r.error());
  out.reserve(*n);
  const std::byte* base = view.base();
  if (view.dtype == DataType::Int32) {
    // The offset is signed and counts elements, so it is scaled by the 4 bytes of an Int32; the
    // other branch scales by 8.
    for_each_offset(view.shape, view.strides, [&](int64_t off) {
      int32_t x;
      std::memcpy(&x, base + off * 4, 4);
      // Widening keeps the sign, so an Int32 index of -1 arrives as -1 in 64 bits.
      out.push_back(x);
    });
  } else {
    for_each_offset(view.shape, view.strides, [&](int64_t off) {
      int64_t x;
      std::memcpy(&x, base + off * 8, 8);
      out.push_back(x);
    });
  }
  return out;
}

}  // namespace ostrel::ep
