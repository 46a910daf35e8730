/*
 * Runs Einsum shape inference on single nodes and checks the resulting shapes and the exact error
 * texts. The fixture builds a node from an equation attribute and input types, then passes it with
 * the built-in registry to the general node inference, so attribute and output-count checks are
 * exercised along with the equation logic. The symbol state belongs to the fixture and carries
 * over from one run to the next within a test.
 */
#include <gtest/gtest.h>

#include "ostrel/shape_inference/registry.h"
#include "ostrel/shape_inference/test_util.h"

namespace ostrel::shape_inference {
namespace {

using namespace testing;  // NOLINT
using ir::DataType;

class EinsumShapes : public ::testing::Test {
 protected:
  // The equation is taken as a generic attribute value so that a test can pass a wrong kind, such
  // as an Int. Merging is lenient (strict is false).
  tl::expected<std::vector<InferredValue>, ShapeInferenceError> run(ir::AttributeValue eq,
                                                                    std::vector<InferredValue> inputs,
                                                                    size_t outputs = 1) {
    ir::Node n = make_node("Einsum", inputs.size(), outputs);
    set_attr(n, "equation", std::move(eq));
    return infer_node_shapes(ShapeInferenceRegistry::builtin(), n, imports, std::move(inputs), false, state);
  }
  static ir::AttributeValue E(std::string s) { return ir::AttributeValue::String{std::move(s)}; }
  ShapeInferenceState state{SymbolId{kI}};
  OpsetImports imports{{"", 18}};
};

TEST_F(EinsumShapes, OutputsAndRefusals) {
  const auto F = DataType::Float32;
  auto mm = run(E("ij,jk->ik"), {T(F, {S(1), S(2)}), T(F, {S(2), S(3)})});
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->at(0).tensor_type->shape, (std::vector<DimExpr>{S(1), S(3)}));
  EXPECT_EQ(mm->at(0).tensor_type->dtype, F);

  // The ellipsis axes broadcast: 1 against symbol 7 gives symbol 7, while j is 3 on both sides and
  // is summed away.
  auto batched = run(E("...ij,...jk->...ik"), {T(F, {C(1), C(2), C(3)}), T(F, {S(7), C(3), C(4)})});
  ASSERT_TRUE(batched);
  EXPECT_EQ(batched->at(0).tensor_type->shape, (std::vector<DimExpr>{S(7), C(2), C(4)}));

  // Without an arrow the output keeps labels that occur once; i occurs twice, so the result is a
  // scalar.
  auto trace = run(E("ii"), {T(DataType::Int64, {C(3), C(3)})});
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->at(0).tensor_type->shape, std::vector<DimExpr>{});

  // An input without a type is not an error; the output is left untyped.
  auto unknown = run(E("ij,jk->ik"), {T(F, {C(2), C(3)}), InferredValue{}});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->at(0).tensor_type);

  EXPECT_EQ(run(E("ij->ij"), {T(F, {C(2), C(3)})}, 2).error().message(),
            "op `Einsum`: equation `ij->ij` requires exactly 1 output, but the node declares 2 outputs");
  EXPECT_EQ(run(ir::AttributeValue::Int{1}, {T(F, {C(2), C(3)})}).error(),
            ShapeInferenceError(ShapeInferenceError::MissingAttribute{"Einsum", "equation"}));
  // 0xc3 opens a two-byte UTF-8 sequence that the string ends without finishing, which is reported
  // differently from 0xff below, a byte that cannot occur in UTF-8.
  EXPECT_EQ(run(E("ij\xc3"), {T(F, {C(2), C(3)})}).error().message(),
            "op `Einsum`: attribute `equation` is not valid UTF-8: incomplete byte sequence starts at byte offset 2");
  EXPECT_EQ(run(E("i\xffj"), {T(F, {C(2), C(3)})}).error().message(),
            "op `Einsum`: attribute `equation` is not valid UTF-8: invalid byte sequence of length 1 starts at byte "
            "offset 1");
  EXPECT_EQ(run(E("ij,jk->ik"), {T(F, {C(2), C(3)}), T(F, {C(4), C(5)})}).error().message(),
            "op `Einsum`: Einsum equation `ij,jk->ik`: label `j` requires equal dimensions, but input #0 axis 1 is 3 "
            "and input #1 axis 0 is 4");
}

}  // namespace
}  // namespace ostrel::shape_inference
