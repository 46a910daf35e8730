// Clip over every numeric type (attribute and input bounds, scalar shapes,
// saturating attribute conversion, NaN handling, the same-layout fast path
// and its fallback), and IsInf and IsNaN on exact bit patterns.
#include <bit>
#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/normalization/test_support.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using namespace testing;

// Builds the kernel through its factory from a node that carries just the attributes given;
// nullopt leaves an attribute out altogether, which is how the tests reach the no-bound and
// input-bound cases.
std::unique_ptr<ep::Kernel> clip(std::optional<float> min = std::nullopt, std::optional<float> max = std::nullopt) {
  std::vector<Attr> attrs;
  if (min) attrs.push_back(float_attr("min", *min));
  if (max) attrs.push_back(float_attr("max", *max));
  return build(clip_kernel_factory(), node_with(std::move(attrs)));
}

template <typename T>
OwnedTensor tensor(DataType t, std::vector<uint64_t> shape, std::vector<T> values) {
  return OwnedTensor::of<T>(t, std::move(shape), values);
}

// With neither attributes nor bound inputs, the output must match the input byte for byte. The
// float types take the fast path with infinite limits; Float64 and the integers take clip_body
// with empty bounds.
TEST(Clip, WithoutBoundsCopiesEveryType) {
  const DataType types[] = {DataType::Float32, DataType::Float64, DataType::Float16, DataType::BFloat16,
                            DataType::Int8,    DataType::Int16,   DataType::Int32,   DataType::Int64,
                            DataType::Uint8,   DataType::Uint16,  DataType::Uint32,  DataType::Uint64};
  // Signed zero, both infinities and the largest finite Float16, 65504, are the values a careless
  // clamp or conversion would change.
  const std::vector<float> floats{-0.0f, 1.5f, -INFINITY, INFINITY, 65504.0f, -3.25e-3f};
  for (DataType t : types) {
    // A placeholder for the float types, replaced below; the integer types keep this tensor and
    // have its storage words filled with a varied pattern.
    OwnedTensor in = OwnedTensor::zeros(t, {2, 3});
    if (t == DataType::Float32) in = f32({2, 3}, floats);
    else if (t == DataType::Float64) in = OwnedTensor::of<double>(t, {2, 3}, std::vector<double>(floats.begin(), floats.end()));
    else if (t == DataType::Float16) in = f16({2, 3}, floats);
    else if (t == DataType::BFloat16) in = bf16({2, 3}, floats);
    else
      for (size_t i = 0; i < in.storage.size(); ++i) in.storage[i] = 0x0123456789ABCDEFull * (i + 1);
    auto out = OwnedTensor::zeros(t, {2, 3});
    auto r = run(*clip(), {in.view()}, {out.out()});
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", t) << ": " << r.error().message();
    // Bytes are compared rather than values, so losing the sign of -0.0 would show. The reference
    // is the stored input, so any rounding while the 16-bit tensors were built does not matter.
    EXPECT_EQ(out.view().to_contiguous_bytes().value(), in.view().to_contiguous_bytes().value()) << fmt::format("{}", t);
  }
}

// Each row takes its bounds from a different source or dtype, and the results are compared with
// zero tolerance.
TEST(Clip, Float32BoundsFromInputsAndAttributes) {
  // Values on both sides of the bounds used below, with a NaN last that is expected to stay NaN in
  // each row.
  const std::vector<float> xs{-3.0f, -0.5f, 0.0f, 0.5f, 2.0f, NAN};
  struct Case {
    std::string what;
    std::optional<float> attr_min, attr_max;
    std::vector<OwnedTensor> bounds;  // inputs 1 and 2 (absent when no data)
    std::vector<float> want;
  };
  // In the second bounded row the input 0 must beat the attribute 5, turning 0.5 and 2 into 0. In
  // the next, -3 rises to the attribute -2 while 2 falls to the input 1, so the two sources also
  // work side by side.
  const Case cases[] = {
      {"attributes", -1.0f, 1.0f, {}, {-1, -0.5f, 0, 0.5f, 1, NAN}},
      {"min input of shape []", std::nullopt, std::nullopt, {f32({}, {0.25f})}, {0.25f, 0.25f, 0.25f, 0.5f, 2, NAN}},
      {"max input of shape [1, 1] over the attribute", std::nullopt, 5.0f,
       {OwnedTensor{}, f32({1, 1}, {0.0f})}, {-3, -0.5f, 0, 0, 0, NAN}},
      {"omitted min takes the attribute", -2.0f, std::nullopt, {OwnedTensor{}, f32({1}, {1.0f})},
       {-2, -0.5f, 0, 0.5f, 1, NAN}},
      {"equal bounds", std::nullopt, std::nullopt, {f32({1}, {0.5f}), f32({1}, {0.5f})},
       {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, NAN}},
      {"Float64 bound narrowed", std::nullopt, std::nullopt,
       {OwnedTensor::of<double>(DataType::Float64, {}, {-1.0})}, {-1, -0.5f, 0, 0.5f, 2, NAN}},
      {"Int64 bound", std::nullopt, std::nullopt, {OwnedTensor::of<int64_t>(DataType::Int64, {1}, {1})},
       {1, 1, 1, 1, 2, NAN}},
      {"Float16 bound", std::nullopt, std::nullopt, {OwnedTensor{}, f16({}, {1.5f})}, {-3, -0.5f, 0, 0.5f, 1.5f, NAN}},
  };
  for (const Case& c : cases) {
    auto x = f32({2, 3}, xs);
    auto out = OwnedTensor::zeros(DataType::Float32, {2, 3});
    std::vector<ep::TensorView> inputs{x.view()};
    // An empty tensor becomes an omitted input instead of being dropped, which keeps the max bound
    // at index 2 when there is no min.
    for (const OwnedTensor& b : c.bounds) inputs.push_back(b.storage.empty() ? absent_input() : b.view());
    auto r = run(*clip(c.attr_min, c.attr_max), inputs, {out.out()});
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    EXPECT_TRUE(all_close(out.get<float>(), c.want, 0, 0)) << c.what;
  }
}

TEST(Clip, Float32BlockSplitAcrossThePool) {
  // Long enough to be cut into slices for the pool's threads; into another
  // buffer and onto itself.
  constexpr size_t kN = 70001;
  std::vector<float> xs(kN);
  // Cycles through eleven values from -3.75 to 3.75, so both bounds come into play all along the
  // run: i % 11 = 0 gives -3.75 and clips to -1, 6 gives 0.75 and stays, 10 gives 3.75 and clips
  // to 2.
  for (size_t i = 0; i < kN; ++i) xs[i] = static_cast<float>(static_cast<int>(i % 11) - 5) * 0.75f;
  // Computed from xs rather than from the tensor, so it still holds after the in-place run has
  // overwritten x.
  auto want = [&](size_t i) { return std::min(std::max(xs[i], -1.0f), 2.0f); };
  OwnedTensor x = f32({kN}, xs);
  auto out = OwnedTensor::zeros(DataType::Float32, {kN});
  ASSERT_TRUE(run(*clip(-1.0f, 2.0f), {x.view()}, {out.out()}).has_value());
  const auto got = out.get<float>();
  for (size_t i = 0; i < kN; ++i) ASSERT_EQ(got[i], want(i)) << i;
  // The in-place run has to come last, because it destroys the input that the first run reads.
  ASSERT_TRUE(run(*clip(-1.0f, 2.0f), {x.view()}, {x.out()}).has_value());
  const auto self = x.get<float>();
  for (size_t i = 0; i < kN; ++i) ASSERT_EQ(self[i], want(i)) << i;
}

// Covers the refusals of both routes with their exact messages: first bounds rejected while they
// are read as single precision, then those rejected by the per-type bodies.
TEST(Clip, Refusals) {
  auto x = f32({2}, {1, 2});
  auto out = OwnedTensor::zeros(DataType::Float32, {2});
  // A marker pattern, checked after the first refusal to show that the kernel wrote nothing before
  // it failed.
  out.storage[0] = 0x1111111111111111ull;
  // A failed ASSERT inside the lambda leaves just the lambda, so the later refusals still run.
  auto expect_refused = [&](std::vector<ep::TensorView> inputs, ep::TensorViewMut o, const std::string& message,
                            const std::unique_ptr<ep::Kernel>& k) {
    auto r = run(*k, std::move(inputs), {o});
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_THAT(r.error(), KernelFailedWith(message));
  };
  auto three = f32({1}, {3}), one = f32({1}, {1}), pair = f32({2}, {0, 1}), none = f32({0}, {});
  // Min 3 against max 1; the order check comes before the fast path.
  expect_refused({x.view(), three.view(), one.view()}, out.out(), "Clip: min must not exceed max", clip());
  EXPECT_EQ(out.storage[0], 0x1111111111111111ull) << "output written after a refusal";
  expect_refused({x.view(), pair.view()}, out.out(), "Clip bound must be a scalar", clip());
  // A bound that is present but holds no elements is an error, unlike an omitted one, which would
  // mean no limit.
  expect_refused({x.view(), absent_input(), none.view()}, out.out(), "Clip bound must be a scalar", clip());
  auto u8 = OwnedTensor::of<uint8_t>(DataType::Uint8, {}, {1});
  // Uint8 is neither a float type nor Int64 or Int32, the integer types the bound reader tries.
  expect_refused({x.view(), u8.view()}, out.out(), "Clip: unsupported bound dtype for fast path", clip());
  auto i64s = OwnedTensor::of<int64_t>(DataType::Int64, {2}, {1, 2});
  // The dtype is acceptable here and the count is wrong, yet the message speaks of the dtype: the
  // integer attempts drop their own errors and share one final message.
  expect_refused({x.view(), i64s.view()}, out.out(), "Clip: unsupported bound dtype for fast path", clip());

  // The per-type bodies.
  auto out64 = OwnedTensor::zeros(DataType::Float64, {2});
  // The differing output dtype makes the fast path decline, and the Float32 body then reports it.
  expect_refused({x.view()}, out64.out(), "Clip: output dtype Float64 must match input dtype Float32", clip());
  auto xi = OwnedTensor::of<int32_t>(DataType::Int32, {2}, {1, 2});
  auto oi = OwnedTensor::zeros(DataType::Int32, {2});
  // The same Int64 scalar would do as a bound for Float32 data on the fast path; beside Int32 data
  // it is refused, because the body converts no inputs.
  auto bound64 = OwnedTensor::of<int64_t>(DataType::Int64, {}, {0});
  expect_refused({xi.view(), bound64.view()}, oi.out(),
                 "Clip: all operands must share one dtype (WHAT: got a Int64 operand alongside Int32). WHY: ONNX "
                 "elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a `Cast` so every "
                 "operand is Int32.",
                 clip());
  auto ipair = OwnedTensor::of<int32_t>(DataType::Int32, {2}, {0, 1});
  // The bodies name the bound in this message, where the single-precision reader says "Clip bound"
  // for either side.
  expect_refused({xi.view(), absent_input(), ipair.view()}, oi.out(), "Clip max must be a scalar", clip());
  // The attributes become 2 and 0 in Int32, so the order check still fails after truncation.
  expect_refused({xi.view()}, oi.out(), "Clip: min must not exceed max", clip(2.7f, -0.5f));

  // A Float64 bound rides the fast path only; a transposed output sends the
  // node to the Float32 body, which wants bounds of its own type.
  auto x22 = f32({2, 2}, {1, 2, 3, 4});
  auto b64 = OwnedTensor::of<double>(DataType::Float64, {}, {2.5});
  auto o22 = OwnedTensor::zeros(DataType::Float32, {2, 2});
  // The same operands first succeed with a dense output, so the refusal that follows can come from
  // the output's layout alone.
  ASSERT_TRUE(run(*clip(), {x22.view(), b64.view()}, {o22.out()}).has_value());
  EXPECT_EQ(o22.get<float>(), (std::vector<float>{2.5f, 2.5f, 3, 4}));
  // The square shape keeps the extents equal after transposing, leaving the strides as the
  // difference that turns the fast path away.
  auto transposed = o22.transposed();
  expect_refused({x22.view(), b64.view()}, transposed.out(),
                 "Clip: all operands must share one dtype (WHAT: got a Float64 operand alongside Float32). WHY: ONNX "
                 "elementwise ops are homogeneous — mixed-dtype inputs are undefined. HOW: insert a `Cast` so every "
                 "operand is Float32.",
                 clip());
  // Holds Bool elements, which the numeric dispatch does not accept, and serves as input and
  // output at once.
  auto strings = OwnedTensor::zeros(DataType::Bool, {2});
  auto r = run(*clip(), {strings.view()}, {strings.out()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ep::unsupported_element_type_error("Clip", DataType::Bool));
}

TEST(Clip, IntegerAttributesTruncateAndSaturate) {
  // Includes both ends of the int8_t range, so a bound that wrapped instead of saturating would
  // change the results.
  auto x8 = OwnedTensor::of<int8_t>(DataType::Int8, {4}, {-128, -5, 0, 127});
  auto o8 = OwnedTensor::zeros(DataType::Int8, {4});
  struct Case {
    float min;
    std::vector<int8_t> want;
  };
  // 300.7 saturates to 127 and lifts all four elements; -1000 saturates to -128 and changes none.
  // NaN becomes 0 and raises the two negative values. -4.9 truncates toward zero to -4, so -5
  // moves up by one.
  for (const Case& c : {Case{300.7f, {127, 127, 127, 127}}, Case{-1000.0f, {-128, -5, 0, 127}},
                        Case{NAN, {0, 0, 0, 127}}, Case{-4.9f, {-4, -4, 0, 127}}}) {
    ASSERT_TRUE(run(*clip(c.min), {x8.view()}, {o8.out()}).has_value());
    EXPECT_EQ(o8.get<int8_t>(), c.want) << c.min;
  }
  auto xu = OwnedTensor::of<uint8_t>(DataType::Uint8, {3}, {0, 7, 255});
  auto ou = OwnedTensor::zeros(DataType::Uint8, {3});
  // For uint8_t, -5 becomes 0 and 1e10 becomes 255, the full range, so nothing changes.
  ASSERT_TRUE(run(*clip(-5.0f, 1e10f), {xu.view()}, {ou.out()}).has_value());
  EXPECT_EQ(ou.get<uint8_t>(), (std::vector<uint8_t>{0, 7, 255}));
  auto x64 = OwnedTensor::of<uint64_t>(DataType::Uint64, {2}, {1, std::numeric_limits<uint64_t>::max()});
  auto o64 = OwnedTensor::zeros(DataType::Uint64, {2});
  // 3.9 truncates to 3 and lifts the 1. 1e30 is past 2^64 and saturates to the largest uint64_t,
  // so the largest element must come through intact.
  ASSERT_TRUE(run(*clip(3.9f, 1e30f), {x64.view()}, {o64.out()}).has_value());
  EXPECT_EQ(o64.get<uint64_t>(), (std::vector<uint64_t>{3, std::numeric_limits<uint64_t>::max()}));
}

TEST(Clip, NanBoundsAndElementsInTheBodies) {
  // Float64 goes straight to its body: a NaN bound limits nothing and never
  // fails the order check; NaN elements stay NaN.
  auto x = OwnedTensor::of<double>(DataType::Float64, {4}, {-2.0, NAN, 0.5, 3.0});
  auto out = OwnedTensor::zeros(DataType::Float64, {4});
  auto nan = OwnedTensor::of<double>(DataType::Float64, {}, {NAN});
  auto one = OwnedTensor::of<double>(DataType::Float64, {}, {1.0});
  // The min is NaN and the max is 1, so -2 is not raised while 3 is still lowered.
  ASSERT_TRUE(run(*clip(), {x.view(), nan.view(), one.view()}, {out.out()}).has_value());
  const auto got = out.get<double>();
  EXPECT_EQ(got[0], -2.0);
  // NaN is unequal to itself, so this element needs isnan rather than an equality check.
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], 0.5);
  EXPECT_EQ(got[3], 1.0);
}

// Runs the same data and bounds through the fast path, the per-type body and an in-place call, and
// holds all three to one expected bit pattern.
TEST(Clip, HalfTypesFastPathAndBodyAgree) {
  const std::vector<float> xs{-3.0f, -0.4f, 0.1f, 0.7f, 2.5f, NAN, INFINITY, -INFINITY, 0.3f};
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    auto x = t == DataType::Float16 ? f16({3, 3}, xs) : bf16({3, 3}, xs);
    auto fast = OwnedTensor::zeros(t, {3, 3});
    ASSERT_TRUE(run(*clip(-0.5f, 1.0f), {x.view()}, {fast.out()}).has_value());
    // Starts from the values as stored, after rounding to 16 bits, because that is what the kernel
    // sees; 0.1, for instance, has no exact 16-bit form.
    std::vector<float> want = widened(x);
    // Both comparisons are false for a NaN, so it passes through, as the kernel must let it.
    for (float& v : want) v = v < -0.5f ? -0.5f : (1.0f < v ? 1.0f : v);
    const auto expected = t == DataType::Float16 ? f16({3, 3}, want) : bf16({3, 3}, want);
    EXPECT_EQ(fast.get<uint16_t>(), expected.get<uint16_t>()) << fmt::format("{}", t);
    // A transposed output goes through the per-type body.
    auto base = OwnedTensor::zeros(t, {3, 3});
    auto strided = base.transposed();
    ASSERT_TRUE(run(*clip(-0.5f, 1.0f), {x.view()}, {strided.out()}).has_value());
    EXPECT_EQ(strided.get<uint16_t>(), expected.get<uint16_t>()) << fmt::format("{}", t);
    // In place.
    ASSERT_TRUE(run(*clip(-0.5f, 1.0f), {x.view()}, {x.out()}).has_value());
    EXPECT_EQ(x.get<uint16_t>(), expected.get<uint16_t>()) << fmt::format("{}", t);
  }
}

TEST(Clip, InPlaceAndScalarFloat32) {
  std::vector<float> xs(100);
  // Runs from -50 to 49, so the first element clips to -10 and the last to 10.
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(i) - 50.0f;
  auto sep = f32({100}, xs), same = f32({100}, xs);
  auto out = OwnedTensor::zeros(DataType::Float32, {100});
  ASSERT_TRUE(run(*clip(-10.0f, 10.0f), {sep.view()}, {out.out()}).has_value());
  ASSERT_TRUE(run(*clip(-10.0f, 10.0f), {same.view()}, {same.out()}).has_value());
  // Input and output at the same address must give the same result as separate buffers.
  EXPECT_EQ(same.get<float>(), out.get<float>());
  EXPECT_EQ(out.get<float>()[0], -10.0f);
  EXPECT_EQ(out.get<float>()[99], 10.0f);
  // Rank 0 has no axes for the layout check to reject and holds one element, so the fast path
  // handles it as a run of length 1.
  auto scalar = f32({}, {7.0f});
  auto so = OwnedTensor::zeros(DataType::Float32, {});
  ASSERT_TRUE(run(*clip(std::nullopt, 2.0f), {scalar.view()}, {so.out()}).has_value());
  EXPECT_EQ(so.get<float>(), std::vector<float>{2.0f});
}

// Feeds raw 16-bit patterns to a kernel, so t has to be Float16 or BFloat16. It uses EXPECT
// because a fatal assertion needs a function returning void.
std::vector<uint8_t> classify(const std::unique_ptr<ep::Kernel>& k, DataType t, std::vector<uint16_t> bits) {
  auto in = OwnedTensor::of<uint16_t>(t, {bits.size()}, bits);
  auto out = OwnedTensor::zeros(DataType::Bool, {bits.size()});
  auto r = run(*k, {in.view()}, {out.out()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out.get<uint8_t>();
}

TEST(IsInfIsNaN, BitPatternsAndFlags) {
  // An empty optional leaves the attribute off the node, which tests the default of detecting that
  // sign.
  auto inf_node = [](std::optional<int64_t> neg, std::optional<int64_t> pos) {
    std::vector<Attr> attrs;
    if (neg) attrs.push_back(int_attr("detect_negative", *neg));
    if (pos) attrs.push_back(int_attr("detect_positive", *pos));
    return build(is_inf_kernel_factory(), node_with(std::move(attrs)));
  };
  // Positive infinity, negative infinity, a NaN, an ordinary number and zero, in that order.
  const std::vector<uint16_t> f16_bits{0x7C00, 0xFC00, 0x7E00, 0x3C00, 0x0000};
  EXPECT_EQ(classify(inf_node({}, {}), DataType::Float16, f16_bits), (std::vector<uint8_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(classify(inf_node(1, 0), DataType::Float16, f16_bits), (std::vector<uint8_t>{0, 1, 0, 0, 0}));
  EXPECT_EQ(classify(inf_node(0, 1), DataType::Float16, f16_bits), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  // With both signs off, the two masks are 0, so the trailing zero element would match them
  // without the kernel's extra test for non-zero bits.
  EXPECT_EQ(classify(inf_node(0, 0), DataType::Float16, f16_bits), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  // 0x7F81 is one step above positive infinity, the smallest pattern that counts as a NaN here,
  // and 0xFFC0 is a NaN with its sign bit set. The same bits then go through IsInf, which must
  // pick just the two infinities.
  const std::vector<uint16_t> bf16_bits{0x7F81, 0xFFC0, 0x7F80, 0xFF80, 0x0001};
  auto is_nan = build(is_nan_kernel_factory());
  EXPECT_EQ(classify(is_nan, DataType::BFloat16, bf16_bits), (std::vector<uint8_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(classify(inf_node({}, {}), DataType::BFloat16, bf16_bits), (std::vector<uint8_t>{0, 0, 1, 1, 0}));
  EXPECT_EQ(classify(is_nan, DataType::Float16, {0x7C01, 0xFE00, 0x7C00, 0x0000}), (std::vector<uint8_t>{1, 1, 0, 0}));

  // Repeats the checks at 32 and 64 bits, with the special values in another order for Float64.
  auto f = f32({4}, {INFINITY, -INFINITY, NAN, 1.0f});
  auto d = OwnedTensor::of<double>(DataType::Float64, {4}, {-INFINITY, NAN, 0.0, INFINITY});
  auto out = OwnedTensor::zeros(DataType::Bool, {4});
  ASSERT_TRUE(run(*inf_node({}, {}), {f.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<uint8_t>(), (std::vector<uint8_t>{1, 1, 0, 0}));
  ASSERT_TRUE(run(*is_nan, {d.view()}, {out.out()}).has_value());
  EXPECT_EQ(out.get<uint8_t>(), (std::vector<uint8_t>{0, 1, 0, 0}));
}

TEST(IsInfIsNaN, LongRunsInEveryLayout) {
  // Past the vector body and its tail: dense, transposed, and written over
  // the input's own memory.
  const uint32_t specials[] = {0x3F800000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u,
                               0x7F800001u, 0x00000000u, 0x80000000u, 0x7F7FFFFFu, 0x00000001u};
  // 143 elements, 572 bytes as Float32, a length that is a multiple of neither 8 nor 16.
  std::vector<uint32_t> bits(11 * 13);
  // 7 and 10 share no factor, so each ten consecutive elements hold all ten patterns, in the index
  // order 0, 7, 4, 1, 8 and so on.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = specials[(i * 7) % 10];
  auto want = [&](bool nan, const std::vector<uint32_t>& b) {
    std::vector<uint8_t> w;
    for (uint32_t u : b) {
      // The expected flags come from the standard library's classification of the value,
      // independent of the kernel's comparisons on bits.
      const float v = std::bit_cast<float>(u);
      w.push_back(nan ? std::isnan(v) : std::isinf(v));
    }
    return w;
  };
  auto is_nan = build(is_nan_kernel_factory());
  auto is_inf = build(is_inf_kernel_factory());
  for (bool nan : {true, false}) {
    const auto& k = nan ? is_nan : is_inf;
    auto x = OwnedTensor::of<uint32_t>(DataType::Float32, {11, 13}, bits);
    auto out = OwnedTensor::zeros(DataType::Bool, {11, 13});
    ASSERT_TRUE(run(*k, {x.view()}, {out.out()}).has_value());
    EXPECT_EQ(out.get<uint8_t>(), want(nan, bits));
    const auto t = x.transposed();
    auto tout = OwnedTensor::zeros(DataType::Bool, {13, 11});
    ASSERT_TRUE(run(*k, {t.view()}, {tout.out()}).has_value());
    // The expectation reads the transposed view itself, so both sides follow its logical order and
    // not the order in memory.
    EXPECT_EQ(tout.get<uint8_t>(), want(nan, t.get<uint32_t>()));
    auto same = x;
    // Copied for its shape and metadata alone: it is relabelled as a Bool tensor with one-byte
    // elements and row-major strides, and its data pointer is then redirected.
    auto over = same;
    over.dtype = DataType::Bool;
    over.width = 1;
    over.strides = OwnedTensor::row_major(over.shape);
    ep::TensorViewMut o = over.out();
    // The 143 flag bytes now lie over the first 143 of the input's 572 bytes. Written directly,
    // the flags would replace input elements not yet read, so the kernel has to use its separate
    // buffer.
    o.data = same.storage.data();
    ASSERT_TRUE(run(*k, {same.view()}, {o}).has_value());
    std::vector<uint8_t> got(bits.size());
    // The result is read from the raw storage, because same still describes its memory as Float32.
    std::memcpy(got.data(), same.storage.data(), got.size());
    EXPECT_EQ(got, want(nan, bits));
  }
}

TEST(IsInfIsNaN, Refusals) {
  // Goes to the factory directly, since the build error is itself the result under test.
  auto bad = is_inf_kernel_factory()->build(node_with({int_attr("detect_negative", 2)}), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), KernelFailedWith("IsInf: `detect_negative` must be 0 or 1, got 2"));
  // Both attributes are bad, one by kind and one by value; detect_negative is examined first, so
  // its message is the one expected.
  auto kind = is_inf_kernel_factory()->build(
      node_with({float_attr("detect_negative", 1.0f), int_attr("detect_positive", 5)}), {});
  ASSERT_FALSE(kind.has_value());
  EXPECT_THAT(kind.error(), KernelFailedWith("IsInf: `detect_negative` must be an integer attribute"));

  // The output type is checked before the input type.
  auto ints = OwnedTensor::zeros(DataType::Int32, {2});
  auto floats = OwnedTensor::zeros(DataType::Float32, {2});
  auto bools = OwnedTensor::zeros(DataType::Bool, {2});
  auto is_inf = build(is_inf_kernel_factory());
  auto is_nan = build(is_nan_kernel_factory());
  // Input and output types are both wrong here, so the message shows which check ran first.
  EXPECT_THAT(run(*is_inf, {ints.view()}, {floats.out()}).error(), KernelFailedWith("IsInf: output must have Bool dtype"));
  EXPECT_THAT(run(*is_nan, {ints.view()}, {floats.out()}).error(), KernelFailedWith("IsNaN: output must have Bool dtype"));
  EXPECT_EQ(run(*is_nan, {ints.view()}, {bools.out()}).error(),
            ep::unsupported_element_type_error("IsNaN", DataType::Int32));
  // Two input elements cannot fill three flags; the direct route is skipped on the count mismatch,
  // and the raw writer reports it.
  auto three = OwnedTensor::zeros(DataType::Bool, {3});
  EXPECT_THAT(run(*is_inf, {floats.view()}, {three.out()}).error(),
              KernelFailedWith("output byte count 3 does not match produced 2"));
  // The arity check comes before inputs[0] is touched, so an empty input list gives an error
  // rather than an out-of-range access.
  EXPECT_THAT(run(*is_nan, {}, {bools.out()}).error(), KernelFailedWith("IsNaN: expected 1..=1 inputs, got 0"));
}

}  // namespace
}  // namespace ostrel::cpu
