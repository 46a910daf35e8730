// Shape, byte and view arithmetic of a run: element counts and byte sizes
// whose overflow names the value, symbolic dimensions resolved against the
// run's symbol bindings, the geometry check of a view against its backing
// allocation, and the one routine that turns a strided view into contiguous
// bytes (split over the task pool when it is large). Also the small host
// readers and node predicates that the session build uses. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/graph.h"
#include "ostrel/ir/ids.h"
#include "ostrel/ir/shape.h"
#include "ostrel/session/tensor/run_error.h"

namespace ostrel::session {

// The value an overflow error names. Kept unformatted: the text is built only
// when an error is reported, so the run's hot paths never format labels.
class OverflowLabel {
 public:
  // "value#{}"
  static OverflowLabel value(ir::ValueId id) { return OverflowLabel(Kind::Value, id.index, {}); }
  // The value's name, or "value#{}" when it has none.
  static OverflowLabel value_name(const ir::Value& value);
  // A fixed text; the caller keeps it alive for the label's lifetime.
  static OverflowLabel text(std::string_view text) { return OverflowLabel(Kind::Text, 0, text); }
  // "Scan input {}", "Scan input {} slice", "Scan output {} element"
  static OverflowLabel scan_input(uint64_t n) { return OverflowLabel(Kind::ScanInput, n, {}); }
  static OverflowLabel scan_input_slice(uint64_t n) { return OverflowLabel(Kind::ScanInputSlice, n, {}); }
  static OverflowLabel scan_output_element(uint64_t n) { return OverflowLabel(Kind::ScanOutputElement, n, {}); }
  // "device binding '{}'"
  static OverflowLabel device_binding(std::string_view name) { return OverflowLabel(Kind::DeviceBinding, 0, name); }

  std::string render() const;

 private:
  enum class Kind : uint8_t { Value, Text, ScanInput, ScanInputSlice, ScanOutputElement, DeviceBinding };
  OverflowLabel(Kind kind, uint64_t number, std::string_view text) : kind_(kind), number_(number), text_(text) {}
  Kind kind_;
  uint64_t number_;
  std::string_view text_;
};

// Product of the extents, checked at every step in order (so an overflow is
// reported even when a later extent is 0); ShapeOverflow with the label.
RunResult<uint64_t> labelled_element_count(std::span<const uint64_t> extents, const OverflowLabel& label);
// Byte size of `count` elements; Undefined fails like an overflow. `extents`
// only fill the message.
RunResult<uint64_t> labelled_byte_size(ir::DataType dtype, uint64_t count, const OverflowLabel& label,
                                       std::span<const uint64_t> extents);
// Byte size of a tensor bound to a device binding ("device binding '{}'").
RunResult<uint64_t> checked_binding_bytes(ir::DataType dtype, std::span<const uint64_t> extents,
                                          std::string_view binding_name);

// Width of one element for the byte-addressable types; none for Undefined,
// String and the packed 4- and 2-bit types.
std::optional<uint64_t> whole_byte_width(ir::DataType dtype);
inline bool is_byte_addressable(ir::DataType dtype) { return whole_byte_width(dtype).has_value(); }

using SymbolBindings = std::unordered_map<ir::SymbolId, uint64_t>;

// Extents of the dims, or none when a symbol is unbound.
std::optional<std::vector<uint64_t>> resolve_dims(std::span<const ir::Dim> dims, const SymbolBindings& bindings);
// The same into a reused list; on an unbound symbol the list is left empty
// and the answer is false.
bool resolve_dims_into(std::span<const ir::Dim> dims, const SymbolBindings& bindings, std::vector<uint64_t>& out);

// Whether a view of this geometry stays inside its allocation. Sub-byte and
// other packed types must be the dense range at the byte offset (their
// strides are not consulted); every other type goes through the strided
// byte-range proof, negative strides included.
RunResult<void> check_view_geometry(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                    uint64_t byte_offset, ir::DataType dtype, uint64_t alloc_len);

// Above this many bytes (and with at least two rows) a strided copy is split
// over the task pool: an encoder's merged attention heads (128 x 384 floats,
// read in rows of one head's width) are past it, long enough on one thread
// to pay for the split.
inline constexpr uint64_t kParallelCopyBytes = 131072;

// How a strided copy of `rows` rows of `row_bytes` bytes is cut for a pool of
// `threads` threads: 0 when it runs on the calling thread, else the rows per
// chunk.
uint64_t strided_copy_rows_per_chunk(uint64_t rows, uint64_t row_bytes, uint64_t threads);

// Writes the view's elements into `dst` in row-major order of the view.
// Adjacent contiguous axes are merged and extents of 1 dropped first, so a
// dense view is one copy. The whole view is proved to lie inside `src` and
// the result to fit `dst` before any byte moves; a view that does not is a
// broken caller invariant (callers check views with check_view_geometry).
void copy_strided_to_contiguous(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                uint64_t byte_offset, uint64_t element_size);

// A new contiguous byte vector holding the view's elements.
std::vector<uint8_t> materialize_strided(std::span<const uint8_t> src, std::span<const uint64_t> shape,
                                         std::span<const int64_t> strides, uint64_t byte_offset,
                                         uint64_t element_size);

// Little-endian host values: Float32 / Float64 as doubles; Int32 / Int64 /
// Bool as int64 (Bool as 0 or 1). None for any other type or a length that
// is not a multiple of the width.
std::optional<std::vector<double>> host_values_as_f64(std::span<const uint8_t> bytes, ir::DataType dtype);
std::optional<std::vector<int64_t>> host_values_as_i64(std::span<const uint8_t> bytes, ir::DataType dtype);
// The integers into `out`, its storage reused; false (and `out` as it was)
// for any other element type or a ragged length.
bool host_values_as_i64(std::span<const uint8_t> bytes, ir::DataType dtype, std::vector<int64_t>& out);

// "name(Op)[input N]", or none for input 0 of ReduceSum and Shape, whose
// first input is only read for its shape.
std::optional<std::string> describe_node_input(const ir::Node& node, size_t position);
// The operators of the additive causal-mask builder.
bool is_mask_builder_op(const ir::Node& node);
// A cache append (Concat, or pkg.velk KvCacheCapacityAppend) that reads a
// graph input and produces a graph output.
bool is_capacity_append_node(const ir::Graph& graph, const ir::Node& node);

}  // namespace ostrel::session
