/*
 * Exercises the shared kernel frame: arity and optional-input rules, byte reads and writes,
 * in-place decisions, attribute reads, factories, type dispatch and half-precision staging. Most
 * tests build an OwnedTensor, take a view of it, sometimes bend the view's shape, strides or
 * offset, and then compare values or the exact refusal text. Where borrowing matters, they compare
 * data pointers, since equal values alone would not tell a borrowed block from a copy.
 */
#include "ostrel/ep_cpu/kernels/frame/front_end.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/half_staging.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"
#include "support/half.h"

#include <bit>
#include <cmath>

namespace ostrel::cpu {
namespace {

using ir::DataType;
using testing::InvalidViewWith;
using testing::KernelFailedWith;
using testing::OwnedTensor;

// Each Arity initialiser lists the minimum inputs, maximum inputs and minimum outputs, in that
// order.
TEST(Arity, InputsThenOutputsWithTheSharedTexts) {
  struct Case {
    Arity arity;
    size_t inputs, outputs;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {{1, 1, 1}, 2, 1, "Shape: expected 1..=1 inputs, got 2"},
      {{1, 1, 1}, 0, 0, "Shape: expected 1..=1 inputs, got 0"},  // inputs are checked first
      {{1, 3, 1}, 1, 0, "Shape: expected at least 1 output(s), got 0"},
      {{0, 0, 1}, 0, 1, nullptr},
      {{1, 2, 1}, 2, 5, nullptr},  // surplus outputs are ignored
  };
  for (const Case& c : cases) {
    auto r = check_arity("Shape", c.arity, c.inputs, c.outputs);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.inputs << " " << c.outputs;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error(), KernelFailedWith(c.error));
    }
  }
}

// Position 1 lies within the count but holds a placeholder, and position 2 lies past the end; both
// read as absent. Comparing addresses for position 0 shows that the caller's own view is returned.
TEST(OptionalInput, PresentOnlyWithinCountAndWithData) {
  auto t = OwnedTensor::zeros(DataType::Float32, {2});
  std::vector<ep::TensorView> inputs{t.view(), testing::absent_input()};
  EXPECT_EQ(optional_input(inputs, 0), &inputs[0]);
  EXPECT_EQ(optional_input(inputs, 1), nullptr);
  EXPECT_EQ(optional_input(inputs, 2), nullptr);
}

TEST(ElementByteWidth, FixedWidthsAndRefusals) {
  EXPECT_EQ(element_byte_width(DataType::Bool).value(), 1u);
  EXPECT_EQ(element_byte_width(DataType::BFloat16).value(), 2u);
  EXPECT_EQ(element_byte_width(DataType::Complex64).value(), 8u);
  EXPECT_EQ(element_byte_width(DataType::Complex128).value(), 16u);
  // Covers a type with no element layout at all, a variable-length one and two packed ones, which
  // share one message.
  for (DataType d : {DataType::Undefined, DataType::String, DataType::Int4, DataType::Uint2}) {
    EXPECT_THAT(element_byte_width(d).error(),
                InvalidViewWith(fmt::format("dtype {} has no fixed-width byte layout", d)));
  }
}

std::vector<uint8_t> le_bytes(const std::vector<int32_t>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  // Copies the host's own representation of the integers, which is also what get<int32_t> reads
  // back from a tensor.
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(WriteOutputBytes, ContiguousAndStridedOutputs) {
  auto flat = OwnedTensor::zeros(DataType::Int32, {2, 3});
  ASSERT_TRUE(write_output_bytes(flat.out(), le_bytes({1, 2, 3, 4, 5, 6})).has_value());
  EXPECT_EQ(flat.get<int32_t>(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  // A [3, 2] transposed view over [2, 3] storage: logical order follows strides.
  auto storage = OwnedTensor::zeros(DataType::Int32, {2, 3});
  auto t = storage.transposed();
  ASSERT_TRUE(write_output_bytes(t.out(), le_bytes({1, 2, 3, 4, 5, 6})).has_value());
  EXPECT_EQ(t.get<int32_t>(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  // Puts the bytes written through the transposed view under the plain [2, 3] shape, so that get
  // reads them in memory order. Logical values 1 to 6 went to elements 0, 3, 1, 4, 2, 5, which
  // leaves 1, 3, 5, 2, 4, 6.
  storage.storage = t.storage;
  EXPECT_EQ(storage.get<int32_t>(), (std::vector<int32_t>{1, 3, 5, 2, 4, 6}));
}

TEST(WriteOutputBytes, RefusalsLeaveTheOutputUntouched) {
  auto t = OwnedTensor::of<int32_t>(DataType::Int32, {2}, {7, 7});
  // Two Int32 elements take 8 bytes, while three produced values make 12.
  EXPECT_THAT(write_output_bytes(t.out(), le_bytes({1, 2, 3})).error(),
              KernelFailedWith("output byte count 8 does not match produced 12"));
  auto s = OwnedTensor::zeros(DataType::String, {2});
  // This text differs from that of element_byte_width: String is already refused by the view's own
  // validation, which runs first. Int4 below passes that step and is refused for its width.
  // Neither refusal is skipped because the produced bytes are empty.
  EXPECT_THAT(write_output_bytes(s.out(), {}).error(), InvalidViewWith("String dtype has no fixed-width raw layout"));
  auto q = OwnedTensor::zeros(DataType::Int4, {2});
  EXPECT_THAT(write_output_bytes(q.out(), {}).error(), InvalidViewWith("dtype Int4 has no fixed-width byte layout"));
  auto short_alloc = t.out();
  short_alloc.data_len = 4;  // the view claims more than its allocation holds
  // The 8 produced bytes match the shape, so only the shortened allocation can cause this refusal.
  EXPECT_FALSE(write_output_bytes(short_alloc, le_bytes({1, 2})).has_value());
  EXPECT_EQ(t.get<int32_t>(), (std::vector<int32_t>{7, 7}));
}

TEST(WriteOutputBytes, EmptyAndRankZero) {
  // A zero extent makes the expected count 0, which matches the empty result and returns before
  // any access check.
  auto empty = OwnedTensor::zeros(DataType::Float32, {0, 3});
  EXPECT_TRUE(write_output_bytes(empty.out(), {}).has_value());
  // Rank 0 means one element, not none, so exactly 4 bytes are expected.
  auto scalar = OwnedTensor::zeros(DataType::Int32, {});
  ASSERT_TRUE(write_output_bytes(scalar.out(), le_bytes({-5})).has_value());
  EXPECT_EQ(scalar.get<int32_t>(), (std::vector<int32_t>{-5}));
}

TEST(ContiguousSpan, CoversPackedTypesAndRefusesStridedOrShortViews) {
  auto q = OwnedTensor::zeros(DataType::Uint4, {3});  // 3 nibbles in 2 bytes
  EXPECT_EQ(contiguous_input_span(q.view()).value().size(), 2u);
  auto m = OwnedTensor::zeros(DataType::Float32, {2, 3});
  EXPECT_FALSE(contiguous_input_span(m.transposed().view()).has_value());
  auto v = m.view();
  // The view still spans 24 bytes, but from the new offset only 4 remain in the allocation.
  v.byte_offset = v.data_len - 4;
  EXPECT_FALSE(contiguous_input_span(v).has_value());
}

// Views of one storage of eight Int32 at element `first`.
ep::TensorView window(const OwnedTensor& t, uint64_t first, uint64_t n) {
  ep::TensorView v = t.view();
  v.shape = {n};
  v.strides = {1};
  // The offset is in bytes, 4 for each Int32, so first = 3 starts at byte 12. The data pointer and
  // data_len still describe the whole allocation, which is what a non-dense view is taken to
  // reach.
  v.byte_offset = first * 4;
  return v;
}

TEST(DirectOutputBytes, OnlyADenseExactOutputClearOfEveryInput) {
  auto buf = OwnedTensor::zeros(DataType::Int32, {8});
  auto other = OwnedTensor::zeros(DataType::Int32, {4});
  ep::TensorViewMut out = buf.out();
  // The output keeps only the first four of the eight elements, bytes 0 to 16, so that inputs can
  // be placed beside it in the same allocation.
  out.shape = {4};
  // The tail covers bytes 16 to 32 and only touches the output; the straddling window covers 12 to
  // 28 and shares its last element.
  const auto tail = window(buf, 4, 4), straddle = window(buf, 3, 4);
  // A strided input may reach anywhere in its allocation, here the output's.
  auto strided = window(buf, 4, 2);
  // Elements 4 and 6 are both outside the output, yet the view is not dense, so its whole
  // allocation counts as reachable and the in-place build is turned down.
  strided.strides = {2};
  auto strided_out = buf;
  strided_out.shape = {2, 2};
  // These strides fill four adjacent elements without gaps but visit them as 0, 2, 1, 3, which is
  // not row-major order.
  strided_out.strides = {1, 2};
  auto empty = OwnedTensor::zeros(DataType::Int32, {0});
  struct Case {
    ep::TensorViewMut output;
    uint64_t bytes;
    std::vector<const ep::TensorView*> inputs;
    bool direct;
  };
  // The cases store pointers to views, so this view needs a name that outlives the loop.
  const auto other_view = other.view();
  // The fourth case asks for 12 bytes of a 16-byte output, and the last shows that an empty output
  // is not offered for building in place even though both byte counts are 0.
  const Case cases[] = {
      {out, 16, {&tail, &other_view}, true},
      {out, 16, {&straddle}, false},
      {out, 16, {&strided}, false},
      {out, 12, {&tail}, false},
      {strided_out.out(), 16, {&other_view}, false},
      {empty.out(), 0, {}, false},
  };
  for (const Case& c : cases) {
    std::optional<std::span<std::byte>> got;
    // An initializer_list cannot be made from a vector at run time, so each list length is spelled
    // out.
    switch (c.inputs.size()) {
      case 0: got = direct_output_bytes(c.output, c.bytes, {}); break;
      case 1: got = direct_output_bytes(c.output, c.bytes, {c.inputs[0]}); break;
      default: got = direct_output_bytes(c.output, c.bytes, {c.inputs[0], c.inputs[1]}); break;
    }
    EXPECT_EQ(got.has_value(), c.direct) << c.bytes << " bytes, " << c.inputs.size() << " inputs";
    if (got) {
      EXPECT_EQ(got->data(), c.output.base());
    }
  }
}

TEST(BorrowedReads, DenseViewsInPlaceOthersAsTheirCopies) {
  auto m = OwnedTensor::of<int32_t>(DataType::Int32, {2, 3}, {1, 2, 3, 4, 5, 6});
  auto dense = row_major_bytes(m.view());
  ASSERT_TRUE(dense.has_value());
  EXPECT_EQ(static_cast<const void*>(dense->span.data()), static_cast<const void*>(m.view().base()));
  // The transposed tensor is a temporary that is gone after this statement; the result stays
  // readable because a strided view is copied into the record's own buffer.
  auto t = row_major_bytes(m.transposed().view());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->span.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(t->span.begin(), t->span.end()), le_bytes({1, 4, 2, 5, 3, 6}));
  auto s = OwnedTensor::zeros(DataType::String, {2});
  EXPECT_THAT(row_major_bytes(s.view()).error(), InvalidViewWith("String dtype has no fixed-width raw layout"));

  // The second value needs more than 32 bits, so a detour through Int32 would lose it.
  auto i64 = OwnedTensor::of<int64_t>(DataType::Int64, {2}, {-1, 1ll << 40});
  auto borrowed = index_values(i64.view());
  ASSERT_TRUE(borrowed.has_value());
  EXPECT_EQ(static_cast<const void*>(borrowed->span.data()), static_cast<const void*>(i64.view().base()));
  auto i32 = OwnedTensor::of<int32_t>(DataType::Int32, {2}, {-1, 7});
  // Int32 indices cannot be borrowed as int64_t, so they arrive as a widened copy that keeps the
  // sign of -1.
  auto widened = index_values(i32.view());
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(std::vector<int64_t>(widened->span.begin(), widened->span.end()), (std::vector<int64_t>{-1, 7}));
  auto f = OwnedTensor::zeros(DataType::Float32, {1});
  EXPECT_THAT(index_values(f.view()).error(), InvalidViewWith("index tensor must be Int64 or Int32, got Float32"));
}

// Accepts a strided view at position 0 only, so the policy test sees both answers from one kernel.
class Probe final : public FrontEndKernel<Probe, StridedInputs::first(1)> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
    return {};
  }
};

TEST(FrontEndKernel, IdentityAndStridedPolicy) {
  Probe p;
  const ep::Kernel& k = p;
  // Goes through the base reference to show that as_any recovers the concrete type and the same
  // object.
  EXPECT_EQ(k.as_any().get<Probe>(), &p);
  EXPECT_TRUE(k.accepts_strided_input(0));
  EXPECT_FALSE(k.accepts_strided_input(1));
  EXPECT_TRUE(StridedInputs::all().accepts(99));
  EXPECT_FALSE(StridedInputs::none().accepts(0));
}

TEST(Attributes, WrongKindReadsAsAbsent) {
  ir::Node node;
  node.attributes.emplace("k", ir::AttributeValue(ir::AttributeValue::Float{2.5f}));
  node.attributes.emplace("n", ir::AttributeValue(ir::AttributeValue::Int{3}));
  node.attributes.emplace("axes", ir::AttributeValue(ir::AttributeValue::Ints{{1, -1}}));
  node.attributes.emplace("mode", ir::AttributeValue(ir::AttributeValue::String{"linear"}));
  // The byte 0xff cannot occur in valid UTF-8, so this attribute has the right kind but unusable
  // text and must read as nothing.
  node.attributes.emplace("bad", ir::AttributeValue(ir::AttributeValue::String{"\xff"}));
  EXPECT_EQ(int_attribute(node, "k"), std::nullopt);
  EXPECT_EQ(float_attribute(node, "k"), 2.5f);
  EXPECT_EQ(int_attribute(node, "n"), 3);
  EXPECT_TRUE(flag_attribute(node, "n"));
  // The stored 2.5 is not zero, but a flag counts only as an Int, so the Float reads as false.
  EXPECT_FALSE(flag_attribute(node, "k"));
  EXPECT_EQ(ints_attribute(node, "axes"), (std::vector<int64_t>{1, -1}));
  EXPECT_EQ(ints_attribute(node, "n"), std::nullopt);
  EXPECT_EQ(string_attribute(node, "mode"), "linear");
  EXPECT_EQ(string_attribute(node, "bad"), std::nullopt);
  EXPECT_EQ(tensor_attribute(node, "n"), nullptr);
  // The same attribute read as absent through int_attribute above; has_attribute still reports it.
  EXPECT_TRUE(has_attribute(node, "k"));
  EXPECT_FALSE(has_attribute(node, "missing"));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> build_probe(const KernelBuildArgs& args) {
  // Echoes the received opset in its refusal, so the test can tell both that the value arrived and
  // that the error came back unaltered.
  if (args.since != 7) return ep::kernel_failed(fmt::format("since {}", args.since));
  return std::unique_ptr<ep::Kernel>(std::make_unique<Probe>());
}

TEST(Factory, PassesTheSinceOpsetAndRefusals) {
  ir::Node node;
  EXPECT_TRUE(make_front_end_factory(build_probe, 7)->build(node, {}).has_value());
  EXPECT_THAT(make_front_end_factory(build_probe, 1)->build(node, {}).error(), KernelFailedWith("since 1"));
}

}  // namespace
}  // namespace ostrel::cpu

#include "ostrel/ep_cpu/kernels/frame/element_types.h"

namespace ostrel::cpu {
namespace {

TEST(ElementTypes, DispatchSelectsTheTypeOrRefusesWithTheSharedText) {
  auto width_of = [](ir::DataType d) {
    // Returning the size of the tagged type shows which C++ type was picked; the refusal below
    // shows that Bool falls through the integer cases into the float dispatch and fails there.
    return dispatch_numeric_type("Probe", d, [](auto tag) -> ep::EpResult<size_t> {
      return sizeof(typename decltype(tag)::type);
    });
  };
  EXPECT_EQ(width_of(ir::DataType::BFloat16).value(), 2u);
  EXPECT_EQ(width_of(ir::DataType::Uint64).value(), 8u);
  EXPECT_THAT(width_of(ir::DataType::Bool).error(),
              testing::KernelFailedWith(
                  "Probe: unsupported element type Bool (WHAT: this CPU kernel was asked to run Probe on a Bool "
                  "tensor). WHY: ONNX does not define Probe for Bool, or arithmetic on it is not implemented by this "
                  "execution provider. HOW: insert a `Cast` to a supported numeric dtype (e.g. Float32) before "
                  "Probe, or run the op on an EP that implements Bool."));
  auto is_f64 = [](ir::DataType d) {
    return dispatch_float_type("Probe", d, [](auto tag) -> ep::EpResult<bool> {
      return std::is_same_v<typename decltype(tag)::type, double>;
    });
  };
  EXPECT_TRUE(is_f64(ir::DataType::Float64).value());
  // Int32 is numeric but not a float type, so the narrower dispatch has to refuse it.
  EXPECT_FALSE(is_f64(ir::DataType::Int32).has_value());
  int numeric = 0;
  // Walks the type numbers up to and including the maximum. The dereference relies on each of them
  // mapping to a type. The expected 12 are four float and eight integer types.
  for (int n = 0; n <= ir::kMaxDataTypeNumber; ++n) numeric += is_numeric_type(*ir::data_type_from_onnx(n));
  EXPECT_EQ(numeric, 12);
}

// Half-precision staging over the pool gives the bits of the plain readers
// and writers: every pattern twice over (long enough to be split) widened,
// NaNs and infinities narrowed, for both types; a strided view takes the
// plain road.
TEST(HalfStaging, SlicesOverThePoolGiveThePlainConversionsBits) {
  for (const DataType t : {DataType::Float16, DataType::BFloat16}) {
    SCOPED_TRACE(ir::data_type_name(t));
    std::vector<support::Float16> patterns(2 * 65536);
    // The cast wraps at 65536, so the second half repeats all 16-bit patterns. Float16 merely
    // carries the raw bits here; the tensor's own type decides how they are read.
    for (size_t i = 0; i < patterns.size(); ++i) patterns[i].bits = static_cast<uint16_t>(i);
    OwnedTensor x = OwnedTensor::of(t, {512, 256}, patterns);
    AlignedFloats kept;
    auto staged = f32_values_kept(x.view(), kept, "Op");
    auto plain = x.view().to_f32_values("Op");
    ASSERT_TRUE(staged && plain);
    // Equal pointers prove that the values were staged in the caller's buffer, not returned from
    // some other storage.
    ASSERT_EQ(staged->data(), kept.data());
    // Compares bits because a NaN never equals itself, and the patterns include NaNs.
    for (size_t i = 0; i < patterns.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(staged->data()[i]), std::bit_cast<uint32_t>(plain->data()[i])) << i;
    auto strided = f32_values_kept(x.transposed().view(), kept, "Op");
    ASSERT_TRUE(strided);
    EXPECT_NE(strided->data(), kept.data());

    std::vector<float> values(patterns.size());
    // The multiplier is odd, so the products stay distinct modulo 2^32 and the inputs are all
    // different bit patterns.
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = std::bit_cast<float>(static_cast<uint32_t>(i * 2654435761u));
    // Replaces four generated values with edge cases: infinity, a negated NaN, a float subnormal
    // too small for either half type, and 65520, which lies midway between the largest finite
    // Float16, 65504, and 65536.
    values[0] = INFINITY, values[1] = -NAN, values[2] = 0x1p-140f, values[3] = 65520.0f;
    OwnedTensor a = OwnedTensor::zeros(t, {512, 256}), b = OwnedTensor::zeros(t, {512, 256});
    ASSERT_TRUE(write_f32_values(a.out(), values, "Op"));
    ASSERT_TRUE(b.out().write_from_f32("Op", values));
    // Compares the raw storage, so NaN payloads and zero signs must agree as well.
    EXPECT_EQ(a.storage, b.storage);
    // A short run of values is refused by the plain writer, not narrowed.
    EXPECT_FALSE(write_f32_values(a.out(), std::span(values).first(7), "Op"));
  }
}

}  // namespace
}  // namespace ostrel::cpu
