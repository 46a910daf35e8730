// The operator front-end frame shared by the CPU kernels: the arity checks
// every compute entry starts with, the rule for optional inputs, the raw
// byte writer of finished results, and the kernel base class that answers
// the interface operations every front end answers the same way.
//
// A compute entry checks, in this order and before it writes anything: the
// input count, the output count, the element types, the shapes and the
// values of shape-carrying inputs; then it computes. Refusals are
// KernelFailed with a message that starts with the operator name; view
// errors are InvalidTensorView and are passed on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/ir/dtype.h"

namespace ostrel::cpu {

// How many inputs a front end takes and how many outputs it needs at least;
// surplus outputs are ignored.
struct Arity {
  size_t min_inputs = 0;
  size_t max_inputs = 0;
  size_t min_outputs = 1;
};

// "{op}: expected {min}..={max} inputs, got {n}" (also when min == max).
ep::EpError input_count_error(std::string_view op, size_t min, size_t max, size_t got);
// "{op}: expected at least {min} output(s), got {n}".
ep::EpError output_count_error(std::string_view op, size_t min, size_t got);
// "{op}: all operands must share one dtype ..." for an operand of type `got`
// beside `expected`: the one text of every homogeneous-operand refusal.
ep::EpError operand_dtype_error(std::string_view op, ir::DataType got, ir::DataType expected);

// Checks 1 and 2 of every compute entry.
ep::EpResult<void> check_arity(std::string_view op, const Arity& arity, size_t inputs, size_t outputs);

// An optional input is present when its position is below the input count
// and its view carries data; a left-out input arrives as a placeholder view
// without a data pointer.
const ep::TensorView* optional_input(std::span<const ep::TensorView> inputs, size_t index);

// Width of one element, or InvalidTensorView "dtype {} has no fixed-width
// byte layout" for Undefined, String and the packed sub-byte types.
ep::EpResult<uint64_t> element_byte_width(ir::DataType dtype);

// A shape as messages print it: [2, 3], [] for rank 0.
std::string shape_text(std::span<const uint64_t> shape);

// Row-major element strides of a shape whose element count is known to fit
// (the shape of an allocated tensor); the last stride is 1.
std::vector<uint64_t> row_major_strides(std::span<const uint64_t> shape);

// The coordinates of row `row` of a row-major shape (rows run along the last
// axis): its position on every outer axis, and 0 on the last. Where a slice
// of rows handed to a pool thread starts walking.
std::vector<uint64_t> row_coordinates(std::span<const uint64_t> shape, uint64_t row);

// Stores a finished result, given as row-major element bytes, into an output
// of any fixed-width type: one copy into a contiguous output, element by
// element along the strides of a strided one. The produced byte count must
// equal the output's ("output byte count {} does not match produced {}").
// Every check precedes the first store, so a refusal leaves the output
// untouched.
ep::EpResult<void> write_output_bytes(const ep::TensorViewMut& output, std::span<const uint8_t> bytes);

// Where a front end builds a result of `byte_count` row-major element bytes:
// straight in the output's memory when that is contiguous, host-addressable
// and shares no byte with any of `inputs` (no staging buffer, no second
// copy), else in an owned buffer that `store` writes along the output's
// strides. Makes the checks of write_output_bytes first, so a refusal leaves
// the output untouched.
class OutputBytes {
 public:
  OutputBytes() = default;
  OutputBytes(OutputBytes&&) = default;  // the span follows the moved buffer
  OutputBytes& operator=(OutputBytes&&) = default;
  std::span<uint8_t> span() const { return span_; }
  // Stores a staged result; a direct one is already in place.
  ep::EpResult<void> store() const;

 private:
  friend ep::EpResult<OutputBytes> output_bytes(const ep::TensorViewMut& output, uint64_t byte_count,
                                                std::span<const ep::TensorView> inputs);
  const ep::TensorViewMut* output_ = nullptr;
  std::vector<uint8_t> owned_;
  std::span<uint8_t> span_;
};
ep::EpResult<OutputBytes> output_bytes(const ep::TensorViewMut& output, uint64_t byte_count,
                                       std::span<const ep::TensorView> inputs);

// The bytes a contiguous view covers, after proving they lie inside its
// host-addressable allocation. Works for every type whose storage size is
// defined (the packed sub-byte types included), since it never walks
// elements.
ep::EpResult<std::span<const std::byte>> contiguous_input_span(const ep::TensorView& view);
ep::EpResult<std::span<std::byte>> contiguous_output_span(const ep::TensorViewMut& view);

// A view's element bytes in row-major order: borrowed from its memory when
// the view is contiguous, else an owned copy (`span` points into `owned`;
// moving the record keeps it valid).
struct InputBytes {
  std::vector<uint8_t> owned;
  std::span<const uint8_t> span;
};
ep::EpResult<InputBytes> input_bytes(const ep::TensorView& view);

// A view's element bytes in row-major order with the outcome of
// to_contiguous_bytes: borrowed when the view is a dense host block (the
// copy would only duplicate it), else that copy or its refusal.
ep::EpResult<InputBytes> row_major_bytes(const ep::TensorView& view);

// An index tensor's values with the outcome of index_tensor_to_i64:
// borrowed when it is a dense, aligned host Int64 block, else that copy.
struct IndexValues {
  std::vector<int64_t> owned;
  std::span<const int64_t> span;
};
ep::EpResult<IndexValues> index_values(const ep::TensorView& view);

// Where a result of `byte_count` row-major bytes may be built in place: the
// output's memory when write_output_bytes would store exactly that many bytes
// in one copy and none of them lies in the memory of `inputs`; nullopt when
// the result must be staged and written at the end.
std::optional<std::span<std::byte>> direct_output_bytes(const ep::TensorViewMut& output, uint64_t byte_count,
                                                        std::initializer_list<const ep::TensorView*> inputs);

// `count` copies of the element `fill` (w bytes) at dst.
void fill_elements(uint8_t* dst, uint64_t count, std::span<const uint8_t> fill, uint64_t w);

// One element of W bytes, moved with fixed-size copies.
template <size_t W>
struct Element {
  uint8_t bytes[W];
};

[[noreturn]] void no_element_of_width(uint64_t w);

// Calls f with an Element<w>{} for the element width w (1, 2, 4, 8 or 16).
template <class F>
void with_element(uint64_t w, const F& f) {
  switch (w) {
    case 1: f(Element<1>{}); return;
    case 2: f(Element<2>{}); return;
    case 4: f(Element<4>{}); return;
    case 8: f(Element<8>{}); return;
    case 16: f(Element<16>{}); return;
    default: no_element_of_width(w);
  }
}

// Which input positions a kernel reads as strided views itself; the executor
// materialises a strided input at any other position first.
struct StridedInputs {
  size_t leading = std::numeric_limits<size_t>::max();  // positions below this one

  static constexpr StridedInputs all() { return StridedInputs{}; }
  static constexpr StridedInputs none() { return StridedInputs{0}; }
  static constexpr StridedInputs first(size_t n) { return StridedInputs{n}; }
  bool accepts(size_t index) const { return index < leading; }
};

// The base of a front end's kernel type: identity for downcasting, the
// strided-input policy, and the interface defaults for everything else.
// Records are immutable after creation, so one kernel runs from many threads.
template <typename Self, StridedInputs kStrided = StridedInputs::all()>
class FrontEndKernel : public ep::Kernel {
 public:
  ep::AnyRef as_any() const override { return ep::AnyRef::of(static_cast<const Self*>(this)); }
  bool accepts_strided_input(size_t index) const override { return kStrided.accepts(index); }
};

}  // namespace ostrel::cpu
