/*
 * Checks the operands of a compute entry and moves element bytes between tensor views and flat
 * row-major buffers. The read helpers borrow a view's memory when its layout already fits and
 * otherwise own a copy. For a result, output_bytes picks the output's own memory or a staging
 * buffer, the caller fills the span, and store passes a staged result to write_output_bytes. Both
 * in-place decisions rest on reaches, because building a result over an input that is still being
 * read would corrupt that input.
 */
#include "ostrel/ep_cpu/kernels/frame/front_end.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ir/shape.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

ep::EpError input_count_error(std::string_view op, size_t min, size_t max, size_t got) {
  return ep::EpError::kernel_failed(fmt::format("{}: expected {}..={} inputs, got {}", op, min, max, got));
}

ep::EpError output_count_error(std::string_view op, size_t min, size_t got) {
  return ep::EpError::kernel_failed(fmt::format("{}: expected at least {} output(s), got {}", op, min, got));
}

ep::EpError operand_dtype_error(std::string_view op, ir::DataType got, ir::DataType expected) {
  return ep::EpError::kernel_failed(fmt::format(
      "{}: all operands must share one dtype (WHAT: got a {} operand alongside {}). WHY: ONNX elementwise ops are "
      "homogeneous — mixed-dtype inputs are undefined. HOW: insert a `Cast` so every operand is {}.",
      op, got, expected, expected));
}

// Inputs are tested before outputs, so a call with both counts wrong reports the inputs. The input
// range is inclusive at both ends.
ep::EpResult<void> check_arity(std::string_view op, const Arity& arity, size_t inputs, size_t outputs) {
  if (inputs < arity.min_inputs || inputs > arity.max_inputs)
    return tl::unexpected(input_count_error(op, arity.min_inputs, arity.max_inputs, inputs));
  if (outputs < arity.min_outputs) return tl::unexpected(output_count_error(op, arity.min_outputs, outputs));
  return {};
}

// The result points into the caller's span and is valid only as long as those views are.
const ep::TensorView* optional_input(std::span<const ep::TensorView> inputs, size_t index) {
  if (index >= inputs.size() || inputs[index].data == nullptr) return nullptr;
  return &inputs[index];
}

ep::EpResult<uint64_t> element_byte_width(ir::DataType dtype) {
  // A width of 0 is how element_width reports a type without whole-byte elements; letting it
  // through would make later byte counts 0.
  const uint64_t width = ep::element_width(dtype);
  if (width == 0) return ep::invalid_view(fmt::format("dtype {} has no fixed-width byte layout", dtype));
  return width;
}

std::vector<uint64_t> row_major_strides(std::span<const uint64_t> shape) {
  // The signed strides of a contiguous layout are never negative, so the conversion to unsigned
  // keeps their values: [2, 3, 4] gives [12, 4, 1].
  const std::vector<int64_t> s = ir::contiguous_strides(shape);
  return std::vector<uint64_t>(s.begin(), s.end());
}

std::vector<uint64_t> row_coordinates(std::span<const uint64_t> shape, uint64_t row) {
  std::vector<uint64_t> coord(shape.size(), 0);
  // Starts at the second-to-last axis, leaving the last coordinate at 0, and peels off the
  // innermost outer axis first. For shape [2, 3, 4] and row 4, axis 1 gets 4 % 3 = 1, the
  // remaining row is 1, and the result is [1, 1, 0]. The outer extents must not be 0, since each
  // one divides.
  for (size_t i = shape.empty() ? 0 : shape.size() - 1; i-- > 0;) {
    coord[i] = row % shape[i];
    row /= shape[i];
  }
  return coord;
}

std::string shape_text(std::span<const uint64_t> shape) { return ir::debug_extents(shape); }

namespace {

// Calls fn(byte offset of the element) for every element of a strided view,
// in row-major logical order. The caller has proven every offset in range.
template <typename Fn>
void for_each_element(std::span<const uint64_t> shape, std::span<const int64_t> strides, int64_t width, Fn&& fn) {
  // An empty view has no first element, and the walk below calls fn before it tests any extent.
  for (uint64_t extent : shape)
    if (extent == 0) return;
  const size_t rank = shape.size();
  std::vector<uint64_t> index(rank, 0);
  int64_t offset = 0;
  for (;;) {
    fn(offset);
    // Advances like an odometer: the last axis steps first, and an axis that runs out rewinds to 0
    // and carries into the one before it. Shape [3, 2] with strides [1, 3] and 4-byte elements
    // visits offsets 0, 12, 4, 16, 8, 20.
    size_t axis = rank;
    for (; axis-- > 0;) {
      if (++index[axis] < shape[axis]) {
        offset += strides[axis] * width;
        break;
      }
      offset -= strides[axis] * width * static_cast<int64_t>(shape[axis] - 1);
      index[axis] = 0;
    }
    // When every axis has carried, the final decrement wraps axis past 0 to the largest size_t.
    // Rank 0 gets here straight after its single call.
    if (axis == static_cast<size_t>(-1)) return;
  }
}

// Bytes of a contiguous view, from its storage size (defined for packed
// types too), after the structural and memory checks.
template <typename View>
ep::EpResult<uint64_t> contiguous_byte_count(const View& view) {
  if (auto r = view.validate(); !r) return tl::unexpected(r.error());
  if (!view.is_contiguous())
    return ep::invalid_view(fmt::format("view of shape {} is not contiguous", shape_text(view.shape)));
  if (!ep::is_host_addressable(view.device))
    return ep::invalid_view(
        fmt::format("tensor memory on device {} is not host-addressable", ir::debug(view.device)));
  auto bytes = view.byte_len();
  if (!bytes) return ep::invalid_view(bytes.error().message());
  // The checked sum keeps a huge byte_offset from wrapping around to a small end that would pass
  // the bounds test.
  auto end = support::checked_add(view.byte_offset, *bytes);
  if (!end || *end > view.data_len)
    return ep::invalid_view(fmt::format("view of {} bytes at byte offset {} exceeds its allocation of {} bytes",
                                        *bytes, view.byte_offset, view.data_len));
  return *bytes;
}

}  // namespace

namespace {

// The element width of an output that is to receive `produced` bytes, after
// the structural check and the byte-count match every store starts with.
// Whether bytes [begin, end) share a byte with the memory `in` may reach: a
// dense input covers its elements, any other its whole allocation.
bool reaches(const ep::TensorView& in, uintptr_t begin, uintptr_t end) {
  if (in.data == nullptr) return false;
  uintptr_t s = reinterpret_cast<uintptr_t>(in.data), e = s + in.data_len;
  if (in.plainly_accessible()) {
    s = reinterpret_cast<uintptr_t>(in.base());
    e = s + in.numel() * ep::element_width(in.dtype);
  }
  // Half-open ranges that merely touch do not overlap: an output over bytes 0 to 16 is clear of an
  // input starting at 16, but not of one covering 12 to 28.
  return s < end && begin < e;
}

// Overflow of the element count or of its product with the width is refused before the comparison,
// so a wrapped product can never match by accident. Two Int32 elements need 8 bytes, so 12
// produced bytes are a kernel failure.
ep::EpResult<uint64_t> check_output_bytes(const ep::TensorViewMut& output, uint64_t produced) {
  if (auto r = output.validate(); !r) return tl::unexpected(r.error());
  auto width = element_byte_width(output.dtype);
  if (!width) return tl::unexpected(width.error());
  auto count = output.checked_numel();
  auto expected = count ? support::checked_mul(*count, *width) : std::nullopt;
  if (!expected)
    return ep::invalid_view(fmt::format("element count overflows for shape {}", shape_text(output.shape)));
  if (*expected != produced)
    return ep::kernel_failed(fmt::format("output byte count {} does not match produced {}", *expected, produced));
  return *width;
}

}  // namespace

ep::EpResult<void> write_output_bytes(const ep::TensorViewMut& output, std::span<const uint8_t> bytes) {
  auto width = check_output_bytes(output, bytes.size());
  if (!width) return tl::unexpected(width.error());
  // An empty result stores nothing, so it succeeds before the output's memory is checked.
  if (bytes.empty()) return {};
  if (auto r = output.check_access(); !r) return r;
  if (output.is_contiguous()) {
    std::memcpy(output.base(), bytes.data(), bytes.size());
    return {};
  }
  const uint8_t* src = bytes.data();
  std::byte* base = output.base();
  const int64_t w = static_cast<int64_t>(*width);
  // The source pointer advances densely while the offset follows the output's strides;
  // check_access above has to come first because this walk tests no bounds.
  for_each_element(output.shape, output.strides, w, [&](int64_t offset) {
    std::memcpy(base + offset, src, *width);
    src += *width;
  });
  return {};
}

ep::EpResult<std::span<const std::byte>> contiguous_input_span(const ep::TensorView& view) {
  auto bytes = contiguous_byte_count(view);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::span<const std::byte>(view.base(), *bytes);
}

ep::EpResult<std::span<std::byte>> contiguous_output_span(const ep::TensorViewMut& view) {
  auto bytes = contiguous_byte_count(view);
  if (!bytes) return tl::unexpected(bytes.error());
  return std::span<std::byte>(view.base(), *bytes);
}

ep::EpResult<OutputBytes> output_bytes(const ep::TensorViewMut& output, uint64_t byte_count,
                                       std::span<const ep::TensorView> inputs) {
  if (auto width = check_output_bytes(output, byte_count); !width) return tl::unexpected(width.error());
  OutputBytes out;
  // Only the address of the output view is kept, so that view must outlive the OutputBytes until
  // store has run.
  out.output_ = &output;
  if (byte_count == 0) return out;
  if (auto r = output.check_access(); !r) return tl::unexpected(r.error());
  bool direct = output.is_contiguous() && ep::is_host_addressable(output.device);
  const auto begin = reinterpret_cast<uintptr_t>(output.base());
  // A single overlapping input is enough to force staging.
  for (const ep::TensorView& in : inputs) direct = direct && !reaches(in, begin, begin + byte_count);
  if (direct) {
    out.span_ = {reinterpret_cast<uint8_t*>(output.base()), static_cast<size_t>(byte_count)};
  } else {
    // The staging buffer starts zeroed, whereas a direct span shows whatever the output held
    // before; a builder must therefore write every byte itself.
    out.owned_.resize(byte_count);
    out.span_ = out.owned_;
  }
  return out;
}

ep::EpResult<void> OutputBytes::store() const {
  // No owned bytes means the result was built in place or has no bytes at all; either way nothing
  // is left to copy.
  if (owned_.empty()) return {};
  return write_output_bytes(*output_, owned_);
}

ep::EpResult<InputBytes> input_bytes(const ep::TensorView& view) {
  InputBytes b;
  // Contiguity alone selects the borrowing path, so a contiguous view that fails the memory checks
  // is refused here and not retried as a copy.
  if (view.is_contiguous()) {
    auto s = contiguous_input_span(view);
    if (!s) return tl::unexpected(std::move(s.error()));
    b.span = {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
    return b;
  }
  auto c = view.to_contiguous_bytes();
  if (!c) return tl::unexpected(std::move(c.error()));
  b.owned = std::move(*c);
  // Set after the move, so that the span refers to the buffer the record now owns.
  b.span = b.owned;
  return b;
}

void fill_elements(uint8_t* dst, uint64_t count, std::span<const uint8_t> fill, uint64_t w) {
  if (count == 0) return;
  // The fill must hold at least w bytes. An all-zero element needs no pattern and becomes one
  // memset.
  if (std::all_of(fill.begin(), fill.begin() + static_cast<std::ptrdiff_t>(w), [](uint8_t b) { return b == 0; })) {
    std::memset(dst, 0, count * w);
    return;
  }
  std::memcpy(dst, fill.data(), w);
  uint64_t done = 1;
  // Doubles the filled prefix by copying it behind itself. For count 5 the prefix grows 1, 2, 4,
  // 5; n never exceeds done, so source and destination never overlap.
  while (done < count) {
    const uint64_t n = std::min(done, count - done);
    std::memcpy(dst + done * w, dst, n * w);
    done += n;
  }
}

// with_element returns void and cannot carry a refusal, so an unsupported width ends in an
// exception.
void no_element_of_width(uint64_t w) { throw support::InternalError(fmt::format("no element of {} bytes", w)); }

ep::EpResult<InputBytes> row_major_bytes(const ep::TensorView& view) {
  if (view.plainly_accessible()) return input_bytes(view);
  auto c = view.to_contiguous_bytes();
  if (!c) return tl::unexpected(std::move(c.error()));
  InputBytes b;
  b.owned = std::move(*c);
  b.span = b.owned;
  return b;
}

ep::EpResult<IndexValues> index_values(const ep::TensorView& view) {
  IndexValues v;
  // The alignment test matters because the span is read as int64_t objects; a misaligned block
  // goes through the copy instead.
  if (view.dtype == ir::DataType::Int64 && view.plainly_accessible() &&
      reinterpret_cast<uintptr_t>(view.base()) % alignof(int64_t) == 0) {
    v.span = {view.base_as<int64_t>(), view.numel()};
    return v;
  }
  auto c = ep::index_tensor_to_i64(view);
  if (!c) return tl::unexpected(std::move(c.error()));
  v.owned = std::move(*c);
  v.span = v.owned;
  return v;
}

std::optional<std::span<std::byte>> direct_output_bytes(const ep::TensorViewMut& output, uint64_t byte_count,
                                                        std::initializer_list<const ep::TensorView*> inputs) {
  // A dense host block passes every check of write_output_bytes that a
  // matching byte count leaves.
  if (!output.plainly_accessible() || output.numel() * ep::element_width(output.dtype) != byte_count)
    return std::nullopt;
  const auto begin = reinterpret_cast<uintptr_t>(output.base());
  for (const ep::TensorView* in : inputs)
    if (in != nullptr && reaches(*in, begin, begin + byte_count)) return std::nullopt;
  return std::span<std::byte>(output.base(), byte_count);
}

}  // namespace ostrel::cpu
