/*
 * Runs the elementwise kernels end to end: a build function makes the kernel, then execute reads
 * and writes views laid over local vectors. The views borrow those vectors, so results are read
 * straight from the output vector after the call. Some faults surface when the kernel is built and
 * others when it is executed, and the tests pin down which, along with the message. Outputs
 * prefilled with a marker value show whether a refused call left them alone.
 */
#include "ostrel/ep_cpu/kernels/elementwise/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ostrel::cpu {
namespace {

using ir::DataType;

// The view points into `v` without owning it, so `v` must outlive the view and must not reallocate
// meanwhile. The byte length comes from the vector, not from the shape.
ep::TensorView view_of(const std::vector<float>& v, std::vector<uint64_t> shape) {
  return ep::TensorView::contiguous(v.data(), v.size() * 4, DataType::Float32, std::move(shape));
}
ep::TensorViewMut out_of(std::vector<float>& v, std::vector<uint64_t> shape) {
  return ep::TensorViewMut::contiguous(v.data(), v.size() * 4, DataType::Float32, std::move(shape));
}

// With nullopt the attribute is left off the node, which is a different case from one of the wrong
// kind.
ir::Node cast_node(std::optional<ir::AttributeValue> to) {
  ir::Node node;
  node.op_type = "Cast";
  if (to) node.attributes.emplace("to", *to);
  return node;
}

// Building a Cast kernel cannot fail, so a bad target shows up as the error of execute.
std::string run_cast(const ir::Node& node, ep::TensorView in, ep::TensorViewMut out) {
  auto kernel = build_cast_kernel(node);
  std::vector<ep::TensorViewMut> outs{std::move(out)};
  auto r = kernel->execute(std::span<const ep::TensorView>(&in, 1), outs);
  return r ? "ok" : r.error().message();
}

TEST(Kernels, CastTargetFromAttribute) {
  std::vector<float> src{1.5f, -2.5f};
  std::vector<int32_t> dst(2, 7);
  auto in = view_of(src, {2});
  auto out = ep::TensorViewMut::contiguous(dst.data(), 8, DataType::Int32, {2});
  const std::string refused = "kernel execution failed: Cast: missing or unsupported `to` attribute";
  EXPECT_EQ(run_cast(cast_node(std::nullopt), in, out), refused);
  // The builder takes Int values from 1 up to the highest type number. 0 and 27 fall outside that
  // range, and Float 6 is not an Int, so all of these leave the target unset.
  EXPECT_EQ(run_cast(cast_node(ir::AttributeValue::Int{0}), in, out), refused);
  EXPECT_EQ(run_cast(cast_node(ir::AttributeValue::Int{27}), in, out), refused);
  EXPECT_EQ(run_cast(cast_node(ir::AttributeValue::Float{6}), in, out), refused);
  // The 7s survive, so none of the refused runs wrote to the output.
  EXPECT_EQ(dst, (std::vector<int32_t>{7, 7}));
  // Only the low 32 bits count.
  EXPECT_EQ(run_cast(cast_node(ir::AttributeValue::Int{(int64_t{1} << 32) + 6}), in, out), "ok");
  // The low half of 2^32 + 6 is 6, which selects Int32. The conversion truncates toward zero: 1.5
  // becomes 1 and -2.5 becomes -2.
  EXPECT_EQ(dst, (std::vector<int32_t>{1, -2}));
}

TEST(Kernels, ArithmeticSizeHint) {
  const std::vector<std::vector<uint64_t>> shapes{{2, 3}, {3}};
  // The hint is the element count of the largest single input: max(1, 6, 3) = 6. With no known
  // shapes there is no hint at all.
  EXPECT_EQ(build_arithmetic_kernel(ew::ArithmeticOp::Sub, shapes)->size_hint(), 6u);
  EXPECT_EQ(build_arithmetic_kernel(ew::ArithmeticOp::Sub, {})->size_hint(), std::nullopt);
  const std::vector<std::vector<uint64_t>> scalar{{}};
  EXPECT_EQ(build_arithmetic_kernel(ew::ArithmeticOp::Mean, scalar)->size_hint(), 1u);
  const std::vector<std::vector<uint64_t>> empty{{0, 4}};
  // The search for the largest count starts at 1, so an input without elements still gives a hint
  // of 1, not 0.
  EXPECT_EQ(build_arithmetic_kernel(ew::ArithmeticOp::Max, empty)->size_hint(), 1u);
}

TEST(Kernels, StridedAndInvalidViews) {
  auto add = build_add_kernel();
  EXPECT_TRUE(add->accepts_strided_input(1));

  // A reversed input (as a Slice with a negative step gives) plus a row.
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  std::vector<float> b{10, 20, 30};
  std::vector<float> o(6, 0);
  ep::TensorView rev = view_of(a, {2, 3});
  // Rows still advance by 3 elements, but each row is read backwards: 3, 2, 1 and then 6, 5, 4.
  // Adding the broadcast row 10, 20, 30 gives 13, 22, 31, 16, 25, 34.
  rev.strides = {3, -1};
  rev.byte_offset = 2 * 4;  // element 0 is a[2]
  ep::TensorView views[2] = {rev, view_of(b, {3})};
  std::vector<ep::TensorViewMut> outs{out_of(o, {2, 3})};
  ASSERT_TRUE(add->execute(views, outs).has_value());
  EXPECT_EQ(o, (std::vector<float>{13, 22, 31, 16, 25, 34}));

  // A view that reaches outside its allocation is refused, not read.
  rev.strides = {3, 1};
  // Starting at a[4], the last element would be at index 4 + 3 + 2 = 9, past the six floats.
  rev.byte_offset = 4 * 4;
  views[0] = rev;
  auto r = add->execute(views, outs);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<ep::EpError::InvalidTensorView>());

  // A null output pointer is the view's own failure.
  views[0] = view_of(a, {2, 3});
  outs[0].data = nullptr;
  EXPECT_EQ(add->execute(views, outs).error().message(), "invalid tensor view: data pointer is null");
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

ir::Node shift_node(std::optional<ir::AttributeValue> direction) {
  ir::Node node;
  node.op_type = "BitShift";
  if (direction) node.attributes.emplace("direction", *direction);
  return node;
}

// Shifts `x` by `s` through a real kernel; `dt` must name the same type as `U`. Pass all three
// shapes or none.
template <typename U>
std::vector<U> shift(const char* direction, DataType dt, std::vector<U> x, std::vector<U> s,
                     std::vector<uint64_t> xs = {}, std::vector<uint64_t> ss = {}, std::vector<uint64_t> os = {}) {
  // Without shapes, all three views become one-dimensional with the length of `x`, so `s` must
  // then be as long as `x`.
  if (xs.empty()) xs = ss = os = {x.size()};
  auto kernel = build_bit_shift_kernel(shift_node(ir::AttributeValue::String{direction}));
  // EXPECT is used since ASSERT returns without a value and so does not compile in a function that
  // returns one.
  EXPECT_TRUE(kernel.has_value());
  uint64_t n = 1;
  for (uint64_t d : os) n *= d;
  std::vector<U> out(n);
  const ep::TensorView in[2] = {ep::TensorView::contiguous(x.data(), x.size() * sizeof(U), dt, xs),
                                ep::TensorView::contiguous(s.data(), s.size() * sizeof(U), dt, ss)};
  std::vector<ep::TensorViewMut> outs{ep::TensorViewMut::contiguous(out.data(), n * sizeof(U), dt, os)};
  auto r = (*kernel)->execute(in, outs);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out;
}

// The Mul with a per-channel shift and Relu folded in gives every element
// the bits of the separate Mul, Add and Relu (NaN, -0, infinities and
// subnormals among the inputs; planes with a partial vector at the end).
TEST(Kernels, ChannelAffineGetsTheBitsOfTheSeparateNodes) {
  const std::vector<uint64_t> shape{2, 3, 5, 7};
  std::vector<float> x(2 * 3 * 35);
  // The cast to int comes before the subtraction, because an unsigned difference would wrap.
  // Values run from -50/7 to 50/7, so both sides of the ReLU are covered.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) / 7.0f;
  x[3] = NAN;
  x[4] = -0.0f;
  x[5] = INFINITY;
  x[6] = 1e-39f;
  // The third channel multiplies by 0 and adds -0.0. A negative input then yields -0.0 and a
  // positive one +0.0, so a skipped or reordered step can show in the sign bit.
  const std::vector<float> scale{0.5f, -3.25f, 0.0f}, shift{0.0f, 1.75f, -0.0f};
  auto run = [](ep::Kernel& k, std::vector<ep::TensorView> in, ep::TensorViewMut out) {
    std::vector<ep::TensorViewMut> outs{std::move(out)};
    return k.execute(in, outs);
  };
  // Both shapes align with the channel axis of [2, 3, 5, 7], once with the leading 1 written out
  // and once without.
  for (const std::vector<uint64_t>& channel_shape : {std::vector<uint64_t>{3, 1, 1}, std::vector<uint64_t>{1, 3, 1, 1}}) {
    for (bool relu : {false, true}) {
      // `got` starts at 9 so that an element the fused kernel fails to write does not pass for a
      // zero result.
      std::vector<float> product(x.size()), want(x.size()), got(x.size(), 9.0f);
      auto mul = build_arithmetic_kernel(ew::ArithmeticOp::Mul, {});
      ASSERT_TRUE(run(*mul, {view_of(x, shape), view_of(scale, channel_shape)}, out_of(product, shape)));
      auto add = build_add_kernel();
      ASSERT_TRUE(run(*add, {view_of(product, shape), view_of(shift, channel_shape)}, out_of(want, shape)));
      if (relu)
        for (float& v : want) v = 0.0f > v ? 0.0f : v;
      auto fused = build_channel_affine_kernel(relu);
      ASSERT_TRUE(run(*fused, {view_of(x, shape), view_of(scale, channel_shape), view_of(shift, channel_shape)},
                      out_of(got, shape)));
      // Bytes are compared because float equality would reject matching NaNs and accept +0.0 for
      // -0.0.
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << relu;
    }
  }
  // A scale that does not run along the channels is refused, Y untouched.
  std::vector<float> y(x.size(), 9.0f);
  // [5, 1] broadcasts to X under the numpy rules, but along the axis of extent 5 rather than the
  // channels.
  const std::vector<float> rows(5, 1.0f);
  auto fused = build_channel_affine_kernel(false);
  auto r = run(*fused, {view_of(x, shape), view_of(rows, {5, 1}), view_of(shift, {3, 1, 1})}, out_of(y, shape));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "kernel execution failed: Mul: per-channel operand of shape [5, 1] does not match X of shape [2, 3, 5, 7]");
  EXPECT_EQ(y, std::vector<float>(x.size(), 9.0f));
}

TEST(BitShift, WidthsDirectionsAndBroadcast) {
  using U8 = std::vector<uint8_t>;
  // Bits beyond the width are dropped: 3 << 7 = 384 leaves 128, and 200 << 1 = 400 leaves 144. An
  // amount of 8 or more gives 0, which a bare C++ shift does not guarantee for 200.
  EXPECT_EQ(shift<uint8_t>("LEFT", DataType::Uint8, {1, 3, 1, 255, 200}, {7, 7, 8, 200, 1}), (U8{128, 128, 0, 0, 144}));
  EXPECT_EQ(shift<uint8_t>("RIGHT", DataType::Uint8, {128, 255, 200}, {7, 8, 8}), (U8{1, 0, 0}));
  EXPECT_EQ(shift<uint16_t>("LEFT", DataType::Uint16, {1, 1}, {15, 16}), (std::vector<uint16_t>{32768, 0}));
  EXPECT_EQ(shift<uint32_t>("LEFT", DataType::Uint32, {1, 1}, {31, 32}), (std::vector<uint32_t>{2147483648u, 0}));
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would shift by 1 and give 2, so the expected 0 shows
  // that the whole amount counts.
  EXPECT_EQ(shift<uint64_t>("LEFT", DataType::Uint64, {1, 1, 1}, {63, 64, 4294967297u}),
            (std::vector<uint64_t>{uint64_t{1} << 63, 0, 0}));
  EXPECT_EQ(shift<uint8_t>("LEFT", DataType::Uint8, {1, 2, 3}, {1}, {3}, {1}, {3}), (U8{2, 4, 6}));
  EXPECT_EQ(shift<uint8_t>("LEFT", DataType::Uint8, {1}, {1, 2, 3}, {1}, {3}, {3}), (U8{2, 4, 8}));
}

// The direction is judged when the kernel is built, and its spelling is case-sensitive. Element
// types are known from the views, so those refusals come from execute.
TEST(BitShift, Refusals) {
  auto fail = [](std::optional<ir::AttributeValue> a) {
    auto k = build_bit_shift_kernel(shift_node(std::move(a)));
    return k ? std::string("ok") : k.error().message();
  };
  EXPECT_EQ(fail(std::nullopt), "kernel execution failed: BitShift: direction attribute is required");
  EXPECT_EQ(fail(ir::AttributeValue::Int{0}), "kernel execution failed: BitShift: direction attribute is required");
  EXPECT_EQ(fail(ir::AttributeValue::String{"left"}),
            "kernel execution failed: BitShift: direction attribute must be LEFT or RIGHT");
  EXPECT_EQ(fail(ir::AttributeValue::String{"RIGHT"}), "ok");

  auto kernel = build_bit_shift_kernel(shift_node(ir::AttributeValue::String{"LEFT"}));
  std::vector<uint8_t> a(2), b(2);
  std::vector<int8_t> c(2);
  ep::TensorView in[2] = {ep::TensorView::contiguous(a.data(), 2, DataType::Uint8, {2}),
                          ep::TensorView::contiguous(c.data(), 2, DataType::Int8, {2})};
  std::vector<ep::TensorViewMut> outs{ep::TensorViewMut::contiguous(b.data(), 2, DataType::Uint8, {2})};
  EXPECT_EQ((*kernel)->execute(in, outs).error().message().substr(0, 92),
            "kernel execution failed: BitShift: all operands must share one dtype (WHAT: got a Int8 opera");
  // Both inputs are now Int8, so they agree with each other and the refusal is about the type
  // itself.
  in[0] = in[1];
  EXPECT_EQ((*kernel)->execute(in, outs).error().message().substr(0, 74),
            "kernel execution failed: BitShift: unsupported element type Int8 (WHAT: th");
  // The inputs are made valid again, leaving the Int8 output as the one mismatch.
  in[0] = in[1] = ep::TensorView::contiguous(a.data(), 2, DataType::Uint8, {2});
  outs[0] = ep::TensorViewMut::contiguous(c.data(), 2, DataType::Int8, {2});
  EXPECT_EQ((*kernel)->execute(in, outs).error().message(),
            "kernel execution failed: BitShift: output dtype must match input dtype");
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

TEST(Kernels, ZeroStrideOutputWhoseCountOverflowsIsRefused) {
  std::vector<float> a{1}, o{0};
  auto kernel = build_arithmetic_kernel(ew::ArithmeticOp::Max, {});
  ep::TensorView in = ep::TensorView::contiguous(a.data(), 4, DataType::Float32, {1});
  ep::TensorViewMut out = ep::TensorViewMut::contiguous(o.data(), 4, DataType::Float32, {1});
  // The count is 2^80, which would wrap to 0 in 64 bits and look like an empty output. Zero
  // strides keep every element on the single float, so the bounds check has nothing to object to
  // and the count check must refuse it.
  out.shape = {uint64_t{1} << 40, uint64_t{1} << 40};
  out.strides = {0, 0};
  std::vector<ep::TensorViewMut> outs{out};
  EXPECT_EQ(kernel->execute(std::span<const ep::TensorView>(&in, 1), outs).error().message(),
            "kernel execution failed: tensor element count overflow");
}

}  // namespace
}  // namespace ostrel::cpu
