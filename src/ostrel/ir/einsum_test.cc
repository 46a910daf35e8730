/*
 * Runs Einsum equations through normalisation, parsing, admission, plan building and binding to
 * real shapes, and compares exact error texts, strategies, axis orders and costs. Table tests feed
 * a local helper that chains the three planning calls, so a parse failure and a build failure come
 * out the same way. The error strings are matched whole, which makes any change of wording in the
 * planner a test failure. The later tests bind a finished plan to concrete shapes and inspect the
 * scored contraction trees stored in it.
 */
#include "ostrel/ir/einsum.h"

#include <gtest/gtest.h>

namespace ostrel::ir {
namespace {

Dim S(uint64_t e) { return Dim::Static(e); }
// The tests use two different numbers when two extents must stay unrelated at plan time.
Dim Y(uint32_t s) { return Dim::Symbolic(SymbolId{s}); }

// Planning needs this order: parsing takes the normalised text and the input count, and building
// takes both the text and the parsed terms. The first failure is returned unchanged, and BFloat16
// is not admitted.
tl::expected<EinsumPlan, EinsumError> plan(std::string_view eq, std::vector<Shape> shapes) {
  std::string n = normalize_einsum_equation(eq);
  auto p = EinsumEquation::parse(n, shapes.size());
  if (!p) return tl::unexpected(p.error());
  return EinsumPlan::build(n, *p, shapes, false);
}

// A successful plan becomes the text "ok", so one table can mix accepted and refused shapes.
std::string plan_error(std::string_view eq, std::vector<Shape> shapes) {
  auto p = plan(eq, std::move(shapes));
  return p ? std::string("ok") : p.error().message();
}

// Labels print as their own character and ellipsis axes as their index in angle brackets, so a
// rank-2 ellipsis followed by i and k reads "<0><1>ik".
std::string axes_text(const std::vector<EinsumAxis>& axes) {
  std::string s;
  for (const auto& a : axes) s += a.ellipsis ? fmt::format("<{}>", a.value) : std::string(1, static_cast<char>(a.value));
  return s;
}

TEST(Einsum, ParseErrors) {
  struct Case {
    std::string eq;
    size_t inputs;
    std::string message;
  };
  // Byte offsets count from the start of the term, not of the equation: in "ij->k." the bad dot is
  // at offset 1 of the output term. Normalisation drops spaces but keeps the tab, so the tab
  // becomes offset 0 of term #1. The two bytes \xc3\xa9 are reported together as one character,
  // and six dots in a row count as two ellipses.
  const Case cases[] = {
      {"ij", 0, "Einsum equation `ij`: expected at least one input, found none"},
      {"ij->i->j", 1, "Einsum equation `ij->i->j`: contains more than one `->` output separator"},
      {"ij,jk", 3, "Einsum equation `ij,jk`: equation has 2 input terms but the node has 3 inputs"},
      {"i..j", 1,
       "Einsum equation `i..j`: input term #0 has invalid character `.` at normalized byte offset 1; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"i......j", 1, "Einsum equation `i......j`: input term #0 contains more than one ellipsis"},
      {"a1", 1,
       "Einsum equation `a1`: input term #0 has invalid character `1` at normalized byte offset 1; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"i j ,\tj k", 2,
       "Einsum equation `ij,\tjk`: input term #1 has invalid character `\t` at normalized byte offset 0; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"a\xc3\xa9", 1,
       "Einsum equation `a\xc3\xa9`: input term #0 has invalid character `\xc3\xa9` at normalized byte offset 1; "
       "expected case-sensitive ASCII letters or one `...`"},
      {"ij->k.", 1,
       "Einsum equation `ij->k.`: output term has invalid character `.` at normalized byte offset 1; expected "
       "case-sensitive ASCII letters or one `...`"},
  };
  for (const auto& c : cases) {
    auto n = normalize_einsum_equation(c.eq);
    auto r = EinsumEquation::parse(n, c.inputs);
    ASSERT_FALSE(r) << c.eq;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto ok = EinsumEquation::parse(normalize_einsum_equation("i j , j k -> i k"), 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->inputs[1].before, "jk");
  EXPECT_EQ(ok->output->before, "ik");
  // An empty term between two commas is valid and stands for an input without labels.
  auto three = EinsumEquation::parse("ij,,k", 3);
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->inputs[1].before.empty());
}

TEST(Einsum, StrategyTable) {
  struct Case {
    std::string eq;
    std::vector<Shape> shapes;
    EinsumStrategyKind strategy;
    std::string output;  // output axes
  };
  // Without an arrow the output holds the labels that occur once, sorted by byte value, so "zA"
  // gives "Az" since capitals sort first, and "bA,Ab" gives a scalar. A summed ellipsis of rank 1
  // turns a matrix product into Tree, while the same equation with a rank-0 ellipsis stays Gemm.
  // "ij,jk->i" is Tree because k is summed but occurs in one input only. Two inputs without a
  // summed axis give Generic.
  const Case cases[] = {
      {"ij,jk->ik", {{S(2), S(3)}, {S(3), S(4)}}, EinsumStrategyKind::Gemm, "ik"},
      {"ij,jk", {{S(2), S(3)}, {S(3), S(4)}}, EinsumStrategyKind::Gemm, "ik"},
      {"bij,bjk->bki", {{S(2), S(2), S(3)}, {S(2), S(3), S(4)}}, EinsumStrategyKind::Gemm, "bki"},
      {"...ij,jk->...ik", {{S(5), S(6), S(2), S(3)}, {S(3), S(4)}}, EinsumStrategyKind::Gemm, "<0><1>ik"},
      {"...ij,...jk->ik", {{S(5), S(2), S(3)}, {S(5), S(3), S(4)}}, EinsumStrategyKind::Tree, "ik"},
      {"...ij,...jk->ik", {{S(2), S(3)}, {S(3), S(4)}}, EinsumStrategyKind::Gemm, "ik"},
      {"ij,jk,kl->il", {{S(2), S(3)}, {S(3), S(4)}, {S(4), S(5)}}, EinsumStrategyKind::Tree, "il"},
      {"ij,jk->i", {{S(2), S(3)}, {S(3), S(4)}}, EinsumStrategyKind::Tree, "i"},
      {"ij,kl->ijkl", {{S(2), S(3)}, {S(4), S(5)}}, EinsumStrategyKind::Generic, "ijkl"},
      {"i,i->i", {{S(3)}, {S(3)}}, EinsumStrategyKind::Generic, "i"},
      {"ij->ji", {{S(2), S(3)}}, EinsumStrategyKind::View, "ji"},
      {"ii->i", {{S(3), S(3)}}, EinsumStrategyKind::DiagonalView, "i"},
      {"ij->i", {{S(2), S(3)}}, EinsumStrategyKind::Generic, "i"},
      {"ii", {{S(3), S(3)}}, EinsumStrategyKind::Generic, ""},
      {"ba", {{S(3), S(2)}}, EinsumStrategyKind::View, "ab"},
      {"zA", {{S(3), S(2)}}, EinsumStrategyKind::View, "Az"},
      {"bA,Ab", {{S(3), S(2)}, {S(2), S(3)}}, EinsumStrategyKind::Gemm, ""},
      {"->", {{}}, EinsumStrategyKind::View, ""},
  };
  for (const auto& c : cases) {
    auto p = plan(c.eq, c.shapes);
    ASSERT_TRUE(p) << c.eq << ": " << p.error().message();
    EXPECT_EQ(einsum_strategy_name(p->strategy), einsum_strategy_name(c.strategy)) << c.eq;
    EXPECT_EQ(axes_text(p->output_axes), c.output) << c.eq;
    // The tree depends on the number of inputs and not on the strategy, so two-input Gemm and
    // Generic plans carry one as well.
    EXPECT_EQ(p->contraction_tree.has_value(), c.shapes.size() >= 2) << c.eq;
  }
}

TEST(Einsum, GemmLowering) {
  auto p = plan("ij,jk->ik", {{S(2), S(3)}, {S(3), S(4)}});
  ASSERT_TRUE(p);
  const auto& g = p->gemm;
  EXPECT_EQ(axes_text(g.m_axes), "i");
  EXPECT_EQ(axes_text(g.k_axes), "j");
  EXPECT_EQ(axes_text(g.n_axes), "k");
  // The orders list operand axis positions as batch, m, k for the left input and batch, k, n for
  // the right one. Here both inputs already lie in that order.
  EXPECT_EQ(g.a_order, (std::vector<std::optional<size_t>>{0, 1}));
  EXPECT_EQ(g.b_order, (std::vector<std::optional<size_t>>{0, 1}));
  // The batch count is 1 because the product over no axes is 1; the rest reads 2x3 times 3x4.
  EXPECT_EQ((std::vector{*g.flat_batch, *g.flat_m, *g.flat_k, *g.flat_n}), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Output axes come first and summed axes after them, so j lands at position 2. The maps below
  // then place ij at {0, 2} and jk at {2, 1}.
  EXPECT_EQ(axes_text(p->logical_axes), "ikj");
  EXPECT_EQ(p->generic_maps, (std::vector<std::vector<size_t>>{{0, 2}, {2, 1}}));

  auto t = plan("bij,bjk->bki", {{S(2), S(2), S(3)}, {S(2), S(3), S(4)}});
  ASSERT_TRUE(t);
  EXPECT_EQ(axes_text(t->gemm.result_axes), "bik");
  // Each entry is the position in the result axes b, i, k of the next output axis: b is at 0, k at
  // 2 and i at 1.
  EXPECT_EQ(t->gemm.output_permutation, (std::vector<size_t>{0, 2, 1}));

  auto e = plan("...ij,jk->...ik", {{S(5), S(6), S(2), S(3)}, {S(3), S(4)}});
  ASSERT_TRUE(e);
  // The right input has neither of the two ellipsis axes, so its batch places are empty and it is
  // broadcast over 5 * 6 = 30 matrices.
  EXPECT_EQ(e->gemm.b_order, (std::vector<std::optional<size_t>>{std::nullopt, std::nullopt, 0, 1}));
  EXPECT_EQ(*e->gemm.flat_batch, 30u);

  auto geo = e->resolve_for_execution(std::vector<std::vector<uint64_t>>{{5, 6, 2, 3}, {3, 4}});
  ASSERT_TRUE(geo && *geo);
  EXPECT_EQ((*geo)->batch_shape, (std::vector<uint64_t>{5, 6}));
  auto view = plan("ij->ji", {{S(2), S(3)}});
  EXPECT_EQ(view->view_permutation, (std::vector<size_t>{1, 0}));
  // The inner optional is what is tested here: a View plan has no GEMM geometry to return.
  EXPECT_FALSE(*view->resolve_for_execution(std::vector<std::vector<uint64_t>>{}));
}

TEST(Einsum, BuildErrors) {
  // Two such extents multiply to 2^80, which no 64-bit count can hold, while one alone still fits.
  const uint64_t big = uint64_t{1} << 40;
  struct Case {
    std::string eq;
    std::vector<Shape> shapes;
    std::string message;
  };
  // A symbolic extent next to a fixed one is accepted here, as the clash can only show at
  // execution. Where it stands matters for the element count: with 2^40, 2^40 and then a symbol
  // the count overflows, but with the symbol in front the plan passes. A zero extent makes the
  // count zero, however large the others are. In "ab,cd->abcd" each input holds 2^41 elements and
  // fits; only the output of 2^82 fails.
  const Case cases[] = {
      {"ii", {{S(3), S(4)}},
       "Einsum equation `ii`: label `i` requires equal dimensions, but input #0 axis 0 is 3 and input #0 axis 1 is 4"},
      {"ii", {{S(3), Y(1)}}, "ok"},
      {"...i,...i->...i", {{S(1), S(3)}, {S(5), S(3)}}, "ok"},
      {"...i,...i->...i", {{S(2), S(3)}, {S(5), S(3)}},
       "Einsum equation `...i,...i->...i`: ellipsis axis #0 cannot broadcast input #0 axis 0 (2) with input #1 axis "
       "0 (5)"},
      {"ij,jk", {{S(2), S(3), S(4)}, {S(3), S(4)}},
       "Einsum equation `ij,jk`: input #0 rank 3 does not match its 2 equation labels"},
      {"...ij", {{S(2)}},
       "Einsum equation `...ij`: input #0 rank 1 is smaller than its 2 named labels, so `...` cannot expand"},
      {"...i,...j", {{S(2), S(2), S(2)}, {S(2), S(2)}},
       "Einsum equation `...i,...j`: input term #1 explicit ellipsis has expansion rank 1, but input term #0 explicit "
       "ellipsis has expansion rank 2; ONNX Einsum requires every explicit ellipsis to represent the same number of "
       "dimensions"},
      {"ij->jj", {{S(2), S(3)}}, "Einsum equation `ij->jj`: output label `j` appears more than once"},
      {"ij->k", {{S(2), S(3)}}, "Einsum equation `ij->k`: output label `k` does not appear in any input"},
      {"ab,cd->abcd", {{S(big), S(2)}, {S(big), S(2)}},
       "Einsum equation `ab,cd->abcd`: output element count overflows `usize`; use smaller dimensions"},
      {"abc->abc", {{S(big), S(big), Y(1)}},
       "Einsum equation `abc->abc`: input #0 element count overflows `usize`; use smaller dimensions"},
      {"abc->abc", {{Y(1), S(big), S(big)}}, "ok"},
      {"abcd->abcd", {{S(0), S(big), S(big), Y(1)}}, "ok"},
      {"abc->abc", {{S(0), S(big), S(big)}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_error(c.eq, c.shapes), c.message) << c.eq;
}

TEST(Einsum, Binding) {
  auto p = plan("ij,jk->ik", {{S(2), S(3)}, {S(3), S(4)}});
  ASSERT_TRUE(p);
  using V = std::vector<std::vector<uint64_t>>;
  // Extents that were static at plan time are binding: the supplied 5 agrees with every label
  // rule, yet differs from the planned 4.
  EXPECT_EQ(p->resolve_operands(V{{2, 3}, {3, 5}}).error().message(),
            "Einsum equation `ij,jk->ik`: plan fixed input #1 axis 1 at 4, but execution supplied 5");
  EXPECT_EQ(p->resolve_operands(V{{2, 3}, {3, 4}, {1}}).error().message(),
            "Einsum equation `ij,jk->ik`: plan was built for 2 inputs, but execution supplied 3");
  EXPECT_EQ(p->resolve_operands(V{{2, 3}, {3}}).error().message(),
            "Einsum equation `ij,jk->ik`: plan was built for input #1 rank 2, but execution supplied rank 1");
  EXPECT_EQ(*p->resolve_operands(V{{2, 3}, {3, 4}}), (std::vector<uint64_t>{2, 4}));
  // Two unrelated symbols pass the build, so the rule that a repeated label has equal extents must
  // be applied again to the real shapes.
  auto sym = plan("ii->i", {{Y(1), Y(2)}});
  EXPECT_EQ(sym->resolve_operands(V{{3, 4}}).error().message(),
            "Einsum equation `ii->i`: label `i` requires equal dimensions, but input #0 axis 0 is 3 and input #0 axis 1 "
            "is 4");
  // The ellipsis extent resolves to 5 because the first input supplies 1, which broadcasts.
  auto b = plan("...i,...i->...i", {{Y(1), S(3)}, {Y(2), S(3)}});
  EXPECT_EQ(*b->resolve_operands(V{{1, 3}, {5, 3}}), (std::vector<uint64_t>{5, 3}));
  auto big = plan("ab->ab", {{Y(1), Y(2)}});
  const uint64_t t40 = uint64_t{1} << 40;
  EXPECT_EQ(big->resolve_operands(V{{t40, t40}}).error().message(),
            "Einsum equation `ab->ab`: input #0 element count overflows `usize`; use smaller dimensions");
  // The zero wins over the 2^80 of the other two axes, so an empty tensor binds.
  auto zero = plan("abc->abc", {{Y(1), Y(2), Y(3)}});
  EXPECT_TRUE(zero->resolve_operands(V{{0, t40, t40}}));
  auto tree = plan("ij,jk,kl->il", {{S(2), S(3)}, {S(3), S(4)}, {S(4), S(5)}});
  // An element size of 0 would turn every byte figure of the cost model into 0, so it is refused
  // before the search.
  EXPECT_EQ(tree->resolve_with_tree_search(V{{2, 3}, {3, 4}, {4, 5}}, 0).error(),
            "Einsum equation `ij,jk,kl->il`: runtime contraction-tree re-score received element size 0; provide a "
            "non-zero fixed-width dtype byte size");
}

TEST(Einsum, Admission) {
  using D = DataType;
  // Rank-0 shapes do not fit the term "i", yet admission accepts them: it asks whether a shape is
  // known and leaves the rank to later checks.
  std::vector<std::optional<Shape>> shapes(3, Shape{});
  // The number of types sets the number of shapes passed. The equation keeps its three terms
  // throughout, since admission does not compare them with the inputs.
  auto admit = [&](std::vector<std::optional<D>> t, bool bf16) {
    auto r = einsum_admit_inputs("i,i,i", t, std::span(shapes).first(t.size()), bf16);
    return r ? std::string("ok") : r.error().detail;
  };
  // The clash at input #2 is reported although input #1 has no type, so known types are compared
  // before a missing one is reported.
  EXPECT_EQ(admit({D::Float32, std::nullopt, D::Float16}, false),
            "input #2 has dtype Float16, but another known input established homogeneous dtype Float32");
  EXPECT_EQ(admit({D::Float32, std::nullopt}, false), "input #1 has no available tensor dtype");
  EXPECT_EQ(admit({D::BFloat16}, false),
            "input #0 has dtype BFloat16, which is not admitted by Einsum-12; expected Uint8, Uint16, Uint32, Uint64, "
            "Int8, Int16, Int32, Int64, Float16, Float32, or Float64. HOW: cast every operand to a schema-supported "
            "homogeneous dtype or import ai.onnx opset 28+ when BFloat16 is required");
  EXPECT_EQ(admit({D::BFloat16}, true), "ok");
  // The flag changes both the operator version named in the text and the list of expected types,
  // which now ends with BFloat16.
  EXPECT_EQ(admit({D::Bool}, true),
            "input #0 has dtype Bool, which is not admitted by Einsum-28; expected Uint8, Uint16, Uint32, Uint64, "
            "Int8, Int16, Int32, Int64, Float16, Float32, or Float64, or BFloat16. HOW: cast every operand to a "
            "schema-supported homogeneous dtype or import ai.onnx opset 28+ when BFloat16 is required");
  std::vector<std::optional<Shape>> missing{Shape{}, std::nullopt};
  EXPECT_EQ(einsum_admit_inputs("i,i", std::vector<std::optional<D>>{D::Int32, D::Int32}, missing, false).error().detail,
            "input #1 has no available tensor shape/rank");

  std::vector<EinsumNodeInput> inputs{{Shape{S(2), S(3)}, D::Float32}, {Shape{S(3), S(4)}, D::Float32}};
  EXPECT_EQ(validate_einsum_node("ij,jk->ik", inputs, 11).error().message(),
            "Einsum equation `ij,jk->ik`: effective ai.onnx opset 11 predates Einsum-12; HOW: export this node with "
            "ai.onnx opset >= 12");
  EXPECT_TRUE(validate_einsum_node("ij,jk->ik", inputs, 12));
  // A known rank that misfits its term fails even when another shape is unknown.
  std::vector<EinsumNodeInput> partial{{Shape{S(2), S(3), S(1)}, D::Float32}, {std::nullopt, D::Float32}};
  EXPECT_EQ(validate_einsum_node("ij,jk->ik", partial, 12).error().error.kind, EinsumErrorKind::RankMismatch);
  // With the rank corrected, the unknown shape is the only obstacle left, and the kind changes
  // accordingly.
  partial[0].shape = Shape{S(2), S(3)};
  EXPECT_EQ(validate_einsum_node("ij,jk->ik", partial, 12).error().error.kind, EinsumErrorKind::MissingShape);
}

// Keeps the stored order, so comparing the result with a literal list also checks that candidates
// are sorted by name.
std::vector<std::string> names(const ContractionTree& t) {
  std::vector<std::string> v;
  for (const auto& c : t.candidates) v.push_back(c.name);
  return v;
}

TEST(Einsum, ContractionTreeCandidates) {
  auto two = plan("ij,jk->ik", {{S(2), S(3)}, {S(3), S(4)}});
  EXPECT_EQ(names(*two->contraction_tree), (std::vector<std::string>{"(0,1)", "(1,0)"}));
  const auto& c01 = *two->contraction_tree->candidates[0].scored;
  EXPECT_EQ(static_cast<uint64_t>(c01.exact->work), 40u);  // 8 outputs x (2*3 - 1)
  // The only step writes the node's output itself, and the output takes no temporary slot.
  EXPECT_EQ(c01.cost.slots, 0u);

  auto three = plan("ij,jk,kl->il", {{S(2), S(3)}, {S(3), S(4)}, {S(4), S(5)}});
  const auto& t = *three->contraction_tree;
  EXPECT_EQ(t.kind, ContractionSearchKind::Exhaustive);
  // Three ways to split off one input, two orders of the outer pair and two of the inner pair make
  // 3 * 2 * 2 = 12 trees.
  EXPECT_EQ(names(t), (std::vector<std::string>{"((0,1),2)", "((0,2),1)", "((1,0),2)", "((1,2),0)", "((2,0),1)",
                                                "((2,1),0)", "(0,(1,2))", "(0,(2,1))", "(1,(0,2))", "(1,(2,0))",
                                                "(2,(0,1))", "(2,(1,0))"}));
  const auto& first = *t.candidates[0].scored;  // ((0,1),2)
  ASSERT_EQ(first.steps.size(), 2u);
  // Value ids 0 to 2 are the inputs, so step outputs start at 3.
  EXPECT_EQ(first.steps[0].gemm.output, 3u);
  EXPECT_EQ(first.steps[1].gemm.output, 4u);
  ASSERT_EQ(first.temporaries.size(), 1u);
  EXPECT_EQ(first.temporaries[0].first_step, 0u);
  EXPECT_EQ(first.temporaries[0].last_step, 1u);
  // (0,2) pairs share no axis: an outer product with a 3x4x... temporary.
  EXPECT_FALSE(t.candidates[1].scored && t.candidates[1].scored->exact &&
               compare_contraction_costs(*t.candidates[1].scored->exact, *first.exact) < 0);
  ASSERT_TRUE(t.selected);
  // Joining 0 and 1 first costs 2*4*5 = 40 and then 2*5*7 = 70, together 110; starting with 1 and
  // 2 costs 105 + 50 = 155. The mirrored tree ((1,0),2) also needs 110 but has to copy operands,
  // so the order of the sides decides.
  EXPECT_EQ(t.candidates[*t.selected].name, "((0,1),2)");

  auto sum_in_b = plan("ij,jk->i", {{S(2), S(3)}, {S(3), S(4)}});
  const auto& s = *sum_in_b->contraction_tree->candidates[0].scored;
  ASSERT_EQ(s.steps.size(), 2u);
  // Only input 1 carries k, so a view sums it away before the product over j.
  EXPECT_FALSE(s.steps[0].is_gemm);
  EXPECT_EQ(axes_text(s.steps[0].view.reduced_axes), "k");
  EXPECT_EQ(axes_text(s.steps[1].gemm.k_axes), "j");

  // Six inputs are one more than the default limit for the exhaustive search, and the greedy
  // search yields a single tree.
  std::vector<Shape> six(6, Shape{S(2), S(2)});
  auto greedy = plan("ab,bc,cd,de,ef,fg->ag", six);
  EXPECT_EQ(greedy->contraction_tree->kind, ContractionSearchKind::Greedy);
  EXPECT_EQ(greedy->contraction_tree->candidates.size(), 1u);

  // 20 inputs over 3 axes exceed the greedy budget; over 2 they do not.
  std::string eq3, eq2;
  // The fixed share of the greedy budget for 20 inputs is 2000 + 840 + 624 per axis: 4712 with
  // three axes, above the limit of 4096, and 4088 with two.
  for (int i = 0; i < 20; ++i) {
    eq3 += (i ? "," : "") + std::string(i % 2 ? "ab" : "bc");
    eq2 += (i ? "," : "") + std::string("ab");
  }
  auto none = plan(eq3 + "->ac", std::vector<Shape>(20, Shape{S(2), S(2)}));
  EXPECT_EQ(none->contraction_tree->kind, ContractionSearchKind::None);
  EXPECT_TRUE(none->contraction_tree->candidates.empty());
  auto g2 = plan(eq2 + "->a", std::vector<Shape>(20, Shape{S(2), S(2)}));
  EXPECT_EQ(g2->contraction_tree->kind, ContractionSearchKind::Greedy);

  using V = std::vector<std::vector<uint64_t>>;
  auto choice = three->resolve_with_tree_search(V{{2, 3}, {3, 4}, {4, 5}}, 4);
  ASSERT_TRUE(choice && *choice);
  EXPECT_TRUE((*choice)->found);
  EXPECT_EQ((*choice)->candidates[(*choice)->index].name, "((0,1),2)");
}

TEST(Einsum, CostComparison) {
  ContractionCost a, b;
  a.work = 1;
  b.slots = 5;
  b.work = 2;
  EXPECT_LT(compare_contraction_costs(a, b), 0);
  b.work = 1;
  // The fields not set are zero on both sides, so only the slot count differs.
  EXPECT_LT(compare_contraction_costs(a, b), 0);  // slots decide last
  // A known cost ranks ahead of an unknown one whatever its size, and two unknown costs tie.
  EXPECT_LT(compare_cost_values(CostValue::of(100), CostValue::unknown()), 0);
  EXPECT_EQ(compare_cost_values(CostValue::unknown(), CostValue::unknown()), 0);
}

}  // namespace
}  // namespace ostrel::ir
