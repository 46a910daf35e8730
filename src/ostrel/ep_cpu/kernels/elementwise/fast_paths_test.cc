/*
 * Checks the two-operand fast paths against variadic_broadcast over row-major copies, comparing
 * bits rather than values. laid_out places one list of logical values in a chosen memory layout,
 * and logical_bytes reads a result back in row-major order, so outputs with different strides
 * compare directly. The table tests state which layouts a path must accept, call the path itself,
 * then send the same operands through add_compute or arithmetic_compute. The other tests pin the
 * edges: in-place output, partial overlap, reversed views, special values and mixed types.
 */
#include "ostrel/ep_cpu/kernels/elementwise/fast_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ostrel/ep_cpu/kernels/elementwise/test_tensor.h"
#include "support/half.h"

namespace ostrel::cpu::ew {
namespace {

using ir::DataType;
using testing::TestTensor;

size_t width_of(DataType dt) { return ep::element_width(dt); }

// Rounds v to the type dt names and copies its bytes to p. A type without its own case falls to
// the default and is written as BFloat16, so a new type in these tests needs a case here.
void put(DataType dt, std::byte* p, double v) {
  switch (dt) {
    case DataType::Float32: {
      const float f = static_cast<float>(v);
      std::memcpy(p, &f, 4);
      break;
    }
    case DataType::Float64: std::memcpy(p, &v, 8); break;
    case DataType::Float16: {
      const uint16_t b = support::f64_to_f16_bits(v);
      std::memcpy(p, &b, 2);
      break;
    }
    default: {
      const uint16_t b = support::f64_to_bf16_bits(v);
      std::memcpy(p, &b, 2);
      break;
    }
  }
}

// A tensor of `shape` whose axes lie in memory in `order` (outermost first);
// axes listed in `reversed` run backwards. Logical element k holds values[k].
TestTensor laid_out(DataType dt, std::vector<uint64_t> shape, std::vector<size_t> order,
                    std::vector<size_t> reversed, const std::vector<double>& values) {
  const size_t w = width_of(dt);
  TestTensor t = TestTensor::zeros(dt, shape, w);
  if (order.empty()) {
    for (size_t i = 0; i < shape.size(); ++i) order.push_back(i);
  }
  // Strides grow outward in memory order, not in logical order. Shape {3, 4} with order {1, 0}
  // gives axis 0 stride 1 and then axis 1 stride 3.
  int64_t s = 1;
  for (size_t k = order.size(); k-- > 0;) {
    t.strides[order[k]] = s;
    s *= static_cast<int64_t>(shape[order[k]]);
  }
  t.origin = 0;
  // A reversed axis starts at its far end: shape {9} gets origin 8 and stride -1. The origin has
  // to move before the stride changes sign, or it would move the wrong way.
  for (size_t axis : reversed) {
    t.origin += static_cast<int64_t>(shape[axis] - 1) * t.strides[axis];
    t.strides[axis] = -t.strides[axis];
  }
  std::vector<uint64_t> idx(shape.size(), 0);
  for (double v : values) {
    int64_t off = 0;
    for (size_t a = 0; a < shape.size(); ++a) off += static_cast<int64_t>(idx[a]) * t.strides[a];
    put(dt, t.base() + off * static_cast<int64_t>(w), v);
    // Steps idx like an odometer: the last axis moves first, and an axis that reaches its extent
    // returns to 0 and carries outward. At rank 0 the loop does nothing, which suits the single
    // value such a tensor holds.
    for (size_t a = shape.size(); a-- > 0;) {
      if (++idx[a] < shape[a]) break;
      idx[a] = 0;
    }
  }
  return t;
}

// Values run from 0.5 to 4.0 in steps of 1/8, so each is exact in all four tested types and no
// divisor is zero. Since 7 and 29 share no factor, a sequence repeats only after 29 elements,
// which makes a misplaced element show. With seed 1 it starts at 0.5 + 13 * 0.125 = 2.125, then
// 3.0.
std::vector<double> values_for(uint64_t n, int seed) {
  std::vector<double> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = 0.5 + static_cast<double>((i * 7 + seed * 13) % 29) * 0.125;
  return v;
}

// The empty shape gives 1, so a rank 0 tensor gets one value.
uint64_t count(const std::vector<uint64_t>& s) {
  uint64_t n = 1;
  for (uint64_t d : s) n *= d;
  return n;
}

// Logical bytes of a tensor, row-major.
std::vector<uint8_t> logical_bytes(const TestTensor& t) {
  const size_t w = t.width;
  std::vector<uint8_t> out;
  std::vector<uint64_t> idx(t.shape.size(), 0);
  for (uint64_t k = 0; k < count(t.shape); ++k) {
    int64_t off = 0;
    for (size_t a = 0; a < t.shape.size(); ++a) off += static_cast<int64_t>(idx[a]) * t.strides[a];
    const std::byte* p = t.base() + off * static_cast<int64_t>(w);
    // Bytes are collected rather than numbers because a NaN never equals itself and -0.0 equals
    // 0.0 when compared as floats.
    for (size_t b = 0; b < w; ++b) out.push_back(static_cast<uint8_t>(p[b]));
    for (size_t a = t.shape.size(); a-- > 0;) {
      if (++idx[a] < t.shape[a]) break;
      idx[a] = 0;
    }
  }
  return out;
}

// One row of the layout table. An empty order means row-major, and a_rev lists the axes of the
// first input that run backwards.
struct Layout {
  const char* name;
  std::vector<uint64_t> a, b, out;
  std::vector<size_t> a_order, b_order, out_order;
  std::vector<size_t> a_rev;
  bool same_shape;  // expected answer of binary_same_shape_path
  bool strided;     // expected answer of binary_strided_path (when asked)
};

// The flag the kernels set on a view that is one dense row-major block.
template <typename V>
V marked(V v) {
  // Walks from the last axis outward and expects each stride to be the product of the extents
  // inside it. Strides {12, 1, 3} over {2, 3, 4} fail at once, since the last axis has 3 and not
  // 1; a zero extent also clears the flag.
  uint64_t expect = 1;
  bool plain = true;
  for (size_t k = v.shape.size(); k-- > 0;) {
    if (v.shape[k] == 0 || v.strides[k] != static_cast<int64_t>(expect)) plain = false;
    expect *= v.shape[k];
  }
  v.dense = plain;
  return v;
}

TEST(FastPaths, AgreeWithGeneralBodyOverLayouts) {
  // The expected answers mark where each path stops. {3} against {2, 3} repeats a block of three
  // and is taken by the strided path, as is the per-channel {3, 1, 1} against {2, 3, 4, 5}; the
  // outer sum of {1, 3} and {2, 1} is left to the general body. Identical dense layouts count as
  // same shape even when they are not row-major, as the channels-last row shows.
  const std::vector<Layout> layouts = {
      {"same shape", {4, 5}, {4, 5}, {4, 5}, {}, {}, {}, {}, true, false},
      {"long flat (vector tails)", {1037}, {1037}, {1037}, {}, {}, {}, {}, true, false},
      {"rank 0", {}, {}, {}, {}, {}, {}, {}, true, false},
      {"large (split over the task pool)", {512, 520}, {512, 520}, {512, 520}, {}, {}, {}, {}, true, false},
      {"mid-size (one slice per thread)", {203, 250}, {203, 250}, {203, 250}, {}, {}, {}, {}, true, false},
      {"mid-size row block", {203, 250}, {250}, {203, 250}, {}, {}, {}, {}, false, true},
      {"mid-size scalar", {}, {40001}, {40001}, {}, {}, {}, {}, false, true},
      {"large row block", {520, 512}, {512}, {520, 512}, {}, {}, {}, {}, false, true},
      {"large scalar", {}, {270001}, {270001}, {}, {}, {}, {}, false, true},
      {"row block C", {2, 3}, {3}, {2, 3}, {}, {}, {}, {}, false, true},
      {"long row block C", {7, 301}, {301}, {7, 301}, {}, {}, {}, {}, false, true},
      {"row block D", {3, 1, 4}, {2, 3, 1, 4}, {2, 3, 1, 4}, {}, {}, {}, {}, false, true},
      {"scalar right A", {1037}, {}, {1037}, {}, {}, {}, {}, false, true},
      {"scalar left B", {}, {33}, {33}, {}, {}, {}, {}, false, true},
      {"ones left B", {1, 1}, {2, 3}, {2, 3}, {}, {}, {}, {}, false, true},
      {"both repeat E", {1, 3}, {}, {2, 3}, {}, {}, {}, {}, false, true},
      {"unsupported repeat", {1, 3}, {2, 1, 1}, {2, 1, 3}, {}, {}, {}, {}, false, false},
      {"per channel right", {2, 3, 4, 5}, {3, 1, 1}, {2, 3, 4, 5}, {}, {}, {}, {}, false, true},
      {"per channel left, large", {1, 64, 1, 1}, {1, 64, 40, 41}, {1, 64, 40, 41}, {}, {}, {}, {}, false, true},
      {"outer sum", {1, 3}, {2, 1}, {2, 3}, {}, {}, {}, {}, false, false},
      {"transposed inputs", {3, 4}, {3, 4}, {3, 4}, {1, 0}, {1, 0}, {}, {}, false, false},
      {"channels last everywhere", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, {0, 2, 1}, {0, 2, 1}, {0, 2, 1}, {}, true, false},
      {"reversed input", {9}, {9}, {9}, {}, {}, {}, {0}, false, false},
      {"strided output", {3, 4}, {4}, {3, 4}, {}, {}, {1, 0}, {}, false, false},
  };
  const DataType types[] = {DataType::Float32, DataType::Float64, DataType::Float16, DataType::BFloat16};
  const ArithmeticOp ops[] = {ArithmeticOp::Sub, ArithmeticOp::Mul, ArithmeticOp::Div, ArithmeticOp::Sum};
  for (const Layout& l : layouts) {
    for (DataType dt : types) {
      for (ArithmeticOp op : ops) {
        SCOPED_TRACE(::testing::Message() << l.name << " " << ir::data_type_name(dt) << " "
                                          << arithmetic_op_name(op));
        const auto va = values_for(count(l.a), 1);
        const auto vb = values_for(count(l.b), 2);
        TestTensor a = laid_out(dt, l.a, l.a_order, l.a_rev, va);
        TestTensor b = laid_out(dt, l.b, l.b_order, {}, vb);
        // The output starts as zeros, so it cannot match the reference unless a path wrote it.
        TestTensor out = laid_out(dt, l.out, l.out_order, {}, std::vector<double>(count(l.out), 0.0));
        const Operand ins[2] = {a.in(), b.in()};
        const bool took_same = binary_same_shape_path(op, ins, out.out());
        EXPECT_EQ(took_same, l.same_shape);
        // The strided path is asked only after the same-shape path declined, so the strided column
        // has no effect in rows where same_shape is true. Both calls may share one output because
        // a path that declines writes nothing.
        if (!took_same) {
          EXPECT_EQ(binary_strided_path(op, ins, out.out()), l.strided);
        }
        // The general body over row-major copies is the reference.
        TestTensor ra = laid_out(dt, l.a, {}, {}, va);
        TestTensor rb = laid_out(dt, l.b, {}, {}, vb);
        TestTensor ref = laid_out(dt, l.out, {}, {}, std::vector<double>(count(l.out), 0.0));
        const Operand rins[2] = {ra.in(), rb.in()};
        // An assertion and not an expectation: the comparisons below mean nothing without a
        // finished reference, so a failure here ends the test.
        ASSERT_TRUE(variadic_broadcast(op, rins, ref.out()).has_value());
        // Through the compute entries (fast path or body, whichever takes it).
        TestTensor via_entry = laid_out(dt, l.out, l.out_order, {}, std::vector<double>(count(l.out), 0.0));
        const Output o = via_entry.out();
        // Sum goes through add_compute first; its second entry, arithmetic_compute, is checked
        // further down.
        auto r = op == ArithmeticOp::Sum ? add_compute(ins, std::span<const Output>(&o, 1))
                                         : arithmetic_compute(op, ins, std::span<const Output>(&o, 1));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // via_entry may have a different memory order than ref, so they are compared by logical
        // position and not as raw storage.
        EXPECT_EQ(logical_bytes(via_entry), logical_bytes(ref));
        if (op == ArithmeticOp::Sum) {
          // Sum of two operands: the same bits as Add.
          TestTensor via_sum = laid_out(dt, l.out, l.out_order, {}, std::vector<double>(count(l.out), 0.0));
          const Output os = via_sum.out();
          ASSERT_TRUE(arithmetic_compute(op, ins, std::span<const Output>(&os, 1)).has_value());
          EXPECT_EQ(logical_bytes(via_sum), logical_bytes(ref));
        }
        // If both paths declined, out holds no result and there is nothing to compare.
        if (took_same || l.strided) {
          EXPECT_EQ(logical_bytes(out), logical_bytes(ref));
        }
        // As the kernels hand views over: row-major blocks marked dense take
        // the same road to the same bits.
        TestTensor dense_out = laid_out(dt, l.out, l.out_order, {}, std::vector<double>(count(l.out), 0.0));
        // marked leaves the flag off for views that are not row-major, such as the channels-last
        // rows, and the path must still give the same answer for them. So the flag may shorten the
        // layout check but not change its outcome.
        const Operand dins[2] = {marked(a.in()), marked(b.in())};
        EXPECT_EQ(binary_same_shape_path(op, dins, marked(dense_out.out())), l.same_shape);
        if (l.same_shape) {
          EXPECT_EQ(logical_bytes(dense_out), logical_bytes(ref));
        }
      }
    }
  }
}

TEST(FastPaths, InPlaceAndAliasedInputs) {
  for (DataType dt : {DataType::Float32, DataType::Float16}) {
    const auto v = values_for(100, 3);
    TestTensor x = laid_out(dt, {100}, {}, {}, v);
    TestTensor y = laid_out(dt, {100}, {}, {}, values_for(100, 4));
    TestTensor separate = laid_out(dt, {100}, {}, {}, std::vector<double>(100, 0.0));
    Operand ins[2] = {x.in(), y.in()};
    Output o = separate.out();
    // Computed into separate storage first, as the reference for both in-place rounds.
    ASSERT_TRUE(arithmetic_compute(ArithmeticOp::Mul, ins, std::span<const Output>(&o, 1)).has_value());
    // In place: the output is input 0 or input 1; the flat pass reads each
    // element before it writes it.
    for (size_t k = 0; k < 2; ++k) {
      // Both inputs are rebuilt in each round because the previous round overwrote one of them
      // with the product.
      TestTensor a = laid_out(dt, {100}, {}, {}, v);
      TestTensor b = laid_out(dt, {100}, {}, {}, values_for(100, 4));
      const Operand aliased[2] = {a.in(), b.in()};
      const Output in_place = k == 0 ? a.out() : b.out();
      EXPECT_TRUE(binary_same_shape_path(ArithmeticOp::Mul, aliased, in_place));
      EXPECT_EQ(logical_bytes(k == 0 ? a : b), logical_bytes(separate));
    }
    // A per-channel operand against the output that is the full operand.
    TestTensor full = laid_out(dt, {1, 4, 5, 5}, {}, {}, v);
    TestTensor scale = laid_out(dt, {4, 1, 1}, {}, {}, values_for(4, 5));
    TestTensor want = laid_out(dt, {1, 4, 5, 5}, {}, {}, std::vector<double>(100, 0.0));
    const Operand channel[2] = {full.in(), scale.in()};
    // The reference must come before the strided call, which writes its result over full and so
    // destroys one of the inputs. Each of the four scale values covers 5 * 5 = 25 consecutive
    // elements.
    ASSERT_TRUE(variadic_broadcast(ArithmeticOp::Mul, channel, want.out()).has_value());
    EXPECT_TRUE(binary_strided_path(ArithmeticOp::Mul, channel, full.out()));
    EXPECT_EQ(logical_bytes(full), logical_bytes(want));
    // Both inputs the same tensor, output separate: accepted.
    const Operand same[2] = {y.in(), y.in()};
    EXPECT_TRUE(binary_same_shape_path(ArithmeticOp::Sub, same, separate.out()));
    // A finite value minus itself is +0.0, whose bytes are all zero, while -0.0 would show a set
    // sign bit. The tensor held nonzero products before, so zeros prove that the pass wrote every
    // element.
    for (uint8_t byte : logical_bytes(separate)) EXPECT_EQ(byte, 0);
  }
}

// The output covers floats 4 to 7 of one buffer. Inputs at 0 to 3 and 8 to 11 only touch it, so
// the ranges are half-open; an input at 1 to 4 shares float 4 and has to be declined. An exact
// alias, as in the in-place test, is a different case and is accepted.
TEST(FastPaths, OverlapByOneElementDeclinesTouchingAccepted) {
  std::vector<float> mem(12, 1.0f);
  const std::vector<uint64_t> shape{4};
  const std::vector<int64_t> strides{1};
  auto in_at = [&](size_t k) {
    return Operand{reinterpret_cast<const std::byte*>(mem.data() + k), DataType::Float32, shape, strides, {}};
  };
  const Output out{reinterpret_cast<std::byte*>(mem.data() + 4), DataType::Float32, shape, strides, {}};
  const Operand touching[2] = {in_at(0), in_at(8)};
  EXPECT_TRUE(binary_same_shape_path(ArithmeticOp::Sum, touching, out));
  const Operand overlapping[2] = {in_at(1), in_at(8)};
  EXPECT_FALSE(binary_same_shape_path(ArithmeticOp::Sum, overlapping, out));
}

TEST(FastPaths, ClassifyAndSpecialValues) {
  const std::vector<uint64_t> out{2, 3};
  // The tensor lives only inside the lambda, which is fine because OperandPattern holds a kind and
  // a number and no view of the operand.
  auto cls = [&](std::vector<uint64_t> shape) {
    TestTensor t = TestTensor::zeros(DataType::Float32, shape, 4);
    return classify_operand(t.in(), out);
  };
  using K = OperandPattern::Kind;
  EXPECT_EQ(cls({2, 3}), (OperandPattern{K::SameShape, 0}));
  EXPECT_EQ(cls({1, 3}), (OperandPattern{K::Repeating, 3}));
  EXPECT_EQ(cls({}), (OperandPattern{K::Repeating, 1}));
  // {2, 1} against {2, 3} reads as a a a b b b, which no repeated trailing block can produce.
  EXPECT_EQ(cls({2, 1}), (OperandPattern{K::Unsupported, 0}));
  // Extra leading ones make the operand Repeating, not SameShape, even though its period of 6 is
  // the whole output.
  EXPECT_EQ(cls({1, 1, 2, 3}), (OperandPattern{K::Repeating, 6}));

  // IEEE division, and Float16 overflow to infinity.
  TestTensor a = TestTensor::of<float>(DataType::Float32, {3}, {1.0f, 1.0f, 0.0f});
  // Dividing by these gives 1/0 = infinity, 1/-0 = -infinity and 0/0 = NaN; the sign of the zero
  // decides the sign of the infinity.
  TestTensor b = TestTensor::of<float>(DataType::Float32, {3}, {0.0f, -0.0f, 0.0f});
  TestTensor o = TestTensor::zeros(DataType::Float32, {3}, 4);
  const Operand ins[2] = {a.in(), b.in()};
  ASSERT_TRUE(binary_same_shape_path(ArithmeticOp::Div, ins, o.out()));
  const auto q = o.get<float>();
  EXPECT_EQ(q[0], INFINITY);
  EXPECT_EQ(q[1], -INFINITY);
  EXPECT_TRUE(std::isnan(q[2]));
  // 65504 is the largest finite Float16. Added to itself it gives 131008, which has to become
  // infinity, bits 0x7C00, and not wrap or stop at the maximum.
  TestTensor h = TestTensor::of<uint16_t>(DataType::Float16, {1}, {support::f32_to_f16_bits(65504)});
  TestTensor ho = TestTensor::zeros(DataType::Float16, {1}, 2);
  const Operand hins[2] = {h.in(), h.in()};
  ASSERT_TRUE(binary_same_shape_path(ArithmeticOp::Sum, hins, ho.out()));
  EXPECT_EQ(ho.get<uint16_t>()[0], 0x7C00);

  // Mixed types decline.
  TestTensor o16 = TestTensor::zeros(DataType::Float16, {3}, 2);
  // The inputs are Float32 and the output Float16: the paths do not convert, so both must answer
  // false.
  EXPECT_FALSE(binary_same_shape_path(ArithmeticOp::Sum, ins, o16.out()));
  EXPECT_FALSE(binary_strided_path(ArithmeticOp::Sum, ins, o16.out()));
}

}  // namespace
}  // namespace ostrel::cpu::ew

namespace ostrel::cpu::ew {
namespace {

TEST(FastPaths, ReversedViewsEverywhereTakeTheGeneralBody) {
  // Three views with one dense layout whose stride is negative: element 0 is
  // the last in memory, so a forward flat run from it would leave the views.
  const auto va = values_for(5, 1);
  const auto vb = values_for(5, 2);
  // All three views get origin 4 and stride -1, so their strides agree and only the sign tells
  // them apart from a layout the flat pass can take.
  TestTensor a = laid_out(DataType::Float32, {5}, {}, {0}, va);
  TestTensor b = laid_out(DataType::Float32, {5}, {}, {0}, vb);
  TestTensor out = laid_out(DataType::Float32, {5}, {}, {0}, std::vector<double>(5, 0.0));
  const Operand ins[2] = {a.in(), b.in()};
  EXPECT_FALSE(binary_same_shape_path(ArithmeticOp::Sub, ins, out.out()));
  EXPECT_FALSE(binary_strided_path(ArithmeticOp::Sub, ins, out.out()));
  const Output o = out.out();
  ASSERT_TRUE(arithmetic_compute(ArithmeticOp::Sub, ins, std::span<const Output>(&o, 1)).has_value());
  const auto got = out.get<float>();
  // Inputs are small multiples of 1/8, so the Float32 differences are exact and can be compared
  // with plain equality.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], static_cast<float>(va[i]) - static_cast<float>(vb[i]));
}

}  // namespace
}  // namespace ostrel::cpu::ew

namespace ostrel::cpu::ew {
namespace {

// A transposed view (last two axes swapped in memory) against a single value,
// either side, every flat-loop operation and type: the same bits as the
// general body over row-major copies. Sizes cover partial 4 x 4 blocks,
// partial 16-row items, tiles split along the columns, outer axes in any
// memory order, and special values.
TEST(FastPaths, TransposedScalarAgreesWithGeneralBody) {
  // scalar is the shape of the other operand and need not be rank 0: {1} and {1, 1, 1} also hold
  // one value. taken is the answer expected from binary_transposed_scalar_path.
  struct Case {
    const char* name;
    std::vector<uint64_t> shape;
    std::vector<size_t> order;  // memory order of the view, outermost first
    std::vector<uint64_t> scalar;
    bool taken;
  };
  // The ragged case has 19 = 16 + 3 rows and 37 = 9 * 4 + 1 columns, so both kinds of remainder
  // occur. In {6, 5, 7} with order {2, 0, 1} the strides are {5, 1, 30}, which puts the outer step
  // between those of the last two axes. Three rows are declined while four are taken.
  const std::vector<Case> cases = {
      {"keys of attention heads", {1, 6, 64, 300}, {0, 1, 3, 2}, {}, true},
      {"ragged edges", {2, 19, 37}, {0, 2, 1}, {1, 1, 1}, true},
      {"keys of a short past, one tile wide", {1, 9, 64, 25}, {0, 1, 3, 2}, {}, true},
      {"outer axes permuted", {3, 2, 21, 6}, {1, 0, 3, 2}, {1}, true},
      {"outer stride inside the block", {6, 5, 7}, {2, 0, 1}, {}, true},
      {"long rows split into tiles", {4, 1100}, {1, 0}, {}, true},
      {"rank 2, single row block", {16, 4}, {1, 0}, {}, true},
      {"too few rows", {3, 40}, {1, 0}, {}, false},
      {"row-major view", {8, 40}, {0, 1}, {}, false},
      {"outer transpose only", {8, 5, 6}, {1, 0, 2}, {}, false},
      {"operand not a single value", {8, 40}, {1, 0}, {8, 1}, false},
  };
  const DataType types[] = {DataType::Float32, DataType::Float64, DataType::Float16, DataType::BFloat16};
  const ArithmeticOp ops[] = {ArithmeticOp::Sub, ArithmeticOp::Mul, ArithmeticOp::Div, ArithmeticOp::Sum};
  for (const Case& c : cases) {
    for (DataType dt : types) {
      for (ArithmeticOp op : ops) {
        // Sub and Div depend on the side the single value stands on, so both sides are run.
        for (bool scalar_first : {false, true}) {
          SCOPED_TRACE(::testing::Message() << c.name << " " << ir::data_type_name(dt) << " "
                                            << arithmetic_op_name(op) << (scalar_first ? " scalar first" : ""));
          std::vector<double> vx = values_for(count(c.shape), 3);
          // 1e-40 and -3e-39 are subnormal in Float32, and 7e38 lies beyond its largest finite
          // value, about 3.4e38. 65519 is just under 65520, from where rounding to nearest gives
          // Float16 infinity.
          const double specials[] = {NAN, INFINITY, -INFINITY, -0.0, 0.0, 1e-40, -3e-39, 7e38, 65519.0};
          // Special values go to positions 0, 5, 10 up to 40, so they fall in different rows and
          // columns of the blocks. The smallest shape here has 64 elements, so none overwrites
          // another.
          for (size_t i = 0; i < std::size(specials) && i < vx.size(); ++i) vx[i * 5 % vx.size()] = specials[i];
          TestTensor x = laid_out(dt, c.shape, c.order, {}, vx);
          const auto vs = values_for(count(c.scalar), 4);
          TestTensor s = laid_out(dt, c.scalar, {}, {}, vs);
          TestTensor out = laid_out(dt, c.shape, {}, {}, std::vector<double>(count(c.shape), 0.0));
          const Operand ins[2] = {scalar_first ? s.in() : x.in(), scalar_first ? x.in() : s.in()};
          TestTensor rx = laid_out(dt, c.shape, {}, {}, vx);
          TestTensor ref = laid_out(dt, c.shape, {}, {}, std::vector<double>(count(c.shape), 0.0));
          // s serves both runs, being row-major already; only the transposed view needs a
          // row-major copy.
          const Operand rins[2] = {scalar_first ? s.in() : rx.in(), scalar_first ? rx.in() : s.in()};
          ASSERT_TRUE(variadic_broadcast(op, rins, ref.out()).has_value());
          ASSERT_EQ(binary_transposed_scalar_path(op, ins, out.out()), c.taken);
          if (c.taken) {
            // Comparing bytes also holds the path to the NaN bits and zero signs of the general
            // body.
            EXPECT_EQ(logical_bytes(out), logical_bytes(ref));
          }
          // Through the compute entries, whichever road takes it.
          TestTensor via_entry = laid_out(dt, c.shape, {}, {}, std::vector<double>(count(c.shape), 0.0));
          const Output o = via_entry.out();
          auto r = op == ArithmeticOp::Sum ? add_compute(ins, std::span<const Output>(&o, 1))
                                           : arithmetic_compute(op, ins, std::span<const Output>(&o, 1));
          ASSERT_TRUE(r.has_value()) << r.error().message();
          EXPECT_EQ(logical_bytes(via_entry), logical_bytes(ref));
        }
      }
    }
  }
}

TEST(FastPaths, TransposedScalarDeclinesReversedAndOverlappingViews) {
  const auto v = values_for(8 * 40, 1);
  TestTensor s = laid_out(DataType::Float32, {}, {}, {}, values_for(1, 2));
  // A reversed axis: element 0 is not the lowest address.
  TestTensor reversed = laid_out(DataType::Float32, {8, 40}, {1, 0}, {1}, v);
  TestTensor out = laid_out(DataType::Float32, {8, 40}, {}, {}, std::vector<double>(8 * 40, 0.0));
  const Operand rev[2] = {reversed.in(), s.in()};
  EXPECT_FALSE(binary_transposed_scalar_path(ArithmeticOp::Mul, rev, out.out()));
  // The output over the view's own storage: transposing in place would read
  // elements already written.
  TestTensor x = laid_out(DataType::Float32, {8, 40}, {1, 0}, {}, v);
  // The view has strides {1, 8} and the output {40, 1} over the same bytes. Output element (0, 1)
  // lies at offset 1, which is input element (1, 0), so writing the first row would destroy values
  // that later rows still need.
  Output over{x.base(), DataType::Float32, x.shape, {}, std::nullopt};
  const std::vector<int64_t> row_major{40, 1};
  over.strides = row_major;
  const Operand ins[2] = {x.in(), s.in()};
  EXPECT_FALSE(binary_transposed_scalar_path(ArithmeticOp::Mul, ins, over));
}

}  // namespace
}  // namespace ostrel::cpu::ew
