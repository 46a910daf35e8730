/*
 * Pins down the results and the exact error texts of the tensor geometry helpers, then those of
 * SequenceError and its checked helpers. Most tests walk a table of cases, and failures are
 * compared by their whole message, so a change of wording there breaks a test. The copy tests
 * check bytes against hand-written lists or against a plain walk that computes the source position
 * of an element from its strides. Throughout, strides count elements while the byte offset handed
 * to the geometry and copy functions counts bytes.
 */
#include "ostrel/session/tensor/geometry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "ostrel/session/tensor/sequence_error.h"
#include "support/internal_error.h"

namespace ostrel::session {
namespace {

using ir::DataType;
// 2^63 - 1, chosen by its multiples: twice this value is 2^64 - 2 and still fits in uint64_t, so
// the overflow cases multiply by 3 or more, or by an element width of 8.
constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max() / 2;

// Byte i holds i mod 256, because the unsigned increment wraps. In a source of up to 256 bytes
// each value is therefore its own byte offset, which lets expected lists be read as source
// positions.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

// The same overflow is reported under three kinds of label, so the message must carry both the
// label's rendered text and the extents in their given order.
TEST(LabelledCounts, OverflowNamesTheLabelAndDims) {
  struct Case {
    std::vector<uint64_t> extents;
    OverflowLabel label;
    std::string message;
  };
  // The first case ends in 0, yet it must fail: kHuge * 4 overflows before the 0 is reached.
  // Taking a zero extent as a shortcut to a count of 0 would break it.
  const std::vector<Case> cases = {
      {{kHuge, 4, 0}, OverflowLabel::value(ir::ValueId{7}),
       "shape element count overflows usize for value value#7 (dims [9223372036854775807, 4, 0])"},
      {{kHuge, 3}, OverflowLabel::scan_input(2),
       "shape element count overflows usize for value Scan input 2 (dims [9223372036854775807, 3])"},
      {{kHuge, 3}, OverflowLabel::device_binding("kv"),
       "shape element count overflows usize for value device binding 'kv' (dims [9223372036854775807, 3])"},
  };
  for (const Case& c : cases) {
    auto r = labelled_element_count(c.extents, c.label);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No extents means a scalar, whose count is the empty product 1. In {2, 0, 5} no step overflows,
  // so the count is simply 0.
  EXPECT_EQ(labelled_element_count({}, OverflowLabel::value(ir::ValueId{0})).value(), 1u);
  EXPECT_EQ(labelled_element_count(std::vector<uint64_t>{2, 0, 5}, OverflowLabel::value(ir::ValueId{0})).value(),
            0u);
}

// Packed types round up to whole bytes: five Int4 elements take 20 bits, so 3 bytes, and five
// Uint2 elements take 10 bits, so 2 bytes. String counts as 0 bytes instead of failing, unlike
// Undefined.
TEST(LabelledCounts, ByteSizes) {
  const std::vector<uint64_t> dims = {5};
  auto label = OverflowLabel::scan_output_element(1);
  EXPECT_EQ(labelled_byte_size(DataType::Int4, 5, label, dims).value(), 3u);
  EXPECT_EQ(labelled_byte_size(DataType::Uint2, 5, label, dims).value(), 2u);
  EXPECT_EQ(labelled_byte_size(DataType::String, 5, label, dims).value(), 0u);
  EXPECT_EQ(labelled_byte_size(DataType::Complex128, 5, label, dims).value(), 80u);
  // An undefined type has no width, and its failure uses the overflow text although 5 elements
  // overflow nothing. Callers cannot tell the two apart by the message.
  auto undefined = labelled_byte_size(DataType::Undefined, 5, label, dims);
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().message(),
            "shape element count overflows usize for value Scan output 1 element (dims [5])");
  // The count alone decides here: kHuge * 8 does not fit, while the small dims are only there for
  // the message.
  EXPECT_FALSE(labelled_byte_size(DataType::Int64, kHuge, label, dims));
}

TEST(ResolveDims, BoundAndUnbound) {
  const ir::SymbolId n{3};
  const std::vector<ir::Dim> dims = {ir::Dim::Static(2), ir::Dim::Symbolic(n)};
  SymbolBindings bindings = {{n, 9}};
  EXPECT_EQ(resolve_dims(dims, bindings), (std::vector<uint64_t>{2, 9}));
  // Starts with stale entries, and the first dim is static and resolves before the unbound symbol
  // is met. The empty result shows that neither old nor partly resolved extents are left behind.
  std::vector<uint64_t> out = {1, 1, 1};
  EXPECT_FALSE(resolve_dims_into(dims, {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(resolve_dims(dims, {}).has_value());
}

TEST(CheckViewGeometry, Table) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    uint64_t offset;
    DataType dtype;
    uint64_t alloc;
    std::string error;  // empty: accepted
  };
  // For {2, 3} with strides {3, 1} the last element is 1*3 + 2*1 = 5, so four-byte elements end at
  // byte 24, and an offset of 4 moves the end to 28. With stride -1 and offset 4, the third
  // element starts at 4 - 2*4 = -4. An empty view touches no bytes, so its large strides pass.
  // Five Uint4 elements need 3 bytes, which fit in 4 from offset 1 but not from offset 2.
  // Undefined takes the packed path, as its label shows.
  const std::vector<Case> cases = {
      {{2, 3}, {3, 1}, 0, DataType::Float32, 24, ""},
      {{2, 3}, {3, 1}, 4, DataType::Float32, 24,
       "invalid tensor view: view addresses bytes [4, 28) outside backing allocation [0, 24)"},
      // Negative stride walking below the offset.
      {{3}, {-1}, 4, DataType::Float32, 12,
       "invalid tensor view: view addresses bytes [-4, 8) outside backing allocation [0, 12)"},
      {{3}, {-1}, 8, DataType::Float32, 12, ""},
      {{}, {}, 0, DataType::Int64, 8, ""},
      {{0, 5}, {100, 100}, 0, DataType::Int64, 1, ""},
      // Sub-byte views must be dense at the offset; strides are not consulted.
      {{5}, {7}, 2, DataType::Uint4, 4, "invalid tensor view: sub-byte view needs 5 bytes but backing allocation is 4"},
      {{5}, {7}, 1, DataType::Uint4, 4, ""},
      {{kHuge, 4}, {0, 0}, 0, DataType::Int4, 4,
       "shape element count overflows usize for value sub-byte tensor view (dims [9223372036854775807, 4])"},
      {{2}, {1}, std::numeric_limits<uint64_t>::max(), DataType::Int2, 4,
       "shape element count overflows usize for value sub-byte tensor view byte offset (dims [2])"},
      {{1}, {1}, 0, DataType::Undefined, 4,
       "shape element count overflows usize for value sub-byte tensor view (dims [1])"},
  };
  for (const Case& c : cases) {
    auto r = check_view_geometry(c.shape, c.strides, c.offset, c.dtype, c.alloc);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // ASSERT leaves the whole test at once, which keeps the next line from reading an error that
      // does not exist; the remaining cases are then not run.
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(CopyStridedToContiguous, Table) {
  // Source: 24 bytes 0..23; elements are read as raw bytes.
  const std::vector<uint8_t> src = iota_bytes(24);
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    uint64_t offset;
    uint64_t esize;
    std::vector<uint8_t> expected;
  };
  // Offsets are bytes and strides are elements. In the gapped case, strides {8, 2} with two-byte
  // elements become steps of 16 and 4 bytes, so the elements start at bytes 0, 4, 16 and 20.
  const std::vector<Case> cases = {
      // Dense [2, 3] of 4-byte elements: one 24-byte row.
      {{2, 3}, {3, 1}, 0, 4, iota_bytes(24)},
      // Transposed view of that buffer: six elements in the view's order.
      {{3, 2}, {1, 3}, 0, 4, {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 16, 17, 18, 19, 8, 9, 10, 11, 20, 21, 22, 23}},
      // Broadcast (stride 0) repeats the element.
      {{3}, {0}, 4, 2, {4, 5, 4, 5, 4, 5}},
      // Negative stride walks backwards from the offset.
      {{4}, {-1}, 3, 1, {3, 2, 1, 0}},
      // Gapped rows: every other byte pair.
      {{2, 2}, {8, 2}, 0, 2, {0, 1, 4, 5, 16, 17, 20, 21}},
      // A diagonal of 8-byte elements, and rows walked backwards inside
      // forward rows.
      {{2}, {2}, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}},
      {{2, 3}, {4, -1}, 2, 1, {2, 1, 0, 6, 5, 4}},
      // An element size without a word of its own (3 bytes), transposed.
      {{2, 2}, {1, 2}, 0, 3, {0, 1, 2, 6, 7, 8, 3, 4, 5, 9, 10, 11}},
      // Extents of 1 are ignored whatever their strides; a scalar is one element.
      {{1, 3, 1}, {999, 1, -5}, 2, 1, {2, 3, 4}},
      {{}, {}, 5, 1, {5}},
      // Empty views write nothing.
      {{0, 3}, {3, 1}, 0, 4, {}},
  };
  for (const Case& c : cases) {
    // The fill value 0xAA is 170, which does not occur in a source of 0..23, so a byte the copy
    // fails to write shows up as a mismatch.
    std::vector<uint8_t> dst(c.expected.size(), 0xAA);
    copy_strided_to_contiguous(dst, src, c.shape, c.strides, c.offset, c.esize);
    EXPECT_EQ(dst, c.expected);
    // The allocating variant must size its own result, so it runs through the same table; for the
    // empty view it has to return an empty vector.
    EXPECT_EQ(materialize_strided(src, c.shape, c.strides, c.offset, c.esize), c.expected);
  }
}

TEST(CopyStridedToContiguous, RefusesViewsOutsideTheSource) {
  const std::vector<uint8_t> src = iota_bytes(8);
  // Sixteen bytes is more than the views below need (3, 3 and 4 bytes), so a throw there cannot
  // come from the destination being too small. The first view reaches byte 8 of an 8-byte source,
  // and the second reaches 2 - 2*2 = -2.
  std::vector<uint8_t> dst(16);
  // Past the end, below the start through a negative stride, and a stride
  // list shorter than the shape.
  EXPECT_THROW(copy_strided_to_contiguous(dst, src, std::vector<uint64_t>{3}, std::vector<int64_t>{4}, 0, 1),
               support::InternalError);
  EXPECT_THROW(copy_strided_to_contiguous(dst, src, std::vector<uint64_t>{3}, std::vector<int64_t>{-2}, 2, 1),
               support::InternalError);
  EXPECT_THROW(copy_strided_to_contiguous(dst, src, std::vector<uint64_t>{2, 2}, std::vector<int64_t>{1}, 0, 1),
               support::InternalError);
  // A destination too small for the view.
  std::vector<uint8_t> small(3);
  // The view covers bytes 0 to 3 and lies inside the source, so only the destination check can
  // reject it: 4 bytes are needed and 3 are there.
  EXPECT_THROW(copy_strided_to_contiguous(small, src, std::vector<uint64_t>{4}, std::vector<int64_t>{1}, 0, 1),
               support::InternalError);
}

TEST(CopyStridedToContiguous, ParallelPlanAndLargeCopy) {
  EXPECT_EQ(strided_copy_rows_per_chunk(100000, 4, 8), 12500u);
  // The edge, and an encoder's merged attention heads ([128, 12, 32] floats
  // read through a transpose: 1,536 rows of 128 bytes).
  EXPECT_EQ(strided_copy_rows_per_chunk(kParallelCopyBytes / 4 - 1, 4, 8), 0u);
  // The limit is inclusive: 32,768 rows of 4 bytes are exactly 131,072 bytes and are split into
  // 32,768 / 8 = 4,096 rows per chunk, while one row fewer stays on the calling thread.
  EXPECT_EQ(strided_copy_rows_per_chunk(kParallelCopyBytes / 4, 4, 8), kParallelCopyBytes / 32);
  EXPECT_EQ(strided_copy_rows_per_chunk(1536, 128, 8), 192u);
  // A single row cannot be cut however large it is, and with one thread there is nobody to share
  // the work with, so both answers are 0.
  EXPECT_EQ(strided_copy_rows_per_chunk(1, 1 << 20, 8), 0u);
  EXPECT_EQ(strided_copy_rows_per_chunk(100000, 4, 1), 0u);
  // Rows per chunk round up: 7 rows over 3 threads give 3, so the chunks hold 3, 3 and 1 rows.
  // Rounding down to 2 would leave a fourth chunk.
  EXPECT_EQ(strided_copy_rows_per_chunk(7, 1 << 20, 3), 3u);

  // A transposed [300, 400] u32 view (480,000 bytes) copied on the pool
  // matches the element-by-element result.
  const uint64_t rows = 400, cols = 300;
  // The values 0 to 119,999 are distinct, so an element copied from the wrong place is noticed
  // wherever it is sampled.
  std::vector<uint32_t> values(rows * cols);
  std::iota(values.begin(), values.end(), 0u);
  std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
  std::vector<uint8_t> dst(values.size() * 4);
  copy_strided_to_contiguous(dst, src, std::vector<uint64_t>{cols, rows}, std::vector<int64_t>{1, int64_t(cols)}, 0,
                             4);
  for (uint64_t i = 0; i < cols; ++i) {
    // Columns are sampled in steps of 37 to keep the check short. For i = 2 and j = 37 the
    // destination index is 2*400 + 37 = 837, and the source index is 37*300 + 2 = 11,102.
    for (uint64_t j = 0; j < rows; j += 37) {
      uint32_t got;
      // The copy's output is a byte buffer, so the word is read out with memcpy instead of through
      // a cast pointer.
      std::memcpy(&got, dst.data() + (i * rows + j) * 4, 4);
      ASSERT_EQ(got, values[j * cols + i]);
    }
  }
}

// Transposed views (innermost axis strided, the next one the source's
// contiguous axis) go through the strip copy: every element width, extents
// off the strip size, outer axes with gaps and a negative stride, an offset
// source, serial and on the pool, against the element-by-element walk.
TEST(CopyStridedToContiguous, TransposedViewsMatchTheElementWalk) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    uint64_t offset;  // in elements
  };
  // Only the last case is past kParallelCopyBytes: it has 156,000 elements, enough even at one
  // byte each. The largest of the others is 4,560 elements, or 36,480 bytes at eight bytes each,
  // and stays serial.
  const std::vector<Case> cases = {
      {{37, 21}, {1, 37}, 0},                      // a plain 2-D transpose, odd extents
      {{3, 50, 17}, {900, 1, 50}, 5},              // batched, gapped blocks, offset start
      {{2, 3, 40, 19}, {-2600, 850, 1, 42}, 5200}, // a negative outer stride and two outer axes
      {{4, 1, 300, 130}, {40000, 7, 1, 300}, 0},   // a unit axis between, large enough for the pool
  };
  for (uint64_t esize : {1u, 2u, 4u, 8u}) {
    for (const Case& c : cases) {
      // The reach adds up the absolute strides, so a backward axis enlarges the source as if it
      // ran forward. That is more than needed at the end, but nothing covers the start: the case's
      // offset must. In the third case the outer axis steps back 2,600 elements from offset 5,200,
      // so the lowest element read is 2,600.
      uint64_t count = 1, reach = 0;
      for (size_t k = 0; k < c.shape.size(); ++k) {
        count *= c.shape[k];
        reach += (c.shape[k] - 1) * static_cast<uint64_t>(std::abs(c.strides[k]));
      }
      const std::vector<uint8_t> src = iota_bytes((c.offset + reach + 1) * esize);
      std::vector<uint8_t> expected(count * esize);
      for (uint64_t e = 0; e < count; ++e) {
        int64_t at = static_cast<int64_t>(c.offset);
        // Splits the row-major number e into one index per axis, innermost first. The decrement in
        // the condition runs before the body, so the body and the division see the same axis. For
        // shape {37, 21} and e = 22, the inner index is 22 % 21 = 1 and adds 37, the outer index
        // is 1 and adds 1, giving element 38. The index is made signed before multiplying, or a
        // negative stride would turn into a huge unsigned number.
        for (uint64_t k = c.shape.size(), rest = e; k-- > 0; rest /= c.shape[k])
          at += static_cast<int64_t>(rest % c.shape[k]) * c.strides[k];
        std::memcpy(expected.data() + e * esize, src.data() + at * static_cast<int64_t>(esize), esize);
      }
      std::vector<uint8_t> dst(expected.size(), 0xAA);
      // The table keeps offsets in elements so that one case serves each width; the function wants
      // bytes, hence the multiplication.
      copy_strided_to_contiguous(dst, src, c.shape, c.strides, c.offset * esize, esize);
      EXPECT_EQ(dst, expected) << "element size " << esize << ", shape " << c.shape.size() << "-D of " << count;
    }
  }
}

TEST(HostValues, Readers) {
  const float f[] = {1.5f, -2.0f};
  std::span<const uint8_t> fb(reinterpret_cast<const uint8_t*>(f), sizeof f);
  EXPECT_EQ(host_values_as_f64(fb, DataType::Float32), (std::vector<double>{1.5, -2.0}));
  // Six bytes hold one and a half floats, and a ragged length is refused as a whole instead of
  // returning the one complete value.
  EXPECT_FALSE(host_values_as_f64(fb.first(6), DataType::Float32));
  // The readers do not convert between families: integers are refused by the floating-point
  // reader, and floats by the integer reader below.
  EXPECT_FALSE(host_values_as_f64(fb, DataType::Int32));
  const int32_t i[] = {-3, 7};
  std::span<const uint8_t> ib(reinterpret_cast<const uint8_t*>(i), sizeof i);
  EXPECT_EQ(host_values_as_i64(ib, DataType::Int32), (std::vector<int64_t>{-3, 7}));
  // The 2 checks that a nonzero Bool byte is normalised to 1 and not passed through as its raw
  // value.
  const uint8_t b[] = {0, 2, 1};
  EXPECT_EQ(host_values_as_i64(b, DataType::Bool), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_FALSE(host_values_as_i64(b, DataType::Float32));
}

TEST(NodePredicates, DescribeInputMaskOpsAndCapacityAppend) {
  ir::Node shape;
  shape.op_type = "Shape";
  shape.name = "s";
  EXPECT_FALSE(describe_node_input(shape, 0));
  // Only input 0 of Shape is left out; a later position of the same node is described as usual.
  EXPECT_EQ(describe_node_input(shape, 1), "s(Shape)[input 1]");
  ir::Node cast;
  cast.op_type = "Cast";
  cast.name = "mask_to_float";
  EXPECT_EQ(describe_node_input(cast, 1), "mask_to_float(Cast)[input 1]");
  cast.name.clear();
  EXPECT_EQ(describe_node_input(cast, 0), "<unnamed>(Cast)[input 0]");
  EXPECT_TRUE(is_mask_builder_op(cast));
  // The operator name alone is not enough: the same Cast under another domain is a different
  // operator and no longer counts.
  cast.domain = "com.microsoft";
  EXPECT_FALSE(is_mask_builder_op(cast));

  ir::Graph g;
  const ir::ValueId in = g.add_value(DataType::Float32, {ir::Dim::Static(1)});
  const ir::ValueId mid = g.add_value(DataType::Float32, {ir::Dim::Static(1)});
  const ir::ValueId out = g.add_value(DataType::Float32, {ir::Dim::Static(2)});
  g.add_graph_input(in);
  g.add_graph_output(out);
  ir::Node concat;
  concat.op_type = "Concat";
  concat.inputs = {in, mid};
  concat.outputs = {out};
  EXPECT_TRUE(is_capacity_append_node(g, concat));
  // The graph input must come first. Having it among the inputs at a later position does not make
  // the node an append, even though the output is still a graph output.
  concat.inputs = {mid, in};
  EXPECT_FALSE(is_capacity_append_node(g, concat));
  concat.inputs = {in};
  // This name is recognised only together with its domain, so the node is refused while the domain
  // is empty and accepted once it is set, with nothing else changed.
  concat.op_type = "KvCacheCapacityAppend";
  EXPECT_FALSE(is_capacity_append_node(g, concat));
  concat.domain = "pkg.velk";
  EXPECT_TRUE(is_capacity_append_node(g, concat));
}

TEST(SequenceError, Messages) {
  using E = SequenceError;
  struct Case {
    SequenceError error;
    std::string message;
    std::string_view op;
  };
  // Field order differs from reading order in several errors. DtypeMismatch, ShapeMismatch and
  // ByteLengthMismatch take the expected value first, while their texts name the actual one first.
  // The flag of IndexOutOfBounds marks an insertion, where the length itself is a valid index:
  // length 3 allows [-3, 3] instead of [-3, 2]. A missing element position drops the number from
  // the text.
  const std::vector<Case> cases = {
      {E::EmptyConstruct{},
       "SequenceConstruct requires at least one tensor; use SequenceValue::empty(dtype) for an empty sequence",
       "SequenceConstruct"},
      {E::DtypeMismatch{"SequenceInsert", std::nullopt, DataType::Float32, DataType::Int64},
       "SequenceInsert element dtype Int64 does not match expected Float32; ONNX sequences are homogeneous. To fix: "
       "Cast the tensor to Float32",
       "SequenceInsert"},
      {E::DtypeMismatch{"SequenceConstruct", 2, DataType::Float32, DataType::Int64},
       "SequenceConstruct element 2 dtype Int64 does not match expected Float32; ONNX sequences are homogeneous. To "
       "fix: Cast the tensor to Float32",
       "SequenceConstruct"},
      {E::IndexOutOfBounds{"SequenceAt", 5, 3, false},
       "SequenceAt index 5 is out of bounds for a sequence of length 3 (valid range [-3, 2])", "SequenceAt"},
      {E::IndexOutOfBounds{"SequenceInsert", -9, 3, true},
       "SequenceInsert index -9 is out of bounds for a sequence of length 3 (valid range [-3, 3])", "SequenceInsert"},
      {E::IndexOutOfBounds{"SequenceAt", 0, 0, false},
       "SequenceAt index 0 is out of bounds for a sequence of length 0 (valid range empty (no valid indices))",
       "SequenceAt"},
      {E::EmptyErase{}, "SequenceErase cannot erase from an empty sequence", "SequenceErase"},
      {E::LengthOverflow{"SequenceInsert", 7}, "SequenceInsert cannot represent sequence length 7 as an ONNX index",
       "SequenceInsert"},
      {E::InvalidAxis{"ConcatFromSequence", -4, 2, true},
       "ConcatFromSequence axis -4 is invalid for rank 2 with new_axis=1", "ConcatFromSequence"},
      {E::InvalidAxis{"SplitToSequence", 3, 2, false}, "SplitToSequence axis 3 is invalid for rank 2",
       "SplitToSequence"},
      {E::InvalidSplit{"SplitToSequence", "split size -1 must be non-negative"},
       "SplitToSequence has invalid split specification: split size -1 must be non-negative", "SplitToSequence"},
      {E::ShapeMismatch{"ConcatFromSequence", 1, {2, 3}, {2, 4}, "all dimensions except the concat axis must match"},
       "ConcatFromSequence element 1 has shape [2, 4], incompatible with [2, 3]: all dimensions except the concat "
       "axis must match",
       "ConcatFromSequence"},
      {E::UnsupportedDtype{"SequenceTensor", DataType::String},
       "SequenceTensor does not support byte operations for sub-byte dtype String", "SequenceTensor"},
      {E::NonHostTensor{"ConcatFromSequence", 0, "cuda:0"},
       "ConcatFromSequence requires host-accessible sequence tensors, but element 0 is on cuda:0",
       "ConcatFromSequence"},
      {E::ByteBorrowUnavailable{{2}, "cpu:0", "strided view"},
       "SequenceTensor cannot borrow contiguous bytes for shape [2] on cpu:0: strided view; use contiguous_bytes() to "
       "materialize the view",
       "SequenceTensor"},
      {E::ByteLengthMismatch{"SequenceTensor", DataType::Float32, {2}, 8, 6},
       "SequenceTensor received 6 bytes for shape [2] dtype Float32, expected 8", "SequenceTensor"},
      {E::ShapeOverflow{"Tensor::try_clone", "tensor byte count", {3}},
       "Tensor::try_clone shape/offset overflow while computing tensor byte count for shape [3]", "Tensor::try_clone"},
      {E::Allocation{"SequenceErase", "sequence handles", 64},
       "SequenceErase cannot allocate 64 bytes for sequence handles", "SequenceErase"},
      {E::TensorCreation{"Tensor::try_clone", RunError::internal("boom")},
       "Tensor::try_clone could not create a tensor: internal executor error: boom", "Tensor::try_clone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // Errors built without an operator, such as EmptyErase and ByteBorrowUnavailable, must still
    // report a fixed name.
    EXPECT_EQ(c.error.op_name(), c.op);
  }
}

TEST(SequenceError, CheckedHelpers) {
  // The leading 0 makes the count 0, although the product of the other two extents would not fit.
  const std::vector<uint64_t> zero_first = {0, kHuge, kHuge};
  EXPECT_EQ(checked_element_count("op", "ctx", zero_first).value(), 0u);
  const std::vector<uint64_t> huge = {kHuge, kHuge};
  auto over = checked_element_count("ConcatFromSequence", "output element count", huge);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is<SequenceError::ShapeOverflow>());
  EXPECT_EQ(zeroed_bytes("op", "ctx", 5, {}).value(), std::vector<uint8_t>(5, 0));
  // 2^63 bytes is one more than the largest int64_t, and it must come back as ShapeOverflow,
  // neither as an Allocation error nor as an exception from the vector.
  EXPECT_TRUE(zeroed_bytes("op", "ctx", uint64_t(1) << 63, {}).error().is<SequenceError::ShapeOverflow>());
  EXPECT_EQ(non_negative("op", "ctx", 4, {}).value(), 4u);
  EXPECT_TRUE(non_negative("op", "ctx", -1, {}).error().is<SequenceError::ShapeOverflow>());
  // These types have no whole-byte element width: Undefined and String have no fixed size, and the
  // others pack several elements into one byte.
  for (DataType t : {DataType::Undefined, DataType::String, DataType::Uint4, DataType::Int2, DataType::Float4E2M1}) {
    EXPECT_TRUE(require_element_size("SequenceTensor", t).error().is<SequenceError::UnsupportedDtype>());
  }
  EXPECT_EQ(require_element_size("x", DataType::Float8E8M0).value(), 1u);
  EXPECT_EQ(require_element_size("x", DataType::Complex128).value(), 16u);
}

}  // namespace
}  // namespace ostrel::session
