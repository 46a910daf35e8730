/*
 * Checks the symbolic arithmetic used for tensor extents and the decoding of raw tensor bytes into
 * such extents. Expressions are built from constants and symbols through the static operations and
 * then compared by equality, hash, term map or debug text, so the cases pin down one canonical
 * form per value. Failure shows up in two ways: sums, differences and products come back with an
 * overflow flag set, while exact division comes back empty. The byte-decoding cases rest on the
 * same constants, because decoded integers are returned as constant expressions.
 */
#include "ostrel/shape_inference/dim_expr.h"

#include <gtest/gtest.h>

#include <limits>

#include "ostrel/shape_inference/shape_data.h"

namespace ostrel::shape_inference {
namespace {

DimExpr C(int64_t v) { return DimExpr::constant(v); }
DimExpr S(uint32_t id) { return DimExpr::symbol(SymbolId{id}); }

TEST(DimExprTest, ConstantsAndCanonicalForm) {
  EXPECT_TRUE(C(0).terms().empty());
  EXPECT_EQ(C(0).as_constant(), 0);
  EXPECT_EQ(C(-3).as_constant(), -3);
  // Terms that cancel must be erased rather than kept with coefficient 0: s - s has to equal C(0),
  // whose term map is empty.
  EXPECT_EQ(DimExpr::add(S(1), DimExpr::mul(C(-1), S(1))), C(0));
  EXPECT_TRUE(DimExpr::add(S(1), DimExpr::mul(C(-1), S(1))).terms().empty());
  EXPECT_EQ(DimExpr::mul(S(0), S(1)), DimExpr::mul(S(1), S(0)));
  // A power is written as a repeated id, so s4 * s4 has the key {4, 4} and no separate exponent.
  EXPECT_EQ(DimExpr::mul(S(4), S(4)).terms().begin()->first, (Monomial{SymbolId{4}, SymbolId{4}}));
  // 2s + 1 == 1 + s + s
  EXPECT_EQ(DimExpr::add(DimExpr::mul(C(2), S(3)), C(1)), DimExpr::add(DimExpr::add(C(1), S(3)), S(3)));
  EXPECT_FALSE(DimExpr::mul(C(2), S(3)).is_constant());
  EXPECT_FALSE(DimExpr::add(S(3), C(1)).is_constant());
  EXPECT_NE(S(1), C(1));
  // A constant reached through a symbol is the plain constant: equal, same
  // hash, same text.
  const DimExpr two = DimExpr::sub(DimExpr::add(S(5), C(2)), S(5));
  EXPECT_EQ(two, C(2));
  EXPECT_EQ(two.hash(), C(2).hash());
  EXPECT_EQ(two.debug(), "DimExpr { terms: {[]: 2}, overflow: false }");
  EXPECT_EQ(DimExpr::div_exact(DimExpr::mul(C(-6), S(2)), S(2)), C(-6));
  EXPECT_EQ(DimExpr::add(C(-1), S(3)).hash(), DimExpr::add(S(3), C(-1)).hash());
}

TEST(DimExprTest, ExactDivision) {
  DimExpr two_s_plus_4 = DimExpr::add(DimExpr::mul(C(2), S(7)), C(4));
  EXPECT_EQ(DimExpr::div_exact(two_s_plus_4, C(2)), DimExpr::add(S(7), C(2)));
  // Each coefficient has to divide: 2s + 4 over 2 gives s + 2, but 3 divides neither 2 nor 4.
  EXPECT_EQ(DimExpr::div_exact(two_s_plus_4, C(3)), std::nullopt);
  // s divides the 2s term but not the constant 4, so the whole division fails instead of leaving a
  // remainder.
  EXPECT_EQ(DimExpr::div_exact(two_s_plus_4, S(7)), std::nullopt);
  DimExpr six_st = DimExpr::mul(C(6), DimExpr::mul(S(1), S(2)));
  EXPECT_EQ(DimExpr::div_exact(six_st, DimExpr::mul(C(3), S(2))), DimExpr::mul(C(2), S(1)));
  // A zero dividend gives zero even for a zero divisor, while 5 / 0 on the next line has no
  // answer.
  EXPECT_EQ(DimExpr::div_exact(C(0), C(0)), C(0));
  EXPECT_EQ(DimExpr::div_exact(C(5), C(0)), std::nullopt);
  EXPECT_EQ(DimExpr::div_exact(C(5), DimExpr::add(S(1), C(1))), std::nullopt);
  // The quotient would be 2^63, one more than int64_t can hold, so it is refused like an inexact
  // division.
  EXPECT_EQ(DimExpr::div_exact(C(std::numeric_limits<int64_t>::min()), C(-1)), std::nullopt);
}

TEST(DimExprTest, OverflowPropagatesAndIsNotConstant) {
  DimExpr over = DimExpr::add(C(std::numeric_limits<int64_t>::max()), C(1));
  EXPECT_TRUE(over.overflow());
  // An overflowed expression has an empty term map just like zero, so the flag is what keeps it
  // unequal to C(0) below.
  EXPECT_TRUE(over.terms().empty());
  EXPECT_FALSE(over.is_constant());
  EXPECT_TRUE(DimExpr::add(over, C(1)).overflow());
  EXPECT_TRUE(DimExpr::mul(C(std::numeric_limits<int64_t>::max()), C(2)).overflow());
  EXPECT_TRUE(DimExpr::sub(C(0), C(std::numeric_limits<int64_t>::min())).overflow());
  EXPECT_EQ(DimExpr::div_exact(over, C(1)), std::nullopt);
  EXPECT_NE(over, C(0));
}

TEST(DimExprTest, ProductAndOrdering) {
  // The empty product is 1, which is also the element count of a scalar shape.
  EXPECT_EQ(DimExpr::product({}), C(1));
  std::vector<DimExpr> f{C(2), S(9), C(3)};
  EXPECT_EQ(DimExpr::product(f), DimExpr::mul(C(6), S(9)));
  // Ids at and above 2^31 order after smaller ids (unsigned comparison).
  DimExpr e = DimExpr::add(S(0x80000000u), S(5));
  auto it = e.terms().begin();
  EXPECT_EQ(it->first, Monomial{SymbolId{5}});
  ++it;
  EXPECT_EQ(it->first, Monomial{SymbolId{0x80000000u}});
  // The constant term comes first.
  EXPECT_TRUE(DimExpr::add(S(2), C(4)).terms().begin()->first.empty());
}

TEST(DimExprTest, FromDimAndHashConsistency) {
  EXPECT_EQ(DimExpr::from_dim(ir::Dim::Static(4)), C(4));
  EXPECT_EQ(DimExpr::from_dim(ir::Dim::Symbolic(SymbolId{3})), S(3));
  // 2^64 - 1 does not fit a signed 64-bit constant and must be flagged, not wrapped to -1.
  EXPECT_TRUE(DimExpr::from_dim(ir::Dim::Static(~0ull)).overflow());
  EXPECT_EQ(DimExpr::add(S(1), S(2)).hash(), DimExpr::add(S(2), S(1)).hash());
}

TEST(ShapeDataTest, FromTensorBytes) {
  using ir::DataType;
  // Large enough for 1025 Int64 elements, so the refusal of {1025} below comes from the element
  // count and not from a short buffer.
  std::vector<uint8_t> bytes(1025 * 8, 0);
  EXPECT_EQ(ShapeData::from_tensor_bytes(DataType::Int64, std::vector<uint64_t>{1024}, bytes)->values.size(), 1024u);
  EXPECT_FALSE(ShapeData::from_tensor_bytes(DataType::Int64, std::vector<uint64_t>{1025}, bytes));
  // Four elements would fit the buffer; it is the rank of 2 that is refused.
  EXPECT_FALSE(ShapeData::from_tensor_bytes(DataType::Int64, std::vector<uint64_t>{2, 2}, bytes));
  EXPECT_FALSE(ShapeData::from_tensor_bytes(DataType::Float16, std::vector<uint64_t>{2}, bytes));
  EXPECT_FALSE(ShapeData::from_tensor_bytes(DataType::String, std::vector<uint64_t>{}, bytes));

  // Zero elements is a valid result: float_values must be present and empty, which differs from
  // being absent.
  auto empty = ShapeData::from_tensor_bytes(DataType::Float32, std::vector<uint64_t>{0}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape, std::vector<uint64_t>{0});
  ASSERT_TRUE(empty->float_values);
  EXPECT_TRUE(empty->float_values->empty());

  // Little-endian 0xfffffffb, which is -5 as a signed 32-bit integer.
  std::vector<uint8_t> m5{0xfb, 0xff, 0xff, 0xff};
  auto s = ShapeData::from_tensor_bytes(DataType::Int32, std::vector<uint64_t>{}, m5);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->shape.empty());
  EXPECT_EQ(s->values, std::vector<DimExpr>{C(-5)});
  auto u = ShapeData::from_tensor_bytes(DataType::Uint32, std::vector<uint64_t>{}, std::vector<uint8_t>(4, 0xff));
  EXPECT_EQ(u->values, std::vector<DimExpr>{C(4294967295)});
  // Uint32 widens to 4294967295 above, but the same pattern in 64 bits exceeds the signed range
  // and is expected to come back as -1.
  auto u64 = ShapeData::from_tensor_bytes(DataType::Uint64, std::vector<uint64_t>{}, std::vector<uint8_t>(8, 0xff));
  EXPECT_EQ(u64->values, std::vector<DimExpr>{C(-1)});

  float f = 2.5f;
  std::vector<uint8_t> fb(4);
  std::memcpy(fb.data(), &f, 4);
  auto fs = ShapeData::from_tensor_bytes(DataType::Float32, std::vector<uint64_t>{}, fb);
  EXPECT_TRUE(fs->values.empty());
  EXPECT_EQ(fs->float_values, std::vector<double>{2.5});

  // Short buffers give nothing; longer ones are read up to the count.
  EXPECT_FALSE(ShapeData::from_tensor_bytes(DataType::Int64, std::vector<uint64_t>{3}, std::vector<uint8_t>(16)));
  // 32 bytes hold four Int64 elements and the shape asks for three. The 7 at byte 8 is element 1;
  // the 9 at byte 24 is element 3 and must not appear.
  std::vector<uint8_t> b32(32, 0);
  b32[8] = 7;
  b32[24] = 9;
  auto three = ShapeData::from_tensor_bytes(DataType::Int64, std::vector<uint64_t>{3}, b32);
  EXPECT_EQ(three->values, (std::vector<DimExpr>{C(0), C(7), C(0)}));
}

}  // namespace
}  // namespace ostrel::shape_inference
