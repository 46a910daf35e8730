/*
 * Pins the exact results of the IR's small value types: element sizes, static shape arithmetic,
 * device labels, layout defaults and error texts. Each test calls free functions or builds values
 * directly, with no graph and no shared state, so the tests can run in any order. Tables of cases
 * drive the wider tests, and a failing size or shape row prints its own input. The boundary rows
 * sit at 64-bit limits, at zero extents and at empty shapes, where a simpler formula would give a
 * different answer. Message tests compare whole strings, so a change of wording in the library has
 * to be made here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ostrel/ir/device.h"
#include "ostrel/ir/dtype.h"
#include "ostrel/ir/ir_error.h"
#include "ostrel/ir/layout.h"
#include "ostrel/ir/shape.h"
#include "support/internal_error.h"

namespace ostrel::ir {
namespace {

using U64s = std::vector<uint64_t>;

// The numbers 0 to 26 are a gapless range, and each one must convert to a type and back to itself.
// The neighbours on both sides, -1 and 27, give nothing.
TEST(DataTypeTest, OnnxNumbersRoundTripAndNamesPrint) {
  for (int64_t n = 0; n <= 26; ++n) {
    auto t = data_type_from_onnx(n);
    ASSERT_TRUE(t.has_value()) << n;
    EXPECT_EQ(onnx_number(*t), n);
  }
  EXPECT_FALSE(data_type_from_onnx(27).has_value());
  EXPECT_FALSE(data_type_from_onnx(-1).has_value());
  EXPECT_EQ(fmt::format("{}", DataType::Float32), "Float32");
  EXPECT_EQ(data_type_name(DataType::Float8E4M3FNUZ), "Float8E4M3FNUZ");
  EXPECT_EQ(data_type_name(DataType::Int2), "Int2");
  // The enum has to stay one byte wide, so a wider underlying type fails here.
  EXPECT_EQ(sizeof(DataType), 1u);
}

// Types narrower than a byte are packed, and the total is rounded up to whole bytes.
TEST(DataTypeTest, StorageBytes) {
  struct Case {
    DataType dtype;
    uint64_t count;
    uint64_t bytes;
  };
  // Three Int4 elements take 12 bits, so 2 bytes, and five Uint2 elements take 10 bits, also 2
  // bytes. String counts as 0 bytes whatever the count. The UINT64_MAX rows must succeed although
  // count times bits does not fit in 64 bits: half of 2^64 - 1 rounded up is 2^63, and a quarter
  // rounded up is 2^62.
  const Case cases[] = {
      {DataType::Int4, 3, 2},       {DataType::Uint2, 5, 2},     {DataType::Float4E2M1, 0, 0},
      {DataType::String, 10, 0},    {DataType::Complex128, 3, 48}, {DataType::Float32, 7, 28},
      {DataType::Bool, 9, 9},       {DataType::BFloat16, 3, 6},  {DataType::Uint4, UINT64_MAX, uint64_t(1) << 63},
      {DataType::Int2, UINT64_MAX, uint64_t(1) << 62},
  };
  for (const Case& c : cases) {
    auto r = storage_bytes(c.dtype, c.count);
    ASSERT_TRUE(r.has_value()) << data_type_name(c.dtype);
    EXPECT_EQ(*r, c.bytes) << data_type_name(c.dtype);
  }
  // Undefined fails even for a count of 0, unlike Float4E2M1 above. Float64 fails because 2^61
  // elements of 8 bytes need 2^64 bytes, one more than the largest uint64_t. Both cases share one
  // message.
  for (auto [dtype, count] : {std::pair{DataType::Undefined, uint64_t(0)},
                              std::pair{DataType::Float64, uint64_t(1) << 61}}) {
    auto r = storage_bytes(dtype, count);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "storage_bytes overflow");
  }
}

TEST(DataTypeTest, FixedElementWidth) {
  // Width 0 means that no whole number of bytes per element exists: Undefined, String and the
  // packed types. A caller must test for it before dividing by the width.
  const std::pair<DataType, uint64_t> cases[] = {
      {DataType::Undefined, 0}, {DataType::String, 0},      {DataType::Int4, 0},         {DataType::Uint2, 0},
      {DataType::Bool, 1},      {DataType::Float8E8M0, 1},  {DataType::BFloat16, 2},     {DataType::Uint32, 4},
      {DataType::Complex64, 8}, {DataType::Complex128, 16},
  };
  for (auto [dtype, width] : cases) EXPECT_EQ(fixed_element_width(dtype), width) << data_type_name(dtype);
}

TEST(DataTypeTest, CheckedTensorBytesAndCounts) {
  // An empty dims list is a scalar, which holds one element, hence 4 bytes and not 0.
  EXPECT_EQ(checked_tensor_bytes(DataType::Float32, U64s{}), std::optional<uint64_t>(4));
  EXPECT_EQ(checked_tensor_bytes(DataType::String, U64s{5}), std::optional<uint64_t>(0));
  EXPECT_EQ(checked_tensor_bytes(DataType::Undefined, U64s{1}), std::nullopt);
  // The element count 2^63 still fits; only the multiplication by 4 bytes overflows, so both steps
  // need a check.
  EXPECT_EQ(checked_tensor_bytes(DataType::Int32, U64s{uint64_t(1) << 32, uint64_t(1) << 31}), std::nullopt);
  // Rounding happens once, over the whole tensor: 9 elements of 4 bits are 36 bits, so 5 bytes.
  // Rounding each row of 3 to 2 bytes would give 6.
  EXPECT_EQ(checked_tensor_bytes(DataType::Int4, U64s{3, 3}), std::optional<uint64_t>(5));
  EXPECT_EQ(checked_element_count(U64s{}), std::optional<uint64_t>(1));
  EXPECT_EQ(checked_element_count(U64s{2, 0, 5}), std::optional<uint64_t>(0));
  EXPECT_EQ(checked_element_count(U64s{uint64_t(1) << 32, uint64_t(1) << 32}), std::nullopt);
}

// The readers take little-endian bytes, and the span length must match the width exactly.
TEST(DataTypeTest, ExactWidthReaders) {
  const std::vector<uint8_t> four = {0x78, 0x56, 0x34, 0x12};
  // The first byte is the lowest and the last the highest, so this sets bit 0 and bit 63 and would
  // expose a swapped byte order.
  const std::vector<uint8_t> eight = {1, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(read_u32_exact(four), 0x12345678u);
  EXPECT_EQ(read_u64_exact(eight), 0x8000000000000001ull);
  const std::vector<uint8_t> one_f = {0, 0, 0x80, 0x3f};
  EXPECT_EQ(read_f32_exact(one_f), 1.0f);
  const std::vector<uint8_t> two_d = {0, 0, 0, 0, 0, 0, 0, 0x40};
  EXPECT_EQ(read_f64_exact(two_d), 2.0);
  // A span that is too long throws just as one that is too short does; the extra bytes are not
  // ignored.
  EXPECT_THROW(read_u32_exact(eight), support::InternalError);
  EXPECT_THROW(read_u64_exact(four), support::InternalError);
  EXPECT_THROW(read_f32_exact(std::span<const uint8_t>(four).first(3)), support::InternalError);
}

TEST(ShapeTest, DimRenderingsAndStaticQueries) {
  EXPECT_EQ(debug(Dim::Static(4)), "Static(4)");
  EXPECT_EQ(debug(Dim::Symbolic(SymbolId{2})), "Symbolic(SymbolId(2))");
  EXPECT_EQ(fmt::format("{}", SymbolId{2}), "SymbolId(2)");
  EXPECT_EQ(debug_shape(Shape{Dim::Static(1), Dim::Symbolic(SymbolId{0})}), "[Static(1), Symbolic(SymbolId(0))]");

  EXPECT_TRUE(dims_all_static(Shape{}));
  EXPECT_FALSE(dims_all_static(Shape{Dim::Static(1), Dim::Symbolic(SymbolId{0})}));
  EXPECT_EQ(static_dims(Shape{Dim::Symbolic(SymbolId{0})}), std::nullopt);
  // A scalar has all its dims static, so the result is a present but empty list, which differs
  // from the nothing returned for a symbolic dim.
  EXPECT_EQ(static_dims(Shape{}), std::optional<U64s>(U64s{}));
  EXPECT_EQ(static_dims(Shape{Dim::Static(2), Dim::Static(0)}), std::optional<U64s>(U64s{2, 0}));
  // Both dims hold the payload 2, so only the kind tells them apart.
  EXPECT_NE(Dim::Static(2), Dim::Symbolic(SymbolId{2}));
}

TEST(ShapeTest, BroadcastShapes) {
  struct Case {
    U64s a, b, out;
  };
  // Shapes are aligned at their last axis, and missing leading axes act as 1. For {3, 1} with {4},
  // the last axis pairs 1 with 4 and gives 4, then 3 stands alone, giving {3, 4}.
  const Case ok[] = {
      {{3, 1}, {4}, {3, 4}},     {{}, {2, 2}, {2, 2}},    {{0}, {1}, {0}},
      {{1}, {0}, {0}},           {{2, 1, 4}, {3, 1}, {2, 3, 4}}, {{}, {}, {}},
  };
  for (const Case& c : ok) {
    auto r = broadcast_shapes(c.a, c.b);
    ASSERT_TRUE(r.has_value()) << debug_extents(c.a) << " " << debug_extents(c.b);
    EXPECT_EQ(*r, c.out);
  }
  auto bad = broadcast_shapes(U64s{2, 3}, U64s{4, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "broadcast incompatible: [2, 3] vs [4, 3]");
  // The error keeps both operand shapes in call order, so equality covers the data as well as the
  // kind.
  EXPECT_EQ(bad.error(), IrError(IrError::BroadcastIncompatible{{2, 3}, {4, 3}}));
  EXPECT_FALSE(broadcast_shapes(U64s{0}, U64s{5}).has_value());
}

TEST(ShapeTest, ContiguousStrides) {
  EXPECT_EQ(contiguous_strides(U64s{2, 3, 4}), (std::vector<int64_t>{12, 4, 1}));
  EXPECT_EQ(contiguous_strides(U64s{}), std::vector<int64_t>{});
  // An extent of 0 is multiplied in like any other: from the right the strides are 1, then 2, then
  // 0 * 2 = 0.
  EXPECT_EQ(contiguous_strides(U64s{5, 0, 2}), (std::vector<int64_t>{0, 2, 1}));
}

TEST(ShapeTest, DenseLayout) {
  struct Case {
    U64s shape;
    std::vector<int64_t> strides;
    bool dense;
  };
  // Taken from the smallest stride up, each stride must equal the product of the extents before
  // it. For {2, 3, 4} with {4, 8, 1}: stride 1 covers 4, stride 4 covers 4 * 2 = 8, stride 8
  // covers the rest. With {2, 3} and {4, 1}, the row ends at 3 but the next starts at 4. In the
  // row with 2^62, the first two axes already span 2^80, which must not wrap into a match.
  const Case cases[] = {
      {{2, 3}, {3, 1}, true},
      {{2, 3}, {1, 2}, true},    // transposed
      {{2, 3}, {4, 1}, false},   // gap after each row
      {{2, 3}, {-3, 1}, true},   // reversed rows
      {{2, 3}, {3}, false},      // rank differs
      {{1, 5}, {100, 1}, true},
      {{1, 1}, {7, -9}, true},
      {{}, {}, true},
      {{2, 2}, {1, 1}, false},   // aliasing
      {{2, 3, 4}, {4, 8, 1}, true},
      {{2, 0, 3}, {0, 0, 0}, false},
      {{uint64_t(1) << 40, uint64_t(1) << 40}, {int64_t(1) << 40, 1}, true},  // element count past 64 bits
      {{uint64_t(1) << 40, uint64_t(1) << 40, 2}, {1, int64_t(1) << 40, int64_t(1) << 62}, false},
      {{2, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 2, 4, 8, 16, 32, 64, 128, 256}, true},   // larger rank path
      {{2, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 2, 4, 8, 16, 32, 64, 128, 512}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dense_layout(c.shape, c.strides), c.dense)
        << debug_extents(c.shape) << " strides " << fmt::format("{}", fmt::join(c.strides, ","));
  }
}

TEST(DeviceTest, LabelsAndDebugForms) {
  EXPECT_EQ(DeviceType::Custom(7).label(), "custom:7");
  EXPECT_EQ(DeviceType::WebGpu.label(), "webgpu");
  EXPECT_EQ(DeviceType::OpenVino.label(), "openvino");
  EXPECT_EQ(DeviceType::CoreMl.label(), "coreml");
  EXPECT_EQ(debug(DeviceType::Custom(7)), "Custom(7)");
  EXPECT_EQ(fmt::format("{}", DeviceId{DeviceType::Cpu, 0}), "DeviceId { device_type: Cpu, index: 0 }");
  // The number of a custom device takes part in equality, so two custom types are distinct
  // devices.
  EXPECT_NE(DeviceType::Custom(1), DeviceType::Custom(2));
}

// A default layout carries no strides at all, which is a separate state from carrying the
// contiguous ones.
TEST(LayoutTest, NewValueLayout) {
  TensorLayout layout;
  EXPECT_FALSE(layout.strides.has_value());
  EXPECT_EQ(layout.format, LayoutFormat::Contiguous);
  EXPECT_EQ(layout.alignment, 64u);
  EXPECT_EQ(LayoutFormat::Blocked(16).block_size(), std::optional<uint64_t>(16));
  EXPECT_NE(LayoutFormat::Blocked(16), LayoutFormat::Blocked(8));
}

// GraphInvalid lists its graph errors in their debug form, such as DanglingValue(ValueId(3)), in
// the order they were given. An empty shape prints as [].
TEST(IrErrorTest, Messages) {
  struct Case {
    IrError error;
    const char* message;
  };
  const Case cases[] = {
      {IrError::GraphInvalid{{GraphError::DanglingValue{ValueId{3}}, GraphError::CycleDetected{}}},
       "graph validation failed: [DanglingValue(ValueId(3)), CycleDetected]"},
      {IrError::GraphInvalid{{GraphError::CycleDetected{}}}, "graph validation failed: [CycleDetected]"},
      {IrError::GraphInvalid{{GraphError::InvalidOpsetImport{"ai.onnx", 0}, GraphError::DanglingNode{NodeId{1}}}},
       "graph validation failed: [InvalidOpsetImport { domain: \"ai.onnx\", version: 0 }, DanglingNode(NodeId(1))]"},
      {IrError::CycleDetected{}, "cycle detected in graph"},
      {IrError::UnknownValue{ValueId{4}}, "unknown value id: ValueId(4)"},
      {IrError::UnknownNode{NodeId{5}}, "unknown node id: NodeId(5)"},
      {IrError::ShapeMismatch{{1, 2}, {}}, "shape mismatch: expected [1, 2], got []"},
      {IrError::UnsupportedOpset{"", 99}, "unsupported opset: domain=, version=99"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// These are the readable sentences of single graph errors, a different text from the debug form
// that GraphInvalid embeds.
TEST(IrErrorTest, GraphErrorMessages) {
  struct Case {
    GraphError error;
    const char* message;
  };
  const Case cases[] = {
      {GraphError::DanglingValue{ValueId{7}}, "dangling value id ValueId(7)"},
      {GraphError::DanglingNode{NodeId{2}}, "dangling node id NodeId(2)"},
      {GraphError::CycleDetected{}, "cycle detected in graph"},
      {GraphError::MissingProducer{ValueId{1}}, "value ValueId(1) has no producer"},
      {GraphError::DuplicateOutput{ValueId{1}}, "value ValueId(1) produced more than once"},
      {GraphError::InputHasProducer{ValueId{1}}, "graph input ValueId(1) has a producer"},
      {GraphError::ProducerLinkMismatch{ValueId{1}}, "producer link inconsistent for value ValueId(1)"},
      {GraphError::ConsumerLinkMismatch{ValueId{1}}, "consumer link inconsistent for value ValueId(1)"},
      {GraphError::InvalidOpsetImport{"ai.onnx", 0}, "invalid opset import: domain=ai.onnx version=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace ostrel::ir
